// Window kinds of `letterbell-probe ui` for the address and domain list dialogs:
//   --window dialog:emaillist     the "Email List" dialog on its first page
//   --window dialog:domainlist    the "Domain List" dialog on its first page

#include "ProbeUi.h"
#include "ui/KXPKDlgDomainList.h"
#include "ui/KXPKDlgEmailList.h"

namespace {

ProbeWindowKind emailListKind("dialog:emaillist",
                              [](const ProbeUiContext&) -> QWidget* { return new TfrmPKDlgEmailList; });
ProbeWindowKind domainListKind("dialog:domainlist",
                               [](const ProbeUiContext&) -> QWidget* { return new TfrmPKDlgDomainList; });

}  // namespace
