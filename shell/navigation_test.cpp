#include "shell/navigation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/env.hpp"
#include "shell/entry.hpp"
#include "shell/kill.hpp"
#include "shell/pages.hpp"
#include "shell/spawn.hpp"
#include "shell/testing_log.hpp"
#include "shell/testing_webview.hpp"
#include "shell/window_state.hpp"

namespace tovarin::shell {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr uint16_t kPort = 19830;

class Guard : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tovarin-guard-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "shell");
    std::ofstream(dir / "shell" / "tovarin-shell") << "stand-in";
    env.Set("XDG_DATA_HOME", (dir / "data").string());
    RETRY_IN_PROGRESS.store(false);
    register_entry_state(*app);
    deps.shell_folder = dir / "shell";
    deps.update_fn = [](const fs::path& exe, const fs::path&) { return BackendUpdateOutcome{exe, false, ""}; };
    deps.spawn = [this](const AppHandle&, uint16_t, const fs::path&) -> Result<BackendChild> {
      ++spawns;
      if (on_spawn) on_spawn();
      return Fail("spawn 子进程失败: stand-in");
    };
    auto made = create_main_window(*app, make_navigation_guard(app, kPort, deps));
    ASSERT_TRUE(made);
  }
  void TearDown() override {
    if (auto child = child_holder_state(*app)->lock().take()) kill_process_tree(*child);
    fs::remove_all(dir);
  }
  testing::FakeWebviewWindow& Main() { return *app->Find("main"); }

  ScopedEnv env;
  fs::path dir;
  std::shared_ptr<testing::FakeWebview> app = std::make_shared<testing::FakeWebview>();
  BootstrapDeps deps;
  int spawns = 0;
  std::function<void()> on_spawn;
  testing::LogCapture log;
};

TEST_F(Guard, RuleTable) {
  const std::string sentinel(kRetrySentinelUrl);
  struct Case {
    std::string url;
    bool allowed;
  };
  const Case cases[] = {
      {"about:blank", true},
      {"data:text/html;base64,PGI+", true},
      {"blob:http://127.0.0.1:19830/5f0c", true},
      {"asset://localhost/icon.png", true},
      {"http://127.0.0.1:19830/", true},
      {"http://127.0.0.1:19830/chat/1?tab=a#x", true},
      {"http://localhost:19830/", false},
      {"https://127.0.0.1:19830/", false},
      {"http://127.0.0.1:19831/", false},
      {"http://127.0.0.1/", false},
      {"http://127.0.0.1:19830@evil.example/", false},
      {"https://example.com/page", false},
      {sentinel + "?again=1", false},
      {sentinel + "#top", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Main().decide(c.url), c.allowed) << c.url;
  EXPECT_EQ(spawns, 0);  // only the exact link retries
  EXPECT_THAT(log.Text(), HasSubstr("已拦截 webview 内导航（外链应走系统浏览器）: https://example.com/page\n"));

  EXPECT_FALSE(Main().decide(sentinel));
  EXPECT_EQ(spawns, 1);
  EXPECT_THAT(log.Text(), HasSubstr("收到失败页重试请求，重新 bootstrap 后端子进程"));
}

TEST_F(Guard, ASecondRetryWhileOneRunsIsDropped) {
  on_spawn = [this] { EXPECT_FALSE(Main().decide(kRetrySentinelUrl)); };
  EXPECT_FALSE(Main().decide(kRetrySentinelUrl));
  EXPECT_EQ(spawns, 1);
  EXPECT_THAT(log.Text(), HasSubstr("[retry] 重试已在进行中，忽略重复触发"));
  EXPECT_FALSE(RETRY_IN_PROGRESS.load());
}

TEST_F(Guard, RetryStopsTheHeldTreeFirstAndShowsItsFailure) {
  // A backend that never became healthy is still held.
  const fs::path exe = dir / "shell" / "bin" / "tovarin-shell";
  fs::create_directories(exe.parent_path());
  fs::copy_file(TOVARIN_FAKE_BACKEND, exe);
  auto old = spawn_backend(*app, kPort, exe);
  ASSERT_TRUE(old) << old.error().message();
  const pid_t old_pid = old->id();
  child_holder_state(*app)->lock().store(std::move(*old));
  bool gone_at_spawn = false;
  on_spawn = [&] { gone_at_spawn = !fs::exists("/proc/" + std::to_string(old_pid)); };

  retry_bootstrap(app, kPort, deps);
  EXPECT_TRUE(gone_at_spawn);
  EXPECT_THAT(log.Text(), HasSubstr("[retry] 终止上次残留子进程"));
  EXPECT_THAT(log.Text(), HasSubstr("[retry] 重新 bootstrap 失败: spawn 子进程失败: stand-in"));
  EXPECT_EQ(Main().current_url, failure_page_url("spawn 子进程失败: stand-in"));
  EXPECT_TRUE(app->dialogs.empty());

  // When even the failure page cannot be shown: the start-up error dialog.
  Main().fail_navigation = true;
  retry_bootstrap(app, kPort, deps);
  EXPECT_THAT(log.Text(), HasSubstr("[retry] 导航到失败页也失败: navigation failed"));
  ASSERT_EQ(app->dialogs.size(), 1u);
  EXPECT_EQ(app->dialogs[0].dialog.title, "Tovarin 个人版 - 启动错误");
  EXPECT_THAT(app->dialogs[0].dialog.message, HasSubstr("spawn 子进程失败: stand-in"));
  EXPECT_FALSE(RETRY_IN_PROGRESS.load());
}

}  // namespace
}  // namespace tovarin::shell
