#include "platform/KXMessages.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "fixtures/KXTestQtApp.h"
#include "platform/KXAppException.h"
#include "platform/KXException.h"
#include "platform/KXThread.h"

namespace {

const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new kxtest::QtApplicationEnvironment("KXMessagesTest"));

// Counts every payload made and freed, per payload, so a double free or a leak shows.
struct Counted : TKXMessageObject {
  static std::mutex mutex;
  static std::map<int, int> frees;
  static std::atomic<int> made;
  int id;
  explicit Counted(int i) : id(i) { made++; }
  ~Counted() override {
    std::lock_guard<std::mutex> lock(mutex);
    frees[id]++;
  }
  static void Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    frees.clear();
    made = 0;
  }
  static int Frees(int id) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = frees.find(id);
    return it == frees.end() ? 0 : it->second;
  }
};
std::mutex Counted::mutex;
std::map<int, int> Counted::frees;
std::atomic<int> Counted::made{0};

bool PumpUntil(const std::function<bool()>& done, int ms = 5000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

class KXMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    kx::EndMessageShutdown();
    Counted::Reset();
  }
  void TearDown() override { kx::EndMessageShutdown(); }
};

TEST_F(KXMessages, WmUserIsTheClassicBase) {
  EXPECT_EQ(WM_USER, 1024u);
  EXPECT_EQ(WM_USER + 1101, 2125u);
}

TEST_F(KXMessages, PostedMessagesArriveInOrderWithTheirParameters) {
  std::vector<std::tuple<unsigned, std::intptr_t, std::intptr_t, int>> got;
  TKXMessageWindow window([&](TKXMessage& m) {
    auto* c = m.ObjectAs<Counted>();
    got.emplace_back(m.Msg, m.WParam, m.LParam, c ? c->id : -1);
  });
  EXPECT_TRUE(kx::PostMessage(window.Handle(), WM_USER + 1, 7, 8));
  EXPECT_TRUE(kx::PostMessage(window.Handle(), WM_USER + 2, std::make_unique<Counted>(1), 9));
  EXPECT_TRUE(kx::PostMessage(window.Handle(), WM_USER + 3, std::make_unique<Counted>(2), 5, 6));
  EXPECT_TRUE(got.empty()) << "a post never runs the handler before the event loop does";
  ASSERT_TRUE(PumpUntil([&] { return got.size() == 3; }));
  EXPECT_EQ(got[0], std::make_tuple(WM_USER + 1, std::intptr_t{7}, std::intptr_t{8}, -1));
  EXPECT_EQ(got[1], std::make_tuple(WM_USER + 2, std::intptr_t{0}, std::intptr_t{9}, 1));
  EXPECT_EQ(got[2], std::make_tuple(WM_USER + 3, std::intptr_t{5}, std::intptr_t{6}, 2));
  EXPECT_EQ(Counted::Frees(1), 1);
  EXPECT_EQ(Counted::Frees(2), 1);
}

TEST_F(KXMessages, SendFromTheMainThreadCallsTheHandlerDirectly) {
  bool inHandler = false;
  TKXMessageWindow window([&](TKXMessage& m) {
    inHandler = true;
    m.Result = m.WParam + m.LParam;
  });
  TKXSendResult r = kx::SendMessage(window.Handle(), WM_USER, 40, 2);
  EXPECT_TRUE(inHandler);
  EXPECT_TRUE(r.Delivered);
  EXPECT_EQ(r.Result, 42);
  EXPECT_EQ(kx::PendingMessageCount(), 0u);
}

