#pragma once
// What the task windows over the records (History, Statistics, Log and Mail Log) share:
// their frame ("<name> - Tolvane Letterbell", centred on the screen), the "&File" and
// "&Help" menus with "&About", the one status bar panel, the look of their read-only
// grids, and the rule of one window per program.

#include <QPointer>

#include <initializer_list>

#include "ui/KXDataGrid.h"
#include "ui/KXForm.h"

class QAction;

namespace kx {

// Names the window, captions it "<title> - Tolvane Letterbell", gives it its size and
// centres it on the primary screen.
void SetUpRecordFrame(TKXTaskForm& window, const char* objectName, const char* title, int width, int height);
// The "&File" menu (`fileActions`, a separator when there are any, then "&Close"), the
// "&Help" menu with "&About" (the controller's About box), and the status bar's one
// panel. Answers the About action.
QAction* AddRecordMenus(TKXTaskForm& window, std::initializer_list<QAction*> fileActions = {});
// The status bar's one panel, "stbPanel0".
void AddStatusPanel(TKXTaskForm& window);
// Read only, no filter buttons, incremental search, cell hints, shared widths, no grid
// lines, no band headers, the odd rows tinted, and a footer.
TKXGridOptions ReadOnlyRecordOptions();

// Restores a minimised window and brings it to the front.
void BringForward(QWidget& window);
// The one window of its kind: made and shown when there is none, else brought forward.
template <class Window>
Window* ShowSingleWindow(QPointer<Window>& instance) {
  if (!instance) {
    auto* window = new Window;
    window->ShowPlaced();
    return window;
  }
  BringForward(*instance);
  return instance;
}

}  // namespace kx
