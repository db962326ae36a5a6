#include "protocols/MlUtils.h"

#include <limits>

namespace ml {

size_t FindFirstOf(const CharSet& set, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i)
    if (set.Has(static_cast<unsigned char>(text[i]))) return i + 1;
  return 0;
}

size_t FindFirstNotOf(const CharSet& set, std::string_view text) {
  if (set.Empty()) return 1;
  for (size_t i = 0; i < text.size(); ++i)
    if (!set.Has(static_cast<unsigned char>(text[i]))) return i + 1;
  return 0;
}

size_t FindFirstOf(std::string_view set, std::string_view text) {
  if (set.size() == 1) {
    size_t p = text.find(set[0]);
    return p == std::string_view::npos ? 0 : p + 1;
  }
  return FindFirstOf(CharSet(set), text);
}

size_t FindFirstNotOf(std::string_view set, std::string_view text) {
  if (set.empty()) return 1;
  if (text.empty()) return 0;
  return FindFirstNotOf(CharSet(set), text);
}

std::string_view TrimAllOf(std::string_view chars, std::string_view text) {
  size_t b = text.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  size_t e = text.find_last_not_of(chars);
  return text.substr(b, e - b + 1);
}

static bool IsSpaceOrControl(char c) { return static_cast<unsigned char>(c) <= ' '; }

std::string_view TrimLeft(std::string_view text) {
  size_t b = 0;
  while (b < text.size() && IsSpaceOrControl(text[b])) ++b;
  return text.substr(b);
}

std::string_view TrimRight(std::string_view text) {
  size_t e = text.size();
  while (e > 0 && IsSpaceOrControl(text[e - 1])) --e;
  return text.substr(0, e);
}

std::string_view Trim(std::string_view text) { return TrimRight(TrimLeft(text)); }

std::string UpperCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = UpChar(c);
  return out;
}

std::string LowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowChar(c);
  return out;
}

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (UpChar(a[i]) != UpChar(b[i])) return false;
  return true;
}

bool StartsText(std::string_view prefix, std::string_view text) {
  return text.size() >= prefix.size() && SameText(prefix, text.substr(0, prefix.size()));
}

size_t FindText(std::string_view needle, std::string_view haystack) {
  if (needle.empty()) return 0;
  if (needle.size() > haystack.size()) return std::string_view::npos;
  const char first = UpChar(needle[0]);
  for (size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (UpChar(haystack[i]) != first) continue;
    if (SameText(needle, haystack.substr(i, needle.size()))) return i;
  }
  return std::string_view::npos;
}

std::optional<int64_t> ParseInt(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size()) return std::nullopt;
  int64_t value = 0;
  constexpr int64_t limit = std::numeric_limits<int32_t>::max();
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > limit + 1) return std::nullopt;
  }
  if (!negative && value > limit) return std::nullopt;
  return negative ? -value : value;
}

std::string_view Fetch(std::string_view& text, char delimiter) {
  size_t p = text.find(delimiter);
  std::string_view head;
  if (p == std::string_view::npos) {
    head = text;
    text = {};
  } else {
    head = text.substr(0, p);
    text = text.substr(p + 1);
  }
  return head;
}

}  // namespace ml
