/*
 * Runs the LLM node executor against scripted models and fake tools, and checks what reaches each
 * side: the node result, the requests sent to the router, the tool calls and the streamed events.
 * Answers and streams are queued on a scripted router before the executor runs, and the calls it
 * recorded are read back afterwards, so the order of queueing is the order of the model rounds.
 * One table covers the blocking and streamed forms with and without tools; separate tests cover
 * the loop's conversation, its detectors, the missing router, half-configured tools and
 * cancellation. The last tests check the prompts, the argument parsing, the output-token limit and
 * the model choice without running a node.
 */
#include "workflow/llm_node_executor.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <future>

#include "fc/scripted_router.hpp"
#include "llm/agent/model_resolve.hpp"
#include "workflow/stream_testing.hpp"

namespace tovarin::workflow {
namespace {

using namespace std::chrono_literals;
using fc::testing::DonePiece;
using fc::testing::ErrorPiece;
using fc::testing::Piece;
using fc::testing::ReasoningPiece;
using fc::testing::StreamScript;

// The scripted router, except that a ChatStream call may be told to open
// no stream and report no error either.
class Router final : public llm::ModelRouter {
 public:
  std::shared_ptr<fc::testing::ScriptedRouter> inner = std::make_shared<fc::testing::ScriptedRouter>();
  std::deque<bool> missing;  // per ChatStream call, in order; empty: a stream

  Status AddModel(const Context& ctx, const llm::ModelDef& def) override { return inner->AddModel(ctx, def); }
  Result<llm::ChatResponse> Chat(const Context& ctx, const llm::ChatRequest& req) override {
    return inner->Chat(ctx, req);
  }
  Result<llm::StreamReceiver> ChatStream(const Context& ctx, const llm::ChatRequest& req) override {
    {
      // The lock guards the queue alone and is released before the inner router is called.
      std::lock_guard lk(mu_);
      if (!missing.empty()) {
        const bool none = missing.front();
        missing.pop_front();
        // A successful Result around an empty receiver. It returns before the inner router is
        // reached, so such a call uses up no script and is not among the recorded calls.
        if (none) return llm::StreamReceiver();
      }
    }
    return inner->ChatStream(ctx, req);
  }
  Status DeleteModel(const Context& ctx, const std::string& name) override { return inner->DeleteModel(ctx, name); }
  Result<std::map<std::string, llm::ProviderStatus>> GetProviderStatus(const Context& ctx) override {
    return inner->GetProviderStatus(ctx);
  }
  Result<std::vector<llm::ModelInfo>> ListModels(const Context& ctx) override { return inner->ListModels(ctx); }
  Status SetModelAvailability(const Context& ctx, const std::string& name, bool available) override {
    return inner->SetModelAvailability(ctx, name, available);
  }
  Status UpdateModel(const Context& ctx, const std::string& name, const llm::ModelDef& def) override {
    return inner->UpdateModel(ctx, name, def);
  }

 private:
  std::mutex mu_;
};

// Tools by name: "boom" fails with an error, "meh" fails without one,
// every other tool answers "r:" and its name.
class Tools final : public fc::ToolRunner {
 public:
  // Each call is recorded with its parsed arguments before the outcome is chosen, so failing calls
  // show up in the list too.
  fc::ToolExecResult Execute(const Context&, const std::string& name, const SortedJson& args) override {
    std::lock_guard lk(mu_);
    calls.push_back(name + " " + args.dump());
    if (name == "boom") return fc::ToolExecResult{.result = "", .success = false, .err = Error::New("kaput")};
    if (name == "meh") return fc::ToolExecResult{.result = "not found", .success = false};
    // 201 bytes is one more than the 200 a log line keeps, so this result is the shortest that
    // shows the cut.
    if (name == "long") return fc::ToolExecResult{.result = std::string(201, 'z'), .success = true};
    return fc::ToolExecResult{.result = "r:" + name, .success = true};
  }
  std::vector<std::string> calls;

