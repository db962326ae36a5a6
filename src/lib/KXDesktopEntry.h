#pragma once
// Reading and writing the desktop's application entries (".desktop" files) and its
// "mimeapps.list" files: the installed mail programs come from them, and so does the
// entry that starts the program at log-on. These files are written by other programs and
// by hand, so the reader accepts anything without failing: unreadable lines are skipped.

#include <string>
#include <string_view>
#include <vector>

class TKXDesktopEntry {
 public:
  struct Key {
    std::string name;
    std::string raw;  // the value as written, escapes still in
  };
  struct Group {
    std::string name;
    std::vector<Key> keys;
  };

  TKXDesktopEntry() = default;
  static TKXDesktopEntry Parse(std::string_view text);
  // Reads the file; an unreadable or missing file gives an empty entry.
  static TKXDesktopEntry Load(const std::string& path);

  bool HasGroup(std::string_view group) const;
  bool HasKey(std::string_view key, std::string_view group = "Desktop Entry") const;
  // The value with the string escapes (\s \n \t \r \\) resolved; "" when missing.
  std::string String(std::string_view key, std::string_view group = "Desktop Entry") const;
  // A ";"-separated list (a "\;" stays in its item); items unescaped, empty ones dropped.
  std::vector<std::string> List(std::string_view key, std::string_view group = "Desktop Entry") const;
  // "true" (or "1", which old files use) is true; anything else false.
  bool Bool(std::string_view key, std::string_view group = "Desktop Entry") const;

  const std::vector<Group>& Groups() const { return groups_; }

 private:
  const Key* Find(std::string_view key, std::string_view group) const;
  std::vector<Group> groups_;
};

namespace kx {

// Resolves the string escapes of a desktop-entry value.
std::string UnescapeDesktopString(std::string_view raw);
// Writes a value so that UnescapeDesktopString gives it back (one line).
std::string EscapeDesktopString(std::string_view value);

// Splits an "Exec" value (string escapes already resolved) into the program and its
// arguments by the entry's quoting rules, with every field code ("%u", "%U", "%f", "%F",
// "%i", "%c", "%k" and the old ones) removed and "%%" turned into "%". An argument that
// was nothing but a field code disappears. Nothing here is ever given to a shell.
std::vector<std::string> SplitDesktopExec(std::string_view exec);

// The "Exec" text (before string escaping) that runs exactly `argv`: every argument in
// double quotes with its reserved characters escaped, "%" doubled.
std::string JoinDesktopExec(const std::vector<std::string>& argv);

}  // namespace kx
