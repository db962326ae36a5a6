/*
 * Sorts sender domains into three lists that are really one table: a row's State number decides
 * which page shows it. The constructor describes tabs, columns and menu to the sender list base
 * and then starts it; a page change swaps the row filter and hides the move that leads to the page
 * itself. Moving or adding therefore only has to set State, inside the base's ChangeCurrent or
 * AddEntry, and SaveFile gives the base the store's writer for this table.
 */
#include "ui/KXPKDlgDomainList.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QTabWidget>

#include "data/KXPKDataAntiSpam.h"
#include "ui/KXPKWindowRegistry.h"

namespace {

const char* const kPageNames[] = {"Friends List", "Blacklist", "Neutralized List"};
const char* const kMoveCaptions[] = {"Friends List", "Blacklist", "Neutralized"};

// A domain that the user probably mistyped: an address, no dot, or a dot at either end.
bool QuestionableDomain(std::string_view domain) {
  // The order of the tests matters: an empty string has no dot, so the second test settles it
  // before front() and back(), which must not be called on empty text. "localhost" and ".com" are
  // questionable, "a.b" is not.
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
    : TfrmPKDlgSenderList(parent, store, &TdmAntiSpam::cdsDomainList, &TdmAntiSpam::DomainListLock, "Domain"),
      stateField_(table_.FieldByName("State")) {
  setObjectName("frmPKDlgDomainList");
  setWindowTitle("Domain List");
  resize(500, 420);

  acFriend = MakeAction("acFriend", "Move to &Friends List");
  acBlacklist = MakeAction("acBlacklist", "Move to &Blacklist");
  acNeutralize = MakeAction("acNeutralize", "Move to &Neutralized List");
  acDelete = MakeAction("acDelete", "&Remove from current list");
  acAdd = MakeAction("acAdd", "&Add");
  acClose = MakeAction("acClose", "&Close");
  connect(acFriend, &QAction::triggered, this, [this] { MoveCurrent(pgFriends); });
  connect(acBlacklist, &QAction::triggered, this, [this] { MoveCurrent(pgBlacklist); });
  connect(acNeutralize, &QAction::triggered, this, [this] { MoveCurrent(pgNeutralized); });
  connect(acAdd, &QAction::triggered, this, [this] { AddDomain(); });

  Layout layout{"pcDomainList",
                {{"tsFriends", kPageNames[0]}, {"tsBlacklist", kPageNames[1]}, {"tsNeutralized", kPageNames[2]}},
                "cxgDomainList",
                {},
                "Domain:",
                "edtDomain",
                100};
  TKXGridColumn domain;
  domain.field = "Domain";
  domain.caption = "Domain";
  domain.width = 240;
  layout.columns.push_back(domain);
  // Domain is column 0, so the move buttons get 1, 2 and 3 in page order, Remove gets 4 and State
  // 5. PageChanged and ButtonClicked go by these stored indexes.
  for (int i = 0; i < 3; ++i) {
    colMove_[i] = static_cast<int>(layout.columns.size());
    layout.columns.push_back(ButtonColumn(kMoveCaptions[i], 90));
  }
  colRemove_ = static_cast<int>(layout.columns.size());
  layout.columns.push_back(ButtonColumn("Remove", 70));
  // The row's list; hidden, it only carries the page's filter.
  const size_t stateIndex = stateField_.Index();
  TKXGridColumn state;
  state.field = "State";
  state.visible = false;
  state.inFieldChooser = false;
  // Must give the same text as the QString::number(state) that PageChanged passes to ShowRows. The
  // index is captured by value because the lambda outlives this constructor.
  state.displayText = [stateIndex](const TKXRowView& row) { return QString::number(row.AsInteger(stateIndex)); };
  colState_ = static_cast<int>(layout.columns.size());
  layout.columns.push_back(state);
  BuildLayout(layout);

  pmGrid_->addAction(acFriend);
  pmGrid_->addAction(acBlacklist);
  pmGrid_->addAction(acNeutralize);
  pmGrid_->addSeparator();
  pmGrid_->addAction(acDelete);
  Start();
}

// An index other than 1 or 2 counts as Friends, including the -1 that a tab widget without a
// current tab reports.
TfrmPKDlgDomainList::Page TfrmPKDlgDomainList::CurrentPage() const {
  const int index = pcLists_->currentIndex();
  return index == pgBlacklist ? pgBlacklist : index == pgNeutralized ? pgNeutralized : pgFriends;
}

// Example: index 1 filters on State 3 and hides acBlacklist and the second move column, leaving
// the moves to Friends and Neutralized.
void TfrmPKDlgDomainList::PageChanged(int index) {
  const Page page = index == pgBlacklist ? pgBlacklist : index == pgNeutralized ? pgNeutralized : pgFriends;
  acFriend->setVisible(page != pgFriends);
  acBlacklist->setVisible(page != pgBlacklist);
  acNeutralize->setVisible(page != pgNeutralized);
  for (int i = 0; i < 3; ++i) grid_->SetColumnVisible(colMove_[i], i != page);
  const TKXField* field = &stateField_;
  const int64_t state = PageState(page);
  ShowRows(
      page, [field, state](const TKXRowView& row) { return row.AsInteger(*field) == state; }, colState_,
      QString::number(state));
}

void TfrmPKDlgDomainList::MoveCurrent(Page target) {
  ChangeCurrent([&] { stateField_.SetAsInteger(PageState(target)); });
}

// The page is read once, so the message and the State written agree. On the Blacklist the message
// names "Friends List or Neutralized List"; a page is 0 to 2, so two names always remain.
void TfrmPKDlgDomainList::AddDomain() {
  const Page page = CurrentPage();
  // The other two lists, in page order.
  std::vector<const char*> others;
  for (int i = 0; i < 3; ++i)
    if (i != page) others.push_back(kPageNames[i]);
  AddEntry({"Please enter a valid Domain.", "This Domain does not seem to be valid. Do you wish to proceed anyway?",
            std::string("This Domain already exists in the ") + others[0] + " or " + others[1] + "."},
           QuestionableDomain, [&] { stateField_.SetAsInteger(PageState(page)); });
}

void TfrmPKDlgDomainList::SaveFile() { store_->SaveDomainList(); }

void TfrmPKDlgDomainList::ButtonClicked(int column) {
  if (column == colRemove_) {
    DeleteCurrent();
    return;
  }
  for (int i = 0; i < 3; ++i)
    if (column == colMove_[i]) MoveCurrent(static_cast<Page>(i));
}

namespace {

TKXWindowRegistration registration("domainlist", [] {
  TfrmPKDlgDomainList dialog(QApplication::activeWindow());
  dialog.exec();
});

}  // namespace
