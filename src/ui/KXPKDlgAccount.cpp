/*
 * Edits mail accounts through three modal dialogs and writes the result into the account table of
 * the mail store. The details dialog is filled by NewAccount, FillFromCurrentRow or ImportAccount;
 * its OK runs acOKExecute, which checks the entries and hands over to StoreAccount. The outgoing
 * log-on is collected in a second dialog and waits in members until StoreAccount writes the row.
 * The log-on prompt instead writes straight into the table's current row, so the table must stand
 * on the right account before it opens. Both writers put passwords through WritePassword, which
 * keeps each one in either the stored or the memory-only field.
 */
#include "ui/KXPKDlgAccount.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QShowEvent>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "data/KXPKDataMail.h"
#include "data/KXPKMailSources.h"
#include "lib/KXLibLBSecurity.h"
#include "platform/KXException.h"
#include "ui/KXDialogButtons.h"
#include "ui/KXPKBaseMail.h"
#include "ui_KXPKDlgAccount.h"

namespace {

// The values are tab indexes of pgcAccount, so they have to follow the order of the pages in the
// form.
enum AccountPage { pgGeneral = 0, pgServers = 1, pgAdvanced = 2, pgIMAP = 3 };

QString Q(const std::string& text) { return QString::fromStdString(text); }
std::string S(const QString& text) { return text.toStdString(); }
// Used for the checks as well as for storing, so an entry of blanks counts as empty and the text
// that passed the check is the text that is stored. Passwords are read without it, because blanks
// may belong to them.
std::string Trimmed(const QLineEdit* edit) { return S(edit->text().trimmed()); }

// A stored password as plain text; empty when there is none or it cannot be read.
std::string Decipher(const std::string& stored, bool& unreadable) {
  // An account without a stored password is not an error, so the flag stays as it is. The function
  // never sets it to false; the caller has to start it at false.
  if (stored.empty()) return {};
  try {
    return TKXLibLBSecurity::DecryptString(stored);
  } catch (const std::exception&) {
    // The flag is what tells an unreadable password from a missing one, since both come back as an
    // empty string.
    unreadable = true;
    return {};
  }
}

const char kUnreadablePassword[] =
    "The stored password of this account cannot be read (it was sealed under another pass phrase or the file "
    "was changed).\r\n\r\nPlease enter the password again.";

// Writes a password into its stored field or its memory-only field.
void WritePassword(TKXField& stored, TKXField& temporary, const std::string& password, bool remember) {
  // Whichever field is not used is blanked, so changing "Remember Password" leaves no older
  // password behind in the other one. The row must already be in edit or append state.
  if (remember) {
    stored.SetAsString(TKXLibLBSecurity::EncryptString(password));
    temporary.SetAsString("");
  } else {
    stored.SetAsString("");
    temporary.SetAsString(password);
  }
}

}  // namespace

// Hooks into textChanged, so text set by code is limited like typed text. With a limit of 79,
// thirty euro signs (3 bytes each, 90 in all) are chopped one by one down to 26, which take 78
// bytes.
void KXLimitUtf8Bytes(QLineEdit* edit, int maxBytes) {
  QObject::connect(edit, &QLineEdit::textChanged, edit, [edit, maxBytes](const QString& text) {
    if (text.toUtf8().size() <= maxBytes) return;
    QString cut = text;
    while (cut.toUtf8().size() > maxBytes) {
      // chop(1) removes one UTF-16 unit, but a character beyond the basic plane has two. When its
      // second half goes, the first half left at the end has to go too, or the text would end in
      // half a character.
      cut.chop(1);
      if (!cut.isEmpty() && cut.back().isHighSurrogate()) cut.chop(1);
    }
    // With the signals blocked, setText does not run this handler again; other listeners of
    // textChanged do not hear of the shortened text either.
    const QSignalBlocker block(edit);
    edit->setText(cut);
  });
}

// Any protocol other than ipIMAP gets the POP3 ports.
int KXDefaultIncomingPort(int protocol, bool ssl) {
  if (protocol == ipIMAP) return ssl ? 993 : 143;
  return ssl ? 995 : 110;
}

int KXDefaultSMTPPort(bool ssl) { return ssl ? 465 : 25; }

// =============================================================================================
// Account details

