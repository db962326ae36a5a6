#pragma once
// Carries the user's corrections of mail-list rows (marks, state, verified) from the main
// thread into the header buffer.
//
// The buffer's lock may be held by a worker that waits for the main thread, so the main
// thread never applies a correction itself: it queues it here and goes on. One long-lived
// worker takes the corrections off the queue strictly in the order they were queued and
// hands each to the sink (the buffer's ApplyAction), so a mark that the user sets and
// clears again at once always ends up cleared in the buffer.
//
// Stop it before the buffer goes away: Stop(true) applies what is still queued, Stop(false)
// drops it; both then join the worker. Queue after Stop is refused.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "data/KXPKMessage.h"

class TKXSync {
 public:
  // Receives each correction; it owns the object from then on. What it throws is
  // reported as an error line and the queue goes on.
  using Sink = std::function<void(std::unique_ptr<TKXMessageAction>)>;

  explicit TKXSync(Sink sink);
  // Stops as Stop(false) when still running.
  ~TKXSync();
  TKXSync(const TKXSync&) = delete;
  TKXSync& operator=(const TKXSync&) = delete;

  // Any thread: queue one row's values and return at once. False after Stop.
  bool Queue(int32_t mailID, uint8_t mailState, bool bounce, bool del, bool verified);

  // Ends the worker: with `drain` every queued correction is applied first, otherwise the
  // queue is dropped. Waits for the worker (serving sent messages on the main thread).
  void Stop(bool drain);
  bool Stopped() const;

  // Waits until every correction queued so far has been handed to the sink.
  bool WaitIdle(std::chrono::milliseconds timeout = std::chrono::milliseconds::max());
  // Corrections queued and not yet handed to the sink.
  size_t Pending() const;

  // The process's queue, used by the mail list's row hand-off; nullptr when none.
  static void SetInstance(TKXSync* sync) noexcept;
  static TKXSync* Instance() noexcept;

 private:
  class Worker;
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<Worker> worker_;
};
