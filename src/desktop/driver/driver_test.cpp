// cua-driver over its standard streams, on a virtual display with the
// logging application of tests/fixtures/x11.
#include <gtest/gtest.h>

#include <stb/stb_image.h>

#include "common/env.hpp"
#include "common/text.hpp"
#include "desktop/driver_process.hpp"
#include "desktop/testing.hpp"
#include "desktop/types.hpp"

namespace tovarin::desktop::driver {
namespace {

using desktop::testing::FixtureApp;
using desktop::testing::Xvfb;

constexpr int kScreenW = 640;
constexpr int kScreenH = 480;

// The X server is shared by the whole suite, while each test gets its own application and its own
// driver process. A listing or a pressed key in one driver process therefore cannot be carried by
// that process into the next test.
class DriverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto x = Xvfb::Start(kScreenW, kScreenH);
    if (!x) {
      // Without an X server the reason is kept, and each test is skipped with it instead of
      // failing.
      skip_ = x.error().message();
      return;
    }
    xvfb_ = std::move(*x);
  }
  static void TearDownTestSuite() { xvfb_.reset(); }

  void SetUp() override {
    if (!xvfb_) GTEST_SKIP() << skip_;
    // DISPLAY has to be set before the launch, since the driver finds its display through the
    // environment.
    env_.Set("DISPLAY", xvfb_->display);
    // The window is placed at (40, 40); the screen coordinates used in the tests below all rest on
    // that position.
    auto app = FixtureApp::Start(xvfb_->display, "Fixture Notes - report.txt", "FixtureNotes", 40, 40);
    ASSERT_TRUE(app) << app.error().message();
    app_ = std::move(*app);
    auto d = cuaDriverProcess::Launch(TOVARIN_CUA_DRIVER, logging::Logger());
    ASSERT_TRUE(d) << d.error().message();
    driver_ = *d;
  }
  void TearDown() override {
    // TearDown also runs after a skip or a failed assertion in SetUp, when there may be no driver
    // yet.
    if (driver_) driver_->stop();
    driver_.reset();
    app_.reset();
    // The driver and the application are gone by now, so a child still present is a leak. The X
    // server belongs to the suite and is passed over.
    for (auto [pid, state] : desktop::testing::OwnChildren()) {
      if (xvfb_ && pid == xvfb_->Pid()) continue;
      ADD_FAILURE() << "child left: " << pid << " state " << state;
    }
  }

  // The expectation covers the protocol only. A tool that fails still gives a result, with isError
  // set, and the caller has to look at that itself.
  Json Tool(const std::string& name, Json args = Json::object()) {
    auto r = driver_->callTool(Context::Background(), name, args);
    EXPECT_TRUE(r) << name << ": " << ErrText(r);
    return r ? *r : Json();
  }
  static std::string FirstText(const Json& result) {
    for (const auto& c : result.value("content", Json::array())) {
      if (c.value("type", "") == "text") return c.value("text", "");
    }
    return "";
  }
  // The fixture's lines from here on.
  size_t Mark() { return app_->lines->Count(); }
  // Take the mark before the action, so that a matching line from an earlier action is not
  // mistaken for the new one.
  std::string Expect(size_t from, const std::string& prefix) {
    return app_->lines->WaitFor(from, [&](const std::string& l) { return HasPrefix(l, prefix); });
  }

  static inline std::unique_ptr<Xvfb> xvfb_;
  static inline std::string skip_;
  ScopedEnv env_;
  std::unique_ptr<FixtureApp> app_;
  std::shared_ptr<cuaDriverProcess> driver_;
};

