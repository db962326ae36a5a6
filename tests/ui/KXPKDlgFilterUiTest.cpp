// The filter list dialog and the filter editors, driven through their widgets.

#include "ui/KXPKDlgFilter.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QPointer>
#include <QTimer>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "Objects/BufferTestSupport.h"
#include "Objects/KXPKDataMailBuffer.h"
#include "data/KXPKCurrentAccount.h"
#include "data/KXPKDataAntiSpam.h"
#include "data/KXPKMessage.h"
#include "fixtures/KXTestSupport.h"
#include "fixtures/KXTestWidgetsApp.h"
#include "platform/KXDataPacket.h"
#include "platform/KXMessages.h"
#include "platform/desktop/KXColorDialog.h"
#include "platform/desktop/KXDesktop.h"
#include "platform/desktop/KXMessageBox.h"
#include "protocols/MlMessage.h"
#include "protocols/MlMessageReader.h"
#include "protocols/MlStream.h"
#include "ui/KXPKDlgFilterCondition.h"
#include "ui/KXPKDlgFilterValue.h"
#include "ui/KXSentenceList.h"

namespace {

// Set up before main so that GoogleTest knows the environment when the run starts; it takes
// ownership of the object.
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new kxtest::WidgetsApplicationEnvironment("KXPKDlgFilterUiTest"));

// Runs `act` on the modal dialog of type T as soon as it shows (dialogs opened by a click
// run their own event loop, so the test's next steps must wait for them this way).
template <class T>
void OnModal(std::function<void(T*)> act) {
  // Owned by the application, because the timer has to outlive this function: OnModal returns at
  // once, and the action runs later, inside the dialog's event loop. It must therefore be called
  // before the click that opens the dialog.
  auto* timer = new QTimer(qApp);
  timer->setInterval(5);
  // Timer and action are captured by value, since the arguments of OnModal are gone by the time
  // this runs.
  QObject::connect(timer, &QTimer::timeout, [timer, act] {
    auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget());
    // Keeps polling while no dialog of type T is on top. A modal dialog of another type makes the
    // cast give null and is left alone.
    if (!dialog || !dialog->isVisible()) return;
    // Stopped before acting, because the action may open a further dialog with its own event loop,
    // in which this timer would otherwise fire again and repeat the action.
    timer->stop();
    // Deleted later rather than now, as this code is running from the timer's own signal.
    timer->deleteLater();
    // Turns null by itself if the action causes the dialog to be destroyed, so the check below
    // never touches a dead object.
    QPointer<T> open(dialog);
    act(dialog);
    // A dialog left open would keep its event loop running and the test would hang. Recording a
    // failure and rejecting the dialog lets the test go on to its end.
    if (open && open->isVisible()) {
      ADD_FAILURE() << "the dialog is still open";
      open->reject();
    }
  });
  timer->start();
}

void Click(QWidget* w) {
  // The assertion leaves only this helper; the calling test carries on.
  ASSERT_NE(w, nullptr);
  QTest::mouseClick(w, Qt::LeftButton);
}

// Mouse events go to the viewport, the widget in which the list draws its items. With "twice" set,
// a plain click comes first and the double-click follows on the same row.
void ClickItem(QListWidget* list, QListWidgetItem* item, bool twice = false) {
  const QRect r = list->visualItemRect(item);
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, r.center());
  if (twice) QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, r.center());
}

// Ticks or clears a check box with the space key.
void Toggle(QCheckBox* box) {
  ASSERT_NE(box, nullptr);
  // The space key reaches only an enabled box that can take the focus, so callers bring the right
  // tab of the editor to the front first.
  box->setFocus();
  QTest::keyClick(box, Qt::Key_Space);
}

// Clears the old text with keys and then types, so the edit reacts as it would to a user, its
// length limit included.
void TypeInto(QLineEdit* edit, const QString& text) {
  edit->setFocus();
  edit->selectAll();
  QTest::keyClick(edit, Qt::Key_Backspace);
  QTest::keyClicks(edit, text);
}

