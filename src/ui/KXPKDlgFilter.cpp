/*
 * Keeps a list of filters in step with the store's filter table; a list row is tied to its table
 * row only by the name it shows, which Remove, Properties, the moves and OK look up again. Adding,
 * editing, removing and moving change the tables at once, while the ticks stay in the list until
 * OK copies them over and saves. The save point taken at construction is renewed after a
 * successful save, and reject restores it.
 */
#include "ui/KXPKDlgFilter.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "data/KXPKDataAntiSpam.h"
#include "ui/KXPKDlgFilterCondition.h"
#include "ui/KXPKWindowRegistry.h"

namespace {
// acUpExecute parks a neighbour on this value and finds it again by the same value, so no real
// filter may have it as UsageOrder.
constexpr int64_t kPlaceholderOrder = -9999;
}  // namespace

TfrmPKDlgFilter::TfrmPKDlgFilter(TdmAntiSpam& store, QWidget* parent)
    : QDialog(parent), TKXForm(this), store_(store) {
  setObjectName("TfrmPKUIDlgFilter");
  setWindowTitle("Filter");
  auto* top = new QHBoxLayout(this);
  auto* left = new QVBoxLayout;
  left->addWidget(new QLabel("Filter:", this));
  psclbFilter = new QListWidget(this);
  psclbFilter->setObjectName("psclbFilter");
  psclbFilter->setSelectionMode(QAbstractItemView::SingleSelection);
  left->addWidget(psclbFilter, 1);
  top->addLayout(left, 1);
  auto* right = new QVBoxLayout;
  auto button = [this, right](QPushButton*& b, const char* text, const char* name) {
    b = new QPushButton(text, this);
    b->setObjectName(name);
    b->setToolTip(QString(text).remove('&'));
    b->setAutoDefault(false);
    right->addWidget(b);
  };
  button(btnAdd, "&Add...", "acAdd");
  button(btnRemove, "&Remove", "acRemove");
  button(btnProperties, "&Properties...", "acProperties");
  button(btnUp, "Move &Up", "acUp");
  button(btnDown, "Move &Down", "acDown");
  right->addStretch(1);
  button(btnOK, "&OK", "acOK");
  button(btnCancel, "&Cancel", "acCancel");
  btnOK->setDefault(true);
  btnEsc = new QPushButton(this);
  btnEsc->setObjectName("btnEsc");
  btnEsc->setFixedWidth(0);
  btnEsc->setAutoDefault(false);
  right->addWidget(btnEsc);
  top->addLayout(right);
  setFixedSize(420, 320);

  // The tables as they stand now are what every close but OK returns to.
  savePoint_ = store_.cdsFilter.SavePoint();
  TKXDataSet& filter = store_.cdsFilter;
  const TKXField& name = *store_.fFilter.Name;
  const TKXField& inUse = *store_.fFilter.InUse;
  // addItem_ is still null here, so AddFilterRow counts every item as a filter and appends; once
  // the add row exists, the same call inserts just above it.
  for (size_t i = 0; i < filter.RowCount(); ++i)
    AddFilterRow(QString::fromStdString(filter.RowAt(i).AsString(name)), filter.RowAt(i).AsBoolean(inUse));
  addItem_ = new QListWidgetItem("<Click here to add new filter>", psclbFilter);
  addItem_->setFlags(Qt::ItemIsEnabled);
  if (FilterRowCount() > 0) psclbFilter->setCurrentRow(0);

  connect(btnAdd, &QPushButton::clicked, this, &TfrmPKDlgFilter::acAddExecute);
  connect(btnRemove, &QPushButton::clicked, this, &TfrmPKDlgFilter::acRemoveExecute);
  connect(btnProperties, &QPushButton::clicked, this, &TfrmPKDlgFilter::acPropertiesExecute);
  connect(btnUp, &QPushButton::clicked, this, [this] { acUpExecute(true); });
  connect(btnDown, &QPushButton::clicked, this, [this] { acUpExecute(false); });
  connect(btnOK, &QPushButton::clicked, this, &TfrmPKDlgFilter::acOKExecute);
  connect(btnCancel, &QPushButton::clicked, this, &TfrmPKDlgFilter::reject);
  connect(btnEsc, &QPushButton::clicked, this, &TfrmPKDlgFilter::reject);
  connect(psclbFilter, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
    if (item == addItem_) acAddExecute();
  });
  connect(psclbFilter, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) {
    if (item != addItem_) acPropertiesExecute();
  });
  connect(psclbFilter, &QListWidget::currentRowChanged, this, &TfrmPKDlgFilter::UpdateActions);
  UpdateActions();
}

