#pragma once
// "Filter Values": the words of one filter condition and whether any or all must occur.
// Works on the word rows of the condition current in the anti-spam store's condition table.

#include <QDialog>

#include "ui/KXForm.h"

class QLineEdit;
class QPushButton;
class TdmAntiSpam;
class TKXSentenceList;

class TfrmPKDlgFilterValue : public QDialog, public TKXForm {
  Q_OBJECT
 public:
  TfrmPKDlgFilterValue(TdmAntiSpam& store, QWidget* parent = nullptr);

  // Shows the dialog modally; true on OK. `relation` is the condition's word connective,
  // `hasWords` whether the condition already holds words.
  bool EditWords(int relation, bool hasWords);
  // The connective after OK: 0 "and", 1 "or".
  int Connective() const { return connective_; }

  QLineEdit* cxteWord = nullptr;
  TKXSentenceList* psclbWords = nullptr;
  QPushButton* btnAdd = nullptr;
  QPushButton* btnRemove = nullptr;
  QPushButton* btnOK = nullptr;
  QPushButton* btnCancel = nullptr;
  QPushButton* btnEsc = nullptr;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void acAddExecute();
  void acRemoveExecute();
  void acOKExecute();
  void UpdateActions();
  void ConnectiveChanged(int row, const QString& part);
  QString ConnectiveText() const;
  void AddWordRow(const QString& word);

  TdmAntiSpam& store_;
  int connective_ = 1;
  bool hadWords_ = false;
  std::vector<QString> words_;
};
using TfrmPKUIDlgFilterValue = TfrmPKDlgFilterValue;