// Picks a choice of a combo box by keys, as a user without a mouse would.
void Pick(QWidget* w, const QString& text) {
  // Takes a plain QWidget because that is how the parts of a sentence row are handed over.
  // Anything but a combo box fails at the check below.
  auto* combo = qobject_cast<QComboBox*>(w);
  ASSERT_NE(combo, nullptr);
  const int target = combo->findText(text);
  // findText gives -1 for an unknown choice; stopping here keeps the loops below from chasing a
  // position that cannot be reached.
  ASSERT_GE(target, 0) << text.toStdString();
  combo->setFocus();
  while (combo->currentIndex() > target) QTest::keyClick(combo, Qt::Key_Up);
  while (combo->currentIndex() < target) QTest::keyClick(combo, Qt::Key_Down);
  // Changes that the new choice leaves waiting in the event queue are carried out before the
  // caller looks at the row again.
  QCoreApplication::processEvents();
}

// In the words dialog: types each word, picks the connective, confirms.
void EnterWords(const std::vector<QString>& words, const QString& connective = {}) {
  // Only prepares the typing. It happens when the caller next clicks the "Value" part of a
  // condition, so EnterWords always comes before that click.
  OnModal<TfrmPKDlgFilterValue>([words, connective](TfrmPKDlgFilterValue* d) {
    for (const QString& w : words) {
      QTest::keyClicks(d->cxteWord, w);
      QTest::keyClick(d->cxteWord, Qt::Key_Return);  // Enter adds while the box holds text
    }
    // The connective sits on the second word's row, so there is nothing to pick when only one word
    // was entered.
    if (!connective.isEmpty() && d->psclbWords->RowCount() > 1) Pick(d->psclbWords->PartWidget(1, "Op"), connective);
    Click(d->btnOK);
  });
}

class FilterDialogs : public ::testing::Test {
 protected:
  // The queued answers and recorded boxes are static and outlast a test, so they are emptied here;
  // an answer left over from one test would otherwise be used in the next.
  void SetUp() override {
    kx::desktop::SetTestMode(true);
    TKXMessageBox::ClearShown();
    TKXMessageBox::ClearAnswers();
    TKXColorDialog::ClearAnswers();
    TKXColorDialog::ClearAsked();
    store = std::make_unique<TdmAntiSpam>(dir.Path() + "/");
  }
  std::string FilterFile() const { return dir.File("Filter.xml"); }
  // The filter table as one text. Tests take it before and after a dialog and compare, which shows
  // any changed, missing or reordered row at once.
  std::string Packet() const { return kx::DataPacketToString(store->cdsFilter, TKXPacketFormat::Explicit); }
  // Names in the order of the table's rows. Compared with ListNames, it shows that the table and
  // the list on screen agree after a move or a removal.
  std::vector<std::string> TableNames() const {
    std::vector<std::string> names;
    const TKXField& name = store->cdsFilter.FieldByName("Name");
    for (size_t i = 0; i < store->cdsFilter.RowCount(); ++i) names.push_back(store->cdsFilter.RowAt(i).AsString(name));
    return names;
  }
  // Reads only the filter rows; the row for adding a filter is not among them.
  std::vector<std::string> ListNames(TfrmPKDlgFilter& d) const {
    std::vector<std::string> names;
    for (int i = 0; i < d.FilterRowCount(); ++i) names.push_back(d.FilterRow(i)->text().toStdString());
    return names;
  }
  std::vector<std::string> Boxes() const {
    std::vector<std::string> texts;
    for (const auto& b : TKXMessageBox::Shown()) texts.push_back(b.Text);
    return texts;
  }

  // Declared before the store, so the folder is destroyed after it and still exists while the
  // store shuts down.
  kxtest::TempDir dir{"letterbell-filters"};
  std::unique_ptr<TdmAntiSpam> store;
};

TEST_F(FilterDialogs, EmptyTableOpensWithNothingToActOn) {
  TfrmPKDlgFilter d(*store);
  d.show();
  EXPECT_EQ(d.FilterRowCount(), 0);
  // The list widget has one item more than there are filters, because the row for adding is an
  // item too.
  EXPECT_EQ(d.psclbFilter->count(), 1);
  EXPECT_EQ(d.psclbFilter->item(0)->text(), "<Click here to add new filter>");
  EXPECT_EQ(d.windowTitle(), "Filter");
  for (QPushButton* b : {d.btnRemove, d.btnProperties, d.btnUp, d.btnDown}) EXPECT_FALSE(b->isEnabled());
}

