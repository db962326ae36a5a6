// The "Email List" dialog driven through its widgets on a data folder of its own: adding,
// moving and removing addresses, the vCard and plain-list imports and what the engine's
// look-ups answer afterwards.

#include "ui/KXPKDlgEmailList.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTreeView>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "data/KXPKDataAntiSpam.h"
#include "fixtures/KXTestSupport.h"
#include "fixtures/KXTestWidgetsApp.h"
#include "platform/desktop/KXDesktop.h"
#include "platform/desktop/KXFileDialog.h"
#include "platform/desktop/KXMessageBox.h"
#include "ui/KXDataGrid.h"
#include "ui/SenderListUiTestSupport.h"

namespace {

// Registered during static initialisation, since an environment has to be known before the tests
// are run; GoogleTest deletes it.
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new kxtest::WidgetsApplicationEnvironment("KXPKDlgEmailListUiTest"));

// Adds to the shared sender-list fixture what only the address dialog needs: finding a row by its
// address, driving the import menu and writing files to import.
class EmailListUi : public kxuitest::SenderListUiTest<TfrmPKDlgEmailList> {
 protected:
  EmailListUi() : SenderListUiTest("letterbell-emaillist", "cxgEmailList", "pcEmailList", "edtEmail") {}
  // Leaves one address on each page: the last argument of SetEmail puts it on the friends list
  // when true and on the blacklist when false.
  void SetUp() override {
    SenderListUiTest::SetUp();
    store->SetEmail("friend@example.org", "Friend", true);
    store->SetEmail("spammer@junk.test", "", false);
  }

