// Tolvane Letterbell: program entry.
//
// The application object comes first, then the controller, which builds the engine (and
// hands over to an instance that already runs, ending this one). Then the main window
// (shown, or hidden in the notification area when it starts minimised) and the event
// loop, which ends when the main window is gone. When the loop ends the controller is
// freed: it stops any run, ends the workers and the short-lived threads and writes every
// data file as the data modules close. An unreadable data file ends the program after its warning, with status 1.

#include <QApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QSessionManager>
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "Objects/KXPKPostkeeper.h"
#include "data/KXPKDataFile.h"
#include "platform/KXAppException.h"
#include "platform/KXAppState.h"
#include "platform/KXException.h"
#include "platform/KXMessages.h"
#include "platform/desktop/KXMessageBox.h"
#include "ui/KXPKBaseMail.h"
#include "ui/KXPKBaseSplash.h"
#include "ui/KXPKDlgAccount.h"
#include "ui/KXPKWindowRegistry.h"

namespace {

// The desktop ends a session (or a user ends the program from a terminal) with SIGTERM,
// SIGHUP or SIGINT: the handler only writes a byte, and the event loop treats it as the end
// of the desktop session.
int gSignalPipe[2] = {-1, -1};

void OnEndSignal(int) {
  const char byte = 1;
  ssize_t written = ::write(gSignalPipe[1], &byte, 1);
  (void)written;
}

void CatchEndSignals() {
  if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction action {};
  action.sa_handler = &OnEndSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGTERM, SIGHUP, SIGINT}) ::sigaction(signal, &action, nullptr);
}

// The end of the desktop session, as the controller window handles it: the workers stop,
// the tables are written and closed, and the event loop ends.
void EndSession(TKXPostkeeper& controller) {
  if (controller.SessionEnding) return;
  kx::SendMessage(controller.Handle(), WM_QUERYENDSESSION);
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(kx::kAppTitle);
  CatchEndSignals();
  QObject::connect(&app, &QCoreApplication::aboutToQuit, [] { kx::SetApplicationTerminating(true); });

  std::unique_ptr<TKXPostkeeper> controller;
  // An account without a password asks for it, also in the start-up check.
  KXInstallLogonPrompt();
  try {
    TKXPostkeeperSetup setup;
    setup.SingleInstanceName = TKXPostkeeper::kSingleInstanceName;
    controller = std::make_unique<TKXPostkeeper>(setup);
  } catch (const EKXProgramEnd& end) {
    // The warning naming the file has been shown; nothing was written.
    return end.ExitCode();
  } catch (const std::exception& error) {
    TKXMessageBox::Show(kx::kAppTitle, ExceptionLine(error), TKXMsgIcon::Error, mbOK);
    return 1;
  }

  // The main window. It may hide itself in the notification area, so the program ends
  // when the window goes, not when the last visible window closes.
  QApplication::setQuitOnLastWindowClosed(false);
  // The splash covers the main window's creation and closes itself once that window was seen.
  QPointer<TfrmPKUISplash> splash = new TfrmPKUISplash;
  splash->ShowAtOnce();
  QPointer<TfrmPKUIMail> window;
  try {
    window = new TfrmPKUIMail;
  } catch (const std::exception& error) {
    delete splash.data();
    TKXMessageBox::Show(kx::kAppTitle, ExceptionLine(error), TKXMsgIcon::Error, mbOK);
    controller.reset();
    kx::BeginMessageShutdown();
    return 1;
  }
  splash->SetMainWindow(window);
  QObject::connect(window.data(), &QObject::destroyed, &app, [] { QCoreApplication::quit(); });
  controller->OnShowWindow = [&window](const std::string& which) {
    if (!window || (which != "main" && which != "spam" && which != "friend")) return;
    window->RestoreFromTray();
    if (which != "main") window->SetActivePage(TfrmPKUIMail::pgMail);
  };
  controller->OnCloseMainWindow = [&window] { delete window.data(); };
  KXInstallRegisteredWindows(*controller);

  QSocketNotifier endSignals(gSignalPipe[0], QSocketNotifier::Read);
  endSignals.setEnabled(gSignalPipe[0] >= 0);
  QObject::connect(&endSignals, &QSocketNotifier::activated, [&controller] {
    char bytes[16];
    while (::read(gSignalPipe[0], bytes, sizeof bytes) > 0) {
    }
    EndSession(*controller);
  });
  QObject::connect(&app, &QGuiApplication::commitDataRequest, [&controller](QSessionManager&) { EndSession(*controller); });

  window->ShowAsCreated();

  int status = app.exec();
  delete splash.data();
  kx::SetApplicationTerminating(true);
  controller.reset();
  kx::BeginMessageShutdown();
  return status;
}
