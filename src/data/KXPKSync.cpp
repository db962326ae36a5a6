/*
 * A mutex-guarded queue with one consumer thread. Queue appends a correction and signals; the
 * worker pops one at a time and calls the sink with the mutex released, so a slow sink does not
 * hold up Queue. Stop and WaitIdle watch the same State, which the object and its thread share
 * through a shared_ptr.
 */
#include "data/KXPKSync.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

#include "platform/KXAppException.h"
#include "platform/KXException.h"
#include "platform/KXMessages.h"
#include "platform/KXThread.h"

namespace {
std::atomic<TKXSync*> gInstance{nullptr};
}  // namespace

struct TKXSync::State {
  Sink sink;
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::unique_ptr<TKXMessageAction>> queue;
  bool inSink = false;  // the worker is handing one correction over
  // Set when Stop begins, and from then on Queue refuses; `stopped` follows only after the join
  // and makes later Stop calls return at once.
  bool stopping = false;
  bool drain = false;
  bool stopped = false;
};

class TKXSync::Worker : public TKXThread {
 public:
  explicit Worker(std::shared_ptr<State> state) : state_(std::move(state)) {}

 protected:
  void Execute() override {
    for (;;) {
      std::unique_ptr<TKXMessageAction> action;
      {
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->changed.wait(lock, [&] { return !state_->queue.empty() || state_->stopping; });
        // Without drain the worker leaves at once; with it, only when the queue is empty. Three
        // corrections left and drain set means three more rounds.
        if (state_->stopping && (!state_->drain || state_->queue.empty())) {
          state_->queue.clear();
          state_->changed.notify_all();
          kx::WakeMessageWaiters();
          return;
        }
        action = std::move(state_->queue.front());
        state_->queue.pop_front();
        // Set under the same lock as the pop, so WaitIdle cannot see an empty queue while a
        // correction is still on its way to the sink.
        state_->inSink = true;
      }
      // Both catches lead on to the reset of inSink, so a throwing sink does not leave WaitIdle
      // waiting.
      try {
        state_->sink(std::move(action));
      } catch (const std::exception& error) {
        PostError(ExceptionLine(error));
      } catch (...) {
        PostError("Exception: unknown error");
      }
      {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->inSink = false;
      }
      state_->changed.notify_all();
      // The main thread's WaitIdle does not wait on `changed`, so it needs its own wake-up.
      kx::WakeMessageWaiters();
    }
  }

 private:
  std::shared_ptr<State> state_;
};

TKXSync::TKXSync(Sink sink) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
  worker_ = std::make_unique<Worker>(state_);
  worker_->Start();
}

TKXSync::~TKXSync() {
  Stop(false);
  // Another instance may have been set since; only this one's own pointer is cleared.
  if (Instance() == this) SetInstance(nullptr);
}

bool TKXSync::Queue(int32_t mailID, uint8_t mailState, bool bounce, bool del, bool verified) {
  auto action = std::make_unique<TKXMessageAction>();
  action->MailID = mailID;
  action->MailState = mailState;
  action->Bounce = bounce;
  action->Delete = del;
  action->Verified = verified;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stopping) return false;
    state_->queue.push_back(std::move(action));
  }
  state_->changed.notify_all();
  return true;
}

void TKXSync::Stop(bool drain) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stopped) return;
    if (!state_->stopping) {
      state_->stopping = true;
      state_->drain = drain;
    } else if (!drain) {
      state_->drain = false;  // a second, hastier stop drops what is left
    }
  }
  state_->changed.notify_all();
  // Joined without holding the mutex, which the worker needs to reach its exit.
  worker_->WaitFor();
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->stopped = true;
  state_->queue.clear();
}

bool TKXSync::Stopped() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->stopping;
}

bool TKXSync::WaitIdle(std::chrono::milliseconds timeout) {
  auto idleNow = [this] {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return (state_->queue.empty() && !state_->inSink) || state_->stopped;
  };
  // The sink may wait for the buffer's lock, held by a worker that is sending to the main
  // thread: the main thread keeps serving those sends while it waits.
  if (kx::IsMainThread()) return kx::WaitServingMessages(idleNow, timeout);
  std::unique_lock<std::mutex> lock(state_->mutex);
  auto idle = [&] { return (state_->queue.empty() && !state_->inSink) || state_->stopped; };
  // Waits without a deadline, because adding max() to the current time would overflow.
  if (timeout == std::chrono::milliseconds::max()) {
    state_->changed.wait(lock, idle);
    return true;
  }
  return state_->changed.wait_for(lock, timeout, idle);
}

size_t TKXSync::Pending() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Two queued and one inside the sink count as 3.
  return state_->queue.size() + (state_->inSink ? 1 : 0);
}

void TKXSync::SetInstance(TKXSync* sync) noexcept { gInstance.store(sync); }

TKXSync* TKXSync::Instance() noexcept { return gInstance.load(); }
