/*
 * Shows the rows of a table as a tree that can be sorted, grouped and filtered, with header,
 * bands, footer and group box around it. The parts share one Impl, whose per-column vectors are
 * indexed like the columns. Sorting, grouping and filtering change those vectors and call
 * OrderChanged, which rebuilds the model. Changes in the table reach the model through observer
 * calls and are applied row by row, new rows in timed batches that Flush can bring forward. Edits
 * go the other way, from the delegate through setData into the table.
 */
#include "ui/KXDataGrid.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHelpEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QRegularExpression>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QToolTip>
#include <QTreeView>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>

#include "data/KXPKDataFile.h"
#include "platform/KXDateTime.h"
#include "platform/KXException.h"
#include "platform/KXIniFile.h"
#include "platform/desktop/KXBusyCursor.h"
#include "platform/desktop/KXMessageBox.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Values: comparing and formatting

enum class SortDir { None, Asc, Desc };

bool IsTextType(TKXFieldType t) { return t == TKXFieldType::String || t == TKXFieldType::Memo; }
bool IsIntegerType(TKXFieldType t) {
  return t == TKXFieldType::SmallInt || t == TKXFieldType::Integer || t == TKXFieldType::AutoInc;
}
bool IsFloatType(TKXFieldType t) { return t == TKXFieldType::Date || t == TKXFieldType::DateTime; }

// Needs only operator< and gives -1, 0 or 1, so a caller can reverse an order by negating the
// result. For booleans false comes before true, which the null checks use: with only a null,
// Cmp3(false, true) is -1 and a comes first.
template <typename T>
int Cmp3(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Two values of one field: nulls first, text without ASCII case.
int CompareValues(const TKXValue& a, const TKXValue& b, TKXFieldType type) {
  // Two nulls compare equal, so all rows without a value share one group.
  if (a.IsNull() || b.IsNull()) return Cmp3(!a.IsNull(), !b.IsNull());
  try {
    if (IsTextType(type)) {
      int c = kx::CompareTextAscii(a.Text(), b.Text());
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    if (type == TKXFieldType::Boolean) return Cmp3(a.AsBoolean(), b.AsBoolean());
    if (IsIntegerType(type)) return Cmp3(a.AsInteger(), b.AsInteger());
    if (type == TKXFieldType::Currency) return Cmp3(a.AsCurrency(), b.AsCurrency());
    return Cmp3(a.AsFloat(), b.AsFloat());
  } catch (const std::exception&) {
    // A value that cannot be read as the field's type counts as equal, so a search among the
    // groups is not broken off halfway.
    return 0;
  }
}

// Counterpart of CompareValues for two row views, with no TKXValue built per comparison. The two
// must order alike: Rebuild sorts rows with this one and opens groups as the values change, while
// InsertLeaf later searches those groups with CompareValues.
int CompareRowsOn(const TKXRowView& a, const TKXRowView& b, size_t field, TKXFieldType type) {
  bool na = a.IsNull(field), nb = b.IsNull(field);
  if (na || nb) return Cmp3(!na, !nb);
  if (IsTextType(type)) {
    int c = kx::CompareTextAscii(a.AsStringView(field), b.AsStringView(field));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if (type == TKXFieldType::Boolean) return Cmp3(a.AsBoolean(field), b.AsBoolean(field));
  if (IsIntegerType(type)) return Cmp3(a.AsInteger(field), b.AsInteger(field));
  if (type == TKXFieldType::Currency) return Cmp3(a.AsCurrency(field), b.AsCurrency(field));
  if (IsFloatType(type)) return Cmp3(a.AsFloat(field), b.AsFloat(field));
  return 0;
}

// ",0.0" -> 1,234.5; "0" -> 1235; ",0.00;-,0.00" -> the first section.
QString FormatNumber(double value, const QString& format) {
  // Of the first section only the comma and the 0 or # characters after the point count. ",0.00"
  // for 1234.5 means two decimals, "1234.50", and then a comma at 1: "1,234.50".
  QString f = format.section(';', 0, 0);
  if (f.isEmpty()) return QString::number(value, 'g', 15);
  int point = f.indexOf('.');
  int decimals = 0;
  if (point >= 0)
    for (int i = point + 1; i < f.size() && (f[i] == '0' || f[i] == '#'); ++i) ++decimals;
  bool grouping = f.left(point < 0 ? f.size() : point).contains(',');
  QString text = QString::number(std::fabs(value), 'f', decimals);
  if (grouping) {
    // Working from the right keeps the positions still to come valid: 1234567 gets a comma at 4,
    // then at 1, and reads 1,234,567.
    int end = text.indexOf('.');
    if (end < 0) end = text.size();
    for (int i = end - 3; i > 0; i -= 3) text.insert(i, ',');
  }
  // The sign is added after the grouping, so it is not counted as a digit, and it is left out when
  // the shown digits are all zero: -0.004 with two decimals reads 0.00.
  bool negative = value < 0 && text.contains(QRegularExpression("[1-9]"));
  return negative ? "-" + text : text;
}

QString FormatDateTime(double days) {
  // Zero stands for "no date" and shows as empty, like a value out of range.
  if (days == 0 || !kx::IsValidDateTime(days)) return {};
  kx::TKXDateTimeParts p = kx::DecodeDateTime(days);
  return QString::asprintf("%04d-%02d-%02d %02d:%02d", p.year, p.month, p.day, p.hour, p.minute);
}

// Characters that would break a line of text or a file format: control characters other
// than tab become blanks.
QString WithoutControls(QString text) {
  // One blank per replaced character, so the length of the text stays the same.
  for (QChar& c : text)
    if (c.unicode() < 0x20 || c.unicode() == 0x7f) c = QLatin1Char(' ');
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The model: a tree of group nodes and row leaves over the table

namespace {

// Either a group, with a key, a column and children, or a leaf for one table row. A parent owns
// its children, so erasing a node from that vector destroys it with everything below. Model
// indexes hold raw pointers to parent nodes; nodes may therefore be added or erased only between
// the model's begin and end calls.
struct Node {
  Node* parent = nullptr;
  bool group = false;
  TKXRowId row = kNoRow;  // leaf
  int64_t seq = 0;        // leaf: the row's place in the table's order
  TKXValue key;           // group: the grouped value
  int column = -1;        // group: the grouped column
  int leafCount = 0;      // group: rows below it
  std::vector<std::unique_ptr<Node>> children;
};

constexpr int kRowIdRole = Qt::UserRole + 1;
constexpr int kIsGroupRole = Qt::UserRole + 2;
// Distance between the order numbers of neighbouring rows after a rebuild: 0, 1048576, 2097152.
// The room between them lets a row inserted in the middle take a number without touching the
// others.
constexpr int64_t kSeqGap = int64_t(1) << 20;

}  // namespace

// Mirrors the table as a tree for Qt's view and keeps two books beside it. order_ repeats the
// table's row order, so that a position reported by the observer can be turned into a row id even
// when the row is gone; info_ finds the leaf and the order number of a row. Each change of the
// table has to be reported once and in sequence, or the positions no longer match.
class TKXGridModel : public QAbstractItemModel, public TKXDataSetObserver {
 public:
  explicit TKXGridModel(TKXDataGrid::Impl& grid) : g_(grid) { root_.group = true; }
  ~TKXGridModel() override;

  // QAbstractItemModel
  QModelIndex index(int row, int column, const QModelIndex& parent) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent) const override;
  int columnCount(const QModelIndex& parent) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

  // TKXDataSetObserver
  void RowInserted(TKXDataSet& table, size_t position) override;
  void RowRemoved(TKXDataSet& table, size_t position) override;
  void RowChanged(TKXDataSet& table, size_t position) override;
  void DataReset(TKXDataSet& table) override;

  // Reads the whole table anew inside one model reset. A reset makes the view forget focus,
  // selection and expansion, so callers that want them kept put SaveViewState before it and
  // RestoreViewState after it.
  void Rebuild();
  void ColumnsChanged() {
    beginResetModel();
    endResetModel();
  }
  // An index holds the parent node and a row number; the node itself is looked up among the
  // parent's children, and a row number past the end gives null. An invalid index means the root,
  // so a caller that wants a real line must check the index itself or test for a group.
  Node* NodeOf(const QModelIndex& index) const {
    if (!index.isValid()) return const_cast<Node*>(&root_);
    auto* parent = static_cast<Node*>(index.internalPointer());
    if (!parent || index.row() < 0 || size_t(index.row()) >= parent->children.size()) return nullptr;
    return parent->children[index.row()].get();
  }
  QModelIndex IndexOf(const Node* node, int column = 0) const;
  QModelIndex IndexOfRow(TKXRowId id, int column = 0) const;
  const Node& Root() const { return root_; }
  void CollectLeaves(const Node& node, std::vector<TKXRowId>& out) const;
  TKXRowId FirstLeaf(const Node& node) const;
  int64_t SeqOf(TKXRowId id) const {
    auto it = info_.find(id);
    return it == info_.end() ? 0 : it->second.seq;
  }
  void RefreshGroupRows(Node* from);
  // Puts the rows the table added since the last call into the view.
  void Flush();
  bool HasPending() const { return !pending_.empty(); }

 private:
  // Kept for every row of the table, in view or not; leaf is null while a filter hides the row or
  // the row still waits for a flush.
  struct RowInfo {
    int64_t seq = 0;
    Node* leaf = nullptr;
    bool pending = false;  // in the table, waiting for the next Flush
  };
  int CompareLeaf(const TKXRowView& a, int64_t seqA, const TKXRowView& b, int64_t seqB, bool groups) const;
  void InsertLeaf(TKXRowId id);
  void RemoveLeaf(Node* leaf);
  bool InPlace(const Node* leaf) const;
  int64_t SeqFor(size_t position);

  TKXDataGrid::Impl& g_;
  // The invisible top of the tree, marked as a group. Walks upward stop at its address, and it has
  // no valid model index.
  Node root_;
  std::vector<TKXRowId> order_;  // the table's rows in its order
  std::unordered_map<TKXRowId, RowInfo> info_;
  // The row that had the focus when RowRemoved took it out. If the same id is inserted again,
  // RowInserted shows it at once and gives the focus back.
  TKXRowId refocus_ = kNoRow;
  // Ids in order of arrival. Outside a running Flush an id is listed here exactly while its info_
  // entry has pending set, so both must be changed together.
  std::vector<TKXRowId> pending_;
};

// ---------------------------------------------------------------------------------------------
// The grid's state

struct TKXDataGrid::Impl {
  TKXDataGrid* q = nullptr;
  // Not owned, and may be null. While it is set the model is registered as its observer, and the
  // grid's destructor takes that back, so the table must still exist then.
  TKXDataSet* table = nullptr;
  std::string keyField;
  std::vector<TKXGridColumn> columns;
  std::vector<TKXGridBand> bands;
  TKXGridOptions options;
  CellStyleFunction style;
  std::vector<TKXGridSummary> footerItems;
  std::vector<TKXGridSummary> groupItems;

  // Per column (index as in `columns`).
  std::vector<int> fieldIndex;  // -1: the table has no such field
  // Stays String where the table has no such field. The keys of such a column are null, and nulls
  // are compared without looking at the type.
  std::vector<TKXFieldType> fieldType;
  // With autoWidth these are shares, not pixels: ApplyWidths scales them to the view and leaves
  // them unchanged, so a window made narrow and wide again gets its old layout back.
  std::vector<int> widths;      // the user's widths (designed at first)
  std::vector<SortDir> sortDir;
  // OrderChanged numbers these from 0 without gaps. Before that call a setter may put in any
  // number that sorts to the wanted place.
  std::vector<int> sortIndex;   // -1 when not sorted
  std::vector<int> groupIndex;  // -1 when not grouped
  std::vector<TKXGridFilter> filters;

  // Sort columns (not grouped) by sort index, and group columns by level: rebuilt by
  // OrderChanged.
  std::vector<int> sortList;
  std::vector<int> groupList;

  TKXGridModel* model = nullptr;
  QTreeView* view = nullptr;
  QHeaderView* header = nullptr;
  QWidget* groupBox = nullptr;
  QWidget* bandHeader = nullptr;
  QWidget* footer = nullptr;
  QPointer<QWidget> fieldChooser;
  QListWidget* fieldChooserList = nullptr;
  QPointer<QListWidget> filterPopup;

  // Number of open BeginUpdate calls. While it is above 0 the view does not paint and no
  // focusedRowChanged is sent.
  int updateDepth = 0;
  // Rows that stream in (a check adds one per message) repaint the view at most once per
  // paint window instead of once per row: the first change paints at once, later ones
  // within the window hold the painting until it ends.
  QTimer* paintTimer = nullptr;
  QTimer* flushTimer = nullptr;
  // A running timer is not started again: rows that keep arriving would otherwise put the flush
  // off for as long as the stream lasts.
  void ScheduleFlush() {
    if (!flushTimer->isActive()) flushTimer->start();
  }
  void Flush() {
    if (model) model->Flush();
  }
  // paintWindow is true while paintTimer runs, paintHeld while RowsStreamed has switched the
  // view's updates off. EndUpdate leaves them off as long as paintHeld is set, and
  // PaintWindowEnded switches them on.
  bool paintWindow = false;
  bool paintHeld = false;
  void RowsStreamed();
  void PaintWindowEnded();
  // Set while the code moves the focus itself, so that the handler of currentRowChanged sends no
  // focusedRowChanged. Its users put the old value back afterwards, which lets such calls nest.
  bool quietFocus = false;
  // Tells the resize signals that ApplyWidths causes from those of a user's drag; otherwise scaled
  // pixel widths would be written into widths.
  bool applyingWidths = false;
  bool userResizing = false;  // the user drags a header section's edge
  // Set when rows, values or footer items change. FooterText fills footerCache anew at its next
  // call and clears the flag.
  bool footerDirty = true;
  std::vector<QString> footerCache;

  // ---- helpers ----
  int Count() const { return static_cast<int>(columns.size()); }
  bool Valid(int c) const { return c >= 0 && c < Count(); }
  bool Grouped(int c) const { return groupIndex[c] >= 0; }
  // A column whose band number names no existing band counts as shown.
  bool BandShown(int c) const {
    int b = columns[c].band;
    return b < 0 || b >= static_cast<int>(bands.size()) || bands[b].visible;
  }
  // A grouped column leaves the grid because its value stands in the group rows. Its visible flag
  // is untouched, so it comes back when it is ungrouped.
  bool Shown(int c) const { return columns[c].visible && !Grouped(c) && BandShown(c); }
  QString Caption(int c) const {
    if (!columns[c].caption.isEmpty()) return columns[c].caption;
    if (table && fieldIndex[c] >= 0) return QString::fromStdString(table->Fields(fieldIndex[c]).DisplayLabel());
    return QString::fromStdString(columns[c].field);
  }
  bool Passes(const TKXRowView& row) const;
  QString Text(const TKXRowView& row, int c) const;
  QString ValueText(const TKXValue& v, int c) const;
  bool Checked(const TKXRowView& row, int c) const {
    return fieldIndex[c] >= 0 && !row.IsNull(fieldIndex[c]) && row.AsBoolean(fieldIndex[c]);
  }
  void BindFields();
  void OrderChanged();  // sort, group or filter changed: rebuild the rows
  void ApplyHeader();   // hidden sections, header visibility, widths
  void ApplyWidths();
  void ApplyOptions();
  void Customized() { emit q->customizationChanged(); }
  void RefreshParts();
  void PostCheck(TKXRowId id, int c, bool checked);
  void PostEdit(TKXRowId id, int c, const QVariant& value);
  QString Summary(const TKXGridSummary& item, const std::vector<TKXRowId>& rows) const;
  void ShowFilterPopup(int column, QPoint globalPos);
  void ShowFieldChooser(bool on);
  void FillFieldChooser();
  int VisualPositionAtGlobal(QPoint globalPos) const;
  // Keeps focus, selection and collapsed groups over a rebuild.
  struct ViewState {
    TKXRowId current = kNoRow;
    int currentColumn = 0;
    std::vector<TKXRowId> selected;
    // Paths as GroupPath builds them, since nodes and indexes do not outlive a rebuild. Only
    // closed groups are noted, so a group that is new after the rebuild opens.
    std::set<QString> collapsed;
  };
  ViewState SaveViewState() const;
  void RestoreViewState(const ViewState& state);
  QString GroupPath(const QModelIndex& index) const;
  void ExpandNew(const QModelIndex& parent, int first, int last);
};

// ---------------------------------------------------------------------------------------------
// Model bodies

TKXGridModel::~TKXGridModel() {
  // The grid's destructor has already removed the observer and cleared table before it deletes the
  // model, so nothing happens here then.
  if (g_.table) g_.table->RemoveObserver(this);
}

// The index carries the parent node as its pointer, not the node itself; NodeOf, IndexOf and
// parent all rely on that. A row or column out of range gives an invalid index.
QModelIndex TKXGridModel::index(int row, int column, const QModelIndex& parent) const {
  Node* p = NodeOf(parent);
  if (!p || row < 0 || column < 0 || size_t(row) >= p->children.size() || column >= g_.Count()) return {};
  return createIndex(row, column, p);
}

// Finds the row number by scanning the siblings. Nodes do not store it, because each insertion or
// removal would shift it for all that follow; the price is a cost that grows with the number of
// siblings. The root gives an invalid index.
QModelIndex TKXGridModel::IndexOf(const Node* node, int column) const {
  if (!node || node == &root_ || !node->parent) return {};
  const auto& siblings = node->parent->children;
  for (size_t i = 0; i < siblings.size(); ++i)
    if (siblings[i].get() == node) return createIndex(static_cast<int>(i), column, node->parent);
  return {};
}

// Invalid for a row the table does not have, one hidden by a filter and one still waiting in
// pending_. Callers that must find new rows flush first.
QModelIndex TKXGridModel::IndexOfRow(TKXRowId id, int column) const {
  auto it = info_.find(id);
  if (it == info_.end() || !it->second.leaf) return {};
  return IndexOf(it->second.leaf, column);
}

QModelIndex TKXGridModel::parent(const QModelIndex& child) const {
  if (!child.isValid()) return {};
  // The pointer already is the parent node, so its own index is the answer. A top-level line has
  // the root there and therefore no valid parent.
  auto* p = static_cast<Node*>(child.internalPointer());
  if (!p || p == &root_) return {};
  return IndexOf(p, 0);
}

int TKXGridModel::rowCount(const QModelIndex& parent) const {
  // Only column 0 has children, as Qt expects of tree models; otherwise each cell of a group row
  // would claim the same children.
  if (parent.isValid() && parent.column() != 0) return 0;
  Node* p = NodeOf(parent);
  return p ? static_cast<int>(p->children.size()) : 0;
}

int TKXGridModel::columnCount(const QModelIndex&) const { return g_.Count(); }

// Goes down through the first children, one step per group level. A group gives kNoRow only while
// it is still empty, as it is in InsertLeaf between the insertion of the group and that of its
// leaf.
TKXRowId TKXGridModel::FirstLeaf(const Node& node) const {
  const Node* n = &node;
  while (n->group) {
    if (n->children.empty()) return kNoRow;
    n = n->children.front().get();
  }
  return n->row;
}

// Depth first, so the ids come out in view order. Rows in closed groups are included, because only
// the view knows what is expanded.
void TKXGridModel::CollectLeaves(const Node& node, std::vector<TKXRowId>& out) const {
  for (const auto& child : node.children) {
    if (child->group)
      CollectLeaves(*child, out);
    else
      out.push_back(child->row);
  }
}

QVariant TKXGridModel::data(const QModelIndex& index, int role) const {
  Node* node = NodeOf(index);
  if (!node || !g_.table) return {};
  const int c = index.column();
  if (node->group) {
    if (role == kIsGroupRole) return true;
    if (role == Qt::DisplayRole && c == 0) {
      // The caption uses the text of the group's first row, so a column's displayText function
      // applies here as well. The stored key serves for a group that has no row yet.
      TKXRowView first = g_.table->Row(FirstLeaf(*node));
      QString value = first ? g_.Text(first, node->column) : g_.ValueText(node->key, node->column);
      QString text = g_.Caption(node->column) + " : " + value;
      // Worked out from all rows below the group, nested groups included, each time the caption is
      // asked for. Nothing is cached, so RefreshGroupRows only has to announce a change.
      if (!g_.groupItems.empty()) {
        std::vector<TKXRowId> rows;
        CollectLeaves(*node, rows);
        QStringList parts;
        for (const auto& item : g_.groupItems) parts << g_.Summary(item, rows);
        text += "  (" + parts.join(", ") + ")";
      }
      return WithoutControls(text);
    }
    if (role == Qt::FontRole) {
      QFont font = g_.q->font();
      font.setBold(true);
      return font;
    }
    return {};
  }
  if (role == kRowIdRole) return QVariant::fromValue<qulonglong>(node->row);
  if (role == kIsGroupRole) return false;
  TKXRowView row = g_.table->Row(node->row);
  if (!row) return {};
  const TKXGridColumn& column = g_.columns[c];
  switch (role) {
    case Qt::DisplayRole:
      // No text beside a check box, whose cell the delegate draws. EditRole still gives "True" or
      // "False", and the incremental search reads that.
      if (column.editor == TKXGridEditor::CheckBox) return {};
      return WithoutControls(g_.Text(row, c));
    case Qt::EditRole:
      return g_.Text(row, c);
    case Qt::CheckStateRole:
      if (column.editor != TKXGridEditor::CheckBox) return {};
      return g_.Checked(row, c) ? Qt::Checked : Qt::Unchecked;
    case Qt::TextAlignmentRole:
      return static_cast<int>(column.alignment);
    case Qt::ForegroundRole:
    case Qt::BackgroundRole:
    case Qt::FontRole: {
      if (!g_.style) return {};
      TKXGridCellStyle style;
      // Called anew for each of the three roles, so painting one cell can run the function several
      // times. When it returns false the cell keeps the default look.
      if (!g_.style(row, column, style)) return {};
      if (role == Qt::ForegroundRole) return style.foreground.isValid() ? QVariant(style.foreground) : QVariant();
      if (role == Qt::BackgroundRole) return style.background.isValid() ? QVariant(style.background) : QVariant();
      if (!style.bold && !style.italic && style.fontName.isEmpty() && style.pointSize <= 0) return {};
      QFont font = g_.q->font();
      if (!style.fontName.isEmpty()) font.setFamily(style.fontName);
      if (style.pointSize > 0) font.setPointSize(style.pointSize);
      font.setBold(style.bold);
      font.setItalic(style.italic);
      return font;
    }
    default:
      return {};
  }
}

// Writes into the table, not into the model, and sends no dataChanged itself; that comes from
// RowChanged when the table reports the change. True means only that the edit was passed on:
// PostCheck and PostEdit show a failure to the user themselves and return nothing.
bool TKXGridModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  Node* node = NodeOf(index);
  if (!node || node->group || !g_.table) return false;
  const TKXGridColumn& column = g_.columns[index.column()];
  if (!column.editable || g_.options.readOnly) return false;
  if (role == Qt::CheckStateRole && column.editor == TKXGridEditor::CheckBox) {
    g_.PostCheck(node->row, index.column(), value.toInt() == Qt::Checked);
    return true;
  }
  if (role == Qt::EditRole && column.editor != TKXGridEditor::CheckBox) {
    g_.PostEdit(node->row, index.column(), value);
    return true;
  }
  return false;
}

QVariant TKXGridModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || !g_.Valid(section)) return {};
  if (role == Qt::DisplayRole) return WithoutControls(g_.Caption(section));
  if (role == Qt::TextAlignmentRole) return static_cast<int>(Qt::AlignLeft | Qt::AlignVCenter);
  return {};
}

