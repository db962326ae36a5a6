// Account setup list and account import driven through their widgets.

#include "ui/KXPKDlgAccountSetup.h"

#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTreeView>

#include "data/KXPKDataFile.h"
#include "data/KXPKDataMail.h"
#include "fixtures/KXTestSupport.h"
#include "fixtures/KXTestWidgetsApp.h"
#include "lib/KXLibLBSecurity.h"
#include "platform/desktop/KXDesktop.h"
#include "platform/desktop/KXMessageBox.h"
#include "ui/KXDataGrid.h"
#include "ui/KXPKDlgAccount.h"
#include "ui/DialogDriver.h"
#include "ui/ModalScript.h"

namespace {

using kxtest::uitest::Click;
using kxtest::uitest::Find;
using kxtest::uitest::ModalScript;
using kxtest::uitest::Type;

// Runs during static initialisation, so the environment is registered before the tests start.
// gtest takes ownership of it, so the pointer must not be deleted; it exists only because a call
// at namespace scope needs something to initialise.
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new kxtest::WidgetsApplicationEnvironment("KXPKDlgAccountSetupUiTest"));

// The centre of the cell of the `row`-th shown row in `column`.
QPoint Cell(TKXDataGrid* grid, int row, int column) {
  QAbstractItemModel* model = grid->Model();
  // visualRect answers in viewport coordinates, so a click at this point has to go to the view's
  // viewport() and not to the view itself. The dialog must be shown first, or the cell has no
  // laid-out place.
  return grid->View()->visualRect(model->index(row, column)).center();
}

void AddAccount(TdmMail& store, const std::string& name, bool manage = true) {
  TKXDataSet& t = store.cdsAccount;
  t.Append();
  t.FieldByName("Account").SetAsString(name);
  t.FieldByName("Email").SetAsString(name + "@example.org");
  t.FieldByName("POP3").SetAsString("pop.example.org");
  t.FieldByName("SMTP").SetAsString("smtp.example.org");
  t.FieldByName("POP3UserName").SetAsString("u");
  t.FieldByName("POP3Port").SetAsInteger(110);
  t.FieldByName("SMTPPort").SetAsInteger(25);
  t.FieldByName("ManageMail").SetAsBoolean(manage);
  t.Post();
  // Posting changes the table only. Without this save there would be no file contents to compare
  // with once the dialog closes.
  t.SaveToFile(t.FileName(), TKXPacketFormat::Explicit);
  store.AddSummaryAccount(name);
}

// Two accounts: account1 is POP3 with an identity, account2 is IMAP without one. The outgoing user
// "other" differs from both "ann" and "bob", so both imports need a separate outgoing log-on. No
// ports are given, which is why the import test expects default ones.
const char kPrefs[] =
    "user_pref(\"mail.accountmanager.accounts\", \"account1,account2\");\n"
    "user_pref(\"mail.account.account1.server\", \"server1\");\n"
    "user_pref(\"mail.account.account1.identities\", \"id1\");\n"
    "user_pref(\"mail.account.account2.server\", \"server2\");\n"
    "user_pref(\"mail.identity.id1.useremail\", \"ann@example.org\");\n"
    "user_pref(\"mail.identity.id1.fullName\", \"Ann Example\");\n"
    "user_pref(\"mail.server.server1.type\", \"pop3\");\n"
    "user_pref(\"mail.server.server1.name\", \"Ann at work\");\n"
    "user_pref(\"mail.server.server1.hostname\", \"pop.example.org\");\n"
    "user_pref(\"mail.server.server1.userName\", \"ann\");\n"
    "user_pref(\"mail.server.server2.type\", \"imap\");\n"
    "user_pref(\"mail.server.server2.name\", \"Bob\");\n"
    "user_pref(\"mail.server.server2.hostname\", \"imap.example.org\");\n"
    "user_pref(\"mail.server.server2.userName\", \"bob\");\n"
    "user_pref(\"mail.smtp.defaultserver\", \"smtp1\");\n"
    "user_pref(\"mail.smtpserver.smtp1.hostname\", \"smtp.example.org\");\n"
    "user_pref(\"mail.smtpserver.smtp1.username\", \"other\");\n";

