// The History, Mail Log, Statistics and Log windows, offscreen on a controller of their
// own with a data folder of their own.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QBarSet>
#include <QBarCategoryAxis>
#include <QChart>
#include <QChartView>
#include <QAbstractBarSeries>
#include <QHeaderView>
#include <QMenu>
#include <QTabBar>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTest>
#include <QTreeView>
#include <QUrl>
#include <QUrlQuery>

#include <fstream>
#include <sstream>

#include "Objects/KXPKAntiSpam.h"
#include "Objects/KXPKPostkeeper.h"
#include "Objects/PostkeeperTestSupport.h"
#include "data/KXAppPath.h"
#include "data/KXPKAppSettings.h"
#include "data/KXPKDataAntiSpam.h"
#include "data/KXPKDataMail.h"
#include "data/KXPKMessage.h"
#include "fixtures/KXTestSupport.h"
#include "fixtures/KXTestWidgetsApp.h"
#include "platform/KXMessages.h"
#include "platform/KXRegistry.h"
#include "platform/KXTempDir.h"
#include "platform/KXThread.h"
#include "platform/desktop/KXDesktop.h"
#include "platform/desktop/KXFileDialog.h"
#include "platform/desktop/KXMessageBox.h"
#include "platform/desktop/KXShellOpen.h"
#include "ui/KXDataGrid.h"
#include "ui/KXLibUIcxGrid.h"
#include "ui/KXPKBaseHistory.h"
#include "ui/KXPKBaseLog.h"
#include "ui/KXPKBaseMailLog.h"
#include "ui/KXPKBaseStat.h"
#include "ui/KXPKWindowRegistry.h"

namespace {

// Exercises the four record windows of a real controller whose data folder, registry file and
// temporary folder belong to the test. Tests put rows straight into the mail tables, open a window
// through the controller and trigger its actions, then check the tables, the lists, the message
// boxes and the grids or charts. Some updates arrive through posted messages or a refresh
// interval, so those checks wait with a time limit. The application must not quit when a window
// closes, because tests close windows and carry on.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(
    new kxtest::WidgetsApplicationEnvironment("letterbell-record-windows-test", /*quitOnLastWindowClosed=*/false));

