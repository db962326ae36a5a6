#include "platform/KXDataPacket.h"

#include <expat.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <system_error>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/KXCharset.h"
#include "platform/KXDateTime.h"
#include "platform/KXException.h"
#include "platform/KXFileUtil.h"
#include "platform/KXText.h"

namespace kx {
namespace {

// ---------------------------------------------------------------------------------------------
// The reserved range: byte b travels as U+10FF00 + b, UTF-8 F4 8F (BC + b/64) (80 + b%64).

inline void AppendReserved(std::string& out, unsigned char b) {
  out += static_cast<char>(0xF4);
  out += static_cast<char>(0x8F);
  out += static_cast<char>(0xBC | (b >> 6));
  out += static_cast<char>(0x80 | (b & 0x3F));
}

inline bool IsReservedAt(const unsigned char* p, size_t left) {
  return left >= 4 && p[0] == 0xF4 && p[1] == 0x8F && p[2] >= 0xBC && p[2] <= 0xBF && p[3] >= 0x80 && p[3] <= 0xBF;
}

// Raw control characters that XML 1.0 does not allow anywhere.
inline bool IsForbiddenControl(unsigned char c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

// A text from the file, short and without control characters, for an error message.
std::string Clip(std::string_view text) {
  std::string s(TruncateToChars(text, 40));
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20) c = '?';
  return s.size() < text.size() ? s + "..." : s;
}


// Field names become attribute and element names of the rows, so they must be XML names;
// the program's own are plain ASCII ones.
bool IsPacketName(std::string_view name) {
  if (name.empty() || name.size() > 256) return false;
  auto start = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!start(name[0])) return false;
  for (char c : name)
    if (!start(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
  return true;
}

std::string_view PacketTypeName(TKXFieldType t) {
  switch (t) {
    case TKXFieldType::String: return "string";
    case TKXFieldType::SmallInt: return "i2";
    case TKXFieldType::Integer: return "i4";
    case TKXFieldType::Boolean: return "boolean";
    case TKXFieldType::Date: return "date";
    case TKXFieldType::DateTime: return "dateTime";
    case TKXFieldType::Currency: return "r8";
    case TKXFieldType::AutoInc: return "i4";
    case TKXFieldType::Memo: return "bin.hex";
    case TKXFieldType::Nested: return "nested";
  }
  return "string";
}

std::string_view PacketSubtype(TKXFieldType t) {
  switch (t) {
    case TKXFieldType::Currency: return "Money";
    case TKXFieldType::AutoInc: return "Autoinc";
    case TKXFieldType::Memo: return "Text";
    default: return {};
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Value texts

std::string FormatPacketDate(double value) {
  const TKXDateTimeParts p = DecodeDateTime(value);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", p.year, p.month, p.day);
  return buf;
}

std::string FormatPacketDateTime(double value) {
  const TKXDateTimeParts p = DecodeDateTime(value);
  char buf[32];
  if (p.hour == 0 && p.minute == 0 && p.second == 0 && p.millisecond == 0)
    std::snprintf(buf, sizeof buf, "%04d%02d%02d", p.year, p.month, p.day);
  else
    std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d:%02d:%05d", p.year, p.month, p.day, p.hour, p.minute,
                  p.second * 1000 + p.millisecond);
  return buf;
}

bool TryParsePacketDateTime(std::string_view text, double& out) {
  auto digits = [&](size_t pos, size_t n, int& v) {
    if (pos + n > text.size()) return false;
    v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      v = v * 10 + (text[i] - '0');
    }
    return true;
  };
  TKXDateTimeParts p;
  if (!digits(0, 4, p.year) || !digits(4, 2, p.month) || !digits(6, 2, p.day)) return false;
  if (text.size() > 8) {
    // THH:MM:SSmmm, the last part being seconds*1000+ms (written with five digits).
    int ms = 0;
    if (text[8] != 'T' || !digits(9, 2, p.hour) || text.size() < 15 || text[11] != ':' || !digits(12, 2, p.minute) ||
        text[14] != ':')
      return false;
    const size_t n = text.size() - 15;
    if (n < 1 || n > 5 || !digits(15, n, ms) || ms >= 60000) return false;
    p.second = ms / 1000;
    p.millisecond = ms % 1000;
  }
  return TryEncodeDateTime(p, out);
}

namespace {

// True for the bytes written as they are: printable ASCII other than the markup characters
// and the backslash.
constexpr bool PlainPacketByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '<' && c != '>' && c != '&' && c != '\'' && c != '"' && c != '\\';
}

// The same as a table: one look-up a byte in the loop that writes every value of a file.
constexpr std::array<bool, 256> kPlainPacketBytes = [] {
  std::array<bool, 256> plain{};
  for (int c = 0; c < 256; ++c) plain[c] = PlainPacketByte(static_cast<unsigned char>(c));
  return plain;
}();

}  // namespace

void AppendPacketText(std::string& out, std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    // Runs of plain bytes, most of any text, are copied in one go.
    const size_t plain = i;
    while (i < n && kPlainPacketBytes[s[i]]) ++i;
    if (i > plain) out.append(text.data() + plain, i - plain);
    if (i == n) break;
    const unsigned char c = s[i];
    if (c < 0x80) {
      switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '\'': out += "&apos;"; break;
        case '"': out += "&quot;"; break;
        case '\r': out += "&#013;"; break;
        case '\n': out += "&#010;"; break;
        case '\t': out += "&#009;"; break;
        case '\\': out += "&#092;"; break;
        default: AppendReserved(out, c);  // the other control characters
      }
      ++i;
      continue;
    }
    const size_t len = Utf8SequenceLength(text, i);
    if (len == 0) {
      AppendReserved(out, c);  // not UTF-8: the byte itself travels
      ++i;
      continue;
    }
    bool carry = false;
    if (len == 3 && c == 0xEF && s[i + 1] == 0xBF && (s[i + 2] == 0xBE || s[i + 2] == 0xBF)) carry = true;  // U+FFFE/F
    if (len == 4 && IsReservedAt(s + i, n - i)) carry = true;  // a real character of the reserved range
    if (carry) {
      for (size_t k = 0; k < len; ++k) AppendReserved(out, s[i + k]);
    } else {
      out.append(text.data() + i, len);
    }
    i += len;
  }
}

std::string EscapePacketText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  AppendPacketText(out, text);
  return out;
}