  // Gives the position on the page now shown, or -1 when the address is not there. The comparison
  // is exact, so the address must be written as it is stored, and the page must be switched before
  // asking.
  int Row(const std::string& email) {
    const auto shown = Shown();
    for (size_t i = 0; i < shown.size(); ++i)
      if (shown[i] == email) return static_cast<int>(i);
    return -1;
  }
  // Asks the engine's look-up rather than the grid, so the answer does not depend on the page
  // shown. The return value is ignored; an address that is not listed is expected to leave esNone.
  uint8_t State(const std::string& email) {
    uint8_t state = esNone;
    store->LookupEmail(email, state);
    return state;
  }
  // Chooses an import from the Import button's menu.
  void Import(const char* actionName, const std::string& file) {
    // The file name is queued before the menu is touched, because the import asks for it while the
    // click on the action is being handled. An empty name stands for a cancelled dialog.
    TKXFileDialog::QueueAnswer(file);
    QTest::mouseClick(Child<QPushButton>("btnImport"), Qt::LeftButton);
    QMenu* menu = Child<QMenu>("pmImport");
    // A failed assertion here ends only this helper, not the calling test, which then fails at its
    // own checks as well.
    ASSERT_TRUE(menu->isVisible());
    QAction* action = Child<QAction>(actionName);
    // The action must be visible before the click, since a hidden action has no area in the menu
    // to aim at.
    ASSERT_TRUE(action->isVisible());
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
    // Lets events that are still waiting run before the caller checks the outcome.
    QApplication::processEvents();
  }
  std::string WriteFile(const std::string& name, const std::string& text) {
    const std::string path = dir.Path() + "/" + name;
    // Binary mode keeps line ends and leading bytes exactly as given. The stream is a temporary,
    // so the file is flushed and closed by the end of this statement, before any import reads it.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
};

TEST_F(EmailListUi, PagesShowTheirListWithTheirActions) {
  Open();
  EXPECT_EQ(dialog->windowTitle(), "Email List");
  EXPECT_EQ(Shown(), std::vector<std::string>{"friend@example.org"});
  EXPECT_TRUE(dialog->acBlacklist->isVisible());
  EXPECT_FALSE(dialog->acFriend->isVisible());
  // One import action serves both pages, so its hint has to change with the page.
  EXPECT_EQ(dialog->acImport->toolTip(), "Import Friends List addresses");
  ShowPage(1);
  EXPECT_EQ(Shown(), std::vector<std::string>{"spammer@junk.test"});
  EXPECT_FALSE(dialog->acBlacklist->isVisible());
  EXPECT_TRUE(dialog->acFriend->isVisible());
  EXPECT_EQ(dialog->acImport->toolTip(), "Import Blacklist addresses");
  // The shared grid moved along to the page shown.
  EXPECT_TRUE(Child<QWidget>("tsBlacklist")->isAncestorOf(Grid()));
}

TEST_F(EmailListUi, AddChecksTheAddressAndTheOtherList) {
  // "boxes" lists the exact messages expected, in order, and "adds" says whether the table grows
  // by one. "  postmaster " answered with Yes is stored as "postmaster" and adds a row; "nobody"
  // answered with No adds none.
  struct Case {
    int page;
    QString typed;
    std::vector<TKXModalResult> answers;
    std::vector<std::string> boxes;
    std::string stored;  // the address that must now be listed ("" none)
    uint8_t state;
    bool adds;
  } cases[] = {
      {0, "   ", {}, {"Please enter a valid Email address."}, "", esNone, false},
      {0, "nobody", {TKXModalResult::mrNo},
       {"This Email address does not seem to be valid. Do you wish to proceed anyway?"}, "", esNone, false},
      {0, "  postmaster ", {TKXModalResult::mrYes},
       {"This Email address does not seem to be valid. Do you wish to proceed anyway?"}, "postmaster", esFriend, true},
      {0, " new@example.org ", {}, {}, "new@example.org", esFriend, true},
      // Already on the list shown, in other letters: nothing changes, nothing is said.
      {0, "FRIEND@Example.org", {}, {}, "friend@example.org", esFriend, false},
      // On the other list: refused, named, and left where it is.
      {0, "Spammer@junk.test", {}, {"This Email address already exists in the Blacklist."}, "spammer@junk.test",
       esBlacklisted, false},
      {1, "friend@example.org", {}, {"This Email address already exists in the Friends List."}, "friend@example.org",
       esFriend, false},
      {1, "bad@junk.test", {}, {}, "bad@junk.test", esBlacklisted, true},
  };
  Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed.toStdString());
    ShowPage(c.page);
    // Counted anew for each case, because the rows added by earlier cases stay in the table.
    const size_t rows = store->cdsEmailList.RowCount();
    TKXMessageBox::ClearShown();
    for (TKXModalResult answer : c.answers) TKXMessageBox::QueueAnswer(answer);
    Add(c.typed);
    EXPECT_EQ(Texts(), c.boxes);
    // Cases that must store nothing leave this address empty and are judged by the row count and
    // the messages.
    if (!c.stored.empty()) {
      EXPECT_EQ(State(c.stored), c.state);
    }
    EXPECT_EQ(store->cdsEmailList.RowCount(), rows + (c.adds ? 1 : 0));
    // The edit keeps the text, selected, with the focus.
    QLineEdit* edit = Child<QLineEdit>("edtEmail");
    // Compared with the text as typed: the outer blanks are dropped from the stored address, not
    // from the edit.
    EXPECT_EQ(edit->text(), c.typed);
    EXPECT_TRUE(edit->hasSelectedText() || c.typed.isEmpty());
  }
  EXPECT_EQ(store->cdsEmailList.RowCount(), 5u);  // two of the fixture, three added
  // Deleted before the store it works on. Its filter must be gone from the table afterwards.
  delete dialog;
  dialog = nullptr;
  EXPECT_FALSE(store->cdsEmailList.Filtered());
  // The file holds what the dialog added.
  store.reset();
  TdmAntiSpam again(dir.Path());
  uint8_t state = esNone;
  EXPECT_TRUE(again.LookupEmail("new@example.org", state));
  EXPECT_EQ(state, esFriend);
  // Asked in other letters than were typed, so the reloaded look-up has to ignore case too.
  EXPECT_TRUE(again.LookupEmail("BAD@junk.test", state));
  EXPECT_EQ(state, esBlacklisted);
}

TEST_F(EmailListUi, RowButtonsMenuAndDelMoveAndRemove) {
  // Added before the dialog opens, so the friends page still has a row for the Delete key once the
  // first address has moved away.
  store->SetEmail("second@example.org", "", true);
  Open();
  // Column 2 leads to the blacklist and column 3 to the friends list, which is why the blacklist
  // page below clicks moveColumn + 1. Column 4 removes on both pages.
  const int moveColumn = 2, removeColumn = 4;
  ClickCell(Row("friend@example.org"), moveColumn);
  EXPECT_EQ(State("friend@example.org"), esBlacklisted);
  EXPECT_EQ(Shown(), std::vector<std::string>{"second@example.org"});
  // Delete key on the grid removes without a question.
  Grid()->SetFocusedRowId(Grid()->DisplayRowIds().front());
  // The key is sent to the view, with the row to delete already focused.
  Grid()->View()->setFocus();
  QTest::keyClick(Grid()->View(), Qt::Key_Delete);
  EXPECT_EQ(State("second@example.org"), esNone);
  EXPECT_TRUE(Shown().empty());
  QTest::keyClick(Grid()->View(), Qt::Key_Delete);  // an empty list: nothing happens
  EXPECT_TRUE(TKXMessageBox::Shown().empty());

  ShowPage(1);
  EXPECT_EQ(Shown(), (std::vector<std::string>{"friend@example.org", "spammer@junk.test"}));
  ClickCell(Row("friend@example.org"), moveColumn + 1);  // "Friends List" on this page
  EXPECT_EQ(State("friend@example.org"), esFriend);
  ClickCell(Row("spammer@junk.test"), removeColumn);
  EXPECT_EQ(State("spammer@junk.test"), esNone);
  EXPECT_TRUE(TKXMessageBox::Shown().empty());

  // The file follows each change.
  delete dialog;
  dialog = nullptr;
  store.reset();
  TdmAntiSpam again(dir.Path());
  EXPECT_EQ(again.cdsEmailList.RowCount(), 1u);
}

