#pragma once
// The main window on a test data folder: a controller with the scripted account worker
// (mailboxes given by the test), no block-list server in use, the recording desktop
// wrappers, and a widget application for the whole test program.

#include <QAction>
#include <QApplication>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include "Objects/PostkeeperTestSupport.h"
#include "data/KXAppPath.h"
#include "data/KXPKAppSettings.h"
#include "data/KXPKDataMail.h"
#include "fixtures/KXTestDovecot.h"
#include "fixtures/KXTestSmtpSink.h"
#include "fixtures/KXTestSupport.h"
#include "fixtures/KXTestWidgetsApp.h"
#include "lib/KXLibInternet.h"
#include "platform/KXAppState.h"
#include "platform/KXRegistry.h"
#include "platform/desktop/KXMessageBox.h"
#include "platform/desktop/KXTrayIcon.h"
#include "ui/KXDataGrid.h"
#include "ui/KXPKBaseMail.h"

namespace kxuitest {

// A widget application for the whole test program.
class WidgetApplication : public kxtest::WidgetsApplicationEnvironment {
 public:
  WidgetApplication() : WidgetsApplicationEnvironment("letterbell-ui-test", /*quitOnLastWindowClosed=*/false) {}
};

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kx::EndMessageShutdown();
    kx::SetApplicationTerminating(false);
    kx::desktop::SetTestMode(true);
    TKXMessageBox::ClearShown();
    TKXMessageBox::ClearAnswers();
    TKXAntiSpam::SetDNSServer("127.0.0.1");
    TfrmPKBaseMail::TrayAvailable = [] { return false; };
    kx::SetRegistryFile(folder.File("registry.txt"));
    paths = std::make_unique<TKXAppPath>(TKXAppPath::RunningExeName(), folder.Path() + "/");
    AppPath = paths.get();
    shared = std::make_shared<kxpktest::ScriptedWorker::Shared>();
    TKXPostkeeperSetup setup;
    setup.DataFolder = paths->DataFolder;
    setup.Workers.AccountWorker = [this](TKXPostkeeper& controller) -> std::unique_ptr<TKXAccountWorker> {
      return std::make_unique<kxpktest::ScriptedWorker>(controller, shared);
    };
    pk = std::make_unique<TKXPostkeeper>(setup);
    pk->OnShowDialog = [this](const std::string& which) { dialogs.push_back(which); };
    kxpktest::UseNoBlockLists(*dmAntiSpam);
    AppSettings->BLEmailAutoBounce = false;
    AppSettings->BLEmailAutoDelete = true;
    AppSettings->AutoProcess = false;
    AppSettings->GeneralLaunchMailClient = false;
    AppSettings->MailCheckMailAtStartUp = false;
    AppSettings->GeneralStartMinimized = false;
    AppSettings->GeneralCloseMinimized = false;
    AppSettings->GeneralMinimizeToTray = false;
  }

  void TearDown() override {
    delete window.data();
    pk.reset();
    AppPath = nullptr;
    paths.reset();
    TfrmPKBaseMail::TrayAvailable = [] { return TKXTrayIcon::Available(); };
    kx::SetRegistryFile("");
  }

  // Builds and shows the window (normal size, so tests see every column).
  void Open() {
    window = new TfrmPKUIMail;
    window->setWindowState(Qt::WindowNoState);
    window->resize(1200, 700);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    Idle();
  }

  // Lets the window's idle update and queued messages run.
  static void Idle(int ms = 250) { kxpktest::Settle(std::chrono::milliseconds(ms)); }

  QAction* A(const char* name) {
    QAction* action = window->Action(name);
    EXPECT_NE(action, nullptr) << name;
    return action;
  }
  TKXDataGrid* Grid() { return window->Grid(); }

  // A mail-list row as a check leaves it (the change rules are not run).
  void AddRow(int32_t mailID, const std::string& fromAddress, int state, bool verified = true) {
    TKXDataSet& m = dmMail->cdsMail;
    TKXFieldChangeGuard detached({dmMail->fMailFriend, dmMail->fMailBlacklist, dmMail->fMailBounce, dmMail->fMailDelete});
    m.Append();
    m.FieldByName("MailID").SetAsInteger(mailID);
    m.FieldByName("Account").SetAsString("Home");
    m.FieldByName("FromAddress").SetAsString(fromAddress);
    m.FieldByName("From").SetAsString("Sender <" + fromAddress + ">");
    m.FieldByName("Subject").SetAsString("Subject " + std::to_string(mailID));
    m.FieldByName("MailState").SetAsInteger(state);
    m.FieldByName("Verified").SetAsBoolean(verified);
    m.Post();
  }

  // Runs a check of every account through F5 and waits for its end.
  bool PressF5AndWaitForCheck() {
    QTest::keyClick(window, Qt::Key_F5);
    return kxpktest::RunUntil(
        [this] {
          return pk->AccountsDone && !pk->CheckPhase && dmMail->Verified == dmMail->Received &&
                 !dmMail->CheckingShown;
        },
        std::chrono::seconds(30));
  }

  std::vector<std::string> BoxTexts() {
    std::vector<std::string> texts;
    for (const auto& box : TKXMessageBox::Shown()) texts.push_back(box.Text);
    return texts;
  }

  kxtest::TempDir folder{"letterbell-ui"};
  std::unique_ptr<TKXAppPath> paths;
  std::shared_ptr<kxpktest::ScriptedWorker::Shared> shared;
  std::unique_ptr<TKXPostkeeper> pk;
  QPointer<TfrmPKUIMail> window;
  std::vector<std::string> dialogs;
};

// The main window on real servers: a private dovecot (user "alice", password "alice-pw")
// and an SMTP sink, started for each test, and the controller's own account worker; the
// network counts as up.
class RealServerMainWindowTest : public MainWindowTest {
 protected:
  void SetUp() override {
    dovecot.AddUser("alice", "alice-pw");
    dovecot.Start();
    sink.Start();
    TKXLibInternet::SetStateSource([] { return std::uint8_t{0}; });
    kx::EndMessageShutdown();
    kx::SetApplicationTerminating(false);
    kx::desktop::SetTestMode(true);
    TKXMessageBox::ClearShown();
    kx::SetRegistryFile(folder.File("registry.txt"));
    paths = std::make_unique<TKXAppPath>(TKXAppPath::RunningExeName(), folder.Path() + "/");
    AppPath = paths.get();
    TfrmPKBaseMail::TrayAvailable = [] { return false; };
    TKXPostkeeperSetup setup;
    setup.DataFolder = paths->DataFolder;
    pk = std::make_unique<TKXPostkeeper>(setup);
    kxpktest::UseNoBlockLists(*dmAntiSpam);
    AppSettings->AutoProcess = false;
    AppSettings->GeneralLaunchMailClient = false;
    AppSettings->MailCheckMailAtStartUp = false;
    AppSettings->GeneralCloseMinimized = false;
  }

  void TearDown() override {
    MainWindowTest::TearDown();
    TKXLibInternet::SetStateSource({});
  }

  kxtest::TestDovecot dovecot;
  kxtest::TestSmtpSink sink;
};

}  // namespace kxuitest
