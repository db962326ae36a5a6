#pragma once
// In-memory tables: typed fields, rows in index order, unique case-insensitive indexes,
// a current-row cursor with append / edit / post / cancel / delete, predicate filters,
// per-field change callbacks, calculated and internal fields, aggregates, nested detail
// tables, save points, and observers for grid models. The tables load from and save to
// XML data-packet files (platform/KXDataPacket.h).
//
// THREADS: a table, its nested detail tables and every object handed out by them are
// used by one thread at a time. Nothing in here locks; an owner that shares a table
// between threads holds its own lock around every use, callbacks included.
//
// Text is UTF-8 in std::string. A string field of width n keeps at most n characters
// (a byte that is not part of a well-formed UTF-8 sequence counts as one character).
//
// Using a table, the cursor way:
//
//   TKXDataSet log("cdsMailLog");
//   TKXField& id = log.AddField("MailID", TKXFieldType::AutoInc);
//   TKXField& account = log.AddField("Account", TKXFieldType::String, 100);
//   log.AddIndex("AccountX", {"Account"}, kxixCaseInsensitive);
//   log.CreateDataSet();
//   log.Append();
//   account.SetAsString("Work");
//   log.Post();
//   for (log.First(); !log.Eof(); log.Next()) use(account.AsString());
//
// and the direct way, for code that must be fast (rows in the active order, the cursor
// and the filter left alone):
//
//   for (size_t i = 0; i < log.RowCount(); ++i) use(log.RowAt(i).AsStringView(account));
//
// HOW THE ROWS ARE KEPT (details in KXDataSet.cpp, "Storage")
//
// Rows and cells. A row is one heap block: its id and cell count, then one 16-byte cell
// per field in field order (TKXField::Index), internal, calculated and nested fields
// included. A cell is null, a number (64-bit integer, or a double for dates), a text of up
// to 8 bytes held in the cell, a longer text in a block the cell owns, or the rows of a
// nested field, which the cell owns too. Rows are made and freed only through owning
// handles (a unique_ptr with TKXRowDeleter, or the row set that holds them); a cell frees
// what it owns when it is overwritten or its row goes.
//
// Row sets. The rows of a table form a row set that owns them: a list by row id, which is
// insertion order, and one list per index, sorted by the index key and then by id, holding
// the same rows without owning them. A master table owns its row set. A detail table (a
// nested field's) owns none: it shows the row set held in the nested cell of its master's
// active record, made when the first detail row is appended or loaded, and it follows
// the master whenever the master's record changes.
//
// Ids and positions. Row ids come from one process-wide counter, so ids only grow; a row
// keeps its id through edits, moves in the order and a restored save point, and a loaded
// row set is numbered afresh in file order. A position is an index into the active order:
// the list of the active index, or the id list when no index is active (RowAt, PositionOf,
// observer positions), the filter not applied. The cursor is a pointer to the current
// stored row plus Bof/Eof and a cached position, recomputed when the row set changed.
//
// The edit buffer. Append and Edit open a row apart from the stored rows, owned by the
// table; field accessors read and write it until Post or Cancel, while Current and RowAt
// still show the stored row. Append's buffer has a new id and becomes the stored row on
// Post. Edit's buffer is a copy of the current row with its id that shares, rather than
// copies, the row's nested rows, so detail changes made during the edit are stored at once
// and a Cancel of the master leaves them; Post of an edit moves the buffer's values (all
// but the nested ones) into the stored row, which stays the same object, and frees the
// buffer. Cancel frees it.
//
// Observers. Post of an appended row tells RowInserted; Post of an edit tells RowChanged,
// or RowRemoved (old position) and RowInserted when the row moved in the active index;
// Delete and DeleteWhere with delete hooks tell RowRemoved for each row. DataReset is told
// when a table opens, closes or is emptied, when its rows are replaced (load, builder
// commit, Restore), by DeleteWhere without hooks when rows went, when the active index of
// an open table changes, and on a detail table when its master moves to another record.
// Cursor moves, filter changes and writes to the edit buffer tell nothing. While controls
// are disabled the telling waits (see TKXDataSetObserver). Observers are called from a
// copy of the list, so one may remove itself while told.
//
// What stays valid. A TKXRowView (and the row behind it) lasts until its row is deleted
// (Delete, DeleteWhere, EmptyDataSet) or the rows are replaced or dropped (load, builder
// commit, Restore, Close); the rows of a detail also go with their master row and with a
// cancelled master append. A string_view read from a row lasts until the row is next
// posted from an edit (its values are then replaced by the buffer's). Positions change
// with every posted append, delete, move in the active order and change of active index;
// row ids do not. A TKXField reference lasts until ClearFields or the table's end, and so
// does the detail table of a nested field.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/KXException.h"
#include "platform/KXText.h"

