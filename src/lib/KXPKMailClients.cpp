/*
 * Collects the installed programs that handle mailto links and starts the chosen one, or a custom
 * command line. The constructor does all the discovery: environment variables give the data and
 * config folders, the data folders give the desktop entries, and the mimeapps.list files add,
 * remove or pick a default among them. The result is a sorted list whose positions are shared by
 * entries_, Clients and DefaultIndex. Launch later uses the stored index or custom text, so the
 * setters must be called before it. The list is not refreshed after construction.
 */
#include "lib/KXPKMailClients.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "lib/KXDesktopEntry.h"
#include "platform/KXFileUtil.h"
#include "platform/KXText.h"

namespace fs = std::filesystem;

namespace {

// Serves twice: as a value looked for in an entry's MimeType list, and as the key looked up in the
// mimeapps.list sections.
constexpr const char* kMailtoType = "x-scheme-handler/mailto";

// HOME counts only when it is an absolute path; otherwise the account database is asked, and the
// root folder is the last resort, so the result is not empty for the callers that append to it.
std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

// An XDG base folder list: the user's folder first, then the system's.
std::vector<std::string> BaseFolders(const char* homeVariable, const std::string& homeDefault,
                                     const char* dirsVariable, const char* dirsDefault) {
  std::vector<std::string> folders;
  const char* home = std::getenv(homeVariable);
  folders.push_back(home && *home == '/' ? std::string(home) : homeDefault);
  const char* dirs = std::getenv(dirsVariable);
  std::string list = dirs && *dirs ? dirs : dirsDefault;
  size_t start = 0;
  // The "<=" lets the last item through: it has no colon, so end becomes list.size() and start
  // then moves one past it, which ends the loop. "/usr/local/share/:/usr/share/" is cut at 17,
  // then at 29, and stops with start at 30.
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string folder = list.substr(start, end - start);
    if (!folder.empty() && folder.front() == '/') folders.push_back(folder);  // relative ones do not count
    start = end + 1;
  }
  // Callers append names directly, so each folder must end in a slash. back() is valid here
  // because the listed folders start with "/" and the default for the user's folder is a non-empty
  // path.
  for (auto& folder : folders)
    if (folder.back() != '/') folder += '/';
  return folders;
}

// Desktop file ids and their files; an id found in an earlier folder hides later ones.
// A file in a sub-folder has the sub-folder in its id: "kde/mailer.desktop" is "kde-mailer.desktop".
std::map<std::string, std::string> InstalledEntries(const std::vector<std::string>& dataFolders) {
  std::map<std::string, std::string> found;
  for (const auto& data : dataFolders) {
    fs::path root = data + "applications";
    std::error_code error;
    if (!fs::is_directory(root, error)) continue;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error), end;
    for (; !error && it != end; it.increment(error)) {
      // Entries directly in the applications folder have depth 0, so files up to eight sub-folders
      // down are taken. Anything deeper is skipped and not descended into, which bounds the walk.
      if (it.depth() > 8) {
        it.disable_recursion_pending();
        continue;
      }
      const fs::path& path = it->path();
      if (path.extension() != ".desktop" || !it->is_regular_file(error)) continue;
      std::string id = fs::relative(path, root, error).string();
      std::replace(id.begin(), id.end(), '/', '-');
      // emplace keeps an existing key, which is what gives the earlier folder precedence;
      // assigning with [] would turn that order round.
      found.emplace(id, path.string());
    }
  }
  return found;
}