 private:
  std::mutex mu_;
};

// Gives every node request the fixed model "m1" and checks that the executor asks for the
// "execute" capability.
class FixedResolver final : public ModelResolver {
 public:
  std::string Resolve(const Context&, const std::string&, const ModelCapability& capability) override {
    EXPECT_EQ(capability, "execute");
    return "m1";
  }
};

// Each answer costs 10 + 5 = 15 tokens, so an expected total tells how many answers were counted:
// 75 stands for five rounds. With finish left empty, the cases expect "stop" in the metadata
// unless an earlier round gave a reason.
llm::ChatResponse Answer(std::string content, std::vector<llm::ToolCall> calls = {}, std::string finish = "") {
  return llm::ChatResponse{.content = std::move(content),
                           .input_tokens = 10,
                           .output_tokens = 5,
                           .provider = "p1",
                           .tool_calls = std::move(calls),
                           .finish_reason = std::move(finish)};
}

// The id is made from the tool name, so a tool message can be matched to its call: "boom" gives
// "id-boom". Two uses of one tool therefore share an id.
llm::ToolCall Use(std::string name, std::string args = R"({"q":"x"})") {
  return llm::ToolCall{.id = "id-" + name, .type = "function", .function = {.name = name, .arguments = args}};
}

// One definition is enough to switch the function-calling loop on. The fake runner does not
// consult this list, so scripted calls to "boom" or "meh" run although only "search" is offered.
std::vector<llm::ToolDef> Defs() {
  llm::ToolDef d;
  d.function.name = "search";
  return {d};
}

// A node with nothing but an id and a name; tests add the optional fields they need.
DAGNode Node() {
  DAGNode n;
  n.id = "n1";
  n.name = "分析";
  return n;
}

// ---- results ------------------------------------------------------------------------------

TEST(LLMNodeExecutor, Results) {
  enum Variant { kBlocking, kStreamed };
  struct Case {
    std::string name;
    Variant variant;
    bool tools;
    // Used in order, one per blocking round. A case may queue fewer than it needs: the
    // empty-last-answer case queues two and still expects five requests and 75 tokens, as the last
    // answer serves the remaining rounds.
    std::vector<Result<llm::ChatResponse>> chats;
    std::vector<Result<StreamScript>> streams;  // an error: the call fails to start
    // A true entry makes that ChatStream call yield no stream; the case then needs entries in
    // chats, because the executor falls back to blocking calls.
    std::deque<bool> missing;
    std::string status;
    // Null when a model call failed, but an empty string when the model did answer and its text
    // was empty.
    Json output;
    std::string error;
    std::map<std::string, Json> meta;  // exactly
    std::string last_log;
    // Tokens of finished rounds survive a later failure: a round 2 error still reports the 15 of
    // round 1. The scripted streams report none, so streamed cases expect 0 unless they fall back
    // to blocking answers.
    int64_t tokens;
    // A call that fails to start counts as a request, while a missing stream does not: the
    // fallback loop expects 2 for its two blocking rounds.
    size_t requests;  // Chat and ChatStream calls together
    // The index is printed only above 0. In the first streamed case the reasoning piece prints
    // none and the two text pieces print 1 and 2, so reasoning and text share one count.
    std::vector<std::string> events;  // streamed: "type content|tool [index]"
  };
  const Error down = Error::New("down");
  // The last answer decides the outcome. Text gives SUCCESS, or PARTIAL_FAILED when the round
  // limit ended the loop; an empty last answer gives FAILED, and text from earlier rounds is not
  // put in its place. The finish reason behaves differently: in the "last answer empty after text"
  // case round 2 reports none, so "tool_calls" from round 1 stays.
  const std::vector<Case> cases = {
      {"blocking single round", kBlocking, false, {Answer("好")}, {}, {}, "SUCCESS", "好", "",
       {{"model", "m1"}, {"provider", "p1"}, {"finish_reason", "stop"}}, "", 15, 1, {}},
      {"blocking single round, empty answer", kBlocking, false, {Answer("", {}, "length")}, {}, {}, "FAILED", "", "",
       {{"model", "m1"}, {"provider", "p1"}, {"finish_reason", "length"}}, "", 15, 1, {}},
      {"blocking single round, call error", kBlocking, false, {Fail(down)}, {}, {}, "FAILED", nullptr,
       "LLM 调用失败: down", {}, "[llm_node_executor] error: down", 0, 1, {}},
      {"blocking loop, every round asks for tools", kBlocking, true,
       {Answer("r1", {Use("search")}), Answer("r2", {Use("search")}), Answer("r3", {Use("search")}),
        Answer("r4", {Use("search")}), Answer("r5", {Use("search")})},
       {}, {}, "PARTIAL_FAILED", "r5", "",
       {{"model", "m1"}, {"provider", "p1"}, {"fc_rounds", 5}, {"tool_call_count", 5}, {"fc_truncated", true},
        {"finish_reason", "stop"}},
       "[llm_node_executor] fc reached max rounds (5), returning last content", 75, 5, {}},
      {"blocking loop, round limit with an empty last answer", kBlocking, true,
       {Answer("r1", {Use("search")}), Answer("", {Use("search")})}, {}, {}, "FAILED", "", "",
       {{"model", "m1"}, {"provider", "p1"}, {"fc_rounds", 5}, {"tool_call_count", 5}, {"fc_truncated", true},
        {"finish_reason", "stop"}},
       "[llm_node_executor] fc reached max rounds (5), returning last content", 75, 5, {}},
      {"blocking loop, last answer empty after text", kBlocking, true,
       {Answer("想想", {Use("boom"), Use("meh")}, "tool_calls"), Answer("")}, {}, {}, "FAILED", "", "",
       {{"model", "m1"}, {"provider", "p1"}, {"fc_rounds", 2}, {"tool_call_count", 2},
        {"finish_reason", "tool_calls"}},
       "[llm_node_executor] fc done at round 2, tool_calls=2", 30, 2, {}},
      {"blocking loop, round error", kBlocking, true, {Answer("x", {Use("search")}), Fail(down)}, {}, {}, "FAILED",
       nullptr, "LLM 调用失败 (FC round 2): down", {}, "[llm_node_executor] fc round 2 error: down", 15, 2, {}},
      {"streamed single round", kStreamed, false, {},
       {StreamScript{.steps = {ReasoningPiece("想"), Piece("答"), Piece("案"), DonePiece({})}}}, {}, "SUCCESS",
       "答案", "", {{"model", "m1"}, {"provider", "scripted"}, {"streamed", true}, {"finish_reason", "stop"}}, "", 0,
       1, {"dag_node_reasoning 想", "dag_node_chunk 答 1", "dag_node_chunk 案 2"}},
      {"streamed single round, no done piece", kStreamed, false, {}, {StreamScript{.steps = {Piece("半")}}}, {},
       "SUCCESS", "半", "", {{"model", "m1"}, {"provider", "scripted"}, {"streamed", true}, {"finish_reason", "stop"}},
       "", 0, 1, {"dag_node_chunk 半"}},
      {"streamed single round, start error", kStreamed, false, {}, {Fail(down)}, {}, "FAILED", nullptr,
       "LLM 流式调用失败: down", {}, "[llm_node_executor_stream] chatstream error: down", 0, 1, {}},
      {"streamed single round, chunk error", kStreamed, false, {},
       {StreamScript{.steps = {Piece("丢"), ErrorPiece(Error::New("broke"))}}}, {}, "FAILED", nullptr,
       "LLM 流式错误: broke", {}, "[llm_node_executor_stream] chunk error: broke", 0, 1, {"dag_node_chunk 丢"}},
      {"streamed single round, missing stream", kStreamed, false, {Answer("整段")}, {}, {true}, "SUCCESS", "整段", "",
       {{"model", "m1"}, {"provider", "p1"}, {"finish_reason", "stop"}}, "", 15, 1, {}},
      {"streamed loop", kStreamed, true, {},
       {StreamScript{.steps = {Piece("先查"), DonePiece({Use("search"), Use("boom")})}},
        StreamScript{.steps = {Piece("好了"), DonePiece({})}}},
       {}, "SUCCESS", "好了", "",
       {{"model", "m1"}, {"provider", "scripted"}, {"fc_rounds", 2}, {"tool_call_count", 2}, {"finish_reason", "stop"},
        {"streamed", true}},
       "[llm_node_executor_stream] fc done at round 2, tool_calls=2", 0, 2,
       {"dag_node_chunk 先查", R"(dag_node_tool_start search {"q":"x"})", "dag_node_tool_end search r:search ok",
        R"(dag_node_tool_start boom {"q":"x"})", "dag_node_tool_end boom  error=kaput", "dag_node_chunk 好了"}},
      {"streamed loop, a stream closing without done", kStreamed, true, {},
       {StreamScript{.steps = {Piece("只有字")}}}, {}, "SUCCESS", "只有字", "",
       {{"model", "m1"}, {"provider", "scripted"}, {"fc_rounds", 1}, {"tool_call_count", 0}, {"finish_reason", "stop"},
        {"streamed", true}},
       "[llm_node_executor_stream] fc done at round 1, tool_calls=0", 0, 1, {"dag_node_chunk 只有字"}},
      {"streamed loop, start error", kStreamed, true, {},
       {StreamScript{.steps = {DonePiece({Use("search")})}}, Fail(down)}, {}, "FAILED", nullptr,
       "LLM 流式调用失败 (FC round 2): down", {}, "[llm_node_executor_stream] fc round 2 chatstream error: down", 0, 2,
       {R"(dag_node_tool_start search {"q":"x"})", "dag_node_tool_end search r:search ok"}},
      {"streamed loop, chunk error", kStreamed, true, {}, {StreamScript{.steps = {ErrorPiece(Error::New("broke"))}}},
       {}, "FAILED", nullptr, "LLM 流式错误 (FC round 1): broke", {},
       "[llm_node_executor_stream] fc round 1 stream error: broke", 0, 1, {}},
      {"streamed loop, missing stream falls back to the blocking loop", kStreamed, true,
       {Answer("a", {Use("search")}), Answer("阻塞完成")}, {}, {true}, "SUCCESS", "阻塞完成", "",
       {{"model", "m1"}, {"provider", "p1"}, {"fc_rounds", 2}, {"tool_call_count", 1}, {"finish_reason", "stop"}},
       "[llm_node_executor] fc done at round 2, tool_calls=1", 30, 2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto router = std::make_shared<Router>();
    // The queue takes a Result, so a failing call is scripted in the same way as an answer.
    for (const auto& a : c.chats) router->inner->AddChat(a);
    for (const auto& s : c.streams) {
      // A script opens a stream that may still break midway through an error piece; an error here
      // makes ChatStream itself fail. The two lead to different error texts and logs.
      if (s) {
        router->inner->AddStream(*s);
      } else {
        router->inner->AddStreamError(s.error());
      }
    }
    router->missing = c.missing;
    auto tools = std::make_shared<Tools>();
    std::vector<LLMNodeExecutorOption> opts;
    // Without this option the executor has no tools and takes its single-round path.
    if (c.tools) opts.push_back(WithToolRunner(tools, Defs()));
    auto exec = NewLLMNodeExecutor(router, std::make_shared<FixedResolver>(), opts);
    std::vector<std::string> events;
    // Flattens an event into one line for comparison. Content and tool name are joined without a
    // separator, since the expected events carry one or the other.
    NodeEventEmit emit = [&](const NodeStreamEvent& ev) {
      EXPECT_EQ(ev.node_id, "n1");
      EXPECT_EQ(ev.node_name, "分析");
      std::string line = ev.type + " " + ev.content + ev.tool_name;
      if (!ev.tool_args.empty()) line += " " + ev.tool_args;
      // A failed tool has an empty result here, which leaves two spaces before "error=":
      // "dag_node_tool_end boom  error=kaput".
      if (ev.type == kNodeEventToolEnd) line += " " + ev.result + (ev.success ? " ok" : " error=" + ev.error);
      if (ev.index > 0) line += " " + std::to_string(ev.index);
      events.push_back(line);
      return Ok();
    };
    // The context carries no stream bridge, so ExecuteNode stays on its blocking path.
    auto r = c.variant == kBlocking ? exec->ExecuteNode(Context(), Node(), {})
                                    : exec->ExecuteNodeStreaming(Context(), Node(), {}, emit);
    // Failures must come as a NodeResult too, so both the Result and the optional inside it have
    // to be filled in every case.
    ASSERT_TRUE(r && *r);
    const NodeResult& got = **r;
    EXPECT_EQ(got.node_id, "n1");
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.output, c.output);
    EXPECT_EQ(got.error, c.error);
    EXPECT_EQ(got.metadata, c.meta);
    // Only the closing log line is compared here; the per-tool lines have their own test.
    EXPECT_EQ(got.logs.empty() ? "" : got.logs.back(), c.last_log);
    EXPECT_EQ(got.tokens_used, c.tokens);
    EXPECT_EQ(got.retries, 0);
    EXPECT_EQ(router->inner->Calls().size(), c.requests);
    EXPECT_EQ(events, c.events);
    // These settings must hold for every round, so the tools are offered again in each request of
    // the loop, the fifth included.
    for (const auto& call : router->inner->Calls()) {
      const bool loop = c.tools;
      EXPECT_EQ(call.request.model, "m1");
      // No listed limit is scripted for "m1", so the default applies.
      EXPECT_EQ(call.request.max_tokens, 16384);
      EXPECT_EQ(call.request.tools.size(), loop ? 1u : 0u);
      EXPECT_EQ(call.request.tool_choice, loop ? "auto" : "");
      EXPECT_FALSE(call.request.temperature.has_value());
      // Only blocking calls carry the node route; streamed calls go out without one.
      EXPECT_EQ(call.route, call.stream ? "" : "dag_node");
      EXPECT_EQ(call.request.messages.at(0).role, "system");
      EXPECT_EQ(call.request.messages.at(1).role, "user");
    }
    // Waits for the producers behind the scripted streams, which must finish even where the
    // executor stopped reading at an error piece.
    EXPECT_TRUE(router->inner->WaitProducers());
  }
}

// Follows one blocking round with three tool outcomes (error, plain failure, overlong result) into
// the second request, and checks what the model sees against what the logs keep.
TEST(LLMNodeExecutor, LoopConversationAndToolLogs) {
  auto router = std::make_shared<Router>();
  router->inner->AddChat(Answer("查一下", {Use("boom"), Use("meh"), Use("long", "not json")}));
  router->inner->AddChat(Answer("完成"));
  auto tools = std::make_shared<Tools>();
  auto exec = NewLLMNodeExecutor(router, nullptr, {WithToolRunner(tools, Defs())});
  auto r = exec->ExecuteNode(Context(), Node(), {});
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->status, "SUCCESS");
  // The tools run in the order the model listed them. Arguments that are not JSON become an empty
  // object, and the call still runs.
  EXPECT_EQ(tools->calls, (std::vector<std::string>{R"(boom {"q":"x"})", R"(meh {"q":"x"})", "long {}"}));
  const auto calls = router->inner->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].request.model, "");  // no resolver: the router's default
  const auto& msgs = calls[1].request.messages;
  // System and user prompt, the assistant message with its three calls, then one tool message per
  // call: 2 + 1 + 3 = 6.
  ASSERT_EQ(msgs.size(), 6u);
  EXPECT_EQ(msgs[2].role, "assistant");
  EXPECT_EQ(msgs[2].tool_calls.size(), 3u);
  // A runner error is worded for the model with the tool's name. A failure without an error, like
  // "meh" below, passes the tool's own text on unchanged.
  EXPECT_EQ(msgs[3].content, "工具 boom 执行错误: kaput");
  EXPECT_EQ(msgs[3].tool_call_id, "id-boom");
  EXPECT_EQ(msgs[4].content, "not found");
  EXPECT_EQ(msgs[5].content, std::string(201, 'z'));  // the tool message is never cut
  // Logs name the three outcomes differently (error, failed, ok) and cut a result after 200 bytes,
  // though the message to the model above holds all 201.
  EXPECT_EQ((*r)->logs, (std::vector<std::string>{
                            "[llm_node_executor] tool boom error: kaput",
                            "[llm_node_executor] tool meh failed: not found",
                            "[llm_node_executor] tool long ok: " + std::string(200, 'z') + "...(截断)",
                            "[llm_node_executor] fc done at round 2, tool_calls=3",
                        }));
}

