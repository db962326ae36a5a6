#pragma once
// Date-format helper: the history and summary tables key their rows by a date text made
// with the user's short date format, its month part always written as two digits.

#include <string>
#include <string_view>

class TKXLibData {
 public:
  // The system's short date format with its month part replaced by "mm":
  // "M/d/yyyy" gives "mm/d/yyyy", "d.M.yy" gives "d.mm.yy".
  static std::string GetShortDateFormat();

  // The replacement itself: every "m" or "M" removed and "mm" put where the first was.
  // A format without a month part comes back as it is.
  static std::string NormaliseMonthPart(std::string_view format);
};
