// The block-list server dialogs on a real anti-spam store: the setup list, the details
// dialog and the result-address dialog, driven by keys and clicks.

#include "ui/KXPKDlgRBL.h"

#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeView>

#include <functional>
#include <memory>
#include <sys/stat.h>

#include "data/KXPKDataAntiSpam.h"
#include "fixtures/KXTestSupport.h"
#include "fixtures/KXTestWidgetsApp.h"
#include "platform/desktop/KXDesktop.h"
#include "platform/desktop/KXMessageBox.h"
#include "ui/DialogDriver.h"
#include "ui/KXDataGrid.h"

using namespace kxtest;
using Strings = std::vector<std::string>;

namespace {

// Drives the block-list dialogs against an anti-spam store kept in a temporary folder. A fixture
// seeds three servers, opens the setup list, and lets tests click buttons, type text and queue
// answers for message boxes. A modal dialog blocks the click that opens it, so the code meant for
// that dialog is scheduled before the click. Results are then read back from the table, from
// RBL.xml and from the list the workers use. Further tests check how stored result addresses are
// split and what the probe program prints for the same folder.
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new kxtest::WidgetsApplicationEnvironment("KXPKDlgRBLUiTest"));

using kxtest::uitest::Click;
using kxtest::uitest::Find;

void Type(QLineEdit* edit, const QString& text) {
  edit->setFocus();
  // keyClicks types at the cursor, so the old text is selected and deleted first. Without that,
  // typing "A.TEST" into a field holding "b.test" would leave both. Blanks in the text are typed
  // as given, which the trimming checks need.
  QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(edit, Qt::Key_Backspace);
  QTest::keyClicks(edit, text);
}

// Runs `act` on the modal dialog once it shows (again for each act, in order: a dialog
// that an act opens gets the next one).
void OnModal(std::function<void(QWidget*)> act) {
  // The zero timer fires in the event loop that the modal dialog runs, so this must be called
  // before the click that opens the dialog. The function is copied into the timer, but what it
  // captures by reference must still be alive when it runs.
  QTimer::singleShot(0, [act] {
    QWidget* dialog = QApplication::activeModalWidget();
    // A fatal assertion leaves just this lambda, so the test body carries on after it and the act
    // is skipped.
    ASSERT_NE(dialog, nullptr);
    act(dialog);
  });
}

// Finds the row by the id its cells carry under Qt::UserRole + 1, not by position, so sorting does
// not matter. It scans top-level rows and so suits an ungrouped grid. The point is in viewport
// coordinates, so mouse events must go to View()->viewport(). An unknown id fails the test and
// gives the point (0, 0).
QPoint CellCenter(TKXDataGrid& grid, TKXRowId id, int column) {
  QAbstractItemModel* model = grid.Model();
  for (int r = 0; r < model->rowCount(); ++r) {
    QModelIndex i = model->index(r, column);
    if (model->data(i, Qt::UserRole + 1).toULongLong() == id) return grid.View()->visualRect(i).center();
  }
  ADD_FAILURE() << "no row " << id;
  return {};
}

struct Server {
  std::string Zone, Name, ResultIP;
  bool InUse;
};

