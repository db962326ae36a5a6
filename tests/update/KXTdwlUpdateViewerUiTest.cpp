// The update viewer's page view, offscreen: which links reach the desktop, which files a
// page may load, the fallback pages and the clean-up.
#include "update/KXTdwlUpdateViewer.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <filesystem>

#include "data/KXPKResourceWeb.h"
#include "fixtures/KXTestSupport.h"
#include "fixtures/KXTestWidgetsApp.h"
#include "lib/KXResourcesEmbedded.h"
#include "platform/KXFileUtil.h"
#include "platform/KXRegistry.h"
#include "platform/KXTempDir.h"
#include "platform/KXThread.h"
#include "platform/desktop/KXShellOpen.h"
#include "update/KXTdwlUpdateService.h"

namespace fs = std::filesystem;

namespace {

const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new kxtest::WidgetsApplicationEnvironment("KXTdwlUpdateViewerUiTest"));

// One code serves three places: the service's ApplicationCode, the code given with the embedded
// pages, and the last folder of workFolder_. Start and SetUp must agree on it, or the tests would
// look in a different folder from the one the viewer fills.
constexpr const char* kCode = "KXPK1000EN";

// The using-declaration makes loadResource callable from the tests, so they can ask for a single
// address without laying out a page that refers to it.
class ProbeViewer : public TKXTdwlUpdateViewer {
 public:
  using TKXTdwlUpdateViewer::loadResource;
};

class UpdateViewerTest : public testing::Test {
 protected:
  // Both overrides must be in place before Start creates the viewer and the service, so that files
  // and settings land in this test's own folder. The list of opened links is static and outlives a
  // fixture, hence the clearing.
  void SetUp() override {
    kx::SetTempFolderOverride(temp_.Path());
    kx::SetRegistryFile(temp_.File("registry.txt"));
    TKXShellOpen::ClearOpened();
    // The path ends in a slash, so tests append bare names: "page.htm" becomes ".../Tolvane
    // Updates/KXPK1000EN/page.htm".
    workFolder_ = temp_.Path() + "/Tolvane Updates/" + kCode + "/";
  }
  // Both objects go before the overrides are lifted, because the viewer's destructor still deletes
  // folders below the temporary folder. Left to the member destructors, that would happen after
  // this method.
  void TearDown() override {
    service_.reset();
    viewer_.reset();
    kx::SetTempFolderOverride("");
    kx::SetRegistryFile("");
  }
  // Everything is configured before StartViewer. The caller keeps ownership of `pages` and must
  // keep them alive as long as the viewer.
  void Start(TKXResourcesEmbedded* pages) {
    viewer_ = std::make_unique<ProbeViewer>();
    service_ = std::make_unique<TKXTdwlUpdateService>();
    viewer_->SetKXTdwlUpdateServiceRef(service_.get());
    service_->ApplicationCode = kCode;
    service_->ApplicationPageVersion = 27;
    viewer_->KXMainPageResEmb = pages;
    viewer_->KXMainPageResEmbAppCode = kCode;
    viewer_->resize(600, 400);
    viewer_->show();
    viewer_->StartViewer();
  }
  void Put(const std::string& name, const std::string& data) {
    fs::create_directories(fs::path(workFolder_ + name).parent_path());
    kxtest::WriteTextFile(workFolder_ + name, data);
  }
  // Clicks the link whose address is `href`, as the user would.
  void ClickLink(const QString& href) {
    // The search compares the address as written in the page, so relative ones and "#top" are
    // found too. Nothing scrolls: the link has to lie in the visible part of the 600 by 400 view.
    QTextDocument* document = viewer_->document();
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
      for (auto it = block.begin(); !it.atEnd(); ++it) {
        QTextFragment fragment = it.fragment();
        if (fragment.charFormat().anchorHref() != href) continue;
        QTextCursor cursor(document);
        // One past the fragment's start is between its first two characters, so the point falls
        // inside the link text and not on its edge. cursorRect already answers in viewport
        // coordinates, which mouseClick needs.
        cursor.setPosition(fragment.position() + 1);
        QPoint point = viewer_->cursorRect(cursor).center();
        QTest::mouseClick(viewer_->viewport(), Qt::LeftButton, {}, point);
        return;
      }
    }
    ADD_FAILURE() << "no link " << href.toStdString();
  }
  // A refusal is an empty but non-null answer. Both turn into "" here, so only the null check
  // tells them apart.
  std::string Loaded(const char* url) {
    QVariant data = viewer_->loadResource(QTextDocument::ImageResource, QUrl(QString::fromUtf8(url)));
    EXPECT_FALSE(data.isNull()) << url;  // a null answer would let the document load it itself
    return data.toByteArray().toStdString();
  }

  kxtest::TempDir temp_{"letterbell-viewer-test"};
  std::string workFolder_;
  // Declared ahead of viewer_, and so destroyed after it, since Start hands the viewer a pointer
  // into this object.
  TdmResourceWeb web_;
  std::unique_ptr<ProbeViewer> viewer_;
  std::unique_ptr<TKXTdwlUpdateService> service_;
};

