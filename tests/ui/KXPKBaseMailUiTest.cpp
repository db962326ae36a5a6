// The main window offscreen: which actions are enabled in which state of the engine, the
// look of the verdict cells, corrections made in the grid, the domain actions, the account
// menus, the Time Bank, the status bar, hiding and closing, and the start-up steps.

#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QStatusBar>
#include <QTabWidget>
#include <QTreeView>

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "data/KXPKDataAntiSpam.h"
#include "data/KXPKMessage.h"
#include "data/KXPKSync.h"
#include "platform/desktop/KXTrayIcon.h"
#include "ui/MainWindowTestSupport.h"

using namespace kxuitest;

namespace {

// The initialiser is there for its side effect: it registers the environment before main runs, so
// googletest sets up the WidgetApplication ahead of the first test. Googletest takes ownership of
// the object, so it must not be deleted here.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new WidgetApplication);

using KXPKBaseMailUiTest = MainWindowTest;

// ---------------------------------------------------------------------------------------------
// Enabling rules

// Every action of the window with the rule that enables it.
const std::map<std::string, std::string> kRules = {
    {"acCheckMail", "check"},          {"acCheckDefaultAccounts", "check"}, {"acProcessMail", "process"},
    {"acProcessDefaultAccounts", "process"}, {"acDefaultAccounts", "always"}, {"acStop", "stop"},
    {"acSkipCurrentAccount", "skip"},  {"acEmail", "row"},                  {"acViewMail", "row"},
    {"acViewHeader", "row"},           {"acFriend", "row"},                 {"acBlacklist", "row"},
    {"acRemoveEmail", "row"},          {"acFriendDomain", "row"},           {"acBlacklistDomain", "row"},
    {"acNeutralizeDomain", "row"},     {"acRemoveDomain", "row"},           {"acAllDelete", "process"},
    {"acAllBounce", "process"},        {"acAllUnDeleteUnBounce", "process"}, {"acMultiFriend", "multi"},
    {"acMultiBlack", "multi"},         {"acMultiDelete", "multi"},          {"acMultiBounce", "multi"},
    {"acClear", "clear"},              {"acOptions", "setup"},              {"acOptionsL", "setup"},
    {"acHashCash", "setup"},           {"acStartupWiz", "setup"},           {"acAccounts", "accounts"},
    {"acEmailList", "lists"},          {"acDomainList", "lists"},           {"acRBL", "lists"},
    {"acFilter", "lists"},             {"acHistory", "always"},             {"acHistoryL", "always"},
    {"acMailLog", "always"},           {"acStatistics", "always"},          {"acLog", "always"},
    {"acEmailClient", "always"},       {"acView", "always"},                {"acRecommend", "always"},
    {"acRecommendL", "always"},        {"acAbout", "always"},               {"acAutoFilter", "view"},
    {"acAutoWidth", "view"},           {"acGroupBy", "view"},               {"acFieldChooser", "view"},
    {"acExpandAll", "view"},           {"acCollapseAll", "view"},           {"acClearSorting", "view"},
    {"acShowGrid", "view"},            {"acShowBand", "view"},              {"acRestore", "view"},
    {"acExit", "always"},              {"acOpen", "always"},                {"acOnlineHelp", "always"},
    {"acWeb", "always"},               {"acInquiry", "always"},             {"acKXUpdate", "always"},
};

// The states are not reached by real runs: each row of the table fills the datasets and sets the
// engine's flags by hand, then compares every action with its rule in kRules. During "a check
// runs", for example, acOptions has the rule "setup", which is not among the holding rules, so it
// must be disabled.
TEST_F(KXPKBaseMailUiTest, EveryActionFollowsItsRuleInEveryStateOfTheEngine) {
  struct State {
    const char* what;
    bool accounts, mail;
    bool accountsDone, check, rbl, busy;
    bool timeBank;
    // No state lists "multi", because each has one mail row at the most; the test after this one
    // covers that rule.
    std::set<std::string> holding;  // the rules that hold; "always" always does
  } states[] = {
      {"no account, no mail", false, false, true, false, false, false, false, {"setup", "lists", "accounts", "view"}},
      {"accounts, nothing checked", true, false, true, false, false, false, false,
       {"check", "setup", "lists", "accounts", "view"}},
      {"accounts and mail, idle", true, true, true, false, false, false, false,
       {"check", "process", "setup", "lists", "accounts", "row", "clear", "view"}},
      {"a check runs", true, true, false, true, false, true, false, {"stop", "skip", "row", "view"}},
      {"only the block lists still answer", true, true, true, false, true, true, false,
       {"check", "process", "setup", "row", "view"}},
      {"the Time Bank page shows", true, true, true, false, false, false, true,
       {"check", "process", "setup", "lists", "accounts", "row", "clear"}},
  };
  kxpktest::AddAccount("Home", "me@home.test");
  Open();
  for (const State& s : states) {
    SCOPED_TRACE(s.what);
    // The first state empties the account table, so the second has to add the account again; the
    // later states find it still there and leave it alone.
    if (!s.accounts) dmMail->cdsAccount.EmptyDataSet();
    else if (dmMail->cdsAccount.IsEmpty()) kxpktest::AddAccount("Home", "me@home.test");
    // The mail table is emptied even for a state with mail, so each state starts from exactly zero
    // rows or one.
    dmMail->cdsMail.EmptyDataSet();
    if (s.mail) AddRow(1, "a@b.test", msNormal);
    pk->AccountsDone = s.accountsDone;
    pk->CheckPhase = s.check;
    pk->RBLPhase = s.rbl;
    dmMail->Busy = s.busy;
    // Page 1 is the Time Bank. Its state differs from the idle one only in this, and there "view"
    // drops out while "row" and "clear" still hold.
    window->findChild<QTabWidget*>("pcMail")->setCurrentIndex(s.timeBank ? 1 : 0);
    Idle();
    for (const auto& [name, rule] : kRules) {
      const bool holds = rule == "always" || s.holding.count(rule) > 0;
      EXPECT_EQ(A(name.c_str())->isEnabled(), holds) << name << " (" << rule << ")";
    }
    // The File menu's run submenus follow their actions.
    EXPECT_EQ(window->CheckMailAccounts()->isEnabled(), A("acCheckMail")->isEnabled());
    EXPECT_EQ(window->ProcessMailAccounts()->isEnabled(), A("acProcessMail")->isEnabled());
  }
  // The last row of the table leaves these same values. Setting them again means the engine ends
  // idle even if another state is appended later.
  pk->AccountsDone = true;
  pk->CheckPhase = false;
  pk->RBLPhase = false;
  dmMail->Busy = false;
  // The table above covers every action of the window.
  for (const QString& name : window->ActionNames()) EXPECT_EQ(kRules.count(name.toStdString()), 1u) << name.toStdString();
  // The loop proves that each window action has a rule. Equal sizes add the other direction: a
  // rule for an action the window no longer has would make the table larger, as long as the
  // window's names don't repeat.
  EXPECT_EQ(kRules.size(), static_cast<size_t>(window->ActionNames().size()));
}

TEST_F(KXPKBaseMailUiTest, MultiSelectionActionsNeedTwoSelectedRows) {
  kxpktest::AddAccount("Home", "me@home.test");
  Open();
  AddRow(1, "a@b.test", msNormal);
  AddRow(2, "c@d.test", msNormal);
  Idle();
  ASSERT_EQ(Grid()->DisplayRowCount(), 2);
  // The grid addresses rows by the dataset's row id, not by MailID, so each MailID goes through
  // Lookup first. A focused row alone must not enable the multi actions.
  Grid()->SetFocusedRowId(dmMail->cdsMail.Lookup("MailID", TKXValue(1)));
  Idle();
  EXPECT_FALSE(A("acMultiFriend")->isEnabled());
  Grid()->SelectRows(Grid()->DisplayRowIds());
  Idle();
  EXPECT_TRUE(A("acMultiFriend")->isEnabled());
  EXPECT_TRUE(A("acMultiDelete")->isEnabled());
  A("acMultiDelete")->trigger();
  // Both rows can still be looked up after the action: it only sets their Delete mark, and the
  // rows stay in the table.
  EXPECT_TRUE(dmMail->cdsMail.Row(dmMail->cdsMail.Lookup("MailID", TKXValue(1))).AsBoolean("Delete"));
  EXPECT_TRUE(dmMail->cdsMail.Row(dmMail->cdsMail.Lookup("MailID", TKXValue(2))).AsBoolean("Delete"));
}

// Between the bounce pass and the delete pass of a processing run every phase is off for a
// moment; a new check, the options or the accounts must not start in it.
TEST_F(KXPKBaseMailUiTest, CheckOptionsAndAccountsStayDisabledBetweenTheProcessingPasses) {
  kxpktest::AddAccount("Home", "me@home.test");
  // The listed sender owns two of the three messages below. One is turned into a bounce and the
  // other stays marked for deletion, so the run has work for both passes and there is a gap
  // between them to catch.
  dmAntiSpam->AddEmail("junk@junk.test", "Junk", false);
  shared->mailboxes["Home"] = {kxpktest::Header("Junk <junk@junk.test>", "one", 1),
                               kxpktest::Header("Junk <junk@junk.test>", "two", 2),
                               kxpktest::Header("Pal <pal@ok.test>", "three", 3)};
  Open();
  ASSERT_TRUE(PressF5AndWaitForCheck());
  ASSERT_EQ(dmMail->cdsMail.RowCount(), 3u);
  // Bounce the first junk row (the second is marked for deletion by the blacklist).
  ASSERT_TRUE(dmMail->cdsMail.Locate("MailID", dmMail->cdsMail.RowAt(0).Value("MailID")));
  // The edit applies to the current row, which is why Locate comes first. CheckBrowseMode ends the
  // edit before processing is started.
  dmMail->cdsMail.Edit();
  dmMail->fMailBounce->SetAsBoolean(true);
  dmMail->cdsMail.CheckBrowseMode();
  ASSERT_TRUE(TKXSync::Instance()->WaitIdle(std::chrono::seconds(10)));
  Idle();
  ASSERT_TRUE(A("acProcessMail")->isEnabled());

  QTest::keyClick(window, Qt::Key_P, Qt::ControlModifier);
  // Catch the moment after the bounce pass, before the main thread has taken up its end.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Processing with both phases off could also be true before the bounce pass has begun. A letter
  // in the shared list shows that a bounce has really been sent. The list is read under the mutex
  // that guards the shared state.
  auto bounced = [this] {
    std::lock_guard<std::mutex> lock(shared->mutex);
    return !shared->letters.empty();
  };
  // The predicate is constantly false, so each turn serves messages for about 2 ms and then looks
  // again; a longer step could jump over the short gap. The loop also ends after 20 seconds, and
  // the assertion behind it tells the two endings apart.
  while (!(pk->Processing() && !pk->BouncePhase && !pk->DeletePhase && bounced()) &&
         std::chrono::steady_clock::now() < end)
    kx::WaitServingMessages([] { return false; }, std::chrono::milliseconds(2));
  ASSERT_TRUE(pk->Processing() && !pk->BouncePhase && !pk->DeletePhase) << "no moment between the passes";
  // The idle update comes round in that moment, and the user presses F5.
  window->UpdateActions();
  // The key comes after UpdateActions on purpose: the shortcut then meets the enabled states
  // worked out for this very moment and not those left from before the gap.
  QTest::keyClick(window, Qt::Key_F5);
  EXPECT_FALSE(pk->CheckPhase);
  EXPECT_FALSE(A("acCheckMail")->isEnabled());
  EXPECT_FALSE(A("acOptions")->isEnabled());
  EXPECT_FALSE(A("acOptionsL")->isEnabled());
  EXPECT_FALSE(A("acAccounts")->isEnabled());
  // Stop is the counterpart of the disabled actions: the run as a whole is still going on, so the
  // user must be able to end it even here.
  EXPECT_TRUE(A("acStop")->isEnabled());

  // The passes are counted only after the run has ended, so that a check started late by the F5
  // above would be in the list too.
  ASSERT_TRUE(kxpktest::RunUntil([this] { return !pk->Processing() && !pk->DeletePhase; }));
  Idle();
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    int checks = 0;
    // The comparison adds 1 for a check pass and 0 for the others. The one expected check is that
    // of PressF5AndWaitForCheck; a total of 2 would mean that the F5 in the gap got through.
    for (const TKXPass& pass : shared->passes) checks += pass.Kind == pkPassCheck;
    EXPECT_EQ(checks, 1) << "a check started between the passes";
  }
  EXPECT_TRUE(A("acCheckMail")->isEnabled());
  EXPECT_TRUE(A("acAccounts")->isEnabled());
}

