#pragma once
// The one data grid of the program: a banded table view over a TKXDataSet.
//
//   auto* grid = new TKXDataGrid(this);
//   grid->setObjectName("cxgMail");
//   grid->SetBands({{"Mail"}, {"Status", /*visible*/ false}});
//   TKXGridColumn status;
//   status.field = "Status"; status.width = 36; status.maxLength = 20;
//   TKXGridColumn del;
//   del.field = "Delete"; del.width = 28; del.editable = true;
//   del.editor = TKXGridEditor::CheckBox;            // posted into the table at once
//   TKXGridColumn size;
//   size.field = "Size"; size.caption = "Size (KB)"; size.editor = TKXGridEditor::Number;
//   size.numberFormat = ",0.0"; size.alignment = Qt::AlignRight | Qt::AlignVCenter;
//   grid->SetColumns({status, del, size});
//   grid->SetCellStyle([](const TKXRowView& row, const TKXGridColumn& column, TKXGridCellStyle& style) {
//     ...; return true;  // true: the style applies
//   });
//   TKXGridOptions options;  options.multiSelect = true;
//   grid->SetOptions(options);
//   grid->SetDataSet(&mailTable, "MailID");  // rows follow the table from now on
//   connect(grid, &TKXDataGrid::cellDoubleClicked, this, ...);
//   connect(grid, &TKXDataGrid::contextMenuRequested, this, [](TKXGridHit hit, QPoint at, int column) {...});
//
// The grid follows the table through its observer: rows are inserted, removed and
// changed one by one (a frozen table is read again once, when it thaws). Rows keep the
// table's order until the user sorts (click a header; Ctrl+click adds a sort column),
// groups (drag a header into the group-by box) or filters (the drop-down button of a
// header while auto filter is on). Columns are addressed by their index in SetColumns.
//
// Everything shown is plain text: cell texts, hints, group rows and filter values never
// go through rich-text rendering.
//
// Main thread only, like the table.

#include <QColor>
#include <QPoint>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/KXDataSet.h"

class QAbstractItemModel;
class QHeaderView;
class QTreeView;
class TKXIniFile;

enum class TKXGridEditor {
  Text,      // text; `maxLength` > 0 limits the editor
  CheckBox,  // a check box; an empty value shows unchecked; editable ones post at once
  DateTime,  // a day count shown as date and time
  Number,    // a number shown with `numberFormat`
};

// What lies under the mouse for a context menu.
enum class TKXGridHit { Nothing, ColumnHeader, BandHeader, GroupByBox, DataCell, GroupRow };

// A cell's look from the style function; unset parts keep the grid's look.
struct TKXGridCellStyle {
  QColor foreground;    // invalid: the grid's text colour
  QColor background;    // invalid: the grid's (odd rows: the odd-row colour)
  bool bold = false;
  bool italic = false;
  QString fontName;     // empty: the grid's font
  int pointSize = 0;    // 0: the grid's size
};

struct TKXGridColumn {
  std::string field;        // the table field shown
  QString caption;          // empty: the field's display label
  int width = 64;           // designed width in pixels (before auto width shares the view)
  bool visible = true;
  bool editable = false;
  bool inFieldChooser = true;  // the user may hide and show it with the field chooser
  TKXGridEditor editor = TKXGridEditor::Text;
  int maxLength = 0;           // Text: editor limit (0: none)
  // Number: a format such as ",0.0" ("," groups thousands; the zeros after "." give the
  // decimals; a ";" section for negative numbers is accepted). Empty: as stored.
  QString numberFormat;
  Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignVCenter;
  int band = 0;             // index into the bands
  // Replaces the text shown (and exported, filtered and searched) for a row.
  std::function<QString(const TKXRowView&)> displayText;
};

struct TKXGridBand {
  QString caption;
  bool visible = true;
};

enum class TKXSummaryKind { Count, Sum, Min, Max, Average };

// A footer item under a column: `format` holds "0" where the value goes ("Accounts: 0");
// empty gives the plain value. Sums of integer fields show whole numbers.
struct TKXGridSummary {
  std::string field;
  TKXSummaryKind kind = TKXSummaryKind::Sum;
  QString format;
  // When set, gives the item's text from the rows it covers in place of `kind` and
  // `format` (a footer that is worked out from other columns' values).
  std::function<QString(const TKXDataSet&, const std::vector<TKXRowId>&)> compute;
};

struct TKXGridOptions {
  bool multiSelect = false;
  bool incrementalSearch = true;     // typing finds the next row whose focused cell starts so
  bool cellHints = true;             // a hint shows a cell's whole text when it is cut
  bool hideSelectionWhenUnfocused = true;
  bool autoWidth = true;             // columns share the view's width
  bool gridLines = false;
  bool groupByBox = false;
  bool autoFilter = false;           // filter drop-down buttons in the column headers
  bool bandHeaders = false;
  bool columnHeaders = true;
  bool footer = false;               // the footer row with SetFooterSummaries' items
  bool readOnly = false;             // no cell is edited, check boxes included
  int filterMaxValues = 1000;        // distinct values a filter drop-down lists at most
  int filterDropDownRows = 12;       // rows the drop-down shows at a time
  QColor oddRowColor = QColor(211, 219, 239);
};

// A column's filter from its drop-down.
struct TKXGridFilter {
  enum Kind { None, Equals, Blanks, NonBlanks };
  Kind kind = None;
  QString value;  // Equals: the display text matched
};

class TKXDataGrid : public QWidget {
  Q_OBJECT
 public:
  explicit TKXDataGrid(QWidget* parent = nullptr);
  ~TKXDataGrid() override;

