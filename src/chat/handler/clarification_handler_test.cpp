// The clarification call and its answer endpoint, driven together: the call
// waits on a fake clock in a thread of the test, the page answers through
// the route.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "chat/clarification.hpp"
#include "chat/handler/clarification_handler.hpp"
#include "common/env.hpp"
#include "net/router.hpp"
#include "net/testing.hpp"

namespace tovarin::chat::handler {
namespace {

using namespace std::chrono_literals;

// The frames the turn's page would get, in order.
class Page {
 public:
  // Runs in the thread of the clarification call while the test thread reads through Await, so
  // frames_ is touched only under mu_.
  Status Frame(const std::string& event, const SortedJson& payload) {
    std::lock_guard lock(mu_);
    frames_.emplace_back(event, payload);
    cv_.notify_all();
    return std::unexpected(Error::New("page gone"));  // errors of the page never end the wait
  }
  // The first n frames (a test failure after 5 s without them).
  std::vector<std::pair<std::string, SortedJson>> Await(size_t n) {
    std::unique_lock lock(mu_);
    // A timeout records a failure but does not stop the test, so the result may hold fewer than n
    // frames. It may also hold more, since the whole list is copied.
    EXPECT_TRUE(cv_.wait_for(lock, 5s, [&] { return frames_.size() >= n; })) << "frames: " << frames_.size();
    return frames_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, SortedJson>> frames_;
};

// Wires one registry to both sides: the route resolves ids in it and the calls started by Ask
// register in it. Time comes from the fake clock, so a wait ends only through an answer, a
// cancelled context or an explicit Advance.
class ClarificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears a value inherited from the surrounding environment, so that tests which set nothing
    // get the default limit of 120 s.
    env.Set("TOVARIN_CLARIFICATION_WAIT_SECONDS", std::nullopt);
    auto g = engine.Group("/api/v1/chat");
    MountClarificationRoute(g, NewClarificationHandler(registry, logging::NewCaptureLogger(logs)));
  }

  ClarificationDeps Deps(std::optional<Context> http = std::nullopt) {
    return {.registry = registry,
            .sse_callback = [this](const std::string& e, const SortedJson& p) { return page.Frame(e, p); },
            .http_ctx = std::move(http),
            .disable_clarification = false,
            .timings = {.clock = clock}};
  }
  std::future<SortedJson> Ask(AskClarificationArgs args, ClarificationDeps deps) {
    // The closure owns its arguments, as the caller's temporaries are gone while the call still
    // waits. The future's destructor blocks until the thread ends, so the call never outlives the
    // fixture's page and registry.
    return std::async(std::launch::async, [args = std::move(args), deps = std::move(deps)] {
      return ExecuteAskClarification(args, deps);
    });
  }
  net::testing::Answer Post(const std::string& body) {
    return net::testing::Serve(engine, {.method = "POST",
                                        .target = "/api/v1/chat/clarification",
                                        .header = {{"Content-Type", "application/json"}},
                                        .body = body});
  }
  // Blocks until the request frame has arrived, so a test holding the id knows that the call has
  // already registered it.
  std::string IssuedID() { return page.Await(1).at(0).second["clarification_id"].get<std::string>(); }

