// The message-content window on built messages, delivered as the fetch delivers them
// (WM_PK_CONTENT): HTML and plain bodies and parts with their charsets, attachment lines
// and their opening (asked first, inside the temporary folder, never a program), links
// (only http, https and mailto reach the desktop) and a view that loads nothing, checked
// against a loopback server that must never be asked.

#include "ui/KXPKBaseMailContent.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QListWidget>
#include <QPointer>
#include <QTabWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Objects/MailContentTestSupport.h"
#include "data/KXAppPath.h"
#include "fixtures/KXTestSupport.h"
#include "fixtures/KXTestWidgetsApp.h"
#include "lib/KXLibSys.h"
#include "platform/KXMessages.h"
#include "platform/KXTempDir.h"
#include "platform/KXThread.h"
#include "platform/desktop/KXDesktop.h"
#include "platform/desktop/KXMessageBox.h"
#include "platform/desktop/KXShellOpen.h"
#include "protocols/MlMessage.h"
#include "protocols/MlMessageReader.h"
#include "protocols/MlStream.h"

namespace {

// Most tests here skip the network: the fixture parses a raw message string, packs it with its
// attachment files and posts it to an open window, then waits for the window to take it. Message
// boxes and desktop opens run in test mode, where answers are queued beforehand and calls are
// recorded for the test to read. Those records are shared by the whole process, so SetUp clears
// them and loops clear them again per case. One test goes through the real request path to a
// server that stays silent, and two check the caption and file-name helpers directly.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(
    new kxtest::WidgetsApplicationEnvironment("letterbell-mail-content-test", /*quitOnLastWindowClosed=*/false));

// Qt events and the program's own posted messages travel separately, so each round pumps both. The
// condition is tested before the clock, so one that already holds succeeds at once. With a
// condition that is always false, this serves as a fixed pause that keeps events flowing.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    kx::ProcessMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A symbolic link counts as existing even when its target is missing, since lstat does not follow
// it. A path that cannot be examined counts as absent.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A file that cannot be opened reads as an empty string, the same as an empty file. Tests that
// need the difference call Exists as well.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// An existing file is truncated. The temporary stream is destroyed at the end of the statement, so
// the text is on disk before the next line runs.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The blank line that ends a header is left out, so that callers can append further header lines
// first.
const char kHead[] = "From: Sender <s@example.org>\r\nTo: me@example.org\r\nSubject: test\r\n";

// An empty contentType leaves the header line out altogether, which is not the same as naming a
// default type. The extra text must be whole header lines, each with its own line break, because
// the blank line follows it directly.
std::string Single(const std::string& contentType, const std::string& body, const std::string& extra = "") {
  return std::string(kHead) + (contentType.empty() ? "" : "Content-Type: " + contentType + "\r\n") + extra + "\r\n" +
         body + "\r\n";
}

// The name goes unescaped into both headers, so path characters reach the parser as written, while
// a double quote in it would end the value early. The boundary must match the one in
// WithAttachments.
std::string AttachmentPart(const std::string& name, const std::string& content) {
  return "--b1\r\nContent-Type: application/octet-stream; name=\"" + name +
         "\"\r\nContent-Disposition: attachment; filename=\"" + name + "\"\r\n\r\n" + content + "\r\n";
}

// The text part comes first and the attachments keep the order of the list, which lets tests use
// the index of a file as its row in the attachment list.
std::string WithAttachments(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string raw = std::string(kHead) +
                    "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
                    "--b1\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nSee the files.\r\n";
  for (const auto& [name, content] : files) raw += AttachmentPart(name, content);
  return raw + "--b1--\r\n";
}

class MailContentWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    kx::EndMessageShutdown();
    kx::desktop::SetTestMode(true);
    kx::SetTempFolderOverride(temp_.Path());
    // Shown boxes, queued answers and opened targets are static, so remains of an earlier test
    // would otherwise be counted in this one.
    TKXMessageBox::ClearShown();
    TKXMessageBox::ClearAnswers();
    TKXShellOpen::ClearOpened();
    // The folder is asked for after the override, so it lies in this test's own directory. Tests
    // append file names to it directly and thus count on a trailing separator.
    tempFolder_ = TKXLibSys::GetTempFolder();
    paths_ = std::make_unique<TKXAppPath>(TKXAppPath::RunningExeName(), data_.Path() + "/");
    AppPath = paths_.get();
  }
  void TearDown() override {
    // The window goes first, while the temporary folder and AppPath it may use are still in place.
    // After a test that closed it, the pointer is null and the delete does nothing.
    delete window_.data();
    QCoreApplication::processEvents();
    kx::SetTempFolderOverride("");
    AppPath = nullptr;
  }

  // A window as the opener leaves it, then the message as the fetch delivers it.
  void Open(const std::string& raw, bool forceHTML = false) {
    // The old pointer is overwritten without a delete, so a test that opens several windows must
    // delete each one before the next call. The HTML choice is set before the message arrives, as
    // it affects how the body is shown.
    window_ = new TfrmPKUIMailContent;
    window_->SetForceHTML(forceHTML);
    window_->Caption = "test - Tolvane Letterbell";
    window_->FromText = "Sender <s@example.org>";
    window_->ToText = "me@example.org";
    window_->SubjectText = "test";
    window_->DateText = "Tuesday, March 05, 2024 02:07 PM";
    window_->HeaderText = "Subject: test";
    window_->Show();
    // A failed ASSERT leaves just this helper: the message is not delivered, but the calling test
    // carries on with its next line.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_));
    Deliver(raw);
  }
  void Deliver(const std::string& raw) {
    auto message = std::make_unique<TMlMessage>();
    // The added dot line ends the message as in a POP3 answer. The raw text must therefore end
    // with a line break, or the dot would join its last line and the end would not be seen.
    TMlStringLineSource source(raw + ".\r\n");
    // Header and body are read from one source, so the header must be consumed first for the body
    // reader to start after the blank line.
    MlReceiveHeader(source, *message);
    MlReceiveBody(source, *message);
    auto content = std::make_unique<TKXMessageContent>();
    // The attachment files are taken out while the local pointer still owns the message. After the
    // move on the next line it is null.
    content->Files = AttachmentFiles(*message);
    content->Message = std::move(message);
    kx::PostMessage(window_->Handle(), WM_PK_CONTENT, std::move(content));
    // The window shows a wait cursor until it has handled the content, so the change of cursor
    // marks the arrival. The loading page would not do as a sign, because an empty message leaves
    // it up.
    arrived_ = WaitUntil([this] { return window_->View()->viewport()->cursor().shape() != Qt::WaitCursor; });
    ASSERT_TRUE(arrived_);
  }

  QListWidget* List() const { return window_->findChild<QListWidget*>("lvAttach"); }

  // Double-clicks the attachment line `row`, as the user does.
  void DoubleClickAttachment(int row) {
    QListWidget* list = List();
    QListWidgetItem* item = list->item(row);
    ASSERT_NE(item, nullptr);
    // The item rectangle is in viewport coordinates, so the mouse events go to the viewport and
    // not to the list widget itself.
    const QPoint at = list->visualItemRect(item).center();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
    QCoreApplication::processEvents();
  }

  // Clicks the link whose target is `href`, as the user does.
  void ClickLink(const QString& href) {
    TKXMailContentView* view = window_->View();
    QTextCursor cursor(view->document());
    bool found = false;
    // The document is searched fragment by fragment for the target. The inner break leaves one
    // block, and the flag ends the outer loop.
    for (QTextBlock block = view->document()->begin(); block.isValid() && !found; block = block.next())
      for (auto it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment fragment = it.fragment();
        if (fragment.charFormat().anchorHref() == href) {
          // The middle of the link text is used, so the click does not fall on its edge. For "link
          // number 3", 13 characters long, that is 6 characters after its start.
          cursor.setPosition(fragment.position() + fragment.length() / 2);
          found = true;
          break;
        }
      }
    ASSERT_TRUE(found) << href.toStdString();
    // The view is not scrolled, so the link has to lie in its visible part.
    const QPoint at = view->cursorRect(cursor).center();
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at);
    QCoreApplication::processEvents();
  }

  kxtest::TempDir temp_{"mail-content-ui"};
  kxtest::TempDir data_{"mail-content-data"};
  std::unique_ptr<TKXAppPath> paths_;
  std::string tempFolder_;
  // The window deletes itself when closed, and the QPointer then turns null. Tests use this to
  // wait for the end of the window.
  QPointer<TfrmPKBaseMailContent> window_;
  bool arrived_ = false;
};