// Every way a message can end frees its object exactly once.
TEST_F(KXMessages, PayloadIsFreedExactlyOnceOnEveryPath) {
  std::unique_ptr<TKXMessageObject> kept;
  auto handler = [&](TKXMessage& m) {
    if (m.Msg == WM_USER + 1) throw EMlException("handler failed");
    if (m.Msg == WM_USER + 2) kept = std::move(m.Object);  // the receiver takes it over
  };
  auto previous = kx::SetExceptionHook([](const std::exception&) {});
  struct Path {
    const char* name;
    std::function<void(int id)> run;
  };
  std::vector<Path> paths = {
      {"post handled",
       [&](int id) {
         TKXMessageWindow w(handler);
         kx::PostMessage(w.Handle(), WM_USER, std::make_unique<Counted>(id));
         kx::ProcessMessages();
       }},
      {"post, handler throws",
       [&](int id) {
         TKXMessageWindow w(handler);
         kx::PostMessage(w.Handle(), WM_USER + 1, std::make_unique<Counted>(id));
         kx::ProcessMessages();
       }},
      {"post, handler keeps it",
       [&](int id) {
         TKXMessageWindow w(handler);
         kx::PostMessage(w.Handle(), WM_USER + 2, std::make_unique<Counted>(id));
         kx::ProcessMessages();
         kept.reset();
       }},
      {"post to handle 0", [&](int id) { EXPECT_FALSE(kx::PostMessage(0, WM_USER, std::make_unique<Counted>(id))); }},
      {"post to a receiver that is gone",
       [&](int id) {
         KXHandle gone;
         {
           TKXMessageWindow w(handler);
           gone = w.Handle();
         }
         EXPECT_FALSE(kx::PostMessage(gone, WM_USER, std::make_unique<Counted>(id)));
       }},
      {"queued when the receiver goes",
       [&](int id) {
         auto w = std::make_unique<TKXMessageWindow>(handler);
         kx::PostMessage(w->Handle(), WM_USER, std::make_unique<Counted>(id));
         w.reset();
         kx::ProcessMessages();
       }},
      {"queued when shutdown begins",
       [&](int id) {
         TKXMessageWindow w(handler);
         kx::PostMessage(w.Handle(), WM_USER, std::make_unique<Counted>(id));
         kx::BeginMessageShutdown();
         EXPECT_EQ(kx::PendingMessageCount(), 0u);
         kx::EndMessageShutdown();
       }},
      {"post after shutdown",
       [&](int id) {
         TKXMessageWindow w(handler);
         kx::BeginMessageShutdown();
         EXPECT_FALSE(kx::PostMessage(w.Handle(), WM_USER, std::make_unique<Counted>(id)));
         kx::EndMessageShutdown();
       }},
      {"send from the main thread, handler throws",
       [&](int id) {
         TKXMessageWindow w(handler);
         EXPECT_TRUE(kx::SendMessage(w.Handle(), WM_USER + 1, std::make_unique<Counted>(id)).Delivered);
       }},
      {"send from a worker",
       [&](int id) {
         TKXMessageWindow w(handler);
         std::atomic<bool> sent{false};
         std::thread worker([&] {
           kx::SendMessage(w.Handle(), WM_USER + 1, std::make_unique<Counted>(id));
           sent = true;
         });
         EXPECT_TRUE(PumpUntil([&] { return sent.load(); }));
         worker.join();
       }},
      {"send from a worker to a receiver that is gone",
       [&](int id) {
         KXHandle gone;
         {
           TKXMessageWindow w(handler);
           gone = w.Handle();
         }
         std::thread worker([&] { EXPECT_FALSE(kx::SendMessage(gone, WM_USER, std::make_unique<Counted>(id)).Delivered); });
         worker.join();
       }},
  };
  int id = 100;
  for (const auto& path : paths) {
    ++id;
    path.run(id);
    EXPECT_EQ(Counted::Frees(id), 1) << path.name;
  }
  EXPECT_EQ(Counted::made.load(), static_cast<int>(paths.size()));
  kx::SetExceptionHook(previous);
}

