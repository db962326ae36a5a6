// The controller's start-up, shutdown and commands on test data folders: the one-time
// upgrades by the stored level with the files they touch, the start-up purges, the dialog
// and window commands, Clear Email List, the links, View Mail and View Header through the
// real controller window, the header file, and a shutdown while a check and a viewer wait
// on servers that have stopped answering.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Objects/KXPKAntiSpam.h"
#include "Objects/KXPKDataMailBuffer.h"
#include "Objects/KXPKMailAccount.h"
#include "Objects/KXPKMailContent.h"
#include "Objects/KXPKPostkeeper.h"
#include "Objects/MailContentTestSupport.h"
#include "data/KXAppPath.h"
#include "data/KXPKAppSettings.h"
#include "data/KXPKCurrentAccount.h"
#include "data/KXPKDataAntiSpam.h"
#include "data/KXPKDataMail.h"
#include "fixtures/KXTestQtApp.h"
#include "fixtures/KXTestSupport.h"
#include "lib/KXLibInternet.h"
#include "lib/KXLibLBSecurity.h"
#include "lib/KXLibRegEdit.h"
#include "lib/KXLibSys.h"
#include "platform/KXAppState.h"
#include "platform/KXDateTime.h"
#include "platform/KXRegistry.h"
#include "platform/KXTempDir.h"
#include "platform/desktop/KXDesktop.h"
#include "platform/desktop/KXShellOpen.h"
#include "protocols/MlDialogueServer.h"

namespace {

using namespace std::chrono_literals;
using kxcontenttest::WaitUntil;
using kxtest::ReadTextFile;
using kxtest::WriteTextFile;

const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new kxtest::QtApplicationEnvironment("KXPKPostkeeperStartupTest"));

constexpr const char* kProductKey = "\\Software\\Tolvane\\Tolvane Kalmora\\Postkeeper\\";

// A data folder, a settings store and a temporary folder of the test's own.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kx::EndMessageShutdown();
    kx::SetApplicationTerminating(false);
    kx::desktop::SetTestMode(true);
    TKXShellOpen::ClearOpened();
    TKXLibInternet::SetStateSource([] { return std::uint8_t(0); });
    kx::SetRegistryFile(dir.File("registry.txt"));
    kxtest::MakeDirectory(dir.File("tmp"), 0700);
    kx::SetTempFolderOverride(dir.File("tmp/"));
    kxtest::MakeDirectory(dir.File("data"), 0700);
  }
  void TearDown() override {
    pk.reset();
    TKXMailContentViewer::SetFactory({});
    TKXLibInternet::SetStateSource({});
    kx::SetTempFolderOverride("");
    kx::SetRegistryFile("");
  }

  std::string Data(const std::string& name = {}) const { return dir.File("data/" + name); }

  void Start(TKXWorkerFactory workers = {}) {
    TKXPostkeeperSetup setup;
    setup.DataFolder = Data();
    setup.Workers = std::move(workers);
    pk = std::make_unique<TKXPostkeeper>(setup);
  }

  static std::optional<std::int32_t> StoredLevel() {
    TKXLibRegEdit registry;
    std::int32_t value = -1;
    if (!registry.ReadRegInteger(HKEY_CURRENT_USER, kProductKey, "ResetHistory", value)) return std::nullopt;
    return value;
  }
  static void StoreLevel(std::int32_t level) {
    TKXLibRegEdit registry;
    ASSERT_TRUE(registry.WriteRegInteger(HKEY_CURRENT_USER, kProductKey, "ResetHistory", level));
  }

  // An account row for a server on this machine; the password is stored enciphered, or
  // given for this session only.
  void AddAccount(const std::string& name, int port, const std::string& folder = {}, bool storedPassword = true) {
    TKXDataSet& a = dmMail->cdsAccount;
    a.Append();
    a.FieldByName("Account").SetAsString(name);
    a.FieldByName("Email").SetAsString("me@" + name + ".test");
    a.FieldByName("POP3").SetAsString("127.0.0.1");
    a.FieldByName("POP3UserName").SetAsString("me");
    if (storedPassword)
      a.FieldByName("POP3Pwd").SetAsString(TKXLibLBSecurity::EncryptString("secret"));
    else
      a.FieldByName("POP3TempPwd").SetAsString("given");
    a.FieldByName("POP3Port").SetAsInteger(port);
    a.FieldByName("IncomingProtocol").SetAsInteger(folder.empty() ? 0 : 1);
    a.FieldByName("IMAPRootFolder").SetAsString(folder);
    a.FieldByName("ManageMail").SetAsBoolean(true);
    a.Post();
  }

  // A header of `account` in the buffer and the mail list, as a check leaves it; the list's
  // cursor on it. Answers its MailID.
  int32_t AddRow(const std::string& account, int32_t msgNum, const std::string& subject, const std::string& to,
                 const std::string& folder = {}) {
    CurrentAccount->SetName(account);
    CurrentAccount->SetEmail("me@" + account + ".test");
    CurrentAccount->SetHost("127.0.0.1");
    CurrentAccount->SetUserName("me");
    TMlMessage message;
    TMlStringLineSource source("From: Ann <ann@x.test>\r\nTo: " + to + "\r\nSubject: " + subject +
                               "\r\nMessage-ID: <" + subject + "@x.test>\r\n\r\n");
    MlReceiveHeader(source, message);
    const int32_t id = gNextMailID.load();
    dmMailBuffer->AddHeader(msgNum, msgNum, folder, 0, message);
    EXPECT_NE(dmMail->cdsMail.Lookup("MailID", TKXValue(id)), kNoRow);
    dmMail->cdsMail.GotoRow(dmMail->cdsMail.Lookup("MailID", TKXValue(id)));
    return id;
  }

  kxtest::TempDir dir{"startup-test"};
  std::unique_ptr<TKXPostkeeper> pk;
};

