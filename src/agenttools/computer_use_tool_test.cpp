// The computer-use tool against a loopback stand-in of the desktop routes:
// argument reading and body shapes per action, the service's refusals
// (approval, bad wait) passed on, and both kinds of screenshot answer.
#include "agenttools/computer_use_tool.hpp"

#include <gtest/gtest.h>

#include "common/env.hpp"
#include "common/text.hpp"
#include "fixtures/fake_service.hpp"

namespace tovarin::agenttools {
namespace {

// Wraps a payload the way the desktop service answers a success. The tests compare results with
// the inner data alone, so {"ok":true} is expected back without code or request_id.
Json Envelope(const Json& data) { return Json{{"code", 0}, {"request_id", "r1"}, {"data", data}}; }

// Each test gets its own fake service and a handler bound to it. The members are destroyed in
// reverse order, so the handler and its client go before the service they talk to.
class ComputerUseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The wildcard answers every desktop route; a test that needs another answer registers the
    // exact path afterwards, and that one is then used.
    fake_.On("POST", "/api/v4/desktop/*", fixtures::JsonReply(200, Envelope({{"ok", true}})));
    // The variable is set only until SetUp returns. The client must therefore be built inside this
    // scope, because newDesktopClient reads the address when it is called.
    ScopedEnv env("TOVARIN_DESKTOP_API_BASE", fake_.URL());
    handler_ = makeComputerUse(newDesktopClient({}));
  }
  Result<Json> Call(const SortedJson& args) { return handler_(Context(), args); }
  // The path and body of the last request.
  std::pair<std::string, Json> Last() {
    // Call this only after a request has been made, since back() on an empty list is undefined. A
    // body that is not JSON comes out as null.
    auto reqs = fake_.Requests();
    return {reqs.back().path, reqs.back().json.value_or(Json())};
  }

  fixtures::FakeService fake_;
  fc::mcp::ToolHandler handler_;
};