std::string UnescapeReservedBytes(std::string_view decoded) {
  const auto* s = reinterpret_cast<const unsigned char*>(decoded.data());
  const size_t n = decoded.size();
  const void* first = std::memchr(s, 0xF4, n);
  if (!first) return std::string(decoded);
  std::string out;
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    if (s[i] == 0xF4 && IsReservedAt(s + i, n - i)) {
      out += static_cast<char>(((s[i + 2] - 0xBC) << 6) | (s[i + 3] & 0x3F));
      i += 4;
    } else {
      out += static_cast<char>(s[i]);
      ++i;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

void AppendAttr(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  AppendPacketText(out, name);
  out += "=\"";
  AppendPacketText(out, value);
  out += '"';
}

void WriteFields(std::string& out, const TKXDataSet& table) {
  out += "<FIELDS>";
  for (size_t f = 0; f < table.FieldCount(); ++f) {
    const TKXField& field = table.Fields(f);
    if (!field.IsStored()) continue;
    if (!IsPacketName(field.FieldName()))
      throw EDatabaseError(table.Name() + ": Field name \"" + field.FieldName() + "\" cannot be written to a data packet");
    out += "<FIELD";
    AppendAttr(out, "attrname", field.FieldName());
    AppendAttr(out, "fieldtype", PacketTypeName(field.DataType()));
    if (field.DataType() == TKXFieldType::String) AppendAttr(out, "WIDTH", std::to_string(field.Size()));
    if (!PacketSubtype(field.DataType()).empty()) AppendAttr(out, "SUBTYPE", PacketSubtype(field.DataType()));
    if (field.DataType() == TKXFieldType::Nested) {
      out += '>';
      WriteFields(out, field.NestedDataSet());
      out += "</FIELD>";
    } else {
      out += "/>";
    }
  }
  out += "</FIELDS>";
  bool autoInc = false;
  for (size_t f = 0; f < table.FieldCount(); ++f) autoInc = autoInc || table.Fields(f).DataType() == TKXFieldType::AutoInc;
  // The AutoInc counter travels with the file, so numbers of deleted rows are not handed out again.
  if (autoInc && !table.Master()) {
    out += "<PARAMS";
    AppendAttr(out, "NextAutoInc", std::to_string(table.NextAutoIncValue()));
    out += "/>";
  } else {
    out += "<PARAMS/>";
  }
}

void WriteValue(std::string& out, const TKXRowView& row, const TKXField& field) {
  const size_t f = field.Index();
  switch (field.DataType()) {
    case TKXFieldType::String:
    case TKXFieldType::Memo: AppendPacketText(out, row.AsStringView(f)); break;
    case TKXFieldType::SmallInt:
    case TKXFieldType::Integer:
    case TKXFieldType::AutoInc: {
      char buf[24];
      auto res = std::to_chars(buf, buf + sizeof buf, row.AsInteger(f));
      out.append(buf, res.ptr);
      break;
    }
    case TKXFieldType::Boolean: out += row.AsBoolean(f) ? "TRUE" : "FALSE"; break;
    case TKXFieldType::Date: out += FormatPacketDate(row.AsFloat(f)); break;
    case TKXFieldType::DateTime: out += FormatPacketDateTime(row.AsFloat(f)); break;
    case TKXFieldType::Currency: out += FormatCurrency(row.AsCurrency(f)); break;
    case TKXFieldType::Nested: break;
  }
}

// Receives the text made so far between two rows (and clears it); false stops the writing.
using PieceTaker = std::function<bool(std::string&)>;
constexpr size_t kPieceSize = size_t(64) << 10;

// Writes the rows; with `take`, hands the text over whenever it holds a piece of
// kPieceSize, and returns false as soon as take does.
bool WriteRows(std::string& out, const TKXDataSet& table, const std::vector<TKXRowView>& rows,
               const PieceTaker* take = nullptr) {
  std::vector<const TKXField*> stored;
  std::vector<std::string> openers;  // ' Name="' of each stored field
  for (size_t f = 0; f < table.FieldCount(); ++f) {
    if (!table.Fields(f).IsStored()) continue;
    stored.push_back(&table.Fields(f));
    std::string opener = " ";
    AppendPacketText(opener, table.Fields(f).FieldName());
    openers.push_back(opener + "=\"");
  }
  for (const TKXRowView& row : rows) {
    out += "<ROW";
    bool nested = false;
    for (size_t k = 0; k < stored.size(); ++k) {
      const TKXField* field = stored[k];
      if (field->DataType() == TKXFieldType::Nested) {
        nested = nested || row.NestedRowCount(*field) > 0;
        continue;
      }
      if (row.IsNull(field->Index())) continue;
      out += openers[k];
      WriteValue(out, row, *field);
      out += '"';
    }
    if (!nested) {
      out += "/>";
      if (take && out.size() >= kPieceSize && !(*take)(out)) return false;
      continue;
    }
    out += '>';
    for (const TKXField* field : stored) {
      if (field->DataType() != TKXFieldType::Nested) continue;
      const size_t count = row.NestedRowCount(*field);
      if (count == 0) continue;
      std::vector<TKXRowView> children;
      children.reserve(count);
      for (size_t k = 0; k < count; ++k) children.push_back(row.NestedRowAt(*field, k));
      const std::string name = EscapePacketText(field->FieldName());
      out += '<' + name + '>';
      WriteRows(out, field->NestedDataSet(), children);
      out += "</" + name + '>';
    }
    out += "</ROW>";
    if (take && out.size() >= kPieceSize && !(*take)(out)) return false;
  }
  return true;
}

// The whole text of the table into `out`, or with `take` in pieces (see WriteRows); the
// last piece is left in `out`. False when take stopped it.
bool WritePacket(std::string& out, const TKXDataSet& table, TKXPacketFormat format, const PieceTaker* take) {
  if (!table.Active()) throw EDatabaseError(table.Name() + ": Cannot save a closed dataset");
  out.reserve(take ? kPieceSize + 4096 : 256 + table.RowCount() * 64 * (table.FieldCount() + 1));
  out += format == TKXPacketFormat::Explicit ? "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                                             : "<?xml version=\"1.0\" standalone=\"yes\"?>\n";
  out += "<DATAPACKET Version=\"2.0\"><METADATA>";
  WriteFields(out, table);
  out += "</METADATA><ROWDATA>";
  std::vector<TKXRowView> rows;
  rows.reserve(table.RowCount());
  for (size_t i = 0; i < table.RowCount(); ++i) rows.push_back(table.RowAt(i));
  if (!WriteRows(out, table, rows, take)) return false;
  out += "</ROWDATA></DATAPACKET>\n";
  return true;
}

}  // namespace

std::string DataPacketToString(const TKXDataSet& table, TKXPacketFormat format) {
  std::string out;
  WritePacket(out, table, format, nullptr);
  return out;
}

void SaveDataPacket(const TKXDataSet& table, const std::string& path, TKXPacketFormat format) {
  // A table saved again unchanged (every store is written when the program ends) costs no
  // write and no flush to disk. It is compared with the file piece by piece as its text is
  // made, so a big one is never held whole; one that differs is made again in full.
  {
    TKXFileComparer file(path, 0600);
    const PieceTaker take = [&file](std::string& piece) {
      const bool same = file.Next(piece);
      piece.clear();
      return same;
    };
    std::string last;
    if (WritePacket(last, table, format, &take) && file.Next(last) && file.End()) return;
  }
  WriteFileAtomic(path, DataPacketToString(table, format), 0600);
}

// ---------------------------------------------------------------------------------------------
// Reading: encoding and the byte filter in front of the XML parser

namespace {

// What the declaration says about the encoding: nothing, UTF-8 or another name.
std::string DeclaredEncoding(std::string_view head) {
  if (head.size() >= 3 && static_cast<unsigned char>(head[0]) == 0xEF && static_cast<unsigned char>(head[1]) == 0xBB &&
      static_cast<unsigned char>(head[2]) == 0xBF)
    return "UTF-8";
  if (head.substr(0, 5) != "<?xml") return {};
  const size_t end = head.find("?>");
  if (end == std::string_view::npos) return {};
  std::string_view decl = head.substr(0, end);
  const size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return {};
  size_t i = at + 8;
  while (i < decl.size() && (decl[i] == ' ' || decl[i] == '=' || decl[i] == '\t')) ++i;
  if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) return {};
  const char quote = decl[i++];
  const size_t close = decl.find(quote, i);
  if (close == std::string_view::npos) return {};
  return std::string(decl.substr(i, close - i));
}

struct TextScan {
  bool utf8 = true;          // every byte belongs to a well-formed UTF-8 sequence
  bool controls = false;     // raw control bytes that XML forbids
  bool references = false;   // numeric character references to characters XML forbids
};

// A character XML 1.0 does not allow, not even as a reference.
inline bool IsForbiddenCharacter(uint32_t c) {
  return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || (c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE ||
         c == 0xFFFF;
}

// A numeric character reference at text[at] ("&#27;", "&#x1B;") to a character that XML
// forbids: its length and the character. References to allowed characters, and texts that
// are no reference (or name no character at all), are left to the XML parser.
bool ForbiddenReferenceAt(std::string_view text, size_t at, size_t& length, uint32_t& character) {
  if (at + 3 >= text.size() || text[at] != '&' || text[at + 1] != '#') return false;
  size_t i = at + 2;
  const bool hex = text[i] == 'x';
  if (hex) ++i;
  const size_t digitsStart = i;
  uint32_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else break;
    value = value * (hex ? 16 : 10) + static_cast<uint32_t>(d);
    if (value > 0x10FFFF) return false;
  }
  if (i == digitsStart || i >= text.size() || text[i] != ';' || !IsForbiddenCharacter(value)) return false;
  length = i + 1 - at;
  character = value;
  return true;
}

// The bytes a forbidden character stands for in a value (NUL for "&#0;", the three bytes
// of U+FFFE for "&#xFFFE;"), each in the reserved range, so they reach the value as bytes.
void AppendForbiddenCharacter(std::string& out, uint32_t c) {
  if (c < 0x80) {
    AppendReserved(out, static_cast<unsigned char>(c));
    return;
  }
  // Only surrogates and U+FFFE/U+FFFF get here: three bytes each.
  AppendReserved(out, static_cast<unsigned char>(0xE0 | (c >> 12)));
  AppendReserved(out, static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F)));
  AppendReserved(out, static_cast<unsigned char>(0x80 | (c & 0x3F)));
}

