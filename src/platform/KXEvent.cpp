#include "platform/KXEvent.h"

#include <chrono>

void TKXEvent::SetEvent() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Set already: every waiter was woken when it was set, and no one waits on it since.
  if (signaled_) return;
  signaled_ = true;
  cv_.notify_all();
}

void TKXEvent::ResetEvent() {
  std::lock_guard<std::mutex> lock(mutex_);
  signaled_ = false;
}

bool TKXEvent::IsSet() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return signaled_;
}

TKXWaitResult TKXEvent::WaitFor(std::uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (timeoutMs == INFINITE) {
    cv_.wait(lock, [this] { return signaled_; });
    return TKXWaitResult::wrSignaled;
  }
  bool signaled = cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return signaled_; });
  return signaled ? TKXWaitResult::wrSignaled : TKXWaitResult::wrTimeout;
}
