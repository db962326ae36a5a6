// Viewing a message's content against scripted servers: the lookup hands the buffered row
// to a new viewer, a row that left the buffer is refused without asking any server, a
// refused message number is an error (not an empty message), closing a viewer during a
// stalled download ends the fetch at once and silently, and the opener's texts.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>

#include "Objects/MailContentTestSupport.h"
#include "fixtures/KXTestQtApp.h"
#include "platform/KXDateTime.h"
#include "platform/KXTempDir.h"
#include "platform/KXTempFiles.h"
#include "protocols/MlDialogueServer.h"

#include <dirent.h>

namespace {

using namespace std::chrono_literals;
using kxcontenttest::BufferedRows;
using kxcontenttest::ContentDesk;
using kxcontenttest::WaitUntil;

// Runs the fetch against a small server inside the test that answers from a list of steps or from
// a function, so refusals and silences can be produced at will. A test puts a row in BufferedRows,
// sends a request by its identifier, and waits until ContentDesk shows the viewer or error it
// expects. The fetch runs on its own thread, which NoFreeThreads watches to see it end. Several
// tests also count attachment files in the temporary folder, because these belong to a viewer and
// must go with it.
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new kxtest::QtApplicationEnvironment("KXPKMailContentTest"));

// Stops before the blank line, so the same text serves as a buffered header and as the start of a
// complete message.
const std::string kHeader =
    "Received: from relay.test (relay.test [203.0.113.9]) by mx.test; Sat, 6 Jan 2007 10:00:00 +0100\r\n"
    "From: Ann <ann@x.test>\r\nTo: me@account.test\r\nSubject: Look here\r\nMessage-ID: <1@x.test>\r\n";

// The lone dot is the POP3 end mark, so this can follow "+OK" directly as the full answer to a
// RETR.
const std::string kMessage = kHeader + "\r\nHello there.\r\n.\r\n";

// The empty folder selects POP3. The fixed date, 14:07, is what the viewer's date line is checked
// against, and the user and password match the scripted USER and PASS steps.
void RequestPop3(int port, int32_t mailID, const std::string& to = "me@account.test") {
  RequestMailContent(false, "127.0.0.1", "me", false, "", mailID, kx::EncodeDateTime(2024, 3, 5, 14, 7, 0),
                     "Look here", to, "Ann <ann@x.test>", port, "secret");
}

// The count belongs to the class and not to one fetch, so this turns true only when no such thread
// is left at all.
bool NoFreeThreads() { return TKXThread::RunningFreeThreads() == 0; }

TEST(MailContent, ABufferedRowOpensAViewerFilledByTheOpenerAndFetchedWithRetr) {
  BufferedRows rows;
  int32_t id = rows.Add(kHeader, 3);
  ContentDesk desk;
  // Each step pairs an expected command with its reply. The 3 in RETR comes from the buffered row,
  // not from the request, which carries only the identifier.
  MlDialogueServer server("+OK ready\r\n", MlDialogueServer::Steps{{"USER me", "+OK\r\n"},
                                                                    {"PASS secret", "+OK in\r\n"},
                                                                    {"RETR 3", "+OK\r\n" + kMessage},
                                                                    {"QUIT", "+OK bye\r\n"}});
  // A recipient of blanks only counts as missing, and the viewer shows the replacement text
  // checked below.
  RequestPop3(server.Port(), id, "  ");
  ASSERT_TRUE(WaitUntil([&] { return desk.ViewerDone(0); }));
  kxcontenttest::TestViewer* viewer = desk.Viewer(0);
  ASSERT_NE(viewer, nullptr);
  EXPECT_TRUE(viewer->Shown);
  EXPECT_FALSE(viewer->ForceHTML());
  EXPECT_EQ(viewer->Caption, "Look here - Tolvane Letterbell");
  EXPECT_EQ(viewer->FromText, "Ann <ann@x.test>");
  EXPECT_EQ(viewer->ToText, "Undisclosed-Recipient:");
  EXPECT_EQ(viewer->SubjectText, "Look here");
  EXPECT_EQ(viewer->DateText, "Tuesday, March 05, 2024 02:07 PM");
  EXPECT_NE(viewer->HeaderText.find("Subject: Look here"), std::string::npos);
  // The texts above come from the request and the row; the content comes from the server and is
  // waited for separately.
  ASSERT_TRUE(WaitUntil([&] { return viewer->ContentCount == 1; }));
  EXPECT_EQ(viewer->Subject, "Look here");
  ASSERT_EQ(viewer->Body.size(), 1u);
  EXPECT_EQ(viewer->Body[0], "Hello there.");
  // The full list is compared, so any further command, such as a DELE, would fail the test.
  EXPECT_EQ(server.Received(), (std::vector<std::string>{"USER me", "PASS secret", "RETR 3", "QUIT"}));
  EXPECT_TRUE(desk.Errors.empty());
  ASSERT_EQ(desk.Requests.size(), 1u);
  EXPECT_EQ(desk.Requests[0].MsgNum, 3);
  EXPECT_FALSE(desk.Requests[0].NoDecode);
}

