/*
 * Checks the queue that takes mail corrections from a caller and hands them to a sink on another
 * thread. Queue returns without waiting for the sink, so the tests call WaitIdle or Stop before
 * they look at results. They cover order, waiting on the main thread, stopping with work left, a
 * sink that throws, and the process-wide instance. State shared with the sink is guarded by a
 * mutex, an atomic or a promise.
 */
#include "data/KXPKSync.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "data/MessageRecorder.h"
#include "fixtures/KXTestQtApp.h"
#include "platform/KXException.h"
#include "platform/KXLock.h"
#include "platform/KXMessages.h"

namespace {

const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new kxtest::QtApplicationEnvironment("KXPKSyncTest"));

// A plain copy of a correction, because the action itself belongs to the sink and is gone when the
// sink returns.
struct Seen {
  int32_t MailID;
  bool Bounce, Delete;
  uint8_t MailState;
  bool Verified;
  bool operator==(const Seen&) const = default;
};

class Collect {
 public:
  // The returned sink keeps a pointer to this object, so a Collect must be declared before the
  // queue that uses it.
  TKXSync::Sink Sink() {
    return [this](std::unique_ptr<TKXMessageAction> a) {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back({a->MailID, a->Bounce, a->Delete, a->MailState, a->Verified});
    };
  }
  std::vector<Seen> All() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

TEST(KXPKSync, CorrectionsArriveInTheOrderTheyWereMade) {
  Collect collect;
  TKXSync sync(collect.Sink());
  std::vector<Seen> made;
  for (int i = 0; i < 2000; ++i) {
    // The divisors 3, 2, 5, 13 and 7 share no factor, so the pattern repeats only after 2730 steps
    // and all 2000 corrections differ. Any swap or loss shows. For example, 15 gives mail 0, no
    // bounce, delete, state 2, verified.
    Seen s{i % 3, i % 2 == 0, i % 5 == 0, static_cast<uint8_t>(i % 13), i % 7 != 0};
    made.push_back(s);
    ASSERT_TRUE(sync.Queue(s.MailID, s.MailState, s.Bounce, s.Delete, s.Verified));
  }
  ASSERT_TRUE(sync.WaitIdle(std::chrono::seconds(10)));
  EXPECT_EQ(collect.All(), made);
  EXPECT_EQ(sync.Pending(), 0u);
}

// The sink may wait for the buffer's lock held by a worker that sends to the main thread:
// waiting for the queue on the main thread keeps serving those sends.
TEST(KXPKSync, WaitingOnTheMainThreadServesSends) {
  kxbuffertest::Recorder recorder;
  std::promise<void> locked;
  TKXLock lock("test");
  std::thread worker([&] {
    TKXLockGuard guard(lock);
    locked.set_value();
    kx::SendMessage(recorder.Handle(), WM_PK_GRIDFREEZE, 0, 0);
  });
  // The worker must own the lock before anything is queued. Then the sink waits for the worker,
  // the worker for the main thread, and the main thread for the sink, unless WaitIdle serves the
  // send.
  locked.get_future().wait();
  TKXSync sync([&](std::unique_ptr<TKXMessageAction>) { TKXLockGuard guard(lock); });
  sync.Queue(1, 0, false, false, false);
  EXPECT_TRUE(sync.WaitIdle(std::chrono::seconds(10)));
  worker.join();
  EXPECT_EQ(recorder.Records().size(), 1u);
}

TEST(KXPKSync, StopDrainsOrDrops) {
  for (bool drain : {true, false}) {
    SCOPED_TRACE(drain ? "drain" : "drop");
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> applied{0};
    bool first = true;
    TKXSync sync([&](std::unique_ptr<TKXMessageAction>) {
      if (first) {
        first = false;
        entered.set_value();
        released.wait();
      }
      ++applied;
    });
    for (int i = 0; i < 20; ++i) sync.Queue(i, 0, false, false, false);
    // From here the first correction is held inside the sink and the other 19 are still queued, so
    // draining must give 20 and dropping 1.
    entered.get_future().wait();
    // Stop is called while the sink is still blocked, so another thread has to let it go.
    std::thread releaser([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      release.set_value();
    });
    sync.Stop(drain);
    releaser.join();
    EXPECT_EQ(applied.load(), drain ? 20 : 1);
    EXPECT_TRUE(sync.Stopped());
    EXPECT_FALSE(sync.Queue(99, 0, false, false, false));
    sync.Stop(true);  // a second stop does nothing
  }
}

TEST(KXPKSync, AFailingSinkIsReportedAndTheQueueGoesOn) {
  kx::EndMessageShutdown();
  kxbuffertest::Recorder recorder;
  SetControllerWindow(recorder.Handle());
  std::atomic<int> applied{0};
  TKXSync sync([&](std::unique_ptr<TKXMessageAction> a) {
    // Leaves before the counter is raised, so the final count of 1 comes from mail 2.
    if (a->MailID == 1) throw EDatabaseError("row is locked");
    ++applied;
  });
  sync.Queue(1, 0, false, false, false);
  sync.Queue(2, 0, false, false, false);
  ASSERT_TRUE(sync.WaitIdle(std::chrono::seconds(10)));
  kx::ProcessMessages();
  EXPECT_EQ(applied.load(), 1);
  EXPECT_EQ(recorder.Errors(), std::vector<std::string>{"EDatabaseError: row is locked"});
  // The recorder's window ends with this test, so its handle must not stay registered.
  SetControllerWindow(0);
}

TEST(KXPKSync, ProcessInstance) {
  EXPECT_EQ(TKXSync::Instance(), nullptr);
  {
    TKXSync sync([](std::unique_ptr<TKXMessageAction>) {});
    TKXSync::SetInstance(&sync);
    EXPECT_EQ(TKXSync::Instance(), &sync);
  }
  EXPECT_EQ(TKXSync::Instance(), nullptr);  // gone with the queue
}

}  // namespace