// The add row is the last item and is taken off the count: with three filters the list has four
// items and this answers 3.
int TfrmPKDlgFilter::FilterRowCount() const { return psclbFilter->count() - (addItem_ ? 1 : 0); }

QListWidgetItem* TfrmPKDlgFilter::FilterRow(int row) const {
  return row >= 0 && row < FilterRowCount() ? psclbFilter->item(row) : nullptr;
}

int TfrmPKDlgFilter::SelectedRow() const {
  const int row = psclbFilter->currentRow();
  return row >= 0 && row < FilterRowCount() ? row : -1;
}

QListWidgetItem* TfrmPKDlgFilter::AddFilterRow(const QString& name, bool inUse) {
  auto* item = new QListWidgetItem(name);
  item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
  item->setCheckState(inUse ? Qt::Checked : Qt::Unchecked);
  psclbFilter->insertItem(FilterRowCount(), item);
  return item;
}

// Remove is on even when no filter is selected; acRemoveExecute then returns by itself. With three
// filters and row 2 selected, Up is on and Down is off, as 2 is not below 2.
void TfrmPKDlgFilter::UpdateActions() {
  const int row = SelectedRow();
  const bool any = FilterRowCount() > 0;
  btnRemove->setEnabled(any);
  btnProperties->setEnabled(any && row >= 0);
  btnUp->setEnabled(row > 0);
  btnDown->setEnabled(row >= 0 && row < FilterRowCount() - 1);
}

void TfrmPKDlgFilter::acAddExecute() {
  TfrmPKUIDlgFilterCondition editor(store_, this);
  if (!editor.EditFilter({})) return;
  QListWidgetItem* item = AddFilterRow(QString::fromStdString(editor.SavedFilterName()), true);
  psclbFilter->setCurrentItem(item);
  UpdateActions();
}

void TfrmPKDlgFilter::acRemoveExecute() {
  const int row = SelectedRow();
  if (row < 0) return;
  const std::string name = FilterRow(row)->text().toStdString();
  if (AskQuestion("Are you sure you want to delete the '" + name + "' Filter?") != TKXModalResult::mrYes) return;
  TKXDataSet& filter = store_.cdsFilter;
  if (filter.Locate("Name", TKXValue(name), TKXLocateOptions{true})) {
    TKXDataSet& options = store_.cdsFilterOption;
    TKXDataSet& conditions = store_.cdsFilterType;
    TKXDataSet& words = store_.cdsFilterCondition;
    // Details go before their master: options, then each condition after its words, then the
    // filter. The loops run until a set is empty, so they rely on the detail sets showing just the
    // rows of the current filter or condition.
    for (options.First(); !options.IsEmpty();) options.Delete();
    for (conditions.First(); !conditions.IsEmpty();) {
      for (words.First(); !words.IsEmpty();) words.Delete();
      conditions.Delete();
    }
    filter.Delete();
  }
  // takeItem hands the item over to the caller, so it must be deleted here. After the last of four
  // rows (row 3) is removed, min(3, 2) selects the new last row.
  delete psclbFilter->takeItem(row);
  if (FilterRowCount() > 0) psclbFilter->setCurrentRow(std::min(row, FilterRowCount() - 1));
  UpdateActions();
}