TEST_F(EmailListUi, ContextMenuOnARowOnly) {
  store->SetEmail("second@example.org", "", true);
  Open();
  QTreeView* view = Grid()->View();
  QMenu* menu = Child<QMenu>("pmGrid");
  // A click made by QTest does not bring a context menu event with it, so the event is sent
  // separately. It needs the same point twice: relative to the viewport and in screen coordinates.
  auto rightClick = [&](QPoint at) {
    QTest::mouseClick(view->viewport(), Qt::RightButton, {}, at);
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, view->viewport()->mapToGlobal(at));
    QApplication::sendEvent(view->viewport(), &event);
    QApplication::processEvents();
  };
  // Below the last row: nothing opens.
  rightClick(QPoint(10, view->viewport()->height() - 5));
  EXPECT_FALSE(menu->isVisible());
  // The point is taken from the row's own rectangle, so it does not depend on row height or order.
  rightClick(view->visualRect(view->model()->index(Row("second@example.org"), 0)).center());
  // Must hold before the click below, which takes its target from the open menu's layout.
  ASSERT_TRUE(menu->isVisible());
  EXPECT_TRUE(dialog->acBlacklist->isVisible());
  EXPECT_FALSE(dialog->acFriend->isVisible());
  QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(dialog->acBlacklist).center());
  EXPECT_EQ(State("second@example.org"), esBlacklisted);
  // The other address on the page stays a friend, so the action applied to the row under the
  // pointer only.
  EXPECT_EQ(State("friend@example.org"), esFriend);
}

TEST_F(EmailListUi, EscClosesAndTakesTheFilterAway) {
  Open();
  // While the dialog is open, the store's own table is filtered to the page shown. Other users of
  // that table would see just those rows, hence the check after the dialog is gone.
  EXPECT_TRUE(store->cdsEmailList.Filtered());
  QTest::keyClick(dialog, Qt::Key_Escape);
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(dialog->result(), QDialog::Rejected);
  delete dialog;
  dialog = nullptr;
  EXPECT_FALSE(store->cdsEmailList.Filtered());
  EXPECT_EQ(State("spammer@junk.test"), esBlacklisted);
}

// Five cards, one per outcome. Ann's preferred address is folded: dropping the line break and the
// one blank after it joins "ann@exa" and "mple.org". The second card has no address, the third
// repeats a friend in other letters, the fourth is blacklisted. For Bob, PREF=1 wins over PREF=2,
// and the blanks around the address must go.
const char kCards[] =
    "BEGIN:VCARD\r\n"
    "VERSION:2.1\r\n"
    "FN:Ann Example\r\n"
    "EMAIL;INTERNET:ann.old@example.org\r\n"
    "EMAIL;INTERNET;PREF:ann@exa\r\n"
    " mple.org\r\n"
    "END:VCARD\r\n"
    "BEGIN:VCARD\r\n"
    "VERSION:3.0\r\n"
    "FN:No Address\r\n"
    "TEL:123\r\n"
    "END:VCARD\r\n"
    "BEGIN:VCARD\r\n"
    "VERSION:4.0\r\n"
    "FN:Known Friend\r\n"
    "EMAIL:Friend@Example.org\r\n"
    "END:VCARD\r\n"
    "BEGIN:VCARD\r\n"
    "VERSION:3.0\r\n"
    "FN:Listed Spammer\r\n"
    "EMAIL;TYPE=INTERNET:spammer@junk.test\r\n"
    "END:VCARD\r\n"
    "BEGIN:VCARD\r\n"
    "VERSION:4.0\r\n"
    "FN:Bob\r\n"
    "EMAIL;PREF=2:bob.work@example.org\r\n"
    "EMAIL;PREF=1: bob@example.org \r\n"
    "END:VCARD\r\n";

