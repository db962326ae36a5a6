#pragma once
// What happens when one of the program's data files exists but cannot be read.
//
// Starting over an unreadable file would replace the user's data with an empty table at
// the next save, so the program says which file it is and ends instead. From that moment
// no data file may be written or replaced: the stores check `ProgramEnding()` before every
// write of their own and close their tables without writing.

#include <exception>
#include <string>

#include "platform/KXException.h"

// Raised after the warning about an unreadable data file. Whoever runs the program's start
// catches it and ends the process with `ExitCode()`; nothing is saved on the way out.
class EKXProgramEnd : public Exception {
 public:
  explicit EKXProgramEnd(std::string message, std::string fileName = {})
      : Exception(std::move(message)), fileName_(std::move(fileName)) {}
  const char* ClassName() const noexcept override { return "EKXProgramEnd"; }
  const std::string& FileName() const noexcept { return fileName_; }
  int ExitCode() const noexcept { return 1; }

 private:
  std::string fileName_;
};

namespace kx {

// The application title, written into captions and messages.
inline constexpr const char* kAppTitle = "Tolvane Letterbell";

// A warning box: caption the application title, warning icon, one OK button.
void ShowAppWarning(const std::string& text);

// The warning shown for an unreadable data file, naming its full path ("\r\n" are its
// line breaks).
std::string UnreadableFileText(const std::string& fileName);

// Marks the program as ending, shows that warning and raises EKXProgramEnd. The warning
// names the file only; the error raised also says what `cause` (the failed read, when
// given) said and keeps its place in the file.
[[noreturn]] void EndProgramForUnreadableFile(const std::string& fileName, std::exception_ptr cause = nullptr);

// True once the program is ending because of an unreadable data file.
bool ProgramEnding();
// Sets or clears the mark (the end path sets it; tests clear it again).
void SetProgramEnding(bool ending);

}  // namespace kx