// Builds a fresh controller for each test. The windows and tables are reached through globals such
// as frmPKUIMailLog and dmMail, so tests cannot run side by side in one process.
class RecordWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kx::EndMessageShutdown();
    kx::desktop::SetTestMode(true);
    // Boxes, file dialogs and opened files are recorded in static lists; clearing them keeps one
    // test's records and leftover answers out of the next.
    TKXMessageBox::ClearShown();
    TKXMessageBox::ClearAnswers();
    TKXFileDialog::ClearAsked();
    TKXFileDialog::ClearAnswers();
    TKXShellOpen::ClearOpened();
    TKXAntiSpam::SetDNSServer("127.0.0.1");
    // The registry file and the temporary folder are process-wide settings. They are pointed at
    // the test's own folders before the controller is built and are reset in TearDown.
    kx::SetRegistryFile(folder_.File("registry.txt"));
    kx::SetTempFolderOverride(temp_.Path());
    paths_ = std::make_unique<TKXAppPath>(TKXAppPath::RunningExeName(), folder_.Path() + "/");
    // The global is a plain pointer to an object owned by paths_, so TearDown clears it before
    // that object is freed.
    AppPath = paths_.get();
    TKXPostkeeperSetup setup;
    setup.DataFolder = paths_->DataFolder;
    pk_ = std::make_unique<TKXPostkeeper>(setup);
    KXInstallRegisteredWindows(*pk_);
    // Has to follow the controller's construction, as it works on the store that dmAntiSpam points
    // to.
    kxpktest::UseNoBlockLists(*dmAntiSpam);
  }
  // Takes things down from the outside in: windows, then worker threads, then the controller, then
  // the paths. A window or a thread left over would otherwise outlive the data it uses.
  void TearDown() override {
    // Deleting one window may delete another in the list. A QPointer turns null when that happens,
    // and deleting null does nothing.
    std::vector<QPointer<QWidget>> windows;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (qobject_cast<TKXTaskForm*>(w)) windows.emplace_back(w);
    for (const QPointer<QWidget>& w : windows) delete w.data();
    TKXThread::WaitForFreeThreads(std::chrono::seconds(10));
    pk_.reset();
    AppPath = nullptr;
    paths_.reset();
    kx::SetTempFolderOverride("");
    kx::SetRegistryFile("");
  }

  static void AddLog(const std::string& account, const std::string& from, const std::string& subject, int state) {
    TKXDataSet& t = dmMail->cdsMailLog;
    t.Append();
    t.FieldByName("Account").SetAsString(account);
    t.FieldByName("From").SetAsString(from);
    t.FieldByName("Subject").SetAsString(subject);
    t.FieldByName("To").SetAsString("me@home.test");
    t.FieldByName("MailState").SetAsInteger(state);
    t.FieldByName("Reason").SetAsString("Spam");
    t.FieldByName("Priority").SetAsInteger(2);
    t.FieldByName("Size").SetAsCurrency(12340);
    t.Post();
  }
  // There is no argument for normal mail; the window works it out as mail less the other three.
  // For 10, 2, 3 and 1 that is 4.
  static void AddStat(const std::string& account, int mail, int friends, int blacklisted, int spam) {
    TKXDataSet& t = dmMail->cdsStat;
    t.Append();
    t.FieldByName("Account").SetAsString(account);
    t.FieldByName("Mail").SetAsInteger(mail);
    t.FieldByName("Friend").SetAsInteger(friends);
    t.FieldByName("Blacklisted").SetAsInteger(blacklisted);
    t.FieldByName("Spam").SetAsInteger(spam);
    t.Post();
  }
  // The day is a day number, and rows with the same number form one group in the History window.
  static void AddHistory(double day, const std::string& account, int spam, int blacklisted) {
    TKXDataSet& t = dmMail->cdsHistory;
    t.Append();
    t.FieldByName("Date").SetAsFloat(day);
    t.FieldByName("Account").SetAsString(account);
    t.FieldByName("Spam").SetAsInteger(spam);
    t.FieldByName("Blacklisted").SetAsInteger(blacklisted);
    t.FieldByName("Friend").SetAsInteger(0);
    t.FieldByName("Normal").SetAsInteger(0);
    t.Post();
  }
  static std::vector<std::string> BoxTexts() {
    std::vector<std::string> texts;
    for (const auto& box : TKXMessageBox::Shown()) texts.push_back(box.Text);
    return texts;
  }
  // Reads the table itself and not the grid, so the states come in table order whatever the window
  // shows.
  static std::vector<int> LogStates() {
    std::vector<int> states;
    TKXDataSet& t = dmMail->cdsMailLog;
    for (size_t i = 0; i < t.RowCount(); ++i) states.push_back(static_cast<int>(t.RowAt(i).AsInteger("MailState")));
    return states;
  }
  // Uses EXPECT because a fatal assertion cannot be used in a function that returns a value. The
  // result may be null, so callers assert on it before using it.
  TfrmPKBaseMailLog* OpenMailLog() {
    pk_->ShowMailLog();
    TfrmPKBaseMailLog* w = frmPKUIMailLog;
    EXPECT_NE(w, nullptr);
    if (w) {
      EXPECT_TRUE(QTest::qWaitForWindowExposed(w));
    }
    return w;
  }
  // Focuses a row by a click on its Subject cell.
  static void ClickRow(TKXDataGrid* grid, int row) {
    QTreeView* view = grid->View();
    const QModelIndex index = view->model()->index(row, grid->ColumnIndex("Subject"));
    // The cell has to be scrolled into view first, or its rectangle could lie outside the viewport
    // and the click would miss it.
    view->scrollTo(index);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(index).center());
  }

  kxtest::TempDir folder_{"letterbell-record-windows"};
  kxtest::TempDir temp_{"letterbell-record-windows-temp"};
  std::unique_ptr<TKXAppPath> paths_;
  std::unique_ptr<TKXPostkeeper> pk_;
};

// ---- Mail Log ---------------------------------------------------------------------------------

