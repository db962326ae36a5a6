// Account details, outgoing-server and log-on dialogs driven through their widgets.

#include "ui/KXPKDlgAccount.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>

#include "data/KXPKCurrentAccount.h"
#include "data/KXPKDataMail.h"
#include "fixtures/KXTestSupport.h"
#include "fixtures/KXTestWidgetsApp.h"
#include "lib/KXLibLBSecurity.h"
#include "data/KXPKDataFile.h"
#include "platform/desktop/KXDesktop.h"
#include "platform/desktop/KXMessageBox.h"
#include "ui/DialogDriver.h"
#include "ui/ModalScript.h"

namespace {

using kxtest::uitest::Click;
using kxtest::uitest::Find;
using kxtest::uitest::ModalScript;

// Kept at namespace scope so that the application environment is set up before the first fixture
// creates a widget.
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new kxtest::WidgetsApplicationEnvironment("KXPKDlgAccountUiTest"));

// Shows the page `index` of the account dialog by clicking its tab.
void ClickPage(QWidget* dialog, int index) { kxtest::uitest::ClickPage(dialog, "pgcAccount", index); }

// Types `text` into `w` key by key; characters without a key of their own come as key
// events carrying their text, as an input method gives them.
void KeyText(QWidget* w, const QString& text) {
  for (int i = 0; i < text.size(); ++i) {
    QString unit(text[i]);
    // A character beyond U+FFFF takes two QChars. Both halves go out in one event and ++i skips
    // the second, so U+1F600 is sent once as D83D DE00 and the edit never sees half a character.
    if (text[i].isHighSurrogate() && i + 1 < text.size()) unit += text[++i];
    // "P" is a plain key press, while "ä" (U+00E4) is above 0x7F and goes out as an event that
    // carries its text.
    if (unit.size() == 1 && unit[0].unicode() < 0x80)
      QTest::keyClick(w, unit[0].toLatin1());
    else
      QTest::sendKeyEvent(QTest::Click, w, Qt::Key_unknown, unit, Qt::NoModifier);
  }
}

// Replaces whatever the field holds. Clearing it by key, and not with setText, makes the field
// change the way it does under a user's hands. KeyText lets it take characters outside ASCII too.
void Type(QWidget* dialog, const char* name, const QString& text) {
  auto* edit = Find<QLineEdit>(dialog, name);
  edit->selectAll();
  QTest::keyClick(edit, Qt::Key_Delete);
  KeyText(edit, text);
}

// The defaults make a complete account that the dialog accepts, so a test changes just the field
// it is about. The "ä" in the password shows up any mix-up of characters and bytes.
struct AccountInput {
  QString name = "Work", email = "ann@example.org", incoming = "pop.example.org", outgoing = "smtp.example.org",
          user = "ann", password = "s3cret-P\u00e4ssword";
};

// Fills a shown account details dialog through its pages.
void Fill(QWidget* dialog, const AccountInput& in) {
  // Each page is brought up before its fields are typed into. The dialog is left on page 1, and
  // callers go on from there.
  ClickPage(dialog, 0);
  Type(dialog, "edtAccount", in.name);
  Type(dialog, "edtEmail", in.email);
  ClickPage(dialog, 1);
  Type(dialog, "edtIncomingServer", in.incoming);
  Type(dialog, "edtOutgoingServer", in.outgoing);
  Type(dialog, "edtUserName", in.user);
  Type(dialog, "edtPassword", in.password);
}

// Maps each file name to its contents. Comparing two snapshots shows files that were added,
// removed or changed, and the map makes the order of the directory listing irrelevant.
std::map<std::string, std::string> Snapshot(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    files[entry.path().filename().string()] = kxtest::ReadTextFile(entry.path().string());
  return files;
}

