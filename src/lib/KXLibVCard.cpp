#include "lib/KXLibVCard.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <optional>

#include "platform/KXCharset.h"
#include "platform/KXText.h"
#include "protocols/MlUtils.h"

namespace {

// The physical lines of the text, without their CR LF, LF or lone CR.
std::vector<std::string_view> PhysicalLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// The part of a content line before its value (name and parameters), quotes respected.
size_t ValueColon(std::string_view line) {
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    else if (line[i] == ':' && !quoted) return i;
  }
  return std::string_view::npos;
}

// Name and parameters of a property are short; a line whose colon does not come within
// this many bytes is no quoted-printable property (and is not searched again and again
// while its folded lines are joined).
constexpr size_t kMaxHeader = 4096;

// Whether the line's parameters say quoted-printable: true or false once its colon has
// been seen, empty while it may still come.
std::optional<bool> QuotedPrintableHeader(std::string_view line) {
  const size_t colon = ValueColon(line.substr(0, kMaxHeader));
  if (colon == std::string_view::npos) {
    if (line.size() >= kMaxHeader) return false;
    return std::nullopt;
  }
  return ml::FindText("QUOTED-PRINTABLE", line.substr(0, colon)) != std::string_view::npos;
}

// Logical lines: folded lines joined (the one blank or tab that starts a continuation is
// dropped), and quoted-printable soft line breaks joined.
std::vector<std::string> LogicalLines(std::string_view text) {
  std::vector<std::string> out;
  bool softBreak = false;           // the last line was quoted-printable and ended with "="
  std::optional<bool> quoted;       // the last line's parameters say quoted-printable
  for (std::string_view line : PhysicalLines(text)) {
    if (!out.empty() && softBreak) {
      out.back().pop_back();  // the "=" of the soft break
      out.back().append(line);
    } else if (!out.empty() && !line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      out.back().append(line.substr(1));
    } else {
      if (line.empty()) {
        softBreak = false;
        continue;
      }
      out.emplace_back(line);
      quoted.reset();
    }
    if (!quoted) quoted = QuotedPrintableHeader(out.back());
    softBreak = quoted.value_or(false) && !out.back().empty() && out.back().back() == '=';
  }
  return out;
}

std::vector<std::string_view> SplitOutsideQuotes(std::string_view text, char delimiter) {
  std::vector<std::string_view> parts;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') quoted = !quoted;
    else if (text[i] == delimiter && !quoted) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(text.substr(start));
  return parts;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = kx::LowerAscii(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string DecodeQuotedPrintable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=') {
      out += text[i];
      continue;
    }
    if (i + 2 < text.size()) {
      const int hi = HexDigit(text[i + 1]), lo = HexDigit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    if (i + 1 == text.size()) break;  // a soft break left at the end
    out += '=';
  }
  return out;
}

// The escapes of 3.0 and 4.0 text values ("\\", "\,", "\;", "\n").
std::string Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char next = text[++i];
      out += (next == 'n' || next == 'N') ? '\n' : next;
    } else {
      out += text[i];
    }
  }
  return out;
}

struct ContentLine {
  std::string_view name;  // without a group prefix
  std::vector<std::string_view> params;
  std::string_view value;
};

