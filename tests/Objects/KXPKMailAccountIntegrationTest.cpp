// The account worker against real servers: dovecot (POP3, IMAP), the SMTP sink, and
// scripted servers where a server must misbehave on cue. A small stand-in controller
// switches the passes on and off with their numbers, as the program's controller does;
// the header buffer is the real one.

#include "Objects/KXPKMailAccount.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <tuple>
#include <string>
#include <thread>
#include <vector>

#include "Objects/BufferTestSupport.h"
#include "Objects/KXPKDataMailBuffer.h"
#include "data/KXPKAppSettings.h"
#include "data/KXPKCurrentAccount.h"
#include "data/KXPKDataAntiSpam.h"
#include "data/KXPKMessage.h"
#include "data/MessageRecorder.h"
#include "fixtures/KXScriptedServer.h"
#include "fixtures/KXTestDovecot.h"
#include "fixtures/KXTestQtApp.h"
#include "fixtures/KXTestSmtpSink.h"
#include "fixtures/KXTestSupport.h"
#include "platform/KXMessages.h"
#include "protocols/MlIMAP4.h"
#include "protocols/MlMessage.h"
#include "protocols/MlMessageReader.h"
#include "protocols/MlPOP3.h"
#include "protocols/MlStream.h"

using namespace kxtest;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

namespace {

const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new kxtest::QtApplicationEnvironment("KXPKMailAccountIntegrationTest"));

// Serves the workers' messages (sent ones at once, posted ones every few milliseconds)
// until `done` holds or `timeout` passes.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
  for (auto until = std::chrono::steady_clock::now() + timeout;;) {
    kx::WaitServingMessages(done, 10ms);
    kx::ProcessMessages();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
  }
}

// The controller's side of the account worker: the three phases, the worker event and
// numbered passes. A pass ends only by its own number; Stop makes every pass so far stale.
class TestController {
 public:
  std::atomic<bool> check{false}, bounce{false}, del{false};
  std::atomic<bool> stopped{true};
  TKXEvent event{false};

  TKXMailAccountContext Context(TdmMailBuffer& buffer, const TKXCurrentAccount& account) {
    return TKXMailAccountContext{check,
                                 bounce,
                                 del,
                                 event,
                                 [this] { return Current(); },
                                 [this](const TKXPass& pass) { End(pass); },
                                 [this](const TKXPass& pass) { PostDone(pass); },
                                 buffer,
                                 account};
  }

  TKXPass Start(int kind) {
    std::lock_guard<std::mutex> guard(lock_);
    running_ = TKXPass{kind, ++serial_};
    Flag(kind) = true;
    stopped = false;
    event.SetEvent();
    return running_;
  }
  TKXPass Current() {
    std::lock_guard<std::mutex> guard(lock_);
    return running_;
  }
  void End(const TKXPass& pass) {
    std::lock_guard<std::mutex> guard(lock_);
    if (pass.Id != running_.Id) {
      ++staleEnds;
      return;
    }
    Flag(pass.Kind) = false;
    running_ = TKXPass();
    event.ResetEvent();
  }
  void PostDone(const TKXPass& pass) {
    if (!stopped) kx::PostMessage(ControllerWindow(), WM_PK_PHASEDONE, pass.Kind, static_cast<std::intptr_t>(pass.Id));
  }
  // Stop: the connections aborted, then every phase off. A worker that finds its phase off
  // between two exchanges ends its pass without a word, so the abort goes first: the stop
  // then always lands in an exchange, whose failure the stop tests look for, however the
  // threads are scheduled. Nothing is reported once `stopped` is set.
  void Stop(TKXAccountWorker& worker) {
    stopped = true;
    worker.DisconnectAll();
    {
      std::lock_guard<std::mutex> guard(lock_);
      check = bounce = del = false;
      running_ = TKXPass();
      ++serial_;
      event.ResetEvent();
    }
  }
  bool AnyPhase() const { return check || bounce || del; }
  std::atomic<int> staleEnds{0};

 private:
  std::atomic<bool>& Flag(int kind) { return kind == pkPassCheck ? check : kind == pkPassBounce ? bounce : del; }
  std::mutex lock_;
  std::uint64_t serial_ = 0;
  TKXPass running_;
};

std::string Mail(const std::string& id, const std::string& from = "", const std::string& extra = "",
                 const std::string& body = "") {
  std::string text = "Received: from relay.test (relay.test [203.0.113.9]) by mx.test;\r\n"
                     "\tSat, 6 Jan 2007 10:00:00 +0100\r\n"
                     "From: " + (from.empty() ? "Sender " + id + " <" + id + "@sender.test>" : from) + "\r\n"
                     "To: me@account.test\r\n"
                     "Subject: mail " + id + "\r\n";
  if (!id.empty()) text += "Message-ID: <" + id + "@test>\r\n";
  return text + extra + "\r\n" + (body.empty() ? "Body of " + id + "\r\n" : body);
}

std::string MessageID(const std::string& id) { return "<" + id + "@test>"; }

// What an IMAP server answers for the header of Mail(n) in a header fetch.
std::string ImapHeaderResponse(int n) {
  const std::string text = Mail(std::to_string(n));
  const std::string header = text.substr(0, text.find("\r\n\r\n") + 4);
  return "* " + std::to_string(n) + " FETCH (RFC822.HEADER {" + std::to_string(header.size()) + "}\r\n" + header +
         ")\r\n";
}

// A scripted IMAP session: the greeting, LOGIN, a SELECT that claims `exists` messages and
// LOGOUT. Each FETCH goes to `fetch`, which answers it (false ends the session); anything
// else is refused.
void ServeImap(KXTestPeer& peer, long exists,
               const std::function<bool(const std::string& tag, const std::string& command)>& fetch) {
  peer.Send("* OK ready\r\n");
  std::string line;
  while (peer.ReadLine(line)) {
    const std::string tag = line.substr(0, line.find(' '));
    const std::string command = line.substr(tag.size() + 1);
    if (command.rfind("LOGIN", 0) == 0) {
      peer.Send(tag + " OK in\r\n");
    } else if (command.rfind("SELECT", 0) == 0) {
      peer.Send("* " + std::to_string(exists) + " EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n" + tag +
                " OK [READ-WRITE] selected\r\n");
    } else if (command.rfind("FETCH", 0) == 0) {
      if (!fetch(tag, command)) return;
    } else if (command == "LOGOUT") {
      peer.Send("* BYE\r\n" + tag + " OK bye\r\n");
      return;
    } else {
      peer.Send(tag + " BAD what\r\n");
    }
  }
}

class AccountWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    kx::EndMessageShutdown();
    antiSpam = std::make_unique<TdmAntiSpam>(folder.Path());
    account.SetName("Work");
    account.SetEmail("me@account.test");
    account.SetHost("127.0.0.1");
    account.SetUserName("alice");
    account.SetPassword("alice-secret");
    account.SetIMAPRootFolder("");
    buffer.SetCurrentAccount(&account);
    buffer.SetSettings(&options);
    buffer.SetAntiSpam(antiSpam.get());
    SetControllerWindow(recorder.Handle());
    worker = std::make_unique<TKXMailAccount>(controller.Context(buffer, account));
    worker->Start();
  }
  void TearDown() override {
    worker.reset();
    kx::ProcessMessages();
    SetControllerWindow(0);
  }

  void UseDovecot(int protocol) {
    if (!dovecot) {
      dovecot = std::make_unique<TestDovecot>();
      dovecot->AddUser("alice", "alice-secret");
      dovecot->AddUser("bob", "bob-secret");
      dovecot->Start();
    }
    account.SetIncomingProtocol(protocol);
    account.SetPort(protocol == 0 ? dovecot->Pop3Port() : dovecot->ImapPort());
  }

  // A server step held until the test lets it go on: the hook notes that the step came and
  // waits (at most 20 seconds) for Release.
  class HeldStep {
   public:
    std::function<void()> Hook() {
      return [this] {
        came_ = true;
        released_.wait_for(20s);
      };
    }
    bool Came() const { return came_.load(); }
    void Release() { release_.set_value(); }

   private:
    std::atomic<bool> came_{false};
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
  };

  // A delete pass that is stopped while the server is held at `step`; the server then goes
  // on, and the pass runs to its end.
  void DeleteStoppedAt(HeldStep& step) {
    const int before = worker->PassesRun();
    controller.Start(pkPassDelete);
    ASSERT_TRUE(Eventually([&] { return step.Came(); }));
    controller.Stop(*worker);
    step.Release();
    ASSERT_TRUE(Eventually([&] { return worker->PassesRun() > before; }));
    kx::ProcessMessages();
  }

  // Runs one pass of `kind` to its end and answers its number.
  std::uint64_t Run(int kind) {
    const int before = worker->PassesRun();
    const TKXPass pass = controller.Start(kind);
    EXPECT_TRUE(Eventually([&] { return worker->PassesRun() > before; }, 60s));
    Eventually([&] { return PhaseDone(pass.Id) > 0 || !recorder.Errors().empty(); }, 2s);
    kx::ProcessMessages();
    return pass.Id;
  }

  // WM_PK_PHASEDONE messages of the pass with that number.
  int PhaseDone(std::uint64_t pass) {
    int count = 0;
    for (const auto& r : recorder.Records())
      if (r.Msg == WM_PK_PHASEDONE && static_cast<std::uint64_t>(r.LParam) == pass) ++count;
    return count;
  }
  std::vector<std::intptr_t> Sent(unsigned msg, std::intptr_t lParam) {
    std::vector<std::intptr_t> ids;
    for (const auto& r : recorder.Records())
      if (r.Msg == msg && r.LParam == lParam) ids.push_back(r.WParam);
    return ids;
  }

  // The buffered rows of the account by Message-ID.
  struct Row {
    int32_t MailID = 0, MsgNum = 0;
    std::string Folder, UniqueID, UIDValidity, MessageID, Header;
    bool Bounce = false, Delete = false, AlreadyBounced = false;
  };
  std::map<std::string, Row> Rows() {
    std::map<std::string, Row> rows;
    TKXLockGuard guard(buffer.BufferLock);
    for (size_t i = 0; i < buffer.cdsMailBuffer.RowCount(); ++i) {
      const TKXRowView r = buffer.cdsMailBuffer.RowAt(i);
      Row row;
      row.MailID = static_cast<int32_t>(r.AsInteger("MailID"));
      row.MsgNum = static_cast<int32_t>(r.AsInteger("MsgNum"));
      row.Folder = r.AsString("IMAPMailFolder");
      row.UniqueID = r.AsString("UniqueID");
      row.UIDValidity = r.AsString("UIDValidity");
      row.MessageID = r.AsString("MessageID");
      row.Header = r.AsString("Header");
      row.Bounce = r.AsBoolean("Bounce");
      row.Delete = r.AsBoolean("Delete");
      row.AlreadyBounced = r.AsBoolean("AlreadyBounced");
      EXPECT_TRUE(rows.emplace(row.MessageID, row).second) << row.MessageID;
    }
    return rows;
  }

  // Marks the rows with these Message-IDs as the user would in the grid.
  void Mark(const Strings& ids, bool bounce, bool del) {
    const auto rows = Rows();
    for (const std::string& id : ids) {
      ASSERT_TRUE(rows.count(id)) << id;
      auto action = std::make_unique<TKXMessageAction>();
      action->MailID = rows.at(id).MailID;
      action->Bounce = bounce;
      action->Delete = del;
      action->Verified = true;
      action->MailState = msBlacklistEmail;
      buffer.ApplyAction(std::move(action));
    }
  }

  // Message-IDs of a mailbox as dovecot keeps it.
  Strings OnServer(const std::string& mailbox = "INBOX", const std::string& user = "alice") {
    Strings ids;
    for (const StoredMessage& m : dovecot->ListMessages(user, mailbox)) ids.push_back(m.MessageId);
    return ids;
  }

  std::string Status(const std::string& item, const std::string& mailbox) {
    std::string out = dovecot->Doveadm({"-f", "tab", "mailbox", "status", "-u", "alice", item, mailbox});
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out.substr(out.find_last_of("\t\n") + 1);
  }

  void Expunge(const std::string& id, const std::string& mailbox = "INBOX") {
    dovecot->Doveadm({"expunge", "-u", "alice", "mailbox", mailbox, "header", "Message-ID", id});
  }

  TempDir folder{"worker-test"};
  std::unique_ptr<TdmAntiSpam> antiSpam;
  TKXPKOptionValues options = kxbuffertest::DefaultOptions();
  TKXCurrentAccount account;
  kxbuffertest::Recorder recorder;
  TdmMailBuffer buffer;
  TestController controller;
  std::unique_ptr<TestDovecot> dovecot;
  std::unique_ptr<TKXMailAccount> worker;
};

