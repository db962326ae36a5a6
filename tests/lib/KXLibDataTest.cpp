/*
 * Checks that a month part of one to three letters becomes mm and the rest of the format stays.
 */
#include "lib/KXLibData.h"

#include <gtest/gtest.h>

namespace {

TEST(KXLibData, MonthPartBecomesTwoDigits) {
  struct Case {
    const char* format;
    const char* expected;
  } cases[] = {
      {"M/d/yyyy", "mm/d/yyyy"}, {"d.M.yy", "d.mm.yy"}, {"yyyy/M/d", "yyyy/mm/d"},
      {"dd/MM/yyyy", "dd/mm/yyyy"}, {"d MMM yyyy", "d mm yyyy"}, {"yyyy-mm-dd", "yyyy-mm-dd"},
      {"d/yyyy", "d/yyyy"},
  };
  for (const auto& c : cases) EXPECT_EQ(TKXLibData::NormaliseMonthPart(c.format), c.expected) << c.format;
  // Only the month part is checked in the format actually in use.
  EXPECT_NE(TKXLibData::GetShortDateFormat().find("mm"), std::string::npos);
}

}  // namespace
