#pragma once
// "Filter Conditions": one user filter's name, description, conditions (as sentences with a
// combo box per part), verdict, options, judging slot and grid look. Edits go straight into
// the anti-spam store's filter tables; Cancel, Esc or the close box returns the tables to
// where they were when the dialog opened.

#include <QDialog>

#include <string>

#include "platform/KXDataSet.h"
#include "ui/KXForm.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class TdmAntiSpam;
class TKXSentenceList;

class TfrmPKDlgFilterCondition : public QDialog, public TKXForm {
  Q_OBJECT
 public:
  TfrmPKDlgFilterCondition(TdmAntiSpam& store, QWidget* parent = nullptr);

  // Prepares the dialog for the filter `name` (a new filter when empty), shows it modally
  // and answers true on OK; SavedFilterName then holds the stored name.
  bool EditFilter(const std::string& name);
  // Prepares without showing (EditFilter's first half; the probe and tests use it).
  void Prepare(const std::string& name);
  const std::string& SavedFilterName() const { return savedFilterName_; }

  // Colours as stored: 0x00BBGGRR.
  int32_t Foreground() const { return foreground_; }
  int32_t Background() const { return background_; }

  QLineEdit* edName = nullptr;
  QLineEdit* edDesc = nullptr;
  QTabWidget* cxpcFilter = nullptr;
  TKXSentenceList* psclbCondition = nullptr;
  QPushButton* btnAdd = nullptr;
  QPushButton* btnRemove = nullptr;
  QCheckBox* acLegitimate = nullptr;
  QComboBox* cxcbPriority = nullptr;
  QCheckBox* acAutoBounce = nullptr;
  QCheckBox* acAutoDelete = nullptr;
  QCheckBox* acTrusted = nullptr;
  QPushButton* lmdpnlFore = nullptr;
  QPushButton* lmdpnlBack = nullptr;
  QLabel* pnlPreview = nullptr;
  QCheckBox* acBold = nullptr;
  QCheckBox* acItalic = nullptr;
  QPushButton* btnOK = nullptr;
  QPushButton* btnCancel = nullptr;
  QPushButton* btnEsc = nullptr;

  void reject() override;

 private:
  bool LocateFilter();
  bool LocateCondition(int index);
  QString ValueText(int relation) const;
  QString TemplateFor(int row, int op) const;
  void AddConditionRow(int type, int op, const QString& value);
  void acAddExecute();
  void acRemoveExecute();
  void acOKExecute();
  bool StoreFilter();
  void ConditionParamChanged(int row, const QString& part);
  void PickParameter(int row, const QString& part);
  void acLegitimateExecute();
  void PickColor(bool foreground);
  void UpdatePreview();
  void UpdateActions();

  TdmAntiSpam& store_;
  TKXSavePoint savePoint_;
  int64_t usageOrder_ = 0;
  int relation_ = 0;
  int32_t foreground_ = 16744448;
  int32_t background_ = 16777215;
  std::string savedFilterName_;
};
using TfrmPKUIDlgFilterCondition = TfrmPKDlgFilterCondition;
