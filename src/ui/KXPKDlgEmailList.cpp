#include "ui/KXPKDlgEmailList.h"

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

#include <cstdio>

#include "data/KXPKDataAntiSpam.h"
#include "lib/KXLibVCard.h"
#include "platform/KXException.h"
#include "platform/KXFileUtil.h"
#include "platform/desktop/KXBusyCursor.h"
#include "platform/desktop/KXFileDialog.h"
#include "protocols/MlUtils.h"
#include "ui/KXDataGrid.h"
#include "ui/KXPKWindowRegistry.h"

namespace {

const char* const kPageNames[] = {"Friends List", "Blacklist"};

std::string Format2(const char* pattern, int a, int b) {
  char text[256];
  std::snprintf(text, sizeof text, pattern, a, b);
  return text;
}

TdmAntiSpam& Store(TdmAntiSpam* store) {
  if (!store && !dmAntiSpam) throw Exception("The anti-spam store is not open.");
  return store ? *store : *dmAntiSpam;
}

}  // namespace

TfrmPKDlgEmailList::TfrmPKDlgEmailList(QWidget* parent, TdmAntiSpam* store)
    : QDialog(parent),
      TKXForm(this),
      store_(&Store(store)),
      table_(store_->cdsEmailList),
      friendField_(table_.FieldByName("Friend")) {
  setObjectName("frmPKDlgEmailList");
  setWindowTitle("Email List");
  resize(520, 420);

  auto action = [this](const char* name, const char* text) {
    auto* a = new QAction(text, this);
    a->setObjectName(name);
    return a;
  };
  acBlacklist = action("acBlacklist", "Move to &Blacklist");
  acFriend = action("acFriend", "Move to &Friends List");
  acDelete = action("acDelete", "&Remove from current list");
  acAdd = action("acAdd", "&Add");
  acImport = action("acImport", "&Import");
  acClose = action("acClose", "&Close");
  acFriendVCard = action("acFriendVCard", "Import Friends List from a &vCard file...");
  acSpamVCard = action("acSpamVCard", "Import Blacklist from a &vCard file...");
  acSpamText = action("acSpamText", "Import Blacklist from a &plain address list...");
  connect(acBlacklist, &QAction::triggered, this, [this] { MoveCurrent(false); });
  connect(acFriend, &QAction::triggered, this, [this] { MoveCurrent(true); });
  connect(acDelete, &QAction::triggered, this, [this] { DeleteCurrent(); });
  connect(acAdd, &QAction::triggered, this, [this] { AddAddress(); });
  connect(acImport, &QAction::triggered, this, [this] { ShowImportMenu(); });
  connect(acClose, &QAction::triggered, this, [this] { reject(); });
  connect(acFriendVCard, &QAction::triggered, this, [this] { ImportVCardFile(); });
  connect(acSpamVCard, &QAction::triggered, this, [this] { ImportVCardFile(); });
  connect(acSpamText, &QAction::triggered, this, [this] { ImportTextFile(); });

  pmImport_ = new QMenu(this);
  pmImport_->setObjectName("pmImport");
  pmImport_->addAction(acFriendVCard);
  pmImport_->addAction(acSpamVCard);
  pmImport_->addAction(acSpamText);
  pmGrid_ = new QMenu(this);
  pmGrid_->setObjectName("pmGrid");
  pmGrid_->addAction(acBlacklist);
  pmGrid_->addAction(acFriend);
  pmGrid_->addSeparator();
  pmGrid_->addAction(acDelete);

  // The pages share one grid and one input row, which move to the page shown.
  pcLists_ = new QTabWidget(this);
  pcLists_->setObjectName("pcEmailList");
  for (const char* name : kPageNames) {
    auto* page = new QWidget;
    page->setObjectName(name == kPageNames[0] ? "tsFriends" : "tsBlacklist");
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(6, 6, 6, 6);
    pageLayouts_.push_back(layout);
    pcLists_->addTab(page, name);
  }

  pnlList_ = new QWidget;
  pnlList_->setObjectName("pnlList");
  auto* panel = new QVBoxLayout(pnlList_);
  panel->setContentsMargins(0, 0, 0, 0);
  grid_ = new TKXDataGrid(pnlList_);
  grid_->setObjectName("cxgEmailList");
  const size_t friendIndex = friendField_.Index();
  std::vector<TKXGridColumn> columns(6);
  columns[0].field = "Email";
  columns[0].caption = "Email";
  columns[0].width = 220;
  columns[1].field = "Name";
  columns[1].caption = "Name";
  columns[1].width = 160;
  auto button = [](TKXGridColumn& c, const char* caption) {
    c.field = "Email";
    c.caption = " ";
    c.width = 110;
    c.inFieldChooser = false;
    c.alignment = Qt::AlignCenter;
    const QString text = caption;
    c.displayText = [text](const TKXRowView&) { return text; };
  };
  button(columns[2], "Blacklist");
  button(columns[3], "Friends List");
  button(columns[4], "Remove");
  columns[4].width = 70;
  // The list a row belongs to; hidden, it only carries the page's filter.
  columns[5].field = "Friend";
  columns[5].visible = false;
  columns[5].inFieldChooser = false;
  columns[5].displayText = [friendIndex](const TKXRowView& row) {
    return row.AsBoolean(friendIndex) ? QStringLiteral("1") : QStringLiteral("0");
  };
  colToBlacklist_ = 2;
  colToFriends_ = 3;
  colRemove_ = 4;
  colFriend_ = 5;
  grid_->SetColumns(columns);
  TKXGridOptions options;
  options.readOnly = true;
  options.incrementalSearch = true;
  options.oddRowColor = QColor();
  grid_->SetOptions(options);
  // The row buttons are drawn on the plain window colour.
  grid_->SetCellStyle([this](const TKXRowView&, const TKXGridColumn& column, TKXGridCellStyle& style) {
    if (column.displayText && column.field == "Email") {
      style.background = palette().color(QPalette::Window);
      style.foreground = palette().color(QPalette::ButtonText);
      return true;
    }
    return false;
  });
  panel->addWidget(grid_);

  auto* inputRow = new QHBoxLayout;
  auto* label = new QLabel("Email:");
  edtEmail_ = new QLineEdit;
  edtEmail_->setObjectName("edtEmail");
  edtEmail_->setMaxLength(256);
  label->setBuddy(edtEmail_);
  btnAdd_ = new QPushButton(acAdd->text());
  btnAdd_->setObjectName("btnAdd");
  btnAdd_->setDefault(true);
  btnAdd_->setAutoDefault(true);
  connect(btnAdd_, &QPushButton::clicked, acAdd, &QAction::trigger);
  btnImport_ = new QPushButton(acImport->text() + QString::fromUtf8(" \u25BE"));
  btnImport_->setObjectName("btnImport");
  btnImport_->setAutoDefault(false);
  connect(btnImport_, &QPushButton::clicked, acImport, &QAction::trigger);
  inputRow->addWidget(label);
  inputRow->addWidget(edtEmail_, 1);
  inputRow->addWidget(btnAdd_);
  inputRow->addWidget(btnImport_);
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

  connect(grid_->View(), &QAbstractItemView::clicked, this, &TfrmPKDlgEmailList::GridClicked);
  connect(grid_, &TKXDataGrid::contextMenuRequested, this,
          [this](TKXGridHit hit, QPoint at, int) { GridContextMenu(static_cast<int>(hit), at); });
  grid_->View()->installEventFilter(this);

  grid_->SetDataSet(&table_, "Email");
  PageChanged(pgFriends);
  connect(pcLists_, &QTabWidget::currentChanged, this, &TfrmPKDlgEmailList::PageChanged);
  edtEmail_->setFocus();
}