  ScopedEnv env;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<ClarificationRegistry> registry = NewClarificationRegistry();
  std::shared_ptr<logging::LogCapture> logs = std::make_shared<logging::LogCapture>();
  net::Engine engine;
  Page page;
};

// Surrounding spaces are ignored, so " 45 " gives 45 s. Zero, negative, non-numeric and empty
// values give the default of 120 s. The variable is read on each call, which lets the loop change
// it between checks.
TEST_F(ClarificationTest, WaitLimitFromTheEnvironment) {
  const std::vector<std::pair<std::optional<std::string>, Duration>> cases = {
      {std::nullopt, 120s}, {" 45 ", 45s}, {"0", 120s}, {"-5", 120s}, {"abc", 120s}, {"", 120s}, {"3600", 3600s}};
  for (const auto& [value, want] : cases) {
    env.Set("TOVARIN_CLARIFICATION_WAIT_SECONDS", value);
    EXPECT_EQ(clarificationWaitTimeout(), want) << value.value_or("<unset>");
  }
}

TEST_F(ClarificationTest, NoChannelAnswersAtOnceAndRegistersNothing) {
  struct Case {
    const char* name;
    ClarificationDeps deps;
    std::string_view want;
  };
  ClarificationDeps disabled = Deps();
  disabled.disable_clarification = true;
  ClarificationDeps no_callback = Deps();
  no_callback.sse_callback = nullptr;
  ClarificationDeps no_registry = Deps();
  no_registry.registry = nullptr;
  ClarificationDeps no_id = Deps();
  // An id source that throws must not let the exception out of the call; the model gets the same
  // text as without a registry.
  no_id.timings.new_id = []() -> std::string { throw std::runtime_error("random source unavailable"); };
  const std::vector<Case> cases = {{"disabled", disabled, kClarificationDisabledText},
                                   {"no callback", no_callback, kClarificationNoSubscriberText},
                                   {"no registry", no_registry, kClarificationNoRegistryText},
                                   {"no id", no_id, kClarificationNoRegistryText}};
  for (const auto& c : cases) {
    SortedJson got = ExecuteAskClarification({.question = "哪个文件？"}, c.deps);
    EXPECT_EQ(got, (SortedJson{{"answer", ""}, {"message", std::string(c.want)}})) << c.name;
  }
  EXPECT_EQ(registry->Size(), 0u);
  // Await(0) returns at once because its condition already holds, so this checks that no frame was
  // sent.
  EXPECT_TRUE(page.Await(0).empty());
}

TEST_F(ClarificationTest, TheAnswerArrivesUnderBothKeysAndTheSecondIsDropped) {
  auto call = Ask({.question = "改哪个文件？",
                   .clarification_type = "choose_option",
                   .context = "两个同名文件",
                   .options = std::vector<ClarificationOption>{{"a.txt", "根目录"}, {"b.txt", "子目录"}},
                   .multi_select = true},
                  Deps());
  const std::string id = IssuedID();
  const SortedJson request = page.Await(1).at(0).second;
  EXPECT_EQ(page.Await(1).at(0).first, "human_input_request");
  EXPECT_EQ(request, (SortedJson{{"type", "clarification"},
                                 {"clarification_id", id},
                                 {"question", "改哪个文件？"},
                                 {"clarification_type", "choose_option"},
                                 {"context", "两个同名文件"},
                                 {"options", SortedJson::array({SortedJson{{"label", "a.txt"}, {"description", "根目录"}},
                                                                SortedJson{{"label", "b.txt"}, {"description", "子目录"}}})},
                                 {"multi_select", true}}));
  EXPECT_EQ(id.size(), 36u);

  // The id was registered before the page saw it.
  auto slot = registry->Resolve(id);
  // Resolving an id leaves it registered: the post below looks up the same id again and still gets
  // 200.
  ASSERT_NE(slot, nullptr);
  auto first = Post(Json{{"clarification_id", id}, {"answer", "a.txt"}}.dump());
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.JSON(), (Json{{"status", "ok"}}));
  // Waits for the call to return, which must come before the late post, because the id is removed
  // only as the call ends.
  EXPECT_EQ(call.get(), (SortedJson{{"answer", "a.txt"}, {"message", "a.txt"}}));
  EXPECT_FALSE(logs->Find({"澄清回复已投递", "answer_len"}).empty());

  // Once the call returned, the id is gone.
  auto late = Post(Json{{"clarification_id", id}, {"answer", "b.txt"}}.dump());
  EXPECT_EQ(late.status, 410);
  EXPECT_EQ(late.JSON(), (Json{{"error", "澄清请求不存在或已过期"}}));
  EXPECT_EQ(registry->Size(), 0u);
}

// Registers a slot by hand with no call reading it, so the first answer is certain to be still
// there when the second comes. The second post also gets 200, and the drop shows only in the log.
TEST_F(ClarificationTest, TwoAnswersBeforeTheCallReadsKeepTheFirst) {
  auto slot = std::make_shared<ClarificationReply>();
  registry->Register("c-1", slot);
  EXPECT_EQ(Post(R"({"clarification_id":"c-1","answer":"一"})").status, 200);
  EXPECT_EQ(Post(R"({"clarification_id":"c-1","answer":"二"})").status, 200);
  EXPECT_EQ(slot->Take()->answer, "一");
  EXPECT_FALSE(logs->Find({"澄清回复投递失败（channel 已满）", "c-1"}).empty());
}

