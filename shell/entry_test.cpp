/*
 * Tests the start-up and tray handlers on the headless window application, with no real window and
 * no backend process. Arguments and the environment folder are checked as plain functions;
 * EntryWindow builds only the main window, while Setup runs the whole setup step with a spawn that
 * fails on purpose. The handlers share process-wide state (the application cell, the tray notice
 * flag, the exit flags and the exit polling), so the fixtures and tests put back what they depend
 * on. Saved window sizes go through XDG_DATA_HOME, pointed at a temporary folder named after the
 * process id.
 */
#include "shell/entry.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/env.hpp"
#include "shell/backend_probe.hpp"
#include "shell/exit.hpp"
#include "shell/pages.hpp"
#include "shell/panic.hpp"
#include "shell/testing_log.hpp"
#include "shell/testing_webview.hpp"

namespace tovarin::shell {
namespace {

namespace fs = std::filesystem;

TEST(EntryArgs, RelaySwitchAndReferralCode) {
  using V = std::vector<std::string>;
  struct Case {
    V args;
    std::optional<size_t> relay;
    std::optional<std::string> code;
  };
  // Positions count the program name, so a switch right after it is 1. The switch must match whole
  // and in case: "=1" appended or capitals give nothing. A referral run ends at the first byte
  // that is no ASCII letter or digit, so "code=AB12-x" gives "AB12"; "code=-x" gives an empty run
  // and the search moves on to "code=Z9". "code=" may stand anywhere inside an argument, as in "a
  // code=A1".
  const Case cases[] = {
      {{"d", "--tovarin-install-relay", "/tmp/i", "42", "2.0.0"}, 1, std::nullopt},
      {{"d", "x", "y", "--tovarin-install-relay", "/tmp/i", "42", "2.0.0"}, 3, std::nullopt},
      {{"d", "--TOVARIN-INSTALL-RELAY", "/tmp/i"}, std::nullopt, std::nullopt},
      {{"d", "--tovarin-install-relay=1", "/tmp/i"}, std::nullopt, std::nullopt},
      {{"d", "--tovarin-install-relay"}, 1, std::nullopt},
      {{"d", "invite?code=AB12-x"}, std::nullopt, "AB12"},
      {{"d", "code=-x", "code=Z9"}, std::nullopt, "Z9"},
      {{"d", "code= x", "code="}, std::nullopt, std::nullopt},
      {{"d", "code=中文", "code=Q"}, std::nullopt, "Q"},
      {{"d", "a code=A1", "code=B2"}, std::nullopt, "A1"},
  };
  for (const auto& c : cases) {
    const auto got = read_entry_args(c.args);
    // The trace prints args[1], so each row needs at least one argument after the program name.
    EXPECT_EQ(got.relay_at, c.relay) << c.args[1];
    EXPECT_EQ(got.referral, c.code) << c.args[1];
  }
}

TEST(EntryEnvironment, BinWinsWhenItHoldsTheFile) {
  const fs::path dir = fs::temp_directory_path() / ("tovarin-entry-env-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "bin");
  EXPECT_EQ(dotenv_dir(dir), dir);  // even without a file of its own
  std::ofstream(dir / "bin" / ".env") << "A=1\n";
  EXPECT_EQ(dotenv_dir(dir), dir / "bin");
  fs::remove_all(dir);
}

// The main window alone: no tray, no backend and no navigation guard, since create_main_window
// gets no decide function.
class EntryWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    data = fs::temp_directory_path() / ("tovarin-entry-" + std::to_string(::getpid()));
    // Without a saved state the window opens at its default size, which the first test relies on.
    fs::remove_all(data);
    env.Set("XDG_DATA_HOME", data.string());
    // The flag outlives a test; left set by an earlier hide, it would keep the page from being
    // told and the script count below would be 0.
    TRAY_NOTICE_SENT.store(false);
    // Must come before the window is created and before any handler runs, as they look up their
    // state in the application.
    register_entry_state(app);
    ASSERT_TRUE(create_main_window(app));
  }
  void TearDown() override { fs::remove_all(data); }

