/*
 * Folds, compares and trims text byte by byte, without regard to locale. The equality and prefix
 * tests both rest on CompareTextAscii, which folds to capitals. The trims copy nothing: they
 * return views into the caller's text, which must outlive them.
 */
#include "platform/KXText.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace kx {

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

std::string UpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = UpperAscii(c);
  return out;
}

int CompareTextAscii(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  // Eight bytes at a time, folded only when they differ; the first differing byte decides.
  for (uint64_t x, y; i + 8 <= n; i += 8) {
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x == y) continue;
    x = FoldAscii8(x);
    y = FoldAscii8(y);
    if (x == y) continue;
    if constexpr (std::endian::native == std::endian::little) {
      // The lowest set bit of the XOR lies in the first differing byte, as the first byte in
      // memory is the lowest one here; `& ~7` rounds down to that byte's start. If bit 19 is the
      // lowest to differ, shift is 16 and the third bytes decide.
      const int shift = std::countr_zero(x ^ y) & ~7;
      return ((x >> shift) & 0xFF) < ((y >> shift) & 0xFF) ? -1 : 1;
    }
    break;  // elsewhere the bytes below tell
  }
  for (; i < n; ++i) {
    if (a[i] == b[i]) continue;
    // Unsigned, so that UTF-8 bytes sort after ASCII instead of as negative numbers.
    const unsigned char x = static_cast<unsigned char>(UpperAscii(a[i]));
    const unsigned char y = static_cast<unsigned char>(UpperAscii(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  // All shared bytes match, so the shorter text comes first: "ab" before "ABC".
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

bool SameTextAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CompareTextAscii(a, b) == 0;
}

bool StartsTextAscii(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameTextAscii(text.substr(0, prefix.size()), prefix);
}

std::string_view TrimLeftAllOf(std::string_view chars, std::string_view text) {
  const size_t b = text.find_first_not_of(chars);
  return b == std::string_view::npos ? std::string_view() : text.substr(b);
}

std::string_view TrimRightAllOf(std::string_view chars, std::string_view text) {
  const size_t e = text.find_last_not_of(chars);
  return e == std::string_view::npos ? std::string_view() : text.substr(0, e + 1);
}

std::string_view TrimAllOf(std::string_view chars, std::string_view text) {
  return TrimRightAllOf(chars, TrimLeftAllOf(chars, text));
}

}  // namespace kx
