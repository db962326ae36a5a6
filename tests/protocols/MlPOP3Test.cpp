/*
 * Runs TMlPOP3 and TKXMlPOP3 against a scripted server that pairs commands with prepared replies
 * and records what it receives, so a test can check both the client's results and the exact
 * commands sent. A test builds the server with its greeting and steps, points the client at its
 * port with Prepare, and then calls Connect. LoginAnd puts the login exchange in front of the
 * steps a test is about. The parsers for STAT, LIST and UIDL replies are also called directly with
 * tables of good and bad text.
 */
#include "protocols/MlPOP3.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "protocols/MlDialogueServer.h"
#include "protocols/KXLibMlPOP3.h"
#include "protocols/MlHash.h"

using namespace std::chrono_literals;

namespace {

using DialogueServer = MlDialogueServer;
using Lines = std::vector<std::string>;

// The user name and password must match the ones set by Prepare.
const DialogueServer::Steps kLogin = {{"USER alice", "+OK\r\n"}, {"PASS secret", "+OK logged in\r\n"}};

// Works on a copy of kLogin, so the shared steps stay as they are for the next test.
DialogueServer::Steps LoginAnd(DialogueServer::Steps more) {
  DialogueServer::Steps steps = kLogin;
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}

void Prepare(TMlPOP3& pop, const DialogueServer& server) {
  pop.SetHost("127.0.0.1");
  pop.SetPort(server.Port());
  pop.SetUsername("alice");
  pop.SetPassword("secret");
  // Limits the wait if script and client fall out of step, so such a test fails after five seconds
  // and does not hang.
  pop.SetReadTimeout(5000);
}

}  // namespace

TEST(MlPOP3, DefaultsAfterConstruction) {
  TMlPOP3 pop;
  EXPECT_EQ(pop.Port(), 110);
  EXPECT_FALSE(pop.APOP());
  EXPECT_FALSE(pop.Connected());
  pop.Disconnect();  // not connected: sends nothing, does not fail
}

