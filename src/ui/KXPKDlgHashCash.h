#pragma once
// "HashCash Options": the six HashCash options of the settings object. Unticking
// "Use HashCash?" greys the other five controls but keeps their values, which are stored
// on OK like the rest.

#include <QDialog>

#include "ui/KXForm.h"

class QCheckBox;
class TKXPKAppSettings;
class TKXSpinEdit;

class TfrmPKDlgBaseHashCash : public QDialog, public TKXForm {
  Q_OBJECT
 public:
  explicit TfrmPKDlgBaseHashCash(QWidget* parent = nullptr);

  // Fills the controls from `settings`.
  void Load(const TKXPKAppSettings& settings);
  // Stores the six values in `settings`, writes their option rows and the option file.
  // Write failures reach the caller.
  void Store(TKXPKAppSettings& settings) const;
  // Load, show modally, Store on OK (a write failure is shown). True on OK.
  bool EditSettings(TKXPKAppSettings& settings);
  void UpdateStates();

 private:
  QCheckBox* chkUseHashCash_ = nullptr;
  TKXSpinEdit* seValidBits_ = nullptr;
  TKXSpinEdit* seValidPeriod_ = nullptr;
  TKXSpinEdit* seGracePeriod_ = nullptr;
  QCheckBox* chkAutoBounce_ = nullptr;
  QCheckBox* chkAutoDelete_ = nullptr;
};
