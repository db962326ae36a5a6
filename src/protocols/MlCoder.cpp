/*
 * Turns bytes into mail-safe text and back, in two families. The three-to-four coders share one
 * bit-packing routine each way and differ in table, fill character and the count character that
 * UUE and XXE put before a line. Quoted-printable works character by character and has its own
 * line breaking. Encoders pull from a source and return a string, decoders write to a sink, and
 * the string versions wrap memory in those same interfaces.
 */
#include "protocols/MlCoder.h"

#include "platform/KXException.h"
#include "platform/KXText.h"

std::string TMlEncoder::EncodeString(std::string_view text) {
  TMlStringByteSource source(text);
  return Encode(source);
}

std::string TMlDecoder::DecodeString(std::string_view text) {
  TMlStringSink sink;
  DecodeToStream(text, sink);
  return std::move(sink.Data);
}

namespace {

// Reads `count` bytes (all with kAll) of a source into memory.
std::string ReadBytes(TMlByteSource& source, size_t count) {
  std::string data;
  char buffer[8192];
  // A source may return fewer bytes than asked for, so reading goes on until the count is reached
  // or a read gives nothing. The result can therefore be shorter than count.
  while (count == TMlEncoder::kAll || data.size() < count) {
    size_t want = count == TMlEncoder::kAll ? sizeof buffer : std::min(sizeof buffer, count - data.size());
    size_t n = source.Read(buffer, want);
    if (n == 0) break;
    data.append(buffer, n);
  }
  return data;
}

}  // namespace

std::string TMlEncoder3to4::EncodeBytes(std::string_view bytes) const {
  const size_t n = bytes.size();
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  for (size_t k = 0; k < n; k += 3) {
    unsigned b0 = static_cast<unsigned char>(bytes[k]);
    unsigned b1 = k + 1 < n ? static_cast<unsigned char>(bytes[k + 1]) : 0;
    unsigned b2 = k + 2 < n ? static_cast<unsigned char>(bytes[k + 2]) : 0;
    out += CodingTable[b0 >> 2];
    // The three bytes form 24 bits, cut into four 6-bit indexes: "Man" gives 19, 22, 5 and 46, in
    // base64 "TWFu". Missing bytes count as zero bits, and the characters that would hold nothing
    // else become the fill character: "M" gives "TQ==".
    out += CodingTable[((b0 & 3) << 4) | (b1 >> 4)];
    out += k + 1 < n ? CodingTable[((b1 & 15) << 2) | (b2 >> 6)] : FillChar;
    out += k + 2 < n ? CodingTable[b2 & 63] : FillChar;
  }
  return out;
}

std::string TMlEncoder3to4::Encode(TMlByteSource& source, size_t count) {
  // A count that leaves a partial group would put fill characters in the middle of text encoded
  // piece by piece. With kAll the source is read to its end, so any length is accepted.
  if (count != kAll && count % 3 != 0) throw EMlException("Uneven size in Encode.");
  return EncodeBytes(ReadBytes(source, count));
}

TMlDecoder4to3::TMlDecoder4to3(std::string_view codingTable, char fillChar)
    : FillChar(fillChar), codingTable_(codingTable) {
  // 255 lies outside the 6-bit range and so marks characters that are not in the table.
  decodeTable_.fill(255);
  for (size_t i = 0; i < codingTable.size() && i < 64; ++i) {
    unsigned char c = static_cast<unsigned char>(codingTable[i]);
    if (c >= 1 && c <= 127) decodeTable_[c] = static_cast<uint8_t>(i);
  }
}

std::string TMlDecoder4to3::DecodeBytes(std::string_view text) const {
  if (text.size() % 4 != 0) throw EMlException("Uneven size in DecodeToStream.");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t k = 0; k < text.size(); k += 4) {
    unsigned v0 = ValueOf(text[k]), v1 = ValueOf(text[k + 1]), v2 = ValueOf(text[k + 2]), v3 = ValueOf(text[k + 3]);
    out += static_cast<char>(((v0 << 2) | (v1 >> 4)) & 0xFF);
    // The fill test comes before each byte that needs the character, so the value looked up for a
    // fill character never reaches the output.
    if (text[k + 2] == FillChar) continue;
    out += static_cast<char>(((v1 << 4) | (v2 >> 2)) & 0xFF);
    if (text[k + 3] == FillChar) continue;
    out += static_cast<char>(((v2 << 6) | v3) & 0xFF);
  }
  return out;
}

void TMlDecoder4to3::DecodeToStream(std::string_view text, TMlByteSink& destination) {
  destination.Write(DecodeBytes(text));
}

std::string TMlEncoder00E::Encode(TMlByteSource& source, size_t count) {
  std::string bytes = ReadBytes(source, count);
  std::string out;
  // The count character holds six bits, so one call must stand for a line of at most 63 bytes. It
  // also records the true length, which is why no multiple of 3 is demanded here.
  out += CodingTable[bytes.size() & 63];
  out += EncodeBytes(bytes);
  return out;
}

