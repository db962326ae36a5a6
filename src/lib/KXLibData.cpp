/*
 * Takes the short date pattern Qt reports for the system locale and fixes its month part.
 */
#include "lib/KXLibData.h"

#include <QLocale>

std::string TKXLibData::GetShortDateFormat() {
  return NormaliseMonthPart(QLocale::system().dateFormat(QLocale::ShortFormat).toStdString());
}

std::string TKXLibData::NormaliseMonthPart(std::string_view format) {
  size_t first = format.find_first_of("mM");
  if (first == std::string_view::npos) return std::string(format);
  std::string out;
  for (char c : format)
    if (c != 'm' && c != 'M') out += c;
  // Nothing before `first` was removed, so the index still fits: "d.M.yy" leaves "d..yy" and "mm"
  // goes in at 2.
  out.insert(first, "mm");
  return out;
}