TEST_F(ComputerUseTest, ArgumentFailuresSendNothing) {
  // A value of the wrong type counts as missing: the action 3, and the keys [1, 2], which hold no
  // text. The keys must be a list, so "ctrl+c" is not split, and action names are case-sensitive.
  const struct {
    SortedJson args;
    const char* want;
  } cases[] = {
      {SortedJson::object(), "action required"},
      {{{"action", ""}}, "action required"},
      {{{"action", 3}}, "action required"},
      {{{"action", "Click"}}, "unknown action: Click"},
      {{{"action", "type"}}, "text required for type action"},
      {{{"action", "keypress"}, {"keys", {1, 2}}}, "keys required for keypress action"},
      {{{"action", "keypress"}, {"keys", "ctrl+c"}}, "keys required for keypress action"},
      {{{"action", "focus_app"}}, "app required for focus_app action"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.args);
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_EQ(r.error().message(), c.want);
  }
  // Checked once after the loop, so a single request from any of the eight cases fails the test.
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(ComputerUseTest, BodiesPerAction) {
  // The cases pin how loose arguments are read. Numbers may arrive as text or fractions: "3"
  // becomes 3, " 20 " becomes 20 and 2.9 is cut to 2. capture_after must be a real boolean, so the
  // text "true" is sent as false. A mode that is not text falls back to "som", an empty app is
  // left out, and the number 5 among the keys is dropped. A missing coordinate goes out as 0, and
  // a missing value as "".
  const struct {
    SortedJson args;
    const char* path;
    Json body;
  } cases[] = {
      {{{"action", "capture"}}, "/api/v4/desktop/capture", {{"mode", "som"}}},
      {{{"action", "capture"}, {"mode", 1}, {"app", ""}}, "/api/v4/desktop/capture", {{"mode", "som"}}},
      {{{"action", "capture"}, {"mode", "vision"}, {"app", "Notes"}},
       "/api/v4/desktop/capture",
       {{"app", "Notes"}, {"mode", "vision"}}},
      {{{"action", "click"}, {"element", "3"}, {"capture_after", "true"}},
       "/api/v4/desktop/click",
       {{"capture_after", false}, {"element", 3}, {"x", 0}, {"y", 0}}},
      {{{"action", "move"}, {"element", 2.9}, {"x", 10}, {"y", " 20 "}, {"capture_after", true}},
       "/api/v4/desktop/move",
       {{"capture_after", true}, {"element", 2}, {"x", 10}, {"y", 20}}},
      {{{"action", "scroll"}, {"y", -3}}, "/api/v4/desktop/scroll", {{"capture_after", false}, {"x", 0}, {"y", -3}}},
      {{{"action", "drag"}, {"start_element", 1}, {"end_element", 4}},
       "/api/v4/desktop/drag",
       {{"capture_after", false}, {"end_element", 4}, {"start_element", 1}}},
      {{{"action", "type"}, {"text", "hi"}}, "/api/v4/desktop/type", {{"capture_after", false}, {"text", "hi"}}},
      {{{"action", "keypress"}, {"keys", {"ctrl", 5, "c"}}},
       "/api/v4/desktop/keypress",
       {{"capture_after", false}, {"keys", {"ctrl", "c"}}}},
      {{{"action", "focus_app"}, {"app", "Notes"}},
       "/api/v4/desktop/focus-app",
       {{"app", "Notes"}, {"capture_after", false}}},
      {{{"action", "set_value"}, {"element", 4}},
       "/api/v4/desktop/set-value",
       {{"capture_after", false}, {"element", 4}, {"value", ""}}},
      {{{"action", "wait"}, {"ms", 250}}, "/api/v4/desktop/wait", {{"ms", 250}}},
      {{{"action", "list_apps"}}, "/api/v4/desktop/list-apps", Json::object()},
      {{{"action", "stop"}}, "/api/v4/desktop/stop", Json::object()},
  };
  for (const auto& c : cases) {
    auto r = Call(c.args);
    ASSERT_TRUE(r) << c.args.dump() << ": " << r.error().message();
    EXPECT_EQ(*r, (Json{{"ok", true}}));
    auto [path, body] = Last();
    // The route is not always the action name: focus_app goes to focus-app and set_value to
    // set-value.
    EXPECT_EQ(path, c.path) << c.args.dump();
    EXPECT_EQ(body, c.body) << c.args.dump();
  }
}

TEST_F(ComputerUseTest, RefusalsOfTheServiceReachTheModel) {
  // The whole body has to reach the model unchanged, because approval_id appears only there.
  const std::string approval =
      R"({"code":403,"request_id":"r","message":"需要审批: click element=3","approval_required":true,"approval_id":"0123456789abcdef0123456789abcdef"})";
  fake_.On("POST", "/api/v4/desktop/click", fixtures::TextReply(403, approval, "application/json"));
  EXPECT_EQ(Call(SortedJson{{"action", "click"}, {"element", 3}}).error().message(),
            "desktop " + fake_.URL() + "/api/v4/desktop/click HTTP 403: " + approval);

  // The service refuses a wait of 0 ms; the tool sends what it was given.
  fake_.On("POST", "/api/v4/desktop/wait",
           fixtures::JsonReply(400, {{"code", 40001}, {"message", "ms 参数必须大于 0"}}));
  EXPECT_EQ(
      Call(SortedJson{{"action", "wait"}}).error().message(),
      "desktop " + fake_.URL() + R"(/api/v4/desktop/wait HTTP 400: {"code":40001,"message":"ms 参数必须大于 0"})");
  // Shows that the missing ms was sent as 0 and that the refusal came from the service, not from a
  // check in the tool.
  EXPECT_EQ(Last().second, (Json{{"ms", 0}}));

  // Not retried.
  fake_.On("POST", "/api/v4/desktop/stop", fixtures::TextReply(503, "急停失败: gone"));
  EXPECT_FALSE(Call(SortedJson{{"action", "stop"}}));
  // A 503 is an answer that a retrying client would repeat, so exactly one hit proves that retries
  // are off.
  EXPECT_EQ(fake_.Hits("POST", "/api/v4/desktop/stop"), 1);
}

TEST_F(ComputerUseTest, ScreenshotAnswers) {
  // Eight signature bytes and "abc" make 11 bytes. The expected size below is this decoded length,
  // not the 16 characters of the base64 text.
  const std::string image = "\x89PNG\r\n\x1a\nabc";
  fake_.On("POST", "/api/v4/desktop/screenshot",
           fixtures::JsonReply(200, Envelope({{"screenshot", Base64Encode(image)}})));
  auto r = Call(SortedJson{{"action", "screenshot"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (Json{{"image_base64", Base64Encode(image)}, {"size", 11}}));
  EXPECT_EQ(fake_.Last("POST", "/api/v4/desktop/screenshot")->body, "{}");

  // Without a screenshot field the unwrapped data is returned as it is, and an answer that is not
  // JSON comes back as a plain string.
  fake_.On("POST", "/api/v4/desktop/screenshot", fixtures::JsonReply(200, Envelope({{"apps", 2}})));
  EXPECT_EQ(*Call(SortedJson{{"action", "screenshot"}}), (Json{{"apps", 2}}));
  fake_.On("POST", "/api/v4/desktop/screenshot", fixtures::TextReply(200, "raw"));
  EXPECT_EQ(*Call(SortedJson{{"action", "screenshot"}}), Json("raw"));

  // The error text is cut: of 600 characters 512 remain. Unlike the other actions, the message
  // names no address.
  fake_.On("POST", "/api/v4/desktop/screenshot", fixtures::TextReply(501, std::string(600, 'x')));
  EXPECT_EQ(Call(SortedJson{{"action", "screenshot"}}).error().message(),
            "desktop screenshot HTTP 501: " + std::string(512, 'x'));
}

}  // namespace
}  // namespace tovarin::agenttools