// Covers the two optional checks of the blocking loop, which end differently: a repeated call only
// adds a reminder and the loop goes on, while repeated sandbox refusals end the node as failed.
TEST(LLMNodeExecutor, Detectors) {
  // The same call three times in a row with a window of two: a reminder.
  auto router = std::make_shared<Router>();
  router->inner->AddChat(Answer("", {Use("search")}));
  router->inner->AddChat(Answer("", {Use("search")}));
  router->inner->AddChat(Answer("结论"));
  auto exec = NewLLMNodeExecutor(router, nullptr,
                                 {WithToolRunner(std::make_shared<Tools>(), Defs()),
                                  WithLoopDetector(std::make_shared<fc::LoopDetector>(2))});
  // Rounds 1 and 2 make the identical call, which fills the window of two, so the reminder is
  // first seen in the third request.
  auto r = exec->ExecuteNode(Context(), Node(), {});
  ASSERT_TRUE(r && *r);
  const auto calls = router->inner->Calls();
  ASSERT_EQ(calls.size(), 3u);
  // The reminder is the last message, after the tool results of the round that triggered it.
  EXPECT_EQ(calls[2].request.messages.back().role, "system");
  EXPECT_EQ(calls[2].request.messages.back().content, "检测到重复工具调用，请改变策略或给出最终结论。");
  // Entries 0 and 1 are the tool results of the first two rounds, so the check runs after the
  // tools of a round.
  EXPECT_EQ((*r)->logs.at(2), "[llm_node_executor] loop detector: repeated tool calls detected, injected reminder");

  // Two sandbox refusals of one tool in a row with a limit of two: meltdown.
  class Sandboxed final : public fc::ToolRunner {
   public:
    fc::ToolExecResult Execute(const Context&, const std::string& name, const SortedJson&) override {
      // A tool that succeeds, used to break a run of refusals.
      if (name == "ok") return fc::ToolExecResult{.result = "fine", .success = true};
      return fc::ToolExecResult{.result = "[沙箱安全拦截] 命令被拒绝",
                                .success = false};
    }
  };
  auto melting = std::make_shared<Router>();
  // Counting round 1 against the limit of two: bash is refused (1), ok succeeds (0), bash is
  // refused (1). Without the restart the second refusal would end the node after one request.
  melting->inner->AddChat(Answer("试试", {Use("bash"), Use("ok"), Use("bash")}));
  melting->inner->AddChat(Answer("再试", {Use("bash"), Use("bash"), Use("ok")}));
  auto exec2 = NewLLMNodeExecutor(melting, nullptr,
                                  {WithToolRunner(std::make_shared<Sandboxed>(), Defs()),
                                   WithSandboxBlockDetector(std::make_shared<fc::SandboxBlockDetector>(2))});
  auto m = exec2->ExecuteNode(Context(), Node(), {});
  ASSERT_TRUE(m && *m);
  EXPECT_EQ(melting->inner->Calls().size(), 2u);  // a success in round 1 restarted the count
  EXPECT_EQ((*m)->status, "FAILED");
  // The text of the round that hit the limit is kept as output beside the error. The metadata
  // holds only the meltdown flag, without model or provider, and the tokens of both rounds count:
  // 2 x 15 = 30.
  EXPECT_EQ((*m)->output, "再试");
  EXPECT_EQ((*m)->error, "sandbox meltdown: consecutive sandbox violations");
  EXPECT_EQ((*m)->metadata, (std::map<std::string, Json>{{"meltdown", true}}));
  EXPECT_EQ((*m)->tokens_used, 30);
}

