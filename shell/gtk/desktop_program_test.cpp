// The real tovarin_desktop on the virtual display: started, seen, asked to
// start again, ended by a signal, and made to panic.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/gtk/testing_display.hpp"
#include "common/test_util.hpp"

extern char** environ;

namespace tovarin::shell::gtk {
namespace {

namespace fs = std::filesystem;

using testutil::ReadFile;

class DesktopProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gdk_display_get_default()) {
      ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    }
    // Short: the single-instance socket's path must fit a socket address.
    dir = fs::temp_directory_path() / ("tvd-" + std::to_string(::getpid()) + "-" + std::to_string(++runs));
    fs::remove_all(dir);
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "run");
    ::chmod((dir / "run").c_str(), 0700);
    // The program runs from a folder of its own, so the backend it finds
    // in "bin" is the one a test puts there (or none).
    fs::create_directories(dir / "app" / "bin");
    exe = dir / "app" / "tovarin_desktop";
    fs::copy_file(TOVARIN_DESKTOP_EXE, exe);
  }
  // The fake backend as the program's backend, never healthy: the window
  // stays on the loading page while it waits.
  void InstallUnhealthyBackend() {
    fs::copy_file(TOVARIN_FAKE_BACKEND, dir / "app" / "bin" / "tovarin-shell");
    extra.push_back("FAKE_BACKEND_HEALTH=503");
  }
  void TearDown() override {
    for (pid_t p : started) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    fs::remove_all(dir);
  }

  // Starts the program with its own data and runtime folders; its log
  // goes to "<name>.log".
  pid_t Start(const std::string& name, std::vector<std::string> extra_env = {}, std::vector<std::string> args = {}) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (v.starts_with("XDG_DATA_HOME=") || v.starts_with("XDG_RUNTIME_DIR=")) continue;
      env_text.emplace_back(v);
    }
    env_text.push_back("XDG_DATA_HOME=" + (dir / "data").string());
    env_text.push_back("XDG_RUNTIME_DIR=" + (dir / "run").string());
    // No update server: the self-update gives up at once.
    env_text.push_back("TOVARIN_UPDATER_ENDPOINT=http://127.0.0.1:1/updates/release.json");
    for (auto& e : extra) env_text.push_back(e);
    for (auto& e : extra_env) env_text.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    args.insert(args.begin(), exe.string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, (dir / (name + ".log")).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    started.push_back(pid);
    return pid;
  }
  int Wait(pid_t pid) {
    int status = 0;
    // Bounded by the test's own time-out in CTest.
    ::waitpid(pid, &status, 0);
    std::erase(started, pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  }
  std::string Log(const std::string& name) { return ReadFile(dir / (name + ".log")); }
  bool LogShows(const std::string& name, std::string_view text, std::chrono::seconds limit = std::chrono::seconds(60)) {
    return testing::Pump([&] { return Log(name).find(text) != std::string::npos; }, limit);
  }

  fs::path dir, exe;
  std::vector<std::string> extra;
  std::vector<pid_t> started;
  static inline int runs = 0;
};

TEST_F(DesktopProgram, ShowsMainAndHandsASecondStartOverAndSavesItsSizeOnTheWayOut) {
  const fs::path state = dir / "data" / "com.tovarin.personal" / "window_state.json";
  fs::create_directories(state.parent_path());
  std::ofstream(state) << R"({"width":1300.0,"height":820.0,"maximized":false})";
  InstallUnhealthyBackend();

  const pid_t first = Start("first");
  // Without a window manager the window opens at the top left corner.
  std::unique_ptr<testing::Shot> shot;
  const bool shown = testing::Pump([&] {
    shot = testing::ScreenshotOfRegion(0, 0, 1300, 820);
    return shot && testing::ShowsLoadingPage(*shot);
  });
  if (shot) {
    gdk_pixbuf_save(shot->pb, (std::string(TOVARIN_TEST_OUTPUT_DIR) + "/desktop-program.png").c_str(), "png", nullptr,
                    nullptr);
  }
  ASSERT_TRUE(shown) << Log("first");
  EXPECT_NE(Log("first").find("Tovarin 个人版桌面壳启动中 (WebKitGTK 2)"), std::string::npos);

  const pid_t second = Start("second", {}, {"code=AB1"});
  EXPECT_EQ(Wait(second), 0) << Log("second");
  EXPECT_TRUE(LogShows("first", "检测到二次启动，聚焦已存在的主窗口"));

  ASSERT_TRUE(LogShows("first", "后端子进程已启动"));
  ::kill(first, SIGTERM);
  EXPECT_EQ(Wait(first), 0) << Log("first");
  EXPECT_EQ(ReadFile(state), R"({"width":1300.0,"height":820.0,"maximized":false})");
  // The exit events stopped the backend it held.
  const std::string log = Log("first");
  EXPECT_NE(log.find("[exit] 兜底终止子进程"), std::string::npos) << log;
  EXPECT_NE(log.find("子进程已退出"), std::string::npos) << log;
}

TEST_F(DesktopProgram, APanicOnTheMainThreadEndsWith101AndOneInATaskDoesNot) {
  const pid_t main_panic = Start("main", {"TOVARIN_DESKTOP_TEST_PANIC=main"});
  EXPECT_EQ(Wait(main_panic), 101) << Log("main");
  EXPECT_NE(Log("main").find("panic at main thread: test panic on the main thread"), std::string::npos) << Log("main");

  const pid_t task_panic = Start("task", {"TOVARIN_DESKTOP_TEST_PANIC=task"});
  ASSERT_TRUE(LogShows("task", "panic at task: test panic in a task")) << Log("task");
  ::kill(task_panic, SIGTERM);
  EXPECT_EQ(Wait(task_panic), 0) << Log("task");
}

}  // namespace
}  // namespace tovarin::shell::gtk
