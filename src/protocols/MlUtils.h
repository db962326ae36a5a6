#pragma once
// Small text helpers of the message layer. Positions are 1-based where the message
// rules count them that way (0 meaning "not found"); everything is byte-wise and only
// ASCII letters are folded.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/KXText.h"

namespace ml {

// Membership of the bytes of a character set; build the sets of hot searches once.
class CharSet {
 public:
  constexpr explicit CharSet(std::string_view set) {
    for (char ch : set) {
      unsigned char c = static_cast<unsigned char>(ch);
      bits_[c >> 6] |= uint64_t{1} << (c & 63);
    }
  }
  constexpr bool Has(unsigned char c) const { return (bits_[c >> 6] >> (c & 63)) & 1; }
  constexpr bool Empty() const { return (bits_[0] | bits_[1] | bits_[2] | bits_[3]) == 0; }

 private:
  uint64_t bits_[4] = {0, 0, 0, 0};
};

inline size_t FindFirstOf(const CharSet& set, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i)
    if (set.Has(static_cast<unsigned char>(text[i]))) return i + 1;
  return 0;
}

inline size_t FindFirstNotOf(const CharSet& set, std::string_view text) {
  if (set.Empty()) return 1;
  for (size_t i = 0; i < text.size(); ++i)
    if (!set.Has(static_cast<unsigned char>(text[i]))) return i + 1;
  return 0;
}

// Smallest 1-based position in `text` of any character of `set`; 0 when none occurs.
size_t FindFirstOf(std::string_view set, std::string_view text);

// 1 when `set` is empty; 0 when `text` is empty; otherwise the first 1-based position
// whose character is not in `set`, 0 when every character is.
size_t FindFirstNotOf(std::string_view set, std::string_view text);

// Trimming (of blanks and control characters, or of a given set) and ASCII case folding
// are the platform's (platform/KXText.h).
using kx::Trim;
using kx::TrimAllOf;
using kx::TrimLeft;
using kx::TrimRight;

inline char UpChar(char c) { return kx::UpperAscii(c); }
inline char LowChar(char c) { return kx::LowerAscii(c); }
inline std::string UpperCase(std::string_view text) { return kx::UpperAscii(text); }
inline std::string LowerCase(std::string_view text) { return kx::LowerAscii(text); }

// Two bytes that are the same letter in either case, or the same byte.
inline bool SameCharText(char a, char b) { return kx::LowerAscii(a) == kx::LowerAscii(b); }

inline bool SameText(std::string_view a, std::string_view b) { return kx::SameTextAscii(a, b); }

// Ignoring case.
inline bool StartsText(std::string_view prefix, std::string_view text) {
  return text.size() >= prefix.size() && SameText(prefix, text.substr(0, prefix.size()));
}

// Position (0-based) of `needle` in `haystack` ignoring case, npos when absent.
inline size_t FindText(std::string_view needle, std::string_view haystack) {
  if (needle.empty()) return 0;
  if (needle.size() > haystack.size()) return std::string_view::npos;
  const char first = needle[0];
  for (size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (!SameCharText(haystack[i], first)) continue;
    if (SameText(needle.substr(1), haystack.substr(i + 1, needle.size() - 1))) return i;
  }
  return std::string_view::npos;
}

// A whole decimal number: leading blanks allowed, an optional sign, at least one digit
// and nothing after the digits. Out-of-range values are not numbers.
std::optional<int64_t> ParseInt(std::string_view text);
inline int64_t StrToIntDef(std::string_view text, int64_t fallback) { return ParseInt(text).value_or(fallback); }

// Removes and returns the text before the first `delimiter`, leaving what follows it in
// `text`; without the delimiter the whole text is returned and `text` becomes empty.
std::string_view Fetch(std::string_view& text, char delimiter);

}  // namespace ml