// Holds one store and at most one setup dialog per test. The dialog works on the store it is given
// by reference, so the store has to outlive it.
class RBLDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    kx::desktop::SetTestMode(true);
    // Shown boxes and queued answers are static and would otherwise carry over from an earlier
    // test in the same process, upsetting the checks on exact box texts.
    TKXMessageBox::ClearShown();
    TKXMessageBox::ClearAnswers();
    store = std::make_unique<TdmAntiSpam>(folder.Path() + "/");
    Servers({{"a.test", "Alpha", "127.0.0.2", true},
             {"b.test", "Beta", "127.0.0.2;127.0.0.10", false},
             {"c.test", "Gamma", "127.0.0.3", true}});
  }
  // The dialog goes first: its closing work still writes to the store, as the tests on the
  // workers' list show.
  void TearDown() override {
    setup.reset();
    store.reset();
  }
  // Replaces the whole table. The restriction to servers in use is lifted while rows are written
  // and put back before the cache is reset, so the workers start from the new rows. The file is
  // saved too, since some tests compare it or replace it.
  void Servers(const std::vector<Server>& servers) {
    store->RestrictRBLToInUse(false);
    TKXDataSet& t = store->cdsRBL;
    t.EmptyDataSet();
    // Rows are appended without a UsageOrder, and the numbering restarts here, so the three
    // default servers get 1, 2 and 3.
    store->NextRBLUsageOrder = 1;
    for (const auto& s : servers) {
      t.Append();
      t.FieldByName("RBLServer").SetAsString(s.Zone);
      t.FieldByName("ServerName").SetAsString(s.Name);
      t.FieldByName("ResultIP").SetAsString(s.ResultIP);
      t.FieldByName("InUse").SetAsBoolean(s.InUse);
      t.FieldByName("Trusted").SetAsBoolean(false);
      t.Post();
    }
    store->RestrictRBLToInUse(true);
    store->ResetRBLCache();
    KXSaveRBLServers(*store);
  }
  void OpenSetup() {
    setup = std::make_unique<TfrmPKDlgRBL>(*store);
    setup->show();
    QApplication::processEvents();
  }
  // The servers the block-list workers use, in order.
  Strings WorkerServers() {
    Strings zones;
    TKXRBLServer server;
    // GetRBLServer returns false once the index is past the last server, which ends the loop. The
    // list comes from what the workers have been given, which can lag behind the table while the
    // setup dialog is open.
    for (int i = 0; store->GetRBLServer(i, server); ++i) zones.push_back(server.Zone);
    return zones;
  }
  // Every server of the table in UsageOrder, as "zone/order".
  Strings Table() {
    Strings rows;
    TKXDataSet& t = store->cdsRBL;
    // Pairs the row's position with its stored order, so "b.test/1" in first place shows that the
    // sorting and the number agree. Tests call it while the setup dialog is open and the servers
    // not in use are listed too.
    for (size_t i = 0; i < t.RowCount(); ++i)
      rows.push_back(t.RowAt(i).AsString("RBLServer") + "/" + t.RowAt(i).AsString("UsageOrder"));
    return rows;
  }
  // Gives kNoRow when no server has this zone, which tests use to show that a server was removed
  // or never added.
  TKXRowId RowOf(const std::string& zone) {
    return store->cdsRBL.Lookup("RBLServer", TKXValue(zone), TKXLocateOptions{true});
  }
  std::string Field(const std::string& zone, const char* field) { return store->cdsRBL.Row(RowOf(zone)).AsString(field); }
  std::string RBLFile() { return ReadTextFile(folder.File("RBL.xml")); }
  std::vector<std::string> Boxes() {
    Strings texts;
    for (const auto& box : TKXMessageBox::Shown()) texts.push_back(box.Text);
    return texts;
  }

  // Members are destroyed in reverse order, so the folder is deleted after the store and the
  // dialog that use it.
  TempDir folder{"letterbell-rbl-dialogs"};
  std::unique_ptr<TdmAntiSpam> store;
  std::unique_ptr<TfrmPKDlgRBL> setup;
};

