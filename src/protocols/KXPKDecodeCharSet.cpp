/*
 * Converts Japanese text between ISO-2022-JP and Shift_JIS, one byte or byte pair at a time. Both
 * directions are small state machines: the reader switches on the escape sequences it meets, the
 * writer adds an escape only when the kind of character changes. The double-byte arithmetic of one
 * is the inverse of the other, so a change to either formula has to be matched on the other side.
 * UTF-8 input reaches the writer through code page 932.
 */
#include "protocols/KXPKDecodeCharSet.h"

#include <cstdint>

#include "platform/KXCharset.h"

std::string JisToShiftJis(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const size_t n = text.size();
  // 0 is single-byte text, 1 waits for the first byte of a pair, 2 for the second, with the first
  // kept in h.
  int state = 0;
  unsigned h = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned c = static_cast<unsigned char>(text[i]) & 0x7F;
    // An escape needs two more bytes; one that is cut short or not recognised falls through and is
    // handled like ordinary bytes.
    if (c == 27 && i + 2 < n) {
      char a = text[i + 1], b = text[i + 2];
      if (a == '(' && (b == 'B' || b == 'J')) {
        state = 0;
        i += 2;
        continue;
      }
      if (a == '$' && (b == '@' || b == 'B')) {
        state = 1;
        i += 2;
        continue;
      }
    }
    switch (state) {
      case 0:
        out += static_cast<char>(c);
        break;
      case 1:
        h = c;
        // Two JIS rows share one lead byte. For 0x24 0x22 the lead is (0x25 >> 1) + 112 = 0x82,
        // and the even row gives the trail 0x22 + 126 = 0xA0.
        out += static_cast<char>(((((h + 1) >> 1) + ((h >= 0x21 && h <= 0x5E) ? 112 : 176))) & 0xFF);
        state = 2;
        break;
      default:
        // Odd rows fill the lower half of the trail range. The offset grows from 31 to 32 at 0x60
        // because 0x7F is no trail byte: 0x5F gives 0x7E, 0x60 gives 0x80.
        if (h & 1)
          out += static_cast<char>((c + (c >= 0x60 ? 32 : 31)) & 0xFF);
        else
          out += static_cast<char>((c + 126) & 0xFF);
        state = 1;
        break;
    }
  }
  return out;
}

namespace {

// JIS X 0208 codes of the half-width katakana 0xA1..0xDF (JIS X 0201), in order.
constexpr uint16_t kHalfWidthToJis[63] = {
    0x2123, 0x2156, 0x2157, 0x2122, 0x2126, 0x2572, 0x2521, 0x2523, 0x2525, 0x2527, 0x2529, 0x2563, 0x2565,
    0x2567, 0x2543, 0x213C, 0x2522, 0x2524, 0x2526, 0x2528, 0x252A, 0x252B, 0x252D, 0x252F, 0x2531, 0x2533,
    0x2535, 0x2537, 0x2539, 0x253B, 0x253D, 0x253F, 0x2541, 0x2544, 0x2546, 0x2548, 0x254A, 0x254B, 0x254C,
    0x254D, 0x254E, 0x254F, 0x2552, 0x2555, 0x2558, 0x255B, 0x255E, 0x255F, 0x2560, 0x2561, 0x2562, 0x2564,
    0x2566, 0x2568, 0x2569, 0x256A, 0x256B, 0x256C, 0x256D, 0x256F, 0x2573, 0x212B, 0x212C};

// Half-width text writes the voiced mark as a separate byte after its letter. These are the
// letters that merge with it: KA to TO, HA to HO, and U.
bool TakesVoicedMark(unsigned char c) {
  return (c >= 0xB6 && c <= 0xC4) || (c >= 0xCA && c <= 0xCE) || c == 0xB3;
}
bool TakesSemiVoicedMark(unsigned char c) { return c >= 0xCA && c <= 0xCE; }

}  // namespace

std::string Encode2022JP(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  bool inJis = false;
  auto enterJis = [&] {
    if (!inJis) out += "\x1B$B";
    inJis = true;
  };
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      // ASCII, line breaks included, is written in single-byte mode, so no line ends inside a JIS
      // run.
      if (inJis) out += "\x1B(B";
      inJis = false;
      out += static_cast<char>(c);
    } else if (c >= 0xA1 && c <= 0xDF) {
      enterJis();
      unsigned code = kHalfWidthToJis[c - 0xA1];
      const unsigned char next = i + 1 < n ? static_cast<unsigned char>(text[i + 1]) : 0;
      // KA with the mark, 0xB6 0xDE, turns 0x252B into 0x252C; HA with the semi-voiced mark, 0xCA
      // 0xDF, turns 0x254F into 0x2551. A mark after another letter is written as its own
      // character.
      if (next == 0xDE && TakesVoicedMark(c)) {
        code = c == 0xB3 ? 0x2574 : code + 1;  // U gets VU, the others the next code
        ++i;
      } else if (next == 0xDF && TakesSemiVoicedMark(c)) {
        code += 2;
        ++i;
      }
      out += static_cast<char>(code >> 8);
      out += static_cast<char>(code & 0xFF);
    } else if ((c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xEF)) {
      if (i + 1 >= n) break;  // a lead byte at the end: the pair is dropped
      const unsigned char t = static_cast<unsigned char>(text[i + 1]);
      ++i;
      if (!((t >= 0x40 && t <= 0x7E) || (t >= 0x80 && t <= 0xFC))) continue;
      enterJis();
      // Leads jump from 0x9F to 0xE0; taking off 0x40 closes the gap so that rows run on. For 0x82
      // 0xA0 the row is 0x23, raised to 0x24 by the high trail, and the column is 0x22.
      unsigned lead = c >= 0xE0 ? c - 0x40 : c;
      unsigned row = (lead - 0x81) * 2 + 0x21;
      unsigned col;
      if (t >= 0x9F) {
        ++row;
        col = t - 0x7E;
      } else {
        col = t - (t >= 0x80 ? 0x20 : 0x1F);
      }
      out += static_cast<char>(row);
      out += static_cast<char>(col);
    } else if (c >= 0xF0 && c <= 0xFC) {
      ++i;  // user-defined area: the pair is dropped
    }
    // 0x80, 0xA0 and 0xFD..0xFF are dropped alone.
  }
  if (inJis) out += "\x1B(B";
  return out;
}

std::string Utf8To2022JP(std::string_view utf8) { return Encode2022JP(kx::ConvertCharset(utf8, "UTF-8", "CP932")); }