void TMlDecoder00E::DecodeToStream(std::string_view line, TMlByteSink& destination) {
  if (line.empty()) return;
  const unsigned count = ValueOf(line[0]);
  std::string rest(line.substr(1));
  const size_t groups = count / 3;
  // Positions missing from a line shorter than its count announces decode as zero bits.
  const char zero = codingTable_.empty() ? ' ' : codingTable_[0];
  if (count % 3 == 0) {
    rest.resize(groups * 4, zero);
  } else {
    // The last group is partial, and its surplus characters are overwritten with the fill
    // character so that DecodeBytes stops in time. A count of 4 gives 8 characters with two fills,
    // hence 3 + 1 bytes.
    rest.resize(groups * 4 + 4, zero);
    rest[rest.size() - 1] = FillChar;
    if (count % 3 == 1) rest[rest.size() - 2] = FillChar;
  }
  destination.Write(DecodeBytes(rest));
}

void TMlDecoderUUE::DecodeToStream(std::string_view line, TMlByteSink& destination) {
  // Zero may be written as a space or as a back quote, and the table knows only the back quote.
  // The count character is covered too.
  std::string copy(line);
  for (char& c : copy)
    if (c == ' ') c = '`';
  TMlDecoder00E::DecodeToStream(copy, destination);
}

// Quoted-printable, as mail writes it.
void TMlDecoderQuotedPrintable::DecodeToStream(std::string_view text, TMlByteSink& destination) {
  // Trailing white space goes; the line breaks among it are kept at the end.
  size_t end = text.size();
  // White space at the end may have been added in transport and is not part of the text: "abc
  // \r\n" becomes "abc\r\n".
  while (end > 0) {
    char c = text[end - 1];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
    --end;
  }
  std::string work(text.substr(0, end));
  for (size_t i = end; i < text.size(); ++i)
    if (text[i] == '\r' || text[i] == '\n') work += text[i];

  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  auto skipBreaks = [&](size_t& i) {
    for (int k = 0; k < 2 && i < work.size() && (work[i] == '\r' || work[i] == '\n'); ++k) ++i;
  };
  std::string out;
  out.reserve(work.size());
  size_t i = 0;
  const size_t n = work.size();
  while (i < n) {
    size_t eq = work.find('=', i);
    if (eq == std::string::npos) {
      out.append(work, i, std::string::npos);
      break;
    }
    out.append(work, i, eq - i);
    i = eq + 1;
    int value = 0, digits = 0;
    // One hex digit is enough: "=9" followed by a non-digit gives the byte 9.
    while (digits < 2 && i < n && hex(work[i]) >= 0) {
      value = value * 16 + hex(work[i]);
      ++i;
      ++digits;
    }
    if (digits > 0) {
      out += static_cast<char>(value);
      // An encoded space at a line end keeps its line break, written as CR LF whatever form it
      // had: "=20\n" gives a space and CR LF.
      if (value == ' ' && i < n && (work[i] == '\r' || work[i] == '\n')) {
        out += "\r\n";
        skipBreaks(i);
      }
    } else {
      skipBreaks(i);  // a soft line break, or a stray "="
    }
  }
  destination.Write(out);
}

std::string TMlEncoderQuotedPrintable::Encode(TMlByteSource& source, size_t count) {
  constexpr std::string_view kHex = kx::kHexUpper;
  std::string result;
  std::string line;
  auto escape = [&](unsigned char c) {
    line += '=';
    line += kHex[c >> 4];
    line += kHex[c & 15];
  };
  char buffer[8192];
  size_t remaining = count;
  for (;;) {
    size_t want = remaining == kAll ? sizeof buffer : std::min(sizeof buffer, remaining);
    if (want == 0) break;
    size_t n = source.Read(buffer, want);
    if (n == 0) break;
    if (remaining != kAll) remaining -= n;
    for (size_t i = 0; i < n; ++i) {
      const unsigned char c = static_cast<unsigned char>(buffer[i]);
      if (c == ' ' || c == '\t') {
        // A decoder may strip white space before a line break, so it is escaped there.
        if (i + 1 < n && (buffer[i + 1] == '\r' || buffer[i + 1] == '\n'))
          escape(c);
        else
          line += static_cast<char>(c);
      } else if (c == '.' && line.empty()) {
        line += "=2E";
      } else if (c == '=') {
        line += "=3D";
      } else if ((c >= '!' && c <= '~') || c == '\r' || c == '\n') {
        line += static_cast<char>(c);
      } else {
        escape(c);
      }
      // The test follows each character, so at most 71 + 3 characters gather before the "=", which
      // keeps within the 76 that quoted-printable allows. An escape is added whole and is never
      // split.
      if (line.size() > 71) {
        result.append(line).append("=\r\n");
        line.clear();
      }
    }
  }
  result.append(line);
  // Just one closing CR LF is taken off; a text that ends in two keeps the first.
  if (result.size() >= 2 && result.compare(result.size() - 2, 2, "\r\n") == 0) result.resize(result.size() - 2);
  return result;
}