// A null router is accepted and gives a fixed SUCCESS result in both forms, even with tools
// configured. Only the "degraded" flag and the placeholder text tell it from a real answer; no
// tool runs and no event is sent.
TEST(LLMNodeExecutor, WithoutARouterEveryNodeIsAPlaceholder) {
  auto tools = std::make_shared<Tools>();
  auto exec = NewLLMNodeExecutor(nullptr, nullptr, {WithToolRunner(tools, Defs())});
  int emitted = 0;
  for (bool streamed : {false, true}) {
    auto r = streamed ? exec->ExecuteNodeStreaming(Context(), Node(), {},
                                                   [&](const NodeStreamEvent&) {
                                                     ++emitted;
                                                     return Ok();
                                                   })
                      : exec->ExecuteNode(Context(), Node(), {});
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->status, "SUCCESS");
    EXPECT_EQ((*r)->output, "[noop] LLMNodeExecutor router 未注入，返回占位结果");
    EXPECT_EQ((*r)->metadata, (std::map<std::string, Json>{{"degraded", true}}));
    EXPECT_TRUE((*r)->logs.empty());
  }
  EXPECT_EQ(emitted, 0);
  EXPECT_TRUE(tools->calls.empty());
}

// Tries each half alone: a runner with an empty list, then a list with a null runner. Either way
// the node must run as a single round, with no tools in the request and no "fc_rounds" in the
// metadata.
TEST(LLMNodeExecutor, ToolsNeedBothARunnerAndAList) {
  for (bool with_runner : {true, false}) {
    auto router = std::make_shared<Router>();
    router->inner->AddChat(Answer("单轮"));
    std::shared_ptr<fc::ToolRunner> runner;
    if (with_runner) runner = std::make_shared<Tools>();
    auto exec = NewLLMNodeExecutor(router, nullptr, {WithToolRunner(runner, with_runner ? std::vector<llm::ToolDef>{} : Defs())});
    auto r = exec->ExecuteNode(Context(), Node(), {});
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->metadata.count("fc_rounds"), 0u);
    EXPECT_TRUE(router->inner->Calls().at(0).request.tools.empty());
  }
}

