/*
 * Checks the message box and shell-open wrappers in test mode, where they record each request and
 * return a prepared result instead of touching the desktop. A test first queues answers or sets a
 * launch result, then makes its calls, then reads the records back in call order. The table test
 * needs no box at all: it asks directly for the default button and the Escape answer of a button
 * set.
 */
#include <gtest/gtest.h>

#include "platform/desktop/KXDesktop.h"
#include "platform/desktop/KXMessageBox.h"
#include "platform/desktop/KXShellOpen.h"

namespace {

// Records, queued answers and the launch result are static, so SetUp resets them; otherwise a
// result such as lrFileNotFound would carry over into the next test.
class KXDesktopWrappers : public ::testing::Test {
 protected:
  void SetUp() override {
    kx::desktop::SetTestMode(true);
    TKXMessageBox::ClearShown();
    TKXMessageBox::ClearAnswers();
    TKXShellOpen::ClearOpened();
    TKXShellOpen::SetTestResult(TKXLaunchResult::lrStarted);
  }
};

// A plain TEST on purpose: the fixture switches test mode on itself and would hide whether the
// environment did.
TEST(KXDesktopMode, TestModeIsOnUnderTheTestRunner) {
  // The runner sets LETTERBELL_TEST=1, so no test can pop up a box or start a program.
  const char* flag = std::getenv("LETTERBELL_TEST");
  if (!flag || std::string(flag) != "1") GTEST_SKIP() << "not started by the test runner";
  EXPECT_TRUE(kx::desktop::TestMode());
}

TEST_F(KXDesktopWrappers, MessageBoxesAreRecordedAndAnsweredFromTheScript) {
  // Answers are used up in the order queued: the first box gets mrNo, the second mrCancel.
  TKXMessageBox::QueueAnswer(TKXModalResult::mrNo);
  TKXMessageBox::QueueAnswer(TKXModalResult::mrCancel);
  EXPECT_EQ(TKXMessageBox::Show("Tolvane Letterbell", "Delete the account?", TKXMsgIcon::Warning, mbYesNo),
            TKXModalResult::mrNo);
  EXPECT_EQ(TKXMessageBox::Show("Tolvane Letterbell", "Save?", TKXMsgIcon::Question, mbYesNoCancel),
            TKXModalResult::mrCancel);
  // With the script used up, a box answers its default button.
  EXPECT_EQ(TKXMessageBox::Show("Tolvane Letterbell", "Done.", TKXMsgIcon::Information, mbOK), TKXModalResult::mrOk);
  // Retry would be the default of this pair, so mrCancel shows that the requested default wins.
  EXPECT_EQ(TKXMessageBox::Show("T", "Retry?", TKXMsgIcon::Error, mbRetry | mbCancel, mbCancel),
            TKXModalResult::mrCancel);
  auto shown = TKXMessageBox::Shown();
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[0].Caption, "Tolvane Letterbell");
  EXPECT_EQ(shown[0].Text, "Delete the account?");
  EXPECT_EQ(shown[0].Icon, TKXMsgIcon::Warning);
  EXPECT_EQ(shown[0].Buttons, mbYesNo);
  EXPECT_EQ(shown[0].DefaultButton, mbYes);
  EXPECT_EQ(shown[0].Answer, TKXModalResult::mrNo);
  EXPECT_EQ(shown[3].DefaultButton, mbCancel);
  EXPECT_EQ(shown[3].Answer, TKXModalResult::mrCancel);
}

TEST_F(KXDesktopWrappers, DefaultAndEscapeAnswers) {
  // A requested value of 0 means no preference. Escape gives Cancel where the box has it; without
  // it, Yes/No gives mrNo, Abort/Retry/Ignore gives mrAbort and a lone OK gives mrOk. An empty
  // button set counts as OK.
  struct Case {
    TKXMsgButtons buttons;
    std::uint32_t requested;
    TKXMsgButton defaultButton;
    TKXModalResult escape;
  } cases[] = {
      {mbOK, 0, mbOK, TKXModalResult::mrOk},
      {0, 0, mbOK, TKXModalResult::mrOk},
      {mbOKCancel, 0, mbOK, TKXModalResult::mrCancel},
      {mbYesNo, 0, mbYes, TKXModalResult::mrNo},
      {mbYesNo, mbNo, mbNo, TKXModalResult::mrNo},
      {mbYesNo, mbCancel, mbYes, TKXModalResult::mrNo},  // a default the box lacks is ignored
      {mbYesNoCancel, 0, mbYes, TKXModalResult::mrCancel},
      {mbAbort | mbRetry | mbIgnore, 0, mbRetry, TKXModalResult::mrAbort},
      {mbRetry | mbCancel, 0, mbRetry, TKXModalResult::mrCancel},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KXDefaultButton(c.buttons, c.requested), c.defaultButton) << c.buttons;
    EXPECT_EQ(KXEscapeAnswer(c.buttons), c.escape) << c.buttons;
  }
}

TEST_F(KXDesktopWrappers, ShellOpenRecordsAndStartsNothingInTestMode) {
  EXPECT_EQ(TKXShellOpen::Open("mailto:?subject=Hello%20there"), TKXLaunchResult::lrStarted);
  TKXShellOpen::SetTestResult(TKXLaunchResult::lrFileNotFound);
  EXPECT_EQ(TKXShellOpen::Open("/tmp/letterbell/Subject.txt"), TKXLaunchResult::lrFileNotFound);
  // The target that returned lrFileNotFound is in the list too: recording does not depend on the
  // result.
  EXPECT_EQ(TKXShellOpen::Opened(),
            (std::vector<std::string>{"mailto:?subject=Hello%20there", "/tmp/letterbell/Subject.txt"}));
}

}  // namespace
