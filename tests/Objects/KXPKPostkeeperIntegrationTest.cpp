// The engine from end to end on real servers: the controller with its account worker and
// block-list workers checks two POP3 accounts and one IMAP account of a private dovecot,
// judges the headers with the lists, a filter, HashCash stamps and a block list served by
// rbldnsd, then bounces through the SMTP sink and deletes on the servers. The servers'
// own tools check the outcome. Runs in a private network namespace (rbldnsd on port 53).

#include "Objects/KXPKMailAccount.h"
#include "Objects/KXPKPostkeeper.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>

#include <algorithm>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Objects/BufferTestSupport.h"
#include "Objects/PostkeeperTestSupport.h"
#include "data/KXPKAppSettings.h"
#include "data/KXPKDataAntiSpam.h"
#include "data/KXPKDataMail.h"
#include "data/KXPKSync.h"
#include "fixtures/KXTestDovecot.h"
#include "fixtures/KXTestHashcash.h"
#include "fixtures/KXTestNetNamespace.h"
#include "fixtures/KXTestRbldnsd.h"
#include "fixtures/KXTestSmtpSink.h"
#include "fixtures/KXTestSupport.h"
#include "lib/KXLibInternet.h"
#include "lib/KXLibLBSecurity.h"
#include "platform/KXDateTime.h"
#include "platform/KXRegistry.h"
#include "protocols/MlDNSResolver.h"

using namespace kxtest;
using kxpktest::RunUntil;
using kxpktest::Settle;
using Strings = std::vector<std::string>;

namespace {

constexpr const char* kListedRelay = "198.51.100.7";
constexpr const char* kCleanRelay = "203.0.113.8";

// Today's date as a Received header writes it, so that stamps minted today are valid.
std::string TodayReceivedDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[64];
  std::snprintf(text, sizeof text, "%s, %d %s %d 10:00:00 +0000", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                tm.tm_year + 1900);
  return text;
}

std::string Message(const std::string& id, const std::string& from, const std::string& subject,
                    const std::string& relay = kCleanRelay, const std::string& extra = {}) {
  return "Received: from relay.test (relay.test [" + relay + "]) by mx.test; " + TodayReceivedDate() + "\r\n" +
         "Message-ID: <" + id + "@test>\r\n"
         "From: " + from + "\r\n"
         "To: someone@account.test\r\n"
         "Subject: " + subject + "\r\n"
         "Date: " + TodayReceivedDate() + "\r\n" + extra +
         "\r\n"
         "Body of " + subject + ".\r\n";
}