namespace kx {
// At most `chars` characters of `text`; a byte outside a well-formed UTF-8 sequence counts
// as one character, and a sequence is never split.
std::string_view TruncateToChars(std::string_view text, size_t chars);
// Currency text: "12.5", "-0.0001", "3" (a point, no exponent, no trailing zeros).
std::string FormatCurrency(int64_t tenThousandths);
// Reads "12.5", "-3", "1.5E3" and the like; more than 4 decimals round half away from
// zero. False for anything else or a value out of range.
bool TryParseCurrency(std::string_view text, int64_t& tenThousandths);
}  // namespace kx

class TKXDataSet;
class TKXField;
struct TKXCell;
struct TKXRow;
struct TKXRowStore;

// Frees a row and everything its cells own (KXDataSet.cpp).
struct TKXRowDeleter {
  void operator()(TKXRow* row) const noexcept;
};

enum class TKXFieldType : uint8_t {
  String,    // text of at most Size() characters
  SmallInt,  // 16-bit signed integer
  Integer,   // 32-bit signed integer
  Boolean,
  Date,      // day count since 1899-12-30, whole days only (platform/KXDateTime.h)
  DateTime,  // day count since 1899-12-30 with the time as fraction, millisecond resolution
  Currency,  // fixed point with 4 decimals, kept as a 64-bit count of ten-thousandths
  AutoInc,   // 32-bit integer numbered by the table on Append
  Memo,      // text of any length
  Nested,    // the rows of a detail table, one set per row (see AddNestedField)
};

enum class TKXFieldKind : uint8_t {
  Data,        // stored in the data file
  Internal,    // kept with the row in memory, never written; set by code or by OnCalcFields
  Calculated,  // like Internal, but written only by OnCalcFields
};

enum class TKXDataSetState : uint8_t { Inactive, Browse, Edit, Insert };

// Index options, combined with |.
enum : unsigned {
  kxixUnique = 1,           // a second row with an equal key raises EKeyViolation
  kxixCaseInsensitive = 2,  // string keys compare with ASCII letters folded
};

inline constexpr int64_t kCurrencyScale = 10000;

// Identifies a row for as long as it exists, also across edits, moves in the order and
// a restored save point. Never 0.
using TKXRowId = uint64_t;
inline constexpr TKXRowId kNoRow = 0;

// A value handed to or read from a table. Integers (all widths), booleans, floats,
// currency (ten-thousandths), date-times (day counts) and text; or null.
class TKXValue {
 public:
  enum class Kind : uint8_t { Null, Integer, Boolean, Float, Currency, DateTime, String };

  TKXValue() = default;
  TKXValue(std::nullptr_t) {}
  TKXValue(bool value) : kind_(Kind::Boolean), int_(value ? 1 : 0) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  TKXValue(T value) : kind_(Kind::Integer), int_(static_cast<int64_t>(value)) {}
  TKXValue(double value) : kind_(Kind::Float), float_(value) {}
  TKXValue(const char* text) : kind_(Kind::String), text_(text ? text : "") {}
  TKXValue(std::string_view text) : kind_(Kind::String), text_(text) {}
  TKXValue(std::string text) : kind_(Kind::String), text_(std::move(text)) {}

  static TKXValue Currency(int64_t tenThousandths);
  static TKXValue DateTime(double days);