// Scans text[begin, end); a reference may run on past `end`.
TextScan ScanPiece(std::string_view s, size_t begin, size_t end) {
  TextScan r;
  size_t i = begin;
  while (i < end) {
    // Fast path over printable ASCII without '&', eight bytes at a time.
    if (i + 8 <= end) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      const uint64_t high = word & 0x8080808080808080ULL;
      const uint64_t low = (word - 0x2020202020202020ULL) & ~word & 0x8080808080808080ULL;  // a byte below 0x20
      const uint64_t amp = word ^ 0x2626262626262626ULL;
      const uint64_t ampersand = (amp - 0x0101010101010101ULL) & ~amp & 0x8080808080808080ULL;  // a '&'
      if ((high | low | ampersand) == 0) {
        i += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      size_t length;
      uint32_t character;
      if (IsForbiddenControl(c)) r.controls = true;
      else if (c == '&' && !r.references && ForbiddenReferenceAt(s, i, length, character)) r.references = true;
      ++i;
      continue;
    }
    const size_t len = Utf8SequenceLength(s.substr(0, end), i);
    if (!len) {
      r.utf8 = false;
      ++i;
      continue;
    }
    i += len;
  }
  return r;
}

// Threads for the big files (the table itself is never touched by them): a file from 256 KB
// up, such as a list of some thousand addresses, is read in pieces of at least 128 KB.
unsigned Workers(size_t bytes) {
  if (bytes < (size_t(256) << 10)) return 1;
  unsigned n = std::thread::hardware_concurrency();
  if (n == 0) n = 2;
  n = std::min<unsigned>(n, 8);
  return std::max<unsigned>(1, std::min<unsigned>(n, static_cast<unsigned>(bytes / (size_t(128) << 10))));
}

// Runs work(0) .. work(count - 1), on threads where the system gives them.
template <typename F>
void RunParallel(unsigned count, F&& work) {
  std::vector<std::thread> threads;
  threads.reserve(count);
  unsigned k = 1;
  for (; k < count; ++k) {
    try {
      threads.emplace_back([&work, k] { work(k); });
    } catch (const std::system_error&) {
      break;  // no more threads: the rest runs here
    }
  }
  for (unsigned rest = k; rest < count; ++rest) work(rest);
  work(0);
  for (auto& t : threads) t.join();
}

TextScan ScanText(std::string_view text) {
  const unsigned n = Workers(text.size());
  if (n == 1) return ScanPiece(text, 0, text.size());
  // Pieces start on a byte that does not continue a sequence, so no sequence is split.
  std::vector<size_t> cuts{0};
  for (unsigned k = 1; k < n; ++k) {
    size_t at = std::max(cuts.back(), text.size() * k / n);
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80 && at - text.size() * k / n < 4)
      ++at;
    cuts.push_back(at);
  }
  cuts.push_back(text.size());
  std::vector<TextScan> results(n);
  RunParallel(n, [&](unsigned k) { results[k] = ScanPiece(text, cuts[k], cuts[k + 1]); });
  TextScan all;
  for (const auto& r : results) {
    all.utf8 = all.utf8 && r.utf8;
    all.controls = all.controls || r.controls;
    all.references = all.references || r.references;
  }
  return all;
}

