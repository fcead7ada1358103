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

// Last: Xlib's macros (Status, None, Bool ...) would clash with the names
// above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status
#undef None
#undef Bool

extern char** environ;

namespace tovarin::shell::gtk {
namespace {

namespace fs = std::filesystem;

using testutil::ReadFile;

// The program's top-level windows as the X server knows them, found and
// closed the way a window manager would.
class XWindows {
 public:
  XWindows() : d_(XOpenDisplay(nullptr)) {}
  ~XWindows() {
    if (d_) XCloseDisplay(d_);
  }
  // The top-level windows of pid titled title.
  std::vector<::Window> Of(pid_t pid, const std::string& title) {
    std::vector<::Window> out;
    if (!d_) return out;
    ::Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d_, DefaultRootWindow(d_), &root, &parent, &kids, &n)) return out;
    for (unsigned i = 0; i < n; ++i) {
      if (Pid(kids[i]) == pid && Title(kids[i]) == title) out.push_back(kids[i]);
    }
    if (kids) XFree(kids);
    return out;
  }
  bool Viewable(::Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(d_, w, &a) && a.map_state == IsViewable;
  }
  // What the close button of a window manager sends.
  void Close(::Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, w, False, NoEventMask, &e);
    XFlush(d_);
  }

 private:
  long Pid(::Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, rest = 0;
    unsigned char* data = nullptr;
    long pid = -1;
    if (XGetWindowProperty(d_, w, XInternAtom(d_, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &format,
                           &count, &rest, &data) == Success &&
        data && count == 1) {
      pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data) XFree(data);
    return pid;
  }
  std::string Title(::Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, rest = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(d_, w, XInternAtom(d_, "_NET_WM_NAME", False), 0, 1024, False,
                           XInternAtom(d_, "UTF8_STRING", False), &type, &format, &count, &rest, &data) == Success &&
        data) {
      title.assign(reinterpret_cast<char*>(data), count);
    }
    if (data) XFree(data);
    return title;
  }

  Display* d_;
};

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

TEST_F(DesktopProgram, APanicShowsItsDialogAndLeavesACrashLog) {
  XWindows x;
  const fs::path data = dir / "data" / "com.tovarin.personal";
  const pid_t main_panic = Start("main", {"TOVARIN_DESKTOP_TEST_PANIC=main"});
  std::vector<::Window> dialog;
  ASSERT_TRUE(testing::Pump([&] { return !(dialog = x.Of(main_panic, "Tovarin 个人版 - 内部错误")).empty(); }))
      << Log("main");
  const std::string log = Log("main");
  EXPECT_NE(log.find("[panic] panicked at main thread:"), std::string::npos) << log;
  EXPECT_NE(log.find("test panic on the main thread"), std::string::npos) << log;
  EXPECT_NE(log.find("panic 崩溃日志: \"" + data.string() + "/crash-"), std::string::npos) << log;
  x.Close(dialog.front());
  EXPECT_EQ(Wait(main_panic), 101) << Log("main");

  // In a task: the dialog, and the program goes on once it is closed.
  const pid_t task_panic = Start("task", {"TOVARIN_DESKTOP_TEST_PANIC=task"});
  ASSERT_TRUE(testing::Pump([&] { return !(dialog = x.Of(task_panic, "Tovarin 个人版 - 内部错误")).empty(); }))
      << Log("task");
  EXPECT_NE(Log("task").find("[panic] panicked at task:"), std::string::npos) << Log("task");
  x.Close(dialog.front());
  ASSERT_TRUE(testing::Pump([&] { return x.Of(task_panic, "Tovarin 个人版 - 内部错误").empty(); }));
  ::kill(task_panic, SIGTERM);
  EXPECT_EQ(Wait(task_panic), 0) << Log("task");
}

TEST_F(DesktopProgram, AnAbortLeavesACrashLogAndEndsWithItsSignal) {
  const fs::path data = dir / "data" / "com.tovarin.personal";
  const pid_t p = Start("abort", {"TOVARIN_DESKTOP_TEST_PANIC=abort"});
  EXPECT_EQ(Wait(p), 1000 + SIGABRT) << Log("abort");
  std::string crash;
  for (const auto& e : fs::directory_iterator(data)) {
    if (e.path().filename().string().starts_with("crash-")) crash = ReadFile(e.path());
  }
  EXPECT_NE(crash.find("panic: fatal signal 6 (SIGABRT)\nbacktrace:\n"), std::string::npos) << crash;
}

TEST_F(DesktopProgram, ShowsTheBackendHidesOnCloseAndQuitsWithoutAnAnswer) {
  fs::copy_file(TOVARIN_FAKE_BACKEND, dir / "app" / "bin" / "tovarin-shell");
  extra.push_back("FAKE_BACKEND_HEALTH=200");
  extra.push_back("FAKE_BACKEND_PAGE=<!doctype html><body style=\"margin:0;background:#1d6f5a\"></body>");
  extra.push_back("TOVARIN_DESKTOP_TEST_TRAY=1");
  XWindows x;
  const pid_t p = Start("run");

  // From the loading page to the backend's page.
  std::unique_ptr<testing::Shot> shot;
  const bool shown = testing::Pump([&] {
    shot = testing::ScreenshotOfRegion(0, 0, 1280, 800);
    return shot && shot->At(640, 400) == 0x1d6f5a && shot->At(40, 40) == 0x1d6f5a;
  });
  if (shot) {
    gdk_pixbuf_save(shot->pb, (std::string(TOVARIN_TEST_OUTPUT_DIR) + "/desktop-backend-page.png").c_str(), "png",
                    nullptr, nullptr);
  }
  ASSERT_TRUE(shown) << Log("run");
  EXPECT_NE(Log("run").find("子进程启动并导航成功"), std::string::npos) << Log("run");

  // Closing hides; the program and its backend go on.
  auto main = x.Of(p, "Tovarin 个人版");
  ASSERT_EQ(main.size(), 1u);
  x.Close(main.front());
  ASSERT_TRUE(testing::Pump([&] { return !x.Viewable(main.front()); }, std::chrono::seconds(20)));
  EXPECT_EQ(::waitpid(p, nullptr, WNOHANG), 0);
  pid_t backend = -1;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream st(e.path() / "stat");
    std::string line;
    if (!std::getline(st, line) || line.find("(tovarin-shell)") == std::string::npos) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == p) backend = std::stoi(e.path().filename().string());
  }
  ASSERT_GT(backend, 0);

  // The tray's quit, and a page that never answers: about 1.5 s.
  const auto asked = std::chrono::steady_clock::now();
  ::kill(p, SIGUSR1);
  EXPECT_EQ(Wait(p), 0) << Log("run");
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_LT(took, std::chrono::milliseconds(4500));
  const std::string log = Log("run");
  EXPECT_NE(log.find("[exit] 前端未响应退出请求（1.5s），直接退出"), std::string::npos) << log;
  EXPECT_NE(log.find("[exit] 终止后端子进程"), std::string::npos) << log;
  EXPECT_TRUE(testing::Pump([&] { return !fs::exists("/proc/" + std::to_string(backend)); }, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace tovarin::shell::gtk
