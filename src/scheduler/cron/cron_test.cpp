/*
 * Pins the parser and the next-match search to written-out instants. One table runs Parse and then
 * a single Next for each row and compares the formatted result, offset included; a second test
 * chains Next calls over the two days on which Berlin changes its clocks and counts the
 * activations. The last test feeds Parse bad expressions and looks for a telling piece of each
 * message.
 */
#include "scheduler/cron/cron.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/text.hpp"

namespace tovarin::scheduler::cron {
namespace {

// A bad name is recorded as a test failure and gives a null zone, which Parse replaces with the
// machine's own, so the test carries on to its other checks.
Zone MustZone(const std::string& name) {
  auto z = LoadZone(name);
  EXPECT_TRUE(z) << name;
  return z ? *z : nullptr;
}

Time MustTime(const std::string& text) {
  auto t = ParseRFC3339(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : Time();
}

// `after` and `next` carry explicit offsets. On an autumn change day in Berlin the two passes
// through 02:30 differ in nothing else, so +02:00 and +01:00 tell them apart.
struct NextCase {
  std::string zone;
  std::string expr;
  std::string after;
  std::string next;  // "" for none
};

TEST(CronNext, Table) {
  // Some rows turn on the calendar. 26 February 2024 is a Monday and that month ends on a
  // Thursday, so "0 12 * Jan-Feb sun" has no Sunday left and moves on to 5 January 2025. "0 9 * *
  // 1" from Wednesday 1 May goes to Monday 6 May.
  const NextCase cases[] = {
      // Everyday forms in a zone without summer time.
      {"Asia/Shanghai", "0 8 * * *", "2024-05-01T07:59:00+08:00", "2024-05-01T08:00:00+08:00"},
      {"Asia/Shanghai", "0 8 * * *", "2024-05-01T08:00:00+08:00", "2024-05-02T08:00:00+08:00"},
      {"Asia/Shanghai", "0 9 * * 1", "2024-05-01T10:00:00+08:00", "2024-05-06T09:00:00+08:00"},
      {"Asia/Shanghai", "@every 30m", "2024-05-01T10:00:00.5+08:00", "2024-05-01T10:30:00+08:00"},
      {"Asia/Shanghai", "@every 2h", "2024-05-01T10:00:00+08:00", "2024-05-01T12:00:00+08:00"},
      {"Asia/Shanghai", "@every 90s", "2024-05-01T10:00:00+08:00", "2024-05-01T10:01:30+08:00"},
      {"Asia/Shanghai", "@every 500ms", "2024-05-01T10:00:00+08:00", "2024-05-01T10:00:01+08:00"},
      {"Asia/Shanghai", "@daily", "2024-05-01T10:00:00+08:00", "2024-05-02T00:00:00+08:00"},
      {"Asia/Shanghai", "@hourly", "2024-05-01T10:15:00+08:00", "2024-05-01T11:00:00+08:00"},
      {"Asia/Shanghai", "@weekly", "2024-05-01T10:00:00+08:00", "2024-05-05T00:00:00+08:00"},
      {"Asia/Shanghai", "@monthly", "2024-05-01T10:00:00+08:00", "2024-06-01T00:00:00+08:00"},
      {"Asia/Shanghai", "@yearly", "2024-05-01T10:00:00+08:00", "2025-01-01T00:00:00+08:00"},
      {"Asia/Shanghai", "0 * * * *", "2024-05-01T10:15:00+08:00", "2024-05-01T11:00:00+08:00"},
      // Names in any case and "?".
      {"Asia/Shanghai", "0 12 ? mar MON", "2024-01-10T00:00:00+08:00", "2024-03-04T12:00:00+08:00"},
      {"Asia/Shanghai", "0 12 * Jan-Feb sun", "2024-02-26T00:00:00+08:00", "2025-01-05T12:00:00+08:00"},
      // Ranges, the three step forms, lists.
      {"Asia/Shanghai", "0 9-17 * * *", "2024-05-01T17:30:00+08:00", "2024-05-02T09:00:00+08:00"},
      {"Asia/Shanghai", "*/15 10 * * *", "2024-05-01T10:16:00+08:00", "2024-05-01T10:30:00+08:00"},
      {"Asia/Shanghai", "0 8-18/5 * * *", "2024-05-01T13:00:00+08:00", "2024-05-01T18:00:00+08:00"},
      {"Asia/Shanghai", "50/5 9 * * *", "2024-05-01T09:51:00+08:00", "2024-05-01T09:55:00+08:00"},
      {"Asia/Shanghai", "0 8,20 * * *", "2024-05-01T08:00:00+08:00", "2024-05-01T20:00:00+08:00"},
      // Both day fields restricted: either matches (1 May 2024 is a Wednesday).
      {"Asia/Shanghai", "0 0 13 * 5", "2024-05-01T00:00:00+08:00", "2024-05-03T00:00:00+08:00"},
      {"Asia/Shanghai", "0 0 13 * 5", "2024-05-10T00:00:00+08:00", "2024-05-13T00:00:00+08:00"},
      // Only one restricted: both must match (a Friday the 13th).
      {"Asia/Shanghai", "0 0 13 * *", "2024-05-13T00:00:00+08:00", "2024-06-13T00:00:00+08:00"},
      {"Asia/Shanghai", "0 0 */1 * 5", "2024-05-01T00:00:00+08:00", "2024-05-03T00:00:00+08:00"},
      // The 31st skips short months; 29 February only in leap years.
      {"Asia/Shanghai", "0 0 31 * *", "2024-04-01T00:00:00+08:00", "2024-05-31T00:00:00+08:00"},
      {"Asia/Shanghai", "0 0 29 2 *", "2024-03-01T00:00:00+08:00", "2028-02-29T00:00:00+08:00"},
      // Zone prefixes override the runner's zone.
      {"Asia/Shanghai", "TZ=America/New_York 0 8 * * *", "2024-05-01T00:00:00Z", "2024-05-01T08:00:00-04:00"},
      {"Asia/Shanghai", "CRON_TZ=Europe/Berlin 30 6 * * *", "2024-05-01T00:00:00Z", "2024-05-01T06:30:00+02:00"},
      // Europe, spring: 02:00 jumps to 03:00 on 31 March 2024.
      {"Europe/Berlin", "30 2 * * *", "2024-03-30T12:00:00+01:00", "2024-03-31T03:00:00+02:00"},
      {"Europe/Berlin", "30 2 * * *", "2024-03-31T03:00:00+02:00", "2024-04-01T02:30:00+02:00"},
      {"Europe/Berlin", "0 * * * *", "2024-03-31T01:30:00+01:00", "2024-03-31T03:00:00+02:00"},
      // Europe, autumn: 03:00 goes back to 02:00 on 27 October 2024.
      {"Europe/Berlin", "30 2 * * *", "2024-10-27T00:00:00+02:00", "2024-10-27T02:30:00+02:00"},
      {"Europe/Berlin", "30 2 * * *", "2024-10-27T02:30:00+02:00", "2024-10-28T02:30:00+01:00"},
      {"Europe/Berlin", "*/30 * * * *", "2024-10-27T02:30:00+02:00", "2024-10-27T02:00:00+01:00"},
      {"Europe/Berlin", "*/30 * * * *", "2024-10-27T02:00:00+01:00", "2024-10-27T02:30:00+01:00"},
      // America: 10 March and 3 November 2024.
      {"America/New_York", "30 2 * * *", "2024-03-09T12:00:00-05:00", "2024-03-10T03:00:00-04:00"},
      {"America/New_York", "30 1 * * *", "2024-11-03T00:00:00-04:00", "2024-11-03T01:30:00-04:00"},
      {"America/New_York", "30 1 * * *", "2024-11-03T01:30:00-04:00", "2024-11-04T01:30:00-05:00"},
      {"America/New_York", "0 * * * *", "2024-11-03T01:00:00-04:00", "2024-11-03T01:00:00-05:00"},
      // Never matches.
      {"Asia/Shanghai", "0 0 30 2 *", "2024-01-01T00:00:00+08:00", ""},
      {"Europe/Berlin", "0 0 31 4 *", "2024-01-01T00:00:00+01:00", ""},
      // The calendar ends in year 9999.
      {"Europe/Berlin", "0 8 * * *", "9995-01-01T00:00:00Z", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone + " | " + c.expr + " | " + c.after);
    auto s = Parse(c.expr, MustZone(c.zone));
    ASSERT_TRUE(s) << s.error().message();
    auto next = (*s)->Next(MustTime(c.after));
    if (c.next.empty()) {
      // The streamed text is evaluated only when the check fails, that is when `next` holds a
      // value, so an empty optional is never dereferenced.
      EXPECT_FALSE(next.has_value()) << FormatRFC3339(*next);
      continue;
    }
    ASSERT_TRUE(next.has_value());
    // Compares text and not instants, so a right moment shown with a wrong offset fails too.
    EXPECT_EQ(FormatRFC3339(*next), c.next);
  }
}

TEST(CronNext, RepeatedHourFiresOnceForFixedHoursAndTwiceForWildcards) {
  Zone berlin = MustZone("Europe/Berlin");
  // Counts activations after `from` and up to `to` inclusive: Next is strict at the start, and the
  // loop breaks only past `end`.
  auto count_between = [&](const std::string& expr, const std::string& from, const std::string& to) {
    auto s = Parse(expr, berlin);
    EXPECT_TRUE(s);
    int n = 0;
    Time t = MustTime(from);
    Time end = MustTime(to);
    while (auto next = (*s)->Next(t)) {
      if (*next > end) break;
      ++n;
      // Feeding the result back in moves the search on; the loop ends because each Next is
      // strictly later than its argument.
      t = *next;
    }
    return n;
  };
  // 27 October 2024 has 25 hours in Berlin.
  EXPECT_EQ(count_between("30 2 * * *", "2024-10-26T23:00:00+02:00", "2024-10-27T23:00:00+01:00"), 1);
  // 25 hours with two activations each give 50. The window starts at 23:59, so midnight is the
  // first one counted and the next midnight lies outside.
  EXPECT_EQ(count_between("*/30 * * * *", "2024-10-26T23:59:00+02:00", "2024-10-27T23:59:00+01:00"), 50);
  // 31 March 2024 has 23 hours.
  EXPECT_EQ(count_between("0 * * * *", "2024-03-30T23:30:00+01:00", "2024-03-31T23:30:00+02:00"), 23);
  // 02:30 does not exist on this day, yet the fixed hour still fires once, at 03:00.
  EXPECT_EQ(count_between("30 2 * * *", "2024-03-30T23:00:00+01:00", "2024-03-31T23:00:00+02:00"), 1);
}

TEST(CronParse, Errors) {
  struct Bad {
    std::string expr;
    std::string part;  // a piece of the message
  };
  // Errors come from different stages. "TZ=Mars/Base" fails in the zone lookup before any field is
  // read, six fields fail on the count, so a leading seconds field is not accepted, and "0 0 * *
  // 7" fails because Sunday is written 0.
  const Bad cases[] = {
      {"0 5-2 * * *", "begins after it ends"},
      {"0 24 * * *", "out of range"},
      {"0 0 * FOO *", "unknown month value"},
      {"0 0 * * 7", "out of range"},
      {"TZ=Mars/Base 0 0 * * *", "unknown time zone"},
      {"0 0 0 * * *", "expected exactly 5 fields, found 6"},
      {"0 0 * *", "expected exactly 5 fields, found 4"},
      {"*/0 * * * *", "bad step"},
      {"1,,2 * * * *", "empty item"},
      {"@every soon", "bad duration"},
      {"@every -5m", "positive duration"},
      {"@fortnightly", "unrecognised descriptor"},
      {"", "empty spec"},
  };
  Zone utc = MustZone("UTC");
  for (const auto& c : cases) {
    auto s = Parse(c.expr, utc);
    // Stops the test here, because a success has no error to read in the next line.
    ASSERT_FALSE(s) << c.expr;
    EXPECT_TRUE(Contains(s.error().message(), c.part)) << c.expr << ": " << s.error().message();
  }
}

}  // namespace
}  // namespace tovarin::scheduler::cron
