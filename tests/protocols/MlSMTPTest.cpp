/*
 * Drives the SMTP client against a scripted server that answers line by line and records what it
 * receives, then judges the client by results, errors and recorded lines. SmtpResponder supplies
 * the answers, and Commands shortens the record so that whole sessions can be compared as lists. A
 * session runs Prepare, Connect, one or more Send calls and Disconnect; login happens in Send, not
 * in Connect. The record is read after the connection has ended, when nothing more can be added by
 * that client.
 */
#include "protocols/MlSMTP.h"

#include <gtest/gtest.h>

#include <map>

#include "protocols/MlDialogueServer.h"

namespace {

using Lines = std::vector<std::string>;

// An SMTP server for the tests: fixed replies per command word, everything between DATA
// and "." taken as data, and optional overrides for whole command lines.
struct SmtpReplies {
  // LOGIN is named twice and the last line uses the "AUTH=" form, so the client has to merge the
  // lists and drop the repeat.
  std::string ehlo = "250-test.example\r\n250-AUTH LOGIN PLAIN\r\n250 AUTH=LOGIN CRAM-MD5\r\n";
  std::string helo = "250 test.example\r\n";
  // Looked up for lines outside the data, before the login steps and the command words, so an
  // entry here wins over the usual reply.
  std::map<std::string, std::string> lines;  // whole line -> reply
  bool refuseEndOfData = false;
};

// The state lives inside the returned function: inData is set between DATA and ".", and authStep
// counts the login lines still to come. Settings are copied, so later changes to the caller's
// SmtpReplies have no effect.
MlDialogueServer::Responder SmtpResponder(SmtpReplies replies) {
  return [replies, inData = false, authStep = 0](const std::string& line) mutable -> std::string {
    if (inData) {
      // An empty string means that the server stays silent, as it must for lines inside the data.
      if (line != ".") return {};
      inData = false;
      return replies.refuseEndOfData ? "554 5.7.1 rejected\r\n" : "250 2.0.0 queued\r\n";
    }
    // An overridden "AUTH LOGIN" returns here before authStep is set, so the line after it is
    // treated as a command and not as a user name.
    if (auto it = replies.lines.find(line); it != replies.lines.end()) return it->second;
    // After AUTH LOGIN the next two lines are taken as user name and password whatever they hold.
    // The values are not checked here; the test compares them in the record.
    if (authStep == 1) {
      authStep = 2;
      return "334 UGFzc3dvcmQ6\r\n";
    }
    if (authStep == 2) {
      authStep = 0;
      return "235 2.7.0 ok\r\n";
    }
    // The word ends at the first space or colon, so "MAIL FROM:<>" gives "MAIL". With neither
    // present find_first_of returns npos and substr keeps the whole line, as for "DATA".
    std::string verb = line.substr(0, line.find_first_of(" :"));
    if (verb == "EHLO") return replies.ehlo;
    if (verb == "HELO") return replies.helo;
    if (line == "AUTH LOGIN") {
      authStep = 1;
      return "334 VXNlcm5hbWU6\r\n";
    }
    if (verb == "DATA") {
      inData = true;
      return "354 go ahead\r\n";
    }
    if (verb == "QUIT") return "221 bye\r\n";
    // RSET, MAIL, RCPT, VRFY and EXPN end up here unless a test overrides the line.
    return "250 ok\r\n";
  };
}

void Prepare(TMlSMTP& smtp, const MlDialogueServer& server) {
  smtp.SetHost("127.0.0.1");
  smtp.SetPort(server.Port());
  // A fixed name keeps the expected EHLO and HELO lines independent of the machine.
  smtp.SetHeloName("client.test");
  smtp.SetReadTimeout(5000);
}

// An empty sender is allowed and goes out as "MAIL FROM:<>", the form used for bounces. The "." in
// the body would end the data early if it were sent as it stands.
void Letter(TMlMessage& m, const std::string& from, Lines to, Lines cc = {}) {
  m.Clear();
  m.From.Address = from;
  for (auto& a : to) m.Recipients.Add().Address = a;
  for (auto& a : cc) m.CCList.Add().Address = a;
  m.Subject = "Returned mail: see transcript for details";
  m.Body = {"The original message was received.", ".", "-- end"};
}

// The lines the client sent outside the data, with the data replaced by one "<data>".
Lines Commands(const Lines& received) {
  Lines out;
  bool inData = false;
  for (const auto& line : received) {
    if (inData) {
      // The placeholder is added when the end line is seen, so data that was cut off leaves no
      // "<data>". For example DATA, "x", "..", "." becomes DATA, "<data>", "."; the stuffed ".."
      // does not count as the end.
      if (line == ".") {
        inData = false;
        out.push_back("<data>");
        out.push_back(".");
      }
      continue;
    }
    // DATA itself is kept, and skipping begins with the line after it.
    out.push_back(line);
    if (line == "DATA") inData = true;
  }
  return out;
}

}  // namespace

