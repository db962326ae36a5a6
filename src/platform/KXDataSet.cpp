#include "platform/KXDataSet.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "platform/KXCharset.h"
#include "platform/KXDataPacket.h"
#include "platform/KXDateTime.h"
#include "platform/KXException.h"

// ---------------------------------------------------------------------------------------------
// Storage
//
// A row (TKXRow) is one allocation: a 16-byte header (its id and its cell count) followed
// by one 16-byte cell per field, in field order (TKXField::Index), calculated, internal and
// nested fields included. A cell (TKXCell) holds null, a scalar (the 64-bit integer of
// SmallInt, Integer, AutoInc, Boolean and Currency fields, the double of Date and DateTime
// fields), a text of up to 8 bytes inline, a longer text in a block of its own, or the rows
// of a nested field. A cell owns its text block and its nested rows and frees them when it
// is cleared or overwritten; a row is created by NewRow or CloneRow as a RowPtr and its
// deleter clears the cells with it. (A cell has no destructor of its own: rows are made
// with one memset and a cell on the stack is cleared by hand, which keeps appends as
// cheap as they were.)
//
// The rows of a table live in a TKXRowStore, which owns them: `rows` holds them by
// ascending id (ids come from one counter, so that is also insertion order) and every
// index keeps a list of the same row pointers sorted by its key, then by id. Rows enter
// a store as RowPtr (Insert, Append) and are freed when they leave it (Erase, EraseIf,
// Clear) or when the store goes. A master table owns its store (ownStore_); the store of
// a nested row set belongs to the nested cell of the master row it belongs to.
//
// The edit buffer is a row apart, owned by the table (editRow_). Append makes it with a
// fresh id and Post of an append moves that very row into the store. Edit copies the
// current row with its id, but the copy borrows the stored row's nested rows (the cell
// points at them without owning them), so detail edits made while the master is edited go
// straight into the stored rows; Post of an edit moves the other cells into the stored row
// and frees the buffer, Cancel frees it.
//
// A row set read from a file is made in one go and mostly freed in one go, so its rows
// and their longer texts are cut from a few big blocks of the store (TKXRowArena) rather
// than allocated one by one; those blocks go with the store. Such a row is flagged: freeing
// it frees what its cells own but not the row itself, and a text in a block (a cell of
// kind kCellArenaText) is not freed when its cell is overwritten. Only the store's own
// rows live there, never an edit buffer or a copy, so nothing outlives the blocks.

enum : uint8_t {
  kCellNull = 0,
  kCellScalar,
  kCellInline,
  kCellHeap,
  kCellNestedOwned,
  kCellNestedBorrowed,
  kCellArenaText,  // text in the store's blocks, not owned
};

// A plain 16-byte record (all bytes zero: null), so that a row's cells are made with one
// memset; what it owns is freed by CellClear, which every write and the row's deleter call.
struct TKXCell {
  union {
    int64_t i;
    double d;
    char* heap;             // kCellHeap: new char[len], owned; kCellArenaText: in the store's blocks
    char inl[8];            // kCellInline
    TKXRowStore* nested;    // kCellNestedOwned (owned) or kCellNestedBorrowed (not)
  };
  uint32_t len;             // text length in bytes
  uint8_t tag;
};
static_assert(sizeof(TKXCell) == 16);

struct TKXRow {
  TKXRowId id;
  uint32_t count;    // cells that follow the header
  uint32_t inArena;  // 1: the row's memory belongs to its store's blocks
  TKXCell* cells() { return reinterpret_cast<TKXCell*>(reinterpret_cast<char*>(this) + sizeof(TKXRow)); }
  const TKXCell* cells() const {
    return reinterpret_cast<const TKXCell*>(reinterpret_cast<const char*>(this) + sizeof(TKXRow));
  }
};
static_assert(sizeof(TKXRow) % alignof(TKXCell) == 0);

using RowPtr = std::unique_ptr<TKXRow, TKXRowDeleter>;

namespace {
std::atomic<uint64_t> gNextRowId{1};
std::atomic<uint64_t> gNextStoreSerial{1};
}  // namespace

// The keys of a unique one-field text index by hash, for LookupText (see there). The slots
// point at rows of the store that holds the hash; they are rebuilt once its version moves.
struct TKXKeyHash {
  uint64_t version = 0;    // the store version the counts and slots belong to
  uint32_t lookups = 0;    // look-ups at that version
  bool built = false;
  std::vector<std::pair<uint64_t, const TKXRow*>> slots;  // open addressing; null row: free
};

// Hands out memory for the rows of a row set being loaded and their texts, in blocks that
// are freed together when the arena goes (or is released).
class TKXRowArena {
 public:
  // `align`: a power of two up to 16 (blocks start 16-aligned); a row asks for its own, a text for 1.
  void* Allocate(size_t bytes, size_t align) {
    size_t pad = (align - reinterpret_cast<uintptr_t>(next_) % align) % align;
    if (bytes + pad > left_) {
      Grow(bytes);
      pad = 0;
    }
    void* p = next_ + pad;
    next_ += bytes + pad;
    left_ -= bytes + pad;
    return p;
  }
  // Takes the other arena's blocks (rows moved from its store to this one's stay valid).
  void Adopt(TKXRowArena& other) {
    for (auto& block : other.blocks_) blocks_.push_back(std::move(block));
    other.Release();
  }
  void Release() {
    blocks_.clear();
    next_ = nullptr;
    left_ = 0;
  }

 private:
  void Grow(size_t bytes) {
    // Blocks double from 4 KB to 1 MB, so a small table costs little and a big one few blocks.
    const size_t size = std::max(bytes, std::min(size_t(4096) << std::min<size_t>(blocks_.size(), 8), size_t(1) << 20));
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    next_ = blocks_.back().get();
    left_ = size;
  }
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  size_t left_ = 0;
};

struct TKXRowStore {
  // By id, which is insertion order; owns the rows. Read freely; rows enter and leave it
  // only through the members below.
  std::vector<TKXRow*> rows;
  std::vector<std::vector<TKXRow*>> indexes;  // one sorted list per index of the table, not owning
  uint64_t version = 1;                       // raised whenever positions may change
  uint64_t serial = gNextStoreSerial.fetch_add(1, std::memory_order_relaxed);
  std::vector<std::unique_ptr<TKXKeyHash>> keyHashes;  // by index, made on demand
  TKXRowArena arena;  // rows made by a loader, and their texts (declared last: freed after the rows)

  explicit TKXRowStore(size_t indexCount) : indexes(indexCount) {}
  ~TKXRowStore();
  TKXRowStore(const TKXRowStore&) = delete;
  TKXRowStore& operator=(const TKXRowStore&) = delete;

  // Adds a row behind the others (a row with a higher id, or a row set being built) and
  // takes it over.
  TKXRow* Append(RowPtr&& row) {
    rows.push_back(row.get());
    return row.release();
  }
  // Adds a row in its place by id and takes it over.
  TKXRow* Insert(RowPtr&& row) {
    // A new row has the highest id so far.
    if (rows.empty() || rows.back()->id < row->id) return Append(std::move(row));
    return InsertInOrder(std::move(row));
  }
  TKXRow* InsertInOrder(RowPtr&& row);
  // Takes the row out of `rows` and frees it (the index lists are the caller's).
  void Erase(TKXRow* row);
  // Takes the rows for which `gone` holds out of `rows` and frees them; returns how many.
  template <typename Pred>
  size_t EraseIf(Pred gone);
  // Frees every row.
  void Clear();
  // Moves the other store's rows behind these.
  void Splice(TKXRowStore& other) {
    rows.insert(rows.end(), other.rows.begin(), other.rows.end());
    other.rows.clear();
    arena.Adopt(other.arena);
  }
};

