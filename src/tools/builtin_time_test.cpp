// The tests run with TZ=Asia/Shanghai (CST, +08:00).
#include <gtest/gtest.h>

#include "tools/builtin_tools.hpp"

namespace tovarin::tools {
namespace {

// 2024-05-01 03:03:09 UTC, 11:03:09 in Shanghai.
constexpr int64_t kNow = 1714532589;

// Runs one call on a clock fixed at kNow and folds the outcome into one string, so a table row can
// expect either an answer or an error. Text that is not JSON fails the check, and the tool then
// still runs with an empty table.
std::string TimeCalc(std::string_view json) {
  auto args = ParseSortedJson(json);
  EXPECT_TRUE(args) << json;
  auto tool = NewTimeCalcTool(std::make_shared<FakeClock>(Time::FromUnix(kNow)));
  auto r = tool(Context::Background(), args ? *args : SortedJson::object());
  return r ? *r : "ERR: " + r.error().message();
}

// A row holds the arguments as JSON text and the exact answer, or "ERR: " and the message.
struct Case {
  const char* args;
  const char* want;
};

// Hours and minutes are cut to whole units, so 9:00 plus 1.9 hours is 10:00, while 1.5 days move
// the base by 36 hours. Amounts add up: -1 day and 48 hours take May 1 to May 2. The limit is a
// signed 64-bit count of nanoseconds, about 9223372036.85 seconds: 106751 days are 9223286400
// seconds and pass, 153722868 minutes are 9223372080 and do not.
TEST(TimeCalc, AddMode) {
  const Case cases[] = {
      // A date-only base keeps the date-only form, whatever is added.
      {R"({"base_time":"2024-01-31","add_days":1})", "2024-02-01"},
      {R"({"base_time":"2024-01-31","add_days":1,"add_hours":5})", "2024-02-01"},
      {R"({"base_time":"2024/02/28","days":1})", "2024-02-29"},
      // No zone given reads as UTC; the ":" selects the RFC 3339 form.
      {R"({"base_time":"2024-05-01 10:00:00","add_hours":2})", "2024-05-01T12:00:00Z"},
      {R"({"base_time":"2024-05-01 9:00:00","add_hours":1.9})", "2024-05-01T10:00:00Z"},
      {R"({"base_time":"2024-05-01T10:00:00+08:00","add_minutes":-30})", "2024-05-01T09:30:00+08:00"},
      {R"({"base_time":"2024-05-01T10:00:00.75-03:30","add_minutes":2.9})", "2024-05-01T10:02:00-03:30"},
      {R"({"base_time":"2024-05-01T00:00:00Z","add_days":1.5})", "2024-05-02T12:00:00Z"},
      {R"({"base_time":"2024-05-01T00:00:00Z","add_days":-0.5})", "2024-04-30T12:00:00Z"},
      // Amounts given as text are ignored; a later alternative counts.
      {R"({"base_time":"2024-05-01","add_days":"2","days":2})", "2024-05-03"},
      {R"({"base_time":"2024-05-01","add_days":"2"})", "2024-05-01"},
      {R"({"date":"2024-05-01","d":-1,"h":48})", "2024-05-02"},
      {R"({"start_date":"2024-05-01","add_days":1})", "2024-05-02"},
      // No base: the current local time.
      {R"({})", "2024-05-01T11:03:09+08:00"},
      {R"({"add_minutes":60})", "2024-05-01T12:03:09+08:00"},
      {R"({"format":"MST -07:00"})", "CST +08:00"},
      // Amounts beyond the nanosecond range of a move are refused.
      {R"({"base_time":"2024-05-01","add_days":200000})", "ERR: amount out of range"},
      {R"({"base_time":"2024-05-01","add_hours":-1e300})", "ERR: amount out of range"},
      {R"({"base_time":"2024-05-01","add_minutes":153722868})", "ERR: amount out of range"},
      {R"({"base_time":"2024-05-01","add_days":106751})", "2316-08-10"},
  };
  for (const auto& c : cases) EXPECT_EQ(TimeCalc(c.args), c.want) << c.args;
}

// Text around the percent directives is read as layout too: the "1" in "Q1 %Y" stands for the
// month, so May gives "Q5 2024". Day 122 is 31+29+31+30 days up to the end of April, plus one. The
// +08:00 row prints CST because the offset matches the test's zone; +05:00 has no zone name, so
// MST prints +0500.
TEST(TimeCalc, Formats) {
  const Case cases[] = {
      {R"({"base_time":"2024-05-01","format":"%Y年%m月%d日"})", "2024年05月01日"},
      {R"({"base_time":"2024-05-01 14:03:09","format":"%Y-%m-%d %H:%M:%S"})", "2024-05-01 14:03:09"},
      {R"({"base_time":"2024-05-01 14:03:09","format":"%I:%M %p, %A %a %B %b, day %j week %U/%W"})",
       "02:03 PM, Wednesday Wed May May, day 122 week 00/00"},
      {R"({"base_time":"2024-05-01","format":"%%Y"})", "%2024"},
      {R"({"base_time":"2024-05-01","format":"%y %Z %z %f"})", "24 %Z %z %f"},
      {R"({"base_time":"2024-05-01","format":"YYYY-MM-DD"})", "YYYY-MM-DD"},
      {R"({"base_time":"2024-05-01","format":"Q1 %Y"})", "Q5 2024"},
      {R"({"base_time":"2024-05-01T10:00:00+08:00","format":"Jan _2 3:04PM MST"})", "May  1 10:00AM CST"},
      {R"({"base_time":"2024-05-01T10:00:00+05:00","format":"MST Z07:00"})", "+0500 +05:00"},
      {R"({"base_time":"2024-05-01T10:00:00Z","format":"MST Z07:00"})", "UTC Z"},
      {R"({"base_time":"2024-05-01","format":"2006-01-02T15:04:05.000Z07:00 MST"})", "2024-05-01T00:00:00.000Z UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(TimeCalc(c.args), c.want) << c.args;
}

// A start and an end together select the difference, even with "operation":"add". The answer
// repeats both dates as written and gives end minus start in whole units. January 1 to March 1,
// 2024 is 31+29 = 60 days, or 1440 hours; January 2 back to 01:00 on January 1 is -23 hours, hence
// 0 days. The unit "H" is not "h", so 8 hours show as 0 days.
TEST(TimeCalc, DifferenceMode) {
  const Case cases[] = {
      {R"({"start_date":"2024-01-01","end_date":"2024-03-01"})", "从 2024-01-01 到 2024-03-01 相差 60 天"},
      {R"({"start_date":"2024-01-01","end_date":"2024-03-01","unit":"h"})",
       "从 2024-01-01 到 2024-03-01 相差 1440 小时"},
      {R"({"start":"2024-01-01","end":"2024-01-01 01:30:00","unit":"minute"})",
       "从 2024-01-01 到 2024-01-01 01:30:00 相差 90 分钟"},
      {R"({"start_date":"2024-03-01","end_date":"2024-01-01","unit":"hours"})",
       "从 2024-03-01 到 2024-01-01 相差 -1440 小时"},
      {R"({"start_date":"2024-03-01","end_date":"2024-01-01"})", "从 2024-03-01 到 2024-01-01 相差 -60 天"},
      // Cut toward zero.
      {R"({"start":"2024-01-01","end":"2024-01-01 12:00:00"})", "从 2024-01-01 到 2024-01-01 12:00:00 相差 0 天"},
      {R"({"from":"2024-01-02","until":"2024-01-01 01:00:00","unit":"days"})",
       "从 2024-01-02 到 2024-01-01 01:00:00 相差 0 天"},
      // Offsets count; unknown units and other letter cases mean days.
      {R"({"begin":"2024-01-01T00:00:00+08:00","to":"2024-01-01T00:00:00Z","unit":"H"})",
       "从 2024-01-01T00:00:00+08:00 到 2024-01-01T00:00:00Z 相差 0 天"},
      {R"({"start_time":"2024-01-01T00:00:00+08:00","end_time":"2024-01-01T00:00:00Z","unit":"hr"})",
       "从 2024-01-01T00:00:00+08:00 到 2024-01-01T00:00:00Z 相差 8 小时"},
      // Spans beyond the nanosecond count are held at its limit.
      {R"({"start_date":"0001-01-01","end_date":"9999-12-31"})", "从 0001-01-01 到 9999-12-31 相差 106751 天"},
      {R"({"operation":"diff","start_date":"2024-01-01"})",
       "ERR: start_date and end_date required for difference operation"},
      {R"({"operation":"difference"})", "ERR: start_date and end_date required for difference operation"},
      {R"({"operation":"add","start_date":"2024-01-01","end_date":"2024-01-02"})",
       "从 2024-01-01 到 2024-01-02 相差 1 天"},
      {R"({"start_date":"2024-02-30","end_date":"2024-03-01"})",
       "ERR: invalid start_date: unrecognized time format: 2024-02-30"},
      {R"({"start_date":"2024-02-01","end_date":"tomorrow"})",
       "ERR: invalid end_date: unrecognized time format: tomorrow"},
  };
  for (const auto& c : cases) EXPECT_EQ(TimeCalc(c.args), c.want) << c.args;
}

// Accepted texts are compared as instants in UTC, so 10:00 at +08:00 must read as 02:00Z.
TEST(TimeCalc, ParseTimeFlexibleForms) {
  struct Form {
    const char* text;
    const char* utc;  // the instant in UTC, or nullptr when refused
  };
  const Form forms[] = {
      {"2024-05-01T10:00:00+08:00", "2024-05-01T02:00:00Z"},
      {"2024-05-01T10:00:00.123456789Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01", "2024-05-01T00:00:00Z"},
      {"2024/05/01", "2024-05-01T00:00:00Z"},
      {"2024-05-01 7:05:09", "2024-05-01T07:05:09Z"},
      {"2024/05/01 17:05:09", "2024-05-01T17:05:09Z"},
      {"2024-02-29", "2024-02-29T00:00:00Z"},
      {"2024-02-30", nullptr},  // impossible dates do not roll over
      {"2023-02-29", nullptr},
      {"2024-13-01", nullptr},
      {"2024-05-01T10:00:00", nullptr},  // RFC 3339 needs its offset
      {"2024-05-01T10:00+08:00", nullptr},
      {"2024-05-01 24:00:00", nullptr},
      {"2024-05-01 10:00", nullptr},
      {"2024-5-1", nullptr},
      {"2024-05/01", nullptr},
      {" 2024-05-01", nullptr},
      {"2024-05-01 ", nullptr},
      {"2024-05-01x", nullptr},
      {"", nullptr},
  };
  for (const auto& f : forms) {
    auto t = parseTimeFlexible(f.text);
    if (f.utc == nullptr) {
      // ASSERT ends the test if a bad text was accepted, since the next line reads an error that a
      // successful result does not have.
      ASSERT_FALSE(t) << f.text;
      EXPECT_EQ(t.error().message(), std::string("unrecognized time format: ") + f.text);
      continue;
    }
    ASSERT_TRUE(t) << f.text << ": " << t.error().message();
    // The output stops at whole seconds, so the fraction .123456789 is accepted but does not show.
    EXPECT_EQ(FormatRFC3339(t->time.UTC()), f.utc) << f.text;
  }
  // The zone is checked apart from the instant because it decides how an answer is shown. "Z" and
  // "+00:00" name the same offset but give kUTC and kFixed, and +08:00 is kLocal just because the
  // tests run in the Shanghai zone.
  EXPECT_EQ(parseTimeFlexible("2024-05-01").value().zone, FlexibleTime::Zone::kUTC);
  EXPECT_EQ(parseTimeFlexible("2024-05-01T10:00:00Z").value().zone, FlexibleTime::Zone::kUTC);
  EXPECT_EQ(parseTimeFlexible("2024-05-01T10:00:00+08:00").value().zone, FlexibleTime::Zone::kLocal);
  EXPECT_EQ(parseTimeFlexible("2024-05-01T10:00:00+00:00").value().zone, FlexibleTime::Zone::kFixed);

  EXPECT_EQ(TimeCalc(R"({"base_time":"2024-02-30"})"), "ERR: invalid base_time: unrecognized time format: 2024-02-30");
}

TEST(TimeCalc, StrftimeToLayout) {
  // Layouts are written with the parts of one reference time, Monday, January 2, 2006, 15:04:05,
  // so %H becomes "15" and %I "03".
  EXPECT_EQ(strftimeToLayout("%Y-%m-%d %H:%M:%S"), "2006-01-02 15:04:05");
  EXPECT_EQ(strftimeToLayout("%I %p %A %a %B %b %j %U %W %y"), "03 PM Monday Mon January Jan 002 00 00 06");
  // "%%Y" comes out as "%" and the year element; %Z has no replacement and stays.
  EXPECT_EQ(strftimeToLayout("%%Y %% %Z"), "%2006 % %Z");
  // Plain text is copied, so this "Mon" will later be read as the weekday element.
  EXPECT_EQ(strftimeToLayout("Mon %d"), "Mon 02");
  EXPECT_EQ(strftimeToLayout("no directive 2006"), "no directive 2006");
}

}  // namespace
}  // namespace tovarin::tools
