/*
 * Feeds .env text to the parser and .env files to the loader, and checks both the values that come
 * out and the exact error messages. The first two tests work on strings alone and cover accepted
 * and malformed lines. The last two go through a temporary directory, as the loader takes a path,
 * and check which variables it may fill and how it reports a missing file.
 */
#include "foundation/config/dotenv.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/env.hpp"
#include "common/test_util.hpp"

namespace tovarin::config {
namespace {

TEST(Dotenv, ParsesTheAcceptedLineForms) {
  // The file's own escapes are doubled here: in DOUBLE the file holds a backslash and an n, which
  // become a newline, while SINGLE keeps both characters. The text opens with a UTF-8 byte order
  // mark; left in place, it would hide the # and the first line would fail for want of a
  // separator.
  const std::string text =
      "\xEF\xBB\xBF# leading comment\n"
      "\n"
      "PLAIN=value\r\n"
      "  SPACED  =  padded value  \n"
      "export EXPORTED=yes\n"
      "DOUBLE=\"a \\\"quoted\\\" line\\nnext # not a comment\"  # comment\n"
      "SINGLE='raw \\n kept'\n"
      "BARE=abc # trailing comment\n"
      "HASH=abc#def\n"
      "COLON: spaced\n"
      "EMPTY=\n"
      "EQUALS=a=b=c";
  auto pairs = ParseDotenv(text);
  ASSERT_TRUE(pairs) << pairs.error().message();
  // HASH keeps its # because no blank stands before it, and EQUALS is split at the first = only.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"PLAIN", "value"},
      {"SPACED", "padded value"},
      {"EXPORTED", "yes"},
      {"DOUBLE", "a \"quoted\" line\nnext # not a comment"},
      {"SINGLE", "raw \\n kept"},
      {"BARE", "abc"},
      {"HASH", "abc#def"},
      {"COLON", "spaced"},
      {"EMPTY", ""},
      {"EQUALS", "a=b=c"},
  };
  EXPECT_EQ(*pairs, want);
}

TEST(Dotenv, RejectsMalformedLinesWithTheirNumber) {
  struct Case {
    std::string text, error;
  };
  // Lines count from 1, and one bad line fails the whole text: the valid A=1 does not save the
  // first case.
  const Case cases[] = {
      {"A=1\nno separator here\n", ".env line 2: missing \"=\""},
      {"BAD KEY=1", ".env line 1: invalid variable name \"BAD KEY\""},
      {"=1", ".env line 1: invalid variable name \"\""},
      {"A=\"open", ".env line 1: unterminated quoted value"},
      {"A='x' y", ".env line 1: unexpected text after quoted value"},
  };
  for (const auto& c : cases) {
    auto r = ParseDotenv(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

TEST(Dotenv, FillsOnlyVariablesThatAreNotSet) {
  testutil::TempDir dir;
  const std::string path = dir.File(".env");
  // The temporary stream closes at the end of this statement, so the text is on disk before
  // LoadDotenv reads it.
  std::ofstream(path) << "DOTENV_T_NEW=from-file\nDOTENV_T_SET=from-file\nDOTENV_T_EMPTY=from-file\n";
  ScopedEnv env;
  // nullopt leaves the variable unset, unlike the empty text given to DOTENV_T_EMPTY below.
  env.Set("DOTENV_T_NEW", std::nullopt);
  env.Set("DOTENV_T_SET", "from-env");
  env.Set("DOTENV_T_EMPTY", "");
  ASSERT_TRUE(LoadDotenv(path));
  EXPECT_EQ(Getenv("DOTENV_T_NEW"), "from-file");
  EXPECT_EQ(Getenv("DOTENV_T_SET"), "from-env");
  // The optional tells a variable set to an empty text from one that is not set.
  EXPECT_EQ(LookupEnv("DOTENV_T_EMPTY"), std::optional<std::string>(""));
}

TEST(Dotenv, AMissingFileSaysWhichAndWhy) {
  testutil::TempDir dir;
  auto st = LoadDotenv(dir.File("absent.env"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open " + dir.File("absent.env") + ": no such file or directory");
}

}  // namespace
}  // namespace tovarin::config
