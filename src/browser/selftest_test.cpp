// The self-test against a fixture site standing in for the web
// application: its login form and the 30 pages with their selectors, one
// of them missing its element. Needs Debian's chromium, except in fallback mode.
#include <filesystem>

#include <gtest/gtest.h>

#include "browser/session.hpp"
#include "common/env.hpp"
#include "common/text.hpp"
#include "browser/testing.hpp"
#include "fixtures/fake_service.hpp"
#include "foundation/logging/logging.hpp"

namespace tovarin::browser {
namespace {

using testing::kChromium;


fixtures::Reply Page(const std::string& body) {
  return fixtures::TextReply(200, "<!doctype html><html><head><meta charset=utf-8><title>App</title></head><body>" +
                                      body + "</body></html>",
                             "text/html; charset=utf-8");
}

// The web application as the self-test sees it. The login button leads to
// "/" only for the password "right".
void ServeSite(fixtures::FakeService& site) {
  // The form sets two traps for the login code: a hidden text input stands before the account
  // field, and the form's own submit is switched off, so only a click on the button can leave the
  // page. A wrong password changes nothing, neither the address nor the text.
  site.On("GET", "/login",
          Page("<div class=\"login-card\"><form class=\"login-form\" onsubmit=\"return false\">"
               "<input type=\"text\" style=\"display:none\"><input type=\"text\" id=\"user\">"
               "<input type=\"password\" id=\"pass\">"
               "<button type=\"button\" class=\"login-btn\" onclick=\""
               "if (document.getElementById('pass').value === 'right') location.href = '/';\">Log in</button>"
               "</form><a class=\"login-switch\">register</a></div>"));
  site.On("GET", "/", Page("<div class=\"chat-page\"><div class=\"sidebar-container\">side</div></div>"));
  site.On("GET", "/dashboard",
          Page("<div class=\"sidebar-container\">s</div><div class=\"breadcrumb\">b</div><div class=\"user-chip\">u</div>"
               "<div class=\"tags-view\">t</div><div class=\"stat-card\">1</div><div class=\"app-footer\">f</div>"));
  site.On("GET", "/computer-use", Page("<div class=\"computer-use-page\">cu</div>"));
  for (const char* path : {"/knowledge", "/llms", "/users", "/mcp", "/skillhub", "/memory", "/todo", "/activity",
                           "/evolution", "/skill-learning", "/multi-model", "/monitoring", "/diagnosis", "/mail"}) {
    // With the five other paths this makes 19 paths for 30 pages, since several pages share one,
    // as pages 1 to 3 share /login.
    site.On("GET", path, Page("<div class=\"el-card\">card</div>"));
  }
  // Page 22's element is missing: its screenshot is what is left to judge by.
  site.On("GET", "/calendar", Page("<div class=\"calendar\">no card here</div>"));
}

// In fallback mode a run still succeeds and lists all 30 pages, each as a skip, and the site must
// not see a single request.
TEST(SelfTestFallback, EveryPageIsSkippedWithoutOpeningAnything) {
  ScopedEnv env("TOVARIN_BROWSER_FORCE_FALLBACK", "1");
  fixtures::FakeService site;
  auto s = NewBrowserSession();
  // Before Start the run is refused as a whole instead of being reported as 30 skips.
  EXPECT_EQ(s->RunSelfTest(Context(), site.URL(), {}, nullptr).error().message(), "browser session not started");
  ASSERT_TRUE(s->Start(Context()));
  std::vector<int> progress;
  // The extra slashes must be trimmed before the paths are joined: page 6 is expected at URL() +
  // "/dashboard", not with three slashes in between.
  auto results = s->RunSelfTest(Context(), site.URL() + "//", {},
                                [&](int i, int total, const SelfTestResult&) {
                                  EXPECT_EQ(total, 30);
                                  progress.push_back(i);
                                });
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 30u);
  for (size_t i = 0; i < 30; ++i) {
    const auto& r = (*results)[i];
    EXPECT_EQ(r.Num, static_cast<int64_t>(i + 1));
    EXPECT_EQ(r.Status, "skip");
    EXPECT_EQ(r.Error, "browser session in fallback mode");
    EXPECT_EQ(progress[i], static_cast<int>(i + 1));
  }
  EXPECT_EQ((*results)[5].URL, site.URL() + "/dashboard");
  EXPECT_TRUE(site.Requests().empty());
  // Unlike the run, a login on its own has no skip to report, so it fails.
  EXPECT_EQ(s->SelfTestLogin(Context(), site.URL(), "u", "p").error().message(),
            "SelfTestLogin not supported in fallback mode");
}

// Runs a real Chromium against the fixture site. The environment is reset first, so that settings
// of the machine cannot force fallback mode, name a Browserless service or supply a login.
class SelfTestSite : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kChromium)) GTEST_SKIP() << "chromium is not installed";
    SetBrowserStartWaitForTests(std::chrono::seconds(60));  // many browsers start at once
    env_.Set("TOVARIN_BROWSER_PATH", kChromium);
    env_.Set("TOVARIN_BROWSER_FORCE_FALLBACK", std::nullopt);
    env_.Set("TOVARIN_BROWSERLESS_URL", std::nullopt);
    env_.Set("TOVARIN_BROWSER_SELFTEST_USER", std::nullopt);
    env_.Set("TOVARIN_BROWSER_SELFTEST_PASSWORD", std::nullopt);
    ServeSite(site_);
    s_ = std::dynamic_pointer_cast<cdpSession>(NewBrowserSession(logging::NewCaptureLogger(log_)));
    ASSERT_TRUE(s_->Start(Context()));
    // Start also returns Ok when it falls back, so its status alone does not prove that a browser
    // is running.
    ASSERT_FALSE(s_->IsFallback()) << "the browser did not start";
    s_->SetSelfTestSettle(std::chrono::milliseconds(0));
  }
  void TearDown() override {
    // A skipped or failed SetUp can end before s_ is set, and TearDown runs all the same.
    if (s_) (void)s_->Stop();
  }
  // Reads the theme from the page that is open now. A missing key comes back as JSON null and
  // gives an empty string.
  std::string Theme() {
    Json v;
    EXPECT_TRUE(s_->EvaluateJS(Context(), "localStorage.getItem('tovarin_theme')", &v));
    return v.is_string() ? v.get<std::string>() : "";
  }
  // Members are destroyed in reverse order, so the session goes before the log, the site and the
  // environment that it works with.
  ScopedEnv env_;
  fixtures::FakeService site_;
  std::shared_ptr<logging::LogCapture> log_ = std::make_shared<logging::LogCapture>();
  std::shared_ptr<cdpSession> s_;
};

