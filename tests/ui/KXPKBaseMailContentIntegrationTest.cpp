// The message-content window end to end on a real dovecot: a check lists the message, View
// Mail opens a window whose fetch brings the whole POP3 message with its two attachments,
// the message stays on the server, and closing the window removes the attachment files.

#include "ui/KXPKBaseMailContent.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>
#include <QTest>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "Objects/KXPKPostkeeper.h"
#include "Objects/PostkeeperTestSupport.h"
#include "data/KXPKAppSettings.h"
#include "data/KXPKDataAntiSpam.h"
#include "data/KXPKDataMail.h"
#include "fixtures/KXTestDovecot.h"
#include "fixtures/KXTestSupport.h"
#include "fixtures/KXTestWidgetsApp.h"
#include "lib/KXLibInternet.h"
#include "lib/KXLibLBSecurity.h"
#include "platform/KXMessages.h"
#include "platform/KXRegistry.h"
#include "platform/KXThread.h"
#include "platform/desktop/KXDesktop.h"
#include "ui/KXPKWindowRegistry.h"

namespace {

// Two tests drive the viewer against a private POP3 server, once inside this process and once
// through the command-line probe. The first builds the application object, adds an account, waits
// for the check to settle and follows one window from opening to destruction. The second runs the
// probe as child processes sharing one data folder and reads what the viewer showed from their
// printed output. Fetching ends on other threads, so the first test polls with RunUntil instead of
// expecting results right after a call. The Qt application is registered here, before main runs,
// and closing the last window does not end it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(
    new kxtest::WidgetsApplicationEnvironment("letterbell-mail-content-e2e", /*quitOnLastWindowClosed=*/false));

using kxpktest::RunUntil;

// The sizes expected by both tests follow from these bodies. The line break before the next
// boundary stays in the decoded part, so 2002 / 1024 rounds to 1.96 KB, where 2,000 bytes would
// give 1.95. The part abc.txt comes to 5 bytes, which rounds to 0.00 KB.
std::string MessageWithTwoAttachments() {
  return "From: Sender <s@example.org>\r\nTo: alice@example.org\r\nSubject: the report\r\n"
         "Message-ID: <report@test>\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
         "--b1\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nSee the files.\r\n"
         "--b1\r\nContent-Type: application/octet-stream; name=\"report.bin\"\r\n"
         "Content-Disposition: attachment; filename=\"report.bin\"\r\n\r\n" +
         std::string(2000, 'r') +  // 2,002 bytes decoded, with the line break
         "\r\n--b1\r\nContent-Type: text/plain; name=\"abc.txt\"\r\n"
         "Content-Disposition: attachment; filename=\"abc.txt\"\r\n\r\nabc\r\n"
         "--b1--\r\n";
}