// ---------------------------------------------------------------------------------------------
// Domain actions

TEST_F(KXPKBaseMailUiTest, DomainActionsAsATable) {
  struct Case {
    const char* what;
    std::string address;
    const char* action;
    std::vector<std::pair<std::string, int>> listedBefore;
    std::string box;                                        // the information box, "" none
    std::vector<std::pair<std::string, int>> listedAfter;  // domain list afterwards
    int stateAfter;                                        // the row's MailState afterwards
  } cases[] = {
      {"an address without an at-sign names no domain", "MAILER-DAEMON", "acFriendDomain", {},
       "Can't add an empty Domain name to Domain Friends List.", {}, msNormal},
      {"nor for the blacklist", "MAILER-DAEMON", "acBlacklistDomain", {},
       "Can't add an empty Domain name to Domain Blacklist.", {}, msNormal},
      {"nor for the neutral list", "postmaster", "acNeutralizeDomain", {},
       "Can't add an empty Domain name to Neutralized Domain List.", {}, msNormal},
      {"an address that ends with its at-sign", "someone@", "acFriendDomain", {},
       "Can't add an empty Domain name to Domain Friends List.", {}, msNormal},
      {"a neutral domain stays neutral", "x@free.test", "acFriendDomain", {{"free.test", dsNeutral}},
       "Domain <free.test> has already been listed in Neutralized List.", {{"free.test", dsNeutral}}, msNormal},
      {"a domain already blacklisted", "x@bad.test", "acBlacklistDomain", {{"bad.test", dsBlacklisted}},
       "Domain <bad.test> has already been listed in Blacklist.", {{"bad.test", dsBlacklisted}}, msNormal},
      {"a new friend domain spreads to the row", "x@pal.test", "acFriendDomain", {}, "",
       {{"pal.test", dsFriend}}, msFriendDomain},
      {"removing an unlisted domain", "x@none.test", "acRemoveDomain", {},
       "Domain <none.test> is not listed in either list.", {}, msNormal},
      {"removing a listed domain", "x@bad.test", "acRemoveDomain", {{"bad.test", dsBlacklisted}}, "", {}, msNormal},
  };
  kxpktest::AddAccount("Home", "me@home.test");
  Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // The inner block holds the lock for the emptying alone; it is released before
      // SetDomainState is called below.
      TKXLockGuard guard(dmAntiSpam->DomainListLock);
      dmAntiSpam->cdsDomainList.EmptyDataSet();
    }
    for (const auto& [domain, state] : c.listedBefore) {
      std::uint8_t s = static_cast<std::uint8_t>(state);
      dmAntiSpam->SetDomainState(domain, s);
    }
    dmMail->cdsMail.EmptyDataSet();
    // The row is entered as msNormal even where its domain is already listed, so a different state
    // at the end can only come from what happens after this point.
    AddRow(1, c.address, msNormal);
    Idle();
    // The domain actions work on the focused row. Without it the case would test nothing, hence
    // the assertion.
    ASSERT_TRUE(Grid()->SetFocusedRowId(dmMail->cdsMail.Lookup("MailID", TKXValue(1))));
    // The record of shown boxes outlives a case; without clearing it, the box of the previous case
    // would be counted for this one.
    TKXMessageBox::ClearShown();
    A(c.action)->trigger();
    const std::vector<std::string> boxes = BoxTexts();
    // Comparing whole lists also catches a second box: an expected text must be the only one
    // shown, and an empty text means that no box may appear.
    if (c.box.empty())
      EXPECT_TRUE(boxes.empty()) << (boxes.empty() ? "" : boxes.front());
    else
      EXPECT_EQ(boxes, std::vector<std::string>{c.box});
    // The whole list is compared, not just the domain of the case, so an entry added by mistake or
    // left behind fails too. The refused case of free.test, for instance, must still end with
    // exactly one neutral entry.
    std::vector<std::pair<std::string, int>> listed;
    for (size_t i = 0; i < dmAntiSpam->cdsDomainList.RowCount(); ++i) {
      const TKXRowView row = dmAntiSpam->cdsDomainList.RowAt(i);
      listed.emplace_back(row.AsString("Domain"), static_cast<int>(row.AsInteger("State")));
    }
    EXPECT_EQ(listed, c.listedAfter);
    EXPECT_EQ(dmMail->cdsMail.RowAt(0).AsInteger("MailState"), c.stateAfter);
  }
}

