// The update service end to end: the service, its thread and the viewer against an HTTPS
// server on 127.0.0.1 that serves a fixture update tree and logs every request.
#include "update/KXTdwlUpdateService.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QElapsedTimer>
#include <chrono>
#include <filesystem>
#include <map>

#include "data/KXPKResourceWeb.h"
#include "fixtures/KXTestCA.h"
#include "fixtures/KXTestSupport.h"
#include "fixtures/KXTestUpdateServer.h"
#include "fixtures/KXTestWidgetsApp.h"
#include "platform/KXDateTime.h"
#include "platform/KXFileUtil.h"
#include "platform/KXIniFile.h"
#include "platform/KXMessages.h"
#include "platform/KXRegistry.h"
#include "platform/KXTempDir.h"
#include "platform/desktop/KXMessageBox.h"
#include "update/KXInternetConnHttp.h"
#include "update/KXTdwlUpdateReactions.h"
#include "update/KXTdwlUpdateViewer.h"

namespace fs = std::filesystem;
using kxtest::TestUpdateServer;

namespace {

const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new kxtest::WidgetsApplicationEnvironment("KXTdwlUpdateServiceIntegrationTest"));

constexpr const char* kCode = "KXPK1000EN";

// Runs the main thread's loop until `done` holds or the time-out passes.
bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeout.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    kx::ProcessMessages();
  }
  return true;
}

// Every file below a folder with its content.
std::map<std::string, std::string> Tree(const std::string& folder) {
  std::map<std::string, std::string> files;
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    std::string relative = fs::relative(entry.path(), folder).string();
    files[relative] = entry.is_regular_file() ? kxtest::ReadTextFile(entry.path().string()) : std::string("<dir>");
  }
  return files;
}

std::string Page(const std::string& name) { return "<html><body><p>" + name + "</p></body></html>\n"; }

class UpdateServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    kx::SetTempFolderOverride(temp_.Path());
    kx::SetRegistryFile(temp_.File("registry.txt"));
    TKXInternetConnHttp::SetCAFile(kxtest::TestCA().CaCert);
    TKXInternetConnHttp::Limits limits;
    limits.ConnectTimeoutMs = 5000;
    limits.TotalTimeoutMs = 10000;
    TKXInternetConnHttp::SetLimits(limits);
    TKXMessageBox::ClearShown();
    TKXMessageBox::ClearAnswers();
    workFolder_ = temp_.Path() + "/Tolvane Updates/" + kCode + "/";
  }
  void TearDown() override {
    Stop();
    TKXThread::WaitForFreeThreads(std::chrono::seconds(10));
    TKXInternetConnHttp::SetLimits(TKXInternetConnHttp::Limits());
    kx::SetTempFolderOverride("");
    kx::SetRegistryFile("");
  }

  // The server's page set: `version`, a main page and four other files.
  void PublishSet(TestUpdateServer& server, int version, bool critical = false) {
    server.Put("KXUpdates/new.zip", "[App]\nOther=https://" + server.HostPort() + "/KXUpdates/Other/update.ini\n" +
                                        kCode + "=https://" + server.HostPort() + "/KXUpdates/" + kCode +
                                        "/update.ini\n");
    server.Put(std::string("KXUpdates/") + kCode + "/update.ini",
               "[App]\nPageVer=" + std::to_string(version) + "\nPageMinVer=1\nPage=Main.htm\nPageInterval=1\n" +
                   "DownLoadNum=5\nDownLoadName=a.css|b.png|C.htm|d.htm\nCritical=" + (critical ? "1" : "0") + "\n");
    for (const char* name : {"main.htm", "a.css", "b.png", "c.htm", "d.htm"}) {
      files_[name] = Page(std::string(name) + " v" + std::to_string(version));
      server.Put(std::string("KXUpdates/") + name, files_[name]);
    }
  }

  // What the main window does at start: set up both components and start them.
  void Start(const std::string& host) {
    viewer_ = std::make_unique<TKXTdwlUpdateViewer>();
    service_ = std::make_unique<TKXTdwlUpdateService>();
    service_->SetKXTdwlUpdateViewerRef(viewer_.get());
    service_->ApplicationCode = kCode;
    service_->ApplicationName = "Tolvane Postkeeper";
    service_->DefaultContentDirectory = "Tolvane Postkeeper";
    service_->ApplicationPageVersion = 27;
    service_->ApplicationNormalInterval = 1;
    service_->ApplicationTimerInterval = 1;
    service_->ApplicationUpdateDays = 30;
    service_->Host = host;
    viewer_->KXMainPageResEmb = &web_.kxrcembContent;
    viewer_->KXMainPageResEmbAppCode = kCode;
    TKXTdwlUpdateReactions::Install(*viewer_, "Tolvane Letterbell", [this] { events_.push_back("ShowUpdatePage"); });
    auto record = [this](const char* name) { return [this, name] { events_.push_back(name); }; };
    auto recordDirect = [this](const char* name) {
      return [this, name](bool direct) { events_.push_back(std::string(name) + (direct ? "(direct)" : "(auto)")); };
    };
    viewer_->OnKXAutoUpdateStarts = record("AutoUpdateStarts");
    viewer_->OnKXAutoUpdateDone = record("AutoUpdateDone");
    viewer_->OnKXDirectUpdateStarts = record("DirectUpdateStarts");
    viewer_->OnKXDirectUpdateDone = record("DirectUpdateDone");
    viewer_->OnKXUpdateNewUpdates = recordDirect("NewUpdates");
    auto failed = viewer_->OnKXUpdateFailed;
    viewer_->OnKXUpdateFailed = [this, failed](bool direct) {
      events_.push_back(std::string("UpdateFailed") + (direct ? "(direct)" : "(auto)"));
      failed(direct);
    };
    auto critical = viewer_->OnKXCriticalUpdate;
    viewer_->OnKXCriticalUpdate = [this, critical](bool direct, bool viewed) {
      events_.push_back(std::string("CriticalUpdate") + (direct ? "(direct," : "(auto,") +
                        (viewed ? "viewed)" : "new)"));
      critical(direct, viewed);
    };
    viewer_->StartViewer();
  }
  void StartAndRun(const std::string& host) {
    Start(host);
    service_->StartService();
    ASSERT_TRUE(WaitForRun());
  }
  bool WaitForRun() { return RunUntil([this] { return !service_->Running(); }); }
  void Stop() {
    service_.reset();
    viewer_.reset();
  }

  TKXIniFile Description() const { return TKXIniFile(workFolder_ + "update.ini"); }
  void SetDescription(const std::string& key, const std::string& value) {
    TKXIniFile ini(workFolder_ + "update.ini");
    ini.WriteString("App", key, value);
    ini.UpdateFile();
  }
  static std::vector<std::string> PageRequests(const std::vector<std::string>& requests) {
    std::vector<std::string> pages;
    for (const auto& r : requests)
      if (r != "/KXUpdates/new.zip" && r.find("update.ini") == std::string::npos) pages.push_back(r);
    return pages;
  }

  kxtest::TempDir temp_{"letterbell-update-test"};
  std::string workFolder_;
  TdmResourceWeb web_;
  std::unique_ptr<TKXTdwlUpdateViewer> viewer_;
  std::unique_ptr<TKXTdwlUpdateService> service_;
  std::vector<std::string> events_;
  std::map<std::string, std::string> files_;
};

