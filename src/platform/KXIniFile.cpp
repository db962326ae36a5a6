/*
 * Holds an INI text in memory as sections of key and value pairs in file order, and looks up,
 * edits and rewrites them. The constructor and SetText parse into sections_; the typed readers
 * parse what ReadString finds, and the typed writers end in WriteString, which refuses names and
 * values that would break the line format. Changes stay in memory until UpdateFile writes Text()
 * over the file. Comments and lines the parser skips are not kept, so a rewrite drops them.
 */
#include "platform/KXIniFile.h"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cstdio>
#include <cstdlib>

#include "platform/KXCharset.h"
#include "platform/KXFileUtil.h"
#include "platform/KXText.h"

namespace {

// Keeps every well-formed UTF-8 sequence and puts U+FFFD for each byte that starts none.
std::string ReplaceBadUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    size_t length = kx::Utf8SequenceLength(text, pos);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a good sequence right after a broken one is still recognised.
      ++pos;
    } else {
      out.append(text.substr(pos, length));
      pos += length;
    }
  }
  return out;
}

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

// An empty name or a missing file gives an object without sections; a file that exists but cannot
// be read throws EOSError.
TKXIniFile::TKXIniFile(std::string fileName) : fileName_(std::move(fileName)) {
  if (!fileName_.empty() && kx::FileExists(fileName_)) SetText(kx::ReadWholeFile(fileName_));
}

// Names are kept trimmed, as the file's lines are read; callers' names are trimmed alike.
const TKXIniFile::Section* TKXIniFile::Find(std::string_view section) const {
  section = kx::TrimBlanks(section);
  for (const auto& s : sections_)
    if (kx::SameTextAscii(s.name, section)) return &s;
  return nullptr;
}

// The result points at the stored section itself, so edits through it change this object. It is
// null when no name matches, ignoring ASCII case.
TKXIniFile::Section* TKXIniFile::Find(std::string_view section) {
  section = kx::TrimBlanks(section);
  for (auto& s : sections_)
    if (kx::SameTextAscii(s.name, section)) return &s;
  return nullptr;
}

// The default stands in for a missing section or key only; a key stored with nothing after the "="
// returns an empty string.
std::string TKXIniFile::ReadString(std::string_view section, std::string_view key, std::string_view defaultValue) const {
  key = kx::TrimBlanks(key);
  if (const Section* s = Find(section))
    for (const auto& e : s->entries)
      if (kx::SameTextAscii(e.key, key)) return e.value;
  return std::string(defaultValue);
}

std::int32_t TKXIniFile::ReadInteger(std::string_view section, std::string_view key, std::int32_t defaultValue) const {
  // With "" as the default, a missing key and an empty value look the same, and both give
  // defaultValue.
  std::string text = ReadString(section, key, "");
  std::string_view t = kx::TrimBlanks(text);
  if (t.empty()) return defaultValue;
  bool negative = false;
  // The sign is taken off first because it stands before a hexadecimal prefix, as in "-$10" for
  // -16, and because from_chars does not accept "+".
  if (t[0] == '-' || t[0] == '+') {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  // The prefix needs a digit after it: a bare "0x" stays decimal, parsing stops at the "x", and
  // the default is returned.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.remove_prefix(2);
  } else if (!t.empty() && t[0] == '$') {
    base = 16;
    t.remove_prefix(1);
  }
  if (t.empty()) return defaultValue;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(t.data(), t.data() + t.size(), value, base);
  // The whole text must be a number, so "12abc" gives the default, as does one too large for 64
  // bits.
  if (error != std::errc() || end != t.data() + t.size()) return defaultValue;
  if (negative) value = -value;
  // Hexadecimal texts name bit patterns, so 0xFFFFFFFF reads as -1.
  if (base == 16 && value >= 0 && value <= 0xFFFFFFFFLL) return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
  // Decimal, negative and longer hexadecimal values get here. 3000000000 is out of range and gives
  // the default, while the same bits written 0xB2D05E00 have already returned -1294967296.
  if (value < INT32_MIN || value > INT32_MAX) return defaultValue;
  return static_cast<std::int32_t>(value);
}

