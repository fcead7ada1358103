/*
 * Checks the window state's reading, writing and failure paths against a fake application and
 * window, with a temporary folder as the data folder. The reading table goes through
 * load_window_state, so it covers file access, parsing and the minimum size together. The saving
 * tests compare the file's exact bytes, and the failure tests look at the captured log and at
 * whether a file appeared.
 */
#include "shell/window_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/test_util.hpp"
#include "shell/testing_app.hpp"
#include "shell/testing_log.hpp"

namespace tovarin::shell {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::FakeApp;
using testing::FakeWindow;
using testing::LogCapture;
using testutil::ReadFile;
using testutil::TempDir;

TEST(WindowState, ReadingTable) {
  const WindowState defaults{1280, 800, false};
  // A refused file and a missing one both give the defaults, so those rows differ only in the
  // input. Accepted rows use sizes above 1280 x 800, except the first, which shows the raise to
  // the minimum.
  struct Case {
    std::string file;  // "-": no file
    WindowState want;
  };
  const Case cases[] = {
      {"-", defaults},
      {R"({"width":1000,"height":700})", defaults},  // raised to the minimum
      {R"({"width":1920,"height":1080,"maximized":true})", {1920, 1080, true}},
      {" { \"maximized\" : true , \"height\" : 900.5 ,\n \"width\" : 1500 } \n", {1500, 900.5, true}},
      {R"({"width":1920,"height":1080,"extra":{"a":[1,{"width":"x"}]}})", {1920, 1080, false}},
      {R"({"width":"1920","height":1080})", defaults},
      {R"({"width":1920,"height":1080,"maximized":1})", defaults},
      {R"({"width":1920,"height":1080,"maximized":null})", defaults},
      {R"({"width":1920})", defaults},
      {R"({"width":1920,"height":1080,"width":1500})", defaults},  // a repeated key
      {R"({"width":1920,"height":1080} x)", defaults},
      {R"({"width":1920,"height":)", defaults},
      {R"({"width":1920,"height":1080}{})", defaults},
      {"[1920,1080]", {1920, 1080, false}},
      {"[1920,1080,true]", {1920, 1080, true}},
      {"[1920]", defaults},
      {"[1920,1080,true,1]", defaults},
      {"[1920,[1080]]", defaults},
      {"1920", defaults},
      {"", defaults},
  };
  for (const auto& c : cases) {
    // A new folder for each row keeps one row's file from being read by the next.
    TempDir tmp;
    if (c.file != "-") tmp.Write("window_state.json", c.file);
    LogCapture log;
    EXPECT_EQ(load_window_state(FakeApp(tmp.path())), c.want) << c.file;
    // Unusable content is not worth a warning: loading stays silent for every row.
    EXPECT_EQ(log.Text(), "") << c.file;
  }
  // Without a data folder there is no path to read, which also ends in the defaults.
  EXPECT_EQ(load_window_state(FakeApp(Result<fs::path>(Fail("no folder")))), defaults);
}

TEST(WindowState, WrittenBytes) {
  EXPECT_EQ(serialize_window_state({1280, 800, false}), R"({"width":1280.0,"height":800.0,"maximized":false})");
  EXPECT_EQ(serialize_window_state({1280.5, 0.1, true}), R"({"width":1280.5,"height":0.1,"maximized":true})");
  // An integral value, a quotient that comes out whole, a repeating fraction, one that needs an
  // exponent and the smallest positive double. The comparison is exact, since the written text
  // must read back to the same bits.
  for (double v : {1280.0, 1920.0 / 1.5, 1000.0 / 3, 1e21, 5e-324}) {
    auto back = parse_window_state(serialize_window_state({v, v, true}));
    // ASSERT ends the test here, before an empty optional would be dereferenced below.
    ASSERT_TRUE(back) << v;
    EXPECT_EQ(back->width, v);
  }
}

TEST(WindowState, SaveFromTheMainWindow) {
  TempDir tmp;
  FakeApp app(tmp.path());
  auto window = std::make_shared<FakeWindow>();
  // 1920 / 1.5 = 1280 and 1200 / 1.5 = 800, so the file must hold logical pixels, not the physical
  // ones.
  window->scale = 1.5;
  window->size = PhysicalSize{1920, 1200};
  app.windows["main"] = window;
  save_window_state(app);
  EXPECT_EQ(ReadFile(tmp / "window_state.json"), R"({"width":1280.0,"height":800.0,"maximized":false})");

  // Unreadable scale and flag: 1.0 and false; a tiny scale counts as 0.01.
  window->scale = Fail("no scale");
  window->maximized = Fail("no flag");
  window->size = PhysicalSize{1500, 900};
  save_window_state(app);
  EXPECT_EQ(ReadFile(tmp / "window_state.json"), R"({"width":1500.0,"height":900.0,"maximized":false})");
  // Zero is below the 0.01 floor: 1500 / 0.01 = 150000 and 900 / 0.01 = 90000. The minimum size
  // plays no part in saving, only in loading.
  window->scale = 0.0;
  window->maximized = true;
  save_window_state(app);
  EXPECT_EQ(ReadFile(tmp / "window_state.json"), R"({"width":150000.0,"height":90000.0,"maximized":true})");
}

TEST(WindowState, SaveFailuresAreLogLinesOnly) {
  TempDir tmp;
  LogCapture log;
  // No main window: nothing written, nothing logged.
  save_window_state(FakeApp(tmp.path()));
  EXPECT_FALSE(fs::exists(tmp / "window_state.json"));
  EXPECT_EQ(log.Text(), "");

  auto window = std::make_shared<FakeWindow>();
  // The parent folder does not exist and saving does not create it, so open fails and the log line
  // names the full path.
  FakeApp gone(tmp.path() / "deleted");
  gone.windows["main"] = window;
  save_window_state(gone);
  EXPECT_THAT(log.Text(), HasSubstr("WARN  tovarin_desktop] [window] 保存窗口尺寸失败 " +
                                    (tmp.path() / "deleted" / "window_state.json").string() +
                                    ": no such file or directory\n"));

  FakeApp app(tmp.path());
  app.windows["main"] = window;
  // The folder is usable this time, but the size is read before the file is opened, so no empty
  // file may be left behind.
  window->size = Fail("window destroyed");
  save_window_state(app);
  EXPECT_THAT(log.Text(), HasSubstr("WARN  tovarin_desktop] [window] 读取窗口尺寸失败: window destroyed\n"));
  EXPECT_FALSE(fs::exists(tmp / "window_state.json"));
}

}  // namespace
}  // namespace tovarin::shell