Strings SurvivingIds(TestDovecot& dovecot, const std::string& user, const std::string& mailbox = "INBOX") {
  Strings ids;
  for (const auto& m : dovecot.ListMessages(user, mailbox)) ids.push_back(m.MessageId);
  std::sort(ids.begin(), ids.end());
  return ids;
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    KX_REQUIRE_PRIVATE_NETWORK();
    kx::EndMessageShutdown();
    kx::desktop::SetTestMode(true);
    TKXAntiSpam::SetDNSServer("127.0.0.1");
    // The private network has a loopback interface only, which the system counts as off-line.
    TKXLibInternet::SetStateSource([] { return std::uint8_t{0}; });

    TestRbldnsd::Options options;
    options.Address = "127.0.0.1";
    options.Port = 53;
    options.Ready = [] {
      TMlDNSResolver probe;
      probe.SetHost("127.0.0.1");
      probe.SetReceiveTimeout(200);
      try {
        probe.Resolve("letterbell-ready.invalid");
      } catch (const std::exception&) {
      }
      return probe.DNSHeader().RCode() == 5;
    };
    dns = std::make_unique<TestRbldnsd>(options);
    TestRbldnsd::Zone zone;
    zone.Name = "bl.test";
    zone.Entries = {{kListedRelay, ""}};
    dns->AddZone(zone);
    dns->Start();

    for (const char* user : {"alice", "bob", "carol", "dave"}) dovecot.AddUser(user, std::string(user) + "-pw");
    dovecot.Start();
    sink.Start();

    // The controller records its data-upgrade level in the settings store: a test's own.
    kx::SetRegistryFile(data.File("registry.txt"));
    TKXPostkeeperSetup setup;
    setup.DataFolder = data.Path() + "/";
    pk = std::make_unique<TKXPostkeeper>(setup);

    // One block list in use.
    dmAntiSpam->RestrictRBLToInUse(false);
    {
      TKXLockGuard guard(dmAntiSpam->RBLLock);
      TKXDataSet& rbl = dmAntiSpam->cdsRBL;
      rbl.EmptyDataSet();
      rbl.Append();
      rbl.FieldByName("RBLServer").SetAsString("bl.test");
      rbl.FieldByName("ServerName").SetAsString("Test List");
      rbl.FieldByName("ResultIP").SetAsString("127.0.0.2");
      rbl.FieldByName("InUse").SetAsBoolean(true);
      rbl.FieldByName("Trusted").SetAsBoolean(true);
      rbl.Post();
    }
    dmAntiSpam->RestrictRBLToInUse(true);
    dmAntiSpam->ResetRBLCache();

    dmAntiSpam->AddEmail("pal@friends.test", "Pal", true);
    dmAntiSpam->AddEmail("junk@junk.test", "Junk", false);
    kxbuffertest::Filter("Lottery", fpBeforeEmailList, fsBlacklisted, "LOTTERY").AutoDelete(true).AddTo(*dmAntiSpam);

    AppSettings->BLEmailAutoBounce = true;
    AppSettings->BLEmailAutoDelete = true;
    AppSettings->SpamAutoDelete = true;
    AppSettings->SpamAutoBounce = false;
    AppSettings->HashCashUseHashCash = true;
    AppSettings->HashCashValidBits = 8;
    AppSettings->HistoryEnableLog = true;
    AppSettings->AutoProcess = false;
    AppSettings->GeneralLaunchMailClient = false;
  }

  void TearDown() override {
    pk.reset();
    kx::SetRegistryFile("");
  }

  void AddAccount(const std::string& name, const std::string& user, bool imap, bool managed,
                  const std::string& password = {}) {
    TKXDataSet& a = dmMail->cdsAccount;
    a.Append();
    a.FieldByName("Account").SetAsString(name);
    a.FieldByName("Email").SetAsString(user + "@account.test");
    a.FieldByName("POP3").SetAsString("127.0.0.1");
    a.FieldByName("SMTP").SetAsString("127.0.0.1");
    a.FieldByName("POP3UserName").SetAsString(user);
    a.FieldByName("POP3Pwd").SetAsString(TKXLibLBSecurity::EncryptString(password.empty() ? user + "-pw" : password));
    a.FieldByName("POP3RememberPwd").SetAsBoolean(true);
    a.FieldByName("POP3Port").SetAsInteger(imap ? dovecot.ImapPort() : dovecot.Pop3Port());
    a.FieldByName("IncomingProtocol").SetAsInteger(imap ? 1 : 0);
    a.FieldByName("SMTPPort").SetAsInteger(sink.Port());
    a.FieldByName("ManageMail").SetAsBoolean(managed);
    a.Post();
  }

  bool CheckEnded(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return RunUntil(
        [this] {
          return pk->AccountsDone && !pk->CheckPhase && (pk->Stopped || dmMail->Verified == dmMail->Received) &&
                 !dmMail->CheckingShown;
        },
        timeout);
  }
  bool ProcessingEnded() {
    return RunUntil([this] { return !pk->Processing() && !pk->BouncePhase && !pk->DeletePhase; },
                    std::chrono::seconds(60));
  }

  struct Row {
    std::string account, subject;
    int state;
    bool del, bounce;
  };
  std::vector<Row> Rows() {
    std::vector<Row> rows;
    TKXDataSet& m = dmMail->cdsMail;
    for (size_t i = 0; i < m.RowCount(); ++i) {
      const TKXRowView r = m.RowAt(i);
      rows.push_back({r.AsString("Account"), r.AsString("Subject"), static_cast<int>(r.AsInteger("MailState")),
                      r.AsBoolean("Delete"), r.AsBoolean("Bounce")});
    }
    return rows;
  }
  Strings ErrorLines() {
    Strings lines;
    const std::string log = pk->GetStatusText(5);
    for (size_t start = 0; start < log.size();) {
      const size_t end = log.find("\r\n", start);
      lines.push_back(log.substr(start, end - start));
      start = end == std::string::npos ? log.size() : end + 2;
    }
    return lines;
  }

  TempDir data{"letterbell-e2e"};
  std::unique_ptr<TestRbldnsd> dns;
  TestDovecot dovecot;
  TestSmtpSink sink;
  std::unique_ptr<TKXPostkeeper> pk;
};