  Kind GetKind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }

  // Conversions; null gives 0, false or "". Text that does not convert throws EDatabaseError.
  int64_t AsInteger() const;
  bool AsBoolean() const;
  double AsFloat() const;
  int64_t AsCurrency() const;  // ten-thousandths
  double AsDateTime() const;
  std::string AsString() const;
  const std::string& Text() const { return text_; }  // the text of a String value

  // Same kind and value (null equals null).
  bool operator==(const TKXValue& other) const;

 private:
  Kind kind_ = Kind::Null;
  union {
    int64_t int_ = 0;
    double float_;
  };
  std::string text_;
};

// Read access to one row, given out by TKXDataSet::RowAt / Row. Valid until the row is
// deleted or the table's rows are replaced (load, restore, empty, close); a text read as a
// view lasts until the row is next posted from an edit. A default one is empty (operator
// bool false).
class TKXRowView {
 public:
  TKXRowView() = default;
  explicit operator bool() const { return row_ != nullptr; }
  TKXRowId Id() const;

  bool IsNull(const TKXField& field) const { return IsNull(FieldIndex(field)); }
  std::string_view AsStringView(const TKXField& field) const { return AsStringView(FieldIndex(field)); }
  std::string AsString(const TKXField& field) const { return AsString(FieldIndex(field)); }
  int64_t AsInteger(const TKXField& field) const { return AsInteger(FieldIndex(field)); }
  bool AsBoolean(const TKXField& field) const { return AsBoolean(FieldIndex(field)); }
  double AsFloat(const TKXField& field) const { return AsFloat(FieldIndex(field)); }
  double AsDateTime(const TKXField& field) const { return AsFloat(FieldIndex(field)); }
  int64_t AsCurrency(const TKXField& field) const { return AsCurrency(FieldIndex(field)); }
  TKXValue Value(const TKXField& field) const { return Value(FieldIndex(field)); }

  // By field position (TKXField::Index) ...
  bool IsNull(size_t field) const;
  std::string_view AsStringView(size_t field) const;  // text fields: the text; others: ""
  std::string AsString(size_t field) const;           // any field, as TKXField::AsString
  int64_t AsInteger(size_t field) const;
  bool AsBoolean(size_t field) const;
  double AsFloat(size_t field) const;
  int64_t AsCurrency(size_t field) const;
  TKXValue Value(size_t field) const;
  // ... or by name (looked up on every call).
  TKXValue Value(std::string_view fieldName) const;
  std::string AsString(std::string_view fieldName) const { return Value(fieldName).AsString(); }
  int64_t AsInteger(std::string_view fieldName) const { return Value(fieldName).AsInteger(); }
  bool AsBoolean(std::string_view fieldName) const { return Value(fieldName).AsBoolean(); }

  // Rows of a nested field in this row (0 when it has none).
  size_t NestedRowCount(const TKXField& field) const;
  TKXRowView NestedRowAt(const TKXField& field, size_t position) const;

 private:
  friend class TKXDataSet;
  TKXRowView(const TKXDataSet* table, const TKXRow* row) : table_(table), row_(row) {}
  size_t FieldIndex(const TKXField& field) const;
  const TKXDataSet* table_ = nullptr;
  const TKXRow* row_ = nullptr;
};

// A filter or a selection: a test on a stored row. Never a filter text.
using TKXRowPredicate = std::function<bool(const TKXRowView&)>;

// One field of a table. Its value accessors read and write the table's active record:
// the edit buffer while the table is in Edit or Insert state, the row being calculated
// inside OnCalcFields, otherwise the current row (null on an empty table). Writing needs
// Edit or Insert state (or OnCalcFields for internal and calculated fields).
class TKXField {
 public:
  TKXField(const TKXField&) = delete;
  TKXField& operator=(const TKXField&) = delete;

  const std::string& FieldName() const { return name_; }
  TKXFieldType DataType() const { return type_; }
  TKXFieldKind Kind() const { return kind_; }
  bool IsStored() const { return kind_ == TKXFieldKind::Data; }
  int Size() const { return size_; }  // width of a string field, 0 otherwise
  size_t Index() const { return index_; }
  TKXDataSet& DataSet() const { return *table_; }
  // The detail table of a nested field.
  TKXDataSet& NestedDataSet() const;