Qt::ItemFlags TKXGridModel::flags(const QModelIndex& index) const {
  Node* node = NodeOf(index);
  if (!node) return Qt::NoItemFlags;
  Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  if (node->group) return f;
  f |= Qt::ItemNeverHasChildren;
  const TKXGridColumn& column = g_.columns[index.column()];
  // Check-box cells are left out, or Qt would open a text editor in them; the delegate's
  // editorEvent toggles them instead.
  if (column.editable && !g_.options.readOnly && column.editor != TKXGridEditor::CheckBox) f |= Qt::ItemIsEditable;
  return f;
}

// Orders two rows by the group columns (if asked for), then by the sort columns, then by their
// order numbers. With groups false both rows have to be in the same group already. The order
// numbers decide between equal rows, which std::sort in Rebuild needs, as it does not keep equal
// elements in order. A group column without a direction sorts ascending.
int TKXGridModel::CompareLeaf(const TKXRowView& a, int64_t seqA, const TKXRowView& b, int64_t seqB,
                              bool groups) const {
  if (groups) {
    for (int c : g_.groupList) {
      if (g_.fieldIndex[c] < 0) continue;
      int r = CompareRowsOn(a, b, g_.fieldIndex[c], g_.fieldType[c]);
      if (r) return g_.sortDir[c] == SortDir::Desc ? -r : r;
    }
  }
  for (int c : g_.sortList) {
    if (g_.fieldIndex[c] < 0) continue;
    int r = CompareRowsOn(a, b, g_.fieldIndex[c], g_.fieldType[c]);
    if (r) return g_.sortDir[c] == SortDir::Desc ? -r : r;
  }
  return Cmp3(seqA, seqB);
}

// Picks an order number for the row at position from those of its neighbours. Between 0 and
// 1048576 it is 524288; at the end it is the last number plus kSeqGap; at the start it is the
// first minus kSeqGap, so numbers can be negative. The only row of a table gets 0.
int64_t TKXGridModel::SeqFor(size_t position) {
  // `order_` already holds the new row at `position`; its neighbours keep their numbers.
  auto seqAt = [&](size_t i) { return info_[order_[i]].seq; };
  bool hasPrev = position > 0;
  bool hasNext = position + 1 < order_.size();
  if (!hasPrev && !hasNext) return 0;
  if (!hasNext) return seqAt(position - 1) + kSeqGap;
  if (!hasPrev) return seqAt(position + 1) - kSeqGap;
  int64_t lo = seqAt(position - 1), hi = seqAt(position + 1);
  if (hi - lo > 1) return lo + (hi - lo) / 2;
  // No room left between the neighbours: number every row again (rare).
  for (size_t i = 0; i < order_.size(); ++i)
    if (i != position) info_[order_[i]].seq = static_cast<int64_t>(i) * kSeqGap;
  return static_cast<int64_t>(position) * kSeqGap;
}

// Files a row under its groups, creating those that are missing, and puts it in its sorted place.
// The row needs its order number in info_ and must not have a leaf yet. Each node goes in with its
// own begin and end calls, so the view can follow step by step; a new group is empty for a moment,
// and ExpandNew opens it when its first child arrives.
void TKXGridModel::InsertLeaf(TKXRowId id) {
  TKXRowView row = g_.table->Row(id);
  if (!row) return;
  RowInfo& info = info_[id];
  Node* parent = &root_;
  QModelIndex parentIndex;
  for (int c : g_.groupList) {
    TKXValue key = g_.fieldIndex[c] >= 0 ? row.Value(static_cast<size_t>(g_.fieldIndex[c])) : TKXValue();
    auto& kids = parent->children;
    const bool desc = g_.sortDir[c] == SortDir::Desc;
    // The groups of one level are sorted by key, so a binary search finds either the matching
    // group or the place for a new one. A descending column only turns the comparison round;
    // whether the group found really matches is tested below.
    auto it = std::lower_bound(kids.begin(), kids.end(), key, [&](const std::unique_ptr<Node>& n, const TKXValue& k) {
      int r = CompareValues(n->key, k, g_.fieldType[c]);
      return desc ? r > 0 : r < 0;
    });
    int pos = static_cast<int>(it - kids.begin());
    if (it == kids.end() || CompareValues((*it)->key, key, g_.fieldType[c]) != 0) {
      auto node = std::make_unique<Node>();
      node->group = true;
      node->parent = parent;
      node->key = key;
      node->column = c;
      beginInsertRows(parentIndex, pos, pos);
      kids.insert(kids.begin() + pos, std::move(node));
      endInsertRows();
    }
    parent = kids[pos].get();
    parentIndex = index(pos, 0, parentIndex);
  }
  auto leaf = std::make_unique<Node>();
  leaf->parent = parent;
  leaf->row = id;
  leaf->seq = info.seq;
  auto& kids = parent->children;
  // The 0 searched for is a dummy: the comparison uses the new row and its order number instead.
  // Without sort columns the order numbers alone decide, so the leaves keep the table's order.
  auto it = std::upper_bound(kids.begin(), kids.end(), 0, [&](int, const std::unique_ptr<Node>& n) {
    TKXRowView other = g_.table->Row(n->row);
    return CompareLeaf(row, info.seq, other, n->seq, false) < 0;
  });
  int pos = static_cast<int>(it - kids.begin());
  // Taken before std::move empties the pointer, and before endInsertRows, whose listeners may look
  // the row up.
  info.leaf = leaf.get();
  beginInsertRows(parentIndex, pos, pos);
  kids.insert(kids.begin() + pos, std::move(leaf));
  endInsertRows();
  for (Node* p = parent; p && p != &root_; p = p->parent) ++p->leafCount;
  if (parent != &root_) RefreshGroupRows(parent);
}