// ---- Bodies ---------------------------------------------------------------------------------------------------

struct BodyCase {
  const char* name;
  std::string raw;
  // This is the input given to SetForceHTML, while the next field is the outcome expected from
  // ShowsHtml. They differ for a body that names text/html itself.
  bool forceHTML;
  bool html;
  std::string shows;     // the text the view shows contains this
  std::string hides;     // and not this ("" checks nothing)
};

TEST_F(MailContentWindow, ShowsEachBodyAsHtmlOrAsTextInUtf8) {
  // Expected texts are UTF-8 whatever the message used: byte E9 in ISO-8859-1 becomes C3 A9. Byte
  // EF with no charset is not valid UTF-8 where it stands, and is expected as C3 AF, the same
  // letter read as a single-byte character. One literal is split before its "e", which would
  // otherwise be read as part of the hexadecimal escape.
  const std::vector<BodyCase> cases = {
      {"html", Single("text/html; charset=utf-8", "<p>Hello <b>world</b></p>"), false, true, "Hello world", "<b>"},
      {"same body as text/plain", Single("text/plain", "<p>Hello <b>world</b></p>"), false, false,
       "<p>Hello <b>world</b></p>", ""},
      {"plain keeps breaks and angle brackets", Single("text/plain", "Line one\r\nLine two <a@b.test>\r\n\r\n  indented"),
       false, false, "Line one\nLine two <a@b.test>\n\n  indented", ""},
      {"no type for an IMAP account is HTML", Single("", "<i>first</i> part"), true, true, "first part", "<i>"},
      {"upper-case type is HTML too", Single("TEXT/HTML", "<p>Shouting <b>type</b></p>"), false, true, "Shouting type",
       "<p>"},
      {"latin-1 body", Single("text/plain; charset=iso-8859-1", "caf\xe9"), false, false, "caf\xc3\xa9", ""},
      {"no charset, not UTF-8", Single("text/plain", "na\xefve"), false, false, "na\xc3\xafve", ""},
      {"quoted-printable UTF-8 part", Single("text/plain; charset=utf-8", "Gr=C3=BC=C3=9Fe <you>",
                                             "Content-Transfer-Encoding: quoted-printable\r\n"),
       false, false, "Gr\xc3\xbc\xc3\x9f" "e <you>", ""},
      {"alternative parts, plain one escaped",
       std::string(kHead) + "MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"a\"\r\n\r\n"
                            "--a\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nplain <b>part</b>\r\nline 2\r\n"
                            "--a\r\nContent-Type: text/html; charset=windows-1252\r\n\r\n<p>html \x93part\x94</p>\r\n--a--\r\n",
       false, true, "plain <b>part</b>\nline 2", ""},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    Open(c.raw, c.forceHTML);
    EXPECT_FALSE(window_->View()->ShowsLoadingPage());
    EXPECT_EQ(window_->ShowsHtml(), c.html);
    const std::string shown = window_->ShownText().toStdString();
    EXPECT_NE(shown.find(c.shows), std::string::npos) << shown;
    if (!c.hides.empty()) {
      EXPECT_EQ(shown.find(c.hides), std::string::npos) << shown;
    }
    // Each case needs a new window, since Open does not free the one before.
    delete window_.data();
  }
}