// Starts with a.test and c.test in use, then ticks b.test and unticks a.test. The table changes at
// once, yet the workers keep a.test and c.test until the dialog is gone, and then get b.test and
// c.test.
TEST_F(RBLDialogs, TheListShowsEveryServerAndItsTicksDecideWhatTheWorkersUseAfterItCloses) {
  EXPECT_EQ(WorkerServers(), (Strings{"a.test", "c.test"}));
  OpenSetup();
  EXPECT_EQ(setup->windowTitle(), "DNS Blackhole List Server Setup");
  TKXDataGrid* grid = setup->Grid();
  // Three rows although two servers are in use: opening the dialog lifts the restriction that the
  // store normally keeps on this table.
  ASSERT_EQ(grid->DisplayRowCount(), 3);
  EXPECT_EQ(grid->ColumnCaption(grid->ColumnIndex("RBLServer")), "RBL Server");
  EXPECT_EQ(grid->ColumnCaption(grid->ColumnIndex("ServerName")), "Display Name");
  EXPECT_EQ(grid->ColumnCaption(grid->ColumnIndex("InUse")), "Use?");
  EXPECT_EQ(grid->ColumnCaption(grid->ColumnIndex("Trusted")), "Trusted?");
  EXPECT_FALSE(grid->ColumnVisible(grid->ColumnIndex("UsageOrder")));
  const int use = grid->ColumnIndex("InUse");
  // Tick b.test, untick a.test: the workers keep the old list while the dialog is open.
  QTest::mouseClick(grid->View()->viewport(), Qt::LeftButton, {}, CellCenter(*grid, RowOf("b.test"), use));
  QTest::mouseClick(grid->View()->viewport(), Qt::LeftButton, {}, CellCenter(*grid, RowOf("a.test"), use));
  EXPECT_EQ(Field("b.test", "InUse"), "True");
  EXPECT_EQ(WorkerServers(), (Strings{"a.test", "c.test"}));
  QTest::keyClick(setup.get(), Qt::Key_Escape);
  EXPECT_FALSE(setup->isVisible());
  setup.reset();
  EXPECT_EQ(WorkerServers(), (Strings{"b.test", "c.test"}));
  EXPECT_EQ(store->cdsRBL.RecordCount(), 2u);  // the restriction to servers in use is back
}

TEST_F(RBLDialogs, ClosingRefreshesTheWorkersAndEmptiesTheCleanAddressCachesEvenWithoutChanges) {
  store->RecordCleanIP("198.51.100.7", 5);
  // Without this check the last expectation could pass simply because the address was never
  // recorded.
  ASSERT_TRUE(store->IsWhiteIP("198.51.100.7"));
  OpenSetup();
  Click(Find<QPushButton>(setup.get(), "btnClose"));
  setup.reset();
  EXPECT_FALSE(store->IsWhiteIP("198.51.100.7"));
}

// The blanks typed around "d.test" and before "Delta" must be gone from the stored row. The new
// server takes order 4, gets the focus, and as the last row cannot be moved down.
TEST_F(RBLDialogs, AddOpensTheDetailsWith127002AndAppendsTheServerLastAndWritesTheFile) {
  OpenSetup();
  OnModal([](QWidget* details) {
    EXPECT_EQ(details->windowTitle(), "DNS Blackhole List Server Details");
    auto* ips = Find<TKXDataGrid>(details, "cxgResultIP");
    ASSERT_EQ(ips->DisplayRowCount(), 1);
    EXPECT_EQ(ips->DisplayText(ips->DisplayRowIds()[0], 0), "127.0.0.2");
    EXPECT_TRUE(Find<QCheckBox>(details, "chkInUse")->isChecked());
    EXPECT_FALSE(Find<QCheckBox>(details, "chkTrusted")->isChecked());
    Type(Find<QLineEdit>(details, "edServer"), "  d.test ");
    Type(Find<QLineEdit>(details, "edName"), " Delta");
    Click(Find<QCheckBox>(details, "chkTrusted"));
    Click(Find<QPushButton>(details, "btnOK"));
  });
  // Returns after the details dialog has closed, so the table can be checked straight away.
  Click(Find<QPushButton>(setup.get(), "btnAdd"));
  EXPECT_EQ(Table(), (Strings{"a.test/1", "b.test/2", "c.test/3", "d.test/4"}));
  EXPECT_EQ(Field("d.test", "ServerName"), "Delta");
  EXPECT_EQ(Field("d.test", "ResultIP"), "127.0.0.2");
  EXPECT_EQ(Field("d.test", "Trusted"), "True");
  EXPECT_EQ(setup->Grid()->FocusedRowId(), RowOf("d.test"));
  EXPECT_NE(RBLFile().find("d.test"), std::string::npos);
  EXPECT_FALSE(Find<QPushButton>(setup.get(), "btnDown")->isEnabled());
}

