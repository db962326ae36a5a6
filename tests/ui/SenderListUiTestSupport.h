#pragma once
// The two sender list dialogs ("Email List", "Domain List") on a data folder of their
// own, driven through their widgets: the anti-spam store, the recording desktop wrappers,
// and the moves a user makes (pages, the edit with Return, clicks on grid cells).

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTreeView>

#include <memory>
#include <string>
#include <vector>

#include "data/KXPKDataAntiSpam.h"
#include "fixtures/KXTestSupport.h"
#include "platform/desktop/KXDesktop.h"
#include "platform/desktop/KXFileDialog.h"
#include "platform/desktop/KXMessageBox.h"
#include "ui/KXDataGrid.h"

namespace kxuitest {

template <class Dialog>
class SenderListUiTest : public ::testing::Test {
 protected:
  // The data folder's name and the object names of the dialog's grid, page control and edit.
  SenderListUiTest(const char* folder, const char* gridName, const char* pagesName, const char* editName)
      : dir(folder), gridName_(gridName), pagesName_(pagesName), editName_(editName) {}

  void SetUp() override {
    kx::desktop::SetTestMode(true);
    TKXMessageBox::ClearShown();
    TKXMessageBox::ClearAnswers();
    TKXFileDialog::ClearAnswers();
    TKXFileDialog::ClearAsked();
    store = std::make_unique<TdmAntiSpam>(dir.Path());
  }
  void TearDown() override {
    delete dialog;
    store.reset();
  }

  void Open() {
    dialog = new Dialog(nullptr, store.get());
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
  }
  template <class T>
  T* Child(const char* name) {
    T* w = dialog->template findChild<T*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  TKXDataGrid* Grid() { return Child<TKXDataGrid>(gridName_); }
  void ShowPage(int page) {
    QTabBar* bar = Child<QTabWidget>(pagesName_)->tabBar();
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(page).center());
    QApplication::processEvents();
  }
  // Types `text` into the edit and presses Return (Add is the default button).
  void Add(const QString& text) {
    QLineEdit* edit = Child<QLineEdit>(editName_);
    edit->clear();
    QTest::keyClicks(edit, text);
    QTest::keyClick(edit, Qt::Key_Return);
  }
  // The first column of the rows the grid shows, in its order.
  std::vector<std::string> Shown() {
    std::vector<std::string> out;
    TKXDataGrid* grid = Grid();
    for (TKXRowId id : grid->DisplayRowIds()) out.push_back(grid->DisplayText(id, 0).toStdString());
    return out;
  }
  void ClickCell(int row, int column) {
    QTreeView* view = Grid()->View();
    const QRect rect = view->visualRect(view->model()->index(row, column));
    ASSERT_TRUE(rect.isValid());
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, rect.center());
    QApplication::processEvents();
  }
  // The texts of the message boxes shown.
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (const auto& box : TKXMessageBox::Shown()) out.push_back(box.Text);
    return out;
  }

  kxtest::TempDir dir;
  std::unique_ptr<TdmAntiSpam> store;
  Dialog* dialog = nullptr;

 private:
  const char* gridName_;
  const char* pagesName_;
  const char* editName_;
};

}  // namespace kxuitest