// Login depends on EHLO, whose reply lists the schemes. So choosing atLogin turns EHLO back on,
// and turning EHLO off sets the type back to atNone.
TEST(MlSMTP, SettingsInteract) {
  TMlSMTP smtp;
  EXPECT_EQ(smtp.Port(), 25);
  EXPECT_EQ(smtp.AuthenticationType(), atNone);
  EXPECT_TRUE(smtp.UseEhlo());
  smtp.SetUseEhlo(false);
  smtp.SetAuthenticationType(atLogin);
  EXPECT_TRUE(smtp.UseEhlo());
  smtp.SetUseEhlo(false);
  EXPECT_EQ(smtp.AuthenticationType(), atNone);

  TMlSMTP copy;
  smtp.SetHost("mx.test");
  smtp.SetPort(2525);
  smtp.SetUsername("u");
  smtp.SetPassword("p");
  smtp.SetMailAgent("agent");
  // Set again because the SetUseEhlo(false) above had cleared it; otherwise the copy would be
  // compared with a default value.
  smtp.SetAuthenticationType(atLogin);
  copy.Assign(smtp);
  EXPECT_EQ(copy.Host(), "mx.test");
  EXPECT_EQ(copy.Port(), 2525);
  EXPECT_EQ(copy.Username(), "u");
  EXPECT_EQ(copy.Password(), "p");
  EXPECT_EQ(copy.MailAgent(), "agent");
  EXPECT_EQ(copy.AuthenticationType(), atLogin);
  copy.Disconnect();  // not connected: nothing happens
}

TEST(MlSMTP, LoginOnceThenPlainTransactions) {
  MlDialogueServer server("220 test.example ESMTP\r\n", SmtpResponder({}));
  TMlSMTP smtp;
  Prepare(smtp, server);
  smtp.SetAuthenticationType(atLogin);
  smtp.SetUsername("bouncer");
  smtp.SetPassword("pw");
  smtp.Connect();
  // Continuation lines and the old "AUTH=" form both count; no duplicates.
  EXPECT_EQ(smtp.AuthSchemes(), (Lines{"LOGIN", "PLAIN", "CRAM-MD5"}));
  EXPECT_TRUE(smtp.IsAuthProtocolAvailable(atLogin));
  EXPECT_FALSE(smtp.IsAuthProtocolAvailable(atNone));
  TMlMessage m;
  Letter(m, "mailer-daemon@example.org", {"to1@example.net", "to2@example.net"}, {"cc@example.net"});
  // Neither of the two may reach the server: a caller's X-Mailer is dropped, also when it is
  // repeated.
  m.ExtraHeaders.Add("X-Mailer: someone else");
  m.ExtraHeaders.Add("X-Mailer: twice");
  smtp.Send(m);
  EXPECT_TRUE(smtp.DidAuthenticate());
  Letter(m, "", {"second@example.net"});
  smtp.Send(m);
  smtp.Disconnect();
  // The login belongs to the connection, so a new connection has to start without it.
  EXPECT_FALSE(smtp.DidAuthenticate());
  const Lines received = server.Received();
  // Both letters begin with RSET, but AUTH follows the first one only.
  EXPECT_EQ(Commands(received),
            (Lines{"EHLO client.test", "RSET", "AUTH LOGIN", "Ym91bmNlcg==", "cHc=", "MAIL FROM:<mailer-daemon@example.org>",
                   "RCPT TO:<to1@example.net>", "RCPT TO:<to2@example.net>", "RCPT TO:<cc@example.net>", "DATA", "<data>",
                   ".", "RSET", "MAIL FROM:<>", "RCPT TO:<second@example.net>", "DATA", "<data>", ".", "QUIT"}));
  for (const auto& line : received) EXPECT_EQ(line.rfind("X-Mailer", 0), std::string::npos) << line;
  // The letter's own "." line went out stuffed.
  EXPECT_NE(std::find(received.begin(), received.end(), ".."), received.end());
}

