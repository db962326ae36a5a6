/*
 * Builds a dialog that shows one table of the anti-spam store page by page, and carries user input
 * into that table. BuildLayout creates the widgets, then Start binds the grid and hands page
 * changes to the virtual PageChanged, for which ShowRows does the filtering and moving. AddEntry,
 * ChangeCurrent and DeleteCurrent hold the table's lock while they touch rows and release it
 * before SaveList calls the virtual SaveFile. The grid's focus and the table's current row are
 * separate, so GotoFocused aligns them before an edit or delete.
 */
#include "ui/KXPKDlgSenderList.h"

#include <QAction>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeView>
#include <QVBoxLayout>

#include "data/KXPKDataAntiSpam.h"
#include "platform/KXException.h"
#include "platform/KXLock.h"
#include "protocols/MlUtils.h"

namespace {

// The global store is consulted only when no store is passed. Throwing here stops the constructor
// before table_ and lock_ are bound through a null pointer.
TdmAntiSpam& Store(TdmAntiSpam* store) {
  if (!store && !dmAntiSpam) throw Exception("The anti-spam store is not open.");
  return store ? *store : *dmAntiSpam;
}

}  // namespace

// store_ must be initialised first, because table_ and lock_ are references reached through it.
// keyField_ keeps the pointer, not a copy, so the text must outlive the dialog; a string literal
// does.
TfrmPKDlgSenderList::TfrmPKDlgSenderList(QWidget* parent, TdmAntiSpam* store, TKXDataSet TdmAntiSpam::*table,
                                         TKXLock TdmAntiSpam::*lock, const char* keyField)
    : QDialog(parent),
      TKXForm(this),
      store_(&Store(store)),
      table_(store_->*table),
      lock_(store_->*lock),
      keyField_(keyField) {}

TfrmPKDlgSenderList::~TfrmPKDlgSenderList() {
  // The grid lets go of the table first, so clearing the filter below no longer concerns a grid
  // that is about to be destroyed.
  grid_->SetDataSet(nullptr, keyField_);
  TKXLockGuard guard(lock_);
  if (table_.Active()) table_.ClearFilter();
}

QAction* TfrmPKDlgSenderList::MakeAction(const char* name, const char* text) {
  auto* action = new QAction(text, this);
  action->setObjectName(name);
  return action;
}

TKXGridColumn TfrmPKDlgSenderList::ButtonColumn(const char* caption, int width) const {
  TKXGridColumn c;
  c.field = keyField_;
  c.caption = " ";
  c.width = width;
  c.inFieldChooser = false;
  c.alignment = Qt::AlignCenter;
  // The lambda outlives this call, so it captures a QString copy instead of the caller's pointer.
  const QString text = caption;
  c.displayText = [text](const TKXRowView&) { return text; };
  return c;
}

QHBoxLayout* TfrmPKDlgSenderList::BuildLayout(const Layout& layout) {
  pmGrid_ = new QMenu(this);
  pmGrid_->setObjectName("pmGrid");

  pcLists_ = new QTabWidget(this);
  pcLists_->setObjectName(layout.tabsName);
  for (const auto& [objectName, caption] : layout.pages) {
    auto* page = new QWidget;
    page->setObjectName(objectName);
    auto* pageLayout = new QVBoxLayout(page);
    pageLayout->setContentsMargins(6, 6, 6, 6);
    pageLayouts_.push_back(pageLayout);
    pcLists_->addTab(page, caption);
  }

  // Created without a parent; ShowRows gives it one when it puts the panel into a page's layout.
  pnlList_ = new QWidget;
  pnlList_->setObjectName("pnlList");
  auto* panel = new QVBoxLayout(pnlList_);
  panel->setContentsMargins(0, 0, 0, 0);
  grid_ = new TKXDataGrid(pnlList_);
  grid_->setObjectName(layout.gridName);
  grid_->SetColumns(layout.columns);
  TKXGridOptions options;
  options.readOnly = true;
  options.incrementalSearch = true;
  options.oddRowColor = QColor();
  grid_->SetOptions(options);
  // The row buttons are drawn on the plain window colour.
  const std::string key = keyField_;
  grid_->SetCellStyle([this, key](const TKXRowView&, const TKXGridColumn& column, TKXGridCellStyle& style) {
    // Both tests are needed: the column showing the key itself may have the same field, but only a
    // column with its own displayText counts as a button.
    if (column.displayText && column.field == key) {
      style.background = palette().color(QPalette::Window);
      style.foreground = palette().color(QPalette::ButtonText);
      return true;
    }
    return false;
  });
  panel->addWidget(grid_);

  auto* inputRow = new QHBoxLayout;
  auto* label = new QLabel(layout.label);
  edit_ = new QLineEdit;
  edit_->setObjectName(layout.editName);
  edit_->setMaxLength(layout.maxLength);
  label->setBuddy(edit_);
  btnAdd_ = new QPushButton(acAdd->text());
  btnAdd_->setObjectName("btnAdd");
  // As the default button it also answers Enter typed in the edit. Close has autoDefault off, so
  // it does not take over that role when it gets the focus.
  btnAdd_->setDefault(true);
  btnAdd_->setAutoDefault(true);
  connect(btnAdd_, &QPushButton::clicked, acAdd, &QAction::trigger);
  inputRow->addWidget(label);
  inputRow->addWidget(edit_, 1);
  inputRow->addWidget(btnAdd_);
  panel->addLayout(inputRow);

  btnClose_ = new QPushButton(acClose->text());
  btnClose_->setObjectName("btnClose");
  btnClose_->setAutoDefault(false);
  connect(btnClose_, &QPushButton::clicked, acClose, &QAction::trigger);
  auto* bottom = new QHBoxLayout;
  bottom->addStretch(1);
  bottom->addWidget(btnClose_);

  auto* main = new QVBoxLayout(this);
  main->addWidget(pcLists_, 1);
  main->addLayout(bottom);

  // acDelete and acClose get their handlers here. acAdd gets none, since AddEntry needs texts and
  // callbacks that only the concrete dialog has.
  connect(acDelete, &QAction::triggered, this, [this] { DeleteCurrent(); });
  connect(acClose, &QAction::triggered, this, [this] { reject(); });
  connect(grid_->View(), &QAbstractItemView::clicked, this, &TfrmPKDlgSenderList::GridClicked);
  connect(grid_, &TKXDataGrid::contextMenuRequested, this, [this](TKXGridHit hit, QPoint at, int) {
    if (hit == TKXGridHit::DataCell) pmGrid_->popup(at);
  });
  grid_->View()->installEventFilter(this);
  return inputRow;
}