TEST_F(RecordWindowsTest, MailLogCorrectionChangesTheListsAndEveryRowOfThatSender) {
  // Ann has two rows, in different accounts and with different states, and Bob's row lies between
  // them. Making Ann a friend must change rows 0 and 2 and leave row 1 as msSpam.
  AddLog("work", "Ann <ann@junk.test>", "one", msSpam);
  AddLog("work", "Bob <bob@other.test>", "two", msSpam);
  AddLog("home", "Ann <ann@junk.test>", "three", msBlacklistDomain);
  TfrmPKBaseMailLog* w = OpenMailLog();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->windowTitle(), "Mail Log - Tolvane Letterbell");
  ClickRow(w->Grid(), 0);
  w->Action("acFriend")->trigger();
  // LookupEmail and LookupDomain return whether an entry exists and put its kind here, so the
  // value means something only after a true result.
  std::uint8_t state = 0;
  EXPECT_TRUE(dmAntiSpam->LookupEmail("ann@junk.test", state));
  EXPECT_EQ(state, esFriend);
  EXPECT_EQ(LogStates(), (std::vector<int>{msFriendEmail, msSpam, msFriendEmail}));
  EXPECT_TRUE(BoxTexts().empty());

  // Removing the address puts the rows back to normal; removing it again says nothing.
  w->Action("acRemoveEmail")->trigger();
  EXPECT_FALSE(dmAntiSpam->LookupEmail("ann@junk.test", state));
  EXPECT_EQ(LogStates(), (std::vector<int>{msNormal, msSpam, msNormal}));
  w->Action("acRemoveEmail")->trigger();
  EXPECT_TRUE(BoxTexts().empty());

  // The domain of the focused row goes to the blacklist; asking twice names the list.
  ClickRow(w->Grid(), 1);
  w->Action("acBlacklistDomain")->trigger();
  EXPECT_TRUE(dmAntiSpam->LookupDomain("other.test", state));
  EXPECT_EQ(state, dsBlacklisted);
  EXPECT_EQ(LogStates()[1], msBlacklistDomain);
  w->Action("acBlacklistDomain")->trigger();
  // The first request made no box, so this one text belongs to the second request, for a domain
  // already on the list.
  EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"Domain <other.test> has already been listed in Blacklist."}));
  w->Action("acRemoveDomain")->trigger();
  EXPECT_FALSE(dmAntiSpam->LookupDomain("other.test", state));
  EXPECT_EQ(LogStates()[1], msNormal);
}

// The focused row has an empty From, so there is neither an address nor a domain to add. Each
// action in the table must show its own message and leave the lists and the row's state alone.
TEST_F(RecordWindowsTest, MailLogSenderWithoutAddressChangesNoList) {
  struct Case {
    const char* action;
    const char* message;
  };
  const Case cases[] = {
      {"acFriend", "Can't add an empty >From address to Friends List."},
      {"acBlacklist", "Can't add an empty >From address to Blacklist."},
      {"acFriendDomain", "Can't add an empty Domain name to Domain Friends List."},
      {"acBlacklistDomain", "Can't add an empty Domain name to Domain Blacklist."},
      {"acNeutralizeDomain", "Can't add an empty Domain name to Neutralized Domain List."},
  };
  AddLog("work", "", "no sender", msSpam);
  TfrmPKBaseMailLog* w = OpenMailLog();
  ASSERT_NE(w, nullptr);
  ClickRow(w->Grid(), 0);
  const size_t emails = dmAntiSpam->cdsEmailList.RowCount();
  const size_t domains = dmAntiSpam->cdsDomainList.RowCount();
  for (const Case& c : cases) {
    // Cleared for each case so that the comparison sees the message of this action alone.
    TKXMessageBox::ClearShown();
    w->Action(c.action)->trigger();
    EXPECT_EQ(BoxTexts(), (std::vector<std::string>{c.message})) << c.action;
  }
  EXPECT_EQ(dmAntiSpam->cdsEmailList.RowCount(), emails);
  EXPECT_EQ(dmAntiSpam->cdsDomainList.RowCount(), domains);
  EXPECT_EQ(LogStates(), std::vector<int>{msSpam});
}

// Answers No first and expects both rows to survive, then Yes and expects an empty table and grid.
TEST_F(RecordWindowsTest, MailLogPurgeAsksFirst) {
  AddLog("work", "Ann <ann@junk.test>", "one", msSpam);
  AddLog("work", "Bob <bob@junk.test>", "two", msSpam);
  TfrmPKBaseMailLog* w = OpenMailLog();
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->Action("acPurge")->isEnabled());
  TKXMessageBox::QueueAnswer(TKXModalResult::mrNo);
  w->Action("acPurge")->trigger();
  EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"Do you really want to purge the mail log content?"}));
  EXPECT_EQ(dmMail->cdsMailLog.RowCount(), 2u);
  TKXMessageBox::QueueAnswer(TKXModalResult::mrYes);
  w->Action("acPurge")->trigger();
  EXPECT_EQ(dmMail->cdsMailLog.RowCount(), 0u);
  EXPECT_EQ(w->Grid()->DisplayRowCount(), 0);
  // With no rows left, purging and the domain action are disabled, while acFriend stays enabled.
  EXPECT_FALSE(w->Action("acPurge")->isEnabled());
  EXPECT_FALSE(w->Action("acFriendDomain")->isEnabled());
  EXPECT_TRUE(w->Action("acFriend")->isEnabled());
}

