// A crash right after a processing run loses nothing of it: the probe checks a real dovecot
// mailbox, deletes the blacklisted messages and is then killed with SIGKILL, before any
// clean end could write a table. The mail log, the history and the summary on disk hold
// the deleted messages all the same.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "data/KXPKDataAntiSpam.h"
#include "data/KXPKDataMail.h"
#include "fixtures/KXTestDovecot.h"
#include "fixtures/KXTestSupport.h"
#include "platform/KXDataSet.h"

namespace {

using Strings = std::vector<std::string>;

const std::string kProbe = LETTERBELL_BINARY_DIR "/tests/tools/letterbell-probe";

std::string Message(const std::string& id, const std::string& from, const std::string& subject) {
  return "Received: from relay.test (relay.test [10.1.2.3]) by mx.test; Mon, 4 Mar 2024 10:00:00 +0000\r\n"
         "Message-ID: <" + id + "@test>\r\n"
         "From: " + from + "\r\n"
         "To: alice@account.test\r\n"
         "Subject: " + subject + "\r\n"
         "Date: Mon, 4 Mar 2024 10:00:00 +0000\r\n"
         "\r\n"
         "Body of " + subject + ".\r\n";
}

TEST(RecordIntegration, AProcessKilledAfterARunThatDeletedMailKeepsItsRecord) {
  kxtest::TempDir dir("record-test");
  const std::string data = dir.File("data/");
  const std::vector<std::string> env = {"LETTERBELL_CONFIG_HOME=" + dir.File("config")};
  kxtest::TestDovecot dovecot;
  dovecot.AddUser("alice", "alice-pw");
  dovecot.Start();
  dovecot.AddMessage("alice", "INBOX", Message("k1", "Pal <pal@friends.test>", "keep me"));
  dovecot.AddMessage("alice", "INBOX", Message("j1", "Junk <junk@junk.test>", "junk one"));
  dovecot.AddMessage("alice", "INBOX", Message("j2", "Junk <junk@junk.test>", "junk two"));

  kxtest::RunChecked({kProbe, "account", "add", "--data", data, "--name", "Alice", "--email", "alice@account.test",
                      "--protocol", "pop3", "--host", "127.0.0.1", "--port", std::to_string(dovecot.Pop3Port()),
                      "--user", "alice", "--password-stdin", "--managed"},
                     "alice-pw\n", env);
  // Blacklisted mail is deleted, not answered (no outgoing server here).
  kxtest::RunChecked({kProbe, "options", "set", "--data", data, "BLEmailAutoBounce", "0"}, {}, env);
  {
    // Every sender is on a list, so no block list is asked.
    TdmAntiSpam lists(data);
    lists.SetEmail("pal@friends.test", "Pal", true);
    lists.SetEmail("junk@junk.test", "Junk", false);
  }

  kxtest::ServerProcess probe("probe",
                              {kProbe, "process", "--data", data, "--dns", "127.0.0.1", "--assume-online",
                               "--timeout", "120", "--hold"},
                              dir.File("probe.log"), env);
  probe.Start();
  // The run has ended and printed its last line; the probe now idles until it is killed.
  probe.WaitReady([&] { return probe.Log().find("{\"bounced\":") != std::string::npos; }, std::chrono::seconds(90));
  ASSERT_EQ(::kill(probe.Pid(), SIGKILL), 0);
  probe.Stop();
  const std::string log = probe.Log();
  ASSERT_NE(log.find("{\"bounced\":0,\"deleted\":2,\"errors\":[]}"), std::string::npos) << log;
  Strings left;
  for (const auto& m : dovecot.ListMessages("alice", "INBOX")) left.push_back(m.MessageId);
  ASSERT_EQ(left, Strings{"<k1@test>"});

  TKXDataSet mailLog;
  TdmMail::DefineMailLogTable(mailLog);
  mailLog.LoadFromFile(data + "MailLog.xml");
  Strings logged;
  for (size_t i = 0; i < mailLog.RowCount(); ++i)
    logged.push_back(mailLog.RowAt(i).AsString("Account") + ": " + mailLog.RowAt(i).AsString("Subject"));
  std::sort(logged.begin(), logged.end());
  EXPECT_EQ(logged, (Strings{"Alice: junk one", "Alice: junk two"}));

  TKXDataSet history;
  TdmMail::DefineHistoryTable(history);
  history.LoadFromFile(data + "History.xml");
  ASSERT_EQ(history.RowCount(), 1u);
  EXPECT_EQ(history.RowAt(0).AsString("Account"), "Alice");
  EXPECT_EQ(history.RowAt(0).AsInteger("Blacklisted"), 2);

  TKXDataSet summary;
  TdmMail::DefineSummaryTable(summary);
  summary.LoadFromFile(data + "Summary.xml");
  ASSERT_EQ(summary.RowCount(), 1u);
  EXPECT_EQ(summary.RowAt(0).AsInteger("Blacklisted"), 2);
}

}  // namespace