TEST_F(DriverTest, HandshakeAndToolList) {
  auto init = driver_->call(Context::Background(), "initialize",
                            Json{{"protocolVersion", "2024-11-05"}, {"capabilities", Json::object()}});
  ASSERT_TRUE(init) << init.error().message();
  EXPECT_EQ((*init)["protocolVersion"], "2024-11-05");
  EXPECT_TRUE((*init)["capabilities"].contains("tools"));
  EXPECT_EQ((*init)["serverInfo"]["name"], "cua-driver");
  // A notification has no id and gets no reply, so only the sending can be checked.
  ASSERT_TRUE(driver_->notify(Context::Background(), "notifications/initialized"));

  auto list = driver_->call(Context::Background(), "tools/list", Json());
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> names;
  for (const auto& t : (*list)["tools"]) names.push_back(t["name"]);
  for (const char* want : {"get_desktop_state", "get_window_state", "list_apps", "click", "move_cursor", "scroll",
                           "drag", "hotkey", "type_text", "set_value", "bring_to_front", "start_session"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
  // An unknown method is a protocol error, not a tool result.
  auto bad = driver_->call(Context::Background(), "nope", Json());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(HasPrefix(bad.error().message(), "cua-driver 返回错误 [-32601]: ")) << bad.error().message();
}

TEST_F(DriverTest, ScreenIsAPNGOfTheScreenSize) {
  Json r = Tool("get_desktop_state");
  std::string png;
  for (const auto& c : r["content"]) {
    // Image data travels as Base64 inside the JSON, next to a text block with the size.
    if (c["type"] == "image") png = *Base64Decode(c["data"].get<std::string>());
  }
  int w = 0, h = 0, comp = 0;
  // This reads the size from the image header without decoding the pixels, and returns 1 on
  // success.
  ASSERT_EQ(stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(png.data()), static_cast<int>(png.size()), &w, &h,
                                  &comp),
            1);
  EXPECT_EQ(w, kScreenW);
  EXPECT_EQ(h, kScreenH);
  // The reported size equals the image's, so a point in the picture is the same point on the
  // screen.
  EXPECT_EQ(ParseJson(FirstText(r)).value(), Json({{"width", kScreenW}, {"height", kScreenH}}));
}

TEST_F(DriverTest, AppsAndWindows) {
  auto apps = ParseJson(FirstText(Tool("list_apps"))).value()["apps"];
  Json mine;
  for (const auto& a : apps) {
    if (a["pid"] == app_->Pid()) mine = a;
  }
  ASSERT_FALSE(mine.is_null()) << apps.dump();
  EXPECT_EQ(mine["name"], "FixtureNotes");
  EXPECT_EQ(mine["title"], "Fixture Notes - report.txt");

  auto state = ParseJson(FirstText(Tool("get_window_state", Json{{"pid", app_->Pid()}}))).value();
  auto els = FromJson<std::vector<ElementInfo>>(state["elements"]).value();
  // The top window comes first, then its three children, which gives the indices 1 to 4.
  ASSERT_EQ(els.size(), 4u) << state.dump();
  struct Want {
    const char* label;
    int64_t x, y, w, h;
  };
  // Bounds are in screen pixels, not relative to the parent: "first" sits 10 right and 20 below
  // the window's corner at (40, 40), hence (50, 60).
  const Want wants[] = {{"Fixture Notes - report.txt", 40, 40, 380, 120},
                        {"first", 50, 60, 100, 80},
                        {"second", 170, 60, 100, 80},
                        {"third", 290, 60, 100, 80}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(wants[i].label);
    EXPECT_EQ(els[i].Index, static_cast<int64_t>(i + 1));
    EXPECT_EQ(els[i].Label, wants[i].label);
    EXPECT_EQ(els[i].App, "FixtureNotes");
    EXPECT_EQ(els[i].Bounds.X, wants[i].x);
    EXPECT_EQ(els[i].Bounds.Y, wants[i].y);
    EXPECT_EQ(els[i].Bounds.Width, wants[i].w);
    EXPECT_EQ(els[i].Bounds.Height, wants[i].h);
  }
  EXPECT_EQ(state["width"], kScreenW);

  Json unknown = Tool("get_window_state", Json{{"pid", 999999}});
  EXPECT_EQ(unknown.value("isError", false), true);
}

TEST_F(DriverTest, ClicksLandAtTheElementCentre) {
  // The driver resolves element numbers against its last listing, and this process has none until
  // the call is made.
  Tool("get_window_state", Json{{"pid", app_->Pid()}});
  // Element 1 is the top window, so the sub-windows start at 2.
  for (auto [element, window] : {std::pair{2, "first"}, std::pair{3, "second"}}) {
    const size_t from = Mark();
    // The point (0, 0) is sent along to show that the element wins. For element 2 the click goes
    // to x = (2 * 50 + 100) / 2 = 100 and y = (2 * 60 + 80) / 2 = 100.
    Json r = Tool("click", Json{{"element_index", element}, {"x", 0}, {"y", 0}});
    EXPECT_FALSE(r.value("isError", false)) << r.dump();
    // Sub-windows are 100x80: the centre is (50, 40) inside.
    EXPECT_EQ(Expect(from, "press "), fmt::format("press {} 1 50 40", window));
  }
  // The listing holds four elements, so 9 is out of range.
  Json bad = Tool("click", Json{{"element_index", 9}});
  EXPECT_TRUE(bad.value("isError", false));
  EXPECT_TRUE(Contains(FirstText(bad), "unknown element 9")) << bad.dump();
}

TEST_F(DriverTest, TypesTextAsExactlyThoseCharacters) {
  Tool("click", Json{{"x", 200}, {"y", 100}});  // the pointer over "second"
  const size_t from = Mark();
  Json r = Tool("type_text", Json{{"text", "Hello, 世界"}});
  EXPECT_FALSE(r.value("isError", false)) << r.dump();
  // X11 gives characters beyond Latin-1 the key symbol 0x01000000 plus the code point, so 界
  // (U+754C) arrives as 100754c. Waiting for it ensures that the earlier keys are already logged
  // when the lines are read.
  ASSERT_FALSE(Expect(from, "key second 100754c").empty());  // the last character
  // Each character's key symbol, modifiers aside.
  std::u32string got;
  auto lines = app_->lines->Lines();
  for (size_t i = from; i < lines.size(); ++i) {
    auto f = Split(lines[i], " ");
    // A key line has four fields: the word "key", the window, the symbol in hexadecimal and the
    // modifier state.
    if (f.size() != 4 || f[0] != "key") continue;
    const unsigned long sym = std::stoul(f[2], nullptr, 16);
    if (sym >= 0xffe1 && sym <= 0xffee) continue;  // shift, control, alt ...
    // This undoes the offset: 0x1004e16 becomes U+4E16, while the Latin-1 letter H stays 0x48.
    got.push_back(static_cast<char32_t>(sym >= 0x01000000 ? sym - 0x01000000 : sym));
  }
  const std::u32string want = U"Hello, 世界";
  EXPECT_EQ(got, want);
}

TEST_F(DriverTest, HotkeyScrollAndDrag) {
  Tool("get_window_state", Json{{"pid", app_->Pid()}});
  Tool("move_cursor", Json{{"x", 100}, {"y", 100}});  // over "first"

  size_t from = Mark();
  Tool("hotkey", Json{{"keys", Json::array({"ctrl", "a"})}});
  // X11 reports the modifier state from just before the event, so the press of control itself
  // shows 0 and only the following key shows 4, the control mask.
  EXPECT_EQ(Expect(from, "key first ffe3"), "key first ffe3 0");
  EXPECT_EQ(Expect(from, "key first 61"), "key first 61 4");  // 'a' with the control mask

  from = Mark();
  // Wheel steps are button presses in X11: 5 is down and 6 is left. Two lines down and one column
  // left therefore give 5, 5, 6.
  Tool("scroll", Json{{"x", -1}, {"y", 2}});
  auto presses = [&](size_t since) {
    std::vector<std::string> out;
    const auto lines = app_->lines->Lines();
    for (size_t i = since; i < lines.size(); ++i) {
      const std::string& l = lines[i];
      // The two nested searches find the last blank but one, which cuts off the pointer position:
      // "press first 5 50 40" becomes "press first 5".
      if (HasPrefix(l, "press ")) out.push_back(l.substr(0, l.rfind(' ', l.rfind(' ') - 1)));
    }
    return out;
  };
  Expect(from, "press first 6");  // the last of the three
  EXPECT_EQ(presses(from), (std::vector<std::string>{"press first 5", "press first 5", "press first 6"}));

  from = Mark();
  // The drag runs from the centre of "first" to the centre of "third", both at height 100.
  Json r = Tool("drag", Json{{"from_x", 100}, {"from_y", 100}, {"to_x", 340}, {"to_y", 100}});
  EXPECT_FALSE(r.value("isError", false));
  EXPECT_EQ(Expect(from, "press "), "press first 1 50 40");
  // The release goes to the window that had the press, at the screen point of the drop.
  EXPECT_EQ(Expect(from, "release "), "release first 1 340 100");

  Json bad = Tool("hotkey", Json{{"keys", Json::array({"ctrl", "nosuchkey"})}});
  EXPECT_TRUE(bad.value("isError", false));
}

TEST_F(DriverTest, BringToFrontFocusesTheApplication) {
  // The second application takes the focus when it starts, so bring_to_front has something to
  // change.
  auto other = FixtureApp::Start(xvfb_->display, "Other", "Other", 60, 200);
  ASSERT_TRUE(other) << other.error().message();
  const auto env = desktop::testing::EnvWith("DISPLAY", xvfb_->display);
  const std::string xdotool = desktop::testing::FindOnPath("xdotool");
  // xdotool is optional; without it the focus line logged by the application is the only evidence.
  if (!xdotool.empty()) {
    EXPECT_EQ(TrimSpace(desktop::testing::RunOutput(xdotool, {"getwindowfocus"}, env)), (*other)->window);
  }
  const size_t from = Mark();
  Json r = Tool("bring_to_front", Json{{"pid", app_->Pid()}});
  EXPECT_FALSE(r.value("isError", false)) << r.dump();
  EXPECT_EQ(Expect(from, "focus "), "focus top");
  if (!xdotool.empty()) {
    EXPECT_EQ(TrimSpace(desktop::testing::RunOutput(xdotool, {"getwindowfocus"}, env)), app_->window);
  }
  EXPECT_TRUE(Tool("bring_to_front", Json{{"pid", 999999}}).value("isError", false));
}

TEST_F(DriverTest, WithoutADisplayToolsAnswerAnError) {
  // The driver from SetUp was started with a display, so it is replaced by one launched after the
  // variable is removed. TearDown then stops the new one.
  driver_->stop();
  ScopedEnv no_display("DISPLAY", std::nullopt);
  auto d = cuaDriverProcess::Launch(TOVARIN_CUA_DRIVER, logging::Logger());
  ASSERT_TRUE(d);
  driver_ = *d;
  // The launch succeeds because the server opens its display only when a tool needs it, so the
  // failure appears here, as a tool error.
  Json r = Tool("get_desktop_state");
  EXPECT_TRUE(r.value("isError", false)) << r.dump();
  EXPECT_TRUE(Contains(FirstText(r), "DISPLAY")) << r.dump();
  // The protocol itself still answers.
  EXPECT_TRUE(driver_->call(Context::Background(), "tools/list", Json()));
}

}  // namespace
}  // namespace tovarin::desktop::driver
