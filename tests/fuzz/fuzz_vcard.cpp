// vCard and address-list files come from other programs: parsing one must never crash,
// and what it hands to the lists must be UTF-8 in one line.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/KXLibVCard.h"
#include "platform/KXCharset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const TKXVCardContact& contact : kx::ParseVCards(text)) {
    if (!kx::IsValidUtf8(contact.Email) || !kx::IsValidUtf8(contact.Name)) std::abort();
    for (char c : contact.Email + contact.Name)
      if (c == '\r' || c == '\n') std::abort();
  }
  for (const std::string& line : kx::ParseAddressLines(text)) {
    if (line.empty() || !kx::IsValidUtf8(line)) std::abort();
  }
  return 0;
}