TEST_F(ClarificationTest, BadBodiesAnswer400) {
  // The bodies fail at different steps: no valid JSON, not an object, no id, an empty id, and an
  // id of the wrong type. All must give the same answer, while a well-formed but unknown id gives
  // 410.
  for (const std::string body : {"", "not json", "[1]", "{}", R"({"clarification_id":""})", R"({"clarification_id":7})"}) {
    auto a = Post(body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.JSON(), (Json{{"error", "缺少 clarification_id"}})) << body;
  }
  EXPECT_EQ(Post(R"({"clarification_id":"never-issued"})").status, 410);
  EXPECT_TRUE(logs->Contains("TP-GAP-01: 澄清回复接口已挂载"));
}

TEST_F(ClarificationTest, AnAnswerWithoutTextGivesEmptyTexts) {
  auto call = Ask({.question = "继续吗？"}, Deps());
  EXPECT_EQ(page.Await(1).at(0).second["options"], nullptr);
  // A body without "answer" is accepted and the field stays empty, so only the id is required.
  EXPECT_EQ(Post(Json{{"clarification_id", IssuedID()}}.dump()).status, 200);
  EXPECT_EQ(call.get(), (SortedJson{{"answer", ""}, {"message", ""}}));
}

// The limit appears in the message as a duration, with minutes split off: 45 s reads "45s" and 120
// s reads "2m0s". Advancing by exactly the limit is enough to end the wait.
TEST_F(ClarificationTest, TimeOutsNameTheLimit) {
  for (const auto& [setting, advance, text] : std::vector<std::tuple<std::optional<std::string>, Duration, std::string>>{
           {"45", 45s, "45s"}, {std::nullopt, 120s, "2m0s"}}) {
    env.Set("TOVARIN_CLARIFICATION_WAIT_SECONDS", setting);
    // Declared before the future, so it is destroyed after it and the thread of the call cannot
    // write to a dead page.
    Page fresh;
    ClarificationDeps deps = Deps();
    deps.timings.tick = 1h;  // no keep-alive frames here
    deps.sse_callback = [&fresh](const std::string& e, const SortedJson& p) { return fresh.Frame(e, p); };
    auto call = Ask({.question = "？"}, deps);
    fresh.Await(1);
    // Time may move only once the call sleeps on the clock; an earlier step could pass before the
    // call has begun to wait.
    ASSERT_TRUE(clock->AwaitSleepers(1));
    clock->Advance(advance);
    EXPECT_EQ(call.get()["message"], "等待用户澄清超时（" + text + "），请基于已有信息自行决策。");
    EXPECT_EQ(registry->Size(), 0u);
  }
}

TEST_F(ClarificationTest, SeventyFiveSecondsSendTwoWaitingFramesFirst) {
  env.Set("TOVARIN_CLARIFICATION_WAIT_SECONDS", "75");
  auto call = Ask({.question = "？"}, Deps());
  const std::string id = IssuedID();
  // Each pair is a step and the frames expected after it. The request is frame 1, waiting frames
  // follow at 30 s and 60 s, and 75 s ends the wait without another. Awaiting the frames before
  // the next step keeps the ticks apart.
  for (auto [step, frames] : std::vector<std::pair<Duration, size_t>>{{30s, 2}, {30s, 3}, {15s, 3}}) {
    ASSERT_TRUE(clock->AwaitSleepers(1));
    clock->Advance(step);
    page.Await(frames);
  }
  EXPECT_EQ(call.get()["message"], "等待用户澄清超时（1m15s），请基于已有信息自行决策。");
  auto frames = page.Await(3);
  // Await promises only at least three frames. With the call finished, none can follow, so the
  // exact count rules out a fourth.
  ASSERT_EQ(frames.size(), 3u);
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(frames[i].first, "clarification_waiting");
    EXPECT_EQ(frames[i].second,
              (SortedJson{{"type", "clarification_waiting"}, {"clarification_id", id}, {"status", "waiting"}}));
  }
}

TEST_F(ClarificationTest, TheUserLeaving) {
  auto [http, cancel] = WithCancel(Context::Background());
  auto call = Ask({.question = "？"}, Deps(http));
  const std::string id = IssuedID();
  // The clock never moves in this test, so only the cancelled request context can end the wait.
  // The id is dropped on this path too, and the late answer gets 410.
  cancel();
  EXPECT_EQ(call.get(), (SortedJson{{"answer", ""}, {"message", "用户已离开，请基于已有信息自行决策。"}}));
  EXPECT_EQ(Post(Json{{"clarification_id", id}, {"answer", "晚了"}}.dump()).status, 410);
}

}  // namespace
}  // namespace tovarin::chat::handler
