// The main window's "Tolvane Update" page: the update viewer on the page, the service
// started with the window, and the window's answers to the update events, against the
// fixture HTTPS update server.
#include "ui/KXPKUpdatePage.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QTabWidget>
#include <QTest>

#include "Objects/PostkeeperTestSupport.h"
#include "data/KXAppPath.h"
#include "data/KXPKAppSettings.h"
#include "fixtures/KXTestCA.h"
#include "fixtures/KXTestSupport.h"
#include "fixtures/KXTestUpdateServer.h"
#include "fixtures/KXTestWidgetsApp.h"
#include "lib/KXLibRegEdit.h"
#include "platform/KXAppState.h"
#include "platform/KXFileUtil.h"
#include "platform/KXMessages.h"
#include "platform/KXRegistry.h"
#include "platform/KXTempDir.h"
#include "platform/desktop/KXDesktop.h"
#include "platform/desktop/KXMessageBox.h"
#include "platform/desktop/KXTrayIcon.h"
#include "ui/KXPKBaseMail.h"
#include "update/KXInternetConnHttp.h"
#include "update/KXTdwlUpdateReactions.h"
#include "update/KXTdwlUpdateService.h"
#include "update/KXTdwlUpdateViewer.h"

namespace {

// The environment is registered during static initialisation, before any test runs, and googletest
// takes ownership of it. Closing the last window must not quit the application, because tests
// delete their window and later tests still need the application.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(
    new kxtest::WidgetsApplicationEnvironment("letterbell-update-page-test", /*quitOnLastWindowClosed=*/false));

class UpdatePageTest : public ::testing::Test {
 protected:
  // Process-wide settings are put into a known state first, and the controller is built last on
  // top of them. The registry file, temp folder and CA file must be in place before a test calls
  // Open, since the service starts with the window.
  void SetUp() override {
    kx::EndMessageShutdown();
    kx::SetApplicationTerminating(false);
    kx::desktop::SetTestMode(true);
    TKXMessageBox::ClearShown();
    TKXMessageBox::ClearAnswers();
    TKXAntiSpam::SetDNSServer("127.0.0.1");
    TfrmPKBaseMail::TrayAvailable = [] { return false; };
    kx::SetRegistryFile(folder_.File("registry.txt"));
    kx::SetTempFolderOverride(temp_.Path());
    TKXInternetConnHttp::SetCAFile(kxtest::TestCA().CaCert);
    paths_ = std::make_unique<TKXAppPath>(TKXAppPath::RunningExeName(), folder_.Path() + "/");
    // AppPath is a plain pointer into paths_, so TearDown clears it before paths_ is released.
    AppPath = paths_.get();
    TKXPostkeeperSetup setup;
    setup.DataFolder = paths_->DataFolder;
    auto shared = std::make_shared<kxpktest::ScriptedWorker::Shared>();
    // The lambda captures the shared state by value, so it outlives this function for as long as
    // the controller may ask for a worker.
    setup.Workers.AccountWorker = [shared](TKXPostkeeper& controller) -> std::unique_ptr<TKXAccountWorker> {
      return std::make_unique<kxpktest::ScriptedWorker>(controller, shared);
    };
    pk_ = std::make_unique<TKXPostkeeper>(setup);
    pk_->OnShowWindow = [this](const std::string& which) { shownWindows_.push_back(which); };
    kxpktest::UseNoBlockLists(*dmAntiSpam);
    AppSettings->MailCheckMailAtStartUp = false;
    AppSettings->GeneralStartMinimized = false;
    AppSettings->GeneralCloseMinimized = false;
    AppSettings->GeneralMinimizeToTray = false;
    // The path ends in a slash, so tests append file names to it directly.
    workFolder_ = temp_.Path() + "/Tolvane Updates/KXPK1000EN/";
  }
  // Takes things down in reverse order of use: the window, then up to 10 seconds for worker
  // threads to finish, then the controller, and only then the paths. The overrides of tray, temp
  // folder and registry are undone last, so they don't leak into other tests.
  void TearDown() override {
    delete window_.data();
    TKXThread::WaitForFreeThreads(std::chrono::seconds(10));
    pk_.reset();
    AppPath = nullptr;
    paths_.reset();
    TfrmPKBaseMail::TrayAvailable = [] { return TKXTrayIcon::Available(); };
    kx::SetTempFolderOverride("");
    kx::SetRegistryFile("");
  }

