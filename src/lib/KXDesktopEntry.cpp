/*
 * Parse cuts the text into groups of keys in file order and leaves the values raw; escapes are
 * resolved only when String or List reads a key through Find. An Exec value has two layers: String
 * removes the string escapes, then SplitDesktopExec applies the quoting rules. Writing goes the
 * other way round, JoinDesktopExec first and EscapeDesktopString after it.
 */
#include "lib/KXDesktopEntry.h"

#include "platform/KXFileUtil.h"
#include "platform/KXText.h"

namespace {

// Blanks and tabs around a line or an item go; a line's carriage return goes with them.
std::string_view TrimEntry(std::string_view s) { return kx::TrimRightAllOf(" \t\r", kx::TrimLeftAllOf(" \t", s)); }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The string escapes; inside a list item "\;" stands for a semicolon as well.
std::string Unescape(std::string_view raw, bool listItem) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (c != '\\' || i + 1 == raw.size()) {
      out += c;
      continue;
    }
    char next = raw[++i];
    switch (next) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      case ';':
        if (listItem) {
          out += ';';
          break;
        }
        [[fallthrough]];
      default:
        // Not a string escape: keep it for the next reader (the Exec quoting rules).
        out += '\\';
        out += next;
    }
  }
  return out;
}

}  // namespace

TKXDesktopEntry TKXDesktopEntry::Parse(std::string_view text) {
  TKXDesktopEntry entry;
  size_t pos = 0;
  // When no newline is left, `end` becomes the text's size and `pos` one more, which ends the
  // loop. Text that ends in a newline gives a last empty line, skipped below.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view trimmed = TrimEntry(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    if (trimmed.front() == '[') {
      // Front and back differ here, so there are at least two characters and size() - 2 cannot
      // wrap.
      if (trimmed.back() == ']') entry.groups_.push_back({std::string(trimmed.substr(1, trimmed.size() - 2)), {}});
      continue;
    }
    size_t equals = line.find('=');
    // A key before the first group header has no group to go into and is skipped.
    if (equals == std::string_view::npos || entry.groups_.empty()) continue;
    std::string_view name = TrimEntry(line.substr(0, equals));
    // Only blanks before the value go; those after it are part of the value.
    std::string_view value = line.substr(equals + 1);
    while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
    if (name.empty()) continue;
    entry.groups_.back().keys.push_back({std::string(name), std::string(value)});
  }
  return entry;
}

TKXDesktopEntry TKXDesktopEntry::Load(const std::string& path) {
  try {
    return Parse(kx::ReadWholeFile(path));
  } catch (const std::exception&) {
    return {};
  }
}

bool TKXDesktopEntry::HasGroup(std::string_view group) const {
  for (const auto& g : groups_)
    if (g.name == group) return true;
  return false;
}

// A key that appears twice counts with its first value, as in the desktop's own readers.
const TKXDesktopEntry::Key* TKXDesktopEntry::Find(std::string_view key, std::string_view group) const {
  for (const auto& g : groups_) {
    // Parse stores a repeated header as a second group, so the search goes on through later groups
    // of the same name when the first lacks the key.
    if (g.name != group) continue;
    for (const auto& k : g.keys)
      if (k.name == key) return &k;
  }
  return nullptr;
}

bool TKXDesktopEntry::HasKey(std::string_view key, std::string_view group) const { return Find(key, group); }

std::string TKXDesktopEntry::String(std::string_view key, std::string_view group) const {
  const Key* k = Find(key, group);
  return k ? Unescape(k->raw, false) : std::string();
}

std::vector<std::string> TKXDesktopEntry::List(std::string_view key, std::string_view group) const {
  std::vector<std::string> items;
  const Key* k = Find(key, group);
  if (!k) return items;
  std::string_view raw = k->raw;
  size_t start = 0;
  // The pass at raw.size() closes the last item, so a list needs no final semicolon: "a\;b;c"
  // gives "a;b" and "c".
  for (size_t i = 0; i <= raw.size(); ++i) {
    if (i < raw.size() && raw[i] == '\\') {
      ++i;
      continue;
    }
    if (i == raw.size() || raw[i] == ';') {
      std::string item = Unescape(raw.substr(start, std::min(i, raw.size()) - start), true);
      if (!TrimEntry(item).empty()) items.push_back(std::string(TrimEntry(item)));
      start = i + 1;
    }
  }
  return items;
}

bool TKXDesktopEntry::Bool(std::string_view key, std::string_view group) const {
  // A missing key reads as "" and so gives false; the comparison is exact, so "True" is false too.
  std::string value = String(key, group);
  return value == "true" || value == "1";
}

namespace kx {

std::string UnescapeDesktopString(std::string_view raw) { return Unescape(raw, false); }

std::string EscapeDesktopString(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case ' ':
        // A leading blank would be taken for the space after "=".
        out += i == 0 ? "\\s" : " ";
        break;
      default: out += c;
    }
  }
  return out;
}

std::vector<std::string> SplitDesktopExec(std::string_view exec) {
  std::vector<std::string> args;
  std::string current;
  bool hasContent = false;  // literal text or quotes seen; field codes alone do not count
  bool inArgument = false;
  auto finish = [&] {
    // Empty quotes set hasContent, a field code does not: `a "" %u` gives "a" and an empty
    // argument, and the "%u" disappears.
    if (inArgument && hasContent) args.push_back(current);
    current.clear();
    hasContent = false;
    inArgument = false;
  };
  // A "%" sequence: "%%" is a percent sign; a field code (or any other letter) is dropped.
  auto percent = [&](size_t& i) {
    if (i + 1 < exec.size() && exec[i + 1] == '%') {
      current += '%';
      hasContent = true;
    }
    // Moves onto the second character of the pair, and the calling loop's own step then passes it.
    if (i + 1 < exec.size()) ++i;
  };
  for (size_t i = 0; i < exec.size(); ++i) {
    char c = exec[i];
    if (IsBlank(c) || c == '\n' || c == '\r') {
      finish();
      continue;
    }
    inArgument = true;
    if (c == '"') {
      hasContent = true;
      // Quoted text joins the argument already begun, so `a"b c"d` is the single argument "ab cd".
      // Without a closing quote it runs to the end of the text.
      for (++i; i < exec.size() && exec[i] != '"'; ++i) {
        char q = exec[i];
        if (q == '\\' && i + 1 < exec.size()) {
          char next = exec[i + 1];
          // Inside quotes a backslash escapes only these four; before any other character it stays
          // as text.
          if (next == '"' || next == '`' || next == '$' || next == '\\') {
            current += next;
            ++i;
            continue;
          }
        }
        if (q == '%') {
          percent(i);
          continue;
        }
        current += q;
      }
      continue;
    }
    if (c == '%') {
      percent(i);
      continue;
    }
    if (c == '\\' && i + 1 < exec.size()) c = exec[++i];
    current += c;
    hasContent = true;
  }
  finish();
  return args;
}

std::string JoinDesktopExec(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& arg : argv) {
    if (!out.empty()) out += ' ';
    // Quoting every argument keeps blanks inside it and lets an empty one survive as `""`. The
    // argument `50% "x"` is written `"50%% \"x\""`, which SplitDesktopExec turns back.
    out += '"';
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
      if (c == '%') out += '%';
      out += c;
    }
    out += '"';
  }
  return out;
}

}  // namespace kx