TEST_F(FilterDialogs, CancelAfterAddRenameReorderRemoveLeavesTableAndFileAsTheyWere) {
  // The three differ in priority, and Gamma is not in use, so order and tick can both be told
  // apart in the list.
  kxbuffertest::Filter{"Alpha", fpBeforeEmailList, fsBlacklisted, "ALPHA"}.AddTo(*store);
  kxbuffertest::Filter{"Beta", fpBeforeDomainList, fsFriend, "BETA"}.AddTo(*store);
  kxbuffertest::Filter{"Gamma", fpAfterDomainList, fsBlacklisted, "GAMMA"}.InUse(false).AddTo(*store);
  store->SaveFilters();
  const std::string file = kxtest::ReadTextFile(FilterFile());
  const std::string packet = Packet();
  // Without this, comparing two empty texts at the end would pass.
  ASSERT_FALSE(file.empty());

  TfrmPKDlgFilter d(*store);
  d.show();
  ASSERT_EQ(ListNames(d), (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));
  EXPECT_EQ(d.FilterRow(2)->checkState(), Qt::Unchecked);
  EXPECT_EQ(d.psclbFilter->currentRow(), 0);

  // Add, through a click on the add row.
  OnModal<TfrmPKDlgFilterCondition>([](TfrmPKDlgFilterCondition* c) {
    TypeInto(c->edName, "Delta");
    TypeInto(c->edDesc, "a new one");
    Click(c->btnAdd);
    // Called from within the action on the editor: the words dialog gets a timer of its own and
    // opens on top when "Value" is clicked.
    EnterWords({"delta"});
    Click(c->psclbCondition->PartWidget(0, "Value"));
    Click(c->btnOK);
  });
  // The row for adding is the last item of the list.
  ClickItem(d.psclbFilter, d.psclbFilter->item(d.psclbFilter->count() - 1));
  ASSERT_EQ(ListNames(d), (std::vector<std::string>{"Alpha", "Beta", "Gamma", "Delta"}));
  EXPECT_EQ(d.FilterRow(3)->checkState(), Qt::Checked);
  EXPECT_EQ(d.psclbFilter->currentRow(), 3);

  // Rename Alpha through a double-click.
  OnModal<TfrmPKDlgFilterCondition>([](TfrmPKDlgFilterCondition* c) {
    EXPECT_EQ(c->edName->text(), "Alpha");
    TypeInto(c->edName, "  Omega  ");
    TypeInto(c->edDesc, "renamed");
    Click(c->btnOK);
  });
  ClickItem(d.psclbFilter, d.FilterRow(0), true);
  // The outer blanks typed above are gone from the stored name.
  EXPECT_EQ(d.FilterRow(0)->text(), "Omega");

  // Move Gamma up: it and Beta swap their orders, and nothing keeps the placeholder.
  ClickItem(d.psclbFilter, d.FilterRow(2));
  Click(d.btnUp);
  EXPECT_EQ(ListNames(d), (std::vector<std::string>{"Omega", "Gamma", "Beta", "Delta"}));
  // Moves reach the table at once, not only on OK, which is why Cancel has something to restore.
  EXPECT_EQ(TableNames(), ListNames(d));
  EXPECT_EQ(store->cdsFilter.Lookup("UsageOrder", TKXValue(-9999)), kNoRow);
  EXPECT_EQ(d.psclbFilter->currentRow(), 1);
  // Gamma goes from second to third and then to last place, where Down has to be disabled.
  Click(d.btnDown);
  Click(d.btnDown);
  EXPECT_EQ(ListNames(d), (std::vector<std::string>{"Omega", "Beta", "Delta", "Gamma"}));
  EXPECT_EQ(TableNames(), ListNames(d));
  EXPECT_FALSE(d.btnDown->isEnabled());

  // Remove Beta: No keeps it, Yes takes it with its conditions, words and options.
  ClickItem(d.psclbFilter, d.FilterRow(1));
  TKXMessageBox::QueueAnswer(TKXModalResult::mrNo);
  Click(d.btnRemove);
  // Still four filters after the answer No.
  EXPECT_EQ(d.FilterRowCount(), 4);
  TKXMessageBox::QueueAnswer(TKXModalResult::mrYes);
  Click(d.btnRemove);
  EXPECT_EQ(ListNames(d), (std::vector<std::string>{"Omega", "Delta", "Gamma"}));
  EXPECT_EQ(TableNames(), ListNames(d));
  EXPECT_EQ(Boxes().back(), "Are you sure you want to delete the 'Beta' Filter?");

  // Untick one and cancel with Esc.
  d.FilterRow(0)->setCheckState(Qt::Unchecked);
  // By now the table holds an added, a renamed, a moved and a removed filter, so equal texts below
  // mean that every one of these was taken back.
  QTest::keyClick(&d, Qt::Key_Escape);
  EXPECT_EQ(d.result(), QDialog::Rejected);
  EXPECT_EQ(Packet(), packet);
  EXPECT_EQ(kxtest::ReadTextFile(FilterFile()), file);
}

