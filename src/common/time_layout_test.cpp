#include "common/time_layout.hpp"

#include <gtest/gtest.h>

namespace tovarin {
namespace {

struct LayoutCase {
  const char* layout;
  const char* want;
};

// Tuesday 5 March 2024, 07:08:09.12045 in +08:00 named CST (day 65 of a
// leap year): every element of the notation, and look-alikes that are not
// elements.
TEST(TimeLayout, EveryElementOnAMorningTime) {
  const Time t = Time::Date(2024, 3, 5, 7, 8, 9, 120450000, 8 * 3600);
  const LayoutCase cases[] = {
      {"January", "March"},
      {"Jan", "Mar"},
      {"Janet", "Janet"},  // "Jan" before a lower-case letter is text
      {"JanX", "MarX"},
      {"Monday", "Tuesday"},
      {"Mon", "Tue"},
      {"Money", "Money"},
      {"MST", "CST"},
      {"01", "03"},
      {"02", "05"},
      {"03", "07"},
      {"04", "08"},
      {"05", "09"},
      {"06", "24"},
      {"002", "065"},
      {"00", "00"},  // no element
      {"15", "07"},
      {"1", "3"},
      {"2006", "2024"},
      {"2", "5"},
      {"_2", " 5"},
      {"_2006", "_2024"},
      {"__2", " 65"},
      {"3", "7"},
      {"4", "8"},
      {"5", "9"},
      {"PM", "AM"},
      {"pm", "am"},
      {"-070000", "+080000"},
      {"-07:00:00", "+08:00:00"},
      {"-0700", "+0800"},
      {"-07:00", "+08:00"},
      {"-07", "+08"},
      {"Z070000", "+080000"},
      {"Z07:00:00", "+08:00:00"},
      {"Z0700", "+0800"},
      {"Z07:00", "+08:00"},
      {"Z07", "+08"},
      {".000", ".120"},
      {",000", ",120"},
      {".000000000", ".120450000"},
      {".000000000000", ".120450000"},  // never more than nine digits
      {".999", ".12"},
      {",999999999", ",12045"},
      {".0001", ".0003"},  // a run followed by another digit is no fraction
      {"Q1 2006", "Q3 2024"},
      {"YYYY-MM-DD", "YYYY-MM-DD"},
      {"2006年01月02日", "2024年03月05日"},
      {"Mon Jan _2 15:04:05.000 MST 2006", "Tue Mar  5 07:08:09.120 CST 2024"},
      {kLayoutRFC3339.data(), "2024-03-05T07:08:09+08:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatLayout(t, c.layout, "CST"), c.want) << c.layout;
}

// Wednesday 25 December 2024, 23:59:01 UTC exactly (day 360): afternoon
// hours, a zero offset and a zero fraction.
TEST(TimeLayout, AfternoonUtcAndZeroFraction) {
  const Time t = Time::Date(2024, 12, 25, 23, 59, 1, 0, 0);
  const LayoutCase cases[] = {
      {"3:04:05 PM", "11:59:01 PM"},
      {"03 pm", "11 pm"},
      {"_2 __2 002", "25 360 360"},
      {"Monday Mon", "Wednesday Wed"},
      {"Z07:00 Z0700 Z07 Z070000 Z07:00:00", "Z Z Z Z Z"},
      {"-07:00 -0700", "+00:00 +0000"},
      {"05.999|", "01|"},  // the separator goes with the digits
      {"05.000", "01.000"},
      {"MST", "UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatLayout(t, c.layout, "UTC"), c.want) << c.layout;

  const Time midnight = Time::Date(2024, 1, 9, 0, 30, 0, 0, 0);
  EXPECT_EQ(FormatLayout(midnight, "3 03 PM __2 _2", ""), "12 12 AM   9  9");
}

TEST(TimeLayout, ZoneWithoutNameAndNegativeOffsets) {
  const int32_t offset = -(5 * 3600 + 30 * 60 + 15);
  const Time t = Time::Date(2024, 7, 1, 12, 0, 0, 5, offset);
  EXPECT_EQ(FormatLayout(t, "MST", ""), "-0530");
  EXPECT_EQ(FormatLayout(t, "-07:00:00|Z070000|-07", ""), "-05:30:15|-053015|-05");
  EXPECT_EQ(FormatLayout(t, ".999999999 .99", ""), ".000000005 ");
}

TEST(TimeLayout, LocalZoneNameFollowsTheMachineZone) {
  // The tests run with TZ=Asia/Shanghai.
  const Time t = Time::FromUnix(1714532589);
  EXPECT_EQ(LocalZoneName(t), "CST");
  EXPECT_EQ(FormatLayout(t.Local(), "2006-01-02 15:04:05 MST", LocalZoneName(t)), "2024-05-01 11:03:09 CST");
}

}  // namespace
}  // namespace tovarin
