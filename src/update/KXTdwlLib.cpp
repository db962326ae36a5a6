/*
 * Splits delimited text, creates and removes folders and files, and decides which names and
 * addresses from the server may be used. SplitTokens is the common base: lists, folder paths and
 * web addresses are all cut up by it, so empty pieces vanish in each. The name and address checks
 * work on text alone and touch no file, so an update run calls them before it fetches or writes
 * anything under such a name. The helper classes hold no data of their own.
 */
#include "update/KXTdwlLib.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/KXFileUtil.h"
#include "platform/KXTempDir.h"
#include "protocols/MlUtils.h"

void TKXStringAttr::SplitTokens(std::string_view text, std::string_view delimiters,
                                std::vector<std::string>& list) const {
  // Each turn skips delimiters, then takes the run up to the next one. For "|b|a|" it takes "b" at
  // 1 and "a" at 3; from 4 only a delimiter is left, and the loop ends.
  size_t start = 0;
  while (start < text.size()) {
    start = text.find_first_not_of(delimiters, start);
    if (start == std::string_view::npos) break;
    size_t end = text.find_first_of(delimiters, start);
    if (end == std::string_view::npos) end = text.size();
    list.emplace_back(text.substr(start, end - start));
    start = end;
  }
}

TKXStringAttr& TKXStringManager::StringAttr() {
  static TKXStringAttr instance;
  return instance;
}

bool TKXFileAttr::DeleteFolderTree(std::string path) const {
  try {
    // A path of just "/" becomes empty here and is refused. A folder that does not exist is no
    // error for remove_all and gives true.
    if (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
    if (path.empty()) return false;
    std::error_code ec;
    // remove_all removes a symbolic link itself, never what it points at.
    std::filesystem::remove_all(path, ec);
    return !ec;
  } catch (...) {
    return false;
  }
}

void TKXFileAttr::DeleteFileForced(const std::string& path) const {
  // On this system a file's own permission bits do not stop its removal (the folder's do),
  // so there is nothing to clear first; a folder is never removed here.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;
  ::unlink(path.c_str());
}

std::string TKXFileAttr::GetTempFolder() const { return kx::TempFolder(); }

bool TKXFileAttr::ForceFolderPath(const std::string& path) const {
  if (path.empty() || path[0] != '/') return false;
  std::string root = "/";
  std::vector<std::string> pieces;
  TKXStringManager::StringAttr().SplitTokens(path, "/\\", pieces);
  for (const auto& piece : pieces) {
    if (ml::Trim(piece).empty()) continue;
    std::string folder = root + piece;
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
      // EEXIST is accepted because someone else may create the folder between stat and mkdir; the
      // check at the end still demands a real folder.
      if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    } else if (!S_ISDIR(st.st_mode)) {
      return false;
    }
    root = folder + "/";
  }
  return kx::DirectoryExists(root);
}

void TKXFileAttr::TouchFile(const std::string& path) const { ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0); }

namespace kx::update {

bool IsSafePageName(std::string_view name) {
  if (name.empty() || name.size() > 100) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  // The first character rule also keeps out hidden files such as ".profile".
  if (!alnum(name[0])) return false;
  for (char c : name)
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  if (name.find("..") != std::string_view::npos) return false;
  // A page with one of these names would collide with the description, the temporary download or a
  // folder of the work folder.
  for (std::string_view reserved : {"update.ini", "new.ini", "kxembedded", "kxdefault"})
    if (ml::SameText(name, reserved)) return false;
  return true;
}

std::string FindFileNoCase(const std::string& folder, std::string_view name) {
  // A string_view may hold a zero character, at which the system calls would stop and so look up a
  // shorter name.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return {};
  auto regularFile = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  std::string exact = folder + std::string(name);
  if (regularFile(exact)) return exact;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return {};
  std::string found;
  // When several entries differ only in letter case, the first one readdir returns wins.
  while (dirent* entry = ::readdir(dir)) {
    if (ml::SameText(entry->d_name, name) && regularFile(folder + entry->d_name)) {
      found = folder + entry->d_name;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

namespace {

std::string JoinPieces(const std::vector<std::string>& pieces, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += pieces[i] + "/";
  return text;
}

bool PlainPathPiece(const std::string& piece) {
  if (piece.empty() || piece == "." || piece == "..") return false;
  // Characters such as "%", "?", "#", "@" and ":" are refused, so a piece cannot bring in an
  // escape, a query or a port.
  for (char c : piece) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-' || c == '~';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool CheckDescriptionAddress(std::string_view address, std::string_view host, std::string& fetch, std::string& base) {
  std::string_view rest = ml::Trim(address);
  if (rest.size() >= 8 && ml::SameText(rest.substr(0, 8), "https://"))
    rest.remove_prefix(8);
  else if (rest.find("://") != std::string_view::npos)
    return false;  // another scheme
  std::vector<std::string> pieces;
  TKXStringManager::StringAttr().SplitTokens(rest, "/\\", pieces);
  if (host.empty() || pieces.size() < 3 || !ml::SameText(pieces[0], host)) return false;
  for (size_t i = 1; i < pieces.size(); ++i)
    if (!PlainPathPiece(pieces[i])) return false;
  fetch = "https://" + JoinPieces(pieces, pieces.size());
  // JoinPieces ends every piece with "/", which the file name must not have.
  fetch.pop_back();
  base = "https://" + JoinPieces(pieces, pieces.size() - 2);
  return true;
}

}  // namespace kx::update
