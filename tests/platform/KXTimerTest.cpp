#include "platform/KXTimer.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "fixtures/KXTestQtApp.h"
#include "platform/KXAppException.h"
#include "platform/KXException.h"

namespace {

const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new kxtest::QtApplicationEnvironment("KXTimerTest"));

bool PumpUntil(const std::function<bool()>& done, int ms) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

void PumpFor(int ms) {
  PumpUntil([] { return false; }, ms);
}

TEST(KXTimer, TicksWhileEnabledAndRunsOnlyWithACallback) {
  TKXTimer timer;
  EXPECT_TRUE(timer.Enabled());
  EXPECT_EQ(timer.RemainingTime(), -1) << "no callback, nothing to run";
  int ticks = 0;
  timer.SetInterval(10);
  timer.SetOnTimer([&] { ticks++; });
  EXPECT_TRUE(PumpUntil([&] { return ticks >= 3; }, 5000));
  timer.SetEnabled(false);
  int stopped = ticks;
  PumpFor(40);
  EXPECT_EQ(ticks, stopped);
  timer.SetInterval(0);
  timer.SetEnabled(true);
  EXPECT_EQ(timer.RemainingTime(), -1) << "an interval of 0 never ticks";
}

// The scheduled check restarts the timer by switching it off and on: the next tick comes
// one full interval after that, not when the old countdown would have ended.
TEST(KXTimer, OffAndOnRestartsTheCountdown) {
  TKXTimer timer;
  int ticks = 0;
  timer.SetOnTimer([&] { ticks++; });
  timer.SetInterval(5000);
  PumpFor(300);
  EXPECT_LT(timer.RemainingTime(), 4750);
  timer.SetEnabled(false);
  EXPECT_EQ(timer.RemainingTime(), -1);
  timer.SetEnabled(true);
  EXPECT_GT(timer.RemainingTime(), 4900) << "a fresh countdown";
  PumpFor(300);
  // Setting the same state again is no restart.
  int before = timer.RemainingTime();
  timer.SetEnabled(true);
  timer.SetInterval(5000);
  EXPECT_LE(timer.RemainingTime(), before);
  // A new interval restarts with that interval.
  timer.SetInterval(20);
  EXPECT_LE(timer.RemainingTime(), 20);
  // At least one tick: on a loaded machine one turn of the event loop may run the 20 ms
  // timer twice, and a wait for exactly one would miss it.
  EXPECT_TRUE(PumpUntil([&] { return ticks >= 1; }, 5000)) << ticks;
}

TEST(KXTimer, ThrowingCallbackReachesTheHookAndKeepsTicking) {
  int failures = 0;
  auto previous = kx::SetExceptionHook([&](const std::exception& e) {
    EXPECT_STREQ(ExceptionClassName(e), "EDatabaseError");
    failures++;
  });
  TKXTimer timer;
  timer.SetInterval(5);
  timer.SetOnTimer([] { throw EDatabaseError("table closed"); });
  EXPECT_TRUE(PumpUntil([&] { return failures >= 2; }, 5000));
  timer.SetEnabled(false);
  kx::SetExceptionHook(previous);
}

}  // namespace