TfrmPKDlgEmailList::~TfrmPKDlgEmailList() {
  grid_->SetDataSet(nullptr, "Email");
  TKXLockGuard guard(store_->EmailListLock);
  if (table_.Active()) table_.ClearFilter();
}

TfrmPKDlgEmailList::Page TfrmPKDlgEmailList::CurrentPage() const {
  return pcLists_->currentIndex() == pgBlacklist ? pgBlacklist : pgFriends;
}

QPoint TfrmPKDlgEmailList::GetImportMenuPoint() const {
  return btnImport_->mapToGlobal(btnImport_->rect().bottomLeft());
}

void TfrmPKDlgEmailList::PageChanged(int page) {
  const bool friends = page != pgBlacklist;
  acBlacklist->setVisible(friends);
  acFriend->setVisible(!friends);
  acFriendVCard->setVisible(friends);
  acSpamVCard->setVisible(!friends);
  acSpamText->setVisible(!friends);
  grid_->SetColumnVisible(colToBlacklist_, friends);
  grid_->SetColumnVisible(colToFriends_, !friends);
  acImport->setToolTip(friends ? "Import Friends List addresses" : "Import Blacklist addresses");
  btnImport_->setToolTip(acImport->toolTip());
  {
    TKXLockGuard guard(store_->EmailListLock);
    const TKXField* field = &friendField_;
    if (table_.Active()) table_.SetFilter([field, friends](const TKXRowView& row) {
      return row.AsBoolean(*field) == friends;
    });
    TKXGridFilter filter;
    filter.kind = TKXGridFilter::Equals;
    filter.value = friends ? "1" : "0";
    grid_->SetColumnFilter(colFriend_, filter);
  }
  pnlList_->setParent(nullptr);
  pageLayouts_[friends ? pgFriends : pgBlacklist]->addWidget(pnlList_);
  pnlList_->show();
}

