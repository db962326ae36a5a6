// The IMAP4 client against a real dovecot (plain and over TLS), checked with doveadm.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "fixtures/KXScriptedServer.h"
#include "fixtures/KXTestCA.h"
#include "fixtures/KXTestDovecot.h"
#include "platform/KXException.h"
#include "protocols/MlIMAP4.h"
#include "protocols/MlUtils.h"

using namespace kxtest;

namespace {

// GoogleTest builds a new fixture object for each test, so every test here starts with its own
// server object and its own mailboxes, and message numbers start again at 1.
class MlIMAP4Integration : public ::testing::Test {
 protected:
  void SetUp() override {
    TrustTestCA();
    dovecot_.AddUser("alice", "alice-secret");
    dovecot_.AddUser("odd", "p\"w\\d (x) \xC3\xA4");
    dovecot_.Start();
  }

  // Connects and logs in with one call: after Connect returns, the session is already
  // authenticated. A refused login leaves as an exception, which callers testing for failure must
  // catch. TLS uses the name localhost instead of the address, since the certificate is checked
  // against the host name.
  void Open(TMlIMAP4& imap, bool tls = false, std::string user = "alice", std::string password = "alice-secret") {
    imap.SetHost(tls ? "localhost" : "127.0.0.1");
    imap.SetPort(tls ? dovecot_.ImapsPort() : dovecot_.ImapPort());
    imap.SetUseTls(tls);
    imap.SetUsername(std::move(user));
    imap.SetPassword(std::move(password));
    imap.Connect(10000);
  }

  // The flags of every message of a mailbox by Message-ID, as dovecot keeps them.
  std::map<std::string, std::string> FlagsById(const std::string& mailbox) {
    // Keyed by Message-ID because sequence numbers shift after an expunge. Two messages with the
    // same ID would collapse into one entry, so tests need distinct IDs within a mailbox.
    std::map<std::string, std::string> flags;
    for (const StoredMessage& m : dovecot_.ListMessages("alice", mailbox)) flags[m.MessageId] = m.Flags;
    return flags;
  }

  // A status item of a mailbox as doveadm gives it.
  std::string Status(const std::string& item, const std::string& mailbox) {
    // The trailing line ends have to go before the last separator is searched; otherwise the final
    // newline would be found and the result would be empty. For example, "INBOX<TAB>385<LF>" is
    // trimmed, the tab is then the last separator, and "385" remains.
    std::string out = dovecot_.Doveadm({"-f", "tab", "mailbox", "status", "-u", "alice", item, mailbox});
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    // Two lines, "mailbox<TAB>item" and the values; the item's value is the last field.
    return out.substr(out.find_last_of("\t\n") + 1);
  }

  TestDovecot dovecot_;
};

// The extra header must bring its own CRLF, because the CRLF that follows it is the blank line
// ending the header block. With no extra header, that blank line comes straight after Message-ID.
std::string Message(int i, const std::string& extraHeader = "") {
  return "From: Sender " + std::to_string(i) + " <s" + std::to_string(i) + "@example.org>\r\nTo: alice@example.org\r\n" +
         "Subject: message " + std::to_string(i) + "\r\nMessage-ID: <" + std::to_string(i) + "@test>\r\n" +
         extraHeader + "\r\nBody of message " + std::to_string(i) + "\r\n";
}

}  // namespace

TEST_F(MlIMAP4Integration, LogInsPlainAndOverTls) {
  for (bool tls : {false, true}) {
    TMlIMAP4 imap;
    Open(imap, tls);
    EXPECT_EQ(imap.ConnectionState(), TMlIMAP4State::Authenticated);
    // The TLS version must be filled in exactly when TLS is on, which catches a session that
    // silently stayed in plain text.
    EXPECT_EQ(!imap.TlsVersion().empty(), tls);
    imap.Disconnect();
    EXPECT_FALSE(imap.Connected());

    TMlIMAP4 refused;
    // A try block instead of EXPECT_THROW, so that the server's own refusal text can be checked.
    // An exception of another type is not caught here and fails the test.
    try {
      Open(refused, tls, "alice", "wrong");
      ADD_FAILURE() << "wrong password accepted";
    } catch (const EMlProtocolReplyError& error) {
      EXPECT_NE(error.Message().find("Authentication failed"), std::string::npos) << error.Message();
    }
    EXPECT_FALSE(refused.Connected());
    EXPECT_EQ(refused.ConnectionState(), TMlIMAP4State::NonAuthenticated);
  }
  // A password with quotes, a backslash, parentheses and a non-ASCII letter goes through as
  // a quoted string.
  TMlIMAP4 odd;
  Open(odd, false, "odd", "p\"w\\d (x) \xC3\xA4");
  EXPECT_EQ(odd.ConnectionState(), TMlIMAP4State::Authenticated);
  odd.Disconnect();
}