// Exports the same two rows in four formats and reads the files back. The text searched for is
// "Second subject" because it has no character that HTML or XML would escape, unlike the "&" in
// the first subject.
TEST_F(RecordWindowsTest, MailLogExportsReadBack) {
  AddLog("work", "Ann <ann@junk.test>", "Cheap & cheerful", msSpam);
  AddLog("work", "Bob <bob@junk.test>", "Second subject", msBlacklistEmail);
  TfrmPKBaseMailLog* w = OpenMailLog();
  ASSERT_NE(w, nullptr);
  struct Case {
    const char* action;
    const char* file;
    const char* lookFor;  // "" for the workbook (zipped)
  };
  const Case cases[] = {{"acExportHTML", "log.html", "Second subject"},
                        {"acExportXML", "log.xml", "Second subject"},
                        {"acExportASCII", "log.txt", "Second subject"},
                        {"acExportExcel", "log.xlsx", ""}};
  for (const Case& c : cases) {
    TKXShellOpen::ClearOpened();
    const std::string file = folder_.File(c.file);
    // The file dialog takes its answer from this queue, so the name must be queued before the
    // action is triggered. An empty queue acts as Cancel, which the last export relies on.
    TKXFileDialog::QueueAnswer(file);
    w->Action(c.action)->trigger();
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in) << c.action;
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_FALSE(text.str().empty()) << c.action;
    if (*c.lookFor) {
      EXPECT_NE(text.str().find(c.lookFor), std::string::npos) << c.action;
    }
    // The export must have opened exactly the file just written, and nothing else.
    EXPECT_EQ(TKXShellOpen::Opened(), std::vector<std::string>{file}) << c.action;
  }
  // Launch Viewer off: the file is written and nothing opens; a cancelled dialog writes nothing.
  w->Action("acLaunchViewer")->trigger();
  EXPECT_FALSE(w->LaunchViewerAfterExport());
  TKXShellOpen::ClearOpened();
  TKXFileDialog::QueueAnswer(folder_.File("quiet.txt"));
  w->Action("acExportASCII")->trigger();
  EXPECT_TRUE(std::ifstream(folder_.File("quiet.txt")).good());
  EXPECT_TRUE(TKXShellOpen::Opened().empty());
  w->Action("acExportHTML")->trigger();  // no answer queued: cancelled
  EXPECT_TRUE(TKXShellOpen::Opened().empty());
}

// The subject is full of characters with a meaning in a link. Left unescaped, "&" would split the
// query into more items and "#" would start a fragment, so the test expects two items and the
// whole subject after decoding.
TEST_F(RecordWindowsTest, NotifySenderLinkKeepsTheSubjectWhole) {
  AddLog("work", "Ann <ann@junk.test>", "Fish & chips? #1 = 100%", msSpam);
  TfrmPKBaseMailLog* w = OpenMailLog();
  ASSERT_NE(w, nullptr);
  ClickRow(w->Grid(), 0);
  w->Action("acNotify")->trigger();
  ASSERT_EQ(TKXShellOpen::Opened().size(), 1u);
  const QUrl link(QString::fromStdString(TKXShellOpen::Opened()[0]));
  EXPECT_EQ(link.scheme(), "mailto");
  EXPECT_EQ(link.path(), "ann@junk.test");
  const QUrlQuery query(link);
  EXPECT_EQ(query.queryItems().size(), 2);
  EXPECT_EQ(query.queryItemValue("subject", QUrl::FullyDecoded), "Fish & chips? #1 = 100%");
  EXPECT_TRUE(query.queryItemValue("body", QUrl::FullyDecoded).startsWith("Dear sender, \n\nYour email"));
}

