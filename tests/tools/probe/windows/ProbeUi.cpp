// letterbell-probe ui --data DIR [--dns ADDRESS] [--assume-online] [--check] [--timeout SECONDS]
//                     [--window main|history|maillog|statistics|log|viewer:MAILID|dialog:options|
//                               dialog:hashcash|dialog:rbl|dialog:rbl-details[:SERVER]] [--shot OUT.png]
//
// Builds a real window offscreen on the data folder DIR (the main window unless --window
// names another kind, "KIND:ARGUMENT" for a kind that takes one; the kind may hold colons) and prints one JSON object:
//   {"window":KIND,"title":...,
//    "actions":[{"name":...,"text":...,"shortcut":...,"enabled":B,"checked":B,"visible":B}],
//    "grids":[{"name":...,"columns":[{"field":...,"caption":...,"visible":B,"width":N}],
//              "rows":[[{"text":...,"foreground":"#rrggbb","background":"#rrggbb","bold":B}]]}],
//    "status":[{"text":...,"width":N}],"page":...}
// Columns are in view order; each row lists the cells of the shown columns in that order.
// A colour the grid leaves to the style is null.
//
// --check runs a check of every managed account first, as F5 in the main window does (or
// lets the start-up check that showing the window began run), and waits for its end; for
// another kind than main the check runs in a main window built for it. --shot writes a PNG
// of the window as the program itself draws it (shown normal at 1280 by 660). --dns and
// --assume-online as for `check`.
//
// --window viewer:MAILID opens the message of that mail-list row as View Mail does, waits
// for its fetch and adds "text" (what the message view shows), "html" (whether as HTML),
// "attachments" (the attachment lines), "refusedLoads" and "refusedLinks" (every resource
// the view did not load and every link it did not follow).

#include <QAbstractItemModel>
#include <QAction>
#include <QApplication>
#include <QEventLoop>
#include <QFont>
#include <QLabel>
#include <QMainWindow>
#include <QPixmap>
#include <QStatusBar>
#include <QTabWidget>
#include <QTreeView>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Objects/KXPKAntiSpam.h"
#include "Objects/KXPKPostkeeper.h"
#include "ProbeCommand.h"
#include "ProbeUi.h"
#include "data/KXAppPath.h"
#include "data/KXPKDataMail.h"
#include "lib/KXLibInternet.h"
#include "platform/KXException.h"
#include "platform/KXMessages.h"
#include "platform/desktop/KXDesktop.h"
#include "ui/KXDataGrid.h"
#include "ui/KXPKBaseMail.h"

