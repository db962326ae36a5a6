// Viewing messages against a real dovecot, as View Mail does after a check: a POP3 message
// comes whole (text and attachments decoded) and stays on the server; an IMAP message
// gives its first body part as HTML without its \Seen flag changing; two viewers opened one
// after the other are served by two independent fetches; TLS accounts fetch over TLS.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "Objects/MailContentTestSupport.h"
#include "fixtures/KXTestCA.h"
#include "fixtures/KXTestDovecot.h"
#include "fixtures/KXTestQtApp.h"
#include "platform/KXDateTime.h"

namespace {

using kxcontenttest::BufferedRows;
using kxcontenttest::ContentDesk;
using kxcontenttest::WaitUntil;
using kxtest::StoredMessage;

// Starts a real mail server for each test, stores messages in it and asks for one through
// RequestMailContent. BufferedRows supplies the row whose identifier is passed on, and ContentDesk
// collects the viewers and error lines that come out. The fetch goes on after the request returns,
// so a test waits with WaitUntil before it reads a viewer. Mailbox state read before and after a
// fetch shows what it changed on the server. The last test drives the separate probe program
// instead and reads its printed lines. The environment registered here is set up by googletest
// before the first test runs.
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new kxtest::QtApplicationEnvironment("KXPKMailContentIntegrationTest"));

// The text ends after a complete header line and without the blank line, so a caller can add MIME
// headers or close the header itself. Tests give the same text to BufferedRows, which keeps the
// buffered row and the stored message alike.
std::string Header(int i) {
  return "From: Sender " + std::to_string(i) + " <s" + std::to_string(i) + "@example.org>\r\n"
         "To: alice@example.org\r\nSubject: message " + std::to_string(i) + "\r\n"
         "Message-ID: <" + std::to_string(i) + "@test>\r\n";
}

std::string Plain(int i) { return Header(i) + "\r\nBody of message " + std::to_string(i) + "\r\n"; }

// A text part and two attachments (12,646 and 3 bytes decoded).
std::string WithAttachments(int i) {
  // 12646 is 3 * 4215 + 1, so the last base64 group holds a single byte and the padding branch is
  // exercised too.
  std::string big(12646, 'x');
  for (size_t k = 0; k < big.size(); ++k) big[k] = static_cast<char>('a' + k % 26);
  std::string encoded;
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t k = 0; k < big.size(); k += 3) {
    unsigned v = static_cast<unsigned char>(big[k]) << 16;
    if (k + 1 < big.size()) v |= static_cast<unsigned char>(big[k + 1]) << 8;
    if (k + 2 < big.size()) v |= static_cast<unsigned char>(big[k + 2]);
    encoded += table[(v >> 18) & 63];
    encoded += table[(v >> 12) & 63];
    // A group short of bytes is filled up with '=': the single byte left at the end gives two
    // characters and "==".
    encoded += k + 1 < big.size() ? table[(v >> 6) & 63] : '=';
    encoded += k + 2 < big.size() ? table[v & 63] : '=';
    // A line is 76 characters and its CRLF adds 2, so lines repeat every 78. The 16864 characters
    // make 221 full lines and a last one of 68, which gets its line break below.
    if (encoded.size() % 78 == 76) encoded += "\r\n";
  }
  return Header(i) +
         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
         "--b1\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nSee the files.\r\n"
         "--b1\r\nContent-Type: application/octet-stream; name=\"report.bin\"\r\n"
         "Content-Disposition: attachment; filename=\"report.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         encoded + "\r\n"
         "--b1\r\nContent-Type: text/plain; name=\"abc.txt\"\r\n"
         "Content-Disposition: attachment; filename=\"abc.txt\"\r\n\r\nabc\r\n"
         "--b1--\r\n";
}

// The HTML part comes first and the two parts decode to different texts, so a test can tell which
// one was shown. The =3D must come out as a plain "=", which proves the quoted-printable decoding.
std::string Html(int i) {
  return Header(i) + "MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"a\"\r\n\r\n"
                     "--a\r\nContent-Type: text/html; charset=us-ascii\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
                     "<p>Hello =3D world</p>\r\n"
                     "--a\r\nContent-Type: text/plain\r\n\r\nHello = world\r\n--a--\r\n";
}

class MailContentIntegration : public ::testing::Test {
 protected:
  // The passwords follow the pattern user + "-secret"; the probe test builds them that way again,
  // so a changed password here must be changed there.
  void SetUp() override {
    kxtest::TrustTestCA();
    dovecot_.AddUser("alice", "alice-secret");
    dovecot_.AddUser("bob", "bob-secret");
    dovecot_.Start();
  }

