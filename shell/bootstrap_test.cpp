/*
 * Drives the bootstrap with a fake webview but real child processes, taken from a fake backend
 * program and, in the last test, from the real one. SetUp replaces the update step with one that
 * applies nothing, and tests override that or the probe to steer the flow into success, failure or
 * rollback. The outcome is read from the fake window, the child holder, version.json and the
 * captured log. A test that starts the backend more than once stops the held one in between.
 */
#include "shell/bootstrap.hpp"

#include "shell/backend_probe.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <fstream>

#include "common/env.hpp"
#include "shell/entry.hpp"
#include "shell/kill.hpp"
#include "shell/pages.hpp"
#include "shell/testing_log.hpp"
#include "shell/testing_webview.hpp"
#include "shell/updater/local_state.hpp"
#include "shell/window_state.hpp"

namespace tovarin::shell {
namespace {

namespace fs = std::filesystem;

class Bootstrap : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tovarin-boot-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "shell" / "bin");
    // Keeps whatever is stored under the user's data home inside the folder that TearDown deletes.
    env.Set("XDG_DATA_HOME", (dir / "data").string());
    register_entry_state(app);
    ASSERT_TRUE(create_main_window(app));
    deps.shell_folder = dir / "shell";
    // By default no update was applied, so a failed start or probe is final and no rollback is
    // tried unless a test says otherwise.
    deps.update_fn = [](const fs::path& exe, const fs::path&) { return BackendUpdateOutcome{exe, false, ""}; };
    // Ends the backend this test started, as the real one ends every backend.
    deps.update.kill_orphans = [this] {
      StopHeld();
      return Status(Ok());
    };
  }
  void TearDown() override {
    // The child runs from a file in this folder, so it is stopped before the folder goes.
    StopHeld();
    fs::remove_all(dir);
  }
  void StopHeld() {
    // take() empties the holder, so calling this again, as TearDown does after a test's own call,
    // finds nothing. The lock is a temporary that ends with the declaration, so it is not held
    // during the kill.
    if (auto child = child_holder_state(app)->lock().take()) kill_process_tree(*child);
  }
  // The fake backend under the backend's name.
  fs::path Install(const fs::path& where) {
    // Overwriting is allowed because some tests first put a file that cannot run under the same
    // name; the permissions are then set outright so that the result can be started.
    fs::copy_file(TOVARIN_FAKE_BACKEND, where, fs::copy_options::overwrite_existing);
    fs::permissions(where, fs::perms::owner_all);
    return where;
  }
  testing::FakeWebviewWindow& Main() { return *app.Find("main"); }
  bool Holds() { return child_holder_state(app)->lock().holds(); }

  ScopedEnv env;
  fs::path dir;
  testing::FakeWebview app;
  BootstrapDeps deps;
  testing::LogCapture log;
};

TEST_F(Bootstrap, TheExecutableBesideTheShellWinsAndNoneIsAClearFailure) {
  auto none = resolve_backend_exe(dir / "shell");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "找不到后端二进制 tovarin-shell: 已尝试 " + (dir / "shell" / "tovarin-shell").string() +
                                        " 与 " + (dir / "shell" / "bin" / "tovarin-shell").string() +
                                        "（请重新安装或运行构建脚本）");
  // The flag shows that a missing executable ends the bootstrap before the update step is reached.
  bool updated = false;
  deps.update_fn = [&](const fs::path& exe, const fs::path&) {
    updated = true;
    return BackendUpdateOutcome{exe, false, ""};
  };
  EXPECT_FALSE(bootstrap_backend(app, Main(), 19825, deps));
  EXPECT_FALSE(updated);

  Install(dir / "shell" / "bin" / "tovarin-shell");
  EXPECT_EQ(resolve_backend_exe(dir / "shell"), dir / "shell" / "bin" / "tovarin-shell");
  fs::create_directories(dir / "shell" / "tovarin-shell");  // a folder of that name counts
  EXPECT_EQ(resolve_backend_exe(dir / "shell"), dir / "shell" / "tovarin-shell");
}