// ---------------------------------------------------------------------------------------------
// The grid

TEST_F(KXPKBaseMailUiTest, StatusAndReasonCellsShowTheLookOfTheRowsState) {
  kxpktest::AddAccount("Home", "me@home.test");
  Open();
  const QColor green(0, 128, 0), red(255, 0, 0), fuchsia(255, 0, 255), filtered(128, 0, 64);
  // The order matters: case n becomes the row with MailID n and is later compared with model row n
  // - 1. The last case passes a bare 13 and expects the same plain look as msNormal.
  struct Case {
    int state;
    // Empty braces build a default QColor, which is invalid, so isValid() tells the plain cases
    // from the coloured ones.
    QColor status;  // invalid: plain
    bool bold;
  } cases[] = {{msNormal, {}, false},           {msFriendEmail, green, true},     {msBlacklistEmail, red, true},
               {msFriendDomain, green, true},   {msBlacklistDomain, red, true},   {msFriendFilter, green, true},
               {msBlacklistFilter, filtered, true}, {msSpam, fuchsia, true},     {msHashCashValid, green, true},
               {msHashCashFuturistic, red, true}, {msHashCashExpired, red, true}, {msHashCashSpent, red, true},
               {msHashCashInvalid, red, true},  {13, {}, false}};
  // Counting from 1 gives msFriendFilter, the sixth case, the MailID 6 that the Locate below
  // relies on. A case inserted before it would shift that number.
  int id = 1;
  for (const Case& c : cases) AddRow(id++, "x" + std::to_string(c.state) + "@a.test", c.state);
  // A filter's own look in the Reason cell: bold italic, blue on yellow.
  {
    TKXDataSet& m = dmMail->cdsMail;
    ASSERT_TRUE(m.Locate("MailID", TKXValue(6)));  // msFriendFilter
    m.Edit();
    m.FieldByName("FontStyle").SetAsInteger(3);
    // Red sits in the lowest byte, the reverse of the usual RGB notation. So 0xFF0000 must come
    // out as QColor(0, 0, 255), and 0x00FFFF in the next field as QColor(255, 255, 0).
    m.FieldByName("ForegroundColor").SetAsInteger(0xFF0000);  // blue as 0x00BBGGRR
    m.FieldByName("BackgroundColor").SetAsInteger(0x00FFFF);  // yellow
    m.Post();
  }
  Idle();
  QAbstractItemModel* model = Grid()->View()->model();
  const int statusColumn = Grid()->ColumnIndex("Status");
  const int reasonColumn = Grid()->ColumnIndex("Reason");
  const int fromColumn = Grid()->ColumnIndex("From");
  ASSERT_EQ(model->rowCount(), static_cast<int>(std::size(cases)));
  // Pairing model row and case by the same index works because the grid is expected to show the
  // rows in the order they were added.
  for (int row = 0; row < model->rowCount(); ++row) {
    const Case& c = cases[row];
    SCOPED_TRACE("state " + std::to_string(c.state));
    const QModelIndex status = model->index(row, statusColumn);
    const QVariant fore = model->data(status, Qt::ForegroundRole);
    // A plain cell may give no brush at all or a black one; both count as plain, so the test does
    // not tie the model to either.
    if (c.status.isValid())
      EXPECT_EQ(fore.value<QBrush>().color(), c.status);
    else
      EXPECT_FALSE(fore.isValid() && fore.value<QBrush>().color() != QColor(Qt::black));
    // If the model returns nothing for the font, value<QFont>() gives a default font, which is not
    // bold under a normal application font. Plain cells therefore need no font of their own.
    EXPECT_EQ(model->data(status, Qt::FontRole).value<QFont>().bold(), c.bold);
    // Other columns keep the plain look.
    EXPECT_FALSE(model->data(model->index(row, fromColumn), Qt::FontRole).value<QFont>().bold());
    const QModelIndex reason = model->index(row, reasonColumn);
    // Only this row was given a filter's look, so its Reason cell shows those colours while its
    // Status cell stays green. The Reason cell of msBlacklistFilter is left unchecked; in the
    // other states it follows the boldness of the Status cell.
    if (c.state == msFriendFilter) {
      EXPECT_EQ(model->data(reason, Qt::ForegroundRole).value<QBrush>().color(), QColor(0, 0, 255));
      EXPECT_EQ(model->data(reason, Qt::BackgroundRole).value<QBrush>().color(), QColor(255, 255, 0));
      const QFont font = model->data(reason, Qt::FontRole).value<QFont>();
      EXPECT_TRUE(font.bold() && font.italic());
    } else if (c.state != msBlacklistFilter) {
      EXPECT_EQ(model->data(reason, Qt::FontRole).value<QFont>().bold(), c.bold);
    }
  }
}