// The mimeapps.list files, most important first.
std::vector<std::string> MimeAppsFiles(const std::vector<std::string>& configFolders,
                                       const std::vector<std::string>& dataFolders) {
  std::vector<std::string> desktops;
  if (const char* current = std::getenv("XDG_CURRENT_DESKTOP")) {
    std::string list = current;
    size_t start = 0;
    while (start <= list.size()) {
      size_t end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      std::string name = kx::LowerAscii(list.substr(start, end - start));
      // The name becomes part of a file name, so one holding a slash is left out, as it would
      // point into another folder.
      if (!name.empty() && name.find('/') == std::string::npos) desktops.push_back(name);
      start = end + 1;
    }
  }
  std::vector<std::string> files;
  // Within one folder the desktop-specific files come before the general one. With
  // XDG_CURRENT_DESKTOP set to "ubuntu:GNOME" the order is ubuntu-mimeapps.list,
  // gnome-mimeapps.list, mimeapps.list.
  auto add = [&](const std::string& folder) {
    for (const auto& desktop : desktops) files.push_back(folder + desktop + "-mimeapps.list");
    files.push_back(folder + "mimeapps.list");
  };
  for (const auto& config : configFolders) add(config);
  for (const auto& data : dataFolders) add(data + "applications/");
  return files;
}

bool ContainsNoCase(const std::vector<std::string>& list, const std::string& item) {
  std::string wanted = kx::LowerAscii(item);
  return std::any_of(list.begin(), list.end(), [&](const std::string& s) { return kx::LowerAscii(s) == wanted; });
}

// Joins the arguments into one displayable line. Arguments that are empty or hold blanks, quotes
// or backslashes are put in double quotes, with a backslash before inner double quotes and
// backslashes: the two arguments "/opt/my mail/run" and "--new" keep the quotes on the first only.
std::string CommandText(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& arg : argv) {
    if (!text.empty()) text += ' ';
    if (arg.empty() || arg.find_first_of(" \t\"'\\") != std::string::npos) {
      text += '"';
      for (char c : arg) {
        if (c == '"' || c == '\\') text += '\\';
        text += c;
      }
      text += '"';
    } else {
      text += arg;
    }
  }
  return text;
}

}  // namespace

TKXMailClients::TKXMailClients() {
  const std::string home = HomeFolder();
  const auto dataFolders = BaseFolders("XDG_DATA_HOME", home + "/.local/share", "XDG_DATA_DIRS",
                                       "/usr/local/share/:/usr/share/");
  const auto configFolders = BaseFolders("XDG_CONFIG_HOME", home + "/.config", "XDG_CONFIG_DIRS", "/etc/xdg");
  const auto installed = InstalledEntries(dataFolders);
  const auto mimeApps = MimeAppsFiles(configFolders, dataFolders);

  // Programs that say they handle mailto, those the user added for it, less those the
  // user took away from it.
  // Ids named in the lists are matched without regard to case.
  std::map<std::string, std::string> byLowerId;
  // When two installed ids differ only in case, the one that sorts first in the map answers for
  // both.
  for (const auto& [id, file] : installed) byLowerId.emplace(kx::LowerAscii(id), id);
  auto installedId = [&](const std::string& name) {
    auto it = byLowerId.find(kx::LowerAscii(name));
    return it == byLowerId.end() ? std::string() : it->second;
  };
  std::set<std::string> ids;
  // Removals are gathered from all the lists before they are applied, so one in any file outweighs
  // an addition in any other, whatever the file order.
  std::set<std::string> removed;
  std::string defaultId;
  for (const auto& [id, file] : installed) {
    TKXDesktopEntry entry = TKXDesktopEntry::Load(file);
    if (ContainsNoCase(entry.List("MimeType"), kMailtoType)) ids.insert(id);
  }
  for (const auto& file : mimeApps) {
    TKXDesktopEntry list = TKXDesktopEntry::Load(file);
    for (const auto& name : list.List(kMailtoType, "Added Associations"))
      if (std::string id = installedId(name); !id.empty()) ids.insert(id);
    for (const auto& name : list.List(kMailtoType, "Removed Associations"))
      if (std::string id = installedId(name); !id.empty()) removed.insert(id);
    for (const auto& name : list.List(kMailtoType, "Default Applications")) {
      std::string id = installedId(name);
      if (id.empty()) continue;
      ids.insert(id);
      // The files come most important first, so the first default that is installed wins. Names
      // that are not installed were skipped above and do not block a later choice.
      if (defaultId.empty()) defaultId = id;
    }
  }

  for (const auto& id : ids) {
    // The default program stays even when a list removes it. Other defaults named in less
    // important files get no such exception.
    if (removed.count(id) && id != defaultId) continue;
    // at() finds the id because ids only receives keys of installed.
    TKXDesktopEntry entry = TKXDesktopEntry::Load(installed.at(id));
    // A hidden entry counts as deleted; one whose name is blank is not offered, one with
    // no name at all is offered under its id.
    if (entry.String("Type") != "Application" || entry.Bool("Hidden")) continue;
    TKXMailClient client;
    client.Id = id;
    if (entry.HasKey("Name")) {
      client.Name = entry.String("Name");
      if (client.Name.find_first_not_of(" \t") == std::string::npos) continue;
    } else {
      client.Name = id;
    }
    client.Command = kx::SplitDesktopExec(entry.String("Exec"));
    entries_.push_back(std::move(client));
  }
  // The set is ordered with regard to case, so a second sort is needed for a case-blind order;
  // being stable, it keeps ids that differ only in case in a fixed order.
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const TKXMailClient& a, const TKXMailClient& b) { return kx::LowerAscii(a.Id) < kx::LowerAscii(b.Id); });

  for (size_t i = 0; i < entries_.size(); ++i) {
    const auto& client = entries_[i];
    Clients.push_back(client.Command.empty() ? client.Name : client.Name + "=" + CommandText(client.Command));
    // Set only after sorting, since positions change there. If the default entry was dropped above
    // as hidden, nameless or not an application, DefaultIndex stays -1.
    if (client.Id == defaultId) DefaultIndex = static_cast<int>(i);
  }
}

