// The shared data grid and its layout helper, driven offscreen through their widgets.

#include "ui/KXDataGrid.h"

#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QImage>
#include <QListWidget>
#include <QSignalSpy>
#include <QTest>
#include <QToolTip>
#include <QTreeView>
#include <QXmlStreamReader>

#include <memory>
#include <string>
#include <vector>

#include "fixtures/KXTestSupport.h"
#include "fixtures/KXTestWidgetsApp.h"
#include "platform/KXDateTime.h"
#include "platform/KXIniFile.h"
#include "platform/KXRegistry.h"
#include "platform/desktop/KXBusyCursor.h"
#include "platform/desktop/KXDesktop.h"
#include "platform/desktop/KXMessageBox.h"
#include "ui/KXLibUIcxGrid.h"

namespace {

// The variable exists only so that the call runs during static initialization, before any test
// starts. GoogleTest takes ownership of the environment and deletes it.
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new kxtest::WidgetsApplicationEnvironment("KXDataGridUiTest"));

// A small mail-like table the tests fill themselves.
struct Table {
  // The field pointers below point into this set, and grids made by MakeGrid keep using it. A
  // Table must therefore be declared before its grid, so that the grid is destroyed first.
  TKXDataSet set{"cdsTest"};
  TKXField* id;
  TKXField* account;
  TKXField* subject;
  TKXField* size;
  TKXField* del;
  TKXField* received;

  Table() {
    id = &set.AddField("MailID", TKXFieldType::AutoInc);
    account = &set.AddField("Account", TKXFieldType::String, 100);
    subject = &set.AddField("Subject", TKXFieldType::String, 256);
    size = &set.AddField("Size", TKXFieldType::Currency);
    del = &set.AddField("Delete", TKXFieldType::Boolean);
    received = &set.AddField("Received", TKXFieldType::DateTime);
    // Comes after the fields are added, since it creates the table from them.
    set.CreateDataSet();
  }
  void Add(const std::string& acc, const std::string& subj, double kb, bool deleted = false) {
    set.Append();
    account->SetAsString(acc);
    subject->SetAsString(subj);
    // Currency is a scaled integer, so 2.5 is stored as 2.5 * kCurrencyScale. The cast cuts off
    // anything finer than that scale.
    size->SetAsCurrency(static_cast<int64_t>(kb * kCurrencyScale));
    del->SetAsBoolean(deleted);
    // The remainder keeps the minute between 0 and 59 in tests with more than 60 rows. Times then
    // repeat, so Received doesn't identify a row.
    received->SetAsDateTime(kx::EncodeDateTime(2026, 12, 1, 10, static_cast<int>(set.RowCount()) % 60, 0));
    set.Post();
  }
};

// The positions here are the column numbers used by all tests: 0 Account, 1 Subject, 2 Size, 3
// Delete, 4 Received, 5 MailID. They differ from the field order in Table, where MailID comes
// first. Only Delete is made editable, and MailID is hidden and not offered in the field chooser.
std::vector<TKXGridColumn> DesignedColumns() {
  std::vector<TKXGridColumn> columns(6);
  columns[0].field = "Account";
  columns[0].width = 60;
  columns[1].field = "Subject";
  columns[1].width = 120;
  columns[1].maxLength = 256;
  columns[2].field = "Size";
  columns[2].caption = "Size (KB)";
  columns[2].editor = TKXGridEditor::Number;
  columns[2].numberFormat = ",0.0";
  columns[2].alignment = Qt::AlignRight | Qt::AlignVCenter;
  columns[3].field = "Delete";
  columns[3].caption = "Delete?";
  columns[3].editor = TKXGridEditor::CheckBox;
  columns[3].editable = true;
  columns[4].field = "Received";
  columns[4].editor = TKXGridEditor::DateTime;
  columns[5].field = "MailID";
  columns[5].visible = false;
  columns[5].inFieldChooser = false;
  return columns;
}

// A grid on the table, shown offscreen at a fixed size.
std::unique_ptr<TKXDataGrid> MakeGrid(Table& table, TKXGridOptions options = {}) {
  auto grid = std::make_unique<TKXDataGrid>();
  grid->setObjectName("cxgTest");
  grid->SetBands({{"Mail"}});
  grid->SetColumns(DesignedColumns());
  grid->SetOptions(options);
  // MailID is the key field, whose values the grid hands out in FocusedKey and checkToggled.
  grid->SetDataSet(&table.set, "MailID");
  grid->resize(700, 400);
  // The tests click at positions taken from the header and the view, so the window must be shown
  // and exposed before those positions mean anything.
  grid->show();
  EXPECT_TRUE(QTest::qWaitForWindowExposed(grid.get()));
  return grid;
}

// Reads one column from top to bottom in display order, as formatted text: a Size of 4 comes back
// as "4.0". Since it goes by row ids, group rows are not included.
std::vector<std::string> Column(const TKXDataGrid& grid, int column) {
  std::vector<std::string> out;
  for (TKXRowId id : grid.DisplayRowIds()) out.push_back(grid.DisplayText(id, column).toStdString());
  return out;
}

// The point is in coordinates of the header's viewport. The middle of a section stays clear of the
// filter button near its right edge and of the borders where a drag would resize it.
QPoint SectionCenter(QHeaderView* header, int logical) {
  return QPoint(header->sectionViewportPosition(logical) + header->sectionSize(logical) / 2, header->height() / 2);
}