TEST_F(KXPKBaseMailUiTest, AFriendTickedInTheGridSpreadsToEveryRowOfTheSender) {
  kxpktest::AddAccount("Home", "me@home.test");
  // Rows 0 and 2 share a sender and row 1 has another. The click goes to row 0, row 2 shows the
  // spreading, and row 1 shows that it stops at other senders.
  shared->mailboxes["Home"] = {kxpktest::Header("Pal <pal@ok.test>", "one", 1),
                               kxpktest::Header("Other <other@else.test>", "two", 2),
                               kxpktest::Header("Pal <pal@ok.test>", "three", 3)};
  Open();
  ASSERT_TRUE(PressF5AndWaitForCheck());
  ASSERT_EQ(Grid()->DisplayRowCount(), 3);
  QTreeView* view = Grid()->View();
  const int friendColumn = Grid()->ColumnIndex("Friend");
  const QModelIndex cell = view->model()->index(0, friendColumn);
  // Scrolling comes before visualRect, since a cell outside the visible part has no place where a
  // click could hit it.
  view->scrollTo(cell);
  const QRect rect = view->visualRect(cell);
  ASSERT_TRUE(rect.isValid());
  // An item view gets its mouse events on the viewport, and visualRect is in viewport coordinates,
  // so the click must be sent there and not to the view itself.
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, rect.center());
  Idle();
  TKXDataSet& m = dmMail->cdsMail;
  EXPECT_TRUE(m.RowAt(0).AsBoolean("Friend"));
  EXPECT_TRUE(m.RowAt(2).AsBoolean("Friend")) << "the other row of the sender";
  EXPECT_FALSE(m.RowAt(1).AsBoolean("Friend"));
  EXPECT_EQ(m.RowAt(2).AsInteger("MailState"), msFriendEmail);
  // Only the return value, whether the address is listed at all, is checked here; the verdict
  // itself is checked through the MailState of row 2.
  uint8_t listed = 0;
  EXPECT_TRUE(dmAntiSpam->LookupEmail("pal@ok.test", listed));
  // The grid shows the spread verdict.
  EXPECT_EQ(view->model()->data(view->model()->index(2, Grid()->ColumnIndex("Status"))).toString(),
            QString::fromStdString(TdmMail::MailStatusText(msFriendEmail)));
}

