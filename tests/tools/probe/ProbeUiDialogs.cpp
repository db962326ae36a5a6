// Window kinds of `letterbell-probe ui` for the option dialogs: --window dialog:options,
// dialog:hashcash, dialog:rbl and dialog:rbl-details[:SERVER] (the details of that server,
// add mode without one). Each adds "widgets": every named control of the dialog in
// creation order with its kind, text, enabled and visible states, check state and value.
#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>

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

const char* B(bool value) { return value ? "true" : "false"; }
std::string J(const QString& text) { return JsonString(text.toStdString()); }

std::string DescribeWidgets(QWidget& window) {
  std::string out = ",\"widgets\":[";
  bool first = true;
  for (QWidget* w : window.findChildren<QWidget*>()) {
    const QString name = w->objectName();
    if (name.isEmpty() || name.startsWith("qt_")) continue;
    std::string kind, text, extra;
    if (auto* spin = qobject_cast<QSpinBox*>(w)) {
      kind = "spin";
      text = J(spin->text());
      extra = ",\"value\":" + std::to_string(spin->value()) + ",\"min\":" + std::to_string(spin->minimum()) +
              ",\"max\":" + std::to_string(spin->maximum());
    } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
      kind = button->isCheckable() ? "check" : "button";
      text = J(button->text());
      if (button->isCheckable()) extra = std::string(",\"checked\":") + B(button->isChecked());
    } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
      kind = "edit";
      text = J(edit->text());
    } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
      kind = "list";
      text = J(combo->currentText());
      extra = ",\"items\":[";
      for (int i = 0; i < combo->count(); ++i) extra += (i ? "," : "") + J(combo->itemText(i));
      extra += "],\"index\":" + std::to_string(combo->currentIndex());
    } else if (auto* label = qobject_cast<QLabel*>(w)) {
      kind = "label";
      text = J(label->text());
    } else if (auto* group = qobject_cast<QGroupBox*>(w)) {
      kind = "group";
      text = J(group->title());
    } else {
      continue;
    }
    out += std::string(first ? "" : ",") + "{\"name\":" + J(name) + ",\"kind\":\"" + kind + "\",\"text\":" + text +
           ",\"enabled\":" + B(w->isEnabled()) + ",\"visible\":" + B(w->isVisibleTo(&window)) + extra + "}";
    first = false;
  }
  return out + "]";
}

ProbeWindowKind optionsKind(
    "dialog:options",
    [](const ProbeUiContext& context) -> QWidget* {
      if (!AppSettings) return nullptr;
      auto* dialog = new TfrmPKBaseDlgOptions;
      TKXPKOptionValues values = *AppSettings;
      const TKXMailClients* clients = context.Controller ? context.Controller->MailClients() : nullptr;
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
      bool trusted = false, inUse = true;
      if (!context.Argument.empty()) {
        TKXDataSet& table = dmAntiSpam->cdsRBL;
        TKXLockGuard guard(dmAntiSpam->RBLLock);
        const TKXRowId id = table.Lookup("RBLServer", TKXValue(context.Argument), TKXLocateOptions{true});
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