// Takes the leaf out and then, climbing up, each group left without children. The info_ entry
// stays, with a null leaf, so that RowChanged can insert the row again; RowRemoved erases the
// entry itself. The pointer passed in is dead afterwards.
void TKXGridModel::RemoveLeaf(Node* leaf) {
  Node* node = leaf;
  auto found = info_.find(leaf->row);
  if (found != info_.end()) found->second.leaf = nullptr;
  for (Node* p = leaf->parent; p && p != &root_; p = p->parent) --p->leafCount;
  // Remove the leaf, then every group it leaves empty.
  while (node && node != &root_) {
    Node* parent = node->parent;
    QModelIndex index = IndexOf(node);
    int pos = index.row();
    beginRemoveRows(index.parent(), pos, pos);
    parent->children.erase(parent->children.begin() + pos);
    endRemoveRows();
    // The climb ends at the first parent that still has children. Only it and the groups above it
    // can show changed summaries, as the emptied ones are gone.
    if (parent == &root_ || !parent->children.empty()) {
      if (parent != &root_) RefreshGroupRows(parent);
      break;
    }
    node = parent;
  }
}

// One row counts in the summaries of all groups above it, so each of their captions is announced
// as changed, from the innermost out.
void TKXGridModel::RefreshGroupRows(Node* from) {
  if (g_.groupItems.empty()) return;
  for (Node* p = from; p && p != &root_; p = p->parent) {
    QModelIndex index = IndexOf(p);
    emit dataChanged(index, index, {Qt::DisplayRole});
  }
}

// Tells whether a changed row may keep its place, which spares the view a removal and an
// insertion. The row must still have the key of each group above it, checked from the innermost
// out, and must not sort before its predecessor or after its successor. The two neighbours are
// enough, because the others were in order among themselves before the change.
bool TKXGridModel::InPlace(const Node* leaf) const {
  TKXRowView row = g_.table->Row(leaf->row);
  const Node* group = leaf->parent;
  for (int level = static_cast<int>(g_.groupList.size()) - 1; level >= 0; --level, group = group->parent) {
    int c = g_.groupList[level];
    if (!group || group == &root_ || group->column != c) return false;
    TKXValue key = g_.fieldIndex[c] >= 0 ? row.Value(static_cast<size_t>(g_.fieldIndex[c])) : TKXValue();
    if (CompareValues(group->key, key, g_.fieldType[c]) != 0) return false;
  }
  // Without sort columns the leaves follow their order numbers, and a change of values does not
  // touch those.
  if (g_.sortList.empty()) return true;
  const auto& kids = leaf->parent->children;
  size_t i = 0;
  while (i < kids.size() && kids[i].get() != leaf) ++i;
  if (i > 0) {
    const Node* prev = kids[i - 1].get();
    if (CompareLeaf(g_.table->Row(prev->row), prev->seq, row, leaf->seq, false) > 0) return false;
  }
  if (i + 1 < kids.size()) {
    const Node* next = kids[i + 1].get();
    if (CompareLeaf(row, leaf->seq, g_.table->Row(next->row), next->seq, false) > 0) return false;
  }
  return true;
}

// Takes a new row in by one of two ways. A row that RowRemoved noted as focused goes into the tree
// at once, since the user is on it; any other waits in pending_ for the timer or for the next call
// that flushes. order_ and info_ are updated right away in both cases, because the next position
// the table reports already counts this row.
void TKXGridModel::RowInserted(TKXDataSet& table, size_t position) {
  TKXRowView row = table.RowAt(position);
  if (!row) return;
  if (position > order_.size()) position = order_.size();
  order_.insert(order_.begin() + static_cast<std::ptrdiff_t>(position), row.Id());
  int64_t seq = SeqFor(position);
  info_[row.Id()].seq = seq;
  if (refocus_ == row.Id()) {
    // A changed row that moved in the table's order: back at once, focused again.
    refocus_ = kNoRow;
    if (g_.Passes(row)) InsertLeaf(row.Id());
    g_.q->SetFocusedRowId(row.Id(), false);
    g_.footerDirty = true;
    if (g_.footer) g_.footer->update();
    return;
  }
  // New rows are put into the view in batches: the view lays out all its lines after
  // every insert, so one insert per row would cost a whole layout per row.
  info_[row.Id()].pending = true;
  pending_.push_back(row.Id());
  g_.ScheduleFlush();
}

// The list is swapped out first, because insertions send signals whose handlers may call Flush
// again; such a nested call then finds the list empty. Rows are read as they are now, not as they
// were on arrival, so the filters see current values.
void TKXGridModel::Flush() {
  if (pending_.empty()) return;
  std::vector<TKXRowId> ids;
  ids.swap(pending_);
  for (TKXRowId id : ids) {
    auto it = info_.find(id);
    if (it == info_.end() || !it->second.pending) continue;
    it->second.pending = false;
    TKXRowView row = g_.table ? g_.table->Row(id) : TKXRowView();
    if (row && g_.Passes(row)) InsertLeaf(id);
  }
  g_.footerDirty = true;
  if (g_.footer) g_.footer->update();
  g_.RowsStreamed();
}

// The id comes from order_, so the row need not exist in the table any more. The order of the
// steps matters: the focus is read before RemoveLeaf, after which the view's current index stands
// on another line, and the info_ entry goes last, because RemoveLeaf still looks it up.
void TKXGridModel::RowRemoved(TKXDataSet&, size_t position) {
  if (position >= order_.size()) return;
  TKXRowId id = order_[position];
  order_.erase(order_.begin() + static_cast<std::ptrdiff_t>(position));
  auto it = info_.find(id);
  if (it != info_.end()) {
    if (it->second.pending) pending_.erase(std::find(pending_.begin(), pending_.end(), id));
    if (it->second.leaf) {
      // A changed row that moves in the table's order comes back at once: keep its focus.
      if (g_.q->FocusedRowId() == id) refocus_ = id;
      RemoveLeaf(it->second.leaf);
    }
    info_.erase(id);
  }
  g_.footerDirty = true;
  if (g_.footer) g_.footer->update();
  g_.RowsStreamed();
}

// Decides whether the row appears, vanishes, is repainted where it stands or moves. Moving means
// removing and inserting it again; whether it has the focus is noted before that, because the
// removal shifts the current index to another line.
void TKXGridModel::RowChanged(TKXDataSet& table, size_t position) {
  TKXRowView row = table.RowAt(position);
  if (!row) return;
  auto it = info_.find(row.Id());
  if (it == info_.end() || position >= order_.size() || order_[position] != row.Id()) {
    // The mirror lost track (should not happen): read everything again.
    DataReset(table);
    return;
  }
  if (it->second.pending) return;  // the flush reads it as it is then
  Node* leaf = it->second.leaf;
  bool passes = g_.Passes(row);
  g_.footerDirty = true;
  if (g_.footer) g_.footer->update();
  g_.RowsStreamed();
  if (!leaf) {
    if (passes) InsertLeaf(row.Id());
    return;
  }
  if (!passes) {
    RemoveLeaf(leaf);
    return;
  }
  if (InPlace(leaf)) {
    QModelIndex first = IndexOf(leaf, 0);
    // The whole row is announced, not one cell, since displayText and the style function are given
    // the full row and may depend on any field.
    emit dataChanged(first, first.siblingAtColumn(g_.Count() - 1));
    RefreshGroupRows(leaf->parent);
    return;
  }
  TKXRowId id = row.Id();
  bool focused = g_.q->FocusedRowId() == id;
  RemoveLeaf(leaf);
  InsertLeaf(id);
  if (focused) g_.q->SetFocusedRowId(id, false);
}

void TKXGridModel::DataReset(TKXDataSet&) {
  auto state = g_.SaveViewState();
  Rebuild();
  g_.RestoreViewState(state);
}

void TKXGridModel::Rebuild() {
  beginResetModel();
  root_.children.clear();
  order_.clear();
  info_.clear();
  pending_.clear();
  refocus_ = kNoRow;
  // Leaves are collected in the table's order, sorted as a whole and only then hung into groups,
  // which takes one pass over the sorted list and no search per row.
  std::vector<std::unique_ptr<Node>> leaves;
  if (g_.table && g_.table->Active()) {
    const size_t n = g_.table->RowCount();
    order_.reserve(n);
    info_.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      TKXRowView row = g_.table->RowAt(i);
      order_.push_back(row.Id());
      RowInfo& info = info_[row.Id()];
      info.seq = static_cast<int64_t>(i) * kSeqGap;
      if (!g_.Passes(row)) continue;
      auto leaf = std::make_unique<Node>();
      leaf->row = row.Id();
      leaf->seq = info.seq;
      info.leaf = leaf.get();
      leaves.push_back(std::move(leaf));
    }
    if (!g_.sortList.empty() || !g_.groupList.empty()) {
      // Row views are fetched once per leaf, and the sort moves plain indexes. Leaves and views
      // must stay where they are until it is done, because the comparison reaches both through
      // those indexes.
      std::vector<TKXRowView> views(leaves.size());
      std::vector<size_t> idx(leaves.size());
      for (size_t i = 0; i < leaves.size(); ++i) {
        views[i] = g_.table->Row(leaves[i]->row);
        idx[i] = i;
      }
      std::sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
        return CompareLeaf(views[a], leaves[a]->seq, views[b], leaves[b]->seq, true) < 0;
      });
      std::vector<std::unique_ptr<Node>> sorted;
      sorted.reserve(leaves.size());
      for (size_t i : idx) sorted.push_back(std::move(leaves[i]));
      leaves.swap(sorted);
    }
  }
  // Group the sorted leaves: a new group node whenever a level's value changes.
  std::vector<Node*> path;  // the open group per level
  for (auto& leaf : leaves) {
    TKXRowView row = g_.table->Row(leaf->row);
    Node* parent = &root_;
    for (size_t level = 0; level < g_.groupList.size(); ++level) {
      int c = g_.groupList[level];
      TKXValue key = g_.fieldIndex[c] >= 0 ? row.Value(static_cast<size_t>(g_.fieldIndex[c])) : TKXValue();
      if (level < path.size() && path[level]->parent == parent &&
          CompareValues(path[level]->key, key, g_.fieldType[c]) == 0) {
        parent = path[level];
        continue;
      }
      auto node = std::make_unique<Node>();
      node->group = true;
      node->parent = parent;
      node->key = key;
      node->column = c;
      Node* raw = node.get();
      parent->children.push_back(std::move(node));
      // A new group ends all open groups from its own level down. For rows (A, x) and (B, x) the
      // new B cuts path to one entry, so x is opened again below B and not taken for the x below
      // A.
      path.resize(level);
      path.push_back(raw);
      parent = raw;
    }
    for (Node* p = parent; p != &root_; p = p->parent) ++p->leafCount;
    leaf->parent = parent;
    parent->children.push_back(std::move(leaf));
  }
  endResetModel();
  g_.footerDirty = true;
  if (g_.footer) g_.footer->update();
}

// ---------------------------------------------------------------------------------------------
// Texts, filters, summaries

QString TKXDataGrid::Impl::ValueText(const TKXValue& v, int c) const {
  // Counterpart of Text for a bare value, needed for the caption of a group that has no row. It
  // cannot call displayText, which wants a row. A value that does not convert gives an empty text.
  if (v.IsNull()) return {};
  const TKXGridColumn& column = columns[c];
  try {
    switch (column.editor) {
      case TKXGridEditor::CheckBox:
        return v.AsBoolean() ? "True" : "False";
      case TKXGridEditor::Number:
        if (!column.numberFormat.isEmpty()) return FormatNumber(v.AsFloat(), column.numberFormat);
        break;
      case TKXGridEditor::DateTime:
        return FormatDateTime(v.AsFloat());
      case TKXGridEditor::Text:
        break;
    }
    return QString::fromStdString(v.AsString());
  } catch (const std::exception&) {
    return {};
  }
}

// Gives a cell's text for display, filters, the filter list and the search, so a filter compares
// what the user sees. A displayText function comes before everything else, even a missing field. A
// null check box reads "False", while a null in other columns is empty.
QString TKXDataGrid::Impl::Text(const TKXRowView& row, int c) const {
  const TKXGridColumn& column = columns[c];
  if (column.displayText) return column.displayText(row);
  const int fi = fieldIndex[c];
  if (fi < 0) return {};
  if (column.editor == TKXGridEditor::CheckBox) return Checked(row, c) ? "True" : "False";
  if (row.IsNull(fi)) return {};
  const TKXFieldType type = fieldType[c];
  if (IsTextType(type)) {
    std::string_view text = row.AsStringView(fi);
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  }
  switch (column.editor) {
    case TKXGridEditor::Number:
      if (!column.numberFormat.isEmpty()) return FormatNumber(row.AsFloat(fi), column.numberFormat);
      break;
    case TKXGridEditor::DateTime:
      return FormatDateTime(row.AsFloat(fi));
    default:
      break;
  }
  if (IsFloatType(type)) return FormatDateTime(row.AsFloat(fi));
  return QString::fromStdString(row.AsString(fi));
}

// A row has to satisfy the filters of all columns, hidden and grouped ones included. The display
// text is compared, not the stored value: Equals is exact and minds upper and lower case, while
// the two blank tests ignore surrounding white space.
bool TKXDataGrid::Impl::Passes(const TKXRowView& row) const {
  for (int c = 0; c < Count(); ++c) {
    const TKXGridFilter& f = filters[c];
    if (f.kind == TKXGridFilter::None) continue;
    QString text = Text(row, c);
    switch (f.kind) {
      case TKXGridFilter::Blanks:
        if (!text.trimmed().isEmpty()) return false;
        break;
      case TKXGridFilter::NonBlanks:
        if (text.trimmed().isEmpty()) return false;
        break;
      case TKXGridFilter::Equals:
        if (text != f.value) return false;
        break;
      case TKXGridFilter::None:
        break;
    }
  }
  return true;
}

// A compute function replaces everything below it. Otherwise nulls and rows the table no longer
// has are skipped and not counted: the average of 2, null and 4 is 6 / 2 = 3. Without any value
// the result is 0. Counts, and integer fields other than in an average, show no decimals; the rest
// use the column's number format or else two decimals.
QString TKXDataGrid::Impl::Summary(const TKXGridSummary& item, const std::vector<TKXRowId>& rows) const {
  if (item.compute) return table ? item.compute(*table, rows) : QString();
  double value = 0;
  bool whole = true;
  int c = q->ColumnIndex(item.field);
  TKXField* field = table ? table->FindField(item.field) : nullptr;
  if (item.kind == TKXSummaryKind::Count) {
    value = static_cast<double>(rows.size());
  } else if (field) {
    whole = IsIntegerType(field->DataType()) && item.kind != TKXSummaryKind::Average;
    size_t fi = field->Index();
    size_t n = 0;
    for (TKXRowId id : rows) {
      TKXRowView row = table->Row(id);
      if (!row || row.IsNull(fi)) continue;
      double v = row.AsFloat(fi);
      // Minimum and maximum start from the first value; starting from 0 would make 0 the minimum
      // of 5 and 7.
      if (n == 0 && (item.kind == TKXSummaryKind::Min || item.kind == TKXSummaryKind::Max)) value = v;
      switch (item.kind) {
        case TKXSummaryKind::Sum:
        case TKXSummaryKind::Average: value += v; break;
        case TKXSummaryKind::Min: value = std::min(value, v); break;
        case TKXSummaryKind::Max: value = std::max(value, v); break;
        case TKXSummaryKind::Count: break;
      }
      ++n;
    }
    if (item.kind == TKXSummaryKind::Average && n > 0) value /= static_cast<double>(n);
  }
  QString text;
  if (whole)
    text = QString::number(static_cast<long long>(std::llround(value)));
  else if (c >= 0 && !columns[c].numberFormat.isEmpty())
    text = FormatNumber(value, columns[c].numberFormat);
  else
    text = QString::number(value, 'f', 2);
  if (item.format.isEmpty()) return text;
  QString out = item.format;
  // The first 0 in the format marks the place of the number: "Sum 0" with 42 gives "Sum 42". A
  // format without a 0 is put in front of the number.
  int zero = out.indexOf('0');
  if (zero < 0) return out + text;
  return out.replace(zero, 1, text);
}

