#include "platform/KXCharset.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <utility>

namespace kx {
namespace {

std::string NormalizeName(std::string_view name) {
  std::string out(name.size(), '\0');
  size_t n = 0;
  for (char c : name) {
    if (c == '"' || c == '\'' || c == ' ' || c == '\t') continue;
    out[n++] = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
  }
  out.resize(n);
  if (out == "UTF8") out = "UTF-8";
  if (out == "ASCII" || out == "US_ASCII") out = "US-ASCII";
  return out;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// Charsets whose bytes 0..127 are plain ASCII, so ASCII-only text needs no conversion.
bool AsciiCompatible(const std::string& name) {
  return name == "UTF-8" || name == "US-ASCII" || StartsWith(name, "ISO-8859") ||
         StartsWith(name, "ISO8859") || StartsWith(name, "WINDOWS-") || StartsWith(name, "CP125") ||
         StartsWith(name, "KOI8") || name == "GB2312" || name == "GBK" || name == "GB18030" ||
         name == "BIG5" || StartsWith(name, "EUC-");
}

bool IsAscii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

// Opening a converter loads gconv modules; keep a few per thread.
class ConverterCache {
 public:
  ~ConverterCache() {
    for (auto& e : entries_) iconv_close(e.cd);
  }
  iconv_t Get(const std::string& from, const std::string& to) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->from == from && it->to == to) {
        if (it != entries_.begin()) entries_.splice(entries_.begin(), entries_, it);
        iconv(entries_.front().cd, nullptr, nullptr, nullptr, nullptr);  // reset shift state
        return entries_.front().cd;
      }
    }
    iconv_t cd = iconv_open(to.c_str(), from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return cd;
    entries_.push_front(Entry{from, to, cd});
    if (entries_.size() > 16) {
      iconv_close(entries_.back().cd);
      entries_.pop_back();
    }
    return cd;
  }

