// The "Domain List" dialog driven through its widgets on a data folder of its own.

#include "ui/KXPKDlgDomainList.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTreeView>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "data/KXPKDataAntiSpam.h"
#include "fixtures/KXTestSupport.h"
#include "fixtures/KXTestWidgetsApp.h"
#include "platform/desktop/KXDesktop.h"
#include "platform/desktop/KXMessageBox.h"
#include "ui/KXDataGrid.h"
#include "ui/SenderListUiTestSupport.h"

namespace {

// The initialiser runs before main, so the environment is registered before any test starts;
// GoogleTest owns the pointer afterwards and must be the one to delete it.
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new kxtest::WidgetsApplicationEnvironment("KXPKDlgDomainListUiTest"));

// The doubtful entries in the add test all expect this same text, so a change of the dialog's
// wording has to be made here too.
const char kQuestion[] = "This Domain does not seem to be valid. Do you wish to proceed anyway?";

// The store, the dialog, the data folder and the helpers that click and type come from
// SenderListUiTest. Tests that check the saved file first delete the dialog and reset the store,
// then load a second TdmAntiSpam from the same folder, so what it answers can only come from disk.
class DomainListUi : public kxuitest::SenderListUiTest<TfrmPKDlgDomainList> {
 protected:
  // Tests look up "pcDomainList" and "edtDomain" again with findChild, so these strings must stay
  // equal to the widgets' object names.
  DomainListUi() : SenderListUiTest("letterbell-domainlist", "cxgDomainList", "pcDomainList", "edtDomain") {}
  void SetUp() override {
    SenderListUiTest::SetUp();
    // Start from three known rows only.
    store->cdsDomainList.EmptyDataSet();
    uint8_t state = dsFriend;
    store->SetDomainState("friend.test", state);
    state = dsBlacklisted;
    store->SetDomainState("junk.test", state);
    ASSERT_TRUE(store->cdsDomainList.Locate("Domain", TKXValue("junk.test")));
    // The neutral row is posted straight into the table instead of going through SetDomainState.
    // After it, each of the three pages has exactly one row.
    store->cdsDomainList.Append();
    store->cdsDomainList.FieldByName("Domain").SetAsString("webmail.test");
    store->cdsDomainList.FieldByName("State").SetAsInteger(dsNeutral);
    store->cdsDomainList.Post();
  }
  // Reads the state from the table itself, with dsNone standing for "no such row". It must also
  // find rows the current page hides: after friend.test leaves page 0, the tests still expect
  // dsBlacklisted from here.
  int State(const std::string& domain) {
    const TKXRowId id = store->cdsDomainList.Lookup("Domain", TKXValue(domain), {true});
    return id == kNoRow ? dsNone : static_cast<int>(store->cdsDomainList.Row(id).AsInteger("State"));
  }
};

TEST_F(DomainListUi, PagesInOrderWithTheirMoveActions) {
  Open();
  EXPECT_EQ(dialog->windowTitle(), "Domain List");
  auto* pages = dialog->findChild<QTabWidget*>("pcDomainList");
  ASSERT_EQ(pages->count(), 3);
  EXPECT_EQ(pages->tabText(0), "Friends List");
  EXPECT_EQ(pages->tabText(1), "Blacklist");
  EXPECT_EQ(pages->tabText(2), "Neutralized List");
  const struct {
    int page;
    std::string shown;
    bool friendAction, blacklistAction, neutralAction;
  } cases[] = {
      {0, "friend.test", false, true, true},
      {1, "junk.test", true, false, true},
      {2, "webmail.test", true, true, false},
  };
  // Pages and button columns count in the same order: friends 0, blacklist 1, neutralized 2, with
  // the buttons starting at column 1. On page 1, columns 1 and 3 are therefore visible and column
  // 2, which would lead to the page itself, is hidden.
  for (const auto& c : cases) {
    ShowPage(c.page);
    EXPECT_EQ(Shown(), std::vector<std::string>{c.shown});
    EXPECT_EQ(dialog->acFriend->isVisible(), c.friendAction);
    EXPECT_EQ(dialog->acBlacklist->isVisible(), c.blacklistAction);
    EXPECT_EQ(dialog->acNeutralize->isVisible(), c.neutralAction);
    // Each row shows the two buttons that lead to the other lists.
    for (int target = 0; target < 3; ++target) EXPECT_EQ(Grid()->ColumnVisible(1 + target), target != c.page);
  }
}

