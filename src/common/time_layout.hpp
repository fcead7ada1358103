// Reference-moment layouts: a format written as the way one fixed moment,
// Monday 2 January 2006 15:04:05 (3:04:05 PM) in a zone seven hours behind
// UTC named MST, would look. "2006-01-02 15:04" prints a time as year, month,
// day, hour and minute; characters that are no element are copied.
//
// Elements, the first that applies at each position of the layout:
//   "January", "Jan" (not followed by a lower-case letter)  month name
//   "Monday", "Mon" (not followed by a lower-case letter)   weekday name
//   "MST"                zone abbreviation (offset as +0800 when it has none)
//   "01" "02" "03" "04" "05" "06"   month, day, hour 1-12, minute, second,
//                                   two-digit year, all zero-padded
//   "002"                day of the year, three digits
//   "15"; other "1"      hour 00-23; month without padding
//   "2006"; other "2"    year; day without padding
//   "_2" ("_2006" is "_" and the year); "__2"   day blank-padded to two
//                        places; day of the year blank-padded to three
//   "3" "4" "5"          hour 1-12, minute, second without padding
//   "PM" "pm"            AM/PM, am/pm
//   "-070000" "-07:00:00" "-0700" "-07:00" "-07"   offset from UTC
//   "Z070000" "Z07:00:00" "Z0700" "Z07:00" "Z07"   the same, "Z" for UTC
//   ".000" ",000"        fraction of a second, that many digits (a run of
//                        zeros not followed by another digit)
//   ".999" ",999"        the same with trailing zeros (and then the
//                        separator) removed
#pragma once

#include <string>
#include <string_view>

#include "common/time.hpp"

namespace tovarin {

inline constexpr std::string_view kLayoutRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kLayoutDateOnly = "2006-01-02";
inline constexpr std::string_view kLayoutDateTime = "2006-01-02 15:04:05";

// t in its own offset, written by layout. zone_name is what "MST" prints; an
// empty name prints the offset as "+0800".
std::string FormatLayout(const Time& t, std::string_view layout, std::string_view zone_name);

// The machine zone's abbreviation at t's instant ("CST", "UTC"), from the
// system's zone rules (TZ honoured).
std::string LocalZoneName(const Time& t);

}  // namespace tovarin