// The centre of a row's cell in view coordinates.
QPoint CellCenter(TKXDataGrid& grid, TKXRowId id, int column) {
  QAbstractItemModel* model = grid.Model();
  // A std::function is needed because the search calls itself. UserRole + 1 carries the row id and
  // UserRole + 2 marks the rows to pass over, such as group rows, which are still searched for
  // children. Children hang from column 0, so the descent uses that column whatever `column` is.
  std::function<QModelIndex(const QModelIndex&)> find = [&](const QModelIndex& parent) -> QModelIndex {
    for (int r = 0; r < model->rowCount(parent); ++r) {
      QModelIndex i = model->index(r, column, parent);
      if (model->data(i, Qt::UserRole + 1).toULongLong() == id && !model->data(i, Qt::UserRole + 2).toBool()) return i;
      QModelIndex sub = find(model->index(r, 0, parent));
      if (sub.isValid()) return sub;
    }
    return {};
  };
  QModelIndex index = find(QModelIndex());
  // A missing row marks the test as failed but doesn't stop it; the returned point is then
  // meaningless.
  EXPECT_TRUE(index.isValid());
  return grid.View()->visualRect(index).center();
}

// Gives each test its own temporary folder with a registry file in it. The list of shown message
// boxes is static, so it is cleared before each test to keep counts from leaking across. TearDown
// lets go of the registry file while `dir_` still exists, because members are destroyed only after
// it has run.
class KXDataGridUi : public ::testing::Test {
 protected:
  void SetUp() override {
    kx::desktop::SetTestMode(true);
    TKXMessageBox::ClearShown();
    kx::SetRegistryFile(dir_.File("registry.txt"));
  }
  void TearDown() override { kx::SetRegistryFile(""); }
  kxtest::TempDir dir_{"letterbell-grid"};
};

// A model reset would throw away selection, expansion and scroll position in the view, so single
// changes must arrive as single inserts and removes.
TEST_F(KXDataGridUi, RowsFollowTheTableOneByOneWithoutAReset) {
  Table table;
  table.Add("Work", "first", 1);
  auto grid = MakeGrid(table);
  // The spies are attached after MakeGrid, so loading the first row isn't counted.
  QSignalSpy resets(grid->Model(), &QAbstractItemModel::modelReset);
  QSignalSpy inserts(grid->Model(), &QAbstractItemModel::rowsInserted);
  QSignalSpy removes(grid->Model(), &QAbstractItemModel::rowsRemoved);
  for (int i = 0; i < 50; ++i) table.Add("Home", "row " + std::to_string(i), i);
  // New rows reach the view in a batch at the next turn of the event loop (or when asked
  // for), one insert each.
  EXPECT_TRUE(QTest::qWaitFor([&] { return inserts.count() == 50; }, 2000));
  EXPECT_EQ(resets.count(), 0);
  // One row from before the grid was made and the 50 added since.
  EXPECT_EQ(grid->DisplayRowCount(), 51);
  table.set.First();
  table.set.Delete();
  // Checked without a wait: unlike inserts, a removal must reach the model at once.
  EXPECT_EQ(removes.count(), 1);
  EXPECT_EQ(resets.count(), 0);
  EXPECT_EQ(Column(*grid, 1).front(), "row 0");
  // A frozen table is read once when it thaws.
  {
    TKXControlsFreeze freeze(table.set);
    for (int i = 0; i < 20; ++i) table.Add("Bulk", "b", 1);
  }
  // The freeze ended with the block. The 20 rows came in through one reset instead of 20 inserts,
  // giving 50 + 20 = 70.
  EXPECT_EQ(resets.count(), 1);
  EXPECT_EQ(grid->DisplayRowCount(), 70);
}

// The rows are entered out of order and with the Subject x1 twice, so that each sort step gives a
// different sequence.
TEST_F(KXDataGridUi, HeaderClicksSortAndCtrlClickAddsASortColumn) {
  Table table;
  table.Add("b", "x2", 3);
  table.Add("a", "x1", 1);
  table.Add("b", "x1", 2);
  table.Add("a", "x3", 4);
  auto grid = MakeGrid(table);
  QHeaderView* header = grid->Header();
  QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, SectionCenter(header, 0));
  // Only Account is compared, because the order within equal accounts isn't settled by this sort.
  EXPECT_EQ(Column(*grid, 0), (std::vector<std::string>{"a", "a", "b", "b"}));
  // Ctrl+click adds Subject as the second sort column.
  QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::ControlModifier, SectionCenter(header, 1));
  // Sorted by Account, then Subject, the rows are a/x1, a/x3, b/x1, b/x2.
  EXPECT_EQ(Column(*grid, 1), (std::vector<std::string>{"x1", "x3", "x1", "x2"}));
  ASSERT_EQ(grid->SortColumns().size(), 2u);
  // Ctrl+click again turns the second column round; a plain click sorts by one column only.
  QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::ControlModifier, SectionCenter(header, 1));
  // Account still ascends while Subject descends within it: a/x3, a/x1, b/x2, b/x1.
  EXPECT_EQ(Column(*grid, 1), (std::vector<std::string>{"x3", "x1", "x2", "x1"}));
  // The first click sorts by Size ascending and drops the two earlier sort columns; the second
  // turns it to descending.
  QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, SectionCenter(header, 2));
  QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, SectionCenter(header, 2));
  EXPECT_EQ(Column(*grid, 2), (std::vector<std::string>{"4.0", "3.0", "2.0", "1.0"}));
  EXPECT_EQ(grid->SortColumns().size(), 1u);
  // New rows land in their sorted place, still without a reset.
  QSignalSpy resets(grid->Model(), &QAbstractItemModel::modelReset);
  table.Add("c", "x9", 2.5);
  // No event loop turn is awaited here: reading the display rows must itself bring in the waiting
  // insert. 2.5 lands between 3.0 and 2.0.
  EXPECT_EQ(Column(*grid, 2), (std::vector<std::string>{"4.0", "3.0", "2.5", "2.0", "1.0"}));
  EXPECT_EQ(resets.count(), 0);
  grid->ClearSorting();
  // Without sorting the rows return to table order, with the row added last at the end.
  EXPECT_EQ(Column(*grid, 1), (std::vector<std::string>{"x2", "x1", "x1", "x3", "x9"}));
}

