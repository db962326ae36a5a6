/*
 * Keeps the process-wide test-mode flag and session table, each built on first use.
 */
#include "platform/desktop/KXDesktop.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace kx::desktop {
namespace {

bool StartsInTestMode() {
  const char* value = std::getenv("LETTERBELL_TEST");
  return value && std::strcmp(value, "1") == 0;
}

std::atomic<bool>& Mode() {
  static std::atomic<bool> mode{StartsInTestMode()};
  return mode;
}

}  // namespace

void SetTestMode(bool on) { Mode().store(on); }
bool TestMode() { return Mode().load(); }

}  // namespace kx::desktop

namespace kx::desktop {

// A local static, so code filling it in before main() finds it built in any order.
Session& TheSession() {
  static Session session;
  return session;
}

}  // namespace kx::desktop
