#include "ui/KXPKDlgDomainList.h"

#include <QAction>
#include <QApplication>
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
#include "protocols/MlUtils.h"
#include "ui/KXDataGrid.h"
#include "ui/KXPKWindowRegistry.h"

namespace {

const char* const kPageNames[] = {"Friends List", "Blacklist", "Neutralized List"};
const char* const kPageObjects[] = {"tsFriends", "tsBlacklist", "tsNeutralized"};
const char* const kMoveCaptions[] = {"Friends List", "Blacklist", "Neutralized"};

TdmAntiSpam& Store(TdmAntiSpam* store) {
  if (!store && !dmAntiSpam) throw Exception("The anti-spam store is not open.");
  return store ? *store : *dmAntiSpam;
}

// A domain that the user probably mistyped: an address, no dot, or a dot at either end.
bool QuestionableDomain(std::string_view domain) {
  return domain.find('@') != std::string_view::npos || domain.find('.') == std::string_view::npos ||
         domain.front() == '.' || domain.back() == '.';
}

}  // namespace

uint8_t TfrmPKDlgDomainList::PageState(Page page) {
  switch (page) {
    case pgFriends:
      return dsFriend;
    case pgBlacklist:
      return dsBlacklisted;
    case pgNeutralized:
      return dsNeutral;
  }
  return dsNone;
}

