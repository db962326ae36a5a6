// The SMTP client against a real SMTP server (the recording sink), plain and over TLS;
// what arrived is read back with Python's email package.

#include <gtest/gtest.h>

#include <thread>

#include "fixtures/KXScriptedServer.h"
#include "fixtures/KXTestCA.h"
#include "fixtures/KXTestSmtpSink.h"
#include "fixtures/KXTestSupport.h"
#include "protocols/MlSMTP.h"

using namespace kxtest;
using namespace std::chrono_literals;

namespace {

// The parts of a received message that the tests look at, as Python's email package
// reads them: one "name: value" line each, then the decoded payload lines of every part.
std::string ParsedByPython(const std::string& data) {
  // A header that is absent prints as an empty value, which lets a test prove absence by looking
  // for "X-Mailer: " and a line end. Multipart containers are skipped because they have no payload
  // of their own. The "<end>" mark shows where a payload stops, so lost or added lines at its end
  // are noticed.
  const std::string script = R"(
import sys, email, email.policy
m = email.message_from_bytes(sys.stdin.buffer.read(), policy=email.policy.default)
for name in ("From", "To", "Cc", "Subject", "X-Mailer"):
    print("%s: %s" % (name, m.get(name, "")))
print("defects: %d" % len(m.defects))
for part in m.walk():
    if part.is_multipart():
        continue
    print("part: %s %s" % (part.get_content_type(), part.get_filename() or ""))
    payload = part.get_payload(decode=True)
    print(payload.decode("utf-8", "replace").replace("\r\n", "\n"), end="")
    print("<end>")
)";
  // The message goes in on standard input, so its bytes need no quoting in the script.
  return RunChecked({SystemPython(), "-c", script}, data);
}

// Starts with Clear, so one TMlMessage can serve several sends. The body has lone "." lines in the
// middle and at the end, and a line that already starts with two dots: SMTP ends the data at a
// lone ".", so these survive only if the client doubles leading dots and the server takes one off.
void Letter(TMlMessage& m, const std::string& to, const std::vector<std::string>& cc = {}) {
  m.Clear();
  m.From.Name = "Mail Delivery Subsystem";
  m.From.Address = "MAILER-DAEMON@example.org";
  m.Recipients.Add().Address = to;
  for (const auto& a : cc) m.CCList.Add().Address = a;
  m.Subject = "Returned mail: see transcript for details";
  m.Body = {"The original message was received.", ".", "..two dots", "   ----- Transcript -----", "."};
}

void Prepare(TMlSMTP& smtp, const TestSmtpSink& sink, bool tls) {
  // TLS needs the host name here, since the certificate is checked against the host that was asked
  // for.
  smtp.SetHost(tls ? "localhost" : "127.0.0.1");
  smtp.SetPort(sink.Port());
  smtp.SetUseTls(tls);
  smtp.SetReadTimeout(10000);
}

}  // namespace