// Cancels the run from inside the delivery of its first chunk. The gate holds the second piece
// back and the producer ignores cancellation, so ExecuteNode can return only if the executor
// itself watches the context while it waits for the stream.
TEST(LLMNodeExecutor, CancelledBridgedRunStopsReadingTheStream) {
  // Declared first, so it is destroyed after the bridge that holds a pointer to it.
  TaskGroup tasks("llm-bridge");
  auto router = std::make_shared<Router>();
  auto gate = std::make_shared<fc::testing::Gate>();
  router->inner->AddStream(StreamScript{
      .steps = {Piece("一"), fc::testing::WaitFor(gate), Piece("二"), DonePiece({})}, .honour_cancel = false});
  auto [ctx, cancel] = WithCancel(Context());
  testing::Recorder rec;
  auto bridge = NewStreamBridge(
      [&, cancel = cancel](const std::string& event, const std::string& data) {
        // Recorded before the cancel, so the first event is kept whatever the cancel stops.
        Status st = rec.Callback()(event, data);
        cancel();
        return st;
      },
      logging::Logger(), &tasks);
  // Started with a context of its own, so cancelling the run does not cancel the bridge.
  bridge->Start(Context());
  auto exec = NewLLMNodeExecutor(router, nullptr);
  // This is the plain ExecuteNode; the bridge in the context is what turns it into a streamed run,
  // as the "streamed" flag below confirms.
  auto r = exec->ExecuteNode(WithStreamBridge(ctx, bridge), Node(), {});
  gate->Open();  // the stubborn producer finds its reader gone and stops
  bridge->Close();
  ASSERT_TRUE(r && *r);
  // Cancellation after some text is not a failure: what had arrived becomes the output.
  EXPECT_EQ((*r)->status, "SUCCESS");
  EXPECT_EQ((*r)->output, "一");
  EXPECT_EQ((*r)->metadata.at("streamed"), true);
  ASSERT_EQ(rec.NodeEvents().size(), 1u);
  EXPECT_EQ(rec.NodeEvents()[0]["content"], "一");
  EXPECT_FALSE(rec.NodeEvents()[0].contains("index"));
  EXPECT_EQ(router->inner->Calls().at(0).route, "");  // the streamed path adds no route
  EXPECT_TRUE(router->inner->WaitProducers());
  EXPECT_TRUE(tasks.Stop(5s));
}