TEST_F(KXPKBaseMailUiTest, RightClicksOpenTheMenuOfWhatLiesUnderTheMouse) {
  kxpktest::AddAccount("Home", "me@home.test");
  Open();
  AddRow(1, "a@b.test", msNormal);
  AddRow(2, "c@d.test", msNormal);
  Idle();
  QTreeView* view = Grid()->View();
  const QRect cell = view->visualRect(view->model()->index(0, Grid()->ColumnIndex("From")));
  Grid()->SetFocusedRowId(dmMail->cdsMail.Lookup("MailID", TKXValue(1)));
  // The event carries the position twice, in viewport and in global coordinates. sendEvent
  // delivers it before returning and does not take ownership, so the menu can be checked at once
  // and the same event sent again for the multi-selection.
  QContextMenuEvent onCell(QContextMenuEvent::Mouse, cell.center(), view->viewport()->mapToGlobal(cell.center()));
  QApplication::sendEvent(view->viewport(), &onCell);
  ASSERT_NE(window->LastContextMenu(), nullptr);
  EXPECT_EQ(window->LastContextMenu()->objectName(), "pmEmail");
  window->LastContextMenu()->hide();
  // The mouse position stays the same and only the selection grows to both rows, so the change
  // from pmEmail to pmMulti is due to the selection.
  Grid()->SelectRows(Grid()->DisplayRowIds());
  QApplication::sendEvent(view->viewport(), &onCell);
  EXPECT_EQ(window->LastContextMenu()->objectName(), "pmMulti");
  window->LastContextMenu()->hide();
  // The header offers the view items without the mail program.
  QHeaderView* header = Grid()->Header();
  // Five pixels right of the section's left edge and half the header's height down lies inside the
  // "From" header, wherever that column stands.
  const QPoint onHeader(header->sectionViewportPosition(Grid()->ColumnIndex("From")) + 5, header->height() / 2);
  QContextMenuEvent headerEvent(QContextMenuEvent::Mouse, onHeader, header->mapToGlobal(onHeader));
  QApplication::sendEvent(header->viewport(), &headerEvent);
  EXPECT_EQ(window->LastContextMenu()->objectName(), "pmViewHeader");
  EXPECT_FALSE(window->LastContextMenu()->actions().contains(A("acEmailClient")));
  window->LastContextMenu()->hide();
}