  // Caption for grids and exports; the field name unless set.
  const std::string& DisplayLabel() const { return label_.empty() ? name_ : label_; }
  void SetDisplayLabel(std::string label) { label_ = std::move(label); }

  bool IsNull() const;
  std::string AsString() const;  // text; numbers in decimal, "True"/"False", ISO dates
  int64_t AsInteger() const;
  bool AsBoolean() const;
  double AsFloat() const;     // numbers, currency and date-times as double
  double AsDateTime() const;  // day count
  int64_t AsCurrency() const;  // ten-thousandths
  TKXValue Value() const;

  // Setters convert to the field's type and throw EDatabaseError when they cannot (text
  // that is not a number, an integer outside the field's range, an invalid date). Text
  // longer than a string field's width is cut to it.
  void SetAsString(std::string_view value);
  void SetAsInteger(int64_t value);
  void SetAsBoolean(bool value);
  void SetAsFloat(double value);
  void SetAsDateTime(double value);
  void SetAsCurrency(int64_t tenThousandths);
  void SetValue(const TKXValue& value);
  void Clear();  // null

  // Called after the field's value was set to a different value in Edit or Insert state
  // (not by loading, calculating or restoring). A TKXFieldChangeGuard detaches it.
  std::function<void(TKXField&)> OnChange;
  bool ChangeDetached() const { return detached_ > 0; }

 private:
  friend class TKXDataSet;
  friend class TKXFieldChangeGuard;
  TKXField(TKXDataSet* table, std::string name, TKXFieldType type, int size, TKXFieldKind kind, size_t index)
      : table_(table), name_(std::move(name)), type_(type), kind_(kind), size_(size), index_(index) {}

  TKXDataSet* table_;
  std::string name_;
  std::string label_;
  TKXFieldType type_;
  TKXFieldKind kind_;
  int size_;
  size_t index_;
  int detached_ = 0;
  TKXDataSet* detail_ = nullptr;  // nested fields: the detail table
};

// Detaches the OnChange callbacks of some fields while it lives, so code can write those
// fields without running their rules; they are attached again when it ends, also on an
// exception. Guards nest.
class TKXFieldChangeGuard {
 public:
  explicit TKXFieldChangeGuard(std::initializer_list<TKXField*> fields);
  explicit TKXFieldChangeGuard(TKXField& field) : TKXFieldChangeGuard({&field}) {}
  ~TKXFieldChangeGuard();
  TKXFieldChangeGuard(const TKXFieldChangeGuard&) = delete;
  TKXFieldChangeGuard& operator=(const TKXFieldChangeGuard&) = delete;

 private:
  std::vector<TKXField*> fields_;
};

// Sum of a numeric field over the whole table (grouping level 0) or over each group of
// rows with an equal leading field of an index (grouping level 1). Kept current through
// every append, edit, delete, load and restore. Null values are left out.
class TKXAggregate {
 public:
  const std::string& Name() const { return name_; }
  // Level 0: the table's sum. Level 1: the sum of the current row's group (null when
  // there is no current row).
  TKXValue Value() const;
  // Level 1: the sum of the group whose leading field equals `key` (null when no row has it).
  TKXValue GroupValue(const TKXValue& key) const;

 private:
  friend class TKXDataSet;
  TKXAggregate(TKXDataSet* table, std::string name, size_t field, std::string index, int level);
  TKXDataSet* table_;
  std::string name_;
  size_t field_;
  std::string index_;
  int level_;
};

// Told about changes of a table's rows, for grid models. Positions are in the table's
// active order over all rows (RowAt), whatever the filter. While the table's controls
// are disabled nothing is told; when they are enabled again the observers get the
// changed rows, or one DataReset when rows were added, removed or reordered meanwhile.
class TKXDataSetObserver {
 public:
  virtual ~TKXDataSetObserver() = default;
  virtual void RowInserted(TKXDataSet& table, size_t position) { (void)table, (void)position; }
  virtual void RowRemoved(TKXDataSet& table, size_t position) { (void)table, (void)position; }  // position it had
  virtual void RowChanged(TKXDataSet& table, size_t position) { (void)table, (void)position; }
  // Rows, order or active state changed wholesale: read everything again.
  virtual void DataReset(TKXDataSet& table) { (void)table; }
};