// How the filter reads bytes above 0x7F.
enum class HighBytes {
  Utf8,      // declared UTF-8: as they are (what is not UTF-8 is the parser's error)
  Charset,   // declared 8-bit charset: every one through that charset
  PerValue,  // undeclared: a value that is well-formed UTF-8 stays as it is, any other is
             // an old 8-bit value and goes through Windows-1252 as a whole
};

// Turns the bytes into UTF-8 the XML parser accepts: raw forbidden control bytes and
// references to forbidden characters become reserved-range characters (so such values
// still read, byte for byte), and 8-bit text is translated through its charset.
class ByteFilter {
 public:
  ByteFilter(HighBytes high, const std::string& charset) : high_(high) {
    for (int b = 0; b < 256; ++b) {
      std::string& m = map_[b];
      const auto c = static_cast<unsigned char>(b);
      if (c < 0x80 || high == HighBytes::Utf8) {
        if (IsForbiddenControl(c)) AppendReserved(m, c);
        else m.assign(1, static_cast<char>(c));
        continue;
      }
      std::string converted = ConvertCharset(std::string(1, static_cast<char>(c)), charset, "UTF-8");
      if (converted.empty() || converted == "\xEF\xBF\xBD" || converted == "?") AppendReserved(m, c);
      else m = std::move(converted);
    }
  }

  // The markup is walked just far enough to know the values (attribute values and text),
  // where references count, from comments, processing instructions and CDATA sections,
  // where they do not. Each stretch is filtered on its own.
  std::string Run(std::string_view text) {
    out_.clear();
    out_.reserve(text.size() + text.size() / 8);
    const size_t n = text.size();
    size_t i = 0;
    auto skipTo = [&](size_t from, std::string_view close) {
      const size_t at = text.find(close, from);
      return at == std::string_view::npos ? n : at + close.size();
    };
    while (i < n) {
      if (text[i] != '<') {
        const size_t at = text.find('<', i);
        const size_t e = at == std::string_view::npos ? n : at;
        Stretch(text.substr(i, e - i), true);
        i = e;
        continue;
      }
      const std::string_view rest = text.substr(i);
      size_t e = 0;
      if (rest.starts_with("<!--")) e = skipTo(i + 4, "-->");
      else if (rest.starts_with("<![CDATA[")) e = skipTo(i + 9, "]]>");
      else if (rest.starts_with("<?")) e = skipTo(i + 2, "?>");
      if (e) {
        Stretch(text.substr(i, e - i), false);
        i = e;
        continue;
      }
      // A tag: its names, and its attribute values between quotes.
      size_t from = i;
      size_t j = i + 1;
      while (j < n && text[j] != '>') {
        if (text[j] != '"' && text[j] != '\'') {
          ++j;
          continue;
        }
        Stretch(text.substr(from, j + 1 - from), false);
        const size_t close = text.find(text[j], j + 1);
        const size_t valueEnd = close == std::string_view::npos ? n : close;
        Stretch(text.substr(j + 1, valueEnd - j - 1), true);
        from = j = valueEnd;
        if (j < n) ++j;
      }
      if (j < n) ++j;
      Stretch(text.substr(from, j - from), false);
      i = j;
    }
    return std::move(out_);
  }

 private:
  void Stretch(std::string_view s, bool references) {
    const bool asUtf8 = high_ == HighBytes::Utf8 || (high_ == HighBytes::PerValue && IsValidUtf8(s));
    for (size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c < 0x80) {
        size_t length;
        uint32_t character;
        if (c == '&' && references && ForbiddenReferenceAt(s, i, length, character)) {
          AppendForbiddenCharacter(out_, character);
          i += length - 1;
        } else {
          out_ += static_cast<char>(c);
        }
      } else if (c >= 0x80 && asUtf8) {
        out_ += static_cast<char>(c);
      } else {
        out_ += map_[c];
      }
    }
  }

  HighBytes high_;
  std::string map_[256];
  std::string out_;
};

// ---------------------------------------------------------------------------------------------
// Reading: the structure

struct FileField {
  std::string name;
  std::string type;
  std::string subtype;
  int width = -1;
  std::vector<FileField> children;
};

// How one level of the file (the master or a nested field) maps onto a table.
struct Binding {
  TKXDataSet* table = nullptr;
  std::unordered_map<std::string, int> columns;  // file field name -> table field (-1: ignored)
  std::unordered_map<std::string, std::unique_ptr<Binding>> nested;  // by file field name
  std::vector<std::pair<int, std::string>> lastOrder;  // attribute order of the last row, for a quick match
};

std::unique_ptr<Binding> CloneBinding(const Binding& b) {
  auto copy = std::make_unique<Binding>();
  copy->table = b.table;
  copy->columns = b.columns;
  for (const auto& [name, child] : b.nested) copy->nested[name] = CloneBinding(*child);
  return copy;
}

TKXFieldType TypeFromFile(const FileField& f) {
  const std::string& t = f.type;
  if (t == "string" || t == "string.uni") return TKXFieldType::String;
  if (t == "i2") return TKXFieldType::SmallInt;
  if (t == "i4") return SameTextAscii(f.subtype, "Autoinc") ? TKXFieldType::AutoInc : TKXFieldType::Integer;
  if (t == "boolean") return TKXFieldType::Boolean;
  if (t == "date") return TKXFieldType::Date;
  if (t == "dateTime") return TKXFieldType::DateTime;
  if (t == "r8" && SameTextAscii(f.subtype, "Money")) return TKXFieldType::Currency;
  if (t == "bin.hex" && SameTextAscii(f.subtype, "Text")) return TKXFieldType::Memo;
  if (t == "nested") return TKXFieldType::Nested;
  throw EDatabaseError("unsupported field type \"" + Clip(t) + "\" of field \"" + Clip(f.name) + "\"");
}

void DefineFields(TKXDataSet& table, const std::vector<FileField>& fields) {
  for (const auto& f : fields) {
    if (!IsPacketName(f.name)) throw EDatabaseError("unusable field name \"" + Clip(f.name) + "\"");
    const TKXFieldType type = TypeFromFile(f);
    if (type == TKXFieldType::Nested) {
      DefineFields(table.AddNestedField(f.name), f.children);
    } else {
      table.AddField(f.name, type, type == TKXFieldType::String ? std::max(f.width, 1) : 0);
    }
  }
}

struct PendingWidth {
  TKXField* field;
  int width;
};

