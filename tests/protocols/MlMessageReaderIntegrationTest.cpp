// Messages read off a real POP3 server: dovecot stores them, the line connection fetches
// them, and the message reader splits them as it does for every account check.

#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures/KXTestDovecot.h"
#include "platform/KXFileUtil.h"
#include "platform/KXLineConnection.h"
#include "platform/KXTempDir.h"
#include "protocols/MlCoder.h"
#include "protocols/MlMessageReader.h"

namespace {

// The expected values below depend on this text: encoded words in From and Subject, a comma inside
// a quoted recipient name, a body line with a leading dot, and a percent-encoded file name.
const char* const kMultipart =
    "From: =?ISO-8859-1?Q?Andr=E9?= <andre@example.org>\r\n"
    "To: \"Smith, John\" <js@example.org>\r\n"
    "Subject: =?ISO-8859-1?Q?caf=E9?= report\r\n"
    "Date: Tue, 1 Jan 2002 10:20:30 +0100\r\n"
    "Message-ID: <report@example.org>\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"=_b1\"\r\n"
    "\r\n"
    "This is a multi-part message in MIME format\r\n"
    "--=_b1\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    ".A line with a leading dot, caf=C3=A9\r\n"
    "--=_b1\r\n"
    "Content-Type: application/octet-stream\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "Content-Disposition: attachment; filename*=UTF-8''r%C3%A9sum%C3%A9.bin\r\n"
    "\r\n"
    "AAECAwQFBgcICQ==\r\n"
    "--=_b1--\r\n";

// Gives each test a logged-in POP3 session on a mailbox with one message. The message is stored
// before the login, so the session can fetch it as number 1.
class MlMessageReaderIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dovecot_.AddUser("alice", "secret");
    dovecot_.Start();
    dovecot_.AddMessage("alice", "INBOX", kMultipart);
    kx::SetTempFolderOverride(temp_.Path() + "/private");
    connection_.SetHost(dovecot_.Host());
    connection_.SetPort(dovecot_.Pop3Port());
    connection_.SetReadTimeout(10000);
    connection_.Connect(10000);
    // The server speaks first. Its greeting must be read before USER is sent, or each later reply
    // would be matched to the wrong command.
    connection_.GetResponse();
    connection_.SendCmd("USER alice");
    connection_.SendCmd("PASS secret");
  }
  void TearDown() override {
    connection_.Disconnect();
    kx::SetTempFolderOverride("");
  }

  kxtest::TestDovecot dovecot_;
  kxtest::TempDir temp_{"letterbell-reader"};
  TKXLineConnection connection_;
};

}  // namespace

TEST_F(MlMessageReaderIntegrationTest, ReadsAWholeMessageFromPop3) {
  connection_.SendCmd("RETR 1");
  // Stops the test on a refusal, because no message text would follow for the reader to fetch.
  ASSERT_EQ(connection_.LastReply().CodeText, "+OK");
  TMlMessage m;
  TMlConnectionLineSource source(connection_);
  EXPECT_EQ(MlReceiveHeader(source, m), "");
  MlReceiveBody(source, m);
  EXPECT_EQ(m.From.Name, "Andr\xC3\xA9");
  EXPECT_EQ(m.Subject, "caf\xC3\xA9 report");
  EXPECT_EQ(m.MsgId, "<report@example.org>");
  EXPECT_EQ(m.Body, (std::vector<std::string>{"This is a multi-part message in MIME format"}));
  ASSERT_EQ(m.MessageParts.Count(), 2u);
  auto& text = dynamic_cast<TMlText&>(m.MessageParts[0]);
  // The server sends the line with a doubled dot and the reader takes one off. The
  // quoted-printable bytes C3 A9 are then kept as UTF-8.
  EXPECT_EQ(text.Body, (std::vector<std::string>{".A line with a leading dot, caf\xC3\xA9"}));
  auto& attachment = dynamic_cast<TMlAttachment&>(m.MessageParts[1]);
  EXPECT_EQ(attachment.FileName, "r\xC3\xA9sum\xC3\xA9.bin");
  // The explicit length of 10 keeps the leading NUL from cutting the expected string to nothing.
  EXPECT_EQ(kx::ReadWholeFile(attachment.StoredPathName), std::string("\0\1\2\3\4\5\6\7\x08\x09", 10));
  // The connection is left right after the message, ready for the next command.
  EXPECT_EQ(connection_.SendCmd("NOOP"), 0);
  EXPECT_EQ(connection_.LastReply().CodeText, "+OK");
}

TEST_F(MlMessageReaderIntegrationTest, ReadsHeadersWithTop) {
  connection_.SendCmd("TOP 1 0");
  ASSERT_EQ(connection_.LastReply().CodeText, "+OK");
  TMlMessage m;
  TMlConnectionLineSource source(connection_);
  // TOP with 0 body lines sends the header, an empty line and the end line. Passing "." reads
  // through to that end line, so nothing is left over for the next command.
  EXPECT_EQ(MlReceiveHeader(source, m, "."), ".");
  // The comma is inside quotes and so does not split the recipient in two.
  EXPECT_EQ(m.Recipients[0].Name, "Smith, John");
  // The boundary is held in upper case, which is why "=_b1" from the header reads back as "=_B1".
  EXPECT_EQ(m.MIMEBoundary.Boundary(), "=_B1");
  EXPECT_EQ(m.Headers.Values("MIME-Version"), "1.0");
}