namespace {

std::string_view CellText(const TKXCell& c) {
  if (c.tag == kCellInline) return {c.inl, c.len};
  if (c.tag == kCellHeap || c.tag == kCellArenaText) return {c.heap, c.len};
  return {};
}

TKXRowStore* CellStore(const TKXCell& c) {
  return c.tag == kCellNestedOwned || c.tag == kCellNestedBorrowed ? c.nested : nullptr;
}

// Frees what the cell owns and makes it null.
void CellClear(TKXCell& c) {
  if (c.tag == kCellHeap) delete[] c.heap;
  else if (c.tag == kCellNestedOwned) delete c.nested;
  c.i = 0;
  c.len = 0;
  c.tag = kCellNull;
}

// Copies the cell's bits, ownership included: the caller makes sure only one of the two
// owns afterwards.
void CellCopyBits(TKXCell& dst, const TKXCell& src) {
  std::memcpy(dst.inl, src.inl, sizeof dst.inl);
  dst.len = src.len;
  dst.tag = src.tag;
}

void CellSetText(TKXCell& c, std::string_view text) {
  if (text.size() > std::numeric_limits<uint32_t>::max()) throw EDatabaseError("Text value too long");
  CellClear(c);
  c.len = static_cast<uint32_t>(text.size());
  if (text.size() <= sizeof c.inl) {
    if (!text.empty()) std::memcpy(c.inl, text.data(), text.size());
    c.tag = kCellInline;
  } else {
    c.heap = new char[text.size()];
    std::memcpy(c.heap, text.data(), text.size());
    c.tag = kCellHeap;
  }
}

void CellSetInt(TKXCell& c, int64_t v) {
  CellClear(c);
  c.i = v;
  c.tag = kCellScalar;
}

void CellSetDouble(TKXCell& c, double v) {
  CellClear(c);
  c.d = v;
  c.tag = kCellScalar;
}

// The cell takes the store and owns it.
void CellAdoptStore(TKXCell& c, std::unique_ptr<TKXRowStore> store) {
  CellClear(c);
  c.nested = store.release();
  c.tag = kCellNestedOwned;
}

// The cell points at a store another cell owns.
void CellBorrowStore(TKXCell& c, TKXRowStore* store) {
  CellClear(c);
  c.nested = store;
  c.tag = kCellNestedBorrowed;
}

// What `src` held moves to `dst` (whose old value is freed); `src` becomes null.
void CellMove(TKXCell& dst, TKXCell& src) {
  if (&dst == &src) return;
  CellClear(dst);
  CellCopyBits(dst, src);
  src.i = 0;
  src.len = 0;
  src.tag = kCellNull;
}

RowPtr NewRow(size_t count, TKXRowId id, TKXRowArena* arena = nullptr) {
  const size_t bytes = sizeof(TKXRow) + count * sizeof(TKXCell);
  void* p = arena ? arena->Allocate(bytes, alignof(TKXRow)) : ::operator new(bytes);
  RowPtr row(::new (p) TKXRow{id, static_cast<uint32_t>(count), arena ? 1u : 0u});
  std::memset(static_cast<void*>(row->cells()), 0, count * sizeof(TKXCell));
  return row;
}

std::unique_ptr<TKXRowStore> CloneStore(const TKXRowStore& store);

// A copy of `src` in `dst`: its own copy of a text block; the nested rows copied too, or
// borrowed when `borrowNested` (an edit buffer), and a borrowed cell stays borrowed.
void CellCopy(TKXCell& dst, const TKXCell& src, bool borrowNested) {
  CellClear(dst);
  switch (src.tag) {
    case kCellHeap:
    case kCellArenaText:  // a copy owns its text
      dst.heap = new char[src.len];
      std::memcpy(dst.heap, src.heap, src.len);
      dst.len = src.len;
      dst.tag = kCellHeap;
      break;
    case kCellNestedOwned:
    case kCellNestedBorrowed:
      if (borrowNested || src.tag == kCellNestedBorrowed) CellBorrowStore(dst, src.nested);
      else CellAdoptStore(dst, CloneStore(*src.nested));
      break;
    default:
      CellCopyBits(dst, src);
  }
}

RowPtr CloneRow(const TKXRow* row, bool borrowNested) {
  RowPtr copy = NewRow(row->count, row->id);
  for (uint32_t i = 0; i < row->count; ++i) CellCopy(copy->cells()[i], row->cells()[i], borrowNested);
  return copy;
}

TKXRow* FindById(const std::vector<TKXRow*>& rows, TKXRowId id) {
  auto it = std::lower_bound(rows.begin(), rows.end(), id, [](const TKXRow* r, TKXRowId v) { return r->id < v; });
  return it != rows.end() && (*it)->id == id ? *it : nullptr;
}

// A deep copy: every row with its id, the index lists pointing at the copies.
std::unique_ptr<TKXRowStore> CloneStore(const TKXRowStore& store) {
  auto copy = std::make_unique<TKXRowStore>(store.indexes.size());
  copy->rows.reserve(store.rows.size());
  for (const TKXRow* row : store.rows) copy->Append(CloneRow(row, false));
  for (size_t i = 0; i < store.indexes.size(); ++i) {
    auto& list = copy->indexes[i];
    list.reserve(store.indexes[i].size());
    for (const TKXRow* row : store.indexes[i]) list.push_back(FindById(copy->rows, row->id));
  }
  return copy;
}


int CompareBytes(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  if (n) {
    int c = std::memcmp(a.data(), b.data(), n);
    if (c) return c < 0 ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

bool IsTextType(TKXFieldType t) { return t == TKXFieldType::String || t == TKXFieldType::Memo; }
bool IsIntType(TKXFieldType t) {
  return t == TKXFieldType::SmallInt || t == TKXFieldType::Integer || t == TKXFieldType::AutoInc ||
         t == TKXFieldType::Boolean || t == TKXFieldType::Currency;
}
bool IsDateType(TKXFieldType t) { return t == TKXFieldType::Date || t == TKXFieldType::DateTime; }

int CompareCells(const TKXCell& a, const TKXCell& b, TKXFieldType type, bool caseInsensitive) {
  const bool an = a.tag == kCellNull, bn = b.tag == kCellNull;
  if (an || bn) return an == bn ? 0 : (an ? -1 : 1);
  if (IsTextType(type)) {
    return caseInsensitive ? kx::CompareTextAscii(CellText(a), CellText(b)) : CompareBytes(CellText(a), CellText(b));
  }
  if (IsIntType(type)) return a.i < b.i ? -1 : (a.i > b.i ? 1 : 0);
  if (IsDateType(type)) return a.d < b.d ? -1 : (a.d > b.d ? 1 : 0);
  return 0;  // nested fields do not compare
}

std::string FormatDouble(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}


bool ParseInt(std::string_view text, int64_t& out) {
  text = kx::TrimBlanks(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  auto res = std::from_chars(text.data(), text.data() + text.size(), out);
  return res.ec == std::errc() && res.ptr == text.data() + text.size();
}

bool ParseDouble(std::string_view text, double& out) {
  text = kx::TrimBlanks(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  auto res = std::from_chars(text.data(), text.data() + text.size(), out);
  return res.ec == std::errc() && res.ptr == text.data() + text.size() && std::isfinite(out);
}

bool ParseBool(std::string_view text, bool& out) {
  text = kx::TrimBlanks(text);
  if (kx::SameTextAscii(text, "true") || text == "1") return out = true, true;
  if (kx::SameTextAscii(text, "false") || text == "0") return out = false, true;
  return false;
}

// "YYYY-MM-DD", "YYYY-MM-DD HH:MM[:SS[.mmm]]" (or with a T) and the data-packet forms
// "YYYYMMDD" and "YYYYMMDDTHH:MM:SSmmm".
bool ParseDateText(std::string_view text, double& out) {
  text = kx::TrimBlanks(text);
  auto digits = [&](size_t pos, size_t n, int& v) {
    if (pos + n > text.size()) return false;
    v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      v = v * 10 + (text[i] - '0');
    }
    return true;
  };
  kx::TKXDateTimeParts p;
  size_t pos = 0;
  if (text.size() >= 10 && text[4] == '-' && text[7] == '-') {
    if (!digits(0, 4, p.year) || !digits(5, 2, p.month) || !digits(8, 2, p.day)) return false;
    pos = 10;
    if (pos < text.size()) {
      if (text[pos] != ' ' && text[pos] != 'T') return false;
      if (!digits(pos + 1, 2, p.hour) || text.size() < pos + 6 || text[pos + 3] != ':' ||
          !digits(pos + 4, 2, p.minute))
        return false;
      pos += 6;
      if (pos < text.size()) {
        if (text[pos] != ':' || !digits(pos + 1, 2, p.second)) return false;
        pos += 3;
        if (pos < text.size()) {
          if (text[pos] != '.' || !digits(pos + 1, 3, p.millisecond) || pos + 4 != text.size()) return false;
          pos += 4;
        }
      }
    }
    return pos == text.size() && kx::TryEncodeDateTime(p, out);
  }
  return kx::TryParsePacketDateTime(text, out);
}

}  // namespace

void TKXRowDeleter::operator()(TKXRow* row) const noexcept {
  if (!row) return;
  TKXCell* cells = row->cells();
  for (uint32_t i = 0; i < row->count; ++i) CellClear(cells[i]);
  const bool inArena = row->inArena != 0;
  row->~TKXRow();
  if (!inArena) ::operator delete(static_cast<void*>(row));
}

void TKXRowStore::Erase(TKXRow* row) {
  auto it = std::lower_bound(rows.begin(), rows.end(), row->id, [](const TKXRow* r, TKXRowId v) { return r->id < v; });
  if (it != rows.end() && *it == row) rows.erase(it);
  TKXRowDeleter()(row);
}

template <typename Pred>
size_t TKXRowStore::EraseIf(Pred gone) {
  size_t n = 0;
  // Each row that goes is freed as it is dropped from the list.
  auto end = std::remove_if(rows.begin(), rows.end(), [&](TKXRow* r) {
    if (!gone(static_cast<const TKXRow*>(r))) return false;
    TKXRowDeleter()(r);
    ++n;
    return true;
  });
  rows.erase(end, rows.end());
  return n;
}

void TKXRowStore::Clear() {
  for (TKXRow* row : rows) TKXRowDeleter()(row);
  rows.clear();
  arena.Release();  // every row of the blocks is gone
}

TKXRowStore::~TKXRowStore() { Clear(); }

TKXRow* TKXRowStore::InsertInOrder(RowPtr&& row) {
  auto at = std::upper_bound(rows.begin(), rows.end(), row->id, [](TKXRowId v, const TKXRow* r) { return v < r->id; });
  rows.insert(at, row.get());
  return row.release();
}

// ---------------------------------------------------------------------------------------------
// Text helpers

namespace kx {

std::string_view TruncateToChars(std::string_view text, size_t chars) {
  if (text.size() <= chars) return text;
  size_t pos = 0;
  for (size_t n = 0; n < chars && pos < text.size(); ++n) {
    const size_t len = Utf8SequenceLength(text, pos);
    pos += len ? len : 1;
  }
  return text.substr(0, pos);
}

std::string FormatCurrency(int64_t v) {
  const bool negative = v < 0;
  const uint64_t mag = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::string out = negative ? "-" : "";
  out += std::to_string(mag / kCurrencyScale);
  uint64_t frac = mag % kCurrencyScale;
  if (frac) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04u", static_cast<unsigned>(frac));
    std::string f(buf);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  return out;
}

bool TryParseCurrency(std::string_view text, int64_t& out) {
  text = kx::TrimBlanks(text);
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // The plain form is read exactly; anything else (an exponent) goes through a double.
  size_t i = 0;
  unsigned __int128 whole = 0;
  bool any = false;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    whole = whole * 10 + static_cast<unsigned>(s[i] - '0');
    if (whole > (static_cast<unsigned __int128>(1) << 64)) return false;
    ++i;
    any = true;
  }
  unsigned __int128 frac = 0;
  int fracDigits = 0;
  int roundDigit = -1;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (fracDigits < 4) {
        frac = frac * 10 + static_cast<unsigned>(s[i] - '0');
        ++fracDigits;
      } else if (roundDigit < 0) {
        roundDigit = s[i] - '0';
      }
      ++i;
      any = true;
    }
  }
  if (!any) return false;
  if (i != s.size()) {
    double d = 0;
    if (!ParseDouble(text, d)) return false;
    const double scaled = std::round(d * static_cast<double>(kCurrencyScale));
    if (!(scaled > -9.2e18 && scaled < 9.2e18)) return false;
    out = static_cast<int64_t>(scaled);
    return true;
  }
  while (fracDigits < 4) {
    frac *= 10;
    ++fracDigits;
  }
  unsigned __int128 total = whole * kCurrencyScale + frac + (roundDigit >= 5 ? 1 : 0);
  if (total > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())) return false;
  out = negative ? -static_cast<int64_t>(total) : static_cast<int64_t>(total);
  return true;
}

}  // namespace kx

// ---------------------------------------------------------------------------------------------
// Values

namespace {

[[noreturn]] void ConvertFailed(const TKXValue& v, const char* what) {
  throw EDatabaseError("'" + v.AsString() + "' is not a valid " + what);
}

}  // namespace

TKXValue TKXValue::Currency(int64_t tenThousandths) {
  TKXValue v;
  v.kind_ = Kind::Currency;
  v.int_ = tenThousandths;
  return v;
}

TKXValue TKXValue::DateTime(double days) {
  TKXValue v;
  v.kind_ = Kind::DateTime;
  v.float_ = days;
  return v;
}

int64_t TKXValue::AsInteger() const {
  switch (kind_) {
    case Kind::Null: return 0;
    case Kind::Integer:
    case Kind::Boolean: return int_;
    case Kind::Currency: return static_cast<int64_t>(std::llround(static_cast<double>(int_) / kCurrencyScale));
    case Kind::Float:
    case Kind::DateTime:
      if (!(float_ > -9.2e18 && float_ < 9.2e18)) ConvertFailed(*this, "integer value");
      return kind_ == Kind::DateTime ? static_cast<int64_t>(std::trunc(float_)) : std::llround(float_);
    case Kind::String: {
      int64_t v = 0;
      if (!ParseInt(text_, v)) ConvertFailed(*this, "integer value");
      return v;
    }
  }
  return 0;
}

bool TKXValue::AsBoolean() const {
  switch (kind_) {
    case Kind::Null: return false;
    case Kind::Integer:
    case Kind::Boolean:
    case Kind::Currency: return int_ != 0;
    case Kind::Float:
    case Kind::DateTime: return float_ != 0;
    case Kind::String: {
      bool b = false;
      if (!ParseBool(text_, b)) ConvertFailed(*this, "boolean value");
      return b;
    }
  }
  return false;
}

double TKXValue::AsFloat() const {
  switch (kind_) {
    case Kind::Null: return 0;
    case Kind::Integer:
    case Kind::Boolean: return static_cast<double>(int_);
    case Kind::Currency: return static_cast<double>(int_) / kCurrencyScale;
    case Kind::Float:
    case Kind::DateTime: return float_;
    case Kind::String: {
      double d = 0;
      if (ParseDouble(text_, d)) return d;
      if (ParseDateText(text_, d)) return d;
      ConvertFailed(*this, "floating point value");
    }
  }
  return 0;
}

int64_t TKXValue::AsCurrency() const {
  switch (kind_) {
    case Kind::Null: return 0;
    case Kind::Currency: return int_;
    case Kind::Integer:
    case Kind::Boolean:
      if (int_ > std::numeric_limits<int64_t>::max() / kCurrencyScale ||
          int_ < std::numeric_limits<int64_t>::min() / kCurrencyScale)
        ConvertFailed(*this, "currency value");
      return int_ * kCurrencyScale;
    case Kind::Float:
    case Kind::DateTime: {
      const double scaled = std::round(float_ * kCurrencyScale);
      if (!(scaled > -9.2e18 && scaled < 9.2e18)) ConvertFailed(*this, "currency value");
      return static_cast<int64_t>(scaled);
    }
    case Kind::String: {
      int64_t v = 0;
      if (!kx::TryParseCurrency(text_, v)) ConvertFailed(*this, "currency value");
      return v;
    }
  }
  return 0;
}

double TKXValue::AsDateTime() const {
  if (kind_ == Kind::String) {
    double d = 0;
    if (ParseDateText(text_, d) || ParseDouble(text_, d)) return d;
    ConvertFailed(*this, "date and time");
  }
  return AsFloat();
}

std::string TKXValue::AsString() const {
  switch (kind_) {
    case Kind::Null: return {};
    case Kind::Integer: return std::to_string(int_);
    case Kind::Boolean: return int_ ? "True" : "False";
    case Kind::Float: return FormatDouble(float_);
    case Kind::Currency: return kx::FormatCurrency(int_);
    case Kind::DateTime:
      if (!kx::IsValidDateTime(float_)) return FormatDouble(float_);
      return kx::TimeOf(float_) == 0 ? kx::FormatIsoDate(float_) : kx::FormatIsoDateTime(float_);
    case Kind::String: return text_;
  }
  return {};
}

