/*
 * Shows the program's options in a form and reads them back into a TKXPKOptionValues. Two tables
 * pair controls with option fields, and SetValues and GetValues loop over the same tables, so
 * loading and reading cannot drift apart; the log-on flag, the mail client choice and the custom
 * program are handled separately. UpdateStates greys controls that depend on others.
 * TKXOptionsDialogPrompt wraps one run of the dialog, and a static object installs it as the
 * prompt that the settings side calls.
 */
#include "ui/KXPKDlgOptions.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QToolButton>

#include "lib/KXPKMailClients.h"
#include "platform/KXLaunch.h"
#include "platform/desktop/KXFileDialog.h"
#include "ui/KXSpinEdit.h"
#include "ui_KXPKDlgOptions.h"

namespace {

using V = TKXPKOptionValues;

// The check boxes and the option each stands for.
struct FlagBinding {
  // Both fields are pointers to members, not to objects, so the table can be constant and is
  // applied to a form and a value set at the time of use.
  QCheckBox* Ui::TfrmPKUIDlgOptions::*Box;
  bool V::*Flag;
};

// A check box listed here is both loaded and read back without further code. chkRunAtLogOn is
// absent because its value is not part of the option values; it travels as the separate
// startWithSession argument.
const FlagBinding kFlags[] = {
    {&Ui::TfrmPKUIDlgOptions::chkGeneralShowIconForSpam, &V::GeneralShowIconForSpam},
    {&Ui::TfrmPKUIDlgOptions::chkGeneralShowIconForFriend, &V::GeneralShowIconForFriend},
    {&Ui::TfrmPKUIDlgOptions::chkGeneralShowIconForError, &V::GeneralShowIconForError},
    {&Ui::TfrmPKUIDlgOptions::chkGeneralMinimizeToTray, &V::GeneralMinimizeToTray},
    {&Ui::TfrmPKUIDlgOptions::chkGeneralStartMinimized, &V::GeneralStartMinimized},
    {&Ui::TfrmPKUIDlgOptions::chkGeneralCloseMinimized, &V::GeneralCloseMinimized},
    {&Ui::TfrmPKUIDlgOptions::chkGeneralPlaySoundForSpam, &V::GeneralPlaySoundForSpam},
    {&Ui::TfrmPKUIDlgOptions::chkGeneralPlaySoundForFriend, &V::GeneralPlaySoundForFriend},
    {&Ui::TfrmPKUIDlgOptions::chkGeneralPlaySoundForError, &V::GeneralPlaySoundForError},
    {&Ui::TfrmPKUIDlgOptions::chkMailCheckMailAtStartUp, &V::MailCheckMailAtStartUp},
    {&Ui::TfrmPKUIDlgOptions::chkMailScheduledMailCheck, &V::MailScheduledMailCheck},
    {&Ui::TfrmPKUIDlgOptions::chkGeneralLaunchMailClient, &V::GeneralLaunchMailClient},
    {&Ui::TfrmPKUIDlgOptions::chkSpamAutoBounce, &V::SpamAutoBounce},
    {&Ui::TfrmPKUIDlgOptions::chkSpamAutoDelete, &V::SpamAutoDelete},
    {&Ui::TfrmPKUIDlgOptions::chkBLEmailAutoBounce, &V::BLEmailAutoBounce},
    {&Ui::TfrmPKUIDlgOptions::chkBLEmailAutoDelete, &V::BLEmailAutoDelete},
    {&Ui::TfrmPKUIDlgOptions::chkBLDomainAutoBounce, &V::BLDomainAutoBounce},
    {&Ui::TfrmPKUIDlgOptions::chkBLDomainAutoDelete, &V::BLDomainAutoDelete},
    {&Ui::TfrmPKUIDlgOptions::chkAutoProcess, &V::AutoProcess},
    {&Ui::TfrmPKUIDlgOptions::chkProcessSpam, &V::ProcessSpam},
    {&Ui::TfrmPKUIDlgOptions::chkProcessTrustedRBL, &V::ProcessTrustedRBL},
    {&Ui::TfrmPKUIDlgOptions::chkProcessBLEmail, &V::ProcessBLEmail},
    {&Ui::TfrmPKUIDlgOptions::chkProcessBLDomain, &V::ProcessBLDomain},
    {&Ui::TfrmPKUIDlgOptions::chkProcessBLFilter, &V::ProcessBLFilter},
    {&Ui::TfrmPKUIDlgOptions::chkProcessTrustedFilter, &V::ProcessTrustedFilter},
    {&Ui::TfrmPKUIDlgOptions::chkHistoryEnableLog, &V::HistoryEnableLog},
};

struct NumberBinding {
  TKXSpinEdit* Ui::TfrmPKUIDlgOptions::*Edit;
  std::int16_t V::*Number;
  // Only the upper limit varies; the constructor uses 1 as the lower limit for every entry. The
  // limit must fit the int16 field, as 1440 and 1000 do.
  int Max;
};

const NumberBinding kNumbers[] = {
    {&Ui::TfrmPKUIDlgOptions::seMailCheckMailInterval, &V::MailCheckMailInterval, 1440},
    {&Ui::TfrmPKUIDlgOptions::seHistoryHistoryDuration, &V::HistoryHistoryDuration, 1000},
    {&Ui::TfrmPKUIDlgOptions::seHistoryLogDuration, &V::HistoryLogDuration, 1000},
};

}  // namespace

