#include "platform/KXTimer.h"

#include <QObject>
#include <QTimer>

#include "platform/KXAppException.h"

struct TKXTimer::Impl {
  QTimer timer;
  std::function<void()> onTimer;
};

TKXTimer::TKXTimer() : impl_(std::make_unique<Impl>()) {
  // Precise: the scheduled checks are minutes apart and should come when the user set them.
  impl_->timer.setTimerType(Qt::PreciseTimer);
  Impl* impl = impl_.get();
  QObject::connect(&impl->timer, &QTimer::timeout, [impl] {
    // Copied, so that a callback may replace itself or switch the timer off safely.
    std::function<void()> onTimer = impl->onTimer;
    kx::RunGuarded(onTimer);
  });
}

TKXTimer::~TKXTimer() = default;

void TKXTimer::SetInterval(std::uint32_t milliseconds) {
  if (milliseconds == interval_) return;
  interval_ = milliseconds;
  Update();
}

void TKXTimer::SetEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  Update();
}

void TKXTimer::SetOnTimer(std::function<void()> onTimer) {
  impl_->onTimer = std::move(onTimer);
  Update();
}

int TKXTimer::RemainingTime() const { return impl_->timer.isActive() ? impl_->timer.remainingTime() : -1; }

void TKXTimer::Update() {
  // Runs only when there is something to run; every change starts a fresh countdown.
  impl_->timer.stop();
  if (enabled_ && interval_ > 0 && impl_->onTimer) {
    // QTimer takes an int; intervals beyond ~24 days are clamped.
    int ms = interval_ > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(interval_);
    impl_->timer.start(ms);
  }
}
