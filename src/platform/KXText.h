#pragma once
// Byte-wise text helpers shared by every layer: trimming, ASCII case folding and
// case-insensitive comparison, and the hex digit tables. Only ASCII letters fold; every
// other byte (UTF-8 sequences included) compares as itself.

#include <cstdint>
#include <string>
#include <string_view>

namespace kx {

inline constexpr std::string_view kHexLower = "0123456789abcdef";
inline constexpr std::string_view kHexUpper = "0123456789ABCDEF";

inline char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
inline char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string LowerAscii(std::string_view text);

// Eight bytes at once with their ASCII small letters turned into capitals, as UpperAscii
// does one (for comparing and hashing keys a word at a time).
inline uint64_t FoldAscii8(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kHigh = 0x8080808080808080u;
  const uint64_t low7 = x & ~kHigh;
  const uint64_t fromA = low7 + (0x80 - 'a') * kOnes;      // high bit: byte >= 'a'
  const uint64_t pastZ = low7 + (0x80 - 'z' - 1) * kOnes;  // high bit: byte > 'z'
  const uint64_t small = fromA & ~pastZ & ~x & kHigh;      // ... and below 0x80
  return x - (small >> 2);
}
std::string UpperAscii(std::string_view text);

// ASCII case folding, the way case-insensitive keys compare: <0, 0 or >0.
int CompareTextAscii(std::string_view a, std::string_view b);
bool SameTextAscii(std::string_view a, std::string_view b);
bool StartsTextAscii(std::string_view text, std::string_view prefix);

// Trimming of blanks and control characters (every byte at or below the blank).
inline std::string_view TrimLeft(std::string_view text) {
  size_t b = 0;
  while (b < text.size() && static_cast<unsigned char>(text[b]) <= ' ') ++b;
  return text.substr(b);
}

inline std::string_view TrimRight(std::string_view text) {
  size_t e = text.size();
  while (e > 0 && static_cast<unsigned char>(text[e - 1]) <= ' ') --e;
  return text.substr(0, e);
}

inline std::string_view Trim(std::string_view text) { return TrimRight(TrimLeft(text)); }

// `text` without its leading and trailing characters that are among `chars`.
std::string_view TrimAllOf(std::string_view chars, std::string_view text);
std::string_view TrimLeftAllOf(std::string_view chars, std::string_view text);
std::string_view TrimRightAllOf(std::string_view chars, std::string_view text);

// Only blanks and tabs go (the separators of settings, INI and list lines).
inline std::string_view TrimBlanks(std::string_view text) { return TrimAllOf(" \t", text); }

}  // namespace kx
