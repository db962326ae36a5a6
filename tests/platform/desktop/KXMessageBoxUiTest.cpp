/*
 * Opens real message boxes with test mode off and answers them from inside the event loop. Show
 * does not return until the box is answered, so WhenShown must be armed before it; its timer then
 * finds the visible box and presses a button. The worker test also needs the main thread to keep
 * processing events. Test mode goes back on at the end of each test.
 */
#include "platform/desktop/KXMessageBox.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <atomic>
#include <thread>

#include "fixtures/KXTestWidgetsApp.h"
#include "platform/desktop/KXDesktop.h"

namespace {

const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new kxtest::WidgetsApplicationEnvironment("KXMessageBoxUiTest"));

// Acts on the box once it is up: `act` gets the open QMessageBox.
void WhenShown(std::function<void(QMessageBox*)> act) {
  // The timer has no parent, so it deletes itself once a box is found. It stops before calling
  // act, so act runs only once even if it turns the event loop again.
  auto* poll = new QTimer;
  QObject::connect(poll, &QTimer::timeout, [poll, act] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(w);
      if (box && box->isVisible()) {
        poll->stop();
        poll->deleteLater();
        act(box);
        return;
      }
    }
  });
  poll->start(10);
}

TEST(KXMessageBoxUi, ShowsTheBoxAndAnswersThePressedButton) {
  kx::desktop::SetTestMode(false);
  TKXMessageBox::ClearShown();
  QString seenText, seenTitle;
  int buttonCount = 0;
  bool defaultIsNo = false;
  // The properties are copied out here, while the box is certainly alive; the checks follow after
  // Show has returned.
  WhenShown([&](QMessageBox* box) {
    seenText = box->text();
    seenTitle = box->windowTitle();
    buttonCount = static_cast<int>(box->buttons().size());
    defaultIsNo = box->defaultButton() == box->button(QMessageBox::No);
    // Yes is pressed although No is the default, so mrYes can only come from the click.
    box->button(QMessageBox::Yes)->click();
  });
  TKXModalResult answer = TKXMessageBox::Show("Tolvane Letterbell", "Remove caf\xC3\xA9?", TKXMsgIcon::Question,
                                              mbYesNo, mbNo);
  EXPECT_EQ(answer, TKXModalResult::mrYes);
  EXPECT_EQ(seenTitle, "Tolvane Letterbell");
  EXPECT_EQ(seenText, QString::fromUtf8("Remove caf\xC3\xA9?"));
  EXPECT_EQ(buttonCount, 2);
  EXPECT_TRUE(defaultIsNo);

  WhenShown([](QMessageBox* box) { box->reject(); });  // Esc / close
  EXPECT_EQ(TKXMessageBox::Show("T", "Continue?", TKXMsgIcon::Warning, mbOKCancel), TKXModalResult::mrCancel);
  // Boxes are recorded outside test mode as well, with the answer the user gave.
  auto shown = TKXMessageBox::Shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].Answer, TKXModalResult::mrCancel);
  kx::desktop::SetTestMode(true);
}

// A worker thread that asks gets the box shown by the main thread and waits for the answer.
TEST(KXMessageBoxUi, AskedFromAWorkerTheMainThreadShowsIt) {
  kx::desktop::SetTestMode(false);
  bool shownOnMain = false;
  WhenShown([&](QMessageBox* box) {
    shownOnMain = box->thread() == QCoreApplication::instance()->thread();
    box->button(QMessageBox::Retry)->click();
  });
  std::atomic<bool> done{false};
  TKXModalResult answer = TKXModalResult::mrNone;
  // Joining at once would deadlock: the box needs this thread's event loop, and the worker waits
  // for the box. The main thread therefore processes events until done is set, and reads answer
  // only after the join.
  std::thread worker([&] {
    answer = TKXMessageBox::Show("T", "Try again?", TKXMsgIcon::Error, mbRetry | mbCancel);
    done = true;
  });
  while (!done.load()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  worker.join();
  EXPECT_TRUE(shownOnMain);
  EXPECT_EQ(answer, TKXModalResult::mrRetry);
  kx::desktop::SetTestMode(true);
}

}  // namespace
