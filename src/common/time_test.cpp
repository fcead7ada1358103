/*
 * Pins down the text forms of times and durations, calendar arithmetic, and a clock that moves
 * when told to. Tables of input and expected result drive the text tests, many of which parse and
 * then format, so a fault on either side shows. The clock tests run sleepers on threads of their
 * own. Each sleeper must be seen asleep through AwaitSleepers before the clock is advanced or its
 * context cancelled, or the outcome would depend on thread timing.
 */
#include "common/time.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>

namespace tovarin {
namespace {

using namespace std::chrono_literals;

// The zero value is midnight UTC on 1 January of year 1, so its stored text must parse back to a
// time that IsZero accepts.
TEST(Time, ZeroTimeRoundTrips) {
  EXPECT_EQ(FormatDBTime(Time()), "0001-01-01 00:00:00+00:00");
  auto back = ParseDBTime("0001-01-01 00:00:00+00:00");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->IsZero());
  EXPECT_EQ(FormatRFC3339Nano(Time()), "0001-01-01T00:00:00Z");
}

TEST(Time, NonUtcOffsetsRoundTrip) {
  const char* texts[] = {
      "2024-03-05 07:08:09.123456789+08:00",
      "2024-03-05 07:08:09.5-05:30",
      "1999-12-31 23:59:59+00:00",
      "2024-02-29 00:00:00.000001+14:00",
  };
  for (const char* text : texts) {
    auto t = ParseDBTime(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(FormatDBTime(*t), text);
  }
  Time t = *ParseDBTime("2024-03-05 07:08:09.120+08:00");
  EXPECT_EQ(t.Offset(), 8 * 3600);
  EXPECT_EQ(FormatDBTime(t), "2024-03-05 07:08:09.12+08:00");  // trailing zeros trimmed
  EXPECT_EQ(FormatDBTime(t.UTC()), "2024-03-04 23:08:09.12+00:00");
  EXPECT_EQ(FormatRFC3339Nano(t.UTC()), "2024-03-04T23:08:09.12Z");
  EXPECT_EQ(FormatRFC3339(t), "2024-03-05T07:08:09+08:00");
  EXPECT_EQ(t, t.UTC());  // same instant
  // Equality compares instants; Identical also compares the offset, so it tells +08:00 from UTC.
  EXPECT_FALSE(t.Identical(t.UTC()));
}

TEST(Time, ShorterFormsParse) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Missing parts are filled in: no offset reads as UTC, no seconds as 00 and no time of day as
  // midnight.
  const Case cases[] = {
      {"2024-03-05T07:08:09.5+08:00", "2024-03-05 07:08:09.5+08:00"},
      {"2024-03-05 07:08:09.5", "2024-03-05 07:08:09.5+00:00"},
      {"2024-03-05T07:08:09", "2024-03-05 07:08:09+00:00"},
      {"2024-03-05 07:08", "2024-03-05 07:08:00+00:00"},
      {"2024-03-05T07:08", "2024-03-05 07:08:00+00:00"},
      {"2024-03-05", "2024-03-05 00:00:00+00:00"},
      {"2024-03-05T07:08:09Z", "2024-03-05 07:08:09+00:00"},
  };
  for (const auto& c : cases) {
    auto t = ParseDBTime(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(FormatDBTime(*t), c.want) << c.in;
  }
  // Out-of-range fields are refused here, not carried over as Time::Date does: 30 February does
  // not become 1 March. An offset needs its colon.
  for (const char* bad : {"", "2024-3-5", "2024-02-30", "2024-13-01", "2024-03-05 25:00:00", "2024-03-05 07:08:09 x",
                          "yesterday", "2024-03-05 07:08:09+0800"}) {
    EXPECT_FALSE(ParseDBTime(bad)) << bad;
  }
}

TEST(Time, Rfc3339) {
  auto t = ParseRFC3339("2024-03-05T07:08:09.000000001-07:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Nanosecond(), 1);
  EXPECT_EQ(FormatRFC3339Nano(*t), "2024-03-05T07:08:09.000000001-07:00");
  // 07:08:09 at seven hours behind UTC is 14:08:09 UTC, 50889 seconds into the day that starts at
  // 1709596800.
  EXPECT_EQ(t->Unix(), 1709647689);
  // This parser is stricter than ParseDBTime: it wants an upper-case T, an offset, and an
  // upper-case Z.
  EXPECT_FALSE(ParseRFC3339("2024-03-05 07:08:09Z"));
  EXPECT_FALSE(ParseRFC3339("2024-03-05T07:08:09"));
  EXPECT_FALSE(ParseRFC3339("2024-03-05t07:08:09Z"));
  EXPECT_FALSE(ParseRFC3339("2024-03-05T07:08:09z"));
}

TEST(Time, CalendarArithmetic) {
  Time t = Time::Date(2024, 1, 31, 12, 0, 0, 0, 8 * 3600);
  // 31 January plus one month is 31 February; February 2024 has 29 days, so the two extra days
  // land on 2 March.
  EXPECT_EQ(FormatDBTime(t.AddDate(0, 1, 0)), "2024-03-02 12:00:00+08:00");  // normalised like Date
  // Month 14 of 2023 is February 2024, and second -1 of its first day steps back to the end of
  // January.
  EXPECT_EQ(FormatDBTime(Time::Date(2023, 14, 1, 0, 0, -1, 0, 0)), "2024-01-31 23:59:59+00:00");
  EXPECT_EQ(t.Civil().weekday, 3);  // a Wednesday
  EXPECT_EQ(Time::FromUnixMilli(-1).UnixMilli(), -1);
  // The nanosecond part counts forward from second -1, so it stays non-negative before 1970.
  EXPECT_EQ(Time::FromUnix(0).Add(-1ns).Nanosecond(), 999999999);
  EXPECT_EQ(Time::FromUnix(10).Sub(Time::FromUnix(7, 500000000)), 2500ms);
  // An int64 count of nanoseconds spans about 292 years, far less than the two thousand years
  // between these times.
  EXPECT_EQ(Time().Sub(Time::FromUnix(2000000000)), Duration::min());  // saturates
  EXPECT_EQ(Time::FromSystem(Time::FromUnix(5, 7).ToSystem()).UnixNano(), 5000000007);
}

// Below one minute a single unit carries the fraction; from one minute up the smaller units are
// written even when zero, so 60s is "1m0s".
TEST(Duration, FormatsAsGo) {
  const std::pair<Duration, const char*> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1µs"},
      {2us, "2µs"},
      {300ms, "300ms"},
      {1500ms, "1.5s"},
      {60s, "1m0s"},
      {75s, "1m15s"},
      {3600s, "1h0m0s"},
      {-1500ms, "-1.5s"},
      {90min + 1ns, "1h30m0.000000001s"},
      {Duration::max(), "2562047h47m16.854775807s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want);
}

TEST(Duration, ParsesAsGo) {
  // Both micro signs, U+00B5 and U+03BC, are accepted. Duration::min() has a magnitude one above
  // max(), so its digits do not fit a positive int64 that is negated afterwards.
  const std::pair<const char*, Duration> ok[] = {
      {"0", 0ns},
      {"300ms", 300ms},
      {"-1.5h", -90min},
      {"1h30m", 90min},
      {"+5s", 5s},
      {"1.5s", 1500ms},
      {".5s", 500ms},
      {"1us", 1us},
      {"1µs", 1us},
      {"1μs", 1us},
      {"2h45m30.5s", 2h + 45min + 30500ms},
      {"9223372036854775807ns", Duration::max()},
      {"-9223372036854775808ns", Duration::min()},
  };
  for (const auto& [text, want] : ok) {
    auto d = ParseDuration(text);
    ASSERT_TRUE(d) << text;
    EXPECT_EQ(*d, want) << text;
  }
  // 3000000h is 1.08e19 ns, above the int64 limit of about 9.22e18, so it must be refused, not
  // wrapped.
  const std::pair<const char*, const char*> bad[] = {
      {"", "time: invalid duration \"\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"-", "time: invalid duration \"-\""},
      {".s", "time: invalid duration \".s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const auto& [text, want] : bad) {
    auto d = ParseDuration(text);
    ASSERT_FALSE(d) << text;
    EXPECT_EQ(d.error().message(), want);
  }
  // A bare number in a configuration counts nanoseconds, though ParseDuration refuses it for want
  // of a unit.
  EXPECT_EQ(*ParseConfigDuration("1500000000"), 1500ms);
  EXPECT_EQ(*ParseConfigDuration("2m"), 2min);
  EXPECT_FALSE(ParseConfigDuration("x"));
}

TEST(FakeClock, SleepersWakeOnAdvanceOrCancel) {
  FakeClock clock(Time::FromUnix(1000));
  auto sleeper = std::async(std::launch::async, [&] { return clock.Sleep(Context::Background(), 10s); });
  // Waits until the sleep is registered. If the clock advanced first, the sleep would count its 10
  // s from a later time and the checks below would fail.
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(9s);
  EXPECT_EQ(sleeper.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(clock.Sleepers(), 1);
  clock.Advance(1s);
  ASSERT_EQ(sleeper.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(sleeper.get());
  EXPECT_EQ(clock.Now().Unix(), 1010);

  // A sleeper Advance passed stops counting at once, before its thread has
  // woken: waiting for a sleeper after an advance waits for its next sleep.
  auto passed = std::async(std::launch::async, [&] { return clock.Sleep(Context::Background(), 1s); });
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(1s);
  EXPECT_EQ(clock.Sleepers(), 0);
  ASSERT_EQ(passed.wait_for(10s), std::future_status::ready);

  auto [ctx, cancel] = WithCancel(Context::Background());
  auto cancelled = std::async(std::launch::async, [&, c = ctx] { return clock.Sleep(c, 1h); });
  ASSERT_TRUE(clock.AwaitSleepers(1));
  cancel();
  ASSERT_EQ(cancelled.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(cancelled.get());
  EXPECT_EQ(clock.Sleepers(), 0);
  auto steady = clock.SteadyNow();
  clock.Advance(1min);
  EXPECT_EQ(clock.SteadyNow() - steady, 1min);
}

TEST(WithClockTimeout, FakeClockEndsTheContextWithTheDeadlineError) {
  auto clock = std::make_shared<FakeClock>();
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [ctx, cancel] = WithClockTimeout(parent, clock, 10s);
  clock->Advance(9s);
  EXPECT_FALSE(ctx.Done());
  clock->Advance(1s);
  ASSERT_TRUE(ctx.Done());
  // The context must report a passed deadline, not a cancellation, although the fake clock ended
  // it; the parent stays open.
  EXPECT_TRUE(IsError(ctx.Err(), ErrDeadlineExceeded()));
  EXPECT_FALSE(parent.Done());

  // Ended early by its own cancel or by the parent: the timer does nothing later.
  auto [early, end_early] = WithClockTimeout(parent, clock, 5s);
  end_early();
  clock->Advance(5s);
  EXPECT_TRUE(IsError(early.Err(), ErrCanceled()));
  auto [child, end_child] = WithClockTimeout(parent, clock, 5s);
  cancel_parent();
  EXPECT_TRUE(IsError(child.Err(), ErrCanceled()));
  end_child();
  cancel();

  // The real clock gives a real deadline.
  auto [real, end_real] = WithClockTimeout(Context::Background(), SystemClock(), 1h);
  EXPECT_TRUE(real.Deadline().has_value());
  end_real();
}

TEST(ParseTimeFlexible, AcceptsTheStoredFormsOnly) {
  const int32_t cst = 8 * 3600;
  struct Case {
    std::string text;
    std::optional<Time> want;  // nullopt: unsupported
  };
  // Fractions beyond nine digits are cut, not rounded: .1234567891 gives 123456789 ns. A lone date
  // and a "T" form without offset are refused here, though ParseDBTime takes both.
  const Case cases[] = {
      {"2025-03-01 10:20:30+08:00", Time::Date(2025, 3, 1, 10, 20, 30, 0, cst)},
      {"2025-03-01T10:20:30Z", Time::Date(2025, 3, 1, 10, 20, 30, 0, 0)},
      {"2025-03-01T10:20:30.5+08:00", Time::Date(2025, 3, 1, 10, 20, 30, 500000000, cst)},
      {"2025-03-01 10:20:30", Time::Date(2025, 3, 1, 10, 20, 30, 0, 0)},
      {"2025-03-01 10:20:30.123456789+08:00", Time::Date(2025, 3, 1, 10, 20, 30, 123456789, cst)},
      {"2025-03-01 10:20:30.5 +08:00", Time::Date(2025, 3, 1, 10, 20, 30, 500000000, cst)},
      {"2025-03-01 10:20:30.123", Time::Date(2025, 3, 1, 10, 20, 30, 123000000, 0)},
      {"2025-03-01 10:20:30.1234567891-05:30", Time::Date(2025, 3, 1, 10, 20, 30, 123456789, -(5 * 3600 + 1800))},
      {"01/03/2025", std::nullopt},
      {"2025-03-01", std::nullopt},
      {"2025-03-01T10:20:30", std::nullopt},
      {"2025-03-01 10:20:30Z", std::nullopt},
      {"2025-02-30 10:20:30", std::nullopt},
      {"2025-03-01 10:20:30+08:00 ", std::nullopt},
      {"2025-03-01 10:20:30.+08:00", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = ParseTimeFlexible(c.text);
    if (c.want) {
      ASSERT_TRUE(t) << c.text << ": " << t.error().message();
      // Compares with Identical because == would accept the right instant under a wrong offset.
      EXPECT_TRUE(t->Identical(*c.want)) << c.text << " -> " << FormatRFC3339Nano(*t);
    } else {
      ASSERT_FALSE(t) << c.text;
      EXPECT_EQ(t.error().message(), "unsupported time format: " + c.text);
    }
  }
  EXPECT_EQ(ParseTimeFlexible("").error().message(), "empty time string");
}

}  // namespace
}  // namespace tovarin