bool TKXIniFile::ReadBool(std::string_view section, std::string_view key, bool defaultValue) const {
  // Stands for "no usable number", so words such as "true" give the default, and so does a stored
  // -2147483648.
  constexpr std::int32_t kUnset = INT32_MIN;
  std::int32_t value = ReadInteger(section, key, kUnset);
  if (value == kUnset) return defaultValue;
  return value != 0;
}

double TKXIniFile::ReadFloat(std::string_view section, std::string_view key, double defaultValue) const {
  // The trimmed view points into the temporary that ReadString returns, so it is copied before
  // that temporary goes away.
  std::string text(kx::TrimBlanks(ReadString(section, key, "")));
  if (text.empty()) return defaultValue;
  // A decimal comma is accepted, "1,5" being 1.5. A text with both signs, such as "1.234,5", ends
  // up with two points and gives the default.
  for (char& c : text)
    if (c == ',') c = '.';
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return defaultValue;
  return value;
}

void TKXIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  // A "]" would end the header early: "a]b" would be read back as "a". All the checks come before
  // the first change, so a refused write leaves the data as it was.
  if (HasLineBreak(section) || section.find(']') != std::string_view::npos)
    throw EIniFileException("Invalid section name \"" + std::string(section) + "\"");
  std::string_view trimmedKey = kx::TrimBlanks(key);
  // These are the keys SetText would not return: an "=" would split the key early, a leading "["
  // would look like a header and a leading ";" like a comment.
  if (trimmedKey.empty() || HasLineBreak(key) || key.find('=') != std::string_view::npos || trimmedKey[0] == '[' ||
      trimmedKey[0] == ';')
    throw EIniFileException("Invalid key name \"" + std::string(key) + "\"");
  if (HasLineBreak(value)) throw EIniFileException("A value cannot span lines (key \"" + std::string(key) + "\")");
  Section* s = Find(section);
  if (!s) {
    sections_.push_back(Section{std::string(kx::TrimBlanks(section)), {}});
    s = &sections_.back();
  }
  for (auto& e : s->entries)
    if (kx::SameTextAscii(e.key, trimmedKey)) {
      // Overwriting in place keeps the entry's position and the key's first spelling, and leaves
      // one entry for each key in a section.
      e.value = std::string(kx::TrimBlanks(value));
      return;
    }
  s->entries.push_back(Entry{std::string(trimmedKey), std::string(kx::TrimBlanks(value))});
}

void TKXIniFile::WriteInteger(std::string_view section, std::string_view key, std::int32_t value) {
  WriteString(section, key, std::to_string(value));
}

void TKXIniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

void TKXIniFile::WriteFloat(std::string_view section, std::string_view key, double value) {
  char buffer[64];
  // Writes the shortest text that reads back as the same double, with a point whatever the locale,
  // so ReadFloat gets the exact value.
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (error != std::errc()) throw EIniFileException("Cannot write number");
  // to_chars adds no terminating zero, so the length comes from end.
  WriteString(section, key, std::string_view(buffer, static_cast<size_t>(end - buffer)));
}

bool TKXIniFile::SectionExists(std::string_view section) const { return Find(section) != nullptr; }

// Unlike a ReadString call with an empty default, this tells a key with an empty value from a
// missing one.
bool TKXIniFile::ValueExists(std::string_view section, std::string_view key) const {
  key = kx::TrimBlanks(key);
  if (const Section* s = Find(section))
    for (const auto& e : s->entries)
      if (kx::SameTextAscii(e.key, key)) return true;
  return false;
}

std::vector<std::string> TKXIniFile::ReadSections() const {
  std::vector<std::string> names;
  for (const auto& s : sections_) names.push_back(s.name);
  return names;
}