// ---- prompts and settings ----------------------------------------------------------------

TEST(LLMNodeExecutor, Prompts) {
  // With no optional fields the system prompt holds the name line alone, and the user prompt is
  // one fixed sentence, never an empty message.
  DAGNode n = Node();
  EXPECT_EQ(buildNodeSystemPrompt(n),
            "你是一个 DAG 任务节点执行器。请完成以下任务节点并给出结果。\n\n节点名称: 分析\n\n请用简洁、结构化的方式输出结果。");
  EXPECT_EQ(buildNodeUserPrompt(n, {}), "请根据任务说明执行。");

  n.category = "research";
  n.tool_name = "web_search";
  // Values that are not strings are written in a plain text form, not as JSON: the array becomes
  // "[表格 2]", without quotes or comma.
  n.metadata = {{"task", "比较三家"}, {"output_spec", Json::array({"表格", 2})}, {"context_pressure", true}};
  EXPECT_EQ(buildNodeSystemPrompt(n),
            "你是一个 DAG 任务节点执行器。请完成以下任务节点并给出结果。\n\n节点名称: 分析\n节点类别: research\n"
            "建议工具: web_search\n任务说明: 比较三家\n输出要求: [表格 2]\n\n请用简洁、结构化的方式输出结果。"
            "\n\n⚠️ 当前上下文窗口压力较大，请精简输出，避免冗长说明。");
  // Only the boolean true adds the warning; a string "true" or the number 1 is ignored.
  for (Json not_a_flag : {Json("true"), Json(1)}) {
    n.metadata["context_pressure"] = not_a_flag;
    EXPECT_EQ(buildNodeSystemPrompt(n).find("⚠️"), std::string::npos);
  }

  n.params = {{"zeta", 1}, {"alpha", Json{{"b", "<x>"}, {"a", true}}}};
  // One byte over the 2000 limit, so the cut and its marker must appear. The error is empty, and
  // its line is left out.
  NodeResult up{.node_id = "u1", .status = "SUCCESS", .output = std::string(2001, 'o')};
  EXPECT_EQ(buildNodeUserPrompt(n, {up}),
            "节点输入参数:\n{\"alpha\":{\"a\":true,\"b\":\"\\u003cx\\u003e\"},\"zeta\":1}\n\n上游节点结果:\n"
            "[上游 1] 节点 u1 (状态: SUCCESS)\n  输出: " +
                std::string(2000, 'o') + "...(截断)\n");
}