bool TfrmPKDlgEmailList::GotoFocused() {
  const TKXRowId id = grid_->FocusedRowId();
  return id != kNoRow && table_.Active() && table_.GotoRow(id);
}

void TfrmPKDlgEmailList::MoveCurrent(bool toFriends) {
  bool changed = false;
  {
    TKXLockGuard guard(store_->EmailListLock);
    if (!GotoFocused()) return;
    try {
      table_.Edit();
      friendField_.SetAsBoolean(toFriends);
      table_.Post();
      changed = true;
    } catch (const std::exception& e) {
      table_.Cancel();
      ShowErrorMessage(ExceptionLine(e));
    }
  }
  if (changed) SaveList();
}

void TfrmPKDlgEmailList::DeleteCurrent() {
  {
    TKXLockGuard guard(store_->EmailListLock);
    if (!table_.Active() || table_.IsEmpty() || !GotoFocused()) return;
    table_.Delete();
  }
  SaveList();
}

void TfrmPKDlgEmailList::SelectEdit() {
  edtEmail_->selectAll();
  edtEmail_->setFocus();
}

void TfrmPKDlgEmailList::AddAddress() {
  const std::string email(ml::Trim(edtEmail_->text().toStdString()));
  if (email.empty()) {
    ShowInfoMessage("Please enter a valid Email address.");
    SelectEdit();
    return;
  }
  if (email.find('@') == std::string::npos &&
      AskQuestion("This Email address does not seem to be valid. Do you wish to proceed anyway?") !=
          TKXModalResult::mrYes) {
    SelectEdit();
    return;
  }
  const bool friends = CurrentPage() == pgFriends;
  bool added = false;
  {
    TKXLockGuard guard(store_->EmailListLock);
    if (table_.Active() && !table_.Locate("Email", TKXValue(email), {true})) {
      try {
        table_.Append();
        table_.FieldByName("Email").SetAsString(email);
        friendField_.SetAsBoolean(friends);
        table_.Post();
        added = true;
      } catch (const EKeyViolation&) {
        table_.Cancel();
        ShowInfoMessage(std::string("This Email address already exists in the ") +
                        kPageNames[friends ? pgBlacklist : pgFriends] + ".");
      } catch (const std::exception&) {
        table_.Cancel();
      }
    }
  }
  if (added) {
    grid_->SetFocusedKey(TKXValue(email));
    SaveList();
  }
  SelectEdit();
}

// The file is written after every change, outside the lock; when the write fails the
// change stays in the table (and is written with the next change or at the end), so
// adding the same address again finds it instead of making a second row.
void TfrmPKDlgEmailList::SaveList() {
  try {
    store_->SaveEmailList();
  } catch (const std::exception& e) {
    ShowErrorMessage(ExceptionLine(e));
  }
}

void TfrmPKDlgEmailList::ShowImportMenu() { pmImport_->popup(GetImportMenuPoint()); }

