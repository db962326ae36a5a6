#include "ui/KXDataGrid.h"

#include <QHeaderView>
#include <QTreeView>
#include <QVBoxLayout>

// First cut: the interface compiles and shows an empty view; the model follows.
struct TKXDataGrid::Impl {
  TKXDataSet* table = nullptr;
  std::string keyField;
  std::vector<TKXGridColumn> columns;
  std::vector<TKXGridBand> bands;
  TKXGridOptions options;
  CellStyleFunction style;
  QTreeView* view = nullptr;
  QWidget* groupBox = nullptr;
  QWidget* bandHeader = nullptr;
  QWidget* footer = nullptr;
};

TKXDataGrid::TKXDataGrid(QWidget* parent) : QWidget(parent), d(std::make_unique<Impl>()) {
  auto* layout = new QVBoxLayout(this);
  d->groupBox = new QWidget(this);
  d->bandHeader = new QWidget(this);
  d->view = new QTreeView(this);
  d->footer = new QWidget(this);
  layout->addWidget(d->groupBox);
  layout->addWidget(d->bandHeader);
  layout->addWidget(d->view);
  layout->addWidget(d->footer);
}
TKXDataGrid::~TKXDataGrid() = default;
void TKXDataGrid::SetBands(std::vector<TKXGridBand> bands) { d->bands = std::move(bands); }
void TKXDataGrid::SetColumns(std::vector<TKXGridColumn> columns) { d->columns = std::move(columns); }
void TKXDataGrid::SetDataSet(TKXDataSet* table, std::string keyField) {
  d->table = table;
  d->keyField = std::move(keyField);
}
TKXDataSet* TKXDataGrid::DataSet() const { return d->table; }
const std::string& TKXDataGrid::KeyField() const { return d->keyField; }
void TKXDataGrid::SetCellStyle(CellStyleFunction style) { d->style = std::move(style); }
void TKXDataGrid::SetOptions(const TKXGridOptions& options) { d->options = options; }
const TKXGridOptions& TKXDataGrid::Options() const { return d->options; }
void TKXDataGrid::SetFooterSummaries(std::vector<TKXGridSummary>) {}
void TKXDataGrid::SetGroupSummaries(std::vector<TKXGridSummary>) {}
void TKXDataGrid::SetAutoFilter(bool on) { d->options.autoFilter = on; }
void TKXDataGrid::SetAutoWidth(bool on) { d->options.autoWidth = on; }
void TKXDataGrid::SetGridLines(bool on) { d->options.gridLines = on; }
void TKXDataGrid::SetGroupByBoxVisible(bool on) { d->options.groupByBox = on; }
void TKXDataGrid::SetBandHeadersVisible(bool on) { d->options.bandHeaders = on; }
void TKXDataGrid::SetColumnHeadersVisible(bool on) { d->options.columnHeaders = on; }
int TKXDataGrid::ColumnCount() const { return static_cast<int>(d->columns.size()); }
const TKXGridColumn& TKXDataGrid::Column(int column) const { return d->columns.at(column); }
int TKXDataGrid::ColumnIndex(std::string_view field) const {
  for (size_t i = 0; i < d->columns.size(); ++i)
    if (d->columns[i].field == field) return static_cast<int>(i);
  return -1;
}
QString TKXDataGrid::ColumnCaption(int column) const { return d->columns.at(column).caption; }
bool TKXDataGrid::ColumnVisible(int column) const { return d->columns.at(column).visible; }
void TKXDataGrid::SetColumnVisible(int column, bool visible) { d->columns.at(column).visible = visible; }
int TKXDataGrid::ColumnWidth(int column) const { return d->columns.at(column).width; }
void TKXDataGrid::SetColumnWidth(int column, int width) { d->columns.at(column).width = width; }
std::vector<int> TKXDataGrid::ColumnOrder() const {
  std::vector<int> order;
  for (int i = 0; i < ColumnCount(); ++i) order.push_back(i);
  return order;
}
void TKXDataGrid::MoveColumn(int, int) {}
int TKXDataGrid::BandCount() const { return static_cast<int>(d->bands.size()); }
bool TKXDataGrid::BandVisible(int band) const { return d->bands.at(band).visible; }
void TKXDataGrid::SetBandVisible(int band, bool visible) { d->bands.at(band).visible = visible; }
void TKXDataGrid::SetSort(int, Qt::SortOrder, bool) {}
void TKXDataGrid::ClearSorting() {}
std::vector<std::pair<int, Qt::SortOrder>> TKXDataGrid::SortColumns() const { return {}; }
void TKXDataGrid::GroupBy(int, int) {}
void TKXDataGrid::UnGroup(int) {}
std::vector<int> TKXDataGrid::GroupColumns() const { return {}; }
void TKXDataGrid::ExpandAll() {}
void TKXDataGrid::CollapseAll() {}
void TKXDataGrid::SetColumnFilter(int, const TKXGridFilter&) {}
TKXGridFilter TKXDataGrid::ColumnFilter(int) const { return {}; }
void TKXDataGrid::ClearFilters() {}
QStringList TKXDataGrid::FilterValues(int) const { return {}; }
void TKXDataGrid::SetFieldChooserVisible(bool) {}
bool TKXDataGrid::FieldChooserVisible() const { return false; }
std::vector<TKXRowId> TKXDataGrid::DisplayRowIds() const { return {}; }
int TKXDataGrid::DisplayRowCount() const { return 0; }
QString TKXDataGrid::DisplayText(TKXRowId, int) const { return {}; }
TKXRowId TKXDataGrid::FocusedRowId() const { return kNoRow; }
TKXValue TKXDataGrid::FocusedKey() const { return {}; }
std::vector<TKXRowId> TKXDataGrid::SelectedRowIds() const { return {}; }
std::vector<TKXValue> TKXDataGrid::SelectedKeys() const { return {}; }
int TKXDataGrid::SelectedCount() const { return 0; }
bool TKXDataGrid::SetFocusedRowId(TKXRowId, bool) { return false; }
bool TKXDataGrid::SetFocusedKey(const TKXValue&, bool) { return false; }
void TKXDataGrid::SelectRows(const std::vector<TKXRowId>&) {}
int TKXDataGrid::TopRowIndex() const { return 0; }
void TKXDataGrid::SetTopRowIndex(int) {}
int TKXDataGrid::FocusedRecordIndex() const { return -1; }
void TKXDataGrid::SetFocusedRecordIndex(int) {}
void TKXDataGrid::BeginUpdate() {}
void TKXDataGrid::EndUpdate() {}
std::string TKXDataGrid::LayoutText() const { return {}; }
void TKXDataGrid::SetLayoutText(std::string_view) {}
QTreeView* TKXDataGrid::View() const { return d->view; }
QHeaderView* TKXDataGrid::Header() const { return d->view->header(); }
QWidget* TKXDataGrid::GroupByBox() const { return d->groupBox; }
QWidget* TKXDataGrid::BandHeader() const { return d->bandHeader; }
QWidget* TKXDataGrid::Footer() const { return d->footer; }
QWidget* TKXDataGrid::FieldChooser() const { return nullptr; }
QAbstractItemModel* TKXDataGrid::Model() const { return d->view->model(); }
QString TKXDataGrid::FooterText(int) const { return {}; }