TEST_F(FilterDialogs, OkWritesTheFileAndTheTicks) {
  kxbuffertest::Filter{"Alpha", fpBeforeEmailList, fsBlacklisted, "ALPHA"}.AddTo(*store);
  kxbuffertest::Filter{"Beta", fpBeforeEmailList, fsBlacklisted, "BETA"}.AddTo(*store);
  store->SaveFilters();
  {
    TfrmPKDlgFilter d(*store);
    d.show();
    d.FilterRow(1)->setCheckState(Qt::Unchecked);
    Click(d.btnOK);
    EXPECT_EQ(d.result(), QDialog::Accepted);
  }
  // Taken after OK; the second dialog's Cancel has to come back to this state and not to the one
  // before the first dialog.
  const std::string packet = Packet();
  // The file's content must equal the table's text form exactly.
  EXPECT_EQ(kxtest::ReadTextFile(FilterFile()), kx::DataPacketToString(store->cdsFilter, TKXPacketFormat::Explicit));
  // The new state is the base of the next dialog's Cancel.
  {
    TfrmPKDlgFilter d(*store);
    d.show();
    EXPECT_EQ(d.FilterRow(1)->checkState(), Qt::Unchecked);
    // Yes to the question, so the filter is really removed from the table before Cancel is
    // clicked.
    TKXMessageBox::QueueAnswer(TKXModalResult::mrYes);
    Click(d.btnRemove);
    Click(d.btnCancel);
  }
  EXPECT_EQ(Packet(), packet);
  TdmAntiSpam reloaded(dir.Path() + "/");
  const TKXRowId beta = reloaded.cdsFilter.Lookup("Name", TKXValue("Beta"));
  ASSERT_NE(beta, kNoRow);
  // The cleared tick was saved as InUse being false.
  EXPECT_FALSE(reloaded.cdsFilter.Row(beta).AsBoolean(reloaded.cdsFilter.FieldByName("InUse")));
}

TEST_F(FilterDialogs, AFailedWriteIsReportedAndCancelStillRestores) {
  kxbuffertest::Filter{"Alpha", fpBeforeEmailList, fsBlacklisted, "ALPHA"}.AddTo(*store);
  store->SaveFilters();
  const std::string packet = Packet();
  // A folder where the file belongs: the write cannot replace it.
  std::filesystem::remove(FilterFile());
  std::filesystem::create_directory(FilterFile());

  TfrmPKDlgFilter d(*store);
  d.show();
  TKXMessageBox::QueueAnswer(TKXModalResult::mrYes);
  Click(d.btnRemove);
  Click(d.btnOK);
  ASSERT_FALSE(TKXMessageBox::Shown().empty());
  EXPECT_EQ(TKXMessageBox::Shown().back().Icon, TKXMsgIcon::Error);
  EXPECT_NE(TKXMessageBox::Shown().back().Text.find("could not be saved"), std::string::npos);
  EXPECT_TRUE(d.isVisible()) << "the dialog stays open";
  // Rejected is also what a QDialog reports before it has been closed, so this says only that OK
  // did not accept.
  EXPECT_EQ(d.result(), QDialog::Rejected);
  Click(d.btnCancel);
  // The failed OK must not have become the new base: the removed filter comes back.
  EXPECT_EQ(Packet(), packet);
}

