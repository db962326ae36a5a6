// Window kinds of `letterbell-probe ui` for the option dialogs: --window dialog:options,
// dialog:hashcash, dialog:rbl and dialog:rbl-details[:SERVER] (the details of that server,
// add mode without one). Each adds "widgets" as the account dialogs do: every named control
// with its kind, value, enabled and visible states and page; lists add their items,
// numbers their range.
#include <QAbstractButton>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QCheckBox>
#include <QRadioButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTabWidget>

#include "ProbeCommand.h"
#include "ProbeUi.h"
#include "data/KXAppPath.h"
#include "data/KXPKAppSettings.h"
#include "data/KXPKDataAntiSpam.h"
#include "lib/KXPKMailClients.h"
#include "Objects/KXPKPostkeeper.h"
#include "ui/KXPKDlgHashCash.h"
#include "ui/KXPKDlgOptions.h"
#include "ui/KXPKDlgRBL.h"

namespace {

// Registers four dialog kinds whose builders fill a dialog from the global settings or the
// anti-spam store and whose shared describer turns the dialog's named controls into JSON. The
// kinds are file-level objects, so they register during static initialization, before a command
// looks one up. A builder runs first and may return null when its data is absent; the describer
// then walks the finished dialog and appends to an object that the caller has already opened.
// Strings go through one JSON quoting helper, and flags are written as bare true or false.
const char* B(bool value) { return value ? "true" : "false"; }
std::string J(const QString& text) { return JsonString(text.toStdString()); }

// Climbs the parents with the previous widget kept in `child`. A QTabWidget holds its pages in an
// inner QStackedWidget, so when `parent` is that stack, `child` is the page itself, which indexOf
// needs. A stack outside a tab widget is passed over, the innermost tab wins, and a control on no
// tab gives an empty text.
QString PageOf(QWidget* widget) {
  for (QWidget *child = widget, *parent = widget->parentWidget(); parent;
       child = parent, parent = parent->parentWidget()) {
    if (qobject_cast<QStackedWidget*>(parent)) {
      if (auto* tabs = qobject_cast<QTabWidget*>(parent->parentWidget())) return tabs->tabText(tabs->indexOf(child));
    }
  }
  return {};
}

// The same members as the account dialogs print; a number also gives its range.
std::string DescribeWidgets(QWidget& window) {
  // The leading comma joins this member to those already printed, so the result is not valid JSON
  // by itself.
  std::string out = ",\"widgets\":[";
  bool first = true;
  for (QWidget* w : window.findChildren<QWidget*>()) {
    // Controls without a name cannot be told apart in the output, and names starting with "qt_"
    // belong to the inner parts of Qt's own widgets.
    if (w->objectName().isEmpty() || w->objectName().startsWith("qt_")) continue;
    QString kind, value;
    std::string extra;
    if (auto* e = qobject_cast<QLineEdit*>(w)) {
      // The edit inside a spin box is skipped because the spin box is listed itself as a number.
      if (qobject_cast<QSpinBox*>(w->parentWidget())) continue;
      kind = "edit";
      // Check boxes and radio buttons are QAbstractButtons too, so both tests must come before the
      // general button test or their marks would be lost.
      value = e->text();
    } else if (auto* c = qobject_cast<QCheckBox*>(w)) {
      kind = "check";
      value = c->text() + (c->isChecked() ? " [x]" : " [ ]");
    } else if (auto* r = qobject_cast<QRadioButton*>(w)) {
      kind = "radio";
      value = r->text() + (r->isChecked() ? " (o)" : " ( )");
    } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
      kind = "button";
      value = b->text();
    } else if (auto* x = qobject_cast<QComboBox*>(w)) {
      kind = "combo";
      value = x->currentText();
      extra = ",\"items\":[";
      for (int i = 0; i < x->count(); ++i) extra += (i ? "," : "") + J(x->itemText(i));
      extra += "]";
    } else if (auto* s = qobject_cast<QSpinBox*>(w)) {
      kind = "number";
      value = QString::number(s->value());
      extra = ",\"min\":" + std::to_string(s->minimum()) + ",\"max\":" + std::to_string(s->maximum());
    } else if (auto* l = qobject_cast<QLabel*>(w)) {
      kind = "label";
      value = l->text();
    } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
      kind = "group";
      value = g->title();
    } else {
      continue;
    }
    out += std::string(first ? "" : ",") + "{\"name\":" + J(w->objectName()) + ",\"kind\":" + J(kind) +
           ",\"value\":" + J(value) + ",\"enabled\":" + B(w->isEnabled()) +
           ",\"visible\":" + B(w->isVisibleTo(&window)) + ",\"page\":" + J(PageOf(w)) + extra + "}";
    first = false;
  }
  return out + "]";
}

ProbeWindowKind optionsKind(
    "dialog:options",
    [](const ProbeUiContext& context) -> QWidget* {
      if (!AppSettings) return nullptr;
      auto* dialog = new TfrmPKBaseDlgOptions;
      // Works on a copy, so filling in the default mail client below leaves the stored settings
      // unchanged.
      TKXPKOptionValues values = *AppSettings;
      const TKXMailClients* clients = context.Controller ? context.Controller->MailClients() : nullptr;
      // An index of -1 means no client is chosen, and the default one is shown instead. Without a
      // controller there is no client list and -1 stays.
      if (values.GeneralMailClientIndex == -1 && clients)
        values.GeneralMailClientIndex = static_cast<std::int16_t>(clients->DefaultIndex);
      dialog->SetValues(values, AppSettings->StartsWithSession(AppPath ? AppPath->ExeName : TKXAppPath::RunningExeName()), clients);
      return dialog;
    },
    DescribeWidgets);

ProbeWindowKind hashCashKind(
    "dialog:hashcash",
    [](const ProbeUiContext&) -> QWidget* {
      if (!AppSettings) return nullptr;
      auto* dialog = new TfrmPKDlgBaseHashCash;
      dialog->Load(*AppSettings);
      return dialog;
    },
    DescribeWidgets);

ProbeWindowKind rblKind(
    "dialog:rbl", [](const ProbeUiContext&) -> QWidget* { return dmAntiSpam ? new TfrmPKDlgRBL(*dmAntiSpam) : nullptr; },
    DescribeWidgets);

ProbeWindowKind rblDetailsKind(
    "dialog:rbl-details",
    [](const ProbeUiContext& context) -> QWidget* {
      if (!dmAntiSpam) return nullptr;
      std::string server, name, resultIPs;
      // These starting values are what the dialog shows in add mode: untrusted and in use, with
      // empty texts.
      bool trusted = false, inUse = true;
      if (!context.Argument.empty()) {
        TKXDataSet& table = dmAntiSpam->cdsRBL;
        // The lock covers both the lookup and the reads from the row. It ends with this block,
        // after the values are copied out, so it is not held while the dialog is built.
        TKXLockGuard guard(dmAntiSpam->RBLLock);
        const TKXRowId id = table.Lookup("RBLServer", TKXValue(context.Argument), TKXLocateOptions{true});
        // An unknown server gives no window instead of falling back to add mode.
        if (id == kNoRow) return nullptr;
        const TKXRowView row = table.Row(id);
        server = row.AsString("RBLServer");
        name = row.AsString("ServerName");
        resultIPs = row.AsString("ResultIP");
        trusted = row.AsBoolean("Trusted");
        inUse = row.AsBoolean("InUse");
      }
      auto* dialog = new TfrmPKDlgRBLDetails(*dmAntiSpam);
      dialog->Prepare(server, name, trusted, inUse, resultIPs);
      return dialog;
    },
    DescribeWidgets);

}  // namespace