TfrmPKDlgDomainList::TfrmPKDlgDomainList(QWidget* parent, TdmAntiSpam* store)
    : QDialog(parent),
      TKXForm(this),
      store_(&Store(store)),
      table_(store_->cdsDomainList),
      stateField_(table_.FieldByName("State")) {
  setObjectName("frmPKDlgDomainList");
  setWindowTitle("Domain List");
  resize(500, 420);

  auto action = [this](const char* name, const char* text) {
    auto* a = new QAction(text, this);
    a->setObjectName(name);
    return a;
  };
  acFriend = action("acFriend", "Move to &Friends List");
  acBlacklist = action("acBlacklist", "Move to &Blacklist");
  acNeutralize = action("acNeutralize", "Move to &Neutralized List");
  acDelete = action("acDelete", "&Remove from current list");
  acAdd = action("acAdd", "&Add");
  acClose = action("acClose", "&Close");
  connect(acFriend, &QAction::triggered, this, [this] { MoveCurrent(pgFriends); });
  connect(acBlacklist, &QAction::triggered, this, [this] { MoveCurrent(pgBlacklist); });
  connect(acNeutralize, &QAction::triggered, this, [this] { MoveCurrent(pgNeutralized); });
  connect(acDelete, &QAction::triggered, this, [this] { DeleteCurrent(); });
  connect(acAdd, &QAction::triggered, this, [this] { AddDomain(); });
  connect(acClose, &QAction::triggered, this, [this] { reject(); });

  pmGrid_ = new QMenu(this);
  pmGrid_->setObjectName("pmGrid");
  pmGrid_->addAction(acFriend);
  pmGrid_->addAction(acBlacklist);
  pmGrid_->addAction(acNeutralize);
  pmGrid_->addSeparator();
  pmGrid_->addAction(acDelete);

  pcLists_ = new QTabWidget(this);
  pcLists_->setObjectName("pcDomainList");
  for (int i = 0; i < 3; ++i) {
    auto* page = new QWidget;
    page->setObjectName(kPageObjects[i]);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(6, 6, 6, 6);
    pageLayouts_.push_back(layout);
    pcLists_->addTab(page, kPageNames[i]);
  }

  pnlList_ = new QWidget;
  pnlList_->setObjectName("pnlList");
  auto* panel = new QVBoxLayout(pnlList_);
  panel->setContentsMargins(0, 0, 0, 0);
  grid_ = new TKXDataGrid(pnlList_);
  grid_->setObjectName("cxgDomainList");
  const size_t stateIndex = stateField_.Index();
  std::vector<TKXGridColumn> columns(6);
  columns[0].field = "Domain";
  columns[0].caption = "Domain";
  columns[0].width = 240;
  for (int i = 0; i < 3; ++i) {
    TKXGridColumn& c = columns[1 + i];
    c.field = "Domain";
    c.caption = " ";
    c.width = 90;
    c.inFieldChooser = false;
    c.alignment = Qt::AlignCenter;
    const QString text = kMoveCaptions[i];
    c.displayText = [text](const TKXRowView&) { return text; };
    colMove_[i] = 1 + i;
  }
  columns[4].field = "Domain";
  columns[4].caption = " ";
  columns[4].width = 70;
  columns[4].inFieldChooser = false;
  columns[4].alignment = Qt::AlignCenter;
  columns[4].displayText = [](const TKXRowView&) { return QStringLiteral("Remove"); };
  colRemove_ = 4;
  // The row's list; hidden, it only carries the page's filter.
  columns[5].field = "State";
  columns[5].visible = false;
  columns[5].inFieldChooser = false;
  columns[5].displayText = [stateIndex](const TKXRowView& row) { return QString::number(row.AsInteger(stateIndex)); };
  colState_ = 5;
  grid_->SetColumns(columns);
  TKXGridOptions options;
  options.readOnly = true;
  options.incrementalSearch = true;
  options.oddRowColor = QColor();
  grid_->SetOptions(options);
  grid_->SetCellStyle([this](const TKXRowView&, const TKXGridColumn& column, TKXGridCellStyle& style) {
    if (column.displayText && column.field == "Domain") {
      style.background = palette().color(QPalette::Window);
      style.foreground = palette().color(QPalette::ButtonText);
      return true;
    }
    return false;
  });
  panel->addWidget(grid_);

  auto* inputRow = new QHBoxLayout;
  auto* label = new QLabel("Domain:");
  edtDomain_ = new QLineEdit;
  edtDomain_->setObjectName("edtDomain");
  edtDomain_->setMaxLength(100);
  label->setBuddy(edtDomain_);
  btnAdd_ = new QPushButton(acAdd->text());
  btnAdd_->setObjectName("btnAdd");
  btnAdd_->setDefault(true);
  btnAdd_->setAutoDefault(true);
  connect(btnAdd_, &QPushButton::clicked, acAdd, &QAction::trigger);
  inputRow->addWidget(label);
  inputRow->addWidget(edtDomain_, 1);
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

  connect(grid_->View(), &QAbstractItemView::clicked, this, &TfrmPKDlgDomainList::GridClicked);
  connect(grid_, &TKXDataGrid::contextMenuRequested, this, [this](TKXGridHit hit, QPoint at, int) {
    if (hit == TKXGridHit::DataCell) pmGrid_->popup(at);
  });
  grid_->View()->installEventFilter(this);

  grid_->SetDataSet(&table_, "Domain");
  PageChanged(pgFriends);
  connect(pcLists_, &QTabWidget::currentChanged, this, &TfrmPKDlgDomainList::PageChanged);
  edtDomain_->setFocus();
}

TfrmPKDlgDomainList::~TfrmPKDlgDomainList() {
  grid_->SetDataSet(nullptr, "Domain");
  TKXLockGuard guard(store_->DomainListLock);
  if (table_.Active()) table_.ClearFilter();
}

TfrmPKDlgDomainList::Page TfrmPKDlgDomainList::CurrentPage() const {
  const int index = pcLists_->currentIndex();
  return index == pgBlacklist ? pgBlacklist : index == pgNeutralized ? pgNeutralized : pgFriends;
}

void TfrmPKDlgDomainList::PageChanged(int index) {
  const Page page = index == pgBlacklist ? pgBlacklist : index == pgNeutralized ? pgNeutralized : pgFriends;
  acFriend->setVisible(page != pgFriends);
  acBlacklist->setVisible(page != pgBlacklist);
  acNeutralize->setVisible(page != pgNeutralized);
  for (int i = 0; i < 3; ++i) grid_->SetColumnVisible(colMove_[i], i != page);
  {
    TKXLockGuard guard(store_->DomainListLock);
    const TKXField* field = &stateField_;
    const int64_t state = PageState(page);
    if (table_.Active())
      table_.SetFilter([field, state](const TKXRowView& row) { return row.AsInteger(*field) == state; });
    TKXGridFilter filter;
    filter.kind = TKXGridFilter::Equals;
    filter.value = QString::number(state);
    grid_->SetColumnFilter(colState_, filter);
  }
  pnlList_->setParent(nullptr);
  pageLayouts_[page]->addWidget(pnlList_);
  pnlList_->show();
}

