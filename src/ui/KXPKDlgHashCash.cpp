/*
 * Shows the HashCash options and carries them between six controls and the settings object.
 * EditSettings runs the whole course: Load fills the controls, the dialog runs modally, and Store
 * writes everything back on OK. UpdateStates ties the other five controls to the "Use HashCash?"
 * box. A registration at the end opens the dialog on the program's global settings under the name
 * "hashcash".
 */
#include "ui/KXPKDlgHashCash.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "data/KXPKAppSettings.h"
#include "ui/KXDialogButtons.h"
#include "ui/KXPKWindowRegistry.h"
#include "ui/KXSpinEdit.h"

namespace {

TKXSpinEdit* Spin(QWidget* parent, const char* name, int min, int max, int value) {
  auto* edit = new TKXSpinEdit(parent);
  edit->setObjectName(name);
  edit->setRange(min, max);
  edit->setValue(value);
  return edit;
}

QCheckBox* Check(QWidget* parent, const char* name, const char* text, bool checked) {
  auto* box = new QCheckBox(QString::fromUtf8(text), parent);
  box->setObjectName(name);
  box->setChecked(checked);
  return box;
}

}  // namespace

TfrmPKDlgBaseHashCash::TfrmPKDlgBaseHashCash(QWidget* parent) : QDialog(parent), TKXForm(this) {
  setObjectName("TfrmPKUIDlgHashCash");
  setWindowTitle("HashCash Options");
  auto* layout = new QVBoxLayout(this);
  auto* pages = new QTabWidget(this);
  pages->setObjectName("pcHashCash");
  auto* page = new QWidget(pages);
  page->setObjectName("tsHashCash");
  pages->addTab(page, "HashCash");
  layout->addWidget(pages);

  auto* pageLayout = new QVBoxLayout(page);
  // The values given here and below only stand until Load replaces them with the stored options.
  chkUseHashCash_ = Check(page, "chkUseHashCash", "Use HashCash?", true);
  pageLayout->addWidget(chkUseHashCash_);
  auto* valid = new QGroupBox("Valid Stamp", page);
  valid->setObjectName("gbValidStamp");
  auto* form = new QFormLayout(valid);
  seValidBits_ = Spin(valid, "seValidBits", 20, 60, 20);
  seValidPeriod_ = Spin(valid, "seValidPeriod", 1, 100, 28);
  seGracePeriod_ = Spin(valid, "seGracePeriod", 1, 100, 2);
  form->addRow("Minimum Number of Bits:", seValidBits_);
  form->addRow("Valid Period (days):", seValidPeriod_);
  form->addRow("Grace Period (days):", seGracePeriod_);
  pageLayout->addWidget(valid);
  auto* invalid = new QGroupBox("Action on Invalid Stamp", page);
  invalid->setObjectName("gbInvalidStamp");
  auto* invalidLayout = new QVBoxLayout(invalid);
  chkAutoBounce_ = Check(invalid, "chkInvalidAutoBounce", "Automatically marked Bounce", false);
  chkAutoDelete_ = Check(invalid, "chkInvalidAutoDelete", "Automatically marked Delete", true);
  invalidLayout->addWidget(chkAutoBounce_);
  invalidLayout->addWidget(chkAutoDelete_);
  pageLayout->addWidget(invalid);
  pageLayout->addStretch();

  const TKXDialogButtons buttons = KXMakeOkCancel(this);
  layout->addLayout(buttons.row);
  connect(buttons.ok, &QPushButton::clicked, this, &QDialog::accept);
  connect(buttons.cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(chkUseHashCash_, &QCheckBox::toggled, this, &TfrmPKDlgBaseHashCash::UpdateStates);
  // The boxes were ticked before the signal was connected, so the first enabled states have to be
  // set by hand.
  UpdateStates();
}

void TfrmPKDlgBaseHashCash::UpdateStates() {
  const bool on = chkUseHashCash_->isChecked();
  // The element type is spelled out because the list mixes spin edits and check boxes, from which
  // the compiler cannot deduce a common pointer type.
  for (QWidget* w : std::initializer_list<QWidget*>{seValidBits_, seValidPeriod_, seGracePeriod_, chkAutoBounce_,
                                                    chkAutoDelete_})
    w->setEnabled(on);
}

void TfrmPKDlgBaseHashCash::Load(const TKXPKAppSettings& settings) {
  chkUseHashCash_->setChecked(settings.HashCashUseHashCash);
  seValidBits_->setValue(settings.HashCashValidBits);
  seValidPeriod_->setValue(settings.HashCashValidPeriod);
  seGracePeriod_->setValue(settings.HashCashGracePeriod);
  chkAutoBounce_->setChecked(settings.HashCashInvalidAutoBounce);
  chkAutoDelete_->setChecked(settings.HashCashInvalidAutoDelete);
  // A check box emits toggled only when its state really changes. If the loaded flag equals the
  // one shown, no signal comes, and this call sets the states.
  UpdateStates();
}

void TfrmPKDlgBaseHashCash::Store(TKXPKAppSettings& settings) const {
  settings.SetHashCashUseHashCash(chkUseHashCash_->isChecked());
  settings.SetHashCashInvalidAutoBounce(chkAutoBounce_->isChecked());
  settings.SetHashCashInvalidAutoDelete(chkAutoDelete_->isChecked());
  // The number is taken from the text in the box and put through ClampedValue before it is stored.
  // The ranges end at 60 and 100, well within the 32767 that an int16 holds.
  settings.SetHashCashValidBits(static_cast<std::int16_t>(seValidBits_->ClampedValue(seValidBits_->text())));
  settings.SetHashCashValidPeriod(static_cast<std::int16_t>(seValidPeriod_->ClampedValue(seValidPeriod_->text())));
  settings.SetHashCashGracePeriod(static_cast<std::int16_t>(seGracePeriod_->ClampedValue(seGracePeriod_->text())));
  // This comes after all six setters, so that the rows written hold the new values.
  settings.SaveHashCashSettings();
  // The rows are in the option table; write its file so that they outlive this run.
  settings.Save();
}

bool TfrmPKDlgBaseHashCash::EditSettings(TKXPKAppSettings& settings) {
  Load(settings);
  // Leaving here on Cancel keeps the settings untouched, as Store has not run yet.
  if (exec() != QDialog::Accepted) return false;
  try {
    Store(settings);
  } catch (const std::exception& e) {
    // Values already set in the settings object are not taken back when writing fails; the user
    // just sees the message.
    ShowErrorMessage(e.what());
  }
  // True means that the user chose OK, even if the write failed.
  return true;
}

namespace {

// The registration happens during static initialisation, but AppSettings is looked at only when
// the window is opened, so the settings can be created in between. Without them nothing opens.
TKXWindowRegistration hashCashRegistration("hashcash", [] {
  if (!AppSettings) return;
  TfrmPKDlgBaseHashCash dialog;
  dialog.EditSettings(*AppSettings);
});

}  // namespace
