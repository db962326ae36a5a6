/*
 * Builds the common shell of a task window in two calls: SetUpRecordFrame gives it name, caption,
 * size and place, and AddRecordMenus then fills its menu bar and, through AddStatusPanel, its
 * status bar. No state is kept here between calls.
 */
#include "ui/KXPKRecordWindow.h"

#include <QAction>
#include <QGuiApplication>
#include <QLabel>
#include <QMenuBar>
#include <QScreen>
#include <QStatusBar>

#include "Objects/KXPKPostkeeper.h"
#include "data/KXPKDataFile.h"

namespace kx {

void SetUpRecordFrame(TKXTaskForm& window, const char* objectName, const char* title, int width, int height) {
  window.setObjectName(objectName);
  // Closing destroys the window, which empties the QPointer that ShowSingleWindow tests, so the
  // next call makes a new one.
  window.setAttribute(Qt::WA_DeleteOnClose);
  window.setWindowTitle(QString("%1 - %2").arg(title, kx::kAppTitle));
  window.resize(width, height);
  // Needs the size set above: an available area 1000 wide from 0 and a window 600 wide give 499 -
  // 299 = 200 as the left edge. Without a primary screen the window is not moved.
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    window.move(screen->availableGeometry().center() - window.rect().center());
}

QAction* AddRecordMenus(TKXTaskForm& window, std::initializer_list<QAction*> fileActions) {
  auto* about = new QAction("&About", &window);
  about->setObjectName("acAbout");
  // The window is the context object, so the connection ends with it. The controller is looked up
  // at the click, not now.
  QObject::connect(about, &QAction::triggered, &window, [] {
    if (gPostkeeper) gPostkeeper->ShowAbout();
  });
  QMenu* file = window.menuBar()->addMenu("&File");
  file->setObjectName("mnuFile");
  for (QAction* action : fileActions) file->addAction(action);
  if (fileActions.size() > 0) file->addSeparator();
  file->addAction(window.acClose);
  QMenu* help = window.menuBar()->addMenu("&Help");
  help->setObjectName("mnuHelp");
  help->addAction(about);
  AddStatusPanel(window);
  return about;
}

void AddStatusPanel(TKXTaskForm& window) {
  auto* panel = new QLabel(window.statusBar());
  panel->setObjectName("stbPanel0");
  window.statusBar()->addWidget(panel, 1);
}

TKXGridOptions ReadOnlyRecordOptions() {
  TKXGridOptions options;
  options.readOnly = true;
  options.autoFilter = false;
  options.incrementalSearch = true;
  options.cellHints = true;
  options.autoWidth = true;
  options.gridLines = false;
  options.groupByBox = false;
  options.bandHeaders = false;
  options.footer = true;
  options.oddRowColor = QColor(211, 219, 239);
  return options;
}

void BringForward(QWidget& window) {
  // Must come first, as show() alone leaves a minimised window minimised.
  if (window.isMinimized()) window.showNormal();
  window.show();
  window.raise();
  window.activateWindow();
}

}  // namespace kx