  // Call this before Open, so that the run started with the window already finds the host.
  void SetHost(const std::string& host) {
    TKXLibRegEdit registry;
    ASSERT_TRUE(registry.WriteRegString(HKEY_CURRENT_USER, std::string(TKXTdwlUpdateService::kSettingsKey) + "KXPK1000EN",
                                        "Host", host));
  }
  void Open() {
    window_ = new TfrmPKUIMail;
    window_->setWindowState(Qt::WindowNoState);
    window_->resize(1000, 600);
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_));
  }
  TKXTdwlUpdateService& Service() { return window_->UpdatePage()->Service(); }
  // Returns true at once when no run is in progress, so start the run first. False means it was
  // still running after 20 seconds.
  bool WaitForRun() {
    return kxpktest::RunUntil([this] { return !Service().Running(); }, std::chrono::seconds(20));
  }
  // "&Help" > "&Tolvane Update", as the user picks it.
  void PickTolvaneUpdate() {
    QMenu* help = nullptr;
    for (QAction* action : window_->menuBar()->actions())
      if (action->text() == "&Help") help = action->menu();
    ASSERT_NE(help, nullptr);
    for (QAction* action : help->actions()) {
      if (action->text() == "&Tolvane Update") {
        action->trigger();
        return;
      }
    }
    ADD_FAILURE() << "no Tolvane Update item";
  }
  // Builds the chain a run follows: new.zip, which here holds plain ini text, maps the application
  // code to the address of update.ini, and that names the page and its style sheet. Critical is
  // written as 1 or 0.
  void Publish(kxtest::TestUpdateServer& server, bool critical) {
    server.Put("KXUpdates/new.zip",
               "[App]\nKXPK1000EN=https://" + server.HostPort() + "/KXUpdates/KXPK1000EN/update.ini\n");
    server.Put("KXUpdates/KXPK1000EN/update.ini", std::string("[App]\nPageVer=28\nPage=news.htm\nDownLoadName=n.css\n") +
                                                      "Critical=" + (critical ? "1" : "0") + "\n");
    server.Put("KXUpdates/news.htm", "<html><body><p>Fresh news</p></body></html>");
    server.Put("KXUpdates/n.css", "p { color: blue; }");
  }
  std::vector<std::string> BoxTexts() {
    std::vector<std::string> texts;
    for (const auto& box : TKXMessageBox::Shown()) texts.push_back(box.Text);
    return texts;
  }

  kxtest::TempDir folder_{"letterbell-update-page"};
  kxtest::TempDir temp_{"letterbell-update-page-temp"};
  std::unique_ptr<TKXAppPath> paths_;
  std::unique_ptr<TKXPostkeeper> pk_;
  // Doesn't own the window, but turns null when it is deleted, so a test may delete the window
  // itself and the delete in TearDown then does nothing.
  QPointer<TfrmPKUIMail> window_;
  std::string workFolder_;
  std::vector<std::string> shownWindows_;
};

TEST_F(UpdatePageTest, TheWindowShowsTheBuiltInPageAndAnUnsetHostFailsQuietly) {
  Open();
  auto* viewer = window_->findChild<TKXTdwlUpdateViewer*>("KXTdwlUpdateViewer");
  ASSERT_NE(viewer, nullptr);
  EXPECT_EQ(window_->UpdateViewer(), viewer);
  EXPECT_EQ(window_->ActivePage(), TfrmPKBaseMail::pgMail);
  EXPECT_EQ(viewer->CurrentPage(), workFolder_ + "KXUpdate.htm");
  EXPECT_EQ(Service().Host, TKXTdwlUpdateService::kPlaceholderHost);
  EXPECT_EQ(Service().ApplicationCode, "KXPK1000EN");
  EXPECT_EQ(Service().TimerInterval(), 86400000u);
  ASSERT_TRUE(WaitForRun());
  EXPECT_EQ(Service().LastResult(), urNone);
  EXPECT_TRUE(BoxTexts().empty());

  // Asked for by the user, the same host says so.
  PickTolvaneUpdate();
  EXPECT_EQ(window_->ActivePage(), TfrmPKBaseMail::pgUpdate);
  ASSERT_TRUE(WaitForRun());
  // Comparing the whole list also proves that the run at startup added no box: only the run picked
  // from the menu did.
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{"Internet connection not available."});
  EXPECT_EQ(TKXMessageBox::Shown()[0].Caption, "Tolvane Letterbell");

  // Closing the window removes the viewer's own folders; the pages stay.
  delete window_.data();
  EXPECT_FALSE(kx::DirectoryExists(workFolder_ + "KXEmbedded"));
  EXPECT_TRUE(kx::FileExists(workFolder_ + "update.ini"));
}

TEST_F(UpdatePageTest, ACriticalUpdateBringsTheUpdatePageForwardOnce) {
  kxtest::TestUpdateServer server;
  Publish(server, true);
  server.Start();
  SetHost(server.HostPort());
  Open();
  ASSERT_TRUE(WaitForRun());
  EXPECT_EQ(Service().LastResult(), urNewUpdates);
  EXPECT_EQ(window_->ActivePage(), TfrmPKBaseMail::pgUpdate);
  // Exactly one entry, so the critical update asked for the main window once.
  EXPECT_EQ(shownWindows_, std::vector<std::string>{"main"});
  EXPECT_EQ(window_->UpdatePage()->Viewer()->CurrentPage(), workFolder_ + "news.htm");
  EXPECT_NE(window_->UpdatePage()->Viewer()->toPlainText().indexOf("Fresh news"), -1);

  // The same set fetched again as new: already viewed, the page stays where the user is.
  window_->SetActivePage(TfrmPKBaseMail::pgMail);
  shownWindows_.clear();
  // Resets the local description so that the unchanged files on the server count as new again; the
  // result below is still urNewUpdates.
  TKXTdwlFileManager::CreateEmptyDescription(workFolder_ + "update.ini");
  PickTolvaneUpdate();
  // Picking the item brings the update page forward by itself. Going back to the mail page before
  // waiting means that any later switch could only come from the end of the run.
  window_->SetActivePage(TfrmPKBaseMail::pgMail);
  ASSERT_TRUE(WaitForRun());
  EXPECT_EQ(Service().LastResult(), urNewUpdates);
  EXPECT_EQ(window_->ActivePage(), TfrmPKBaseMail::pgMail);
  EXPECT_TRUE(shownWindows_.empty());
  EXPECT_TRUE(BoxTexts().empty());

  // A direct run that fails says so.
  server.Remove("KXUpdates/KXPK1000EN/update.ini");
  PickTolvaneUpdate();
  ASSERT_TRUE(WaitForRun());
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{TKXTdwlUpdateReactions::kUpdateFailed});
}

}  // namespace
