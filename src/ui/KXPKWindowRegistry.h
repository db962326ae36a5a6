#pragma once
// Dialogs and task windows register their showers by name, once, in their own source file:
//
//   static TKXWindowRegistration registration("history", [] { TfrmPKUIHistory::ShowInstance(); });
//
// `KXInstallRegisteredWindows` puts one dispatcher on the controller's OnShowDialog and
// OnShowWindow hooks (names as the controller's Show... operations pass them: "accounts",
// "rbl", "history", ...); names nobody registered go to the OnShowWindow hook that was
// there before (the main window's "main", "spam", "friend"). The ui library is linked whole, so a registration in a file
// that nothing else references still runs.

#include <functional>
#include <string>
#include <vector>

class TKXPostkeeper;

using TKXWindowShower = std::function<void()>;

struct TKXWindowRegistration {
  TKXWindowRegistration(const char* name, TKXWindowShower show);
};

// Set-up a window unit needs on the controller beyond a shower (the message viewer installs
// the engine's viewer factory); run by KXInstallRegisteredWindows.
struct TKXControllerHookRegistration {
  explicit TKXControllerHookRegistration(std::function<void(TKXPostkeeper&)> install);
};

// Runs the shower registered under `name`; false when there is none.
bool KXShowRegisteredWindow(const std::string& name);
// The registered names, sorted (for tests and the probe).
std::vector<std::string> KXRegisteredWindows();
// Installs the dispatcher on the controller (program entry, probe, window tests).
void KXInstallRegisteredWindows(TKXPostkeeper& controller);