// Focus has to follow the row's id, not its position on screen.
TEST_F(KXDataGridUi, AChangedRowMovesToItsSortedPlaceAndKeepsTheFocus) {
  Table table;
  for (int i = 0; i < 5; ++i) table.Add("acc", "s" + std::to_string(i), i);
  auto grid = MakeGrid(table);
  grid->SetSort(2, Qt::AscendingOrder);
  TKXRowId first = grid->DisplayRowIds().front();
  ASSERT_TRUE(grid->SetFocusedRowId(first));
  // The table's cursor is set explicitly, so the edit hits this row whether or not focusing it in
  // the grid moved the cursor.
  table.set.GotoRow(first);
  table.set.Edit();
  // The sizes run from 0 to 4, so 100 sends the first row to the end.
  table.size->SetAsCurrency(100 * kCurrencyScale);
  table.set.Post();
  EXPECT_EQ(grid->DisplayRowIds().back(), first);
  EXPECT_EQ(grid->FocusedRowId(), first);
}

// Covers one grouping from start to end; each step works on the state the one before left behind.
TEST_F(KXDataGridUi, DraggingAHeaderIntoTheGroupByBoxGroupsAndGroupsExpandAndCollapse) {
  Table table;
  table.Add("Work", "w1", 1);
  table.Add("Home", "h1", 2);
  table.Add("Work", "w2", 3);
  TKXGridOptions options;
  options.groupByBox = true;
  auto grid = MakeGrid(table, options);
  QHeaderView* header = grid->Header();
  QWidget* box = grid->GroupByBox();
  ASSERT_TRUE(box->isVisible());
  QPoint start = SectionCenter(header, 0);
  // The mouse stays with the widget where it was pressed, so the target above the header is
  // expressed in the header viewport's coordinates and may be negative.
  QPoint target = header->viewport()->mapFrom(grid.get(), box->geometry().center());
  QTest::mousePress(header->viewport(), Qt::LeftButton, {}, start);
  // A first short move gets past the drag threshold; a single jump from press to target could miss
  // the start of the drag.
  QTest::mouseMove(header->viewport(), start + QPoint(0, -10));
  QTest::mouseMove(header->viewport(), target);
  QTest::mouseRelease(header->viewport(), Qt::LeftButton, {}, target);
  ASSERT_EQ(grid->GroupColumns(), std::vector<int>{0});
  EXPECT_FALSE(grid->ColumnVisible(0));  // a grouped column leaves the header
  QAbstractItemModel* model = grid->Model();
  // Two groups, in ascending order: Home at 0 and Work at 1. Work holds w1 and w2, hence the two
  // children checked below.
  ASSERT_EQ(model->rowCount(QModelIndex()), 2);
  EXPECT_EQ(model->data(model->index(0, 0, QModelIndex())).toString().toStdString(), "Account : Home");
  EXPECT_EQ(model->rowCount(model->index(1, 0, QModelIndex())), 2);
  // Rows arriving into a group appear in it; a new value opens a new group.
  table.Add("Club", "c1", 4);
  model = grid->Model();
  // Club sorts before Home, so the new group takes index 0 and the other two move down.
  ASSERT_EQ(model->rowCount(QModelIndex()), 3);
  EXPECT_EQ(model->data(model->index(0, 0, QModelIndex())).toString().toStdString(), "Account : Club");

  // With skNone and no file or key the helper has no storage to use, so only its expanding and
  // collapsing is at work here.
  TKXLibUIcxGrid helper(grid.get(), TKXLibUIcxGrid::skNone, true, "", "", nullptr);
  helper.SetExpanded(false);
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);  // the hourglass is gone again
  for (int r = 0; r < 3; ++r) EXPECT_FALSE(grid->View()->isExpanded(model->index(r, 0, QModelIndex())));
  // Collapsed groups still hold every row for the exports.
  EXPECT_EQ(grid->DisplayRowCount(), 4);
  helper.SetExpanded(true);
  for (int r = 0; r < 3; ++r) EXPECT_TRUE(grid->View()->isExpanded(model->index(r, 0, QModelIndex())));
  // Clicking the chip turns the group order round.
  auto* chipBox = grid->GroupByBox();
  // The single chip sits at the left end of the box, so x = 20 falls on it. Press and release at
  // one spot count as a click, not as a drag.
  QTest::mouseClick(chipBox, Qt::LeftButton, {}, QPoint(20, chipBox->height() / 2));
  EXPECT_EQ(model->data(model->index(0, 0, QModelIndex())).toString().toStdString(), "Account : Work");
  // Dragging the chip back onto the header ungroups.
  QPoint chip(20, chipBox->height() / 2);
  // Mapped through global coordinates into the box's own, since the box holds the mouse during
  // this drag.
  QPoint onHeader = chipBox->mapFromGlobal(header->viewport()->mapToGlobal(SectionCenter(header, 1)));
  QTest::mousePress(chipBox, Qt::LeftButton, {}, chip);
  QTest::mouseMove(chipBox, chip + QPoint(0, 10));
  QTest::mouseMove(chipBox, onHeader);
  QTest::mouseRelease(chipBox, Qt::LeftButton, {}, onHeader);
  EXPECT_TRUE(grid->GroupColumns().empty());
  EXPECT_TRUE(grid->ColumnVisible(0));
  // Ungrouped, the rows are top-level again: w1, h1, w2 and c1.
  EXPECT_EQ(grid->Model()->rowCount(QModelIndex()), 4);
}