// The rows of a table at one moment, nested rows included (see TKXDataSet::SavePoint).
class TKXSavePoint {
 public:
  TKXSavePoint() = default;
  bool Valid() const { return store_ != nullptr; }

 private:
  friend class TKXDataSet;
  const TKXDataSet* table_ = nullptr;
  std::shared_ptr<const TKXRowStore> store_;
};

struct TKXLocateOptions {
  bool caseInsensitive = false;  // ASCII letters of text values compared without case
};

// How a data-packet file is written: "Close" is the form written when a table closes
// (declaration without an encoding), "Explicit" the form of an explicit save
// (declaration with encoding="UTF-8"). Both hold UTF-8 text and both load alike.
enum class TKXPacketFormat : uint8_t { Close, Explicit };

class TKXDataSet {
 public:
  explicit TKXDataSet(std::string name = {});
  ~TKXDataSet();
  TKXDataSet(const TKXDataSet&) = delete;
  TKXDataSet& operator=(const TKXDataSet&) = delete;

  const std::string& Name() const { return name_; }

  // ---- Definition: while the table is inactive ----------------------------------------
  TKXField& AddField(std::string name, TKXFieldType type, int size = 0, TKXFieldKind kind = TKXFieldKind::Data);
  // Adds a nested field and returns its detail table, on which the caller defines the
  // detail's fields (and indexes, hooks, further nested fields). The detail always shows
  // the rows of this table's active record; it has no rows while this table has none.
  TKXDataSet& AddNestedField(std::string name);
  void AddIndex(std::string name, const std::vector<std::string>& fields, unsigned options = 0);
  // `indexName` empty: a table-wide sum; otherwise grouping by the index's leading field.
  TKXAggregate& AddAggregate(std::string name, std::string_view fieldName, std::string indexName = {},
                             int groupingLevel = 0);
  // Drops every field, index and aggregate (field references become invalid).
  void ClearFields();

  size_t FieldCount() const { return fields_.size(); }
  TKXField& Fields(size_t index) const { return *fields_[CheckedIndex(index, fields_.size())]; }
  TKXField& FieldByName(std::string_view name) const;  // throws EDatabaseError when missing
  TKXField* FindField(std::string_view name) const;    // names compare without case
  TKXAggregate& AggregateByName(std::string_view name) const;
  bool HasIndex(std::string_view name) const;
  // The number the next appended row's AutoInc fields get.
  int64_t NextAutoIncValue() const { return nextAutoInc_; }
  // Changes a string field's width (also while active; longer values are kept as they are).
  void SetFieldSize(TKXField& field, int size);

  // ---- Life cycle -------------------------------------------------------------------------
  void CreateDataSet();  // opens the table empty (a detail opens with its master)
  bool Active() const { return active_; }
  // Writes the table to FileName() in the close form when a file name is set, then drops
  // the rows and makes the table inactive. When the write fails the table stays open.
  void Close();
  void EmptyDataSet();  // removes every row, hooks not called
  const std::string& FileName() const { return fileName_; }
  void SetFileName(std::string path) { fileName_ = std::move(path); }
  // See platform/KXDataPacket.h: on failure EDatabaseError and the table is left as it was.
  void LoadFromFile(const std::string& path);
  void SaveToFile(const std::string& path, TKXPacketFormat format) const;

  // ---- Order --------------------------------------------------------------------------------
  // Rows run in the order of the named index, or in insertion order for "".
  void SetIndexName(std::string_view name);
  const std::string& IndexName() const { return activeIndexName_; }