TEST_F(FilterDialogs, NewFilterDefaultsAndCancelLeavesNothingBehind) {
  const std::string packet = Packet();
  TfrmPKDlgFilterCondition c(*store);
  // An empty name asks for a new filter; an existing name opens that one for editing.
  c.Prepare({});
  c.show();
  EXPECT_EQ(c.windowTitle(), "Filter Conditions");
  EXPECT_TRUE(c.acLegitimate->isChecked());
  EXPECT_EQ(c.cxcbPriority->currentText(), "After Email List, before Domain List");
  EXPECT_TRUE(c.acAutoBounce->isChecked());
  EXPECT_TRUE(c.acAutoDelete->isChecked());
  EXPECT_FALSE(c.acTrusted->isChecked());
  EXPECT_FALSE(c.acAutoBounce->isEnabled()) << "options are for junk verdicts";
  // The lowest byte is red, then green, then blue. 16744448 is 0xFF8000: red 0, green 128, blue
  // 255, a light blue. 16777215 is 0xFFFFFF, white.
  EXPECT_EQ(c.Foreground(), 16744448);
  EXPECT_EQ(c.Background(), 16777215);
  EXPECT_TRUE(c.acBold->isChecked());
  EXPECT_FALSE(c.acItalic->isChecked());
  EXPECT_EQ(c.cxpcFilter->currentIndex(), 0);
  EXPECT_EQ(c.edName->maxLength(), 30);
  EXPECT_EQ(c.edDesc->maxLength(), 100);
  EXPECT_EQ(store->cdsFilter.RowCount(), 1u) << "a new filter row exists while the editor is open";
  // A condition is added first, so Cancel has more to undo than the new row itself.
  Click(c.btnAdd);
  Click(c.btnCancel);
  EXPECT_EQ(Packet(), packet);
  EXPECT_EQ(store->cdsFilter.RowCount(), 0u);
}

TEST_F(FilterDialogs, OkChecksInputInOrder) {
  TfrmPKDlgFilterCondition c(*store);
  c.Prepare({});
  c.show();
  // Each click on OK stops at the first thing missing, so the four messages come one at a time:
  // name, description, condition, value.
  Click(c.btnOK);
  TypeInto(c.edName, "Name");
  Click(c.btnOK);
  TypeInto(c.edDesc, "Desc");
  // Moves to another tab first, so that the return to tab 0 can be seen.
  c.cxpcFilter->setCurrentIndex(2);
  Click(c.btnOK);
  EXPECT_EQ(c.cxpcFilter->currentIndex(), 0);
  EXPECT_EQ(c.psclbCondition->RowCount(), 1) << "a condition is added for the user";
  // The condition just added for the user has no words yet, which leads to the fourth message.
  Click(c.btnOK);
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"Please enter a unique Filter Name for current filter.",
                                               "Please enter a proper Filter Description for current filter.",
                                               "Please set at least a condition for current filter.",
                                               "Please enter a proper value for all conditions."}));
  EXPECT_TRUE(c.isVisible());
  // An emptiness test needs no words.
  Pick(c.psclbCondition->PartWidget(0, "Op2"), "is empty");
  QCoreApplication::processEvents();
  // The "Value" part has left the sentence, so there is nothing more to fill in.
  EXPECT_EQ(c.psclbCondition->Template(0), ":Field :Op2");
  Click(c.btnOK);
  EXPECT_EQ(c.result(), QDialog::Accepted);
  EXPECT_EQ(c.SavedFilterName(), "Name");
}

TEST_F(FilterDialogs, WordsFollowTheOperator) {
  TfrmPKDlgFilterCondition c(*store);
  c.Prepare({});
  c.show();
  TypeInto(c.edName, "Words");
  TypeInto(c.edDesc, "d");
  Click(c.btnAdd);
  EnterWords({"it's", "free"}, "and");
  Click(c.psclbCondition->PartWidget(0, "Value"));
  // A new condition starts as "Subject contains". The apostrophe in "it's" is doubled because the
  // whole value stands between single quotes.
  EXPECT_EQ(c.psclbCondition->RowText(0), "Subject contains 'it''s and free'");
  Pick(c.psclbCondition->PartWidget(0, "Op2"), "does not contain");
  // Both operators take words, so the words survive the change between them.
  EXPECT_EQ(c.psclbCondition->Part(0, "Value"), "'it''s and free'");
  // An emptiness test drops the words and the value with them ...
  Pick(c.psclbCondition->PartWidget(0, "Op2"), "is not empty");
  QCoreApplication::processEvents();
  // The words are removed from the table straight away, not when OK is clicked.
  EXPECT_EQ(store->cdsFilterCondition.RowCount(), 0u);
  // ... so back on "contains" OK asks for words again.
  Pick(c.psclbCondition->PartWidget(0, "Op2"), "contains");
  QCoreApplication::processEvents();
  EXPECT_EQ(c.psclbCondition->Part(0, "Value"), "");
  Click(c.btnOK);
  EXPECT_EQ(Boxes().back(), "Please enter a proper value for all conditions.");
  EXPECT_TRUE(c.isVisible());
}