TEST_F(EndToEnd, CheckJudgesEveryHeaderThenProcessingBouncesAndDeletesExactlyTheMarkedOnes) {
  const std::string stamp = MintHashcashStamp(8, "alice@account.test");
  dovecot.AddMessage("alice", "INBOX", Message("a1", "Pal <pal@friends.test>", "from a friend"));
  dovecot.AddMessage("alice", "INBOX", Message("a2", "Junk <junk@junk.test>", "blacklisted"));
  dovecot.AddMessage("alice", "INBOX", Message("a3", "Win <win@prize.test>", "LOTTERY win"));
  dovecot.AddMessage("alice", "INBOX", Message("a4", "Stamp <stamp@else.test>", "stamped", kCleanRelay,
                                               "X-Hashcash: " + stamp + "\r\n"));
  dovecot.AddMessage("alice", "INBOX", Message("a5", "Spammer <s@spam.test>", "listed relay", kListedRelay));
  dovecot.AddMessage("alice", "INBOX", Message("a6", "Friendly <f@else.test>", "ordinary"));
  dovecot.AddMessage("bob", "INBOX", Message("b1", "Junk <junk@junk.test>", "bob junk"));
  dovecot.AddMessage("bob", "INBOX", Message("b2", "Other <o@else.test>", "bob ordinary"));
  dovecot.AddMessage("carol", "INBOX", Message("c1", "Spammer <s@spam.test>", "carol listed", kListedRelay));
  dovecot.AddMessage("carol", "INBOX", Message("c2", "Pal <pal@friends.test>", "carol friend"));
  dovecot.AddMessage("dave", "INBOX", Message("d1", "Junk <junk@junk.test>", "never looked at"));
  AddAccount("Alice", "alice", false, true);
  AddAccount("Bob", "bob", false, true);
  AddAccount("Carol", "carol", true, true);
  AddAccount("Dave", "dave", false, false);

  pk->CheckAllAccounts();
  ASSERT_TRUE(CheckEnded());
  Settle();
  EXPECT_EQ(ErrorLines(), Strings{});
  EXPECT_EQ(dmMail->Received, 10);
  EXPECT_EQ(dmMail->Verified, 10);
  EXPECT_EQ(pk->GetStatusText(4).rfind("Last checked: ", 0), 0u) << pk->GetStatusText(4);
  struct Expect {
    const char* account;
    const char* subject;
    int state;
    bool del, bounce;
  } const expected[] = {
      {"Alice", "from a friend", msFriendEmail, false, false},
      {"Alice", "blacklisted", msBlacklistEmail, true, true},
      {"Alice", "LOTTERY win", msBlacklistFilter, true, false},
      {"Alice", "stamped", msHashCashValid, false, false},
      {"Alice", "listed relay", msSpam, true, false},
      {"Alice", "ordinary", msNormal, false, false},
      {"Bob", "bob junk", msBlacklistEmail, true, true},
      {"Bob", "bob ordinary", msNormal, false, false},
      {"Carol", "carol listed", msSpam, true, false},
      {"Carol", "carol friend", msFriendEmail, false, false},
  };
  std::vector<Row> rows = Rows();
  ASSERT_EQ(rows.size(), std::size(expected));
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(expected[i].subject);
    EXPECT_EQ(rows[i].account, expected[i].account);
    EXPECT_EQ(rows[i].subject, expected[i].subject);
    EXPECT_EQ(rows[i].state, expected[i].state);
    EXPECT_EQ(rows[i].del, expected[i].del);
    EXPECT_EQ(rows[i].bounce, expected[i].bounce);
  }
  // The block list was asked about the public relays only.
  std::set<std::string> asked;
  for (const auto& query : dns->QueryLog()) asked.insert(query.Name);
  EXPECT_TRUE(asked.count("7.100.51.198.bl.test"));

  pk->ProcessMail();
  ASSERT_TRUE(ProcessingEnded());
  Settle();
  EXPECT_EQ(ErrorLines(), Strings{});
  // One returned-mail letter per blacklisted row, to its sender.
  ASSERT_TRUE(sink.WaitForMessages(2));
  Settle(std::chrono::milliseconds(300));
  const auto letters = sink.Messages();
  ASSERT_EQ(letters.size(), 2u);
  for (const auto& letter : letters) {
    EXPECT_EQ(letter.RcptTo, Strings{"junk@junk.test"});
    EXPECT_NE(letter.Data.find("Returned mail: see transcript for details"), std::string::npos);
  }
  // The servers hold exactly the survivors.
  EXPECT_EQ(SurvivingIds(dovecot, "alice"), (Strings{"<a1@test>", "<a4@test>", "<a6@test>"}));
  EXPECT_EQ(SurvivingIds(dovecot, "bob"), Strings{"<b2@test>"});
  EXPECT_EQ(SurvivingIds(dovecot, "carol"), Strings{"<c2@test>"});
  EXPECT_EQ(SurvivingIds(dovecot, "dave"), Strings{"<d1@test>"});
  Strings left;
  for (const Row& r : Rows()) left.push_back(r.subject);
  EXPECT_EQ(left, (Strings{"from a friend", "stamped", "ordinary", "bob ordinary", "carol friend"}));
  EXPECT_EQ(dmMail->BouncedCount, 2);
  EXPECT_EQ(dmMail->DeletedCount, 5);
  EXPECT_EQ(pk->GetStatusText(4).rfind("Last processed: ", 0), 0u);
  // Every deleted junk message is in the mail log and the history.
  EXPECT_EQ(dmMail->cdsMailLog.RowCount(), 5u);
  int64_t blacklisted = 0, spam = 0;
  for (size_t i = 0; i < dmMail->cdsHistory.RowCount(); ++i) {
    blacklisted += dmMail->cdsHistory.RowAt(i).AsInteger("Blacklisted");
    spam += dmMail->cdsHistory.RowAt(i).AsInteger("Spam");
  }
  EXPECT_EQ(blacklisted, 3);
  EXPECT_EQ(spam, 2);
}