TfrmPKDlgAccount::TfrmPKDlgAccount(QWidget* parent, TdmMail* store)
    : QDialog(parent), TKXForm(this), ui_(std::make_unique<Ui::TfrmPKUIDlgAccount>()), store_(store ? store : dmMail) {
  ui_->setupUi(this);
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  // Connected before any text is put into the edit, so passwords filled in from the table are
  // measured as well.
  KXLimitUtf8Bytes(ui_->edtPassword, kKXMaxPasswordBytes);
  connect(ui_->cbxProtocol, &QComboBox::currentIndexChanged, this, [this] { ProtocolChanged(); });
  connect(ui_->edtSMTPPort, &QSpinBox::valueChanged, this, [this] { UpdateUseDefault(); });
  connect(ui_->edtPOP3Port, &QSpinBox::valueChanged, this, [this] { UpdateUseDefault(); });
  connect(ui_->chkSMTPSSL, &QCheckBox::toggled, this, [this] { UpdateUseDefault(); });
  connect(ui_->chkPOPSSL, &QCheckBox::toggled, this, [this] { UpdateUseDefault(); });
  connect(ui_->btnUseDefault, &QPushButton::clicked, this, [this] { UseDefaultClicked(); });
  connect(ui_->chkAuthRequired, &QCheckBox::toggled, ui_->btnSettings, &QWidget::setEnabled);
  connect(ui_->btnSettings, &QPushButton::clicked, this, [this] { SettingsClicked(); });
  connect(ui_->btnOK, &QPushButton::clicked, this, [this] { acOKExecute(); });
  connect(ui_->btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  // Comes after the connections, because the reset relies on some of these handlers to bring the
  // dependent widgets in line.
  NewAccount();
  setFixedSize(sizeHint());
}

TfrmPKDlgAccount::~TfrmPKDlgAccount() = default;

TKXDataSet& TfrmPKDlgAccount::Table() const {
  // Callers go through here before they touch the store's fields, so a missing store ends in an
  // exception and not in a null pointer access.
  if (!store_) throw Exception("No mail store");
  return store_->cdsAccount;
}

// Brings the dialog back to the state of an account not yet stored, which makes StoreAccount
// append a row. FillFromCurrentRow and ImportAccount start from it too, so a new widget or member
// that belongs to an account needs its reset here, or its value leaks into the next account.
void TfrmPKDlgAccount::NewAccount() {
  editMode_ = false;
  editRow_ = kNoRow;
  newRowPending_ = false;
  importing_ = false;
  // Arms showEvent again, so that a reused dialog opens on the proper first page for each account.
  firstShow_ = true;
  setWindowTitle("Account Details");
  for (QLineEdit* edit : {ui_->edtAccount, ui_->edtEmail, ui_->edtIncomingServer, ui_->edtOutgoingServer,
                          ui_->edtUserName, ui_->edtPassword, ui_->edtRootFolder})
    edit->clear();
  ui_->chkManageMail->setChecked(true);
  ui_->chkAutoProcess->setChecked(true);
  ui_->chkRememberPwd->setChecked(true);
  ui_->chkAuthRequired->setChecked(false);
  // Set by hand because toggled is not emitted when the box was already unchecked.
  ui_->btnSettings->setEnabled(false);
  ui_->chkSMTPSSL->setChecked(false);
  ui_->chkPOPSSL->setChecked(false);
  ui_->chkPollAllFolders->setChecked(true);
  // protocol_ and the combo box are set together without a signal, so ProtocolChanged sees no
  // change and leaves the ports alone. They get their plain defaults, 25 and 110, right after.
  protocol_ = ipPOP3;
  {
    const QSignalBlocker block(ui_->cbxProtocol);
    ui_->cbxProtocol->setCurrentIndex(ipPOP3);
  }
  ui_->edtSMTPPort->setValue(KXDefaultSMTPPort(false));
  ui_->edtPOP3Port->setValue(KXDefaultIncomingPort(ipPOP3, false));
  smtpUserName_.clear();
  smtpPassword_.clear();
  smtpRemember_ = true;
  smtpOwnLogon_ = false;
  // The combo box was changed silently, so the labels and the IMAP page still have to be brought
  // in line.
  ProtocolChanged();
}

// Runs on the combo box signal and is also called directly after a fill. protocol_ still holds the
// protocol of the last run, and comparing with it shows whether the port has to move. An index
// other than ipIMAP, including -1 for no selection, counts as POP3.
void TfrmPKDlgAccount::ProtocolChanged() {
  const int protocol = ui_->cbxProtocol->currentIndex() == ipIMAP ? ipIMAP : ipPOP3;
  const QString name = protocol == ipIMAP ? "IMAP" : "POP3";
  ui_->lblIncomingServer->setText(QString("Incoming Mail (%1):").arg(name));
  ui_->lblIncomingPort->setText(QString("Incoming Mail (%1):").arg(name));
  ui_->pgcAccount->setTabVisible(pgIMAP, protocol == ipIMAP);
  if (protocol != protocol_) {
    // The port follows only while it is the other protocol's default.
    const int port = ui_->edtPOP3Port->value();
    // The port is read once before the loop, so a port that was just moved is not matched again.
    // Going from POP3 to IMAP, 995 misses 110, matches the SSL default and becomes 993; a port
    // such as 1100 matches neither and stays.
    for (bool ssl : {false, true})
      if (port == KXDefaultIncomingPort(protocol_, ssl)) ui_->edtPOP3Port->setValue(KXDefaultIncomingPort(protocol, ssl));
    // Updated only after the loop, which needs the old protocol to recognise its defaults.
    protocol_ = protocol;
  }
  // Needed even when the port stayed: the default it is compared with depends on the protocol. It
  // also corrects the state set by the port's own signal, which fired while protocol_ was still
  // the old one.
  UpdateUseDefault();
}

// The SSL boxes do not move a port, they only change what counts as its default. Ticking SSL for
// incoming mail on port 110 makes the default 995, so the button becomes available, and a click on
// it then sets 995.
void TfrmPKDlgAccount::UpdateUseDefault() {
  ui_->btnUseDefault->setEnabled(ui_->edtSMTPPort->value() != KXDefaultSMTPPort(ui_->chkSMTPSSL->isChecked()) ||
                                 ui_->edtPOP3Port->value() !=
                                     KXDefaultIncomingPort(protocol_, ui_->chkPOPSSL->isChecked()));
}

void TfrmPKDlgAccount::UseDefaultClicked() {
  // Changing a port fires valueChanged, and UpdateUseDefault then turns the button off again.
  ui_->edtSMTPPort->setValue(KXDefaultSMTPPort(ui_->chkSMTPSSL->isChecked()));
  ui_->edtPOP3Port->setValue(KXDefaultIncomingPort(protocol_, ui_->chkPOPSSL->isChecked()));
}

void TfrmPKDlgAccount::SettingsClicked() {
  TfrmPKDlgSMTPInfo dialog(this);
  // On Cancel the members keep their former values.
  if (dialog.EditLogonInfo(smtpUserName_, smtpPassword_, smtpRemember_, smtpOwnLogon_) != QDialog::Accepted) return;
  // The values wait in the members and reach the row only when the details dialog itself is
  // confirmed; cancelling that one drops them.
  smtpUserName_ = S(dialog.edtUserName->text());
  smtpPassword_ = S(dialog.edtPassword->text());
  smtpRemember_ = dialog.chkRememberPwd->isChecked();
  smtpOwnLogon_ = dialog.rbLogonUsing->isChecked();
}

int TfrmPKDlgAccount::EditAccount() {
  // Without a current row the dialog is not shown and the result is the same as for Cancel.
  if (!FillFromCurrentRow()) return QDialog::Rejected;
  return exec();
}

bool TfrmPKDlgAccount::FillFromCurrentRow() {
  // Done before the row test, so the dialog is a clean new account when there is no row to edit.
  NewAccount();
  TKXDataSet& t = Table();
  if (t.CurrentRowId() == kNoRow) return false;
  editMode_ = true;
  // The row is remembered by its id, because StoreAccount has to find it again even if the table's
  // current row has moved while the dialog was open.
  editRow_ = t.CurrentRowId();
  const TdmMail::TKXAccountFields& a = store_->fAccount;
  auto text = [](const TKXField* field) { return Q(field->AsString()); };
  auto flag = [](const TKXField* field) { return field->AsBoolean(); };
  auto number = [](const TKXField* field) { return static_cast<int>(field->AsInteger()); };
  ui_->edtAccount->setText(text(a.Account));
  ui_->edtEmail->setText(text(a.Email));
  // Has to come before the ports are filled in, since a change of protocol moves a default port.
  // After the reset the port is 110 and IMAP turns it into 143; the stored port then overwrites
  // that. In the reverse order, an IMAP account stored with port 995 would be shown with 993.
  ui_->cbxProtocol->setCurrentIndex(number(a.IncomingProtocol) == ipIMAP ? ipIMAP : ipPOP3);
  ui_->edtIncomingServer->setText(text(a.POP3));
  ui_->edtOutgoingServer->setText(text(a.SMTP));
  ui_->edtUserName->setText(text(a.POP3UserName));
  bool unreadable = false;
  std::string password = Decipher(a.POP3Pwd->AsString(), unreadable);
  // A password that is not remembered lives in the temporary field. After a failed decryption this
  // field is not consulted, and the edit stays empty for a new entry.
  if (password.empty() && !unreadable) password = a.POP3TempPwd->AsString();
  ui_->edtPassword->setText(Q(password));
  ui_->chkRememberPwd->setChecked(flag(a.POP3RememberPwd));
  smtpUserName_ = a.SMTPUserName->AsString();
  bool smtpUnreadable = false;
  smtpPassword_ = Decipher(a.SMTPPwd->AsString(), smtpUnreadable);
  if (smtpPassword_.empty() && !smtpUnreadable) smtpPassword_ = a.SMTPTempPwd->AsString();
  smtpRemember_ = flag(a.SMTPRememberPwd);
  smtpOwnLogon_ = flag(a.SMTPUseNewSMTPLogonInfo);
  ui_->chkAuthRequired->setChecked(flag(a.SMTPAuthRequired));
  ui_->edtSMTPPort->setValue(number(a.SMTPPort));
  ui_->edtPOP3Port->setValue(number(a.POP3Port));
  ui_->edtRootFolder->setText(text(a.IMAPRootFolder));
  ui_->chkPollAllFolders->setChecked(flag(a.IMAPPollAllFolders));
  ui_->chkManageMail->setChecked(flag(a.ManageMail));
  ui_->chkAutoProcess->setChecked(flag(a.AutoProcess));
  ui_->chkSMTPSSL->setChecked(flag(a.SMTPSSL));
  ui_->chkPOPSSL->setChecked(flag(a.POPSSL));
  ProtocolChanged();
  // One message covers both passwords and comes after the fill, so the account can still be edited
  // with the unreadable password left empty.
  if (unreadable || smtpUnreadable) ShowWarningMessage(kUnreadablePassword);
  return true;
}

bool TfrmPKDlgAccount::ImportAccount(const TKXImportedAccount& account, int protocol) {
  // One dialog serves a whole import run: nothing of the account before may carry over.
  NewAccount();
  importing_ = true;
  std::string name;
  // Without a name the edit stays empty and the window keeps the title NewAccount gave it;
  // acOKExecute then asks for a name.
  if (account.ReadText("Account Name", name)) {
    ui_->edtAccount->setText(Q(name));
    setWindowTitle(Q("Account Details - " + name));
  }
  ui_->edtEmail->setText(Q(account.Text("SMTP Email Address")));
  // No port is read from the imported account. The reset left 110 in place, which this line turns
  // into 143 for IMAP, and SSL stays off.
  ui_->cbxProtocol->setCurrentIndex(protocol == ipIMAP ? ipIMAP : ipPOP3);
  // The texts of an imported account are looked up by name, and most incoming ones differ just by
  // this prefix, as in "IMAP Server" and "POP3 Server".
  const std::string kind = protocol == ipIMAP ? "IMAP" : "POP3";
  ui_->edtIncomingServer->setText(Q(account.Text(kind + " Server")));
  ui_->edtUserName->setText(Q(account.Text(kind + " User Name")));
  bool value = false;
  // The source says whether to prompt, the box says whether to remember, hence the negation. When
  // the flag is absent the password is remembered.
  ui_->chkRememberPwd->setChecked(account.ReadFlag(kind + " Prompt for Password", value) ? !value : true);
  ui_->chkManageMail->setChecked(account.ReadFlag(protocol == ipIMAP ? "IMAP Polling" : "POP3 Skip Account", value) ? !value
                                                                                                            : true);
  if (protocol == ipIMAP) {
    ui_->edtRootFolder->setText(Q(account.Text("IMAP Root Folder")));
    ui_->chkPollAllFolders->setChecked(account.ReadFlag("IMAP Poll All Folders", value) ? value : true);
  }
  ui_->edtOutgoingServer->setText(Q(account.Text("SMTP Server")));
  smtpUserName_ = account.Text("SMTP User Name");
  smtpRemember_ = account.ReadFlag("SMTP Prompt for Password", value) ? !value : true;
  // Starts at 0 because the result of ReadInteger is not checked. Values of 0 and 1 leave
  // authentication off, 2 turns it on with the incoming log-on, and 3 turns it on with a log-on of
  // its own.
  std::int64_t sicily = 0;
  account.ReadInteger("SMTP Use Sicily", sicily);
  ui_->chkAuthRequired->setChecked(sicily > 1);
  smtpOwnLogon_ = sicily == 3;
  return exec() == QDialog::Accepted;
}

void TfrmPKDlgAccount::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // The page is chosen only at the first show after a fill. A later show event for the same
  // account keeps the page and the focus where the user left them.
  if (!firstShow_) return;
  firstShow_ = false;
  ShowFirstPage();
}

