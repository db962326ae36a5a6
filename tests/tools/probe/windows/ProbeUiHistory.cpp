// Window kinds of `letterbell-probe ui` for the record windows: --window history, maillog,
// statistics and log.
#include "ProbeUi.h"
#include "ui/KXPKBaseHistory.h"
#include "ui/KXPKBaseLog.h"
#include "ui/KXPKBaseMailLog.h"
#include "ui/KXPKBaseStat.h"

namespace {

ProbeWindowKind historyKind("history", [](const ProbeUiContext&) -> QWidget* { return new TfrmPKUIHistory; });
ProbeWindowKind mailLogKind("maillog", [](const ProbeUiContext&) -> QWidget* { return new TfrmPKUIMailLog; });
ProbeWindowKind statisticsKind("statistics", [](const ProbeUiContext&) -> QWidget* { return new TfrmPKUIStat; });
ProbeWindowKind logKind("log", [](const ProbeUiContext&) -> QWidget* { return new TfrmPKUILog; });

}  // namespace
