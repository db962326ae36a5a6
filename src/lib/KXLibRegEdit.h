#pragma once
// Registry helper: one call reads or writes one value, opening and closing its key inside
// the call, and tells by its result whether it succeeded (it never raises). A value that
// is missing, or of another type, leaves the out value unchanged.
//
// The values live in the program's key-value store under their usual key paths. One key
// is special: the current user's "\Software\Microsoft\Windows\CurrentVersion\Run", whose
// text values start programs at log-on. Each of its values is an autostart entry of the
// desktop ($XDG_CONFIG_HOME/autostart, default ~/.config/autostart) named after the
// value, whose Exec line runs the value's program file.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/KXRegistry.h"

class TKXLibRegEdit : public TKXRegistry {
 public:
  TKXLibRegEdit() : TKXRegistry(HKEY_CURRENT_USER) {}

  bool ReadRegBool(KXRootKey root, std::string_view key, std::string_view name, bool& value);
  bool ReadRegInteger(KXRootKey root, std::string_view key, std::string_view name, std::int32_t& value);
  // An empty name reads the key's default value.
  bool ReadRegString(KXRootKey root, std::string_view key, std::string_view name, std::string& value);
  // Fills `list` with the names of the key's sub-keys; true when the key opened.
  bool GetRegKeyNames(KXRootKey root, std::string_view key, std::vector<std::string>& list);
  // Write opens create the key when it is missing.
  bool WriteRegInteger(KXRootKey root, std::string_view key, std::string_view name, std::int32_t value);
  bool WriteRegString(KXRootKey root, std::string_view key, std::string_view name, std::string_view value);
  // True when the key opened and the value existed and was deleted; the key is not created.
  bool DeleteRegValue(KXRootKey root, std::string_view key, std::string_view name);

  // The log-on key and the autostart entry file that stands for one of its values.
  static constexpr std::string_view kRunKey = "\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  static std::string AutostartFolder();
  static std::string AutostartFile(std::string_view valueName);
};
