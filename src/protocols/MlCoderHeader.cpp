/*
 * Decodes received header values and builds outgoing ones. Decoding first scans the raw value for
 * charset names and picks one of three roads from them. Encoding converts the whole value to the
 * target charset, splits it at white space, and gathers neighbouring words that need encoding into
 * stretches, which become encoded words of limited length. Address encoding sits on top and
 * chooses between a quoted name and an encoded one. The locale functions supply the transfer mode,
 * header encoding and charset label that the encoders take as parameters.
 */
#include "protocols/MlCoderHeader.h"

#include <cstdlib>

#include "platform/KXCharset.h"
#include "platform/KXText.h"
#include "protocols/KXPKDecodeCharSet.h"
#include "protocols/MlCoder.h"
#include "protocols/MlEMailAddress.h"
#include "protocols/MlUtils.h"
#include "protocols/mimeinln.h"

using namespace ml;

namespace {

// Which charset names a value mentions anywhere, in one pass.
struct NamedCharsets {
  bool iso2022jp = false;
  bool utf = false;  // UTF-7 or UTF-8
};

NamedCharsets ScanCharsetNames(std::string_view text) {
  // Every name looked for has its first dash after three letters ("iso-", "utf-"), and
  // header values hold few dashes: look at the dashes only.
  NamedCharsets found;
  // The search starts at 3 so that stepping back three letters stays inside the text.
  for (size_t dash = text.find('-', 3); dash != std::string_view::npos; dash = text.find('-', dash + 1)) {
    const std::string_view from = text.substr(dash - 3);
    if (StartsText("iso-2022-jp", from)) {
      found.iso2022jp = true;
      break;  // this road wins whatever else the value names
    }
    if (StartsText("utf-", from) && from.size() > 4 && (from[4] == '8' || from[4] == '7')) found.utf = true;
  }
  return found;
}

}  // namespace

std::string DecodeHeader(std::string_view text) {
  std::string out;
  DecodeHeader(text, out);
  return out;
}

void DecodeHeader(std::string_view text, std::string& out) {
  out.clear();
  // The names count wherever they stand, in plain text as well as in the label of an encoded word.
  const NamedCharsets named = ScanCharsetNames(text);
  if (named.iso2022jp) {
    // Every word is brought to ISO-2022-JP, the whole value to Shift_JIS, and that to the
    // program's own text.
    kx::AppendConverted(out, JisToShiftJis(InlineDecode(text, "ISO-2022-JP")), "CP932", "UTF-8");
  } else if (!named.utf) {
    AppendInlineDecoded(out, text, "UTF-8");
  } else {
    out.assign(text);
  }
}

TMlTransferSettings InitializeISOForLocale(std::string_view locale) {
  TMlTransferSettings s;
  s.Transfer = bit8;
  s.HeaderEncoding = 'B';
  // "ja_JP.UTF-8" splits into language "ja" and territory "JP"; a name without separators is all
  // language and leaves the territory empty.
  std::string_view language = locale.substr(0, locale.find_first_of("_.@"));
  std::string_view territory;
  if (size_t u = locale.find('_'); u != std::string_view::npos)
    territory = locale.substr(u + 1, locale.substr(u + 1).find_first_of(".@"));
  if (language == "zh") {
    // Only the territory CN selects GB2312; "zh_TW", "zh_HK" and a bare "zh" all get Big5.
    s.CharSet = territory == "CN" ? "GB2312" : "Big5";
  } else if (language == "ja") {
    s.CharSet = "ISO-2022-JP";
    s.Transfer = iso2022jp;
  } else if (language == "ko") {
    s.CharSet = "EUC-KR";
  } else {
    // The program's text is UTF-8, so the label says UTF-8.
    s.CharSet = "UTF-8";
    s.HeaderEncoding = 'Q';
  }
  return s;
}

TMlTransferSettings InitializeISO() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(name);
    // The first variable that is set and not empty decides, in the usual POSIX order of
    // precedence. With none set, the "C" locale leads to UTF-8 and 'Q'.
    if (value && *value) return InitializeISOForLocale(value);
  }
  return InitializeISOForLocale("C");
}

