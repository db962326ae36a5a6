// The POP3 client against a real dovecot, plain and over TLS, checked with doveadm.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "fixtures/KXScriptedServer.h"
#include "fixtures/KXTestCA.h"
#include "fixtures/KXTestDovecot.h"
#include "platform/KXFileUtil.h"
#include "platform/KXTempDir.h"
#include "protocols/KXLibMlPOP3.h"

using namespace kxtest;
using namespace std::chrono_literals;

namespace {

// Builds a message with CR LF line ends, so its length can be compared with the size the server
// reports. The last body line starts with a dot, which POP3 doubles on the wire.
std::string Message(int n, bool withId = true) {
  std::string text = "From: Sender " + std::to_string(n) + " <s" + std::to_string(n) +
                     "@example.org>\r\nTo: alice@example.net\r\nSubject: message " + std::to_string(n) + "\r\n";
  if (withId) text += "Message-ID: <" + std::to_string(n) + "@test>\r\n";
  text += "\r\nbody of " + std::to_string(n) + "\r\n.starts with a dot\r\n";
  return text;
}

// The text before the first boundary belongs to no part. The attachment carries a file name with
// parent folders in it, and its content decodes to "hello world".
const std::string kMultipart =
    "From: a@example.org\r\n"
    "Subject: with attachment\r\n"
    "Message-ID: <mp@test>\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"xyz\"\r\n"
    "\r\n"
    "This is a multi-part message in MIME format\r\n"
    "--xyz\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "Gr=C3=BC=C3=9Fe\r\n"
    ".dot line\r\n"
    "--xyz\r\n"
    "Content-Type: application/octet-stream; name=\"../../etc/evil\"\r\n"
    "Content-Disposition: attachment; filename=\"../../etc/evil\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "aGVsbG8gd29ybGQ=\r\n"
    "--xyz--\r\n";

// One dovecot serves the whole suite because starting it is costly, while the mailbox and the
// temporary folder are set up anew for each test.
class MlPOP3IntegrationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Applies to the whole suite, so a certificate from the test CA is accepted. The last test
    // uses one from a different CA.
    TrustTestCA();
    dovecot_ = new TestDovecot();
    dovecot_->AddUser("alice", "alice secret");
    dovecot_->Start();
  }
  static void TearDownTestSuite() {
    delete dovecot_;
    dovecot_ = nullptr;
  }
  void SetUp() override {
    // Every test starts from the same three messages.
    if (dovecot_->CountMessages("alice", "INBOX") > 0) dovecot_->Doveadm({"expunge", "-u", "alice", "mailbox", "INBOX", "all"});
    // Messages are added in order to an empty mailbox, so message number n carries the identifier
    // <n@test>.
    for (int n = 1; n <= 3; ++n) dovecot_->AddMessage("alice", "INBOX", Message(n));
    temp_ = std::make_unique<TempDir>("letterbell-pop3");
    kx::SetTempFolderOverride(temp_->File("private"));
  }
  // Runs before the fixture and its temp_ are destroyed, so the override does not outlast the
  // folder it points to.
  void TearDown() override { kx::SetTempFolderOverride(""); }

  // Over TLS the host must be a name, as it is compared with the certificate; the plain connection
  // can use the address. Has to be called before Connect.
  static void Prepare(TMlPOP3& pop, bool tls = false, const std::string& password = "alice secret") {
    pop.SetHost(tls ? "localhost" : "127.0.0.1");
    pop.SetPort(tls ? dovecot_->Pop3sPort() : dovecot_->Pop3Port());
    pop.SetUseTls(tls);
    pop.SetUsername("alice");
    pop.SetPassword(password);
    pop.SetReadTimeout(10000);
  }

  // Reads the mailbox on the server's side and not through the client under test, so a wrong
  // answer from the client cannot hide itself.
  static std::vector<std::string> InboxIds() {
    std::vector<std::string> ids;
    for (const auto& m : dovecot_->ListMessages("alice", "INBOX")) ids.push_back(m.MessageId);
    return ids;
  }

  static TestDovecot* dovecot_;
  std::unique_ptr<TempDir> temp_;
};

TestDovecot* MlPOP3IntegrationTest::dovecot_ = nullptr;

}  // namespace