TEST_F(KXMessages, SenderWaitingOnAReceiverThatGoesAwayIsReleased) {
  auto window = std::make_unique<TKXMessageWindow>([](TKXMessage&) { FAIL() << "must not run"; });
  KXHandle handle = window->Handle();
  std::atomic<bool> returned{false};
  TKXSendResult result{true, 99};
  std::thread worker([&] {
    result = kx::SendMessage(handle, WM_USER, std::make_unique<Counted>(1));
    returned = true;
  });
  // The main thread does not serve the queue; the send waits until the receiver goes.
  while (kx::PendingMessageCount() == 0) std::this_thread::yield();
  EXPECT_FALSE(returned.load());
  window.reset();
  worker.join();
  EXPECT_FALSE(result.Delivered);
  EXPECT_EQ(Counted::Frees(1), 1);
}

TEST_F(KXMessages, ShutdownReleasesWaitingSendersAndRefusesNewOnes) {
  TKXMessageWindow window([](TKXMessage&) { FAIL() << "must not run"; });
  std::atomic<int> released{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i)
    workers.emplace_back([&, i] {
      if (!kx::SendMessage(window.Handle(), WM_USER, std::make_unique<Counted>(i)).Delivered) released++;
    });
  while (kx::PendingMessageCount() < 4) std::this_thread::yield();
  kx::BeginMessageShutdown();
  for (auto& w : workers) w.join();
  EXPECT_EQ(released.load(), 4);
  // After shutdown a send returns at once, from any thread.
  std::thread late([&] { EXPECT_FALSE(kx::SendMessage(window.Handle(), WM_USER, 1, 2).Delivered); });
  late.join();
  EXPECT_FALSE(kx::SendMessage(window.Handle(), WM_USER).Delivered);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Counted::Frees(i), 1);
}

TEST_F(KXMessages, ThrowingHandlerReachesTheHookAndTheProgramGoesOn) {
  std::vector<std::string> lines;
  auto previous = kx::SetExceptionHook([&](const std::exception& e) { lines.push_back(ExceptionLine(e)); });
  int after = 0;
  TKXMessageWindow window([&](TKXMessage& m) {
    if (m.Msg == WM_USER) throw EMlException("Max line length exceeded.");
    if (m.Msg == WM_USER + 1) throw 42;  // not even an exception class
    after++;
  });
  kx::PostMessage(window.Handle(), WM_USER);
  kx::PostMessage(window.Handle(), WM_USER + 1);
  kx::PostMessage(window.Handle(), WM_USER + 2);
  ASSERT_TRUE(PumpUntil([&] { return after == 1; }));
  // A worker's send to a failing handler is still answered.
  std::thread worker([&] { EXPECT_TRUE(kx::SendMessage(window.Handle(), WM_USER).Delivered); });
  ASSERT_TRUE(PumpUntil([&] { return lines.size() == 3; }));
  worker.join();
  kx::SetExceptionHook(previous);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "EMlException: Max line length exceeded.");
  EXPECT_EQ(lines[1], "Exception: Unknown exception");
  EXPECT_EQ(lines[2], "EMlException: Max line length exceeded.");
}

// Several workers mix posts and sends; each worker's messages arrive in the order issued
// and every send gets its own answer.
TEST_F(KXMessages, ManySendersKeepTheirOwnOrder) {
  constexpr int kThreads = 8, kPerThread = 400;
  std::map<std::intptr_t, std::intptr_t> lastSeen;
  int handled = 0;
  bool outOfOrder = false;
  TKXMessageWindow window([&](TKXMessage& m) {
    auto [it, fresh] = lastSeen.emplace(m.LParam, -1);
    if (m.WParam != it->second + 1) outOfOrder = true;
    it->second = m.WParam;
    m.Result = m.WParam * 2 + m.LParam;
    handled++;
  });
  std::atomic<int> wrongAnswers{0}, finished{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        if (i % 3 == 2) {
          TKXSendResult r = kx::SendMessage(window.Handle(), WM_USER, i, t);
          if (!r.Delivered || r.Result != i * 2 + t) wrongAnswers++;
        } else {
          kx::PostMessage(window.Handle(), WM_USER, i, t);
        }
      }
      finished++;
    });
  ASSERT_TRUE(PumpUntil([&] { return handled == kThreads * kPerThread; }, 30000));
  for (auto& w : workers) w.join();
  EXPECT_FALSE(outOfOrder);
  EXPECT_EQ(wrongAnswers.load(), 0);
}