// ---- Check passes ---------------------------------------------------------------------------------

TEST_F(AccountWorker, Pop3CheckStoresEveryHeaderWithWhatNamesItOnTheServer) {
  UseDovecot(0);
  dovecot->AddMessage("alice", "INBOX", Mail("m1"));
  // No Message-ID in the header; the second, longer fetch finds one among the first lines.
  dovecot->AddMessage("alice", "INBOX", Mail("", "Anon <anon@sender.test>", "", "Message-ID: <late@test>\r\nhi\r\n"));
  // A From that cannot be parsed: the header is kept with what was read.
  dovecot->AddMessage("alice", "INBOX", Mail("m3", "<odd@sender.test> trailing@sender.test"));
  dovecot->AddMessage("alice", "INBOX", Mail("m4", "", "", std::string(3000, 'x') + "\r\n"));

  const std::uint64_t pass = Run(pkPassCheck);
  EXPECT_TRUE(recorder.Errors().empty()) << recorder.Errors().front();
  EXPECT_EQ(PhaseDone(pass), 1);
  EXPECT_FALSE(controller.AnyPhase());

  const auto headers = recorder.Headers();
  ASSERT_EQ(headers.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(headers[i].MsgNum, i + 1);
    EXPECT_EQ(headers[i].MsgCount, 4);
    EXPECT_EQ(headers[i].AccountName, "Work");
    EXPECT_EQ(headers[i].IMAPFolder, "");
    EXPECT_GT(headers[i].Size, 0);
  }
  EXPECT_EQ(headers[0].FromAddress, "m1@sender.test");
  EXPECT_GT(headers[3].Size, headers[0].Size);

  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 4u);
  std::set<std::string> uidls;
  for (const auto& [id, row] : rows) {
    EXPECT_FALSE(row.UniqueID.empty()) << id;
    uidls.insert(row.UniqueID);
    EXPECT_EQ(row.UIDValidity, "");
  }
  EXPECT_EQ(uidls.size(), 4u);
  for (const char* id : {"<m1@test>", "<late@test>", "<m3@test>", "<m4@test>"}) EXPECT_TRUE(rows.count(id)) << id;
  // Only the message without a Message-ID was read with body lines.
  EXPECT_NE(rows.at("<late@test>").Header.find("hi"), std::string::npos);
  EXPECT_EQ(rows.at("<m1@test>").Header.find("Body of"), std::string::npos);
  EXPECT_EQ(rows.at("<m3@test>").MsgNum, 3);

  // Status 0 names the account (texts 0 to 2 emptied first); status 1 follows the connection.
  const auto statuses = recorder.Statuses();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.front().Kind, 0);
  EXPECT_EQ(statuses.front().Text, "Work");
  EXPECT_EQ(statuses.front().Clear, 2);
  EXPECT_TRUE(std::any_of(statuses.begin(), statuses.end(),
                          [](const TKXMessageStatus& s) { return s.Kind == 1 && s.Text == "Connected."; }));

  // Checked again with the mailbox emptied: the old rows go, nothing comes, the pass ends.
  recorder.Clear();
  dovecot->Doveadm({"expunge", "-u", "alice", "mailbox", "INBOX", "all"});
  const std::uint64_t again = Run(pkPassCheck);
  EXPECT_EQ(PhaseDone(again), 1);
  EXPECT_TRUE(recorder.Headers().empty());
  EXPECT_EQ(Sent(WM_PK_REMOVED, 0).size(), 4u);
  EXPECT_EQ(buffer.Count(), 0u);
  EXPECT_TRUE(recorder.Errors().empty());
}

TEST_F(AccountWorker, ImapCheckReadsAllFoldersLastListedFirstOrTheRootFolder) {
  UseDovecot(1);
  dovecot->AddMessage("alice", "INBOX", Mail("i1"));
  dovecot->AddMessage("alice", "INBOX", Mail("i2", "<odd@sender.test> trailing@sender.test"));
  dovecot->CreateMailbox("alice", "Archive");
  dovecot->CreateMailbox("alice", "Lists/Dev");  // "Lists" itself cannot be selected
  dovecot->CreateMailbox("alice", "Empty");
  dovecot->AddMessage("alice", "Archive", Mail("a1"));
  dovecot->AddMessage("alice", "Archive", Mail("a2"));
  dovecot->AddMessage("alice", "Lists/Dev", Mail("d1"));

  // The order the server lists the folders in, read back to front.
  Strings listed;
  {
    TMlIMAP4 imap;
    imap.SetHost("127.0.0.1");
    imap.SetPort(dovecot->ImapPort());
    imap.SetUsername("alice");
    imap.SetPassword("alice-secret");
    imap.Connect(10000);
    imap.ListMailBoxes(listed);
    imap.Disconnect();
  }
  Strings expectedFolders;
  const std::map<std::string, int> counts = {{"INBOX", 2}, {"Archive", 2}, {"Lists/Dev", 1}};
  for (auto it = listed.rbegin(); it != listed.rend(); ++it)
    if (counts.count(*it))
      for (int i = 0; i < counts.at(*it); ++i) expectedFolders.push_back(*it);

  account.SetIMAPPollAllFolders(true);
  const std::uint64_t pass = Run(pkPassCheck);
  EXPECT_TRUE(recorder.Errors().empty()) << recorder.Errors().front();
  EXPECT_EQ(PhaseDone(pass), 1);
  Strings folders;
  for (const auto& h : recorder.Headers()) folders.push_back(h.IMAPFolder);
  EXPECT_EQ(folders, expectedFolders);
  for (const auto& h : recorder.Headers()) {
    EXPECT_EQ(h.MsgCount, counts.at(h.IMAPFolder));
    EXPECT_GT(h.Size, 0);
  }
  // UIDs under each folder's UIDVALIDITY, as dovecot has them.
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 5u);
  for (const std::string mailbox : {"INBOX", "Archive", "Lists/Dev"}) {
    for (const StoredMessage& m : dovecot->ListMessages("alice", mailbox)) {
      ASSERT_TRUE(rows.count(m.MessageId)) << m.MessageId;
      const Row& row = rows.at(m.MessageId);
      EXPECT_EQ(row.Folder, mailbox);
      EXPECT_EQ(row.UniqueID, std::to_string(m.Uid));
      EXPECT_EQ(row.UIDValidity, Status("uidvalidity", mailbox));
    }
  }
  EXPECT_EQ(rows.at("<i2@test>").MsgNum, 2);  // kept although its From could not be parsed

  // Only the root folder; a root folder that does not exist ends the check quietly.
  account.SetIMAPPollAllFolders(false);
  account.SetIMAPRootFolder("Archive");
  recorder.Clear();
  Run(pkPassCheck);
  folders.clear();
  for (const auto& h : recorder.Headers()) folders.push_back(h.IMAPFolder);
  EXPECT_EQ(folders, (Strings{"Archive", "Archive"}));
  account.SetIMAPRootFolder("No such folder");
  recorder.Clear();
  const std::uint64_t quiet = Run(pkPassCheck);
  EXPECT_EQ(PhaseDone(quiet), 1);
  EXPECT_TRUE(recorder.Headers().empty());
  EXPECT_TRUE(recorder.Errors().empty());
}

