/*
 * Checks the page builders by decoding their URLs back to HTML, and the version helpers by
 * comparing inputs with expected results. The page tests look for fragments rather than whole
 * documents, so styling can change without breaking them. No state is shared, so the tests can run
 * in any order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/text.hpp"
#include "shell/pages.hpp"
#include "shell/version.hpp"

namespace tovarin::shell {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Undoes html_data_url. Text that does not decode becomes an empty string, which then fails the
// callers' checks for expected content.
std::string Decoded(const std::string& url) {
  const std::string prefix = "data:text/html;charset=utf-8;base64,";
  EXPECT_TRUE(HasPrefix(url, prefix)) << url;
  auto body = url.substr(prefix.size());
  // Padded Base64 comes in groups of four characters.
  EXPECT_EQ(body.size() % 4, 0u);
  EXPECT_EQ(body.find_first_of("\r\n"), std::string::npos);
  return Base64Decode(body).value_or("");
}

TEST(Pages, FailurePageShowsTheErrorAsText) {
  // The input already holds "&lt;", which must become "&amp;lt;" to be shown as typed; the
  // apostrophe passes through unchanged.
  const std::string page = Decoded(failure_page_url("<script>alert(\"x\")</script> &lt; it's"));
  EXPECT_THAT(page, HasSubstr("<p>错误详情：&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp;lt; it's</p>"));
  EXPECT_THAT(page, HasSubstr("<a class=\"retry-btn\" href=\"http://tovarin-retry.invalid/retry\">重试</a>"));
  EXPECT_THAT(page, HasSubstr("<title>Tovarin 启动失败</title>"));
  EXPECT_THAT(page, HasSubstr("<h1>Tovarin 个人版启动失败</h1>"));
  EXPECT_THAT(Decoded(failure_page_url("")), HasSubstr("<p>错误详情：</p>"));
}

TEST(Pages, NeitherPageRunsScript) {
  // The failure page gets a script element as its error, so the checks below also cover escaped
  // input.
  for (const std::string& page : {Decoded(loading_page_url()), Decoded(failure_page_url("<script>x</script>"))}) {
    EXPECT_TRUE(HasPrefix(page, "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"));
    EXPECT_THAT(ToLower(page), Not(HasSubstr("<script")));
    EXPECT_THAT(ToLower(page), Not(HasSubstr("javascript:")));
    // This matches any word starting with "on" after a space, so new page text or CSS containing
    // one would fail here too.
    EXPECT_THAT(ToLower(page), Not(HasSubstr(" on")));  // no event handler attributes
  }
  const std::string loading = Decoded(loading_page_url());
  EXPECT_THAT(loading, HasSubstr("<div class=\"spinner\"></div><h1>Tovarin 正在启动…</h1>"));
  EXPECT_THAT(loading, HasSubstr("<p>正在准备本地服务，首次启动可能需要 1~2 分钟，请稍候</p>"));
}

TEST(Pages, Base64Padding) {
  // Three bytes fill four characters exactly; four bytes need two padding signs and five need one.
  EXPECT_EQ(html_data_url("abc"), "data:text/html;charset=utf-8;base64,YWJj");
  EXPECT_EQ(html_data_url("abcd"), "data:text/html;charset=utf-8;base64,YWJjZA==");
  EXPECT_EQ(html_data_url("abcde"), "data:text/html;charset=utf-8;base64,YWJjZGU=");
  // These bytes split into the 6-bit values 63, 63, 59 and 61; the URL-safe alphabet would write
  // 63 as "_" instead of "/".
  EXPECT_EQ(html_data_url("\xff\xfe\xfd"), "data:text/html;charset=utf-8;base64,//79");  // standard alphabet
}

TEST(Version, Parse) {
  struct Case {
    std::string text;
    Version want;
  };
  // Leading digits of a part count, so "3-beta" gives 3, while "v1" and " 1" give 0. Missing parts
  // are 0 and a fourth is dropped. 4294967295 still fits; a larger number makes only its own part
  // 0.
  const Case cases[] = {
      {"1.2.3", {1, 2, 3}},       {"1.2", {1, 2, 0}},          {"1.2.3.4", {1, 2, 3}},
      {"1.2.3-beta", {1, 2, 3}},  {"1.2.beta", {1, 2, 0}},     {"v1.2.3", {0, 2, 3}},
      {" 1.2.3", {0, 2, 3}},      {"01.02.03", {1, 2, 3}},     {"4294967296.1.1", {0, 1, 1}},
      {"4294967295.0.0", {4294967295u, 0, 0}}, {"", {0, 0, 0}}, {"99999999999999999999999.1.2", {0, 1, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.want) << c.text;
}

TEST(Version, Newer) {
  EXPECT_TRUE(is_newer_version("5.6.64", "5.6.65"));
  EXPECT_FALSE(is_newer_version("5.6.64", "5.6.64"));
  // Parts compare as numbers: 10 is above 9, although "5.10.0" sorts before "5.9.9" as text.
  EXPECT_FALSE(is_newer_version("5.10.0", "5.9.9"));
  EXPECT_TRUE(is_newer_version("5.9.9", "5.10.0"));
  EXPECT_TRUE(is_newer_version("5.6.64", "6.0.0"));
  // Text without numbers parses as 0.0.0, so it is never newer, not even than 0.0.0 itself.
  EXPECT_FALSE(is_newer_version("5.6.64", "garbage"));
  EXPECT_FALSE(is_newer_version("0.0.0", "garbage"));
}

TEST(Version, Sha256) {
  const std::string lower = SHA256Hex("installer bytes");
  // The expected digest comes first and the actual one second; letter case does not matter.
  EXPECT_TRUE(verify_sha256(ASCIIUpper(lower), lower));
  EXPECT_TRUE(verify_sha256(lower, lower));
  const std::string missing = "manifest 缺少 sha256 字段，拒绝安装（C5：不做零校验更新）";
  // A blank expected digest is reported as missing before any comparison, even when the actual one
  // is empty too.
  EXPECT_EQ(ErrText(verify_sha256(" \n", "")), missing);
  EXPECT_EQ(ErrText(verify_sha256("", lower)), missing);
  // The expected text is not trimmed: a trailing newline alone makes a mismatch and shows up in
  // the message.
  EXPECT_EQ(ErrText(verify_sha256(lower + "\n", lower)), "sha256 校验失败: 期望 " + lower + "\n 实际 " + lower);
  EXPECT_EQ(ErrText(verify_sha256("ab", "cd")), "sha256 校验失败: 期望 ab 实际 cd");
}

TEST(Version, BackupPathAndClock) {
  EXPECT_EQ(prev_backup_path("/opt/tovarin/bin/tovarin-shell"), "/opt/tovarin/bin/tovarin-shell.prev");
  // The suffix is appended, never replaced, so a path already ending in ".prev" gets a second one.
  EXPECT_EQ(prev_backup_path("/opt/x.prev"), "/opt/x.prev.prev");
  // Only a lower bound, since the clock moves on; it catches a zero or unset time.
  EXPECT_GT(unix_now_secs(), 1700000000u);
}

}  // namespace
}  // namespace tovarin::shell