// Each part must be decoded with its own charset, although both end up on one page. Bytes 93 and
// 94 in windows-1252 are the curly quotes U+201C and U+201D, in UTF-8 E2 80 9C and E2 80 9D.
TEST_F(MailContentWindow, AlternativePartsShowBothTextsWithTheirCharsets) {
  Open(std::string(kHead) + "MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"a\"\r\n\r\n"
                            "--a\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nplain\r\n"
                            "--a\r\nContent-Type: text/html; charset=windows-1252\r\n\r\n<p>\x93quoted\x94</p>\r\n--a--\r\n");
  const std::string shown = window_->ShownText().toStdString();
  EXPECT_NE(shown.find("plain"), std::string::npos);
  EXPECT_NE(shown.find("\xe2\x80\x9cquoted\xe2\x80\x9d"), std::string::npos) << shown;
}

TEST_F(MailContentWindow, OpensWithTheOpenersFieldsAndTheFetchedHeader) {
  Open(Single("text/plain", "body"));
  EXPECT_EQ(window_->windowTitle(), "test - Tolvane Letterbell");
  EXPECT_EQ(window_->findChild<QLineEdit*>("edTo")->text(), "me@example.org");
  EXPECT_EQ(window_->findChild<QLineEdit*>("edDate")->text(), "Tuesday, March 05, 2024 02:07 PM");
  EXPECT_EQ(window_->findChild<QTabWidget*>("pcMain")->tabText(0), "Content");
  // The header page now holds the fetched header lines.
  const QString header = window_->findChild<QPlainTextEdit*>("mmHeader")->toPlainText();
  // Open filled the header text with a subject line alone, so a From line can only have come from
  // the delivered message.
  EXPECT_TRUE(header.contains("From: Sender <s@example.org>")) << header.toStdString();
  EXPECT_FALSE(window_->findChild<QWidget*>("pnlAttach")->isVisible());
}

TEST_F(MailContentWindow, AnEmptyMessageKeepsTheLoadingPage) {
  // The message has a header, the blank line and no body. Delivery still completes and resets the
  // cursor, so the page is judged after the content was handled.
  Open(std::string(kHead) + "\r\n");
  EXPECT_TRUE(window_->View()->ShowsLoadingPage());
}

TEST_F(MailContentWindow, ClosingWhileTheServerIsSilentEndsTheFetchWithoutAnErrorLine) {
  // A server that takes the connection and never greets.
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
  kxcontenttest::ContentDesk desk;
  kxcontenttest::BufferedRows rows;
  TfrmPKBaseMailContent::Install();
  // The stored header has no To line, which is why the To box is expected to show the fixed
  // recipient text below.
  const int32_t mailID = rows.Add("From: a@example.org\r\nSubject: slow\r\n", 1);
  RequestMailContent(false, "127.0.0.1", "me", false, "", mailID, 0, "slow", "", "a@example.org",
                     server.serverPort(), "pw");
  QPointer<TfrmPKBaseMailContent> viewer;
  ASSERT_TRUE(WaitUntil([&] {
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (auto* window = qobject_cast<TfrmPKBaseMailContent*>(widget)) viewer = window;
    // The pending connection proves that the fetch has reached the server, so Esc comes while it
    // is waiting for a greeting.
    return viewer && server.hasPendingConnections();
  }));
  EXPECT_TRUE(viewer->View()->ShowsLoadingPage());
  EXPECT_EQ(viewer->findChild<QLineEdit*>("edTo")->text(), "Undisclosed-Recipient:");
  QTest::keyClick(viewer, Qt::Key_Escape);
  ASSERT_TRUE(WaitUntil([&] { return viewer.isNull(); }));
  // The window has gone by now, but its fetch may still be blocked on the socket. It has to end
  // within five seconds, without the server ever answering.
  EXPECT_TRUE(TKXThread::WaitForFreeThreads(std::chrono::seconds(5)));
  // An error line could still be on its way as a posted message. Pumping for 100 ms lets it
  // arrive, so that the empty list below means something.
  WaitUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_TRUE(desk.Errors.empty());
}

// ---- Attachments ------------------------------------------------------------------------------------------------

