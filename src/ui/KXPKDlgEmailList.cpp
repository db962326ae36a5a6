/*
 * Keeps friend and blacklisted sender addresses in one table, where the Boolean Friend field
 * decides which of the two pages shows a row. Moves and single additions set that field inside the
 * sender list base's ChangeCurrent and AddEntry. Imports run from the menu through ImportFile,
 * which reads the chosen file, and end in ImportContacts, which appends rows under the store's
 * lock. The page shown decides the target list throughout, so PageChanged also switches which
 * import actions are visible.
 */
#include "ui/KXPKDlgEmailList.h"

#include <QAction>
#include <QApplication>
#include <QHBoxLayout>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>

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

// The pattern must hold exactly two %d, filled in order: "%d of %d entries" with 3 and 5 gives "3
// of 5 entries". Text beyond 255 characters is cut off by snprintf.
std::string Format2(const char* pattern, int a, int b) {
  char text[256];
  std::snprintf(text, sizeof text, pattern, a, b);
  return text;
}

}  // namespace

TfrmPKDlgEmailList::TfrmPKDlgEmailList(QWidget* parent, TdmAntiSpam* store)
    : TfrmPKDlgSenderList(parent, store, &TdmAntiSpam::cdsEmailList, &TdmAntiSpam::EmailListLock, "Email"),
      friendField_(table_.FieldByName("Friend")) {
  setObjectName("frmPKDlgEmailList");
  setWindowTitle("Email List");
  resize(520, 420);

  acBlacklist = MakeAction("acBlacklist", "Move to &Blacklist");
  acFriend = MakeAction("acFriend", "Move to &Friends List");
  acDelete = MakeAction("acDelete", "&Remove from current list");
  acAdd = MakeAction("acAdd", "&Add");
  acImport = MakeAction("acImport", "&Import");
  acClose = MakeAction("acClose", "&Close");
  acFriendVCard = MakeAction("acFriendVCard", "Import Friends List from a &vCard file...");
  acSpamVCard = MakeAction("acSpamVCard", "Import Blacklist from a &vCard file...");
  acSpamText = MakeAction("acSpamText", "Import Blacklist from a &plain address list...");
  connect(acBlacklist, &QAction::triggered, this, [this] { MoveCurrent(false); });
  connect(acFriend, &QAction::triggered, this, [this] { MoveCurrent(true); });
  connect(acAdd, &QAction::triggered, this, [this] { AddAddress(); });
  connect(acImport, &QAction::triggered, this, [this] { ShowImportMenu(); });
  // Both vCard actions share one handler, which takes the target from the current page;
  // PageChanged shows only the action whose caption fits that page.
  connect(acFriendVCard, &QAction::triggered, this, [this] { ImportVCardFile(); });
  connect(acSpamVCard, &QAction::triggered, this, [this] { ImportVCardFile(); });
  connect(acSpamText, &QAction::triggered, this, [this] { ImportTextFile(); });

  pmImport_ = new QMenu(this);
  pmImport_->setObjectName("pmImport");
  pmImport_->addAction(acFriendVCard);
  pmImport_->addAction(acSpamVCard);
  pmImport_->addAction(acSpamText);

  Layout layout{"pcEmailList",
                {{"tsFriends", kPageNames[0]}, {"tsBlacklist", kPageNames[1]}},
                "cxgEmailList",
                {},
                "Email:",
                "edtEmail",
                256};
  TKXGridColumn email;
  email.field = "Email";
  email.caption = "Email";
  email.width = 220;
  TKXGridColumn name;
  name.field = "Name";
  name.caption = "Name";
  name.width = 160;
  layout.columns = {email, name, ButtonColumn("Blacklist", 110), ButtonColumn("Friends List", 110),
                    ButtonColumn("Remove", 70)};
  // These numbers are positions in the layout.columns list just above, with Email at 0 and Name at
  // 1. Reordering that list means changing them too, or the buttons would act for the wrong
  // column.
  colToBlacklist_ = 2;
  colToFriends_ = 3;
  colRemove_ = 4;
  // The list a row belongs to; hidden, it only carries the page's filter.
  const size_t friendIndex = friendField_.Index();
  TKXGridColumn friendColumn;
  friendColumn.field = "Friend";
  friendColumn.visible = false;
  friendColumn.inFieldChooser = false;
  // Gives "1" or "0", the same texts PageChanged passes to ShowRows for this column. The index is
  // captured by value because the lambda outlives this constructor.
  friendColumn.displayText = [friendIndex](const TKXRowView& row) {
    return row.AsBoolean(friendIndex) ? QStringLiteral("1") : QStringLiteral("0");
  };
  colFriend_ = 5;
  layout.columns.push_back(friendColumn);
  QHBoxLayout* inputRow = BuildLayout(layout);
  btnImport_ = new QPushButton(acImport->text() + QString::fromUtf8(" \u25BE"));
  btnImport_->setObjectName("btnImport");
  // Without this, Qt makes a push button in a dialog auto-default, and Enter could open the import
  // menu.
  btnImport_->setAutoDefault(false);
  connect(btnImport_, &QPushButton::clicked, acImport, &QAction::trigger);
  inputRow->addWidget(btnImport_);

  pmGrid_->addAction(acBlacklist);
  pmGrid_->addAction(acFriend);
  pmGrid_->addSeparator();
  pmGrid_->addAction(acDelete);
  Start();
}