namespace {

struct Kind {
  ProbeWindowKind::Builder build;
  ProbeWindowKind::Describer describe;
};

std::map<std::string, Kind>& Kinds() {
  static std::map<std::string, Kind> kinds;
  return kinds;
}

// The registered kind that `kind` names: the whole text, or the longest part before a ":"
// that is registered (the rest is the argument); the part before the first ":" otherwise.
std::string KindBase(const std::string& kind) {
  if (Kinds().count(kind)) return kind;
  for (size_t colon = kind.rfind(':'); colon != std::string::npos && colon > 0; colon = kind.rfind(':', colon - 1))
    if (Kinds().count(kind.substr(0, colon))) return kind.substr(0, colon);
  return kind.substr(0, kind.find(':'));
}

const char kUiUsage[] =
    "--data DIR [--dns ADDRESS] [--assume-online] [--check] [--timeout SECONDS] [--window KIND[:ARG]] [--shot OUT.png]   "
    "build a window offscreen and print it";

std::string J(const QString& text) { return JsonString(text.toStdString()); }
const char* B(bool value) { return value ? "true" : "false"; }

std::string ColorText(const QVariant& value) {
  if (!value.isValid()) return "null";
  QColor color;
  if (value.canConvert<QBrush>() && value.typeId() == QMetaType::QBrush)
    color = value.value<QBrush>().color();
  else
    color = value.value<QColor>();
  if (!color.isValid()) return "null";
  return JsonString(color.name().toStdString());
}

// Data rows of a view model in display order (group rows are walked into, never listed).
void CollectRows(const QAbstractItemModel* model, const QModelIndex& parent, std::vector<QModelIndex>& rows) {
  for (int r = 0; r < model->rowCount(parent); ++r) {
    const QModelIndex index = model->index(r, 0, parent);
    if (model->rowCount(index) > 0 || model->hasChildren(index))
      CollectRows(model, index, rows);
    else
      rows.push_back(index);
  }
}

std::string DescribeGrid(TKXDataGrid& grid) {
  std::string out = "{\"name\":" + J(grid.objectName()) + ",\"columns\":[";
  const std::vector<int> order = grid.ColumnOrder();
  std::vector<int> shown;
  bool first = true;
  for (int column : order) {
    const bool visible = grid.ColumnVisible(column);
    if (visible) shown.push_back(column);
    out += std::string(first ? "" : ",") + "{\"field\":" + JsonString(grid.Column(column).field) +
           ",\"caption\":" + J(grid.ColumnCaption(column)) + ",\"visible\":" + B(visible) +
           ",\"width\":" + std::to_string(grid.ColumnWidth(column)) + "}";
    first = false;
  }
  out += "],\"rows\":[";
  const QAbstractItemModel* model = grid.View()->model();
  std::vector<QModelIndex> rows;
  if (model) CollectRows(model, QModelIndex(), rows);
  for (size_t r = 0; r < rows.size(); ++r) {
    out += r ? ",[" : "[";
    for (size_t c = 0; c < shown.size(); ++c) {
      const QModelIndex cell = model->index(rows[r].row(), shown[c], rows[r].parent());
      QString text = model->data(cell, Qt::DisplayRole).toString();
      const QVariant check = model->data(cell, Qt::CheckStateRole);
      if (check.isValid() && text.isEmpty()) text = check.toInt() == Qt::Checked ? "[x]" : "[ ]";
      const QFont font = model->data(cell, Qt::FontRole).value<QFont>();
      out += std::string(c ? "," : "") + "{\"text\":" + J(text) +
             ",\"foreground\":" + ColorText(model->data(cell, Qt::ForegroundRole)) +
             ",\"background\":" + ColorText(model->data(cell, Qt::BackgroundRole)) +
             ",\"bold\":" + B(model->data(cell, Qt::FontRole).isValid() && font.bold()) + "}";
    }
    out += "]";
  }
  return out + "]}";
}

std::string Describe(const std::string& kind, QWidget& window) {
  std::string out = "{\"window\":" + JsonString(kind) + ",\"title\":" + J(window.windowTitle()) + ",\"actions\":[";
  bool first = true;
  for (QAction* action : window.findChildren<QAction*>()) {
    if (!action->objectName().startsWith("ac")) continue;
    out += std::string(first ? "" : ",") + "{\"name\":" + J(action->objectName()) + ",\"text\":" + J(action->text()) +
           ",\"shortcut\":" + J(action->shortcut().toString()) + ",\"enabled\":" + B(action->isEnabled()) +
           ",\"checked\":" + B(action->isChecked()) + ",\"visible\":" + B(action->isVisible()) + "}";
    first = false;
  }
  out += "],\"grids\":[";
  first = true;
  for (TKXDataGrid* grid : window.findChildren<TKXDataGrid*>()) {
    out += std::string(first ? "" : ",") + DescribeGrid(*grid);
    first = false;
  }
  out += "],\"status\":[";
  if (auto* main = qobject_cast<QMainWindow*>(&window)) {
    first = true;
    for (QLabel* panel : main->statusBar()->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly)) {
      out += std::string(first ? "" : ",") + "{\"text\":" + J(panel->text()) +
             ",\"width\":" + std::to_string(panel->width() > 0 && panel->isVisible() ? panel->width()
                                                                                       : panel->minimumWidth()) +
             "}";
      first = false;
    }
  }
  out += "],\"page\":";
  const auto pages = window.findChildren<QTabWidget*>();
  out += pages.isEmpty() ? "null" : J(pages.front()->tabText(pages.front()->currentIndex()));
  const auto& describe = Kinds()[KindBase(kind)].describe;
  if (describe) out += describe(window);
  return out + "}";
}

bool RunUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point end) {
  return ProbeLoopUntil(done, end, std::chrono::milliseconds(50));
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "letterbell-probe ui: %s\nusage: letterbell-probe ui %s\n", message.c_str(), kUiUsage);
  return 1;
}