// The 1200 subjects all differ, so the limit of 1000 takes effect, while i % 3 gives just three
// accounts with 400 rows each.
TEST_F(KXDataGridUi, AutoFilterListsAtMostAThousandValuesTwelveAtATime) {
  Table table;
  for (int i = 0; i < 1200; ++i) table.Add("acc" + std::to_string(i % 3), "subject " + std::to_string(i), 1);
  TKXGridOptions options;
  options.autoFilter = true;
  auto grid = MakeGrid(table, options);
  EXPECT_EQ(grid->FilterValues(1).size(), 1000);
  EXPECT_EQ(grid->FilterValues(0), (QStringList{"acc0", "acc1", "acc2"}));

  QHeaderView* header = grid->Header();
  // The filter button lies at the right end of a header section; 8 pixels in from the edge hits
  // it.
  QPoint button(header->sectionViewportPosition(0) + header->sectionSize(0) - 8, header->height() / 2);
  QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, button);
  auto* popup = grid->findChild<QListWidget*>("FilterDropDown");
  ASSERT_NE(popup, nullptr);
  ASSERT_TRUE(popup->isVisible());
  QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, SectionCenter(header, 1));  // closes the popup
  QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(header->sectionViewportPosition(1) + header->sectionSize(1) - 8, header->height() / 2));
  popup = nullptr;
  // An earlier drop-down may still exist as a hidden child with the same name, so the visible one
  // is picked, not simply the first.
  for (auto* list : grid->findChildren<QListWidget*>("FilterDropDown"))
    if (list->isVisible()) popup = list;
  ASSERT_NE(popup, nullptr);
  // "(All)", "(Blanks)", "(NonBlanks)" and the thousand values; twelve lines show.
  EXPECT_EQ(popup->count(), 1003);
  int line = popup->sizeHintForRow(0);
  // Twelve lines plus the frame at top and bottom, with two pixels of tolerance.
  EXPECT_NEAR(popup->height(), 12 * line + 2 * popup->frameWidth(), 2);
  popup->close();

  QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, button);
  popup = nullptr;
  for (auto* list : grid->findChildren<QListWidget*>("FilterDropDown"))
    if (list->isVisible()) popup = list;
  ASSERT_NE(popup, nullptr);
  QListWidgetItem* acc1 = popup->findItems("acc1", Qt::MatchExactly).value(0);
  ASSERT_NE(acc1, nullptr);
  // visualItemRect is of use for a click only when the item lies within the visible part of the
  // list.
  popup->scrollToItem(acc1);
  QTest::mouseClick(popup->viewport(), Qt::LeftButton, {}, popup->visualItemRect(acc1).center());
  // One account of three: 1200 / 3 = 400 rows.
  EXPECT_EQ(grid->DisplayRowCount(), 400);
  EXPECT_EQ(grid->ColumnFilter(0).kind, TKXGridFilter::Equals);
  grid->ClearFilters();
  EXPECT_EQ(grid->DisplayRowCount(), 1200);
}

// The helper ties the action to the chooser window, so the action must not stay checked when the
// user closes that window directly.
TEST_F(KXDataGridUi, ClosingTheFieldChooserByItsCloseBoxUnchecksTheAction) {
  Table table;
  table.Add("a", "b", 1);
  auto grid = MakeGrid(table);
  QAction fieldChooser("Field Ch&ooser");
  fieldChooser.setCheckable(true);
  TKXLibUIcxGrid helper(grid.get(), TKXLibUIcxGrid::skNone, true, "", "", &fieldChooser);
  fieldChooser.setChecked(true);
  // The check mark is set separately above, as nothing in this test connects the action to the
  // helper's call.
  helper.SetFieldChooser(true);
  QWidget* chooser = grid->FieldChooser();
  ASSERT_NE(chooser, nullptr);
  ASSERT_TRUE(chooser->isVisible());
  EXPECT_TRUE(fieldChooser.isChecked());
  // The close box of the window sends a close event, as this does.
  chooser->close();
  EXPECT_FALSE(chooser->isVisible());
  EXPECT_FALSE(fieldChooser.isChecked());

  // A hidden column is listed and comes back with a double-click.
  grid->SetColumnVisible(1, false);
  helper.SetFieldChooser(true);
  // `chooser` is the pointer from before the close: closing must only hide the window, and opening
  // it again must bring back the same one.
  auto* list = chooser->findChild<QListWidget*>("FieldChooserList");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->count(), 1);  // MailID is not offered
  EXPECT_EQ(list->item(0)->text().toStdString(), "Subject");
  QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(0)).center());
  EXPECT_TRUE(grid->ColumnVisible(1));

  // Dragging a header into the chooser hides that column.
  QHeaderView* header = grid->Header();
  QPoint start = SectionCenter(header, 2);
  // The chooser is a window of its own, so the drop point goes through global coordinates to reach
  // the header, which holds the mouse during the drag.
  QPoint target = header->viewport()->mapFromGlobal(chooser->mapToGlobal(chooser->rect().center()));
  QTest::mousePress(header->viewport(), Qt::LeftButton, {}, start);
  QTest::mouseMove(header->viewport(), start + QPoint(0, 10));
  QTest::mouseMove(header->viewport(), target);
  QTest::mouseRelease(header->viewport(), Qt::LeftButton, {}, target);
  EXPECT_FALSE(grid->ColumnVisible(2));
  // The order lists hidden columns too, so Size keeps its place at index 2 and can come back
  // there.
  EXPECT_EQ(grid->ColumnOrder(), (std::vector<int>{0, 1, 2, 3, 4, 5}));  // nothing moved meanwhile
}