// Sends the menu events directly, with both the local and the global position, first to a cell and
// then to the column header. The two places must bring up different menus.
TEST_F(RecordWindowsTest, MailLogContextMenusFollowWhatIsUnderTheMouse) {
  AddLog("work", "Ann <ann@junk.test>", "one", msSpam);
  TfrmPKBaseMailLog* w = OpenMailLog();
  ASSERT_NE(w, nullptr);
  QTreeView* view = w->Grid()->View();
  const QModelIndex cell = view->model()->index(0, w->Grid()->ColumnIndex("Subject"));
  QContextMenuEvent onCell(QContextMenuEvent::Mouse, view->visualRect(cell).center(),
                           view->viewport()->mapToGlobal(view->visualRect(cell).center()));
  QApplication::sendEvent(view->viewport(), &onCell);
  ASSERT_NE(w->LastContextMenu(), nullptr);
  EXPECT_EQ(w->LastContextMenu()->objectName(), "pmEmail");
  // The open menu is hidden before the next event, so that the header's menu is not asked for
  // while this one is still up.
  w->LastContextMenu()->hide();
  QWidget* header = w->Grid()->Header()->viewport();
  QContextMenuEvent onHeader(QContextMenuEvent::Mouse, QPoint(5, 5), header->mapToGlobal(QPoint(5, 5)));
  QApplication::sendEvent(header, &onHeader);
  EXPECT_EQ(w->LastContextMenu()->objectName(), "mnuView");
  w->LastContextMenu()->hide();
}

// ---- Windows: one of each, freed on close ------------------------------------------------

TEST_F(RecordWindowsTest, EachWindowExistsOnceAndIsFreedOnClose) {
  struct Case {
    const char* name;
    // A function and not a pointer, because the global is read afresh at each check: before the
    // second showing, after it and after closing.
    std::function<QWidget*()> instance;
    const char* title;
  };
  const Case cases[] = {
      {"history", [] { return static_cast<QWidget*>(frmPKUIHistory.data()); }, "History - Tolvane Letterbell"},
      {"maillog", [] { return static_cast<QWidget*>(frmPKUIMailLog.data()); }, "Mail Log - Tolvane Letterbell"},
      {"statistics", [] { return static_cast<QWidget*>(frmPKUIStat.data()); }, "Statistics - Tolvane Letterbell"},
      {"log", [] { return static_cast<QWidget*>(frmPKUILog.data()); }, "Log - Tolvane Letterbell"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(KXShowRegisteredWindow(c.name)) << c.name;
    // Turns null when the window is deleted, which is how the wait below notices that it is gone.
    QPointer<QWidget> first = c.instance();
    ASSERT_NE(first, nullptr) << c.name;
    EXPECT_EQ(first->windowTitle(), c.title);
    ASSERT_TRUE(KXShowRegisteredWindow(c.name));
    EXPECT_EQ(c.instance(), first.data()) << c.name;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(first));
    // Esc closes, and a closed window is gone.
    QTest::keyClick(first, Qt::Key_Escape);
    kxpktest::RunUntil([&] { return first.isNull(); }, std::chrono::seconds(5));
    EXPECT_TRUE(first.isNull()) << c.name;
    EXPECT_EQ(c.instance(), nullptr) << c.name;
    // The name is turned into a std::string for the comparisons; comparing the plain pointers
    // would not compare the text.
    const std::string file = std::string(c.name == std::string("maillog") ? "MailLog" : c.name == std::string("history") ? "History" : c.name == std::string("log") ? "Log" : "Statistics") + ".ini";
    EXPECT_TRUE(std::ifstream(paths_->FormFolder + file).good()) << file;
  }
}

// ---- History -------------------------------------------------------------------------------