TEST_F(MlIMAP4Integration, ListsOddNamesAndSelectsEachWithDovecotsCount) {
  // The literal is split after \x9C because a hex escape takes in every hex digit that follows,
  // and the "be" of "bers" would become part of it. The last name resembles a list and a literal
  // announcement, which a careless reply parser would misread.
  const std::vector<std::string> odd = {"Junk Mail", "Say \"hi\"", "back\\slash", "\xC3\x9C" "bers\xC3\xA4" "tzung",
                                        "Archive/2024", "(paren) {3}"};
  for (const std::string& name : odd) dovecot_.CreateMailbox("alice", name);
  // Mailbox i receives i + 1 messages, so these six hold 1 to 6 and selecting the wrong one of
  // them shows up as a wrong count. IDs start at 10 * i and k stays below 10, so they do not
  // overlap: mailbox 2 gets 20, 21 and 22.
  for (size_t i = 0; i < odd.size(); ++i) {
    for (size_t k = 0; k <= i; ++k) dovecot_.AddMessage("alice", odd[i], Message(int(10 * i + k)));
  }
  dovecot_.AddMessage("alice", "INBOX", Message(1));

  TMlIMAP4 imap;
  Open(imap, true);
  std::vector<std::string> names;
  ASSERT_TRUE(imap.ListMailBoxes(names));
  EXPECT_EQ(imap.MailBoxSeparator, '/');
  // Names come as the server writes them: non-ASCII names in modified UTF-7.
  const std::map<std::string, std::string> doveadmName = {
      {"INBOX", "INBOX"},           {"Junk Mail", "Junk Mail"},       {"Say \"hi\"", "Say \"hi\""},
      {"back\\slash", "back\\slash"}, {"&ANw-bers&AOQ-tzung", odd[3]}, {"Archive", "Archive"},
      {"Archive/2024", "Archive/2024"}, {"(paren) {3}", "(paren) {3}"}};
  // The map iterates in byte order of the wire names, the same order std::sort gives below, so the
  // expected list needs no sorting of its own.
  std::vector<std::string> expected;
  for (const auto& [wire, name] : doveadmName) expected.push_back(wire);
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, expected);
  for (const std::string& wire : names) {
    // "Archive" exists only as the parent of "Archive/2024": the server refuses to select it.
    if (wire == "Archive") {
      EXPECT_FALSE(imap.SelectMailBox(wire));
      continue;
    }
    ASSERT_TRUE(imap.SelectMailBox(wire)) << wire;
    EXPECT_EQ(imap.MailBox().Name, wire);
    EXPECT_EQ(size_t(imap.MailBox().TotalMsgs), dovecot_.CountMessages("alice", doveadmName.at(wire))) << wire;
    EXPECT_EQ(imap.MailBox().UIDValidity, Status("uidvalidity", doveadmName.at(wire))) << wire;
    EXPECT_EQ(imap.MailBox().State, msReadWrite);
  }
  // A failed select also gives up the mailbox selected before it, so the session drops back to the
  // authenticated state instead of staying in the last folder.
  EXPECT_FALSE(imap.SelectMailBox("No such folder"));
  EXPECT_EQ(imap.ConnectionState(), TMlIMAP4State::Authenticated);
  imap.Disconnect();
}

