/*
 * Deletes temporary files in two ways: by a list of owned paths, and by scanning a folder for
 * names that fit a pattern. TKXOwnedFiles moves paths between lists so that the giving list ends
 * up empty and cannot delete them later. The scans share RemoveMatching, which takes the name test
 * as a parameter and restricts deletion to regular files. Failed deletions are not reported; the
 * scans merely leave them out of their count.
 */
#include "platform/KXTempFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

// Files already owned here are deleted before the new list is taken over. Without the self-check,
// assigning an object to itself would delete its own files.
TKXOwnedFiles& TKXOwnedFiles::operator=(TKXOwnedFiles&& other) noexcept {
  if (this != &other) {
    RemoveAll();
    paths_ = std::move(other.paths_);
    other.paths_.clear();
  }
  return *this;
}

void TKXOwnedFiles::Add(std::string path) {
  if (!path.empty()) paths_.push_back(std::move(path));
}

// Unlike move assignment, this keeps the files already owned and appends the others. The
// self-check prevents inserting a vector into itself and then clearing it.
void TKXOwnedFiles::Adopt(TKXOwnedFiles&& other) {
  if (this == &other) return;
  paths_.insert(paths_.end(), other.paths_.begin(), other.paths_.end());
  other.paths_.clear();
}

void TKXOwnedFiles::RemoveAll() noexcept {
  for (const std::string& path : paths_) ::unlink(path.c_str());
  // Clearing the list makes a second call harmless: it cannot delete a newer file that has since
  // taken one of the paths.
  paths_.clear();
}

namespace kx {
namespace {

constexpr std::size_t kTailLength = 6;  // mkstemp's "XXXXXX"

bool IsTailChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool IsTail(std::string_view text) {
  return text.size() == kTailLength && std::all_of(text.begin(), text.end(), IsTailChar);
}

std::string WithSlash(std::string folder) {
  // An empty folder would become "/", the root, which is why RemoveMatching returns before calling
  // this.
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

// Removes the regular files of `folder` whose names `take` accepts.
template <typename Take>
std::size_t RemoveMatching(const std::string& folder, Take take) {
  if (folder.empty()) return 0;
  const std::string base = WithSlash(folder);
  DIR* dir = ::opendir(base.c_str());
  if (!dir) return 0;
  // Names are gathered first and deleted after the folder is closed, so the listing does not
  // change while readdir walks it.
  std::vector<std::string> doomed;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == ".." || !take(name)) continue;
    // Plain files only: a folder or a link under such a name is not one of ours.
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    doomed.emplace_back(name);
  }
  ::closedir(dir);
  std::size_t removed = 0;
  for (const std::string& name : doomed)
    if (::unlink((base + name).c_str()) == 0) ++removed;
  return removed;
}

}  // namespace

// The length test comes first and keeps the substr calls in range. With prefix "KXT" and no
// suffix, "KXTa1B2c3" fits (3 + 6 + 0 = 9 characters), while "KXTa1B2c" is too short.
bool IsTempFileName(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (name.size() != prefix.size() + kTailLength + suffix.size()) return false;
  if (name.substr(0, prefix.size()) != prefix || name.substr(name.size() - suffix.size()) != suffix) return false;
  return IsTail(name.substr(prefix.size(), kTailLength));
}

std::size_t RemoveTempFiles(const std::string& folder, std::string_view prefix) {
  // With an empty prefix any name of six letters or digits, such as "readme", would match and be
  // deleted.
  if (prefix.empty()) return 0;
  return RemoveMatching(folder, [prefix](std::string_view name) { return IsTempFileName(name, prefix); });
}

std::size_t RemoveSaveTemporaries(const std::string& folder, const std::vector<std::string>& fileNames,
                                  std::string_view extension) {
  return RemoveMatching(folder, [&](std::string_view name) {
    // The name must be a target, a dot and six tail characters. In "mail.dat.Ab12Cd", 15
    // characters long, the dot is looked for at index 15 - 6 - 1 = 8, which leaves "mail.dat" as
    // the target.
    if (name.size() <= kTailLength + 1 || name[name.size() - kTailLength - 1] != '.') return false;
    if (!IsTail(name.substr(name.size() - kTailLength))) return false;
    const std::string_view target = name.substr(0, name.size() - kTailLength - 1);
    if (std::find(fileNames.begin(), fileNames.end(), target) != fileNames.end()) return true;
    // The target must be longer than the extension, so a bare ".dat" does not match extension
    // ".dat". An empty extension turns this rule off and leaves only the listed names.
    return !extension.empty() && target.size() > extension.size() &&
           target.substr(target.size() - extension.size()) == extension;
  });
}

}  // namespace kx
