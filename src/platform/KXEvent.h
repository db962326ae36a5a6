#pragma once
// Manual-reset event: once set it stays set, waking every waiter, until it is reset.
// The long-lived workers sleep on one of these between phases.

#include <condition_variable>
#include <cstdint>
#include <mutex>

enum class TKXWaitResult { wrSignaled, wrTimeout };

class TKXEvent {
 public:
  static constexpr std::uint32_t INFINITE = 0xFFFFFFFFu;

  explicit TKXEvent(bool initialState = false) : signaled_(initialState) {}
  TKXEvent(const TKXEvent&) = delete;
  TKXEvent& operator=(const TKXEvent&) = delete;

  // Signals the event and wakes every waiter.
  void SetEvent();
  void ResetEvent();
  bool IsSet() const;

  // Waits until the event is set or `timeoutMs` milliseconds pass (INFINITE: no limit).
  TKXWaitResult WaitFor(std::uint32_t timeoutMs = INFINITE);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool signaled_;
};
