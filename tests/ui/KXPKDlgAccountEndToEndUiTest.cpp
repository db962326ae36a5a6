// An account made through the account dialogs checks a real server: Accounts... opens the
// setup list, Add opens the details dialog, the account is typed in (the private dovecot's
// POP3 port on the "Advanced" page), Close saves the list, and F5 then lists the mailbox.

#include <QAbstractItemModel>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTreeView>

#include <gtest/gtest.h>

#include "fixtures/KXTestDovecot.h"
#include "fixtures/KXTestSmtpSink.h"
#include "lib/KXLibInternet.h"
#include "lib/KXLibLBSecurity.h"
#include "ui/KXPKDlgAccount.h"
#include "ui/KXPKDlgAccountSetup.h"
#include "ui/KXPKWindowRegistry.h"
#include "ui/DialogDriver.h"
#include "ui/MainWindowTestSupport.h"
#include "ui/ModalScript.h"

using namespace kxtest;
using kxtest::uitest::Click;
using kxtest::uitest::ClickPage;
using kxtest::uitest::ModalScript;
using kxtest::uitest::Type;

namespace {

// Widgets need an application object, so the environment that provides it is registered before
// main runs and set up ahead of the first test.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new kxuitest::WidgetApplication);

// The port goes in by keyboard, as a user would type it. The final comparison catches digits the
// spin box refuses, for example because of its range. A failed ASSERT leaves only this helper; the
// calling script goes on.
void TypePort(QWidget* dialog, const char* name, int port) {
  auto* spin = dialog->findChild<QSpinBox*>(name);
  ASSERT_NE(spin, nullptr) << name;
  spin->setFocus();
  spin->selectAll();
  QTest::keyClicks(spin, QString::number(port));
  ASSERT_EQ(spin->value(), port);
}

class KXPKDlgAccountEndToEndUiTest : public kxuitest::RealServerMainWindowTest {
 protected:
  // The base has to come first, since pk is dereferenced right after it. Registering the windows
  // lets acAccounts open the real dialogs.
  void SetUp() override {
    RealServerMainWindowTest::SetUp();
    KXInstallRegisteredWindows(*pk);
  }
};

TEST_F(KXPKDlgAccountEndToEndUiTest, AnAccountAddedThroughTheDialogsChecksTheServer) {
  dovecot.AddMessage("alice", "INBOX",
                     "Received: from relay.test (relay.test [10.1.2.3]) by mx.test; Fri, 4 Dec 2026 10:00:00 +0000\r\n"
                     "Message-ID: <d1@test>\r\nFrom: Someone <someone@else.test>\r\nTo: alice@account.test\r\n"
                     "Subject: hello through the dialog\r\nDate: Fri, 4 Dec 2026 10:00:00 +0000\r\n\r\nBody.\r\n");
  Open();
  const int pop3Port = dovecot.Pop3Port();
  const int smtpPort = sink.Port();
  // Both scripts must exist before the action is triggered, because a modal dialog blocks the
  // trigger until it closes. The ports are captured by value.
  ModalScript<TfrmPKDlgAccount> details({[pop3Port, smtpPort](TfrmPKDlgAccount* d) {
    Type(d, "edtAccount", "Alice");
    Type(d, "edtEmail", "alice@account.test");
    ClickPage(d, "pgcAccount", 1);
    Type(d, "edtIncomingServer", "127.0.0.1");
    Type(d, "edtOutgoingServer", "127.0.0.1");
    Type(d, "edtUserName", "alice");
    Type(d, "edtPassword", "alice-pw");
    ClickPage(d, "pgcAccount", 2);
    TypePort(d, "edtPOP3Port", pop3Port);
    TypePort(d, "edtSMTPPort", smtpPort);
    Click(d, "btnOK");
  }});
  ModalScript<TfrmPKDlgAccountSetup> list({[](TfrmPKDlgAccountSetup* d) {
    // This click returns only after the details dialog has closed. The other script runs inside
    // it, so the new account must be in the grid on the next line.
    Click(d, "btnAdd");
    EXPECT_EQ(d->grdAccounts->DisplayRowCount(), 1);
    Click(d, "btnClose");
  }});
  A("acAccounts")->trigger();
  ASSERT_TRUE(list.Done());
  ASSERT_TRUE(details.Done());
  EXPECT_TRUE(BoxTexts().empty());
  // The account menus know the new account.
  bool listed = false;
  for (const auto& item : window->AccountMenu()) listed = listed || item.Caption.find("Alice") != std::string::npos;
  EXPECT_TRUE(listed);
  // The saved file holds the account with its password sealed.
  const std::string file = ReadTextFile(paths->DataFolder + "MailAccounts.xml");
  // Finding the account name shows that the right file was read; without that, the missing
  // password would prove nothing, as an empty file would pass too.
  EXPECT_NE(file.find("Alice"), std::string::npos);
  EXPECT_EQ(file.find("alice-pw"), std::string::npos);

  Idle();
  window->UpdateActions();
  ASSERT_TRUE(A("acCheckMail")->isEnabled());
  A("acCheckMail")->trigger();
  // AccountNo > 0 shows that the run has reached an account, as Verified and Received are also
  // equal at 0. Received itself is not required, so a check that brings no mail can end the wait
  // and be reported by the checks below.
  ASSERT_TRUE(kxpktest::RunUntil(
      [this] {
        return pk->AccountsDone && !pk->CheckPhase && dmMail->Verified == dmMail->Received && !dmMail->CheckingShown &&
               dmMail->AccountNo > 0;
      },
      std::chrono::seconds(30)))
      << pk->GetStatusText(5);
  Idle();
  EXPECT_EQ(pk->GetStatusText(5), "");
  QAbstractItemModel* model = Grid()->View()->model();
  ASSERT_EQ(model->rowCount(), 1) << "received " << dmMail->Received << ", accounts " << dmMail->cdsAccount.RowCount();
  EXPECT_EQ(model->data(model->index(0, Grid()->ColumnIndex("Subject"))).toString(), "hello through the dialog");
}

}  // namespace