TEST_F(RecordWindowsTest, HistoryGroupsByDayWithSumsPerDayAndOverall) {
  // The later day is added first on purpose, so the order of the groups must come from the date
  // and not from the order of entry.
  AddHistory(46000, "work", 3, 1);
  AddHistory(45999, "work", 2, 0);
  AddHistory(46000, "home", 1, 4);
  // The Summary page has a table of its own. Its figures, 5 and 1, are set apart from the history
  // rows, whose totals are 3 + 2 + 1 = 6 for Spam and 1 + 0 + 4 = 5 for Blacklisted.
  TKXDataSet& summary = dmMail->cdsSummary;
  summary.Append();
  summary.FieldByName("Account").SetAsString("work");
  summary.FieldByName("Spam").SetAsInteger(5);
  summary.FieldByName("Blacklisted").SetAsInteger(1);
  summary.Post();
  pk_->ShowHistory();
  TfrmPKBaseHistory* w = frmPKUIHistory;
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->Pages()->tabText(w->Pages()->currentIndex()), "Summary");
  TKXDataGrid* s = w->SummaryGrid();
  EXPECT_EQ(s->FooterText(s->ColumnIndex("Account")), "Accounts: 1");
  EXPECT_EQ(s->FooterText(s->ColumnIndex("Spam")), "5");
  TKXDataGrid* h = w->HistoryGrid();
  EXPECT_EQ(h->GroupColumns(), std::vector<int>{h->ColumnIndex("Date")});
  EXPECT_TRUE(h->Options().groupByBox);
  QAbstractItemModel* model = h->View()->model();
  ASSERT_EQ(model->rowCount(), 2);  // two days
  // The earlier day first; its group row holds one account.
  const QString firstGroup = model->index(0, 0).data().toString();
  EXPECT_TRUE(firstGroup.contains("Accounts: 1")) << firstGroup.toStdString();
  const QString secondGroup = model->index(1, 0).data().toString();
  EXPECT_TRUE(secondGroup.contains("Accounts: 2")) << secondGroup.toStdString();
  // The group of day 46000 holds the rows of "work" and "home".
  EXPECT_EQ(model->rowCount(model->index(1, 0)), 2);
  EXPECT_EQ(h->FooterText(h->ColumnIndex("Spam")), "6");
  EXPECT_EQ(h->FooterText(h->ColumnIndex("Blacklisted")), "5");
}

// ---- Statistics ----------------------------------------------------------------------------

TEST_F(RecordWindowsTest, StatisticsPercentFootersAgreeWithTheRows) {
  // Normal is what is left of 100 after the other three: a mail count of 3 with one of each gives
  // 33, 33 and 33, leaving 1. Several accounts are summed first, so 60 and 40 give 10, 30 and 5
  // percent of 100, leaving 55. No mail gives 0 in each column, and no rows give blanks.
  struct Case {
    std::vector<std::array<int, 4>> rows;  // mail, friend, blacklisted, spam
    const char* normal;
    const char* friends;
    const char* blacklisted;
    const char* spam;
  };
  const Case cases[] = {
      {{{100, 29, 0, 0}}, "71", "29", "0", "0"},  // truncating 0.29 * 100 would give 28
      {{{3, 1, 1, 1}}, "1", "33", "33", "33"},
      {{{60, 10, 20, 0}, {40, 0, 10, 5}}, "55", "10", "30", "5"},
      {{{0, 0, 0, 0}}, "0", "0", "0", "0"},
      {{}, "", "", "", ""},  // no rows: blank
  };
  pk_->ShowStatistics();
  TfrmPKBaseStat* w = frmPKUIStat;
  ASSERT_NE(w, nullptr);
  // The percent grid sits on its own page, which is brought to the front before its footers are
  // read.
  w->StatisticsPages()->setCurrentIndex(TfrmPKBaseStat::pgByPercent);
  TKXDataGrid* g = w->PercentGrid();
  for (const Case& c : cases) {
    dmMail->cdsStat.EmptyDataSet();
    int n = 0;
    int mail = 0;
    for (const auto& r : c.rows) {
      AddStat("account" + std::to_string(n++), r[0], r[1], r[2], r[3]);
      mail += r[0];
    }
    // The grids follow the table within the refresh interval.
    const QString total = QString::number(mail);
    TKXDataGrid* numbers = w->NumberGrid();
    // Waits for the total and the row count together. In the last two cases the total is 0 both
    // times, so just the row count, 1 and then 0, shows that the grid has caught up.
    EXPECT_TRUE(kxpktest::RunUntil(
        [&] { return numbers->FooterText(numbers->ColumnIndex("Mail")) == total && g->DisplayRowCount() == n; },
        std::chrono::seconds(3)));
    EXPECT_EQ(g->FooterText(g->ColumnIndex("NormalPercent")).toStdString(), c.normal);
    EXPECT_EQ(g->FooterText(g->ColumnIndex("FriendPercent")).toStdString(), c.friends);
    EXPECT_EQ(g->FooterText(g->ColumnIndex("BlacklistedPercent")).toStdString(), c.blacklisted);
    EXPECT_EQ(g->FooterText(g->ColumnIndex("SpamPercent")).toStdString(), c.spam);
    // One account: the footer is that row's own percentages.
    if (c.rows.size() == 1) {
      // Looks the row up by its id and compares the shown texts, so that footer and row have to
      // agree in rounding as well.
      const TKXRowId row = g->DisplayRowIds().at(0);
      for (const char* field : {"NormalPercent", "FriendPercent", "BlacklistedPercent", "SpamPercent"})
        EXPECT_EQ(g->FooterText(g->ColumnIndex(field)), g->DisplayText(row, g->ColumnIndex(field))) << field;
    }
  }
}

