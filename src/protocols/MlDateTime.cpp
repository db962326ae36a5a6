/*
 * Converts between day counts, calendar fields and Unix seconds, and between local time and UTC.
 * Dates pass through two helpers that count days from 1970-01-01, and kUnixEpochDays shifts that
 * count to the 1899-12-30 base. The local conversions add or subtract an offset that the C library
 * works out from the time zone.
 */
#include "protocols/MlDateTime.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace ml {
namespace {

// Days from 1970-01-01 for a proleptic Gregorian date (the usual era arithmetic).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years run from March, so a leap day comes last and the month lengths follow one formula;
  // January and February count to the year before. 1970-01-01 becomes day 306 of year 1969, and 4
  // * 146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing. Day 1460, the last of a four-year run, gives 1459 /
  // 365 = 3, where the plain division would give 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(y + (month <= 2));
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

bool TryEncodeDate(int year, int month, int day, double& result) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes kDays; on false, result is untouched.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  int limit = kDays[month - 1] + (month == 2 && IsLeap(year) ? 1 : 0);
  if (day > limit) return false;
  result = static_cast<double>(DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day))) +
           kUnixEpochDays;
  return true;
}

bool TryEncodeTime(int hour, int minute, int second, int millisecond, double& result) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || millisecond < 0 ||
      millisecond > 999)
    return false;
  result = (hour * 3600000.0 + minute * 60000.0 + second * 1000.0 + millisecond) / 86400000.0;
  return true;
}

CivilDateTime DecodeDateTime(double value) {
  CivilDateTime out;
  // Work in whole milliseconds so that a value such as 0.9999999 does not show 23:59:60.
  const double totalMs = std::round(value * 86400000.0);
  int64_t ms = static_cast<int64_t>(totalMs);
  // Rounds down for negative values, so the time counts forward from midnight: -0.25 is day -1 at
  // 18:00.
  int64_t days = ms >= 0 ? ms / 86400000 : -((-ms + 86399999) / 86400000);
  int64_t rest = ms - days * 86400000;
  CivilFromDays(days - static_cast<int64_t>(kUnixEpochDays), out.year, out.month, out.day);
  out.hour = static_cast<int>(rest / 3600000);
  out.minute = static_cast<int>(rest / 60000 % 60);
  out.second = static_cast<int>(rest / 1000 % 60);
  out.millisecond = static_cast<int>(rest % 1000);
  return out;
}

int DayOfWeek(double value) {
  // Half a millisecond is added so that a value just below midnight falls on the day
  // DecodeDateTime gives it.
  int64_t days = static_cast<int64_t>(std::floor(value + 0.5 / 86400000.0));
  // 1899-12-30 was a Saturday.
  int64_t dow = (days + 6) % 7;
  // The remainder keeps the sign in C++: day -7 gives -1, corrected to 6, a Saturday.
  if (dow < 0) dow += 7;
  return static_cast<int>(dow);
}

int64_t DateTimeToUnix(double value) {
  // Rounded, because many times of day have no exact binary fraction and truncating could lose a
  // second.
  return static_cast<int64_t>(std::llround((value - kUnixEpochDays) * 86400.0));
}

double UnixToDateTime(int64_t seconds) { return static_cast<double>(seconds) / 86400.0 + kUnixEpochDays; }

int LocalOffsetAtUtc(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm local {};
  if (!localtime_r(&t, &local)) return 0;
  return static_cast<int>(local.tm_gmtoff);
}

int LocalOffsetAtLocal(double localValue) {
  CivilDateTime c = DecodeDateTime(localValue);
  struct tm t {};
  t.tm_year = c.year - 1900;
  t.tm_mon = c.month - 1;
  t.tm_mday = c.day;
  t.tm_hour = c.hour;
  t.tm_min = c.minute;
  t.tm_sec = c.second;
  // Lets mktime decide whether daylight saving applies to this local time; it then fills in
  // tm_gmtoff.
  t.tm_isdst = -1;
  if (mktime(&t) == static_cast<time_t>(-1) && t.tm_year != 69) return 0;
  return static_cast<int>(t.tm_gmtoff);
}

double NowLocal() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  int64_t secs = ts.tv_sec;
  double utc = UnixToDateTime(secs) + ts.tv_nsec / 1e9 / 86400.0;
  return utc + LocalOffsetAtUtc(secs) / 86400.0;
}

double TodayLocal() { return std::floor(NowLocal()); }

double LocalToUtc(double localValue) { return localValue - LocalOffsetAtLocal(localValue) / 86400.0; }

double UtcToLocal(double utcValue) { return utcValue + LocalOffsetAtUtc(DateTimeToUnix(utcValue)) / 86400.0; }

std::string IsoUtcText(double utcValue) {
  CivilDateTime c = DecodeDateTime(utcValue);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", c.year, c.month, c.day, c.hour, c.minute, c.second);
  return buf;
}

}  // namespace ml