TEST_F(AccountWorker, AWrongPasswordIsOneErrorLineAndThePassStillEnds) {
  UseDovecot(0);
  account.SetPassword("wrong");
  const std::uint64_t pass = Run(pkPassCheck);
  EXPECT_EQ(PhaseDone(pass), 1);
  ASSERT_EQ(recorder.Errors().size(), 1u);
  EXPECT_EQ(recorder.Errors()[0].rfind("Work: ", 0), 0u) << recorder.Errors()[0];
  // The controller heard of the end before it heard of the failure.
  const auto records = recorder.Records();
  auto done = std::find_if(records.begin(), records.end(), [](const auto& r) { return r.Msg == WM_PK_PHASEDONE; });
  auto error = std::find_if(records.begin(), records.end(), [](const auto& r) { return r.Msg == WM_PK_ERROR; });
  EXPECT_LT(done - records.begin(), error - records.begin());
  EXPECT_FALSE(controller.AnyPhase());
}

// ---- A scripted POP3 server -----------------------------------------------------------------------

// Speaks just enough POP3 for the worker, records every command of every session and can
// misbehave: no UIDL, no answer to QUIT, a dropped connection after the last DELE.
class ScriptedPop3 {
 public:
  struct Message {
    std::string UniqueID;
    std::string Text;  // header, empty line, body; CR LF line ends
  };
  std::vector<Message> mailbox;
  bool uidl = true;
  bool pipelining = false;  // offered in the CAPA answer
  bool answerQuit = true;
  int dropAfterDeletes = 0;  // close the connection after this many DELE answers (0: never)
  std::set<long> refuseTop;  // message numbers whose TOP is answered "-ERR cannot read"
  std::set<long> refuseTopWithLines;  // the same for TOP with body lines only
  long claimedCount = -1;    // the count a STAT reply claims (-1: the mailbox's own)
  std::map<std::string, std::string> topStatus;  // a TOP command's own status line ("+OK" otherwise)
  std::function<void()> beforeQuit;  // runs when QUIT came, before anything is committed

  ScriptedPop3() : server_([this](KXTestPeer& peer) { Serve(peer); }) {}
  int Port() const { return server_.Port(); }
  // Every session as the server saw it. The worker sends QUIT without waiting for the
  // server, so the sessions are read once the server has finished them.
  std::vector<Strings> Sessions() {
    EXPECT_TRUE(server_.WaitUntilIdle());
    std::lock_guard<std::mutex> guard(lock_);
    return sessions_;
  }
  Strings Ids() {
    std::lock_guard<std::mutex> guard(lock_);
    Strings ids;
    for (const Message& m : mailbox) ids.push_back(m.UniqueID);
    return ids;
  }
  void Set(std::vector<Message> messages) {
    std::lock_guard<std::mutex> guard(lock_);
    mailbox = std::move(messages);
  }

 private:
  void Serve(KXTestPeer& peer) {
    size_t session;
    {
      std::lock_guard<std::mutex> guard(lock_);
      sessions_.emplace_back();
      session = sessions_.size() - 1;
    }
    peer.Send("+OK ready\r\n");
    std::set<size_t> deleted;
    int deletes = 0;
    std::string line;
    while (peer.ReadLine(line)) {
      std::lock_guard<std::mutex> guard(lock_);
      sessions_[session].push_back(line);
      std::istringstream words(line);
      std::string command;
      long n = 0, lines = 0;
      words >> command >> n >> lines;
      const bool valid = n >= 1 && size_t(n) <= mailbox.size() && !deleted.count(size_t(n - 1));
      if (command == "USER" || command == "PASS") {
        peer.Send("+OK\r\n");
      } else if (command == "STAT") {
        peer.Send("+OK " + std::to_string(claimedCount >= 0 ? size_t(claimedCount) : mailbox.size()) + " 1000\r\n");
      } else if (command == "CAPA") {
        peer.Send(std::string("+OK\r\nTOP\r\nUSER\r\n") + (pipelining ? "PIPELINING\r\n" : "") + ".\r\n");
      } else if (command == "LIST" && n == 0) {
        std::string reply = "+OK\r\n";
        for (size_t i = 0; i < mailbox.size(); ++i)
          if (!deleted.count(i)) reply += std::to_string(i + 1) + " " + std::to_string(mailbox[i].Text.size()) + "\r\n";
        peer.Send(reply + ".\r\n");
      } else if (command == "UIDL" && !uidl) {
        peer.Send("-ERR not supported\r\n");
      } else if (command == "UIDL") {
        std::string reply = "+OK\r\n";
        for (size_t i = 0; i < mailbox.size(); ++i) reply += std::to_string(i + 1) + " " + mailbox[i].UniqueID + "\r\n";
        peer.Send(reply + ".\r\n");
      } else if (command == "LIST" && valid) {
        peer.Send("+OK " + std::to_string(n) + " " + std::to_string(mailbox[size_t(n - 1)].Text.size()) + "\r\n");
      } else if (command == "TOP" && valid && (refuseTop.count(n) || (lines > 0 && refuseTopWithLines.count(n)))) {
        peer.Send("-ERR cannot read\r\n");
      } else if (command == "TOP" && valid) {
        const std::string& text = mailbox[size_t(n - 1)].Text;
        size_t end = text.find("\r\n\r\n");
        auto status = topStatus.find(line);
        std::string reply = (status == topStatus.end() ? std::string("+OK") : status->second) + "\r\n" +
                            text.substr(0, end + 2) + "\r\n";
        size_t pos = end + 4;
        for (long k = 0; k < lines && pos < text.size(); ++k) {
          size_t eol = text.find("\r\n", pos);
          reply += text.substr(pos, eol + 2 - pos);
          pos = eol + 2;
        }
        peer.Send(reply + ".\r\n");
      } else if (command == "DELE" && valid) {
        deleted.insert(size_t(n - 1));
        peer.Send("+OK deleted\r\n");
        if (++deletes == dropAfterDeletes) {
          peer.Close();
          return;
        }
      } else if (command == "QUIT") {
        if (beforeQuit) beforeQuit();
        if (!answerQuit) {
          peer.Close();
          return;
        }
        std::vector<Message> kept;
        for (size_t i = 0; i < mailbox.size(); ++i)
          if (!deleted.count(i)) kept.push_back(mailbox[i]);
        mailbox = kept;
        peer.Send("+OK bye\r\n");
        return;
      } else {
        peer.Send("-ERR no\r\n");
      }
    }
  }

  std::mutex lock_;
  std::vector<Strings> sessions_;
  KXScriptedServer server_;
};

TEST_F(AccountWorker, AnOverlongReplyLineReopensTheConnectionBeforeAnythingElseIsRead) {
  // A reply line longer than the connection allows leaves the stream at an unknown place.
  // (The header and body lines of a message are data and may be longer: see below.)
  for (const bool pipelining : {false, true}) {
    SCOPED_TRACE(pipelining ? "requests sent ahead" : "one request at a time");
    ScriptedPop3 pop3;
    pop3.pipelining = pipelining;
    const std::string longStatus = "+OK " + std::string(20000, 'a');
    pop3.topStatus = {{"TOP 1 0", longStatus}, {"TOP 3 100", longStatus}};
    pop3.Set({{"u1", "From: One <one@sender.test>\r\nMessage-ID: <1@test>\r\nSubject: one\r\n\r\nb\r\n"},
              {"u2", Mail("2")},
              // No Message-ID: the second, longer fetch gets the overlong status line.
              {"u3", "From: Three <three@sender.test>\r\nSubject: three\r\n\r\nbody\r\n"},
              {"u4", Mail("4")}});
    account.SetPort(pop3.Port());
    buffer.ClearBuffer();
    recorder.Clear();

    const std::uint64_t pass = Run(pkPassCheck);
    EXPECT_TRUE(recorder.Errors().empty()) << recorder.Errors().front();
    EXPECT_EQ(PhaseDone(pass), 1);
    const auto sessions = pop3.Sessions();
    ASSERT_EQ(sessions.size(), 3u);
    // After an overlong line a connection was asked nothing more (requests sent ahead of it
    // excepted); the next one went on with the next message.
    auto startsWith = [](const Strings& session, const Strings& prefix) {
      return session.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), session.begin());
    };
    auto onlyTopsAfter = [](const Strings& session, size_t from) {
      for (size_t i = from; i < session.size(); ++i)
        if (session[i].rfind("TOP ", 0) != 0 || session[i].substr(session[i].size() - 2) != " 0") return false;
      return true;
    };
    const Strings first = {"USER alice", "PASS alice-secret", "STAT", "UIDL", "LIST", "CAPA", "TOP 1 0"};
    EXPECT_TRUE(startsWith(sessions[0], first)) << ::testing::PrintToString(sessions[0]);
    EXPECT_TRUE(onlyTopsAfter(sessions[0], first.size())) << ::testing::PrintToString(sessions[0]);
    const Strings second = pipelining ? Strings{"USER alice", "PASS alice-secret", "UIDL", "LIST", "TOP 2 0",
                                                "TOP 3 0", "TOP 4 0", "TOP 3 100"}
                                      : Strings{"USER alice", "PASS alice-secret", "UIDL", "LIST", "TOP 2 0",
                                                "TOP 3 0", "TOP 3 100"};
    EXPECT_EQ(sessions[1], second);
    EXPECT_EQ(sessions[2], (Strings{"USER alice", "PASS alice-secret", "UIDL", "LIST", "TOP 4 0", "QUIT"}));
    if (!pipelining) {
      EXPECT_EQ(sessions[0], first);
    }

    const auto headers = recorder.Headers();
    ASSERT_EQ(headers.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(headers[i].MsgNum, i + 1);
    EXPECT_EQ(headers[0].Size, 0);
    EXPECT_GT(headers[1].Size, 0);
    EXPECT_EQ(headers[2].Size, 0);
    EXPECT_GT(headers[3].Size, 0);
    EXPECT_EQ(headers[3].FromAddress, "4@sender.test");
  }
}