void TfrmPKDlgAccount::ShowFirstPage() {
  // ImportAccount fills in no password, so an imported account opens where the password is
  // entered.
  if (importing_) {
    ui_->pgcAccount->setCurrentIndex(pgServers);
    ui_->edtPassword->setFocus();
  } else {
    ui_->pgcAccount->setCurrentIndex(pgGeneral);
    ui_->edtAccount->setFocus();
  }
}

void TfrmPKDlgAccount::Select(int page, QLineEdit* edit) {
  // The page is changed first, so that the edit is visible when it takes the focus.
  ui_->pgcAccount->setCurrentIndex(page);
  edit->selectAll();
  edit->setFocus();
}

// Shows the page before the message, so the user can see which entry is meant, and selects the
// edit after it, once the message box no longer holds the focus. The result is always false.
bool TfrmPKDlgAccount::Refuse(int page, QLineEdit* edit, const std::string& text, bool warning) {
  ui_->pgcAccount->setCurrentIndex(page);
  if (warning)
    ShowWarningMessage(text);
  else
    ShowInfoMessage(text);
  Select(page, edit);
  return false;
}

// Checks from the first page onwards and stops at the first entry that fails, leaving the dialog
// open. The password is not checked: an account may be stored without one.
void TfrmPKDlgAccount::acOKExecute() {
  const std::string protocolName = ui_->cbxProtocol->currentIndex() == ipIMAP ? "IMAP" : "POP3";
  if (Trimmed(ui_->edtAccount).empty()) {
    Refuse(pgGeneral, ui_->edtAccount, "Please enter a proper Account Name.");
    return;
  }
  const std::string email = Trimmed(ui_->edtEmail);
  if (email.empty()) {
    Refuse(pgGeneral, ui_->edtEmail, "Please enter a proper Email address to be used in bounced mail.");
    return;
  }
  if (email.find('@') == std::string::npos) {
    ui_->pgcAccount->setCurrentIndex(pgGeneral);
    // A missing '@' is a question and not a refusal: with Yes the checks go on and the address is
    // stored as typed.
    if (AskWarning("The specified Email address does not appear to be valid. Do you want to use it anyway?") !=
        TKXModalResult::mrYes) {
      Select(pgGeneral, ui_->edtEmail);
      return;
    }
  }
  if (Trimmed(ui_->edtIncomingServer).empty()) {
    Refuse(pgServers, ui_->edtIncomingServer, "Please enter a valid Incoming Mail (" + protocolName + ") Server.");
    return;
  }
  if (Trimmed(ui_->edtOutgoingServer).empty()) {
    Refuse(pgServers, ui_->edtOutgoingServer, "Please enter a valid Outgoing Mail (SMTP) Server.");
    return;
  }
  if (Trimmed(ui_->edtUserName).empty()) {
    Refuse(pgServers, ui_->edtUserName, "Please enter your User Name for logging onto this server.");
    return;
  }
  // On failure the dialog stays open with its entries, and another OK runs the whole chain again.
  if (StoreAccount()) accept();
}

