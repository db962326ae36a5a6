#include "platform/KXException.h"

#include <new>
#include <stdexcept>
#include <system_error>

const char* ExceptionClassName(const std::exception& error) noexcept {
  if (auto own = dynamic_cast<const Exception*>(&error)) return own->ClassName();
  if (dynamic_cast<const std::bad_alloc*>(&error)) return "EOutOfMemory";
  if (dynamic_cast<const std::system_error*>(&error)) return "EOSError";
  if (dynamic_cast<const std::out_of_range*>(&error)) return "ERangeError";
  if (dynamic_cast<const std::invalid_argument*>(&error)) return "EConvertError";
  return "Exception";
}

std::string ExceptionLine(const std::exception& error) {
  std::string line = ExceptionClassName(error);
  line += ": ";
  line += error.what();
  return line;
}