// ---------------------------------------------------------------------------------------------
// Frame

TEST_F(KXPKBaseMailUiTest, AccountMenusBeginANewColumnWithThe24thAccount) {
  // The menu has 26 entries: the default entry, a separator and 24 accounts. Account n therefore
  // sits at index n + 1, which puts the 23rd at 24 and the 24th, where the new column begins, at
  // 25.
  for (int i = 1; i <= 24; ++i) kxpktest::AddAccount("Account " + std::to_string(i), "a@b.test");
  Open();
  const auto& menu = window->AccountMenu();
  ASSERT_EQ(menu.size(), 26u);
  EXPECT_EQ(menu[0].Caption, "Default Accounts");
  EXPECT_TRUE(menu[1].Separator);
  EXPECT_FALSE(menu[24].BeginsColumn) << "the 23rd account";
  EXPECT_TRUE(menu[25].BeginsColumn) << "the 24th account";
  // The accounts come in the account table's order, and both lists carry the menu's
  // captions in that order.
  QStringList expected{"Default Accounts"};
  for (size_t i = 0; i < dmMail->cdsAccount.RowCount(); ++i)
    expected << QString::fromStdString(dmMail->cdsAccount.RowAt(i).AsString("Account"));
  for (QMenu* list : {window->CheckMailAccounts(), window->ProcessMailAccounts()}) {
    QStringList captions;
    // Separators carry no account and are skipped, so the captions line up with the expected list,
    // which has none either.
    for (QAction* a : list->actions())
      if (!a->isSeparator()) captions << a->property("kxAccount").toString();
    EXPECT_EQ(captions, expected);
    EXPECT_TRUE(list->actions().back()->property("kxBeginsColumn").toBool());
  }
  // The expected list lacks the separator, so the indexes differ by one from the first account on:
  // menu[2] belongs to expected[1].
  for (size_t i = 2; i < menu.size(); ++i) EXPECT_EQ(QString::fromStdString(menu[i].Caption), expected[i - 1]);

  window->RenameAccountMenus("Account 3", "Renamed");
  // A name that is not in the menu must change nothing; the check for "Nothing" at the end covers
  // it.
  window->RenameAccountMenus("No Such", "Nothing");
  window->RemoveAccountMenus("Account 5");
  QStringList process;
  for (QAction* a : window->ProcessMailAccounts()->actions())
    if (!a->isSeparator()) process << a->property("kxAccount").toString();
  // There were 25 captions, the default entry and 24 accounts; removing one leaves 24, and a
  // rename must not change the number.
  EXPECT_EQ(process.size(), 24);
  // The renamed account keeps its place. The index stays comparable because the removed Account 5
  // stands behind Account 3; removing an earlier entry would move it up by one.
  EXPECT_EQ(process.indexOf("Renamed"), expected.indexOf("Account 3"));
  EXPECT_FALSE(process.contains("Account 5"));
  EXPECT_FALSE(process.contains("Nothing"));
}