TfrmPKDlgEmailList::ImportCount TfrmPKDlgEmailList::ImportContacts(const std::vector<TKXVCardContact>& contacts) {
  ImportCount count;
  const bool friends = CurrentPage() == pgFriends;
  TKXLockGuard guard(store_->EmailListLock);
  if (!table_.Active()) return count;
  const TKXRowId current = table_.CurrentRowId();
  TKXField& emailField = table_.FieldByName("Email");
  TKXField& nameField = table_.FieldByName("Name");
  for (const TKXVCardContact& contact : contacts) {
    ++count.total;
    const std::string email(ml::Trim(contact.Email));
    if (email.empty()) continue;
    // Known on the list shown: skipped here; on the other list: refused by the key.
    if (table_.Locate("Email", TKXValue(email), {true})) continue;
    try {
      table_.Append();
      emailField.SetAsString(email);
      nameField.SetAsString(ml::Trim(contact.Name));
      friendField_.SetAsBoolean(friends);
      table_.Post();
      ++count.imported;
    } catch (const std::exception&) {
      table_.Cancel();
    }
  }
  if (current != kNoRow) table_.GotoRow(current);
  return count;
}

TfrmPKDlgEmailList::ImportCount TfrmPKDlgEmailList::ImportAddresses(const std::vector<std::string>& addresses) {
  std::vector<TKXVCardContact> contacts;
  contacts.reserve(addresses.size());
  for (const std::string& address : addresses) contacts.push_back({address, {}});
  return ImportContacts(contacts);
}

void TfrmPKDlgEmailList::ImportVCardFile() {
  const bool friends = CurrentPage() == pgFriends;
  const std::string file = TKXFileDialog::GetOpenFileName(
      friends ? "Import Friends List from a vCard File" : "Import Blacklist from a vCard File", "",
      "vCard files (*.vcf *.vcard);;All files (*)", this);
  if (file.empty()) return;
  ImportCount count;
  {
    TKXBusyCursor busy;
    try {
      const std::string text = kx::ReadWholeFile(file);
      const TKXRowId focused = grid_->FocusedRowId();
      count = ImportContacts(kx::ParseVCards(text));
      if (focused != kNoRow) grid_->SetFocusedRowId(focused, false);
    } catch (const std::exception& e) {
      ShowErrorMessage(ExceptionLine(e));
      return;
    }
  }
  if (count.imported > 0) SaveList();
  ShowInfoMessage(Format2("%d of %d entries from vCard File imported successfully.", count.imported, count.total));
}

void TfrmPKDlgEmailList::ImportTextFile() {
  const std::string file = TKXFileDialog::GetOpenFileName("Import Blacklist from an Address List", "",
                                                          "Text files (*.txt);;All files (*)", this);
  if (file.empty()) return;
  ImportCount count;
  {
    TKXBusyCursor busy;
    try {
      const std::string text = kx::ReadWholeFile(file);
      const TKXRowId focused = grid_->FocusedRowId();
      count = ImportAddresses(kx::ParseAddressLines(text));
      if (focused != kNoRow) grid_->SetFocusedRowId(focused, false);
    } catch (const std::exception& e) {
      ShowErrorMessage(ExceptionLine(e));
      return;
    }
  }
  if (count.imported > 0) SaveList();
  ShowInfoMessage(Format2("%d of %d entries from Address List imported successfully.", count.imported, count.total));
}

void TfrmPKDlgEmailList::GridClicked(const QModelIndex& index) {
  if (!index.isValid()) return;
  const int column = index.column();
  if (column != colToBlacklist_ && column != colToFriends_ && column != colRemove_) return;
  if (grid_->FocusedRowId() == kNoRow) return;
  if (column == colRemove_) DeleteCurrent();
  else MoveCurrent(column == colToFriends_);
}

void TfrmPKDlgEmailList::GridContextMenu(int hit, QPoint at) {
  if (static_cast<TKXGridHit>(hit) != TKXGridHit::DataCell) return;
  pmGrid_->popup(at);
}

bool TfrmPKDlgEmailList::eventFilter(QObject* watched, QEvent* event) {
  if (watched == grid_->View() && event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Delete) {
    DeleteCurrent();
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

namespace {

TKXWindowRegistration registration("emaillist", [] {
  TfrmPKDlgEmailList dialog(QApplication::activeWindow());
  dialog.exec();
});

}  // namespace
