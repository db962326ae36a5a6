/*
 * Keeps header lines as plain strings and looks values up by the text before a line's first colon.
 * Reading joins a line with the continuation lines after it; writing goes the other way, through
 * FoldLine and FoldWrapText, and puts the pieces back as separate lines. The list has no index by
 * name, so each lookup scans from the top and the first matching line wins. IndexesOfNames serves
 * callers that need several names and scans once for names of ordinary length.
 */
#include "protocols/MlHeaderList.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "protocols/MlUtils.h"

using namespace ml;

namespace {
bool IsContinuation(const std::string& line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }
}  // namespace

void TMlHeaderList::Insert(size_t index, std::string line) {
  // An index past the end appends instead of failing.
  if (index > lines_.size()) index = lines_.size();
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(index), std::move(line));
}

void TMlHeaderList::Delete(size_t index) {
  if (index < lines_.size()) lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(index));
}

std::string TMlHeaderList::Text() const {
  std::string out;
  size_t size = 0;
  for (const auto& l : lines_) size += l.size() + 2;
  out.reserve(size);
  for (const auto& l : lines_) out.append(l).append("\r\n");
  return out;
}

// A line's name is the text before its first colon (none: the empty name), compared
// ignoring case and never trimmed.
// (A name holding a colon matches no line; callers check that once per lookup.)
bool TMlHeaderList::LineHasName(const std::string& line, std::string_view name) const {
  // The empty name matches a line that is empty, starts with a colon or has no colon at all.
  if (name.empty()) return line.empty() || line[0] == ':' || line.find(':') == std::string::npos;
  // The colon must stand right behind the name, so "To" matches "To: x" but neither "Topic: x" nor
  // "To : x".
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  // A cheap test that turns most lines away before the full comparison. It also holds for
  // case-sensitive lookups, as equal letters have equal upper-case forms.
  if (UpChar(line[0]) != UpChar(name[0])) return false;
  std::string_view head(line.data(), name.size());
  return CaseSensitive ? head == name : SameText(head, name);
}

int TMlHeaderList::IndexOfName(std::string_view name) const {
  if (name.find(':') != std::string_view::npos) return -1;
  for (size_t i = 0; i < lines_.size(); ++i)
    if (LineHasName(lines_[i], name)) return static_cast<int>(i);
  return -1;
}

void TMlHeaderList::IndexesOfNames(const std::string_view* names, size_t count, int* indexes) const {
  // A line can only carry a name as long as the text before its first colon, so the names
  // are sorted by length once and each line is compared with those of its length alone.
  // The colon is looked for no further than the longest name reaches.
  constexpr size_t kMaxNames = 64;
  constexpr size_t kMaxLength = 64;
  // Each name gets one bit of a 64-bit mask, so longer requests fall back to one scan per name.
  if (count > kMaxNames) {
    for (size_t k = 0; k < count; ++k) indexes[k] = IndexOfName(names[k]);
    return;
  }
  uint64_t byLength[kMaxLength + 1] = {};
  uint64_t pending = 0;
  size_t longest = 0;
  for (size_t k = 0; k < count; ++k) {
    indexes[k] = -1;
    const std::string_view name = names[k];
    // A name with a colon keeps its -1, and the empty name is left to the last loop, because lines
    // without a colon are skipped in the main one.
    if (name.empty() || name.find(':') != std::string_view::npos) continue;
    if (name.size() > kMaxLength) {
      indexes[k] = IndexOfName(name);
      continue;
    }
    // byLength[n] has bit k set when names[k] is n characters long; `pending` holds the names
    // still without a line.
    byLength[name.size()] |= uint64_t{1} << k;
    pending |= uint64_t{1} << k;
    if (name.size() > longest) longest = name.size();
  }
  for (size_t i = 0; i < lines_.size() && pending != 0; ++i) {
    const std::string& line = lines_[i];
    // A name of 7 characters needs its colon at offset 7, so 8 bytes are enough to look at.
    const size_t reach = std::min(line.size(), longest + 1);
    const void* colonAt = reach == 0 ? nullptr : std::memchr(line.data(), ':', reach);
    if (!colonAt) continue;
    const size_t colon = static_cast<size_t>(static_cast<const char*>(colonAt) - line.data());
    // `colon` is at most `longest`, which is at most kMaxLength, so the array index stays in
    // range. Each round clears the lowest set bit: binary 1100 becomes 1000.
    for (uint64_t candidates = byLength[colon] & pending; candidates != 0; candidates &= candidates - 1) {
      const size_t k = static_cast<size_t>(std::countr_zero(candidates));
      if (LineHasName(line, names[k])) {
        indexes[k] = static_cast<int>(i);
        // Dropping the name here makes the first line win, and the outer loop stops once no name
        // is left.
        pending &= ~(uint64_t{1} << k);
      }
    }
  }
  for (size_t k = 0; k < count; ++k)
    if (names[k].empty()) indexes[k] = IndexOfName(names[k]);
}

std::string TMlHeaderList::GetNameFromLine(size_t index) const {
  if (index >= lines_.size()) return {};
  const std::string& line = lines_[index];
  size_t colon = line.find(':');
  return colon == std::string::npos ? std::string() : UpperCase(std::string_view(line).substr(0, colon));
}

std::string TMlHeaderList::GetValueFromLine(size_t index) const {
  std::string value;
  GetValueFromLine(index, value);
  return value;
}

