#include "platform/KXDataPacket.h"

#include <expat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/KXCharset.h"
#include "platform/KXDateTime.h"
#include "platform/KXException.h"
#include "platform/KXFileUtil.h"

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

std::string EscapePacketText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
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
        default:
          if (c < 0x20) AppendReserved(out, c);
          else out += static_cast<char>(c);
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
  out += EscapePacketText(name);
  out += "=\"";
  out += EscapePacketText(value);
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
    case TKXFieldType::Memo: out += EscapePacketText(row.AsStringView(f)); break;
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

void WriteRows(std::string& out, const TKXDataSet& table, const std::vector<TKXRowView>& rows) {
  std::vector<const TKXField*> stored;
  for (size_t f = 0; f < table.FieldCount(); ++f)
    if (table.Fields(f).IsStored()) stored.push_back(&table.Fields(f));
  for (const TKXRowView& row : rows) {
    out += "<ROW";
    bool nested = false;
    for (const TKXField* field : stored) {
      if (field->DataType() == TKXFieldType::Nested) {
        nested = nested || row.NestedRowCount(*field) > 0;
        continue;
      }
      if (row.IsNull(field->Index())) continue;
      out += ' ';
      out += EscapePacketText(field->FieldName());
      out += "=\"";
      WriteValue(out, row, *field);
      out += '"';
    }
    if (!nested) {
      out += "/>";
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
  }
}

}  // namespace

std::string DataPacketToString(const TKXDataSet& table, TKXPacketFormat format) {
  if (!table.Active()) throw EDatabaseError(table.Name() + ": Cannot save a closed dataset");
  std::string out;
  out.reserve(256 + table.RowCount() * 64 * (table.FieldCount() + 1));
  out += format == TKXPacketFormat::Explicit ? "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                                             : "<?xml version=\"1.0\" standalone=\"yes\"?>\n";
  out += "<DATAPACKET Version=\"2.0\"><METADATA>";
  WriteFields(out, table);
  out += "</METADATA><ROWDATA>";
  std::vector<TKXRowView> rows;
  rows.reserve(table.RowCount());
  for (size_t i = 0; i < table.RowCount(); ++i) rows.push_back(table.RowAt(i));
  WriteRows(out, table, rows);
  out += "</ROWDATA></DATAPACKET>\n";
  return out;
}

void SaveDataPacket(const TKXDataSet& table, const std::string& path, TKXPacketFormat format) {
  const std::string text = DataPacketToString(table, format);
  WriteFileAtomic(path, text, 0600);
}

// ---------------------------------------------------------------------------------------------
// Reading: input, encoding and the byte filter in front of the XML parser

namespace {

class PacketInput {
 public:
  virtual ~PacketInput() = default;
  virtual size_t Read(char* buffer, size_t size) = 0;  // 0 at the end
  virtual void Rewind() = 0;
};

class FileInput final : public PacketInput {
 public:
  explicit FileInput(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw EDatabaseError(std::string("cannot open the file: ") + std::strerror(errno));
  }
  ~FileInput() override {
    if (fd_ >= 0) ::close(fd_);
  }
  size_t Read(char* buffer, size_t size) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      throw EDatabaseError(std::string("cannot read the file: ") + std::strerror(errno));
    }
  }
  void Rewind() override {
    if (::lseek(fd_, 0, SEEK_SET) < 0) throw EDatabaseError(std::string("cannot read the file: ") + std::strerror(errno));
  }

 private:
  std::string path_;
  int fd_ = -1;
};