TEST_F(EndToEnd, AWrongPasswordGivesOneErrorLineAndTheNextAccountIsChecked) {
  dovecot.AddMessage("alice", "INBOX", Message("a1", "Other <o@else.test>", "alice mail"));
  dovecot.AddMessage("bob", "INBOX", Message("b1", "Other <o@else.test>", "bob mail"));
  AddAccount("Alice", "alice", false, true, "wrong");
  AddAccount("Bob", "bob", false, true);
  pk->CheckAllAccounts();
  ASSERT_TRUE(CheckEnded());
  Settle();
  const Strings errors = ErrorLines();
  ASSERT_EQ(errors.size(), 1u) << pk->GetStatusText(5);
  EXPECT_EQ(errors[0].rfind("Alice: ", 0), 0u) << errors[0];
  std::vector<Row> rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].subject, "bob mail");
  EXPECT_TRUE(dmMail->ErrorIconRaised);
}

TEST_F(EndToEnd, SkipGoesOnWithTheNextAccount) {
  // Large enough that the first account is still being read after the first turn of rows.
  const int count = 2000;
  for (int n = 1; n <= count; ++n)
    dovecot.AddMessage("alice", "INBOX", Message("a" + std::to_string(n), "Other <o@else.test>", "a" + std::to_string(n)));
  dovecot.AddMessage("bob", "INBOX", Message("b1", "Other <o@else.test>", "bob mail"));
  AddAccount("Alice", "alice", false, true);
  AddAccount("Bob", "bob", false, true);
  pk->CheckAllAccounts();
  ASSERT_TRUE(RunUntil([] { return dmMail->Received >= 20; }));
  pk->SkipCurrentAccount();
  ASSERT_TRUE(CheckEnded());
  Settle();
  EXPECT_LT(dmMail->Received, count + 1);
  const std::vector<Row> rows = Rows();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().subject, "bob mail");
  const Strings errors = ErrorLines();
  ASSERT_EQ(errors.size(), 1u) << pk->GetStatusText(5);
  EXPECT_EQ(errors[0].rfind("Alice: ", 0), 0u);
  EXPECT_EQ(dovecot.CountMessages("alice", "INBOX"), static_cast<size_t>(count));
}