 private:
  struct Entry {
    std::string from;
    std::string to;
    iconv_t cd;
  };
  std::list<Entry> entries_;
};

thread_local ConverterCache cache;

// The "?" that stands in for a character that cannot be converted, in the target charset.
std::string Replacement(const std::string& to) {
  if (to == "UTF-8") return "\xEF\xBF\xBD";
  if (AsciiCompatible(to)) return "?";
  iconv_t cd = cache.Get("US-ASCII", to);
  if (cd == reinterpret_cast<iconv_t>(-1)) return "?";
  char question[] = "?";
  char* in = question;
  size_t inLeft = 1;
  char buffer[16];
  char* out = buffer;
  size_t outLeft = sizeof buffer;
  if (iconv(cd, &in, &inLeft, &out, &outLeft) == static_cast<size_t>(-1)) return "?";
  iconv(cd, nullptr, nullptr, &out, &outLeft);
  return std::string(buffer, out - buffer);
}

std::string Convert(std::string_view text, const std::string& from, const std::string& to) {
  const std::string replacement = Replacement(to);
  iconv_t cd = cache.Get(from, to);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(text);
  std::string out;
  out.reserve(text.size() * 2 + 16);
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  char buffer[4096];
  for (;;) {
    char* outPtr = buffer;
    size_t outLeft = sizeof buffer;
    size_t rc = iconv(cd, inLeft ? &in : nullptr, &inLeft, &outPtr, &outLeft);
    out.append(buffer, outPtr - buffer);
    if (rc != static_cast<size_t>(-1)) {
      if (inLeft == 0) {
        // Flush any shift sequence the target needs at the end.
        outPtr = buffer;
        outLeft = sizeof buffer;
        iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
        out.append(buffer, outPtr - buffer);
        break;
      }
      continue;
    }
    if (errno == E2BIG) continue;
    if (errno == EILSEQ) {
      // A byte that the source charset does not define, or a character the target lacks.
      out += replacement;
      size_t skip = 1;
      if (from == "UTF-8") {
        size_t n = Utf8SequenceLength(std::string_view(in, inLeft), 0);
        if (n > 1) skip = n;
      }
      in += skip;
      inLeft -= skip;
      if (inLeft == 0) break;
      continue;
    }
    // EINVAL: the text ends inside a multi-byte sequence.
    out += replacement;
    break;
  }
  return out;
}

// iconv lets some ill-formed UTF-8 through unchanged (lead bytes F5..F7, code points above
// U+10FFFF); text that leaves here as UTF-8 must be well-formed, so every byte that does
// not start a well-formed sequence becomes U+FFFD.
std::string RepairUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size();) {
    size_t n = Utf8SequenceLength(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace

namespace {

// Whether iconv knows a name already normalized; the answers are kept per thread.
bool IsKnownNormalized(const std::string& n) {
  if (n.empty()) return false;
  if (n == "UTF-8" || n == "US-ASCII" || n == "ISO-8859-1") return true;
  thread_local std::list<std::pair<std::string, bool>> known;
  for (auto& k : known)
    if (k.first == n) return k.second;
  iconv_t cd = iconv_open("UTF-8", n.c_str());
  bool ok = cd != reinterpret_cast<iconv_t>(-1);
  if (ok) iconv_close(cd);
  known.emplace_front(n, ok);
  if (known.size() > 64) known.pop_back();
  return ok;
}

// ISO-8859-1 holds the first 256 code points in order, so each byte is its own character.
void AppendLatin1AsUtf8(std::string& out, std::string_view text) {
  size_t high = 0;
  for (unsigned char c : text) high += c >> 7;
  const size_t start = out.size();
  out.resize(start + text.size() + high);
  char* p = out.data() + start;
  for (unsigned char c : text) {
    if (c < 0x80) {
      *p++ = static_cast<char>(c);
    } else {
      *p++ = static_cast<char>(0xC0 | (c >> 6));
      *p++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
}

// The names that nearly every mail uses, spelt as they usually are; anything else goes
// through the full name handling.
enum class CommonCharset { kOther, kUtf8, kLatin1, kAscii };

bool SameLetters(std::string_view a, std::string_view upper) {
  if (a.size() != upper.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char c = a[i];
    if ((c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c) != upper[i]) return false;
  }
  return true;
}

CommonCharset Common(std::string_view name) {
  if (SameLetters(name, "UTF-8") || SameLetters(name, "UTF8")) return CommonCharset::kUtf8;
  if (SameLetters(name, "ISO-8859-1")) return CommonCharset::kLatin1;
  if (SameLetters(name, "US-ASCII")) return CommonCharset::kAscii;
  return CommonCharset::kOther;
}

// The conversions between the common names that need no converter; false leaves the
// text to the full path.
bool AppendCommon(std::string& out, std::string_view text, CommonCharset from, CommonCharset to) {
  using enum CommonCharset;
  if (from == to && from != kUtf8) {
    out.append(text);
    return true;
  }
  if (from == kUtf8 && to == kUtf8) {
    if (!IsValidUtf8(text)) return false;
    out.append(text);
    return true;
  }
  if (IsAscii(text)) {
    out.append(text);
    return true;
  }
  if (from == kLatin1 && to == kUtf8) {
    AppendLatin1AsUtf8(out, text);
    return true;
  }
  return false;
}

}  // namespace

void AppendConverted(std::string& out, std::string_view text, std::string_view fromName, std::string_view toName) {
  const CommonCharset commonFrom = Common(fromName), commonTo = Common(toName);
  if (commonFrom != CommonCharset::kOther && commonTo != CommonCharset::kOther &&
      AppendCommon(out, text, commonFrom, commonTo))
    return;
  std::string from = NormalizeName(fromName);
  if (!IsKnownNormalized(from)) from = "ISO-8859-1";
  std::string to;
  if (fromName == toName) {
    to = from;
  } else {
    to = NormalizeName(toName);
    if (!IsKnownNormalized(to)) to = "ISO-8859-1";
  }
  if (from == to && from != "UTF-8") {
    out.append(text);
    return;
  }
  if (from == "UTF-8" && to == "UTF-8") {
    if (IsValidUtf8(text)) {
      out.append(text);
      return;
    }
  } else if (AsciiCompatible(from) && AsciiCompatible(to) && IsAscii(text)) {
    out.append(text);
    return;
  } else if (from == "ISO-8859-1" && to == "UTF-8") {
    AppendLatin1AsUtf8(out, text);
    return;
  }
  std::string converted = Convert(text, from, to);
  if (to == "UTF-8" && !IsValidUtf8(converted)) converted = RepairUtf8(converted);
  if (out.empty())
    out = std::move(converted);
  else
    out.append(converted);
}

std::string ConvertCharset(std::string_view text, std::string_view fromName, std::string_view toName) {
  std::string out;
  AppendConverted(out, text, fromName, toName);
  return out;
}

std::string ToUtf8(std::string_view text, std::string_view from) { return ConvertCharset(text, from, "UTF-8"); }

std::string FromUtf8(std::string_view text, std::string_view to) { return ConvertCharset(text, "UTF-8", to); }

bool IsKnownCharset(std::string_view name) { return IsKnownNormalized(NormalizeName(name)); }

size_t Utf8SequenceLength(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  if (i >= s.size()) return 0;
  unsigned char c = at(i);
  if (c < 0x80) return 1;
  auto cont = [&](size_t k) { return k < s.size() && (at(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    unsigned char c1 = at(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned char c1 = at(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = Utf8SequenceLength(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace kx
