#pragma once
// Common switch of the desktop wrappers (message box, shell open, busy cursor, tray icons and
// sounds). Every visible effect of the engine goes through one of these wrappers, which
// records what it would show. In test mode nothing is shown or started: the wrappers only
// record, and answers come from a script, so engine tests can check what the user would
// have seen without a display.
//
// Test mode starts on when the environment variable LETTERBELL_TEST is "1" (the test
// runner sets it), off otherwise.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QIcon;
class TKXTrayIcon;
class TKXTrayScreen;
struct TKXShownMessageBox;
enum class TKXModalResult;

namespace kx::desktop {

void SetTestMode(bool on);
bool TestMode();

// The desktop session's half of the wrappers: what draws boxes and tray icons, sets the
// cursor, plays sounds, meets later starts of the program and asks the system whether the
// network is up. Programs with windows link the session layer
// (platform/desktop/session), whose files fill this in before main() runs. The engine's
// command-line tools do not link it, so they load no window or sound library at start; there
// every entry is empty and each wrapper acts as it does in a program without windows.
struct Session {
  // Shows the box and answers the button pressed (the default one without a window program).
  TKXModalResult (*ShowMessageBox)(const TKXShownMessageBox& box) = nullptr;
  // On: shows the hourglass and answers whether it did (only a window program's main thread
  // does). Off: puts the previous cursor back.
  bool (*SetBusyCursor)(bool on) = nullptr;
  // Hands a sound to the desktop's sound service without waiting: a file, or a theme sound.
  void (*PlaySound)(bool isFile, const std::string& name) = nullptr;
  // Whether the desktop shows a notification area, and the icon there that shows `icon`.
  bool (*TrayAvailable)() = nullptr;
  std::unique_ptr<TKXTrayScreen> (*NewTrayScreen)(TKXTrayIcon& icon) = nullptr;
  // The desktop theme's icon for a file's type; `icon` is left as it was when none is known.
  void (*FileIcon)(const std::string& fileName, QIcon& icon, bool small) = nullptr;
  // The first instance's local socket at `path`: `onActivate` runs on the calling thread for
  // every later start that asks for the window. Listening ends when the answer is let go.
  std::shared_ptr<void> (*ListenForStarts)(const std::string& path, std::function<void()> onActivate) = nullptr;
  // A later start asks the instance listening at `path` to come forward.
  void (*AskFirstInstance)(const std::string& path) = nullptr;
  // The system's word on the network: false when it has none; else `state` 0 online,
  // 1 offline, 2 not known.
  bool (*NetworkState)(std::uint8_t& state) = nullptr;
};
Session& TheSession();

}  // namespace kx::desktop