TEST_F(AccountWorker, LongHeaderAndBodyLinesAreReadWholeAndTheMessageJudgedByItsSender) {
  // A header line far longer than a reply line may be, before the From line; and a message
  // without a Message-ID whose first body line is as long (read by the second, longer fetch).
  antiSpam->SetEmail("junk@sender.test", "Junk", false);
  const std::string longLine = "X-Long: " + std::string(20000, 'a') + "\r\n";
  const std::string first = "Received: from relay.test by mx.test; Sat, 6 Jan 2007 10:00:00 +0100\r\n" + longLine +
                            "From: Junk <junk@sender.test>\r\nTo: me@account.test\r\nSubject: long\r\n"
                            "Message-ID: <long@test>\r\n\r\nbody\r\n";
  const std::string second = "From: Junk <junk@sender.test>\r\nTo: me@account.test\r\nSubject: no id\r\n\r\n" +
                             std::string(20000, 'b') + "\r\nMessage-ID: <in-body@test>\r\n";
  for (const int protocol : {0, 1}) {
    SCOPED_TRACE(protocol == 0 ? "POP3" : "IMAP");
    UseDovecot(protocol);
    if (protocol == 0) {
      dovecot->AddMessage("alice", "INBOX", first);
      dovecot->AddMessage("alice", "INBOX", second);
    }
    buffer.ClearBuffer();
    recorder.Clear();
    const std::uint64_t pass = Run(pkPassCheck);
    EXPECT_TRUE(recorder.Errors().empty()) << recorder.Errors().front();
    EXPECT_EQ(PhaseDone(pass), 1);
    const auto headers = recorder.Headers();
    ASSERT_EQ(headers.size(), 2u);
    for (const auto& header : headers) {
      EXPECT_EQ(header.FromAddress, "junk@sender.test");
      EXPECT_EQ(header.MailState, msBlacklistEmail);
      EXPECT_GT(header.Size, 0);
    }
    EXPECT_EQ(headers[0].Subject, "long");
    EXPECT_EQ(Rows().count("<long@test>"), 1u);
  }
}

TEST_F(AccountWorker, AMessageCountTheServerClaimsTakesNoMemoryOfItsOwn) {
  // A 20-byte STAT or EXISTS reply claiming two thousand million messages, of which two exist.
  const long claimed = 2000000000;
  auto peakKilobytes = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
  };
  const long before = peakKilobytes();

  ScriptedPop3 pop3;
  pop3.claimedCount = claimed;
  pop3.Set({{"u1", Mail("1")}, {"u2", Mail("2")}});
  account.SetIncomingProtocol(0);
  account.SetPort(pop3.Port());
  Run(pkPassCheck);
  EXPECT_TRUE(recorder.Errors().empty()) << recorder.Errors().front();
  auto headers = recorder.Headers();
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[1].FromAddress, "2@sender.test");
  // Only the listed messages were asked for.
  const auto sessions = pop3.Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  for (const std::string& command : sessions[0])
    EXPECT_TRUE(command.rfind("TOP ", 0) != 0 || command == "TOP 1 0" || command == "TOP 2 0") << command;

  Strings fetches;
  std::mutex fetchLock;
  KXScriptedServer imap([&](KXTestPeer& peer) {
    ServeImap(peer, claimed, [&](const std::string& tag, const std::string& command) {
      {
        std::lock_guard<std::mutex> guard(fetchLock);
        fetches.push_back(command);
      }
      std::string reply;
      const bool headerFetch = command.find("RFC822.HEADER") != std::string::npos;
      // Messages 1 and 2 answer whatever range names them.
      const long low = std::stol(command.substr(6));
      for (long n = low; n <= 2; ++n) {
        if (headerFetch)
          reply += ImapHeaderResponse(static_cast<int>(n));
        else
          reply += "* " + std::to_string(n) + " FETCH (UID " + std::to_string(10 + n) + " RFC822.SIZE 300)\r\n";
      }
      return peer.Send(reply + tag + " OK done\r\n");
    });
  });
  buffer.ClearBuffer();
  recorder.Clear();
  account.SetIncomingProtocol(1);
  account.SetPort(imap.Port());
  Run(pkPassCheck);
  EXPECT_TRUE(recorder.Errors().empty()) << recorder.Errors().front();
  headers = recorder.Headers();
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0].FromAddress, "1@sender.test");
  EXPECT_EQ(headers[1].MsgCount, 2);
  EXPECT_TRUE(imap.WaitUntilIdle());
  {
    std::lock_guard<std::mutex> guard(fetchLock);
    // The listing stops at the first slice that brings nothing.
    EXPECT_EQ(fetches, (Strings{"FETCH 1:10000 (UID RFC822.SIZE)", "FETCH 10001:20000 (UID RFC822.SIZE)",
                                "FETCH 1:2 (RFC822.HEADER)"}));
  }
  // What the claims would have cost: tens of gigabytes. What the two messages cost is noise.
  EXPECT_LT(peakKilobytes() - before, 256 * 1024);
}

TEST_F(AccountWorker, HeadersOfABatchTheServerSendsEarlyAreJudgedWithTheirOwnBatch) {
  // The check asks for the next batch of headers before the first is answered. This server
  // reads both requests, then sends half of the first batch, the whole second one, the rest
  // of the first and both completions: every header is judged once, in order.
  const int count = 300;
  auto fetched = [](int first, int last) {
    std::string reply;
    for (int n = first; n <= last; ++n) reply += ImapHeaderResponse(n);
    return reply;
  };
  Strings headerFetches;
  std::mutex fetchLock;
  KXScriptedServer imap([&](KXTestPeer& peer) {
    ServeImap(peer, count, [&](const std::string& tag, const std::string& command) {
      if (command.find("RFC822.HEADER") == std::string::npos) {
        std::string reply;
        for (int n = 1; n <= count; ++n)
          reply += "* " + std::to_string(n) + " FETCH (UID " + std::to_string(1000 + n) + " RFC822.SIZE 300)\r\n";
        return peer.Send(reply + tag + " OK done\r\n");
      }
      std::string second;
      if (!peer.ReadLine(second)) return false;
      const std::string secondTag = second.substr(0, second.find(' '));
      {
        std::lock_guard<std::mutex> guard(fetchLock);
        headerFetches = {command, second.substr(secondTag.size() + 1)};
      }
      return peer.Send(fetched(1, 100) + fetched(201, 300) + fetched(101, 200) + tag + " OK done\r\n" + secondTag +
                       " OK done\r\n");
    });
  });
  account.SetIncomingProtocol(1);
  account.SetPort(imap.Port());
  Run(pkPassCheck);
  EXPECT_TRUE(recorder.Errors().empty()) << recorder.Errors().front();
  const auto headers = recorder.Headers();
  ASSERT_EQ(headers.size(), static_cast<size_t>(count));
  for (int n = 1; n <= count; ++n)
    EXPECT_EQ(headers[static_cast<size_t>(n - 1)].FromAddress, std::to_string(n) + "@sender.test") << n;
  EXPECT_TRUE(imap.WaitUntilIdle());
  std::lock_guard<std::mutex> guard(fetchLock);
  EXPECT_EQ(headerFetches, (Strings{"FETCH 1:200 (RFC822.HEADER)", "FETCH 201:300 (RFC822.HEADER)"}));
}

// ---- Bounce pass ---------------------------------------------------------------------------------

TEST_F(AccountWorker, BouncePassSendsExactlyTheMarkedLettersAndKeepsTheMarkOfOneThatFailed) {
  UseDovecot(0);
  for (const char* id : {"b1", "b2", "b3", "b4"}) dovecot->AddMessage("alice", "INBOX", Mail(id));
  dovecot->AddMessage("bob", "INBOX", Mail("c1"));
  TestSmtpSink::Options sinkOptions;
  sinkOptions.User = "bouncer";
  sinkOptions.Password = "bounce-secret";
  sinkOptions.RefusedRecipients = {"b3@sender.test"};
  TestSmtpSink sink(sinkOptions);
  sink.Start();

  Run(pkPassCheck);
  Mark({"<b1@test>", "<b2@test>", "<b3@test>"}, true, false);
  account.SetSMTPHost("127.0.0.1");
  account.SetSMTPPort(sink.Port());
  account.SetSMTPAuthRequired(true);
  account.SetSMTPUseNewSMTPLogonInfo(true);
  account.SetSMTPUserName("bouncer");
  account.SetSMTPPassword("bounce-secret");
  recorder.Clear();
  const std::uint64_t pass = Run(pkPassBounce);
  EXPECT_EQ(PhaseDone(pass), 1);

  ASSERT_TRUE(sink.WaitForMessages(2));
  auto letters = sink.Messages();
  ASSERT_EQ(letters.size(), 2u);
  EXPECT_EQ(letters[0].RcptTo, Strings{"b1@sender.test"});
  EXPECT_EQ(letters[1].RcptTo, Strings{"b2@sender.test"});
  for (const auto& letter : letters) {
    EXPECT_EQ(letter.AuthUser, "bouncer");
    EXPECT_EQ(letter.MailFrom, "MAILER-DAEMON@127.0.0.1");
    EXPECT_NE(letter.Data.find("Subject: Returned mail: see transcript for details"), std::string::npos);
    EXPECT_NE(letter.Data.find("550 5.1.1 <me@account.test>... User unknown"), std::string::npos);
  }
  // One error line for the refused letter; its row keeps the mark and is not bounced.
  ASSERT_EQ(recorder.Errors().size(), 1u);
  EXPECT_EQ(recorder.Errors()[0].rfind("Work: ", 0), 0u);
  const auto rows = Rows();
  const auto bounced = Sent(WM_PK_BOUNCED, 0);
  EXPECT_EQ(std::set<std::intptr_t>(bounced.begin(), bounced.end()),
            (std::set<std::intptr_t>{rows.at("<b1@test>").MailID, rows.at("<b2@test>").MailID}));
  EXPECT_TRUE(rows.at("<b3@test>").Bounce);
  EXPECT_FALSE(rows.at("<b3@test>").AlreadyBounced);
  EXPECT_TRUE(rows.at("<b1@test>").AlreadyBounced);
  EXPECT_FALSE(rows.at("<b4@test>").AlreadyBounced);

  // The next account asks for no log-on: none is made, whatever the account before did.
  account.SetName("Other");
  account.SetUserName("bob");
  account.SetPassword("bob-secret");
  account.SetSMTPAuthRequired(false);
  Run(pkPassCheck);
  Mark({"<c1@test>"}, true, false);
  Run(pkPassBounce);
  ASSERT_TRUE(sink.WaitForMessages(3));
  letters = sink.Messages();
  ASSERT_EQ(letters.size(), 3u);
  EXPECT_EQ(letters[2].RcptTo, Strings{"c1@sender.test"});
  EXPECT_EQ(letters[2].AuthUser, "");
}