TEST(MailContent, ARowThatLeftTheBufferIsRefusedWithoutAskingTheServer) {
  ContentDesk desk;
  MlDialogueServer server("+OK ready\r\n", MlDialogueServer::Steps{});
  {
    BufferedRows rows;  // an empty buffer: the row was dropped or the list cleared
    RequestPop3(server.Port(), 12345);
    ASSERT_TRUE(WaitUntil([&] { return desk.ViewerDone(0) && !desk.Errors.empty(); }));
  }
  ASSERT_EQ(desk.Requests.size(), 1u);
  // -1 is the message number of a request whose row was not found. The request still reaches the
  // viewer, which then has no header to show.
  EXPECT_EQ(desk.Requests[0].MsgNum, -1);
  EXPECT_EQ(desk.Viewer(0)->HeaderText, "");
  EXPECT_EQ(desk.Errors, (std::vector<std::string>{"EKXMailContentError: The message is no longer in the mail list."}));
  EXPECT_EQ(desk.Viewer(0)->ContentCount, 0);
  // No connection was accepted, so the refusal was decided before any network traffic.
  EXPECT_EQ(server.Accepted(), 0);
}

TEST(MailContent, AMessageTheServerRefusesIsAnErrorLineNotAnEmptyMessage) {
  BufferedRows rows;
  int32_t id = rows.Add(kHeader, 7);
  ContentDesk desk;
  MlDialogueServer server("+OK ready\r\n", MlDialogueServer::Steps{{"USER me", "+OK\r\n"},
                                                                    {"PASS secret", "+OK in\r\n"},
                                                                    {"RETR 7", "-ERR There's no message 7.\r\n"},
                                                                    {"QUIT", "+OK\r\n"}});
  RequestPop3(server.Port(), id);
  ASSERT_TRUE(WaitUntil([&] { return desk.ViewerDone(0) && !desk.Errors.empty(); }));
  ASSERT_EQ(desk.Errors.size(), 1u);
  // A match is possible only at position 0, so the line must begin with the error's class name;
  // the server's own text is looked for separately.
  EXPECT_EQ(desk.Errors[0].rfind("EMlProtocolReplyError: ", 0), 0u) << desk.Errors[0];
  EXPECT_NE(desk.Errors[0].find("There's no message 7."), std::string::npos) << desk.Errors[0];
  EXPECT_EQ(desk.Viewer(0)->ContentCount, 0);
  // The session is still closed properly after the refusal, rather than just dropped.
  EXPECT_EQ(server.Received().back(), "QUIT");
}

TEST(MailContent, ALogInFailureIsReportedWithTheErrorsClassName) {
  BufferedRows rows;
  int32_t id = rows.Add(kHeader, 1);
  ContentDesk desk;
  // The script has no RETR step: after the refused password the fetch is expected to go straight
  // to QUIT.
  MlDialogueServer server("+OK ready\r\n", MlDialogueServer::Steps{{"USER me", "+OK\r\n"},
                                                                    {"PASS secret", "-ERR Authentication failed.\r\n"},
                                                                    {"QUIT", "+OK\r\n"}});
  RequestPop3(server.Port(), id);
  ASSERT_TRUE(WaitUntil([&] { return !desk.Errors.empty() && desk.ViewerDone(0); }));
  ASSERT_EQ(desk.Errors.size(), 1u);
  EXPECT_EQ(desk.Errors[0].rfind("EMlProtocolReplyError: ", 0), 0u) << desk.Errors[0];
  EXPECT_NE(desk.Errors[0].find("Authentication failed."), std::string::npos) << desk.Errors[0];
}

