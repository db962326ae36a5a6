/*
 * Describes the named child widgets of a dialog as a JSON fragment for a caller that is already
 * writing an object. One pass over the children picks kind and value by the widget's class,
 * skipping classes it doesn't know. For each listed widget a walk up its parents finds the tab
 * page. Nothing is kept between calls.
 */
#include "ProbeWidgets.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTabWidget>

#include "ProbeCommand.h"

namespace {

std::string J(const QString& text) { return JsonString(text.toStdString()); }
const char* B(bool value) { return value ? "true" : "false"; }

// The caption of the tab page that holds `widget`, "" when none does.
QString PageOf(QWidget* widget) {
  // QTabWidget keeps its pages in an inner QStackedWidget, so both are checked. `child` trails one
  // step behind `parent` because indexOf knows only the page itself, not a widget deeper inside
  // it. With nested tabs the innermost page wins.
  for (QWidget *child = widget, *parent = widget->parentWidget(); parent;
       child = parent, parent = parent->parentWidget()) {
    if (qobject_cast<QStackedWidget*>(parent)) {
      if (auto* tabs = qobject_cast<QTabWidget*>(parent->parentWidget())) return tabs->tabText(tabs->indexOf(child));
    }
  }
  return {};
}

}  // namespace

std::string DescribeDialogWidgets(QWidget& window, bool details) {
  std::string out = ",\"widgets\":[";
  bool first = true;
  for (QWidget* w : window.findChildren<QWidget*>()) {
    if (w->objectName().isEmpty() || w->objectName().startsWith("qt_")) continue;
    QString kind, value;
    std::string extra;
    if (auto* e = qobject_cast<QLineEdit*>(w)) {
      // The edit inside a spin box is part of that number, which has its own branch.
      if (qobject_cast<QSpinBox*>(w->parentWidget())) continue;
      kind = "edit";
      value = e->echoMode() == QLineEdit::Normal ? e->text() : QString(e->text().size(), '*');
    } else if (auto* c = qobject_cast<QCheckBox*>(w)) {
      kind = "check";
      value = c->text() + (c->isChecked() ? " [x]" : " [ ]");
    } else if (auto* r = qobject_cast<QRadioButton*>(w)) {
      kind = "radio";
      value = r->text() + (r->isChecked() ? " (o)" : " ( )");
    } else if (auto* b = details ? qobject_cast<QAbstractButton*>(w) : qobject_cast<QPushButton*>(w)) {
      // Check boxes and radio buttons are QAbstractButtons too, so their branches must stay ahead
      // of this one or `details` would list them as plain buttons.
      kind = "button";
      value = b->text();
    } else if (auto* x = qobject_cast<QComboBox*>(w)) {
      kind = "combo";
      value = x->currentText();
      if (details) {
        extra = ",\"items\":[";
        for (int i = 0; i < x->count(); ++i) extra += (i ? "," : "") + J(x->itemText(i));
        extra += "]";
      }
    } else if (auto* s = qobject_cast<QSpinBox*>(w)) {
      kind = "number";
      value = QString::number(s->value());
      if (details) extra = ",\"min\":" + std::to_string(s->minimum()) + ",\"max\":" + std::to_string(s->maximum());
    } else if (auto* l = qobject_cast<QLabel*>(w)) {
      kind = "label";
      value = l->text();
    } else if (auto* g = details ? qobject_cast<QGroupBox*>(w) : nullptr) {
      kind = "group";
      value = g->title();
    } else {
      continue;
    }
    // isVisibleTo asks whether the widget would show if the dialog did, so a dialog not yet shown
    // still gives useful answers, while widgets on a tab page behind the current one report false.
    out += std::string(first ? "" : ",") + "{\"name\":" + J(w->objectName()) + ",\"kind\":" + J(kind) +
           ",\"value\":" + J(value) + ",\"enabled\":" + B(w->isEnabled()) +
           ",\"visible\":" + B(w->isVisibleTo(&window)) + ",\"page\":" + J(PageOf(w)) + extra + "}";
    // Set only after an entry is written, so skipped widgets leave no stray comma.
    first = false;
  }
  return out + "]";
}