// Each test works on a store in its own temporary folder. Dialogs are either shown without a modal
// loop and driven directly, or run modally by EditAccount and similar calls, in which case a
// ModalScript acts from inside.
class KXPKDlgAccountUi : public ::testing::Test {
 protected:
  void SetUp() override {
    kx::desktop::SetTestMode(true);
    kx::SetProgramEnding(false);
    TKXMessageBox::ClearShown();
    TKXMessageBox::ClearAnswers();
    TKXLibLBSecurity::SetPassPhrase(TKXLibLBSecurity::DefaultPassPhrase());
    // The callback writes to errors_, which is declared after store_ and so destroyed before it.
    // TearDown therefore releases the store explicitly while the vector is still alive.
    store_ = std::make_unique<TdmMail>(dir_.Path(), [this](const std::string& line) { errors_.push_back(line); });
  }
  void TearDown() override {
    store_.reset();
    // The log-on test installs a prompt and points CurrentAccount at a local variable. Resetting
    // both here also covers a test that an ASSERT ends early.
    TKXLogonPrompt::SetInstance(nullptr);
    CurrentAccount = nullptr;
  }

  // Adds an account through a new dialog; answers whether it closed with OK.
  bool AddThroughDialog(const AccountInput& in) {
    // show() does not block, so the clicks can simply follow one another and no ModalScript is
    // needed.
    TfrmPKDlgAccount dialog(nullptr, store_.get());
    dialog.show();
    Fill(&dialog, in);
    Click(&dialog, "btnOK");
    // A refused OK leaves the dialog visible with its initial result, Rejected, and so answers
    // false.
    return dialog.result() == QDialog::Accepted && !dialog.isVisible();
  }

  std::string AccountFile() const { return kxtest::ReadTextFile(dir_.File("MailAccounts.xml")); }

  kxtest::TempDir dir_;
  std::unique_ptr<TdmMail> store_;
  std::vector<std::string> errors_;
};

TEST_F(KXPKDlgAccountUi, NewAccountIsStoredWithItsPasswordSealed) {
  AccountInput in;
  ASSERT_TRUE(AddThroughDialog(in));
  TKXDataSet& t = store_->cdsAccount;
  ASSERT_EQ(t.RowCount(), 1u);
  // Looks for "work" although "Work" was entered, because the key ignores case.
  ASSERT_TRUE(t.FindKey({TKXValue("work")}));
  EXPECT_EQ(t.FieldByName("Email").AsString(), "ann@example.org");
  EXPECT_EQ(t.FieldByName("POP3").AsString(), "pop.example.org");
  EXPECT_EQ(t.FieldByName("POP3Port").AsInteger(), 110);
  EXPECT_EQ(t.FieldByName("SMTPPort").AsInteger(), 25);
  EXPECT_TRUE(t.FieldByName("ManageMail").AsBoolean());
  EXPECT_TRUE(t.FieldByName("AutoProcess").AsBoolean());
  EXPECT_TRUE(t.FieldByName("POP3RememberPwd").AsBoolean());
  EXPECT_EQ(t.FieldByName("POP3TempPwd").AsString(), "");
  // The summary has a row for it.
  EXPECT_TRUE(store_->cdsSummary.FindKey({TKXValue("Work")}));

  const std::string file = AccountFile();
  const std::string plain = in.password.toStdString();
  EXPECT_EQ(file.find(plain), std::string::npos);
  // The first search could miss the password if the file writes "ä" in another form, so its ASCII
  // beginning is looked for as well.
  EXPECT_EQ(file.find("s3cret"), std::string::npos);
  // The second store opens the same folder and must see only what reached the disk, so the first
  // is closed before it. From here on t refers to a destroyed table and must not be used.
  store_.reset();
  TdmMail fresh(dir_.Path());
  ASSERT_TRUE(fresh.cdsAccount.FindKey({TKXValue("Work")}));
  EXPECT_EQ(TKXLibLBSecurity::DecryptString(fresh.cdsAccount.FieldByName("POP3Pwd").AsString()), plain);
}