// Gives each test a fresh data folder for the store and a separate, empty home folder. The mail
// client search is steered to that home through HOME and XDG_CONFIG_HOME, so it finds just the
// profiles a test writes there and nothing of the user's own.
class KXPKDlgAccountSetupUi : public ::testing::Test {
 protected:
  void SetUp() override {
    kx::desktop::SetTestMode(true);
    kx::SetProgramEnding(false);
    // The record of shown boxes and the queue of answers are static and outlive a test. Left
    // uncleared, boxes from an earlier test would upset the exact counts checked below.
    TKXMessageBox::ClearShown();
    TKXMessageBox::ClearAnswers();
    TKXLibLBSecurity::SetPassPhrase(TKXLibLBSecurity::DefaultPassPhrase());
    store_ = std::make_unique<TdmMail>(dir_.Path());
    // The old values have to be read before the two qputenv calls replace them, as TearDown puts
    // them back for whatever runs next in this process.
    oldHome_ = qgetenv("HOME");
    oldConfig_ = qgetenv("XDG_CONFIG_HOME");
    qputenv("HOME", home_.Path().c_str());
    qputenv("XDG_CONFIG_HOME", (home_.Path() + "/.config").c_str());
  }
  void TearDown() override {
    store_.reset();
    qputenv("HOME", oldHome_);
    // qgetenv gives an empty array for an unset variable as well as for an empty one, so empty is
    // taken as unset and the variable is removed again.
    if (oldConfig_.isEmpty())
      qunsetenv("XDG_CONFIG_HOME");
    else
      qputenv("XDG_CONFIG_HOME", oldConfig_);
  }

  // Has to run before the import dialog is constructed, because the constructor already fills the
  // list. IsRelative=1 makes Path count from the folder of profiles.ini, so it leads to
  // .thunderbird/x1.default.
  void MakeThunderbirdProfile() {
    kxtest::MakeDirectory(home_.Path() + "/.thunderbird");
    kxtest::MakeDirectory(home_.Path() + "/.thunderbird/x1.default");
    kxtest::WriteTextFile(home_.Path() + "/.thunderbird/profiles.ini", "[Profile0]\nPath=x1.default\nIsRelative=1\n");
    kxtest::WriteTextFile(home_.Path() + "/.thunderbird/x1.default/prefs.js", kPrefs);
  }
  // Writes one POP account below the folder that XDG_CONFIG_HOME names. The folders are made one
  // level at a time, parents first.
  void MakeEvolutionSource() {
    kxtest::MakeDirectory(home_.Path() + "/.config");
    kxtest::MakeDirectory(home_.Path() + "/.config/evolution");
    kxtest::MakeDirectory(home_.Path() + "/.config/evolution/sources");
    kxtest::WriteTextFile(home_.Path() + "/.config/evolution/sources/a1.source",
                          "[Data Source]\nDisplayName=Evo\n[Mail Account]\nBackendName=pop\n[Authentication]\n"
                          "Host=pop.evo.example\nUser=evo\n");
  }

  // Reads from the data folder on disk, so a test can tell a saved change from one that is merely
  // posted in the table.
  std::string File(const char* name) const { return kxtest::ReadTextFile(dir_.File(name)); }

  kxtest::TempDir dir_;
  kxtest::TempDir home_;
  std::unique_ptr<TdmMail> store_;
  QByteArray oldHome_, oldConfig_;
};