TEST_F(MailContentWindow, ListsEachAttachmentWithItsSizeAndRemovesTheFilesOnClose) {
  // 12,646 / 1024 is 12.3496, and with the line break kept by the part 12,648 / 1024 is 12.3516.
  // Both round to 12.35, so this size does not depend on that break.
  std::string big(12646, 'x');
  Open(WithAttachments({{"report.bin", big}, {"abc.txt", "abc"}}));
  EXPECT_EQ(window_->AttachmentLines(), (std::vector<std::string>{"report.bin (12.35 KB)", "abc.txt (0.00 KB)"}));
  EXPECT_TRUE(window_->findChild<QWidget*>("pnlAttach")->isVisible());
  EXPECT_NE(window_->ShownText().toStdString().find("See the files."), std::string::npos);
  // These are the stored names before anything is opened. Opening an attachment renames its file,
  // so the new name has to be checked separately after closing.
  const std::vector<std::string> files = window_->Files().Paths();
  ASSERT_EQ(files.size(), 2u);
  for (const std::string& file : files) EXPECT_TRUE(Exists(file));

  // Open one, then close with Esc: stored and renamed files go with the window.
  TKXMessageBox::QueueAnswer(TKXModalResult::mrYes);
  DoubleClickAttachment(1);
  ASSERT_EQ(TKXShellOpen::Opened(), (std::vector<std::string>{tempFolder_ + "abc.txt"}));
  EXPECT_EQ(ReadFile(tempFolder_ + "abc.txt").substr(0, 3), "abc");
  QTest::keyClick(window_, Qt::Key_Escape);
  ASSERT_TRUE(WaitUntil([this] { return window_.isNull(); }));
  for (const std::string& file : files) EXPECT_FALSE(Exists(file)) << file;
  EXPECT_FALSE(Exists(tempFolder_ + "abc.txt"));
  // Its placement is kept for the next viewer.
  EXPECT_NE(ReadFile(AppPath->FormFolder + "MailContent.ini").find("[TfrmPKUIMailContent]"), std::string::npos);
}

TEST_F(MailContentWindow, AttachmentSizesUseThousandsSeparators) {
  EXPECT_EQ(KXAttachmentCaption("a", 12646), "a (12.35 KB)");
  EXPECT_EQ(KXAttachmentCaption("a", 0), "a (0.00 KB)");
  // The size is divided by 1024 and shown with two decimals: the extra 512 bytes make the final
  // .50.
  EXPECT_EQ(KXAttachmentCaption("a", 1024LL * 1234567 + 512), "a (1,234,567.50 KB)");
}

// Three outcomes are told apart: a name in opensAs means one question and one opened file, an
// empty one with warned set means one warning, and an empty one without it means no box at all.
struct OpenCase {
  const char* name;     // as the message names it
  std::string content;
  std::string opensAs;  // "" when nothing may be opened
  bool warned;          // refused with a warning, without asking
};

