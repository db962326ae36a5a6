/*
 * Keeps two process-wide tables, showers by name and controller hooks, which the registration
 * objects fill during static initialisation. KXInstallRegisteredWindows later connects a
 * controller to both.
 */
#include "ui/KXPKWindowRegistry.h"

#include <map>

#include "Objects/KXPKPostkeeper.h"

namespace {

// A function-local table: registrations run during static initialisation, in any order.
std::map<std::string, TKXWindowShower>& Showers() {
  static std::map<std::string, TKXWindowShower> showers;
  return showers;
}

// The vector keeps registration order, which is not fixed across source files, so hooks must not
// depend on each other.
std::vector<std::function<void(TKXPostkeeper&)>>& Hooks() {
  static std::vector<std::function<void(TKXPostkeeper&)>> hooks;
  return hooks;
}

}  // namespace

TKXControllerHookRegistration::TKXControllerHookRegistration(std::function<void(TKXPostkeeper&)> install) {
  Hooks().push_back(std::move(install));
}

TKXWindowRegistration::TKXWindowRegistration(const char* name, TKXWindowShower show) {
  // A name registered twice keeps the later shower.
  Showers()[name] = std::move(show);
}

bool KXShowRegisteredWindow(const std::string& name) {
  auto found = Showers().find(name);
  // An empty function counts as not registered, since calling it would throw.
  if (found == Showers().end() || !found->second) return false;
  found->second();
  return true;
}

std::vector<std::string> KXRegisteredWindows() {
  std::vector<std::string> names;
  for (const auto& [name, show] : Showers()) names.push_back(name);
  return names;
}

void KXInstallRegisteredWindows(TKXPostkeeper& controller) {
  controller.OnShowDialog = [](const std::string& which) { KXShowRegisteredWindow(which); };
  // The earlier hook is copied into the lambda before the assignment replaces it.
  controller.OnShowWindow = [before = controller.OnShowWindow](const std::string& which) {
    if (!KXShowRegisteredWindow(which) && before) before(which);
  };
  for (const auto& install : Hooks()) install(controller);
}