// Clicking a check box is a complete edit: the row is posted without leaving the cell.
TEST_F(KXDataGridUi, ACheckBoxClickPostsIntoTheTableAtOnce) {
  Table table;
  table.Add("a", "one", 1);
  table.Add("a", "two", 2);
  auto grid = MakeGrid(table);
  QSignalSpy toggled(grid.get(), &TKXDataGrid::checkToggled);
  TKXRowId second = grid->DisplayRowIds()[1];
  QTest::mouseClick(grid->View()->viewport(), Qt::LeftButton, {}, CellCenter(*grid, second, 3));
  // Browse shows that the change was posted. A row still being edited would leave the table in
  // another state.
  EXPECT_EQ(table.set.State(), TKXDataSetState::Browse);
  EXPECT_TRUE(table.set.Row(second).AsBoolean(*table.del));
  EXPECT_FALSE(table.set.RowAt(0).AsBoolean(*table.del));
  // The signal carries the key, the field name and the new value. The key is 2 because MailID
  // counts from 1 and this is the second row added.
  ASSERT_EQ(toggled.count(), 1);
  EXPECT_EQ(toggled[0][0].toLongLong(), 2);
  EXPECT_EQ(toggled[0][1].toString().toStdString(), "Delete");
  EXPECT_TRUE(toggled[0][2].toBool());
  QTest::mouseClick(grid->View()->viewport(), Qt::LeftButton, {}, CellCenter(*grid, second, 3));
  EXPECT_FALSE(table.set.Row(second).AsBoolean(*table.del));

  // A read-only grid leaves the table alone.
  TKXGridOptions readOnly;
  readOnly.readOnly = true;
  grid->SetOptions(readOnly);
  QTest::mouseClick(grid->View()->viewport(), Qt::LeftButton, {}, CellCenter(*grid, second, 3));
  // The value was already false, so a click that got through would have turned it to true.
  EXPECT_FALSE(table.set.Row(second).AsBoolean(*table.del));
}

TEST_F(KXDataGridUi, ARuleThatRefusesTheCheckIsReportedAndTheEditCancelled) {
  Table table;
  table.Add("a", "one", 1);
  // Set only after the row is added, since Add itself assigns Delete and would run into the
  // exception.
  table.del->OnChange = [](TKXField&) { throw EDatabaseError("Refused."); };
  auto grid = MakeGrid(table);
  QTest::mouseClick(grid->View()->viewport(), Qt::LeftButton, {}, CellCenter(*grid, grid->DisplayRowIds()[0], 3));
  // The failed edit must be given up completely: the table is back in Browse and the old value
  // stands.
  EXPECT_EQ(table.set.State(), TKXDataSetState::Browse);
  EXPECT_FALSE(table.set.RowAt(0).AsBoolean(*table.del));
  auto shown = TKXMessageBox::Shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].Text, "Refused.");
  EXPECT_EQ(shown[0].Caption, "Tolvane Letterbell");
}

// Gamma and gambit share their first three letters, so only the fourth tells them apart.
TEST_F(KXDataGridUi, TypingFindsTheNextRowInTheFocusedColumn) {
  Table table;
  for (const char* s : {"alpha", "beta", "gamma", "gambit", "delta"}) table.Add("a", s, 1);
  auto grid = MakeGrid(table);
  auto ids = grid->DisplayRowIds();
  grid->View()->setFocus();
  // Puts the focus on the Subject cell of the first row, since the search looks only in the
  // focused column.
  grid->View()->setCurrentIndex(grid->Model()->index(0, 1, QModelIndex()));
  QTest::keyClicks(grid->View(), "gam");
  EXPECT_EQ(grid->FocusedRowId(), ids[2]);
  // Keys typed within the input interval extend the current search. Without this pause the text
  // would become "gamgamb" and match nothing.
  QTest::qWait(QApplication::keyboardInputInterval() + 50);
  QTest::keyClicks(grid->View(), "gamb");
  EXPECT_EQ(grid->FocusedRowId(), ids[3]);
}