TEST(MlSMTP, HeloFallbackAndNoAuthWithoutOffer) {
  struct Case {
    const char* name;
    std::string ehlo;
    bool useEhlo;
    Lines greeting;
  } cases[] = {
      {"EHLO refused", "502 5.5.2 not recognised\r\n", true, {"EHLO client.test", "HELO client.test"}},
      {"EHLO off", "", false, {"HELO client.test"}},
      {"no AUTH offered", "250-test.example\r\n250 SIZE 1000\r\n", true, {"EHLO client.test"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpReplies replies;
    replies.ehlo = c.ehlo;
    MlDialogueServer server("220 hi\r\n", SmtpResponder(replies));
    TMlSMTP smtp;
    Prepare(smtp, server);
    smtp.SetAuthenticationType(atLogin);
    // Must come after SetAuthenticationType. With false it resets the type to atNone; in the other
    // order atLogin would switch EHLO on again and the HELO case would not be tested.
    smtp.SetUseEhlo(c.useEhlo);
    smtp.Connect();
    // With no scheme offered the letter is sent without a login, even where atLogin is still set.
    EXPECT_TRUE(smtp.AuthSchemes().empty());
    TMlMessage m;
    Letter(m, "a@example.org", {"b@example.net"});
    smtp.Send(m);
    smtp.Disconnect();
    Lines expected = c.greeting;
    for (const char* l : {"RSET", "MAIL FROM:<a@example.org>", "RCPT TO:<b@example.net>", "DATA", "<data>", ".", "QUIT"})
      expected.push_back(l);
    EXPECT_EQ(Commands(server.Received()), expected);
  }
}

TEST(MlSMTP, ConnectFailuresCloseWithQuit) {
  struct Case {
    const char* name;
    std::string greeting;
    SmtpReplies replies;
    Lines sent;
    int code;
  } cases[] = {
      {"greeting 554", "554 go away\r\n", {}, {"QUIT"}, 554},
      {"HELO refused", "220 hi\r\n", {.ehlo = "500 no\r\n", .helo = "501 bad name\r\n", .lines = {}},
       {"EHLO client.test", "HELO client.test", "QUIT"}, 501},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    MlDialogueServer server(c.greeting, SmtpResponder(c.replies));
    TMlSMTP smtp;
    Prepare(smtp, server);
    try {
      smtp.Connect();
      ADD_FAILURE();
    } catch (const EMlProtocolReplyError& error) {
      // The code is that of the last refusal: in the second case the 500 to EHLO only leads to
      // HELO, and the 501 to HELO is what gets reported.
      EXPECT_EQ(error.ReplyCode(), c.code);
    }
    EXPECT_FALSE(smtp.Connected());
    // After a 554 greeting the client goes straight to QUIT without introducing itself.
    EXPECT_EQ(server.Received(), c.sent);
  }
}

TEST(MlSMTP, RefusalsEndTheLetterAndTheNextOneStartsWithRset) {
  SmtpReplies replies;
  replies.lines["RCPT TO:<nobody@example.net>"] = "550 5.1.1 no such user\r\n";
  replies.lines["AUTH LOGIN"] = "504 not now\r\n";
  MlDialogueServer server("220 hi\r\n", SmtpResponder(replies));
  TMlSMTP smtp;
  Prepare(smtp, server);
  smtp.SetAuthenticationType(atLogin);
  smtp.Connect();
  TMlMessage m;
  // A refused AUTH: the letter is not sent and the next one tries again.
  Letter(m, "a@example.org", {"b@example.net"});
  EXPECT_THROW(smtp.Send(m), EMlProtocolReplyError);
  EXPECT_FALSE(smtp.DidAuthenticate());
  Letter(m, "a@example.org", {"nobody@example.net", "b@example.net"});
  try {
    smtp.Send(m);
    ADD_FAILURE();
  } catch (const EMlProtocolReplyError& error) {
    EXPECT_EQ(error.ReplyCode(), 504);  // AUTH again, still refused by this server
  }
  // Takes the login out of the way, so the same letter now gets as far as its first recipient.
  smtp.SetAuthenticationType(atNone);
  try {
    smtp.Send(m);
    ADD_FAILURE();
  } catch (const EMlProtocolReplyError& error) {
    EXPECT_EQ(error.ReplyCode(), 550);
    // The reply code is cut off the text, but the line end stays.
    EXPECT_EQ(error.Message(), "5.1.1 no such user\r\n");
  }
  EXPECT_TRUE(smtp.Connected());
  Letter(m, "a@example.org", {"b@example.net"});
  smtp.Send(m);
  smtp.Disconnect();
  EXPECT_EQ(Commands(server.Received()),
            (Lines{"EHLO client.test", "RSET", "AUTH LOGIN", "RSET", "AUTH LOGIN", "RSET", "MAIL FROM:<a@example.org>",
                   "RCPT TO:<nobody@example.net>", "RSET", "MAIL FROM:<a@example.org>", "RCPT TO:<b@example.net>", "DATA",
                   "<data>", ".", "QUIT"}));
}

TEST(MlSMTP, AddressesThatWouldChangeACommandAreRefusedBeforeAnythingIsSent) {
  MlDialogueServer server("220 hi\r\n", SmtpResponder({}));
  TMlSMTP smtp;
  Prepare(smtp, server);
  smtp.Connect();
  // The first address closes the bracket and adds a parameter, the second adds a command of its
  // own, the third has a stray bracket, and the fourth holds a NUL. Its length of 14 is given
  // because a plain literal would end at the NUL, after "a@exa".
  for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"a@example.org> SMTPUTF8", "b@example.net"},
           {"a@example.org", "b@example.net>\r\nRCPT TO:<c@example.net"},
           {"a@example.org", "<b@example.net"},
           {std::string("a@exa\0mple.org", 14), "b@example.net"},
       }) {
    TMlMessage m;
    Letter(m, from, {to});
    EXPECT_THROW(smtp.Send(m), EMlUnsafeArgument);
  }
  // A HELO name is checked as well.
  TMlSMTP other;
  Prepare(other, server);
  other.SetHeloName("me\r\nMAIL FROM:<x@y>");
  EXPECT_THROW(other.Connect(), EMlUnsafeArgument);
  smtp.Disconnect();
  // Not even an RSET was sent for the refused letters, so the check comes before the first
  // command, and the connection remains usable for QUIT.
  EXPECT_EQ(server.Received(), (Lines{"EHLO client.test", "QUIT"}));
}