  // Everything dovecot keeps about a mailbox's messages: uid, flags, Message-ID, subject.
  std::vector<std::string> Snapshot(const std::string& mailbox) {
    // Reads alice's mailboxes only. The uid ends at the first space and the flags stand between
    // the brackets; the POP3 test cuts the rows at these marks, so the format must stay in step
    // with it.
    std::vector<std::string> rows;
    for (const StoredMessage& m : dovecot_.ListMessages("alice", mailbox))
      rows.push_back(std::to_string(m.Uid) + " [" + m.Flags + "] " + m.MessageId + " " + m.Subject);
    return rows;
  }

  // Only starts the fetch; the caller has to wait for the viewer. An empty folder means POP3 and a
  // named one IMAP, and tls then picks between the two ports of that protocol.
  void View(int32_t mailID, const std::string& folder, bool tls = false) {
    int port = folder.empty() ? (tls ? dovecot_.Pop3sPort() : dovecot_.Pop3Port())
                              : (tls ? dovecot_.ImapsPort() : dovecot_.ImapPort());
    RequestMailContent(tls, tls ? "localhost" : "127.0.0.1", "alice", false, folder, mailID,
                       kx::EncodeDateTime(2024, 3, 5, 9, 30, 0), "subject", "alice@example.org",
                       "s@example.org", port, "alice-secret");
  }

  kxtest::TestDovecot dovecot_;
};

TEST_F(MailContentIntegration, Pop3FetchesTheWholeMessageAndLeavesTheMailboxAsItWas) {
  dovecot_.AddMessage("alice", "INBOX", Plain(1));
  dovecot_.AddMessage("alice", "INBOX", WithAttachments(2));
  std::vector<std::string> before = Snapshot("INBOX");
  BufferedRows rows;
  // The second argument is the message's number on the server, here the second message stored, the
  // one with attachments.
  int32_t id = rows.Add(Header(2), 2);
  ContentDesk desk;
  View(id, "");
  ASSERT_TRUE(WaitUntil([&] { return desk.ViewerDone(0); }));
  kxcontenttest::TestViewer* viewer = desk.Viewer(0);
  // The count can be wrong without any error line, so the message checks for an empty list before
  // it takes the first entry.
  ASSERT_EQ(viewer->ContentCount, 1) << (desk.Errors.empty() ? "" : desk.Errors[0]);
  EXPECT_FALSE(viewer->ForceHTML());
  EXPECT_EQ(viewer->Subject, "message 2");
  EXPECT_NE(viewer->TextParts.find("See the files."), std::string::npos);
  ASSERT_EQ(viewer->Attachments.size(), 2u);
  EXPECT_EQ(viewer->Attachments[0].FileName, "report.bin");
  EXPECT_EQ(viewer->Attachments[0].Bytes, 12646);
  EXPECT_EQ(viewer->Attachments[1].FileName, "abc.txt");
  EXPECT_EQ(viewer->Attachments[1].Bytes, 5);  // "abc" and its line break
  EXPECT_TRUE(desk.Errors.empty());
  // Nothing was deleted, renumbered or re-delivered. (dovecot notes a POP3 RETR as \Seen
  // by its own policy; the messages, their uids and their order are what they were.)
  std::vector<std::string> after = Snapshot("INBOX");
  // Stops here on a different count, because the loop reads both lists with the same index.
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    // Everything up to the first space is the uid.
    EXPECT_EQ(after[i].substr(0, after[i].find(' ')), before[i].substr(0, before[i].find(' ')));
    // From the closing bracket on come Message-ID and subject; starting there leaves out the
    // flags, which may differ after a RETR.
    EXPECT_EQ(after[i].substr(after[i].find(']')), before[i].substr(before[i].find(']')));
  }
}