void TMlHeaderList::GetValueFromLine(size_t index, std::string& value) const {
  if (index >= lines_.size()) {
    value.clear();
    return;
  }
  const std::string& line = lines_[index];
  size_t colon = line.find(':');
  // A line without a colon counts as value from its start.
  std::string_view first = Trim(colon == std::string::npos ? std::string_view(line) : std::string_view(line).substr(colon + 1));
  value.assign(first);
  if (!UnfoldLines) return;
  // Joining trims the value so far and each continuation, with one blank between them;
  // that is the trimmed pieces that are not empty, joined by single blanks.
  for (size_t i = index + 1; i < lines_.size() && IsContinuation(lines_[i]); ++i) {
    std::string_view piece = Trim(lines_[i]);
    // Skipping blank continuations avoids double blanks: "Subject: a", " " and "\tb" give "a b".
    if (piece.empty()) continue;
    if (!value.empty()) value += ' ';
    value.append(piece);
  }
}

std::string TMlHeaderList::Values(std::string_view name) const {
  int index = IndexOfName(name);
  return index < 0 ? std::string() : GetValueFromLine(static_cast<size_t>(index));
}

void TMlHeaderList::Extract(std::string_view name, std::vector<std::string>* destination) const {
  if (!destination || name.find(':') != std::string_view::npos) return;
  for (size_t i = 0; i < lines_.size(); ++i)
    if (LineHasName(lines_[i], name)) destination->push_back(GetValueFromLine(i));
}

void TMlHeaderList::SetValues(std::string_view name, std::string_view value) {
  int found = IndexOfName(name);
  if (!value.empty()) {
    size_t index;
    if (found < 0) {
      lines_.emplace_back();
      index = lines_.size() - 1;
    } else {
      index = static_cast<size_t>(found);
    }
    std::string line(name);
    line.append(NameValueSeparator).append(value);
    if (FoldLines) {
      // The old continuation lines go first; otherwise they would follow the new value and be read
      // as part of it.
      DeleteFoldedLines(index);
      FoldAndInsert(line, index);
    } else {
      lines_[index] = std::move(line);
    }
  } else if (found >= 0) {
    if (FoldLines) DeleteFoldedLines(static_cast<size_t>(found));
    Delete(static_cast<size_t>(found));
  }
}

void TMlHeaderList::DeleteFoldedLines(size_t index) {
  size_t end = index + 1;
  while (end < lines_.size() && IsContinuation(lines_[end])) ++end;
  if (end > index + 1)
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(index + 1), lines_.begin() + static_cast<std::ptrdiff_t>(end));
}

void TMlHeaderList::FoldAndInsert(std::string_view text, size_t index) {
  std::vector<std::string> folded = FoldLine(text);
  if (folded.empty()) folded.emplace_back();
  if (index >= lines_.size()) return;
  // The last piece replaces the old line and the others are inserted before it, so three pieces
  // end up at index, index + 1 and index + 2 in their order.
  lines_[index] = std::move(folded.back());
  folded.pop_back();
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(index), std::make_move_iterator(folded.begin()),
                std::make_move_iterator(folded.end()));
}

std::vector<std::string> TMlHeaderList::FoldLine(std::string_view text) const {
  // The break string ends in a blank. After the split at CR LF that blank opens the next piece,
  // which is what IsContinuation looks for.
  std::string wrapped = FoldWrapText(text, "\r\n ", "\t ,", FoldLength);
  std::vector<std::string> pieces;
  std::string_view rest = wrapped;
  for (;;) {
    size_t p = rest.find("\r\n");
    std::string_view piece = p == std::string_view::npos ? rest : rest.substr(0, p);
    // Breaks fall behind a blank, TAB or comma, so a blank or TAB would otherwise stay at the
    // line's end.
    pieces.emplace_back(TrimRight(piece));
    if (p == std::string_view::npos) break;
    rest = rest.substr(p + 2);
  }
  return pieces;
}

std::string FoldWrapText(std::string_view text, std::string_view breakString, std::string_view breakChars,
                         int maxColumn) {
  // Positions are 0-based here; `s` is the start of the current line, `b` the last break
  // position seen (npos: none).
  constexpr size_t none = std::string_view::npos;
  std::string result;
  result.reserve(text.size() + text.size() / 16 + 8);
  const size_t n = text.size();
  size_t p = 0, s = 0, b = none;
  long column = 1;
  char quote = 0;
  bool existingBreak = false;
  auto isBreakChar = [&](char c) { return breakChars.find(c) != std::string_view::npos; };
  while (p < n) {
    const char x = text[p];
    // No byte of our (UTF-8) code page is a double-byte lead byte, so no pair is skipped.
    if (x == '\r' && quote == 0) {
      // A break already in the text is kept: `p` and `b` move to its last character, and the line
      // is ended below whatever its length.
      existingBreak = StartsText(breakString, text.substr(p));
      if (existingBreak) {
        p += breakString.size() - 1;
        b = p;
      }
    } else if (isBreakChar(x) && quote == 0) {
      b = p;
    } else if (x == '"') {
      quote = quote == 0 ? x : 0;
    }
    ++p;
    ++column;
    // `column` is one more than the characters taken. With "aaa bbb" and maxColumn 5, five
    // characters give column 6, the break is at offset 3, and the result is "aaa " + breakString +
    // "bbb".
    if (quote == 0 && (existingBreak || (column > maxColumn && b != none && b > s))) {
      // The characters behind the break already belong to the new line; in that example 5 - 3 = 2,
      // one character taken.
      column = static_cast<long>(p - b);
      result.append(text.substr(s, b - s + 1));
      if (x != '"') {
        while (p < n && (isBreakChar(text[p]) || text[p] == '\r' || text[p] == '\n')) ++p;
      }
      if (!existingBreak && p < n) result.append(breakString);
      // The next line starts right behind the break, so characters that `p` skipped above are
      // still copied, only no longer considered as break places.
      s = b + 1;
      existingBreak = false;
    }
  }
  if (s < n) result.append(text.substr(s));
  return result;
}
