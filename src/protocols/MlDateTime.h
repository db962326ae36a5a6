#pragma once
// Date-times as the message layer keeps them: days since 1899-12-30 with the time of day
// as the fraction (0 = no date), in local time. Local time follows the process's time
// zone (TZ), daylight saving included.

#include <cstdint>
#include <string>
#include <string_view>

namespace ml {

constexpr double kUnixEpochDays = 25569.0;  // 1970-01-01 as a day count

struct CivilDateTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
};

// False for an impossible date (year outside 1..9999) or time.
bool TryEncodeDate(int year, int month, int day, double& result);
bool TryEncodeTime(int hour, int minute, int second, int millisecond, double& result);
CivilDateTime DecodeDateTime(double value);
int DayOfWeek(double value);  // 0 = Sunday

// Seconds since the Unix epoch for a day count read as UTC, and back.
int64_t DateTimeToUnix(double value);
double UnixToDateTime(int64_t seconds);

// The local zone's offset from UTC in seconds at a UTC instant, and at a local time.
int LocalOffsetAtUtc(int64_t unixSeconds);
int LocalOffsetAtLocal(double localValue);

double NowLocal();
double TodayLocal();

// A local day count as UTC (via the local offset at that time), and a UTC day count as
// local time.
double LocalToUtc(double localValue);
double UtcToLocal(double utcValue);

// "2002-01-01T09:20:30Z" for a UTC day count.
std::string IsoUtcText(double utcValue);

}  // namespace ml
