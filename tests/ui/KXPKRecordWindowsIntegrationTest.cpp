// End to end on the real dovecot: a processing run deletes blacklisted mail, and the Mail
// Log and History windows (built by the probe on the same data folder) show it.

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "data/KXPKDataAntiSpam.h"
#include "fixtures/KXTestDovecot.h"
#include "fixtures/KXTestSupport.h"

namespace {

// Runs the probe program step by step against a local dovecot: it adds a POP3 account, processes
// the mailbox and prints two windows as JSON. One message comes from a friend and one from a
// blacklisted sender, so exactly one must be deleted. The steps share one data folder and one
// environment, and that folder is how the result of the processing run reaches the windows.
const std::string kProbe = LETTERBELL_BINARY_DIR "/tests/tools/letterbell-probe";

// Received today: the start-up purge keeps only the history of the last days.
std::string Today() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[64];
  // The text ends in a fixed +0000, which is right because the time was converted with gmtime_r
  // and not to local time.
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S +0000", &utc);
  return text;
}

// Lines end in CRLF and an empty line parts the headers from the body, as mail format requires.
// The subject is repeated in the body.
std::string Message(const std::string& id, const std::string& from, const std::string& subject) {
  return "Received: from relay.test (relay.test [10.1.2.3]) by mx.test; " + Today() + "\r\n"
         "Message-ID: <" + id + "@test>\r\n"
         "From: " + from + "\r\n"
         "To: alice@account.test\r\n"
         "Subject: " + subject + "\r\n"
         "Date: " + Today() + "\r\n"
         "\r\n"
         "Body of " + subject + ".\r\n";
}

// Moves on by one character after a match, so overlapping matches count: "aa" occurs twice in
// "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Stops at once if the run did not report one deletion, since the window checks would then say
// nothing useful.
TEST(RecordWindowsIntegration, ProcessedBlacklistedMailShowsInMailLogAndHistory) {
  kxtest::TempDir dir("record-windows-test");
  const std::string data = dir.File("data/");
  const std::vector<std::string> env = {"LETTERBELL_CONFIG_HOME=" + dir.File("config"), "QT_QPA_PLATFORM=offscreen"};
  kxtest::TestDovecot dovecot;
  dovecot.AddUser("alice", "alice-pw");
  dovecot.Start();
  dovecot.AddMessage("alice", "INBOX", Message("k1", "Pal <pal@friends.test>", "keep me"));
  dovecot.AddMessage("alice", "INBOX", Message("j1", "Junk <junk@junk.test>", "junk & more"));

  // The password goes in through standard input, ending in a newline, so it does not appear among
  // the arguments.
  kxtest::RunChecked({kProbe, "account", "add", "--data", data, "--name", "Alice", "--email", "alice@account.test",
                      "--protocol", "pop3", "--host", "127.0.0.1", "--port", std::to_string(dovecot.Pop3Port()),
                      "--user", "alice", "--password-stdin", "--managed"},
                     "alice-pw\n", env);
  kxtest::RunChecked({kProbe, "options", "set", "--data", data, "BLEmailAutoBounce", "0"}, {}, env);
  {
    // Lives in its own block so that this store is closed before the processing run opens the same
    // folder. The last argument of SetEmail is true for the friend and false for the blacklisted
    // address.
    TdmAntiSpam lists(data);
    lists.SetEmail("pal@friends.test", "Pal", true);
    lists.SetEmail("junk@junk.test", "Junk", false);
  }
  const std::string run = kxtest::RunChecked(
      {kProbe, "process", "--data", data, "--dns", "127.0.0.1", "--assume-online", "--timeout", "120"}, {}, env,
      std::chrono::seconds(120));
  ASSERT_NE(run.find("\"deleted\":1"), std::string::npos) << run;

  const std::string mailLog = kxtest::RunChecked({kProbe, "ui", "--data", data, "--window", "maillog"}, {}, env);
  EXPECT_NE(mailLog.find("\"title\":\"Mail Log - Tolvane Letterbell\""), std::string::npos) << mailLog;
  EXPECT_NE(mailLog.find("{\"text\":\"junk & more\""), std::string::npos) << mailLog;
  EXPECT_NE(mailLog.find("{\"text\":\"Junk <junk@junk.test>\""), std::string::npos) << mailLog;
  // The friend's message was not deleted, so it must not appear in the Mail Log.
  EXPECT_EQ(mailLog.find("keep me"), std::string::npos) << mailLog;

  const std::string history = kxtest::RunChecked({kProbe, "ui", "--data", data, "--window", "history"}, {}, env);
  // The summary grid and the history grid each hold Alice's row with one blacklisted
  // message: Account, Spam, Blacklisted.
  EXPECT_EQ(Count(history, "[{\"text\":\"Alice\",\"foreground\":null,\"background\":null,\"bold\":false},{\"text\":\"0\""),
            2u)
      << history;
  // The Blacklisted cell reads 1 in both grids, and no other cell may begin with that text.
  EXPECT_EQ(Count(history, "{\"text\":\"1\""), 2u) << history;
}

}  // namespace