namespace {

bool IsHeaderSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool NeedsEncoding(unsigned char c, std::string_view specials) {
  return c < 32 || c >= 127 || specials.find(static_cast<char>(c)) != std::string_view::npos;
}

constexpr std::string_view kHex = kx::kHexUpper;
constexpr std::string_view kBase64 = kBase64Table;

// The length limit of an encoded word, counting its "=?", charset, encoding letter and "?=".
constexpr size_t kMaxWord = 75;

// Length of the character that starts at `i`: whole UTF-8 sequences stay in one word.
size_t UnitLength(std::string_view text, size_t i, bool utf8) {
  if (!utf8) return 1;
  size_t n = kx::Utf8SequenceLength(text, i);
  // A length of 0 counts as one byte, so that the loops over the text always move on.
  return n == 0 ? 1 : n;
}

void WriteStretch(std::string& out, std::string_view stretch, std::string_view specials, char e,
                  std::string_view charset, bool utf8) {
  std::string start = "=?";
  start.append(charset).append("?").append(1, e).append("?");
  // The two extra characters are the closing "?=", so running is the full length of the word. For
  // "=?UTF-8?Q?" the base is 12, which leaves 63 characters for content.
  const size_t base = start.size() + 2;
  out += start;
  size_t running = base;
  bool wordHasContent = false;
  auto breakWord = [&] {
    out += "?=\r\n\t";
    out += start;
    running = base;
    wordHasContent = false;
  };
  if (UpChar(e) == 'Q') {
    for (size_t i = 0; i < stretch.size();) {
      const size_t unit = UnitLength(stretch, i, utf8);
      // The whole character is escaped before the length is checked, so a line break can't fall
      // between its bytes. A three-byte character takes nine places.
      std::string piece;
      for (size_t k = i; k < i + unit && k < stretch.size(); ++k) {
        unsigned char c = static_cast<unsigned char>(stretch[k]);
        // The underscore stands for a space in this encoding, so a real underscore has to be
        // escaped below.
        if (c == ' ') {
          piece += '_';
        } else if (NeedsEncoding(c, specials) || c == '=' || c == '?' || c == '_') {
          piece += '=';
          piece += kHex[c >> 4];
          piece += kHex[c & 15];
        } else {
          piece += static_cast<char>(c);
        }
      }
      // A piece too long for even an empty word is written all the same; without the content test
      // an empty word would come before it.
      if (running + piece.size() > kMaxWord && wordHasContent) breakWord();
      out += piece;
      running += piece.size();
      wordHasContent = true;
      i += unit;
    }
  } else {
    // Base64 words hold whole groups of three bytes (and whole characters for UTF-8); only
    // the last group of the stretch is padded.
    size_t groups = kMaxWord > base ? (kMaxWord - base) / 4 : 0;
    // With a base of 12 there is room for 63 / 4 = 15 groups, so 45 bytes become 60 characters and
    // the word is 72 long. At least one group is used, however long the charset name is.
    const size_t maxBytes = (groups == 0 ? 1 : groups) * 3;
    for (size_t i = 0; i < stretch.size();) {
      size_t take = std::min(maxBytes, stretch.size() - i);
      // The cut moves back to the last whole character that fits: with a limit of 45, two-byte
      // characters stop at 44. If not even one fits, the byte limit stands and the loop still
      // advances.
      if (utf8 && i + take < stretch.size()) {
        size_t j = i, cut = i;
        while (j < stretch.size()) {
          size_t unit = UnitLength(stretch, j, true);
          if (j + unit - i > maxBytes) break;
          j += unit;
          cut = j;
        }
        if (cut > i) take = cut - i;
      }
      if (wordHasContent) breakWord();
      std::string_view chunk = stretch.substr(i, take);
      for (size_t k = 0; k < chunk.size(); k += 3) {
        unsigned b0 = static_cast<unsigned char>(chunk[k]);
        unsigned b1 = k + 1 < chunk.size() ? static_cast<unsigned char>(chunk[k + 1]) : 0;
        unsigned b2 = k + 2 < chunk.size() ? static_cast<unsigned char>(chunk[k + 2]) : 0;
        out += kBase64[b0 >> 2];
        out += kBase64[((b0 & 3) << 4) | (b1 >> 4)];
        out += k + 1 < chunk.size() ? kBase64[((b1 & 15) << 2) | (b2 >> 6)] : '=';
        out += k + 2 < chunk.size() ? kBase64[b2 & 63] : '=';
      }
      wordHasContent = true;
      i += take;
    }
  }
  out += "?=";
}

}  // namespace