  // ---- Cursor ---------------------------------------------------------------------------
  // Navigation follows the active order and skips rows the filter rejects. Moving while
  // editing posts the edit first (or cancels an untouched append).
  TKXDataSetState State() const;
  void First();
  void Last();
  void Next();   // at the last row: Eof() becomes true, the row stays current
  void Prior();  // at the first row: Bof() becomes true
  bool Eof() const;
  bool Bof() const;
  bool IsEmpty() const;  // no row passes the filter
  size_t RecordCount() const;  // rows that pass the filter
  TKXRowId CurrentRowId() const;  // kNoRow when there is no current row
  TKXRowView Current() const;     // the current stored row (not the edit buffer)
  // Makes the row current; false (cursor unchanged) when it is gone or filtered out.
  bool GotoRow(TKXRowId id);

  // ---- Editing ------------------------------------------------------------------------------
  // Append starts a new row (AutoInc fields numbered, then OnNewRecord); Post stores it in
  // its place of the order and keeps it current. Edit starts editing the current row.
  // Post checks every unique index and throws EKeyViolation, leaving the edit open.
  // A posted row that the filter rejects leaves the view: the cursor goes to the next
  // row that passes, else to the one before it with Eof() true. Delete leaves the current
  // row the same way.
  void Append();
  void Edit();
  void Post();
  void Cancel();
  void Delete();
  bool Modified() const { return modified_; }
  // Posts a changed edit, cancels an untouched one; nothing in Browse state.
  void CheckBrowseMode();

  // ---- Search -----------------------------------------------------------------------------
  // Moves to the first row in the active order (passing the filter) whose fields equal
  // the values; false and the cursor unchanged when there is none. A matching index is
  // used when there is one.
  bool Locate(std::string_view field, const TKXValue& value, TKXLocateOptions options = {});
  bool Locate(std::string_view field1, const TKXValue& value1, std::string_view field2, const TKXValue& value2,
              TKXLocateOptions options = {});
  bool Locate(const std::vector<std::pair<std::string, TKXValue>>& keys, TKXLocateOptions options = {});
  // The same search without moving the cursor and without the filter: the row id or kNoRow.
  TKXRowId Lookup(std::string_view field, const TKXValue& value, TKXLocateOptions options = {}) const;
  TKXRowId Lookup(const std::vector<std::pair<std::string, TKXValue>>& keys, TKXLocateOptions options = {}) const;
  // The row that Lookup(field.FieldName(), TKXValue(key), options) finds (empty when none),
  // for a text field of this table, without copying the key: the lean search for a key
  // looked up on every fetched header. Once the rows have stayed unchanged over a few
  // look-ups, a unique index on that one field answers by a hash of its keys (kept with
  // the rows, like every other state of the table: one thread at a time).
  TKXRowView LookupText(const TKXField& field, std::string_view key, TKXLocateOptions options = {}) const;
  // Locate on the leading fields of the active index, compared as that index compares.
  bool FindKey(std::initializer_list<TKXValue> keys);

  // ---- Filter -------------------------------------------------------------------------------
  // Restricts the cursor to rows for which the predicate holds and moves to the first.
  void SetFilter(TKXRowPredicate predicate);
  void ClearFilter();
  bool Filtered() const { return static_cast<bool>(filter_); }

  // ---- Direct access (active order, all rows, cursor and filter untouched) ----------------
  size_t RowCount() const;
  TKXRowView RowAt(size_t position) const;
  TKXRowView Row(TKXRowId id) const;         // empty when gone
  size_t PositionOf(TKXRowId id) const;      // RowCount() when gone
  std::vector<TKXRowId> Select(const TKXRowPredicate& predicate) const;  // in active order
  // Deletes every row for which the predicate holds (BeforeDelete / AfterDelete run for
  // each, with the row current); returns how many went.
  size_t DeleteWhere(const TKXRowPredicate& predicate);

  // ---- Hooks --------------------------------------------------------------------------------
  // A Before hook that throws stops the action (the edit stays open).
  std::function<void(TKXDataSet&)> BeforePost, AfterPost;
  std::function<void(TKXDataSet&)> BeforeCancel, AfterCancel;
  std::function<void(TKXDataSet&)> BeforeDelete, AfterDelete;
  std::function<void(TKXDataSet&)> OnNewRecord;
  // Fills the Internal and Calculated fields of the record being calculated, read and
  // written through the fields as usual. Runs whenever a row is loaded, appended or changed.
  std::function<void(TKXDataSet&)> OnCalcFields;