// ---- One-time upgrades ----------------------------------------------------------------------

class Upgrades : public StartupTest {
 protected:
  // A data folder of an older version: the own domain missing from the domain list, an
  // e-mail list row named after its table, password fields 100 wide, old layout files.
  void PlantOldData() {
    {
      TdmAntiSpam antiSpam(Data());
      antiSpam.RemoveDomain(TdmAntiSpam::OwnMailDomain());
      antiSpam.AddEmail("pal@x.test", "cdsEmailList", true);
      antiSpam.CloseTables();
    }
    {
      TdmMail mail(Data());
      mail.cdsAccount.SetFieldSize(mail.cdsAccount.FieldByName("POP3Pwd"), 100);
      mail.cdsAccount.SetFieldSize(mail.cdsAccount.FieldByName("SMTPPwd"), 100);
      mail.CloseTables();
    }
    kxtest::MakeDirectory(Data("Toolbar"), 0700);
    for (const char* name : {"Log.ini", "Mail.ini", "MailLog.ini", "Other.ini"})
      WriteTextFile(Data(std::string("Toolbar/") + name), "[Layout]\nx=1\n");
  }

  bool Exists(const std::string& name) const { return ::access(Data(name).c_str(), F_OK) == 0; }
};

TEST_F(Upgrades, EachStepRunsUpToItsLevelAndTheLevelIsRecordedOnce) {
  struct Case {
    std::optional<std::int32_t> level;  // none: the value is missing (a fresh installation)
    bool ownDomain, repaired, logIni, mailIni, mailLogIni;  // ...added / repaired / deleted
    std::int32_t after;
  } cases[] = {
      {std::nullopt, true, true, true, true, true, 15},
      {5, true, true, true, true, true, 15},
      {6, false, true, true, true, true, 15},
      {11, false, false, true, true, true, 15},
      {12, false, false, false, true, true, 15},
      {13, false, false, false, false, true, 15},
      {14, false, false, false, false, false, 14},
      {15, false, false, false, false, false, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level ? std::to_string(*c.level) : "missing");
    kxtest::RemoveTree(Data());
    kxtest::MakeDirectory(Data(), 0700);
    ::unlink(dir.File("registry.txt").c_str());
    PlantOldData();
    if (c.level) StoreLevel(*c.level);

    Start();
    std::uint8_t state = 0;
    EXPECT_EQ(dmAntiSpam->LookupDomain(TdmAntiSpam::OwnMailDomain(), state), c.ownDomain);
    TKXRowId pal = dmAntiSpam->cdsEmailList.Lookup("Email", TKXValue("pal@x.test"));
    ASSERT_NE(pal, kNoRow);
    EXPECT_EQ(dmAntiSpam->cdsEmailList.Row(pal).AsString("Name"), c.repaired ? "pal@x.test" : "cdsEmailList");
    EXPECT_EQ(!Exists("Toolbar/Log.ini"), c.logIni);
    EXPECT_EQ(!Exists("Toolbar/Mail.ini"), c.mailIni);
    EXPECT_EQ(!Exists("Toolbar/MailLog.ini"), c.mailLogIni);
    EXPECT_TRUE(Exists("Toolbar/Other.ini"));
    EXPECT_EQ(dmMail->cdsAccount.FieldByName("POP3Pwd").Size(), c.mailIni ? TdmMail::kPasswordWidth : 100);
    const std::string accounts = ReadTextFile(Data("MailAccounts.xml"));
    EXPECT_EQ(accounts.find("attrname=\"POP3Pwd\" fieldtype=\"string\" WIDTH=\"128\"") != std::string::npos, c.mailIni);
    EXPECT_EQ(StoredLevel(), c.after);
    pk.reset();
  }
}

