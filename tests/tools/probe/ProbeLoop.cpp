/*
 * Pumps Qt events on the calling thread until a condition or a deadline ends the wait.
 */
#include <QCoreApplication>
#include <QTimer>

#include "ProbeCommand.h"

bool ProbeLoopUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point end,
                    std::chrono::milliseconds tick) {
  QTimer timer;
  timer.start(tick);
  while (!done()) {
    // Checked after the condition, so success at the deadline still returns true.
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return true;
}