// Works in three stages: post the row, write the table to its file, then update the menus and the
// summary. A failure ends it with false at that stage, and editMode_, editRow_ and newRowPending_
// record how far it got, so the next OK can carry on.
bool TfrmPKDlgAccount::StoreAccount() {
  TKXDataSet& t = Table();
  std::string oldName;
  // Worked out before editMode_ changes below. If a new row was posted but its file could not be
  // written, the next OK edits that row, yet still counts as adding, because its menus and summary
  // row do not exist yet.
  const bool adding = !editMode_ || newRowPending_;
  try {
    if (editMode_) {
      if (!t.GotoRow(editRow_)) throw EDatabaseError("cdsAccount: the account row is gone");
      // Read before the fields are overwritten: the menus and the summary are found by the old
      // name when the account is renamed.
      oldName = store_->fAccount.Account->AsString();
      t.Edit();
    } else {
      t.Append();
    }
    const TdmMail::TKXAccountFields& a = store_->fAccount;
    a.Account->SetAsString(Trimmed(ui_->edtAccount));
    a.Email->SetAsString(Trimmed(ui_->edtEmail));
    a.IncomingProtocol->SetAsInteger(ui_->cbxProtocol->currentIndex() == ipIMAP ? ipIMAP : ipPOP3);
    a.POP3->SetAsString(Trimmed(ui_->edtIncomingServer));
    a.SMTP->SetAsString(Trimmed(ui_->edtOutgoingServer));
    a.POP3UserName->SetAsString(Trimmed(ui_->edtUserName));
    // The password goes in exactly as typed, without trimming.
    WritePassword(*a.POP3Pwd, *a.POP3TempPwd, S(ui_->edtPassword->text()), ui_->chkRememberPwd->isChecked());
    a.POP3RememberPwd->SetAsBoolean(ui_->chkRememberPwd->isChecked());
    a.SMTPUserName->SetAsString(smtpUserName_);
    WritePassword(*a.SMTPPwd, *a.SMTPTempPwd, smtpPassword_, smtpRemember_);
    a.SMTPRememberPwd->SetAsBoolean(smtpRemember_);
    a.SMTPAuthRequired->SetAsBoolean(ui_->chkAuthRequired->isChecked());
    a.SMTPUseNewSMTPLogonInfo->SetAsBoolean(smtpOwnLogon_);
    a.SMTPPort->SetAsInteger(ui_->edtSMTPPort->value());
    a.POP3Port->SetAsInteger(ui_->edtPOP3Port->value());
    a.IMAPRootFolder->SetAsString(Trimmed(ui_->edtRootFolder));
    a.IMAPPollAllFolders->SetAsBoolean(ui_->chkPollAllFolders->isChecked());
    a.ManageMail->SetAsBoolean(ui_->chkManageMail->isChecked());
    a.AutoProcess->SetAsBoolean(ui_->chkAutoProcess->isChecked());
    a.SMTPSSL->SetAsBoolean(ui_->chkSMTPSSL->isChecked());
    a.POPSSL->SetAsBoolean(ui_->chkPOPSSL->isChecked());
    t.Post();
  } catch (const EKeyViolation&) {
    // The account name is the one the table refuses to hold twice. Cancel drops the half-made row
    // or change, and as the mode members are untouched, the next OK starts over in the same way.
    t.Cancel();
    ui_->pgcAccount->setCurrentIndex(pgGeneral);
    ShowWarningMessage("An account already exists with this name.\r\n\r\nPlease enter a unique friendly name.");
    Select(pgGeneral, ui_->edtAccount);
    return false;
  } catch (const std::exception&) {
    // The failure may have come before Edit or Append took effect, and then there is nothing to
    // cancel.
    if (t.State() != TKXDataSetState::Browse) t.Cancel();
    return false;
  }
  // The row is posted: from here on the dialog works on that row, whatever fails next.
  if (!editMode_) newRowPending_ = true;
  editMode_ = true;
  // For a new account this is the row just appended. A further OK goes to it by this id; appending
  // again would collide with its own name.
  editRow_ = t.CurrentRowId();
  // Read back from the field, so the menus and the summary get the name as the table holds it.
  const std::string newName = store_->fAccount.Account->AsString();
  try {
    // A table without a file name lives in memory, and skipping the save then counts as success.
    if (!t.FileName().empty()) t.SaveToFile(t.FileName(), TKXPacketFormat::Explicit);
  } catch (const std::exception& e) {
    ShowErrorMessage("The account could not be saved:\r\n\r\n" + std::string(e.what()));
    return false;
  }
  if (adding) {
    // The main window may not exist; the summary is updated either way.
    if (frmPKUIMail) {
      frmPKUIMail->AddAccountMenus(newName);
      frmPKUIMail->AccountListChanged();
    }
    store_->AddSummaryAccount(newName);
  } else {
    if (frmPKUIMail) frmPKUIMail->RenameAccountMenus(oldName, newName);
    store_->RenameSummaryAccount(oldName, newName);
  }
  // Cleared at the very end, so an early return above leaves a new row marked as incomplete.
  newRowPending_ = false;
  return true;
}

