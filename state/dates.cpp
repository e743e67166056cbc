/*
 * Converts between day-count date-times (days since 1899-12-30, with the fraction as time of day)
 * and calendar dates. It does this with std::chrono sys_days arithmetic against the fixed epoch.
 * Parsing trims spaces, splits on two slashes, and checks both the fields and the resulting date.
 * Formatting clamps non-finite and out-of-range values first. Now and Today read the local clock
 * through localtime_r.
 */
#include "state/dates.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace tamso {
namespace {

using namespace std::chrono;

constexpr sys_days kEpoch = sys_days{year{1899} / December / 30};
constexpr double kRuleLastDay = 27395;  // 1975-01-01
constexpr double kRuleShift = 36524;

// Day part of a date-time; negative values count their fraction towards the
// epoch, so the day is the value truncated.
long DayOf(double date_time) {
  // NaN and infinities map to day 0, which is the epoch date.
  if (!std::isfinite(date_time)) return 0;
  // Beyond year 9999 either way there is nothing sensible to show.
  if (date_time > 2958465) return 2958465;
  if (date_time < -693593) return -693593;
  return static_cast<long>(std::trunc(date_time));
}

double LocalNow(bool with_time) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  double d = DateFromYmd(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  // Seconds since midnight as a fraction of a day: 12:00:00 adds 43200 / 86400 = 0.5.
  if (with_time) d += (tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec) / 86400.0;
  return d;
}

// Digits of one date field: 1 to `max_digits` of them, nothing else.
std::optional<int> Field(std::string_view s, size_t max_digits) {
  // Empty or over-long fields fail; a year of five digits such as "01998" is rejected. The digit
  // limit also keeps v at most 9999.
  if (s.empty() || s.size() > max_digits) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

double DateFromYmd(int y, int m, int d) {
  sys_days date{year{y} / month{static_cast<unsigned>(m)} / day{static_cast<unsigned>(d)}};
  return static_cast<double>((date - kEpoch).count());
}

Ymd YmdFromDate(double date_time) {
  // Example: 1.75 truncates to day 1, which gives 1899-12-31.
  year_month_day ymd{kEpoch + days{DayOf(date_time)}};
  return {static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day()))};
}

double Now() { return LocalNow(true); }
double Today() { return LocalNow(false); }

std::string FormatShortDate(double date_time) {
  Ymd d = YmdFromDate(date_time);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d", d.year, d.month, d.day);
  return buf;
}

std::optional<double> ParseShortDate(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  size_t a = text.find('/');
  if (a == std::string_view::npos) return std::nullopt;
  size_t b = text.find('/', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  auto y = Field(text.substr(0, a), 4);
  auto m = Field(text.substr(a + 1, b - a - 1), 2);
  auto d = Field(text.substr(b + 1), 2);
  if (!y || !m || !d) return std::nullopt;
  int yy = *y;
  // a is the number of year digits. "98/1/2" has a = 2 and gives 1998, and "5/1/2" gives 1905;
  // "0098/1/2" stays year 98.
  if (a <= 2) yy += 1900;
  if (yy < 1) return std::nullopt;
  year_month_day ymd{year{yy} / month{static_cast<unsigned>(*m)} / day{static_cast<unsigned>(*d)}};
  // Rejects dates that do not exist, such as 2023/2/30 or month 13.
  if (!ymd.ok()) return std::nullopt;
  return static_cast<double>((sys_days{ymd} - kEpoch).count());
}

std::string FormatLongTime(double date_time) {
  // fabs makes a negative value's fraction positive: -1.25 gives 0.25, which is 06:00:00.
  double frac = std::isfinite(date_time) ? std::fabs(date_time - std::trunc(date_time)) : 0;
  int secs = static_cast<int>(std::lround(frac * 86400.0));
  // A fraction just below 1 can round to 86400 seconds; it is held at 23:59:59 rather than
  // printing 24:00:00.
  if (secs >= 86400) secs = 86399;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", secs / 3600, secs / 60 % 60, secs % 60);
  return buf;
}

double Apply1975Rule(double date_time) {
  // 27395 becomes 63919. 27395.5 (noon that day) is still below 27396 and shifts as well; 27396
  // stays as it is.
  return date_time < kRuleLastDay + 1 ? date_time + kRuleShift : date_time;
}

}  // namespace tamso
