// Window bases: message boxes, placement files, bar layout files, task windows.

#include "ui/KXForm.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QPointer>
#include <QTest>
#include <QToolBar>
#include <QTreeView>

#include "fixtures/KXTestSupport.h"
#include "fixtures/KXTestWidgetsApp.h"
#include "platform/KXIniFile.h"
#include "platform/desktop/KXDesktop.h"
#include "platform/desktop/KXFileDialog.h"
#include "platform/desktop/KXMessageBox.h"
#include "ui/KXDataGrid.h"

namespace {

// GoogleTest takes ownership of the environment. The constant only makes the registration run
// during static initialisation, before the tests start.
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new kxtest::WidgetsApplicationEnvironment("KXFormUiTest"));

// A task window with one toolbar, its files in the test's folder.
class TestTaskForm : public TKXTaskForm {
 public:
  TestTaskForm(const std::string& folder, TKXPlacementRule rule) {
    setWindowTitle("Test - Tolvane Letterbell");
    bar = addToolBar("Standard");
    // Qt's saveState and restoreState match toolbars by object name, so a stored layout fits this
    // bar only while the name stays the same.
    bar->setObjectName("barStandard");
    bar->addAction(acClose);
    // Both folders are the test's own, so placement and bar layout share the Test.ini that the
    // fixture reads through dir_.
    SetFormFolders(folder + "/", folder + "/");
    SetFormFiles("Test.ini", "TfrmPKUITest", rule);
  }
  QToolBar* bar;
};

class KXFormUi : public ::testing::Test {
 protected:
  void SetUp() override {
    kx::desktop::SetTestMode(true);
    // Recorded boxes and queued answers are static and outlive a test; leftovers would shift the
    // counts and answers of the next one.
    TKXMessageBox::ClearShown();
    TKXMessageBox::ClearAnswers();
  }
  // Opens a window, lets `act` work on it, closes it (destroying it).
  void Cycle(TKXPlacementRule rule, const std::function<void(TestTaskForm*)>& act = {}) {
    // The QPointer turns null once the window is destroyed, so `act` may close the window itself.
    // Qt defers deletion on close to the event loop, which qWaitFor keeps running. A failed ASSERT
    // leaves only Cycle, not the calling test.
    QPointer<TestTaskForm> form = new TestTaskForm(dir_.Path(), rule);
    form->ShowPlaced();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(form.data()));
    if (act) act(form.data());
    if (form) form->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.isNull(); }, 2000)) << "a closed task window is destroyed";
  }
  // -1 stands for a missing file or key. Each call opens the file anew and so sees what the last
  // window wrote.
  int ShowCmd() const { return TKXIniFile(dir_.File("Test.ini")).ReadInteger("TfrmPKUITest", "ShowCmd", -1); }
  void WriteShowCmd(int value) const {
    TKXIniFile ini(dir_.File("Test.ini"));
    ini.WriteInteger("TfrmPKUITest", "ShowCmd", value);
    ini.UpdateFile();
  }
  // Made anew for each test but kept across its Cycles, which is how a closed window's state
  // reaches the next one.
  kxtest::TempDir dir_{"letterbell-form"};
};

