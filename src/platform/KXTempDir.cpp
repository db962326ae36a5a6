/*
 * Picks the folder for temporary files, proves it private and creates files in it. TempFolder
 * chooses a candidate by precedence and passes it through EnsurePrivateFolder on every call, so a
 * change of override, environment or permissions takes effect at the next use. MakeTempFile builds
 * its names on that checked path. The override is the only state kept here, and it is guarded by a
 * mutex.
 */
#include "platform/KXTempDir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/KXException.h"

namespace kx {
namespace {

std::mutex& OverrideMutex() {
  static std::mutex mutex;
  return mutex;
}

// Callers hold OverrideMutex() while they use the returned reference, and copy the text out before
// letting go.
std::string& Override() {
  static std::string folder;
  return folder;
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// "/run/x//" becomes "/run/x", while "/" stays. The trimming matters to the lstat checks: with a
// trailing slash, lstat would follow a symbolic link instead of reporting it.
std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// $XDG_RUNTIME_DIR is usable when it is an absolute path to a real folder of ours that
// nobody else may enter.
bool RuntimeDirUsable(const std::string& dir) {
  if (dir.empty() || dir[0] != '/') return false;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  // The mask covers all group and other bits: mode 0700 leaves 0 and passes, mode 0750 leaves 050
  // and fails.
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0077) == 0;
}

std::string ChooseFolder() {
  {
    std::lock_guard<std::mutex> lock(OverrideMutex());
    if (!Override().empty()) return Override();
  }
  std::string env = Env("LETTERBELL_TEMP_DIR");
  if (!env.empty()) return env;
  std::string runtime = WithoutTrailingSlash(Env("XDG_RUNTIME_DIR"));
  if (RuntimeDirUsable(runtime)) return runtime + "/letterbell";
  std::string tmp = WithoutTrailingSlash(Env("TMPDIR"));
  if (tmp.empty() || tmp[0] != '/') tmp = "/tmp";
  return tmp + "/letterbell-" + std::to_string(::geteuid());
}

[[noreturn]] void Refuse(const std::string& folder, const std::string& why) {
  throw EOSError("Unsafe temporary folder \"" + folder + "\": " + why);
}

}  // namespace

void EnsurePrivateFolder(const std::string& folderIn) {
  std::string folder = WithoutTrailingSlash(folderIn);
  if (folder.empty()) throw EOSError("No temporary folder");
  // An existing entry is no error yet; it has to pass the same checks below as a new folder. Only
  // the last path level is created, so a missing parent raises EOSError.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    throw EOSError("Cannot create folder \"" + folder + "\": " + std::strerror(errno));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0)
    throw EOSError("Cannot read folder \"" + folder + "\": " + std::strerror(errno));
  if (S_ISLNK(st.st_mode)) Refuse(folder, "it is a symbolic link");
  if (!S_ISDIR(st.st_mode)) Refuse(folder, "it is not a folder");
  if (st.st_uid != ::geteuid()) Refuse(folder, "it belongs to another user");
  // The mask includes the setuid, setgid and sticky bits, so 02700 is refused too.
  if ((st.st_mode & 07777) != 0700) Refuse(folder, "its permissions are not 0700");
}

std::string TempFolder() {
  std::string folder = WithoutTrailingSlash(ChooseFolder());
  EnsurePrivateFolder(folder);
  return folder + "/";
}

std::string MakeTempFile(std::string_view prefix, std::string_view suffix) {
  if (prefix.find('/') != std::string_view::npos || suffix.find('/') != std::string_view::npos)
    throw EOSError("A temporary file name cannot hold a folder");
  std::string path = TempFolder();
  path.append(prefix);
  path.append("XXXXXX");
  path.append(suffix);
  // mkostemps overwrites the six X's inside `path` itself and needs the suffix length to find
  // them: for ".txt" it skips the last 4 characters.
  int fd = ::mkostemps(path.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) throw EOSError("Cannot create a temporary file in \"" + TempFolder() + "\": " + std::strerror(errno));
  ::close(fd);
  // The file stays on disk after the handle is closed, so removing it is up to the caller.
  return path;
}

void SetTempFolderOverride(const std::string& folder) {
  std::lock_guard<std::mutex> lock(OverrideMutex());
  Override() = folder;
}

}  // namespace kx