TEST(MlSMTP, AFailureInsideTheDataDropsTheConnection) {
  MlDialogueServer server("220 hi\r\n", SmtpResponder({}));
  TMlSMTP smtp;
  Prepare(smtp, server);
  smtp.Connect();
  TMlMessage m;
  Letter(m, "a@example.org", {"b@example.net"});
  // The missing file comes to light only while the data is being written, when DATA has already
  // been accepted.
  m.MessageParts.AddAttachment("/nonexistent/letterbell/file").FileName = "gone.txt";
  EXPECT_THROW(smtp.Send(m), EOSError);
  EXPECT_FALSE(smtp.Connected());
  const Lines received = server.Received();
  // The server never saw the end of the data, so it delivers nothing.
  EXPECT_EQ(std::find(received.begin(), received.end(), "."), received.end());
  // Inside the data a QUIT would be taken as a line of the letter, so the client just closes the
  // connection.
  EXPECT_EQ(std::find(received.begin(), received.end(), "QUIT"), received.end());
  // The next letter reports the lost connection.
  EXPECT_THROW(smtp.Send(m), EMlNotConnected);
}

TEST(MlSMTP, AServerThatStopsAnsweringTimesOutAndIsDropped) {
  SmtpReplies replies;
  replies.lines["MAIL FROM:<a@example.org>"] = "250 ok\r\n";
  // The end line is kept from the inner responder and gets an empty reply, so the client waits for
  // an answer that does not come.
  MlDialogueServer server("220 hi\r\n", [inner = SmtpResponder(replies)](const std::string& line) mutable {
    // Silent from the end of the data on.
    return line == "." ? std::string() : inner(line);
  });
  TMlSMTP smtp;
  Prepare(smtp, server);
  // Has to follow Prepare, which sets 5000 ms.
  smtp.SetReadTimeout(300);
  smtp.Connect();
  TMlMessage m;
  Letter(m, "a@example.org", {"b@example.net"});
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(smtp.Send(m), EMlReadTimeout);
  // Shows that the wait ended by the 300 ms bound and not by a much longer default.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // Whether the letter went through is unknown, so the session is not used again.
  EXPECT_FALSE(smtp.Connected());
  EXPECT_THROW(smtp.Send(m), EMlNotConnected);
}

TEST(MlSMTP, RefusedEndOfDataKeepsTheSession) {
  SmtpReplies replies;
  replies.refuseEndOfData = true;
  MlDialogueServer server("220 hi\r\n", SmtpResponder(replies));
  TMlSMTP smtp;
  Prepare(smtp, server);
  smtp.Connect();
  TMlMessage m;
  Letter(m, "a@example.org", {"b@example.net"});
  EXPECT_THROW(smtp.Send(m), EMlProtocolReplyError);
  // Unlike a time-out, a refusal is a complete reply: both sides know that the data is over, so
  // the session can go on.
  EXPECT_TRUE(smtp.Connected());
  // The server's "250 ok" comes back without its code and line end.
  EXPECT_EQ(smtp.Verify("postmaster"), "ok");
  smtp.Expand("list");
  smtp.Disconnect();
  const Lines commands = Commands(server.Received());
  // The last three lines are enough to show that the commands after the refusal went over the same
  // connection.
  EXPECT_EQ(Lines(commands.end() - 3, commands.end()), (Lines{"VRFY postmaster", "EXPN list", "QUIT"}));
}
