// The hourglass: Qt's override cursor, only on a window program's main thread.

#include <QApplication>
#include <QThread>

#include "platform/desktop/KXDesktop.h"

namespace {

bool SetBusyCursor(bool on) {
  if (!on) {
    QGuiApplication::restoreOverrideCursor();
    return false;
  }
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (!app || QThread::currentThread() != app->thread()) return false;
  QGuiApplication::setOverrideCursor(Qt::WaitCursor);
  return true;
}

[[maybe_unused]] const bool installed = [] {
  kx::desktop::TheSession().SetBusyCursor = &SetBusyCursor;
  return true;
}();

}  // namespace