TfrmPKDlgEmailList::Page TfrmPKDlgEmailList::CurrentPage() const {
  return pcLists_->currentIndex() == pgBlacklist ? pgBlacklist : pgFriends;
}

// Mapped to screen coordinates because QMenu::popup expects a global position.
QPoint TfrmPKDlgEmailList::GetImportMenuPoint() const {
  return btnImport_->mapToGlobal(btnImport_->rect().bottomLeft());
}

// The Friends page offers the move to the Blacklist and the vCard import; the Blacklist page
// offers the opposite move and both the vCard and the plain text import.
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
  // The button is joined to acImport only by its click, so the tool tip has to be copied on each
  // page change.
  btnImport_->setToolTip(acImport->toolTip());
  const TKXField* field = &friendField_;
  ShowRows(
      friends ? pgFriends : pgBlacklist,
      [field, friends](const TKXRowView& row) { return row.AsBoolean(*field) == friends; }, colFriend_,
      friends ? "1" : "0");
}

void TfrmPKDlgEmailList::MoveCurrent(bool toFriends) {
  ChangeCurrent([&] { friendField_.SetAsBoolean(toFriends); });
}

// The duplicate message names the opposite list: adding on the Friends page warns about the
// Blacklist. Only a missing '@' makes an address questionable here.
void TfrmPKDlgEmailList::AddAddress() {
  const bool friends = CurrentPage() == pgFriends;
  AddEntry({"Please enter a valid Email address.",
            "This Email address does not seem to be valid. Do you wish to proceed anyway?",
            std::string("This Email address already exists in the ") + kPageNames[friends ? pgBlacklist : pgFriends] +
                "."},
           [](const std::string& email) { return email.find('@') == std::string::npos; },
           [&] { friendField_.SetAsBoolean(friends); });
}

void TfrmPKDlgEmailList::SaveFile() { store_->SaveEmailList(); }

// popup() returns at once; the import starts later, when the chosen action is triggered.
void TfrmPKDlgEmailList::ShowImportMenu() { pmImport_->popup(GetImportMenuPoint()); }