void TKXDataGrid::Impl::BindFields() {
  // SetColumns and SetDataSet call this before they rebuild the model: row access goes by these
  // field numbers, and both vectors need one entry per column.
  fieldIndex.assign(columns.size(), -1);
  fieldType.assign(columns.size(), TKXFieldType::String);
  if (!table) return;
  for (size_t c = 0; c < columns.size(); ++c) {
    if (TKXField* f = table->FindField(columns[c].field)) {
      fieldIndex[c] = static_cast<int>(f->Index());
      fieldType[c] = f->DataType();
    }
  }
}

// Edits by way of the table's states: go to the row, Edit, set the field, Post. The signal is sent
// only after that succeeded, and outside the try block, so an exception from a receiver is not
// shown as a failed edit.
void TKXDataGrid::Impl::PostCheck(TKXRowId id, int c, bool checked) {
  if (!table || fieldIndex[c] < 0) return;
  TKXField& field = table->Fields(fieldIndex[c]);
  QVariant key;
  try {
    // A row being appended is dropped before another row is edited.
    if (table->State() == TKXDataSetState::Insert) table->Cancel();
    if (!table->GotoRow(id)) return;
    table->Edit();
    field.SetAsBoolean(checked);
    if (table->State() == TKXDataSetState::Edit) table->Post();
    if (TKXField* k = table->FindField(keyField)) {
      TKXRowView row = table->Row(id);
      if (row) key = QString::fromStdString(row.AsString(k->Index()));
      // A key of integer type is sent as a number, any other as text; without a key field the
      // QVariant stays invalid.
      if (row && IsIntegerType(k->DataType())) key = static_cast<qlonglong>(row.AsInteger(k->Index()));
    }
  } catch (const std::exception& error) {
    // The half-done edit is cancelled before the message shows, so no action during or after it
    // finds the table still editing.
    if (table->State() != TKXDataSetState::Browse && table->State() != TKXDataSetState::Inactive) table->Cancel();
    TKXMessageBox::Show(kx::kAppTitle, error.what(), TKXMsgIcon::Error, mbOK);
    return;
  }
  emit q->checkToggled(key, QString::fromStdString(columns[c].field), checked);
}

// The same steps as in PostCheck with a text as input. Converting it is left to the field; if that
// throws, the edit is cancelled and the message shown. No signal follows.
void TKXDataGrid::Impl::PostEdit(TKXRowId id, int c, const QVariant& value) {
  if (!table || fieldIndex[c] < 0) return;
  TKXField& field = table->Fields(fieldIndex[c]);
  try {
    if (table->State() == TKXDataSetState::Insert) table->Cancel();
    if (!table->GotoRow(id)) return;
    table->Edit();
    field.SetAsString(value.toString().toStdString());
    if (table->State() == TKXDataSetState::Edit) table->Post();
  } catch (const std::exception& error) {
    if (table->State() != TKXDataSetState::Browse && table->State() != TKXDataSetState::Inactive) table->Cancel();
    TKXMessageBox::Show(kx::kAppTitle, error.what(), TKXMsgIcon::Error, mbOK);
  }
}

// ---------------------------------------------------------------------------------------------
// Widgets

namespace {

// The column header: sort marks, filter buttons, Ctrl+click sorting, and dragging a header
// into the group-by box or the field chooser.
class TKXGridHeader : public QHeaderView {
 public:
  TKXGridHeader(TKXDataGrid::Impl& g, QWidget* parent) : QHeaderView(Qt::Horizontal, parent), g_(g) {
    setObjectName("GridHeader");
    setSectionsMovable(true);
    // Sections stay movable, so Qt still drags and resizes them, but clicks are recognised by the
    // mouse handlers below, which have to tell them from drags and from presses on the filter
    // button.
    setSectionsClickable(false);
    setHighlightSections(false);
    setSortIndicatorShown(false);
    setStretchLastSection(false);
    setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    setContextMenuPolicy(Qt::CustomContextMenu);
  }

  // Starts at the same x as the 12-pixel button drawn in paintSection and is 14 pixels wide; the
  // two must be changed together, or clicks miss the button.
  QRect FilterButtonRect(int logical) const {
    int x = sectionViewportPosition(logical);
    int w = sectionSize(logical);
    return QRect(x + w - 16, 2, 14, height() - 4);
  }

 protected:
  void paintSection(QPainter* p, const QRect& rect, int logical) const override {
    p->save();
    QHeaderView::paintSection(p, rect, logical);
    p->restore();
    if (!g_.Valid(logical)) return;
    // The right end of the space still free. The filter button moves it to the left, so the sort
    // mark stands beside the button and not under it.
    int right = rect.right() - 3;
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    if (g_.options.autoFilter) {
      QRect b(rect.right() - 15, rect.top() + (rect.height() - 12) / 2, 12, 12);
      bool active = g_.filters[logical].kind != TKXGridFilter::None;
      p->setPen(palette().color(QPalette::Mid));
      p->setBrush(active ? palette().color(QPalette::Highlight) : palette().color(QPalette::Button));
      p->drawRect(b);
      p->setPen(Qt::NoPen);
      p->setBrush(active ? palette().color(QPalette::HighlightedText) : palette().color(QPalette::ButtonText));
      QPolygon arrow({QPoint(b.left() + 3, b.top() + 4), QPoint(b.right() - 2, b.top() + 4),
                      QPoint(b.center().x() + 1, b.bottom() - 3)});
      p->drawPolygon(arrow);
      right = b.left() - 3;
    }
    if (g_.sortDir[logical] != SortDir::None) {
      int cy = rect.center().y();
      p->setPen(Qt::NoPen);
      p->setBrush(palette().color(QPalette::ButtonText));
      QPolygon arrow;
      if (g_.sortDir[logical] == SortDir::Asc)
        arrow << QPoint(right - 8, cy + 3) << QPoint(right, cy + 3) << QPoint(right - 4, cy - 3);
      else
        arrow << QPoint(right - 8, cy - 3) << QPoint(right, cy - 3) << QPoint(right - 4, cy + 3);
      p->drawPolygon(arrow);
      // With several sort columns the mark gets its place in the sort order, counted from 1.
      // Grouped columns are not in sortList and get no number.
      if (g_.sortList.size() > 1 && g_.sortIndex[logical] >= 0) {
        QFont small = font();
        small.setPointSizeF(std::max(5.0, small.pointSizeF() * 0.7));
        p->setFont(small);
        p->setPen(palette().color(QPalette::ButtonText));
        int pos = static_cast<int>(std::find(g_.sortList.begin(), g_.sortList.end(), logical) - g_.sortList.begin());
        p->drawText(QRect(right - 20, rect.top(), 11, rect.height()), Qt::AlignRight | Qt::AlignVCenter,
                    QString::number(pos + 1));
      }
    }
    p->restore();
  }

  // Notes where a left press began and what it may become. A press on the filter button ends here,
  // so the base class starts no move. Within 5 pixels of a section's edge the press counts as
  // resizing, except at the left edge of the first section, which has no neighbour to resize.
  // userResizing tells the grid to keep the widths that follow.
  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton) {
      int logical = logicalIndexAt(e->position().toPoint());
      if (g_.options.autoFilter && logical >= 0 && FilterButtonRect(logical).contains(e->position().toPoint())) {
        g_.ShowFilterPopup(logical, mapToGlobal(QPoint(sectionViewportPosition(logical), height())));
        e->accept();
        return;
      }
      pressed_ = logical;
      pressPos_ = e->position().toPoint();
      moved_ = false;
      outside_ = false;
      resizing_ = false;
      if (logical >= 0) {
        int x = pressPos_.x();
        int left = sectionViewportPosition(logical);
        int w = sectionSize(logical);
        resizing_ = (x - left < 5 && visualIndex(logical) > 0) || (left + w - x < 5);
      }
      g_.userResizing = resizing_;
    }
    QHeaderView::mousePressEvent(e);
  }

  void mouseMoveEvent(QMouseEvent* e) override {
    if (pressed_ >= 0 && !resizing_ && (e->buttons() & Qt::LeftButton)) {
      QPoint pos = e->position().toPoint();
      if ((pos - pressPos_).manhattanLength() >= QApplication::startDragDistance()) moved_ = true;
      bool outside = Outside(pos, e->globalPosition().toPoint());
      if (outside) {
        // Sent once per excursion, as outside_ stays set until the pointer comes back; further
        // moves outside do not reach the base class.
        if (!outside_) {
          // Leave the header's own move where it started: a drop outside moves nothing.
          QMouseEvent back(QEvent::MouseMove, QPointF(pressPos_), QPointF(mapToGlobal(pressPos_)), Qt::NoButton,
                           Qt::LeftButton, e->modifiers());
          QHeaderView::mouseMoveEvent(&back);
        }
        outside_ = true;
        return;
      }
      outside_ = false;
    }
    QHeaderView::mouseMoveEvent(e);
  }

  // Tells a drop outside, a click and a move within the header apart. For a drop outside the base
  // class is given a release at the place of the press, so it ends its own drag without moving a
  // section. A click needs the pointer to have stayed within the drag distance and to be over the
  // same section still.
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton) g_.userResizing = false;
    if (e->button() == Qt::LeftButton && pressed_ >= 0) {
      int section = pressed_;
      pressed_ = -1;
      QPoint pos = e->position().toPoint();
      QPoint global = e->globalPosition().toPoint();
      if (!resizing_ && moved_ && Outside(pos, global)) {
        QMouseEvent back(QEvent::MouseButtonRelease, QPointF(pressPos_), QPointF(mapToGlobal(pressPos_)),
                         Qt::LeftButton, Qt::NoButton, e->modifiers());
        QHeaderView::mouseReleaseEvent(&back);
        DropOutside(section, global);
        return;
      }
      QHeaderView::mouseReleaseEvent(e);
      if (!resizing_ && !moved_ && logicalIndexAt(pos) == section) Clicked(section, e->modifiers());
      return;
    }
    QHeaderView::mouseReleaseEvent(e);
  }

 private:
  // Four pixels above and below are tolerated. Left and right do not count, since a section may be
  // dragged to either end. The field chooser is outside even where it covers the header.
  bool Outside(QPoint pos, QPoint global) const {
    if (pos.y() < -4 || pos.y() > height() + 4) return true;
    return g_.fieldChooser && g_.fieldChooser->isVisible() && g_.fieldChooser->frameGeometry().contains(global);
  }

  // Onto the group box means group by the column, at the level under the pointer. The field
  // chooser takes only columns marked inFieldChooser, because it would not list any other and so
  // offer no way back. A drop anywhere else changes nothing.
  void DropOutside(int section, QPoint global) {
    QWidget* box = g_.groupBox;
    if (box && box->isVisible() && QRect(box->mapToGlobal(QPoint(0, 0)), box->size()).contains(global)) {
      g_.q->GroupBy(section, LevelAt(box->mapFromGlobal(global).x()));
      return;
    }
    if (g_.fieldChooser && g_.fieldChooser->isVisible() && g_.fieldChooser->frameGeometry().contains(global) &&
        g_.columns[section].inFieldChooser)
      g_.q->SetColumnVisible(section, false);
  }

  // Defined further down, because it needs the complete type TKXGroupByBox.
  int LevelAt(int x) const;

  // A click sorts ascending, and another one on the only sort column turns the direction. With
  // Ctrl the column joins the others or, if already sorted, turns where it stands. A plain click
  // on one of several sort columns makes it the only one, ascending.
  void Clicked(int section, Qt::KeyboardModifiers mods) {
    const bool add = mods & Qt::ControlModifier;
    Qt::SortOrder order = Qt::AscendingOrder;
    const bool sorted = g_.sortDir[section] != SortDir::None;
    if (sorted && (add || (g_.sortList.size() == 1 && g_.sortList.front() == section)))
      order = g_.sortDir[section] == SortDir::Asc ? Qt::DescendingOrder : Qt::AscendingOrder;
    g_.q->SetSort(section, order, add);
  }

  TKXDataGrid::Impl& g_;
  int pressed_ = -1;
  QPoint pressPos_;
  bool moved_ = false;
  bool outside_ = false;
  bool resizing_ = false;
};