TEST_F(KXPKDlgAccountUi, ForgottenPasswordStaysInMemoryOnly) {
  TfrmPKDlgAccount dialog(nullptr, store_.get());
  dialog.show();
  Fill(&dialog, AccountInput{});
  // The box is ticked in a new account, so this click unticks it.
  Click(&dialog, "chkRememberPwd");
  Click(&dialog, "btnOK");
  ASSERT_EQ(dialog.result(), QDialog::Accepted);
  TKXDataSet& t = store_->cdsAccount;
  ASSERT_TRUE(t.FindKey({TKXValue("Work")}));
  EXPECT_EQ(t.FieldByName("POP3Pwd").AsString(), "");
  // The table holds UTF-8, in which "ä" is C3 A4. The escape ends properly because the "s" after
  // it is not a hex digit; a letter from a to f there would be swallowed.
  EXPECT_EQ(t.FieldByName("POP3TempPwd").AsString(), "s3cret-P\xC3\xA4ssword");
  EXPECT_EQ(AccountFile().find("s3cret"), std::string::npos);
  store_.reset();
  TdmMail fresh(dir_.Path());
  ASSERT_TRUE(fresh.cdsAccount.FindKey({TKXValue("Work")}));
  EXPECT_EQ(fresh.cdsAccount.FieldByName("POP3Pwd").AsString(), "");
  EXPECT_FALSE(fresh.cdsAccount.FieldByName("POP3RememberPwd").AsBoolean());
}

// One way to make a good input unacceptable, with the message, icon, page and focused field that
// must follow. The label in what goes into the trace of a failure.
struct Refusal {
  const char* what;
  std::function<void(AccountInput&)> change;
  bool imap;
  const char* text;
  TKXMsgIcon icon;
  int page;
  const char* focused;
};