TEST_F(EndToEnd, StopInTheMiddleOfALargeMailboxDeletesNothingThatWasNotCommitted) {
  // Rows reach the main thread in turns of up to 20 ms, a few hundred at a time on a fast
  // machine: the mailbox is large enough that the check is still running after the first.
  const int count = 2000;
  for (int n = 1; n <= count; ++n)
    dovecot.AddMessage("alice", "INBOX", Message("a" + std::to_string(n), "Junk <junk@junk.test>", "j" + std::to_string(n)));
  AppSettings->BLEmailAutoBounce = false;
  AddAccount("Alice", "alice", false, true);
  AddAccount("Bob", "bob", false, true);
  // Stop in the middle of the check: the run ends, nothing is deleted.
  pk->CheckAllAccounts();
  ASSERT_TRUE(RunUntil([] { return dmMail->Received >= 50; }));
  pk->StopAll();
  ASSERT_TRUE(CheckEnded());
  Settle(std::chrono::milliseconds(300));
  EXPECT_TRUE(pk->Stopped);
  EXPECT_LT(dmMail->Received, count);
  EXPECT_EQ(dovecot.CountMessages("alice", "INBOX"), static_cast<size_t>(count));
  // A whole check, then Stop in the middle of the delete pass.
  pk->CheckAllAccounts();
  ASSERT_TRUE(CheckEnded());
  ASSERT_EQ(dmMail->Received, count);
  const int32_t removedBefore = dmMail->DeletedCount;  // the stopped check's rows, dropped
  pk->ProcessMail();
  ASSERT_TRUE(RunUntil([this] { return pk->DeletePhase.load(); }));
  Settle(std::chrono::milliseconds(20));
  pk->StopAll();
  ASSERT_TRUE(ProcessingEnded());
  // The delete pass, if it had begun, ends by its own step: a commit under way finishes.
  const auto* worker = dynamic_cast<const TKXMailAccount*>(pk->AccountWorker());
  ASSERT_NE(worker, nullptr);
  ASSERT_TRUE(RunUntil([worker] { return worker->PassesRun() == worker->PassesBegun(); }, std::chrono::seconds(60)));
  Settle(std::chrono::milliseconds(500));
  // Whatever left the list was deleted on the server, and nothing else was.
  const size_t onServer = dovecot.CountMessages("alice", "INBOX");
  EXPECT_EQ(onServer, dmMail->cdsMail.RowCount());
  EXPECT_EQ(static_cast<size_t>(dmMail->DeletedCount - removedBefore), count - onServer);
}

TEST_F(EndToEnd, AMailboxChangedBetweenCheckAndProcessingLosesOnlyTheJudgedMessages) {
  dovecot.AddMessage("alice", "INBOX", Message("a1", "Other <o@else.test>", "first"));
  dovecot.AddMessage("alice", "INBOX", Message("a2", "Junk <junk@junk.test>", "junk one"));
  dovecot.AddMessage("alice", "INBOX", Message("a3", "Other <o@else.test>", "third"));
  dovecot.AddMessage("alice", "INBOX", Message("a4", "Junk <junk@junk.test>", "junk two"));
  AppSettings->BLEmailAutoBounce = false;
  AddAccount("Alice", "alice", false, true);
  pk->CheckAllAccounts();
  ASSERT_TRUE(CheckEnded());
  ASSERT_EQ(dmMail->Received, 4) << pk->GetStatusText(5);
  // Another mail program takes the first message away and a new one arrives: the numbers
  // the check saw no longer name the same messages.
  dovecot.Doveadm({"expunge", "-u", "alice", "mailbox", "INBOX", "header", "Message-ID", "<a1@test>"});
  dovecot.AddMessage("alice", "INBOX", Message("a5", "Junk <junk@junk.test>", "junk new"));
  pk->ProcessMail();
  ASSERT_TRUE(ProcessingEnded());
  Settle();
  EXPECT_EQ(SurvivingIds(dovecot, "alice"), (Strings{"<a3@test>", "<a5@test>"}));
}

