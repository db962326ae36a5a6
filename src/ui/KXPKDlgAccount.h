#pragma once
// The dialogs that edit one mail account, a row of the account table (dmMail->cdsAccount):
//
//   TfrmPKDlgAccount   "Account Details": four pages (General, Servers, Advanced, and IMAP
//                      while the protocol is IMAP). Opened for a new account (exec), for the
//                      current account row (EditAccount) or for an account found in another
//                      mail program (ImportAccount). On OK it stores the account itself:
//                      posts the row, writes "MailAccounts.xml", updates the main window's
//                      account menus and the summary.
//   TfrmPKDlgSMTPInfo  "Outgoing Mail Server": the outgoing server's own log-on, opened by
//                      the details dialog's "Settings...".
//   TfrmPKDlgLogon     "Logon - <account>": the log-on prompt the mail store opens for an
//                      account without a password (installed with KXInstallLogonPrompt).
//
// Passwords are kept enciphered (TKXLibLBSecurity) or, when not to be remembered, only in
// the memory-only fields "POP3TempPwd" / "SMTPTempPwd". Every password edit takes at most 79
// bytes of UTF-8, so that the enciphered text always fits its 128-character field.
//
// Ports: POP3 110 (995 with SSL), IMAP 143 (993), SMTP 25 (465). Changing the protocol moves
// the incoming port only while it holds the other protocol's default; "Use Default" sets
// the defaults of the current protocol and SSL boxes.

#include <QDialog>

#include <memory>
#include <string>

#include "data/KXPKCurrentAccount.h"
#include "platform/KXDataSet.h"
#include "ui/KXForm.h"

class QCheckBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class TdmMail;
struct TKXImportedAccount;

namespace Ui {
class TfrmPKUIDlgAccount;
}

// Limits `edit` to `maxBytes` bytes of UTF-8 (whole characters are cut from the end).
void KXLimitUtf8Bytes(QLineEdit* edit, int maxBytes);

// The most bytes a stored password may have: its enciphered text is then 128 characters.
inline constexpr int kKXMaxPasswordBytes = 79;

// Default ports.
int KXDefaultIncomingPort(int protocol, bool ssl);  // protocol ipPOP3 or ipIMAP
int KXDefaultSMTPPort(bool ssl);

class TfrmPKDlgAccount : public QDialog, public TKXForm {
  Q_OBJECT
 public:
  // The dialog works on `store`'s account table (dmMail when none is given).
  explicit TfrmPKDlgAccount(QWidget* parent = nullptr, TdmMail* store = nullptr);
  ~TfrmPKDlgAccount() override;

  // Fills the dialog from the account table's current row and shows it modally.
  int EditAccount();
  // Fills the dialog from the current row without showing it; false when there is none.
  bool FillFromCurrentRow();
  // Fills the dialog from an account of another mail program and shows it modally; true
  // when the user confirmed it with OK (the account is then stored). Everything the
  // account does not give is reset to a new account's value first.
  bool ImportAccount(const TKXImportedAccount& account, int protocol);
  // Puts the dialog back to a new account (the state after construction).
  void NewAccount();

  // The OK action: checks, then stores the account and closes.
  void acOKExecute();

  // The outgoing log-on values (edited through the outgoing-server dialog).
  const std::string& SMTPUserName() const { return smtpUserName_; }
  const std::string& SMTPPassword() const { return smtpPassword_; }
  bool SMTPRememberPwd() const { return smtpRemember_; }
  bool SMTPUseNewLogonInfo() const { return smtpOwnLogon_; }

  Ui::TfrmPKUIDlgAccount* Form() const { return ui_.get(); }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void ProtocolChanged();
  void UpdateUseDefault();
  void UseDefaultClicked();
  void SettingsClicked();
  void ShowFirstPage();
  bool Refuse(int page, QLineEdit* edit, const std::string& text, bool warning = false);
  void Select(int page, QLineEdit* edit);
  bool StoreAccount();
  TKXDataSet& Table() const;

  std::unique_ptr<Ui::TfrmPKUIDlgAccount> ui_;
  TdmMail* store_;
  bool editMode_ = false;
  TKXRowId editRow_ = kNoRow;
  // A new row that was posted but whose account menus and summary row are not made yet
  // (its file could not be written): the next OK edits it and completes it.
  bool newRowPending_ = false;
  bool importing_ = false;
  bool firstShow_ = true;
  int protocol_ = ipPOP3;
  std::string smtpUserName_, smtpPassword_;
  bool smtpRemember_ = true;
  bool smtpOwnLogon_ = false;
};
using TfrmPKUIDlgAccount = TfrmPKDlgAccount;

class TfrmPKDlgSMTPInfo : public QDialog, public TKXForm {
  Q_OBJECT
 public:
  explicit TfrmPKDlgSMTPInfo(QWidget* parent = nullptr);

  // Shows the dialog modally on the given values and answers its result.
  int EditLogonInfo(const std::string& userName, const std::string& password, bool remember, bool ownLogon);

  QRadioButton* rbSameSettings = nullptr;
  QRadioButton* rbLogonUsing = nullptr;
  QLineEdit* edtUserName = nullptr;
  QLineEdit* edtPassword = nullptr;
  QCheckBox* chkRememberPwd = nullptr;
  QPushButton* btnOK = nullptr;
  QPushButton* btnCancel = nullptr;

 private:
  void ChoiceChanged();
  void OKClicked();
  QWidget* lblUserName_ = nullptr;
  QWidget* lblPassword_ = nullptr;
};
using TfrmPKUIDlgSMTPInfo = TfrmPKDlgSMTPInfo;

class TfrmPKDlgLogon : public QDialog, public TKXForm {
  Q_OBJECT
 public:
  explicit TfrmPKDlgLogon(QWidget* parent = nullptr, TdmMail* store = nullptr);

  // Shows the prompt modally; on OK the values are in the account table's current row.
  int SetLogonInfo(const std::string& accountName, const std::string& serverName, const std::string& userName,
                   bool remember, bool incoming);

  QLineEdit* edtServer = nullptr;
  QLineEdit* edtUserName = nullptr;
  QLineEdit* edtPassword = nullptr;
  QCheckBox* chkRememberPwd = nullptr;
  QPushButton* btnOK = nullptr;
  QPushButton* btnCancel = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void OKClicked();
  TdmMail* store_;
  bool incoming_ = true;
};
using TfrmPKUIDlgLogon = TfrmPKDlgLogon;

// Makes the mail store ask through TfrmPKDlgLogon (the program does this at start).
void KXInstallLogonPrompt();
