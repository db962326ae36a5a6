/*
 * Ends the program when a data file exists but cannot be read. The process-wide mark is set first,
 * a warning box then names the file, and last an EKXProgramEnd carries the reason to whoever runs
 * the start. The mark is read and written through the two functions at the end.
 */
#include "data/KXPKDataFile.h"

#include <atomic>

#include "platform/desktop/KXMessageBox.h"

namespace {

// Built on first use, so the mark is valid however early it is asked for.
std::atomic<bool>& EndingFlag() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace

namespace kx {

void ShowAppWarning(const std::string& text) { TKXMessageBox::Show(kAppTitle, text, TKXMsgIcon::Warning, mbOK); }

std::string UnreadableFileText(const std::string& fileName) {
  const std::string title = kAppTitle;
  return "There is an error trying to read file: \r\n\r\n" + fileName + "\r\n\r\n" + title +
         " will now terminate and you can try to start " + title +
         " again. If this error persists, try rebooting your workstation. If the error still persists after "
         "rebooting, try renaming this file to a different name, so that " +
         title +
         " can create a new file for you. Please note however that your previous settings might be lost.";
}

void EndProgramForUnreadableFile(const std::string& fileName, std::exception_ptr cause) {
  // Marked before the box is shown: nothing that runs while it is open may save a table.
  SetProgramEnding(true);
  ShowAppWarning(UnreadableFileText(fileName));
  std::string message = "Cannot read the data file " + fileName;
  if (!cause) throw EKXProgramEnd(message, fileName);
  // Rethrowing gives access to the held error; one that is not a std::exception has no text to add
  // and falls through to the plain message.
  try {
    std::rethrow_exception(cause);
  } catch (const std::exception& error) {
    EKXProgramEnd end(message + ": " + error.what(), fileName);
    end.TakePlaceOf(error);
    throw end;
  } catch (...) {
  }
  throw EKXProgramEnd(message, fileName);
}

bool ProgramEnding() { return EndingFlag().load(); }

void SetProgramEnding(bool ending) { EndingFlag().store(ending); }

}  // namespace kx
