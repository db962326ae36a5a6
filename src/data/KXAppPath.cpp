/*
 * Derives the program's folders from the path of the running executable and creates the data
 * folders during construction. The executable's folder is settled first, because the search for
 * the portable marker depends on it, and the sub-folders last, because they hang on the data
 * folder that was chosen.
 */
#include "data/KXAppPath.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/KXFileUtil.h"

TKXAppPath* AppPath = nullptr;

namespace {

std::string WithSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

// A HOME that is unset, empty or relative is passed over for the user's entry in the password
// database, and "/" is the last resort.
std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

// Creation failures are left to the file operations that come later: they name the file.
void CreateFolder(const std::string& folder) {
  try {
    kx::ForceDirectories(folder);
  } catch (const std::exception&) {
  }
}

}  // namespace

std::string TKXAppPath::UserDataHome() {
  // Only an absolute XDG_DATA_HOME counts; a relative one is to be ignored.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg == '/') return WithSlash(xdg);
  return WithSlash(HomeFolder()) + ".local/share/";
}

std::string TKXAppPath::RunningExeName() {
  std::vector<char> buffer(4096);
  // readlink adds no terminating zero, so the string is built from the returned length. On failure
  // the name is empty and the constructor falls back to "./" as the program folder.
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return {};
  return std::string(buffer.data(), static_cast<size_t>(n));
}

TKXAppPath::TKXAppPath() : TKXAppPath(RunningExeName()) {}

TKXAppPath::TKXAppPath(const std::string& exeName, const std::string& dataFolder) {
  ExeName = exeName;
  size_t slash = ExeName.rfind('/');
  AppFolder = slash == std::string::npos ? std::string("./") : ExeName.substr(0, slash + 1);
  HelpFolder = AppFolder + "Help/";
  UserGuideFile = HelpFolder + "Postkeeper_UserGuide.pdf";
  if (!dataFolder.empty())
    DataFolder = WithSlash(dataFolder);
  else if (kx::FileExists(AppFolder + "Portable.kxsw"))
    DataFolder = AppFolder + "Data/";
  else
    DataFolder = UserDataHome() + "Tolvane/Kalmora/Postkeeper/";
  GridFolder = DataFolder + "Grid/";
  ToolbarFolder = DataFolder + "Toolbar/";
  FormFolder = DataFolder + "Form/";

  CreateFolder(DataFolder);
  CreateFolder(GridFolder);
  CreateFolder(ToolbarFolder);
  CreateFolder(FormFolder);
}