std::unique_ptr<Binding> Bind(TKXDataSet& table, const std::vector<FileField>& fileFields,
                              std::vector<PendingWidth>& widths) {
  auto binding = std::make_unique<Binding>();
  binding->table = &table;
  std::unordered_map<std::string, const FileField*> byName;  // ASCII lower case
  for (const auto& ff : fileFields) {
    binding->columns[ff.name] = -1;
    byName.emplace(kx::LowerAscii(ff.name), &ff);
  }
  for (size_t i = 0; i < table.FieldCount(); ++i) {
    TKXField& field = table.Fields(i);
    if (!field.IsStored()) continue;
    const auto found = byName.find(kx::LowerAscii(field.FieldName()));
    if (found == byName.end()) throw EDatabaseError("Field \"" + field.FieldName() + "\" not found");
    const FileField* ff = found->second;
    if ((field.DataType() == TKXFieldType::Nested) != (ff->type == "nested"))
      throw EDatabaseError("Field \"" + field.FieldName() + "\" has the wrong type \"" + Clip(ff->type) + "\"");
    if (field.DataType() == TKXFieldType::Nested) {
      binding->nested[ff->name] = Bind(field.NestedDataSet(), ff->children, widths);
    } else {
      binding->columns[ff->name] = static_cast<int>(i);
      if (field.DataType() == TKXFieldType::String && ff->width > 0) widths.push_back({&field, ff->width});
    }
  }
  return binding;
}

bool ParseStrictInt(std::string_view text, int64_t& out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  auto res = std::from_chars(text.data(), text.data() + text.size(), out);
  return res.ec == std::errc() && res.ptr == text.data() + text.size();
}

using Releaser = std::function<void(const char*, size_t)>;

class PacketReader {
 public:
  enum class Mode { Load, DefineOnly, RowsOnly };