TEST(MailContentEndToEnd, ViewMailAfterACheckShowsTheMessageAndBothAttachmentLines) {
  kx::EndMessageShutdown();
  kx::desktop::SetTestMode(true);
  TKXAntiSpam::SetDNSServer("127.0.0.1");
  TKXLibInternet::SetStateSource([] { return std::uint8_t{0}; });
  kxtest::TempDir data{"mail-content-e2e"};
  // The registry file is moved into the temporary folder before the postkeeper is built, so that
  // its start-up already works on this test's own file.
  kx::SetRegistryFile(data.File("registry.txt"));

  kxtest::TestDovecot dovecot;
  dovecot.AddUser("alice", "alice-pw");
  dovecot.AddMessage("alice", "INBOX", MessageWithTwoAttachments());
  dovecot.Start();

  TKXPostkeeperSetup setup;
  setup.DataFolder = data.Path() + "/";
  auto pk = std::make_unique<TKXPostkeeper>(setup);
  // The globals dmAntiSpam, AppSettings and dmMail are touched only after the postkeeper has been
  // constructed. Keep that order when adding set-up lines.
  kxpktest::UseNoBlockLists(*dmAntiSpam);
  AppSettings->AutoProcess = false;
  AppSettings->GeneralLaunchMailClient = false;
  KXInstallRegisteredWindows(*pk);

  TKXDataSet& account = dmMail->cdsAccount;
  account.Append();
  account.FieldByName("Account").SetAsString("Alice");
  account.FieldByName("Email").SetAsString("alice@example.org");
  account.FieldByName("POP3").SetAsString("127.0.0.1");
  account.FieldByName("POP3UserName").SetAsString("alice");
  // The account row holds the password in encrypted form, so the plain text must pass through
  // EncryptString before it is stored.
  account.FieldByName("POP3Pwd").SetAsString(TKXLibLBSecurity::EncryptString("alice-pw"));
  account.FieldByName("POP3RememberPwd").SetAsBoolean(true);
  account.FieldByName("POP3Port").SetAsInteger(dovecot.Pop3Port());
  account.FieldByName("IncomingProtocol").SetAsInteger(0);
  account.FieldByName("ManageMail").SetAsBoolean(true);
  account.Post();

  pk->CheckAllAccounts();
  // Finished accounts alone do not mean a finished check: messages may still be waiting for
  // verification, and the row is opened next. The counts Verified and Received must therefore
  // agree, unless the check was stopped, in which case they might never meet.
  ASSERT_TRUE(RunUntil(
      [&] {
        return pk->AccountsDone && !pk->CheckPhase && (pk->Stopped || dmMail->Verified == dmMail->Received) &&
               !dmMail->CheckingShown;
      },
      std::chrono::seconds(60)));
  ASSERT_EQ(dmMail->cdsMail.RowCount(), 1u);
  EXPECT_EQ(pk->GetStatusText(5), "");

  dmMail->cdsMail.First();
  pk->ViewMail();
  QPointer<TfrmPKBaseMailContent> viewer;
  // ViewMail hands back no window, so each poll searches the top-level widgets for it. FetchDone
  // is paired with the loading-page test because the text is read next and must be the message's
  // own.
  ASSERT_TRUE(RunUntil(
      [&] {
        for (QWidget* widget : QApplication::topLevelWidgets())
          if (auto* window = qobject_cast<TfrmPKBaseMailContent*>(widget)) viewer = window;
        return viewer && viewer->FetchDone() && !viewer->View()->ShowsLoadingPage();
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(viewer->windowTitle(), "the report - Tolvane Letterbell");
  EXPECT_EQ(viewer->AttachmentLines(), (std::vector<std::string>{"report.bin (1.96 KB)", "abc.txt (0.00 KB)"}));
  EXPECT_NE(viewer->ShownText().toStdString().find("See the files."), std::string::npos);
  EXPECT_EQ(dovecot.CountMessages("alice", "INBOX"), 1u);

  // The paths are copied while the window lives, because its file list cannot be asked once Esc
  // has destroyed it.
  const std::vector<std::string> files = viewer->Files().Paths();
  ASSERT_EQ(files.size(), 2u);
  QTest::keyClick(viewer, Qt::Key_Escape);
  // The QPointer turns null when the widget is destroyed, so this waits for real destruction and
  // not just for a hidden window.
  ASSERT_TRUE(RunUntil([&] { return viewer.isNull(); }));
  for (const std::string& file : files) {
    struct stat st {};
    // With lstat a leftover symbolic link counts as a remaining file too, even if its target is
    // gone.
    EXPECT_NE(::lstat(file.c_str(), &st), 0) << file;
  }

  // Worker threads get time to finish before the postkeeper is destroyed, as they may still be
  // using it. The viewer factory is static and would outlive this test, so it is emptied at the
  // end.
  TKXThread::WaitForFreeThreads(std::chrono::seconds(10));
  pk.reset();
  kx::SetRegistryFile("");
  TKXMailContentViewer::SetFactory({});
}

}  // namespace

namespace {

// The two messages are expected to get mail IDs 1 and 2 in the order they were added to the
// mailbox. The first repeats the attachment case, the second is an HTML body with a link and a
// remote picture.
TEST(MailContentEndToEnd, ProbePrintsTheViewerOfAMailIDAfterACheck) {
  kxtest::TempDir data{"mail-content-probe"};
  kxtest::TestDovecot dovecot;
  dovecot.AddUser("alice", "alice-pw");
  dovecot.AddMessage("alice", "INBOX", MessageWithTwoAttachments());
  dovecot.AddMessage("alice", "INBOX",
                     "From: News <news@example.org>\r\nTo: alice@example.org\r\nSubject: news\r\n"
                     "Content-Type: text/html; charset=utf-8\r\n\r\n"
                     "<p>Hi <a href=\"https://example.test/\">there</a></p><img src=\"http://127.0.0.1:9/t.png\">\r\n");
  dovecot.Start();
  const std::string probe = LETTERBELL_BINARY_DIR "/tests/tools/letterbell-probe";
  const std::string folder = data.File("probe");
  // The same variable goes to each child process, so that adding the account and viewing its mail
  // use one configuration folder.
  const std::vector<std::string> env = {"LETTERBELL_CONFIG_HOME=" + data.File("config")};
  kxtest::RunChecked({probe, "account", "add", "--data", folder, "--name", "Alice", "--email", "alice@example.org",
                      "--protocol", "pop3", "--host", "127.0.0.1", "--port", std::to_string(dovecot.Pop3Port()),
                      "--user", "alice", "--password-stdin", "--managed"},
                     "alice-pw\n", env);
  // Each call starts a new process that checks the account again and then opens the viewer of the
  // given mail ID. The account is known to it from the shared data folder alone.
  auto view = [&](int mailID) {
    return kxtest::RunCommand({probe, "ui", "--data", folder, "--dns", "127.0.0.1", "--assume-online", "--check",
                               "--window", "viewer:" + std::to_string(mailID), "--shot", data.File("viewer.png")},
                              {}, env, std::chrono::seconds(120));
  };
  const kxtest::CommandResult first = view(1);
  ASSERT_EQ(first.ExitCode, 0) << first.Errors;
  EXPECT_NE(first.Output.find("\"title\":\"the report - Tolvane Letterbell\""), std::string::npos) << first.Output;
  EXPECT_NE(first.Output.find("\"attachments\":[\"report.bin (1.96 KB)\",\"abc.txt (0.00 KB)\"]"), std::string::npos)
      << first.Output;
  const kxtest::CommandResult second = view(2);
  ASSERT_EQ(second.ExitCode, 0) << second.Errors;
  EXPECT_NE(second.Output.find("\"html\":true"), std::string::npos) << second.Output;
  // Both brackets are part of the searched text, so the picture must be the one and only refused
  // load. The text fragment below has no closing quote, because more may follow it.
  EXPECT_NE(second.Output.find("\"refusedLoads\":[\"http://127.0.0.1:9/t.png\"]"), std::string::npos) << second.Output;
  EXPECT_NE(second.Output.find("\"text\":\"Hi there"), std::string::npos) << second.Output;
}

}  // namespace
