#pragma once
// A timer on the main thread's event loop, in place of a form's timer component.
// `OnTimer` runs on the main thread every `Interval` milliseconds while `Enabled`.
// Switching it off and on again, or changing the interval while it runs, restarts the
// countdown: the next tick comes one full interval later. A callback that throws does not
// stop the timer; the exception goes to the application's exception hook.

#include <cstdint>
#include <functional>
#include <memory>

class TKXTimer {
 public:
  // Create and use on the main thread (a QCoreApplication must exist). Starts enabled,
  // like the component it replaces, with an interval of 1000 ms and no callback.
  TKXTimer();
  ~TKXTimer();
  TKXTimer(const TKXTimer&) = delete;
  TKXTimer& operator=(const TKXTimer&) = delete;

  void SetInterval(std::uint32_t milliseconds);
  std::uint32_t Interval() const noexcept { return interval_; }
  void SetEnabled(bool enabled);
  bool Enabled() const noexcept { return enabled_; }
  void SetOnTimer(std::function<void()> onTimer);

  // Milliseconds until the next tick, or -1 when the timer does not run.
  int RemainingTime() const;

 private:
  void Update();

  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint32_t interval_ = 1000;
  bool enabled_ = true;
};