class MemoryInput final : public PacketInput {
 public:
  explicit MemoryInput(std::string_view data) : data_(data) {}
  size_t Read(char* buffer, size_t size) override {
    const size_t n = std::min(size, data_.size() - pos_);
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  void Rewind() override { pos_ = 0; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

constexpr size_t kChunk = 256 * 1024;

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

// Whole input well-formed UTF-8? Sequences may straddle the chunks.
bool InputIsUtf8(PacketInput& in) {
  std::vector<char> buffer(kChunk + 4);
  size_t carried = 0;
  for (;;) {
    const size_t got = in.Read(buffer.data() + carried, kChunk);
    const size_t total = carried + got;
    std::string_view s(buffer.data(), total);
    size_t i = 0;
    while (i < total) {
      // Fast path over ASCII, eight bytes at a time.
      if (i + 8 <= total) {
        uint64_t word;
        std::memcpy(&word, s.data() + i, 8);
        if ((word & 0x8080808080808080ULL) == 0) {
          i += 8;
          continue;
        }
      }
      if (static_cast<unsigned char>(s[i]) < 0x80) {
        ++i;
        continue;
      }
      const size_t len = Utf8SequenceLength(s, i);
      if (len) {
        i += len;
        continue;
      }
      // Maybe a sequence cut by the chunk end.
      if (got != 0 && total - i < 4) break;
      return false;
    }
    if (got == 0) return i >= total;
    carried = total - i;
    std::memmove(buffer.data(), buffer.data() + i, carried);
  }
}

// Turns the input into UTF-8 the XML parser accepts: raw forbidden control bytes become
// reserved-range characters (so old files with such bytes still read), and in an 8-bit
// file every byte is translated through its charset.
class ByteFilter {
 public:
  explicit ByteFilter(const std::string& eightBitCharset) : eightBit_(!eightBitCharset.empty()) {
    if (!eightBit_) return;
    for (int b = 0; b < 256; ++b) {
      std::string& m = map_[b];
      const auto c = static_cast<unsigned char>(b);
      if (c < 0x80) {
        if (IsForbiddenControl(c)) AppendReserved(m, c);
        else m.assign(1, static_cast<char>(c));
        continue;
      }
      std::string converted = ConvertCharset(std::string(1, static_cast<char>(c)), eightBitCharset, "UTF-8");
      if (converted.empty() || converted == "\xEF\xBF\xBD" || converted == "?") AppendReserved(m, c);
      else m = std::move(converted);
    }
  }

  // Returns the bytes to hand to the parser (`chunk` itself when nothing changes).
  std::string_view Apply(std::string_view chunk) {
    if (!eightBit_) {
      size_t i = 0;
      while (i < chunk.size() && !IsForbiddenControl(static_cast<unsigned char>(chunk[i]))) ++i;
      if (i == chunk.size()) return chunk;
      out_.assign(chunk.data(), i);
      for (; i < chunk.size(); ++i) {
        const auto c = static_cast<unsigned char>(chunk[i]);
        if (IsForbiddenControl(c)) AppendReserved(out_, c);
        else out_ += static_cast<char>(c);
      }
      return out_;
    }
    out_.clear();
    out_.reserve(chunk.size() + chunk.size() / 4);
    for (unsigned char c : chunk) {
      if (c < 0x80 && !IsForbiddenControl(c)) out_ += static_cast<char>(c);
      else out_ += map_[c];
    }
    return out_;
  }

 private:
  bool eightBit_;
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

const FileField* FindFileField(const std::vector<FileField>& fields, std::string_view name) {
  for (const auto& f : fields)
    if (SameTextAscii(f.name, name)) return &f;
  return nullptr;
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
  for (const auto& ff : fileFields) binding->columns[ff.name] = -1;
  for (size_t i = 0; i < table.FieldCount(); ++i) {
    TKXField& field = table.Fields(i);
    if (!field.IsStored()) continue;
    const FileField* ff = FindFileField(fileFields, field.FieldName());
    if (!ff) throw EDatabaseError("Field \"" + field.FieldName() + "\" not found");
    if ((field.DataType() == TKXFieldType::Nested) != (ff->type == "nested"))
      throw EDatabaseError("Field \"" + field.FieldName() + "\" has the wrong type \"" + ff->type + "\"");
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

class PacketReader {
 public:
  enum class Mode { Load, DefineOnly };

  PacketReader(TKXDataSet& table, Mode mode) : table_(table), mode_(mode) {}
  ~PacketReader() {
    if (parser_) XML_ParserFree(parser_);
  }

  void Run(PacketInput& in) {
    // Which encoding the bytes are in.
    std::string head(4096, '\0');
    head.resize(in.Read(head.data(), head.size()));
    std::string declared = DeclaredEncoding(head);
    std::string eightBit;
    if (!declared.empty()) {
      if (!SameTextAscii(declared, "UTF-8") && !SameTextAscii(declared, "UTF8")) eightBit = declared;
    } else {
      in.Rewind();
      if (!InputIsUtf8(in)) eightBit = "WINDOWS-1252";
    }
    in.Rewind();
    ByteFilter filter(eightBit);

    parser_ = XML_ParserCreate("UTF-8");
    if (!parser_) throw std::bad_alloc();
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &PacketReader::OnStart, &PacketReader::OnEnd);
    XML_SetStartDoctypeDeclHandler(parser_, &PacketReader::OnDoctype);

    std::vector<char> buffer(kChunk);
    bool any = false;
    for (;;) {
      const size_t got = in.Read(buffer.data(), buffer.size());
      any = any || got > 0;
      std::string_view bytes = filter.Apply(std::string_view(buffer.data(), got));
      const XML_Status status =
          XML_Parse(parser_, bytes.data(), static_cast<int>(bytes.size()), got == 0 ? XML_TRUE : XML_FALSE);
      if (!error_.empty()) throw EDatabaseError(error_);
      if (stopped_) break;  // the metadata was all we wanted
      if (status != XML_STATUS_OK) {
        char where[64];
        std::snprintf(where, sizeof where, " at line %lu, column %lu",
                      static_cast<unsigned long>(XML_GetCurrentLineNumber(parser_)),
                      static_cast<unsigned long>(XML_GetCurrentColumnNumber(parser_)));
        throw EDatabaseError(std::string("not a well-formed XML document: ") +
                             XML_ErrorString(XML_GetErrorCode(parser_)) + where);
      }
      if (got == 0) break;
    }
    if (!any) throw EDatabaseError("the file is empty");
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
  enum class Ctx : uint8_t { Root, Packet, Metadata, Fields, Field, RowData, Row, NestedHolder, Skip };
  struct Frame {
    Ctx ctx;
    Binding* binding = nullptr;
    TKXRowSetBuilder* builder = nullptr;
    std::vector<FileField>* fields = nullptr;  // Fields: where FIELD elements go
    FileField* field = nullptr;                // Field: the one being read
  };

  static void XMLCALL OnStart(void* self, const XML_Char* name, const XML_Char** attrs) {
    static_cast<PacketReader*>(self)->Guard([&](PacketReader& r) { r.Start(name, attrs); });
  }
  static void XMLCALL OnEnd(void* self, const XML_Char* name) {
    static_cast<PacketReader*>(self)->Guard([&](PacketReader& r) { r.End(name); });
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
    if (error_.empty()) error_ = std::move(message);
    XML_StopParser(parser_, XML_FALSE);
  }

  void Start(const char* name, const char** attrs) {
    if (stack_.empty()) {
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
          if (FindFileField(*top.fields, ff.name))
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
    stack_.push_back({Ctx::Skip});  // anything else is ignored with all it holds
  }

  void End(const char*) {
    if (stack_.empty()) return;
    const Frame top = stack_.back();
    stack_.pop_back();
    if (top.ctx == Ctx::Row) top.builder->EndRow();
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
  bool stopped_ = false;
  bool sawRoot_ = false;
  bool sawMetadata_ = false;
  bool fieldsRead_ = false;
  std::vector<Frame> stack_;
  std::vector<FileField> fileFields_;
  std::string nextAutoIncText_;
  std::unique_ptr<Binding> binding_;
  std::unique_ptr<TKXRowSetBuilder> builder_;
  std::vector<PendingWidth> widths_;
  size_t rowNumber_ = 0;
};

[[noreturn]] void Rethrow(const std::string& source, const std::exception& e) {
  throw EDatabaseError("Cannot read data file \"" + source + "\": " + e.what());
}

void Load(TKXDataSet& table, PacketInput& in, const std::string& source, PacketReader::Mode mode) {
  try {
    PacketReader reader(table, mode);
    reader.Run(in);
  } catch (const std::bad_alloc&) {
    throw EDatabaseError("Cannot read data file \"" + source + "\": out of memory");
  } catch (const std::exception& e) {
    Rethrow(source, e);
  }
}

}  // namespace

void LoadDataPacket(TKXDataSet& table, const std::string& path) {
  std::unique_ptr<FileInput> in;
  try {
    in = std::make_unique<FileInput>(path);
  } catch (const std::exception& e) {
    Rethrow(path, e);
  }
  Load(table, *in, path, PacketReader::Mode::Load);
}

void LoadDataPacketFromMemory(TKXDataSet& table, std::string_view data, const std::string& sourceName) {
  MemoryInput in(data);
  Load(table, in, sourceName, PacketReader::Mode::Load);
}

void DefineFieldsFromDataPacket(TKXDataSet& table, const std::string& path) {
  std::unique_ptr<FileInput> in;
  try {
    in = std::make_unique<FileInput>(path);
  } catch (const std::exception& e) {
    Rethrow(path, e);
  }
  Load(table, *in, path, PacketReader::Mode::DefineOnly);
}

void DefineFieldsFromDataPacketMemory(TKXDataSet& table, std::string_view data, const std::string& sourceName) {
  MemoryInput in(data);
  Load(table, in, sourceName, PacketReader::Mode::DefineOnly);
}

}  // namespace kx