TEST_F(KXPKBaseMailUiTest, ChoosingAnAccountChecksThatAccountOnly) {
  kxpktest::AddAccount("Home", "me@home.test");
  kxpktest::AddAccount("Work", "me@work.test");
  // Each mailbox holds one message, so a check that also visited Home would show up as a second
  // row.
  shared->mailboxes["Home"] = {kxpktest::Header("A <a@a.test>", "home", 1)};
  shared->mailboxes["Work"] = {kxpktest::Header("B <b@b.test>", "work", 1)};
  Open();
  QAction* work = nullptr;
  for (QAction* a : window->CheckMailAccounts()->actions())
    if (a->property("kxAccount").toString() == "Work") work = a;
  ASSERT_NE(work, nullptr);
  work->trigger();
  // Received > 0 is needed because Verified and Received are equal at 0 too, before anything has
  // arrived; without it the wait could end too early.
  ASSERT_TRUE(kxpktest::RunUntil(
      [this] { return pk->AccountsDone && !pk->CheckPhase && dmMail->Verified == dmMail->Received && dmMail->Received > 0; }));
  ASSERT_EQ(dmMail->cdsMail.RowCount(), 1u);
  EXPECT_EQ(dmMail->cdsMail.RowAt(0).AsString("Account"), "Work");
  // The mode for a single account must be back at 0 after the run, or it would still be set for
  // the next check.
  EXPECT_EQ(pk->SingleAccountMode.load(), 0);
}

TEST_F(KXPKBaseMailUiTest, TimeBankSentenceFollowsTheSpinEditAndTheSummary) {
  Open();
  TKXDataSet& summary = dmMail->cdsSummary;
  summary.Append();
  summary.FieldByName("Account").SetAsString("Home");
  // The sentence adds both counts: 600 + 400 = 1000 junk mails. At 3 seconds each that is 3000
  // seconds, the 50 minutes and 0 seconds expected below.
  summary.FieldByName("Spam").SetAsInteger(600);
  summary.FieldByName("Blacklisted").SetAsInteger(400);
  summary.Post();
  window->findChild<QTabWidget*>("pcMail")->setCurrentIndex(TfrmPKBaseMail::pgTimeBank);
  auto* spin = window->findChild<QSpinBox*>("seROITime");
  auto* text = window->findChild<QPlainTextEdit*>("memROI");
  ASSERT_NE(spin, nullptr);
  spin->setFocus();
  // The selected old value is replaced by the typed digit; without the selection the 3 would be
  // added to the digits already there.
  spin->selectAll();
  QTest::keyClicks(spin, "3");
  QTest::keyClick(spin, Qt::Key_Enter);
  EXPECT_EQ(text->toPlainText().toStdString(),
            "As of now, Tolvane Letterbell has processed <1000> junk emails, which translates into a savings of "
            "<50> minutes <0> seconds.");
  EXPECT_EQ(AppSettings->HistoryROITime, 3);
  // An empty entry becomes 1 when it is left.
  spin->selectAll();
  QTest::keyClick(spin, Qt::Key_Delete);
  // Tab moves the focus away, and that is what turns the empty entry into 1. At 1 second for each
  // of the 1000 mails the result is 1000 seconds, or 16 minutes and 40 seconds.
  QTest::keyClick(spin, Qt::Key_Tab);
  EXPECT_EQ(spin->value(), 1);
  EXPECT_NE(text->toPlainText().indexOf("<16> minutes <40> seconds"), -1) << text->toPlainText().toStdString();
  // A changed summary reaches the sentence while the page shows.
  summary.First();
  summary.Edit();
  // Only Spam changes; with the 400 blacklisted mails still in the row the total becomes 2000.
  summary.FieldByName("Spam").SetAsInteger(1600);
  summary.Post();
  RefreshTimeBankIfActive();
  EXPECT_NE(text->toPlainText().indexOf("<2000> junk emails"), -1);
}

TEST_F(KXPKBaseMailUiTest, StatusBarMirrorsTheControllersTexts) {
  Open();
  // Looking at direct children only leaves out labels nested deeper inside other widgets, so the
  // list holds just the panels.
  const auto panels = window->statusBar()->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
  ASSERT_EQ(panels.size(), 5);
  const int widths[] = {100, 200, 150, 150, 50};
  for (int i = 0; i < 5; ++i) EXPECT_GE(panels[i]->width(), widths[i]) << i;
  SendStatus(0, "Home", 0);
  // QLabel's text() returns the same string whether or not it is rendered as markup. The check of
  // textFormat is the one that proves the tags appear as characters, since the default format
  // would guess rich text.
  SendStatus(4, "<b>Error</b> encountered", 0);
  Idle();
  EXPECT_EQ(panels[0]->text(), "Home");
  EXPECT_EQ(panels[4]->text(), "<b>Error</b> encountered");
  EXPECT_EQ(panels[4]->textFormat(), Qt::PlainText);
}

TEST_F(KXPKBaseMailUiTest, WithoutANotificationAreaCloseMinimisedMinimisesAndNeverHides) {
  // Both settings ask for hiding in the notification area. As there is none, a hidden window could
  // not be brought back, so it must be minimised; Qt still reports a minimised window as visible.
  AppSettings->GeneralCloseMinimized = true;
  AppSettings->GeneralMinimizeToTray = true;
  Open();
  window->close();
  Idle();
  ASSERT_FALSE(window.isNull()) << "the window was closed";
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(window->isMinimized());
  EXPECT_FALSE(window->TrayIcon().Visible());
}