// =============================================================================================
// Outgoing server log-on

namespace {

// The labels are handed back because the callers place them in their own grids, and the
// outgoing-server dialog also disables them.
struct LogonWidgets {
  QLabel* userLabel;
  QLabel* passwordLabel;
};

// The user name and password edits with their labels and "Remember Password", made in
// `owner`; the password edit hides what is typed and takes no more than a password may hold.
LogonWidgets MakeLogonWidgets(QWidget* owner, QLineEdit*& userName, QLineEdit*& password, QCheckBox*& remember) {
  auto* userLabel = new QLabel("User Name:", owner);
  userLabel->setObjectName("lblUserName");
  userName = new QLineEdit(owner);
  userName->setObjectName("edtUserName");
  userName->setMaxLength(100);
  userLabel->setBuddy(userName);
  auto* passwordLabel = new QLabel("Password:", owner);
  passwordLabel->setObjectName("lblPassword");
  password = new QLineEdit(owner);
  password->setObjectName("edtPassword");
  password->setEchoMode(QLineEdit::Password);
  // This limit counts UTF-16 units and the next one counts bytes, so they differ for text beyond
  // ASCII. Of 79 letters "é", 158 bytes in all, the byte limit leaves 39, which take 78 bytes.
  password->setMaxLength(kKXMaxPasswordBytes);
  KXLimitUtf8Bytes(password, kKXMaxPasswordBytes);
  passwordLabel->setBuddy(password);
  remember = new QCheckBox("Remember Password", owner);
  remember->setObjectName("chkRememberPwd");
  return {userLabel, passwordLabel};
}

}  // namespace