std::string EncodeHeader(std::string_view input, std::string_view specials, char e, TTransfer transfer,
                         std::string_view charset) {
  std::string converted;
  bool utf8 = false;
  if (transfer == iso2022jp) {
    // JIS runs begin with ESC, which is below 32, and return to ASCII before white space. Each
    // word with Japanese characters therefore contains an ESC and is picked for encoding below.
    converted = Utf8To2022JP(input);
  } else if (SameText(charset, "UTF-8") || SameText(charset, "UTF8") || charset.empty()) {
    converted.assign(input);
    utf8 = true;
  } else {
    converted = kx::ConvertCharset(input, "UTF-8", charset);
  }
  // With '8' the converted bytes are returned raw, without encoded words or line breaks.
  if (e == '8') return converted;
  std::string_view text = converted;
  std::string out;
  out.reserve(text.size() + 16);
  const size_t n = text.size();
  bool open = false;
  size_t stretchStart = 0;
  size_t i = 0;
  while (i < n) {
    const size_t wsStart = i;
    while (i < n && IsHeaderSpace(text[i])) ++i;
    const size_t wordStart = i;
    bool needs = false;
    while (i < n && !IsHeaderSpace(text[i])) {
      if (NeedsEncoding(static_cast<unsigned char>(text[i]), specials)) needs = true;
      ++i;
    }
    if (needs) {
      // White space before a stretch stays outside it, but that between two encoded neighbours
      // goes inside, because readers drop white space between encoded words. In "a é è b" the
      // stretch is "é è", and "a " and " b" stay plain.
      if (!open) {
        out.append(text.substr(wsStart, wordStart - wsStart));
        open = true;
        stretchStart = wordStart;
      }
    } else {
      if (open) {
        WriteStretch(out, text.substr(stretchStart, wsStart - stretchStart), specials, e, charset, utf8);
        open = false;
      }
      out.append(text.substr(wsStart, i - wsStart));
    }
  }
  // Trailing white space counts as an empty plain word and closes the stretch in the loop, so one
  // still open here runs to the end of the text.
  if (open) WriteStretch(out, text.substr(stretchStart), specials, e, charset, utf8);
  return out;
}

std::string EncodeAddressItem(const TMlEMailAddressItem& item, char e, TTransfer transfer, std::string_view charset) {
  // Without a name the bare address is returned, with no angle brackets.
  if (item.Name.empty()) return item.Address;
  bool eightBit = false;
  for (unsigned char c : item.Name)
    if (c < 32 || c > 126) eightBit = true;
  std::string name;
  // The two forms exclude each other, since encoded words are not recognised inside quotes. A
  // plain name is always quoted, so specials such as a comma need no encoding, and only the
  // backslash and the quote are escaped.
  if (eightBit) {
    name = EncodeHeader(item.Name, kRfc822Specials, e, transfer, charset);
  } else {
    name = "\"";
    for (char c : item.Name) {
      if (c == '\\' || c == '"') name += '\\';
      name += c;
    }
    name += '"';
  }
  return name + " <" + item.Address + ">";
}

// Items are joined with a comma and a space and are not folded into lines here; an empty list
// gives an empty string.
std::string EncodeAddress(const TMlEMailAddressList& list, char e, TTransfer transfer, std::string_view charset) {
  std::string out;
  for (size_t i = 0; i < list.Count(); ++i) {
    if (i) out += ", ";
    out += EncodeAddressItem(list[i], e, transfer, charset);
  }
  return out;
}