// Normal mail is 10 - 2 - 3 - 1 = 4 for "work" and 5 - 0 - 1 - 4 = 0 for "home", so the footer
// reads 4 and the bars read 4 and 0. The test then switches pages to see that just the view in
// sight follows the table.
TEST_F(RecordWindowsTest, StatisticsNumberFootersAndChartsFollowTheTable) {
  AddStat("work", 10, 2, 3, 1);
  AddStat("home", 5, 0, 1, 4);
  pk_->ShowStatistics();
  TfrmPKBaseStat* w = frmPKUIStat;
  ASSERT_NE(w, nullptr);
  TKXDataGrid* g = w->NumberGrid();
  EXPECT_TRUE(w->GridsBound());
  EXPECT_EQ(g->FooterText(g->ColumnIndex("Account")), "Accounts: 2");
  EXPECT_EQ(g->FooterText(g->ColumnIndex("Mail")), "15");
  EXPECT_EQ(g->FooterText(g->ColumnIndex("Normal")), "4");
  EXPECT_EQ(g->FooterText(g->ColumnIndex("Spam")), "5");

  // The Graph page: the grids let go, the chart in sight shows the table.
  QTabBar* outer = w->OuterPages()->tabBar();
  QTest::mouseClick(outer, Qt::LeftButton, {}, outer->tabRect(TfrmPKBaseStat::pgGraph).center());
  EXPECT_FALSE(w->GridsBound());
  EXPECT_EQ(g->DataSet(), nullptr);
  EXPECT_EQ(w->BoundChart(), TfrmPKBaseStat::pgByNumber);
  // Turns the first series of a chart into lists of values by bar label, one value per account, in
  // the order of the categories.
  const auto values = [](QChartView* view) {
    std::map<QString, std::vector<qreal>> out;
    auto* series = qobject_cast<QAbstractBarSeries*>(view->chart()->series().value(0));
    for (QBarSet* set : series->barSets())
      for (int i = 0; i < set->count(); ++i) out[set->label()].push_back(set->at(i));
    return out;
  };
  auto number = values(w->NumberChart());
  EXPECT_EQ(number["Normal"], (std::vector<qreal>{4, 0}));
  EXPECT_EQ(number["Friend"], (std::vector<qreal>{2, 0}));
  EXPECT_EQ(number["Blacklisted"], (std::vector<qreal>{3, 1}));
  EXPECT_EQ(number["Spam"], (std::vector<qreal>{1, 4}));
  auto* axis = qobject_cast<QBarCategoryAxis*>(w->NumberChart()->chart()->axes(Qt::Horizontal).value(0));
  EXPECT_EQ(axis->categories(), (QStringList{"work", "home"}));
  EXPECT_EQ(axis->titleText(), "Account");

  // A change reaches the chart in sight once the refresh interval has passed.
  dmMail->cdsStat.First();
  dmMail->cdsStat.Edit();
  dmMail->cdsStat.FieldByName("Spam").SetAsInteger(2);
  // Mail goes up along with Spam, so Normal stays at 11 - 2 - 3 - 2 = 4.
  dmMail->cdsStat.FieldByName("Mail").SetAsInteger(11);
  dmMail->cdsStat.Post();
  EXPECT_TRUE(kxpktest::RunUntil([&] { return values(w->NumberChart())["Spam"].at(0) == 2; }, std::chrono::seconds(3)));

  // The percent chart takes over on its page; the number chart stops following.
  QTabBar* inner = w->GraphPages()->tabBar();
  QTest::mouseClick(inner, Qt::LeftButton, {}, inner->tabRect(TfrmPKBaseStat::pgByPercent).center());
  EXPECT_EQ(w->BoundChart(), TfrmPKBaseStat::pgByPercent);
  // The percent chart is given the plain counts, 2 and 4; a Qt percent bar series does the scaling
  // to 100 itself.
  EXPECT_EQ(values(w->PercentChart())["Spam"], (std::vector<qreal>{2, 4}));
  auto* series = w->PercentChart()->chart()->series().value(0);
  EXPECT_EQ(series->type(), QAbstractSeries::SeriesTypePercentBar);

  // Back on Statistics the grids show the current counts.
  QTest::mouseClick(outer, Qt::LeftButton, {}, outer->tabRect(TfrmPKBaseStat::pgStatistics).center());
  EXPECT_TRUE(w->GridsBound());
  // -1 means that neither chart is bound while the Statistics page is in front.
  EXPECT_EQ(w->BoundChart(), -1);
  // 11 for "work" after the edit and 5 for "home"; the edit was made while the grids were unbound,
  // so they must have read the table again.
  EXPECT_EQ(g->FooterText(g->ColumnIndex("Mail")), "16");
  // A change shows in the grids too, within the refresh interval.
  dmMail->cdsStat.Last();
  dmMail->cdsStat.Edit();
  dmMail->cdsStat.FieldByName("Mail").SetAsInteger(7);
  dmMail->cdsStat.Post();
  // "home" goes from 5 to 7, so the total becomes 11 + 7 = 18.
  EXPECT_TRUE(kxpktest::RunUntil([&] { return g->FooterText(g->ColumnIndex("Mail")) == "18"; }, std::chrono::seconds(3)));
  EXPECT_EQ(g->FooterText(g->ColumnIndex("Spam")), "6");
}