TfrmPKDlgSMTPInfo::TfrmPKDlgSMTPInfo(QWidget* parent) : QDialog(parent), TKXForm(this) {
  setObjectName("TfrmPKUIDlgSMTPInfo");
  setWindowTitle("Outgoing Mail Server");
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  auto* group = new QGroupBox("Logon Information", this);
  group->setObjectName("gbLogonInformation");
  // Both radio buttons have the group box as parent, which makes them exclude each other.
  rbSameSettings = new QRadioButton("Use same settings as my incoming mail server", group);
  rbSameSettings->setObjectName("rbSameSettings");
  rbLogonUsing = new QRadioButton("Log on using", group);
  rbLogonUsing->setObjectName("rbLogonUsing");
  const LogonWidgets logon = MakeLogonWidgets(group, edtUserName, edtPassword, chkRememberPwd);
  lblUserName_ = logon.userLabel;
  lblPassword_ = logon.passwordLabel;
  auto* grid = new QGridLayout(group);
  grid->addWidget(rbSameSettings, 0, 0, 1, 3);
  grid->addWidget(rbLogonUsing, 1, 0, 1, 3);
  // The empty first column indents the log-on fields below the radio buttons.
  grid->setColumnMinimumWidth(0, 16);
  grid->addWidget(logon.userLabel, 2, 1);
  grid->addWidget(edtUserName, 2, 2);
  grid->addWidget(logon.passwordLabel, 3, 1);
  grid->addWidget(edtPassword, 3, 2);
  grid->addWidget(chkRememberPwd, 4, 2);
  const TKXDialogButtons foot = KXMakeOkCancel(this);
  btnOK = foot.ok;
  btnCancel = foot.cancel;
  QHBoxLayout* buttons = foot.row;
  auto* main = new QVBoxLayout(this);
  main->addWidget(group);
  main->addLayout(buttons);
  rbSameSettings->setChecked(true);
  // One connection is enough, since this button toggles whenever the choice changes in either
  // direction. The initial choice was made before it, hence the direct call of ChoiceChanged
  // further down.
  connect(rbLogonUsing, &QRadioButton::toggled, this, [this] { ChoiceChanged(); });
  connect(btnOK, &QPushButton::clicked, this, [this] { OKClicked(); });
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  ChoiceChanged();
  setFixedSize(sizeHint());
}