TEST_F(MailContentWindow, OpeningAnAttachmentAsksFirstStaysInTheTemporaryFolderAndNeverRunsAnything) {
  // The refusals cover both names and contents. A harmless extension does not help a file that
  // starts with a script line or an ELF header, and a desktop entry is recognised after a comment
  // line and without any extension. The ELF literal has an explicit length of 7 and is split,
  // since "E" would otherwise extend the hexadecimal escape.
  const std::vector<OpenCase> cases = {
      {"../../x.txt", "text", "x.txt", false},
      {"..\\..\\win.txt", "text", "win.txt", false},
      {"..", "text", "", false},
      {"dir/", "text", "", false},
      {"run.sh", "echo hi\n", "", true},
      {"launcher.desktop", "[Desktop Entry]\nExec=sh\n", "", true},
      {"innocent.txt", "#!/bin/sh\nrm -rf ~\n", "", true},
      {"picture.jpg", std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(64, '\0'), "", true},
      {"entry", "# comment\n[Desktop Entry]\nType=Application\n", "", true},
      {"setup.exe", "MZ....", "", true},
      {"tool.py", "print(1)\n", "", true},
  };
  std::vector<std::pair<std::string, std::string>> files;
  for (const OpenCase& c : cases) files.emplace_back(c.name, c.content);
  Open(WithAttachments(files));
  // Even an attachment named ".." gets a line, so row numbers and case indexes stay in step.
  ASSERT_EQ(List()->count(), static_cast<int>(cases.size()));
  for (size_t i = 0; i < cases.size(); ++i) {
    const OpenCase& c = cases[i];
    SCOPED_TRACE(c.name);
    TKXMessageBox::ClearShown();
    TKXShellOpen::ClearOpened();
    // Yes is queued for refused files too, so that a wrongly asked question would go on to open
    // the file and fail the test. An unused answer is dropped after the click and cannot reach the
    // next case.
    TKXMessageBox::QueueAnswer(TKXModalResult::mrYes);
    DoubleClickAttachment(static_cast<int>(i));
    TKXMessageBox::ClearAnswers();
    const auto shown = TKXMessageBox::Shown();
    if (c.opensAs.empty()) {
      EXPECT_TRUE(TKXShellOpen::Opened().empty());
      ASSERT_EQ(shown.size(), c.warned ? 1u : 0u);
      if (c.warned) {
        EXPECT_EQ(shown[0].Icon, TKXMsgIcon::Warning);
      }
    } else {
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_EQ(shown[0].Icon, TKXMsgIcon::Question);
      EXPECT_EQ(shown[0].Caption, "Tolvane Letterbell");
      EXPECT_EQ(TKXShellOpen::Opened(), (std::vector<std::string>{tempFolder_ + c.opensAs}));
      // The part as decoded (a plain part keeps its last line break).
      EXPECT_EQ(ReadFile(tempFolder_ + c.opensAs).substr(0, c.content.size()), c.content);
    }
  }
  // Nothing landed beside or above the temporary folder.
  EXPECT_FALSE(Exists(temp_.Path() + "/../x.txt"));
}

TEST_F(MailContentWindow, NoOpensNothingAndAFailedRenameOpensNothing) {
  Open(WithAttachments({{"a.txt", "mine"}, {"b.txt", "theirs"}}));
  // Declining leaves the stored file under its old name, so the same line can still be opened
  // later, as the loop at the end does.
  TKXMessageBox::QueueAnswer(TKXModalResult::mrNo);
  DoubleClickAttachment(0);
  EXPECT_TRUE(TKXShellOpen::Opened().empty());
  EXPECT_FALSE(Exists(tempFolder_ + "a.txt"));

  // A file of that name is there already (another viewer's): it is neither replaced nor opened.
  WriteFile(tempFolder_ + "b.txt", "someone else's");
  TKXMessageBox::QueueAnswer(TKXModalResult::mrYes);
  DoubleClickAttachment(1);
  EXPECT_TRUE(TKXShellOpen::Opened().empty());
  // The unchanged content shows that the rename did not overwrite the file. Attachment b.txt held
  // "theirs", which would appear here otherwise.
  EXPECT_EQ(ReadFile(tempFolder_ + "b.txt"), "someone else's");

  // Opened twice: renamed once, opened under the same name both times.
  for (int i = 0; i < 2; ++i) {
    TKXMessageBox::QueueAnswer(TKXModalResult::mrYes);
    DoubleClickAttachment(0);
  }
  // The record was not cleared during the test, so exactly two entries also confirm that the
  // declined and the failed attempt added none.
  EXPECT_EQ(TKXShellOpen::Opened(), (std::vector<std::string>{tempFolder_ + "a.txt", tempFolder_ + "a.txt"}));
}

// ---- Links and resources -------------------------------------------------------------------------------------------

