/*
 * Starts programs with posix_spawn from an argument vector and turns the error number of a failed
 * start into a TKXLaunchResult. Command lines are first split into arguments, and desktop targets
 * become the single argument of xdg-open; both then go through LaunchProgram. A successful start
 * hands the process id to a detached thread that collects the exit status, so callers learn that a
 * program started but not how it ended.
 */
#include "platform/KXLaunch.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <thread>

extern char** environ;

namespace kx {
namespace {

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TKXLaunchResult MapError(int err, const std::string& program) {
  switch (err) {
    case ENOMEM:
    case EAGAIN:
      return TKXLaunchResult::lrOutOfMemory;
    case ENOTDIR:
      return TKXLaunchResult::lrPathNotFound;
    case ENOENT: {
      // ENOENT alone does not tell a missing file from a missing folder, so the folder part is
      // checked: for "/opt/app/run", lrPathNotFound if "/opt/app" is no folder, else
      // lrFileNotFound. A name without a slash gives lrFileNotFound.
      auto slash = program.rfind('/');
      if (slash != std::string::npos) {
        // For "/run" the part before the slash is empty, and stat fails on an empty path; the root
        // is named instead.
        std::string folder = slash == 0 ? std::string("/") : program.substr(0, slash);
        if (!IsFolder(folder)) return TKXLaunchResult::lrPathNotFound;
      }
      return TKXLaunchResult::lrFileNotFound;
    }
    case EACCES:
    case ENOEXEC:
    case EISDIR:
    case ETXTBSY:
    case ELIBBAD:
      return TKXLaunchResult::lrNotExecutable;
    default:
      return TKXLaunchResult::lrFailed;
  }
}

// The started program is not awaited, but its exit status must still be collected so it
// does not linger as a zombie; a small thread does that for each one.
void Reap(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

bool LooksLikeLink(const std::string& target) {
  // A scheme: a letter, then letters, digits, "+", "-" or "."; then ":". One letter before
  // the colon is not taken for a scheme.
  auto colon = target.find(':');
  // At least two characters must precede the colon, so "C:x" and ":x" are not links while
  // "mailto:x" is.
  if (colon == std::string::npos || colon < 2) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(target[0])) return false;
  for (size_t i = 1; i < colon; ++i) {
    char c = target[i];
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

TKXLaunchResult LaunchProgram(const std::vector<std::string>& argv, int* errorNumber) {
  if (errorNumber) *errorNumber = 0;
  if (argv.empty() || argv[0].empty()) {
    if (errorNumber) *errorNumber = ENOENT;
    return TKXLaunchResult::lrFailed;
  }
  // The pointers refer to the strings in argv, which must stay unchanged until the spawn call
  // returns; the null pointer ends the list.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return TKXLaunchResult::lrOutOfMemory;
  // The program starts with default signal handling, nothing blocked, in a session of its
  // own, so it neither inherits our ignored signals nor ends with our process group.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // The mask and default set above take effect only because their flags are named here.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

  pid_t pid = 0;
  // The spawn functions return the error number itself, so errno is not consulted.
  int err = argv[0].find('/') == std::string::npos
                ? posix_spawnp(&pid, argv[0].c_str(), nullptr, &attr, args.data(), environ)
                : posix_spawn(&pid, argv[0].c_str(), nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (err != 0) {
    if (errorNumber) *errorNumber = err;
    return MapError(err, argv[0]);
  }
  Reap(pid);
  return TKXLaunchResult::lrStarted;
}

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> args;
  std::string current;
  bool inArg = false;
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0;
      else current += c;
      continue;
    }
    // Tested after the single-quote case, where a backslash is plain text, and before the
    // double-quote case, so \" does not close the quotes. A backslash ending the line is kept as a
    // character.
    if (c == '\\' && i + 1 < line.size()) {
      current += line[++i];
      inArg = true;
      continue;
    }
    if (quote == '"') {
      if (c == '"') quote = 0;
      else current += c;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      inArg = true;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (inArg) {
        args.push_back(std::move(current));
        current.clear();
        inArg = false;
      }
      continue;
    }
    current += c;
    inArg = true;
  }
  // An unclosed quote is no error: the rest of the line belongs to the last argument.
  if (inArg) args.push_back(std::move(current));
  return args;
}

TKXLaunchResult LaunchCommandLine(std::string_view commandLine, int* errorNumber) {
  std::vector<std::string> argv = SplitCommandLine(commandLine);
  if (argv.empty()) {
    if (errorNumber) *errorNumber = ENOENT;
    return TKXLaunchResult::lrFailed;
  }
  return LaunchProgram(argv, errorNumber);
}

TKXLaunchResult OpenWithDesktop(const std::string& target, int* errorNumber) {
  if (target.empty()) {
    if (errorNumber) *errorNumber = ENOENT;
    return TKXLaunchResult::lrFailed;
  }
  std::string what = target;
  if (!LooksLikeLink(what) && what[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      if (errorNumber) *errorNumber = errno;
      return TKXLaunchResult::lrPathNotFound;
    }
    what = std::string(cwd) + "/" + what;
  }
  // The result concerns xdg-open itself: lrFileNotFound means that program was not found, and a
  // missing target still gives lrStarted once it runs.
  return LaunchProgram({"xdg-open", what}, errorNumber);
}

}  // namespace kx