TEST_F(EmailListUi, VCardImportCountsAndSkipsKnownAddresses) {
  const std::string file = WriteFile("contacts.vcf", kCards);
  Open();
  Import("acFriendVCard", file);
  ASSERT_EQ(TKXFileDialog::Asked().size(), 1u);
  // The import must ask for a file to open, not one to save.
  EXPECT_FALSE(TKXFileDialog::Asked()[0].Save);
  // All five cards count as entries; only Ann and Bob are new.
  EXPECT_EQ(Texts(), std::vector<std::string>{"2 of 5 entries from vCard File imported successfully."});
  EXPECT_EQ(State("ann@example.org"), esFriend);
  // One address is taken per card, so the address without the preference mark stays unlisted.
  EXPECT_EQ(State("ann.old@example.org"), esNone);
  EXPECT_EQ(State("bob@example.org"), esFriend);
  // An import into the friends list does not move an address that is already on the blacklist.
  EXPECT_EQ(State("spammer@junk.test"), esBlacklisted);
  // Locate makes Bob's row the current one, which is the row FieldByName reads next.
  ASSERT_TRUE(store->cdsEmailList.Locate("Email", TKXValue("bob@example.org")));
  EXPECT_EQ(store->cdsEmailList.FieldByName("Name").AsString(), "Bob");
  EXPECT_EQ(Row("ann@example.org") >= 0, true);

  // Into the blacklist: everything is known by now.
  ShowPage(1);
  TKXMessageBox::ClearShown();
  Import("acSpamVCard", file);
  // Four of the addresses are now on one list or the other, and the card without an address never
  // counts as imported.
  EXPECT_EQ(Texts(), std::vector<std::string>{"0 of 5 entries from vCard File imported successfully."});

  // A cancelled file dialog imports nothing and says nothing.
  TKXMessageBox::ClearShown();
  Import("acSpamVCard", "");
  EXPECT_TRUE(Texts().empty());

  delete dialog;
  dialog = nullptr;
  store.reset();
  TdmAntiSpam again(dir.Path());
  uint8_t state = esNone;
  EXPECT_TRUE(again.LookupEmail("ann@example.org", state));
}

TEST_F(EmailListUi, PlainListImportFillsTheBlacklist) {
  const std::string file =
      WriteFile("blocked.txt", "\xEF\xBB\xBF  one@junk.test \r\n\r\ntwo@junk.test\nfriend@example.org\nSPAMMER@junk.test\n");
  Open();
  ShowPage(1);
  // On the blacklist page the friends import is not offered.
  EXPECT_FALSE(dialog->acFriendVCard->isVisible());
  Import("acSpamText", file);
  EXPECT_EQ(Texts(), std::vector<std::string>{"2 of 4 entries from Address List imported successfully."});
  EXPECT_EQ(State("one@junk.test"), esBlacklisted);
  EXPECT_EQ(State("two@junk.test"), esBlacklisted);
  // A friend named in the imported list stays a friend.
  EXPECT_EQ(State("friend@example.org"), esFriend);
  ASSERT_TRUE(store->cdsEmailList.Locate("Email", TKXValue("one@junk.test")));

  // An unreadable file is reported.
  TKXMessageBox::ClearShown();
  // No such file was written to the data folder, so opening it has to fail.
  Import("acSpamText", dir.Path() + "/missing.txt");
  ASSERT_EQ(TKXMessageBox::Shown().size(), 1u);
  EXPECT_EQ(TKXMessageBox::Shown()[0].Icon, TKXMsgIcon::Error);
}

TEST_F(EmailListUi, FailedSaveIsReportedAndAddingAgainMakesNoSecondRow) {
  Open();
  // The list file cannot be replaced while a folder stands in its place.
  const std::string file = dir.Path() + "/EmailList.xml";
  // Succeeds only if the file exists, that is, if the addresses from set-up were saved.
  ASSERT_EQ(std::remove(file.c_str()), 0);
  ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
  Add("kept@example.org");
  ASSERT_EQ(TKXMessageBox::Shown().size(), 1u);
  EXPECT_EQ(TKXMessageBox::Shown()[0].Icon, TKXMsgIcon::Error);
  // The address counts as listed even though it could not be written.
  EXPECT_EQ(State("kept@example.org"), esFriend);
  const size_t rows = store->cdsEmailList.RowCount();
  TKXMessageBox::ClearShown();
  // The address is already in the table, so this must neither add a row nor show a box.
  Add("kept@example.org");
  EXPECT_TRUE(TKXMessageBox::Shown().empty());
  EXPECT_EQ(store->cdsEmailList.RowCount(), rows);
  // Works because the folder is empty.
  rmdir(file.c_str());
  delete dialog;
  dialog = nullptr;
}

}  // namespace