void TfrmPKDlgSenderList::Start() {
  grid_->SetDataSet(&table_, keyField_);
  // Called directly because the signal is connected only afterwards; QTabWidget already emitted
  // currentChanged when its first tab was added, before the grid existed. The call is virtual, so
  // Start has to run from the derived constructor, not this base's.
  PageChanged(0);
  connect(pcLists_, &QTabWidget::currentChanged, this, &TfrmPKDlgSenderList::PageChanged);
  edit_->setFocus();
}

// `page` indexes pageLayouts_, which follows the order of Layout::pages, so it must be a valid tab
// index.
void TfrmPKDlgSenderList::ShowRows(int page, std::function<bool(const TKXRowView&)> keep, int filterColumn,
                                   const QString& filterValue) {
  {
    TKXLockGuard guard(lock_);
    if (table_.Active()) table_.SetFilter(std::move(keep));
    TKXGridFilter filter;
    filter.kind = TKXGridFilter::Equals;
    filter.value = filterValue;
    grid_->SetColumnFilter(filterColumn, filter);
  }
  // Unparenting takes the panel out of the old page and hides it, which is why show() is needed
  // after it joins the new one.
  pnlList_->setParent(nullptr);
  pageLayouts_[page]->addWidget(pnlList_);
  pnlList_->show();
}

// Takes no lock itself: the caller must already hold lock_ and keep it while using the current
// row, or another thread could move it in between.
bool TfrmPKDlgSenderList::GotoFocused() {
  const TKXRowId id = grid_->FocusedRowId();
  return id != kNoRow && table_.Active() && table_.GotoRow(id);
}

void TfrmPKDlgSenderList::ChangeCurrent(const std::function<void()>& assign) {
  // Carries the outcome out of the locked block, so the file is written only after a successful
  // Post and with the lock released.
  bool changed = false;
  {
    TKXLockGuard guard(lock_);
    if (!GotoFocused()) return;
    try {
      table_.Edit();
      assign();
      table_.Post();
      changed = true;
    } catch (const std::exception& e) {
      table_.Cancel();
      ShowErrorMessage(ExceptionLine(e));
    }
  }
  if (changed) SaveList();
}

void TfrmPKDlgSenderList::DeleteCurrent() {
  {
    TKXLockGuard guard(lock_);
    if (!table_.Active() || table_.IsEmpty() || !GotoFocused()) return;
    table_.Delete();
  }
  SaveList();
}

void TfrmPKDlgSenderList::SelectEdit() {
  edit_->selectAll();
  edit_->setFocus();
}

void TfrmPKDlgSenderList::AddEntry(const AddTexts& texts, const std::function<bool(const std::string&)>& questionable,
                                   const std::function<void()>& assign) {
  const std::string entry(ml::Trim(edit_->text().toStdString()));
  if (entry.empty()) {
    ShowInfoMessage(texts.empty);
    SelectEdit();
    return;
  }
  if (questionable(entry) && AskQuestion(texts.questionable) != TKXModalResult::mrYes) {
    SelectEdit();
    return;
  }
  bool added = false;
  {
    TKXLockGuard guard(lock_);
    // An entry found here skips the append, so nothing is written or reported. One that Locate
    // misses but whose key still clashes ends in the EKeyViolation handler and shows texts.taken.
    if (table_.Active() && !table_.Locate(keyField_, TKXValue(entry), {true})) {
      try {
        table_.Append();
        table_.FieldByName(keyField_).SetAsString(entry);
        assign();
        table_.Post();
        added = true;
      } catch (const EKeyViolation&) {
        table_.Cancel();
        ShowInfoMessage(texts.taken);
      } catch (const std::exception&) {
        table_.Cancel();
      }
    }
  }
  if (added) {
    // Focusing the new row by its key leaves it as the target for the Delete key.
    grid_->SetFocusedKey(TKXValue(entry));
    SaveList();
  }
  SelectEdit();
}

// The file is written after every change, outside the lock; when the write fails the
// change stays in the table (and is written with the next change or at the end), so
// adding the same entry again finds it instead of making a second row.
void TfrmPKDlgSenderList::SaveList() {
  try {
    SaveFile();
  } catch (const std::exception& e) {
    ShowErrorMessage(ExceptionLine(e));
  }
}

// Clicks on any column are passed on, not just button columns, so ButtonClicked must ignore the
// column numbers it does not handle.
void TfrmPKDlgSenderList::GridClicked(const QModelIndex& index) {
  if (!index.isValid() || grid_->FocusedRowId() == kNoRow) return;
  ButtonClicked(index.column());
}

bool TfrmPKDlgSenderList::eventFilter(QObject* watched, QEvent* event) {
  if (watched == grid_->View() && event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Delete) {
    DeleteCurrent();
    // Returning true consumes the key press, so the grid's view does not handle Delete as well.
    return true;
  }
  return QDialog::eventFilter(watched, event);
}
