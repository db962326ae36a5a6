/*
 * Converts between day-count doubles, calendar fields, Unix seconds and ISO text. Decoding runs
 * through Split, which checks the range and rounds to whole milliseconds, and then CivilFromDays;
 * encoding a full date-time checks the fields, takes the day from DaysFromCivil and joins it to
 * the time in Compose. Split and Compose apply the sign rule for negative days, so a date-time is
 * changed by taking it apart and rebuilding it, not by adding to the double. No state is kept
 * between calls, but the local conversions depend on the process's time zone.
 */
#include "platform/KXDateTime.h"

#include <time.h>

#include <cmath>
#include <cstdio>

#include "platform/KXException.h"

namespace kx {
namespace {

// Days between 1970-01-01 and 1899-12-30.
constexpr int64_t kUnixEpochDays = 25569;
constexpr int64_t kMinDay = -693593;  // 0001-01-01
constexpr int64_t kMaxDay = 2958465;  // 9999-12-31

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's civil algorithm).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // The year is counted from March, so the leap day comes last and cannot shift the months before
  // it. January and February therefore belong to the year before.
  y -= m <= 2;
  // Subtracting 399 makes the division round down for negative years, where C++ would round
  // towards zero.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day within the March-based year. The 153 / 5 step yields the 31 and 30 day pattern: 1 March
  // gives 0 and 1 April gives (153 + 2) / 5 = 31.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
  // 1970-01-01 era is 4, yoe 369 and doy 306, so doe is 135080 and the result 0.
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days already passed out of doe before dividing by 365; otherwise they would add
  // up and push late days into the next year.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(y + (month <= 2));
}

// A calendar day index and a time of day in milliseconds, the two halves of a value.
struct DayAndTime {
  int64_t day;
  // Counts forward from midnight even when day is negative; Split returns 0 to 86399999.
  int64_t ms;
};

double Compose(int64_t day, int64_t ms) {
  const double time = static_cast<double>(ms) / static_cast<double>(kMsPerDay);
  const double d = static_cast<double>(day);
  // Before day 0 the time is subtracted: day -1 with 21600000 ms gives -1 - 0.25 = -1.25, which is
  // 06:00 on that day.
  return day >= 0 ? d + time : d - time;
}

DayAndTime Split(double value) {
  // This has to come before the casts, since converting NaN or a huge double to an integer is
  // undefined.
  if (!IsValidDateTime(value)) throw EConvertError("Invalid date/time value");
  int64_t day = static_cast<int64_t>(std::trunc(value));
  const double frac = std::fabs(value - std::trunc(value));
  int64_t ms = std::llround(frac * static_cast<double>(kMsPerDay));
  // Rounding can fill up the day, and the carry goes forward for negative days too. On the last
  // supported day the time stops at 23:59:59.999 instead, because a carry would reach year 10000.
  if (ms >= kMsPerDay) {
    if (day + 1 > kMaxDay) {
      ms = kMsPerDay - 1;
    } else {
      ms -= kMsPerDay;
      day += 1;
    }
  }
  return {day, ms};
}

TKXDateTimeParts PartsOf(const tm& t, int ms) {
  return {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ms};
}

}  // namespace

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

bool TryEncodeDate(int year, int month, int day, double& out) {
  // The year and month are tested first, and a refused date leaves out unchanged.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month))
    return false;
  out = static_cast<double>(DaysFromCivil(year, month, day) + kUnixEpochDays);
  return true;
}

bool TryEncodeTime(int hour, int minute, int second, int millisecond, double& out) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || millisecond < 0 ||
      millisecond > 999)
    return false;
  const int64_t ms = ((int64_t(hour) * 60 + minute) * 60 + second) * 1000 + millisecond;
  out = static_cast<double>(ms) / static_cast<double>(kMsPerDay);
  return true;
}

bool TryEncodeDateTime(const TKXDateTimeParts& p, double& out) {
  double date = 0;
  double time = 0;
  if (!TryEncodeDate(p.year, p.month, p.day, date)) return false;
  if (!TryEncodeTime(p.hour, p.minute, p.second, p.millisecond, time)) return false;
  // Compose takes whole milliseconds, so they are counted again from the fields; the fraction from
  // TryEncodeTime serves only as the range check.
  const int64_t ms = ((int64_t(p.hour) * 60 + p.minute) * 60 + p.second) * 1000 + p.millisecond;
  out = Compose(static_cast<int64_t>(date), ms);
  return true;
}

double EncodeDate(int year, int month, int day) {
  double out = 0;
  if (!TryEncodeDate(year, month, day, out)) throw EConvertError("Invalid argument to date encode");
  return out;
}