  // ---- Design ---------------------------------------------------------------------------
  void SetBands(std::vector<TKXGridBand> bands);
  void SetColumns(std::vector<TKXGridColumn> columns);
  // Binds the table (nullptr unbinds); `keyField` identifies rows for the window.
  void SetDataSet(TKXDataSet* table, std::string keyField);
  TKXDataSet* DataSet() const;
  const std::string& KeyField() const;
  // Called for every shown cell; answers true when `style` applies.
  using CellStyleFunction = std::function<bool(const TKXRowView&, const TKXGridColumn&, TKXGridCellStyle&)>;
  void SetCellStyle(CellStyleFunction style);
  void SetOptions(const TKXGridOptions& options);
  const TKXGridOptions& Options() const;
  void SetFooterSummaries(std::vector<TKXGridSummary> items);
  // Items summed per group, shown in each group row under their columns.
  void SetGroupSummaries(std::vector<TKXGridSummary> items);

  // The single options, as the view commands switch them.
  void SetAutoFilter(bool on);
  void SetAutoWidth(bool on);
  void SetGridLines(bool on);
  void SetGroupByBoxVisible(bool on);
  void SetBandHeadersVisible(bool on);
  void SetColumnHeadersVisible(bool on);

  // ---- Columns and bands ----------------------------------------------------------------
  int ColumnCount() const;
  const TKXGridColumn& Column(int column) const;
  int ColumnIndex(std::string_view field) const;  // -1 when no column shows it
  QString ColumnCaption(int column) const;
  bool ColumnVisible(int column) const;           // shown in the header (not grouped, not hidden)
  void SetColumnVisible(int column, bool visible);
  int ColumnWidth(int column) const;
  void SetColumnWidth(int column, int width);
  // Columns in view order, hidden ones included.
  std::vector<int> ColumnOrder() const;
  void MoveColumn(int column, int viewPosition);
  int BandCount() const;
  bool BandVisible(int band) const;
  void SetBandVisible(int band, bool visible);

  // ---- Sort, group, filter ---------------------------------------------------------------
  // Sorts by `column`; `add` keeps the other sort columns (Ctrl+click).
  void SetSort(int column, Qt::SortOrder order, bool add = false);
  void ClearSorting();  // every sort order, grouped columns' included
  std::vector<std::pair<int, Qt::SortOrder>> SortColumns() const;
  // Groups by `column` at `level` (-1: after the present groups).
  void GroupBy(int column, int level = -1);
  void UnGroup(int column);
  std::vector<int> GroupColumns() const;
  void ExpandAll();
  void CollapseAll();
  void SetColumnFilter(int column, const TKXGridFilter& filter);
  TKXGridFilter ColumnFilter(int column) const;
  void ClearFilters();
  // The distinct display texts of a column over every row, sorted, at most
  // Options().filterMaxValues of them: what its filter drop-down lists.
  QStringList FilterValues(int column) const;

  // ---- Field chooser ---------------------------------------------------------------------
  void SetFieldChooserVisible(bool visible);
  bool FieldChooserVisible() const;

  // ---- Rows ------------------------------------------------------------------------------
  // Every row that passes the filter in display order, rows of collapsed groups included.
  std::vector<TKXRowId> DisplayRowIds() const;
  int DisplayRowCount() const;
  // The text a cell shows (also exported).
  QString DisplayText(TKXRowId row, int column) const;
  TKXRowId FocusedRowId() const;            // kNoRow when no data row is focused
  TKXValue FocusedKey() const;              // the key field of the focused row (null: none)
  std::vector<TKXRowId> SelectedRowIds() const;  // in display order
  std::vector<TKXValue> SelectedKeys() const;
  int SelectedCount() const;
  // Focuses (and selects) a row; false when it is not shown. `notify` false keeps
  // focusedRowChanged quiet.
  bool SetFocusedRowId(TKXRowId row, bool notify = true);
  bool SetFocusedKey(const TKXValue& key, bool notify = true);
  void SelectRows(const std::vector<TKXRowId>& rows);
  // Index of the top visible line among the view's lines (group rows count).
  int TopRowIndex() const;
  void SetTopRowIndex(int index);
  // The focused row's position in the table's order (-1: none); setting it focuses the row
  // at that position, or the last one when fewer are left.
  int FocusedRecordIndex() const;
  void SetFocusedRecordIndex(int index);
  // Holds repaints and focus signals while many rows change (nests).
  void BeginUpdate();
  void EndUpdate();

  // ---- Layout ----------------------------------------------------------------------------
  // Column order, visibility, widths, sort, groups, bands, filters and the group-by box,
  // as INI text. Loading text that does not fit the columns skips what does not fit.
  std::string LayoutText() const;
  void SetLayoutText(std::string_view text);

  // ---- Parts, for tests and the helper ---------------------------------------------------
  // Rows the table added reach the view in batches (at the next turn of the event loop);
  // View(), Model() and the row queries above first put the waiting ones in.
  QTreeView* View() const;
  QHeaderView* Header() const;
  QWidget* GroupByBox() const;
  QWidget* BandHeader() const;
  QWidget* Footer() const;
  QWidget* FieldChooser() const;  // nullptr until first shown
  QAbstractItemModel* Model() const;
  // The footer text under a column ("" when none).
  QString FooterText(int column) const;

 signals:
  void cellDoubleClicked(int column);
  void contextMenuRequested(TKXGridHit hit, QPoint globalPos, int column);
  void focusedRowChanged();
  // An editable check box was clicked and its row posted.
  void checkToggled(QVariant key, QString field, bool checked);
  // The user changed the layout (columns, sort, groups, filters, field chooser shown or closed).
  void customizationChanged();

 public:
  struct Impl;  // the grid's insides (KXDataGrid.cpp)

 private:
  std::unique_ptr<Impl> d;
};
