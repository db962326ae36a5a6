/*
 * Turns the inherited registry calls into one-shot operations that report success as a bool. Each
 * public value or key method first sets up a KeyScope, then selects the root, opens the key and
 * works on it; an exception in that part becomes false. String reads, string writes and deletes
 * aimed at the log-on key branch off before the registry is touched and work on a desktop entry
 * file. All three get its path from AutostartFile, so they agree on which file stands for a value
 * name.
 */
#include "lib/KXLibRegEdit.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "lib/KXDesktopEntry.h"
#include "platform/KXFileUtil.h"
#include "platform/KXText.h"
#include "platform/desktop/KXBusyCursor.h"

namespace {

// Shows the hourglass for the call and closes the key on every way out.
class KeyScope {
 public:
  explicit KeyScope(TKXRegistry& registry) : registry_(registry) {}
  // This body runs before `busy_` is destroyed, so the busy cursor stays until the key is closed.
  ~KeyScope() { registry_.CloseKey(); }

 private:
  TKXBusyCursor busy_;
  TKXRegistry& registry_;
};

bool IsRunKey(KXRootKey root, std::string_view key) {
  if (root != HKEY_CURRENT_USER) return false;
  while (!key.empty() && key.front() == '\\') key.remove_prefix(1);
  while (!key.empty() && key.back() == '\\') key.remove_suffix(1);
  // The loops above stripped the leading backslash from `key`, so the constant must lose its own
  // or nothing would match.
  std::string_view run = TKXLibRegEdit::kRunKey.substr(1);
  return kx::SameTextAscii(key, run);
}

// The program a log-on entry starts; false when there is no such entry (or it is switched
// off, which the desktop writes as Hidden=true).
bool ReadAutostart(std::string_view name, std::string& value) {
  std::string file = TKXLibRegEdit::AutostartFile(name);
  if (file.empty() || !kx::FileExists(file)) return false;
  TKXDesktopEntry entry = TKXDesktopEntry::Load(file);
  if (!entry.HasGroup("Desktop Entry") || entry.Bool("Hidden")) return false;
  std::string command;
  // Arguments are joined by single spaces with no quoting put back: "/opt/a" and "-x" give "/opt/a
  // -x".
  for (const auto& arg : kx::SplitDesktopExec(entry.String("Exec"))) {
    if (!command.empty()) command += ' ';
    command += arg;
  }
  value = command;
  return true;
}

bool WriteAutostart(std::string_view name, std::string_view program) {
  std::string file = TKXLibRegEdit::AutostartFile(name);
  if (file.empty()) return false;
  // All of `program` becomes one argument, so spaces in a path do not split it. Command-line
  // quoting comes first and string escaping second, because a reader undoes them in the opposite
  // order.
  std::string text = "[Desktop Entry]\nType=Application\nName=" + kx::EscapeDesktopString(name) +
                     "\nExec=" + kx::EscapeDesktopString(kx::JoinDesktopExec({std::string(program)})) +
                     "\nTerminal=false\n";
  try {
    kx::ForceDirectories(TKXLibRegEdit::AutostartFolder());
    kx::WriteFileAtomic(file, text, 0600);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Also removes an entry switched off with Hidden=true, although ReadAutostart reports that one as
// absent.
bool DeleteAutostart(std::string_view name) {
  std::string file = TKXLibRegEdit::AutostartFile(name);
  return !file.empty() && kx::FileExists(file) && ::unlink(file.c_str()) == 0;
}

}  // namespace

std::string TKXLibRegEdit::AutostartFolder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string config;
  // Only an absolute path counts here and for HOME; otherwise the next source is tried, ending
  // with the password database.
  if (xdg && *xdg == '/') {
    config = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home && *home == '/')
      config = home;
    else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir)
      config = pw->pw_dir;
    config += "/.config";
  }
  // `config` is never empty here: it either starts with "/" or has just had "/.config" added. "/x"
  // and "/x/" both lead to "/x/autostart/".
  if (config.back() != '/') config += '/';
  return config + "autostart/";
}

// "Tolvane Letterbell" becomes "tolvane-letterbell.desktop": letters and digits only, so
// that no value name can reach outside the folder.
std::string TKXLibRegEdit::AutostartFile(std::string_view valueName) {
  // A run of other characters gives one dash, with none at either end: "My App (2)" becomes
  // "my-app-2". Names differing only in case or punctuation therefore share one file.
  std::string id;
  for (char c : valueName) {
    char lower = kx::LowerAscii(c);
    bool keep = (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9');
    if (keep)
      id += lower;
    else if (!id.empty() && id.back() != '-')
      id += '-';
  }
  while (!id.empty() && id.back() == '-') id.pop_back();
  // With no ASCII letter or digit in the name there is no file, and the autostart helpers above
  // answer false.
  if (id.empty()) return {};
  return AutostartFolder() + id + ".desktop";
}

bool TKXLibRegEdit::ReadRegBool(KXRootKey root, std::string_view key, std::string_view name, bool& value) {
  KeyScope scope(*this);
  try {
    SetRootKey(root);
    // Booleans are accepted only from integer values; the type is checked before reading, so a
    // mismatch leaves `value` alone.
    if (!OpenKeyReadOnly(key) || GetDataType(name) != TKXRegDataType::rdInteger) return false;
    value = ReadBool(name);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TKXLibRegEdit::ReadRegInteger(KXRootKey root, std::string_view key, std::string_view name,
                                   std::int32_t& value) {
  KeyScope scope(*this);
  try {
    SetRootKey(root);
    if (!OpenKeyReadOnly(key) || GetDataType(name) != TKXRegDataType::rdInteger) return false;
    value = ReadInteger(name);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TKXLibRegEdit::ReadRegString(KXRootKey root, std::string_view key, std::string_view name, std::string& value) {
  KeyScope scope(*this);
  if (IsRunKey(root, key)) return ReadAutostart(name, value);
  try {
    SetRootKey(root);
    if (!OpenKeyReadOnly(key)) return false;
    TKXRegDataType type = GetDataType(name);
    if (type != TKXRegDataType::rdString && type != TKXRegDataType::rdExpandString) return false;
    value = ReadString(name);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TKXLibRegEdit::GetRegKeyNames(KXRootKey root, std::string_view key, std::vector<std::string>& list) {
  KeyScope scope(*this);
  try {
    SetRootKey(root);
    if (!OpenKeyReadOnly(key)) return false;
    // Replaces what the caller had in `list`; a key without sub-keys gives an empty list and still
    // true.
    list = GetKeyNames();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TKXLibRegEdit::WriteRegInteger(KXRootKey root, std::string_view key, std::string_view name,
                                    std::int32_t value) {
  KeyScope scope(*this);
  try {
    SetRootKey(root);
    if (!OpenKey(key, true)) return false;
    WriteInteger(name, value);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TKXLibRegEdit::WriteRegString(KXRootKey root, std::string_view key, std::string_view name,
                                   std::string_view value) {
  KeyScope scope(*this);
  if (IsRunKey(root, key)) return WriteAutostart(name, value);
  try {
    SetRootKey(root);
    if (!OpenKey(key, true)) return false;
    WriteString(name, value);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TKXLibRegEdit::DeleteRegValue(KXRootKey root, std::string_view key, std::string_view name) {
  KeyScope scope(*this);
  if (IsRunKey(root, key)) return DeleteAutostart(name);
  try {
    SetRootKey(root);
    // Opened without creating, so a delete aimed at a missing key does not leave an empty one
    // behind.
    if (!OpenKey(key, false)) return false;
    return DeleteValue(name);
  } catch (const std::exception&) {
    return false;
  }
}