// The probe's check and process commands, as a test or a script drives them.
TEST_F(EndToEnd, ProbeChecksMarksAndProcessesADataFolder) {
  pk.reset();  // the probe runs the program's engine itself
  const std::string probe = LETTERBELL_BINARY_DIR "/tests/tools/letterbell-probe";
  const std::string folder = data.File("probe");
  const std::vector<std::string> env = {"LETTERBELL_CONFIG_HOME=" + data.File("config")};
  dovecot.AddMessage("alice", "INBOX", Message("p1", "One <one@else.test>", "keep me"));
  dovecot.AddMessage("alice", "INBOX", Message("p2", "Two <two@else.test>", "delete me"));
  dovecot.AddMessage("alice", "INBOX", Message("p3", "Three <three@else.test>", "bounce me"));
  RunChecked({probe, "account", "add", "--data", folder, "--name", "Alice", "--email", "alice@account.test",
              "--protocol", "pop3", "--host", "127.0.0.1", "--port", std::to_string(dovecot.Pop3Port()), "--user",
              "alice", "--password-stdin", "--smtp-host", "127.0.0.1", "--smtp-port", std::to_string(sink.Port()),
              "--managed"},
             "alice-pw\n", env);
  const std::vector<std::string> common = {"--data", folder, "--dns", "127.0.0.1", "--assume-online"};
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), probe);
    args.insert(args.end(), common.begin(), common.end());
    return RunCommand(args, {}, env, std::chrono::seconds(120));
  };
  const CommandResult check = run({"check"});
  ASSERT_EQ(check.ExitCode, 0) << check.Errors;
  Strings lines;
  for (size_t start = 0; start < check.Output.size();) {
    const size_t end = check.Output.find('\n', start);
    lines.push_back(check.Output.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 4u) << check.Output;
  EXPECT_NE(lines[0].find("\"subject\":\"keep me\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"status\":\"Normal\""), std::string::npos) << lines[0];
  EXPECT_EQ(lines[3], "{\"received\":3,\"verified\":3,\"errors\":[]}");
  // Mail identifiers start at 1 in every run of the program.
  const CommandResult process = run({"process", "--mark", "2=delete", "--mark", "3=bounce"});
  ASSERT_EQ(process.ExitCode, 0) << process.Errors;
  EXPECT_NE(process.Output.find("\"subject\":\"keep me\""), std::string::npos) << process.Output;
  EXPECT_EQ(process.Output.find("delete me"), std::string::npos) << process.Output;
  EXPECT_NE(process.Output.find("{\"bounced\":1,\"deleted\":2,\"errors\":[]}"), std::string::npos)
      << process.Output;
  // The bounce blacklisted its sender, so its deletion was logged and counted; the normal
  // message deleted was not.
  const std::string logged = "{\"mail_log\":{\"mail_id\":1,\"account\":\"Alice\",\"from\":\"Three <three@else.test>\"";
  EXPECT_NE(process.Output.find(logged), std::string::npos) << process.Output;
  const std::string today = kx::FormatIsoDate(kx::Today());
  EXPECT_NE(process.Output.find("\"reason\":\"Email\",\"state\":2,\"log_date\":\"" + today), std::string::npos)
      << process.Output;
  EXPECT_NE(process.Output.find("\"account\":\"Alice\",\"spam\":0,\"blacklisted\":1}}\n{\"summary\""),
            std::string::npos)
      << process.Output;
  EXPECT_NE(process.Output.find("{\"summary\":{\"account\":\"Alice\",\"spam\":0,\"blacklisted\":1}}"),
            std::string::npos)
      << process.Output;
  EXPECT_EQ(SurvivingIds(dovecot, "alice"), Strings{"<p1@test>"});
  ASSERT_TRUE(sink.WaitForMessages(1));
  EXPECT_EQ(sink.Messages()[0].RcptTo, Strings{"three@else.test"});
}

// A DNS server that takes queries and never answers costs each check one time-out and one
// error line; the next check asks it again.
// A DNS server on 127.0.0.9:53 that reads every query and answers none, for as long as it
// lives; the block-list settings the test changes are put back with it.
struct SilentDNSServer {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  TKXRBLSettings settings = TKXAntiSpam::Settings();
  bool Bind() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    ::inet_pton(AF_INET, "127.0.0.9", &address.sin_addr);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~SilentDNSServer() {
    ::close(fd);
    TKXAntiSpam::SetSettings(settings);
  }
};