TEST(MailContent, ClosingTheViewerDuringAStalledDownloadEndsTheFetchSilently) {
  BufferedRows rows;
  int32_t id = rows.Add(kHeader, 1);
  ContentDesk desk;
  // Written by the server's reply function and read by the waiting test, hence atomic.
  std::atomic<bool> retrSeen{false};
  // The server takes the RETR and then says nothing for longer than the test waits.
  MlDialogueServer server("+OK ready\r\n", [&](const std::string& line) -> std::string {
    if (line.rfind("RETR", 0) == 0) {
      retrSeen = true;
      return {};
    }
    return "+OK\r\n";
  });
  RequestPop3(server.Port(), id);
  // Closing must hit a download in progress; without this wait the viewer could be gone before the
  // RETR was ever sent.
  ASSERT_TRUE(WaitUntil([&] { return retrSeen.load(); }));
  ASSERT_NE(desk.Viewer(0), nullptr);
  auto closed = std::chrono::steady_clock::now();
  // Deleting the viewer is how these tests close it, and it must also cancel the fetch that serves
  // it.
  delete desk.Viewer(0);
  // Well before the server would give up on its side (10 s) and end the fetch that way.
  ASSERT_TRUE(WaitUntil(NoFreeThreads, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 5s);
  // Whatever is still queued is handled: no error line, no content for anyone.
  WaitUntil([] { return false; }, 200ms);
  EXPECT_TRUE(desk.Errors.empty()) << desk.Errors[0];
}

// The attachment files in the temporary folder now.
size_t AttachmentFiles() {
  // Counts every file with the attachment prefix, including those of other runs, so tests compare
  // with a count taken beforehand and not with zero. A folder that cannot be opened counts as 0.
  size_t count = 0;
  if (DIR* dir = ::opendir(kx::TempFolder().c_str())) {
    while (const dirent* entry = ::readdir(dir))
      if (kx::IsTempFileName(entry->d_name, kx::kAttachmentFilePrefix)) ++count;
    ::closedir(dir);
  }
  return count;
}

// Ends after the attachment's data, with neither the closing boundary nor the POP3 end mark. One
// test appends both to get a complete message; the other sends it as it is, to stall in the middle
// of the attachment.
const std::string kWithAttachment = kHeader +
    "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
    "--b1\r\nContent-Type: text/plain\r\n\r\nSee the file.\r\n"
    "--b1\r\nContent-Type: application/octet-stream; name=\"a.bin\"\r\n"
    "Content-Disposition: attachment; filename=\"a.bin\"\r\n\r\nabc\r\n";

TEST(MailContent, AttachmentFilesLastAsLongAsTheirViewer) {
  const size_t before = AttachmentFiles();
  BufferedRows rows;
  int32_t id = rows.Add(kHeader, 1);
  ContentDesk desk;
  MlDialogueServer server("+OK ready\r\n", [](const std::string& line) -> std::string {
    if (line.rfind("RETR", 0) == 0) return "+OK\r\n" + kWithAttachment + "--b1--\r\n.\r\n";
    return "+OK\r\n";
  });
  RequestPop3(server.Port(), id);
  ASSERT_TRUE(WaitUntil([&] { return desk.ViewerDone(0); }));
  ASSERT_EQ(desk.Viewer(0)->Attachments.size(), 1u);
  // The three letters and the CRLF before the closing boundary make 5 bytes.
  EXPECT_EQ(desk.Viewer(0)->Attachments[0].Bytes, 5);
  EXPECT_EQ(desk.Viewer(0)->Files().Count(), 1u);
  EXPECT_EQ(AttachmentFiles(), before + 1);
  delete desk.Viewer(0);
  // Checked without waiting: the file has to be gone by the time the delete returns.
  EXPECT_EQ(AttachmentFiles(), before);
}

TEST(MailContent, AnAttachmentCutOffByClosingTheViewerLeavesNoFile) {
  const size_t before = AttachmentFiles();
  BufferedRows rows;
  int32_t id = rows.Add(kHeader, 1);
  ContentDesk desk;
  // Half a message, then silence.
  MlDialogueServer server("+OK ready\r\n", [](const std::string& line) -> std::string {
    if (line.rfind("RETR", 0) == 0) return "+OK\r\n" + kWithAttachment;
    return "+OK\r\n";
  });
  RequestPop3(server.Port(), id);
  // Once the file exists, the fetch is inside the attachment, and since the closing boundary never
  // comes it stays there until the viewer is closed.
  ASSERT_TRUE(WaitUntil([&] { return AttachmentFiles() == before + 1; }));
  delete desk.Viewer(0);
  // The file was still being written by the fetch, so the thread has to end before the files are
  // counted.
  ASSERT_TRUE(WaitUntil(NoFreeThreads, 5s));
  EXPECT_EQ(AttachmentFiles(), before);
  EXPECT_TRUE(desk.Errors.empty());
}

TEST(MailContent, AHeaderRequestCarriesTheBufferedHeaderAndTheSubjectOnly) {
  BufferedRows rows;
  int32_t id = rows.Add(kHeader, 4);
  ContentDesk desk;
  RequestMailHeader(id, "Look here");
  // Only one row was added, so this identifier matches none and stands for a row that is gone.
  RequestMailHeader(id + 999, "Gone");
  ASSERT_TRUE(WaitUntil([&] { return desk.HeaderRequests.size() == 2; }));
  // The order of arrival is not assumed. Sorting by subject downwards puts "Look here" before
  // "Gone", as 'L' is greater than 'G'.
  std::sort(desk.HeaderRequests.begin(), desk.HeaderRequests.end(),
            [](const auto& a, const auto& b) { return a.Subject > b.Subject; });
  EXPECT_EQ(desk.HeaderRequests[0].Subject, "Look here");
  EXPECT_EQ(desk.HeaderRequests[0].MsgNum, 4);
  EXPECT_NE(desk.HeaderRequests[0].Header.find("Message-ID: <1@x.test>"), std::string::npos);
  // Without a host there is nothing to connect to: the header is shown from the buffer alone, and
  // no content viewer opens.
  EXPECT_TRUE(desk.HeaderRequests[0].Host.empty());
  EXPECT_EQ(desk.HeaderRequests[1].MsgNum, -1);
  EXPECT_EQ(desk.HeaderRequests[1].Header, "");
  EXPECT_TRUE(desk.Viewers.empty());
}

TEST(MailContent, WithoutAViewerNothingOpensAndNothingConnects) {
  ContentDesk desk;
  // Replaces the factory by an empty one after the desk is in place, so no viewer can be made.
  TKXMailContentViewer::SetFactory({});
  MlDialogueServer server("+OK ready\r\n", MlDialogueServer::Steps{});
  // Built by hand with a valid host, port and message number, so the missing viewer is the only
  // reason left for not connecting.
  auto request = std::make_unique<TKXMessageMailSetting>();
  request->Host = "127.0.0.1";
  request->Port = server.Port();
  request->MsgNum = 1;
  // Skips the lookup by identifier and hands the request over; it must not be used here
  // afterwards.
  OpenMailContent(std::move(request));
  // Gives a connection or thread that should not exist 200 ms to show itself before the counts are
  // read.
  WaitUntil([] { return false; }, 200ms);
  EXPECT_EQ(TKXThread::RunningFreeThreads(), 0);
  EXPECT_EQ(server.Accepted(), 0);
}

TEST(MailContent, ViewerDateLine) {
  // The cases cover the edges of the 12-hour clock, where hour 0 prints as 12 AM and hour 12 as 12
  // PM. Seconds are cut off, not rounded: 12:59:59 stays 12:59, and 23:59:59.999 stays 11:59 PM on
  // the same day, here a leap day.
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {kx::EncodeDateTime(2024, 3, 5, 14, 7, 0), "Tuesday, March 05, 2024 02:07 PM"},
      {kx::EncodeDateTime(2024, 3, 5, 0, 0, 0), "Tuesday, March 05, 2024 12:00 AM"},
      {kx::EncodeDateTime(2023, 12, 31, 12, 59, 59), "Sunday, December 31, 2023 12:59 PM"},
      {kx::EncodeDateTime(2000, 1, 1, 11, 5, 0), "Saturday, January 01, 2000 11:05 AM"},
      {kx::EncodeDateTime(2024, 2, 29, 23, 59, 59, 999), "Thursday, February 29, 2024 11:59 PM"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatViewerDate(c.value), c.text);
}

}  // namespace