// A stored index is returned without a check against the list; Launch ignores one that is out of
// range. With -1 stored, a default at 2 gives 2, while a default at 0 or no default gives 0, as
// long as there are entries.
int TKXMailClients::InitialClientIndex(int generalMailClientIndex) const {
  if (generalMailClientIndex >= 0) return generalMailClientIndex;
  if (DefaultIndex > 0) return DefaultIndex;
  return entries_.empty() ? -1 : 0;
}

void TKXMailClients::Launch() {
  if (useSystemClient_) {
    if (clientIndex_ < 0 || clientIndex_ >= static_cast<int>(entries_.size())) return;
    const auto& command = entries_[static_cast<size_t>(clientIndex_)].Command;
    if (!command.empty()) kx::LaunchProgram(command);
    return;
  }
  // A program path picked in the options dialog may hold blanks and no quotes: when the
  // whole text names a program file, it is that program.
  std::string line = customApp_;
  // The slash is required so that a bare program name is handled as a command line even when a
  // file of that name lies in the current folder.
  TKXLaunchResult result = kx::FileExists(line) && line.find('/') != std::string::npos
                               ? kx::LaunchProgram({line})
                               : kx::LaunchCommandLine(line);
  std::string error = LaunchErrorText(result);
  // A successful start yields an empty text, so OnError is called only for the failures named in
  // LaunchErrorText, and only when a handler is set.
  if (!error.empty() && OnError) OnError(error);
}

std::string TKXMailClients::LaunchErrorText(TKXLaunchResult result) {
  switch (result) {
    case TKXLaunchResult::lrOutOfMemory: return "The system is out of memory or resources.";
    case TKXLaunchResult::lrFileNotFound: return "The specified file was not found.";
    case TKXLaunchResult::lrPathNotFound: return "The specified path was not found.";
    case TKXLaunchResult::lrNotExecutable: return "The .EXE file is invalid (non-Win32 .EXE or error in .EXE image).";
    default: return {};
  }
}