TEST(MlSMTPIntegration, LettersWithLoginPlainAndTls) {
  // Has to come before the TLS pass, whose certificate would otherwise not be accepted.
  TrustTestCA();
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    TestSmtpSink::Options options;
    options.Tls = tls;
    options.User = "bouncer";
    options.Password = "b0unce pass";
    options.AuthRequired = true;
    TestSmtpSink sink(options);
    sink.Start();

    TMlSMTP smtp;
    Prepare(smtp, sink, tls);
    smtp.SetAuthenticationType(atLogin);
    smtp.SetUsername("bouncer");
    smtp.SetPassword("b0unce pass");
    smtp.SetHeloName("guard.test");
    smtp.Connect();
    // The offered schemes are known from Connect on, but the login itself waits for the first
    // Send.
    EXPECT_TRUE(smtp.IsAuthProtocolAvailable(atLogin));
    TMlMessage m;
    Letter(m, "junk@example.net", {"copy@example.net"});
    // The client must drop this header. The check on the parsed text below expects an empty
    // X-Mailer.
    m.ExtraHeaders.Add("X-Mailer: left over");
    smtp.Send(m);
    Letter(m, "second@example.net");
    smtp.Send(m);
    smtp.Disconnect();

    // The sink receives on its own, so the test waits for both letters before it indexes the list.
    ASSERT_TRUE(sink.WaitForMessages(2));
    auto messages = sink.Messages();
    EXPECT_EQ(messages[0].MailFrom, "MAILER-DAEMON@example.org");
    // The envelope has the To addresses first and then the Cc ones, one RCPT each.
    EXPECT_EQ(messages[0].RcptTo, (std::vector<std::string>{"junk@example.net", "copy@example.net"}));
    EXPECT_EQ(messages[0].AuthUser, "bouncer");
    EXPECT_EQ(messages[0].Helo, "guard.test");
    EXPECT_EQ(messages[1].RcptTo, (std::vector<std::string>{"second@example.net"}));
    // The second letter used the same connection, so the one login still holds for it.
    EXPECT_EQ(messages[1].AuthUser, "bouncer");

    const std::string parsed = ParsedByPython(messages[0].Data);
    EXPECT_NE(parsed.find("From: Mail Delivery Subsystem <MAILER-DAEMON@example.org>\n"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("To: junk@example.net\n"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("Cc: copy@example.net\n"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("Subject: Returned mail: see transcript for details\n"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("X-Mailer: \n"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("defects: 0\n"), std::string::npos) << parsed;
    // The letter's own "." lines arrive whole: the data did not end early.
    EXPECT_NE(parsed.find("The original message was received.\n.\n..two dots\n   ----- Transcript -----\n.\n<end>"),
              std::string::npos)
        << parsed;
  }
}

TEST(MlSMTPIntegration, WrongPasswordAndRefusedRecipients) {
  TestSmtpSink::Options options;
  options.User = "bouncer";
  options.Password = "right";
  options.RefusedRecipients = {"nobody@example.net"};
  TestSmtpSink sink(options);
  sink.Start();

  TMlSMTP smtp;
  Prepare(smtp, sink, false);
  smtp.SetAuthenticationType(atLogin);
  smtp.SetUsername("bouncer");
  smtp.SetPassword("wrong");
  // Connect succeeds in spite of the wrong password; the 535 comes from the Send below.
  smtp.Connect();
  TMlMessage m;
  Letter(m, "a@example.net");
  try {
    smtp.Send(m);
    ADD_FAILURE() << "sent with a wrong password";
  } catch (const EMlProtocolReplyError& error) {
    EXPECT_EQ(error.ReplyCode(), 535);
  }
  // A failed login must not be remembered as done, or the next Send would skip AUTH.
  EXPECT_FALSE(smtp.DidAuthenticate());
  // The next letter logs in again, with the right password now.
  smtp.SetPassword("right");
  // The refused address comes first and a good one second. The letter must fail as a whole and not
  // go to the good address alone.
  Letter(m, "nobody@example.net", {"a@example.net"});
  try {
    smtp.Send(m);
    ADD_FAILURE() << "refused recipient accepted";
  } catch (const EMlProtocolReplyError& error) {
    EXPECT_EQ(error.ReplyCode(), 550);
    EXPECT_NE(error.Message().find("Recipient address rejected"), std::string::npos) << error.Message();
  }
  // The login outlives the refused recipient, because the refusal concerns the letter and not the
  // session.
  EXPECT_TRUE(smtp.DidAuthenticate());
  // RSET clears the refused transaction; the next letter goes through.
  Letter(m, "a@example.net");
  smtp.Send(m);
  smtp.Disconnect();
  ASSERT_TRUE(sink.WaitForMessages(1));
  std::this_thread::sleep_for(200ms);
  auto messages = sink.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].RcptTo, (std::vector<std::string>{"a@example.net"}));
  EXPECT_EQ(messages[0].AuthUser, "bouncer");
}

TEST(MlSMTPIntegration, HeloWhenEhloIsOff) {
  TestSmtpSink sink;
  sink.Start();
  TMlSMTP smtp;
  Prepare(smtp, sink, false);
  smtp.SetUseEhlo(false);
  smtp.Connect();
  TMlMessage m;
  Letter(m, "a@example.net");
  smtp.Send(m);
  smtp.Disconnect();
  ASSERT_TRUE(sink.WaitForMessages(1));
  // No HELO name was set, so the client falls back to the name of the local host.
  EXPECT_EQ(sink.Messages()[0].Helo, TKXLineConnection::LocalHostName());
  // The authentication type was left at its default, atNone, so no login took place.
  EXPECT_EQ(sink.Messages()[0].AuthUser, "");
}

TEST(MlSMTPIntegration, UntrustedCertificatesFailBeforeAnyCommand) {
  TrustTestCA();
  const KXTestCertificates& ca = TestCA();
  // Two ways for a certificate to fail, each with its own key and a fresh server.
  for (auto [cert, key] : {std::pair{ca.UnknownCaCert, ca.UnknownCaKey}, std::pair{ca.WrongHostCert, ca.WrongHostKey}}) {
    KXTlsServerOptions options;
    options.CertFile = cert;
    options.KeyFile = key;
    KXScriptedServer server(
        [](KXTestPeer& peer) {
          // The greeting would go out once the handshake is done, so a client that accepted the
          // certificate would have something to answer.
          peer.Send("220 ready\r\n");
          peer.WaitForClose();
        },
        options);
    TMlSMTP smtp;
    smtp.SetHost("localhost");
    smtp.SetPort(server.Port());
    smtp.SetUseTls(true);
    smtp.SetAuthenticationType(atLogin);
    EXPECT_THROW(smtp.Connect(5000), EMlTlsError);
    // Gives the server time to count bytes that might still arrive, so that the zero below means
    // something.
    std::this_thread::sleep_for(100ms);
    // Zero means that the client neither went on in plain text nor sent a QUIT after the failed
    // handshake.
    EXPECT_EQ(server.BytesAfterFailedHandshake(), 0u);
  }
}