// The main thread waits for a worker that is inside a send to it: the wait serves the
// send, in order after the worker's earlier posts, and leaves later posts for the loop.
TEST_F(KXMessages, WaitingForAThreadServesItsSends) {
  std::vector<std::intptr_t> order;
  TKXMessageWindow window([&](TKXMessage& m) { order.push_back(m.WParam); });
  struct Worker : TKXThread {
    KXHandle to = 0;
    void Execute() override {
      kx::PostMessage(to, WM_USER, 1);
      kx::SendMessage(to, WM_USER, 2);
      kx::PostMessage(to, WM_USER, 3);
    }
  } worker;
  worker.to = window.Handle();
  worker.Start();
  worker.WaitFor();
  EXPECT_EQ(order, (std::vector<std::intptr_t>{1, 2}));
  kx::ProcessMessages();
  EXPECT_EQ(order, (std::vector<std::intptr_t>{1, 2, 3}));
}

// A hand-over is a post while few messages wait: the sender goes on at once. Once the
// limit is reached the sender waits until its message was handled (and with it every
// message before it), so the queue never grows far past the limit; the order holds.
TEST_F(KXMessages, HandOverQueuesUntilTheLimitThenWaits) {
  constexpr std::size_t kLimit = 5;
  constexpr int kMessages = 40;
  std::vector<std::intptr_t> order;
  std::size_t deepest = 0;
  TKXMessageWindow window([&](TKXMessage& m) {
    order.push_back(m.WParam);
    deepest = std::max(deepest, kx::PendingMessageCount());
  });
  std::atomic<int> handedOver{0};
  std::thread worker([&] {
    for (int i = 0; i < kMessages; ++i) {
      EXPECT_TRUE(kx::HandOverMessage(window.Handle(), WM_USER, std::make_unique<Counted>(i), i, 0, kLimit));
      handedOver++;
    }
  });
  // Nothing is handled yet: the worker gets exactly as far as the limit lets it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(handedOver.load(), static_cast<int>(kLimit));
  EXPECT_EQ(kx::PendingMessageCount(), kLimit + 1);  // the limit, and the send that waits
  ASSERT_TRUE(PumpUntil([&] { return order.size() == kMessages; }));
  worker.join();
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(order[i], i);
  EXPECT_LE(deepest, kLimit + 1);
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(Counted::Frees(i), 1);
}

// A hand-over begun into a full queue takes its place in the queue at once; its sender waits
// only in Wait, until the main thread handled it, so that it can let go of a lock first.
TEST_F(KXMessages, ABegunHandOverIsQueuedAtOnceAndWaitedForLater) {
  constexpr std::size_t kLimit = 3;
  std::vector<std::intptr_t> order;
  TKXMessageWindow window([&](TKXMessage& m) { order.push_back(m.WParam); });
  std::atomic<bool> begun{false}, waited{false};
  std::thread worker([&] {
    for (int i = 0; i < static_cast<int>(kLimit); ++i)
      kx::BeginHandOverMessage(window.Handle(), WM_USER, std::make_unique<Counted>(i), i, 0, kLimit).Wait();
    kx::TKXHandOver last = kx::BeginHandOverMessage(window.Handle(), WM_USER, std::make_unique<Counted>(kLimit),
                                                    static_cast<std::intptr_t>(kLimit), 0, kLimit);
    begun = true;
    last.Wait();
    waited = true;
  });
  // Nothing is handled yet: the last one is in the queue, and its sender waits in Wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(begun.load());
  EXPECT_FALSE(waited.load());
  EXPECT_EQ(kx::PendingMessageCount(), kLimit + 1);
  ASSERT_TRUE(PumpUntil([&] { return waited.load(); }));
  worker.join();
  EXPECT_EQ(order, (std::vector<std::intptr_t>{0, 1, 2, 3}));
  for (int i = 0; i <= static_cast<int>(kLimit); ++i) EXPECT_EQ(Counted::Frees(i), 1);
}