TEST_F(Bootstrap, HealthyBackendIsShownAndVersionJsonFollowsAFreshUpdate) {
  const fs::path exe = Install(dir / "shell" / "tovarin-shell");
  // "checked" is a marker: it must survive, which shows that the bootstrap rewrites the version
  // and the update time and leaves last_check alone.
  updater::save_local_state(dir / "shell", {"5.6.0", "checked", ""});
  deps.update_fn = [](const fs::path& e, const fs::path&) { return BackendUpdateOutcome{e, true, "5.7.0"}; };
  // With the probe answered here, nothing needs to listen on port 19830 for the bootstrap to go on
  // to navigation.
  deps.probe = [](uint16_t, Duration) { return Status(Ok()); };
  ASSERT_TRUE(bootstrap_backend(app, Main(), 19830, deps));
  EXPECT_EQ(Main().current_url, "http://127.0.0.1:19830/");
  EXPECT_EQ(Main().current_title, "Tovarin 个人版");
  EXPECT_EQ(Main().focus_count, 1);
  EXPECT_TRUE(Holds());
  const auto state = updater::load_local_state(dir / "shell");
  EXPECT_EQ(state.backend_version, "5.7.0");
  EXPECT_EQ(state.last_check, "checked");
  EXPECT_FALSE(state.last_update.empty());

  // A failed navigation to the backend is only a warning.
  StopHeld();
  Main().fail_navigation = true;
  EXPECT_TRUE(bootstrap_backend(app, Main(), 19830, deps));
  EXPECT_NE(log.Text().find("webview 导航到后端失败: navigation failed"), std::string::npos);
}

TEST_F(Bootstrap, FailuresReachTheFailurePage) {
  const fs::path exe = dir / "shell" / "tovarin-shell";
  // A newly written file has no execute permission, so the spawn itself fails; with no update
  // applied, that error goes straight to the failure page.
  std::ofstream(exe) << "not a program";  // cannot be started
  bool started_check = false;
  deps.after_first_success = [&](Webview&) { started_check = true; };
  // The fixture owns app, so the shared pointer gets a deleter that does nothing. The checks below
  // rely on the fake having run the worker and the main-thread steps by the time this returns.
  bootstrap_task(std::shared_ptr<testing::FakeWebview>(&app, [](auto*) {}), 19825, deps);
  EXPECT_TRUE(Main().current_url.starts_with("data:text/html")) << Main().current_url;
  // Rules out that the window is merely still showing the page it displays while loading.
  EXPECT_NE(Main().current_url, loading_page_url());
  EXPECT_FALSE(Holds());
  EXPECT_FALSE(started_check);

  // Never healthy: the probe's text, the child left held.
  Install(exe);
  deps.probe = [](uint16_t port, Duration) {
    return Status(Fail(Errorf("健康检查超时（180s）：http://127.0.0.1:{}/api/v1/health 未返回 200", port)));
  };
  auto st = bootstrap_backend(app, Main(), 19825, deps);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "健康检查超时（180s）：http://127.0.0.1:19825/api/v1/health 未返回 200");
  // The bootstrap does not stop a child that failed its probe; it stays in the holder, and whoever
  // owns the holder has to end it, as StopHeld does next.
  EXPECT_TRUE(Holds());
  EXPECT_NE(log.Text().find("[updater] 健康检查失败: 健康检查超时"), std::string::npos);

  // The failure page cannot be shown either: the start-up error dialog.
  StopHeld();
  Main().fail_navigation = true;
  bootstrap_task(std::shared_ptr<testing::FakeWebview>(&app, [](auto*) {}), 19825, deps);
  ASSERT_FALSE(app.dialogs.empty());
  EXPECT_EQ(app.dialogs.back().dialog.title, "Tovarin 个人版 - 启动错误");
}