// Walks through the refusals in the order OK checks them: server, name, then result addresses. A
// field holding just blanks counts as missing. The four texts include the delete question, which
// comes between the second and third refusal.
TEST_F(RBLDialogs, DetailsRefuseWhatIsMissingWithTheirTexts) {
  TfrmPKDlgRBLDetails details(*store);
  details.Prepare({}, {}, false, true, {});
  details.show();
  auto* ok = Find<QPushButton>(&details, "btnOK");
  Type(Find<QLineEdit>(&details, "edServer"), "   ");
  Click(ok);
  Type(Find<QLineEdit>(&details, "edServer"), "e.test");
  Type(Find<QLineEdit>(&details, "edName"), "  ");
  Click(ok);
  // A widget has the keyboard focus only while its window is active, and that is not certain in a
  // test run, so the focus is checked just when the window is active.
  EXPECT_TRUE(Find<QLineEdit>(&details, "edName")->hasFocus() || !details.isActiveWindow());
  Type(Find<QLineEdit>(&details, "edName"), "Epsilon");
  // Remove the only result address (Delete in the list, answered Yes), then OK: the
  // result-address dialog opens in add mode; Cancel it.
  TKXMessageBox::QueueAnswer(TKXModalResult::mrYes);
  auto* ips = Find<TKXDataGrid>(&details, "cxgResultIP");
  QTest::keyClick(ips->View(), Qt::Key_Delete);
  EXPECT_EQ(ips->DisplayRowCount(), 0);
  EXPECT_FALSE(Find<QPushButton>(&details, "btnIPRemove")->isEnabled());
  bool ipDialog = false;
  // Captures ipDialog by reference, which works because the act runs inside the click on OK below,
  // while the variable is still in scope.
  OnModal([&](QWidget* dialog) {
    ipDialog = dialog->windowTitle() == "Result IP";
    QTest::keyClick(dialog, Qt::Key_Escape);
  });
  Click(ok);
  EXPECT_TRUE(ipDialog);
  EXPECT_TRUE(details.isVisible());
  EXPECT_EQ(Boxes(), (Strings{
                         "Please enter a proper DNS Blackhole List Server.",
                         "Please enter a proper name for this DNS Blackhole List Server.",
                         "Are you sure you want to delete the '127.0.0.2' Result IP?",
                         "Please enter at least a Result IP for this DNS Blackhole List Server. Normally, most servers "
                         "will be using 127.0.0.2 as a Result IP. However, some servers may use a different Result "
                         "IP, or more than one.",
                     }));
  const auto shown = TKXMessageBox::Shown();
  EXPECT_EQ(shown[0].Icon, TKXMsgIcon::Information);
  EXPECT_EQ(shown[2].Icon, TKXMsgIcon::Warning);
  EXPECT_EQ(shown[2].Buttons, mbYesNo);
  // None of the refused clicks on OK may have left a row behind in the store.
  EXPECT_EQ(RowOf("e.test"), kNoRow);
}

// "A.TEST" clashes with a.test, so the comparison ignores case. The refusal leaves the dialog
// open, and the second OK must change the row of b.test, not the row the duplicate check found:
// Alpha keeps its name and Beta becomes bee.test at order 2.
TEST_F(RBLDialogs, ADuplicateNameIsRefusedAndTheDialogStillEditsTheRowItWasOpenedOn) {
  OpenSetup();
  ASSERT_TRUE(setup->Grid()->SetFocusedRowId(RowOf("b.test")));
  OnModal([](QWidget* details) {
    auto* server = Find<QLineEdit>(details, "edServer");
    EXPECT_EQ(server->text(), "b.test");
    Type(server, "A.TEST");
    Click(Find<QPushButton>(details, "btnOK"));
    EXPECT_TRUE(details->isVisible());
    Type(server, "bee.test");
    Click(Find<QPushButton>(details, "btnOK"));
  });
  Click(Find<QPushButton>(setup.get(), "btnProperties"));
  EXPECT_EQ(Boxes(), Strings{"This DNS Blackhole List Server is already listed. Please enter a unique DNS Blackhole "
                             "List Server."});
  EXPECT_EQ(TKXMessageBox::Shown()[0].Icon, TKXMsgIcon::Warning);
  EXPECT_EQ(Table(), (Strings{"a.test/1", "bee.test/2", "c.test/3"}));
  EXPECT_EQ(Field("a.test", "ServerName"), "Alpha");
  EXPECT_EQ(Field("bee.test", "ServerName"), "Beta");
  EXPECT_EQ(setup->Grid()->FocusedRowId(), RowOf("bee.test"));
}