double EncodeTime(int hour, int minute, int second, int millisecond) {
  double out = 0;
  if (!TryEncodeTime(hour, minute, second, millisecond, out))
    throw EConvertError("Invalid argument to time encode");
  return out;
}

double EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int millisecond) {
  return EncodeDateTime(TKXDateTimeParts{year, month, day, hour, minute, second, millisecond});
}

double EncodeDateTime(const TKXDateTimeParts& parts) {
  double out = 0;
  if (!TryEncodeDateTime(parts, out)) throw EConvertError("Invalid argument to date/time encode");
  return out;
}

bool IsValidDateTime(double value) {
  // The lower bound is one day below kMinDay because fractions of negative days run downwards:
  // -693593.75 is still 0001-01-01, at 18:00.
  return std::isfinite(value) && value > kMinDay - 1 && value < static_cast<double>(kMaxDay + 1);
}

TKXDateTimeParts DecodeDateTime(double value) {
  const DayAndTime dt = Split(value);
  TKXDateTimeParts p;
  CivilFromDays(dt.day - kUnixEpochDays, p.year, p.month, p.day);
  int64_t ms = dt.ms;
  p.millisecond = static_cast<int>(ms % 1000);
  ms /= 1000;
  p.second = static_cast<int>(ms % 60);
  ms /= 60;
  p.minute = static_cast<int>(ms % 60);
  p.hour = static_cast<int>(ms / 60);
  return p;
}

double NormalizeDateTime(double value) {
  const DayAndTime dt = Split(value);
  if (dt.day < kMinDay) throw EConvertError("Invalid date/time value");
  return Compose(dt.day, dt.ms);
}

// Cuts without rounding, so 1.9999999999 is day 1 here although DecodeDateTime carries it to day
// 2. A value that is not finite counts as day 0.
int64_t DayNumber(double value) {
  if (!std::isfinite(value)) return 0;
  return static_cast<int64_t>(std::trunc(value));
}

double DateOf(double value) { return static_cast<double>(DayNumber(value)); }

double TimeOf(double value) {
  if (!std::isfinite(value)) return 0;
  return std::fabs(value - std::trunc(value));
}

double IncDay(double value, int days) {
  const DayAndTime dt = Split(value);
  // Plain addition would go wrong across day 0: -1.25 plus 2 days is 1.25, still 06:00, and not
  // 0.75.
  return Compose(dt.day + days, dt.ms);
}

double Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  localtime_r(&ts.tv_sec, &t);
  return EncodeDateTime(PartsOf(t, static_cast<int>(ts.tv_nsec / 1000000)));
}

double Today() { return DateOf(Now()); }

double FromUnixTime(int64_t seconds, bool local) {
  if (local) {
    time_t s = static_cast<time_t>(seconds);
    tm t{};
    if (!localtime_r(&s, &t)) throw EConvertError("Invalid date/time value");
    return EncodeDateTime(PartsOf(t, 0));
  }
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  // Division rounds towards zero, so a negative remainder borrows a day: -1 second becomes day -1
  // with 86399 seconds, or 1969-12-31 23:59:59.
  if (rest < 0) {
    rest += 86400;
    days -= 1;
  }
  const int64_t day = days + kUnixEpochDays;
  // Compose checks nothing, so the calendar limits are applied here; the local branch gets them
  // from EncodeDateTime.
  if (day < kMinDay || day > kMaxDay) throw EConvertError("Invalid date/time value");
  return Compose(day, rest * 1000);
}

int64_t ToUnixTime(double value, bool local) {
  const TKXDateTimeParts p = DecodeDateTime(value);
  if (local) {
    tm t{};
    t.tm_year = p.year - 1900;
    t.tm_mon = p.month - 1;
    t.tm_mday = p.day;
    t.tm_hour = p.hour;
    t.tm_min = p.minute;
    t.tm_sec = p.second;
    // A negative value lets mktime work out whether daylight saving time applies.
    t.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&t));
  }
  // Milliseconds are dropped after decoding has rounded to them, so the result is the start of the
  // second, before 1970 as well.
  return DaysFromCivil(p.year, p.month, p.day) * 86400 + (int64_t(p.hour) * 60 + p.minute) * 60 + p.second;
}

std::string FormatIsoDate(double value) {
  const TKXDateTimeParts p = DecodeDateTime(value);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", p.year, p.month, p.day);
  return buf;
}

std::string FormatIsoDateTime(double value) {
  const TKXDateTimeParts p = DecodeDateTime(value);
  char buf[48];
  if (p.millisecond)
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", p.year, p.month, p.day, p.hour, p.minute,
                  p.second, p.millisecond);
  else
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute,
                  p.second);
  return buf;
}

}  // namespace kx