TEST_F(MailContentIntegration, ImapGivesTheFirstBodyPartAsHtmlAndLeavesSeenAlone) {
  // One message is stored as seen and the others are not, so the final comparison would notice a
  // flag that was set as well as one that was cleared.
  dovecot_.AddMessage("alice", "INBOX", Plain(1), "S");
  dovecot_.AddMessage("alice", "INBOX", Html(2));
  dovecot_.AddMessage("alice", "INBOX", Plain(3));
  std::vector<std::string> before = Snapshot("INBOX");
  BufferedRows rows;
  int32_t html = rows.Add(Header(2), 2, "INBOX");
  int32_t seen = rows.Add(Header(1), 1, "INBOX");
  ContentDesk desk;
  View(html, "INBOX");
  ASSERT_TRUE(WaitUntil([&] { return desk.ViewerDone(0); }));
  // Opened only after the first viewer is done, which ties index 0 to the HTML message and index 1
  // to the plain one.
  View(seen, "INBOX");
  ASSERT_TRUE(WaitUntil([&] { return desk.ViewerDone(1); }));
  // The streamed text is evaluated only when the assertion fails, and then the list has an entry
  // to show.
  ASSERT_TRUE(desk.Errors.empty()) << desk.Errors[0];
  kxcontenttest::TestViewer* first = desk.Viewer(0);
  EXPECT_TRUE(first->ForceHTML());
  ASSERT_EQ(first->ContentCount, 1);
  EXPECT_EQ(first->Body, (std::vector<std::string>{"<p>Hello = world</p>"}));
  EXPECT_EQ(desk.Viewer(1)->Body, (std::vector<std::string>{"Body of message 1"}));
  // Whole rows are compared here, flags included, unlike in the POP3 test.
  EXPECT_EQ(Snapshot("INBOX"), before);
}

TEST_F(MailContentIntegration, AFolderThatCannotBeSelectedGivesAnEmptyMessage) {
  dovecot_.AddMessage("alice", "INBOX", Plain(1));
  BufferedRows rows;
  // No test step creates this folder; the row merely claims to come from it. The outcome is
  // content with no body and no error line, whereas a refused POP3 message gives an error line and
  // no content.
  int32_t id = rows.Add(Header(1), 1, "Gone Folder");
  ContentDesk desk;
  View(id, "Gone Folder");
  ASSERT_TRUE(WaitUntil([&] { return desk.ViewerDone(0); }));
  ASSERT_TRUE(WaitUntil([&] { return desk.Viewer(0)->ContentCount == 1; }));
  EXPECT_TRUE(desk.Viewer(0)->Body.empty());
  EXPECT_TRUE(desk.Errors.empty());
}

TEST_F(MailContentIntegration, TwoViewersAreServedByTwoIndependentFetchesOverTls) {
  for (int i = 1; i <= 3; ++i) dovecot_.AddMessage("alice", "INBOX", Plain(i));
  BufferedRows rows;
  int32_t third = rows.Add(Header(3), 3);
  int32_t first = rows.Add(Header(1), 1, "INBOX");
  ContentDesk desk;
  View(third, "", true);
  View(first, "INBOX", true);
  // Both requests are already under way before the first wait, so neither fetch can depend on the
  // test having seen the other finish.
  ASSERT_TRUE(WaitUntil([&] { return desk.ViewerDone(0) && desk.ViewerDone(1); }));
  ASSERT_TRUE(desk.Errors.empty()) << desk.Errors[0];
  // The finishing or opening order is not relied on: viewers are told apart by their mode, not by
  // their index.
  std::map<bool, kxcontenttest::TestViewer*> byMode;  // force-HTML: the IMAP one
  for (size_t n = 0; n < 2; ++n) byMode[desk.Viewer(n)->ForceHTML()] = desk.Viewer(n);
  // Two viewers of the same mode would share one key and leave one entry. Checking this first also
  // keeps the lookups below from inserting a null pointer and following it.
  ASSERT_EQ(byMode.size(), 2u);
  EXPECT_EQ(byMode[false]->Subject, "message 3");
  EXPECT_EQ(byMode[false]->Body, (std::vector<std::string>{"Body of message 3"}));
  EXPECT_EQ(byMode[true]->Body, (std::vector<std::string>{"Body of message 1"}));
}

TEST_F(MailContentIntegration, AMessageNumberTheServerDoesNotHaveIsAnErrorLine) {
  dovecot_.AddMessage("alice", "INBOX", Plain(1));
  BufferedRows rows;
  int32_t id = rows.Add(Header(9), 9);  // the mailbox shrank since the check
  ContentDesk desk;
  View(id, "");
  // Waits for the viewer and the error line together, so the test does not depend on which comes
  // first.
  ASSERT_TRUE(WaitUntil([&] { return desk.ViewerDone(0) && !desk.Errors.empty(); }));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // rest of the line is the server's own wording.
  EXPECT_EQ(desk.Errors[0].rfind("EMlProtocolReplyError: ", 0), 0u) << desk.Errors[0];
  EXPECT_EQ(desk.Viewer(0)->ContentCount, 0);
  EXPECT_EQ(dovecot_.CountMessages("alice", "INBOX"), 1u);
}

