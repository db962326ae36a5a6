// The settings store's file may be damaged or edited by hand: reading it must never
// crash, and what it keeps must read back the same after being written.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/KXRegistry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string once = kx::NormaliseRegistryText(text);
  std::string twice = kx::NormaliseRegistryText(once);
  if (once != twice) std::abort();
  return 0;
}