  // ---- Controls -----------------------------------------------------------------------------
  // A counter: while above zero, observers are not told; see TKXDataSetObserver.
  void DisableControls();
  void EnableControls();
  bool ControlsDisabled() const { return disableCount_ > 0; }
  void AddObserver(TKXDataSetObserver* observer);
  void RemoveObserver(TKXDataSetObserver* observer);

  // ---- Save points --------------------------------------------------------------------------
  // SavePoint copies the rows (nested ones included); Restore puts them back, cancelling
  // an open edit, keeping the current row when it still exists. AutoInc numbers handed
  // out meanwhile are not handed out again. Only the master of a nested set takes them.
  TKXSavePoint SavePoint() const;
  void Restore(const TKXSavePoint& savePoint);

  // ---- Nested -------------------------------------------------------------------------------
  TKXDataSet* Master() const { return master_; }
  TKXField* MasterField() const { return masterField_; }

 private:
  friend class TKXField;
  friend class TKXRowView;
  friend class TKXAggregate;
  friend class TKXFieldChangeGuard;
  friend class TKXRowSetBuilder;

  struct Cursor;
  struct IndexDef;
  struct AggregateState;

  // Implementation helpers (KXDataSet.cpp).
  void CheckActive() const;
  void CheckInactive() const;
  void SetActiveTree(bool active);
  void DropEditTree();
  size_t IndexSlot(std::string_view name) const;
  size_t AggregateSlot(const TKXAggregate* aggregate) const;
  TKXRowStore* Store() const;
  const std::vector<TKXRow*>& Order() const;
  int CompareKey(const TKXRow* a, const TKXRow* b, const IndexDef& index, size_t prefix) const;
  std::vector<TKXRow*>::iterator IndexSlotOf(std::vector<TKXRow*>& list, const IndexDef& index,
                                             const TKXRow* row) const;
  void IndexInsert(size_t index, TKXRow* row);
  void IndexErase(size_t index, TKXRow* row);
  size_t PositionOfRow(const TKXRow* row) const;
  size_t CurrentPosition() const;
  bool Passes(const TKXRow* row) const;
  void SetCursor(TKXRow* row, size_t position, bool bof, bool eof);
  void Settle(size_t from);
  TKXRow* ActiveRecord() const;
  TKXRow* ActiveRecordForDetails() const;
  TKXRowStore* ResolveStore() const;
  void SyncDetails();
  void MasterMoved();
  TKXRowStore* EnsureStore();
  void SetFieldValue(TKXField& field, const TKXValue& value);
  void SetFieldText(TKXField& field, std::string_view text);
  void CheckUnique(const TKXRow* candidate) const;
  void RunCalc(TKXRow* row);
  void BumpAutoInc(const TKXRow* row);
  void Remove(TKXRow* row);
  void ReplaceStore(std::unique_ptr<TKXRowStore> store);
  void NotifyInserted(const TKXRow* row);
  void NotifyRemoved(size_t position);
  void NotifyChanged(const TKXRow* row);
  void NotifyReset();
  void AggregatesInvalidate();
  void AggregatesAdd(const TKXRow* row, int sign);
  void AggregateApply(size_t slot, const TKXRow* row, int sign);
  void AggregateEnsure(size_t slot) const;
  TKXRowId FindRow(const std::vector<std::pair<size_t, TKXValue>>& keys, bool caseInsensitive,
                   bool useFilter) const;
  bool HashedCandidate(size_t index, std::string_view key, const TKXRow*& candidate) const;
  std::vector<std::pair<size_t, TKXValue>> ResolveKeys(const std::vector<std::pair<std::string, TKXValue>>& keys) const;

  std::string name_;
  std::vector<std::unique_ptr<TKXField>> fields_;
  std::vector<std::unique_ptr<TKXDataSet>> details_;  // one per nested field, in field order
  std::vector<IndexDef> indexes_;
  std::vector<std::unique_ptr<TKXAggregate>> aggregates_;
  std::unique_ptr<AggregateState> aggState_;
  std::string activeIndexName_;
  int activeIndex_ = -1;  // -1: insertion order