TEST_F(KXPKDlgAccountSetupUi, AddRemoveAndTheirEnabledState) {
  TfrmPKDlgAccountSetup dialog(nullptr, store_.get());
  dialog.show();
  EXPECT_EQ(dialog.windowTitle(), "Account Setup");
  EXPECT_FALSE(Find<QPushButton>(&dialog, "btnRemove")->isEnabled());
  EXPECT_FALSE(Find<QPushButton>(&dialog, "btnProperties")->isEnabled());
  // Del on an empty list asks nothing.
  QTest::keyClick(dialog.grdAccounts->View(), Qt::Key_Delete);
  EXPECT_TRUE(TKXMessageBox::Shown().empty());

  // The script must exist before the button is clicked: the click opens a modal dialog and comes
  // back only after it has closed, so the step has to fill it in from inside. Done() then proves
  // that the step ran.
  ModalScript<TfrmPKDlgAccount> add({[](TfrmPKDlgAccount* d) {
    Type(d, "edtAccount", "Work");
    Type(d, "edtEmail", "w@example.org");
    Type(d, "edtIncomingServer", "pop");
    Type(d, "edtOutgoingServer", "smtp");
    Type(d, "edtUserName", "u");
    Click(d, "btnOK");
  }});
  Click(&dialog, "btnAdd");
  ASSERT_TRUE(add.Done());
  EXPECT_EQ(dialog.grdAccounts->DisplayRowCount(), 1);
  EXPECT_TRUE(Find<QPushButton>(&dialog, "btnRemove")->isEnabled());
  EXPECT_TRUE(store_->cdsSummary.FindKey({TKXValue("Work")}));

  // Del asks first; No keeps the account, Yes removes it from the table, file and summary.
  dialog.grdAccounts->SetFocusedRecordIndex(0);
  // The answer is queued ahead of the key press because the question is asked and answered while
  // keyClick is still running.
  TKXMessageBox::QueueAnswer(TKXModalResult::mrNo);
  QTest::keyClick(dialog.grdAccounts->View(), Qt::Key_Delete);
  ASSERT_EQ(TKXMessageBox::Shown().size(), 1u);
  EXPECT_EQ(TKXMessageBox::Shown()[0].Text, "Are you sure you want to delete the 'Work' Account?");
  EXPECT_EQ(TKXMessageBox::Shown()[0].Icon, TKXMsgIcon::Warning);
  EXPECT_EQ(store_->cdsAccount.RowCount(), 1u);
  TKXMessageBox::QueueAnswer(TKXModalResult::mrYes);
  QTest::keyClick(dialog.grdAccounts->View(), Qt::Key_Delete);
  EXPECT_EQ(store_->cdsAccount.RowCount(), 0u);
  EXPECT_FALSE(store_->cdsSummary.FindKey({TKXValue("Work")}));
  EXPECT_EQ(File("MailAccounts.xml").find("Work"), std::string::npos);
  EXPECT_FALSE(Find<QPushButton>(&dialog, "btnRemove")->isEnabled());
}

// Both passes share one store and so build on each other. The Esc pass turns ManageMail from FALSE
// to TRUE and saves it. The title bar pass starts from TRUE and posts FALSE, but the file keeps
// TRUE. That is why the value expected after the click equals esc.
TEST_F(KXPKDlgAccountSetupUi, EscSavesTheTicksButTheTitleBarCloseDoesNot) {
  AddAccount(*store_, "Work", false);
  for (const bool esc : {true, false}) {
    SCOPED_TRACE(esc ? "Esc" : "title bar");
    // Read anew in each pass, since the Esc pass has changed the file by the time the second one
    // starts.
    const std::string before = File("MailAccounts.xml");
    TfrmPKDlgAccountSetup dialog(nullptr, store_.get());
    dialog.show();
    const int manage = dialog.grdAccounts->ColumnIndex("ManageMail");
    ASSERT_GE(manage, 0);
    QTest::mouseClick(dialog.grdAccounts->View()->viewport(), Qt::LeftButton, {}, Cell(dialog.grdAccounts, 0, manage));
    // Makes "Work" the current row, which is the row FieldByName reads from.
    ASSERT_TRUE(store_->cdsAccount.FindKey({TKXValue("Work")}));
    EXPECT_EQ(store_->cdsAccount.FieldByName("ManageMail").AsBoolean(), esc);  // posted at once
    if (esc) {
      QTest::keyClick(&dialog, Qt::Key_Escape);
      // Esc counts as accepting here, unlike a plain QDialog, where it rejects.
      EXPECT_EQ(dialog.result(), QDialog::Accepted);
      EXPECT_NE(File("MailAccounts.xml"), before);
      EXPECT_NE(File("MailAccounts.xml").find("ManageMail=\"TRUE\""), std::string::npos);
    } else {
      dialog.close();
      EXPECT_FALSE(dialog.isVisible());
      EXPECT_EQ(File("MailAccounts.xml"), before);
    }
  }
}