// The group-by box: a chip per grouped column; click flips the group order, dragging a chip
// onto the header ungroups it, dropping it elsewhere in the box moves its level.
class TKXGroupByBox : public QWidget {
 public:
  explicit TKXGroupByBox(TKXDataGrid::Impl& g, QWidget* parent) : QWidget(parent), g_(g) {
    setObjectName("GroupByBox");
    setContextMenuPolicy(Qt::CustomContextMenu);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, pal.color(QPalette::Dark));
    setPalette(pal);
  }
  QSize sizeHint() const override { return QSize(200, fontMetrics().height() + 16); }
  QSize minimumSizeHint() const override { return sizeHint(); }

  // Painting and hit tests both take their places from here, so they cannot differ. Entry i
  // belongs to groupList[i].
  std::vector<QRect> ChipRects() const {
    std::vector<QRect> rects;
    int x = 6;
    const int h = fontMetrics().height() + 6;
    for (int c : g_.groupList) {
      int w = fontMetrics().horizontalAdvance(WithoutControls(g_.Caption(c))) + 24;
      rects.emplace_back(x, (height() - h) / 2, w, h);
      x += w + 6;
    }
    return rects;
  }
  // Counts the chips whose centre lies left of x: with centres at 40 and 120, x = 80 gives level
  // 1, between the two.
  int LevelAt(int x) const {
    auto rects = ChipRects();
    int level = 0;
    for (const QRect& r : rects)
      if (r.center().x() < x) ++level;
    return level;
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    auto rects = ChipRects();
    if (rects.empty()) {
      p.setPen(palette().color(QPalette::BrightText));
      p.drawText(rect().adjusted(8, 0, -8, 0), Qt::AlignLeft | Qt::AlignVCenter,
                 tr("Drag a column header here to group by that column"));
      return;
    }
    for (size_t i = 0; i < rects.size(); ++i) {
      int c = g_.groupList[i];
      const QRect& r = rects[i];
      p.setPen(palette().color(QPalette::Mid));
      p.setBrush(palette().color(QPalette::Button));
      p.drawRect(r);
      p.setPen(palette().color(QPalette::ButtonText));
      p.drawText(r.adjusted(6, 0, -18, 0), Qt::AlignLeft | Qt::AlignVCenter, WithoutControls(g_.Caption(c)));
      int cx = r.right() - 10, cy = r.center().y();
      p.setBrush(palette().color(QPalette::ButtonText));
      QPolygon arrow;
      if (g_.sortDir[c] == SortDir::Desc)
        arrow << QPoint(cx - 4, cy - 2) << QPoint(cx + 4, cy - 2) << QPoint(cx, cy + 3);
      else
        arrow << QPoint(cx - 4, cy + 3) << QPoint(cx + 4, cy + 3) << QPoint(cx, cy - 2);
      p.drawPolygon(arrow);
    }
  }
  void mousePressEvent(QMouseEvent* e) override {
    pressed_ = -1;
    if (e->button() != Qt::LeftButton) return;
    auto rects = ChipRects();
    for (size_t i = 0; i < rects.size(); ++i)
      if (rects[i].contains(e->position().toPoint())) pressed_ = g_.groupList[i];
    pressPos_ = e->position().toPoint();
  }
  // Below the system's drag distance the release is a click and turns the group's direction; a
  // column without one counts as ascending and becomes descending. A drag onto the header
  // ungroups, one within the box changes the level, and a drop anywhere else does nothing.
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() != Qt::LeftButton || pressed_ < 0) return;
    int c = pressed_;
    pressed_ = -1;
    QPoint pos = e->position().toPoint();
    QPoint global = e->globalPosition().toPoint();
    bool moved = (pos - pressPos_).manhattanLength() >= QApplication::startDragDistance();
    QWidget* header = g_.header;
    if (moved && header && header->isVisible() && QRect(header->mapToGlobal(QPoint(0, 0)), header->size()).contains(global)) {
      g_.q->UnGroup(c);
      return;
    }
    if (moved && rect().contains(pos)) {
      g_.q->GroupBy(c, LevelAt(pos.x()));
      return;
    }
    if (!moved) {
      g_.sortDir[c] = g_.sortDir[c] == SortDir::Desc ? SortDir::Asc : SortDir::Desc;
      g_.OrderChanged();
    }
  }

 private:
  TKXDataGrid::Impl& g_;
  int pressed_ = -1;
  QPoint pressPos_;
};

int TKXGridHeader::LevelAt(int x) const {
  // -1 makes GroupBy append the column as the innermost level.
  if (auto* box = dynamic_cast<TKXGroupByBox*>(g_.groupBox)) return box->LevelAt(x);
  return -1;
}

// Band captions over the columns of each shown band.
class TKXBandHeader : public QWidget {
 public:
  explicit TKXBandHeader(TKXDataGrid::Impl& g, QWidget* parent) : QWidget(parent), g_(g) {
    setObjectName("BandHeader");
    setContextMenuPolicy(Qt::CustomContextMenu);
  }
  QSize sizeHint() const override { return QSize(200, fontMetrics().height() + 8); }
  QSize minimumSizeHint() const override { return sizeHint(); }
  // The band under x (-1: none).
  int BandAt(int x) const {
    for (int b = 0; b < static_cast<int>(g_.bands.size()); ++b)
      if (BandRect(b).contains(QPoint(x, 1))) return b;
    return -1;
  }
  // Reaches from the leftmost to the rightmost shown column of the band. Section positions are
  // relative to the scrolled viewport, so the viewport's own x is added to get this widget's
  // coordinates. The start values leave left greater than right when no column is shown, and that
  // gives an empty rectangle.
  QRect BandRect(int b) const {
    if (!g_.bands[b].visible || !g_.header) return {};
    int left = INT32_MAX, right = INT32_MIN;
    for (int c = 0; c < g_.Count(); ++c) {
      if (g_.columns[c].band != b || !g_.Shown(c)) continue;
      int x = g_.header->sectionViewportPosition(c) + g_.view->viewport()->x();
      left = std::min(left, x);
      right = std::max(right, x + g_.header->sectionSize(c));
    }
    if (left > right) return {};
    return QRect(left, 0, right - left, height());
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    for (int b = 0; b < static_cast<int>(g_.bands.size()); ++b) {
      QRect r = BandRect(b);
      if (r.isEmpty()) continue;
      QStyleOptionHeader opt;
      opt.initFrom(this);
      opt.rect = r;
      opt.text = WithoutControls(g_.bands[b].caption);
      opt.textAlignment = Qt::AlignCenter;
      style()->drawControl(QStyle::CE_Header, &opt, &p, this);
    }
  }

 private:
  TKXDataGrid::Impl& g_;
};

// The footer row with the summaries under their columns.
class TKXGridFooter : public QWidget {
 public:
  explicit TKXGridFooter(TKXDataGrid::Impl& g, QWidget* parent) : QWidget(parent), g_(g) {
    setObjectName("GridFooter");
  }
  QSize sizeHint() const override { return QSize(200, fontMetrics().height() + 8); }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), palette().color(QPalette::Button));
    for (int c = 0; c < g_.Count(); ++c) {
      if (!g_.Shown(c)) continue;
      QString text = g_.q->FooterText(c);
      if (text.isEmpty()) continue;
      // Read from the header at each paint, so the texts follow moved, resized and scrolled
      // columns as long as RefreshParts is called after such a change.
      int x = g_.header->sectionViewportPosition(c) + g_.view->viewport()->x();
      QRect r(x + 2, 0, g_.header->sectionSize(c) - 4, height());
      p.setPen(palette().color(QPalette::ButtonText));
      p.drawText(r, static_cast<int>(g_.columns[c].alignment), fontMetrics().elidedText(text, Qt::ElideRight, r.width()));
    }
  }

 private:
  TKXDataGrid::Impl& g_;
};

// Cells: check boxes centred, grid lines, plain text.
class TKXGridDelegate : public QStyledItemDelegate {
 public:
  TKXGridDelegate(TKXDataGrid::Impl& g, QObject* parent) : QStyledItemDelegate(parent), g_(g) {}

  // A check-box cell is drawn in two steps: first the plain item without text and indicator, for
  // background and selection, then a box in the middle, where Qt's own indicator would not be.
  // Group rows take the normal path and get no grid lines, since their caption runs across the
  // columns.
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const bool group = index.data(kIsGroupRole).toBool();
    const int c = index.column();
    if (!group && g_.Valid(c) && g_.columns[c].editor == TKXGridEditor::CheckBox) {
      QStyleOptionViewItem opt = option;
      initStyleOption(&opt, index);
      opt.features &= ~QStyleOptionViewItem::HasCheckIndicator;
      opt.text.clear();
      const QWidget* w = option.widget;
      QStyle* style = w ? w->style() : QApplication::style();
      style->drawControl(QStyle::CE_ItemViewItem, &opt, p, w);
      QStyleOptionButton box;
      int size = style->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, w);
      box.rect = QRect(option.rect.center().x() - size / 2, option.rect.center().y() - size / 2, size, size);
      box.state = QStyle::State_Enabled |
                  (index.data(Qt::CheckStateRole).toInt() == Qt::Checked ? QStyle::State_On : QStyle::State_Off);
      style->drawPrimitive(QStyle::PE_IndicatorCheckBox, &box, p, w);
    } else {
      QStyledItemDelegate::paint(p, option, index);
    }
    if (g_.options.gridLines && !group) {
      p->save();
      p->setPen(option.palette.color(QPalette::Mid));
      p->drawLine(option.rect.topRight(), option.rect.bottomRight());
      p->drawLine(option.rect.bottomLeft(), option.rect.bottomRight());
      p->restore();
    }
  }

  // Toggles when the left button is released inside the cell. With Shift or Ctrl held nothing
  // toggles, so a selection can be extended across check boxes. The new state goes through setData
  // and so into the table. Cells that are not editable check boxes are left to the base class.
  bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override {
    const int c = index.column();
    if (!g_.Valid(c) || g_.columns[c].editor != TKXGridEditor::CheckBox || !g_.columns[c].editable ||
        g_.options.readOnly || index.data(kIsGroupRole).toBool())
      return QStyledItemDelegate::editorEvent(event, model, option, index);
    if (event->type() == QEvent::MouseButtonRelease) {
      auto* me = static_cast<QMouseEvent*>(event);
      if (me->button() != Qt::LeftButton || !option.rect.contains(me->position().toPoint())) return false;
      if (me->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier)) return false;
      bool checked = index.data(Qt::CheckStateRole).toInt() == Qt::Checked;
      model->setData(index, checked ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
      return true;
    }
    if (event->type() == QEvent::MouseButtonDblClick) return true;  // one toggle per click
    return false;
  }

  // A maxLength of 0 or less sets no limit, and an editor that is not a QLineEdit stays as Qt made
  // it.
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QWidget* editor = QStyledItemDelegate::createEditor(parent, option, index);
    if (auto* line = qobject_cast<QLineEdit*>(editor); line && g_.Valid(index.column()) &&
                                                        g_.columns[index.column()].maxLength > 0)
      line->setMaxLength(g_.columns[index.column()].maxLength);
    return editor;
  }

 private:
  TKXDataGrid::Impl& g_;
};

// The tree view: incremental search in the focused column and hints for cut texts.
class TKXGridView : public QTreeView {
  QElapsedTimer typing_;
  QString searchText_;

 public:
  TKXGridView(TKXDataGrid::Impl& g, QWidget* parent) : QTreeView(parent), g_(g) {
    setObjectName("GridView");
  }

  // Looks for a line whose text begins with the typed letters, in the focused column or, if that
  // is not shown, in the first shown one. It runs from the current line to the end and then from
  // the top back to it. Rows in closed groups are not found, because indexBelow passes over them.
  // A match gets the focus and becomes the only selected line.
  void keyboardSearch(const QString& typed) override {
    if (!g_.options.incrementalSearch || typed.isEmpty() || !model()) return;
    // Letters typed in quick succession make one search text.
    if (!typing_.isValid() || typing_.elapsed() > QApplication::keyboardInputInterval()) searchText_.clear();
    typing_.start();
    searchText_ += typed;
    const QString search = searchText_;
    QModelIndex current = currentIndex();
    int column = current.isValid() ? current.column() : 0;
    if (!g_.Valid(column) || !g_.Shown(column)) {
      column = header()->logicalIndex(0);
      for (int v = 0; v < header()->count(); ++v)
        if (!header()->isSectionHidden(header()->logicalIndex(v))) {
          column = header()->logicalIndex(v);
          break;
        }
    }
    // Lines in view order; typing more letters may keep the current line.
    QModelIndex start = current.isValid() ? current.siblingAtColumn(0) : model()->index(0, 0);
    if (!start.isValid()) return;
    // A single letter starts below the current line, so typing it again after a pause steps to the
    // next match. With "ab" the current line may have been found by "a" and still fit, so it is
    // tried first.
    QModelIndex at = search.size() > 1 ? start : indexBelow(start);
    for (int pass = 0; pass < 2; ++pass) {
      for (; at.isValid(); at = indexBelow(at)) {
        if (at.data(kIsGroupRole).toBool()) continue;
        QString text = g_.model->data(at.siblingAtColumn(column), Qt::DisplayRole).toString();
        if (g_.columns[column].editor == TKXGridEditor::CheckBox) text = g_.model->data(at.siblingAtColumn(column), Qt::EditRole).toString();
        if (text.startsWith(search, Qt::CaseInsensitive)) {
          selectionModel()->setCurrentIndex(at.siblingAtColumn(column),
                                            QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
          scrollTo(at);
          return;
        }
        if (pass == 1 && at == start) return;
      }
      at = model()->index(0, 0);
    }
  }

 protected:
  bool viewportEvent(QEvent* event) override {
    if (event->type() == QEvent::ToolTip) {
      auto* help = static_cast<QHelpEvent*>(event);
      QModelIndex index = indexAt(help->pos());
      QString text;
      if (g_.options.cellHints && index.isValid() && !index.data(kIsGroupRole).toBool()) {
        text = index.data(Qt::DisplayRole).toString();
        QRect rect = visualRect(index);
        QFont font = index.data(Qt::FontRole).canConvert<QFont>() ? index.data(Qt::FontRole).value<QFont>() : this->font();
        // The text is measured in the cell's own font, with 8 pixels to spare; if it fits the
        // column there is nothing to hint at.
        if (QFontMetrics(font).horizontalAdvance(text) + 8 <= rect.width()) text.clear();
      }
      if (text.isEmpty()) {
        QToolTip::hideText();
      } else {
        // Our own markup around the escaped text: the cell's text is never read as markup.
        QToolTip::showText(help->globalPos(), "<p style='white-space:pre'>" + text.toHtmlEscaped() + "</p>", this,
                           visualRect(index));
      }
      return true;
    }
    return QTreeView::viewportEvent(event);
  }

  // The base class goes first, so that the viewport has its new width when ApplyWidths divides it
  // among the columns.
  void resizeEvent(QResizeEvent* event) override {
    QTreeView::resizeEvent(event);
    g_.ApplyWidths();
  }

  void scrollContentsBy(int dx, int dy) override {
    QTreeView::scrollContentsBy(dx, dy);
    // Bands and footer take their positions from the scrolled header, so they need a repaint for
    // horizontal scrolling but not for vertical.
    if (dx) g_.RefreshParts();
  }

 private:
  TKXDataGrid::Impl& g_;
};

// The list of the field chooser: double-click shows a column; dragging an entry onto the
// header shows it there.
class TKXFieldChooserList : public QListWidget {
 public:
  TKXFieldChooserList(TKXDataGrid::Impl& g, QWidget* parent) : QListWidget(parent), g_(g) {
    setObjectName("FieldChooserList");
  }

 protected:
  void mousePressEvent(QMouseEvent* e) override {
    pressPos_ = e->position().toPoint();
    QListWidget::mousePressEvent(e);
  }
  void mouseMoveEvent(QMouseEvent* e) override { QListWidget::mouseMoveEvent(e); }
  // A drop on the header shows the column at the place under the pointer. That place is worked out
  // before the column is shown, because the new section shifts the others. The entry is looked up
  // where the press was, as the pointer itself has left the list by now.
  void mouseReleaseEvent(QMouseEvent* e) override {
    QListWidgetItem* item = itemAt(pressPos_);
    QPoint global = e->globalPosition().toPoint();
    QWidget* header = g_.header;
    if (item && e->button() == Qt::LeftButton && header && header->isVisible() &&
        QRect(header->mapToGlobal(QPoint(0, 0)), header->size()).contains(global)) {
      int c = item->data(Qt::UserRole).toInt();
      int position = g_.VisualPositionAtGlobal(global);
      g_.q->SetColumnVisible(c, true);
      if (position >= 0) g_.q->MoveColumn(c, position);
      return;
    }
    QListWidget::mouseReleaseEvent(e);
  }
  void mouseDoubleClickEvent(QMouseEvent* e) override {
    if (QListWidgetItem* item = itemAt(e->position().toPoint())) {
      g_.q->SetColumnVisible(item->data(Qt::UserRole).toInt(), true);
      return;
    }
    QListWidget::mouseDoubleClickEvent(e);
  }