// The probe opens rows after its check as View Mail does and prints what the viewer shows.
TEST_F(MailContentIntegration, ProbeViewsRowsAfterItsCheck) {
  dovecot_.AddMessage("alice", "INBOX", Plain(1));
  dovecot_.AddMessage("alice", "INBOX", WithAttachments(2));
  // The IMAP account is another user's: the program tells accounts apart by server and user.
  dovecot_.CreateMailbox("bob", "Box");
  dovecot_.AddMessage("bob", "Box", Html(3));
  // Does for bob what Snapshot does for alice, with flags and Message-ID only, and is called
  // before and after the run.
  auto box = [&] {
    std::vector<std::string> rows;
    for (const StoredMessage& m : dovecot_.ListMessages("bob", "Box")) rows.push_back(m.Flags + " " + m.MessageId);
    return rows;
  };
  const std::vector<std::string> before = box();
  kxtest::TempDir folder{"content-probe"};
  // The two literals are joined at compile time, so the macro has to expand to a string literal.
  const std::string probe = LETTERBELL_BINARY_DIR "/tests/tools/letterbell-probe";
  const std::string data = folder.File("data");
  // The same environment and data folder go to every probe run, so the check finds the accounts
  // that the add runs stored, all inside the temporary folder.
  const std::vector<std::string> env = {"LETTERBELL_CONFIG_HOME=" + folder.File("config"),
                                        "LETTERBELL_TEMP_DIR=" + folder.File("tmp")};
  // Adds one account by running the probe, with the password passed on standard input. An empty
  // root leaves out the IMAP option; root must not be null, since its first character is read.
  auto add = [&](const char* name, const char* protocol, uint16_t port, const std::string& user, const char* root) {
    std::vector<std::string> args = {probe,    "account",   "add",    "--data",            data,     "--name",
                                     name,     "--email",   user + "@example.org",        "--protocol", protocol,
                                     "--host", "127.0.0.1", "--port", std::to_string(port), "--user",  user,
                                     "--password-stdin", "--managed"};
    if (*root) args.insert(args.end(), {"--imap-root", root});
    kxtest::RunChecked(args, user + "-secret\n", env);
  };
  add("Pop", "pop3", dovecot_.Pop3Port(), "alice", "");
  add("Imap", "imap", dovecot_.ImapPort(), "bob", "Box");
  // The accounts are checked in table order, and mail identifiers count from 1 in every
  // run: 1 is the IMAP message, 2 and 3 the POP3 ones.
  const kxtest::CommandResult run =
      kxtest::RunCommand({probe, "check", "--data", data, "--dns", "127.0.0.1", "--assume-online", "--view", "3",
                          "--view", "1", "--view", "99"},
                         {}, env, std::chrono::seconds(120));
  ASSERT_EQ(run.ExitCode, 0) << run.Errors;
  std::vector<std::string> lines;
  for (size_t start = 0; start < run.Output.size();) {
    const size_t end = run.Output.find('\n', start);
    lines.push_back(run.Output.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 7u) << run.Output;  // three rows, three views, the summary
  // Sizes are in units of 1024 bytes with two decimals: 12646 / 1024 gives 12.35, and 5 / 1024 is
  // about 0.005 and prints as 0.00. The views follow the order of the --view options, so
  // identifier 3 comes first.
  EXPECT_EQ(lines[3],
            "{\"view\":{\"mail_id\":3,\"html\":true,\"text\":\"See the files.\",\"attachments\":["
            "{\"name\":\"report.bin\",\"bytes\":12646,\"size_kb\":\"12.35\"},"
            "{\"name\":\"abc.txt\",\"bytes\":5,\"size_kb\":\"0.00\"}],\"error\":null}}");
  EXPECT_EQ(lines[4],
            "{\"view\":{\"mail_id\":1,\"html\":true,\"text\":\"<p>Hello = world</p>\",\"attachments\":[],"
            "\"error\":null}}");
  // An identifier without a row still gets its own line, with the reason in it; the exit code
  // stays 0 and the summary's error list stays empty.
  EXPECT_EQ(lines[5], "{\"view\":{\"mail_id\":99,\"html\":false,\"text\":null,\"attachments\":[],"
                      "\"error\":\"no mail row 99\"}}");
  EXPECT_EQ(lines[6], "{\"received\":3,\"verified\":3,\"errors\":[]}");
  EXPECT_EQ(box(), before);  // \Seen left as it was
  EXPECT_EQ(dovecot_.CountMessages("alice", "INBOX"), 2u);
}

}  // namespace
