#include "foundation/crashreport/scrub.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/text.hpp"

namespace tovarin::crashreport {
namespace {

TEST(ScrubTextTest, Cases) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"api_key=abc123, next", "api_key=<redacted>, next"},
      {"password=p;x", "password=<redacted>;x"},
      {R"({"access_token": "abc.def", "n": 1})", R"({"access_token": "<redacted>, "n": 1})"},
      {"Authorization: Bearer abc123\r\n", "Authorization: Bearer <redacted>\r\n"},
      {"token:   \nnext", "token:   \nnext"},
      {"mytoken=abc", "mytoken=abc"},
      {"my_token=abc", "my_token=<redacted>"},
      {"x bearer ", "x bearer <redacted>"},
      {"bearer", "bearer"},
      {"t eyJhbGc.eyJzdWIi.sig-_1 end", "t <jwt-redacted> end"},
      {"eyJhbGc.only", "eyJhbGc.only"},
      {"mail me at a.b@example.com.", "mail me at a.b@example.com."},
      {"mail me at a.b@example.com now", "mail me at <email-redacted> now"},
      {"user@localhost here", "user@localhost here"},
      {"call 12812345678", "call 12812345678"},
      {"call 13812345678 or 19912345678", "call <phone-redacted> or <phone-redacted>"},
      {"n 913812345678", "n 913812345678"},
      {"n 138123456789", "n 138123456789"},
      {"key sk-abcdef end", "key sk-abcdef end"},
      {"key sk-abcdefg end", "key <key-redacted> end"},
      {"id AKIAABCDEFGHIJKLMNOP!", "id <key-redacted>!"},
      {"id AKIAabcdefghijklmnop", "id AKIAabcdefghijklmnop"},
      {"plain text 你好", "plain text 你好"},
  };
  for (const auto& c : cases) EXPECT_EQ(ScrubText(c.in), c.want) << c.in;
}

TEST(ScrubTextTest, PassesMeet) {
  // The named-field pass keeps the scheme word; the bearer pass then takes
  // the marker standing after it as its value, so one marker remains.
  EXPECT_EQ(ScrubText("token=Bearer abc"), "token=Bearer <redacted>");
  EXPECT_EQ(ScrubText("token=Bearer abc, bearer xyz"), "token=Bearer <redacted>, bearer <redacted>");
  // A secret under a named key never survives to the later passes.
  EXPECT_EQ(ScrubText("secret=sk-abcdefghij"), "secret=<redacted>");
}

TEST(ScrubTextTest, CapsAtEightThousandCodePoints) {
  std::string in;
  for (int i = 0; i < 9000; ++i) in += "中";
  const std::string out = ScrubText(in);
  std::string want;
  for (int i = 0; i < 8000; ++i) want += "中";
  EXPECT_EQ(out, want + "...<truncated>");
  std::string exact;
  for (int i = 0; i < 8000; ++i) exact += "中";
  EXPECT_EQ(ScrubText(exact), exact);
}

}  // namespace
}  // namespace tovarin::crashreport
