#pragma once
// Date-time values as days counted from 1899-12-30, the time of day as the
// fraction, and their fixed text forms.
#include <optional>
#include <string>
#include <string_view>

namespace tamso {

// Day number of a calendar date (1899-12-30 is 0).
double DateFromYmd(int year, int month, int day);
struct Ymd {
  int year, month, day;
};
// Calendar date of the value's day.
Ymd YmdFromDate(double date_time);

// Local date and time now, and today's date (no fraction).
double Now();
double Today();

// "yyyy/MM/dd" of the value's day.
std::string FormatShortDate(double date_time);
// Reads "y/M/d": one or two year digits are years of the 1900s, three or
// four are taken as they stand; month and day take one or two digits.
// nullopt for anything else or an impossible date.
std::optional<double> ParseShortDate(std::string_view text);
// "HH:mm:ss" of the value's time of day.
std::string FormatLongTime(double date_time);

// Stored dates at or before 1975-01-01 (day 27395) are taken to be a century
// off: 36524 days are added to them.
double Apply1975Rule(double date_time);

}  // namespace tamso