// ---- Log -----------------------------------------------------------------------------------

TEST_F(RecordWindowsTest, LogWindowFollowsTheErrorLogAndClearsIt) {
  // Posted before the window exists, so the text has to be gathered by the controller and handed
  // to the window when it opens.
  PostError("EKXSocketError: first failure");
  // A posted error arrives through the event loop, so the test lets the loop run until the text is
  // there.
  kxpktest::RunUntil([&] { return !pk_->GetStatusText(5).empty(); }, std::chrono::seconds(5));
  pk_->ShowLog();
  QPointer<TfrmPKBaseLog> w = frmPKUILog.data();
  ASSERT_NE(w, nullptr);
  // The handle is nonzero while the window is open and returns to 0 after closing; it tells the
  // controller whether there is a window to notify.
  EXPECT_NE(pk_->LogFormHandle(), 0u);
  EXPECT_TRUE(w->Memo()->toPlainText().contains("first failure"));
  EXPECT_TRUE(w->Memo()->isReadOnly());
  PostError("EKXSocketError: second failure");
  EXPECT_TRUE(kxpktest::RunUntil([&] { return w->Memo()->toPlainText().contains("second failure"); },
                                 std::chrono::seconds(5)));
  EXPECT_TRUE(dmMail->ErrorIconRaised);

  // Clearing reaches further than the memo: the controller's gathered text and the raised error
  // icon go as well.
  w->acClearLog->trigger();
  EXPECT_TRUE(w->Memo()->toPlainText().isEmpty());
  EXPECT_TRUE(pk_->GetStatusText(5).empty());
  EXPECT_FALSE(dmMail->ErrorIconRaised);

  // Closed, the window is no longer told; reopened, it shows what was gathered meanwhile.
  w->close();
  // The window is deleted some time after close returns, so the pointer is watched until it turns
  // null.
  kxpktest::RunUntil([&] { return w.isNull(); }, std::chrono::seconds(5));
  ASSERT_TRUE(w.isNull());
  EXPECT_EQ(pk_->LogFormHandle(), 0u);
  PostError("EKXSocketError: third failure");
  // No window is open now, so the controller's text is what shows that the third error has
  // arrived.
  kxpktest::RunUntil([&] { return pk_->GetStatusText(5).find("third") != std::string::npos; }, std::chrono::seconds(5));
  pk_->ShowLog();
  ASSERT_NE(frmPKUILog, nullptr);
  EXPECT_TRUE(frmPKUILog->Memo()->toPlainText().contains("third failure"));
  // The second error was cleared earlier, and reopening the window must not bring it back.
  EXPECT_FALSE(frmPKUILog->Memo()->toPlainText().contains("second failure"));
}

}  // namespace