TEST_F(UpdateViewerTest, OnlyWebAndMailLinksReachTheDesktopAndTheViewNeverFollowsOne) {
  Start(&web_.kxrcembContent);
  // The first three are expected to open. "https:no-host" has an accepted scheme but names no
  // host, so the scheme alone is not enough.
  const QString links[] = {
      "https://example.org/news",       "http://example.org/a?b=c", "mailto:support@example.org",
      "file:///etc/passwd",             "javascript:alert(1)",      "other.htm",
      "ftp://example.org/x",            "#top",                     "https:no-host",
  };
  std::string page = "<html><body>";
  for (const QString& link : links) page += "<p><a href=\"" + link.toStdString() + "\">link</a></p>";
  page += "</body></html>";
  Put("links.htm", page);
  // The target of the relative link really exists, so the page staying the same cannot be put down
  // to a missing file.
  Put("other.htm", "<html><body>other</body></html>");
  viewer_->ShowPage(workFolder_ + "links.htm");
  ASSERT_EQ(viewer_->CurrentPage(), workFolder_ + "links.htm");
  for (const QString& link : links) ClickLink(link);
  // The list is read once the worker threads are free, and then sorted so that the order of
  // opening does not matter. "http:" sorts before "https:" because a colon comes before an s.
  ASSERT_TRUE(TKXThread::WaitForFreeThreads(std::chrono::seconds(10)));
  auto opened = TKXShellOpen::Opened();
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{"http://example.org/a?b=c", "https://example.org/news",
                                              "mailto:support@example.org"}));
  EXPECT_EQ(viewer_->CurrentPage(), workFolder_ + "links.htm");
  EXPECT_NE(viewer_->toPlainText().indexOf("link"), -1);
}

TEST_F(UpdateViewerTest, APageLoadsFilesOnlyFromInsideTheWorkFolderWithoutLetterCase) {
  Start(&web_.kxrcembContent);
  kxtest::TempDir outside;
  kxtest::WriteTextFile(outside.File("secret.png"), "secret");
  kxtest::WriteTextFile(temp_.File("Tolvane Updates/beside.png"), "beside");
  Put("sub/Pic.png", "picture");
  Put("style.css", "p { color: red; }");
  // Both links sit inside the work folder but lead out of it, one as a file and one as a folder.
  // Checking the address text alone would let them through.
  ASSERT_EQ(::symlink(outside.File("secret.png").c_str(), (workFolder_ + "link.png").c_str()), 0);
  ASSERT_EQ(::symlink(outside.Path().c_str(), (workFolder_ + "linkdir").c_str()), 0);
  Put("page.htm", "<html><body><img src=\"SUB/pic.PNG\"></body></html>");
  viewer_->ShowPage(workFolder_ + "page.htm");

  // Folder and file name both differ in case from the stored "sub/Pic.png".
  EXPECT_EQ(Loaded("SUB/pic.PNG"), "picture");
  EXPECT_EQ(Loaded("Style.CSS"), "p { color: red; }");
  EXPECT_EQ(Loaded("kxpostkeeper.JPG"), web_.kxrcembContent.Resources().GetItem(2).EmbeddedData());
  // An absolute file address is accepted when it points into the work folder; the location
  // decides, not the form.
  EXPECT_EQ(Loaded(("file://" + workFolder_ + "style.css").c_str()), "p { color: red; }");
  // The refused addresses cover climbing out, absolute paths, symbolic links, other schemes, a
  // missing file, a folder, and a path that steps back through a file.
  for (const std::string& refused :
       {std::string("../beside.png"), std::string("../../beside.png"), "file://" + outside.File("secret.png"),
        outside.File("secret.png"), std::string("link.png"), std::string("linkdir/secret.png"),
        std::string("http://127.0.0.1:9/x.png"), std::string("https://example.org/x.png"),
        std::string("data:image/png;base64,AAAA"), std::string("qrc:/letterbell/update/UPDATE.HTM"),
        std::string("missing.png"), std::string("sub"), std::string("update.ini/..")}) {
    EXPECT_EQ(Loaded(refused.c_str()), "") << refused;
  }
  // A page outside the work folder is not shown either: the fallback page comes instead.
  viewer_->ShowPage(outside.File("secret.png"));
  EXPECT_EQ(viewer_->CurrentPage(), workFolder_ + "KXEmbedded/KXUpdate.htm");
}