// From the main thread a hand-over is handled at once, as a send is.
TEST_F(KXMessages, HandOverFromTheMainThreadCallsTheHandlerDirectly) {
  int handled = 0;
  TKXMessageWindow window([&](TKXMessage&) { handled++; });
  EXPECT_TRUE(kx::HandOverMessage(window.Handle(), WM_USER, nullptr, 0, 0));
  EXPECT_EQ(handled, 1);
  EXPECT_FALSE(kx::HandOverMessage(0, WM_USER, nullptr, 0, 0));
}

// A long stream of messages is handled in turns of the event loop: other events (a paint,
// a click, a timer) come between them, and every message still comes, in order.
TEST_F(KXMessages, AFloodIsHandledInTurnsThatLetTheLoopRun) {
  constexpr int kMessages = 100;
  std::vector<std::intptr_t> order;
  TKXMessageWindow window([&](TKXMessage& m) {
    order.push_back(m.WParam);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  for (int i = 0; i < kMessages; ++i) kx::PostMessage(window.Handle(), WM_USER, i);
  size_t handledWhenTheTimerFired = 0;
  bool fired = false;
  QTimer::singleShot(0, [&] {
    fired = true;
    handledWhenTheTimerFired = order.size();
  });
  ASSERT_TRUE(PumpUntil([&] { return order.size() == kMessages && fired; }));
  EXPECT_LT(handledWhenTheTimerFired, size_t(kMessages));
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(order[i], i);
}

TEST_F(KXMessages, WorkRunsOnTheMainThreadWhileTheCallerWaits) {
  TKXMessageWindow anchor([](TKXMessage&) {});  // the main thread is known
  const std::thread::id mainId = std::this_thread::get_id();
  std::thread::id ranOn;
  bool direct = kx::RunOnMainThread([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_TRUE(direct);
  EXPECT_EQ(ranOn, mainId);

  std::atomic<bool> answered{false};
  bool ran = false;
  std::thread worker([&] {
    answered = kx::RunOnMainThread([&] {
      ran = true;
      ranOn = std::this_thread::get_id();
      throw EDatabaseError("goes to the hook");
    });
  });
  int hooked = 0;
  auto previous = kx::SetExceptionHook([&](const std::exception&) { hooked++; });
  ASSERT_TRUE(PumpUntil([&] { return answered.load(); }));
  worker.join();
  kx::SetExceptionHook(previous);
  EXPECT_TRUE(ran);
  EXPECT_EQ(ranOn, mainId);
  EXPECT_EQ(hooked, 1);

  // A waiting caller is released by the shutdown without the work running.
  std::atomic<int> result{-1};
  std::thread late([&] { result = kx::RunOnMainThread([] { ADD_FAILURE() << "ran after shutdown"; }); });
  while (kx::PendingMessageCount() == 0) std::this_thread::yield();
  kx::BeginMessageShutdown();
  late.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_FALSE(kx::RunOnMainThread([] {}));
}

TEST_F(KXMessages, ReceiverMayDestroyItselfInItsHandler) {
  std::unique_ptr<TKXMessageWindow> window;
  int calls = 0;
  window = std::make_unique<TKXMessageWindow>([&](TKXMessage&) {
    calls++;
    window.reset();
  });
  KXHandle h = window->Handle();
  kx::PostMessage(h, WM_USER, std::make_unique<Counted>(1));
  kx::PostMessage(h, WM_USER, std::make_unique<Counted>(2));
  kx::ProcessMessages();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(kx::IsMessageWindow(h));
  EXPECT_EQ(Counted::Frees(1), 1);
  EXPECT_EQ(Counted::Frees(2), 1);
}

}  // namespace