// Appends to the list of the current page and leaves saving to the caller. Of five contacts, one
// without an address and one already listed, it reports 3 imported and 5 in total. An address
// given twice counts twice in the total but is imported once.
TfrmPKDlgEmailList::ImportCount TfrmPKDlgEmailList::ImportContacts(const std::vector<TKXVCardContact>& contacts) {
  ImportCount count;
  const bool friends = CurrentPage() == pgFriends;
  // Held through the whole loop, so the lookup, the append and the restored position all work on
  // the same state of the shared table.
  TKXLockGuard guard(store_->EmailListLock);
  if (!table_.Active()) return count;
  // Locate and Append move the table's current row, so it is remembered here and restored after
  // the loop.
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
      // Drops the half-filled row so that the next contact starts with a new one. A refused entry
      // is simply not counted as imported, and the loop goes on.
      table_.Cancel();
    }
  }
  if (current != kNoRow) table_.GotoRow(current);
  return count;
}

// Wraps each address as a contact with an empty name, so both kinds of import share the same
// trimming, duplicate check and counting.
TfrmPKDlgEmailList::ImportCount TfrmPKDlgEmailList::ImportAddresses(const std::vector<std::string>& addresses) {
  std::vector<TKXVCardContact> contacts;
  contacts.reserve(addresses.size());
  for (const std::string& address : addresses) contacts.push_back({address, {}});
  return ImportContacts(contacts);
}

void TfrmPKDlgEmailList::ImportVCardFile() {
  const bool friends = CurrentPage() == pgFriends;
  ImportFile(friends ? "Import Friends List from a vCard File" : "Import Blacklist from a vCard File",
             "vCard files (*.vcf *.vcard);;All files (*)", "%d of %d entries from vCard File imported successfully.",
             [this](const std::string& text) { return ImportContacts(kx::ParseVCards(text)); });
}

// The captions can name the Blacklist outright because PageChanged shows this action only there;
// the target itself still comes from the page, in ImportContacts.
void TfrmPKDlgEmailList::ImportTextFile() {
  ImportFile("Import Blacklist from an Address List", "Text files (*.txt);;All files (*)",
             "%d of %d entries from Address List imported successfully.",
             [this](const std::string& text) { return ImportAddresses(kx::ParseAddressLines(text)); });
}

// An empty file name means the user cancelled, and nothing happens. A failure to read or parse
// shows the error and returns before the save and the closing message.
void TfrmPKDlgEmailList::ImportFile(const char* caption, const char* filter, const char* done,
                                    const std::function<ImportCount(const std::string&)>& import) {
  const std::string file = TKXFileDialog::GetOpenFileName(caption, "", filter, this);
  if (file.empty()) return;
  ImportCount count;
  {
    // The braces limit the hourglass to reading and importing, so it is gone before the list is
    // saved and the result is shown.
    TKXBusyCursor busy;
    try {
      const std::string text = kx::ReadWholeFile(file);
      // The grid's focused row is kept separately from the table's current row, which
      // ImportContacts restores itself.
      const TKXRowId focused = grid_->FocusedRowId();
      count = import(text);
      if (focused != kNoRow) grid_->SetFocusedRowId(focused, false);
    } catch (const std::exception& e) {
      ShowErrorMessage(ExceptionLine(e));
      return;
    }
  }
  // One save covers the whole import, and none is made when every entry was skipped or refused.
  if (count.imported > 0) SaveList();
  ShowInfoMessage(Format2(done, count.imported, count.total));
}

// The comparison with colToFriends_ doubles as the direction: column 3 moves to Friends, column 2
// to the Blacklist. Clicks in other columns do nothing here.
void TfrmPKDlgEmailList::ButtonClicked(int column) {
  if (column == colRemove_) DeleteCurrent();
  else if (column == colToBlacklist_ || column == colToFriends_) MoveCurrent(column == colToFriends_);
}

namespace {

// Registers the opener under its name during static initialization; the dialog itself is built on
// each call, runs modally and is destroyed when exec() returns.
TKXWindowRegistration registration("emaillist", [] {
  TfrmPKDlgEmailList dialog(QApplication::activeWindow());
  dialog.exec();
});

}  // namespace