TEST_F(Upgrades, AFreshInstallationUpgradesOnceAndTheNextStartRunsNothing) {
  Start();
  EXPECT_EQ(StoredLevel(), 15);
  pk.reset();
  kxtest::MakeDirectory(Data("Toolbar"), 0700);
  WriteTextFile(Data("Toolbar/Log.ini"), "[Layout]\n");
  Start();
  EXPECT_TRUE(Exists("Toolbar/Log.ini"));
  EXPECT_EQ(StoredLevel(), 15);
}

// ---- Start-up purges ---------------------------------------------------------------------------

TEST_F(StartupTest, StartPurgesTheMailLogByItsDuration) {
  const double today = kx::Today();
  Start();
  AppSettings->StoreNumberOption("HistoryLogDuration", 7);
  for (int age : {8, 7, 0}) {
    TKXDataSet& log = dmMail->cdsMailLog;
    log.Append();
    log.FieldByName("Account").SetAsString("w");
    log.FieldByName("Subject").SetAsString("age " + std::to_string(age));
    log.FieldByName("Received").SetAsDateTime(kx::IncDay(today, -age));
    log.FieldByName("LogDate").SetAsDateTime(kx::IncDay(today, -age));
    log.Post();
  }
  pk.reset();
  Start();
  std::vector<std::string> left;
  for (size_t i = 0; i < dmMail->cdsMailLog.RowCount(); ++i)
    left.push_back(dmMail->cdsMailLog.RowAt(i).AsString("Subject"));
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"age 0", "age 7"}));
}

// ---- Commands ------------------------------------------------------------------------------------