// ---- Delete pass ---------------------------------------------------------------------------------

TEST_F(AccountWorker, Pop3DeletePassDeletesExactlyTheMarkedMessages) {
  UseDovecot(0);
  for (int i = 1; i <= 6; ++i) dovecot->AddMessage("alice", "INBOX", Mail("p" + std::to_string(i)));
  Run(pkPassCheck);
  Mark({"<p2@test>", "<p4@test>", "<p5@test>"}, false, true);
  // A row marked for both stays while its letter has not gone.
  Mark({"<p6@test>"}, true, true);
  const auto before = Rows();
  recorder.Clear();

  const std::uint64_t pass = Run(pkPassDelete);
  EXPECT_TRUE(recorder.Errors().empty()) << recorder.Errors().front();
  EXPECT_EQ(PhaseDone(pass), 1);
  EXPECT_EQ(OnServer(), (Strings{"<p1@test>", "<p3@test>", "<p6@test>"}));
  const auto removed = Sent(WM_PK_REMOVED, 1);
  EXPECT_EQ(std::set<std::intptr_t>(removed.begin(), removed.end()),
            (std::set<std::intptr_t>{before.at("<p2@test>").MailID, before.at("<p4@test>").MailID,
                                     before.at("<p5@test>").MailID}));
  // The rows left carry the numbers the server gives their messages now.
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows.at("<p1@test>").MsgNum, 1);
  EXPECT_EQ(rows.at("<p3@test>").MsgNum, 2);
  EXPECT_EQ(rows.at("<p6@test>").MsgNum, 3);
}

TEST_F(AccountWorker, ImapDeletePassExpungesEachFolderAndRenumbersItOnItsOwn) {
  UseDovecot(1);
  dovecot->CreateMailbox("alice", "Archive");
  for (int i = 1; i <= 4; ++i) dovecot->AddMessage("alice", "INBOX", Mail("n" + std::to_string(i)));
  for (int i = 1; i <= 3; ++i) dovecot->AddMessage("alice", "Archive", Mail("a" + std::to_string(i)));
  account.SetIMAPPollAllFolders(true);
  Run(pkPassCheck);
  ASSERT_EQ(buffer.Count(), 7u);
  Mark({"<n1@test>", "<n3@test>", "<a2@test>"}, false, true);
  const auto before = Rows();
  recorder.Clear();

  const std::uint64_t pass = Run(pkPassDelete);
  EXPECT_TRUE(recorder.Errors().empty()) << recorder.Errors().front();
  EXPECT_EQ(PhaseDone(pass), 1);
  EXPECT_EQ(OnServer("INBOX"), (Strings{"<n2@test>", "<n4@test>"}));
  EXPECT_EQ(OnServer("Archive"), (Strings{"<a1@test>", "<a3@test>"}));
  for (const StoredMessage& m : dovecot->ListMessages("alice", "INBOX")) EXPECT_EQ(m.Flags, "") << m.MessageId;
  const auto removed = Sent(WM_PK_REMOVED, 1);
  EXPECT_EQ(std::set<std::intptr_t>(removed.begin(), removed.end()),
            (std::set<std::intptr_t>{before.at("<n1@test>").MailID, before.at("<n3@test>").MailID,
                                     before.at("<a2@test>").MailID}));
  const auto rows = Rows();
  EXPECT_EQ(rows.at("<n2@test>").MsgNum, 1);
  EXPECT_EQ(rows.at("<n4@test>").MsgNum, 2);
  EXPECT_EQ(rows.at("<a1@test>").MsgNum, 1);
  EXPECT_EQ(rows.at("<a3@test>").MsgNum, 2);
}

TEST_F(AccountWorker, Pop3MailboxChangedByAnotherProgramLosesOnlyTheJudgedMessages) {
  UseDovecot(0);
  for (int i = 1; i <= 6; ++i) dovecot->AddMessage("alice", "INBOX", Mail("c" + std::to_string(i)));
  Run(pkPassCheck);
  Mark({"<c2@test>", "<c4@test>", "<c6@test>"}, false, true);
  // Another program removes c1 and the judged c4 and a new message arrives: every number
  // after the first one has moved.
  Expunge("<c1@test>");
  Expunge("<c4@test>");
  dovecot->AddMessage("alice", "INBOX", Mail("c7"));
  recorder.Clear();

  Run(pkPassDelete);
  EXPECT_EQ(OnServer(), (Strings{"<c3@test>", "<c5@test>", "<c7@test>"}));
  ASSERT_EQ(recorder.Errors().size(), 1u);
  EXPECT_EQ(recorder.Errors()[0],
            "Work: Message 4 is no longer the message that was checked; it was left on the server.");
  const auto rows = Rows();
  EXPECT_FALSE(rows.count("<c2@test>"));
  EXPECT_FALSE(rows.count("<c6@test>"));
  EXPECT_TRUE(rows.count("<c4@test>"));  // its row stays, as its deletion did not happen
  EXPECT_EQ(Sent(WM_PK_REMOVED, 1).size(), 2u);
}

TEST_F(AccountWorker, ImapMailboxChangedByAnotherProgramLosesOnlyTheJudgedMessages) {
  UseDovecot(1);
  dovecot->CreateMailbox("alice", "Archive");
  for (int i = 1; i <= 6; ++i) dovecot->AddMessage("alice", "INBOX", Mail("c" + std::to_string(i)));
  for (int i = 1; i <= 2; ++i) dovecot->AddMessage("alice", "Archive", Mail("r" + std::to_string(i)));
  account.SetIMAPPollAllFolders(true);
  Run(pkPassCheck);
  Mark({"<c2@test>", "<c4@test>", "<c6@test>", "<r1@test>"}, false, true);
  Expunge("<c1@test>");
  Expunge("<c4@test>");
  dovecot->AddMessage("alice", "INBOX", Mail("c7"));
  // The folder is made anew with the same messages: its UIDs name other messages now.
  const std::string oldValidity = Status("uidvalidity", "Archive");
  dovecot->Doveadm({"mailbox", "delete", "-u", "alice", "Archive"});
  dovecot->CreateMailbox("alice", "Archive");
  ASSERT_NE(Status("uidvalidity", "Archive"), oldValidity);
  for (int i = 1; i <= 2; ++i) dovecot->AddMessage("alice", "Archive", Mail("r" + std::to_string(i)));
  recorder.Clear();

  Run(pkPassDelete);
  EXPECT_EQ(OnServer("INBOX"), (Strings{"<c3@test>", "<c5@test>", "<c7@test>"}));
  EXPECT_EQ(OnServer("Archive"), (Strings{"<r1@test>", "<r2@test>"}));
  Strings errors = recorder.Errors();
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (Strings{"Work: Message 1 of folder Archive is no longer the message that was checked; it was "
                             "left on the server.",
                             "Work: Message 4 of folder INBOX is no longer the message that was checked; it was left "
                             "on the server."}));
  const auto rows = Rows();
  EXPECT_FALSE(rows.count("<c2@test>"));
  EXPECT_FALSE(rows.count("<c6@test>"));
  EXPECT_TRUE(rows.count("<c4@test>"));
  EXPECT_TRUE(rows.count("<r1@test>"));
  for (const StoredMessage& m : dovecot->ListMessages("alice", "INBOX")) EXPECT_EQ(m.Flags, "") << m.MessageId;
}

// Rows as the check leaves them, for the scripted servers (which serve no check).
void AddRow(TdmMailBuffer& buffer, int32_t msgNum, int32_t count, const std::string& folder,
            const TKXMailIdentity& identity) {
  TMlMessage message;
  TMlStringLineSource source("From: x <x@sender.test>\r\nMessage-ID: " + identity.MessageID + "\r\n\r\n");
  MlReceiveHeader(source, message);
  buffer.AddHeader(msgNum, count, folder, 100, message, &identity);
}

TEST_F(AccountWorker, WithoutUidlTheMessageIdConfirmsEachMessage) {
  ScriptedPop3 pop3;
  pop3.uidl = false;
  pop3.Set({{"a", Mail("A")}, {"b", Mail("B")}, {"c", Mail("C")}});
  account.SetPort(pop3.Port());
  AddRow(buffer, 1, 3, "", {"", "", MessageID("A")});
  AddRow(buffer, 3, 3, "", {"", "", MessageID("C")});
  Mark({MessageID("A"), MessageID("C")}, false, true);
  pop3.Set({{"a", Mail("A")}, {"c", Mail("C")}});  // B went: C is number 2 now

  Run(pkPassDelete);
  EXPECT_EQ(pop3.Ids(), Strings{"c"});
  EXPECT_EQ(recorder.Errors(),
            Strings{"Work: Message 3 is no longer the message that was checked; it was left on the server."});
  EXPECT_EQ(pop3.Sessions().back(), (Strings{"USER alice", "PASS alice-secret", "TOP 1 0", "DELE 1", "TOP 3 0", "QUIT"}));
  EXPECT_EQ(Rows().size(), 1u);
}