// Mail text comes from outside, and a tooltip takes text that looks like HTML as markup, so the
// hint has to be escaped.
TEST_F(KXDataGridUi, HintsShowCutTextsAsPlainText) {
  Table table;
  table.Add("a", "<b>bold?</b> and a long subject that never fits into the narrow column at all", 1);
  table.Add("a", "ok", 1);
  TKXGridOptions options;
  // With automatic widths on, the column could be stretched again and the text would no longer be
  // cut at 60 pixels.
  options.autoWidth = false;
  auto grid = MakeGrid(table, options);
  grid->SetColumnWidth(1, 60);
  QWidget* viewport = grid->View()->viewport();
  auto ids = grid->DisplayRowIds();
  QPoint cut = CellCenter(*grid, ids[0], 1);
  // The help event is sent directly, which avoids waiting for the hover delay.
  QHelpEvent help(QEvent::ToolTip, cut, viewport->mapToGlobal(cut));
  QApplication::sendEvent(viewport, &help);
  EXPECT_TRUE(QToolTip::isVisible());
  EXPECT_TRUE(QToolTip::text().contains("&lt;b&gt;bold?&lt;/b&gt;"));
  QPoint whole = CellCenter(*grid, ids[1], 1);
  QHelpEvent help2(QEvent::ToolTip, whole, viewport->mapToGlobal(whole));
  QApplication::sendEvent(viewport, &help2);
  // "ok" fits into its cell, so the earlier hint must go. QToolTip hides with a short delay, hence
  // the wait.
  EXPECT_TRUE(QTest::qWaitFor([] { return !QToolTip::isVisible(); }, 2000));
}

TEST_F(KXDataGridUi, OddRowsHaveTheirOwnBackground) {
  Table table;
  for (int i = 0; i < 4; ++i) table.Add("a", "s", 1);
  auto grid = MakeGrid(table);
  // Selection and current cell would paint their highlight over the background that is to be
  // measured.
  grid->View()->clearSelection();
  grid->View()->setCurrentIndex(QModelIndex());
  QImage image = grid->View()->viewport()->grab().toImage();
  auto ids = grid->DisplayRowIds();
  // A spot in the Account cell right of its short text.
  QPoint even = CellCenter(*grid, ids[0], 0) + QPoint(20, 0);
  QPoint odd = CellCenter(*grid, ids[1], 0) + QPoint(20, 0);
  // Odd counts from 0, so this is the second row on screen.
  EXPECT_EQ(QColor(image.pixel(odd)), QColor(211, 219, 239));
  EXPECT_NE(QColor(image.pixel(even)), QColor(211, 219, 239));
}

TEST_F(KXDataGridUi, ContextMenusTellWhatLiesUnderTheMouseAndDoubleClicksTheCell) {
  Table table;
  table.Add("a", "s", 1);
  TKXGridOptions options;
  options.groupByBox = true;
  options.bandHeaders = true;
  auto grid = MakeGrid(table, options);
  QSignalSpy menus(grid.get(), &TKXDataGrid::contextMenuRequested);
  // Sends a context menu event and returns what the grid reported. takeLast removes the signal
  // from the spy, so each call sees its own; it needs at least one signal to have been sent.
  auto ask = [&](QWidget* w, QPoint pos) {
    QContextMenuEvent event(QContextMenuEvent::Mouse, pos, w->mapToGlobal(pos));
    QApplication::sendEvent(w, &event);
    return menus.takeLast()[0].value<TKXGridHit>();
  };
  QPoint cell = CellCenter(*grid, grid->DisplayRowIds()[0], 1);
  EXPECT_EQ(ask(grid->View()->viewport(), cell), TKXGridHit::DataCell);
  // There is just one row, so a point 5 pixels above the bottom edge lies below all data.
  EXPECT_EQ(ask(grid->View()->viewport(), QPoint(10, grid->View()->viewport()->height() - 5)), TKXGridHit::Nothing);
  EXPECT_EQ(ask(grid->Header()->viewport(), SectionCenter(grid->Header(), 1)), TKXGridHit::ColumnHeader);
  EXPECT_EQ(ask(grid->GroupByBox(), QPoint(5, 5)), TKXGridHit::GroupByBox);
  EXPECT_EQ(ask(grid->BandHeader(), QPoint(5, 5)), TKXGridHit::BandHeader);

  QSignalSpy doubles(grid.get(), &TKXDataGrid::cellDoubleClicked);
  QTest::mouseClick(grid->View()->viewport(), Qt::LeftButton, {}, cell);
  QTest::mouseDClick(grid->View()->viewport(), Qt::LeftButton, {}, cell);
  // The single click before it must not count, nor may the double-click be reported twice.
  ASSERT_EQ(doubles.count(), 1);
  EXPECT_EQ(doubles[0][0].toInt(), 1);
}