TEST_F(KXPKBaseMailUiTest, WithANotificationAreaClosingHidesThereAndTheIconBringsTheWindowBack) {
  // The answer about the notification area is replaced before the window is created, so the window
  // sees an available one from the start.
  TfrmPKBaseMail::TrayAvailable = [] { return true; };
  AppSettings->GeneralCloseMinimized = true;
  Open();
  window->close();
  Idle();
  ASSERT_FALSE(window.isNull());
  EXPECT_FALSE(window->isVisible());
  EXPECT_TRUE(window->TrayIcon().Visible());
  EXPECT_EQ(window->TrayIcon().Hint(), "Click here to restore Tolvane Letterbell");
  window->TrayIcon().Show();  // test mode keeps the state only; a click needs a showing icon
  EXPECT_TRUE(window->TrayIcon().Click());
  Idle();
  EXPECT_TRUE(window->isVisible());
  EXPECT_FALSE(window->TrayIcon().Visible());
  // The end of the session closes for good.
  pk->SessionEnding = true;
  // GeneralCloseMinimized is still on, yet with SessionEnding set the close is no longer turned
  // into hiding. The guarded pointer becomes null once the window is destroyed.
  window->close();
  Idle();
  EXPECT_TRUE(window.isNull());
}

TEST_F(KXPKBaseMailUiTest, WithoutAccountsTheWizardOpensAboutASecondAfterTheFirstActivation) {
  Open();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  // The delay is bounded from both sides: nothing may open within the first 300 ms after
  // activation, and the wizard must come within the next 5 seconds, which leaves room for a slow
  // machine.
  Idle(300);
  EXPECT_TRUE(dialogs.empty());
  ASSERT_TRUE(kxpktest::RunUntil([this] { return !dialogs.empty(); }, std::chrono::seconds(5)));
  EXPECT_EQ(dialogs, std::vector<std::string>{"wizard"});
}

TEST_F(KXPKBaseMailUiTest, TheStartUpCheckRunsAtTheFirstShowOnly) {
  AppSettings->MailCheckMailAtStartUp = true;
  kxpktest::AddAccount("Home", "me@home.test");
  shared->mailboxes["Home"] = {kxpktest::Header("A <a@a.test>", "one", 1)};
  // The window is created and shown in separate steps, so the time between the two can be
  // examined: creation alone must not start a check.
  window = new TfrmPKUIMail;
  Idle();
  EXPECT_TRUE(pk->AccountsDone) << "no check before the first show";
  EXPECT_TRUE(pk->AccountsDone);
  window->show();
  ASSERT_TRUE(kxpktest::RunUntil([this] { return dmMail->Received == 1 && pk->AccountsDone && !pk->CheckPhase; }));
  // The second show must not repeat the start-up check. One recorded pass at the end stands for
  // the first show alone.
  window->hide();
  window->show();
  Idle();
  std::lock_guard<std::mutex> lock(shared->mutex);
  EXPECT_EQ(shared->passes.size(), 1u);
}

}  // namespace

namespace {

TEST_F(KXPKBaseMailUiTest, EscLeavesTheMainWindowOpen) {
  Open();
  // Qt closes a QDialog on Esc, which this window must not do. The key goes to the window and then
  // to the grid's view, as either could handle it.
  QTest::keyClick(window, Qt::Key_Escape);
  QTest::keyClick(Grid()->View(), Qt::Key_Escape);
  Idle();
  ASSERT_FALSE(window.isNull());
  EXPECT_TRUE(window->isVisible());
}

TEST_F(KXPKBaseMailUiTest, StartedMinimisedTheStartUpCheckRunsAtCreationAndNotAgainWhenShown) {
  // All settings have to be in place before the window is created, because in this mode the check
  // starts during creation and not at the first show.
  TfrmPKBaseMail::TrayAvailable = [] { return true; };
  AppSettings->GeneralStartMinimized = true;
  AppSettings->MailCheckMailAtStartUp = true;
  kxpktest::AddAccount("Home", "me@home.test");
  shared->mailboxes["Home"] = {kxpktest::Header("A <a@a.test>", "one", 1)};
  window = new TfrmPKUIMail;
  // No events are served between creation and this line, so AccountsDone can only have been
  // cleared while the window was being created.
  EXPECT_FALSE(pk->AccountsDone) << "the check began during creation";
  EXPECT_TRUE(window->StartsHidden());
  EXPECT_TRUE(window->TrayIcon().Visible());
  // The window stays hidden here, and the check has to finish all the same; only the click on the
  // tray icon below shows the window for the first time.
  window->ShowAsCreated();
  EXPECT_FALSE(window->isVisible());
  ASSERT_TRUE(kxpktest::RunUntil([this] { return dmMail->Received == 1 && pk->AccountsDone && !pk->CheckPhase; }));
  // Brought back from the tray: no second check.
  EXPECT_TRUE(window->TrayIcon().Click());
  Idle();
  EXPECT_TRUE(window->isVisible());
  std::lock_guard<std::mutex> lock(shared->mutex);
  EXPECT_EQ(shared->passes.size(), 1u);
}

}  // namespace