// The mailbox was rebuilt since the check (restored, or emptied and filled again within
// the same second): dovecot numbers its messages from 1 again under the same UIDVALIDITY,
// so the UIDLs the check saw now name other messages. The Message-ID tells them apart.
TEST_F(AccountWorker, Pop3UidlHandedToAnotherMessageIsNotTrustedAlone) {
  UseDovecot(0);
  for (const char* id : {"x1", "x2", "x3"}) dovecot->AddMessage("alice", "INBOX", Mail(id));
  Run(pkPassCheck);
  const auto checked = Rows();
  Mark({"<x1@test>", "<x3@test>"}, false, true);

  const std::string validity = Status("uidvalidity", "INBOX");
  const std::string maildir = dovecot->Dir() + "/home/alice/Maildir";
  for (const char* sub : {"/cur", "/new", "/tmp"}) {
    RemoveTree(maildir + sub);
    MakeDirectory(maildir + sub, 0700);
    if (RunningAsRoot()) ChownTree(maildir + sub, LookupUser("nobody").Uid, LookupUser("nobody").Gid);
  }
  for (const char* file : {"/dovecot-uidlist", "/dovecot.index", "/dovecot.index.cache", "/dovecot.index.log"})
    ::unlink((maildir + file).c_str());
  for (const char* id : {"y1", "y2", "x1", "x2", "x3"}) dovecot->AddMessage("alice", "INBOX", Mail(id));
  dovecot->Doveadm({"mailbox", "update", "-u", "alice", "--uid-validity", validity, "INBOX"});
  ASSERT_EQ(Status("uidvalidity", "INBOX"), validity);
  // The ids of the judged rows belong to other messages now.
  {
    TMlPOP3 pop3;
    pop3.SetHost("127.0.0.1");
    pop3.SetPort(dovecot->Pop3Port());
    pop3.SetUsername("alice");
    pop3.SetPassword("alice-secret");
    pop3.Connect(10000);
    std::vector<TMlPOP3UniqueId> ids;
    ASSERT_TRUE(pop3.RetrieveUIDLs(ids));
    pop3.Disconnect();
    ASSERT_EQ(ids.size(), 5u);
    ASSERT_EQ(ids[0].UniqueId, checked.at("<x1@test>").UniqueID);
    ASSERT_EQ(ids[2].UniqueId, checked.at("<x3@test>").UniqueID);
  }
  recorder.Clear();

  Run(pkPassDelete);
  EXPECT_EQ(OnServer(), (Strings{"<y1@test>", "<y2@test>", "<x1@test>", "<x2@test>", "<x3@test>"}));
  EXPECT_EQ(recorder.Errors(),
            (Strings{"Work: Message 1 is no longer the message that was checked; it was left on the server.",
                     "Work: Message 3 is no longer the message that was checked; it was left on the server."}));
  EXPECT_TRUE(Sent(WM_PK_REMOVED, 1).empty());
  EXPECT_EQ(Rows().size(), 3u);
}

// Confirming the Message-ID reads a header line longer than the check takes whole, so the
// session stays in step and the deletion is committed.
TEST_F(AccountWorker, Pop3DeletePassConfirmsAMessageWithAnOverlongHeaderLine) {
  UseDovecot(0);
  dovecot->AddMessage("alice", "INBOX", Mail("z1", "", "X-Long: " + std::string(20000, 'a') + "\r\n"));
  dovecot->AddMessage("alice", "INBOX", Mail("z2"));
  dovecot->AddMessage("alice", "INBOX", Mail("z3"));
  Run(pkPassCheck);
  Mark({"<z1@test>", "<z3@test>"}, false, true);
  recorder.Clear();

  Run(pkPassDelete);
  EXPECT_TRUE(recorder.Errors().empty()) << recorder.Errors().front();
  EXPECT_EQ(OnServer(), Strings{"<z2@test>"});
  EXPECT_EQ(Sent(WM_PK_REMOVED, 1).size(), 2u);
}

TEST_F(AccountWorker, AMessageWhoseHeaderTheServerRefusesIsPassedOverWithAnErrorLine) {
  for (const bool pipelining : {false, true}) {
    SCOPED_TRACE(pipelining ? "requests sent ahead" : "one request at a time");
    ScriptedPop3 pop3;
    pop3.pipelining = pipelining;
    pop3.refuseTop = {2};
    // No Message-ID in its header, and the longer fetch that looks for one is refused.
    pop3.refuseTopWithLines = {3};
    pop3.Set({{"u1", Mail("1")}, {"u2", Mail("2")}, {"u3", Mail("", "Anon <anon@sender.test>")}, {"u4", Mail("4")}});
    account.SetPort(pop3.Port());
    buffer.ClearBuffer();
    recorder.Clear();

    const std::uint64_t pass = Run(pkPassCheck);
    EXPECT_EQ(PhaseDone(pass), 1);
    EXPECT_EQ(recorder.Errors(), (Strings{"Work: Message 2 could not be read (cannot read); it was passed over.",
                                          "Work: Message 3 could not be read (cannot read); it was passed over."}));
    const auto headers = recorder.Headers();
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_EQ(headers[0].MsgNum, 1);
    EXPECT_EQ(headers[1].MsgNum, 4);
    const auto rows = Rows();
    EXPECT_EQ(rows.at("<1@test>").UniqueID, "u1");
    EXPECT_EQ(rows.at("<4@test>").UniqueID, "u4");
    EXPECT_EQ(pop3.Sessions().size(), 1u);  // one session: the refusal spoilt nothing
  }
}

TEST_F(AccountWorker, Pop3DeletionsThatTheServerDidNotCommitLeaveEveryRow) {
  for (const bool dropBeforeQuit : {true, false}) {
    SCOPED_TRACE(dropBeforeQuit ? "connection dropped before QUIT" : "QUIT unanswered");
    ScriptedPop3 pop3;
    pop3.Set({{"a", Mail("A")}, {"b", Mail("B")}, {"c", Mail("C")}});
    if (dropBeforeQuit)
      pop3.dropAfterDeletes = 2;
    else
      pop3.answerQuit = false;
    account.SetPort(pop3.Port());
    buffer.ClearBuffer();
    recorder.Clear();
    for (int i = 0; i < 3; ++i) AddRow(buffer, i + 1, 3, "", {std::string(1, char('a' + i)), "", MessageID(std::string(1, char('A' + i)))});
    Mark({MessageID("A"), MessageID("C")}, false, true);

    Run(pkPassDelete);
    EXPECT_EQ(pop3.Ids(), (Strings{"a", "b", "c"}));
    EXPECT_TRUE(Sent(WM_PK_REMOVED, 1).empty());
    EXPECT_EQ(Rows().size(), 3u);
    ASSERT_EQ(recorder.Errors().size(), 1u);
    EXPECT_EQ(recorder.Errors()[0].rfind("Work: The server did not confirm the deletion of 2 message(s)", 0), 0u)
        << recorder.Errors()[0];
  }
}

// A stop that comes while the server commits the deletions does not cut the commit off:
// the server deletes the messages and their rows leave the list.
TEST_F(AccountWorker, AStopDuringThePop3CommitLetsItFinish) {
  ScriptedPop3 pop3;
  pop3.Set({{"a", Mail("A")}, {"b", Mail("B")}, {"c", Mail("C")}});
  HeldStep quit;
  pop3.beforeQuit = quit.Hook();
  account.SetPort(pop3.Port());
  for (int i = 0; i < 3; ++i) AddRow(buffer, i + 1, 3, "", {std::string(1, char('a' + i)), "", MessageID(std::string(1, char('A' + i)))});
  Mark({MessageID("A"), MessageID("C")}, false, true);

  ASSERT_NO_FATAL_FAILURE(DeleteStoppedAt(quit));
  EXPECT_EQ(pop3.Ids(), Strings{"b"});
  EXPECT_EQ(Sent(WM_PK_REMOVED, 1).size(), 2u);
  EXPECT_EQ(Rows().size(), 1u);
  EXPECT_EQ(recorder.Errors(), Strings{});
}

// Speaks just enough IMAP for the delete pass: one folder, UIDs, \Deleted flags, plain
// EXPUNGE and (with UIDPLUS) UID EXPUNGE, and an EXPUNGE that fails (NO) or drops the
// connection.
class ScriptedImap {
 public:
  bool dropOnExpunge = false;
  bool uidplus = false;                 // offered in the CAPABILITY answer
  bool refuseSearch = false;            // UID SEARCH answered BAD
  std::set<int> deletedByOthers;        // UIDs another program flagged \Deleted
  std::function<void()> beforeExpunge;  // set: runs when EXPUNGE came, which then succeeds
  explicit ScriptedImap(std::vector<int> uids) : uids_(std::move(uids)), server_([this](KXTestPeer& p) { Serve(p); }) {}
  int Port() const { return server_.Port(); }
  Strings Commands() {
    std::lock_guard<std::mutex> guard(lock_);
    return commands_;
  }
  // The UIDs still in the folder, and those of them flagged \Deleted.
  std::vector<int> Uids() {
    std::lock_guard<std::mutex> guard(lock_);
    return uids_;
  }
  std::set<int> Flagged() {
    std::lock_guard<std::mutex> guard(lock_);
    std::set<int> flagged = deletedByOthers;
    flagged.insert(flagged_.begin(), flagged_.end());
    return flagged;
  }