// Several cases spoil two fields at once to pin down the order of the checks. "no name" empties
// the address too, yet only the name may be reported. Fields holding nothing but spaces count as
// empty.
TEST_F(KXPKDlgAccountUi, OkRefusesMissingInputInOrder) {
  const Refusal cases[] = {
      {"no name", [](AccountInput& in) { in.name = "   "; in.email = ""; }, false,
       "Please enter a proper Account Name.", TKXMsgIcon::Information, 0, "edtAccount"},
      {"no address", [](AccountInput& in) { in.email = " "; in.incoming = ""; }, false,
       "Please enter a proper Email address to be used in bounced mail.", TKXMsgIcon::Information, 0, "edtEmail"},
      {"address without at, answered No", [](AccountInput& in) { in.email = "ann.example.org"; }, false,
       "The specified Email address does not appear to be valid. Do you want to use it anyway?", TKXMsgIcon::Warning,
       0, "edtEmail"},
      {"no POP3 server", [](AccountInput& in) { in.incoming = " "; in.outgoing = ""; }, false,
       "Please enter a valid Incoming Mail (POP3) Server.", TKXMsgIcon::Information, 1, "edtIncomingServer"},
      {"no IMAP server", [](AccountInput& in) { in.incoming = ""; }, true,
       "Please enter a valid Incoming Mail (IMAP) Server.", TKXMsgIcon::Information, 1, "edtIncomingServer"},
      {"no SMTP server", [](AccountInput& in) { in.outgoing = " "; in.user = ""; }, false,
       "Please enter a valid Outgoing Mail (SMTP) Server.", TKXMsgIcon::Information, 1, "edtOutgoingServer"},
      {"no user name", [](AccountInput& in) { in.user = "  "; }, false,
       "Please enter your User Name for logging onto this server.", TKXMsgIcon::Information, 1, "edtUserName"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    TKXMessageBox::ClearShown();
    // Meant for the case that asks about the address, where No must act as a refusal. ClearAnswers
    // after the OK click drops an answer that was not used, so it cannot reach the next case.
    TKXMessageBox::QueueAnswer(TKXModalResult::mrNo);
    TfrmPKDlgAccount dialog(nullptr, store_.get());
    dialog.show();
    AccountInput in;
    c.change(in);
    Fill(&dialog, in);
    if (c.imap) {
      auto* protocol = Find<QComboBox>(&dialog, "cbxProtocol");
      protocol->setFocus();
      // One step down goes from POP3 to IMAP. The check of the text stops the case if the order of
      // the entries ever changes.
      QTest::keyClick(protocol, Qt::Key_Down);
      ASSERT_EQ(protocol->currentText(), "IMAP");
    }
    // No case expects page 2, so the page check below can pass only if the dialog itself went to
    // the page with the faulty field.
    ClickPage(&dialog, 2);
    Click(&dialog, "btnOK");
    TKXMessageBox::ClearAnswers();
    ASSERT_EQ(TKXMessageBox::Shown().size(), 1u);
    EXPECT_EQ(TKXMessageBox::Shown()[0].Text, c.text);
    EXPECT_EQ(TKXMessageBox::Shown()[0].Icon, c.icon);
    EXPECT_EQ(Find<QTabWidget>(&dialog, "pgcAccount")->currentIndex(), c.page);
    ASSERT_NE(dialog.focusWidget(), nullptr);
    EXPECT_EQ(dialog.focusWidget()->objectName().toStdString(), c.focused);
    auto* edit = qobject_cast<QLineEdit*>(dialog.focusWidget());
    ASSERT_NE(edit, nullptr);
    // The whole text is selected, so the next key typed replaces it. For an emptied field both
    // sides are empty strings.
    EXPECT_EQ(edit->selectedText(), edit->text());
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(store_->cdsAccount.RowCount(), 0u);
  }
}

// Counterpart of the case answered with No: Yes lets the address through unchanged. The answer is
// queued first because the question comes up inside AddThroughDialog.
TEST_F(KXPKDlgAccountUi, AddressWithoutAtIsStoredWhenTheUserSaysYes) {
  TKXMessageBox::QueueAnswer(TKXModalResult::mrYes);
  AccountInput in;
  in.email = "postmaster";
  ASSERT_TRUE(AddThroughDialog(in));
  ASSERT_TRUE(store_->cdsAccount.FindKey({TKXValue("Work")}));
  EXPECT_EQ(store_->cdsAccount.FieldByName("Email").AsString(), "postmaster");
}

TEST_F(KXPKDlgAccountUi, NameThatDiffersOnlyInCaseIsRefused) {
  ASSERT_TRUE(AddThroughDialog(AccountInput{}));
  const std::string before = AccountFile();
  TKXMessageBox::ClearShown();
  TfrmPKDlgAccount dialog(nullptr, store_.get());
  dialog.show();
  AccountInput in;
  in.name = "WORK";
  Fill(&dialog, in);
  Click(&dialog, "btnOK");
  ASSERT_EQ(TKXMessageBox::Shown().size(), 1u);
  EXPECT_EQ(TKXMessageBox::Shown()[0].Text, "An account already exists with this name.\r\n\r\nPlease enter a unique friendly name.");
  EXPECT_EQ(TKXMessageBox::Shown()[0].Icon, TKXMsgIcon::Warning);
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(Find<QTabWidget>(&dialog, "pgcAccount")->currentIndex(), 0);
  EXPECT_EQ(dialog.focusWidget()->objectName(), "edtAccount");
  EXPECT_EQ(store_->cdsAccount.RowCount(), 1u);
  // The refusal must not leave an insert or edit open on the shared table, since other code works
  // on the same one.
  EXPECT_EQ(store_->cdsAccount.State(), TKXDataSetState::Browse);
  EXPECT_EQ(AccountFile(), before);
  // A unique name then goes through.
  Type(&dialog, "edtAccount", "Home");
  // The refusal has already brought page 0 to the front, so the new name is typed without a change
  // of page.
  Click(&dialog, "btnOK");
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(store_->cdsAccount.RowCount(), 2u);
}

TEST_F(KXPKDlgAccountUi, CancelAndEscWriteNothing) {
  ASSERT_TRUE(AddThroughDialog(AccountInput{}));
  // Taken after the account was added, so whatever differs at the end comes from the two abandoned
  // edits.
  const auto before = Snapshot(dir_.Path());
  for (const bool esc : {false, true}) {
    SCOPED_TRACE(esc ? "Esc" : "Cancel");
    // EditAccount works on the current row of cdsAccount, so the row has to be found before the
    // call.
    ASSERT_TRUE(store_->cdsAccount.FindKey({TKXValue("Work")}));
    TfrmPKDlgAccount dialog(nullptr, store_.get());
    ModalScript<TfrmPKDlgAccount> script({[esc](TfrmPKDlgAccount* d) {
      Type(d, "edtAccount", "Renamed");
      ClickPage(d, 1);
      Type(d, "edtPassword", "other");
      // Esc goes to the password field and not to the dialog, to show that it still gets through
      // while a field has the focus.
      if (esc)
        QTest::keyClick(d->focusWidget(), Qt::Key_Escape);
      else
        Click(d, "btnCancel");
    }});
    EXPECT_EQ(dialog.EditAccount(), QDialog::Rejected);
    EXPECT_TRUE(script.Done());
  }
  EXPECT_EQ(Snapshot(dir_.Path()), before);
  EXPECT_TRUE(store_->cdsAccount.FindKey({TKXValue("Work")}));
}

TEST_F(KXPKDlgAccountUi, RenamingKeepsOneRowAndRenamesTheSummary) {
  ASSERT_TRUE(AddThroughDialog(AccountInput{}));
  ASSERT_TRUE(store_->cdsAccount.FindKey({TKXValue("Work")}));
  TfrmPKDlgAccount dialog(nullptr, store_.get());
  ModalScript<TfrmPKDlgAccount> script({[](TfrmPKDlgAccount* d) {
    // Opens on "General" with the name focused and the stored password shown.
    EXPECT_EQ(Find<QTabWidget>(d, "pgcAccount")->currentIndex(), 0);
    EXPECT_EQ(d->focusWidget()->objectName(), "edtAccount");
    EXPECT_EQ(Find<QLineEdit>(d, "edtPassword")->text(), QString("s3cret-P\u00e4ssword"));
    Type(d, "edtAccount", "Office");
    Click(d, "btnOK");
  }});
  EXPECT_EQ(dialog.EditAccount(), QDialog::Accepted);
  // Still one row: the name is the key, but changing it edits the existing row and does not append
  // another.
  EXPECT_EQ(store_->cdsAccount.RowCount(), 1u);
  EXPECT_TRUE(store_->cdsAccount.FindKey({TKXValue("Office")}));
  EXPECT_TRUE(store_->cdsSummary.FindKey({TKXValue("Office")}));
  EXPECT_FALSE(store_->cdsSummary.FindKey({TKXValue("Work")}));
  EXPECT_NE(AccountFile().find("Office"), std::string::npos);
}

// A port follows the protocol only while it is the default for the current SSL setting. 110
// becomes 143, 995 with SSL becomes 993, and 2110 is left alone as the user's own choice.
TEST_F(KXPKDlgAccountUi, ProtocolMovesOnlyADefaultPort) {
  struct Case {
    int port;
    bool ssl;
    int imapPort;
  };
  for (const Case& c : {Case{110, false, 143}, Case{995, true, 993}, Case{2110, false, 2110}}) {
    SCOPED_TRACE(c.port);
    TfrmPKDlgAccount dialog(nullptr, store_.get());
    dialog.show();
    ClickPage(&dialog, 2);
    // Has to be ticked before the switch, because 995 counts as a default only together with SSL.
    if (c.ssl) Click(&dialog, "chkPOPSSL");
    auto* port = Find<QSpinBox>(&dialog, "edtPOP3Port");
    port->selectAll();
    QTest::keyClicks(port, QString::number(c.port));
    ASSERT_EQ(port->value(), c.port);
    ClickPage(&dialog, 1);
    auto* protocol = Find<QComboBox>(&dialog, "cbxProtocol");
    protocol->setFocus();
    QTest::keyClick(protocol, Qt::Key_Down);
    EXPECT_EQ(port->value(), c.imapPort);
    EXPECT_TRUE(Find<QTabWidget>(&dialog, "pgcAccount")->isTabVisible(3));
    EXPECT_EQ(Find<QLabel>(&dialog, "lblIncomingServer")->text(), "Incoming Mail (IMAP):");
    EXPECT_EQ(Find<QLabel>(&dialog, "lblIncomingPort")->text(), "Incoming Mail (IMAP):");
    // Going back to POP3 has to restore the port that was typed: 143 returns to 110, 993 to 995,
    // and 2110 has not moved at all.
    QTest::keyClick(protocol, Qt::Key_Up);
    EXPECT_EQ(port->value(), c.port);
    EXPECT_FALSE(Find<QTabWidget>(&dialog, "pgcAccount")->isTabVisible(3));
  }
}

TEST_F(KXPKDlgAccountUi, UseDefaultSetsTheCurrentProtocolsPorts) {
  TfrmPKDlgAccount dialog(nullptr, store_.get());
  dialog.show();
  ClickPage(&dialog, 1);
  auto* protocol = Find<QComboBox>(&dialog, "cbxProtocol");
  protocol->setFocus();
  QTest::keyClick(protocol, Qt::Key_Down);  // IMAP
  ClickPage(&dialog, 2);
  auto* useDefault = Find<QPushButton>(&dialog, "btnUseDefault");
  // Both ports already are the defaults for IMAP without SSL, so there is nothing to reset.
  EXPECT_FALSE(useDefault->isEnabled());
  // The SSL boxes leave the numbers alone but change which numbers are the defaults. The ports no
  // longer match, and that enables the button.
  Click(&dialog, "chkSMTPSSL");
  Click(&dialog, "chkPOPSSL");
  EXPECT_TRUE(useDefault->isEnabled());
  Click(&dialog, "btnUseDefault");
  EXPECT_EQ(Find<QSpinBox>(&dialog, "edtSMTPPort")->value(), 465);
  EXPECT_EQ(Find<QSpinBox>(&dialog, "edtPOP3Port")->value(), 993);
  EXPECT_FALSE(useDefault->isEnabled());
  // Ports stay within 1 to 65535.
  auto* port = Find<QSpinBox>(&dialog, "edtSMTPPort");
  port->selectAll();
  // The digits are taken up to 6564; the last one would make 65646, which is past the maximum.
  QTest::keyClicks(port, "65646");
  EXPECT_LE(port->value(), 65535);
  EXPECT_EQ(port->minimum(), 1);
}

// The limit is 79 bytes of UTF-8, not 79 characters, so the number of characters that fit depends
// on what is typed.
TEST_F(KXPKDlgAccountUi, PasswordLimitCountsBytes) {
  TfrmPKDlgAccount dialog(nullptr, store_.get());
  dialog.show();
  ClickPage(&dialog, 1);
  auto* password = Find<QLineEdit>(&dialog, "edtPassword");
  QTest::keyClicks(password, QString(80, 'x'));
  EXPECT_EQ(password->text().size(), 79);
  password->clear();
  KeyText(password, QString(45, QChar(0xE9)));  // two bytes each
  // 39 characters of two bytes make 78; a fortieth would make 80 and is refused, so the last byte
  // stays free.
  EXPECT_EQ(password->text().toUtf8().size(), 78);
  password->clear();
  KeyText(password, QString("a") + QString::fromUtf8("\xF0\x9F\x98\x80").repeated(20));  // four bytes each
  // One byte for "a" leaves room for 19 characters of four bytes, 77 in all, and the twentieth
  // would make 81. The next check makes sure that no lone half of a surrogate pair stays behind.
  EXPECT_LE(password->text().toUtf8().size(), 79);
  EXPECT_FALSE(password->text().back().isHighSurrogate());
  // A 79-byte password is stored and read back whole.
  password->clear();
  // 77 single bytes and one two-byte character come to exactly 79.
  const QString longest = QString(77, 'p') + QChar(0xE9);
  KeyText(password, longest);
  ClickPage(&dialog, 0);
  Type(&dialog, "edtAccount", "Long");
  Type(&dialog, "edtEmail", "a@b");
  ClickPage(&dialog, 1);
  Type(&dialog, "edtIncomingServer", "pop");
  Type(&dialog, "edtOutgoingServer", "smtp");
  Type(&dialog, "edtUserName", "u");
  Click(&dialog, "btnOK");
  ASSERT_EQ(dialog.result(), QDialog::Accepted);
  ASSERT_TRUE(store_->cdsAccount.FindKey({TKXValue("Long")}));
  const std::string stored = store_->cdsAccount.FieldByName("POP3Pwd").AsString();
  // Sealing makes the text longer, so the longest password is the one that shows whether the
  // result still keeps within 128 characters.
  EXPECT_LE(stored.size(), 128u);
  EXPECT_EQ(TKXLibLBSecurity::DecryptString(stored), longest.toStdString());
}

TEST_F(KXPKDlgAccountUi, UnreadableStoredPasswordOpensEmptyWithAWarning) {
  ASSERT_TRUE(AddThroughDialog(AccountInput{}));
  TKXDataSet& t = store_->cdsAccount;
  ASSERT_TRUE(t.FindKey({TKXValue("Work")}));
  t.Edit();
  // Sealed under a different pass phrase and written past the dialog, so the value is well formed
  // but cannot be opened with the one set in SetUp.
  t.FieldByName("POP3Pwd").SetAsString(TKXLibLBSecurity::EncryptString("x", "another pass phrase"));
  t.Post();
  TKXMessageBox::ClearShown();
  TfrmPKDlgAccount dialog(nullptr, store_.get());
  ModalScript<TfrmPKDlgAccount> script({[](TfrmPKDlgAccount* d) {
    EXPECT_EQ(Find<QLineEdit>(d, "edtPassword")->text(), "");
    ClickPage(d, 1);
    Type(d, "edtPassword", "fresh");
    Click(d, "btnOK");
  }});
  EXPECT_EQ(dialog.EditAccount(), QDialog::Accepted);
  // One box for the whole visit: opening warns about the old password, and saving the new one adds
  // no further message.
  ASSERT_EQ(TKXMessageBox::Shown().size(), 1u);
  EXPECT_EQ(TKXMessageBox::Shown()[0].Icon, TKXMsgIcon::Warning);
  EXPECT_EQ(TKXLibLBSecurity::DecryptString(t.FieldByName("POP3Pwd").AsString()), "fresh");
}

// Posting to the table and saving to disk are separate steps, and only the second fails here. The
// row therefore stays in the table, while the summary row is added only after a save that worked.
TEST_F(KXPKDlgAccountUi, FailedSaveIsReportedAndTheNextOkEditsThePostedRow) {
  TKXDataSet& t = store_->cdsAccount;
  const std::string file = t.FileName();
  // The folder does not exist, so the file cannot be written.
  t.SetFileName(dir_.File("missing-folder/MailAccounts.xml"));
  TfrmPKDlgAccount dialog(nullptr, store_.get());
  dialog.show();
  Fill(&dialog, AccountInput{});
  Click(&dialog, "btnOK");
  ASSERT_EQ(TKXMessageBox::Shown().size(), 1u);
  EXPECT_EQ(TKXMessageBox::Shown()[0].Icon, TKXMsgIcon::Error);
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(t.RowCount(), 1u);
  EXPECT_FALSE(store_->cdsSummary.FindKey({TKXValue("Work")}));
  t.SetFileName(file);
  // The dialog must remember that its row is already posted. If it treated this as a new account,
  // it would run into its own "Work" as a duplicate name.
  Click(&dialog, "btnOK");
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(t.RowCount(), 1u);
  EXPECT_TRUE(store_->cdsSummary.FindKey({TKXValue("Work")}));
  EXPECT_NE(AccountFile().find("Work"), std::string::npos);
}

TEST_F(KXPKDlgAccountUi, OutgoingLogOnComesFromTheSettingsDialog) {
  TfrmPKDlgAccount dialog(nullptr, store_.get());
  dialog.show();
  Fill(&dialog, AccountInput{});
  auto* settings = Find<QPushButton>(&dialog, "btnSettings");
  EXPECT_FALSE(settings->isEnabled());
  Click(&dialog, "chkAuthRequired");
  ASSERT_TRUE(settings->isEnabled());
  // Created before btnSettings is clicked, because the settings dialog is modal and this click
  // waits for it to close.
  ModalScript<TfrmPKDlgSMTPInfo> script({
      [](TfrmPKDlgSMTPInfo* d) {
        EXPECT_TRUE(d->rbSameSettings->isChecked());
        EXPECT_FALSE(d->edtUserName->isEnabled());
        Click(d, "rbLogonUsing");
        EXPECT_TRUE(d->edtUserName->isEnabled());
        Click(d, "btnOK");  // no user name: refused
        EXPECT_TRUE(d->isVisible());
        EXPECT_EQ(d->focusWidget(), d->edtUserName);
        QTest::keyClicks(d->edtUserName, "out-user");
        QTest::keyClicks(d->edtPassword, "out-pass");
        Click(d, "btnOK");
      },
  });
  Click(&dialog, "btnSettings");
  EXPECT_TRUE(script.Done());
  ASSERT_EQ(TKXMessageBox::Shown().size(), 1u);
  EXPECT_EQ(TKXMessageBox::Shown()[0].Text, "Please enter your User Name for logging onto this server.");
  // The settings dialog hands its values to the account dialog, which holds them until its own OK
  // writes them to the row.
  EXPECT_EQ(dialog.SMTPUserName(), "out-user");
  EXPECT_TRUE(dialog.SMTPUseNewLogonInfo());
  Click(&dialog, "btnOK");
  ASSERT_EQ(dialog.result(), QDialog::Accepted);
  TKXDataSet& t = store_->cdsAccount;
  ASSERT_TRUE(t.FindKey({TKXValue("Work")}));
  EXPECT_TRUE(t.FieldByName("SMTPAuthRequired").AsBoolean());
  EXPECT_TRUE(t.FieldByName("SMTPUseNewSMTPLogonInfo").AsBoolean());
  EXPECT_EQ(t.FieldByName("SMTPUserName").AsString(), "out-user");
  EXPECT_EQ(t.FieldByName("SMTPTempPwd").AsString(), "out-pass");  // Remember Password stayed unticked
  EXPECT_EQ(t.FieldByName("SMTPPwd").AsString(), "");
}

TEST_F(KXPKDlgAccountUi, LogOnPromptWritesTheCurrentRow) {
  TfrmPKDlgAccount add(nullptr, store_.get());
  add.show();
  Fill(&add, AccountInput{});
  // Unticks Remember Password, so the password is not written to the file and the prompt has
  // something to ask for.
  Click(&add, "chkRememberPwd");
  Click(&add, "btnOK");
  ASSERT_EQ(add.result(), QDialog::Accepted);
  // After a restart the memory-only password is gone and the prompt asks for it.
  store_.reset();
  store_ = std::make_unique<TdmMail>(dir_.Path());
  // dmMail and CurrentAccount are globals, so they are pointed by hand at the reopened store and
  // at a local record that lives only as long as this test.
  dmMail = store_.get();
  KXInstallLogonPrompt();
  TKXCurrentAccount record;
  CurrentAccount = &record;
  TKXDataSet& t = store_->cdsAccount;
  ASSERT_TRUE(t.FindKey({TKXValue("Work")}));
  // Each call of LoadCurrentAccount opens its own prompt, so each gets its own script, created
  // just before the call.
  ModalScript<TfrmPKDlgLogon> cancel({[](TfrmPKDlgLogon* d) {
    EXPECT_EQ(d->windowTitle(), "Logon - Work");
    EXPECT_EQ(d->edtServer->text(), "pop.example.org");
    EXPECT_EQ(d->focusWidget(), d->edtPassword);
    QTest::keyClick(d->edtPassword, Qt::Key_Escape);
  }});
  // Leaving the prompt with Esc makes the load fail, as there is no password to log on with.
  EXPECT_FALSE(store_->LoadCurrentAccount());
  EXPECT_TRUE(cancel.Done());
  ModalScript<TfrmPKDlgLogon> enter({[](TfrmPKDlgLogon* d) {
    // The stored user name is already filled in. It is removed to show that OK keeps the prompt
    // open while the name is empty.
    d->edtUserName->selectAll();
    QTest::keyClick(d->edtUserName, Qt::Key_Delete);
    QTest::mouseClick(d->btnOK, Qt::LeftButton);
    EXPECT_TRUE(d->isVisible());
    // Typed with spaces around it; the record must end up with "ann2", so the prompt trims the
    // name.
    QTest::keyClicks(d->edtUserName, " ann2 ");
    QTest::keyClicks(d->edtPassword, "typed");
    // Clicks near the top left corner, where the box itself is, because the middle of a wide check
    // box may lie beyond its label.
    QTest::mouseClick(d->chkRememberPwd, Qt::LeftButton, {}, QPoint(4, 4));
    QTest::mouseClick(d->btnOK, Qt::LeftButton);
  }});
  EXPECT_TRUE(store_->LoadCurrentAccount());
  EXPECT_EQ(record.Password, "typed");
  EXPECT_EQ(record.UserName, "ann2");
  EXPECT_TRUE(t.FieldByName("POP3RememberPwd").AsBoolean());
  // With the box ticked, the prompt also updates the account row and seals the password there,
  // while the record gets it as plain text.
  EXPECT_EQ(TKXLibLBSecurity::DecryptString(t.FieldByName("POP3Pwd").AsString()), "typed");
  // Cleared before TearDown destroys the store it points to.
  dmMail = nullptr;
}

}  // namespace