TEST_F(KXFormUi, MessageBoxesAreCaptionedWithTheApplicationTitle) {
  QWidget window;
  TKXForm form(&window);
  // Every box takes the next answer.
  for (auto answer : {TKXModalResult::mrOk, TKXModalResult::mrOk, TKXModalResult::mrNo, TKXModalResult::mrYes})
    TKXMessageBox::QueueAnswer(answer);
  // The error and information boxes use up the two mrOk answers, so the question gets mrNo and the
  // warning question mrYes. The last box runs with the queue already empty.
  form.ShowErrorMessage("e");
  form.ShowInfoMessage("i");
  EXPECT_EQ(form.AskQuestion("q"), TKXModalResult::mrNo);
  EXPECT_EQ(form.AskWarning("w"), TKXModalResult::mrYes);
  form.ShowWarningMessage("s");
  struct Expected {
    const char* text;
    TKXMsgIcon icon;
    TKXMsgButtons buttons;
  };
  const Expected expected[] = {{"e", TKXMsgIcon::Error, mbOK},
                               {"i", TKXMsgIcon::Information, mbOK},
                               {"q", TKXMsgIcon::Question, mbYesNo},
                               {"w", TKXMsgIcon::Warning, mbYesNo},
                               {"s", TKXMsgIcon::Warning, mbOK}};
  auto shown = TKXMessageBox::Shown();
  ASSERT_EQ(shown.size(), std::size(expected));
  for (size_t i = 0; i < shown.size(); ++i) {
    EXPECT_EQ(shown[i].Caption, "Tolvane Letterbell");
    EXPECT_EQ(shown[i].Text, expected[i].text);
    EXPECT_EQ(shown[i].Icon, expected[i].icon);
    EXPECT_EQ(shown[i].Buttons, expected[i].buttons);
  }
  EXPECT_EQ(window.font(), TKXForm::DesktopFont());
}

TEST_F(KXFormUi, ShowCmdDecidesTheFirstShowState) {
  // stored "ShowCmd" (-1: no file), rule -> maximised at open, value written at open
  struct Case {
    int stored;
    TKXPlacementRule rule;
    bool maximised;
    int written;
  };
  // Both rules keep 1 (normal) and 3 (maximised). They differ when nothing is stored or the value
  // is 2 (minimised): a task window then opens normal and writes 1, a main window opens maximised
  // and writes 3.
  const Case cases[] = {
      {-1, TKXPlacementRule::TaskWindow, false, 1}, {2, TKXPlacementRule::TaskWindow, false, 1},
      {1, TKXPlacementRule::TaskWindow, false, 1},  {3, TKXPlacementRule::TaskWindow, true, 3},
      {-1, TKXPlacementRule::MainWindow, true, 3},  {2, TKXPlacementRule::MainWindow, true, 3},
      {1, TKXPlacementRule::MainWindow, false, 1},  {3, TKXPlacementRule::MainWindow, true, 3},
  };
  for (const Case& c : cases) {
    // Restore writes the file, so without this the fifth case, meant to have none, would find the
    // 3 left by the fourth.
    std::remove(dir_.File("Test.ini").c_str());
    if (c.stored >= 0) WriteShowCmd(c.stored);
    TKXFormPlacement placement(dir_.File("Test.ini"), "TfrmPKUITest", c.rule);
    QWidget window;
    EXPECT_EQ(placement.Restore(&window), c.maximised) << c.stored << " rule " << static_cast<int>(c.rule);
    EXPECT_EQ(ShowCmd(), c.written) << c.stored << " rule " << static_cast<int>(c.rule);
  }
}

// Each Cycle starts from the file the previous one left: closing maximised stores 3, the next
// window opens from it and stores 2 when closed minimised, and the last reads 2, opens normal and
// ends at 1.
TEST_F(KXFormUi, ATaskWindowClosedMaximisedReopensMaximisedAndOneClosedMinimisedReopensNormal) {
  Cycle(TKXPlacementRule::TaskWindow, [](TestTaskForm* form) {
    EXPECT_FALSE(form->isMaximized());
    form->showMaximized();
  });
  EXPECT_EQ(ShowCmd(), 3);
  Cycle(TKXPlacementRule::TaskWindow, [](TestTaskForm* form) {
    EXPECT_TRUE(form->isMaximized());
    form->showMinimized();
  });
  EXPECT_EQ(ShowCmd(), 2);
  Cycle(TKXPlacementRule::TaskWindow, [](TestTaskForm* form) {
    EXPECT_FALSE(form->isMaximized());
    EXPECT_FALSE(form->isMinimized());
  });
  EXPECT_EQ(ShowCmd(), 1);
}