TEST_F(MlPOP3IntegrationTest, HeaderPassPlainAndTls) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    TKXMlPOP3 pop;
    Prepare(pop, tls);
    std::vector<std::string> statuses;
    pop.SetOnStatus([&](const std::string& s) { statuses.push_back(s); });
    pop.Connect();
    // A TLS version is reported exactly when TLS is in use.
    EXPECT_EQ(pop.TlsVersion().empty(), !tls);
    ASSERT_EQ(pop.CheckMessages(), 3);
    TMlMessage m;
    for (int n = 1; n <= 3; ++n) {
      // The same message object takes all three headers, so it is emptied before each one.
      m.Clear();
      EXPECT_TRUE(pop.RetrieveHeader(n, m));
      EXPECT_EQ(m.MsgId, "<" + std::to_string(n) + "@test>");
      EXPECT_EQ(m.Subject, "message " + std::to_string(n));
      EXPECT_EQ(m.From.Address, "s" + std::to_string(n) + "@example.org");
      // The size is the message as stored, CR LF line ends.
      EXPECT_EQ(pop.RetrieveMsgSize(n), static_cast<int64_t>(Message(n).size()));
    }
    pop.Disconnect();
    // The callback was set before Connect, so the list starts with the very first step of
    // connecting.
    EXPECT_EQ(statuses.front(), "Resolving hostname " + pop.Host() + ".");
    EXPECT_EQ(statuses.back(), "Disconnected.");
  }
  // Two full sessions have read the headers by now, and neither removed anything.
  EXPECT_EQ(dovecot_->CountMessages("alice", "INBOX"), 3u);
}

TEST_F(MlPOP3IntegrationTest, BadLogin) {
  for (bool tls : {false, true}) {
    TMlPOP3 pop;
    Prepare(pop, tls, "wrong");
    try {
      pop.Connect();
      ADD_FAILURE() << "logged in with a wrong password";
    } catch (const EMlProtocolReplyError& error) {
      // The server's own wording must reach the caller inside the exception.
      EXPECT_NE(error.Message().find("Authentication failed"), std::string::npos) << error.Message();
    }
    EXPECT_FALSE(pop.Connected());
  }
}

TEST_F(MlPOP3IntegrationTest, TopWithBodyLinesForAMessageWithoutId) {
  dovecot_->AddMessage("alice", "INBOX", Message(4, false));
  TKXMlPOP3 pop;
  Prepare(pop);
  pop.Connect();
  ASSERT_EQ(pop.CheckMessages(), 4);
  TMlMessage m;
  pop.RetrieveHeader(4, m);
  EXPECT_TRUE(m.Headers.Values("Message-ID").empty());
  m.Clear();
  // 100 is more than the two lines of the body, so the whole body comes along.
  pop.RetrieveHeaderLines(4, 100, m);
  // The body lines join the header list, their dot-stuffing left as it came.
  const auto& lines = m.Headers.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "body of 4");
  // The stored line has one dot; the second was added by the server for the transfer, and this
  // call does not remove it.
  EXPECT_EQ(lines.back(), "..starts with a dot");
  pop.Disconnect();
}

TEST_F(MlPOP3IntegrationTest, RetrDecodesPartsIntoThePrivateFolder) {
  dovecot_->AddMessage("alice", "INBOX", kMultipart);
  TMlPOP3 pop;
  Prepare(pop, true);
  pop.Connect();
  TMlMessage m;
  ASSERT_TRUE(pop.Retrieve(4, m));
  EXPECT_EQ(m.Subject, "with attachment");
  // The text before the first boundary ends up in the message's own Body, apart from the parts.
  EXPECT_EQ(m.Body, (std::vector<std::string>{"This is a multi-part message in MIME format"}));
  ASSERT_EQ(m.MessageParts.Count(), 2u);
  // A cast to a reference throws if the part has another type, so a wrongly chosen part type fails
  // the test here.
  auto& text = dynamic_cast<TMlText&>(m.MessageParts[0]);
  // The literal is split because the letter e is a hexadecimal digit and would otherwise be read
  // as part of the escape before it.
  EXPECT_EQ(text.Body.at(0), "Gr\xC3\xBC\xC3\x9F" "e");
  EXPECT_EQ(text.Body.at(1), ".dot line");
  auto& file = dynamic_cast<TMlAttachment&>(m.MessageParts[1]);
  EXPECT_EQ(kx::ReadWholeFile(file.StoredPathName), "hello world");
  // The folder is the private one from SetUp; the folders in the attachment's file name have no
  // say in it.
  EXPECT_EQ(std::filesystem::path(file.StoredPathName).parent_path(), std::filesystem::path(temp_->File("private")));
  EXPECT_FALSE(std::filesystem::exists(temp_->File("etc/evil")));

  // The raw form keeps the body undecoded, dot-stuffing undone; a number the server does
  // not know gives false and an empty message.
  TMlMessage raw;
  // Must be set before Retrieve, as it decides how the body is read.
  raw.NoDecode = true;
  ASSERT_TRUE(pop.Retrieve(4, raw));
  EXPECT_EQ(raw.MessageParts.Count(), 0u);
  EXPECT_NE(std::find(raw.Body.begin(), raw.Body.end(), ".dot line"), raw.Body.end());
  EXPECT_NE(std::find(raw.Body.begin(), raw.Body.end(), "aGVsbG8gd29ybGQ="), raw.Body.end());
  TMlMessage none;
  // A refused number is an ordinary result for Retrieve, reported by false and not by an
  // exception.
  EXPECT_FALSE(pop.Retrieve(99, none));
  EXPECT_TRUE(none.Headers.Empty());
  pop.Disconnect();
  // RETR leaves the message on the server.
  EXPECT_EQ(dovecot_->CountMessages("alice", "INBOX"), 4u);
}