TEST_F(StartupTest, DialogsShowWithChecksRefusedAndTheFlagClearedAlsoOnFailure) {
  Start();
  std::vector<std::string> shown;
  bool modalSeen = true;
  pk->OnShowDialog = [&](const std::string& which) {
    shown.push_back(which);
    modalSeen = modalSeen && pk->ModalDialogOpen;
    pk->CheckAllAccounts();  // refused while a dialog shows
    EXPECT_TRUE(pk->AccountsDone);
    if (which == "about") throw EOSError("the dialog failed");
  };
  pk->ShowRBLServers();
  pk->ShowFilters();
  pk->ShowAccounts();
  pk->ShowEmailList();
  pk->ShowDomainList();
  pk->ShowHashCashOptions();
  pk->ShowStartupWizard();
  EXPECT_THROW(pk->ShowAbout(), EOSError);
  EXPECT_FALSE(pk->ModalDialogOpen);
  EXPECT_TRUE(modalSeen);
  EXPECT_EQ(shown, (std::vector<std::string>{"rbl", "filters", "accounts", "emaillist", "domainlist", "hashcash",
                                             "wizard", "about"}));

  class Prompt : public TKXOptionsPrompt {
   public:
    bool Execute(TKXPKOptionValues&, bool&, const TKXMailClients*) override {
      sawModal = gPostkeeper->ModalDialogOpen;
      return false;
    }
    bool sawModal = false;
  } prompt;
  TKXOptionsPrompt::SetInstance(&prompt);
  pk->ShowOptions();
  TKXOptionsPrompt::SetInstance(nullptr);
  EXPECT_TRUE(prompt.sawModal);
  EXPECT_FALSE(pk->ModalDialogOpen);
}

TEST_F(StartupTest, TaskWindowsAreAskedForByName) {
  Start();
  std::vector<std::string> asked;
  pk->OnShowWindow = [&](const std::string& which) { asked.push_back(which); };
  pk->ShowHistory();
  pk->ShowMailLog();
  pk->ShowStatistics();
  pk->ShowLog();
  EXPECT_EQ(asked, (std::vector<std::string>{"history", "maillog", "statistics", "log"}));
}

TEST_F(StartupTest, ClearMailListEmptiesBufferAndListButNotWhileAPhaseRuns) {
  Start();
  AddRow("Work", 1, "one", "me@work.test");
  AddRow("Work", 2, "two", "me@work.test");
  // Only the phase flags: real workers of a running phase may hold the buffer's lock while
  // they wait for this thread, so the test could not look at the buffer meanwhile.
  for (std::atomic<bool>* phase : {&pk->CheckPhase, &pk->RBLPhase, &pk->BouncePhase, &pk->DeletePhase}) {
    *phase = true;
    pk->ClearMailList();
    *phase = false;
    EXPECT_EQ(dmMailBuffer->Count(), 2u);
    EXPECT_EQ(dmMail->cdsMail.RowCount(), 2u);
  }
  pk->ClearMailList();
  EXPECT_EQ(dmMailBuffer->Count(), 0u);
  EXPECT_EQ(dmMail->cdsMail.RowCount(), 0u);
}

