#include "shell/entry.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/env.hpp"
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

class EntryWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    data = fs::temp_directory_path() / ("tovarin-entry-" + std::to_string(::getpid()));
    fs::remove_all(data);
    env.Set("XDG_DATA_HOME", data.string());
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
    main->visible = true;
    ASSERT_TRUE(main->request_close());
    EXPECT_FALSE(main->visible);
    EXPECT_FALSE(main->closed);
  }
  EXPECT_EQ(main->scripts.size(), 1u);
  EXPECT_TRUE(fs::exists(data / "com.tovarin.personal" / "window_state.json"));

  // A second start brings it back to the front.
  testing::LogCapture log;
  main->minimized = true;
  on_second_instance(app, InstanceHandoff{{"tovarin_desktop", "code=X"}, "/"});
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(main->minimized);
  EXPECT_EQ(main->focus_count, 1);
  EXPECT_NE(log.Text().find("检测到二次启动，聚焦已存在的主窗口"), std::string::npos);
}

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

}  // namespace
}  // namespace tovarin::shell
