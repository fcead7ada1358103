/*
 * Plays the quit handshake poll by poll against the page's real commands on the headless
 * application. Quit() goes through the tray menu, and every wait inside request_exit becomes a
 * numbered step at which scripted commands are invoked. The number of waits then shows at which
 * poll the handshake ended, and the log shows why.
 */
#include "shell/exit.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "common/env.hpp"
#include "shell/entry.hpp"
#include "shell/page_commands.hpp"
#include "shell/spawn.hpp"
#include "shell/testing_log.hpp"
#include "shell/testing_webview.hpp"
#include "shell/window_state.hpp"

namespace tovarin::shell {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kPage = "http://127.0.0.1:19825/";

// Moves on by one character after each hit, so overlapping matches would count too.
size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The handshake with the page's commands played at given polls: each wait
// between two polls of request_exit is one step of the script.
class Handshake : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tovarin-exit-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    env.Set("XDG_DATA_HOME", (dir / "data").string());
    register_entry_state(*app);
    install_page_commands(app);
    ASSERT_TRUE(create_main_window(*app));
    // Steps count from 1, since sleeps is raised before the lookup; step n runs after the n-th
    // poll and is seen by the next one. A step missing from the script yields an empty list and
    // the page stays silent.
    set_exit_polling({.interval = std::chrono::milliseconds(1), .sleep = [this](Duration) {
                        ++sleeps;
                        for (const auto& cmd : script[sleeps]) {
                          auto r = app->Invoke("main", kPage, cmd);
                          EXPECT_TRUE(r) << cmd;
                          if (r) {
                            EXPECT_EQ(*r, Json(nullptr));
                          }
                        }
                      }});
  }
  void TearDown() override {
    set_exit_polling({});
    fs::remove_all(dir);
  }
  // Resets the counter and the exit code so one test can quit several times.
  void Quit() {
    sleeps = 0;
    app->exit_code.reset();
    on_tray_menu_event(app, "quit");
  }

  ScopedEnv env;
  fs::path dir;
  std::shared_ptr<testing::FakeWebview> app = std::make_shared<testing::FakeWebview>();
  std::map<int, std::vector<std::string>> script;
  int sleeps = 0;
  testing::LogCapture log;
};

TEST_F(Handshake, ConfirmedAfterAcknowledgementStopsTheBackend) {
  const fs::path exe = dir / "bin" / "tovarin-shell";
  fs::create_directories(exe.parent_path());
  fs::copy_file(TOVARIN_FAKE_BACKEND, exe);
  auto child = spawn_backend(*app, 19825, exe);
  ASSERT_TRUE(child) << child.error().message();
  const pid_t pid = child->id();
  // exit_app stops only a child found in this holder, so the spawned one has to be moved into it.
  child_holder_state(*app)->lock().store(std::move(*child));

  // The acknowledgement at wait 2 ends the first loop, waits 3 to 100 belong to the second, and
  // the confirmation at 100 exits through its own command. The waiting task then sees the flag and
  // returns without another wait.
  script = {{2, {"ack_exit"}}, {100, {"confirm_exit"}}};
  Quit();
  EXPECT_EQ(app->exit_code, 0);
  EXPECT_EQ(sleeps, 100);
  const std::string text = log.Text();
  EXPECT_EQ(Count(text, "[exit] 终止后端子进程"), 1u) << text;
  EXPECT_EQ(Count(text, "[exit] 退出应用"), 1u) << text;
  EXPECT_THAT(text, Not(HasSubstr("WARN")));
  // A killed but unreaped child would still have its /proc entry, so this also proves that it was
  // waited for.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
  EXPECT_FALSE(child_holder_state(*app)->lock().holds());
  EXPECT_TRUE(fs::exists(dir / "data" / "com.tovarin.personal" / "window_state.json"));
}

TEST_F(Handshake, TheCasesOfThePage) {
  const std::string no_ack = "[exit] 前端未响应退出请求（1.5s），直接退出";
  const std::string no_decision = "[exit] 等待用户决定超时（300s），强制退出";
  const std::string declined = "[exit] 用户取消退出，应用继续运行";
  struct Case {
    std::string name;
    std::map<int, std::vector<std::string>> script;
    bool exits;
    int sleeps;
    std::string line;  // the one line of the outcome ("" for none)
  };
  // An acknowledgement at wait 1 followed by 3000 undecided waits gives 3001. A decline alone is
  // not looked at in the first loop, so it runs its full 15 waits and exits as if the page were
  // silent.
  const Case cases[] = {
      {"silent page", {}, true, 15, no_ack},
      {"acknowledged, never decided", {{1, {"ack_exit"}}}, true, 3001, no_decision},
      {"declined without acknowledgement", {{1, {"decline_exit"}}}, true, 15, no_ack},
      {"confirmed before acknowledgement", {{3, {"confirm_exit"}}}, true, 3, ""},
      {"acknowledged then declined", {{1, {"ack_exit"}}, {5, {"decline_exit"}}}, false, 5, declined},
      // An acknowledgement before the quit is cleared by it.
      {"stale acknowledgement", {}, true, 15, no_ack},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "stale acknowledgement") app->Invoke("main", kPage, "ack_exit");
    // A capture for this case alone, so that lines of earlier cases do not enter the counts.
    testing::LogCapture one;
    script = c.script;
    Quit();
    EXPECT_EQ(app->exit_code.has_value(), c.exits);
    if (c.exits) {
      EXPECT_EQ(*app->exit_code, 0);
    }
    EXPECT_EQ(sleeps, c.sleeps);
    const std::string text = one.Text();
    for (const auto& line : {no_ack, no_decision, declined}) {
      EXPECT_EQ(Count(text, line), line == c.line ? 1u : 0u) << line;
    }
    EXPECT_EQ(Count(text, "[exit] 退出应用"), c.exits ? 1u : 0u);
  }
}

TEST_F(Handshake, WithoutAMainWindowQuitEndsAtOnce) {
  testing::FakeWebview::WindowMap none;
  // Swaps the windows out rather than destroying them, and back in at the end. With none found,
  // start_exit_request exits before it spawns the waiting task, hence no waits.
  app->windows.swap(none);
  Quit();
  EXPECT_EQ(app->exit_code, 0);
  EXPECT_EQ(sleeps, 0);
  app->windows.swap(none);
}

}  // namespace
}  // namespace tovarin::shell
