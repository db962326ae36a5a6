/*
 * Turns encoded words in header text into plain text of the wanted charset. AppendInlineDecoded
 * scans for "=?", lets FindWordEnd locate the matching "?=", decodes the payload into a reused
 * byte buffer and appends the converted bytes to the result. A word with another shape or encoding
 * letter is appended unchanged.
 */
#include "protocols/mimeinln.h"

#include "platform/KXCharset.h"
#include "protocols/MlUtils.h"

using namespace ml;

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes into `out` (emptied first), so that one buffer serves every word of a value.
void DecodeQWord(std::string_view text, std::string& out) {
  // Decoding never lengthens the text ("=41" is three characters for one byte), so this size
  // suffices until the last resize cuts it.
  out.resize(text.size());
  char* o = out.data();
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    char c = text[i];
    if (c == '_') {
      *o++ = ' ';
    } else if (c == '=') {
      if (i + 2 >= n) break;  // an "=" among the last two characters ends the text
      int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        *o++ = static_cast<char>(hi * 16 + lo);
        i += 2;
      } else {
        *o++ = '=';
      }
    } else {
      *o++ = c;
    }
  }
  out.resize(static_cast<size_t>(o - out.data()));
}

void DecodeBase64Into(std::string_view text, std::string& out) {
  // Room for three bytes per four characters, plus one for the rounding; skipped characters only
  // shorten the result.
  out.resize(text.size() * 3 / 4 + 1);
  char* o = out.data();
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char c : text) {
    int v = Base64Value(c);
    if (v < 0) continue;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    // A byte leaves as soon as eight bits are there. "QUI" gives 16, 20 and 8: after two values 12
    // bits hold 1044, and 1044 >> 4 is 65 ('A'); the four bits left over join the 8 to give 'B'.
    // Bits short of a byte at the end are dropped.
    if (bits >= 8) {
      bits -= 8;
      *o++ = static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  out.resize(static_cast<size_t>(o - out.data()));
}

// End (0-based index of the closing "?") of the encoded word whose "=?" stands at `start`:
// the first question mark after at least two others that is followed by "=".
size_t FindWordEnd(std::string_view v, size_t start) {
  // In "=?utf-8?Q?=41?=" the mark at 9 is followed by "=" too, but only one mark came before it,
  // so it does not end the word; the one at 13 has two before it and is returned.
  int marks = 0;
  for (size_t i = start + 2; i < v.size(); ++i) {
    if (v[i] != '?') continue;
    if (marks >= 2 && i + 1 < v.size() && v[i + 1] == '=') return i;
    ++marks;
  }
  return std::string_view::npos;
}

}  // namespace

std::string DecodeBase64Lenient(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4 + 2);
  DecodeBase64Into(text, out);
  return out;
}

std::string InlineDecode(std::string_view text, std::string_view targetCharset) {
  std::string result;
  result.reserve(text.size());
  AppendInlineDecoded(result, text, targetCharset);
  return result;
}

void AppendInlineDecoded(std::string& result, std::string_view text, std::string_view targetCharset) {
  std::string_view v = text;
  thread_local std::string bytes;  // the decoded bytes of one word, before conversion
  for (;;) {
    size_t x = v.find("=?");
    if (x == std::string_view::npos) break;
    size_t end = FindWordEnd(v, x);
    if (end == std::string_view::npos) break;
    std::string_view before = v.substr(0, x);
    if (!Trim(before).empty()) result.append(before);
    std::string_view word = v.substr(x, end + 2 - x);  // "=?...?="
    v = v.substr(end + 2);

    // Inside the markers: charset (a "*language" suffix dropped), "?", one letter, "?", text.
    std::string_view inner = word.substr(2, word.size() - 4);
    size_t q1 = inner.find('?');
    bool decoded = false;
    // Exactly one letter must stand between the two marks; otherwise the word goes out as it came.
    if (q1 != std::string_view::npos && q1 + 2 < inner.size() && inner[q1 + 2] == '?') {
      std::string_view charset = inner.substr(0, q1);
      size_t star = charset.find('*');
      if (star != std::string_view::npos) charset = charset.substr(0, star);
      const char letter = UpChar(inner[q1 + 1]);
      std::string_view encoded = inner.substr(q1 + 3);
      if (letter == 'B') {
        DecodeBase64Into(encoded, bytes);
        kx::AppendConverted(result, bytes, charset, targetCharset);
        decoded = true;
      } else if (letter == 'Q') {
        DecodeQWord(encoded, bytes);
        kx::AppendConverted(result, bytes, charset, targetCharset);
        decoded = true;
      }
    }
    if (!decoded) result.append(word);
  }
  result.append(v);
}
