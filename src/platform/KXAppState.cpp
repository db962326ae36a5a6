/*
 * Keeps one process-wide atomic flag, initially false.
 */
#include "platform/KXAppState.h"

#include <atomic>

namespace kx {

namespace {
std::atomic<bool> gTerminating{false};
}

bool ApplicationTerminating() noexcept { return gTerminating.load(std::memory_order_acquire); }

// Pairs with the acquire load: a thread that reads this value also sees writes made before it.
void SetApplicationTerminating(bool value) noexcept { gTerminating.store(value, std::memory_order_release); }

}  // namespace kx