bool TKXValue::operator==(const TKXValue& other) const {
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::Null: return true;
    case Kind::Integer:
    case Kind::Boolean:
    case Kind::Currency: return int_ == other.int_;
    case Kind::Float:
    case Kind::DateTime: return float_ == other.float_;
    case Kind::String: return text_ == other.text_;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Field values <-> cells
//
// ValueToCell converts into a cell the caller holds and frees what the cell held before;
// CellToValue and CellToString copy out, so what they return outlives the row.

namespace {

[[noreturn]] void FieldError(const TKXField& f, const std::string& what) {
  throw EDatabaseError(what + " for field '" + f.FieldName() + "'");
}

// Converts a value into the field's cell form (texts cut to a string field's width).
void ValueToCell(const TKXField& f, const TKXValue& v, TKXCell& out, bool truncate) {
  if (v.IsNull()) {
    CellClear(out);
    return;
  }
  try {
    switch (f.DataType()) {
      case TKXFieldType::String:
      case TKXFieldType::Memo: {
        if (v.GetKind() == TKXValue::Kind::String) {
          std::string_view t = v.Text();
          if (truncate && f.DataType() == TKXFieldType::String && f.Size() > 0)
            t = kx::TruncateToChars(t, static_cast<size_t>(f.Size()));
          CellSetText(out, t);
        } else {
          std::string t = v.AsString();
          if (truncate && f.DataType() == TKXFieldType::String && f.Size() > 0)
            t = std::string(kx::TruncateToChars(t, static_cast<size_t>(f.Size())));
          CellSetText(out, t);
        }
        return;
      }
      case TKXFieldType::SmallInt:
      case TKXFieldType::Integer:
      case TKXFieldType::AutoInc: {
        const int64_t i = v.AsInteger();
        const int64_t lo = f.DataType() == TKXFieldType::SmallInt ? -32768 : std::numeric_limits<int32_t>::min();
        const int64_t hi = f.DataType() == TKXFieldType::SmallInt ? 32767 : std::numeric_limits<int32_t>::max();
        if (i < lo || i > hi) FieldError(f, std::to_string(i) + " is not a valid value");
        CellSetInt(out, i);
        return;
      }
      case TKXFieldType::Boolean: CellSetInt(out, v.AsBoolean() ? 1 : 0); return;
      case TKXFieldType::Date:
      case TKXFieldType::DateTime: {
        const double d = v.AsDateTime();
        if (!kx::IsValidDateTime(d)) FieldError(f, "Invalid date/time value");
        CellSetDouble(out, f.DataType() == TKXFieldType::Date ? kx::DateOf(d) : kx::NormalizeDateTime(d));
        return;
      }
      case TKXFieldType::Currency: CellSetInt(out, v.AsCurrency()); return;
      case TKXFieldType::Nested: FieldError(f, "A nested field takes no value");
    }
  } catch (const EDatabaseError&) {
    throw;
  } catch (const std::exception& e) {
    FieldError(f, e.what());
  }
}

TKXValue CellToValue(TKXFieldType type, const TKXCell& c) {
  if (c.tag == kCellNull) return {};
  switch (type) {
    case TKXFieldType::String:
    case TKXFieldType::Memo: return TKXValue(CellText(c));
    case TKXFieldType::SmallInt:
    case TKXFieldType::Integer:
    case TKXFieldType::AutoInc: return TKXValue(c.i);
    case TKXFieldType::Boolean: return TKXValue(c.i != 0);
    case TKXFieldType::Date:
    case TKXFieldType::DateTime: return TKXValue::DateTime(c.d);
    case TKXFieldType::Currency: return TKXValue::Currency(c.i);
    case TKXFieldType::Nested: return {};
  }
  return {};
}

std::string CellToString(TKXFieldType type, const TKXCell& c) {
  if (IsTextType(type)) return std::string(CellText(c));
  return CellToValue(type, c).AsString();
}

// A group key of an aggregate: equal keys give equal strings.
std::string GroupKey(TKXFieldType type, const TKXCell& c, bool caseInsensitive) {
  if (c.tag == kCellNull) return "N";
  std::string key;
  if (IsTextType(type)) {
    std::string_view t = CellText(c);
    key.reserve(t.size() + 1);
    key += 'S';
    for (char ch : t) key += caseInsensitive ? kx::UpperAscii(ch) : ch;
  } else if (IsDateType(type)) {
    double d = c.d == 0 ? 0.0 : c.d;  // -0 and 0 are one group
    key = 'D' + std::string(reinterpret_cast<const char*>(&d), sizeof d);
  } else {
    key = 'I' + std::string(reinterpret_cast<const char*>(&c.i), sizeof c.i);
  }
  return key;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Private state of TKXDataSet
//
// The cursor points at a stored row (never at the edit buffer) and caches that row's
// position together with the serial and version of the row set it was computed in; a
// position from another row set or an older version is computed again. Aggregate sums live
// here too, one state per aggregate, kept up to date row by row while valid and rebuilt on
// first use after the rows were replaced.

struct TKXDataSet::IndexDef {
  std::string name;
  std::vector<size_t> fields;
  unsigned options = 0;
  bool caseInsensitive() const { return (options & kxixCaseInsensitive) != 0; }
};

struct TKXDataSet::Cursor {
  TKXRow* row = nullptr;
  bool eof = true;
  bool bof = true;
  size_t pos = 0;
  uint64_t posVersion = 0;  // store version the cached position belongs to
  uint64_t posSerial = 0;   // and the store
};

struct TKXDataSet::AggregateState {
  struct Acc {
    int64_t isum = 0;
    double fsum = 0;
    int64_t count = 0;
  };
  struct One {
    bool valid = false;
    Acc total;
    std::unordered_map<std::string, Acc> groups;
  };
  std::vector<One> items;
};

namespace {
const std::vector<TKXRow*> kNoRows;
}

// ---------------------------------------------------------------------------------------------
// TKXRowView
//
// A table and a row pointer, owning nothing; see the header for how long it stays valid.

TKXRowId TKXRowView::Id() const { return row_ ? row_->id : kNoRow; }

size_t TKXRowView::FieldIndex(const TKXField& field) const {
  if (&field.DataSet() != table_) throw EDatabaseError("Field '" + field.FieldName() + "' belongs to another table");
  return field.Index();
}

bool TKXRowView::IsNull(size_t field) const { return !row_ || row_->cells()[field].tag == kCellNull; }

std::string_view TKXRowView::AsStringView(size_t field) const {
  if (!row_ || field >= row_->count) return {};
  return CellText(row_->cells()[field]);
}

std::string TKXRowView::AsString(size_t field) const {
  if (!row_ || field >= row_->count) return {};
  return CellToString(table_->Fields(field).DataType(), row_->cells()[field]);
}

TKXValue TKXRowView::Value(size_t field) const {
  if (!row_ || field >= row_->count) return {};
  return CellToValue(table_->Fields(field).DataType(), row_->cells()[field]);
}

int64_t TKXRowView::AsInteger(size_t field) const {
  if (!row_ || field >= row_->count) return 0;
  const TKXCell& c = row_->cells()[field];
  const TKXFieldType t = table_->Fields(field).DataType();
  if (c.tag == kCellNull) return 0;
  if (IsIntType(t) && t != TKXFieldType::Currency) return c.i;
  return CellToValue(t, c).AsInteger();
}

bool TKXRowView::AsBoolean(size_t field) const {
  if (!row_ || field >= row_->count) return false;
  const TKXCell& c = row_->cells()[field];
  if (c.tag == kCellNull) return false;
  const TKXFieldType t = table_->Fields(field).DataType();
  if (t == TKXFieldType::Boolean) return c.i != 0;
  return CellToValue(t, c).AsBoolean();
}

double TKXRowView::AsFloat(size_t field) const {
  if (!row_ || field >= row_->count) return 0;
  const TKXCell& c = row_->cells()[field];
  if (c.tag == kCellNull) return 0;
  const TKXFieldType t = table_->Fields(field).DataType();
  if (IsDateType(t)) return c.d;
  return CellToValue(t, c).AsFloat();
}

int64_t TKXRowView::AsCurrency(size_t field) const {
  if (!row_ || field >= row_->count) return 0;
  const TKXCell& c = row_->cells()[field];
  if (c.tag == kCellNull) return 0;
  const TKXFieldType t = table_->Fields(field).DataType();
  if (t == TKXFieldType::Currency) return c.i;
  return CellToValue(t, c).AsCurrency();
}

TKXValue TKXRowView::Value(std::string_view fieldName) const {
  if (!row_) return {};
  return Value(table_->FieldByName(fieldName).Index());
}

size_t TKXRowView::NestedRowCount(const TKXField& field) const {
  const size_t f = FieldIndex(field);
  if (!row_ || field.DataType() != TKXFieldType::Nested) return 0;
  const TKXRowStore* store = CellStore(row_->cells()[f]);
  return store ? store->rows.size() : 0;
}

TKXRowView TKXRowView::NestedRowAt(const TKXField& field, size_t position) const {
  const size_t f = FieldIndex(field);
  if (!row_ || field.DataType() != TKXFieldType::Nested) return {};
  const TKXRowStore* store = CellStore(row_->cells()[f]);
  if (!store || position >= store->rows.size()) return {};
  const TKXDataSet* detail = &field.NestedDataSet();
  const auto& order = detail->activeIndex_ >= 0 ? store->indexes[detail->activeIndex_] : store->rows;
  return TKXRowView(detail, order[position]);
}

// ---------------------------------------------------------------------------------------------
// TKXField
//
// A field owns no value: its accessors read and write the table's active record, which is
// the row being calculated, else the edit buffer, else the current row.

TKXDataSet& TKXField::NestedDataSet() const {
  if (!detail_) throw EDatabaseError("Field '" + name_ + "' is not a nested field");
  return *detail_;
}

namespace {
const TKXCell* ReadCell(const TKXDataSet& table, const TKXRow* record, size_t index) {
  (void)table;
  return record ? &record->cells()[index] : nullptr;
}
}  // namespace

bool TKXField::IsNull() const {
  const TKXCell* c = ReadCell(*table_, table_->ActiveRecord(), index_);
  return !c || c->tag == kCellNull;
}

TKXValue TKXField::Value() const {
  const TKXCell* c = ReadCell(*table_, table_->ActiveRecord(), index_);
  return c ? CellToValue(type_, *c) : TKXValue();
}

std::string TKXField::AsString() const {
  const TKXCell* c = ReadCell(*table_, table_->ActiveRecord(), index_);
  return c ? CellToString(type_, *c) : std::string();
}

int64_t TKXField::AsInteger() const {
  const TKXCell* c = ReadCell(*table_, table_->ActiveRecord(), index_);
  if (!c || c->tag == kCellNull) return 0;
  if (IsIntType(type_) && type_ != TKXFieldType::Currency) return c->i;
  return CellToValue(type_, *c).AsInteger();
}

bool TKXField::AsBoolean() const {
  const TKXCell* c = ReadCell(*table_, table_->ActiveRecord(), index_);
  if (!c || c->tag == kCellNull) return false;
  if (type_ == TKXFieldType::Boolean) return c->i != 0;
  return CellToValue(type_, *c).AsBoolean();
}

double TKXField::AsFloat() const {
  const TKXCell* c = ReadCell(*table_, table_->ActiveRecord(), index_);
  if (!c || c->tag == kCellNull) return 0;
  if (IsDateType(type_)) return c->d;
  return CellToValue(type_, *c).AsFloat();
}

double TKXField::AsDateTime() const { return AsFloat(); }

int64_t TKXField::AsCurrency() const {
  const TKXCell* c = ReadCell(*table_, table_->ActiveRecord(), index_);
  if (!c || c->tag == kCellNull) return 0;
  if (type_ == TKXFieldType::Currency) return c->i;
  return CellToValue(type_, *c).AsCurrency();
}

void TKXField::SetAsString(std::string_view value) { table_->SetFieldText(*this, value); }
void TKXField::SetAsInteger(int64_t value) { table_->SetFieldValue(*this, TKXValue(value)); }
void TKXField::SetAsBoolean(bool value) { table_->SetFieldValue(*this, TKXValue(value)); }
void TKXField::SetAsFloat(double value) {
  if (IsDateType(type_)) {
    table_->SetFieldValue(*this, TKXValue::DateTime(value));
  } else {
    table_->SetFieldValue(*this, TKXValue(value));
  }
}
void TKXField::SetAsDateTime(double value) { table_->SetFieldValue(*this, TKXValue::DateTime(value)); }
void TKXField::SetAsCurrency(int64_t value) { table_->SetFieldValue(*this, TKXValue::Currency(value)); }
void TKXField::SetValue(const TKXValue& value) { table_->SetFieldValue(*this, value); }
void TKXField::Clear() { table_->SetFieldValue(*this, TKXValue()); }

TKXFieldChangeGuard::TKXFieldChangeGuard(std::initializer_list<TKXField*> fields) : fields_(fields) {
  for (TKXField* f : fields_)
    if (f) ++f->detached_;
}

TKXFieldChangeGuard::~TKXFieldChangeGuard() {
  for (TKXField* f : fields_)
    if (f) --f->detached_;
}

// ---------------------------------------------------------------------------------------------
// TKXAggregate
//
// An aggregate is a name and a field; its sums are in the table's AggregateState.

TKXAggregate::TKXAggregate(TKXDataSet* table, std::string name, size_t field, std::string index, int level)
    : table_(table), name_(std::move(name)), field_(field), index_(std::move(index)), level_(level) {}

namespace {
TKXValue AccValue(TKXFieldType type, int64_t isum, double fsum, int64_t count) {
  if (count == 0) return {};
  if (type == TKXFieldType::Currency) return TKXValue::Currency(isum);
  if (IsDateType(type)) return TKXValue(fsum);
  return TKXValue(isum);
}
}  // namespace

TKXValue TKXAggregate::Value() const {
  table_->CheckActive();
  const size_t k = table_->AggregateSlot(this);
  auto& one = table_->aggState_->items[k];
  table_->AggregateEnsure(k);
  const TKXFieldType type = table_->Fields(field_).DataType();
  if (level_ == 0) return AccValue(type, one.total.isum, one.total.fsum, one.total.count);
  const TKXRow* row = table_->cursor_->row;
  if (!row) return {};
  const auto& ix = table_->indexes_[table_->IndexSlot(index_)];
  const size_t g = ix.fields.front();
  auto it = one.groups.find(GroupKey(table_->Fields(g).DataType(), row->cells()[g], ix.caseInsensitive()));
  if (it == one.groups.end()) return {};
  return AccValue(type, it->second.isum, it->second.fsum, it->second.count);
}

TKXValue TKXAggregate::GroupValue(const TKXValue& key) const {
  table_->CheckActive();
  if (level_ == 0) return Value();
  const size_t k = table_->AggregateSlot(this);
  auto& one = table_->aggState_->items[k];
  table_->AggregateEnsure(k);
  const auto& ix = table_->indexes_[table_->IndexSlot(index_)];
  const size_t g = ix.fields.front();
  TKXCell cell{};
  try {
    ValueToCell(table_->Fields(g), key, cell, false);
  } catch (const EDatabaseError&) {
    return {};
  }
  auto it = one.groups.find(GroupKey(table_->Fields(g).DataType(), cell, ix.caseInsensitive()));
  CellClear(cell);
  if (it == one.groups.end()) return {};
  return AccValue(table_->Fields(field_).DataType(), it->second.isum, it->second.fsum, it->second.count);
}

// ---------------------------------------------------------------------------------------------
// TKXDataSet: definition and life cycle
//
// The table owns its fields, detail tables and aggregates (unique_ptr, in definition order;
// a field's Index is its place). CreateDataSet makes the master's row set, Close drops it
// and the edit buffer; a detail table never has one of its own.

TKXDataSet::TKXDataSet(std::string name)
    : name_(std::move(name)), aggState_(std::make_unique<AggregateState>()), cursor_(std::make_unique<Cursor>()) {}

TKXDataSet::~TKXDataSet() = default;

void TKXDataSet::CheckActive() const {
  if (!active_) throw EDatabaseError(name_ + ": Cannot perform this operation on a closed dataset");
}

void TKXDataSet::CheckInactive() const {
  if (active_) throw EDatabaseError(name_ + ": Cannot perform this operation on an open dataset");
}

TKXField& TKXDataSet::AddField(std::string name, TKXFieldType type, int size, TKXFieldKind kind) {
  CheckInactive();
  if (name.empty()) throw EDatabaseError(name_ + ": A field needs a name");
  if (FindField(name)) throw EDatabaseError(name_ + ": Duplicate field name '" + name + "'");
  if (type == TKXFieldType::Nested && kind != TKXFieldKind::Data)
    throw EDatabaseError(name_ + ": A nested field is always stored");
  if (type != TKXFieldType::String) size = 0;
  if (size < 0) size = 0;
  if (type == TKXFieldType::AutoInc) autoIncFields_.push_back(fields_.size());
  fields_.push_back(std::unique_ptr<TKXField>(new TKXField(this, std::move(name), type, size, kind, fields_.size())));
  return *fields_.back();
}

TKXDataSet& TKXDataSet::AddNestedField(std::string name) {
  TKXField& field = AddField(name, TKXFieldType::Nested);
  auto detail = std::make_unique<TKXDataSet>(name);
  detail->master_ = this;
  detail->masterField_ = &field;
  field.detail_ = detail.get();
  details_.push_back(std::move(detail));
  return *details_.back();
}

void TKXDataSet::AddIndex(std::string name, const std::vector<std::string>& fieldNames, unsigned options) {
  CheckInactive();
  if (HasIndex(name) || name.empty()) throw EDatabaseError(name_ + ": Invalid or duplicate index name '" + name + "'");
  if (fieldNames.empty()) throw EDatabaseError(name_ + ": Index '" + name + "' has no fields");
  IndexDef def;
  def.name = std::move(name);
  def.options = options;
  for (const auto& f : fieldNames) {
    TKXField& field = FieldByName(f);
    if (field.DataType() == TKXFieldType::Nested)
      throw EDatabaseError(name_ + ": A nested field cannot be indexed");
    def.fields.push_back(field.Index());
  }
  indexes_.push_back(std::move(def));
}

TKXAggregate& TKXDataSet::AddAggregate(std::string name, std::string_view fieldName, std::string indexName,
                                       int groupingLevel) {
  CheckInactive();
  TKXField& field = FieldByName(fieldName);
  const TKXFieldType t = field.DataType();
  if (IsTextType(t) || t == TKXFieldType::Nested || t == TKXFieldType::Boolean)
    throw EDatabaseError(name_ + ": Field '" + field.FieldName() + "' cannot be summed");
  if (groupingLevel != 0 && groupingLevel != 1) throw EDatabaseError(name_ + ": Grouping level must be 0 or 1");
  if (groupingLevel == 1 && !HasIndex(indexName))
    throw EDatabaseError(name_ + ": Aggregate '" + name + "' needs an index to group by");
  if (groupingLevel == 0) indexName.clear();
  aggregates_.push_back(std::unique_ptr<TKXAggregate>(
      new TKXAggregate(this, std::move(name), field.Index(), std::move(indexName), groupingLevel)));
  aggState_->items.emplace_back();
  return *aggregates_.back();
}

void TKXDataSet::ClearFields() {
  CheckInactive();
  fields_.clear();
  autoIncFields_.clear();
  details_.clear();
  indexes_.clear();
  aggregates_.clear();
  aggState_->items.clear();
  activeIndexName_.clear();
  activeIndex_ = -1;
}

TKXField* TKXDataSet::FindField(std::string_view name) const {
  for (const auto& f : fields_)
    if (kx::SameTextAscii(f->FieldName(), name)) return f.get();
  return nullptr;
}

TKXField& TKXDataSet::FieldByName(std::string_view name) const {
  TKXField* f = FindField(name);
  if (!f) throw EDatabaseError(name_ + ": Field '" + std::string(name) + "' not found");
  return *f;
}

TKXAggregate& TKXDataSet::AggregateByName(std::string_view name) const {
  for (const auto& a : aggregates_)
    if (kx::SameTextAscii(a->Name(), name)) return *a;
  throw EDatabaseError(name_ + ": Aggregate '" + std::string(name) + "' not found");
}

bool TKXDataSet::HasIndex(std::string_view name) const {
  for (const auto& ix : indexes_)
    if (kx::SameTextAscii(ix.name, name)) return true;
  return false;
}

size_t TKXDataSet::IndexSlot(std::string_view name) const {
  for (size_t i = 0; i < indexes_.size(); ++i)
    if (kx::SameTextAscii(indexes_[i].name, name)) return i;
  throw EDatabaseError(name_ + ": Index '" + std::string(name) + "' not found");
}

size_t TKXDataSet::AggregateSlot(const TKXAggregate* aggregate) const {
  for (size_t i = 0; i < aggregates_.size(); ++i)
    if (aggregates_[i].get() == aggregate) return i;
  throw EDatabaseError(name_ + ": Unknown aggregate");
}

void TKXDataSet::SetFieldSize(TKXField& field, int size) {
  if (&field.DataSet() != this || field.DataType() != TKXFieldType::String || size < 1) return;
  field.size_ = size;
}

void TKXDataSet::SetActiveTree(bool active) {
  active_ = active;
  state_ = active ? TKXDataSetState::Browse : TKXDataSetState::Inactive;
  for (auto& d : details_) d->SetActiveTree(active);
}

void TKXDataSet::CreateDataSet() {
  if (master_) throw EDatabaseError(name_ + ": A nested table opens with its master");
  if (fields_.empty()) throw EDatabaseError(name_ + ": The table has no fields");
  if (active_) {
    EmptyDataSet();
    return;
  }
  ownStore_ = std::make_unique<TKXRowStore>(indexes_.size());
  store_ = ownStore_.get();
  SetActiveTree(true);
  *cursor_ = Cursor();
  AggregatesInvalidate();
  SyncDetails();
  NotifyReset();
}

void TKXDataSet::Close() {
  if (master_) throw EDatabaseError(name_ + ": A nested table closes with its master");
  if (!active_) return;
  CheckBrowseMode();
  if (!fileName_.empty()) SaveToFile(fileName_, TKXPacketFormat::Close);
  DropEditTree();
  SetActiveTree(false);
  *cursor_ = Cursor();
  ownStore_.reset();
  store_ = nullptr;
  filter_ = nullptr;
  AggregatesInvalidate();
  SyncDetails();
  NotifyReset();
}

void TKXDataSet::DropEditTree() {
  for (auto& d : details_) d->DropEditTree();
  editRow_.reset();
  modified_ = false;
  if (active_) state_ = TKXDataSetState::Browse;
}

void TKXDataSet::EmptyDataSet() {
  CheckActive();
  DropEditTree();
  if (master_) {
    if (store_) {
      store_->Clear();
      for (auto& list : store_->indexes) list.clear();
      store_->version++;
    }
    *cursor_ = Cursor();
    AggregatesInvalidate();
    SyncDetails();
    NotifyReset();
    return;
  }
  ReplaceStore(std::make_unique<TKXRowStore>(indexes_.size()));
}

void TKXDataSet::LoadFromFile(const std::string& path) { kx::LoadDataPacket(*this, path); }

void TKXDataSet::SaveToFile(const std::string& path, TKXPacketFormat format) const {
  kx::SaveDataPacket(*this, path, format);
}

// ---------------------------------------------------------------------------------------------
// Store, order and positions
//
// Order() is the active index's list, or the id list; a position is an index into it. A
// row's position is found by binary search (by id, or by key then id), so it costs a
// logarithm; the row set's version goes up whenever positions may have changed.

TKXRowStore* TKXDataSet::Store() const { return store_; }

const std::vector<TKXRow*>& TKXDataSet::Order() const {
  if (!store_) return kNoRows;
  return activeIndex_ >= 0 ? store_->indexes[activeIndex_] : store_->rows;
}

int TKXDataSet::CompareKey(const TKXRow* a, const TKXRow* b, const IndexDef& ix, size_t prefix) const {
  const bool ci = ix.caseInsensitive();
  const size_t n = std::min(prefix, ix.fields.size());
  for (size_t k = 0; k < n; ++k) {
    const size_t f = ix.fields[k];
    const int c = CompareCells(a->cells()[f], b->cells()[f], fields_[f]->DataType(), ci);
    if (c) return c;
  }
  return 0;
}

std::vector<TKXRow*>::iterator TKXDataSet::IndexSlotOf(std::vector<TKXRow*>& list, const IndexDef& ix,
                                                       const TKXRow* row) const {
  return std::lower_bound(list.begin(), list.end(), row, [&](const TKXRow* x, const TKXRow* y) {
    const int c = CompareKey(x, y, ix, ix.fields.size());
    return c < 0 || (c == 0 && x->id < y->id);
  });
}

void TKXDataSet::IndexInsert(size_t i, TKXRow* row) {
  auto& list = store_->indexes[i];
  const IndexDef& ix = indexes_[i];
  // Rows often arrive in key order (counters, dates): one that sorts after the last row
  // goes to the end without a search.
  if (!list.empty()) {
    const int c = CompareKey(list.back(), row, ix, ix.fields.size());
    if (c < 0 || (c == 0 && list.back()->id < row->id)) {
      list.push_back(row);
      return;
    }
  }
  list.insert(IndexSlotOf(list, ix, row), row);
}

void TKXDataSet::IndexErase(size_t i, TKXRow* row) {
  auto& list = store_->indexes[i];
  auto it = IndexSlotOf(list, indexes_[i], row);
  if (it != list.end() && *it == row) {
    list.erase(it);
    return;
  }
  // Not where its key says: remove it wherever it is, so the list never holds a freed row.
  auto found = std::find(list.begin(), list.end(), row);
  if (found != list.end()) list.erase(found);
}

size_t TKXDataSet::PositionOfRow(const TKXRow* row) const {
  const auto& order = Order();
  if (!row || order.empty()) return order.size();
  if (activeIndex_ < 0) {
    auto it = std::lower_bound(order.begin(), order.end(), row->id,
                               [](const TKXRow* r, TKXRowId v) { return r->id < v; });
    return it != order.end() && *it == row ? static_cast<size_t>(it - order.begin()) : order.size();
  }
  auto& list = const_cast<std::vector<TKXRow*>&>(order);
  auto it = IndexSlotOf(list, indexes_[activeIndex_], row);
  if (it != list.end() && *it == row) return static_cast<size_t>(it - list.begin());
  auto found = std::find(order.begin(), order.end(), row);
  return static_cast<size_t>(found - order.begin());
}

size_t TKXDataSet::CurrentPosition() const {
  Cursor& c = *cursor_;
  if (!c.row || !store_) return Order().size();
  if (c.posSerial == store_->serial && c.posVersion == store_->version) return c.pos;
  c.pos = PositionOfRow(c.row);
  c.posSerial = store_->serial;
  c.posVersion = store_->version;
  return c.pos;
}

bool TKXDataSet::Passes(const TKXRow* row) const {
  if (!filter_) return true;
  return filter_(TKXRowView(this, row));
}

void TKXDataSet::SetCursor(TKXRow* row, size_t pos, bool bof, bool eof) {
  Cursor& c = *cursor_;
  c.row = row;
  c.bof = bof;
  c.eof = eof;
  if (row && store_) {
    c.pos = pos;
    c.posSerial = store_->serial;
    c.posVersion = store_->version;
  } else {
    c.posSerial = 0;
  }
  SyncDetails();
}

// After the current row left the view (deleted, or posted out of the filter): the next row
// from `from` on that passes, else the last one before it with Eof set, else nothing.
void TKXDataSet::Settle(size_t from) {
  const auto& order = Order();
  for (size_t p = from; p < order.size(); ++p) {
    if (order[p] != cursor_->row && Passes(order[p])) {
      SetCursor(order[p], p, false, false);
      return;
    }
  }
  for (size_t p = std::min(from, order.size()); p-- > 0;) {
    if (order[p] != cursor_->row && Passes(order[p])) {
      SetCursor(order[p], p, false, true);
      return;
    }
  }
  SetCursor(nullptr, 0, true, true);
}

// ---------------------------------------------------------------------------------------------
// Nested detail tables
//
// A detail table's store_ is the row set in the nested cell of its master's active record
// (the edit buffer while the master edits, else the current row), or null when that
// record has none yet. MasterMoved follows it after every master move; storeSerial_ tells
// a new row set from a freed one whose address came back.

TKXRow* TKXDataSet::ActiveRecord() const {
  if (inCalc_) return calcRow_;
  if (state_ == TKXDataSetState::Edit || state_ == TKXDataSetState::Insert) return editRow_.get();
  return cursor_->row;
}

TKXRowStore* TKXDataSet::ResolveStore() const {
  if (!master_) return ownStore_.get();
  if (!master_->active_) return nullptr;
  const TKXRow* record = master_->ActiveRecordForDetails();
  return record ? CellStore(record->cells()[masterField_->Index()]) : nullptr;
}

TKXRow* TKXDataSet::ActiveRecordForDetails() const {
  if (state_ == TKXDataSetState::Edit || state_ == TKXDataSetState::Insert) return editRow_.get();
  return cursor_->row;
}

void TKXDataSet::SyncDetails() {
  for (auto& d : details_) d->MasterMoved();
}

void TKXDataSet::MasterMoved() {
  TKXRowStore* now = ResolveStore();
  const uint64_t serial = now ? now->serial : 0;
  if (now == store_ && serial == storeSerial_) return;
  DropEditTree();
  store_ = now;
  storeSerial_ = serial;
  *cursor_ = Cursor();
  AggregatesInvalidate();
  // A detail shows its first row, the way it does when its master moves.
  const auto& order = Order();
  for (size_t p = 0; p < order.size(); ++p) {
    if (Passes(order[p])) {
      cursor_->row = order[p];
      cursor_->bof = true;
      cursor_->eof = false;
      break;
    }
  }
  SyncDetails();
  NotifyReset();
}

// A detail's rows are created in its master's record the first time one is needed.
TKXRowStore* TKXDataSet::EnsureStore() {
  if (store_) return store_;
  if (!master_) throw EDatabaseError(name_ + ": The table is not open");
  TKXRow* record = master_->ActiveRecordForDetails();
  if (!record) throw EDatabaseError(name_ + ": The master table has no current row");
  const size_t f = masterField_->Index();
  auto store = std::make_unique<TKXRowStore>(indexes_.size());
  TKXRowStore* raw = store.get();
  if (master_->state_ == TKXDataSetState::Edit) {
    // The stored row owns its detail rows; the edit buffer borrows them.
    CellAdoptStore(master_->cursor_->row->cells()[f], std::move(store));
    CellBorrowStore(record->cells()[f], raw);
  } else {
    CellAdoptStore(record->cells()[f], std::move(store));
  }
  store_ = raw;
  storeSerial_ = raw->serial;
  return raw;
}

// ---------------------------------------------------------------------------------------------
// Observers
//
// What is told when: see TKXDataSetObserver and the header. Observers are not owned.

void TKXDataSet::AddObserver(TKXDataSetObserver* observer) {
  if (observer && std::find(observers_.begin(), observers_.end(), observer) == observers_.end())
    observers_.push_back(observer);
}

void TKXDataSet::RemoveObserver(TKXDataSetObserver* observer) {
  observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

void TKXDataSet::DisableControls() { ++disableCount_; }

void TKXDataSet::EnableControls() {
  if (disableCount_ == 0) return;
  if (--disableCount_ > 0) return;
  const bool reset = pendingReset_;
  std::vector<TKXRowId> changed;
  changed.swap(pendingChanged_);
  pendingReset_ = false;
  if (observers_.empty()) return;
  auto observers = observers_;
  if (reset) {
    for (auto* o : observers) o->DataReset(*this);
    return;
  }
  std::unordered_set<TKXRowId> seen;
  for (TKXRowId id : changed) {
    if (!seen.insert(id).second) continue;
    const TKXRow* row = store_ ? FindById(store_->rows, id) : nullptr;
    if (!row) continue;
    const size_t pos = PositionOfRow(row);
    for (auto* o : observers) o->RowChanged(*this, pos);
  }
}

void TKXDataSet::NotifyInserted(const TKXRow* row) {
  if (observers_.empty()) return;
  if (disableCount_ > 0) {
    pendingReset_ = true;
    return;
  }
  const size_t pos = PositionOfRow(row);
  auto observers = observers_;
  for (auto* o : observers) o->RowInserted(*this, pos);
}

void TKXDataSet::NotifyRemoved(size_t position) {
  if (observers_.empty()) return;
  if (disableCount_ > 0) {
    pendingReset_ = true;
    return;
  }
  auto observers = observers_;
  for (auto* o : observers) o->RowRemoved(*this, position);
}

void TKXDataSet::NotifyChanged(const TKXRow* row) {
  if (observers_.empty()) return;
  if (disableCount_ > 0) {
    if (!pendingReset_) {
      if (pendingChanged_.size() >= 4096) pendingReset_ = true;
      else pendingChanged_.push_back(row->id);
    }
    return;
  }
  const size_t pos = PositionOfRow(row);
  auto observers = observers_;
  for (auto* o : observers) o->RowChanged(*this, pos);
}

void TKXDataSet::NotifyReset() {
  if (observers_.empty()) return;
  if (disableCount_ > 0) {
    pendingReset_ = true;
    return;
  }
  auto observers = observers_;
  for (auto* o : observers) o->DataReset(*this);
}

// ---------------------------------------------------------------------------------------------
// Aggregates

void TKXDataSet::AggregatesInvalidate() {
  for (auto& one : aggState_->items) {
    one.valid = false;
    one.total = {};
    one.groups.clear();
  }
}

void TKXDataSet::AggregateApply(size_t k, const TKXRow* row, int sign) {
  auto& one = aggState_->items[k];
  const TKXAggregate& agg = *aggregates_[k];
  const TKXCell& c = row->cells()[agg.field_];
  if (c.tag == kCellNull) return;
  const bool isFloat = IsDateType(fields_[agg.field_]->DataType());
  auto add = [&](AggregateState::Acc& acc) {
    if (isFloat) acc.fsum += sign * c.d;
    else acc.isum += sign * c.i;
    acc.count += sign;
  };
  add(one.total);
  if (agg.level_ == 1) {
    const auto& ix = indexes_[IndexSlot(agg.index_)];
    const size_t g = ix.fields.front();
    std::string key = GroupKey(fields_[g]->DataType(), row->cells()[g], ix.caseInsensitive());
    auto& acc = one.groups[key];
    add(acc);
    if (acc.count == 0) one.groups.erase(key);
  }
}

void TKXDataSet::AggregateEnsure(size_t k) const {
  auto& one = aggState_->items[k];
  if (one.valid) return;
  one.total = {};
  one.groups.clear();
  if (store_)
    for (const TKXRow* row : store_->rows) const_cast<TKXDataSet*>(this)->AggregateApply(k, row, +1);
  one.valid = true;
}

void TKXDataSet::AggregatesAdd(const TKXRow* row, int sign) {
  for (size_t k = 0; k < aggregates_.size(); ++k)
    if (aggState_->items[k].valid) AggregateApply(k, row, sign);
}

// ---------------------------------------------------------------------------------------------
// Calculated fields and AutoInc numbers

void TKXDataSet::RunCalc(TKXRow* row) {
  if (!OnCalcFields || !row) return;
  TKXRow* savedRow = calcRow_;
  const bool savedIn = inCalc_;
  calcRow_ = row;
  inCalc_ = true;
  try {
    OnCalcFields(*this);
  } catch (...) {
    calcRow_ = savedRow;
    inCalc_ = savedIn;
    throw;
  }
  calcRow_ = savedRow;
  inCalc_ = savedIn;
}

void TKXDataSet::BumpAutoInc(const TKXRow* row) {
  for (size_t f : autoIncFields_) {
    const TKXCell& c = row->cells()[f];
    if (c.tag != kCellNull && c.i >= nextAutoInc_) nextAutoInc_ = c.i + 1;
  }
}

// ---------------------------------------------------------------------------------------------
// Field writes
//
// Writes go to the edit buffer, or inside OnCalcFields to the row being calculated. A write
// to the buffer makes the new value in a cell of its own first, so a text that is a view
// of the old value survives and a value that fails to convert leaves the old one in place.

void TKXDataSet::SetFieldValue(TKXField& field, const TKXValue& value) {
  if (inCalc_) {
    if (field.Kind() == TKXFieldKind::Data)
      throw EDatabaseError(name_ + ": Field '" + field.FieldName() + "' cannot be modified while calculating");
    ValueToCell(field, value, calcRow_->cells()[field.Index()], true);
    return;
  }
  CheckActive();
  if (state_ != TKXDataSetState::Edit && state_ != TKXDataSetState::Insert)
    throw EDatabaseError(name_ + ": Dataset not in edit or insert mode");
  if (field.Kind() == TKXFieldKind::Calculated)
    throw EDatabaseError(name_ + ": Field '" + field.FieldName() + "' cannot be modified");
  TKXCell fresh{};
  ValueToCell(field, value, fresh, true);
  TKXCell& slot = editRow_->cells()[field.Index()];
  const bool same = (slot.tag == kCellNull) == (fresh.tag == kCellNull) &&
                    CompareCells(slot, fresh, field.DataType(), false) == 0 &&
                    (!IsDateType(field.DataType()) || slot.tag == kCellNull || std::signbit(slot.d) == std::signbit(fresh.d));
  if (same) {
    CellClear(fresh);
    return;
  }
  CellMove(slot, fresh);
  modified_ = true;
  if (field.OnChange && field.detached_ == 0) field.OnChange(field);
}

// SetFieldValue(field, TKXValue(text)) for a text field, without the copy into a value.
void TKXDataSet::SetFieldText(TKXField& field, std::string_view text) {
  if (inCalc_ || !IsTextType(field.DataType())) return SetFieldValue(field, TKXValue(text));
  CheckActive();
  if (state_ != TKXDataSetState::Edit && state_ != TKXDataSetState::Insert)
    throw EDatabaseError(name_ + ": Dataset not in edit or insert mode");
  if (field.Kind() == TKXFieldKind::Calculated)
    throw EDatabaseError(name_ + ": Field '" + field.FieldName() + "' cannot be modified");
  if (field.DataType() == TKXFieldType::String && field.Size() > 0)
    text = kx::TruncateToChars(text, static_cast<size_t>(field.Size()));
  TKXCell& slot = editRow_->cells()[field.Index()];
  if (slot.tag != kCellNull && CellText(slot) == text) return;
  // The new text is copied before the old one goes: it may be a view of it.
  TKXCell fresh{};
  CellSetText(fresh, text);
  CellMove(slot, fresh);
  modified_ = true;
  if (field.OnChange && field.detached_ == 0) field.OnChange(field);
}

// ---------------------------------------------------------------------------------------------
// Cursor
//
// Moves look at stored rows only, in the active order, skipping rows the filter rejects.

TKXDataSetState TKXDataSet::State() const { return active_ ? state_ : TKXDataSetState::Inactive; }

void TKXDataSet::CheckBrowseMode() {
  if (!active_) return;
  for (auto& d : details_) d->CheckBrowseMode();
  if (state_ == TKXDataSetState::Edit || state_ == TKXDataSetState::Insert) {
    if (modified_) Post();
    else Cancel();
  }
}

void TKXDataSet::First() {
  CheckActive();
  CheckBrowseMode();
  const auto& order = Order();
  for (size_t p = 0; p < order.size(); ++p)
    if (Passes(order[p])) return SetCursor(order[p], p, true, false);
  SetCursor(nullptr, 0, true, true);
}

void TKXDataSet::Last() {
  CheckActive();
  CheckBrowseMode();
  const auto& order = Order();
  for (size_t p = order.size(); p-- > 0;)
    if (Passes(order[p])) return SetCursor(order[p], p, false, true);
  SetCursor(nullptr, 0, true, true);
}

void TKXDataSet::Next() {
  CheckActive();
  CheckBrowseMode();
  if (!cursor_->row) {
    cursor_->eof = true;
    return;
  }
  const auto& order = Order();
  for (size_t p = CurrentPosition() + 1; p < order.size(); ++p)
    if (Passes(order[p])) return SetCursor(order[p], p, false, false);
  cursor_->eof = true;
  cursor_->bof = false;
}

void TKXDataSet::Prior() {
  CheckActive();
  CheckBrowseMode();
  if (!cursor_->row) {
    cursor_->bof = true;
    return;
  }
  const auto& order = Order();
  for (size_t p = std::min(CurrentPosition(), order.size()); p-- > 0;)
    if (Passes(order[p])) return SetCursor(order[p], p, false, false);
  cursor_->bof = true;
  cursor_->eof = false;
}

bool TKXDataSet::Eof() const { return !active_ || !cursor_->row || cursor_->eof; }
bool TKXDataSet::Bof() const { return !active_ || !cursor_->row || cursor_->bof; }

bool TKXDataSet::IsEmpty() const {
  if (!active_) return true;
  const auto& order = Order();
  if (!filter_) return order.empty();
  return std::none_of(order.begin(), order.end(), [&](const TKXRow* r) { return Passes(r); });
}

size_t TKXDataSet::RecordCount() const {
  if (!active_) return 0;
  const auto& order = Order();
  if (!filter_) return order.size();
  return static_cast<size_t>(std::count_if(order.begin(), order.end(), [&](const TKXRow* r) { return Passes(r); }));
}

TKXRowId TKXDataSet::CurrentRowId() const { return active_ && cursor_->row ? cursor_->row->id : kNoRow; }

TKXRowView TKXDataSet::Current() const {
  if (!active_ || !cursor_->row) return {};
  return TKXRowView(this, cursor_->row);
}

bool TKXDataSet::GotoRow(TKXRowId id) {
  CheckActive();
  CheckBrowseMode();
  TKXRow* row = store_ ? FindById(store_->rows, id) : nullptr;
  if (!row || !Passes(row)) return false;
  SetCursor(row, PositionOfRow(row), false, false);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Editing
//
// Append / Edit make the edit buffer (editRow_), Post stores it, Cancel and Delete free it;
// the header says which rows move and what observers are told.

void TKXDataSet::Append() {
  CheckActive();
  CheckBrowseMode();
  if (master_) EnsureStore();
  editRow_ = NewRow(fields_.size(), gNextRowId.fetch_add(1, std::memory_order_relaxed));
  for (size_t f : autoIncFields_) {
    if (nextAutoInc_ > std::numeric_limits<int32_t>::max()) {
      editRow_.reset();
      throw EDatabaseError(name_ + ": AutoInc numbers exhausted");
    }
    CellSetInt(editRow_->cells()[f], nextAutoInc_++);
  }
  state_ = TKXDataSetState::Insert;
  modified_ = false;
  SyncDetails();
  if (OnNewRecord) {
    try {
      OnNewRecord(*this);
    } catch (...) {
      DropEditTree();
      SyncDetails();
      throw;
    }
  }
  modified_ = false;
}

void TKXDataSet::Edit() {
  CheckActive();
  if (state_ == TKXDataSetState::Edit || state_ == TKXDataSetState::Insert) return;
  if (!cursor_->row) throw EDatabaseError(name_ + ": Cannot edit: the table has no current row");
  editRow_ = CloneRow(cursor_->row, true);
  state_ = TKXDataSetState::Edit;
  modified_ = false;
}

void TKXDataSet::CheckUnique(const TKXRow* candidate) const {
  for (size_t i = 0; i < indexes_.size(); ++i) {
    const IndexDef& ix = indexes_[i];
    if (!(ix.options & kxixUnique)) continue;
    const auto& list = store_->indexes[i];
    auto it = std::lower_bound(list.begin(), list.end(), candidate, [&](const TKXRow* x, const TKXRow* y) {
      return CompareKey(x, y, ix, ix.fields.size()) < 0;
    });
    for (; it != list.end() && CompareKey(*it, candidate, ix, ix.fields.size()) == 0; ++it) {
      if ((*it)->id == candidate->id) continue;
      std::string key;
      for (size_t f : ix.fields) {
        if (!key.empty()) key += ", ";
        key += CellToString(fields_[f]->DataType(), candidate->cells()[f]);
      }
      throw EKeyViolation(name_ + ": Key violation: '" + key + "' already exists (index " + ix.name + ")");
    }
  }
}

void TKXDataSet::Post() {
  CheckActive();
  if (state_ != TKXDataSetState::Edit && state_ != TKXDataSetState::Insert)
    throw EDatabaseError(name_ + ": Dataset not in edit or insert mode");
  for (auto& d : details_) d->CheckBrowseMode();
  if (BeforePost) BeforePost(*this);
  RunCalc(editRow_.get());
  if (master_) EnsureStore();
  CheckUnique(editRow_.get());

  TKXRow* row = nullptr;
  if (state_ == TKXDataSetState::Insert) {
    row = store_->Insert(std::move(editRow_));
    for (size_t i = 0; i < indexes_.size(); ++i) IndexInsert(i, row);
    store_->version++;
    AggregatesAdd(row, +1);
    BumpAutoInc(row);
    state_ = TKXDataSetState::Browse;
    modified_ = false;
    cursor_->row = row;
    cursor_->posSerial = 0;
    cursor_->bof = cursor_->eof = false;
    NotifyInserted(row);
  } else {
    row = cursor_->row;
    const size_t oldPos = observers_.empty() ? 0 : PositionOfRow(row);
    std::vector<char> moved(indexes_.size());
    bool anyMoved = false;
    for (size_t i = 0; i < indexes_.size(); ++i) {
      moved[i] = CompareKey(row, editRow_.get(), indexes_[i], indexes_[i].fields.size()) != 0;
      if (moved[i]) {
        IndexErase(i, row);
        anyMoved = true;
      }
    }
    AggregatesAdd(row, -1);
    for (const auto& f : fields_)
      if (f->DataType() != TKXFieldType::Nested) CellMove(row->cells()[f->Index()], editRow_->cells()[f->Index()]);
    for (size_t i = 0; i < indexes_.size(); ++i)
      if (moved[i]) IndexInsert(i, row);
    if (anyMoved) store_->version++;
    AggregatesAdd(row, +1);
    BumpAutoInc(row);
    editRow_.reset();
    state_ = TKXDataSetState::Browse;
    modified_ = false;
    if (activeIndex_ >= 0 && moved[activeIndex_]) {
      NotifyRemoved(oldPos);
      NotifyInserted(row);
    } else {
      NotifyChanged(row);
    }
  }
  if (!Passes(row)) {
    Settle(PositionOfRow(row) + 1);
  } else {
    cursor_->eof = cursor_->bof = false;
    SyncDetails();
  }
  if (AfterPost) AfterPost(*this);
}

void TKXDataSet::Cancel() {
  CheckActive();
  if (state_ != TKXDataSetState::Edit && state_ != TKXDataSetState::Insert) return;
  if (BeforeCancel) BeforeCancel(*this);
  for (auto& d : details_) d->Cancel();
  DropEditTree();
  SyncDetails();
  if (AfterCancel) AfterCancel(*this);
}

void TKXDataSet::Remove(TKXRow* row) {
  const size_t pos = observers_.empty() ? 0 : PositionOfRow(row);
  for (size_t i = 0; i < indexes_.size(); ++i) IndexErase(i, row);
  AggregatesAdd(row, -1);
  if (cursor_->row == row) cursor_->row = nullptr;
  store_->Erase(row);
  store_->version++;
  NotifyRemoved(pos);
}

void TKXDataSet::Delete() {
  CheckActive();
  if (state_ == TKXDataSetState::Insert) {
    Cancel();
    return;
  }
  if (state_ == TKXDataSetState::Edit) Cancel();
  if (!cursor_->row) throw EDatabaseError(name_ + ": Cannot delete: the table has no current row");
  if (BeforeDelete) BeforeDelete(*this);
  for (auto& d : details_) d->DropEditTree();
  TKXRow* row = cursor_->row;
  const size_t pos = CurrentPosition();
  Remove(row);
  Settle(pos);
  if (AfterDelete) AfterDelete(*this);
}

size_t TKXDataSet::DeleteWhere(const TKXRowPredicate& predicate) {
  CheckActive();
  CheckBrowseMode();
  if (!store_) return 0;
  std::vector<TKXRowId> doomed;
  for (const TKXRow* row : Order())
    if (predicate(TKXRowView(this, row))) doomed.push_back(row->id);
  if (doomed.empty()) return 0;
  if (BeforeDelete || AfterDelete) {
    size_t n = 0;
    for (TKXRowId id : doomed) {
      TKXRow* row = FindById(store_->rows, id);
      if (!row) continue;
      SetCursor(row, PositionOfRow(row), false, false);
      Delete();
      ++n;
    }
    return n;
  }
  // Without hooks the rows go in one sweep.
  std::unordered_set<const TKXRow*> gone;
  for (TKXRowId id : doomed) gone.insert(FindById(store_->rows, id));
  const TKXRowId keep = cursor_->row && !gone.count(cursor_->row) ? cursor_->row->id : kNoRow;
  auto sweep = [&](std::vector<TKXRow*>& list) {
    list.erase(std::remove_if(list.begin(), list.end(), [&](const TKXRow* r) { return gone.count(r) != 0; }),
               list.end());
  };
  for (auto& list : store_->indexes) sweep(list);
  for (const TKXRow* row : gone) AggregatesAdd(row, -1);
  cursor_->row = nullptr;
  const size_t removed = store_->EraseIf([&](const TKXRow* r) { return gone.count(r) != 0; });
  store_->version++;
  if (keep != kNoRow) {
    TKXRow* row = FindById(store_->rows, keep);
    SetCursor(row, PositionOfRow(row), false, false);
  } else {
    const auto& order = Order();
    size_t p = 0;
    while (p < order.size() && !Passes(order[p])) ++p;
    if (p < order.size()) SetCursor(order[p], p, true, false);
    else SetCursor(nullptr, 0, true, true);
  }
  NotifyReset();
  return removed;
}

// ---------------------------------------------------------------------------------------------
// Order and filter

void TKXDataSet::SetIndexName(std::string_view name) {
  if (active_) CheckBrowseMode();
  int slot = -1;
  if (!name.empty()) slot = static_cast<int>(IndexSlot(name));
  activeIndex_ = slot;
  activeIndexName_ = slot >= 0 ? indexes_[slot].name : std::string();
  if (!active_) return;
  if (store_) store_->version++;
  cursor_->posSerial = 0;
  NotifyReset();
}

void TKXDataSet::SetFilter(TKXRowPredicate predicate) {
  CheckActive();
  CheckBrowseMode();
  filter_ = std::move(predicate);
  First();
}

void TKXDataSet::ClearFilter() {
  filter_ = nullptr;
  if (!active_) return;
  CheckBrowseMode();
  if (!cursor_->row) First();
  else cursor_->eof = cursor_->bof = false;
}

// ---------------------------------------------------------------------------------------------
// Search
//
// FindRow puts the wanted values in a probe row of its own (freed on return) so that keys
// compare cell by cell as index entries do. LookupText's key hash lives with the row set
// and points at its rows; it is rebuilt when the row set's version moves.

std::vector<std::pair<size_t, TKXValue>> TKXDataSet::ResolveKeys(
    const std::vector<std::pair<std::string, TKXValue>>& keys) const {
  std::vector<std::pair<size_t, TKXValue>> out;
  out.reserve(keys.size());
  for (const auto& [name, value] : keys) out.emplace_back(FieldByName(name).Index(), value);
  return out;
}

TKXRowId TKXDataSet::FindRow(const std::vector<std::pair<size_t, TKXValue>>& keys, bool caseInsensitive,
                             bool useFilter) const {
  if (!active_ || !store_ || keys.empty()) return kNoRow;
  // The probe row holds the wanted values in the key fields.
  RowPtr probe(NewRow(fields_.size(), 0));
  for (const auto& [f, value] : keys) {
    try {
      ValueToCell(*fields_[f], value, probe->cells()[f], false);
    } catch (const EDatabaseError&) {
      return kNoRow;  // a value the field cannot hold matches no row
    }
  }
  auto matches = [&](const TKXRow* row) {
    for (const auto& key : keys) {
      const size_t f = key.first;
      if (CompareCells(row->cells()[f], probe->cells()[f], fields_[f]->DataType(), caseInsensitive) != 0) return false;
    }
    return !useFilter || Passes(row);
  };
  // An index whose leading fields are the key fields narrows the search.
  for (size_t i = 0; i < indexes_.size(); ++i) {
    const IndexDef& ix = indexes_[i];
    if (ix.fields.size() < keys.size()) continue;
    bool leading = true;
    for (size_t k = 0; k < keys.size() && leading; ++k) {
      leading = std::any_of(keys.begin(), keys.end(), [&](const auto& key) { return key.first == ix.fields[k]; });
    }
    if (!leading) continue;
    bool textKey = false;
    for (const auto& key : keys) textKey = textKey || IsTextType(fields_[key.first]->DataType());
    if (textKey && caseInsensitive && !ix.caseInsensitive()) continue;
    const auto& list = store_->indexes[i];
    const size_t n = keys.size();
    auto it = std::lower_bound(list.begin(), list.end(), probe.get(),
                               [&](const TKXRow* x, const TKXRow* y) { return CompareKey(x, y, ix, n) < 0; });
    const TKXRow* best = nullptr;
    size_t bestPos = 0;
    const bool sameOrder = activeIndex_ == static_cast<int>(i);
    for (; it != list.end() && CompareKey(*it, probe.get(), ix, n) == 0; ++it) {
      if (!matches(*it)) continue;
      if (sameOrder) return (*it)->id;
      const size_t pos = PositionOfRow(*it);
      if (!best || pos < bestPos) {
        best = *it;
        bestPos = pos;
      }
    }
    return best ? best->id : kNoRow;
  }
  for (const TKXRow* row : Order())
    if (matches(row)) return row->id;
  return kNoRow;
}

bool TKXDataSet::Locate(std::string_view field, const TKXValue& value, TKXLocateOptions options) {
  return Locate({{std::string(field), value}}, options);
}

bool TKXDataSet::Locate(std::string_view field1, const TKXValue& value1, std::string_view field2,
                        const TKXValue& value2, TKXLocateOptions options) {
  return Locate({{std::string(field1), value1}, {std::string(field2), value2}}, options);
}

bool TKXDataSet::Locate(const std::vector<std::pair<std::string, TKXValue>>& keys, TKXLocateOptions options) {
  CheckActive();
  auto resolved = ResolveKeys(keys);
  CheckBrowseMode();
  const TKXRowId id = FindRow(resolved, options.caseInsensitive, true);
  if (id == kNoRow) return false;
  TKXRow* row = FindById(store_->rows, id);
  SetCursor(row, PositionOfRow(row), false, false);
  return true;
}

TKXRowId TKXDataSet::Lookup(std::string_view field, const TKXValue& value, TKXLocateOptions options) const {
  return Lookup({{std::string(field), value}}, options);
}

TKXRowId TKXDataSet::Lookup(const std::vector<std::pair<std::string, TKXValue>>& keys,
                            TKXLocateOptions options) const {
  CheckActive();
  return FindRow(ResolveKeys(keys), options.caseInsensitive, false);
}

namespace {

// A hash of a key text, its ASCII letters folded when the index ignores case.
uint64_t KeyHash(std::string_view text, bool fold) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15u;
  uint64_t h = text.size() * kMul;
  size_t i = 0;
  for (uint64_t w; i + 8 <= text.size(); i += 8) {
    std::memcpy(&w, text.data() + i, 8);
    if (fold) w = kx::FoldAscii8(w);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
  }
  if (i < text.size()) {
    uint64_t w = 0;
    std::memcpy(&w, text.data() + i, text.size() - i);
    if (fold) w = kx::FoldAscii8(w);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
  }
  return h ^ (h >> 32);
}

// Look-ups at one store version before its keys are hashed: a caller that changes the
// table between look-ups keeps the plain search, one that looks up many keys in a row
// gets the hash.
constexpr uint32_t kHashAfterLookups = 8;
constexpr size_t kHashMinRows = 64;

}  // namespace

// The candidate row for `key` in a unique one-field text index (null: none), by hash once
// the table has stayed unchanged for a few look-ups; false when the caller must search.
bool TKXDataSet::HashedCandidate(size_t index, std::string_view key, const TKXRow*& candidate) const {
  const IndexDef& ix = indexes_[index];
  if (!(ix.options & kxixUnique) || ix.fields.size() != 1) return false;
  const auto& list = store_->indexes[index];
  if (list.size() < kHashMinRows) return false;
  if (store_->keyHashes.size() != indexes_.size()) store_->keyHashes.resize(indexes_.size());
  std::unique_ptr<TKXKeyHash>& slot = store_->keyHashes[index];
  if (!slot) slot = std::make_unique<TKXKeyHash>();
  TKXKeyHash& hash = *slot;
  if (hash.version != store_->version) {
    hash.version = store_->version;
    hash.lookups = 0;
    hash.built = false;
  }
  if (!hash.built) {
    if (++hash.lookups < kHashAfterLookups) return false;
    const size_t size = std::bit_ceil(list.size() + list.size() / 2 + 1);
    hash.slots.assign(size, {0, nullptr});
    const size_t f = ix.fields[0];
    const bool fold = ix.caseInsensitive();
    for (const TKXRow* row : list) {
      const TKXCell& c = row->cells()[f];
      if (c.tag == kCellNull) continue;  // a text key never equals a null one
      const uint64_t h = KeyHash(CellText(c), fold);
      size_t at = h & (size - 1);
      while (hash.slots[at].second) at = (at + 1) & (size - 1);
      hash.slots[at] = {h, row};
    }
    hash.built = true;
  }
  const size_t f = ix.fields[0];
  const bool fold = ix.caseInsensitive();
  const uint64_t h = KeyHash(key, fold);
  const size_t mask = hash.slots.size() - 1;
  candidate = nullptr;
  for (size_t at = h & mask; hash.slots[at].second; at = (at + 1) & mask) {
    if (hash.slots[at].first != h) continue;
    const std::string_view text = CellText(hash.slots[at].second->cells()[f]);
    if (fold ? kx::SameTextAscii(text, key) : text == key) {
      candidate = hash.slots[at].second;
      break;
    }
  }
  return true;
}

// FindRow for one text key, without a probe row or any copy of the key: the same index is
// chosen, searched in its own letter case rule and the candidates tested in the wanted one.
TKXRowView TKXDataSet::LookupText(const TKXField& field, std::string_view key, TKXLocateOptions options) const {
  CheckActive();
  if (&field.DataSet() != this || !IsTextType(field.DataType()))
    return Row(Lookup(field.FieldName(), TKXValue(key), options));
  if (!store_ || key.size() > std::numeric_limits<uint32_t>::max()) return {};
  const size_t f = field.Index();
  const bool caseInsensitive = options.caseInsensitive;
  auto matches = [&](const TKXRow* row) {
    const TKXCell& c = row->cells()[f];
    if (c.tag == kCellNull) return false;
    const std::string_view text = CellText(c);
    return caseInsensitive ? kx::SameTextAscii(text, key) : text == key;
  };
  for (size_t i = 0; i < indexes_.size(); ++i) {
    const IndexDef& ix = indexes_[i];
    if (ix.fields.empty() || ix.fields[0] != f) continue;
    if (caseInsensitive && !ix.caseInsensitive()) continue;
    // A unique key has one candidate at most.
    const TKXRow* candidate = nullptr;
    if (HashedCandidate(i, key, candidate))
      return candidate && matches(candidate) ? TKXRowView(this, candidate) : TKXRowView();
    const bool indexCase = ix.caseInsensitive();
    // The row's key against the wanted one in the index's order (null first).
    auto compare = [&](const TKXRow* row) {
      const TKXCell& c = row->cells()[f];
      if (c.tag == kCellNull) return -1;
      return indexCase ? kx::CompareTextAscii(CellText(c), key) : CompareBytes(CellText(c), key);
    };
    const auto& list = store_->indexes[i];
    auto it = std::partition_point(list.begin(), list.end(), [&](const TKXRow* row) { return compare(row) < 0; });
    const TKXRow* best = nullptr;
    size_t bestPos = 0;
    const bool sameOrder = activeIndex_ == static_cast<int>(i);
    for (; it != list.end() && compare(*it) == 0; ++it) {
      if (!matches(*it)) continue;
      if (sameOrder) return TKXRowView(this, *it);
      const size_t pos = PositionOfRow(*it);
      if (!best || pos < bestPos) {
        best = *it;
        bestPos = pos;
      }
    }
    return best ? TKXRowView(this, best) : TKXRowView();
  }
  for (const TKXRow* row : Order())
    if (matches(row)) return TKXRowView(this, row);
  return {};
}

bool TKXDataSet::FindKey(std::initializer_list<TKXValue> keys) {
  CheckActive();
  if (activeIndex_ < 0) throw EDatabaseError(name_ + ": No index is active");
  const IndexDef& ix = indexes_[activeIndex_];
  if (keys.size() == 0 || keys.size() > ix.fields.size()) throw EDatabaseError(name_ + ": Wrong number of key values");
  std::vector<std::pair<size_t, TKXValue>> resolved;
  size_t k = 0;
  for (const TKXValue& v : keys) resolved.emplace_back(ix.fields[k++], v);
  CheckBrowseMode();
  const TKXRowId id = FindRow(resolved, ix.caseInsensitive(), true);
  if (id == kNoRow) return false;
  TKXRow* row = FindById(store_->rows, id);
  SetCursor(row, PositionOfRow(row), false, false);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Direct access

size_t TKXDataSet::RowCount() const { return active_ ? Order().size() : 0; }

TKXRowView TKXDataSet::RowAt(size_t position) const {
  if (!active_) return {};
  const auto& order = Order();
  if (position >= order.size()) return {};
  return TKXRowView(this, order[position]);
}

TKXRowView TKXDataSet::Row(TKXRowId id) const {
  if (!active_ || !store_) return {};
  return TKXRowView(this, FindById(store_->rows, id));
}

size_t TKXDataSet::PositionOf(TKXRowId id) const {
  if (!active_ || !store_) return 0;
  const TKXRow* row = FindById(store_->rows, id);
  return row ? PositionOfRow(row) : Order().size();
}

std::vector<TKXRowId> TKXDataSet::Select(const TKXRowPredicate& predicate) const {
  std::vector<TKXRowId> out;
  if (!active_) return out;
  for (const TKXRow* row : Order())
    if (predicate(TKXRowView(this, row))) out.push_back(row->id);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Save points
//
// A save point holds a deep copy of the master's row set, nested rows included, shared and
// never changed; Restore copies it again, so one save point restores any number of times.

TKXSavePoint TKXDataSet::SavePoint() const {
  CheckActive();
  if (master_) throw EDatabaseError(name_ + ": Save points are taken on the master table");
  TKXSavePoint sp;
  sp.table_ = this;
  sp.store_ = CloneStore(*store_);
  return sp;
}

void TKXDataSet::Restore(const TKXSavePoint& savePoint) {
  CheckActive();
  if (savePoint.table_ != this || !savePoint.store_)
    throw EDatabaseError(name_ + ": The save point belongs to another table");
  for (auto& d : details_) d->Cancel();
  Cancel();
  ReplaceStore(CloneStore(*savePoint.store_));
}

void TKXDataSet::ReplaceStore(std::unique_ptr<TKXRowStore> store) {
  const TKXRowId keep = cursor_->row ? cursor_->row->id : kNoRow;
  DropEditTree();
  *cursor_ = Cursor();
  ownStore_ = std::move(store);
  store_ = ownStore_.get();
  storeSerial_ = store_->serial;
  for (const TKXRow* row : store_->rows) BumpAutoInc(row);
  AggregatesInvalidate();
  TKXRow* row = keep != kNoRow ? FindById(store_->rows, keep) : nullptr;
  if (row && Passes(row)) {
    SetCursor(row, PositionOfRow(row), false, false);
  } else {
    const auto& order = Order();
    size_t p = 0;
    while (p < order.size() && !Passes(order[p])) ++p;
    if (p < order.size()) SetCursor(order[p], p, true, false);
    else SetCursor(nullptr, 0, true, true);
  }
  NotifyReset();
}

// ---------------------------------------------------------------------------------------------
// TKXRowSetBuilder
//
// A builder fills a row set of its own (own_), or, for a nested field, the row set in the
// nested cell of its parent's current row (target_). The row begun is held in row_ until
// EndRow hands it to the target; the child builders are kept by field and reused row after
// row. Commit hands the finished row set to the table.

TKXRowSetBuilder::TKXRowSetBuilder(TKXDataSet& table)
    : table_(&table), own_(std::make_unique<TKXRowStore>(table.indexes_.size())), target_(own_.get()) {
  if (table.master_) throw EDatabaseError(table.Name() + ": Rows of a nested table are built with its master");
  children_.resize(table.fields_.size());
}

TKXRowSetBuilder::TKXRowSetBuilder(TKXDataSet& table, TKXRowStore* target) : table_(&table), target_(target) {
  children_.resize(table.fields_.size());
}

TKXRowSetBuilder::~TKXRowSetBuilder() = default;

void TKXRowSetBuilder::BeginRow() {
  // The master's rows come from its store's blocks; nested row sets are small and many, so
  // their rows are allocated one by one.
  row_ = NewRow(table_->fields_.size(), gNextRowId.fetch_add(1, std::memory_order_relaxed), own_ ? &own_->arena : nullptr);
  childrenUsed_.clear();
}

TKXCell* TKXRowSetBuilder::Cell(size_t field, TKXFieldType a, TKXFieldType b) {
  if (!row_) throw EDatabaseError(table_->Name() + ": No row begun");
  if (field >= table_->fields_.size()) throw EDatabaseError(table_->Name() + ": No such field");
  const TKXFieldType t = table_->fields_[field]->DataType();
  if (t != a && t != b)
    throw EDatabaseError(table_->Name() + ": Wrong value kind for field '" + table_->fields_[field]->FieldName() + "'");
  return &row_->cells()[field];
}

void TKXRowSetBuilder::SetText(size_t field, std::string_view text) {
  TKXCell* cell = Cell(field, TKXFieldType::String, TKXFieldType::Memo);
  if (!row_->inArena || text.size() <= sizeof cell->inl || text.size() > std::numeric_limits<uint32_t>::max()) {
    CellSetText(*cell, text);
    return;
  }
  CellClear(*cell);
  cell->heap = static_cast<char*>(own_->arena.Allocate(text.size(), 1));
  std::memcpy(cell->heap, text.data(), text.size());
  cell->len = static_cast<uint32_t>(text.size());
  cell->tag = kCellArenaText;
}

void TKXRowSetBuilder::SetInteger(size_t field, int64_t value) {
  const TKXFieldType t = table_->fields_[CheckedIndex(field, table_->fields_.size())]->DataType();
  CellSetInt(*Cell(field, t == TKXFieldType::AutoInc ? TKXFieldType::AutoInc : TKXFieldType::SmallInt,
                   TKXFieldType::Integer),
             value);
}

void TKXRowSetBuilder::SetBoolean(size_t field, bool value) {
  CellSetInt(*Cell(field, TKXFieldType::Boolean, TKXFieldType::Boolean), value ? 1 : 0);
}

void TKXRowSetBuilder::SetDateTime(size_t field, double days) {
  CellSetDouble(*Cell(field, TKXFieldType::Date, TKXFieldType::DateTime), days);
}

void TKXRowSetBuilder::SetCurrency(size_t field, int64_t value) {
  CellSetInt(*Cell(field, TKXFieldType::Currency, TKXFieldType::Currency), value);
}

TKXRowSetBuilder& TKXRowSetBuilder::Nested(size_t field) {
  TKXCell* cell = Cell(field, TKXFieldType::Nested, TKXFieldType::Nested);
  TKXDataSet& detail = table_->fields_[field]->NestedDataSet();
  if (cell->tag == kCellNull) {
    CellAdoptStore(*cell, std::make_unique<TKXRowStore>(detail.indexes_.size()));
    childrenUsed_.push_back(field);
  }
  auto& child = children_[field];
  if (!child) child.reset(new TKXRowSetBuilder(detail, cell->nested));
  child->target_ = cell->nested;
  return *child;
}

void TKXRowSetBuilder::FinishStore(TKXRowStore& store) {
  for (size_t i = 0; i < table_->indexes_.size(); ++i) {
    const auto& ix = table_->indexes_[i];
    auto& list = store.indexes[i];
    list = store.rows;
    const bool unique = (ix.options & kxixUnique) != 0;
    // A file is written in the order of its table's active index, so the rows mostly come
    // in key order already: one pass finds that out (and the first duplicate with it), and
    // only a list out of order is sorted.
    size_t duplicate = 0;  // position of the first row whose key equals the one before; 0: none
    bool sorted = true;
    for (size_t k = 1; k < list.size(); ++k) {
      const int c = table_->CompareKey(list[k - 1], list[k], ix, ix.fields.size());
      if (c > 0) {
        sorted = false;
        break;
      }
      if (c == 0 && unique && duplicate == 0) duplicate = k;
    }
    if (!sorted) {
      std::stable_sort(list.begin(), list.end(), [&](const TKXRow* x, const TKXRow* y) {
        return table_->CompareKey(x, y, ix, ix.fields.size()) < 0;
      });
      duplicate = 0;
      for (size_t k = 1; unique && duplicate == 0 && k < list.size(); ++k)
        if (table_->CompareKey(list[k - 1], list[k], ix, ix.fields.size()) == 0) duplicate = k;
    }
    if (duplicate != 0) {
      const size_t k = duplicate;
      std::string key;
      for (size_t f : ix.fields) {
        if (!key.empty()) key += ", ";
        key += CellToString(table_->fields_[f]->DataType(), list[k]->cells()[f]);
      }
      throw EKeyViolation(table_->Name() + ": Key violation: '" + key + "' occurs twice (index " + ix.name + ")");
    }
  }
}

void TKXRowSetBuilder::EndRow() {
  if (!row_) throw EDatabaseError(table_->Name() + ": No row begun");
  for (size_t f : childrenUsed_) children_[f]->FinishStore(*row_->cells()[f].nested);
  target_->Append(std::move(row_));
  childrenUsed_.clear();
}

void TKXRowSetBuilder::Absorb(TKXRowSetBuilder& other) {
  if (other.table_ != table_ || !other.own_ || !own_) throw EDatabaseError(table_->Name() + ": Cannot join the rows");
  own_->Splice(*other.own_);
  if (other.nextAutoInc_ > nextAutoInc_) nextAutoInc_ = other.nextAutoInc_;
}

namespace {
// Calculated fields and AutoInc counters of freshly built rows, nested ones first.
void CalcBuilt(TKXDataSet& table, TKXRowStore& store, void (*calc)(TKXDataSet&, TKXRow*)) {
  for (TKXRow* row : store.rows) {
    for (size_t f = 0; f < table.FieldCount(); ++f) {
      TKXField& field = table.Fields(f);
      if (field.DataType() != TKXFieldType::Nested) continue;
      if (TKXRowStore* child = CellStore(row->cells()[f])) CalcBuilt(field.NestedDataSet(), *child, calc);
    }
    calc(table, row);
  }
}
}  // namespace

size_t TKXRowSetBuilder::RowCount() const { return target_->rows.size(); }

void TKXRowSetBuilder::SetNextAutoInc(int64_t next) {
  if (next > nextAutoInc_) nextAutoInc_ = next;
}

void TKXRowSetBuilder::Commit() {
  if (!own_) throw EDatabaseError(table_->Name() + ": Only the master's builder commits");
  if (row_) throw EDatabaseError(table_->Name() + ": A row is still open");
  // Rows joined from several builders get fresh ids in their final order.
  const TKXRowId base = gNextRowId.fetch_add(own_->rows.size(), std::memory_order_relaxed);
  for (size_t i = 0; i < own_->rows.size(); ++i) own_->rows[i]->id = base + i;
  FinishStore(*own_);
  CalcBuilt(*table_, *own_, [](TKXDataSet& table, TKXRow* row) {
    table.RunCalc(row);
    table.BumpAutoInc(row);
  });
  TKXDataSet& t = *table_;
  if (nextAutoInc_ > t.nextAutoInc_) t.nextAutoInc_ = std::min<int64_t>(nextAutoInc_, int64_t(1) << 31);
  if (!t.active_) {
    t.SetActiveTree(true);
    t.filter_ = nullptr;
  }
  t.cursor_->row = nullptr;
  t.ReplaceStore(std::move(own_));
  t.First();
}