// Whatever point the login fails at, even the greeting, the client still says QUIT, closes the
// connection and passes the server's text on.
TEST(MlPOP3, LogInFailuresCloseWithQuitAndRaiseTheServersText) {
  struct Case {
    const char* name;
    std::string greeting;
    DialogueServer::Steps steps;
    Lines sent;
    std::string message;
  } cases[] = {
      {"negative greeting", "-ERR too busy\r\n", {}, {"QUIT"}, " too busy\r\n"},
      {"wrong password",
       "+OK ready\r\n",
       {{"USER alice", "+OK\r\n"}, {"PASS secret", "-ERR [AUTH] Authentication failed.\r\n"}},
       {"USER alice", "PASS secret", "QUIT"},
       " [AUTH] Authentication failed.\r\n"},
      {"unknown user", "+OK ready\r\n", {{"USER alice", "-ERR no\r\n"}}, {"USER alice", "QUIT"}, " no\r\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    DialogueServer server(c.greeting, c.steps);
    TMlPOP3 pop;
    Prepare(pop, server);
    try {
      pop.Connect();
      ADD_FAILURE() << "logged in";
    } catch (const EMlProtocolReplyError& error) {
      // The text is the reply without "-ERR", with the space after it and the line end both kept.
      EXPECT_EQ(error.Message(), c.message);
      EXPECT_EQ(error.ReplyCode(), TMlPOP3::kErr);
    }
    EXPECT_FALSE(pop.Connected());
    EXPECT_EQ(server.Received(), c.sent);
  }
}

TEST(MlPOP3, UnrecognizedStatusLine) {
  DialogueServer server("* OK imap here\r\n", DialogueServer::Steps{});
  TMlPOP3 pop;
  Prepare(pop, server);
  try {
    pop.Connect();
    ADD_FAILURE();
  } catch (const EMlException& error) {
    // A status line starts with +OK or -ERR. This one has neither, so the error quotes what
    // follows "* OK", line end included.
    EXPECT_EQ(error.Message(), "Unrecognized POP3 Response Header:\n\" imap here\r\n\"");
  }
  EXPECT_FALSE(pop.Connected());
}

// A line break in an argument would end the command early and turn the rest into a command of its
// own, here a DELE. The third password holds a zero byte, which is why its length is given
// explicitly.
TEST(MlPOP3, CommandTextWithLineBreaksIsNeverSent) {
  for (auto [user, password] : {std::pair<std::string, std::string>{"alice\r\nDELE 1", "x"},
                                {"alice", "pw\nDELE 1"},
                                {"alice", std::string("p\0w", 3)}}) {
    DialogueServer server("+OK\r\n", kLogin);
    TMlPOP3 pop;
    Prepare(pop, server);
    pop.SetUsername(user);
    pop.SetPassword(password);
    EXPECT_THROW(pop.Connect(), EMlUnsafeArgument);
    EXPECT_FALSE(pop.Connected());
    // Leaves time for a connection to show up, so the zero below means that the arguments were
    // checked before anything was opened.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server.Accepted(), 0);
  }
}

TEST(MlPOP3, ApopDigest) {
  // The example exchange of RFC 1939.
  EXPECT_EQ(TMlHashMessageDigest5().AsHex("<1896.697170952@dbc.mtview.ca.us>tanstaaf"),
            "c4c9334bac560ecc979e58001b3e22fb");
  // RFC 1320 and RFC 1321 test vectors.
  EXPECT_EQ(TMlHashMessageDigest4().AsHex("abc"), "a448017aaf21d8525fc10ae87aa6729d");
  EXPECT_EQ(TMlHashMessageDigest5().AsHex(""), "d41d8cd98f00b204e9800998ecf8427e");

  // The digest is taken over the timestamp from the greeting, angle brackets included, followed
  // directly by the password. The single APOP command replaces USER and PASS.
  DialogueServer server("+OK POP3 server ready <1896.697170952@dbc.mtview.ca.us>\r\n",
                        {{"APOP mrose c4c9334bac560ecc979e58001b3e22fb", "+OK maildrop has 1 message\r\n"}});
  TMlPOP3 pop;
  Prepare(pop, server);
  pop.SetAPOP(true);
  pop.SetUsername("mrose");
  pop.SetPassword("tanstaaf");
  pop.Connect();
  pop.Disconnect();
  EXPECT_EQ(server.Received(), (Lines{"APOP mrose c4c9334bac560ecc979e58001b3e22fb", "QUIT"}));

  // Without a timestamp there is nothing to hash. The client gives up with QUIT and does not fall
  // back to sending the password with USER and PASS.
  DialogueServer plain("+OK ready\r\n", DialogueServer::Steps{});
  TMlPOP3 noStamp;
  Prepare(noStamp, plain);
  noStamp.SetAPOP(true);
  try {
    noStamp.Connect();
    ADD_FAILURE();
  } catch (const EMlException& error) {
    EXPECT_EQ(error.Message(), "Server do not support APOP (no timestamp)");
  }
  EXPECT_EQ(plain.Received(), (Lines{"QUIT"}));
}

TEST(MlPOP3, StatAndListReplies) {
  // An empty text counts as no messages, but a text with a count needs a second number too: "5"
  // fails on the empty rest. 99999999999 does not fit a 32-bit integer and is reported like any
  // other bad number.
  struct StatCase {
    const char* text;
    int count;
    const char* error;
  } stats[] = {
      {"", 0, nullptr},        {"0 0", 0, nullptr},   {"2 320", 2, nullptr},
      {"5", 0, "'' is not a valid integer value"}, {"abc 10", 0, "'abc' is not a valid integer value"},
      {"99999999999 1", 0, "'99999999999' is not a valid integer value"},
  };
  for (const auto& c : stats) {
    SCOPED_TRACE(c.text);
    if (c.error) {
      try {
        MlParseStatText(c.text);
        ADD_FAILURE();
      } catch (const EMlReplyParseError& error) {
        EXPECT_STREQ(error.what(), c.error);
      }
    } else {
      EXPECT_EQ(MlParseStatText(c.text), c.count);
    }
  }
  // Unlike the STAT parser this one does not throw; text it cannot read gives -1. A lone number is
  // taken as the size, while extra words after the size make it unreadable.
  struct ListCase {
    const char* text;
    int64_t size;
  } lists[] = {{"3 1250", 1250}, {"", -1}, {"3 abc", -1}, {"1250", 1250}, {"3 1250 octets", -1}, {"3 ", -1}};
  for (const auto& c : lists) EXPECT_EQ(MlParseListText(c.text), c.size) << c.text;

  // The same through the wire, with the commands as the server sees them.
  DialogueServer server("+OK\r\n", LoginAnd({{"STAT", "+OK\r\n"}, {"STAT", "+OK 2 320\r\n"}, {"LIST 3", "+OK 3 1250\r\n"},
                                             {"LIST 4", "+OK\r\n"}, {"LIST 9", "-ERR no such message\r\n"}}));
  TMlPOP3 pop;
  Prepare(pop, server);
  pop.Connect();
  EXPECT_EQ(pop.CheckMessages(), 0);
  EXPECT_EQ(pop.CheckMessages(), 2);
  EXPECT_EQ(pop.RetrieveMsgSize(3), 1250);
  // A positive reply without a size gives -1, while the refusal on the next line raises an
  // exception.
  EXPECT_EQ(pop.RetrieveMsgSize(4), -1);
  EXPECT_THROW(pop.RetrieveMsgSize(9), EMlProtocolReplyError);
  pop.Disconnect();
  // QUIT at the end shows that the session stayed usable after the refused LIST 9.
  EXPECT_EQ(server.Received(), (Lines{"USER alice", "PASS secret", "STAT", "STAT", "LIST 3", "LIST 4", "LIST 9", "QUIT"}));
}

TEST(MlPOP3, TopAndRetr) {
  DialogueServer server(
      "+OK\r\n",
      LoginAnd({
          // TOP: an empty line in the middle does not end the header; the lines after it join.
          {"TOP 1 0", "+OK\r\nSubject: one\r\nMessage-ID: <1@x>\r\n\r\nX-After: blank\r\n..dotted\r\n.\r\n"},
          {"TOP 2 100", "+OK\r\nSubject: two\r\n\r\nbody 1\r\nbody 2\r\n.\r\n"},
          // RETR of a message that has only a header: nothing is left unread.
          {"RETR 3", "+OK\r\nSubject: three\r\n.\r\n"},
          {"RETR 4", "-ERR no such message\r\n"},
          {"RETR 5", "+OK\r\nSubject: five\r\n\r\nline\r\n..dot\r\n.\r\n"},
          {"NOOP", "+OK\r\n"},
      }));
  TKXMlPOP3 pop;
  Prepare(pop, server);
  pop.Connect();
  TMlMessage m;
  EXPECT_TRUE(pop.RetrieveHeader(1, m));
  // The empty line is dropped, and the doubled dot stays as it came.
  EXPECT_EQ(m.Headers.Lines(), (Lines{"Subject: one", "Message-ID: <1@x>", "X-After: blank", "..dotted"}));
  EXPECT_EQ(m.MsgId, "<1@x>");
  m.Clear();
  EXPECT_TRUE(pop.RetrieveHeaderLines(2, 100, m));
  EXPECT_EQ(m.Headers.Lines(), (Lines{"Subject: two", "body 1", "body 2"}));
  m.Clear();
  // The closing dot comes with no empty line before it, so the end of the header is also the end
  // of the message. Waiting for a body would run into the timeout.
  EXPECT_TRUE(pop.Retrieve(3, m));
  EXPECT_EQ(m.Subject, "three");
  EXPECT_TRUE(m.Body.empty());
  m.Clear();
  EXPECT_FALSE(pop.Retrieve(4, m));
  EXPECT_TRUE(m.Headers.Empty());
  EXPECT_TRUE(m.Body.empty());
  m.Clear();
  EXPECT_TRUE(pop.Retrieve(5, m));
  // Retrieve undoes the doubled dot, which the two header calls above leave in place.
  EXPECT_EQ(m.Body, (Lines{"line", ".dot"}));
  // Still in step with the server.
  EXPECT_EQ(pop.SendCmd("NOOP", {TMlPOP3::kOk}), TMlPOP3::kOk);
  pop.Disconnect();
}

TEST(MlPOP3, UniqueIds) {
  // A valid line is a number from 1 up, a space and an id of printable ASCII without spaces. The
  // literal with the control character is split because the b after it would be read as a
  // hexadecimal digit.
  struct LineCase {
    const char* line;
    bool ok;
    int number;
    const char* id;
  } lines[] = {
      {"1 whqtswO00WBw418f9t5JxYwZ", true, 1, "whqtswO00WBw418f9t5JxYwZ"},
      {"12 QhdPYR:00WBw1Ph7x7", true, 12, "QhdPYR:00WBw1Ph7x7"},
      {"1", false, 0, ""},
      {"x abc", false, 0, ""},
      {"0 abc", false, 0, ""},
      {"-1 abc", false, 0, ""},
      {"1 a\x01" "b", false, 0, ""},
      {"1 a b", false, 0, ""},
      {"1 \xc3\xa4", false, 0, ""},
  };
  for (const auto& c : lines) {
    TMlPOP3UniqueId entry;
    EXPECT_EQ(MlParseUidlLine(c.line, entry), c.ok) << c.line;
    // The entry is compared only for accepted lines, so nothing is said about its content after a
    // refusal.
    if (c.ok) {
      EXPECT_EQ(entry, (TMlPOP3UniqueId{c.number, c.id}));
    }
  }
  TMlPOP3UniqueId tooLong;
  // RFC 1939 allows an id at most 70 characters, so 71 is one too many.
  EXPECT_FALSE(MlParseUidlLine("1 " + std::string(71, 'a'), tooLong));

  DialogueServer server("+OK\r\n", LoginAnd({
                                       {"UIDL", "+OK\r\n1 aaa\r\nbroken\r\n3 ccc\r\n.\r\n"},
                                       {"UIDL 3", "+OK 3 ccc\r\n"},
                                       {"UIDL 2", "+OK 3 ccc\r\n"},  // the wrong message
                                       {"UIDL 9", "-ERR no such message\r\n"},
                                   }));
  TMlPOP3 pop;
  Prepare(pop, server);
  pop.Connect();
  std::vector<TMlPOP3UniqueId> ids;
  ASSERT_TRUE(pop.RetrieveUIDLs(ids));
  // The unreadable line is skipped and the entries around it are kept.
  EXPECT_EQ(ids, (std::vector<TMlPOP3UniqueId>{{1, "aaa"}, {3, "ccc"}}));
  std::string id;
  EXPECT_TRUE(pop.RetrieveUIDL(3, id));
  EXPECT_EQ(id, "ccc");
  EXPECT_FALSE(pop.RetrieveUIDL(2, id));
  // The id still held "ccc" from the call before, so an empty one shows that a failed lookup
  // clears it.
  EXPECT_EQ(id, "");
  EXPECT_FALSE(pop.RetrieveUIDL(9, id));
  pop.Disconnect();

  DialogueServer old("+OK\r\n", LoginAnd({{"UIDL", "-ERR unknown command\r\n"}}));
  TMlPOP3 oldPop;
  Prepare(oldPop, old);
  oldPop.Connect();
  EXPECT_FALSE(oldPop.RetrieveUIDLs(ids));
  // The list still had two entries from the first server, and a refused UIDL must not leave them
  // looking like an answer.
  EXPECT_TRUE(ids.empty());
}

TEST(MlPOP3, HostileServers) {
  // An overlong reply line, a long header line, an endless header, an endless listing, a
  // server that stops.
  const std::string overlong = std::string(TKXLineConnection::kDefaultMaxLineLength + 10, 'x');
  // 5000 lines of 62 bytes make 310000 bytes, about three times the capture limit of 102400 set
  // below, with no closing dot. The listing that follows also goes past the limit.
  std::string endless = "+OK\r\n";
  for (int i = 0; i < 5000; ++i) endless += "X-Filler: 01234567890123456789012345678901234567890123456789\r\n";
  std::string endlessList = "+OK\r\n";
  for (int i = 1; i < 5000; ++i) endlessList += std::to_string(i) + " id-01234567890123456789012345678901234567890\r\n";
  // Runs one reply through a new server and client. The call and its expected outcome are passed
  // in separately, so the time limit and the final Disconnect are checked the same way for all
  // replies.
  auto check = [&](const char* name, const std::string& reply, auto call, auto expect) {
    SCOPED_TRACE(name);
    DialogueServer server("+OK\r\n", LoginAnd({{"X", reply}}));
    TKXMlPOP3 pop;
    Prepare(pop, server);
    // Has to follow Prepare, which sets five seconds. The short timeout lets the silent server
    // case end well within the three seconds allowed.
    pop.SetReadTimeout(300);
    pop.SetMaxCaptureSize(100 * 1024);
    pop.Connect();
    auto start = std::chrono::steady_clock::now();
    expect(pop, call);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    pop.Disconnect();
  };
  TMlMessage m;
  auto top = [&](TKXMlPOP3& p) { p.RetrieveHeader(1, m); };
  auto uidl = [&](TKXMlPOP3& p) {
    std::vector<TMlPOP3UniqueId> ids;
    p.RetrieveUIDLs(ids);
  };
  check("overlong status line", "+OK " + overlong + "\r\nSubject: a\r\n.\r\n", top,
        [](TKXMlPOP3& p, auto call) { EXPECT_THROW(call(p), EMlReadLnMaxLineLengthExceeded); });
  // A header line is data: as long as the message's allowance, not a reply line's limit.
  check("long header line", "+OK\r\nX-Long: " + overlong + "\r\nSubject: a\r\n.\r\n", top,
        [&](TKXMlPOP3& p, auto call) {
          EXPECT_NO_THROW(call(p));
          EXPECT_EQ(m.Headers.Values("X-Long"), overlong);
          EXPECT_EQ(m.Subject, "a");
        });
  // A single line of 204800 characters passes the limit on its own, so the allowance must be
  // checked within a line and not just between lines.
  check("header line beyond the allowance", "+OK\r\nX-Long: " + std::string(200 * 1024, 'x') + "\r\n.\r\n", top,
        [](TKXMlPOP3& p, auto call) { EXPECT_THROW(call(p), EMlCaptureLimitExceeded); });
  check("endless header", endless, top, [](TKXMlPOP3& p, auto call) { EXPECT_THROW(call(p), EMlCaptureLimitExceeded); });
  check("endless listing", endlessList, uidl,
        [](TKXMlPOP3& p, auto call) { EXPECT_THROW(call(p), EMlCaptureLimitExceeded); });
  // The closing dot is missing and nothing more is sent, so the client waits until its read
  // timeout.
  check("silent", "+OK\r\nSubject: a\r\n", top, [](TKXMlPOP3& p, auto call) { EXPECT_THROW(call(p), EMlReadTimeout); });
}

TEST(MlPOP3, AbortFromAnotherThreadEndsABlockedRead) {
  // The empty reply to STAT leaves the client waiting for an answer that does not come.
  DialogueServer server("+OK\r\n", LoginAnd({{"STAT", ""}}));
  TMlPOP3 pop;
  Prepare(pop, server);
  // Far longer than the five seconds allowed below, so an early end can only come from Abort and
  // not from the timeout.
  pop.SetReadTimeout(30000);
  pop.Connect();
  std::thread stopper([&] {
    // Gives the main thread time to get into the blocked read before the abort.
    std::this_thread::sleep_for(200ms);
    pop.Abort();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(pop.CheckMessages(), EMlNotConnected);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The other thread must be finished with pop before this one goes on using it.
  stopper.join();
  pop.Disconnect();
  // The client can log in again afterwards.
  DialogueServer again("+OK\r\n", LoginAnd({{"STAT", "+OK 1 10\r\n"}}));
  // The second server listens on its own port, so the client is pointed at it anew, which also
  // puts the read timeout back to five seconds. Connect must then work in spite of the earlier
  // abort.
  Prepare(pop, again);
  pop.Connect();
  EXPECT_EQ(pop.CheckMessages(), 1);
  pop.Disconnect();
}
