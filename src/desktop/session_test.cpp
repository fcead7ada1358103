// Reading driver replies, and the session's operations over a scripted
// exchange (no process).
#include "desktop/session.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"

namespace tovarin::desktop {
namespace {

// Text, Image and ToolResult build replies in the shape the parsers read.
Json Text(const std::string& t) { return Json{{"type", "text"}, {"text", t}}; }
// Encodes the bytes, so tests can compare the decoded picture with the plain string they passed
// in.
Json Image(const std::string& bytes) { return Json{{"type", "image"}, {"data", Base64Encode(bytes)}}; }
// Sets no error flag, so these replies count as successful.
Json ToolResult(std::initializer_list<Json> contents) {
  Json list = Json::array();
  for (const auto& c : contents) list.push_back(c);
  return Json{{"content", list}};
}

// Odd sizes show the integer division: 10 + 5/2 = 12 and 20 + 7/2 = 23.
TEST(ElementInfoTest, CentreRoundsDown) {
  ElementInfo e;
  e.Bounds = {10, 20, 5, 7};
  EXPECT_EQ(e.CenterX(), 12);
  EXPECT_EQ(e.CenterY(), 23);
}

// Each case gives one raw reply and the fields expected from it. Zero and the empty string stand
// for fields the reply must leave untouched.
TEST(ParseCaptureResultTest, Contents) {
  struct Case {
    const char* name;
    Json raw;
    std::string shot;
    size_t elements;
    int64_t width, total;
    std::string token;
  };
  // One element in list form, used both inside a metadata object and bare, so that both branches
  // of fillMetadata run.
  const std::string els = R"([{"index":1,"role":"button","label":"OK","bounds":{"x":1,"y":2,"width":3,"height":4}}])";
  const Case cases[] = {
      {"empty reply", Json(), "", 0, 0, 0, ""},
      {"not a tool result", Json("ok"), "", 0, 0, 0, ""},
      {"plain ok text", ToolResult({Text("ok")}), "", 0, 0, 0, ""},
      {"metadata", ToolResult({Text(R"({"elements":)" + els + R"(,"width":800,"total_elements":9,"element_token":"t1"})")}),
       "", 1, 800, 9, "t1"},
      {"bare element list", ToolResult({Text(els)}), "", 1, 0, 0, ""},
      {"non-positive sizes ignored", ToolResult({Text(R"({"width":-5,"total_elements":0})")}), "", 0, 0, 0, ""},
      {"later image wins", ToolResult({Image("one"), Image("two")}), "two", 0, 0, 0, ""},
      {"bad image skipped", ToolResult({Image("one"), Json{{"type", "image"}, {"data", "!!"}}}), "one", 0, 0, 0, ""},
      {"error flag not consulted", Json{{"content", ToolResult({Image("x")})["content"]}, {"isError", true}}, "x", 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureResult cr = parseCaptureResult(c.raw);
    EXPECT_EQ(cr.Screenshot, c.shot);
    EXPECT_EQ(cr.Elements.size(), c.elements);
    EXPECT_EQ(cr.Width, c.width);
    EXPECT_EQ(cr.TotalElements, c.total);
    EXPECT_EQ(cr.ElementToken, c.token);
  }
}

// Pins the differences from parseCaptureResult: the first image wins over a later one, and bad
// Base64 is an error instead of being skipped.
TEST(ExtractImageTest, FirstImage) {
  EXPECT_EQ(extractImage(ToolResult({Text("x"), Image("first"), Image("second")})).value(), "first");
  // No image is a success with an empty string, while the array on the next line is no tool result
  // and fails.
  EXPECT_EQ(extractImage(ToolResult({Text("x")})).value(), "");
  EXPECT_FALSE(extractImage(Json::array()));
  EXPECT_FALSE(extractImage(ToolResult({Json{{"type", "image"}, {"data", "!!"}}})));
}

// The same one-entry list is offered in each accepted place: wrapped or bare, inside a text
// content or as the whole reply.
TEST(ParseAppListTest, Shapes) {
  const std::string apps = R"([{"name":"notes","title":"report.txt - Editor","pid":42}])";
  struct Case {
    const char* name;
    Json raw;
    size_t count;
  };
  const Case cases[] = {
      {"empty", Json(), 0},
      {"wrapped in text", ToolResult({Text(R"({"apps":)" + apps + "}")}), 1},
      {"bare list in text", ToolResult({Text(apps)}), 1},
      {"first text with a list wins", ToolResult({Text("hello"), Text(apps)}), 1},
      {"whole reply is a list", ParseJson(apps).value(), 1},
      {"whole reply wraps a list", ParseJson(R"({"apps":)" + apps + "}").value(), 1},
      {"nothing readable", ToolResult({Text("no apps")}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = parseAppList(c.raw);
    ASSERT_EQ(list.size(), c.count);
    // The count guards the access, since cases expecting 0 have no first entry.
    if (c.count > 0) {
      EXPECT_EQ(list[0].PID, 42);
    }
  }
}

// A session whose driver answers through a script: every exchange is recorded.
class ScriptedSessionTest : public ::testing::Test {
 protected:
  // Replaces the driver's exchange with a function, so no process is launched. Tools without a
  // scripted reply answer "ok", which parses to an empty capture.
  void SetUp() override {
    auto d = std::make_shared<cuaDriverProcess>(logging::Logger());
    d->callFn = [this](const Context&, const std::string& method, const Json& params) -> tovarin::Result<Json> {
      calls_.push_back(params);
      EXPECT_EQ(method, "tools/call");
      const std::string tool = params["name"];
      // The order matters: "notes" has "Editor" in its title and stands before the application of
      // that name, so a search for "editor" meets both kinds of match.
      if (tool == "list_apps") {
        return ToolResult({Text(R"({"apps":[{"name":"notes","title":"report.txt - Editor","pid":42},
                                          {"name":"Editor","pid":7}]})")});
      }
      // Gives both sizes, while the window listing below gives only a width, which shows which
      // values get replaced.
      if (tool == "get_desktop_state") return ToolResult({Image("png"), Text(R"({"width":640,"height":480})")});
      // Two elements share the number 3 on purpose, with different centres, to tell a first-match
      // lookup from a last-match one.
      if (tool == "get_window_state") {
        return ToolResult({Text(R"({"elements":[
          {"index":1,"bounds":{"x":0,"y":0,"width":100,"height":100}},
          {"index":3,"bounds":{"x":10,"y":20,"width":5,"height":7}},
          {"index":3,"bounds":{"x":50,"y":50,"width":10,"height":10}}],"width":800})")});
      }
      return ToolResult({Text("ok")});
    };
    // Start is bypassed, so calls_ holds no start_session call.
    session_.installDriver(d);
  }
  // The arguments of the calls of one tool.
  std::vector<Json> Args(const std::string& tool) {
    std::vector<Json> out;
    for (const auto& c : calls_) {
      if (c["name"] == tool) out.push_back(c["arguments"]);
    }
    return out;
  }
  const Context bg_;
  // Holds the full params of every exchange, in order; Args picks out the arguments by tool name.
  std::vector<Json> calls_;
  cuaSession session_{logging::Logger()};
};

TEST_F(ScriptedSessionTest, SomCaptureTargetsTheNamedApp) {
  auto cr = session_.Capture(bg_, "som", {"editor"});
  ASSERT_TRUE(cr) << cr.error().message();
  EXPECT_EQ(cr->Screenshot, "png");
  EXPECT_EQ(cr->Width, 800);  // the window listing overrides the screen size
  // The window listing names no height, so the desktop's value stays.
  EXPECT_EQ(cr->Height, 480);
  EXPECT_EQ(cr->Elements.size(), 3u);
  // "editor" is in the title of "notes" (pid 42), found before the app named "Editor".
  EXPECT_EQ(Args("get_window_state"), std::vector<Json>{Json({{"pid", 42}})});
  // The capture also stores the pid, which is why the click below carries it without naming an
  // application.
  EXPECT_EQ(session_.activePid(), 42);
  ASSERT_TRUE(session_.Click(bg_, 1, 0, 0, false));
  EXPECT_EQ(Args("click").back(), Json({{"element_index", 1}, {"x", 0}, {"y", 0}, {"pid", 42}}));
}

// Without the "som" mode the window tool is not called, so the elements stay empty and the size
// remains the desktop's.
TEST_F(ScriptedSessionTest, VisionCaptureListsNoWindows) {
  auto cr = session_.Capture(bg_, "vision");
  ASSERT_TRUE(cr);
  EXPECT_TRUE(Args("get_window_state").empty());
  EXPECT_TRUE(cr->Elements.empty());
  EXPECT_EQ(cr->Width, 640);
  EXPECT_EQ(session_.activePid(), 0);
  ASSERT_TRUE(session_.Scroll(bg_, 0, 3, false));
  EXPECT_EQ(Args("scroll").back(), Json({{"x", 0}, {"y", 3}}));  // no app: no pid
}

// Move and Drag get their points from the elements this capture stored, so it has to come first.
TEST_F(ScriptedSessionTest, ElementCentres) {
  ASSERT_TRUE(session_.Capture(bg_, "som"));
  // No application was named, so the arguments are an empty object with no pid.
  EXPECT_EQ(Args("get_window_state"), std::vector<Json>{Json::object()});
  // Move: the first element numbered 3; with x given the element is ignored.
  ASSERT_TRUE(session_.Move(bg_, 3, 0, 0, false));
  ASSERT_TRUE(session_.Move(bg_, 3, 10, 0, false));
  // Number 9 is not in the list, so the given 0, 0 goes out unchanged.
  ASSERT_TRUE(session_.Move(bg_, 9, 0, 0, false));
  EXPECT_EQ(Args("move_cursor"), (std::vector<Json>{Json({{"x", 12}, {"y", 23}}), Json({{"x", 10}, {"y", 0}}),
                                                     Json({{"x", 0}, {"y", 0}})}));
  // Drag: the later element numbered 3 wins; a number not listed gives 0, 0.
  ASSERT_TRUE(session_.Drag(bg_, 3, 8, false));
  // The later element 3 has bounds 50, 50, 10, 10, so its centre is 50 + 10/2 = 55 on both axes.
  EXPECT_EQ(Args("drag").back(), Json({{"from_x", 55}, {"from_y", 55}, {"to_x", 0}, {"to_y", 0}}));
}

// The refusals come from the session itself, before any acting tool is called. The successful
// calls after them show what is sent when the arguments are accepted.
TEST_F(ScriptedSessionTest, RefusedArguments) {
  auto unknown = session_.FocusApp(bg_, "nosuch", false);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "未找到应用: nosuch");
  EXPECT_EQ(session_.FocusApp(bg_, "", false).error().message(), "app 参数不能为空");
  EXPECT_EQ(session_.SetValue(bg_, 0, "v", false).error().message(), "element 参数必须大于 0");
  // The name matches in any case, so "NOTES" finds pid 42.
  ASSERT_TRUE(session_.FocusApp(bg_, "NOTES", false));
  EXPECT_EQ(Args("bring_to_front").back(), Json({{"pid", 42}}));
  EXPECT_EQ(session_.activePid(), 0);  // focusing does not retarget later actions
  ASSERT_TRUE(session_.KeyPress(bg_, {"ctrl", "c"}, false));
  // The keys keep their order, and no pid is added because no capture has set a target.
  EXPECT_EQ(Args("hotkey").back(), Json({{"keys", {"ctrl", "c"}}}));
}

// The check for a driver comes before anything else, so even Wait, which calls no tool, is
// refused.
TEST(CuaSessionTest, OperationsNeedAStartedSession) {
  cuaSession s{logging::Logger()};
  const Context bg;
  EXPECT_TRUE(IsError(s.Capture(bg, "som").error(), errSessionNotStarted()));
  EXPECT_EQ(s.Click(bg, 1, 0, 0, false).error().message(), "desktop session not started");
  EXPECT_EQ(s.Wait(bg, 1).error().message(), "desktop session not started");
  EXPECT_FALSE(s.IsAlive());
  // Stopping a session that was not started is a success, so callers need not check first.
  EXPECT_TRUE(s.Stop());
}

TEST(CuaSessionTest, WaitEndsEarlyWithTheCallersContext) {
  cuaSession s{logging::Logger()};
  // No exchange function is set, because Wait only needs a driver to be installed and does not
  // call it.
  auto d = std::make_shared<cuaDriverProcess>(logging::Logger());
  s.installDriver(d);
  auto clock = std::make_shared<FakeClock>();
  s.setClock(clock);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before Wait begins, so the 60000 ms pause must end with the context's error.
  cancel();
  auto st = s.Wait(ctx, 60000);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsError(st.error(), ErrCanceled()));
}

}  // namespace
}  // namespace tovarin::desktop
