/*
 * Checks the tray icon and the sound player in test mode, so a run leaves the screen and the
 * speakers alone. Clicks and menu choices are made by calls, and the tests read the outcome from
 * return values and from lists that the handlers fill. The animation test has to turn the Qt event
 * loop itself, since frames advance only while events are processed.
 */
#include "platform/desktop/KXTrayIcon.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/KXTestQtApp.h"
#include "platform/KXAppException.h"
#include "platform/desktop/KXDesktop.h"
#include "platform/desktop/KXSound.h"

namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(
    new kxtest::QtApplicationEnvironment("KXTrayIconTest", [] { kx::desktop::SetTestMode(true); }));

// Keeps handling events for the given time; a plain sleep would leave timers on this thread
// unserved.
void RunLoop(int milliseconds) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < milliseconds) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

TEST(TrayIcon, ClicksAndMenuItemsActOnlyOnAShowingIconAndAnEnabledItem) {
  TKXTrayIcon icon;
  std::vector<std::string> ran;
  icon.OnClick = [&ran] { ran.push_back("click"); };
  icon.SetMenu({{"&Stop", [&ran] { ran.push_back("stop"); }},
                {"-", nullptr},
                {"&Process Mail", [&ran] { ran.push_back("process"); }, false}});
  EXPECT_FALSE(icon.Click()) << "a hidden icon cannot be clicked";
  EXPECT_FALSE(icon.ChooseMenuItem("&Stop"));
  icon.Show();
  EXPECT_TRUE(icon.Click());
  EXPECT_TRUE(icon.ChooseMenuItem("&Stop"));
  // The last field of this item's entry is false, so choosing it fails until SetMenuItemEnabled
  // turns it on.
  EXPECT_FALSE(icon.ChooseMenuItem("&Process Mail"));
  EXPECT_FALSE(icon.ChooseMenuItem("-"));
  EXPECT_FALSE(icon.ChooseMenuItem("&Missing"));
  EXPECT_TRUE(icon.SetMenuItemEnabled("&Process Mail", true));
  EXPECT_TRUE(icon.ChooseMenuItem("&Process Mail"));
  EXPECT_EQ(ran, (std::vector<std::string>{"click", "stop", "process"}));
  EXPECT_FALSE(TKXTrayIcon::Available()) << "nothing is shown in test mode";
}

TEST(TrayIcon, AFailingHandlerGoesToTheExceptionHook) {
  std::vector<std::string> reported;
  // The hook holds a reference to a local vector, so the previous hook must be back in place
  // before the test returns.
  auto previous = kx::SetExceptionHook([&reported](const std::exception& e) { reported.push_back(e.what()); });
  TKXTrayIcon icon;
  icon.OnClick = [] { throw std::runtime_error("broken"); };
  icon.Show();
  EXPECT_NO_THROW(icon.Click());
  kx::SetExceptionHook(previous);
  EXPECT_EQ(reported, std::vector<std::string>{"broken"});
}

TEST(TrayIcon, AnimatedPicturesTurnOnlyWhileShowing) {
  TKXTrayIcon icon;
  icon.SetImages("check", 1000, 10);
  RunLoop(60);
  EXPECT_EQ(icon.Frame(), 0) << "a hidden icon does not turn";
  icon.Show();
  QElapsedTimer waited;
  // Waits for the first change rather than a fixed time: a loaded machine gets up to 5 seconds, a
  // fast one goes on at once.
  waited.start();
  while (icon.Frame() == 0 && waited.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  const int frame = icon.Frame();
  EXPECT_NE(frame, 0);
  icon.Hide();
  RunLoop(60);
  // Hiding freezes the animation at its current frame; it does not go back to 0.
  EXPECT_EQ(icon.Frame(), frame);
  icon.SetImages("spam");
  icon.Show();
  RunLoop(40);
  EXPECT_EQ(icon.Frame(), 0) << "a still picture";
  EXPECT_EQ(icon.Images(), "spam");
}

TEST(Sound, EveryRequestIsRecordedAndNothingPlaysInTestMode) {
  // The record is static and outlives a test, so it is emptied first to make the count of 2 below
  // exact.
  TKXSound::ClearPlayed();
  TKXSound::PlayFile("/tmp/x/Spam.wav");
  TKXSound::PlayTheme("message-new-email");
  const auto played = TKXSound::Played();
  ASSERT_EQ(played.size(), 2u);
  EXPECT_EQ(played[0].Source, TKXPlayedSound::Kind::File);
  EXPECT_EQ(played[0].Name, "/tmp/x/Spam.wav");
  EXPECT_EQ(played[1].Source, TKXPlayedSound::Kind::Theme);
  EXPECT_EQ(played[1].Name, "message-new-email");
}

}  // namespace
