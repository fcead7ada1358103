// The session against the real driver on a virtual display. The driver is
// reached through a wrapper, installed as "cua-driver" in a scratch PATH
// folder, that records every line the session sends.
#include <gtest/gtest.h>

#include "common/env.hpp"
#include "common/text.hpp"
#include "desktop/handler.hpp"
#include "desktop/session.hpp"
#include "desktop/testing.hpp"

namespace tovarin::desktop {
namespace {

using testing::FixtureApp;
using testing::ScratchDir;
using testing::Xvfb;

// The X server is shared by the whole suite, while each test gets its own environment settings,
// scratch folder, fixture window and session.
class SessionX11Test : public ::testing::Test {
 protected:
  // A server that can't start is no failure here: the reason is kept in skip_, xvfb_ stays null
  // and SetUp skips each test with that reason.
  static void SetUpTestSuite() {
    auto x = Xvfb::Start(640, 480);
    if (!x) {
      skip_ = x.error().message();
      return;
    }
    xvfb_ = std::move(*x);
  }
  static void TearDownTestSuite() { xvfb_.reset(); }

  void SetUp() override {
    if (!xvfb_) GTEST_SKIP() << skip_;
    env_.Set("DISPLAY", xvfb_->display);
    // The scratch folder goes in front of the old PATH, so the wrapper is found before an
    // installed driver of the same name. DISPLAY and PATH have to be set before the session
    // starts.
    env_.Set("PATH", dir_.path + ":" + Getenv("PATH"));
    // Called with "mcp", the wrapper has tee append its standard input to "requests" and pass it
    // on to the real driver. With another first argument it becomes the real driver at once and
    // records nothing.
    dir_.Script("cua-driver", fmt::format("#!/bin/bash\n[ \"$1\" = mcp ] || exec {0} \"$@\"\n"
                                          "tee -a \"$(dirname \"$0\")/requests\" | exec {0} \"$@\"\n",
                                          TOVARIN_CUA_DRIVER));
    // The window's place at 40,40 is part of the expected numbers: it puts "second" at 170,60 on
    // the screen.
    auto app = FixtureApp::Start(xvfb_->display, "Fixture Notes - report.txt", "FixtureNotes", 40, 40);
    ASSERT_TRUE(app) << app.error().message();
    app_ = std::move(*app);
    ASSERT_TRUE(session_.Start());
  }
  // Runs after a skipped SetUp too, so xvfb_ may be null here. The session and the fixture are
  // ended first, since the loop then reports each child still there except the suite's shared X
  // server.
  void TearDown() override {
    session_.Stop();
    app_.reset();
    EXPECT_TRUE(awaitDaemonsReaped(std::chrono::seconds(20)));
    for (auto [pid, state] : testing::OwnChildren()) {
      if (xvfb_ && pid == xvfb_->Pid()) continue;
      ADD_FAILURE() << "child left: " << pid << " state " << state;
    }
  }

  // The arguments of every call of a tool, in order.
  std::vector<Json> Sent(const std::string& tool) {
    std::vector<Json> out;
    for (const auto& line : Split(TrimSpace(dir_.Read("requests")), "\n")) {
      auto j = ParseJson(line);
      // Lines that don't parse and messages without a method are passed over; "params" is looked
      // at only once the method is known to be a tool call.
      if (j && j->value("method", "") == "tools/call" && (*j)["params"]["name"] == tool) {
        out.push_back((*j)["params"]["arguments"]);
      }
    }
    return out;
  }
  // The pointer's place as "x:220 y:100", the first two fields that xdotool prints, or "" when
  // xdotool isn't installed. Shorter output is returned whole, so that a failed comparison shows
  // it.
  std::string Pointer() {
    const std::string xdotool = testing::FindOnPath("xdotool");
    if (xdotool.empty()) return "";
    auto out = testing::RunOutput(xdotool, {"getmouselocation"}, testing::EnvWith("DISPLAY", xvfb_->display));
    auto f = Split(out, " ");
    return f.size() >= 2 ? f[0] + " " + f[1] : out;
  }