TEST_F(Bootstrap, AFreshUpdateThatNeverGetsHealthyIsRolledBack) {
  const fs::path exe = Install(dir / "shell" / "tovarin-shell");
  updater::save_local_state(dir / "shell", {"5.6.0", "", ""});
  deps.update_fn = [](const fs::path& e, const fs::path&) { return BackendUpdateOutcome{e, true, "5.7.0"}; };
  // Counts probes so that the first call, for the updated backend, fails and later ones pass. A
  // final count of 2 means one probe before the rollback and one after.
  int probes = 0;
  deps.probe = [&](uint16_t, Duration) {
    return ++probes == 1 ? Status(Fail("first probe failed")) : Status(Ok());
  };
  // With a backup: restored, started again and probed again.
  fs::copy_file(exe, dir / "shell" / "tovarin-shell.prev");
  ASSERT_TRUE(bootstrap_backend(app, Main(), 19825, deps));
  EXPECT_EQ(probes, 2);
  EXPECT_FALSE(fs::exists(dir / "shell" / "tovarin-shell.prev"));
  // Still the old version: a successful rollback clears the applied flag, so 5.7.0 is not written.
  EXPECT_EQ(updater::load_local_state(dir / "shell").backend_version, "5.6.0");
  EXPECT_NE(log.Text().find("[updater] 回滚后健康检查通过，以旧版继续启动"), std::string::npos);

  // Without one: the first probe's error, the rollback's in the log.
  StopHeld();
  // The rollback above used up the backup, and with the counter at 0 the next first probe fails
  // again, so this time there is nothing to restore.
  probes = 0;
  auto st = bootstrap_backend(app, Main(), 19825, deps);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "first probe failed");
  EXPECT_NE(log.Text().find("[updater] 回滚失败: 回滚失败：备份"), std::string::npos);

  // A fresh update that cannot even start is rolled back too.
  StopHeld();
  // The held child is stopped first because Linux can refuse to open a running program's file for
  // writing.
  std::ofstream(exe) << "broken download";
  // Writing into an existing file keeps its mode, so the execute permission is taken away here to
  // make the start fail rather than the probe.
  fs::permissions(exe, fs::perms::owner_read | fs::perms::owner_write);
  Install(dir / "shell" / "tovarin-shell.prev");
  // The broken file never reaches the probe, so the first call comes from the restored backend:
  // the counter goes from 1 to 2 and it passes.
  probes = 1;  // the started old one is healthy
  ASSERT_TRUE(bootstrap_backend(app, Main(), 19825, deps));
  EXPECT_TRUE(Holds());
}

TEST(BackendPageURL, ReferralCodeGoesInTheQueryEncoded) {
  EXPECT_EQ(backend_page_url(19825, std::nullopt), "http://127.0.0.1:19825/");
  EXPECT_EQ(backend_page_url(19825, std::string()), "http://127.0.0.1:19825/");
  EXPECT_EQ(backend_page_url(19826, std::string("AB12")), "http://127.0.0.1:19826/?ref=AB12");
  EXPECT_EQ(backend_page_url(19826, std::string("a b")), "http://127.0.0.1:19826/?ref=a%20b");
}

}  // namespace
}  // namespace tovarin::shell

namespace tovarin::shell {
namespace {

TEST_F(Bootstrap, TheRealBackendComesUpAndIsStoppedWithItsTree) {
  // A link is enough, because the lookup follows it and the real binary need not be copied.
  fs::create_symlink(TOVARIN_BACKEND_EXE, dir / "shell" / "tovarin-shell");
  auto port = choose_backend_port();
  ASSERT_TRUE(port) << port.error().message();
  deps.probe = nullptr;  // the real probe
  ASSERT_TRUE(bootstrap_backend(app, Main(), *port, deps)) << log.Text();
  EXPECT_EQ(Main().current_url, fmt::format("http://127.0.0.1:{}/", *port));
  EXPECT_NE(log.Text().find(fmt::format("健康检查成功: http://127.0.0.1:{}/api/v1/health → 200", *port)), std::string::npos);
  // Taken out of the holder so that the test does the stopping itself and TearDown finds nothing
  // left to end.
  auto child = child_holder_state(app)->lock().take();
  ASSERT_TRUE(child);
  const pid_t pid = child->id();
  kill_process_tree(*child);
  // Signal 0 only asks whether the pid exists. A zombie would still answer 0, so a failure shows
  // that the child was waited for as well as killed.
  EXPECT_NE(::kill(pid, 0), 0);  // gone, and reaped
}

}  // namespace
}  // namespace tovarin::shell