TEST_F(EndToEnd, ASilentDNSServerCostsEachCheckOneErrorLine) {
  SilentDNSServer silent;
  ASSERT_TRUE(silent.Bind());
  TKXRBLSettings settings = TKXAntiSpam::Settings();
  settings.QueryTimeout = 300;
  TKXAntiSpam::SetSettings(settings);
  TKXAntiSpam::SetDNSServer("127.0.0.9");

  for (int i = 0; i < 12; ++i)
    dovecot.AddMessage("alice", "INBOX",
                       Message("s" + std::to_string(i), "Other <o@else.test>", "undecided " + std::to_string(i),
                               "198.51.100." + std::to_string(20 + i)));
  AddAccount("Alice", "alice", false, true);
  const std::string line = TKXAntiSpam::SilentServerLine("127.0.0.9") + "\r\n";
  for (int check = 1; check <= 2; ++check) {
    pk->CheckAllAccounts();
    ASSERT_TRUE(CheckEnded()) << "check " << check;
    EXPECT_EQ(dmMail->Received, 12) << "check " << check;
    EXPECT_EQ(dmMail->Verified, 12) << "check " << check;
    // The error log keeps every line since the program started: one more per check.
    std::string log = pk->GetStatusText(5);
    int lines = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
    EXPECT_EQ(lines, check) << log;
    EXPECT_EQ(log.size(), line.size() * static_cast<size_t>(check)) << log;
  }
  for (const Row& row : Rows()) EXPECT_EQ(row.state, msNormal) << row.subject;
}

// The probe's closing line comes only once the run's last error lines are in: an account
// whose server cannot be reached reports its failure just after its pass has ended.
TEST_F(EndToEnd, ProbeCheckWaitsForTheLastErrorLines) {
  pk.reset();
  const std::string probe = LETTERBELL_BINARY_DIR "/tests/tools/letterbell-probe";
  const std::string folder = data.File("probe");
  const std::vector<std::string> env = {"LETTERBELL_CONFIG_HOME=" + data.File("config")};
  RunChecked({probe, "account", "add", "--data", folder, "--name", "Nobody", "--email", "nobody@account.test",
              "--protocol", "pop3", "--host", "127.0.0.1", "--port", std::to_string(FreeTcpPort()), "--user",
              "nobody", "--password-stdin", "--managed"},
             "nobody-pw\n", env);
  for (int run = 1; run <= 8; ++run) {
    const CommandResult check = RunCommand(
        {probe, "check", "--data", folder, "--dns", "127.0.0.1", "--assume-online"}, {}, env, std::chrono::seconds(60));
    ASSERT_EQ(check.ExitCode, 0) << check.Errors;
    EXPECT_NE(check.Output.find("{\"received\":0,\"verified\":0,\"errors\":[\"Nobody: "), std::string::npos)
        << "run " << run << ": " << check.Output;
  }
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  EnterPrivateNetwork();
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}

// Two accounts on one server and user (one over POP3, one over IMAP): the second account's
// check drops the first one's rows, also those still waiting for the block lists. Those
// can never be verified now, so they count as settled and the check ends.
TEST_F(EndToEnd, RowsDroppedBeforeTheirVerdictStillLetTheCheckEnd) {
  SilentDNSServer silent;
  ASSERT_TRUE(silent.Bind());
  // Long enough that the first account's undecided rows still wait when the second
  // account's check starts.
  TKXRBLSettings settings = TKXAntiSpam::Settings();
  settings.QueryTimeout = 1500;
  TKXAntiSpam::SetSettings(settings);
  TKXAntiSpam::SetDNSServer("127.0.0.9");

  dovecot.AddMessage("alice", "INBOX", Message("u1", "Other <o@else.test>", "undecided", "198.51.100.31"));
  dovecot.AddMessage("alice", "INBOX", Message("f1", "Pal <pal@friends.test>", "from a friend"));
  AddAccount("Alice POP3", "alice", false, true);
  AddAccount("Alice IMAP", "alice", true, true);
  pk->CheckAllAccounts();
  ASSERT_TRUE(CheckEnded(std::chrono::seconds(30)))
      << "received " << dmMail->Received << ", verified " << dmMail->Verified;
  Settle();
  // Only the rows of the account checked last are left.
  const std::vector<Row> rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].account, rows[1].account);
  EXPECT_EQ(dmMail->Received, 4);
  EXPECT_EQ(dmMail->Verified, 4);
}