void TfrmPKDlgSMTPInfo::ChoiceChanged() {
  const bool own = rbLogonUsing->isChecked();
  // The casts give all elements of the list the type QWidget*; the loop cannot deduce a type from
  // mixed pointers.
  for (QWidget* w : {lblUserName_, lblPassword_, static_cast<QWidget*>(edtUserName),
                     static_cast<QWidget*>(edtPassword), static_cast<QWidget*>(chkRememberPwd)})
    w->setEnabled(own);
}

// Stores nothing itself: after Accepted the caller reads the public widgets.
int TfrmPKDlgSMTPInfo::EditLogonInfo(const std::string& userName, const std::string& password, bool remember,
                                     bool ownLogon) {
  if (ownLogon) {
    rbLogonUsing->setChecked(true);
    edtUserName->setText(Q(userName));
    edtPassword->setText(Q(password));
    chkRememberPwd->setChecked(remember);
  } else {
    rbSameSettings->setChecked(true);
  }
  ChoiceChanged();
  return exec();
}

void TfrmPKDlgSMTPInfo::OKClicked() {
  // A user name is required only for a log-on of its own, and an empty password is let through.
  if (rbLogonUsing->isChecked() && edtUserName->text().trimmed().isEmpty()) {
    ShowInfoMessage("Please enter your User Name for logging onto this server.");
    edtUserName->selectAll();
    edtUserName->setFocus();
    return;
  }
  accept();
}

// =============================================================================================
// Log-on prompt