TEST_F(StartupTest, LinksOpenOnHelperThreadsFullyEncoded) {
  Start();
  EXPECT_EQ(TKXPostkeeper::RecommendLink(),
            "mailto:?subject=Something%20to%20share%20with%20you%20%3A%29&body=Dear%20friend%2C%20%0A%0ARecently%20I%20"
            "have%20been%20using%20Tolvane%20Letterbell%2C%20a%20FREE%20letterbell%20that%20notifies%20me%20of%20"
            "incoming%20emails%20and%20identifies%20both%20genuine%20emails%20and%20spams%20for%20me.%20I%20thought%20"
            "you%20might%20like%20it%20too%2C%20so%20here%27s%20my%20recommendation%21%20To%20give%20it%20a%20try%2C%20"
            "download%20Tolvane%20Letterbell%20from%20https%3A%2F%2Fwww.tolvane.example%2Fletterbell%2Fdownload.%20%0A%0A"
            "All%20the%20best%2C%20%0A");
  // The endpoints are settings; a support address with a display name gives its address only.
  AppSettings->StoreTextOption("LinkSupportAddress", "Help Desk <help@desk.example>");
  AppSettings->StoreTextOption("LinkDownloadPage", "https://get.example/?app=lb&v=1");
  EXPECT_NE(TKXPostkeeper::RecommendLink().find("https%3A%2F%2Fget.example%2F%3Fapp%3Dlb%26v%3D1"), std::string::npos);
  pk->Recommend();
  pk->ShowOnlineHelp();
  pk->SendInquiry();
  pk->ShowWebsite();
  ASSERT_TRUE(TKXThread::WaitForFreeThreads(10s));
  std::vector<std::string> opened = TKXShellOpen::Opened();
  std::sort(opened.begin(), opened.end());
  std::vector<std::string> expected = {TKXPostkeeper::RecommendLink(), "https://www.tolvane.example/letterbell/help",
                                       "mailto:help@desk.example?subject=&body=",
                                       "https://www.tolvane.example/letterbell/"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(opened, expected);
}

// ---- The header file ------------------------------------------------------------------------------

TEST_F(StartupTest, HeaderFileNames) {
  const std::string folder = TKXLibSys::GetTempFolder();
  struct Case {
    std::string subject;
    std::string name;
  } cases[] = {
      {"Invoice: due? <now> \"a|b\" c*d /e\\f", "Invoice_ due_ _now_ _a_b_ c_d _e_f.txt"},
      {"", ".txt"},
      {"../../etc/passwd", ".._.._etc_passwd.txt"},
      {"line\r\nbreak\ttab", "line__break_tab.txt"},
      {std::string(300, 'x'), std::string(196, 'x') + ".txt"},
  };
  for (const Case& c : cases) {
    const std::string path = TKXPostkeeper::HeaderFileName(c.subject);
    EXPECT_EQ(path, folder + c.name) << c.subject;
    EXPECT_LE(path.size() - folder.size(), 200u);
  }
}

TEST_F(StartupTest, OpenHeaderFileWritesTheHeaderAndOpensIt) {
  Start();
  auto request = std::make_unique<TKXMessageMailSetting>();
  request->Subject = "Re: a/b?";
  request->Header = "From: a@x.test\r\nSubject: Re: a/b?\r\n";
  pk->OpenHeaderFile(std::move(request));
  const std::string path = TKXLibSys::GetTempFolder() + "Re_ a_b_.txt";
  EXPECT_EQ(ReadTextFile(path), "From: a@x.test\r\nSubject: Re: a/b?\r\n\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(TKXShellOpen::Opened(), (std::vector<std::string>{path}));

  // Overwritten by the next header of the same subject; a header no longer buffered gives
  // a file holding only a line break.
  request = std::make_unique<TKXMessageMailSetting>();
  request->Subject = "Re: a/b?";
  pk->OpenHeaderFile(std::move(request));
  EXPECT_EQ(ReadTextFile(path), "\r\n");
}

TEST_F(StartupTest, AHeaderFileNeverWritesThroughALinkOrIntoSomethingElse) {
  Start();
  const std::string folder = TKXLibSys::GetTempFolder();
  const std::string victim = dir.File("victim");
  WriteTextFile(victim, "precious");
  ASSERT_EQ(::symlink(victim.c_str(), (folder + "linked.txt").c_str()), 0);
  ASSERT_EQ(::mkfifo((folder + "pipe.txt").c_str(), 0600), 0);
  for (const char* subject : {"linked", "pipe"}) {
    auto request = std::make_unique<TKXMessageMailSetting>();
    request->Subject = subject;
    request->Header = "Subject: x\r\n";
    EXPECT_THROW(pk->OpenHeaderFile(std::move(request)), EOSError) << subject;
  }
  EXPECT_EQ(ReadTextFile(victim), "precious");
  EXPECT_TRUE(TKXShellOpen::Opened().empty());
}

// ---- View Mail and View Header through the controller window -----------------------------------

TEST_F(StartupTest, ViewMailOpensTheFocusedRowWithTheAccountsServerAndPassword) {
  Start();
  std::set<kxcontenttest::TestViewer*> alive;
  std::vector<kxcontenttest::TestViewer*> viewers;
  TKXMailContentViewer::SetFactory([&]() -> TKXMailContentViewer* {
    viewers.push_back(new kxcontenttest::TestViewer(alive));
    return viewers.back();
  });
  MlDialogueServer stored("+OK\r\n", MlDialogueServer::Steps{{"USER me", "+OK\r\n"},
                                                              {"PASS secret", "+OK\r\n"},
                                                              {"RETR 2", "+OK\r\nSubject: two\r\n\r\nhello\r\n.\r\n"},
                                                              {"QUIT", "+OK\r\n"}});
  MlDialogueServer given("+OK\r\n", MlDialogueServer::Steps{{"USER me", "+OK\r\n"},
                                                             {"PASS given", "+OK\r\n"},
                                                             {"RETR 1", "+OK\r\nSubject: one\r\n\r\n.\r\n"},
                                                             {"QUIT", "+OK\r\n"}});
  AddAccount("Work", stored.Port());
  AddAccount("Home", given.Port(), "", false);
  dmMail->cdsAccount.First();
  const TKXRowId accountRow = dmMail->cdsAccount.CurrentRowId();
  AddRow("work", 2, "two", "");  // the account named in another case
  pk->ViewMail();
  ASSERT_TRUE(WaitUntil([&] { return viewers.size() == 1 && viewers[0]->ContentCount == 1; }));
  EXPECT_EQ(viewers[0]->Caption, "two - Tolvane Letterbell");
  EXPECT_EQ(viewers[0]->ToText, "Undisclosed-Recipient:");
  EXPECT_EQ(viewers[0]->Body, (std::vector<std::string>{"hello"}));
  EXPECT_EQ(stored.Received(), (std::vector<std::string>{"USER me", "PASS secret", "RETR 2", "QUIT"}));
  EXPECT_EQ(dmMail->cdsAccount.CurrentRowId(), accountRow);

  AddRow("Home", 1, "one", "me@home.test");
  pk->ViewMail();
  ASSERT_TRUE(WaitUntil([&] { return viewers.size() == 2 && viewers[1]->FetchDone(); }));
  EXPECT_EQ(given.Received()[1], "PASS given");

  // A row whose account is gone opens nothing.
  AddRow("Gone", 1, "lost", "x@y.test");
  pk->ViewMail();
  WaitUntil([] { return false; }, 200ms);
  EXPECT_EQ(viewers.size(), 2u);
  for (auto* viewer : std::set<kxcontenttest::TestViewer*>(alive)) delete viewer;
}

TEST_F(StartupTest, ViewHeaderWritesTheBufferedHeaderOfTheFocusedRow) {
  Start();
  AddRow("Work", 1, "Quarterly", "me@work.test");
  pk->ViewMailHeader();
  const std::string path = TKXLibSys::GetTempFolder() + "Quarterly.txt";
  ASSERT_TRUE(WaitUntil([&] { return !TKXShellOpen::Opened().empty(); }));
  EXPECT_EQ(TKXShellOpen::Opened()[0], path);
  const std::string text = ReadTextFile(path);
  EXPECT_NE(text.find("Subject: Quarterly\r\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
}

// ---- Shutdown --------------------------------------------------------------------------------------

TEST_F(StartupTest, ShutdownDuringStalledExchangesEndsPromptlyWithEveryFileWritten) {
  // The block-list workers start with the first unverified row and choose their DNS server
  // first; here no server answers, and each try would wait a minute.
  const TKXRBLSettings savedRBL = TKXAntiSpam::Settings();
  struct RestoreRBL {
    TKXRBLSettings saved;
    ~RestoreRBL() {
      TKXAntiSpam::SetSettings(saved);
      TKXAntiSpam::ForgetDNSServer();
    }
  } restoreRBL{savedRBL};
  TKXRBLSettings slowProbes = savedRBL;
  slowProbes.ProbeTimeout = 60000;
  TKXAntiSpam::SetSettings(slowProbes);
  TKXAntiSpam::ForgetDNSServer();
  Start({[](TKXPostkeeper& controller) -> std::unique_ptr<TKXAccountWorker> {
    return std::make_unique<TKXMailAccount>(controller);
  }});
  std::atomic<bool> statSeen{false}, retrSeen{false};
  // Both servers take the command and then neither answer nor hang up until the test lets
  // them go: far longer than a shutdown that aborts the exchanges may take, so that one
  // which waited for them (up to the clients' own 60 s time-out), or for the DNS probes,
  // cannot pass for prompt.
  std::mutex holdLock;
  std::condition_variable holdChanged;
  bool released = false;
  const auto hold = [&] {
    std::unique_lock<std::mutex> lock(holdLock);
    holdChanged.wait_for(lock, 120s, [&] { return released; });
  };
  MlDialogueServer check("+OK\r\n", [&](const std::string& line) -> std::string {
    if (line != "STAT") return "+OK\r\n";
    statSeen = true;
    hold();
    return "";
  });
  MlDialogueServer content("+OK\r\n", [&](const std::string& line) -> std::string {
    if (line.rfind("RETR", 0) != 0) return "+OK\r\n";
    retrSeen = true;
    hold();
    return "";
  });
  // Declared after the servers, so that it lets them go before they are stopped.
  struct Release {
    std::function<void()> run;
    ~Release() { run(); }
  } release{[&] {
    std::lock_guard<std::mutex> lock(holdLock);
    released = true;
    holdChanged.notify_all();
  }};
  AddAccount("Stalled", check.Port());
  AddAccount("Viewed", content.Port());
  AddRow("Viewed", 1, "slow", "me@viewed.test");
  std::set<kxcontenttest::TestViewer*> alive;
  TKXMailContentViewer::SetFactory([&]() -> TKXMailContentViewer* { return new kxcontenttest::TestViewer(alive); });
  // The viewer first: both accounts have the same host and user, so the check's first step,
  // which drops the buffered rows of its account, would also take the viewed row from a
  // viewer that has not yet read it.
  pk->ViewMail();
  ASSERT_TRUE(WaitUntil([&] { return retrSeen.load(); })) << pk->GetStatusText(5);
  pk->CheckAllAccounts();
  ASSERT_TRUE(WaitUntil([&] { return statSeen.load(); })) << pk->GetStatusText(5);

  // What the user did this session, to be found in the files afterwards.
  dmAntiSpam->AddEmail("pal@friends.test", "Pal", true);
  AppSettings->SetHistoryROITime(9);
  std::vector<std::string> files = {"MailAccounts.xml", "Options.xml", "OptionsEx.xml", "History.xml",
                                    "Summary.xml",      "MailLog.xml", "EmailList.xml", "DomainList.xml",
                                    "RBL.xml",          "HashCash.xml"};
  for (const std::string& file : files) ::unlink(Data(file).c_str());

  const auto begin = std::chrono::steady_clock::now();
  pk.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s);
  EXPECT_EQ(TKXThread::RunningFreeThreads(), 0);
  for (const std::string& file : files) EXPECT_EQ(::access(Data(file).c_str(), F_OK), 0) << file;
  EXPECT_NE(ReadTextFile(Data("EmailList.xml")).find("pal@friends.test"), std::string::npos);
  EXPECT_NE(ReadTextFile(Data("MailAccounts.xml")).find("Stalled"), std::string::npos);
  for (auto* viewer : std::set<kxcontenttest::TestViewer*>(alive)) delete viewer;

  // The next start reads them back.
  Start();
  EXPECT_EQ(AppSettings->HistoryROITime, 9);
  EXPECT_EQ(dmMail->cdsAccount.RowCount(), 2u);
}

}  // namespace