// Two stores are at work: the ini file keeps the user's layout, and the registry key keeps the
// designed one to which RestoreDefault returns.
TEST_F(KXDataGridUi, TheLayoutIsKeptAndRestoreToDefaultReturnsToTheDesign) {
  const std::string file = dir_.File("Mail.ini");
  const std::string key = "\\Software\\Tolvane\\Tolvane Kalmora\\Postkeeper\\Mail\\Grid\\Default";
  Table table;
  table.Add("b", "x", 1);
  table.Add("a", "y", 2);
  std::string designed;
  {
    auto grid = MakeGrid(table);
    designed = grid->LayoutText();
    // Held by pointer so that it can be destroyed while the grid is still alive, which is when it
    // reads the layout for saving.
    auto helper = std::make_unique<TKXLibUIcxGrid>(grid.get(), TKXLibUIcxGrid::skIniFile, true, file, key, nullptr);
    // First start: the designed layout is in force and under the default key.
    TKXRegistry registry;
    ASSERT_TRUE(registry.OpenKeyReadOnly(key));
    EXPECT_EQ(registry.ReadBinaryData("Layout"), designed);
    // Visibility, sorting, column order and grouping are each changed once, so that every part of
    // the layout is covered when it is read back.
    grid->SetColumnVisible(1, false);
    QHeaderView* header = grid->Header();
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, SectionCenter(header, 0));
    grid->MoveColumn(2, 0);
    grid->GroupBy(3);
    helper.reset();  // the window goes: the layout is written
  }
  ASSERT_FALSE(kxtest::ReadTextFile(file).empty());
  {
    auto grid = MakeGrid(table);
    // The constructor alone must bring back the saved layout; nothing else is called before the
    // checks.
    TKXLibUIcxGrid helper(grid.get(), TKXLibUIcxGrid::skIniFile, true, file, key, nullptr);
    EXPECT_FALSE(grid->ColumnVisible(1));
    EXPECT_EQ(grid->ColumnOrder().front(), 2);
    EXPECT_EQ(grid->GroupColumns(), std::vector<int>{3});
    ASSERT_EQ(grid->SortColumns().size(), 1u);
    EXPECT_EQ(grid->SortColumns()[0].first, 0);
    helper.RestoreDefault();
    EXPECT_TRUE(grid->ColumnVisible(1));
    EXPECT_EQ(grid->ColumnOrder(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_TRUE(grid->GroupColumns().empty());
    EXPECT_TRUE(grid->SortColumns().empty());
    // Comparing the whole text also catches parts not checked one by one above, such as widths.
    EXPECT_EQ(grid->LayoutText(), designed);
  }
  // A damaged file leaves the designed layout.
  kxtest::WriteTextFile(file, "[Column.Subject]\nVisible=banana\nWidth=x\n[Grid\n");
  auto grid = MakeGrid(table);
  TKXLibUIcxGrid helper(grid.get(), TKXLibUIcxGrid::skIniFile, true, file, key, nullptr);
  EXPECT_TRUE(grid->ColumnVisible(1));
}

// ---- Exports ------------------------------------------------------------------------------------

struct ExportFixture {
  // Declared before the grid, so it is destroyed after it.
  Table table;
  std::unique_ptr<TKXDataGrid> grid;
  ExportFixture() {
    table.Add("Work", "<script>alert('x')</script> & \"more\"", 1234.5);
    // Holds control characters and a line break, which each export format has to replace or keep
    // in its own way.
    table.Add("Home", std::string("bell\x07 and\r\nbreak \x01\x1f end"), 2);
    table.Add("Work", "plain", 3);
    table.Add("Club", "filtered away", 4);
    grid = MakeGrid(table);
    grid->SetColumnVisible(4, false);  // Received is left out
    grid->SetSort(2, Qt::DescendingOrder);
    grid->GroupBy(0);
    // Collapsed on purpose: the exports must write rows that are not visible in the view.
    grid->CollapseAll();
    TKXGridFilter hide;
    hide.kind = TKXGridFilter::NonBlanks;
    // The filter is set while Club still has a subject. Emptying it below then shows that an
    // edited row is tested against the filter again.
    grid->SetColumnFilter(1, hide);
    // The Club row loses its subject and so leaves the filtered rows.
    table.set.Locate("Account", "Club");
    table.set.Edit();
    table.subject->SetAsString("");
    table.set.Post();
  }
};

// The expected rows: groups Home, Work (ascending); in each, Size descending.
const std::vector<std::string> kCaptions = {"Account", "Subject", "Size (KB)", "Delete?"};

// One fixture serves all four formats, so the same rows, columns and order are expected of each:
// Home, then Work with 1,234.5 before 3.0.
TEST_F(KXDataGridUi, ExportsWriteVisibleColumnsAndEveryFilteredRowInDisplayOrderEscaped) {
  ExportFixture fx;
  TKXLibUIcxGrid helper(fx.grid.get(), TKXLibUIcxGrid::skNone, true, "", "", nullptr);
  ASSERT_EQ(fx.grid->DisplayRowCount(), 3);

  // HTML: every cell escaped; nothing of the mail becomes markup.
  std::string html = kxtest::ReadTextFile(helper.ExportGrid(TKXLibUIcxGrid::ekHTML, dir_.File("out.htm")));
  EXPECT_NE(html.find("<th>Account</th><th>Subject</th><th>Size (KB)</th><th>Delete?</th>"), std::string::npos);
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;more&quot;"), std::string::npos);
  EXPECT_EQ(html.find('\x07'), std::string::npos);
  size_t home = html.find("<td>Home</td>"), work = html.find("<td>Work</td>");
  ASSERT_NE(home, std::string::npos);
  EXPECT_LT(home, work);
  // Within Work the larger size comes first, as Size sorts descending.
  EXPECT_LT(html.find("1,234.5"), html.find("<td>3.0</td>"));
  EXPECT_EQ(html.find("Club"), std::string::npos);
  // The date belongs to Received, which is hidden and must therefore be left out.
  EXPECT_EQ(html.find("2026-12-01"), std::string::npos);

  // XML: well-formed, escaped, no character XML 1.0 forbids; the extension is set by kind.
  std::string xmlFile = helper.ExportGrid(TKXLibUIcxGrid::ekXML, dir_.File("out.txt"));
  EXPECT_EQ(xmlFile, dir_.File("out.xml"));
  QByteArray xml = QByteArray::fromStdString(kxtest::ReadTextFile(xmlFile));
  QXmlStreamReader reader(xml);
  std::vector<std::string> cells, columns;
  while (!reader.atEnd()) {
    reader.readNext();
    if (reader.isStartElement() && reader.name() == u"cell") cells.push_back(reader.readElementText().toStdString());
    if (reader.isStartElement() && reader.name() == u"column") columns.push_back(reader.readElementText().toStdString());
  }
  ASSERT_FALSE(reader.hasError()) << reader.errorString().toStdString();
  EXPECT_EQ(columns, kCaptions);
  // Three rows of four columns. The index is row * 4 + column, so cells[9] is the Subject of the
  // third row.
  ASSERT_EQ(cells.size(), 12u);
  EXPECT_EQ(cells[0], "Home");
  // Each forbidden character becomes one space: the bell and the space after it make two, and \x01
  // and \x1f with a space on either side make four.
  EXPECT_EQ(cells[1], "bell  and\nbreak    end");  // a reader folds CR LF to LF
  EXPECT_EQ(cells[4], "Work");
  EXPECT_EQ(cells[5], "<script>alert('x')</script> & \"more\"");
  EXPECT_EQ(cells[9], "plain");

  // Text: one line per row, columns lined up.
  std::string text = kxtest::ReadTextFile(helper.ExportGrid(TKXLibUIcxGrid::ekText, dir_.File("out")));
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(text.substr(at, nl - at));
  // The captions and three rows. The split drops text after the last line end, so each line must
  // be terminated to be counted.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("Account  Subject", 0), 0u);
  // The first column is as wide as "Account" plus a gap of two, so "Home" is followed by five
  // spaces. CR and LF become a space each, because a row must stay on one line.
  EXPECT_EQ(lines[1].rfind("Home     bell  and  break    end", 0), 0u);
  EXPECT_EQ(lines[1].find("2.0"), lines[0].find("Size (KB)"));
  EXPECT_EQ(text.find('\r'), std::string::npos);

  // The workbook: read back with unzip.
  std::string xlsx = helper.ExportGrid(TKXLibUIcxGrid::ekExcel, dir_.File("book.xls"));
  EXPECT_EQ(xlsx, dir_.File("book.xlsx"));
  // An .xlsx file is a zip archive, so the test needs the unzip program. Texts are looked up in
  // the shared strings and numbers in the sheet itself.
  std::string strings = kxtest::RunChecked({"unzip", "-p", xlsx, "xl/sharedStrings.xml"});
  std::string sheet = kxtest::RunChecked({"unzip", "-p", xlsx, "xl/worksheets/sheet1.xml"});
  QXmlStreamReader stringsReader(QByteArray::fromStdString(strings));
  std::vector<std::string> shared;
  while (!stringsReader.atEnd()) {
    stringsReader.readNext();
    if (stringsReader.isStartElement() && stringsReader.name() == u"t") shared.push_back(stringsReader.readElementText().toStdString());
  }
  ASSERT_FALSE(stringsReader.hasError());
  for (const auto& caption : kCaptions) EXPECT_NE(std::find(shared.begin(), shared.end(), caption), shared.end()) << caption;
  EXPECT_NE(std::find(shared.begin(), shared.end(), "<script>alert('x')</script> & \"more\""), shared.end());
  EXPECT_NE(std::find(shared.begin(), shared.end(), "bell  and  break    end"), shared.end());
  // The raw value has no thousands separator, unlike the "1,234.5" of the HTML export.
  EXPECT_NE(sheet.find("<v>1234.5</v>"), std::string::npos);  // sizes stay numbers
  EXPECT_EQ(helper.ExportFilter(TKXLibUIcxGrid::ekExcel), std::string("Excel files (*.xlsx)"));
}

// Restores the position the way a caller would after deleting a row: remember both indexes,
// delete, then set them again.
TEST_F(KXDataGridUi, FocusAndTopRowSurviveRemovedRows) {
  Table table;
  for (int i = 0; i < 200; ++i) table.Add("a", "s" + std::to_string(i), i);
  auto grid = MakeGrid(table);
  grid->SetTopRowIndex(50);
  auto ids = grid->DisplayRowIds();
  grid->SetFocusedRowId(ids[60]);
  int top = grid->TopRowIndex();
  // Only roughly checked, since the view need not put exactly row 50 at the top. The comparison
  // further down uses the value it really took.
  EXPECT_GT(top, 40);
  int record = grid->FocusedRecordIndex();
  EXPECT_EQ(record, 60);
  table.set.GotoRow(ids[60]);
  table.set.Delete();
  grid->SetTopRowIndex(top);
  grid->SetFocusedRecordIndex(record);
  EXPECT_EQ(grid->TopRowIndex(), top);
  // With row 60 gone, index 60 belongs to the row that came after it, so focus moves to the next
  // row.
  EXPECT_EQ(grid->FocusedRowId(), ids[61]);
  // ids[61] is the 62nd row added, and MailID counts from 1.
  EXPECT_EQ(grid->FocusedKey().AsInteger(), 62);
}

}  // namespace