  PacketReader(TKXDataSet& table, Mode mode) : table_(table), mode_(mode) {
    parser_ = XML_ParserCreate("UTF-8");
    if (!parser_) throw EDataFileError("there is no memory for an XML parser");
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &PacketReader::OnStart, &PacketReader::OnEnd);
    XML_SetStartDoctypeDeclHandler(parser_, &PacketReader::OnDoctype);
  }
  ~PacketReader() { XML_ParserFree(parser_); }
  PacketReader(const PacketReader&) = delete;
  PacketReader& operator=(const PacketReader&) = delete;

  // A reader for a piece of ROWDATA content only, with the main reader's field mapping.
  void StartRowsOnly(const Binding& binding) {
    binding_ = CloneBinding(binding);
    builder_ = std::make_unique<TKXRowSetBuilder>(table_);
  }

  // Parses more text; throws EDatabaseError when it is not a well-formed data packet, with
  // the place where the parser stopped (an offset into the text of this call: the whole
  // file where it comes in one call). `release`, when given, is told of every stretch the
  // parser is done with.
  //
  // The parser reads a token that ends beyond what it was given (a long attribute value,
  // say) from its start again with every further piece. So a piece is never shorter than
  // what is still unfinished: the unfinished part at least doubles from one piece to the
  // next, and all the reading again adds up to less than twice the token's length.
  void Feed(std::string_view text, bool final, const Releaser* release = nullptr) {
    constexpr size_t kPiece = size_t(1) << 20;
    constexpr size_t kMaxPiece = size_t(1) << 30;
    const std::string_view whole = text;
    const uint64_t wholeStart = fed_;
    do {
      const uint64_t pending = fed_ - done_;
      const size_t n = std::min({text.size(), std::max<size_t>(kPiece, pending), kMaxPiece});
      const bool last = final && n == text.size();
      stats_.reparsed += pending;
      stats_.parsed += n;
      fed_ += n;
      const XML_Status status = XML_Parse(parser_, text.data(), static_cast<int>(n), last ? XML_TRUE : XML_FALSE);
      // The place is taken before the bytes around it go back.
      if (!error_.empty()) throw EDatabaseError(error_, whole, Offset(failedAt_, wholeStart));
      if (!stopped_ && status != XML_STATUS_OK) {
        char where[64];
        std::snprintf(where, sizeof where, " at line %lu, column %lu",
                      static_cast<unsigned long>(XML_GetCurrentLineNumber(parser_)),
                      static_cast<unsigned long>(XML_GetCurrentColumnNumber(parser_)));
        throw EDatabaseError(std::string("not a well-formed XML document: ") +
                                 XML_ErrorString(XML_GetErrorCode(parser_)) + where,
                             whole, Offset(XML_GetCurrentByteIndex(parser_), wholeStart));
      }
      if (release && *release) (*release)(text.data(), n);  // the parser keeps its own copy of any rest
      text.remove_prefix(n);
      if (stopped_) return;  // the metadata was all we wanted
    } while (!text.empty());
  }

  const TKXPacketLoadStats& Stats() const { return stats_; }

  // True while the parser stands right inside the ROWDATA element with nothing pending.
  bool AtRowDataContent() const {
    return error_.empty() && !stopped_ && skipped_ == 0 && stack_.size() == 2 && stack_.back().ctx == Ctx::RowData &&
           builder_ && builder_->RowCount() == 0;
  }
  bool HasNestedFields() const { return binding_ && !binding_->nested.empty(); }
  const Binding& GetBinding() const { return *binding_; }
  TKXRowSetBuilder& Builder() { return *builder_; }

  // After the whole document: defines the fields or replaces the table's rows.
  void Finish() {
    if (!sawRoot_) throw EDatabaseError("not a data packet");
    if (!sawMetadata_) throw EDatabaseError("the data packet has no METADATA");
    if (mode_ == Mode::DefineOnly) {
      DefineFields(table_, fileFields_);
      return;
    }
    if (!builder_) Prepare();  // no ROWDATA: no rows
    try {
      builder_->Commit();
    } catch (const EKeyViolation& e) {
      throw EDatabaseError(e.what());
    }
    for (const auto& w : widths_) table_.SetFieldSize(*w.field, w.width);
  }

 private:
  enum class Ctx : uint8_t { Packet, Metadata, Fields, Field, RowData, Row, NestedHolder };

  // A data packet nests a few levels per nested table; anything deeper is not one, and
  // would cost the parser memory for every open element.
  static constexpr size_t kMaxDepth = 256;
  struct Frame {
    Ctx ctx;
    Binding* binding = nullptr;
    TKXRowSetBuilder* builder = nullptr;
    std::vector<FileField>* fields = nullptr;  // Fields: where FIELD elements go
    FileField* field = nullptr;                // Field: the one being read
  };

  static void XMLCALL OnStart(void* self, const XML_Char* name, const XML_Char** attrs) {
    auto* reader = static_cast<PacketReader*>(self);
    reader->Done();
    reader->Guard([&](PacketReader& r) { r.Start(name, attrs); });
  }
  static void XMLCALL OnEnd(void* self, const XML_Char* name) {
    auto* reader = static_cast<PacketReader*>(self);
    reader->Done();
    reader->Guard([&](PacketReader& r) { r.End(name); });
  }

  // A byte index of the parser's counted from `start` among the bytes fed.
  static size_t Offset(XML_Index at, uint64_t start) {
    if (at < 0 || static_cast<uint64_t>(at) < start) return 0;
    return static_cast<size_t>(static_cast<uint64_t>(at) - start);
  }

  // The parser has finished everything up to the end of the current tag.
  void Done() {
    const XML_Index at = XML_GetCurrentByteIndex(parser_);
    if (at < 0) return;
    const int count = std::max(0, XML_GetCurrentByteCount(parser_));
    const uint64_t end = static_cast<uint64_t>(at) + static_cast<uint64_t>(count);
    if (end > done_) done_ = std::min(end, fed_);
  }
  static void XMLCALL OnDoctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<PacketReader*>(self)->Fail("a document type declaration is not allowed");
  }

  template <typename F>
  void Guard(F&& f) {
    if (!error_.empty() || stopped_) return;
    try {
      f(*this);
    } catch (const std::bad_alloc&) {
      Fail("out of memory");
    } catch (const std::exception& e) {
      Fail(e.what());
    }
  }

  void Fail(std::string message) {
    if (error_.empty()) {
      error_ = std::move(message);
      failedAt_ = XML_GetCurrentByteIndex(parser_);  // in a handler: the start of its tag
    }
    XML_StopParser(parser_, XML_FALSE);
  }

  void Start(const char* name, const char** attrs) {
    if (stack_.size() + skipped_ >= kMaxDepth)
      throw EDatabaseError("elements nested more than " + std::to_string(kMaxDepth) + " levels deep");
    if (skipped_) {
      ++skipped_;
      return;
    }
    if (stack_.empty()) {
      if (mode_ == Mode::RowsOnly) {
        if (std::strcmp(name, "ROWDATA") != 0) throw EDatabaseError("rows out of place");
        stack_.push_back({Ctx::Packet});
        stack_.push_back({Ctx::RowData, binding_.get(), builder_.get()});
        return;
      }
      if (std::strcmp(name, "DATAPACKET") != 0)
        throw EDatabaseError("not a data packet (root element \"" + Clip(name) + "\")");
      sawRoot_ = true;
      stack_.push_back({Ctx::Packet});
      return;
    }
    Frame& top = stack_.back();
    switch (top.ctx) {
      case Ctx::Packet:
        if (std::strcmp(name, "METADATA") == 0) {
          if (sawMetadata_) throw EDatabaseError("the data packet has two METADATA elements");
          sawMetadata_ = true;
          stack_.push_back({Ctx::Metadata});
          return;
        }
        if (std::strcmp(name, "ROWDATA") == 0) {
          if (!sawMetadata_) throw EDatabaseError("ROWDATA comes before METADATA");
          if (mode_ == Mode::DefineOnly) {
            stopped_ = true;
            XML_StopParser(parser_, XML_FALSE);
            return;
          }
          if (builder_) throw EDatabaseError("the data packet has two ROWDATA elements");
          Prepare();
          stack_.push_back({Ctx::RowData, binding_.get(), builder_.get()});
          return;
        }
        break;
      case Ctx::Metadata:
        if (std::strcmp(name, "PARAMS") == 0) {
          for (const char** a = attrs; *a; a += 2)
            if (std::strcmp(a[0], "NextAutoInc") == 0) nextAutoIncText_ = a[1];
          break;  // read, then skipped like anything else
        }
        if (std::strcmp(name, "FIELDS") == 0 && !fieldsRead_) {
          fieldsRead_ = true;
          Frame f{Ctx::Fields};
          f.fields = &fileFields_;
          stack_.push_back(f);
          fieldNames_.emplace_back();
          return;
        }
        break;
      case Ctx::Fields:
        if (std::strcmp(name, "FIELD") == 0) {
          FileField ff;
          for (const char** a = attrs; *a; a += 2) {
            if (std::strcmp(a[0], "attrname") == 0) ff.name = a[1];
            else if (std::strcmp(a[0], "fieldtype") == 0) ff.type = a[1];
            else if (std::strcmp(a[0], "SUBTYPE") == 0) ff.subtype = a[1];
            else if (std::strcmp(a[0], "WIDTH") == 0) {
              int64_t w = 0;
              if (!ParseStrictInt(a[1], w) || w < 0 || w > 1000000)
                throw EDatabaseError("invalid WIDTH \"" + Clip(a[1]) + "\" of a field");
              ff.width = static_cast<int>(w);
            }
          }
          if (ff.name.empty()) throw EDatabaseError("a FIELD has no attrname");
          if (ff.type.empty()) throw EDatabaseError("field \"" + Clip(ff.name) + "\" has no fieldtype");
          if (!fieldNames_.back().insert(kx::LowerAscii(ff.name)).second)
            throw EDatabaseError("field \"" + Clip(ff.name) + "\" is defined twice");
          top.fields->push_back(std::move(ff));
          Frame f{Ctx::Field};
          f.field = &top.fields->back();
          stack_.push_back(f);
          return;
        }
        break;
      case Ctx::Field:
        if (std::strcmp(name, "FIELDS") == 0 && top.field->type == "nested") {
          Frame f{Ctx::Fields};
          f.fields = &top.field->children;
          stack_.push_back(f);
          fieldNames_.emplace_back();
          return;
        }
        break;
      case Ctx::RowData:
      case Ctx::NestedHolder:
        if (std::strcmp(name, "ROW") == 0) {
          StartRow(top, attrs);
          return;
        }
        break;
      case Ctx::Row: {
        auto it = top.binding->nested.find(name);
        if (it != top.binding->nested.end()) {
          const size_t field = it->second->table->MasterField()->Index();
          TKXRowSetBuilder& child = top.builder->Nested(field);
          stack_.push_back({Ctx::NestedHolder, it->second.get(), &child});
          return;
        }
        break;
      }
      default: break;
    }
    ++skipped_;  // anything else is ignored with all it holds
  }

  void End(const char*) {
    if (skipped_) {
      --skipped_;
      return;
    }
    if (stack_.empty()) return;
    const Frame top = stack_.back();
    stack_.pop_back();
    if (top.ctx == Ctx::Row) top.builder->EndRow();
    if (top.ctx == Ctx::Fields) fieldNames_.pop_back();
  }

  void Prepare() {
    binding_ = Bind(table_, fileFields_, widths_);
    builder_ = std::make_unique<TKXRowSetBuilder>(table_);
    if (!nextAutoIncText_.empty()) {
      int64_t next = 0;
      if (ParseStrictInt(nextAutoIncText_, next) && next > 0) builder_->SetNextAutoInc(next);
    }
  }

  void StartRow(const Frame& parent, const char** attrs) {
    Binding& b = *parent.binding;
    TKXRowSetBuilder& builder = *parent.builder;
    if (parent.ctx == Ctx::RowData) ++rowNumber_;
    builder.BeginRow();
    size_t k = 0;
    for (const char** a = attrs; *a; a += 2, ++k) {
      // Rows usually name their attributes in the same order: try that before the map.
      int column = -2;
      if (k < b.lastOrder.size() && b.lastOrder[k].second == a[0]) {
        column = b.lastOrder[k].first;
      } else {
        auto it = b.columns.find(a[0]);
        column = it == b.columns.end() ? -1 : it->second;
        if (k < b.lastOrder.size()) b.lastOrder[k] = {column, a[0]};
        else if (b.lastOrder.size() < 512) b.lastOrder.emplace_back(column, a[0]);
      }
      if (column < 0) continue;
      SetValue(builder, b.table->Fields(static_cast<size_t>(column)), a[1]);
    }
    stack_.push_back({Ctx::Row, parent.binding, parent.builder});
  }

  void SetValue(TKXRowSetBuilder& builder, const TKXField& field, const char* text) {
    const std::string_view t(text);
    const size_t f = field.Index();
    switch (field.DataType()) {
      case TKXFieldType::String:
      case TKXFieldType::Memo:
        if (std::memchr(t.data(), 0xF4, t.size())) builder.SetText(f, UnescapeReservedBytes(t));
        else builder.SetText(f, t);
        return;
      case TKXFieldType::SmallInt:
      case TKXFieldType::Integer:
      case TKXFieldType::AutoInc: {
        int64_t v = 0;
        const int64_t lo = field.DataType() == TKXFieldType::SmallInt ? -32768 : std::numeric_limits<int32_t>::min();
        const int64_t hi = field.DataType() == TKXFieldType::SmallInt ? 32767 : std::numeric_limits<int32_t>::max();
        if (!ParseStrictInt(t, v) || v < lo || v > hi) BadValue(field, t);
        builder.SetInteger(f, v);
        return;
      }
      case TKXFieldType::Boolean:
        if (SameTextAscii(t, "TRUE")) builder.SetBoolean(f, true);
        else if (SameTextAscii(t, "FALSE")) builder.SetBoolean(f, false);
        else BadValue(field, t);
        return;
      case TKXFieldType::Date:
      case TKXFieldType::DateTime: {
        double d = 0;
        if (!TryParsePacketDateTime(t, d)) BadValue(field, t);
        builder.SetDateTime(f, field.DataType() == TKXFieldType::Date ? DateOf(d) : d);
        return;
      }
      case TKXFieldType::Currency: {
        int64_t v = 0;
        if (!TryParseCurrency(t, v)) BadValue(field, t);
        builder.SetCurrency(f, v);
        return;
      }
      case TKXFieldType::Nested: return;
    }
  }

  [[noreturn]] void BadValue(const TKXField& field, std::string_view text) {
    throw EDatabaseError("invalid value \"" + Clip(text) + "\" of field \"" + field.FieldName() + "\" in row " +
                         std::to_string(rowNumber_));
  }

  TKXDataSet& table_;
  Mode mode_;
  XML_Parser parser_ = nullptr;
  std::string error_;
  XML_Index failedAt_ = -1;  // where error_ arose
  bool stopped_ = false;
  bool sawRoot_ = false;
  bool sawMetadata_ = false;
  bool fieldsRead_ = false;
  std::vector<Frame> stack_;
  std::vector<std::unordered_set<std::string>> fieldNames_;  // per open FIELDS, ASCII lower case
  size_t skipped_ = 0;  // depth inside an element that is ignored
  uint64_t fed_ = 0;    // bytes handed to the parser
  uint64_t done_ = 0;   // of those, the ones up to the end of the last tag
  TKXPacketLoadStats stats_;
  std::vector<FileField> fileFields_;
  std::string nextAutoIncText_;
  std::unique_ptr<Binding> binding_;
  std::unique_ptr<TKXRowSetBuilder> builder_;
  std::vector<PendingWidth> widths_;
  size_t rowNumber_ = 0;
};