  static inline std::unique_ptr<Xvfb> xvfb_;
  static inline std::string skip_;
  ScopedEnv env_;
  ScratchDir dir_;
  std::unique_ptr<FixtureApp> app_;
  cuaSession session_{logging::Logger()};
  const Context bg_;
};

TEST_F(SessionX11Test, SomCaptureOfANamedAppTargetsItsPid) {
  auto cr = session_.Capture(bg_, "som", {"REPORT"});  // a part of the title, in another case
  ASSERT_TRUE(cr) << cr.error().message();
  EXPECT_FALSE(cr->Screenshot.empty());
  EXPECT_EQ(cr->Width, 640);
  EXPECT_EQ(cr->Height, 480);
  ASSERT_EQ(cr->Elements.size(), 4u);
  // Elements are numbered from 1, so slot 2 of the list is the element 3 clicked below.
  EXPECT_EQ(cr->Elements[2].Label, "second");
  // Comparing the whole list also proves that a single listing was asked for, already narrowed to
  // the fixture's pid.
  EXPECT_EQ(Sent("get_window_state"), std::vector<Json>{Json({{"pid", app_->Pid()}})});

  // Later actions carry the pid; the click lands in "second" at its centre.
  const size_t from = app_->lines->Count();
  auto click = session_.Click(bg_, 3, 0, 0, false);
  ASSERT_TRUE(click) << click.error().message();
  EXPECT_FALSE(click->Screenshot.empty());  // the screen after the action
  EXPECT_EQ(Sent("click").back(), Json({{"element_index", 3}, {"x", 0}, {"y", 0}, {"pid", app_->Pid()}}));
  // The place is counted from the corner of "second": half of its 100x80 is 50,40.
  EXPECT_EQ(app_->lines->WaitFor(from, [](const std::string& l) { return HasPrefix(l, "press "); }),
            "press second 1 50 40");

  auto unknown = session_.FocusApp(bg_, "no such app", false);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "未找到应用: no such app");
  // The title has a space in "Fixture Notes", so this name can match only the window class, again
  // without regard to case.
  ASSERT_TRUE(session_.FocusApp(bg_, "fixturenotes", false));
  EXPECT_EQ(Sent("bring_to_front").back(), Json({{"pid", app_->Pid()}}));
}

TEST_F(SessionX11Test, VisionCaptureMakesNoWindowListing) {
  auto cr = session_.Capture(bg_, "vision");
  ASSERT_TRUE(cr) << cr.error().message();
  EXPECT_TRUE(Sent("get_window_state").empty());
  EXPECT_TRUE(cr->Elements.empty());
  auto shot = session_.Screenshot(bg_);
  ASSERT_TRUE(shot);
  EXPECT_TRUE(HasPrefix(*shot, "\x89PNG"));
  auto apps = session_.ListApps(bg_);
  ASSERT_TRUE(apps);
  EXPECT_TRUE(std::any_of(apps->begin(), apps->end(), [&](const AppInfo& a) { return a.PID == app_->Pid(); }));
}

TEST_F(SessionX11Test, MoveAndDragUseTheLastCapture) {
  // The capture comes first because move_cursor and drag are sent as plain coordinates, which the
  // session works out from the elements of this capture.
  ASSERT_TRUE(session_.Capture(bg_, "som"));
  // Element 3 ("second", 170,60 100x80): its centre.
  ASSERT_TRUE(session_.Move(bg_, 3, 0, 0, false));
  // 170 + 100/2 = 220 and 60 + 80/2 = 100.
  EXPECT_EQ(Sent("move_cursor").back(), Json({{"x", 220}, {"y", 100}}));
  const std::string at_centre = Pointer();
  if (!at_centre.empty()) {
    EXPECT_EQ(at_centre, "x:220 y:100");
  }
  // With one coordinate other than 0 the given point is used and the element is ignored, even
  // though y is 0.
  ASSERT_TRUE(session_.Move(bg_, 3, 10, 0, false));
  EXPECT_EQ(Sent("move_cursor").back(), Json({{"x", 10}, {"y", 0}}));

  // Counted before the drag, so that WaitFor looks only at lines the fixture writes from here on.
  const size_t from = app_->lines->Count();
  // The capture has no element 42: the drag is still sent, with 0,0 as its end.
  ASSERT_TRUE(session_.Drag(bg_, 2, 42, false));
  EXPECT_EQ(Sent("drag").back(), Json({{"from_x", 100}, {"from_y", 100}, {"to_x", 0}, {"to_y", 0}}));
  EXPECT_EQ(app_->lines->WaitFor(from, [](const std::string& l) { return HasPrefix(l, "release "); }),
            "release first 1 0 0");
}

TEST_F(SessionX11Test, HandlerStartsAndStopsTheSession) {
  // The handler makes a session of its own, which runs beside the fixture's session_. TearDown's
  // look at the children covers both.
  Handler h{logging::Logger()};
  auto s = h.getSession();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE((*s)->IsAlive());
  auto again = h.getSession();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), s->get());
  EXPECT_TRUE(h.StopSession());
  // The result in s still holds the session after the handler has let it go, so it can be asked
  // whether it is alive.
  EXPECT_FALSE((*s)->IsAlive());
  EXPECT_FALSE(h.StopSession());
}

}  // namespace
}  // namespace tovarin::desktop