TEST_F(FilterDialogs, ConnectivesAndRemovingTheFirstCondition) {
  TfrmPKDlgFilterCondition c(*store);
  c.Prepare({});
  c.show();
  TypeInto(c.edName, "Three");
  TypeInto(c.edDesc, "d");
  // Builds three conditions with the words w0, w1 and w2. Each EnterWords must come before the
  // click that opens its words dialog.
  for (int i = 0; i < 3; ++i) {
    Click(c.btnAdd);
    EnterWords({QString("w%1").arg(i)});
    Click(c.psclbCondition->PartWidget(i, "Value"));
  }
  Pick(c.psclbCondition->PartWidget(2, "Op1"), "or");
  // A filter has one connective for all its conditions, so choosing "or" on the third row changes
  // the second as well.
  EXPECT_EQ(c.psclbCondition->Part(1, "Op1"), "or");
  EXPECT_EQ(c.psclbCondition->RowText(1), "or Subject contains 'w1'");
  c.psclbCondition->SelectRow(0);
  Click(c.btnRemove);
  EXPECT_EQ(c.psclbCondition->RowCount(), 2);
  // The first row carries no connective, so "or Subject contains 'w1'" loses its "or" on moving
  // up.
  EXPECT_EQ(c.psclbCondition->RowText(0), "Subject contains 'w1'");
  EXPECT_EQ(c.psclbCondition->SelectedRow(), 0);
  std::vector<int64_t> indexes;
  for (size_t i = 0; i < store->cdsFilterType.RowCount(); ++i)
    indexes.push_back(store->cdsFilterType.RowAt(i).AsInteger(store->cdsFilterType.FieldByName("Index")));
  // The two rows left had the indexes 1 and 2; they must be renumbered without a gap from 0.
  EXPECT_EQ(indexes, (std::vector<int64_t>{0, 1}));
  Click(c.btnOK);
  ASSERT_EQ(c.result(), QDialog::Accepted);
  ASSERT_TRUE(store->cdsFilter.Locate("Name", TKXValue("Three")));
  // The "or" between conditions is stored once, on the filter itself, as frAny.
  EXPECT_EQ(store->cdsFilter.FieldByName("Relation").AsInteger(), frAny);
}

TEST_F(FilterDialogs, DuplicateNamesAreRefusedWithoutRegardToCase) {
  kxbuffertest::Filter{"Alpha", fpBeforeEmailList, fsBlacklisted, "ALPHA"}.AddTo(*store);
  kxbuffertest::Filter{"Beta", fpBeforeEmailList, fsBlacklisted, "BETA"}.AddTo(*store);
  {
    TfrmPKDlgFilterCondition c(*store);
    // Finds the filter "Beta", so names are matched without regard to case here as well.
    c.Prepare("beta");
    c.show();
    TypeInto(c.edDesc, "d");
    TypeInto(c.edName, "ALPHA");
    Click(c.btnOK);
    EXPECT_EQ(Boxes().back(), "A filter already exists with this name.\r\n\r\nPlease enter a unique friendly name.");
    EXPECT_EQ(TKXMessageBox::Shown().back().Icon, TKXMsgIcon::Warning);
    EXPECT_TRUE(c.isVisible());
    // This matches only the filter being edited, so it is a change of letters and not a duplicate.
    TypeInto(c.edName, "BETA");
    Click(c.btnOK);
    EXPECT_EQ(c.result(), QDialog::Accepted);
    EXPECT_EQ(c.SavedFilterName(), "BETA");
  }
  EXPECT_EQ(TableNames(), (std::vector<std::string>{"Alpha", "BETA"}));
}