// The rows of a big file are parsed by several parsers at once: the file without its rows
// first, then pieces of the ROWDATA content cut before top-level ROW elements, each parsed
// on its own inside a ROWDATA element. A piece that parses on its own ends at the top
// level, so the joined rows are those a single parser finds. Anything unusual (nested
// rows, a piece that does not parse, markup where rows should be) returns false and the
// caller parses the whole file in one go, which also gives the exact error.
bool LoadInParallel(TKXDataSet& table, std::string_view text, unsigned workers, const Releaser* release,
                    TKXPacketLoadStats& stats) {
  const size_t open = text.find("<ROWDATA");
  const size_t close = text.rfind("</ROWDATA");
  if (open == std::string_view::npos || close == std::string_view::npos) return false;
  const size_t gt = text.find('>', open);
  if (gt == std::string_view::npos || gt >= close || text[gt - 1] == '/') return false;
  const size_t contentStart = gt + 1;

  PacketReader main(table, PacketReader::Mode::Load);
  try {
    main.Feed(text.substr(0, contentStart), false);
  } catch (const EDatabaseError&) {
    return false;
  }
  if (!main.AtRowDataContent() || main.HasNestedFields()) return false;

  // Cut points: before a "<ROW" that starts a tag, near equal shares of the content.
  const std::string_view content = text.substr(contentStart, close - contentStart);
  std::vector<size_t> cuts{0};
  for (unsigned k = 1; k < workers; ++k) {
    size_t at = std::max(cuts.back() + 1, content.size() * k / workers);
    while (true) {
      at = content.find("<ROW", at);
      if (at == std::string_view::npos) break;
      const char next = at + 4 < content.size() ? content[at + 4] : '\0';
      if (next == ' ' || next == '/' || next == '>' || next == '\t' || next == '\r' || next == '\n') break;
      at += 4;
    }
    if (at == std::string_view::npos) break;
    cuts.push_back(at);
  }
  cuts.push_back(content.size());
  const unsigned pieces = static_cast<unsigned>(cuts.size() - 1);

  std::vector<std::unique_ptr<PacketReader>> readers(pieces);
  std::vector<char> ok(pieces, 0);
  RunParallel(pieces, [&](unsigned k) {
    try {
      auto reader = std::make_unique<PacketReader>(table, PacketReader::Mode::RowsOnly);
      reader->StartRowsOnly(main.GetBinding());
      reader->Feed("<ROWDATA>", false);
      reader->Feed(content.substr(cuts[k], cuts[k + 1] - cuts[k]), false, release);
      reader->Feed("</ROWDATA>", true);
      readers[k] = std::move(reader);
      ok[k] = 1;
    } catch (...) {
    }
  });
  for (char good : ok)
    if (!good) return false;
  try {
    main.Feed(text.substr(close), true);
  } catch (const EDatabaseError&) {
    return false;
  }
  stats = main.Stats();
  for (auto& reader : readers) {
    main.Builder().Absorb(reader->Builder());
    stats.parsed += reader->Stats().parsed;
    stats.reparsed += reader->Stats().reparsed;
  }
  readers.clear();
  main.Finish();
  return true;
}

