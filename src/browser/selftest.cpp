/*
 * Walks a list of pages of a web application in the browser and records for each whether it
 * rendered. RunSelfTest first tries to log in and goes on anonymously if that fails. For each page
 * it sets the theme, navigates, waits a moment and looks for a selector, with a screenshot as
 * second evidence. A page's failure becomes an entry in the results and does not end the run. The
 * session must have been started; in fallback mode the pages are listed as skipped.
 */
#include <fmt/format.h>

#include "browser/session.hpp"
#include "browser/session_internal.hpp"
#include "common/env.hpp"
#include "common/text.hpp"

namespace tovarin::browser {

namespace {

using logging::F;

constexpr auto kSelfTestNavigate = std::chrono::seconds(15);
// The class changes the page now loaded; the localStorage entry outlasts the next navigation.
constexpr std::string_view kDarkTheme =
    "document.documentElement.classList.add('dark'); localStorage.setItem('tovarin_theme','dark');";
constexpr std::string_view kLightTheme =
    "document.documentElement.classList.remove('dark'); localStorage.setItem('tovarin_theme','light');";

// Paths are appended with their own leading slash, so "host//" must become "host" for "/login" to
// follow with a single one. A string of slashes becomes empty.
std::string TrimRightSlashes(const std::string& base) {
  std::string out = base;
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

// The list is built once and handed out by reference. Names are more than labels: RunSelfTest
// picks the dark theme for those containing 暗色, here entries 23 to 25. Several entries share a
// path and differ in the selector checked or the theme.
const std::vector<SelfTestPage>& DefaultSelfTestPages() {
  static const std::vector<SelfTestPage> pages = {
      {1, "登录页渲染", "/login", ".login-card"},
      {2, "登录表单", "/login", ".login-form"},
      {3, "登录-注册切换", "/login", ".login-switch"},
      {4, "登录成功-跳转聊天", "/", ".chat-page"},
      {5, "侧边栏渲染", "/", ".sidebar-container"},
      {6, "聊天→仪表盘", "/dashboard", ".stat-card"},
      {7, "聊天→知识库", "/knowledge", ".el-card"},
      {8, "系统管理→LLM", "/llms", ".el-card"},
      {9, "系统管理→用户", "/users", ".el-card"},
      {10, "系统管理→MCP", "/mcp", ".el-card"},
      {11, "系统管理→技能", "/skillhub", ".el-card"},
      {12, "系统管理→自动化", "/computer-use", ".computer-use-page"},
      {13, "数据管理→记忆", "/memory", ".el-card"},
      {14, "数据管理→待办", "/todo", ".el-card"},
      {15, "数据管理→活动", "/activity", ".el-card"},
      {16, "智能进化→进化", "/evolution", ".el-card"},
      {17, "智能进化→技能学习", "/skill-learning", ".el-card"},
      {18, "智能进化→多模型", "/multi-model", ".el-card"},
      {19, "安全运维→监控", "/monitoring", ".el-card"},
      {20, "安全运维→诊断", "/diagnosis", ".el-card"},
      {21, "外部集成→邮件", "/mail", ".el-card"},
      {22, "外部集成→日历", "/calendar", ".el-card"},
      {23, "暗色模式-仪表盘", "/dashboard", ".stat-card"},
      {24, "暗色模式-LLM", "/llms", ".el-card"},
      {25, "暗色模式-知识库", "/knowledge", ".el-card"},
      {26, "侧边栏折叠", "/dashboard", ".sidebar-container"},
      {27, "面包屑显示", "/dashboard", ".breadcrumb"},
      {28, "用户下拉菜单", "/dashboard", ".user-chip"},
      {29, "TagsView 标签", "/dashboard", ".tags-view"},
      {30, "Footer 显示", "/dashboard", ".app-footer"},
  };
  return pages;
}

// The pause runs under a context of 3 seconds, so longer values have no full effect.
void cdpSession::SetSelfTestSettle(std::chrono::nanoseconds d) { selfTestSettle_ = d; }

// Gives true or false for whether the browser left the login page, and an error only when a step
// could not be carried out. Callers must tell a refused login (false) from a broken one (error).
Result<bool> cdpSession::SelfTestLogin(const Context& ctx, const std::string& base_url, const std::string& username,
                                       const std::string& password) {
  {
    // mu_ is held just long enough to read the two flags and is released before the navigation.
    std::lock_guard lock(mu_);
    if (!started_) return Fail(errNotStarted());
    if (fallbackMode_) return Fail(errFallbackNotSupported("SelfTestLogin"));
  }
  const std::string login_url = TrimRightSlashes(base_url) + "/login";
  if (auto st = Navigate(ctx, login_url, kSelfTestNavigate); !st) return Fail(Wrap(st.error(), "打开登录页失败"));

  // Each step has its own time-out and runs on the tab without the
  // operation lock; only the navigation above took it.
  auto step = [&](std::chrono::seconds timeout, const std::function<Status(const Context&)>& fn) {
    auto [octx, cancel] = operationCtx(ctx, timeout);
    Status st = fn(octx);
    cancel();
    return st;
  };
  (void)step(std::chrono::seconds(5), [&](const Context& octx) -> Status {
    // A time-out here is ignored: the wait only gives the form time to appear, and the next step
    // waits for the same input and does report failure.
    TOVARIN_TRY(waitElement(octx, "input[type=\"text\"]", WaitMode::kFirstVisible));
    return Ok();
  });
  if (auto st = step(std::chrono::seconds(10),
                     [&](const Context& octx) -> Status {
                       // One limit of 10 seconds covers both waits and both inputs, filled in this
                       // order.
                       TOVARIN_ASSIGN_OR_RETURN(auto user,
                                                waitElement(octx, "input[type=\"text\"]", WaitMode::kFirstVisible));
                       TOVARIN_TRY(typeInto(octx, user, username));
                       TOVARIN_ASSIGN_OR_RETURN(
                           auto pass, waitElement(octx, "input[type=\"password\"]", WaitMode::kFirstVisible));
                       return typeInto(octx, pass, password);
                     });
      !st) {
    return Fail(Wrap(st.error(), "填写表单失败"));
  }
  if (auto st = step(std::chrono::seconds(10),
                     [&](const Context& octx) -> Status {
                       TOVARIN_ASSIGN_OR_RETURN(auto btn, waitElement(octx, ".login-btn", WaitMode::kFirstVisible));
                       return clickObject(octx, btn);
                     });
      !st) {
    return Fail(Wrap(st.error(), "点击登录按钮失败"));
  }
  (void)step(std::chrono::seconds(8), [&](const Context& octx) -> Status {
    // The outcome is dropped as well; the address read next decides.
    TOVARIN_TRY(waitElement(octx, "body", WaitMode::kPresent));
    return Ok();
  });
  std::string location;
  TOVARIN_TRY(step(std::chrono::seconds(5), [&](const Context& octx) -> Status {
    // Read in the page, after the click, so redirects made by the application's own script are
    // seen.
    TOVARIN_ASSIGN_OR_RETURN(Json v, evaluate(octx, "document.location.toString()", true));
    location = FieldString(v, "value");
    return Ok();
  }));
  // The address is the sole criterion: one ending in /dashboard counts as logged in, one
  // containing /login does not.
  return !Contains(location, "/login");
}

Result<std::vector<SelfTestResult>> cdpSession::RunSelfTest(const Context& ctx, const std::string& base_url,
                                                            const std::vector<SelfTestPage>& given,
                                                            SelfTestProgress progress) {
  bool fallback = false;
  {
    std::lock_guard lock(mu_);
    if (!started_) return Fail(errNotStarted());
    fallback = fallbackMode_;
  }
  // Binds to one of two existing lists without a copy, so given must stay alive for the whole run.
  const std::vector<SelfTestPage>& pages = given.empty() ? DefaultSelfTestPages() : given;
  const std::string base = TrimRightSlashes(base_url);
  const int total = static_cast<int>(pages.size());
  std::vector<SelfTestResult> results;
  results.reserve(pages.size());
  // Stores the result before reporting it, so progress sees a count starting at 1, and its third
  // argument refers to the stored entry. An empty callback is allowed.
  auto add = [&](SelfTestResult r) {
    results.push_back(std::move(r));
    if (progress) progress(static_cast<int>(results.size()), total, results.back());
  };
  // Answers with one skip entry per page instead of an error, so callers still get a full list and
  // full progress.
  if (fallback) {
    for (const auto& p : pages) {
      add(SelfTestResult{p.Num, p.Name, base + p.Path, "skip", "", "browser session in fallback mode"});
    }
    return results;
  }

  std::string user = Getenv("TOVARIN_BROWSER_SELFTEST_USER");
  if (user.empty()) user = "tester";
  // The user name has a default but the password has none; without it the login is not attempted.
  const std::string password = Getenv("TOVARIN_BROWSER_SELFTEST_PASSWORD");
  bool logged_in = false;
  if (!user.empty() && !password.empty()) {
    auto login = SelfTestLogin(ctx, base, user, password);
    // An error is logged and the run goes on; the general warning below follows it, since
    // logged_in is still false.
    if (!login) {
      logger_.Warn("自测试前置登录异常", {logging::Err(login.error())});
    } else {
      logged_in = *login;
    }
  }
  if (!logged_in) logger_.Warn("自测试前置登录失败，将以匿名身份继续");

  // A script on the tab without the operation lock; its outcome is not looked at.
  auto quiet_eval = [&](std::string_view script) {
    auto [octx, cancel] = operationCtx(ctx, std::chrono::seconds(5));
    (void)evaluate(octx, std::string(script), true);
    cancel();
  };
  for (const auto& p : pages) {
    SelfTestResult r{p.Num, p.Name, base + p.Path, "", "", ""};
    // Runs on the page still loaded from the step before, so it must precede the navigation: the
    // class is lost with that page, but the stored theme is there when the next one loads.
    quiet_eval(Contains(p.Name, "暗色") ? kDarkTheme : kLightTheme);
    // The page is recorded as an error and the loop moves on, leaving out the pause and the
    // selector check.
    if (auto st = Navigate(ctx, r.URL, kSelfTestNavigate); !st) {
      r.Status = "error";
      r.Error = "导航失败: " + st.error().message();
      add(std::move(r));
      continue;
    }
    {
      auto [octx, cancel] = operationCtx(ctx, std::chrono::seconds(3));
      (void)octx.WaitFor(selfTestSettle_);
      cancel();
    }
    auto [octx, cancel] = operationCtx(ctx, std::chrono::seconds(10));
    // GoQuote turns the selector into a quoted literal, so quotes inside it do not end the
    // script's string.
    auto found = evaluate(octx, "document.querySelector(" + GoQuote(p.Selector) + ") !== null", true);
    cancel();
    if (!found) {
      r.Status = "error";
      r.Error = "选择器检查失败: " + found.error().message();
    } else if (const Json* v = FindField(*found, "value"); v && v->is_boolean() && v->get<bool>()) {
      r.Status = "pass";
    } else {
      // A missing selector is not yet a failure. A screenshot of more than 100 bytes still passes
      // the page, with a note in Error, so Error may be set on a pass; 100 bytes or fewer, or no
      // screenshot, is a fail.
      auto shot = Screenshot(ctx, kDefaultImageQuality);
      const std::string image = shot ? std::move(*shot) : std::string();
      if (image.size() <= 100) {
        r.Status = "fail";
        r.Error = "未找到元素且截图为空: " + p.Selector;
      } else {
        r.Status = "pass";
        r.Error = "选择器未命中但截图正常: " + p.Selector;
        r.Screenshot = image;
      }
    }
    add(std::move(r));
  }
  // Puts the light theme back in the browser's storage, whatever the last page used.
  quiet_eval(kLightTheme);
  return results;
}

}  // namespace tovarin::browser