void TfrmPKDlgFilter::acPropertiesExecute() {
  const int row = SelectedRow();
  if (row < 0) return;
  TfrmPKUIDlgFilterCondition editor(store_, this);
  // The row text is the key for later lookups, so a renamed filter must show its new name at once
  // or Remove, the moves and OK would no longer find it.
  if (editor.EditFilter(FilterRow(row)->text().toStdString()))
    FilterRow(row)->setText(QString::fromStdString(editor.SavedFilterName()));
}

// The UsageOrder values of the selected filter and its neighbour change places; the unique
// index on UsageOrder needs a placeholder in between.
void TfrmPKDlgFilter::acUpExecute(bool up) {
  const int row = SelectedRow();
  if (row < 0 || (up && row == 0) || (!up && row >= FilterRowCount() - 1)) return;
  TKXDataSet& filter = store_.cdsFilter;
  TKXField& order = *store_.fFilter.UsageOrder;
  if (!filter.Locate("Name", TKXValue(FilterRow(row)->text().toStdString()), TKXLocateOptions{true})) return;
  // The row id brings the cursor back to this filter after its neighbour has been edited. With the
  // selected filter at 3 and the one above at 2, the neighbour goes to -9999, the selected filter
  // to 2, and the neighbour, found by the placeholder, to 3.
  const TKXRowId selected = filter.CurrentRowId();
  const int64_t a = order.AsInteger();
  // Prior and Next follow the active index, so the table must be ordered by UsageOrder for the
  // cursor to land on the row shown next to this one.
  if (up)
    filter.Prior();
  else
    filter.Next();
  if ((up && filter.Bof()) || (!up && filter.Eof())) return;
  const int64_t b = order.AsInteger();
  filter.Edit();
  order.SetAsInteger(kPlaceholderOrder);
  filter.Post();
  filter.GotoRow(selected);
  filter.Edit();
  order.SetAsInteger(b);
  filter.Post();
  if (filter.Locate("UsageOrder", TKXValue(kPlaceholderOrder))) {
    filter.Edit();
    order.SetAsInteger(a);
    filter.Post();
  }
  QListWidgetItem* item = psclbFilter->takeItem(row);
  psclbFilter->insertItem(up ? row - 1 : row + 1, item);
  psclbFilter->setCurrentItem(item);
  UpdateActions();
}

void TfrmPKDlgFilter::acOKExecute() {
  TKXDataSet& filter = store_.cdsFilter;
  TKXField& inUse = *store_.fFilter.InUse;
  for (int row = 0; row < FilterRowCount(); ++row) {
    if (!filter.Locate("Name", TKXValue(FilterRow(row)->text().toStdString()), TKXLocateOptions{true})) continue;
    filter.Edit();
    inUse.SetAsBoolean(FilterRow(row)->checkState() == Qt::Checked);
    filter.Post();
  }
  try {
    store_.SaveFilters();
  } catch (const std::exception& e) {
    // The save point stays where it was: Cancel still brings back what the file holds.
    ShowErrorMessage(std::string("The filters could not be saved.\r\n\r\n") + e.what());
    return;
  }
  savePoint_ = filter.SavePoint();
  accept();
}

// Qt calls this for Esc and the close box too, so the restore covers them as well. FiltersChanged
// must come after it, when the old rows are back.
void TfrmPKDlgFilter::reject() {
  if (savePoint_.Valid()) {
    store_.cdsFilter.Restore(savePoint_);
    store_.FiltersChanged();
  }
  QDialog::reject();
}

namespace {
// Registers the key and its opening function during static initialisation. The function does
// nothing while dmAntiSpam is null, because the dialog needs a store to refer to.
const TKXWindowRegistration registration("filters", [] {
  if (!dmAntiSpam) return;
  TfrmPKUIDlgFilter dialog(*dmAntiSpam, QApplication::activeWindow());
  dialog.exec();
});
}  // namespace
