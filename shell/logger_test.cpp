#include "shell/logger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/env.hpp"

namespace tovarin::shell {
namespace {

TEST(ShellLogger, LineForm) {
  const Time t = Time::FromUnix(1700000000, 999000000, 8 * 3600);  // shown in UTC, fraction dropped
  EXPECT_EQ(FormatLogLine(t, LogLevel::kInfo, kLogSource, "Tovarin 个人版桌面壳启动中", false),
            "[2023-11-14T22:13:20Z INFO  tovarin_desktop] Tovarin 个人版桌面壳启动中\n");
  EXPECT_EQ(FormatLogLine(t, LogLevel::kError, "webkit", "first\nsecond\nthird", false),
            "[2023-11-14T22:13:20Z ERROR webkit] first\n    second\n    third\n");
  EXPECT_EQ(FormatLogLine(t, LogLevel::kWarn, kLogSource, "x", true),
            "[2023-11-14T22:13:20Z \x1b[33mWARN \x1b[0m tovarin_desktop] x\n");
}

TEST(ShellLogger, FilterDirectives) {
  struct Case {
    std::string directives;
    std::string source;
    LogLevel level;
    bool enabled;
  };
  const Case cases[] = {
      {"", "tovarin_desktop", LogLevel::kInfo, true},  // no directive: info for all
      {"", "webkit", LogLevel::kDebug, false},
      {"debug", "webkit", LogLevel::kDebug, true},
      {"DEBUG", "webkit", LogLevel::kTrace, false},
      {"warn,tovarin_desktop=trace", "tovarin_desktop", LogLevel::kTrace, true},
      {"warn,tovarin_desktop=trace", "webkit", LogLevel::kInfo, false},
      {"tovarin_desktop=error", "tovarin_desktop", LogLevel::kWarn, false},
      {"tovarin_desktop=error", "webkit", LogLevel::kError, false},  // only sources named log
      {"a=info,a::b=off", "a::b", LogLevel::kError, false},          // the longest match wins
      {"a=info,a::b=off", "a::c", LogLevel::kInfo, true},
      {"a=info", "ab", LogLevel::kInfo, false},  // a prefix without "::" is another source
      {"off", "tovarin_desktop", LogLevel::kError, false},
      {" info , bogus ", "x", LogLevel::kInfo, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseLogFilter(c.directives).filter.Enabled(c.source, c.level), c.enabled)
        << c.directives << " / " << c.source << " / " << LogLevelName(c.level);
  }
}

TEST(ShellLogger, InvalidDirectivesAreIgnoredAndNamed) {
  auto parsed = ParseLogFilter("bogus,x=loud,=info,warn");
  EXPECT_THAT(parsed.invalid, ::testing::ElementsAre("bogus", "x=loud", "=info"));
  EXPECT_TRUE(parsed.filter.Enabled("any", LogLevel::kWarn));
  EXPECT_FALSE(parsed.filter.Enabled("any", LogLevel::kInfo));
  // Nothing usable at all: as if the variable were not set.
  EXPECT_TRUE(ParseLogFilter("bogus").filter.Enabled("any", LogLevel::kInfo));
}

TEST(ShellLogger, Style) {
  EXPECT_EQ(ParseLogStyle("always"), LogStyle::kAlways);
  EXPECT_EQ(ParseLogStyle("never"), LogStyle::kNever);
  EXPECT_EQ(ParseLogStyle("auto"), LogStyle::kAuto);
  EXPECT_EQ(ParseLogStyle("sometimes"), LogStyle::kAuto);
}

TEST(ShellLogger, FromTheEnvironment) {
  ScopedEnv env(std::string(kLogFilterEnv), "bogus,warn");
  env.Set(std::string(kLogStyleEnv), "always");
  ::testing::internal::CaptureStderr();
  auto logger = LoggerFromEnv();
  logger->Log(LogLevel::kWarn, kLogSource, "shown");
  logger->Log(LogLevel::kInfo, kLogSource, "hidden");
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(out, ::testing::HasSubstr("TOVARIN_DESKTOP_LOG: 忽略无效的日志过滤指令 \"bogus\"\n"));
  EXPECT_THAT(out, ::testing::HasSubstr("\x1b[33mWARN \x1b[0m tovarin_desktop] shown\n"));
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("hidden")));
}

}  // namespace
}  // namespace tovarin::shell