 private:
  void Serve(KXTestPeer& peer) {
    peer.Send("* OK ready\r\n");
    std::string line;
    while (peer.ReadLine(line)) {
      std::lock_guard<std::mutex> guard(lock_);
      const std::string tag = line.substr(0, line.find(' '));
      const std::string command = line.substr(tag.size() + 1);
      commands_.push_back(command);
      if (command.rfind("LOGIN", 0) == 0) {
        peer.Send(tag + " OK logged in\r\n");
      } else if (command.rfind("SELECT", 0) == 0) {
        peer.Send("* " + std::to_string(uids_.size()) + " EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n" + tag +
                  " OK [READ-WRITE] selected\r\n");
      } else if (command.rfind("FETCH", 0) == 0) {
        const int n = std::stoi(command.substr(6));
        peer.Send("* " + std::to_string(n) + " FETCH (UID " + std::to_string(uids_.at(size_t(n - 1))) + ")\r\n" + tag +
                  " OK done\r\n");
      } else if (command.rfind("STORE", 0) == 0) {
        // STORE 1,3 +FLAGS.SILENT (\Deleted)
        std::istringstream words(command.substr(6));
        std::string set, item;
        words >> set >> item;
        std::istringstream numbers(set);
        for (std::string n; std::getline(numbers, n, ',');) {
          const int uid = uids_.at(size_t(std::stoi(n) - 1));
          if (item[0] == '+')
            flagged_.insert(uid);
          else
            flagged_.erase(uid), deletedByOthers.erase(uid);
        }
        peer.Send(tag + " OK stored\r\n");
      } else if (command == "CAPABILITY") {
        peer.Send(std::string("* CAPABILITY IMAP4rev1") + (uidplus ? " UIDPLUS" : "") + "\r\n" + tag + " OK done\r\n");
      } else if (command == "UID SEARCH DELETED" && !refuseSearch) {
        std::string found;
        for (int uid : uids_)
          if (flagged_.count(uid) || deletedByOthers.count(uid)) found += " " + std::to_string(uid);
        peer.Send("* SEARCH" + found + "\r\n" + tag + " OK searched\r\n");
      } else if (command.rfind("UID EXPUNGE ", 0) == 0 && uidplus) {
        // Only the UIDs named (a set of numbers and ranges) that are flagged go.
        std::set<int> named;
        std::istringstream parts(command.substr(12));
        for (std::string part; std::getline(parts, part, ',');) {
          const size_t colon = part.find(':');
          const int low = std::stoi(part.substr(0, colon));
          const int high = colon == std::string::npos ? low : std::stoi(part.substr(colon + 1));
          for (int uid = low; uid <= high; ++uid) named.insert(uid);
        }
        Expunge([&](int uid) { return named.count(uid) && (flagged_.count(uid) || deletedByOthers.count(uid)); }, peer);
        peer.Send(tag + " OK expunged\r\n");
      } else if (command == "EXPUNGE" && beforeExpunge) {
        beforeExpunge();
        Expunge([&](int uid) { return flagged_.count(uid) || deletedByOthers.count(uid); }, peer);
        peer.Send(tag + " OK expunged\r\n");
      } else if (command == "EXPUNGE") {
        if (dropOnExpunge) {
          peer.Close();
          return;
        }
        peer.Send(tag + " NO cannot expunge now\r\n");
      } else if (command == "LOGOUT") {
        peer.Send("* BYE\r\n" + tag + " OK bye\r\n");
        return;
      } else {
        peer.Send(tag + " BAD what\r\n");
      }
    }
  }

  // Removes the messages `goes` picks, with an EXPUNGE response for each.
  void Expunge(const std::function<bool(int)>& goes, KXTestPeer& peer) {
    std::string responses;
    for (size_t i = 0; i < uids_.size();) {
      if (!goes(uids_[i])) {
        ++i;
        continue;
      }
      flagged_.erase(uids_[i]);
      deletedByOthers.erase(uids_[i]);
      uids_.erase(uids_.begin() + long(i));
      responses += "* " + std::to_string(i + 1) + " EXPUNGE\r\n";
    }
    peer.Send(responses);
  }

  std::vector<int> uids_;
  std::set<int> flagged_;  // flagged \Deleted in our sessions
  std::mutex lock_;
  Strings commands_;
  KXScriptedServer server_;
};

TEST_F(AccountWorker, ImapDeletionsThatWereNotExpungedLeaveEveryRow) {
  account.SetIncomingProtocol(1);
  for (const bool drop : {true, false}) {
    SCOPED_TRACE(drop ? "connection dropped at EXPUNGE" : "EXPUNGE refused");
    ScriptedImap imap({11, 12, 13});
    imap.dropOnExpunge = drop;
    account.SetPort(imap.Port());
    buffer.ClearBuffer();
    recorder.Clear();
    for (int i = 0; i < 3; ++i)
      AddRow(buffer, i + 1, 3, "INBOX", {std::to_string(11 + i), "7", MessageID(std::to_string(i))});
    Mark({MessageID("0"), MessageID("2")}, false, true);

    Run(pkPassDelete);
    EXPECT_TRUE(Sent(WM_PK_REMOVED, 1).empty());
    EXPECT_EQ(Rows().size(), 3u);
    EXPECT_EQ(recorder.Errors().size(), 1u);
    Strings commands = imap.Commands();
    commands.erase(commands.begin());  // the log-in
    Strings expected = {"SELECT \"INBOX\"", "FETCH 1 (UID)", "STORE 1 +FLAGS.SILENT (\\Deleted)", "FETCH 3 (UID)",
                        "STORE 3 +FLAGS.SILENT (\\Deleted)", "CAPABILITY", "UID SEARCH DELETED", "EXPUNGE"};
    // Where the connection survived, the flags are taken back; then it is closed.
    if (!drop) expected.push_back("STORE 1,3 -FLAGS.SILENT (\\Deleted)");
    EXPECT_EQ(commands, expected);
  }
}

// Another program flagged a message \Deleted and has not expunged it yet: the delete pass
// removes the messages that were judged and nothing else. (dovecot offers UIDPLUS.)
TEST_F(AccountWorker, ImapDeletePassLeavesWhatAnotherProgramFlaggedDeleted) {
  UseDovecot(1);
  for (int i = 1; i <= 4; ++i) dovecot->AddMessage("alice", "INBOX", Mail("o" + std::to_string(i)));
  Run(pkPassCheck);
  Mark({"<o2@test>", "<o4@test>"}, false, true);
  dovecot->Doveadm({"flags", "add", "-u", "alice", "\\Deleted", "mailbox", "INBOX", "header", "Message-ID", "<o3@test>"});
  recorder.Clear();

  Run(pkPassDelete);
  EXPECT_TRUE(recorder.Errors().empty()) << recorder.Errors().front();
  EXPECT_EQ(OnServer(), (Strings{"<o1@test>", "<o3@test>"}));
  for (const StoredMessage& m : dovecot->ListMessages("alice", "INBOX"))
    EXPECT_EQ(m.Flags, m.MessageId == "<o3@test>" ? "\\Deleted" : "") << m.MessageId;
  EXPECT_EQ(Sent(WM_PK_REMOVED, 1).size(), 2u);
}

// How the folder is expunged by what the server offers. Without UIDPLUS a plain EXPUNGE
// would take every message flagged \Deleted: it runs only when none but ours is.
TEST_F(AccountWorker, ImapExpungeTakesOnlyTheJudgedMessagesWhateverTheServerOffers) {
  struct Case {
    const char* name;
    bool uidplus, refuseSearch;
    std::set<int> deletedByOthers;
    Strings commandsAfterFlags;
    std::vector<int> left;
    std::set<int> flaggedAfter;
    std::string error;
  };
  const std::string notExpunged = "Work: Folder INBOX was not expunged: ";
  const std::string leftThere = ". The 2 message(s) marked here were left on the server.";
  const Case cases[] = {
      {"UIDPLUS", true, false, {12}, {"CAPABILITY", "UID EXPUNGE 11,13"}, {12}, {12}, ""},
      {"no UIDPLUS, nothing else flagged", false, false, {}, {"CAPABILITY", "UID SEARCH DELETED", "EXPUNGE"}, {12}, {}, ""},
      {"no UIDPLUS, another program's flag",
       false,
       false,
       {12},
       {"CAPABILITY", "UID SEARCH DELETED", "STORE 1,3 -FLAGS.SILENT (\\Deleted)"},
       {11, 12, 13},
       {12},
       notExpunged + "1 other message(s) there are marked deleted by another program and would have gone too" +
           leftThere},
      {"no UIDPLUS, search refused",
       false,
       true,
       {},
       {"CAPABILITY", "UID SEARCH DELETED", "STORE 1,3 -FLAGS.SILENT (\\Deleted)"},
       {11, 12, 13},
       {},
       notExpunged + "the server would not say which other messages there are marked deleted" + leftThere},
  };
  account.SetIncomingProtocol(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedImap imap({11, 12, 13});
    imap.uidplus = c.uidplus;
    imap.refuseSearch = c.refuseSearch;
    imap.deletedByOthers = c.deletedByOthers;
    imap.beforeExpunge = [] {};  // a plain EXPUNGE succeeds
    account.SetPort(imap.Port());
    buffer.ClearBuffer();
    recorder.Clear();
    for (int i = 0; i < 3; ++i)
      AddRow(buffer, i + 1, 3, "INBOX", {std::to_string(11 + i), "7", MessageID(std::to_string(i))});
    Mark({MessageID("0"), MessageID("2")}, false, true);

    Run(pkPassDelete);
    EXPECT_EQ(imap.Uids(), c.left);
    EXPECT_EQ(imap.Flagged(), c.flaggedAfter);
    EXPECT_EQ(recorder.Errors(), c.error.empty() ? Strings{} : Strings{c.error});
    EXPECT_EQ(Sent(WM_PK_REMOVED, 1).size(), c.left.size() == 1 ? 2u : 0u);
    EXPECT_EQ(Rows().size(), c.left.size() == 1 ? 1u : 3u);
    Strings commands = imap.Commands();
    ASSERT_GE(commands.size(), 6u);
    const Strings flagging = {"SELECT \"INBOX\"", "FETCH 1 (UID)", "STORE 1 +FLAGS.SILENT (\\Deleted)", "FETCH 3 (UID)",
                              "STORE 3 +FLAGS.SILENT (\\Deleted)"};
    EXPECT_EQ(Strings(commands.begin() + 1, commands.begin() + 6), flagging);
    Strings after(commands.begin() + 6, commands.end());
    if (!after.empty() && after.back() == "LOGOUT") after.pop_back();
    EXPECT_EQ(after, c.commandsAfterFlags);
  }
}