TEST_F(UpdateServiceTest, FirstStartInstallsTheBuiltInPagesThenFetchesTheNewerCriticalSet) {
  TestUpdateServer server;
  PublishSet(server, 28, true);
  server.Start();
  Start(server.HostPort());

  // Before the first run: the built-in pages of version 27, not dated.
  EXPECT_EQ(Description().ReadInteger("App", "PageVer", -1), 27);
  EXPECT_DOUBLE_EQ(Description().ReadFloat("App", "Date", -1), 0);
  EXPECT_EQ(Description().ReadString("App", "Page", ""), "KXUpdate.htm");
  EXPECT_EQ(viewer_->CurrentPage(), workFolder_ + "KXUpdate.htm");
  EXPECT_EQ(kxtest::ReadTextFile(workFolder_ + "content.css"),
            web_.kxrcembContent.Resources().GetItem(1).EmbeddedData());

  service_->StartService();
  ASSERT_TRUE(WaitForRun());
  EXPECT_EQ(service_->LastResult(), urNewUpdates);
  EXPECT_EQ(events_, (std::vector<std::string>{"AutoUpdateStarts", "NewUpdates(auto)", "CriticalUpdate(auto,new)",
                                               "ShowUpdatePage", "AutoUpdateDone"}));
  EXPECT_EQ(server.Requests(),
            (std::vector<std::string>{"/KXUpdates/new.zip", "/KXUpdates/KXPK1000EN/update.ini", "/KXUpdates/main.htm",
                                      "/KXUpdates/a.css", "/KXUpdates/b.png", "/KXUpdates/c.htm",
                                      "/KXUpdates/d.htm"}));
  for (const auto& [name, data] : files_) {
    EXPECT_EQ(kxtest::ReadTextFile(workFolder_ + name), data) << name;
    struct stat st {};
    ASSERT_EQ(::stat((workFolder_ + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  EXPECT_FALSE(kx::FileExists(workFolder_ + "new.ini"));
  TKXIniFile ini = Description();
  EXPECT_DOUBLE_EQ(ini.ReadFloat("App", "Date", -1), kx::Today());
  EXPECT_EQ(ini.ReadInteger("App", "PageVer", -1), 28);
  EXPECT_EQ(ini.ReadString("App", "Page", ""), "main.htm");
  EXPECT_EQ(ini.ReadString("App", "DownLoadName", ""), "a.css|b.png|c.htm|d.htm");
  EXPECT_EQ(ini.ReadString("App", "DownLoadSuccess", ""), "d.htm|c.htm|b.png|a.css|");
  EXPECT_EQ(ini.ReadString("App", "DownLoadFail", "?"), "");
  EXPECT_EQ(ini.ReadInteger("App", "OverAll", -1), 1);
  EXPECT_EQ(ini.ReadInteger("App", "Critical", -1), 1);
  EXPECT_EQ(viewer_->CurrentPage(), workFolder_ + "main.htm");
  EXPECT_NE(viewer_->toPlainText().toStdString().find("main.htm v28"), std::string::npos);
  TKXRegistry registry;
  ASSERT_TRUE(registry.OpenKey(std::string("\\Software\\Tolvane\\Tolvane Tidewell\\Tolvane Update\\") + kCode +
                                   "\\ViewCriticalUpdate",
                               false));
  EXPECT_EQ(registry.ReadInteger("Shown"), 28);
  EXPECT_TRUE(TKXMessageBox::Shown().empty());

  // A later start keeps the fetched pages (27 is below 28) and shows the fetched main page;
  // the run is not due again on the same day.
  Stop();
  EXPECT_FALSE(fs::exists(workFolder_ + "KXEmbedded"));
  events_.clear();
  server.ClearRequests();
  Start(server.HostPort());
  EXPECT_EQ(viewer_->CurrentPage(), workFolder_ + "main.htm");
  service_->StartService();
  EXPECT_FALSE(service_->Running());

  // A direct run of the same version: nothing is fetched but the descriptions, result 12.
  service_->DirectUpdate();
  EXPECT_EQ(viewer_->CurrentPage(), workFolder_ + "KXEmbedded/update.htm");  // the progress page
  ASSERT_TRUE(WaitForRun());
  EXPECT_EQ(service_->LastResult(), urComplete);
  EXPECT_EQ(events_, (std::vector<std::string>{"DirectUpdateStarts", "DirectUpdateDone"}));
  EXPECT_EQ(PageRequests(server.Requests()), std::vector<std::string>{});
  EXPECT_EQ(viewer_->CurrentPage(), workFolder_ + "main.htm");
  EXPECT_EQ(Description().ReadString("App", "DownLoadSuccess", ""), "main.htm|d.htm|c.htm|b.png|a.css|");

  // The same critical set once more as new (the local version went back): already viewed.
  events_.clear();
  SetDescription("PageVer", "20");
  service_->DirectUpdate();
  ASSERT_TRUE(WaitForRun());
  EXPECT_EQ(events_, (std::vector<std::string>{"DirectUpdateStarts", "NewUpdates(direct)",
                                               "CriticalUpdate(direct,viewed)", "DirectUpdateDone"}));
}

TEST_F(UpdateServiceTest, AnOlderSetOnTheServerIsFetchedAsNew) {
  TestUpdateServer server;
  PublishSet(server, 26);
  server.Start();
  StartAndRun(server.HostPort());
  EXPECT_EQ(service_->LastResult(), urNewUpdates);
  EXPECT_EQ(PageRequests(server.Requests()).size(), 5u);
  EXPECT_EQ(Description().ReadInteger("App", "PageVer", -1), 26);
  EXPECT_EQ(events_, (std::vector<std::string>{"AutoUpdateStarts", "NewUpdates(auto)", "AutoUpdateDone"}));
}

TEST_F(UpdateServiceTest, FilesThatFailAreListedAndTheNextStartFetchesOnlyThose) {
  TestUpdateServer server;
  PublishSet(server, 28);
  server.Remove("KXUpdates/b.png");
  server.Remove("KXUpdates/d.htm");
  server.Start();
  StartAndRun(server.HostPort());
  EXPECT_EQ(service_->LastResult(), urFailed);
  EXPECT_EQ(events_, (std::vector<std::string>{"AutoUpdateStarts", "UpdateFailed(auto)", "AutoUpdateDone"}));
  EXPECT_TRUE(TKXMessageBox::Shown().empty());  // an automatic run fails quietly
  EXPECT_EQ(Description().ReadInteger("App", "OverAll", -1), 0);
  EXPECT_EQ(Description().ReadString("App", "DownLoadFail", ""), "d.htm|b.png|");
  EXPECT_EQ(Description().ReadString("App", "DownLoadSuccess", ""), "c.htm|a.css|");

  Stop();
  server.Put("KXUpdates/b.png", files_["b.png"]);
  server.Put("KXUpdates/d.htm", files_["d.htm"]);
  server.ClearRequests();
  events_.clear();
  StartAndRun(server.HostPort());
  EXPECT_EQ(service_->LastResult(), urComplete);
  EXPECT_EQ(PageRequests(server.Requests()), (std::vector<std::string>{"/KXUpdates/d.htm", "/KXUpdates/b.png"}));
  EXPECT_EQ(Description().ReadInteger("App", "OverAll", -1), 1);
  EXPECT_EQ(Description().ReadString("App", "DownLoadFail", "?"), "");
  EXPECT_EQ(kxtest::ReadTextFile(workFolder_ + "b.png"), files_["b.png"]);
  EXPECT_EQ(viewer_->CurrentPage(), workFolder_ + "main.htm");

  // A direct run that fails says so.
  Stop();
  server.Remove(std::string("KXUpdates/") + kCode + "/update.ini");
  events_.clear();
  Start(server.HostPort());
  service_->DirectUpdate();
  ASSERT_TRUE(WaitForRun());
  EXPECT_EQ(service_->LastResult(), urFailed);
  ASSERT_EQ(TKXMessageBox::Shown().size(), 1u);
  EXPECT_EQ(TKXMessageBox::Shown()[0].Text, TKXTdwlUpdateReactions::kUpdateFailed);
  EXPECT_EQ(TKXMessageBox::Shown()[0].Caption, "Tolvane Letterbell");
}

TEST_F(UpdateServiceTest, AnUnreachableHostIsQuietForAutomaticRunsAndSaidForDirectOnes) {
  TestUpdateServer server;  // its port is reserved, nothing listens on it
  PublishSet(server, 28);
  StartAndRun(server.HostPort());
  EXPECT_EQ(service_->LastResult(), urNone);
  EXPECT_EQ(events_, (std::vector<std::string>{"AutoUpdateStarts", "AutoUpdateDone"}));
  EXPECT_TRUE(TKXMessageBox::Shown().empty());
  EXPECT_EQ(viewer_->CurrentPage(), workFolder_ + "KXUpdate.htm");

  events_.clear();
  service_->DirectUpdate();
  ASSERT_TRUE(WaitForRun());
  EXPECT_EQ(service_->LastResult(), urNone);
  EXPECT_EQ(events_, (std::vector<std::string>{"DirectUpdateStarts", "DirectUpdateDone"}));
  ASSERT_EQ(TKXMessageBox::Shown().size(), 1u);
  EXPECT_EQ(TKXMessageBox::Shown()[0].Text, "Internet connection not available.");
  EXPECT_EQ(TKXMessageBox::Shown()[0].Icon, TKXMsgIcon::Error);

  // The placeholder host fails the same way without a look-up.
  Stop();
  TKXMessageBox::ClearShown();
  events_.clear();
  StartAndRun(TKXTdwlUpdateService::ReadHostSetting(kCode));
  EXPECT_EQ(service_->LastResult(), urNone);
  EXPECT_TRUE(TKXMessageBox::Shown().empty());
}

TEST_F(UpdateServiceTest, OldContentAsksAndYesRetriesOnceTheServerIsUp) {
  TestUpdateServer server;
  PublishSet(server, 28);
  Start(server.HostPort());
  const double old = kx::Today() - 31;
  TKXTdwlFileManager::WriteDescriptionDate(workFolder_ + "update.ini", old);
  // The user starts the connection, then answers Yes.
  auto ask = viewer_->OnKXAppUpdateDaysExpires;
  viewer_->OnKXAppUpdateDaysExpires = [&](int days, bool& response) {
    kx::RunOnMainThread([&] { server.Start(); });
    ask(days, response);
  };
  TKXMessageBox::QueueAnswer(TKXModalResult::mrYes);
  service_->StartService();
  ASSERT_TRUE(WaitForRun());
  ASSERT_EQ(TKXMessageBox::Shown().size(), 1u);
  EXPECT_EQ(TKXMessageBox::Shown()[0].Text,
            "The Tolvane Update content is apparently more than 31 days old. You may try to establish the Internet "
            "connection first, then the content will be updated automatically. Have you established the connection "
            "and got ready to update the content now?");
  EXPECT_EQ(TKXMessageBox::Shown()[0].Buttons, mbYesNo);
  EXPECT_EQ(service_->LastResult(), urNewUpdates);
  EXPECT_DOUBLE_EQ(Description().ReadFloat("App", "Date", -1), kx::Today());

  // No: the run ends without the server.
  Stop();
  server.Stop();
  TKXMessageBox::ClearShown();
  Start(server.HostPort());
  TKXTdwlFileManager::WriteDescriptionDate(workFolder_ + "update.ini", old);
  TKXMessageBox::QueueAnswer(TKXModalResult::mrNo);
  service_->StartService();
  ASSERT_TRUE(WaitForRun());
  EXPECT_EQ(TKXMessageBox::Shown().size(), 1u);
  EXPECT_EQ(service_->LastResult(), urNone);
}

// A server that tries to reach outside the work folder or the update host, or sends too much.
TEST_F(UpdateServiceTest, AHostileServerChangesNothingInTheWorkFolder) {
  struct Case {
    const char* what;
    std::function<void(TestUpdateServer&)> spoil;
    TestUpdateServer::Options options;
  };
  const std::string description = std::string("KXUpdates/") + kCode + "/update.ini";
  std::vector<Case> cases;
  auto withDescription = [&](const char* what, std::string text) {
    cases.push_back({what, [=](TestUpdateServer& server) { server.Put(description, text); }, {}});
  };
  withDescription("traversal in a file name",
                  "[App]\nPageVer=28\nPage=main.htm\nDownLoadName=a.css|../../evil.htm\n");
  withDescription("traversal in the main page", "[App]\nPageVer=28\nPage=../main.htm\nDownLoadName=a.css\n");
  withDescription("absolute main page", "[App]\nPageVer=28\nPage=/tmp/main.htm\n");
  withDescription("the description's own name", "[App]\nPageVer=28\nPage=main.htm\nDownLoadName=update.ini\n");
  withDescription("a folder of the viewer", "[App]\nPageVer=28\nPage=main.htm\nDownLoadName=KXEmbedded\n");
  {
    std::string names;
    for (int i = 0; i < 201; ++i) names += "f" + std::to_string(i) + ".htm|";
    withDescription("too many names", "[App]\nPageVer=28\nPage=main.htm\nDownLoadName=" + names + "\n");
  }
  auto withIndex = [&](const char* what, std::function<std::string(const std::string&)> address) {
    cases.push_back({what,
                     [=](TestUpdateServer& server) {
                       server.Put("KXUpdates/new.zip", "[App]\n" + std::string(kCode) + "=" +
                                                           address(server.HostPort()) + "\n");
                     },
                     {}});
  };
  withIndex("an http description address",
            [](const std::string& host) { return "http://" + host + "/KXUpdates/KXPK1000EN/update.ini"; });
  withIndex("a description on another host",
            [](const std::string&) { return "https://update.example.org/KXUpdates/KXPK1000EN/update.ini"; });
  withIndex("a user part before the host",
            [](const std::string& host) { return "https://x@" + host + "/KXUpdates/KXPK1000EN/update.ini"; });
  withIndex("a description address without folders",
            [](const std::string& host) { return "https://" + host + "/update.ini"; });
  withIndex("no entry for the application", [](const std::string&) { return std::string(); });
  cases.push_back({"an oversized main page",
                   [](TestUpdateServer& server) { server.Put("KXUpdates/main.htm", std::string(3000, 'x')); },
                   {}});
  {
    TestUpdateServer::Options options;
    options.Cert = kxtest::TestCA().UnknownCaCert;
    options.Key = kxtest::TestCA().UnknownCaKey;
    cases.push_back({"a certificate from an unknown CA", {}, options});
    options.Cert = kxtest::TestCA().WrongHostCert;
    options.Key = kxtest::TestCA().WrongHostKey;
    cases.push_back({"a certificate for another host", {}, options});
    options.Cert = kxtest::TestCA().ExpiredCert;
    options.Key = kxtest::TestCA().ExpiredKey;
    cases.push_back({"an expired certificate", {}, options});
  }
  {
    TestUpdateServer::Options options;
    options.Redirects["/KXUpdates/new.zip"] = "http://127.0.0.1:9/KXUpdates/new.zip";
    cases.push_back({"a redirect to http", {}, options});
    options.Redirects["/KXUpdates/new.zip"] = "/KXUpdates/other.zip";
    cases.push_back({"a redirect on the same server", {}, options});
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestUpdateServer server(c.options);
    PublishSet(server, 28);
    server.Put("KXUpdates/other.zip", "[App]\n");
    if (c.spoil) c.spoil(server);
    server.Start();
    TKXInternetConnHttp::Limits limits = TKXInternetConnHttp::CurrentLimits();
    limits.MaxBytes = 2000;
    TKXInternetConnHttp::SetLimits(limits);
    events_.clear();
    Start(server.HostPort());
    auto before = Tree(temp_.Path());
    service_->StartService();
    ASSERT_TRUE(WaitForRun());
    EXPECT_EQ(service_->LastResult(), urFailed);
    EXPECT_EQ(events_, (std::vector<std::string>{"AutoUpdateStarts", "UpdateFailed(auto)", "AutoUpdateDone"}));
    EXPECT_EQ(Tree(temp_.Path()), before);
    EXPECT_TRUE(PageRequests(server.Requests()).empty() ||
                PageRequests(server.Requests()) == std::vector<std::string>{"/KXUpdates/main.htm"});
    Stop();
    fs::remove_all(temp_.Path() + "/Tolvane Updates");
  }
}

TEST_F(UpdateServiceTest, ShutdownEndsARunningRunAtOnceAndItWritesNothingAfterwards) {
  TestUpdateServer::Options options;
  options.Slow["/KXUpdates/main.htm"] = 3;
  TestUpdateServer server(options);
  PublishSet(server, 28);
  server.Start();
  Start(server.HostPort());
  service_->StartService();
  ASSERT_TRUE(RunUntil([&] {
    auto requests = server.Requests();
    return std::find(requests.begin(), requests.end(), "/KXUpdates/main.htm") != requests.end();
  }));
  // A second start (a timer tick) while the run goes on starts nothing.
  service_->StartService();
  QElapsedTimer clock;
  clock.start();
  Stop();
  EXPECT_LT(clock.elapsed(), 1000);
  auto after = Tree(temp_.Path());
  ASSERT_TRUE(TKXThread::WaitForFreeThreads(std::chrono::seconds(10)));
  EXPECT_EQ(Tree(temp_.Path()), after);
  EXPECT_FALSE(fs::exists(workFolder_ + "main.htm"));
  int indexRequests = 0;
  for (const auto& r : server.Requests()) indexRequests += r == "/KXUpdates/new.zip";
  EXPECT_EQ(indexRequests, 1);
}

TEST_F(UpdateServiceTest, TheRepeatTimerFollowsTheTimerInterval) {
  for (int days : {0, 1, 7}) {
    Start("update.letterbell.invalid");
    service_->ApplicationTimerInterval = days;
    service_->StartService();
    EXPECT_EQ(service_->TimerInterval(), static_cast<std::uint32_t>(days) * 86400000u) << days;
    ASSERT_TRUE(WaitForRun());
    Stop();
  }
}

TEST_F(UpdateServiceTest, WrongSettingsStopTheStartWithTheirTexts) {
  struct Case {
    std::function<void(TKXTdwlUpdateService&)> spoil;
    const char* text;
  } cases[] = {
      {[](auto& s) { s.ApplicationCode = ""; },
       "Please specify an application code in the ApplicationCode field on Object Inspector. Example: KXAB1000EN"},
      {[](auto& s) { s.ApplicationName = " "; },
       "Please specify an application name in the ApplicationName field on Object Inspector. Example: My "
       "Application"},
      {[](auto& s) { s.Host = ""; }, "Please specify a host in the Host field on Object Inspector"},
      {[](auto& s) { s.ApplicationNormalInterval = 8; }, "Application Normal Interval cannot be more than 7 days"},
      {[](auto& s) { s.ApplicationTimerInterval = 8; }, "Application Timer Interval cannot be more than 7 days"},
  };
  for (const auto& c : cases) {
    Start("update.letterbell.invalid");
    c.spoil(*service_);
    try {
      service_->StartService();
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const EKXTdwlUpdateError& error) {
      EXPECT_EQ(std::string(error.what()), c.text);
    }
    EXPECT_FALSE(service_->Running());
    Stop();
  }
}

TEST_F(UpdateServiceTest, TheViewerAndTheServiceMustShareOneApplicationCode) {
  viewer_ = std::make_unique<TKXTdwlUpdateViewer>();
  service_ = std::make_unique<TKXTdwlUpdateService>();
  viewer_->SetKXTdwlUpdateServiceRef(service_.get());
  EXPECT_EQ(service_->KXTdwlUpdateViewerRef(), viewer_.get());
  service_->ApplicationCode = "KXPK1000";
  viewer_->KXMainPageResEmb = &web_.kxrcembContent;
  viewer_->KXMainPageResEmbAppCode = kCode;
  try {
    viewer_->StartViewer();
    ADD_FAILURE() << "no error";
  } catch (const EKXTdwlUpdateError& error) {
    EXPECT_EQ(std::string(error.what()),
              "TKXTdwlUpdateService Application Code and TKXTdwlUpdateViewer \r\nApplication Code differs resulting in "
              "creating different resources \r\nin different folders.");
  }
  viewer_->KXMainPageResEmbAppCode = "";
  EXPECT_THROW(viewer_->StartViewer(), EKXTdwlUpdateError);
  viewer_->KXMainPageResEmbAppCode = kCode;
  viewer_->KXMainPageResEmb = nullptr;
  try {
    viewer_->StartViewer();
    ADD_FAILURE() << "no error";
  } catch (const EKXTdwlUpdateError& error) {
    EXPECT_EQ(std::string(error.what()), TKXTdwlUpdateViewer::kNoEmbeddedPages);
  }
}

}  // namespace