// The bytes to parse, and for a file a way to hand read pages back and to read it again.
struct TextSource {
  std::string_view bytes;
  Releaser release;
  std::function<void()> refill;
};

void LoadText(TKXDataSet& table, const TextSource& source, PacketReader::Mode mode, TKXPacketLoadStats& stats) {
  const std::string_view raw = source.bytes;
  if (raw.empty()) throw EDatabaseError("the file is empty");
  // Which encoding the bytes are in, and whether they need the filter.
  const std::string declared = DeclaredEncoding(raw.substr(0, 4096));
  const TextScan scan = ScanText(raw);
  HighBytes high = HighBytes::Utf8;
  std::string charset = "WINDOWS-1252";
  if (!declared.empty()) {
    if (!SameTextAscii(declared, "UTF-8") && !SameTextAscii(declared, "UTF8")) {
      high = HighBytes::Charset;
      charset = declared;
    }
  } else if (!scan.utf8) {
    high = HighBytes::PerValue;
  }
  std::string filtered;
  std::string_view text = raw;
  const Releaser* release = mode == PacketReader::Mode::Load && source.release ? &source.release : nullptr;
  if (high != HighBytes::Utf8 || scan.controls || scan.references) {
    filtered = ByteFilter(high, charset).Run(raw);
    text = filtered;
    if (source.release) source.release(raw.data(), raw.size());
    release = nullptr;
  }
  if (mode == PacketReader::Mode::Load) {
    const unsigned workers = Workers(text.size());
    if (workers > 1) {
      if (LoadInParallel(table, text, workers, release, stats)) return;
      if (release) source.refill();  // the pieces handed back are needed again
    }
  }
  PacketReader reader(table, mode);
  reader.Feed(text, true, release);
  stats = reader.Stats();
  reader.Finish();
}

void Load(TKXDataSet& table, const TextSource& source, const std::string& name, PacketReader::Mode mode,
          TKXPacketLoadStats* stats = nullptr) {
  TKXPacketLoadStats own;
  try {
    LoadText(table, source, mode, stats ? *stats : own);
  } catch (const std::bad_alloc&) {
    throw EDatabaseError("Cannot read data file \"" + name + "\": out of memory");
  } catch (const std::exception& e) {
    EDatabaseError error("Cannot read data file \"" + name + "\": " + e.what());
    error.TakePlaceOf(e);
    throw error;
  }
}

// A file's bytes in pages of our own: the parsers hand back what they have read, so a big
// file does not stay in memory next to the rows made from it.
class FileBytes {
 public:
  explicit FileBytes(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) Fail("cannot open the file");
    struct stat st {};
    if (::fstat(fd_, &st) != 0) Fail("cannot read the file");
    capacity_ = static_cast<size_t>(st.st_size);
    if (capacity_ > 0) {
      void* p = ::mmap(nullptr, capacity_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) {
        const int err = errno;
        throw EDataFileError("there is no memory for the file's " + std::to_string(capacity_) +
                             " bytes: " + std::strerror(err));
      }
      data_ = static_cast<char*>(p);
    }
    Fill();
  }
  ~FileBytes() {
    if (data_) ::munmap(data_, capacity_);
    if (fd_ >= 0) ::close(fd_);
  }
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;

  std::string_view View() const { return {data_, size_}; }

  // Whole pages inside the stretch go back to the system (and read as zeros until Fill).
  void Release(const char* begin, size_t length) const {
    static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const auto from = (reinterpret_cast<uintptr_t>(begin) + page - 1) / page * page;
    const auto to = (reinterpret_cast<uintptr_t>(begin) + length) / page * page;
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  }

  void Fill() {
    size_ = 0;
    while (size_ < capacity_) {
      const ssize_t n = ::pread(fd_, data_ + size_, capacity_ - size_, static_cast<off_t>(size_));
      if (n < 0) {
        if (errno == EINTR) continue;
        Fail("cannot read the file");
      }
      if (n == 0) break;
      size_ += static_cast<size_t>(n);
    }
  }

 private:
  [[noreturn]] static void Fail(const char* what) {
    const int err = errno;
    throw EDataFileError(std::string(what) + ": " + std::strerror(err));
  }

  int fd_ = -1;
  char* data_ = nullptr;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

void LoadFile(TKXDataSet& table, const std::string& path, PacketReader::Mode mode) {
  std::unique_ptr<FileBytes> file;
  try {
    file = std::make_unique<FileBytes>(path);
  } catch (const std::bad_alloc&) {
    throw EDatabaseError("Cannot read data file \"" + path + "\": out of memory");
  } catch (const std::exception& e) {
    throw EDatabaseError("Cannot read data file \"" + path + "\": " + e.what());
  }
  TextSource source;
  source.bytes = file->View();
  source.release = [&file](const char* p, size_t n) { file->Release(p, n); };
  source.refill = [&file] { file->Fill(); };
  Load(table, source, path, mode);
}

}  // namespace

void LoadDataPacket(TKXDataSet& table, const std::string& path) { LoadFile(table, path, PacketReader::Mode::Load); }

void LoadDataPacketFromMemory(TKXDataSet& table, std::string_view data, const std::string& sourceName) {
  Load(table, TextSource{data, nullptr, nullptr}, sourceName, PacketReader::Mode::Load);
}

void LoadDataPacketFromMemory(TKXDataSet& table, std::string_view data, const std::string& sourceName,
                              TKXPacketLoadStats& stats) {
  stats = {};
  Load(table, TextSource{data, nullptr, nullptr}, sourceName, PacketReader::Mode::Load, &stats);
}

void DefineFieldsFromDataPacket(TKXDataSet& table, const std::string& path) {
  LoadFile(table, path, PacketReader::Mode::DefineOnly);
}

void DefineFieldsFromDataPacketMemory(TKXDataSet& table, std::string_view data, const std::string& sourceName) {
  Load(table, TextSource{data, nullptr, nullptr}, sourceName, PacketReader::Mode::DefineOnly);
}

}  // namespace kx
