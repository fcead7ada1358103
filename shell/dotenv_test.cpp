/*
 * Covers the line parser alone with a table, then load_dotenv on real files in temporary folders,
 * judged by the environment and the captured log. Loading writes the process environment, which
 * outlives a test, so the names expected to be set carry the process id and are removed
 * afterwards.
 */
#include "shell/dotenv.hpp"

#include <cstdlib>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/env.hpp"
#include "common/test_util.hpp"
#include "shell/testing_log.hpp"

namespace tovarin::shell {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(Dotenv, LineRules) {
  struct Case {
    std::string line;
    std::optional<DotenvEntry> want;
  };
  // D, D2 and D3 keep their quotes because no matching pair encloses the value. In E2 the # has no
  // space before it and stays in the value. With a tab after export the prefix does not match, so
  // the tab lands in the key and makes it invalid.
  const Case cases[] = {
      {"export A=1", DotenvEntry{"A", "1"}},
      {"B = two words # note", DotenvEntry{"B", "two words"}},
      {"Q=\"a #b\"", DotenvEntry{"Q", "a #b"}},
      {"C='x'", DotenvEntry{"C", "x"}},
      {"D=\"x", DotenvEntry{"D", "\"x"}},
      {"D2=\"", DotenvEntry{"D2", "\""}},
      {"D3='x\"", DotenvEntry{"D3", "'x\""}},
      {"D4=\"\\n\"", DotenvEntry{"D4", "\\n"}},  // nothing is unescaped
      {"E=", DotenvEntry{"E", ""}},
      {"E2=a#b", DotenvEntry{"E2", "a#b"}},
      {"  K = v \r", DotenvEntry{"K", "v"}},
      {"\u3000K2=v\u3000", DotenvEntry{"K2", "v"}},  // Unicode white space is trimmed
      {"9LIVES=1", DotenvEntry{"9LIVES", "1"}},
      {"U=a=b", DotenvEntry{"U", "a=b"}},
      {"MY-KEY=1", std::nullopt},
      {"=1", std::nullopt},
      {"F", std::nullopt},
      {"# G=1", std::nullopt},
      {"", std::nullopt},
      {"exportH=1", DotenvEntry{"exportH", "1"}},
      {"export\tI=1", std::nullopt},
      {"\xEF\xBB\xBFK=1", std::nullopt},  // a byte-order mark stays part of the key
  };
  for (const auto& c : cases) EXPECT_EQ(parse_dotenv_line(c.line), c.want) << c.line;
}

// Unsets the variables a test made load_dotenv set.
struct Unset {
  std::vector<std::string> names;
  // load_dotenv sets variables directly, and one left behind would count as present in a later
  // load in this process.
  ~Unset() {
    for (const auto& n : names) ::unsetenv(n.c_str());
  }
};

TEST(Dotenv, LoadsMissingKeysOnly) {
  testutil::TempDir dir;
  const std::string p = "TVDOTENV_" + std::to_string(::getpid()) + "_";
  Unset cleanup{{p + "NEW", p + "DUP", p + "CASE"}};
  ScopedEnv env(p + "SET", "process");
  env.Set(p + "case", "lower");
  env.Set(std::string(kUpdaterEndpointEnv), "  https://env.example  ");
  // The byte-order mark spoils only the first line, whose key becomes invalid; the lines after it
  // are still read.
  dir.Write(".env", "\xEF\xBB\xBF" + p + "BOM=1\n" + p + "NEW=fresh\n" + p + "SET=file\n" + p + "DUP=first\n" + p +
                        "DUP=second\n" + p + "CASE=upper\n" + std::string(kUpdaterEndpointEnv) +
                        "=https://file.example\n" + std::string(kUpdaterEndpointEnv) + "=https://env.example\n");
  testing::LogCapture log;
  load_dotenv(dir.path());

  EXPECT_EQ(LookupEnv(p + "NEW"), "fresh");
  EXPECT_EQ(LookupEnv(p + "SET"), "process");
  EXPECT_EQ(LookupEnv(p + "DUP"), "first");
  EXPECT_EQ(LookupEnv(p + "CASE"), "upper");  // names compare exactly
  EXPECT_EQ(LookupEnv(p + "case"), "lower");
  EXPECT_EQ(LookupEnv(p + "BOM"), std::nullopt);
  const std::string text = log.Text();
  // The padded value differs from the file's first value only: one warning.
  EXPECT_THAT(text, HasSubstr("[dotenv] ⚠ 更新端点取值不一致：进程 env TOVARIN_UPDATER_ENDPOINT=\"  "
                              "https://env.example  \" 压住随包 .env 值 \"https://file.example\"（本包取进程 env）"));
  EXPECT_THAT(text, Not(HasSubstr("值 \"https://env.example\"")));
  // The three are NEW, DUP and CASE: the second DUP line finds the first one's value already set,
  // and SET and the endpoint were there before the load.
  EXPECT_THAT(text, HasSubstr("[dotenv] 已加载 " + (dir.path() / ".env").string() + "（注入 3 项，已存在的进程 env 未覆盖）"));
}

TEST(Dotenv, UnreadableFilesAreOneInformationLine) {
  testutil::TempDir missing;
  testutil::TempDir latin1;
  // E9 followed by a newline is not valid UTF-8, so the whole file is refused, not just this
  // value.
  latin1.Write(".env", "TVDOTENV_LATIN1=caf\xE9\n");
  for (const auto* dir : {&missing, &latin1}) {
    testing::LogCapture log;
    load_dotenv(dir->path());
    EXPECT_THAT(log.Text(), HasSubstr("INFO  tovarin_desktop] [dotenv] 无 " + (dir->path() / ".env").string() +
                                          "（零配置启动，更新走内置默认端点）"));
  }
  EXPECT_EQ(LookupEnv("TVDOTENV_LATIN1"), std::nullopt);
}

TEST(Dotenv, ValueWithNulIsSkippedNamingTheKeyOnly) {
  testutil::TempDir dir;
  const std::string key = "TVDOTENV_NUL_" + std::to_string(::getpid());
  // The NUL is built as a one-character string because a literal converted to std::string would
  // end at it.
  dir.Write(".env", key + "=s3cr3t" + std::string(1, '\0') + "value\n");
  testing::LogCapture log;
  load_dotenv(dir.path());
  EXPECT_EQ(LookupEnv(key), std::nullopt);
  EXPECT_THAT(log.Text(), HasSubstr("WARN  tovarin_desktop] [dotenv] 跳过 " + key));
  EXPECT_THAT(log.Text(), Not(HasSubstr("s3cr3t")));
  // A skipped key does not stop the load, which still ends with its summary line.
  EXPECT_THAT(log.Text(), HasSubstr("（注入 0 项"));
}

}  // namespace
}  // namespace tovarin::shell