TEST_F(SelfTestSite, LoggedInRunChecksEveryPageInOrder) {
  env_.Set("TOVARIN_BROWSER_SELFTEST_USER", "alice");
  env_.Set("TOVARIN_BROWSER_SELFTEST_PASSWORD", "right");
  std::vector<std::string> themes;  // the stored theme as each page was checked
  // The callback runs a browser operation of its own through Theme, so the run must not hold the
  // operation lock while it reports progress.
  auto results = s_->RunSelfTest(Context(), site_.URL() + "/", {},
                                 [&](int, int, const SelfTestResult&) { themes.push_back(Theme()); });
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 30u);
  const auto& pages = DefaultSelfTestPages();
  for (size_t i = 0; i < 30; ++i) {
    const auto& r = (*results)[i];
    EXPECT_EQ(r.Num, pages[i].Num);
    EXPECT_EQ(r.Name, pages[i].Name);
    EXPECT_EQ(r.URL, site_.URL() + pages[i].Path);
    EXPECT_EQ(r.Status, "pass") << r.Num << ": " << r.Error;
    if (r.Num == 22) {
      // A missing element with a usable screenshot still passes; only this note in Error sets the
      // page apart from a plain pass.
      EXPECT_EQ(r.Error, "选择器未命中但截图正常: .el-card");
      EXPECT_GT(r.Screenshot.size(), 100u);
      // The image bytes stay in the result object and must not get into its JSON form.
      EXPECT_FALSE(ToJson(r).contains("Screenshot"));
    } else {
      EXPECT_EQ(r.Error, "") << r.Num;
      EXPECT_TRUE(r.Screenshot.empty());
    }
    // Pages 23 to 25 are checked with the dark theme, and page 26 must already find the light one
    // again.
    EXPECT_EQ(themes[i], (r.Num >= 23 && r.Num <= 25) ? "dark" : "light") << r.Num;
  }
  EXPECT_EQ(Theme(), "light");
  EXPECT_FALSE(log_->Contains("自测试前置登录失败"));
  // The password must not show up in any log line, whatever its level.
  for (const auto& line : log_->Lines()) EXPECT_FALSE(Contains(line, "right")) << line;
}

TEST_F(SelfTestSite, LoginThatStaysOnTheLoginPageIsNotAnError) {
  auto login = s_->SelfTestLogin(Context(), site_.URL() + "///", "alice", "wrong");
  ASSERT_TRUE(login) << login.error().message();
  // A refused password is an answer, false, and not an error. Errors are left for a login that
  // could not be carried out.
  EXPECT_FALSE(*login);
  EXPECT_EQ(site_.Last("GET", "/login")->path, "/login");
  Json typed;
  ASSERT_TRUE(s_->EvaluateJS(Context(), "document.getElementById('user').value", &typed));
  EXPECT_EQ(typed, "alice");  // the visible account field, not the hidden one before it
  // The same session must be able to log in after a refused attempt.
  auto ok = s_->SelfTestLogin(Context(), site_.URL(), "alice", "right");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(*ok);
}

TEST_F(SelfTestSite, WithoutPasswordTheRunGoesOnAnonymously) {
  auto results = s_->RunSelfTest(Context(), site_.URL() + "//", {}, nullptr);
  ASSERT_TRUE(results);
  EXPECT_EQ(results->size(), 30u);
  EXPECT_TRUE(log_->Contains("自测试前置登录失败，将以匿名身份继续"));
  EXPECT_EQ(site_.Hits("GET", "/login"), 3);  // pages 1 to 3 only: no login was tried
  // The selector itself contains quotes and a backslash. Pasted into a script without escaping it
  // would break the script, and the page would not end as a plain miss.
  const std::vector<SelfTestPage> quoted = {{1, "quoted", "/", "[data-x=\"a\\\"b\"]"}};
  auto one = s_->RunSelfTest(Context(), site_.URL(), quoted, nullptr);
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)[0].Status, "pass");  // missing, with a screenshot
  EXPECT_EQ((*one)[0].Error, "选择器未命中但截图正常: [data-x=\"a\\\"b\"]");
}

}  // namespace
}  // namespace tovarin::browser
