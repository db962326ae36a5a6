#pragma once
// Date-times as the data files and tables keep them: a double counting days since
// 1899-12-30 00:00, the fraction being the time of day (0 means "no date"). Before that
// day the whole part counts backwards while the fraction still runs forward through the
// day, so -1.25 is 1899-12-29 06:00. The calendar is the proleptic Gregorian one,
// years 1 to 9999, with millisecond resolution.
//
// The throwing helpers raise EConvertError.

#include <cstdint>
#include <string>

namespace kx {

// 0001-01-01 00:00:00.000 and 9999-12-31 23:59:59.999.
inline constexpr double kMinDateTime = -693593.0;
inline constexpr double kMaxDateTime = 2958465.99999999;
inline constexpr int64_t kMsPerDay = 86400000;

struct TKXDateTimeParts {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

bool IsLeapYear(int year);
int DaysInMonth(int year, int month);  // 0 for a month outside 1..12

bool TryEncodeDate(int year, int month, int day, double& out);
bool TryEncodeTime(int hour, int minute, int second, int millisecond, double& out);
bool TryEncodeDateTime(const TKXDateTimeParts& parts, double& out);
double EncodeDate(int year, int month, int day);
double EncodeTime(int hour, int minute, int second, int millisecond = 0);
double EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int millisecond = 0);
double EncodeDateTime(const TKXDateTimeParts& parts);

// True for a finite value inside the supported years.
bool IsValidDateTime(double value);

// Splits a value into calendar parts, rounded to the millisecond (23:59:59.9996 becomes
// the next day's midnight). Throws for values outside the supported range.
TKXDateTimeParts DecodeDateTime(double value);

// The value rounded to whole milliseconds: what survives a trip through a data file.
double NormalizeDateTime(double value);

// The whole-day number (the value with its fraction cut off) and that day's midnight.
int64_t DayNumber(double value);
double DateOf(double value);
// The time of day as a fraction in [0, 1).
double TimeOf(double value);

// Days added to a date-time, keeping its time of day.
double IncDay(double value, int days);

// Current local date-time and today's local midnight.
double Now();
double Today();

// Conversions to and from seconds since 1970-01-01 00:00 UTC. The date-time is taken as
// UTC, or as local time when `local` is set.
double FromUnixTime(int64_t seconds, bool local = false);
int64_t ToUnixTime(double value, bool local = false);

// "YYYY-MM-DD" and "YYYY-MM-DD HH:MM:SS" (".mmm" added when there are milliseconds).
std::string FormatIsoDate(double value);
std::string FormatIsoDateTime(double value);

}  // namespace kx
