// What the header buffer and the block-list workers need from a controller, for the tests,
// benchmarks and the probe that run them without one: the options at their defaults and the
// block-list phase (its flag, its event and the setter).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "data/KXPKAppSettings.h"
#include "platform/KXEvent.h"

namespace kxbuffertest {

// The options as a fresh data folder has them.
inline TKXPKOptionValues DefaultOptions() {
  TKXPKOptionValues values;
  for (const TKXPKOptionDef& def : TKXPKAppSettings::OptionTable()) {
    if (def.Flag) values.*def.Flag = def.Default != 0;
    if (def.Number) values.*def.Number = static_cast<std::int16_t>(def.Default);
  }
  return values;
}

// The controller's side of the block-list phase: the flag, the event and the setter.
struct Phase {
  std::mutex lock;
  std::atomic<bool> on{false};
  TKXEvent event;
  void Set(bool value) {
    std::lock_guard<std::mutex> guard(lock);
    on.store(value);
    if (value)
      event.SetEvent();
    else
      event.ResetEvent();
  }
};

}  // namespace kxbuffertest