bool SplitContentLine(std::string_view line, ContentLine& out) {
  const size_t colon = ValueColon(line);
  if (colon == std::string_view::npos) return false;
  std::vector<std::string_view> head = SplitOutsideQuotes(line.substr(0, colon), ';');
  std::string_view name = kx::TrimBlanks(head.front());
  if (const size_t dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(dot + 1);
  out.name = name;
  out.params.assign(head.begin() + 1, head.end());
  out.value = line.substr(colon + 1);
  return true;
}

std::string_view ParamValue(std::string_view param, std::string_view& key) {
  const size_t eq = param.find('=');
  if (eq == std::string_view::npos) {
    key = {};
    return kx::TrimBlanks(param);
  }
  key = kx::TrimBlanks(param.substr(0, eq));
  std::string_view value = kx::TrimBlanks(param.substr(eq + 1));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return value;
}

constexpr int kNotPreferred = INT_MAX;

// The value of a property as UTF-8 text, and (for EMAIL) how preferred it is: 1 for
// TYPE=PREF or a bare PREF, n for PREF=n, kNotPreferred otherwise.
std::string PropertyText(const ContentLine& line, int* preference) {
  bool quotedPrintable = false;
  std::string charset;
  int rank = kNotPreferred;
  for (std::string_view param : line.params) {
    std::string_view key;
    const std::string_view value = ParamValue(param, key);
    if (key.empty()) {
      // 2.1 allows the parameter value alone.
      if (kx::SameTextAscii(value, "QUOTED-PRINTABLE")) quotedPrintable = true;
      else if (kx::SameTextAscii(value, "PREF")) rank = std::min(rank, 1);
    } else if (kx::SameTextAscii(key, "ENCODING")) {
      quotedPrintable = kx::SameTextAscii(value, "QUOTED-PRINTABLE");
    } else if (kx::SameTextAscii(key, "CHARSET")) {
      charset = std::string(value);
    } else if (kx::SameTextAscii(key, "TYPE")) {
      for (std::string_view type : SplitOutsideQuotes(value, ','))
        if (kx::SameTextAscii(kx::TrimBlanks(type), "PREF")) rank = std::min(rank, 1);
    } else if (kx::SameTextAscii(key, "PREF")) {
      int n = 0;
      bool digits = !value.empty() && value.size() <= 3;
      for (char c : value) digits = digits && c >= '0' && c <= '9';
      if (digits) {
        for (char c : value) n = n * 10 + (c - '0');
        rank = std::min(rank, n);
      }
    }
  }
  if (preference) *preference = rank;
  std::string text = quotedPrintable ? DecodeQuotedPrintable(line.value) : Unescape(line.value);
  if (!charset.empty()) return kx::ToUtf8(text, charset);
  // Without a label the text should be UTF-8; old 2.1 writers used the Windows code page.
  if (!kx::IsValidUtf8(text)) return kx::ToUtf8(text, "windows-1252");
  return text;
}

// A name is shown in one line.
std::string OneLine(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < ' ') c = ' ';
  return text;
}

}  // namespace

namespace kx {

std::vector<TKXVCardContact> ParseVCards(std::string_view text) {
  std::vector<TKXVCardContact> contacts;
  int depth = 0;
  TKXVCardContact card;
  int bestRank = kNotPreferred;
  bool hasEmail = false;
  for (const std::string& raw : LogicalLines(text)) {
    ContentLine line;
    if (!SplitContentLine(raw, line)) continue;
    const std::string_view value = kx::TrimBlanks(line.value);
    if (kx::SameTextAscii(line.name, "BEGIN") && kx::SameTextAscii(value, "VCARD")) {
      if (depth++ == 0) {
        card = TKXVCardContact{};
        bestRank = kNotPreferred;
        hasEmail = false;
      }
      continue;
    }
    if (depth == 0) continue;
    if (kx::SameTextAscii(line.name, "END") && kx::SameTextAscii(value, "VCARD")) {
      if (--depth == 0) contacts.push_back(std::move(card));
      continue;
    }
    if (depth != 1) continue;
    if (kx::SameTextAscii(line.name, "EMAIL")) {
      int rank = kNotPreferred;
      std::string email = OneLine(PropertyText(line, &rank));
      // The first address, unless a later one is marked as more preferred.
      if (!hasEmail || rank < bestRank) {
        card.Email = std::move(email);
        bestRank = rank;
        hasEmail = true;
      }
    } else if (kx::SameTextAscii(line.name, "FN")) {
      card.Name = OneLine(PropertyText(line, nullptr));
    }
  }
  if (depth > 0) contacts.push_back(std::move(card));
  return contacts;
}

std::vector<std::string> ParseAddressLines(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::vector<std::string> out;
  for (std::string_view line : PhysicalLines(text)) {
    size_t b = 0, e = line.size();
    while (b < e && static_cast<unsigned char>(line[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(line[e - 1]) <= ' ') --e;
    if (b == e) continue;
    std::string address(line.substr(b, e - b));
    out.push_back(IsValidUtf8(address) ? std::move(address) : ToUtf8(address, "windows-1252"));
  }
  return out;
}

}  // namespace kx
