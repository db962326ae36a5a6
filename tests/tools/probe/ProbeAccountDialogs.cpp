// Window kinds of `letterbell-probe ui` for the account dialogs:
//   dialog:account         the account details dialog for a new account
//   dialog:account:NAME    the account details dialog on the account NAME
//   dialog:accounts        the account setup list
// Besides the common members they print "widgets": every named widget of the dialog with
// its kind (edit, check, radio, button, combo, number, label), text or value (a password
// edit shows one "*" per character), enabled, visible and the page (tab) that holds it.

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTabWidget>

#include <stdexcept>
#include <string>

#include "ProbeCommand.h"
#include "ProbeUi.h"
#include "data/KXPKDataMail.h"
#include "ui/KXPKDlgAccount.h"
#include "ui/KXPKDlgAccountSetup.h"

namespace {

std::string J(const QString& text) { return JsonString(text.toStdString()); }
const char* B(bool value) { return value ? "true" : "false"; }

QString PageOf(QWidget* widget) {
  for (QWidget *child = widget, *parent = widget->parentWidget(); parent;
       child = parent, parent = parent->parentWidget()) {
    if (qobject_cast<QStackedWidget*>(parent)) {
      if (auto* tabs = qobject_cast<QTabWidget*>(parent->parentWidget())) return tabs->tabText(tabs->indexOf(child));
    }
  }
  return {};
}

std::string DescribeWidgets(QWidget& window) {
  std::string out = ",\"widgets\":[";
  bool first = true;
  for (QWidget* w : window.findChildren<QWidget*>()) {
    if (w->objectName().isEmpty() || w->objectName().startsWith("qt_")) continue;
    QString kind, value;
    if (auto* e = qobject_cast<QLineEdit*>(w)) {
      if (qobject_cast<QSpinBox*>(w->parentWidget())) continue;
      kind = "edit";
      value = e->echoMode() == QLineEdit::Normal ? e->text() : QString(e->text().size(), '*');
    } else if (auto* c = qobject_cast<QCheckBox*>(w)) {
      kind = "check";
      value = c->text() + (c->isChecked() ? " [x]" : " [ ]");
    } else if (auto* r = qobject_cast<QRadioButton*>(w)) {
      kind = "radio";
      value = r->text() + (r->isChecked() ? " (o)" : " ( )");
    } else if (auto* b = qobject_cast<QPushButton*>(w)) {
      kind = "button";
      value = b->text();
    } else if (auto* x = qobject_cast<QComboBox*>(w)) {
      kind = "combo";
      value = x->currentText();
    } else if (auto* s = qobject_cast<QSpinBox*>(w)) {
      kind = "number";
      value = QString::number(s->value());
    } else if (auto* l = qobject_cast<QLabel*>(w)) {
      kind = "label";
      value = l->text();
    } else {
      continue;
    }
    out += std::string(first ? "" : ",") + "{\"name\":" + J(w->objectName()) + ",\"kind\":" + J(kind) +
           ",\"value\":" + J(value) + ",\"enabled\":" + B(w->isEnabled()) +
           ",\"visible\":" + B(w->isVisibleTo(&window)) + ",\"page\":" + J(PageOf(w)) + "}";
    first = false;
  }
  return out + "]";
}

ProbeWindowKind accountKind(
    "dialog:account",
    [](const ProbeUiContext& context) -> QWidget* {
      auto* dialog = new TfrmPKUIDlgAccount;
      if (!context.Argument.empty()) {
        if (!dmMail->cdsAccount.Locate("Account", TKXValue(context.Argument), TKXLocateOptions{true})) {
          delete dialog;
          throw std::runtime_error("no account " + context.Argument);
        }
        dialog->FillFromCurrentRow();
      }
      return dialog;
    },
    DescribeWidgets);

ProbeWindowKind accountsKind(
    "dialog:accounts", [](const ProbeUiContext&) -> QWidget* { return new TfrmPKUIDlgAccountSetup; }, DescribeWidgets);

}  // namespace
