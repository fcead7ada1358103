/*
 * Checks the fingerprint pair and the two log fields made from it. Known hashes pin the empty text
 * and "abc"; the other texts are checked for length and form only.
 */
#include "foundation/logging/fingerprint.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace tovarin::logging {
namespace {

TEST(LogFingerprintTest, LengthInBytesAndEightLowerHexDigits) {
  struct Case {
    std::string_view text;
    int64_t len;
    const char* sha8;  // nullptr: only the form is checked
  } cases[] = {
      {"", 0, "e3b0c442"},
      {"abc", 3, "ba7816bf"},
      {"你好吗", 9, nullptr},
      {"  Hello World\n", 14, nullptr},
  };
  for (const auto& c : cases) {
    auto [len, sha8] = logFingerprint(c.text);
    EXPECT_EQ(len, c.len) << c.text;
    if (c.sha8) {
      EXPECT_EQ(sha8, c.sha8) << c.text;
    }
    ASSERT_EQ(sha8.size(), 8u) << c.text;
    for (char ch : sha8) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << sha8;
  }
}

TEST(LogFingerprintTest, WhiteSpaceAndCaseChangeTheFingerprint) {
  const auto base = logFingerprint("Hello").second;
  // Each variant differs from "Hello" only in an outer space or in case, so trimming or case
  // folding before the hash would make one of them equal.
  for (std::string_view other : {" Hello", "Hello ", "hello", "HELLO"}) {
    EXPECT_NE(logFingerprint(other).second, base) << other;
  }
}

TEST(LogFingerprintTest, PromptFieldsAreLengthThenFingerprint) {
  auto capture = std::make_shared<LogCapture>();
  Logger log = NewCaptureLogger(capture);
  auto fields = promptShaFields("你好");
  log.Info("turn", {fields[0], fields[1]});
  ASSERT_EQ(capture->Lines().size(), 1u);
  const std::string line = capture->Lines()[0];
  const auto len_at = line.find("\"prompt_len\":6");
  const auto sha_at = line.find("\"prompt_sha8\":\"" + logFingerprint("你好").second + "\"");
  ASSERT_NE(len_at, std::string::npos) << line;
  ASSERT_NE(sha_at, std::string::npos) << line;
  // Both fields are found by position in the written line, which also proves their order.
  EXPECT_LT(len_at, sha_at);
}

}  // namespace
}  // namespace tovarin::logging