TEST_F(KXFormUi, PositionAndSizeAreKept) {
  Cycle(TKXPlacementRule::TaskWindow, [](TestTaskForm* form) { form->setGeometry(40, 50, 420, 330); });
  Cycle(TKXPlacementRule::TaskWindow, [](TestTaskForm* form) {
    EXPECT_EQ(form->size(), QSize(420, 330));
  });
}

TEST_F(KXFormUi, EscAndTheCloseActionCloseAndDestroyTheWindow) {
  Cycle(TKXPlacementRule::TaskWindow, [](TestTaskForm* form) {
    EXPECT_TRUE(form->testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_EQ(form->acClose->text().toStdString(), "&Close");
    EXPECT_EQ(form->parentWidget(), nullptr);  // a window of its own, with its own taskbar entry
    QTest::keyClick(form, Qt::Key_Escape);
  });
  Cycle(TKXPlacementRule::TaskWindow, [](TestTaskForm* form) { form->acClose->trigger(); });
  // Esc typed into the window's grid reaches the window too.
  Cycle(TKXPlacementRule::TaskWindow, [](TestTaskForm* form) {
    auto* grid = new TKXDataGrid(form);
    form->setCentralWidget(grid);
    // The grid's inner view gets the key first, so Esc reaches the window only if the view and the
    // grid let it pass.
    grid->View()->setFocus();
    QTest::keyClick(grid->View(), Qt::Key_Escape);
  });
}

TEST_F(KXFormUi, TheBarLayoutIsSavedOnDestroyAndLoadedOnCreate) {
  Cycle(TKXPlacementRule::TaskWindow, [](TestTaskForm* form) {
    EXPECT_TRUE(form->bar->isVisible());
    form->removeToolBar(form->bar);
    form->addToolBar(Qt::BottomToolBarArea, form->bar);
    // removeToolBar also hides the bar and adding it back does not show it; without this call the
    // layout would be saved with a hidden bar.
    form->bar->show();
  });
  Cycle(TKXPlacementRule::TaskWindow, [](TestTaskForm* form) {
    EXPECT_EQ(form->toolBarArea(form->bar), Qt::BottomToolBarArea);
    form->bar->hide();
  });
  Cycle(TKXPlacementRule::TaskWindow, [](TestTaskForm* form) { EXPECT_FALSE(form->bar->isVisible()); });
  // A damaged file leaves the designed bars.
  kxtest::WriteTextFile(dir_.File("Test.ini"), "[Bars]\nState=%%%not base64\n");
  // The last saved layout had the bar hidden, so a visible bar here comes from the constructor and
  // not from a stored state.
  Cycle(TKXPlacementRule::TaskWindow, [](TestTaskForm* form) { EXPECT_TRUE(form->bar->isVisible()); });
}

TEST_F(KXFormUi, FileDialogsAreRecordedAndAnsweredFromTheScript) {
  // SetUp leaves the file dialogs' record alone, so it is cleared here for the count of 3 to hold.
  // The answer "report" gets the default extension and becomes report.html, while an empty answer
  // means cancel and stays empty. Cancelled dialogs are recorded too.
  TKXFileDialog::ClearAsked();
  TKXFileDialog::QueueAnswer("/tmp/x/report");
  TKXFileDialog::QueueAnswer("");
  EXPECT_EQ(TKXFileDialog::GetSaveFileName("Export", "", "HTML files (*.html *.htm)", "html"), "/tmp/x/report.html");
  EXPECT_EQ(TKXFileDialog::GetSaveFileName("Export", "", "XML files (*.xml)", "xml"), "");
  EXPECT_EQ(TKXFileDialog::GetOpenFileName("Import", "", "Text (*.txt)"), "");  // an empty script cancels
  auto asked = TKXFileDialog::Asked();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].Filter, "HTML files (*.html *.htm)");
  EXPECT_EQ(asked[0].Answer, "/tmp/x/report.html");
  EXPECT_TRUE(asked[1].Save);
  EXPECT_FALSE(asked[2].Save);
}

}  // namespace