// Three dialogs are nested: the setup click opens the import dialog, and its Import button opens
// the account details once for each marked row. Each script is therefore created just before the
// click that needs it.
TEST_F(KXPKDlgAccountSetupUi, ImportListsBothSourcesAndImportsTheMarkedOnes) {
  MakeThunderbirdProfile();
  MakeEvolutionSource();
  TfrmPKDlgAccountSetup setup(nullptr, store_.get());
  setup.show();
  ModalScript<TfrmPKDlgAccountImport> script({[](TfrmPKDlgAccountImport* d) {
    EXPECT_EQ(d->windowTitle(), "Import Account");
    TKXDataSet& t = d->cdsImport;
    // Rows come in source order: the two Thunderbird accounts as accountmanager.accounts lists
    // them, then the Evolution one.
    ASSERT_EQ(t.RowCount(), 3u);
    EXPECT_EQ(t.RowAt(0).AsString("Account"), "Ann at work");
    EXPECT_EQ(t.RowAt(0).AsString("DisplayName"), "Ann Example");
    EXPECT_EQ(t.RowAt(0).AsString("MailClient"), "Thunderbird");
    EXPECT_TRUE(t.RowAt(0).AsBoolean("Import"));
    // Row 1 is Bob, whose server type is "imap", so 1 is the value for IMAP in this column.
    EXPECT_EQ(t.RowAt(1).AsInteger("IncomingProtocol"), 1);
    EXPECT_TRUE(t.RowAt(1).AsBoolean("Import"));
    EXPECT_EQ(t.RowAt(2).AsString("MailClient"), "Evolution");
    EXPECT_FALSE(t.RowAt(2).AsBoolean("Import"));  // an earlier source gave accounts

    // The steps are used up in order, the first for Ann and the second for Bob. The unmarked
    // Evolution row opens no dialog, so a third step would never run.
    ModalScript<TfrmPKDlgAccount> details({
        [](TfrmPKDlgAccount* a) {
          EXPECT_EQ(a->windowTitle(), "Account Details - Ann at work");
          // The password is the one thing the import cannot supply, so the dialog opens on its
          // page with that field focused and empty.
          EXPECT_EQ(Find<QTabWidget>(a, "pgcAccount")->currentIndex(), 1);
          EXPECT_EQ(a->focusWidget()->objectName(), "edtPassword");
          EXPECT_EQ(Find<QLineEdit>(a, "edtPassword")->text(), "");
          EXPECT_EQ(Find<QLineEdit>(a, "edtIncomingServer")->text(), "pop.example.org");
          EXPECT_TRUE(a->SMTPUseNewLogonInfo());  // its outgoing user differs from the incoming one
          QTest::keyClicks(a->focusWidget(), "pw");
          // Settings that must not carry over to the next account of the run.
          Click(a, "chkPOPSSL");
          Click(a, "chkSMTPSSL");
          Click(a, "btnOK");
        },
        [](TfrmPKDlgAccount* a) {
          EXPECT_EQ(a->windowTitle(), "Account Details - Bob");
          EXPECT_EQ(Find<QLineEdit>(a, "edtIncomingServer")->text(), "imap.example.org");
          EXPECT_TRUE(Find<QTabWidget>(a, "pgcAccount")->isTabVisible(3));
          EXPECT_EQ(Find<QLineEdit>(a, "edtPassword")->text(), "");
          EXPECT_FALSE(Find<QCheckBox>(a, "chkPOPSSL")->isChecked());
          EXPECT_FALSE(Find<QCheckBox>(a, "chkSMTPSSL")->isChecked());
          // The profile names no port, so the default for the protocol is filled in: 143 for IMAP,
          // where Ann's POP3 account gets 110.
          EXPECT_EQ(Find<QSpinBox>(a, "edtPOP3Port")->value(), 143);
          EXPECT_EQ(Find<QSpinBox>(a, "edtSMTPPort")->value(), 25);
          EXPECT_TRUE(Find<QCheckBox>(a, "chkAuthRequired")->isChecked());
          EXPECT_TRUE(a->SMTPUseNewLogonInfo());
          EXPECT_EQ(a->SMTPUserName(), "other");
          Click(a, "btnCancel");
        },
    });
    Click(d, "btnImport");
    EXPECT_TRUE(details.Done());
    // A stored account loses its mark, while the cancelled one keeps it and stays ready for
    // another try.
    EXPECT_FALSE(t.RowAt(0).AsBoolean("Import"));
    EXPECT_TRUE(t.RowAt(1).AsBoolean("Import"));
    EXPECT_TRUE(d->isVisible());
    // Closes the import dialog; until then the outer click on the setup dialog's button cannot
    // return.
    QTest::keyClick(d, Qt::Key_Escape);
  }});
  Click(&setup, "btnImport");
  ASSERT_TRUE(script.Done());
  ASSERT_EQ(TKXMessageBox::Shown().size(), 1u);
  // Counts stored accounts and not marked ones: Ann ended with OK and Bob with Cancel, which makes
  // 1.
  EXPECT_EQ(TKXMessageBox::Shown()[0].Text, "1 email accounts imported.");
  ASSERT_EQ(store_->cdsAccount.RowCount(), 1u);
  ASSERT_TRUE(store_->cdsAccount.FindKey({TKXValue("Ann at work")}));
  EXPECT_EQ(store_->cdsAccount.FieldByName("Email").AsString(), "ann@example.org");
  EXPECT_EQ(TKXLibLBSecurity::DecryptString(store_->cdsAccount.FieldByName("POP3Pwd").AsString()), "pw");
  EXPECT_TRUE(store_->cdsAccount.FieldByName("POPSSL").AsBoolean());
  // Ticking chkPOPSSL did not move the port, so it is still 110 although POPSSL is stored as true.
  EXPECT_EQ(store_->cdsAccount.FieldByName("POP3Port").AsInteger(), 110);
  EXPECT_EQ(setup.grdAccounts->DisplayRowCount(), 1);
}

