// Charset conversion sees labels and bytes straight from strangers' mail: it must never
// crash, and whatever it makes of them must be well-formed UTF-8.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/KXCharset.h"

namespace {

const char* const kCharsets[] = {
    "UTF-8",     "ISO-8859-1", "windows-1252", "ISO-2022-JP", "Shift_JIS", "EUC-JP", "GB2312", "Big5",
    "KOI8-R",    "UTF-16",     "UTF-16LE",     "UTF-7",       "US-ASCII",  "ISO-8859-15", "x-unknown", "",
};
constexpr size_t kCount = sizeof kCharsets / sizeof kCharsets[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string_view from = kCharsets[data[0] % kCount];
  std::string_view to = kCharsets[data[1] % kCount];
  std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

  std::string utf8 = kx::ToUtf8(text, from);
  if (!kx::IsValidUtf8(utf8)) std::abort();
  kx::ConvertCharset(text, from, to);
  kx::FromUtf8(utf8, to);

  // A label taken from the mail itself, as a header would bring it.
  size_t cut = text.find('\n');
  if (cut != std::string_view::npos) {
    std::string_view label = text.substr(0, cut);
    std::string converted = kx::ToUtf8(text.substr(cut + 1), label);
    if (!kx::IsValidUtf8(converted)) std::abort();
    kx::IsKnownCharset(label);
  }

  // The sequence walker and the validator agree.
  bool walked = true;
  for (size_t pos = 0; pos < text.size();) {
    size_t length = kx::Utf8SequenceLength(text, pos);
    if (length == 0) {
      walked = false;
      break;
    }
    pos += length;
  }
  if (walked != kx::IsValidUtf8(text)) std::abort();
  return 0;
}