 private:
  TKXDataGrid::Impl& g_;
  QPoint pressPos_;
};

class TKXFieldChooserWindow : public QWidget {
 public:
  TKXFieldChooserWindow(TKXDataGrid::Impl& g, QWidget* parent)
      : QWidget(parent, Qt::Tool | Qt::WindowTitleHint | Qt::WindowCloseButtonHint), g_(g) {
    setObjectName("FieldChooser");
    setWindowTitle(tr("Customize"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    g_.fieldChooserList = new TKXFieldChooserList(g_, this);
    layout->addWidget(g_.fieldChooserList);
    resize(180, 260);
  }

 protected:
  // The window is only hidden, and ShowFieldChooser uses it again. The change is reported here
  // because closing by the title bar does not pass through SetFieldChooserVisible.
  void closeEvent(QCloseEvent* event) override {
    event->accept();
    hide();
    g_.Customized();
  }

 private:
  TKXDataGrid::Impl& g_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Impl: applying the state to the widgets

void TKXDataGrid::Impl::OrderChanged() {
  // Derives sortList and groupList from the per-column vectors and writes the indexes back without
  // gaps: sort indexes 0 and 1048576 become 0 and 1. A grouped column goes into groupList only,
  // whatever its direction. The model is then rebuilt with the view state kept. Call this after a
  // change to sortDir, sortIndex, groupIndex or filters, since until then the lists and the rows
  // in view are those of the old state.
  sortList.clear();
  groupList.clear();
  for (int c = 0; c < Count(); ++c) {
    if (groupIndex[c] >= 0)
      groupList.push_back(c);
    else if (sortDir[c] != SortDir::None)
      sortList.push_back(c);
  }
  std::stable_sort(sortList.begin(), sortList.end(), [&](int a, int b) { return sortIndex[a] < sortIndex[b]; });
  std::stable_sort(groupList.begin(), groupList.end(), [&](int a, int b) { return groupIndex[a] < groupIndex[b]; });
  for (int c = 0; c < Count(); ++c)
    if (sortDir[c] == SortDir::None) sortIndex[c] = -1;
  for (size_t i = 0; i < sortList.size(); ++i) sortIndex[sortList[i]] = static_cast<int>(i);
  for (size_t i = 0; i < groupList.size(); ++i) groupIndex[groupList[i]] = static_cast<int>(i);
  if (model) {
    auto state = SaveViewState();
    model->Rebuild();
    RestoreViewState(state);
  }
  view->setRootIsDecorated(!groupList.empty());
  ApplyHeader();
  RefreshParts();
  Customized();
}

// The widths come after the hiding, because the columns left over share the space. An open field
// chooser is filled again, as it lists the hidden columns.
void TKXDataGrid::Impl::ApplyHeader() {
  for (int c = 0; c < Count() && c < header->count(); ++c) header->setSectionHidden(c, !Shown(c));
  header->setVisible(options.columnHeaders);
  ApplyWidths();
  if (fieldChooser && fieldChooser->isVisible()) FillFieldChooser();
}

// With autoWidth the shown columns share the viewport in the ratio of their kept widths: three of
// 100 in 500 pixels get 166, 166 and, for the last in view order, the remaining 168, so rounding
// leaves no gap. None goes below 16, so the sum can exceed a very narrow view. Without autoWidth
// the kept widths are pixels, at least 8. Nothing happens while the header's section count differs
// from the column count.
void TKXDataGrid::Impl::ApplyWidths() {
  if (!view || !header || header->count() != Count()) return;
  applyingWidths = true;
  if (options.autoWidth) {
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    int avail = view->viewport()->width();
    // Group levels indent the first column.
    long long sum = 0;
    int last = -1;
    for (int v = 0; v < header->count(); ++v) {
      int c = header->logicalIndex(v);
      if (!Shown(c)) continue;
      sum += std::max(1, widths[c]);
      last = c;
    }
    int used = 0;
    for (int v = 0; v < header->count() && sum > 0; ++v) {
      int c = header->logicalIndex(v);
      if (!Shown(c)) continue;
      int w = c == last ? std::max(16, avail - used)
                        : std::max(16, static_cast<int>(std::max(1, widths[c]) * static_cast<long long>(avail) / sum));
      header->resizeSection(c, w);
      used += w;
    }
  } else {
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    for (int c = 0; c < Count(); ++c) header->resizeSection(c, std::max(8, widths[c]));
  }
  applyingWidths = false;
  RefreshParts();
}

void TKXDataGrid::Impl::ApplyOptions() {
  view->setSelectionMode(options.multiSelect ? QAbstractItemView::ExtendedSelection
                                             : QAbstractItemView::SingleSelection);
  view->setEditTriggers(options.readOnly ? QAbstractItemView::NoEditTriggers
                                         : QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
  QPalette pal = view->palette();
  pal.setColor(QPalette::AlternateBase, options.oddRowColor);
  QPalette base = q->palette();
  // With a transparent highlight the text colour must change too; the one meant for a highlighted
  // background could be unreadable on a plain line.
  if (options.hideSelectionWhenUnfocused) {
    pal.setColor(QPalette::Inactive, QPalette::Highlight, Qt::transparent);
    pal.setColor(QPalette::Inactive, QPalette::HighlightedText, base.color(QPalette::Active, QPalette::Text));
  } else {
    pal.setColor(QPalette::Inactive, QPalette::Highlight, base.color(QPalette::Active, QPalette::Highlight));
    pal.setColor(QPalette::Inactive, QPalette::HighlightedText, base.color(QPalette::Active, QPalette::HighlightedText));
  }
  view->setPalette(pal);
  view->setAlternatingRowColors(true);
  groupBox->setVisible(options.groupByBox);
  bandHeader->setVisible(options.bandHeaders);
  footer->setVisible(options.footer);
  ApplyHeader();
  view->viewport()->update();
  header->viewport()->update();
}

// The parts are created one after another, and signals or resize events may come before all of
// them exist, hence the null checks.
void TKXDataGrid::Impl::RefreshParts() {
  if (bandHeader) bandHeader->update();
  if (footer) footer->update();
  if (groupBox) groupBox->update();
  if (header) header->viewport()->update();
}

// Past the last section there is no index, and the last position is taken instead. Hidden sections
// count in the result.
int TKXDataGrid::Impl::VisualPositionAtGlobal(QPoint globalPos) const {
  QPoint local = header->mapFromGlobal(globalPos);
  int v = header->visualIndexAt(local.x());
  return v < 0 ? header->count() - 1 : v;
}

// Offers three fixed entries and then the column's values. Each item carries the filter's kind and
// the unchanged value in its data roles, because its text has control characters replaced and
// would not always match in an Equals filter. Blank values are left out, as "(Blanks)" covers
// them.
void TKXDataGrid::Impl::ShowFilterPopup(int column, QPoint globalPos) {
  if (filterPopup) filterPopup->deleteLater();
  auto* list = new QListWidget(q);
  list->setWindowFlags(Qt::Popup);
  list->setObjectName("FilterDropDown");
  list->setAttribute(Qt::WA_DeleteOnClose);
  auto add = [&](const QString& text, int kind, const QString& value) {
    auto* item = new QListWidgetItem(WithoutControls(text), list);
    item->setData(Qt::UserRole, kind);
    item->setData(Qt::UserRole + 1, value);
  };
  add(tr("(All)"), TKXGridFilter::None, {});
  add(tr("(Blanks)"), TKXGridFilter::Blanks, {});
  add(tr("(NonBlanks)"), TKXGridFilter::NonBlanks, {});
  for (const QString& value : q->FilterValues(column))
    if (!value.trimmed().isEmpty()) add(value, TKXGridFilter::Equals, value);
  QObject::connect(list, &QListWidget::itemClicked, q, [this, column, list](QListWidgetItem* item) {
    // Copied before the list closes, because WA_DeleteOnClose then disposes of the list and its
    // items.
    TKXGridFilter filter;
    filter.kind = static_cast<TKXGridFilter::Kind>(item->data(Qt::UserRole).toInt());
    filter.value = item->data(Qt::UserRole + 1).toString();
    list->close();
    q->SetColumnFilter(column, filter);
  });
  int rowHeight = list->sizeHintForRow(0) > 0 ? list->sizeHintForRow(0) : list->fontMetrics().height() + 4;
  int rows = std::min(list->count(), std::max(1, options.filterDropDownRows));
  list->resize(std::max(header->sectionSize(column), 160), rows * rowHeight + 2 * list->frameWidth());
  list->move(globalPos);
  filterPopup = list;
  list->show();
}

void TKXDataGrid::Impl::FillFieldChooser() {
  if (!fieldChooserList) return;
  fieldChooserList->clear();
  std::vector<int> hidden;
  // Only columns hidden by their own flag are offered. Setting that flag would not bring a grouped
  // column back.
  for (int c = 0; c < Count(); ++c)
    if (columns[c].inFieldChooser && !columns[c].visible && !Grouped(c)) hidden.push_back(c);
  std::sort(hidden.begin(), hidden.end(), [&](int a, int b) { return Caption(a).compare(Caption(b), Qt::CaseInsensitive) < 0; });
  for (int c : hidden) {
    auto* item = new QListWidgetItem(WithoutControls(Caption(c)), fieldChooserList);
    item->setData(Qt::UserRole, c);
  }
}

void TKXDataGrid::Impl::ShowFieldChooser(bool on) {
  if (on) {
    if (!fieldChooser) fieldChooser = new TKXFieldChooserWindow(*this, q);
    FillFieldChooser();
    if (!fieldChooser->isVisible()) {
      fieldChooser->move(q->mapToGlobal(QPoint(q->width() - fieldChooser->width() - 20, 40)));
      fieldChooser->show();
    }
  } else if (fieldChooser && fieldChooser->isVisible()) {
    fieldChooser->hide();
  }
}

// Names a group by the keys from the outermost level down, each written as column number, colon
// and key, so equal keys below different parents stay apart. U+001F separates the levels, and
// U+0001 stands for a null key, which thereby differs from an empty text.
QString TKXDataGrid::Impl::GroupPath(const QModelIndex& index) const {
  QStringList keys;
  for (QModelIndex i = index; i.isValid(); i = i.parent()) {
    Node* node = model->NodeOf(i);
    if (!node) break;
    keys.prepend(QString::number(node->column) + ":" + QString::fromStdString(node->key.IsNull() ? "\x01" : node->key.AsString()));
  }
  return keys.join(QChar(0x1f));
}

// Has to run before the rebuild, while the nodes and indexes still exist. The walk also enters
// closed groups, so a closed group inside another closed one is remembered as well.
TKXDataGrid::Impl::ViewState TKXDataGrid::Impl::SaveViewState() const {
  ViewState state;
  if (!model || !view->selectionModel()) return state;
  state.current = q->FocusedRowId();
  state.currentColumn = std::max(0, view->currentIndex().column());
  for (const QModelIndex& index : view->selectionModel()->selectedRows(0)) {
    Node* node = model->NodeOf(index);
    if (node && !node->group) state.selected.push_back(node->row);
  }
  std::function<void(const QModelIndex&)> walk = [&](const QModelIndex& parent) {
    for (int r = 0; r < model->rowCount(parent); ++r) {
      QModelIndex i = model->index(r, 0, parent);
      Node* node = model->NodeOf(i);
      if (!node || !node->group) continue;
      if (!view->isExpanded(i)) state.collapsed.insert(GroupPath(i));
      walk(i);
    }
  };
  walk(QModelIndex());
  return state;
}

// Opens each group not noted as closed, then brings back selection and focus for the rows still in
// view; others are skipped. The focus is set with NoUpdate, so it does not alter the selection,
// which is set as a whole afterwards. quietFocus keeps back focusedRowChanged, since the user has
// not moved the focus.
void TKXDataGrid::Impl::RestoreViewState(const ViewState& state) {
  if (!model) return;
  std::function<void(const QModelIndex&)> walk = [&](const QModelIndex& parent) {
    for (int r = 0; r < model->rowCount(parent); ++r) {
      QModelIndex i = model->index(r, 0, parent);
      Node* node = model->NodeOf(i);
      if (!node || !node->group) continue;
      // Spanning belongs to the view and is lost in a model reset; without it the caption would be
      // cut at the width of the first column.
      view->setFirstColumnSpanned(r, parent, true);
      view->setExpanded(i, !state.collapsed.count(GroupPath(i)));
      walk(i);
    }
  };
  walk(QModelIndex());
  bool quiet = quietFocus;
  quietFocus = true;
  QItemSelection selection;
  for (TKXRowId id : state.selected) {
    QModelIndex i = model->IndexOfRow(id);
    if (i.isValid()) selection.select(i, i.siblingAtColumn(Count() - 1));
  }
  if (state.current != kNoRow) {
    QModelIndex i = model->IndexOfRow(state.current, std::min(state.currentColumn, Count() - 1));
    if (i.isValid()) view->selectionModel()->setCurrentIndex(i, QItemSelectionModel::NoUpdate);
  }
  view->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
  quietFocus = quiet;
}

// Runs after each insertion. The parent is expanded only when the rows just inserted are all the
// children it has, that is, when it gets its first ones. A later row therefore does not open a
// group the user has closed.
void TKXDataGrid::Impl::ExpandNew(const QModelIndex& parent, int first, int last) {
  // New groups open expanded: rows that arrive during a check stay in sight.
  for (int r = first; r <= last; ++r) {
    QModelIndex i = model->index(r, 0, parent);
    Node* node = model->NodeOf(i);
    if (node && node->group) view->setFirstColumnSpanned(r, parent, true);
  }
  if (parent.isValid()) {
    Node* p = model->NodeOf(parent);
    if (p && p->group && p->children.size() == static_cast<size_t>(last - first + 1)) view->expand(parent);
  }
}

// The first change starts the window and is left to paint normally; the second switches the view's
// updates off until the window ends. Of three changes within it, the last two are thus painted
// together. Inside BeginUpdate the updates are off already, so nothing is held then.
void TKXDataGrid::Impl::RowsStreamed() {
  if (!paintWindow) {
    paintWindow = true;
    paintTimer->start();
    return;
  }
  if (!paintHeld && updateDepth == 0 && view->isVisible()) {
    paintHeld = true;
    view->setUpdatesEnabled(false);
  }
}

// paintHeld is cleared before updateDepth is checked, because EndUpdate switches the updates on
// only when nothing is held; in the other order the view could stay frozen.
void TKXDataGrid::Impl::PaintWindowEnded() {
  paintWindow = false;
  if (!paintHeld) return;
  paintHeld = false;
  if (updateDepth > 0) return;  // EndUpdate paints
  view->setUpdatesEnabled(true);
  view->viewport()->repaint();
  RefreshParts();
}

// ---------------------------------------------------------------------------------------------
// TKXDataGrid

TKXDataGrid::TKXDataGrid(QWidget* parent) : QWidget(parent), d(std::make_unique<Impl>()) {
  // Set before the parts are built, because they reach the grid through q.
  d->q = this;
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  d->groupBox = new TKXGroupByBox(*d, this);
  d->bandHeader = new TKXBandHeader(*d, this);
  auto* view = new TKXGridView(*d, this);
  d->view = view;
  d->header = new TKXGridHeader(*d, view);
  view->setHeader(d->header);
  view->setItemDelegate(new TKXGridDelegate(*d, view));
  // All lines get the height of one, so the view need not measure each line of a long table.
  view->setUniformRowHeights(true);
  view->setAllColumnsShowFocus(true);
  view->setSelectionBehavior(QAbstractItemView::SelectRows);
  view->setRootIsDecorated(false);
  view->setItemsExpandable(true);
  view->setContextMenuPolicy(Qt::CustomContextMenu);
  view->setTextElideMode(Qt::ElideRight);
  d->footer = new TKXGridFooter(*d, this);
  layout->addWidget(d->groupBox);
  layout->addWidget(d->bandHeader);
  layout->addWidget(view, 1);
  layout->addWidget(d->footer);

  d->paintTimer = new QTimer(this);
  d->paintTimer->setSingleShot(true);
  d->paintTimer->setInterval(100);
  connect(d->paintTimer, &QTimer::timeout, this, [this] { d->PaintWindowEnded(); });

  d->flushTimer = new QTimer(this);
  d->flushTimer->setSingleShot(true);
  d->flushTimer->setInterval(40);
  connect(d->flushTimer, &QTimer::timeout, this, [this] { d->Flush(); });

  // Follows view and header, and comes before the connections below, since the view has a
  // selection model only once a model is set. As a child of the grid it is deleted together with
  // the other parts.
  d->model = new TKXGridModel(*d);
  d->model->setParent(this);
  view->setModel(d->model);

  // Connected after setModel, so the view's own handler of rowsInserted runs first and ExpandNew
  // works on lines the view already knows.
  connect(d->model, &QAbstractItemModel::rowsInserted, this,
          [this](const QModelIndex& parent, int first, int last) { d->ExpandNew(parent, first, last); });
  connect(view->selectionModel(), &QItemSelectionModel::currentRowChanged, this, [this] {
    if (!d->quietFocus && d->updateDepth == 0) emit focusedRowChanged();
  });
  connect(view, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
    Node* node = d->model->NodeOf(index);
    if (node && !node->group) emit cellDoubleClicked(index.column());
  });
  connect(view, &QWidget::customContextMenuRequested, this, [this](QPoint pos) {
    QModelIndex index = d->view->indexAt(pos);
    Node* node = index.isValid() ? d->model->NodeOf(index) : nullptr;
    QPoint global = d->view->viewport()->mapToGlobal(pos);
    if (!node)
      emit contextMenuRequested(TKXGridHit::Nothing, global, -1);
    else if (node->group)
      emit contextMenuRequested(TKXGridHit::GroupRow, global, -1);
    else
      emit contextMenuRequested(TKXGridHit::DataCell, global, index.column());
  });
  connect(d->header, &QWidget::customContextMenuRequested, this, [this](QPoint pos) {
    emit contextMenuRequested(TKXGridHit::ColumnHeader, d->header->mapToGlobal(pos), d->header->logicalIndexAt(pos));
  });
  connect(d->bandHeader, &QWidget::customContextMenuRequested, this, [this](QPoint pos) {
    emit contextMenuRequested(TKXGridHit::BandHeader, d->bandHeader->mapToGlobal(pos), -1);
  });
  connect(d->groupBox, &QWidget::customContextMenuRequested, this, [this](QPoint pos) {
    emit contextMenuRequested(TKXGridHit::GroupByBox, d->groupBox->mapToGlobal(pos), -1);
  });
  connect(d->header, &QHeaderView::sectionResized, this, [this](int c, int, int size) {
    d->RefreshParts();
    // Only the user's own resizing changes the kept widths.
    if (d->applyingWidths || !d->userResizing || !d->Valid(c)) return;
    if (d->options.autoWidth) {
      // The dragged width in pixels is turned back into a share on the scale of the kept widths:
      // 300 pixels in a view of 400, with shares adding up to 200, gives 300 * 200 / 400 = 150.
      long long sum = 0;
      for (int i = 0; i < d->Count(); ++i)
        if (d->Shown(i)) sum += std::max(1, d->widths[i]);
      int avail = std::max(1, d->view->viewport()->width());
      d->widths[c] = std::max(8, static_cast<int>(size * sum / avail));
      // Put off until control is back in the event loop, so that no sections are resized from
      // inside the header's own resize signal.
      QTimer::singleShot(0, this, [this] { d->ApplyWidths(); });
    } else {
      d->widths[c] = size;
    }
    d->Customized();
  });
  connect(d->header, &QHeaderView::sectionMoved, this, [this] {
    d->RefreshParts();
    d->Customized();
  });
  // Comes last because it touches the view, the header, the group box, the band header and the
  // footer.
  d->ApplyOptions();
}

// The observer is removed and table cleared first, so the model's destructor does not call the
// table again. The members, and with them d, would be destroyed before QWidget deletes its
// children, hence the loop here. It runs over a copy of the list, because each deletion changes
// the original.
TKXDataGrid::~TKXDataGrid() {
  if (d->table) d->table->RemoveObserver(d->model);
  d->table = nullptr;
  // The parts reach into the insides: they go first.
  const QObjectList parts = children();
  for (QObject* part : parts) delete part;
}

void TKXDataGrid::SetBands(std::vector<TKXGridBand> bands) {
  d->bands = std::move(bands);
  d->ApplyHeader();
}

// Starts afresh: widths come from the design, 64 where none is given, and sorting, grouping and
// filters are dropped, as the per-column vectors must be as long as the new column list. All of
// this, BindFields included, has to happen before Rebuild, which reads those vectors.
void TKXDataGrid::SetColumns(std::vector<TKXGridColumn> columns) {
  d->columns = std::move(columns);
  const size_t n = d->columns.size();
  d->widths.assign(n, 64);
  for (size_t c = 0; c < n; ++c) d->widths[c] = d->columns[c].width > 0 ? d->columns[c].width : 64;
  d->sortDir.assign(n, SortDir::None);
  d->sortIndex.assign(n, -1);
  d->groupIndex.assign(n, -1);
  d->filters.assign(n, TKXGridFilter());
  d->BindFields();
  d->sortList.clear();
  d->groupList.clear();
  d->model->Rebuild();
  d->view->setRootIsDecorated(false);
  // A fresh header order: view order is the designed one.
  for (int c = 0; c < static_cast<int>(n) && c < d->header->count(); ++c) {
    // Going from left to right, the positions before c are settled already, and a move to c only
    // shifts sections to its right.
    int v = d->header->visualIndex(c);
    if (v != c) d->header->moveSection(v, c);
  }
  d->ApplyHeader();
}

// The old table loses its observer before the pointer changes, or its later changes would be
// applied to a tree of other rows. The fields are bound again before the rebuild reads by their
// numbers. A null table leaves the grid empty.
void TKXDataGrid::SetDataSet(TKXDataSet* table, std::string keyField) {
  if (d->table) d->table->RemoveObserver(d->model);
  d->table = table;
  d->keyField = std::move(keyField);
  d->BindFields();
  if (d->table) d->table->AddObserver(d->model);
  auto state = d->SaveViewState();
  d->model->Rebuild();
  d->RestoreViewState(state);
}

TKXDataSet* TKXDataGrid::DataSet() const { return d->table; }
const std::string& TKXDataGrid::KeyField() const { return d->keyField; }

void TKXDataGrid::SetCellStyle(CellStyleFunction style) {
  d->style = std::move(style);
  d->view->viewport()->update();
}

void TKXDataGrid::SetOptions(const TKXGridOptions& options) {
  d->options = options;
  d->ApplyOptions();
}

const TKXGridOptions& TKXDataGrid::Options() const { return d->options; }

void TKXDataGrid::SetFooterSummaries(std::vector<TKXGridSummary> items) {
  d->footerItems = std::move(items);
  d->footerDirty = true;
  d->footer->update();
}

void TKXDataGrid::SetGroupSummaries(std::vector<TKXGridSummary> items) {
  d->groupItems = std::move(items);
  d->view->viewport()->update();
}

// Switching it off removes the buttons and closes an open list, but filters already set go on
// working.
void TKXDataGrid::SetAutoFilter(bool on) {
  d->options.autoFilter = on;
  if (!on && d->filterPopup) d->filterPopup->close();
  d->header->viewport()->update();
}

void TKXDataGrid::SetAutoWidth(bool on) {
  d->options.autoWidth = on;
  d->ApplyWidths();
}

void TKXDataGrid::SetGridLines(bool on) {
  d->options.gridLines = on;
  d->view->viewport()->update();
}

void TKXDataGrid::SetGroupByBoxVisible(bool on) {
  d->options.groupByBox = on;
  d->groupBox->setVisible(on);
}

void TKXDataGrid::SetBandHeadersVisible(bool on) {
  d->options.bandHeaders = on;
  d->bandHeader->setVisible(on);
}

void TKXDataGrid::SetColumnHeadersVisible(bool on) {
  d->options.columnHeaders = on;
  d->header->setVisible(on);
}

int TKXDataGrid::ColumnCount() const { return d->Count(); }
const TKXGridColumn& TKXDataGrid::Column(int column) const { return d->columns.at(column); }

// ASCII case is ignored and the first match wins, so of two columns on one field only the left one
// in design order can be found by name.
int TKXDataGrid::ColumnIndex(std::string_view field) const {
  for (int c = 0; c < d->Count(); ++c)
    if (kx::SameTextAscii(d->columns[c].field, field)) return c;
  return -1;
}

QString TKXDataGrid::ColumnCaption(int column) const { return d->Valid(column) ? d->Caption(column) : QString(); }
bool TKXDataGrid::ColumnVisible(int column) const { return d->Valid(column) && d->Shown(column); }

// Looks at the column's own flag, not at what is on screen: grouping or a hidden band can keep a
// visible column out of sight.
void TKXDataGrid::SetColumnVisible(int column, bool visible) {
  if (!d->Valid(column) || d->columns[column].visible == visible) return;
  d->columns[column].visible = visible;
  d->ApplyHeader();
  d->Customized();
}

int TKXDataGrid::ColumnWidth(int column) const { return d->Valid(column) ? d->widths[column] : 0; }

// With autoWidth the value is a share of the view's width, so the column's width in pixels will
// usually differ from it.
void TKXDataGrid::SetColumnWidth(int column, int width) {
  if (!d->Valid(column)) return;
  d->widths[column] = std::max(8, width);
  d->ApplyWidths();
}

std::vector<int> TKXDataGrid::ColumnOrder() const {
  std::vector<int> order;
  for (int v = 0; v < d->header->count(); ++v) order.push_back(d->header->logicalIndex(v));
  return order;
}

// viewPosition counts hidden sections too and is brought into range. The widths are applied again
// because another column may now be the last one, which takes the remainder.
void TKXDataGrid::MoveColumn(int column, int viewPosition) {
  if (!d->Valid(column)) return;
  viewPosition = std::clamp(viewPosition, 0, d->header->count() - 1);
  d->header->moveSection(d->header->visualIndex(column), viewPosition);
  d->ApplyWidths();
}

int TKXDataGrid::BandCount() const { return static_cast<int>(d->bands.size()); }
bool TKXDataGrid::BandVisible(int band) const {
  return band >= 0 && band < BandCount() && d->bands[band].visible;
}

void TKXDataGrid::SetBandVisible(int band, bool visible) {
  if (band < 0 || band >= BandCount()) return;
  d->bands[band].visible = visible;
  d->ApplyHeader();
}

// Without add the other sort columns lose their direction; grouped ones keep theirs, because it
// orders the groups. A newly sorted column gets a number above any in use, and OrderChanged makes
// that the next free one: after 0 and 1 it becomes 2. A column already sorted keeps its place and
// only changes direction.
void TKXDataGrid::SetSort(int column, Qt::SortOrder order, bool add) {
  if (!d->Valid(column)) return;
  if (!add) {
    for (int c = 0; c < d->Count(); ++c)
      if (c != column && !d->Grouped(c)) d->sortDir[c] = SortDir::None;
  }
  if (d->sortDir[column] == SortDir::None) d->sortIndex[column] = 1 << 20;  // goes last
  d->sortDir[column] = order == Qt::AscendingOrder ? SortDir::Asc : SortDir::Desc;
  d->OrderChanged();
}

// Grouped columns lose their direction as well and then sort ascending; the grouping itself stays.
void TKXDataGrid::ClearSorting() {
  std::fill(d->sortDir.begin(), d->sortDir.end(), SortDir::None);
  d->OrderChanged();
}

std::vector<std::pair<int, Qt::SortOrder>> TKXDataGrid::SortColumns() const {
  std::vector<std::pair<int, Qt::SortOrder>> out;
  for (int c : d->sortList)
    out.emplace_back(c, d->sortDir[c] == SortDir::Desc ? Qt::DescendingOrder : Qt::AscendingOrder);
  return out;
}

// The column is taken out of the list first, so level counts only the other groups: with a, b, c,
// moving a to level 2 gives b, c, a. A level out of range, -1 included, appends. A column without
// a direction becomes ascending.
void TKXDataGrid::GroupBy(int column, int level) {
  if (!d->Valid(column)) return;
  std::vector<int> groups = d->groupList;
  groups.erase(std::remove(groups.begin(), groups.end(), column), groups.end());
  if (level < 0 || level > static_cast<int>(groups.size())) level = static_cast<int>(groups.size());
  groups.insert(groups.begin() + level, column);
  for (int c = 0; c < d->Count(); ++c) d->groupIndex[c] = -1;
  for (size_t i = 0; i < groups.size(); ++i) d->groupIndex[groups[i]] = static_cast<int>(i);
  if (d->sortDir[column] == SortDir::None) d->sortDir[column] = SortDir::Asc;
  d->OrderChanged();
}

// The direction is cleared as well, or OrderChanged would put the column into the sort list as
// soon as it is no longer grouped.
void TKXDataGrid::UnGroup(int column) {
  if (!d->Valid(column) || !d->Grouped(column)) return;
  d->groupIndex[column] = -1;
  d->sortDir[column] = SortDir::None;
  d->OrderChanged();
}

std::vector<int> TKXDataGrid::GroupColumns() const { return d->groupList; }

void TKXDataGrid::ExpandAll() {
  // Without the flush, groups that only the waiting rows will create would be missed.
  d->Flush();
  d->view->expandAll();
  d->Customized();
}

void TKXDataGrid::CollapseAll() {
  d->Flush();
  d->view->collapseAll();
  d->Customized();
}

void TKXDataGrid::SetColumnFilter(int column, const TKXGridFilter& filter) {
  if (!d->Valid(column)) return;
  d->filters[column] = filter;
  d->OrderChanged();
}

TKXGridFilter TKXDataGrid::ColumnFilter(int column) const {
  return d->Valid(column) ? d->filters[column] : TKXGridFilter();
}

void TKXDataGrid::ClearFilters() {
  std::fill(d->filters.begin(), d->filters.end(), TKXGridFilter());
  d->OrderChanged();
}

// Collects the display texts of all rows of the table, filtered out or not, so the user can change
// from one value to another. Reading stops once filterMaxValues different texts are found, and
// later ones are then missing. The final sort ignores case; being stable, it leaves "ABC" and
// "abc" in the order the set gave them.
QStringList TKXDataGrid::FilterValues(int column) const {
  QStringList out;
  if (!d->Valid(column) || !d->table || !d->table->Active()) return out;
  std::set<QString> seen;
  const size_t n = d->table->RowCount();
  const size_t cap = static_cast<size_t>(std::max(0, d->options.filterMaxValues));
  for (size_t i = 0; i < n && seen.size() < cap; ++i) seen.insert(d->Text(d->table->RowAt(i), column));
  out.reserve(static_cast<qsizetype>(seen.size()));
  for (const QString& s : seen) out << s;
  std::stable_sort(out.begin(), out.end(), [](const QString& a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) < 0;
  });
  return out;
}

void TKXDataGrid::SetFieldChooserVisible(bool visible) {
  bool was = FieldChooserVisible();
  d->ShowFieldChooser(visible);
  if (was != FieldChooserVisible()) d->Customized();
}

bool TKXDataGrid::FieldChooserVisible() const { return d->fieldChooser && d->fieldChooser->isVisible(); }

// The rows that pass the filters, in view order. Those in closed groups are included, so the count
// does not depend on what is expanded.
std::vector<TKXRowId> TKXDataGrid::DisplayRowIds() const {
  d->Flush();
  std::vector<TKXRowId> out;
  d->model->CollectLeaves(d->model->Root(), out);
  return out;
}

int TKXDataGrid::DisplayRowCount() const { return static_cast<int>(DisplayRowIds().size()); }

QString TKXDataGrid::DisplayText(TKXRowId row, int column) const {
  if (!d->table || !d->Valid(column)) return {};
  TKXRowView view = d->table->Row(row);
  return view ? d->Text(view, column) : QString();
}

// Gives kNoRow without a focus and also when a group row has it. NodeOf returns the root for an
// invalid index, and the root counts as a group, so both cases end alike.
TKXRowId TKXDataGrid::FocusedRowId() const {
  if (!d->view->selectionModel()) return kNoRow;
  Node* node = d->model->NodeOf(d->view->currentIndex());
  return node && !node->group && d->view->currentIndex().isValid() ? node->row : kNoRow;
}

namespace {
TKXValue KeyOf(const TKXDataSet* table, const std::string& keyField, TKXRowId id) {
  if (!table || id == kNoRow) return {};
  TKXField* field = table->FindField(keyField);
  TKXRowView row = table->Row(id);
  if (!field || !row) return {};
  return row.Value(field->Index());
}
}  // namespace

TKXValue TKXDataGrid::FocusedKey() const { return KeyOf(d->table, d->keyField, FocusedRowId()); }

// The selection model promises no particular order, so the ids go into a set first and are then
// picked out in view order by running through DisplayRowIds. Selected group rows do not count.
std::vector<TKXRowId> TKXDataGrid::SelectedRowIds() const {
  std::vector<TKXRowId> out;
  if (!d->view->selectionModel()) return out;
  std::set<TKXRowId> selected;
  for (const QModelIndex& index : d->view->selectionModel()->selectedRows(0)) {
    Node* node = d->model->NodeOf(index);
    if (node && !node->group) selected.insert(node->row);
  }
  if (selected.empty()) return out;
  for (TKXRowId id : DisplayRowIds())
    if (selected.count(id)) out.push_back(id);
  return out;
}

std::vector<TKXValue> TKXDataGrid::SelectedKeys() const {
  std::vector<TKXValue> out;
  for (TKXRowId id : SelectedRowIds()) out.push_back(KeyOf(d->table, d->keyField, id));
  return out;
}

int TKXDataGrid::SelectedCount() const { return static_cast<int>(SelectedRowIds().size()); }

// Returns false for a row that is not in view, for example one a filter hides; the flush before it
// gives rows just added their chance. The focused column is kept, and the row becomes the only
// selected one. notify set to false silences the signal for this call, and a caller that is
// already quiet stays so.
bool TKXDataGrid::SetFocusedRowId(TKXRowId row, bool notify) {
  d->Flush();
  int column = std::max(0, d->view->currentIndex().column());
  QModelIndex index = d->model->IndexOfRow(row, column);
  if (!index.isValid()) return false;
  bool quiet = d->quietFocus;
  d->quietFocus = quiet || !notify;
  d->view->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  d->quietFocus = quiet;
  return true;
}

bool TKXDataGrid::SetFocusedKey(const TKXValue& key, bool notify) {
  if (!d->table || key.IsNull()) return false;
  TKXRowId id = d->table->Lookup(d->keyField, key);
  return id != kNoRow && SetFocusedRowId(id, notify);
}

// Building one selection and setting it once sends one change signal instead of one per row. Rows
// not in view are skipped, and the focus does not move.
void TKXDataGrid::SelectRows(const std::vector<TKXRowId>& rows) {
  d->Flush();
  QItemSelection selection;
  for (TKXRowId id : rows) {
    QModelIndex i = d->model->IndexOfRow(id);
    if (i.isValid()) selection.select(i, i.siblingAtColumn(d->Count() - 1));
  }
  d->view->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
}

// Without groups the row number is the answer. With groups the lines are counted from the top,
// where each group row is a line and the rows of a closed group are none; SetTopRowIndex counts
// the same way.
int TKXDataGrid::TopRowIndex() const {
  d->Flush();
  QModelIndex top = d->view->indexAt(QPoint(1, 1));
  if (!top.isValid()) return 0;
  top = top.siblingAtColumn(0);
  if (d->groupList.empty()) return top.row();
  int line = 0;
  for (QModelIndex i = d->model->index(0, 0, QModelIndex()); i.isValid(); i = d->view->indexBelow(i), ++line)
    if (i == top) return line;
  return 0;
}

// An index past the end leads to the last line. With groups the walk goes down line by line, so it
// follows what is expanded at the moment.
void TKXDataGrid::SetTopRowIndex(int index) {
  if (index < 0) return;
  d->Flush();
  QModelIndex at;
  if (d->groupList.empty()) {
    int rows = d->model->rowCount(QModelIndex());
    if (rows == 0) return;
    at = d->model->index(std::min(index, rows - 1), 0, QModelIndex());
  } else {
    at = d->model->index(0, 0, QModelIndex());
    for (int i = 0; i < index && at.isValid(); ++i) {
      QModelIndex next = d->view->indexBelow(at);
      if (!next.isValid()) break;
      at = next;
    }
  }
  if (at.isValid()) d->view->scrollTo(at, QAbstractItemView::PositionAtTop);
}

// A position in the table's own order, not in the view, so sorting does not change it. A result of
// PositionOf at or past the row count means the row is not there and gives -1.
int TKXDataGrid::FocusedRecordIndex() const {
  TKXRowId id = FocusedRowId();
  if (!d->table || !d->table->Active() || id == kNoRow) return -1;
  size_t pos = d->table->PositionOf(id);
  return pos >= d->table->RowCount() ? -1 : static_cast<int>(pos);
}

// An index past the end goes to the last record. If a filter hides that record the focus stays
// where it was, and the result of SetFocusedRowId is ignored.
void TKXDataGrid::SetFocusedRecordIndex(int index) {
  if (!d->table || !d->table->Active() || index < 0 || d->table->RowCount() == 0) return;
  size_t pos = std::min(static_cast<size_t>(index), d->table->RowCount() - 1);
  SetFocusedRowId(d->table->RowAt(pos).Id(), false);
}

void TKXDataGrid::BeginUpdate() {
  if (d->updateDepth++ == 0) d->view->setUpdatesEnabled(false);
}

// A surplus call does nothing. If a paint window is holding the view back, the updates stay off
// here and PaintWindowEnded switches them on.
void TKXDataGrid::EndUpdate() {
  if (d->updateDepth == 0) return;
  if (--d->updateDepth == 0 && !d->paintHeld) {
    d->view->setUpdatesEnabled(true);
    d->RefreshParts();
  }
}

// ---------------------------------------------------------------------------------------------
// Layout text

namespace {
const char* const kGridSection = "Grid";
std::string ColumnSection(const std::string& field) { return "Column." + field; }
// Percent-encoding leaves plain ASCII without line breaks or brackets, so no filter value can
// disturb the lines of the INI text.
std::string Encoded(const QString& text) { return QUrl::toPercentEncoding(text).toStdString(); }
QString Decoded(const std::string& text) { return QUrl::fromPercentEncoding(QByteArray::fromStdString(text)); }
}  // namespace

// Writes one section per column, named by its field, so a layout can still be read after columns
// were added or rearranged. The sort direction is stored as the number of its SortDir value, 0, 1
// or 2, which SetLayoutText maps back; the order of that enum is therefore part of the format.
std::string TKXDataGrid::LayoutText() const {
  TKXIniFile ini{std::string()};
  ini.WriteInteger(kGridSection, "GroupByBox", d->options.groupByBox ? 1 : 0);
  std::vector<int> order = ColumnOrder();
  for (int c = 0; c < d->Count(); ++c) {
    const std::string field = d->columns[c].field;
    // Such a character would break the line that holds the section's name, so the column is left
    // out of the text.
    if (field.empty() || field.find_first_of("]\r\n") != std::string::npos) continue;
    const std::string s = ColumnSection(field);
    int position = static_cast<int>(std::find(order.begin(), order.end(), c) - order.begin());
    ini.WriteInteger(s, "Index", position);
    ini.WriteBool(s, "Visible", d->columns[c].visible);
    ini.WriteInteger(s, "Width", d->widths[c]);
    ini.WriteInteger(s, "SortOrder", static_cast<int>(d->sortDir[c]));
    ini.WriteInteger(s, "SortIndex", d->sortDir[c] == SortDir::None ? -1 : d->sortIndex[c]);
    ini.WriteInteger(s, "GroupIndex", d->groupIndex[c]);
    ini.WriteInteger(s, "FilterKind", static_cast<int>(d->filters[c].kind));
    if (d->filters[c].kind == TKXGridFilter::Equals) ini.WriteString(s, "FilterValue", Encoded(d->filters[c].value));
  }
  for (int b = 0; b < BandCount(); ++b) ini.WriteBool("Band." + std::to_string(b), "Visible", d->bands[b].visible);
  return ini.Text();
}

// A text without sections changes nothing, and a column without a section keeps its state. Within
// a section a missing sort, group or filter entry means none. Numbers are brought into range,
// since the text may come from anywhere: widths to 8 to 10000, group indexes to at least -1,
// unknown sort and filter numbers to none. OrderChanged at the end closes gaps in the indexes
// (groups 3 and 7 become 0 and 1) and rebuilds the rows.
void TKXDataGrid::SetLayoutText(std::string_view text) {
  TKXIniFile ini{std::string()};
  ini.SetText(text);
  if (ini.ReadSections().empty()) return;
  SetGroupByBoxVisible(ini.ReadBool(kGridSection, "GroupByBox", d->options.groupByBox));
  std::vector<std::pair<int, int>> positions;
  for (int c = 0; c < d->Count(); ++c) {
    const std::string s = ColumnSection(d->columns[c].field);
    if (!ini.SectionExists(s)) continue;
    d->columns[c].visible = ini.ReadBool(s, "Visible", d->columns[c].visible);
    d->widths[c] = std::clamp(ini.ReadInteger(s, "Width", d->widths[c]), 8, 10000);
    int sort = ini.ReadInteger(s, "SortOrder", 0);
    d->sortDir[c] = sort == 1 ? SortDir::Asc : sort == 2 ? SortDir::Desc : SortDir::None;
    d->sortIndex[c] = ini.ReadInteger(s, "SortIndex", -1);
    d->groupIndex[c] = std::max(-1, ini.ReadInteger(s, "GroupIndex", -1));
    int kind = ini.ReadInteger(s, "FilterKind", 0);
    d->filters[c] = TKXGridFilter();
    if (kind >= TKXGridFilter::None && kind <= TKXGridFilter::NonBlanks) {
      d->filters[c].kind = static_cast<TKXGridFilter::Kind>(kind);
      d->filters[c].value = Decoded(ini.ReadString(s, "FilterValue", ""));
    }
    positions.emplace_back(ini.ReadInteger(s, "Index", c), c);
  }
  std::stable_sort(positions.begin(), positions.end());
  // The lowest position goes first, so that a later move to a higher one leaves the columns
  // already placed on its left alone.
  for (size_t i = 0; i < positions.size(); ++i) {
    int c = positions[i].second;
    int target = std::clamp(positions[i].first, 0, d->header->count() - 1);
    d->header->moveSection(d->header->visualIndex(c), target);
  }
  for (int b = 0; b < BandCount(); ++b)
    d->bands[b].visible = ini.ReadBool("Band." + std::to_string(b), "Visible", d->bands[b].visible);
  d->OrderChanged();
}

// ---------------------------------------------------------------------------------------------
// Parts

QTreeView* TKXDataGrid::View() const {
  d->Flush();  // whoever reads the view sees every row the table holds
  return d->view;
}
QHeaderView* TKXDataGrid::Header() const { return d->header; }
QWidget* TKXDataGrid::GroupByBox() const { return d->groupBox; }
QWidget* TKXDataGrid::BandHeader() const { return d->bandHeader; }
QWidget* TKXDataGrid::Footer() const { return d->footer; }
QWidget* TKXDataGrid::FieldChooser() const { return d->fieldChooser; }
QAbstractItemModel* TKXDataGrid::Model() const {
  d->Flush();
  return d->model;
}

// The first call after a change works out the texts of all columns in one go, and later calls read
// the cache. Several items on one column are joined by a blank. footerDirty is cleared only at the
// end, because DisplayRowIds may flush waiting rows and thereby set it again.
QString TKXDataGrid::FooterText(int column) const {
  if (!d->Valid(column) || d->footerItems.empty()) return {};
  if (d->footerDirty) {
    d->footerCache.assign(d->columns.size(), QString());
    std::vector<TKXRowId> rows = DisplayRowIds();
    for (const auto& item : d->footerItems) {
      int c = ColumnIndex(item.field);
      if (c < 0) continue;
      QString text = d->Summary(item, rows);
      d->footerCache[c] = d->footerCache[c].isEmpty() ? text : d->footerCache[c] + " " + text;
    }
    d->footerDirty = false;
  }
  return column < static_cast<int>(d->footerCache.size()) ? d->footerCache[column] : QString();
}