TEST_F(MlPOP3IntegrationTest, DeleteTakesEffectOnlyAfterQuit) {
  // DELE, then the connection drops: the server keeps the message.
  {
    TMlPOP3 pop;
    Prepare(pop);
    pop.Connect();
    // The server only marks the message now; the removal belongs to the QUIT that ends a session
    // in order.
    EXPECT_TRUE(pop.Delete(2));
    pop.Abort();
    pop.Disconnect();  // aborted: no QUIT goes out
  }
  {
    TMlPOP3 pop;
    Prepare(pop);
    pop.Connect();  // the new session also waits for the old one to be gone
    EXPECT_EQ(pop.CheckMessages(), 3);
    pop.Disconnect();
  }
  EXPECT_EQ(InboxIds(), (std::vector<std::string>{"<1@test>", "<2@test>", "<3@test>"}));

  // DELE, then QUIT: exactly that message is gone.
  TMlPOP3 pop;
  Prepare(pop, true);
  pop.Connect();
  EXPECT_TRUE(pop.Delete(2));
  EXPECT_THROW(pop.Delete(2), EMlProtocolReplyError);  // already marked
  pop.Disconnect();
  // The server may finish the removal shortly after the client has gone, so the count is polled
  // for up to ten seconds. If that time runs out, the comparison below reports the failure.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (dovecot_->CountMessages("alice", "INBOX") != 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(InboxIds(), (std::vector<std::string>{"<1@test>", "<3@test>"}));
}

// Message numbers are handed out anew in each session, so a program that wants to know a message
// again has to remember its unique id.
TEST_F(MlPOP3IntegrationTest, UniqueIdsFollowTheMessageNotItsNumber) {
  TMlPOP3 pop;
  Prepare(pop);
  pop.Connect();
  std::vector<TMlPOP3UniqueId> before;
  ASSERT_TRUE(pop.RetrieveUIDLs(before));
  ASSERT_EQ(before.size(), 3u);
  for (const auto& entry : before) {
    std::string id;
    // Asking for a single id must agree with the listing of all of them.
    EXPECT_TRUE(pop.RetrieveUIDL(entry.MsgNum, id));
    EXPECT_EQ(id, entry.UniqueId);
  }
  EXPECT_NE(before[0].UniqueId, before[1].UniqueId);
  std::string none;
  EXPECT_FALSE(pop.RetrieveUIDL(9, none));
  pop.Delete(1);
  pop.Disconnect();
  // The next session must not start before the removal is done, or number 1 could still be the
  // deleted message.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (dovecot_->CountMessages("alice", "INBOX") != 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);

  // After the first message is gone, number 1 names what was number 2: the id tells.
  pop.Connect();
  std::string id;
  ASSERT_TRUE(pop.RetrieveUIDL(1, id));
  EXPECT_EQ(id, before[1].UniqueId);
  pop.Disconnect();
}

TEST_F(MlPOP3IntegrationTest, UntrustedCertificatesFailBeforeAnyLogin) {
  const KXTestCertificates& ca = TestCA();
  struct Case {
    const char* name;
    std::string cert, key;
  } cases[] = {
      {"unknown CA", ca.UnknownCaCert, ca.UnknownCaKey},
      {"wrong host", ca.WrongHostCert, ca.WrongHostKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KXTlsServerOptions options;
    options.CertFile = c.cert;
    options.KeyFile = c.key;
    // The server would greet and then wait, so a client that wrongly went on would have every
    // chance to send its login.
    KXScriptedServer server(
        [](KXTestPeer& peer) {
          peer.Send("+OK ready\r\n");
          peer.WaitForClose();
        },
        options);
    TMlPOP3 pop;
    pop.SetHost("localhost");
    pop.SetPort(server.Port());
    pop.SetUseTls(true);
    // Credentials are set although the login is not reached, so that there is something that could
    // be sent by mistake.
    pop.SetUsername("alice");
    pop.SetPassword("alice secret");
    EXPECT_THROW(pop.Connect(5000), EMlTlsError);
    EXPECT_FALSE(pop.Connected());
    // Gives stray bytes time to arrive before they are counted.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.BytesAfterFailedHandshake(), 0u);
  }
}