TfrmPKDlgLogon::TfrmPKDlgLogon(QWidget* parent, TdmMail* store)
    : QDialog(parent), TKXForm(this), store_(store ? store : dmMail) {
  setObjectName("TfrmPKUIDlgLogon");
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  auto* line = new QLabel("Please enter your user name and password for the following server.", this);
  line->setObjectName("lblPrompt");
  auto* serverLabel = new QLabel("Server:", this);
  serverLabel->setObjectName("lblServer");
  edtServer = new QLineEdit(this);
  edtServer->setObjectName("edtServer");
  edtServer->setReadOnly(true);
  edtServer->setFrame(false);
  // Keeps the server name out of the tab order, so the keyboard moves between the entries the user
  // can change.
  edtServer->setFocusPolicy(Qt::NoFocus);
  const LogonWidgets logon = MakeLogonWidgets(this, edtUserName, edtPassword, chkRememberPwd);
  const TKXDialogButtons foot = KXMakeOkCancel(this);
  btnOK = foot.ok;
  btnCancel = foot.cancel;
  QHBoxLayout* buttons = foot.row;
  auto* grid = new QGridLayout;
  grid->addWidget(serverLabel, 0, 0);
  grid->addWidget(edtServer, 0, 1);
  grid->addWidget(logon.userLabel, 1, 0);
  grid->addWidget(edtUserName, 1, 1);
  grid->addWidget(logon.passwordLabel, 2, 0);
  grid->addWidget(edtPassword, 2, 1);
  grid->addWidget(chkRememberPwd, 3, 1);
  auto* main = new QVBoxLayout(this);
  main->addWidget(line);
  main->addLayout(grid);
  main->addLayout(buttons);
  connect(btnOK, &QPushButton::clicked, this, [this] { OKClicked(); });
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

int TfrmPKDlgLogon::SetLogonInfo(const std::string& accountName, const std::string& serverName,
                                 const std::string& userName, bool remember, bool incoming) {
  // Kept for OKClicked, which picks the incoming or outgoing fields by it. The account name serves
  // just for the title: OK writes to the table's current row, so the caller has to place the table
  // on the account first.
  incoming_ = incoming;
  setWindowTitle(Q("Logon - " + accountName));
  edtServer->setText(Q(serverName));
  edtUserName->setText(Q(userName));
  // No earlier password is shown, not even when "Remember Password" is ticked.
  edtPassword->clear();
  chkRememberPwd->setChecked(remember);
  setFixedSize(sizeHint());
  return exec();
}

void TfrmPKDlgLogon::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // With a user name already given, the password is the entry still missing.
  if (!edtUserName->text().trimmed().isEmpty()) {
    edtPassword->setFocus();
  } else {
    edtUserName->selectAll();
    edtUserName->setFocus();
  }
}

void TfrmPKDlgLogon::OKClicked() {
  if (edtUserName->text().trimmed().isEmpty()) {
    ShowInfoMessage("Please enter your User Name for logging onto this server.");
    edtUserName->selectAll();
    edtUserName->setFocus();
    return;
  }
  if (!store_) return;
  TKXDataSet& t = store_->cdsAccount;
  const TdmMail::TKXAccountFields& a = store_->fAccount;
  // The incoming server's log-on or the outgoing one's.
  TKXField& userName = *(incoming_ ? a.POP3UserName : a.SMTPUserName);
  TKXField& stored = *(incoming_ ? a.POP3Pwd : a.SMTPPwd);
  TKXField& temporary = *(incoming_ ? a.POP3TempPwd : a.SMTPTempPwd);
  TKXField& remember = *(incoming_ ? a.POP3RememberPwd : a.SMTPRememberPwd);
  try {
    t.Edit();
    userName.SetAsString(Trimmed(edtUserName));
    // The password ends up in the row whether or not it is to be remembered, so whoever asked for
    // the log-on can take it from there.
    WritePassword(stored, temporary, S(edtPassword->text()), chkRememberPwd->isChecked());
    remember.SetAsBoolean(chkRememberPwd->isChecked());
    // This posts the row but writes no file, unlike StoreAccount.
    t.Post();
  } catch (const std::exception& e) {
    if (t.State() != TKXDataSetState::Browse) t.Cancel();
    ShowErrorMessage(e.what());
    return;
  }
  accept();
}

namespace {

// Connects the mail store's prompt interface with the dialog and reduces its result to yes or no.
// A new dialog is made for each question, without parent and on the default store, so nothing
// typed earlier is left in it.
class TKXDialogLogonPrompt : public TKXLogonPrompt {
 public:
  bool SetLogonInfo(const std::string& accountName, const std::string& serverName, const std::string& userName,
                    bool rememberPassword, bool incoming) override {
    TfrmPKUIDlgLogon dialog;
    return dialog.SetLogonInfo(accountName, serverName, userName, rememberPassword, incoming) == QDialog::Accepted;
  }
};

}  // namespace

void KXInstallLogonPrompt() {
  // Static, because the pointer handed over must stay valid after this function returns. Further
  // calls install the same object again.
  static TKXDialogLogonPrompt prompt;
  TKXLogonPrompt::SetInstance(&prompt);
}