std::vector<std::string> TKXIniFile::ReadSection(std::string_view section) const {
  std::vector<std::string> keys;
  if (const Section* s = Find(section))
    for (const auto& e : s->entries) keys.push_back(e.key);
  return keys;
}

std::vector<std::pair<std::string, std::string>> TKXIniFile::ReadSectionValues(std::string_view section) const {
  std::vector<std::pair<std::string, std::string>> values;
  if (const Section* s = Find(section))
    for (const auto& e : s->entries) values.emplace_back(e.key, e.value);
  return values;
}

void TKXIniFile::DeleteKey(std::string_view section, std::string_view key) {
  key = kx::TrimBlanks(key);
  if (Section* s = Find(section))
    for (auto it = s->entries.begin(); it != s->entries.end(); ++it)
      if (kx::SameTextAscii(it->key, key)) {
        s->entries.erase(it);
        // Returning at once avoids using the erased iterator, and one removal is enough because
        // neither SetText nor WriteString adds a second equal key.
        return;
      }
}

void TKXIniFile::EraseSection(std::string_view section) {
  section = kx::TrimBlanks(section);
  for (auto it = sections_.begin(); it != sections_.end(); ++it)
    if (kx::SameTextAscii(it->name, section)) {
      sections_.erase(it);
      return;
    }
}

void TKXIniFile::Clear() { sections_.clear(); }

// Writes sections and keys in stored order with plain line feeds and an empty line after each
// section, the form SetText reads back.
std::string TKXIniFile::Text() const {
  std::string out;
  for (const auto& s : sections_) {
    out += '[';
    out += s.name;
    out += "]\n";
    for (const auto& e : s.entries) {
      out += e.key;
      out += '=';
      out += e.value;
      out += '\n';
    }
    out += '\n';
  }
  return out;
}

void TKXIniFile::UpdateFile() const { kx::WriteFileAtomic(fileName_, Text(), 0600); }

void TKXIniFile::SetText(std::string_view raw) {
  sections_.clear();
  // raw may be pointed at this string below, so it has to live until parsing ends.
  std::string converted;
  if (raw.size() >= 3 && raw.substr(0, 3) == "\xEF\xBB\xBF") {
    // Marked as UTF-8: stray bad bytes become replacement characters.
    raw.remove_prefix(3);
    if (!kx::IsValidUtf8(raw)) {
      converted = ReplaceBadUtf8(raw);
      raw = converted;
    }
  } else if (!kx::IsValidUtf8(raw)) {
    // Without the mark, a single invalid byte makes the whole text count as Windows-1252: a lone
    // 0xE9 is then read as "é".
    converted = kx::ToUtf8(raw, "WINDOWS-1252");
    raw = converted;
  }
  Section* current = nullptr;
  size_t start = 0;
  while (start < raw.size()) {
    // Either character ends a line, so CR LF yields an extra empty line, which is skipped below.
    size_t end = raw.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view line = kx::TrimBlanks(raw.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      if (close == std::string_view::npos) {
        current = nullptr;  // a broken header: its keys belong nowhere
        continue;
      }
      // Anything after the "]" is ignored, so "[ Main ] x" names the section "Main".
      std::string_view name = kx::TrimBlanks(line.substr(1, close - 1));
      // A repeated header continues the earlier section, so the entries of both are merged.
      current = Find(name);
      if (!current) {
        sections_.push_back(Section{std::string(name), {}});
        current = &sections_.back();
      }
      continue;
    }
    // Lines before the first header, or after a broken one, have no section and are dropped.
    if (!current) continue;
    // Only the first "=" separates, so "a=b=c" gives key "a" and value "b=c".
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = kx::TrimBlanks(line.substr(0, eq));
    if (key.empty()) continue;
    std::string_view value = kx::TrimBlanks(line.substr(eq + 1));
    bool found = false;
    // The first of two equal keys counts, as readers of such files have always seen it.
    for (auto& e : current->entries)
      if (kx::SameTextAscii(e.key, key)) found = true;
    if (!found) current->entries.push_back(Entry{std::string(key), std::string(value)});
  }
}
