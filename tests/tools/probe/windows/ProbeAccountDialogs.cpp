// Window kinds of `letterbell-probe ui` for the account dialogs:
//   dialog:account         the account details dialog for a new account
//   dialog:account:NAME    the account details dialog on the account NAME
//   dialog:accounts        the account setup list
// Besides the common members they print "widgets": every named widget of the dialog with
// its kind (edit, check, radio, button, combo, number, label), text or value (a password
// edit shows one "*" per character), enabled, visible and the page (tab) that holds it.

#include <stdexcept>
#include <string>

#include "ProbeCommand.h"
#include "ProbeUi.h"
#include "ProbeWidgets.h"
#include "data/KXPKDataMail.h"
#include "ui/KXPKDlgAccount.h"
#include "ui/KXPKDlgAccountSetup.h"

namespace {

std::string DescribeWidgets(QWidget& window) { return DescribeDialogWidgets(window, false); }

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