// The same Evolution account that stays unmarked beside Thunderbird accounts is marked here, as no
// earlier source gave any.
TEST_F(KXPKDlgAccountSetupUi, LaterSourceIsMarkedWhenTheFirstGaveNothing) {
  MakeEvolutionSource();
  TfrmPKDlgAccountImport dialog(nullptr, store_.get());
  ASSERT_EQ(dialog.cdsImport.RowCount(), 1u);
  EXPECT_TRUE(dialog.cdsImport.RowAt(0).AsBoolean("Import"));
  dialog.show();
  Click(&dialog, "btnUnselectAll");
  EXPECT_FALSE(dialog.cdsImport.RowAt(0).AsBoolean("Import"));
  // With nothing marked, Import only shows a message and opens no details dialog, so no script is
  // needed.
  Click(&dialog, "btnImport");
  ASSERT_EQ(TKXMessageBox::Shown().size(), 1u);
  EXPECT_EQ(TKXMessageBox::Shown()[0].Text, "Please check one of the accounts to be imported.");
  Click(&dialog, "btnSelectAll");
  EXPECT_TRUE(dialog.cdsImport.RowAt(0).AsBoolean("Import"));
}

// The home folder is left empty. An empty list gets its own message, different from the one for a
// list without marks.
TEST_F(KXPKDlgAccountSetupUi, ImportWithNothingFoundSaysSo) {
  TfrmPKDlgAccountImport dialog(nullptr, store_.get());
  dialog.show();
  EXPECT_EQ(dialog.cdsImport.RowCount(), 0u);
  Click(&dialog, "btnImport");
  ASSERT_EQ(TKXMessageBox::Shown().size(), 1u);
  EXPECT_EQ(TKXMessageBox::Shown()[0].Text, "There is no Thunderbird or Evolution email account to be imported.");
  EXPECT_EQ(TKXMessageBox::Shown()[0].Icon, TKXMsgIcon::Information);
}

}  // namespace