TfrmPKBaseDlgOptions::TfrmPKBaseDlgOptions(QWidget* parent)
    : QDialog(parent), TKXForm(this), ui_(std::make_unique<Ui::TfrmPKUIDlgOptions>()) {
  ui_->setupUi(this);
  setWindowTitle("Tolvane Letterbell Options");
  // The dialog opens on the first page, whichever page the form file left current.
  ui_->pcOptions->setCurrentIndex(0);
  for (const auto& n : kNumbers) (ui_.get()->*n.Edit)->setRange(1, n.Max);
  ui_->cbMailClients->setEditable(false);

  connect(ui_->btnOK, &QPushButton::clicked, this, &QDialog::accept);
  connect(ui_->btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(ui_->btnBrowse, &QToolButton::clicked, this, &TfrmPKBaseDlgOptions::BrowseApplication);
  connect(ui_->btnTest, &QPushButton::clicked, this, &TfrmPKBaseDlgOptions::TestMailClient);
  // Connecting every check box means that a new dependency in UpdateStates needs no connection of
  // its own. Radio buttons are left out because UpdateStates does not read them.
  for (QCheckBox* box : findChildren<QCheckBox*>())
    connect(box, &QCheckBox::toggled, this, &TfrmPKBaseDlgOptions::UpdateStates);
  connect(ui_->cbMailClients, &QComboBox::currentIndexChanged, this, &TfrmPKBaseDlgOptions::UpdateStates);
  UpdateStates();
}

// Defined here because the header only declares the form class, and unique_ptr needs the complete
// type to delete it.
TfrmPKBaseDlgOptions::~TfrmPKBaseDlgOptions() = default;

void TfrmPKBaseDlgOptions::SetValues(const TKXPKOptionValues& values, bool startWithSession,
                                     const TKXMailClients* mailClients) {
  // Only the pointer is kept, for TestMailClient, so the list must outlive the use of this dialog.
  mailClients_ = mailClients;
  for (const auto& f : kFlags) (ui_.get()->*f.Box)->setChecked(values.*f.Flag);
  for (const auto& n : kNumbers) (ui_.get()->*n.Edit)->setValue(values.*n.Number);
  ui_->chkRunAtLogOn->setChecked(startWithSession);

  ui_->cbMailClients->clear();
  // Items are added in the order of Entries(), so a combo index is also an entry index;
  // TestMailClient relies on this.
  if (mailClients)
    for (const auto& entry : mailClients->Entries()) ui_->cbMailClients->addItem(QString::fromStdString(entry.Name));
  const int index = values.GeneralMailClientIndex;
  // A stored index that no longer fits the list selects nothing: 7 with three programs gives -1,
  // and so does any index when no list was passed.
  ui_->cbMailClients->setCurrentIndex(index >= 0 && index < ui_->cbMailClients->count() ? index : -1);
  (values.GeneralUseSystemMailClients ? ui_->rbEmailClient : ui_->rbOtherApplication)->setChecked(true);
  ui_->edCustomApp->setText(QString::fromStdString(values.GeneralCustomApp));
  // Needed even though the controls send signals, since a control that already held its new value
  // sends none.
  UpdateStates();
}

void TfrmPKBaseDlgOptions::GetValues(TKXPKOptionValues& values, bool& startWithSession) const {
  // Greyed boxes are read like the rest, so switching off a parent option does not lose the
  // choices below it.
  for (const auto& f : kFlags) values.*f.Flag = (ui_.get()->*f.Box)->isChecked();
  for (const auto& n : kNumbers) {
    TKXSpinEdit* edit = ui_.get()->*n.Edit;
    values.*n.Number = static_cast<std::int16_t>(edit->ClampedValue(edit->text()));
  }
  startWithSession = ui_->chkRunAtLogOn->isChecked();
  // With nothing selected this stores -1, which SetValues shows as no selection again.
  values.GeneralMailClientIndex = static_cast<std::int16_t>(ui_->cbMailClients->currentIndex());
  values.GeneralUseSystemMailClients = ui_->rbEmailClient->isChecked();
  values.GeneralCustomApp = ui_->edCustomApp->text().toStdString();
}

void TfrmPKBaseDlgOptions::UpdateStates() {
  const bool autoProcess = ui_->chkAutoProcess->isChecked();
  ui_->chkProcessSpam->setEnabled(autoProcess);
  ui_->chkProcessBLEmail->setEnabled(autoProcess);
  ui_->chkProcessBLDomain->setEnabled(autoProcess);
  ui_->chkProcessBLFilter->setEnabled(autoProcess);
  // This box depends on two others: with automatic processing off it is greyed even while
  // chkProcessSpam is still ticked. The trusted filter box below works the same way with
  // chkProcessBLFilter.
  ui_->chkProcessTrustedRBL->setEnabled(autoProcess && ui_->chkProcessSpam->isChecked());
  ui_->chkProcessTrustedFilter->setEnabled(autoProcess && ui_->chkProcessBLFilter->isChecked());
  const bool log = ui_->chkHistoryEnableLog->isChecked();
  ui_->lblLogDuration->setEnabled(log);
  ui_->seHistoryLogDuration->setEnabled(log);
  ui_->btnTest->setEnabled(ui_->cbMailClients->currentIndex() >= 0);
}

void TfrmPKBaseDlgOptions::BrowseApplication() {
  const std::string file = TKXFileDialog::GetOpenFileName(
      "Find Application", ui_->edCustomApp->text().trimmed().toStdString(),
      "Program Files (*);;Shell Scripts (*.sh);;All Files (*)", this);
  // An empty result means that no file was chosen, and the old entry stays.
  if (!file.empty()) ui_->edCustomApp->setText(QString::fromStdString(file));
}

// Tests what the controls show now, before anything is confirmed with OK.
void TfrmPKBaseDlgOptions::TestMailClient() {
  TKXLaunchResult result = TKXLaunchResult::lrFailed;
  if (ui_->rbEmailClient->isChecked()) {
    const int index = ui_->cbMailClients->currentIndex();
    // The index is checked against the list itself before it is used below; without a list or a
    // selection there is nothing to start.
    if (!mailClients_ || index < 0 || index >= static_cast<int>(mailClients_->Entries().size())) return;
    const auto& command = mailClients_->Entries()[static_cast<size_t>(index)].Command;
    // A program whose desktop entry names no command cannot be started: not found.
    result = command.empty() ? TKXLaunchResult::lrFileNotFound : kx::LaunchProgram(command);
  } else {
    const std::string line = ui_->edCustomApp->text().trimmed().toStdString();
    result = line.empty() ? TKXLaunchResult::lrFileNotFound : kx::LaunchCommandLine(line);
  }
  // An empty text stands for a result that needs no message.
  const std::string error = TKXMailClients::LaunchErrorText(result);
  if (!error.empty()) ShowErrorMessage(error);
}

bool TKXOptionsDialogPrompt::Execute(TKXPKOptionValues& values, bool& startWithSession,
                                     const TKXMailClients* mailClients) {
  TfrmPKBaseDlgOptions dialog;
  dialog.SetValues(values, startWithSession, mailClients);
  // On Cancel the caller's values and session flag stay untouched, because only GetValues writes
  // to them.
  if (dialog.exec() != QDialog::Accepted) return false;
  dialog.GetValues(values, startWithSession);
  return true;
}

namespace {

// The program's options prompt, installed when the windows are linked in.
struct PromptInstaller {
  TKXOptionsDialogPrompt prompt;
  // The member is already constructed when this body runs, so its address can be handed out.
  PromptInstaller() { TKXOptionsPrompt::SetInstance(&prompt); }
  ~PromptInstaller() {
    // The prompt is about to be destroyed, so a pointer to it must not stay behind. Another prompt
    // installed meanwhile is left in place.
    if (TKXOptionsPrompt::Instance() == &prompt) TKXOptionsPrompt::SetInstance(nullptr);
  }
};
PromptInstaller gPromptInstaller;

}  // namespace