TEST_F(MlIMAP4Integration, HeadersAndSizesLeaveSeenAlone) {
  std::vector<std::string> stored;
  for (int i = 1; i <= 6; ++i) {
    // Message 4 has a folded header line that holds only ")" after its fold.
    std::string text = Message(i, i == 4 ? "X-Fold: (a\r\n )\r\nX-After: yes\r\n" : "");
    stored.push_back(text);
    dovecot_.AddMessage("alice", "INBOX", text, i == 2 ? "S" : i == 3 ? "F" : "");
  }
  // Taken before the client connects and compared after it disconnects, so any flag set by the
  // fetches in between would show.
  auto before = FlagsById("INBOX");
  TMlIMAP4 imap;
  Open(imap);
  ASSERT_TRUE(imap.SelectMailBox("INBOX"));
  ASSERT_EQ(imap.MailBox().TotalMsgs, 6);
  TMlMessage message;
  for (int n = 1; n <= imap.MailBox().TotalMsgs; ++n) {
    // Emptied on each round so that fields left from the previous message cannot satisfy the
    // checks.
    message.Clear();
    ASSERT_TRUE(imap.RetrieveHeader(n, message));
    EXPECT_EQ(message.Subject, "message " + std::to_string(n));
    EXPECT_EQ(message.MsgId, "<" + std::to_string(n) + "@test>");
    EXPECT_EQ(message.From.Address, "s" + std::to_string(n) + "@example.org");
    // Message numbers start at 1 and the vector at 0, hence n - 1. The stored text already has
    // CRLF line ends, so its length is the size the server reports.
    EXPECT_EQ(imap.RetrieveMsgSize(n), int64_t(stored[n - 1].size()));
  }
  message.Clear();
  ASSERT_TRUE(imap.RetrieveHeader(4, message));
  // X-After stands behind the line holding only ")". A reader that took that line for the end of
  // the response would lose this header.
  EXPECT_EQ(message.Headers.Values("X-After"), "yes");
  // Past the end dovecot answers BAD, which raises; the session goes on.
  EXPECT_THROW(imap.RetrieveHeader(7, message), EMlProtocolReplyError);
  EXPECT_THROW(imap.RetrieveMsgSize(7), EMlProtocolReplyError);
  EXPECT_EQ(imap.RetrieveMsgSize(1), int64_t(stored[0].size()));
  imap.Disconnect();
  EXPECT_EQ(FlagsById("INBOX"), before);
  // These two checks keep the comparison above from passing on empty data: message 2 really was
  // seen and message 1 really had no flags.
  EXPECT_EQ(before["<2@test>"], "\\Seen");
  EXPECT_EQ(before["<1@test>"], "");
}

TEST_F(MlIMAP4Integration, StoreAndExpungeRemoveExactlyTheTarget) {
  for (int i = 1; i <= 5; ++i) dovecot_.AddMessage("alice", "INBOX", Message(i), i == 4 ? "S" : "");
  // Holds the UIDs from before any deletion, for comparison with what the client reports and with
  // what survives.
  std::vector<StoredMessage> stored = dovecot_.ListMessages("alice", "INBOX");
  TMlIMAP4 imap;
  Open(imap);
  ASSERT_TRUE(imap.SelectMailBox("INBOX"));
  EXPECT_EQ(imap.MailBox().UIDValidity, Status("uidvalidity", "INBOX"));
  // The UID confirms that message 3 is the one that was judged.
  std::string uid;
  ASSERT_TRUE(imap.RetrieveMsgUID(3, uid));
  EXPECT_EQ(uid, std::to_string(stored[2].Uid));
  // Deleting only marks the message; the expunge removes it and fills DeletedMsgs with the numbers
  // the server reported.
  ASSERT_TRUE(imap.DeleteMsgs({3}));
  ASSERT_TRUE(imap.ExpungeMailBox());
  EXPECT_EQ(imap.MailBox().DeletedMsgs, std::vector<int>{3});
  // Message 4 is now number 3; two at once, reported in the server's order.
  ASSERT_TRUE(imap.DeleteMsgs({1, 3}));
  ASSERT_TRUE(imap.ExpungeMailBox());
  // The list holds this expunge alone, without the earlier 3. Removing a message renumbers those
  // after it, so 3 followed by 1 keeps both numbers as requested, while 1 first would have turned
  // the other into 2.
  EXPECT_EQ(imap.MailBox().DeletedMsgs, (std::vector<int>{3, 1}));
  imap.Disconnect();

  // Numbers 1 and 3 of the second round were the original messages 1 and 4, so 2 and 5 remain. The
  // survivor's unchanged UID shows that it was not stored anew.
  std::vector<StoredMessage> left = dovecot_.ListMessages("alice", "INBOX");
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].MessageId, "<2@test>");
  EXPECT_EQ(left[1].MessageId, "<5@test>");
  EXPECT_EQ(left[0].Flags, "");
  EXPECT_EQ(left[0].Uid, stored[1].Uid);
}

