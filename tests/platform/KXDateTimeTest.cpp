/*
 * Checks the conversion between calendar values and a double that counts days from 1899-12-30. The
 * whole part is the day and the size of the fraction is the time of day, so before day zero the
 * two do not simply add up. One table drives both encoding and decoding, and later tests cover
 * refused input, rounding, day arithmetic, Unix time, ISO text and the clock.
 */
#include "platform/KXDateTime.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/KXException.h"

namespace {

struct CalendarCase {
  double value;
  kx::TKXDateTimeParts parts;
};

// Day counts and the calendar values they stand for, on both sides of 1899-12-30.
const CalendarCase kCalendar[] = {
    {0.0, {1899, 12, 30, 0, 0, 0, 0}},
    {1.0, {1899, 12, 31, 0, 0, 0, 0}},
    {2.0, {1900, 1, 1, 0, 0, 0, 0}},
    {0.25, {1899, 12, 30, 6, 0, 0, 0}},
    {-1.25, {1899, 12, 29, 6, 0, 0, 0}},
    {-693593.0, {1, 1, 1, 0, 0, 0, 0}},
    {2958465.0, {9999, 12, 31, 0, 0, 0, 0}},
    {36526.0, {2000, 1, 1, 0, 0, 0, 0}},
    {45351.5, {2024, 2, 29, 12, 0, 0, 0}},
    {45352.0 + (12 * 3600 + 30 * 60 + 5) / 86400.0 + 7 / 86400000.0, {2024, 3, 1, 12, 30, 5, 7}},
};

TEST(KXDateTimeTest, EncodesAndDecodesCalendarValues) {
  for (const auto& c : kCalendar) {
    SCOPED_TRACE(c.value);
    const auto& p = c.parts;
    // Compared within a few units in the last place, because the last row's expected value is
    // itself a sum of rounded fractions.
    EXPECT_DOUBLE_EQ(kx::EncodeDateTime(p), c.value);
    const auto back = kx::DecodeDateTime(c.value);
    EXPECT_EQ(back.year, p.year);
    EXPECT_EQ(back.month, p.month);
    EXPECT_EQ(back.day, p.day);
    EXPECT_EQ(back.hour, p.hour);
    EXPECT_EQ(back.minute, p.minute);
    EXPECT_EQ(back.second, p.second);
    EXPECT_EQ(back.millisecond, p.millisecond);
  }
}

TEST(KXDateTimeTest, RejectsImpossibleDates) {
  double out = 0;
  EXPECT_FALSE(kx::TryEncodeDate(2023, 2, 29, out));
  EXPECT_TRUE(kx::TryEncodeDate(2000, 2, 29, out));
  // 1900 divides by 100 but not by 400, so it has no 29 February, while 2000 divides by 400 and
  // has one.
  EXPECT_FALSE(kx::TryEncodeDate(1900, 2, 29, out));
  EXPECT_FALSE(kx::TryEncodeDate(0, 1, 1, out));
  EXPECT_FALSE(kx::TryEncodeDate(10000, 1, 1, out));
  EXPECT_FALSE(kx::TryEncodeDate(2024, 13, 1, out));
  EXPECT_FALSE(kx::TryEncodeTime(24, 0, 0, 0, out));
  EXPECT_FALSE(kx::TryEncodeTime(0, 0, 60, 0, out));
  EXPECT_THROW(kx::EncodeDate(2023, 2, 30), EConvertError);
  // NaN compares false with any bound, so a plain "below minimum or above maximum" test would let
  // it through. 3e6 lies past 2958465, the day of 9999-12-31.
  EXPECT_THROW(kx::DecodeDateTime(NAN), EConvertError);
  EXPECT_THROW(kx::DecodeDateTime(3e6), EConvertError);
  // Reported the way a conversion error always was.
  try {
    kx::EncodeDate(2023, 2, 30);
  } catch (const std::exception& error) {
    EXPECT_EQ(ExceptionLine(error), "EConvertError: Invalid argument to date encode");
  }
}

TEST(KXDateTimeTest, RoundsToTheMillisecondAndCarriesIntoTheNextDay) {
  // The value is 1e-11 of a day, under a thousandth of a millisecond, short of midnight, so
  // rounding must carry into 2 March instead of giving hour 24.
  const double almostMidnight = kx::EncodeDate(2024, 3, 1) + 0.99999999999;
  const auto p = kx::DecodeDateTime(almostMidnight);
  EXPECT_EQ(p.day, 2);
  EXPECT_EQ(p.hour, 0);
  EXPECT_DOUBLE_EQ(kx::NormalizeDateTime(almostMidnight), kx::EncodeDate(2024, 3, 2));
  // The last representable millisecond does not roll past year 9999.
  EXPECT_EQ(kx::DecodeDateTime(kx::kMaxDateTime).year, 9999);
}

TEST(KXDateTimeTest, DayNumbersCutTheFraction) {
  EXPECT_EQ(kx::DayNumber(45352.75), 45352);
  // The cut goes towards zero: -1.25 is day -1 at 06:00, where a floor would give -2.
  EXPECT_EQ(kx::DayNumber(-1.25), -1);
  EXPECT_DOUBLE_EQ(kx::DateOf(45352.75), 45352.0);
  EXPECT_DOUBLE_EQ(kx::TimeOf(-1.25), 0.25);
  EXPECT_DOUBLE_EQ(kx::IncDay(45352.75, -3), 45349.75);
  // 0.5 is noon on day 0, so noon the day before is written -1.5. Plain subtraction would give
  // -0.5, which still means day 0.
  EXPECT_DOUBLE_EQ(kx::IncDay(0.5, -1), -1.5);  // the day before keeps its time of day
}

TEST(KXDateTimeTest, ConvertsUnixTime) {
  EXPECT_DOUBLE_EQ(kx::FromUnixTime(0), 25569.0);
  EXPECT_DOUBLE_EQ(kx::FromUnixTime(86400 + 43200), 25570.5);
  EXPECT_DOUBLE_EQ(kx::FromUnixTime(-43200), 25568.5);
  // 45352 - 25569 is 19783 days, or 1709251200 seconds, and 12:30:05 adds 45005.
  EXPECT_EQ(kx::ToUnixTime(kx::EncodeDateTime(2024, 3, 1, 12, 30, 5)), 1709296205);
  const int64_t now = 1709296205;
  EXPECT_EQ(kx::ToUnixTime(kx::FromUnixTime(now, true), true), now);
}

TEST(KXDateTimeTest, FormatsIsoTexts) {
  EXPECT_EQ(kx::FormatIsoDate(45352.75), "2024-03-01");
  EXPECT_EQ(kx::FormatIsoDateTime(kx::EncodeDateTime(2024, 3, 1, 7, 8, 9)), "2024-03-01 07:08:09");
  // Milliseconds appear only when they are not zero, padded to three digits.
  EXPECT_EQ(kx::FormatIsoDateTime(kx::EncodeDateTime(2024, 3, 1, 7, 8, 9, 10)), "2024-03-01 07:08:09.010");
}

TEST(KXDateTimeTest, TodayIsMidnightOfNow) {
  const double now = kx::Now();
  const double today = kx::Today();
  EXPECT_EQ(today, std::trunc(today));
  EXPECT_LE(today, now);
  EXPECT_LT(now - today, 1.0 + 1e-6);
}

}  // namespace
