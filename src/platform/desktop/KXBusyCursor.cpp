#include "platform/desktop/KXBusyCursor.h"

#include <QApplication>
#include <QThread>

TKXBusyCursor::TKXBusyCursor() {
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (!app || QThread::currentThread() != app->thread()) return;
  QGuiApplication::setOverrideCursor(Qt::WaitCursor);
  shown_ = true;
}

TKXBusyCursor::~TKXBusyCursor() {
  if (!shown_) return;
  QGuiApplication::restoreOverrideCursor();
}
