// Window kinds of `letterbell-probe ui` for the option dialogs: --window dialog:options,
// dialog:hashcash, dialog:rbl and dialog:rbl-details[:SERVER] (the details of that server,
// add mode without one). Each adds "widgets" as the account dialogs do: every named control
// with its kind, value, enabled and visible states and page; lists add their items,
// numbers their range.

#include "ProbeCommand.h"
#include "ProbeUi.h"
#include "ProbeWidgets.h"
#include "data/KXAppPath.h"
#include "data/KXPKAppSettings.h"
#include "data/KXPKDataAntiSpam.h"
#include "lib/KXPKMailClients.h"
#include "Objects/KXPKPostkeeper.h"
#include "ui/KXPKDlgHashCash.h"
#include "ui/KXPKDlgOptions.h"
#include "ui/KXPKDlgRBL.h"

namespace {

std::string DescribeWidgets(QWidget& window) { return DescribeDialogWidgets(window, true); }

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