  bool active_ = false;
  std::string fileName_;
  std::unique_ptr<TKXRowStore> ownStore_;  // a master's rows
  TKXRowStore* store_ = nullptr;           // the rows shown (a detail: the master record's)
  uint64_t storeSerial_ = 0;               // identifies store_ (a freed store's address may come back)

  TKXDataSet* master_ = nullptr;
  TKXField* masterField_ = nullptr;

  std::unique_ptr<Cursor> cursor_;
  TKXDataSetState state_ = TKXDataSetState::Inactive;
  std::unique_ptr<TKXRow, TKXRowDeleter> editRow_;  // the edit buffer
  TKXRow* calcRow_ = nullptr;  // the row being calculated
  bool modified_ = false;
  bool inCalc_ = false;

  TKXRowPredicate filter_;
  int64_t nextAutoInc_ = 1;
  std::vector<size_t> autoIncFields_;

  int disableCount_ = 0;
  std::vector<TKXDataSetObserver*> observers_;
  bool pendingReset_ = false;
  std::vector<TKXRowId> pendingChanged_;
};

// Builds a table's whole row set off to the side and swaps it in at once, for loaders
// such as the data-packet reader. Values are stored as given (no width cut, no change
// callbacks, no hooks). Commit runs OnCalcFields for every row. The table is not touched
// before Commit, and not at all when Commit throws; until then several builders of one
// table may fill rows on different threads and be joined with Absorb.
class TKXRowSetBuilder {
 public:
  explicit TKXRowSetBuilder(TKXDataSet& table);
  ~TKXRowSetBuilder();
  TKXRowSetBuilder(const TKXRowSetBuilder&) = delete;
  TKXRowSetBuilder& operator=(const TKXRowSetBuilder&) = delete;

  TKXDataSet& Table() const { return *table_; }
  void BeginRow();
  void SetText(size_t field, std::string_view text);  // String, Memo
  void SetInteger(size_t field, int64_t value);       // SmallInt, Integer, AutoInc
  void SetBoolean(size_t field, bool value);
  void SetDateTime(size_t field, double days);        // Date, DateTime (a valid value)
  void SetCurrency(size_t field, int64_t tenThousandths);
  // The builder for the current row's rows of a nested field.
  TKXRowSetBuilder& Nested(size_t field);
  void EndRow();
  size_t RowCount() const;
  // Moves the other builder's finished rows (of the same table) behind this one's.
  void Absorb(TKXRowSetBuilder& other);
  // The next AutoInc number the file asks for (the table never goes below the rows' own).
  void SetNextAutoInc(int64_t next);
  // Orders the rows by every index, checks the unique ones (EKeyViolation), calculates
  // and replaces the table's rows (an open edit is cancelled); the table is then active,
  // on its first row.
  void Commit();

 private:
  TKXRowSetBuilder(TKXDataSet& table, TKXRowStore* target);
  void FinishStore(TKXRowStore& store);
  TKXCell* Cell(size_t field, TKXFieldType expected1, TKXFieldType expected2);

  TKXDataSet* table_;
  std::unique_ptr<TKXRowStore> own_;
  TKXRowStore* target_;
  std::unique_ptr<TKXRow, TKXRowDeleter> row_;  // the row begun, not yet in target_
  std::vector<std::unique_ptr<TKXRowSetBuilder>> children_;  // by field index
  std::vector<size_t> childrenUsed_;
  int64_t nextAutoInc_ = 0;
};

// Disables a table's controls for its lifetime (see TKXDataSet::DisableControls).
class TKXControlsFreeze {
 public:
  explicit TKXControlsFreeze(TKXDataSet& table) : table_(table) { table_.DisableControls(); }
  ~TKXControlsFreeze() { table_.EnableControls(); }
  TKXControlsFreeze(const TKXControlsFreeze&) = delete;
  TKXControlsFreeze& operator=(const TKXControlsFreeze&) = delete;

 private:
  TKXDataSet& table_;
};
