#include "lib/KXLibSys.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/KXTempDir.h"
#include "platform/desktop/KXDesktop.h"

#ifndef LETTERBELL_VERSION
#define LETTERBELL_VERSION "0.0.0"
#endif

namespace {

// Longest path a local socket may have (sun_path less its terminator), with room to spare.
constexpr size_t kMaxSocketPath = 100;

std::string HexDigest(std::string_view text) {
  // FNV-1a, 64 bits: stable across builds, so every version of the program finds the others.
  std::uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char buffer[17];
  std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(hash));
  return buffer;
}

// Four dotted numbers, as version texts are usually written.
std::string FourPartVersion(std::string version) {
  int dots = 0;
  for (char c : version) dots += c == '.';
  for (; dots < 3; ++dots) version += ".0";
  return version;
}

std::string RealPath(const std::string& path) {
  char buffer[PATH_MAX];
  if (!::realpath(path.c_str(), buffer)) return {};
  return buffer;
}

// Cuts UTF-8 text to at most `size` bytes without splitting a character.
std::string CutUtf8(const std::string& text, size_t size) {
  if (text.size() <= size) return text;
  while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
  return text.substr(0, size);
}

}  // namespace

struct TKXLibSys::Guard {
  int lockFd = -1;
  std::shared_ptr<void> listener;  // the socket later starts ask through; closed first
  std::function<void()> onActivate;
  bool pending = false;

  ~Guard() {
    listener.reset();
    if (lockFd >= 0) ::close(lockFd);
  }

  void Activate() {
    if (onActivate)
      onActivate();
    else
      pending = true;
  }
};

TKXLibSys::TKXLibSys(const std::string& name) {
  if (!name.empty() && !CheckSingleInstance(name)) {
    std::fflush(nullptr);
    ::_exit(0);
  }
}

TKXLibSys::~TKXLibSys() = default;

bool TKXLibSys::CheckSingleInstance(const std::string& name) {
  guard_.reset();
  std::string folder;
  try {
    folder = kx::TempFolder();
  } catch (const std::exception&) {
    return true;  // no private folder to meet in: run, unguarded
  }
  std::string base = folder + SafeFileName(name, 64);
  if (base.size() + 5 > kMaxSocketPath) base = folder + "instance-" + HexDigest(name);
  const std::string lockPath = base + ".lock";
  const std::string socketPath = base + ".sock";

  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    guard_ = std::make_unique<Guard>();
    guard_->lockFd = fd;
    // Without windows (the engine's tools) nobody listens: later starts just end.
    if (auto listen = kx::desktop::TheSession().ListenForStarts) {
      Guard* guard = guard_.get();
      guard_->listener = listen(socketPath, [guard] { guard->Activate(); });
    }
    return true;
  }
  int err = errno;
  ::close(fd);
  if (err != EWOULDBLOCK) return true;

  // Another instance runs: it is asked to come forward, and stays the only instance
  // either way.
  if (auto ask = kx::desktop::TheSession().AskFirstInstance) ask(socketPath);
  return false;
}

void TKXLibSys::SetOnActivate(std::function<void()> handler) {
  if (!guard_) return;
  guard_->onActivate = std::move(handler);
  if (guard_->pending && guard_->onActivate) {
    guard_->pending = false;
    guard_->onActivate();
  }
}

std::string TKXLibSys::GetTempFolder() { return kx::TempFolder(); }

std::string TKXLibSys::MakeTempFileName() { return kx::MakeTempFile("KXT"); }

double TKXLibSys::GetFileSizeInUnit(const std::string& fileName, int unit) {
  static const double kDivisors[] = {1.0, 1024.0, 1048576.0, 1073741824.0};
  if (unit < 0 || unit > 3) return 0;
  struct stat st {};
  if (::stat(fileName.c_str(), &st) != 0) return 0;
  return std::nearbyint(static_cast<double>(st.st_size) / kDivisors[unit] * 10000.0) / 10000.0;
}

void TKXLibSys::GetFileIcon(const std::string& fileName, QIcon& icon, bool small) {
  if (auto find = kx::desktop::TheSession().FileIcon) find(fileName, icon, small);
}

std::string TKXLibSys::GetFileVersionText(const std::string& fileName, int kind) {
  // Only this program's own file carries version texts.
  std::string file = RealPath(fileName);
  if (file.empty() || file != RealPath("/proc/self/exe")) return "Version Unknown";
  if (kind == 0 || kind == 1) return FourPartVersion(LETTERBELL_VERSION);
  return {};
}

std::string TKXLibSys::SafeFileName(std::string_view name, size_t maxLength) {
  std::string safe(name);
  for (char& c : safe) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) c = '_';
  }
  // The extension: from the last point on, unless a folder separator follows it.
  std::string extension;
  size_t point = name.rfind('.');
  if (point != std::string_view::npos && name.find_first_of("\\/:", point) == std::string_view::npos)
    extension = safe.substr(point);
  const size_t limit = std::min<size_t>(maxLength, 255);
  if (extension.size() >= limit) extension.clear();  // too long to be kept whole: just text
  std::string rest = safe.substr(0, safe.size() - extension.size());
  if (rest.size() + extension.size() > limit) rest = CutUtf8(rest, limit - extension.size());
  std::string result = rest + extension;
  if (result.empty()) return "_";
  if (result == "." || result == "..") return std::string(result.size(), '_');
  return result;
}