// A folder whose name holds a line break cannot be asked for: it is passed over with an
// error line, and the other folders are still read.
TEST_F(AccountWorker, AFolderWhoseNameHoldsALineBreakIsPassedOverWithAnErrorLine) {
  std::mutex lock;
  Strings commands;
  KXScriptedServer server([&](KXTestPeer& peer) {
    peer.Send("* OK ready\r\n");
    std::string line, selected;
    while (peer.ReadLine(line)) {
      const std::string tag = line.substr(0, line.find(' '));
      const std::string command = line.substr(tag.size() + 1);
      {
        std::lock_guard<std::mutex> guard(lock);
        commands.push_back(command);
      }
      if (command.rfind("LOGIN", 0) == 0) {
        peer.Send(tag + " OK logged in\r\n");
      } else if (command.rfind("LIST", 0) == 0) {
        peer.Send("* LIST () \"/\" INBOX\r\n* LIST () \"/\" {8}\r\nBad\r\nbox\r\n* LIST () \"/\" Archive\r\n" + tag +
                  " OK listed\r\n");
      } else if (command.rfind("SELECT", 0) == 0) {
        selected = command.substr(8, command.size() - 9);
        peer.Send("* 1 EXISTS\r\n* OK [UIDVALIDITY 3] ok\r\n" + tag + " OK [READ-WRITE] selected\r\n");
      } else if (command == "FETCH 1:1 (UID RFC822.SIZE)") {
        peer.Send("* 1 FETCH (UID 4 RFC822.SIZE 120)\r\n" + tag + " OK done\r\n");
      } else if (command == "FETCH 1:1 (RFC822.HEADER)") {
        const std::string header = "From: f <f@sender.test>\r\nMessage-ID: <" + selected + "@test>\r\n\r\n";
        peer.Send("* 1 FETCH (RFC822.HEADER {" + std::to_string(header.size()) + "}\r\n" + header + ")\r\n" + tag +
                  " OK done\r\n");
      } else if (command == "LOGOUT") {
        peer.Send("* BYE\r\n" + tag + " OK bye\r\n");
        return;
      } else {
        peer.Send(tag + " BAD what\r\n");
      }
    }
  });
  account.SetIncomingProtocol(1);
  account.SetPort(server.Port());
  account.SetIMAPPollAllFolders(true);

  const std::uint64_t pass = Run(pkPassCheck);
  EXPECT_EQ(PhaseDone(pass), 1);
  EXPECT_EQ(recorder.Errors(), Strings{"Work: Folder Bad??box cannot be selected by its name; it was passed over."});
  Strings folders;
  for (const auto& h : recorder.Headers()) folders.push_back(h.IMAPFolder);
  EXPECT_EQ(folders, (Strings{"Archive", "INBOX"}));
  const auto rows = Rows();
  EXPECT_TRUE(rows.count("<Archive@test>"));
  EXPECT_TRUE(rows.count("<INBOX@test>"));
  ASSERT_TRUE(server.WaitUntilIdle());
  std::lock_guard<std::mutex> guard(lock);
  for (const std::string& command : commands) EXPECT_EQ(command.find("Bad"), std::string::npos) << command;
}

TEST_F(AccountWorker, AStopDuringTheImapExpungeLetsItFinish) {
  ScriptedImap imap({11, 12, 13});
  HeldStep expunge;
  imap.beforeExpunge = expunge.Hook();
  account.SetIncomingProtocol(1);
  account.SetPort(imap.Port());
  for (int i = 0; i < 3; ++i) AddRow(buffer, i + 1, 3, "INBOX", {std::to_string(11 + i), "7", MessageID(std::to_string(i))});
  Mark({MessageID("0"), MessageID("2")}, false, true);

  ASSERT_NO_FATAL_FAILURE(DeleteStoppedAt(expunge));
  EXPECT_EQ(Sent(WM_PK_REMOVED, 1).size(), 2u);
  EXPECT_EQ(Rows().size(), 1u);
  EXPECT_EQ(recorder.Errors(), Strings{});
  const Strings commands = imap.Commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "EXPUNGE"), 1);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "STORE 1,3 -FLAGS.SILENT (\\Deleted)"), 0);
}

// ---- Stop and Skip ---------------------------------------------------------------------------------

class LargeMailbox : public AccountWorker {
 protected:
  static constexpr int kMessages = 1500;
  void Seed() {
    const std::string body = std::string(200, 'b') + "\r\n";
    for (int i = 1; i <= kMessages; ++i) dovecot->AddMessage("alice", "INBOX", Mail("L" + std::to_string(i), "", "", body));
  }
};

// Protocol (0 POP3, 1 IMAP) and Stop (true) or Skip (false).
class LargeMailboxCheck : public LargeMailbox, public ::testing::WithParamInterface<std::tuple<int, bool>> {};
// Protocol.
class LargeMailboxDelete : public LargeMailbox, public ::testing::WithParamInterface<int> {};

TEST_P(LargeMailboxCheck, StopOrSkipInTheMiddle) {
  const auto [protocol, stop] = GetParam();
  UseDovecot(protocol);
  Seed();
  const TKXPass pass = controller.Start(pkPassCheck);
  ASSERT_TRUE(Eventually([&] { return recorder.Headers().size() >= 100; }));
  if (stop)
    controller.Stop(*worker);
  else
    worker->DisconnectAll();  // Skip: the phase stays on until the pass ends it
  // The headers handed over by now (some may still wait in the queue for the main thread,
  // never more than the hand-over limit).
  const size_t atStop = buffer.Count();
  EXPECT_LE(atStop, recorder.Headers().size() + kx::kHandOverLimit + 1);
  ASSERT_TRUE(Eventually([&] { return worker->PassesRun() == 1; }));
  Eventually([&] { return !recorder.Errors().empty(); }, 2s);
  kx::ProcessMessages();
  // At most the header that was on its way; every header handed over arrived; one error
  // line; the pass is over.
  EXPECT_LE(recorder.Headers().size(), atStop + 1);
  EXPECT_EQ(recorder.Headers().size(), buffer.Count());
  EXPECT_LT(recorder.Headers().size(), size_t(kMessages));
  ASSERT_EQ(recorder.Errors().size(), 1u);
  EXPECT_EQ(recorder.Errors()[0], "Work: Not Connected");
  EXPECT_FALSE(controller.AnyPhase());
  EXPECT_EQ(PhaseDone(pass.Id), stop ? 0 : 1);
}

TEST_P(LargeMailboxDelete, StopInTheMiddleRemovesOnlyRowsWhoseMessagesAreGone) {
  UseDovecot(GetParam());
  Seed();
  Run(pkPassCheck);
  ASSERT_EQ(buffer.Count(), size_t(kMessages));
  const auto headers = recorder.Headers();
  for (size_t i = 0; i < headers.size(); ++i) ASSERT_EQ(headers[i].MsgNum, int(i + 1));
  Strings marked;
  for (int i = 2; i <= kMessages; i += 2) marked.push_back(MessageID("L" + std::to_string(i)));
  Mark(marked, false, true);
  const auto before = Rows();
  recorder.Clear();

  controller.Start(pkPassDelete);
  std::this_thread::sleep_for(30ms);
  controller.Stop(*worker);
  ASSERT_TRUE(Eventually([&] { return worker->PassesRun() == 2; }));
  kx::ProcessMessages();

  // Whatever the moment: a row went as deleted exactly when its message went, and no
  // message went that was not marked.
  const Strings left = OnServer();
  const std::set<std::string> onServer(left.begin(), left.end());
  std::set<std::intptr_t> removed;
  for (std::intptr_t id : Sent(WM_PK_REMOVED, 1)) removed.insert(id);
  for (const auto& [id, row] : before) {
    const bool gone = !onServer.count(id);
    EXPECT_EQ(gone, removed.count(row.MailID) == 1) << id;
    if (gone) {
      EXPECT_TRUE(row.Delete) << id;
    }
  }
  EXPECT_EQ(recorder.Errors(), Strings{"Work: Not Connected"});
  EXPECT_FALSE(controller.AnyPhase());
}

INSTANTIATE_TEST_SUITE_P(Passes, LargeMailboxCheck, ::testing::Combine(::testing::Values(0, 1), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == 0 ? "Pop3" : "Imap") +
                                  (std::get<1>(info.param) ? "Stop" : "Skip");
                         });
INSTANTIATE_TEST_SUITE_P(Passes, LargeMailboxDelete, ::testing::Values(0, 1),
                         [](const auto& info) { return std::string(info.param == 0 ? "Pop3" : "Imap"); });

TEST_F(AccountWorker, TheEndOfAStoppedPassNeverEndsTheNextOne) {
  UseDovecot(0);
  for (int i = 1; i <= 400; ++i) dovecot->AddMessage("alice", "INBOX", Mail("s" + std::to_string(i)));
  const TKXPass first = controller.Start(pkPassCheck);
  ASSERT_TRUE(Eventually([&] { return recorder.Headers().size() >= 20; }));
  // Stop and at once a new check: the old pass is still on its way out.
  controller.Stop(*worker);
  const TKXPass second = controller.Start(pkPassCheck);
  ASSERT_TRUE(Eventually([&] { return PhaseDone(second.Id) == 1; }, 60s));
  EXPECT_FALSE(controller.AnyPhase());
  // The new pass ran to its end over the whole mailbox; the old one's report, if any, is
  // known by its number.
  EXPECT_EQ(buffer.Count(), 400u);
  for (const auto& r : recorder.Records()) {
    if (r.Msg != WM_PK_PHASEDONE) continue;
    EXPECT_TRUE(static_cast<std::uint64_t>(r.LParam) == first.Id || static_cast<std::uint64_t>(r.LParam) == second.Id);
  }
  EXPECT_EQ(worker->PassesRun(), 2);
  EXPECT_LE(controller.staleEnds.load(), 1);
}

}  // namespace
