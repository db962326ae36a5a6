/*
 * Wraps the POSIX calls that read, replace and compare whole files and create folders. Failed
 * reads, writes and folder creation end in Fail, which throws an EOSError with the path and the
 * system's reason, while the comparisons and existence checks answer false. TKXFileComparer keeps
 * one open descriptor and a count of bytes left, so pieces must come in file order, with End after
 * the last. FileHolds is the same comparison with a single piece.
 */
#include "platform/KXFileUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/KXException.h"

namespace kx {
namespace {

// Takes the error number as an argument because a close or unlink during clean-up can overwrite
// errno.
[[noreturn]] void Fail(const std::string& what, const std::string& path, int err) {
  throw EOSError(what + " \"" + path + "\": " + std::strerror(err));
}

// "a" gives ".", "/a" gives "/" and "x/a" gives "x", so the result can be opened as a folder.
std::string FolderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::string ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail("Cannot open file", path, errno);
  std::string data;
  struct stat st {};
  // The size only saves reallocations; the loop reads to the real end even if the file grows or
  // reports size 0.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      Fail("Cannot read file", path, err);
    }
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

void WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string folder = FolderOf(path);
  // The temporary file lies beside the target because rename cannot cross file systems.
  std::string tmpl = path + ".XXXXXX";
  // The X characters are replaced in place, so from here on tmpl holds the real name to rename or
  // unlink.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) Fail("Cannot create a temporary file beside", path, errno);
  auto abandon = [&](const char* what) {
    int err = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    Fail(what, path, err);
  };
  // Sets exactly the requested bits, which the umask would otherwise cut down.
  if (::fchmod(fd, mode) != 0) abandon("Cannot set the permissions of");
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      abandon("Cannot write file");
    }
    // A write may take only part of the data, so the loop goes on from where it stopped.
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The content must be on disk before the rename, or a crash could leave the new name on
  // incomplete data.
  if (::fsync(fd) != 0) abandon("Cannot flush file");
  // abandon is not used from here on, since it would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    Fail("Cannot write file", path, err);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    Fail("Cannot replace file", path, err);
  }
  // Make the rename itself durable.
  int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new content is already in place, so a folder that cannot be opened is not reported as a
  // failure.
  if (dirfd >= 0) {
    ::fsync(dirfd);
    ::close(dirfd);
  }
}

bool FileHolds(const std::string& path, std::string_view data, mode_t mode) {
  TKXFileComparer file(path, mode);
  return file.Next(data) && file.End();
}

TKXFileComparer::TKXFileComparer(const std::string& path, mode_t mode) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link never matches. Returning early leaves fd_ at
  // -1, which makes Next and End answer false.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != mode) return;
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  left_ = static_cast<uint64_t>(st.st_size);
}

TKXFileComparer::~TKXFileComparer() {
  if (fd_ >= 0) ::close(fd_);
}

bool TKXFileComparer::Next(std::string_view piece) {
  if (fd_ < 0) return false;
  bool same = piece.size() <= left_;
  char buffer[65536];
  for (size_t at = 0; same && at < piece.size();) {
    const ssize_t n = ::read(fd_, buffer, std::min(sizeof buffer, piece.size() - at));
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 bytes means the file is now shorter than its recorded size, which counts as a
    // difference.
    same = n > 0 && std::memcmp(buffer, piece.data() + at, static_cast<size_t>(n)) == 0;
    if (same) at += static_cast<size_t>(n);
  }
  if (!same) {
    ::close(fd_);
    // This makes the mismatch permanent and keeps the destructor from closing the descriptor
    // again.
    fd_ = -1;
    return false;
  }
  left_ -= piece.size();
  return true;
}

bool TKXFileComparer::End() {
  if (fd_ < 0 || left_ != 0) return false;
  // The file may have grown since its size was read.
  char c;
  ssize_t n;
  do {
    n = ::read(fd_, &c, 1);
  } while (n < 0 && errno == EINTR);
  return n == 0;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void ForceDirectories(const std::string& path, mode_t mode) {
  if (path.empty() || DirectoryExists(path)) return;
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::string parent = FolderOf(trimmed);
  // For "a/b/c" the calls go up to the nearest existing folder, and the missing ones are then made
  // from the top down.
  if (parent != trimmed && !parent.empty()) ForceDirectories(parent, mode);
  // EEXIST is accepted because another process may have made the folder since the check.
  if (::mkdir(trimmed.c_str(), mode) != 0 && errno != EEXIST) Fail("Cannot create folder", trimmed, errno);
}

}  // namespace kx