TEST_F(RBLDialogs, ResultAddressesShowInTextOrderAndAreStoredSo) {
  OpenSetup();
  ASSERT_TRUE(setup->Grid()->SetFocusedRowId(RowOf("b.test")));
  OnModal([](QWidget* details) {
    auto* ips = Find<TKXDataGrid>(details, "cxgResultIP");
    Strings shown;
    for (TKXRowId id : ips->DisplayRowIds()) shown.push_back(ips->DisplayText(id, 0).toStdString());
    EXPECT_EQ(shown, (Strings{"127.0.0.10", "127.0.0.2"}));
    // Add 127.0.0.5 by typing its four parts.
    OnModal([](QWidget* ip) {
      EXPECT_EQ(ip->windowTitle(), "Result IP");
      auto* first = Find<QLineEdit>(ip, "edOctet1");
      EXPECT_EQ(first->text(), "127");
      auto* last = Find<QLineEdit>(ip, "edOctet4");
      last->setFocus();
      QTest::keyClick(last, Qt::Key_A, Qt::ControlModifier);
      // The selected text is replaced by the first key, so no Backspace is needed. The other three
      // parts keep their starting values, which makes the address 127.0.0.5.
      QTest::keyClicks(last, "5");
      Click(Find<QPushButton>(ip, "btnOK"));
    });
    Click(Find<QPushButton>(details, "btnIPAdd"));
    EXPECT_EQ(ips->DisplayRowCount(), 3);
    Click(Find<QPushButton>(details, "btnOK"));
  });
  Click(Find<QPushButton>(setup.get(), "btnProperties"));
  EXPECT_EQ(Field("b.test", "ResultIP"), "127.0.0.10;127.0.0.2;127.0.0.5");
  EXPECT_NE(RBLFile().find("127.0.0.10;127.0.0.2;127.0.0.5"), std::string::npos);
}