TEST_F(FilterDialogs, VerdictTogglesOnlyTheStockColoursOnWhite) {
  TfrmPKDlgFilterCondition c(*store);
  c.Prepare({});
  c.show();
  c.cxpcFilter->setCurrentIndex(1);
  Toggle(c.acLegitimate);
  // 33023 is 0x0080FF: with red in the lowest byte that is red 255, green 128, blue 0, the orange
  // used for junk.
  EXPECT_EQ(c.Foreground(), 33023);
  EXPECT_TRUE(c.acAutoBounce->isEnabled());
  Toggle(c.acLegitimate);
  // The stock blue returns, since neither colour was changed by hand.
  EXPECT_EQ(c.Foreground(), 16744448);
  // Another background: the foreground stays.
  c.cxpcFilter->setCurrentIndex(2);
  // Queued before the click, as the colour is asked for while the click is being handled.
  TKXColorDialog::QueueAnswer(0x00FFFF);
  Click(c.lmdpnlBack);
  EXPECT_EQ(c.Background(), 0x00FFFF);
  // The colour dialog must start from the colour in use, here still white.
  EXPECT_EQ(TKXColorDialog::Asked().back().Initial, 16777215);
  c.cxpcFilter->setCurrentIndex(1);
  Toggle(c.acLegitimate);
  // The verdict is now junk, yet the colour stays blue, because the background is no longer white.
  EXPECT_EQ(c.Foreground(), 16744448);
  // A cancelled colour dialog changes nothing.
  c.cxpcFilter->setCurrentIndex(2);
  // An empty answer stands for a cancelled dialog.
  TKXColorDialog::QueueAnswer(std::nullopt);
  Click(c.lmdpnlFore);
  EXPECT_EQ(c.Foreground(), 16744448);
  // 0x00FFFF has 255 in its red and green bytes and 0 in blue, which is this yellow. The preview
  // must follow the chosen background.
  EXPECT_EQ(c.pnlPreview->palette().color(QPalette::Window), QColor(255, 255, 0));
}

// ---- A filter built through the dialogs judges messages through the classification ------------

constexpr const char* kAccount = "me@account.test";

// The header text already ends with a line break, so the one added here makes the empty line that
// closes a mail header.
std::unique_ptr<TMlMessage> Parse(const std::string& header) {
  auto message = std::make_unique<TMlMessage>();
  TMlStringLineSource source(header + "\r\n");
  MlReceiveHeader(source, *message);
  return message;
}

// Only sender and subject vary, so a different verdict can come from nothing else. The line that
// starts with a tab continues the "Received" field.
std::string Header(const std::string& from, const std::string& subject) {
  return "Received: from relay.test (relay.test [203.0.113.9]) by mx.test;\r\n"
         "\tSat, 6 Jan 2007 10:00:00 +0100\r\n"
         "From: " + from + "\r\n"
         "To: " + std::string(kAccount) + "\r\n"
         "Subject: " + subject + "\r\n"
         "Date: Sat, 6 Jan 2007 09:59:00 +0100\r\n"
         "Message-ID: <1@test>\r\n";
}

