/*
 * Searches bytes against a set, parses whole decimal numbers and cuts text at a delimiter, without
 * copying the text itself.
 */
#include "protocols/MlUtils.h"

#include <limits>

namespace ml {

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
    // Checked after each digit, so value cannot overflow. One past the limit is still let through
    // for the sign: -2147483648 passes, 2147483648 fails below.
    if (value > limit + 1) return std::nullopt;
  }
  if (!negative && value > limit) return std::nullopt;
  return negative ? -value : value;
}

std::string_view Fetch(std::string_view& text, char delimiter) {
  // "a=b=c" cut at '=' returns "a" and leaves "b=c"; both are views into the caller's buffer.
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