TEST_F(RBLDialogs, ARepeatedResultAddressIsRefusedWithItsWarning) {
  TfrmPKDlgRBLDetails details(*store);
  details.Prepare("c.test", "Gamma", false, true, "127.0.0.3;127.0.0.4");
  details.show();
  OnModal([](QWidget* ip) {
    auto* last = Find<QLineEdit>(ip, "edOctet4");
    last->setFocus();
    QTest::keyClick(last, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(last, "4");
    Click(Find<QPushButton>(ip, "btnOK"));
    EXPECT_TRUE(ip->isVisible());
    QTest::keyClick(last, Qt::Key_Escape);
  });
  Click(Find<QPushButton>(&details, "btnIPAdd"));
  EXPECT_EQ(Boxes(), Strings{"This Result IP address is already in use.\r\n\r\nPlease enter a unique Result IP address."});
  EXPECT_EQ(Find<TKXDataGrid>(&details, "cxgResultIP")->DisplayRowCount(), 2);
}

TEST(ResultIPs, StoredTextIsReadDefensively) {
  struct Case {
    const char* stored;
    Strings shown;
  };
  const Case cases[] = {
      {"127.0.0.2", {"127.0.0.2"}},
      {"127.0.0.2;127.0.0.10", {"127.0.0.2", "127.0.0.10"}},
      {"127.0.0.2;", {"127.0.0.2"}},
      {"127.0.0.2;1.2.3", {"127.0.0.2"}},             // a short last piece goes
      {"127.0.0.2;1.2.3.4", {"127.0.0.2", "1.2.3.4"}},
      {"1270002", {}},                                 // no point
      {";;127.0.0.2;;127.0.0.2; 127.0.0.3 ;", {"127.0.0.2", "127.0.0.3"}},
      {"127.0.0.256;127.0.0.2", {"127.0.0.2"}},        // bad octet
      {"a.b.c.d;127.0.0.4;1.2.3.4.5;-1.0.0.1;127.0.0.04", {"127.0.0.4"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(KXSplitResultIPs(c.stored), c.shown) << c.stored;
}

TEST_F(RBLDialogs, AStoredPieceThatIsNoAddressIsLostWhenConfirmed) {
  Servers({{"a.test", "Alpha", "127.0.0.2;x;127.0.0.3;1.2.3", true}});
  OpenSetup();
  OnModal([](QWidget* details) { Click(Find<QPushButton>(details, "btnOK")); });
  const QPoint cell = CellCenter(*setup->Grid(), RowOf("a.test"), 1);
  QTest::mouseClick(setup->Grid()->View()->viewport(), Qt::LeftButton, {}, cell);
  QTest::mouseDClick(setup->Grid()->View()->viewport(), Qt::LeftButton, {}, cell);
  EXPECT_EQ(Field("a.test", "ResultIP"), "127.0.0.2;127.0.0.3");
}

// Follows b.test through the swaps: up gives b, a, c; down gives a, b, c; down again gives a, c,
// b. The focus travels with it, and the button for a direction is disabled at that end of the
// list.
TEST_F(RBLDialogs, MovingSwapsTheOrderAndKeepsTheRowSelected) {
  OpenSetup();
  auto* up = Find<QPushButton>(setup.get(), "btnUp");
  auto* down = Find<QPushButton>(setup.get(), "btnDown");
  ASSERT_TRUE(setup->Grid()->SetFocusedRowId(RowOf("a.test")));
  EXPECT_FALSE(up->isEnabled());
  EXPECT_TRUE(down->isEnabled());
  ASSERT_TRUE(setup->Grid()->SetFocusedRowId(RowOf("b.test")));
  Click(up);
  EXPECT_EQ(Table(), (Strings{"b.test/1", "a.test/2", "c.test/3"}));
  EXPECT_EQ(setup->Grid()->FocusedRowId(), RowOf("b.test"));
  EXPECT_FALSE(up->isEnabled());
  Click(down);
  Click(down);
  EXPECT_EQ(Table(), (Strings{"a.test/1", "c.test/2", "b.test/3"}));
  EXPECT_FALSE(down->isEnabled());
  // The new order reaches the workers when the list closes.
  setup.reset();
  EXPECT_EQ(WorkerServers(), (Strings{"a.test", "c.test"}));
}

// Tries both ways of removing, the button answered No and the Delete key answered Yes, and expects
// the same question from each.
TEST_F(RBLDialogs, RemoveAsksAndWritesTheFile) {
  OpenSetup();
  ASSERT_TRUE(setup->Grid()->SetFocusedRowId(RowOf("c.test")));
  TKXMessageBox::QueueAnswer(TKXModalResult::mrNo);
  Click(Find<QPushButton>(setup.get(), "btnRemove"));
  EXPECT_NE(RowOf("c.test"), kNoRow);
  TKXMessageBox::QueueAnswer(TKXModalResult::mrYes);
  QTest::keyClick(setup->Grid()->View(), Qt::Key_Delete);
  EXPECT_EQ(RowOf("c.test"), kNoRow);
  EXPECT_EQ(RBLFile().find("c.test"), std::string::npos);
  EXPECT_EQ(Boxes(), (Strings{"Are you sure you want to delete the 'c.test' server?",
                              "Are you sure you want to delete the 'c.test' server?"}));
  EXPECT_EQ(TKXMessageBox::Shown()[0].Icon, TKXMsgIcon::Warning);
}

TEST_F(RBLDialogs, CancelLeavesTableAndFileAsTheyWere) {
  // Read before the dialogs open, so the comparison at the end covers the whole file text and not
  // just the edited server.
  const std::string before = RBLFile();
  OpenSetup();
  ASSERT_TRUE(setup->Grid()->SetFocusedRowId(RowOf("a.test")));
  OnModal([](QWidget* details) {
    Type(Find<QLineEdit>(details, "edServer"), "z.test");
    Type(Find<QLineEdit>(details, "edName"), "Zed");
    Click(Find<QPushButton>(details, "btnCancel"));
  });
  Click(Find<QPushButton>(setup.get(), "btnProperties"));
  EXPECT_EQ(Table(), (Strings{"a.test/1", "b.test/2", "c.test/3"}));
  EXPECT_EQ(RBLFile(), before);
}

// The first OK fails to write, shows one error and keeps the dialog open. Once the folder is
// removed, the second OK succeeds without another box, and the table holds f.test once, at order
// 4.
TEST_F(RBLDialogs, AFailedWriteIsReportedAndTheNextOkDoesNotAddTheServerTwice) {
  // A folder where the file should be: the write cannot replace it.
  ASSERT_EQ(::unlink(folder.File("RBL.xml").c_str()), 0);
  MakeDirectory(folder.File("RBL.xml"));
  OpenSetup();
  OnModal([this](QWidget* details) {
    Type(Find<QLineEdit>(details, "edServer"), "f.test");
    Type(Find<QLineEdit>(details, "edName"), "Foxtrot");
    Click(Find<QPushButton>(details, "btnOK"));
    EXPECT_TRUE(details->isVisible());
    EXPECT_EQ(TKXMessageBox::Shown().size(), 1u);
    if (!TKXMessageBox::Shown().empty()) {
      EXPECT_EQ(TKXMessageBox::Shown()[0].Icon, TKXMsgIcon::Error);
    }
    RemoveTree(folder.File("RBL.xml"));
    Click(Find<QPushButton>(details, "btnOK"));
  });
  Click(Find<QPushButton>(setup.get(), "btnAdd"));
  EXPECT_EQ(TKXMessageBox::Shown().size(), 1u);
  EXPECT_EQ(Table(), (Strings{"a.test/1", "b.test/2", "c.test/3", "f.test/4"}));
  EXPECT_NE(RBLFile().find("f.test"), std::string::npos);
}

// Runs a separate program on the same folder, so what it prints comes from the saved files and not
// from this process.
TEST_F(RBLDialogs, TheProbePrintsTheDialogsOfTheDataFolder) {
  store.reset();  // the files as the program leaves them
  const std::string probe = LETTERBELL_BINARY_DIR "/tests/tools/letterbell-probe";
  auto run = [&](const std::string& kind) {
    auto r = RunCommand({probe, "ui", "--data", folder.Path() + "/", "--window", kind});
    EXPECT_EQ(r.ExitCode, 0) << kind << ": " << r.Errors;
    return r.Output;
  };
  // The zone is given in capitals and must still find b.test, whose addresses are printed in text
  // order.
  const std::string details = run("dialog:rbl-details:B.TEST");
  EXPECT_NE(details.find("\"title\":\"DNS Blackhole List Server Details\""), std::string::npos) << details;
  EXPECT_NE(details.find("{\"name\":\"edServer\",\"kind\":\"edit\",\"value\":\"b.test\""), std::string::npos)
      << details;
  EXPECT_LT(details.find("\"127.0.0.10\""), details.find("\"127.0.0.2\""));
  const std::string list = run("dialog:rbl");
  EXPECT_NE(list.find("\"text\":\"b.test\""), std::string::npos) << list;  // servers not in use too
  EXPECT_NE(run("dialog:options").find("\"title\":\"Tolvane Letterbell Options\""), std::string::npos);
  EXPECT_NE(run("dialog:hashcash").find("{\"name\":\"seValidBits\",\"kind\":\"number\",\"value\":\"20\""),
            std::string::npos);
  // Calls RunCommand directly because the helper above expects exit code 0, while an unknown zone
  // has to fail.
  auto missing = RunCommand({probe, "ui", "--data", folder.Path() + "/", "--window", "dialog:rbl-details:none.test"});
  EXPECT_NE(missing.ExitCode, 0);
}

}  // namespace