int RunUi(const std::vector<std::string>& args) {
  std::string data, dns, kind = "main", shot;
  bool check = false, assumeOnline = false;
  int timeoutSeconds = 600;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "--data" && hasValue) data = args[++i];
    else if (a == "--dns" && hasValue) dns = args[++i];
    else if (a == "--window" && hasValue) kind = args[++i];
    else if (a == "--shot" && hasValue) shot = args[++i];
    else if (a == "--timeout" && hasValue) timeoutSeconds = std::max(1, std::atoi(args[++i].c_str()));
    else if (a == "--check") check = true;
    else if (a == "--assume-online") assumeOnline = true;
    else return Fail("unknown argument " + a);
  }
  if (data.empty()) return Fail("--data is required");
  // The longest registered kind that the name begins with ("dialog:account:Work" is the
  // kind "dialog:account" with the argument "Work").
  std::string base = kind, argument;
  for (size_t colon = kind.rfind(':'); Kinds().count(base) == 0 && colon != std::string::npos && colon > 0;
       colon = kind.rfind(':', colon - 1)) {
    base = kind.substr(0, colon);
    argument = kind.substr(colon + 1);
  }
  if (Kinds().count(base) == 0) return Fail("no window kind " + kind);

  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  int argc = 1;
  char name[] = "letterbell-probe";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  // A probe shows no box, plays nothing and starts nothing.
  kx::desktop::SetTestMode(true);
  if (!dns.empty()) TKXAntiSpam::SetDNSServer(dns);
  if (assumeOnline) TKXLibInternet::SetStateSource([] { return std::uint8_t{0}; });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);

  TKXAppPath paths(TKXAppPath::RunningExeName(), data);
  AppPath = &paths;
  int status = 0;
  try {
    TKXPostkeeperSetup setup;
    setup.DataFolder = paths.DataFolder;
    TKXPostkeeper pk(setup);
    const ProbeUiContext context{&pk, paths.DataFolder, argument};
    auto showForShot = [&shot](QWidget* shown) {
      if (shot.empty() || !shown) return;
      shown->setWindowState(Qt::WindowNoState);
      shown->resize(1280, 660);
      shown->show();
    };
    QPointer<QWidget> window;
    QPointer<QWidget> checker;
    if (base == "main" || !check) {
      window = Kinds()[base].build(context);
      if (!window) throw Exception("the window could not be built");
      showForShot(window);
    }
    if (check) {
      checker = window ? window.data() : Kinds()["main"].build(context);
      auto* main = qobject_cast<TfrmPKBaseMail*>(checker.data());
      if (!main) throw Exception("--check needs the main window");
      QCoreApplication::processEvents();
      main->UpdateActions();
      // The start-up check (when the settings ask for one) may be running already.
      if (pk.AccountsDone) {
        QAction* action = main->Action("acCheckMail");
        if (!action->isEnabled()) throw Exception("Check Mail is disabled (no account?)");
        action->trigger();
      }
      const bool ended = RunUntil(
          [&pk] {
            return pk.AccountsDone && !pk.CheckPhase && (pk.Stopped || dmMail->Verified >= dmMail->Received) &&
                   !dmMail->CheckingShown;
          },
          end);
      if (!ended) {
        pk.StopAll();
        throw Exception("the check did not end in time");
      }
      RunUntil([] { return kx::PendingMessageCount() == 0; }, std::chrono::steady_clock::now() + std::chrono::seconds(2));
      main->UpdateActions();
      if (!window) {
        window = Kinds()[base].build(context);
        if (!window) throw Exception("the window could not be built");
        showForShot(window);
      }
    }
    // Let held repaints and the last status texts come through.
    RunUntil([] { return false; }, std::chrono::steady_clock::now() + std::chrono::milliseconds(400));
    if (!shot.empty() && !window->grab().save(QString::fromStdString(shot), "PNG"))
      throw Exception("cannot write " + shot);
    std::printf("%s\n", Describe(kind, *window).c_str());
    std::fflush(stdout);
    delete window.data();
    if (checker != window) delete checker.data();
    QCoreApplication::processEvents();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "letterbell-probe ui: %s\n", ExceptionLine(e).c_str());
    status = 1;
  }
  AppPath = nullptr;
  return status;
}

ProbeCommand uiCommand("ui", kUiUsage, &RunUi);

ProbeWindowKind mainKind("main", [](const ProbeUiContext&) -> QWidget* { return new TfrmPKUIMail; });

}  // namespace

ProbeWindowKind::ProbeWindowKind(const char* name, Builder build, Describer describe) {
  Kinds()[name] = Kind{std::move(build), std::move(describe)};
}

bool ProbeRunUntil(const std::function<bool()>& done, std::chrono::seconds timeout) {
  return RunUntil(done, std::chrono::steady_clock::now() + timeout);
}
