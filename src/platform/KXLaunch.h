#pragma once
// Starting other programs without a shell. A program is started from an argument vector
// (no /bin/sh, so no text can change what runs); its end is not awaited. Failures map to
// the four kinds the engine reports to the user.
//
// Opening a file or a link with the user's desktop goes through "xdg-open" started the
// same way, with the target as one argument.

#include <string>
#include <string_view>
#include <vector>

enum class TKXLaunchResult {
  lrStarted,
  lrOutOfMemory,     // the system is out of memory or processes
  lrFileNotFound,    // the program file does not exist
  lrPathNotFound,    // a folder of the program's path does not exist
  lrNotExecutable,   // the file exists but cannot be run
  lrFailed,          // any other failure (empty command, ...)
};

namespace kx {

// Starts argv[0] with the arguments argv[1..]. A name without "/" is looked up in PATH.
// `errorNumber`, when given, receives the system's error number of a failure (0 on start).
TKXLaunchResult LaunchProgram(const std::vector<std::string>& argv, int* errorNumber = nullptr);

// Splits a stored command line into arguments: blanks separate them; double or single
// quotes group, a backslash outside single quotes takes the next character as it is. No
// variable, wildcard or command substitution of any kind.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

// SplitCommandLine, then LaunchProgram. An empty command line gives lrFailed.
TKXLaunchResult LaunchCommandLine(std::string_view commandLine, int* errorNumber = nullptr);

// Opens a file (absolute or relative path) or a link ("http:", "https:", "mailto:", ...)
// with the desktop's handler. A relative file name is made absolute first, so that no
// target is ever read as an option.
TKXLaunchResult OpenWithDesktop(const std::string& target, int* errorNumber = nullptr);

}  // namespace kx