TEST_F(FilterDialogs, AFilterBuiltThroughTheDialogsJudgesAsIntended) {
  store->SetEmail("friend@known.test", "Friend", true);
  TfrmPKDlgFilter d(*store);
  d.show();
  OnModal<TfrmPKDlgFilterCondition>([](TfrmPKDlgFilterCondition* c) {
    TypeInto(c->edName, "Junk offers");
    TypeInto(c->edDesc, "offers and cheap free things");
    // From contains 'offer' (the words dialog starts with "or") ...
    Click(c->btnAdd);
    // The field is changed before the words are entered; a new condition starts with "Subject".
    Pick(c->psclbCondition->PartWidget(0, "Field"), "From");
    EnterWords({"offer"});
    Click(c->psclbCondition->PartWidget(0, "Value"));
    // ... or Subject contains 'cheap and free'.
    Click(c->btnAdd);
    Pick(c->psclbCondition->PartWidget(1, "Op1"), "or");
    EnterWords({"cheap", "free"}, "and");
    Click(c->psclbCondition->PartWidget(1, "Value"));
    EXPECT_EQ(c->psclbCondition->RowText(0), "From contains 'offer'");
    EXPECT_EQ(c->psclbCondition->RowText(1), "or Subject contains 'cheap and free'");
    c->cxpcFilter->setCurrentIndex(1);
    Toggle(c->acLegitimate);  // junk
    Pick(c->cxcbPriority, "Before Email List");
    Toggle(c->acAutoDelete);  // off
    Toggle(c->acTrusted);     // on
    c->cxpcFilter->setCurrentIndex(2);
    TKXColorDialog::QueueAnswer(0x00E0FF);
    Click(c->lmdpnlBack);
    // Bold starts ticked and italic does not, so these two toggles leave italic alone, which shows
    // up below as font style 2.
    Toggle(c->acBold);
    Toggle(c->acItalic);
    Click(c->btnOK);
  });
  Click(d.btnAdd);
  ASSERT_EQ(d.FilterRowCount(), 1);
  Click(d.btnOK);
  ASSERT_EQ(d.result(), QDialog::Accepted);

  // The stored rows are what the dialogs showed.
  TdmAntiSpam reloaded(dir.Path() + "/");
  TKXDataSet& types = reloaded.cdsFilterType;
  // Makes the filter the current row before its conditions are read.
  ASSERT_TRUE(reloaded.cdsFilter.Locate("Name", TKXValue("Junk offers")));
  ASSERT_EQ(types.RecordCount(), 2u);
  types.First();
  EXPECT_EQ(types.FieldByName("Type").AsInteger(), ftFrom);
  EXPECT_EQ(types.FieldByName("Operator").AsInteger(), foContains);
  // Joins the words within this one condition, unlike the filter's own Relation, which joins the
  // conditions.
  EXPECT_EQ(types.FieldByName("Relation").AsInteger(), frAny);

  kx::EndMessageShutdown();
  kxbuffertest::Recorder recorder;
  // The buffer's results go to the recorder from here on. The window is set back to 0 at the end,
  // before the recorder goes out of scope.
  SetControllerWindow(recorder.Handle());
  TKXPKOptionValues settings = kxbuffertest::DefaultOptions();
  TKXCurrentAccount account;
  account.SetName("Work");
  account.SetEmail(kAccount);
  account.SetHost("pop.account.test");
  account.SetUserName("me");
  // Declared after the account, the settings and the reloaded store whose addresses it is given,
  // so it is destroyed before them.
  TdmMailBuffer buffer;
  buffer.SetCurrentAccount(&account);
  buffer.SetSettings(&settings);
  buffer.SetAntiSpam(&reloaded);
  reloaded.SetEmail("friend@known.test", "Friend", true);
  // The words match in any case and any order: "Cheap and FREE" and "free and cheap" both hold the
  // pair, while "cheap watches" lacks one word and stays normal. In the fourth case the sender is
  // a known friend but the filter still decides, as its priority is before the email list.
  struct Case {
    const char* name;
    std::string from, subject;
    bool matched;
    int state;
  } cases[] = {
      {"sender holds the word", "Offer Desk <desk@shop.test>", "hello", true, msBlacklistFilter},
      {"subject holds both words", "x@unknown.test", "Cheap and FREE", true, msBlacklistFilter},
      {"subject holds one word only", "x@unknown.test", "cheap watches", false, msNormal},
      {"the slot comes before the friend list", "Friend <friend@known.test>", "free and cheap", true, msBlacklistFilter},
      {"a friend without the words", "Friend <friend@known.test>", "hello", false, msFriendEmail},
  };
  int msgNum = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = Parse(Header(c.from, c.subject));
    buffer.AddHeader(++msgNum, 9, {}, 0, *message);
    // Stops here if nothing was recorded, because the next line takes the last element and an
    // empty list has none.
    ASSERT_FALSE(recorder.Headers().empty());
    const TKXMessageHeader h = recorder.Headers().back();
    EXPECT_EQ(h.MailState, c.state);
    // Names the filter that decided; a friend found through the email list leaves it empty.
    EXPECT_EQ(h.VeficationSource, c.matched ? "Junk offers" : "");
    if (c.matched) {
      // These repeat the choices made in the editor: the junk orange came with the verdict, the
      // background from the colour dialog, trusted was switched on and automatic deletion off.
      EXPECT_EQ(h.ForegroundColor, 33023);
      EXPECT_EQ(h.BackgroundColor, 0x00E0FF);
      EXPECT_EQ(h.FontStyle, 2);
      EXPECT_TRUE(h.TrustedSource);
      EXPECT_FALSE(h.Delete);
    }
  }
  SetControllerWindow(0);
}

}  // namespace