TEST_F(MlIMAP4Integration, TextOfTheFirstPartWithoutSettingSeen) {
  const std::string alternative =
      "From: a@example.org\r\nSubject: alt\r\nMessage-ID: <alt@test>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/alternative; boundary=\"b1\"\r\n\r\nThis is MIME.\r\n"
      "--b1\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
      "Gr=C3=BC=C3=9Fe, a long line that is soft=\r\n broken.\r\n"
      "--b1\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>Hi</p>\r\n--b1--\r\n";
  const std::string emptyFirst =
      "From: a@example.org\r\nSubject: empty\r\nMessage-ID: <empty@test>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b2\"\r\n\r\n"
      "--b2\r\nContent-Type: text/plain\r\n\r\n"
      "--b2\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "U2Vjb25kIHBhcnQsIGluIGJhc2U2NCBsaW5lcyB0aGF0IGFyZSBzcGxpdCBv\r\ndmVyIHR3byBsaW5lcy4=\r\n--b2--\r\n";
  // Not a multipart, and its body ends with a line holding only ")", which looks like the end of a
  // fetch response. The text must come back with that line and its final CRLF.
  const std::string single =
      "From: a@example.org\r\nSubject: single\r\nMessage-ID: <single@test>\r\n\r\nJust text.\r\n)\r\n";
  const std::string nested =
      "From: a@example.org\r\nSubject: nested\r\nMessage-ID: <nested@test>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
      "--outer\r\nContent-Type: multipart/alternative; boundary=\"inner\"\r\n\r\n"
      "--inner\r\nContent-Type: text/plain\r\n\r\nplain\r\n--inner--\r\n"
      "--outer\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\nAAEC\r\n--outer--\r\n";
  for (const std::string* m : {&alternative, &emptyFirst, &single, &nested}) dovecot_.AddMessage("alice", "INBOX", *m);
  auto before = FlagsById("INBOX");

  TMlIMAP4 imap;
  Open(imap, true);
  ASSERT_TRUE(imap.SelectMailBox("INBOX"));
  std::string text;
  ASSERT_TRUE(imap.RetrieveTextPeek2(1, text));
  // The transfer encoding is undone: "=C3=BC" becomes two UTF-8 bytes, and the "=" at the line end
  // joins both lines. The CRLF before the next boundary belongs to the boundary and is not part of
  // the text.
  EXPECT_EQ(text, "Gr\xC3\xBC\xC3\x9F" "e, a long line that is soft broken.");
  // The first part of this message is empty, so the text comes from the second, whose base64 runs
  // across a line break.
  ASSERT_TRUE(imap.RetrieveTextPeek2(2, text));
  EXPECT_EQ(text, "Second part, in base64 lines that are split over two lines.");
  ASSERT_TRUE(imap.RetrieveTextPeek2(3, text));
  EXPECT_EQ(text, "Just text.\r\n)\r\n");
  // A nested multipart first part comes as it stands, boundaries included.
  ASSERT_TRUE(imap.RetrieveTextPeek2(4, text));
  EXPECT_NE(text.find("--inner\r\nContent-Type: text/plain\r\n\r\nplain\r\n--inner--"), std::string::npos) << text;

  TMlImapMessageParts parts;
  ASSERT_TRUE(imap.RetrieveStructure(1, parts));
  ASSERT_EQ(parts.Count(), 2u);
  EXPECT_TRUE(ml::SameText(parts.Items(0).Encoding, "quoted-printable"));
  EXPECT_TRUE(ml::SameText(parts.Items(1).BodySubType, "html"));
  std::string uid;
  // Message 2 again, now addressed by UID. The size of 0 confirms that the server reports its
  // first part as empty.
  ASSERT_TRUE(imap.RetrieveMsgUID(2, uid));
  ASSERT_TRUE(imap.UIDRetrieveStructure(uid, parts));
  ASSERT_EQ(parts.Count(), 2u);
  EXPECT_EQ(parts.Items(0).Size, 0);
  EXPECT_THROW(imap.RetrieveTextPeek2(9, text), EMlProtocolReplyError);
  // The failed call must leave the string empty, not still holding the text of message 4.
  EXPECT_EQ(text, "");
  imap.Disconnect();
  EXPECT_EQ(FlagsById("INBOX"), before);
}

// Needs no dovecot, so it is a plain TEST. The test CA is trusted first, so the wrong-host case
// can only fail on the name, while the other fails on its issuer.
TEST(MlIMAP4Tls, UntrustedCertificatesFailBeforeAnyLogin) {
  TrustTestCA();
  const KXTestCertificates& ca = TestCA();
  struct Case {
    const char* what;
    std::string cert, key;
  } cases[] = {{"unknown CA", ca.UnknownCaCert, ca.UnknownCaKey}, {"wrong host", ca.WrongHostCert, ca.WrongHostKey}};
  for (const Case& c : cases) {
    KXScriptedServer server(
        [](KXTestPeer& peer) {
          peer.Send("* OK ready\r\n");
          // The peer stays until the client hangs up, so the connection is ended from the client's
          // side.
          peer.WaitForClose();
        },
        KXTlsServerOptions{c.cert, c.key, 0, 0, ""});
    TMlIMAP4 imap;
    imap.SetHost("localhost");
    imap.SetPort(server.Port());
    imap.SetUseTls(true);
    imap.SetUsername("alice");
    imap.SetPassword("alice-secret");
    EXPECT_THROW(imap.Connect(5000), EMlTlsError) << c.what;
    EXPECT_FALSE(imap.Connected()) << c.what;
    // Nothing may arrive after the failed handshake, which proves that neither the user name nor
    // the password was sent.
    EXPECT_EQ(server.BytesAfterFailedHandshake(), 0u) << c.what;
  }
}
