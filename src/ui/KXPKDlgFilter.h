#pragma once
// "Filter": the user's filters in the order they are tried, each with its in-use tick.
// Adds, removes, edits and reorders filters straight in the anti-spam store's filter
// tables; OK writes "Filter.xml", every other close puts the tables back as they were
// when last saved here (or loaded). A failed write is reported and the dialog stays open
// with the old save point, so Cancel still restores.

#include <QDialog>

#include <string>

#include "platform/KXDataSet.h"
#include "ui/KXForm.h"

class QListWidget;
class QListWidgetItem;
class QPushButton;
class TdmAntiSpam;

class TfrmPKDlgFilter : public QDialog, public TKXForm {
  Q_OBJECT
 public:
  TfrmPKDlgFilter(TdmAntiSpam& store, QWidget* parent = nullptr);

  QListWidget* psclbFilter = nullptr;
  QPushButton* btnAdd = nullptr;
  QPushButton* btnRemove = nullptr;
  QPushButton* btnProperties = nullptr;
  QPushButton* btnUp = nullptr;
  QPushButton* btnDown = nullptr;
  QPushButton* btnOK = nullptr;
  QPushButton* btnCancel = nullptr;
  QPushButton* btnEsc = nullptr;

  // The filter rows (the add row left out).
  int FilterRowCount() const;
  QListWidgetItem* FilterRow(int row) const;

  void reject() override;

 private:
  QListWidgetItem* AddFilterRow(const QString& name, bool inUse);
  void acAddExecute();
  void acRemoveExecute();
  void acPropertiesExecute();
  void acUpExecute(bool up);
  void acOKExecute();
  void UpdateActions();
  int SelectedRow() const;

  TdmAntiSpam& store_;
  TKXSavePoint savePoint_;
  QListWidgetItem* addItem_ = nullptr;
};
using TfrmPKUIDlgFilter = TfrmPKDlgFilter;
