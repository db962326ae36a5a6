/*
 * Answers from a replaceable source function or, when none is set, from the desktop session's
 * NetworkState hook. One mutex guards the source, and the level, dial and online calls all build
 * on these two lookups.
 */
#include "lib/KXLibInternet.h"

#include <mutex>

#include "platform/desktop/KXDesktop.h"

namespace {

std::mutex& SourceLock() {
  static std::mutex lock;
  return lock;
}

std::function<std::uint8_t()>& Source() {
  static std::function<std::uint8_t()> source;
  return source;
}

// The system's word on the network (see kx::desktop::Session::NetworkState); false when it
// has none.
bool SystemState(std::uint8_t& state) {
  auto ask = kx::desktop::TheSession().NetworkState;
  return ask && ask(state);
}

bool HasSource() {
  std::lock_guard guard(SourceLock());
  return static_cast<bool>(Source());
}

}  // namespace

void TKXLibInternet::SetStateSource(std::function<std::uint8_t()> source) {
  std::lock_guard guard(SourceLock());
  Source() = std::move(source);
}

int TKXLibInternet::GetInternetLevel() {
  if (HasSource()) return 5;
  std::uint8_t state = 2;
  return SystemState(state) ? 5 : -1;
}

std::uint8_t TKXLibInternet::GetConnectedState() {
  {
    std::lock_guard guard(SourceLock());
    // The source runs with the lock held, so it must not call back into this class: the mutex is
    // not recursive.
    if (Source()) return Source()();
  }
  std::uint8_t state = 2;
  return SystemState(state) ? state : 2;
}

// The level is either 5 or -1, so a known state gives 1 and an unknown one 2.
std::uint8_t TKXLibInternet::TryAutodial() { return GetInternetLevel() < 4 ? 2 : 1; }

std::uint8_t TKXLibInternet::EnsureOnline() {
  std::uint8_t state = GetConnectedState();
  if (state != 1) return state;
  switch (TryAutodial()) {
    case 0: return GetConnectedState();
    case 1: return 1;
    default: return 2;
  }
}