TEST_F(UpdateViewerTest, AMissingMainPageFallsBackToTheBuiltInPagesAndWithoutThemToTheDefaultText) {
  Start(&web_.kxrcembContent);
  EXPECT_EQ(viewer_->CurrentPage(), workFolder_ + "KXUpdate.htm");
  EXPECT_EQ(kxtest::ReadTextFile(workFolder_ + "KXPostkeeper.jpg"),
            web_.kxrcembContent.Resources().GetItem(2).EmbeddedData());
  fs::remove(workFolder_ + "KXUpdate.htm");
  viewer_->ShowCurrentPage();
  EXPECT_EQ(viewer_->CurrentPage(), workFolder_ + "KXEmbedded/KXUpdate.htm");
  EXPECT_NE(viewer_->toPlainText().indexOf("Tolvane Letterbell"), -1);
  viewer_->ShowPage(workFolder_ + "gone.htm");
  EXPECT_EQ(viewer_->CurrentPage(), workFolder_ + "KXEmbedded/KXUpdate.htm");

  // Destruction removes the viewer's own folders; the pages and the description stay.
  service_.reset();
  viewer_.reset();
  EXPECT_FALSE(fs::exists(workFolder_ + "KXEmbedded"));
  EXPECT_TRUE(fs::exists(workFolder_ + "update.ini"));
  EXPECT_TRUE(fs::exists(workFolder_ + "content.css"));

  TKXResourcesEmbedded none;
  // The first run left its description and style sheet behind; removing them lets the second Start
  // begin from nothing.
  fs::remove_all(temp_.Path() + "/Tolvane Updates");
  Start(&none);
  EXPECT_EQ(viewer_->CurrentPage(), workFolder_ + "KXDefault/KXDefault.htm");
  EXPECT_NE(viewer_->toPlainText().indexOf("News and updates"), -1);
  // The viewer is destroyed before `none`, a local it was given the address of, goes out of scope.
  viewer_.reset();
  EXPECT_FALSE(fs::exists(workFolder_ + "KXDefault"));
}

TEST_F(UpdateViewerTest, TheProgressPageAndItsPictureComeFromTheProgram) {
  Start(&web_.kxrcembContent);
  service_->ApplicationName = "Tolvane Postkeeper";
  service_->Host = TKXTdwlUpdateService::kPlaceholderHost;
  service_->DirectUpdate();
  // No events are processed between DirectUpdate and this check, so the progress page has to be up
  // by the time the call returns.
  EXPECT_EQ(viewer_->CurrentPage(), workFolder_ + "KXEmbedded/update.htm");
  EXPECT_NE(viewer_->toPlainText().indexOf("Updating"), -1);
  QImage picture(QString::fromStdString(workFolder_ + "KXEmbedded/updateI.gif"));
  EXPECT_FALSE(picture.isNull());
  // The same picture is now requested by its relative name, while the page beside it in KXEmbedded
  // is the current one.
  EXPECT_FALSE(viewer_->loadResource(QTextDocument::ImageResource, QUrl("updateI.gif")).toByteArray().isEmpty());
  // Waits at most 500 times 20 ms, about ten seconds, and lets events run meanwhile. The check
  // after the loop turns a timeout into a failure.
  for (int i = 0; i < 500 && service_->Running(); ++i) QTest::qWait(20);
  EXPECT_FALSE(service_->Running());
  // The run ended without the server: its page replaces the progress page.
  EXPECT_NE(viewer_->CurrentPage(), workFolder_ + "KXEmbedded/update.htm");
}

}  // namespace