TEST_F(MailContentWindow, OnlyWebAndMailLinksReachTheDesktop) {
  struct LinkCase {
    QString href;
    bool opens;
  };
  const std::vector<LinkCase> cases = {
      {"http://example.test/a?b=c", true},  {"https://example.test/", true},
      {"mailto:someone@example.test", true}, {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},        {"data:text/html,<b>x</b>", false},
      {"smb://server/share", false},         {"relative/page.html", false},
  };
  std::string html = "<html><body>";
  // Targets are escaped for HTML, since the data link contains angle brackets that would otherwise
  // disturb the markup. Each link has its own paragraph and is found by its target, not by its
  // number.
  for (size_t i = 0; i < cases.size(); ++i)
    html += "<p><a href=\"" + cases[i].href.toHtmlEscaped().toStdString() + "\">link number " + std::to_string(i) +
            "</a></p>";
  Open(Single("text/html", html + "</body></html>"));
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.href.toStdString());
    TKXShellOpen::ClearOpened();
    // Refused links add up over the life of the window, so each case compares with the count just
    // before its click.
    const size_t refusedBefore = window_->View()->RefusedLinks().size();
    ClickLink(c.href);
    if (c.opens) {
      ASSERT_EQ(TKXShellOpen::Opened().size(), 1u);
      // Comparing as QUrl ignores mere differences in how the same address is written.
      EXPECT_EQ(QUrl(QString::fromStdString(TKXShellOpen::Opened()[0])), QUrl(c.href));
    } else {
      EXPECT_TRUE(TKXShellOpen::Opened().empty());
      EXPECT_EQ(window_->View()->RefusedLinks().size(), refusedBefore + 1);
    }
  }
}

TEST_F(MailContentWindow, LoadsNoPictureOrStyleFromTheNetworkOrTheDisk) {
  // A loopback HTTP server that logs every connection it gets.
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
  std::vector<std::string> log;
  QObject::connect(&server, &QTcpServer::newConnection, [&] {
    // One signal may stand for several waiting connections, so they are taken until none is left.
    while (QTcpSocket* socket = server.nextPendingConnection()) {
      log.push_back("connection");
      socket->write("HTTP/1.0 200 OK\r\nContent-Type: image/png\r\n\r\n");
      socket->disconnectFromHost();
    }
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.serverPort());
  const std::string local = temp_.File("secret.png");
  // A real picture is written, so a missing or broken file cannot be the reason that it is not
  // shown.
  QImage(4, 4, QImage::Format_RGB32).save(QString::fromStdString(local), "PNG");
  const std::string html = "<html><head><link rel=\"stylesheet\" href=\"" + base + "/style.css\"></head>"
                           "<body background=\"" + base + "/back.png\"><p>Look:</p>"
                           "<img src=\"" + base + "/tracker.png\" width=\"10\" height=\"10\">"
                           "<img src=\"file://" + local + "\"><img src=\"secret.png\">"
                           "<table><tr><td background=\"" + base + "/cell.png\">x</td></tr></table></body></html>";
  Open(Single("text/html; charset=us-ascii", html));
  window_->resize(800, 600);
  // Pictures may be requested as late as layout or painting, so both are forced before the log is
  // judged.
  window_->View()->viewport()->repaint();
  // A connection needs event processing to reach the log, so 300 ms are allowed for it before the
  // log is expected to be empty.
  WaitUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_TRUE(log.empty());
  const std::vector<std::string>& refused = window_->View()->RefusedLoads();
  // The three pictures must be listed as refused. For the style sheet and the backgrounds the test
  // asks no more than that the server saw no connection.
  for (const std::string& expected : {base + "/tracker.png", "file://" + local, std::string("secret.png")})
    EXPECT_NE(std::find(refused.begin(), refused.end(), expected), refused.end()) << expected;
  EXPECT_TRUE(TKXShellOpen::Opened().empty());
}

TEST_F(MailContentWindow, TheOpenNameIsOneSafeFileName) {
  // The part after the last slash or backslash is kept, and unsuitable characters in it become
  // underscores: "tab\there" gives "tab_here". For "a/.." the last part is "..", which names no
  // file and gives an empty result, and an attachment with such a name opens nothing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"report.pdf", "report.pdf"}, {"../../etc/passwd", "passwd"}, {"C:\\Users\\x\\a.doc", "a.doc"},
      {"", ""},                     {".", ""},                      {"..", ""},
      {"a/..", ""},                 {"what?.txt", "what_.txt"},     {"tab\there", "tab_here"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(KXAttachmentOpenName(name), expected) << name;
}

}  // namespace