TEST(LLMNodeExecutor, ToolCallArgs) {
  struct Case {
    std::string text;
    SortedJson want;
  };
  // Broken text and valid JSON of another kind both give an empty object rather than an error, so
  // a badly formed call still reaches its tool.
  for (const auto& c : std::vector<Case>{{"", SortedJson::object()},
                                         {R"({"a":1})", SortedJson{{"a", 1}}},
                                         {"null", SortedJson::object()},
                                         {"[1,2]", SortedJson::object()},
                                         {"\"text\"", SortedJson::object()},
                                         {"{broken", SortedJson::object()}}) {
    EXPECT_EQ(parseToolCallArgs(c.text), c.want) << c.text;
  }
}

TEST(LLMNodeExecutor, MaxOutputTokens) {
  auto listed = [](std::vector<llm::ModelInfo> models) {
    auto r = std::make_shared<fc::testing::ScriptedRouter>();
    r->SetModels(std::move(models));
    return r;
  };
  // A router whose model listing fails; the lookup must answer with the default instead of passing
  // the error on.
  auto failing = std::make_shared<fc::testing::ScriptedRouter>();
  failing->SetModels(Fail("list down"));
  struct Case {
    std::string name;
    std::shared_ptr<llm::ModelRouter> router;
    std::string model;
    int64_t want;
  };
  // Entries are searched by name and those with a zero limit are passed over. For gateway models
  // the listed limit is not used at all: 99 gives way to the table's 8192, and a model missing
  // from the table gets 16384 despite its listed 9000.
  const std::vector<Case> cases = {
      {"no router", nullptr, "m", 16384},
      {"no model", listed({{.name = "m", .max_tokens = 100}}), "", 16384},
      {"listing fails", failing, "m", 16384},
      {"unknown model", listed({{.name = "other", .max_tokens = 100}}), "m", 16384},
      {"a zero limit is skipped for a later entry",
       listed({{.name = "m", .max_tokens = 0}, {.name = "m", .max_tokens = 8000}}), "m", 8000},
      {"gateway model from the gateway table",
       listed({{.name = "tovarin-fast", .max_tokens = 99, .routing_method = "newapi"}}), "tovarin-fast", 8192},
      {"gateway model missing from the table",
       listed({{.name = "gw-x", .max_tokens = 9000, .routing_method = "newapi"}}), "gw-x", 16384},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveMaxOutputTokens(Context(), c.router, c.model), c.want) << c.name;
  }
}

// Checks the order of precedence: an explicit choice, then the user's model from the context, then
// the "pro" default when neither is given.
TEST(LLMNodeExecutor, TierModelResolver) {
  tierModelResolver resolver;
  EXPECT_EQ(resolver.Resolve(Context(), "picked", "execute"), "picked");
  EXPECT_EQ(resolver.Resolve(llm::agent::WithUserModel(Context(), "mine"), "", "decompose"), "mine");
  EXPECT_EQ(resolver.Resolve(Context(), "", "execute"), "tovarin-pro");
}

}  // namespace
}  // namespace tovarin::workflow