  ScopedEnv env;
  fs::path data;
  testing::FakeWebview app;
};

TEST_F(EntryWindow, MainOpensOnTheLoadingPageAndClosingHidesToTheTray) {
  auto main = app.Find("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->options.title, "Tovarin 个人版");
  EXPECT_EQ(main->options.width, 1280u);
  EXPECT_EQ(main->options.min_height, 800u);
  EXPECT_TRUE(main->current_url.starts_with("data:text/html"));

  // The page listens; three close requests hide the window three times and
  // tell the page once.
  ASSERT_TRUE(app.Invoke("main", "http://127.0.0.1:19825/", "core:event/listen", Json{{"event", "tovarin:tray-minimized"}}));
  for (int i = 0; i < 3; ++i) {
    // The previous round hid the window, so it is shown again by hand to prove that this request
    // hides it too.
    main->visible = true;
    ASSERT_TRUE(main->request_close());
    EXPECT_FALSE(main->visible);
    EXPECT_FALSE(main->closed);
  }
  EXPECT_EQ(main->scripts.size(), 1u);
  // SetUp removed the data folder, so the file can only come from a close request, which also had
  // to create its folders.
  EXPECT_TRUE(fs::exists(data / "com.tovarin.personal" / "window_state.json"));

  // A second start brings it back to the front.
  testing::LogCapture log;
  main->minimized = true;
  // The window is still hidden from the third close, and minimised by the line above, so both
  // states have to be undone here.
  on_second_instance(app, InstanceHandoff{{"tovarin_desktop", "code=X"}, "/"});
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(main->minimized);
  EXPECT_EQ(main->focus_count, 1);
  EXPECT_NE(log.Text().find("检测到二次启动，聚焦已存在的主窗口"), std::string::npos);
}

// The fixture's window was already created at the default size; a second application is needed
// because the file is read when a window is created. The sizes are written as 1500.0 and 900.0 and
// must come out as whole pixels.
TEST_F(EntryWindow, TheSavedSizeOpensTheNextWindow) {
  fs::create_directories(data / "com.tovarin.personal");
  std::ofstream(data / "com.tovarin.personal" / "window_state.json") << R"({"width":1500.0,"height":900.0,"maximized":true})";
  testing::FakeWebview next;
  register_entry_state(next);
  ASSERT_TRUE(create_main_window(next));
  EXPECT_EQ(next.Find("main")->options.width, 1500u);
  EXPECT_EQ(next.Find("main")->options.height, 900u);
  EXPECT_TRUE(next.Find("main")->maximized);
}

// setup_app on the headless application, with a bootstrap whose spawn is
// counted and fails (the window then shows the failure page).
class Setup : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tovarin-setup-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "shell");
    std::ofstream(dir / "shell" / "tovarin-shell") << "stand-in";
    env.Set("XDG_DATA_HOME", (dir / "data").string());
    env.Set("TOVARIN_HUB_URL", "");  // no crash report leaves the machine
    // The cell keeps the first application it is given. Without emptying it, app_handle() would
    // not return the application this test creates.
    detail::reset_app_handle();
    TRAY_NOTICE_SENT.store(false);
    register_entry_state(*app);
    // Both folders point into the temporary directory, so neither the update marker nor the
    // backend is looked for beside the test executable.
    deps.shell_folder = dir / "shell";
    deps.bootstrap.shell_folder = dir / "shell";
    // Hands back the executable path it was given, so the bootstrap goes straight on to the spawn
    // below.
    deps.bootstrap.update_fn = [](const fs::path& exe, const fs::path&) { return BackendUpdateOutcome{exe, false, ""}; };
    deps.bootstrap.spawn = [this](const AppHandle&, uint16_t, const fs::path&) -> Result<BackendChild> {
      ++spawns;
      return Fail("spawn 子进程失败: stand-in");
    };
  }
  void TearDown() override {
    detail::reset_app_handle();
    fs::remove_all(dir);
  }

  ScopedEnv env;
  fs::path dir;
  // Shared, because setup_app takes a shared_ptr and the application cell holds only a weak one:
  // the fixture is what keeps the application alive.
  std::shared_ptr<testing::FakeWebview> app = std::make_shared<testing::FakeWebview>();
  SetupDeps deps;
  int spawns = 0;
  testing::LogCapture log;
};

