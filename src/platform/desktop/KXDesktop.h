#pragma once
// Common switch of the desktop wrappers (message box, shell open, and later tray icons and
// sounds). Every visible effect of the engine goes through one of these wrappers, which
// records what it would show. In test mode nothing is shown or started: the wrappers only
// record, and answers come from a script, so engine tests can check what the user would
// have seen without a display.
//
// Test mode starts on when the environment variable LETTERBELL_TEST is "1" (the test
// runner sets it), off otherwise.

namespace kx::desktop {

void SetTestMode(bool on);
bool TestMode();

}  // namespace kx::desktop