bool TfrmPKDlgDomainList::GotoFocused() {
  const TKXRowId id = grid_->FocusedRowId();
  return id != kNoRow && table_.Active() && table_.GotoRow(id);
}

void TfrmPKDlgDomainList::MoveCurrent(Page target) {
  bool changed = false;
  {
    TKXLockGuard guard(store_->DomainListLock);
    if (!GotoFocused()) return;
    try {
      table_.Edit();
      stateField_.SetAsInteger(PageState(target));
      table_.Post();
      changed = true;
    } catch (const std::exception& e) {
      table_.Cancel();
      ShowErrorMessage(ExceptionLine(e));
    }
  }
  if (changed) SaveList();
}

void TfrmPKDlgDomainList::DeleteCurrent() {
  {
    TKXLockGuard guard(store_->DomainListLock);
    if (!table_.Active() || table_.IsEmpty() || !GotoFocused()) return;
    table_.Delete();
  }
  SaveList();
}

void TfrmPKDlgDomainList::SelectEdit() {
  edtDomain_->selectAll();
  edtDomain_->setFocus();
}

void TfrmPKDlgDomainList::AddDomain() {
  const std::string domain(ml::Trim(edtDomain_->text().toStdString()));
  if (domain.empty()) {
    ShowInfoMessage("Please enter a valid Domain.");
    SelectEdit();
    return;
  }
  if (QuestionableDomain(domain) &&
      AskQuestion("This Domain does not seem to be valid. Do you wish to proceed anyway?") != TKXModalResult::mrYes) {
    SelectEdit();
    return;
  }
  const Page page = CurrentPage();
  bool added = false;
  {
    TKXLockGuard guard(store_->DomainListLock);
    if (table_.Active() && !table_.Locate("Domain", TKXValue(domain), {true})) {
      try {
        table_.Append();
        table_.FieldByName("Domain").SetAsString(domain);
        stateField_.SetAsInteger(PageState(page));
        table_.Post();
        added = true;
      } catch (const EKeyViolation&) {
        table_.Cancel();
        // The other two lists, in page order.
        std::vector<const char*> others;
        for (int i = 0; i < 3; ++i)
          if (i != page) others.push_back(kPageNames[i]);
        ShowInfoMessage(std::string("This Domain already exists in the ") + others[0] + " or " + others[1] + ".");
      } catch (const std::exception&) {
        table_.Cancel();
      }
    }
  }
  if (added) {
    grid_->SetFocusedKey(TKXValue(domain));
    SaveList();
  }
  SelectEdit();
}

// Written after every change, outside the lock. A failed write is reported and the change
// stays in the table, so adding the same domain again finds it rather than a second row.
void TfrmPKDlgDomainList::SaveList() {
  try {
    store_->SaveDomainList();
  } catch (const std::exception& e) {
    ShowErrorMessage(ExceptionLine(e));
  }
}

void TfrmPKDlgDomainList::GridClicked(const QModelIndex& index) {
  if (!index.isValid() || grid_->FocusedRowId() == kNoRow) return;
  const int column = index.column();
  if (column == colRemove_) {
    DeleteCurrent();
    return;
  }
  for (int i = 0; i < 3; ++i)
    if (column == colMove_[i]) MoveCurrent(static_cast<Page>(i));
}

bool TfrmPKDlgDomainList::eventFilter(QObject* watched, QEvent* event) {
  if (watched == grid_->View() && event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Delete) {
    DeleteCurrent();
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

namespace {

TKXWindowRegistration registration("domainlist", [] {
  TfrmPKDlgDomainList dialog(QApplication::activeWindow());
  dialog.exec();
});

}  // namespace