TEST_F(Setup, SavedSizeMaximisedTrayGuardAndBootstrap) {
  fs::create_directories(dir / "data" / "com.tovarin.personal");
  std::ofstream(dir / "data" / "com.tovarin.personal" / "window_state.json")
      << R"({"width":1600,"height":900,"maximized":true})";
  ASSERT_TRUE(setup_app(app, deps));
  EXPECT_EQ(app_handle(), app);

  auto main = app->Find("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->options.width, 1600u);  // created at the saved size ...
  EXPECT_EQ(main->options.height, 900u);
  EXPECT_TRUE(main->maximized);  // ... then maximised
  EXPECT_EQ(main->options.min_width, 1280u);

  ASSERT_TRUE(app->tray);
  EXPECT_EQ(app->tray->id, "tovarin-tray");
  EXPECT_EQ(app->tray->tooltip, "Tovarin 个人版");
  ASSERT_EQ(app->tray->menu.size(), 2u);
  EXPECT_EQ(app->tray->menu[0].id, "show");
  EXPECT_EQ(app->tray->menu[0].text, "恢复窗口");
  EXPECT_EQ(app->tray->menu[1].id, "quit");
  EXPECT_EQ(app->tray->menu[1].text, "退出");

  // The bootstrap ran once and its failure shows; the guard judges the window.
  EXPECT_EQ(spawns, 1);
  // Loading page and failure page are both data URLs, so the prefix alone would not show that the
  // bootstrap's failure replaced the first page.
  EXPECT_NE(main->current_url, loading_page_url());
  EXPECT_TRUE(main->current_url.starts_with("data:text/html"));
  EXPECT_FALSE(main->decide("https://example.com/"));
}

// A missing icon makes create_tray fail, but setup_app only logs that and still returns success
// with a main window.
TEST_F(Setup, NoDefaultIconMeansNoTrayButTheApplicationRuns) {
  app->window_icon.reset();
  ASSERT_TRUE(setup_app(app, deps));
  EXPECT_FALSE(app->tray);
  EXPECT_TRUE(app->Find("main"));
  EXPECT_NE(log.Text().find("托盘初始化失败（应用继续运行，仅无托盘图标）: 无默认窗口图标（icons 配置缺失）\n"),
            std::string::npos)
      << log.Text();
}

TEST_F(Setup, NoFreePortIsAFaultTheHookShowsInItsDialog) {
  // Every port of the range taken (by us, or already by someone else).
  std::vector<int> held;
  // Both ends are included: 19825 to 19925 is 101 ports. Where bind or listen fails the port is
  // already in use, which serves equally well, so only our own sockets are kept for closing.
  for (int port = kFirstBackendPort; port <= kLastBackendPort; ++port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0) {
      held.push_back(fd);
    } else {
      ::close(fd);
    }
  }
  std::string fault;
  // Keeps the text for the checks and passes it on to the real panic handler, which puts up the
  // dialog examined at the end.
  app->panic_hook = [&](std::string_view what, bool) {
    fault = std::string(what);
    on_panic("main thread", what);
  };
  // setup_step throws on failure; running it as a main-thread task lets the application catch the
  // fault and call the hook, as it would in the program.
  app->run_on_main([this] { setup_step(app, deps); });
  // Released before the first check, so that a failing assertion cannot leave the ports taken for
  // later tests.
  for (int fd : held) ::close(fd);

  EXPECT_EQ(fault, "Failed to setup app: 在 19825~19925 范围内找不到空闲端口");
  // The port is chosen before the window is created, so this failure leaves neither a window nor a
  // spawn behind.
  EXPECT_FALSE(app->Find("main"));
  EXPECT_EQ(spawns, 0);
  ASSERT_EQ(app->dialogs.size(), 1u);
  EXPECT_EQ(app->dialogs[0].dialog.title, "Tovarin 个人版 - 内部错误");
  EXPECT_NE(app->dialogs[0].dialog.message.find(fault), std::string::npos);
}

TEST_F(Setup, TrayPointerEventsAndMenu) {
  ASSERT_TRUE(setup_app(app, deps));
  auto main = app->Find("main");
  using K = TrayIconEvent::Kind;
  struct Case {
    TrayIconEvent event;
    bool restores;
  };
  // Only the last row restores: a click, with the left button, on release. The rows before it each
  // differ from it in one of these three, so a handler that ignores kind, button or state fails
  // here.
  const Case cases[] = {
      {{K::kClick, MouseButton::kRight, MouseButtonState::kUp}, false},
      {{K::kClick, MouseButton::kLeft, MouseButtonState::kDown}, false},
      {{K::kDoubleClick, MouseButton::kLeft, MouseButtonState::kUp}, false},
      {{K::kEnter, MouseButton::kLeft, MouseButtonState::kUp}, false},
      {{K::kClick, MouseButton::kMiddle, MouseButtonState::kUp}, false},
      {{K::kClick, MouseButton::kLeft, MouseButtonState::kUp}, true},
  };
  for (const auto& c : cases) {
    main->visible = false;
    app->tray_icon(c.event);
    EXPECT_EQ(main->visible, c.restores) << static_cast<int>(c.event.kind) << static_cast<int>(c.event.button);
  }
  main->visible = false;
  main->minimized = true;
  app->tray_menu("show");
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(main->minimized);

  // "quit" while hidden: shown, the page asked; a page that acknowledges
  // and declines keeps the program running.
  main->visible = false;
  ASSERT_TRUE(app->Invoke("main", "http://127.0.0.1:19825/", "core:event/listen", Json{{"event", "tovarin:exit-requested"}}));
  // Taken after "show", which has already focused the window, so that only a focus added by the
  // quit would change the count.
  const int focused = main->focus_count;
  // Plays the page from the waits of request_exit. The first wait finds EXIT_ACKED false and sets
  // it, which ends the acknowledgement loop at its next poll; the second finds it true and sets
  // EXIT_DECLINED, which ends the decision loop.
  set_exit_polling({.sleep = [](Duration) {
    if (EXIT_ACKED.exchange(true)) EXIT_DECLINED.store(true);
  }});
  EXIT_DECLINED.store(true);  // an old decision is cleared by the quit
  app->tray_menu("quit");
  // The polling is global to the process; the default is put back before the assertions so a
  // failure cannot leave this script behind.
  set_exit_polling({});
  EXPECT_TRUE(main->visible);
  EXPECT_EQ(main->focus_count, focused);  // shown, not focused
  ASSERT_FALSE(main->scripts.empty());
  EXPECT_NE(main->scripts.back().find("\"tovarin:exit-requested\", null"), std::string::npos) << main->scripts.back();
  EXPECT_FALSE(app->exit_code);
  EXPECT_NE(log.Text().find("[exit] 用户取消退出，应用继续运行"), std::string::npos);
}

}  // namespace
}  // namespace tovarin::shell
