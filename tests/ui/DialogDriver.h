#pragma once
// Drives a dialog's widgets, found by object name, the way a user does: clicks on buttons
// and tabs, text typed key by key.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>

namespace kxtest::uitest {

// The dialog's widget `name`; a test failure when there is none.
template <class W>
W* Find(QWidget* dialog, const char* name) {
  W* w = dialog->findChild<W*>(name);
  if (!w) ADD_FAILURE() << "no widget " << name;
  return w;
}

// Clicks the button `name` near its left edge, where a check box has its box.
inline void Click(QWidget* dialog, const char* name) {
  auto* w = Find<QAbstractButton>(dialog, name);
  if (!w) return;
  QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(4, w->height() / 2));
}

// A click where the user clicks: on the box of a check box or radio button, in the middle
// of anything else.
inline void Click(QWidget* widget) {
  const bool box = qobject_cast<QCheckBox*>(widget) || qobject_cast<QRadioButton*>(widget);
  QTest::mouseClick(widget, Qt::LeftButton, {}, box ? QPoint(6, widget->height() / 2) : QPoint());
}

// Replaces the text of the edit `name` with `text`, typed key by key.
inline void Type(QWidget* dialog, const char* name, const QString& text) {
  auto* edit = Find<QLineEdit>(dialog, name);
  if (!edit) return;
  edit->selectAll();
  QTest::keyClick(edit, Qt::Key_Delete);
  QTest::keyClicks(edit, text);
}

// Shows the page `index` of the page control `pages` by clicking its tab.
inline void ClickPage(QWidget* dialog, const char* pages, int index) {
  auto* tabs = Find<QTabWidget>(dialog, pages);
  if (!tabs) return;
  QTabBar* bar = tabs->tabBar();
  QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(index).center());
  ASSERT_EQ(tabs->currentIndex(), index);
}

}  // namespace kxtest::uitest
