/*
 * Checks the events, locks and threads that background work is built on. TKXThread runs Execute
 * once started, and its owner either joins it with WaitFor or lets it free itself, in which case
 * WaitForFreeThreads is the way to wait. The tests cover both kinds, including a thread that needs
 * an answer from the main thread during that wait.
 */
#include "platform/KXThread.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "fixtures/KXTestQtApp.h"
#include "platform/KXEvent.h"
#include "platform/KXException.h"
#include "platform/KXLock.h"
#include "platform/KXMessages.h"

using namespace std::chrono_literals;

namespace {

// Registered while statics are initialised, before the tests run. The test framework takes
// ownership of the environment, so nothing deletes it here.
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new kxtest::QtApplicationEnvironment("KXThreadTest"));

TEST(KXEvent, ManualResetWakesEveryWaiterAndStaysSet) {
  TKXEvent event;
  EXPECT_FALSE(event.IsSet());
  EXPECT_EQ(event.WaitFor(20), TKXWaitResult::wrTimeout);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 5; ++i)
    waiters.emplace_back([&] {
      if (event.WaitFor() == TKXWaitResult::wrSignaled) woken++;
    });
  // Gives the waiters time to block. One that comes late still passes, as the event stays set.
  std::this_thread::sleep_for(10ms);
  event.SetEvent();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(woken.load(), 5);
  EXPECT_EQ(event.WaitFor(0), TKXWaitResult::wrSignaled) << "stays set until reset";
  event.ResetEvent();
  EXPECT_EQ(event.WaitFor(0), TKXWaitResult::wrTimeout);
  TKXEvent initiallySet(true);
  EXPECT_EQ(initiallySet.WaitFor(0), TKXWaitResult::wrSignaled);
}

TEST(KXLock, GuardsWorkAndTheRecursiveLockReenters) {
  TKXLock lock("PhaseLock");
  TKXRecursiveLock recursive("BufferLock");
  EXPECT_STREQ(lock.Name(), "PhaseLock");
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        TKXLockGuard<TKXRecursiveLock> outer(recursive);
        TKXLockGuard<TKXRecursiveLock> inner(recursive);
        std::lock_guard<TKXLock> guard(lock);
        // A plain int is enough because lock is held here; without it increments would be lost and
        // the total would fall short of 4 x 10000.
        counter++;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 40000);
  EXPECT_TRUE(lock.TryAcquire());
  lock.Release();
}

// The shape of the engine's long-lived workers: sleep on an event, leave when terminated.
class Worker : public TKXThread {
 public:
  TKXEvent wake;
  std::atomic<int> rounds{0};
  // The thread has to be joined here, because wake and rounds are destroyed right after this body
  // while Execute may still use them. Terminate comes before SetEvent: a worker woken first could
  // reset the event and go back to sleep for good.
  ~Worker() override {
    Terminate();
    wake.SetEvent();
    WaitFor();
  }

 protected:
  void Execute() override {
    while (!Terminated()) {
      wake.WaitFor();
      // Checked again after the wait, so the wake-up meant for leaving is not counted as a round.
      if (Terminated()) break;
      rounds++;
      wake.ResetEvent();
    }
  }
};

TEST(KXThread, SuspendedUntilStartedThenTerminatedAndJoined) {
  Worker worker;
  EXPECT_FALSE(worker.Started());
  // The event is already set, so only the suspended state can keep rounds at 0.
  worker.wake.SetEvent();
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(worker.rounds.load(), 0) << "a suspended thread does not run";
  worker.Start();
  while (worker.rounds.load() == 0) std::this_thread::yield();
  EXPECT_FALSE(worker.WaitFor(20ms)) << "still sleeping on its event";
  worker.Terminate();
  worker.wake.SetEvent();
  EXPECT_TRUE(worker.WaitFor(5000ms));
  EXPECT_TRUE(worker.Finished());
}

TEST(KXThread, CreateRunningAndAnEscapedErrorIsKept) {
  struct Failing : TKXThread {
    void Execute() override { throw EMlException("Connection closed gracefully."); }
  };
  std::unique_ptr<Failing> thread(TKXThread::Create<Failing>(false));
  thread->WaitFor();
  // An exception that leaves Execute is stored in the thread object and can be read after the
  // join.
  ASSERT_TRUE(thread->FatalException());
  try {
    std::rethrow_exception(thread->FatalException());
  } catch (const EMlException& e) {
    EXPECT_STREQ(e.what(), "Connection closed gracefully.");
  }
}

struct FreeCounter {
  // The counter lives outside the thread class because the objects are gone when it is read, and a
  // local class cannot have static data members.
  static std::atomic<int> destroyed;
};
std::atomic<int> FreeCounter::destroyed{0};

TEST(KXThread, FreeOnTerminateThreadsFreeThemselvesAndShutdownWaitsForThem) {
  struct Short : TKXThread {
    std::atomic<int>* ran;
    // Set in the constructor, before the thread can run and finish.
    explicit Short(std::atomic<int>* r) : ran(r) { SetFreeOnTerminate(true); }
    ~Short() override { FreeCounter::destroyed++; }
    void Execute() override {
      std::this_thread::sleep_for(5ms);
      (*ran)++;
    }
  };
  std::atomic<int> ran{0};
  FreeCounter::destroyed = 0;
  // The returned pointers are dropped on purpose, as each object may already have deleted itself.
  for (int i = 0; i < 20; ++i) TKXThread::Create<Short>(false, &ran);
  EXPECT_TRUE(TKXThread::WaitForFreeThreads(10000ms));
  EXPECT_EQ(TKXThread::RunningFreeThreads(), 0);
  EXPECT_EQ(ran.load(), 20);
  EXPECT_EQ(FreeCounter::destroyed.load(), 20);
}

// A short-lived thread that sends to the main thread while the main thread waits for it
// at shutdown: the wait serves the send, so neither side blocks for good.
TEST(KXThread, ShutdownWaitServesSendsOfFreeThreads) {
  kx::EndMessageShutdown();
  int handled = 0;
  TKXMessageWindow window([&](TKXMessage& m) {
    handled++;
    m.Result = 1;
  });
  struct Sender : TKXThread {
    KXHandle to;
    std::atomic<bool>* answered;
    Sender(KXHandle t, std::atomic<bool>* a) : to(t), answered(a) { SetFreeOnTerminate(true); }
    // The send blocks until the window's handler has set Result, so the main thread must handle
    // messages while it waits.
    void Execute() override { *answered = kx::SendMessage(to, WM_USER + 1108).Result == 1; }
  };
  std::atomic<bool> answered{false};
  TKXThread::Create<Sender>(false, window.Handle(), &answered);
  EXPECT_TRUE(TKXThread::WaitForFreeThreads(10000ms));
  EXPECT_EQ(handled, 1);
  EXPECT_TRUE(answered.load());
}

TEST(KXThread, WaitingForAThreadThatFreesItselfIsRefused) {
  struct Quick : TKXThread {
    void Execute() override {}
  } quick;
  quick.SetFreeOnTerminate(true);
  // A thread that frees itself could vanish during the wait, so WaitFor throws. This one is never
  // started and stays an ordinary local object.
  EXPECT_THROW(quick.WaitFor(), EOSError);
}

}  // namespace
