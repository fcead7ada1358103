/*
 * Drives the judge against a scripted router and, for the time limit, a fake clock, so no test
 * waits for real seconds to pass. The first tests pin the exact case text, the request fields and
 * the reading of replies. The later ones cover the ways a call can end without a usable answer,
 * which must all give the empty verdict. In the time-limit test the judge runs in a task of its
 * own, while the test thread moves the clock and releases the router.
 */
#include "llm/judge.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "common/task_group.hpp"
#include "foundation/llmctx/llmctx.hpp"

namespace tovarin::llm {
namespace {

using namespace std::chrono_literals;

// A router whose one answer the test scripts; it keeps the request, the
// route label and the call context it was given.
class FakeRouter final : public ModelRouter {
 public:
  // Must be set before Chat is called, since an empty std::function throws when invoked.
  std::function<Result<ChatResponse>(const Context&)> answer;
  ChatRequest request;
  std::string route;
  int calls = 0;

  Result<ChatResponse> Chat(const Context& ctx, const ChatRequest& req) override {
    ++calls;
    request = req;
    // The label is read back from the context, which shows that Judge tagged the context it passes
    // on.
    route = llmctx::FromCtx(ctx);
    return answer(ctx);
  }
  // This and the methods below only satisfy the interface; the judge calls none of them.
  Status AddModel(const Context&, const ModelDef&) override { return Ok(); }
  Result<StreamReceiver> ChatStream(const Context&, const ChatRequest&) override {
    return Fail(Error::New("not used"));
  }
  Status DeleteModel(const Context&, const std::string&) override { return Ok(); }
  Result<std::map<std::string, ProviderStatus>> GetProviderStatus(const Context&) override {
    return std::map<std::string, ProviderStatus>{};
  }
  Result<std::vector<ModelInfo>> ListModels(const Context&) override { return std::vector<ModelInfo>{}; }
  Status SetModelAvailability(const Context&, const std::string&, bool) override { return Ok(); }
  Status UpdateModel(const Context&, const std::string&, const ModelDef&) override { return Ok(); }
};

ChatResponse Reply(std::string content) {
  ChatResponse r;
  r.content = std::move(content);
  return r;
}

TEST(JudgeTest, CaseTextAndRequest) {
  EXPECT_EQ(
      judgeCaseText("Q?", {}, "A."),
      "【用户问题】\nQ?\n\n【检索上下文】\n（无检索上下文）\n【AI 回答】\nA.\n\n请判断回答是否存在幻觉，只返回 JSON。");
  // Each context ends with a line break and the next heading starts with one, which gives the
  // blank line after "2. second"; without contexts that blank line is absent.
  EXPECT_EQ(judgeCaseText("Q?", {"first", "second"}, "A."),
            "【用户问题】\nQ?\n\n【检索上下文】\n1. first\n2. second\n\n【AI 回答】\nA.\n\n"
            "请判断回答是否存在幻觉，只返回 JSON。");

  auto router = std::make_shared<FakeRouter>();
  router->answer = [](const Context&) {
    return Result<ChatResponse>(Reply(R"({"hallucination":true,"reason":"矛盾"})"));
  };
  auto verdict = NewNewAPIJudge(router)->Judge(Context(), "Q?", {"ctx"}, "A.");
  ASSERT_TRUE(verdict);
  EXPECT_TRUE(verdict->hallucination);
  EXPECT_EQ(verdict->reason, "矛盾");

  const ChatRequest& req = router->request;
  EXPECT_EQ(req.model, "tovarin-fast");
  EXPECT_EQ(req.max_tokens, 50);
  EXPECT_EQ(req.source, "system:judge");
  EXPECT_EQ(router->route, "judge");
  // Judge leaves these fields alone, so the call carries no tools, no key or base of its own and
  // no temperature.
  EXPECT_TRUE(req.tools.empty());
  EXPECT_TRUE(req.tool_choice.empty());
  EXPECT_TRUE(req.per_call_api_key.empty());
  EXPECT_TRUE(req.per_call_api_base.empty());
  EXPECT_FALSE(req.temperature.has_value());
  ASSERT_EQ(req.messages.size(), 2u);
  EXPECT_EQ(req.messages[0].role, "system");
  EXPECT_EQ(req.messages[0].content, judgePrompt());
  EXPECT_EQ(req.messages[1].role, "user");
  EXPECT_EQ(req.messages[1].content, judgeCaseText("Q?", {"ctx"}, "A."));

  const std::string& prompt = judgePrompt();
  EXPECT_TRUE(prompt.starts_with("你是一个幻觉检测裁判。"));
  EXPECT_TRUE(prompt.ends_with("只返回 JSON: {\"hallucination\": true/false, \"reason\": \"简短原因（≤50字）\"}"));
  EXPECT_NE(prompt.find("判断标准：\n- 回答与检索上下文矛盾 → 幻觉\n"), std::string::npos);
  EXPECT_NE(prompt.find("仅判断是否与常识矛盾\n\n只返回"), std::string::npos);
}

TEST(JudgeTest, ParseReplies) {
  // The verdict for a reply that cannot be decoded but mentions true; empty braces in the table
  // stand for the verdict without a hallucination.
  const chat::JudgeResult fallback{true, "解析失败，兜底判定为幻觉"};
  struct Case {
    const char* reply;
    chat::JudgeResult want;
  };
  const Case cases[] = {
      {R"({"hallucination": true, "reason": "编造"})", {true, "编造"}},
      {"```json\n{\"hallucination\": true, \"reason\": \"r\"}\n```", {true, "r"}},
      {"  ```\n{\"hallucination\": false, \"reason\": \"ok\"}```  ", {false, "ok"}},
      {R"({"Hallucination": true})", {true, ""}},
      {R"({"REASON": "x", "extra": 1})", {false, "x"}},
      {"{}", {}},
      {"null", {}},
      {"The answer is TRUE to the context.", fallback},
      {"looks fine to me", {}},
      {R"({"hallucination": "true"})", fallback},  // a text where a boolean belongs
      {R"({"hallucination": false} trailing true)", fallback},
      {"```", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto got = parseJudgeResult(c.reply);
    EXPECT_EQ(got.hallucination, c.want.hallucination) << c.reply;
    EXPECT_EQ(got.reason, c.want.reason) << c.reply;
  }
}

TEST(JudgeTest, NoAnswerGivesTheEmptyVerdict) {
  // An ASSERT macro leaves the function it stands in, so a failed one ends just this lambda and
  // the test goes on.
  auto check = [](const Result<chat::JudgeResult>& got, const char* what) {
    ASSERT_TRUE(got) << what;
    EXPECT_FALSE(got->hallucination) << what;
    EXPECT_EQ(got->reason, "") << what;
  };
  check(NewAPIJudge(nullptr).Judge(Context(), "q", {}, "a"), "no router");

  auto router = std::make_shared<FakeRouter>();
  router->answer = [](const Context&) { return Result<ChatResponse>(Fail(Error::New("upstream 502"))); };
  // The judged answer is the text true, yet the verdict stays empty: the fallback on that word
  // looks at the model's reply only.
  check(NewAPIJudge(router).Judge(Context(), "q", {}, "true"), "failed call");

  auto [ended, cancel] = WithCancel(Context());
  cancel();
  // The router would report a hallucination if its context were still live, so the empty verdict
  // shows that the caller's cancel reaches the call.
  router->answer = [](const Context& ctx) {
    if (ctx.Done()) return Result<ChatResponse>(Fail(ctx.Err()));
    return Result<ChatResponse>(Reply(R"({"hallucination":true})"));
  };
  check(NewAPIJudge(router).Judge(ended, "q", {}, "a"), "caller gone");
}

// The limit runs on the injected clock: a router still busy when 5 s have
// passed is abandoned, and an answer it gives afterwards is not used; one
// that answers before then is.
TEST(JudgeTest, TimeLimitOnTheInjectedClock) {
  enum class Router { kFailsOnCancel, kAnswersAfterCancel, kAnswersWhenReleased };
  struct Case {
    const char* name;
    Router router;
    Duration advance;
    bool want_hallucination;
  };
  // The limit is 5 s: advancing by 5 s or 6 s reaches it, while 4900 ms stays 100 ms short.
  const Case cases[] = {
      {"call ended by the limit", Router::kFailsOnCancel, 5s, false},
      {"answer after the limit ignored", Router::kAnswersAfterCancel, 6s, false},
      {"answer within the limit", Router::kAnswersWhenReleased, 4900ms, true},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<FakeClock>();
    auto router = std::make_shared<FakeRouter>();
    std::promise<void> release;
    // std::function needs a copyable target, so the lambda below holds a shared future; a plain
    // one can only be moved.
    auto released = release.get_future().share();
    router->answer = [&c, released](const Context& ctx) -> Result<ChatResponse> {
      if (c.router == Router::kAnswersWhenReleased) {
        released.wait();
      } else {
        ctx.Wait();
        if (c.router == Router::kFailsOnCancel) return Fail(ctx.Err());
      }
      return Reply(R"({"hallucination":true,"reason":"r"})");
    };
    NewAPIJudge judge(router, clock);
    std::promise<Result<chat::JudgeResult>> out;
    auto result = out.get_future();
    TaskGroup tasks("judge-test");
    // Judge blocks until the router answers, so it runs in a task while this thread moves the
    // clock.
    ASSERT_TRUE(tasks.Go("judge", [&](const Context&) { out.set_value(judge.Judge(Context(), "q", {}, "a")); }));
    // The watcher must be asleep before the clock moves. Started after the jump, it would count
    // its 5 s from the later time, and the cases that wait for the cancel would hang.
    ASSERT_TRUE(clock->AwaitSleepers(1)) << c.name;
    clock->Advance(c.advance);
    // Released after the advance, so the answer comes 4.9 s into the limit.
    if (c.router == Router::kAnswersWhenReleased) release.set_value();
    auto got = result.get();
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->hallucination, c.want_hallucination) << c.name;
    // A late or failed answer is not asked for a second time.
    EXPECT_EQ(router->calls, 1) << c.name;
    ASSERT_TRUE(tasks.Stop(5s)) << c.name;
  }
}

}  // namespace
}  // namespace tovarin::llm