TEST_F(DomainListUi, AddAsksAboutDoubtfulDomainsAndNamesTheOtherLists) {
  // The cases share one dialog and one store, so their order matters: "localhost" is first refused
  // with No and must leave no row, then accepted with Yes. The domain column holds the stored
  // form, without outer blanks, while the typed column keeps them.
  const struct {
    int page;
    QString typed;
    std::vector<TKXModalResult> answers;
    std::vector<std::string> boxes;
    std::string domain;
    int state;
  } cases[] = {
      {0, "  ", {}, {"Please enter a valid Domain."}, "", dsNone},
      {0, "localhost", {TKXModalResult::mrNo}, {kQuestion}, "localhost", dsNone},
      {0, " localhost ", {TKXModalResult::mrYes}, {kQuestion}, "localhost", dsFriend},
      {1, ".lead.test", {TKXModalResult::mrYes}, {kQuestion}, ".lead.test", dsBlacklisted},
      {1, "trail.test. ", {TKXModalResult::mrYes}, {kQuestion}, "trail.test.", dsBlacklisted},
      {2, "user@mail.test", {TKXModalResult::mrYes}, {kQuestion}, "user@mail.test", dsNeutral},
      {0, " good.test ", {}, {}, "good.test", dsFriend},
      {0, "FRIEND.test", {}, {}, "friend.test", dsFriend},
      {0, "junk.test", {}, {"This Domain already exists in the Blacklist or Neutralized List."}, "junk.test",
       dsBlacklisted},
      {1, "friend.test", {}, {"This Domain already exists in the Friends List or Neutralized List."}, "friend.test",
       dsFriend},
      {2, "Junk.Test", {}, {"This Domain already exists in the Friends List or Blacklist."}, "junk.test",
       dsBlacklisted},
  };
  Open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed.toStdString());
    ShowPage(c.page);
    TKXMessageBox::ClearShown();
    // Answers are queued before the add, because the question is asked and answered while Add is
    // still running.
    for (TKXModalResult answer : c.answers) TKXMessageBox::QueueAnswer(answer);
    Add(c.typed);
    EXPECT_EQ(Texts(), c.boxes);
    // The blank entry has no domain to look up, so only its message is checked.
    if (!c.domain.empty()) {
      EXPECT_EQ(State(c.domain), c.state);
    }
    auto* edit = dialog->findChild<QLineEdit*>("edtDomain");
    EXPECT_EQ(edit->text(), c.typed);
  }
  EXPECT_EQ(store->cdsDomainList.RowCount(), 3u + 5u);
  // The dialog has to go first: the table must be unfiltered once it is gone, and the store it
  // works on is destroyed just below.
  delete dialog;
  dialog = nullptr;
  EXPECT_FALSE(store->cdsDomainList.Filtered());
  store.reset();
  TdmAntiSpam again(dir.Path());
  uint8_t state = dsNone;
  EXPECT_TRUE(again.LookupDomain("GOOD.test", state));
  EXPECT_EQ(state, dsFriend);
  // A false result does not mean the domain is unknown. For a neutral domain the call returns
  // false yet still sets the state, which held dsFriend from the call before.
  EXPECT_FALSE(again.LookupDomain("user@mail.test", state));
  EXPECT_EQ(state, dsNeutral);
}

TEST_F(DomainListUi, RowButtonsMoveAndRemoveAndLookupsFollow) {
  Open();
  // Cell arguments are row, then column; columns 1 to 3 lead to friends, blacklist and
  // neutralized, and column 4 removes.
  ClickCell(0, 1 + 1);  // friend.test to the blacklist
  EXPECT_EQ(State("friend.test"), dsBlacklisted);
  EXPECT_TRUE(Shown().empty());
  ShowPage(1);
  EXPECT_EQ(Shown(), (std::vector<std::string>{"friend.test", "junk.test"}));
  ClickCell(1, 1 + 2);  // junk.test neutralized
  EXPECT_EQ(State("junk.test"), dsNeutral);
  uint8_t state = dsNone;
  EXPECT_FALSE(store->LookupDomain("junk.test", state));
  // Row 0 is still friend.test, because only the row below it has left this page.
  ClickCell(0, 1 + 0);  // friend.test back to the friends
  EXPECT_TRUE(store->LookupDomain("friend.test", state));
  EXPECT_EQ(state, dsFriend);
  ShowPage(2);
  // An assertion rather than an expectation, since the next click picks webmail.test by its
  // position alone.
  ASSERT_EQ(Shown(), (std::vector<std::string>{"junk.test", "webmail.test"}));
  ClickCell(1, 4);  // remove webmail.test
  EXPECT_EQ(State("webmail.test"), dsNone);
  // The key press goes to the grid's view and acts on the focused row, so both are set before
  // Delete is sent.
  Grid()->View()->setFocus();
  Grid()->SetFocusedRowId(Grid()->DisplayRowIds().front());
  QTest::keyClick(Grid()->View(), Qt::Key_Delete);
  EXPECT_TRUE(Shown().empty());
  QTest::keyClick(Grid()->View(), Qt::Key_Delete);
  // The boxes are not cleared anywhere in this test, so this covers the moves, the removals and
  // the Delete on an empty list alike.
  EXPECT_TRUE(TKXMessageBox::Shown().empty());
  QTest::keyClick(dialog, Qt::Key_Escape);
  EXPECT_EQ(dialog->result(), QDialog::Rejected);
  delete dialog;
  dialog = nullptr;
  store.reset();
  TdmAntiSpam again(dir.Path());
  // Only friend.test is left: webmail.test went by its button and junk.test by the key. Closing
  // with Esc did not undo either change.
  EXPECT_EQ(again.cdsDomainList.RowCount(), 1u);
}

TEST_F(DomainListUi, FailedSaveIsReportedAndAddingAgainMakesNoSecondRow) {
  Open();
  // The list file cannot be replaced while a folder stands in its place.
  const std::string file = dir.Path() + "/DomainList.xml";
  // The removal must succeed, which also shows that the store had already written its file during
  // set-up.
  ASSERT_EQ(std::remove(file.c_str()), 0);
  ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
  Add("kept.test");
  ASSERT_EQ(TKXMessageBox::Shown().size(), 1u);
  EXPECT_EQ(TKXMessageBox::Shown()[0].Icon, TKXMsgIcon::Error);
  // The row stays in memory although the save failed.
  EXPECT_EQ(State("kept.test"), dsFriend);
  const size_t rows = store->cdsDomainList.RowCount();
  TKXMessageBox::ClearShown();
  // Other letters on purpose: the domain must be recognised as already listed, with no box and no
  // second row.
  Add("KEPT.test");
  EXPECT_TRUE(TKXMessageBox::Shown().empty());
  EXPECT_EQ(store->cdsDomainList.RowCount(), rows);
  // The folder is empty, so rmdir can take it away before the fixture is torn down.
  rmdir(file.c_str());
}

}  // namespace
