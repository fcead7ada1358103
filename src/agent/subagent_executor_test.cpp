/*
 * Checks plain and tool-calling runs of a sub-agent, the guards on start-up and silence, the
 * choice of model and tools, cancel errors and the memory decorator. A test queues model answers
 * in the script, the holding router passes or delays them, and the test then reads the result, the
 * recorded requests, the phase lines and the stored messages. Time moves only when a test advances
 * the fake clock, so a test that wants a limit to fire first waits until the run is held or
 * sleeping on that clock. Script, router, caller and executor are tied together and are replaced
 * together.
 */
#include "agent/subagent_executor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "agent/subagent_testing.hpp"
#include "fc/model_adapter.hpp"
#include "fc/scripted_router.hpp"
#include "foundation/llmctx/llmctx.hpp"
#include "llm/agent/model_resolve.hpp"
#include "llm/router_llm_client.hpp"
#include "storage/message_repository.hpp"
#include "storage/test_support.hpp"

namespace tovarin::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The token counts are fixed so that sums over a run can be checked: two model calls make 20 in
// and 10 out.
llm::ChatResponse Answer(std::string content) {
  return llm::ChatResponse{.content = std::move(content), .input_tokens = 10, .output_tokens = 5};
}

llm::ChatResponse CallTool(std::string name, std::string args = "{}", std::string id = "") {
  llm::ChatResponse r;
  r.input_tokens = 10;
  r.output_tokens = 5;
  // Without an id, one is built from name and arguments, such as "call_echo_{}". Calls with
  // different arguments get different ids; the same name and arguments give the same id again.
  r.tool_calls.push_back(llm::ToolCall{.id = id.empty() ? "call_" + name + "_" + args : id,
                                       .type = "function",
                                       .function = {.name = name, .arguments = args}});
  return r;
}

// Describes a tool to the model only; what happens on a call is decided by the tool runner. The
// empty object schema is also what resolveTaskTools gives a tool that has no schema of its own.
fc::FCToolDef ToolDef(std::string name) {
  fc::FCToolDef d;
  d.function.name = std::move(name);
  d.function.description = "a tool";
  d.function.parameters = SortedJson{{"type", "object"}, {"properties", SortedJson::object()}};
  return d;
}

// What Build leaves out or adds. By default the tool loop has a caller and a runner but no stream
// caller, so its model calls are not streamed.
struct Options {
  bool no_runner = false;
  bool no_caller = false;
  bool stream = false;
};

// The real loop over the scripted router behind the real adapters, a tool
// runner that lists its tools, the message repository on a fresh database
// and a fake clock.
class ExecutorTest : public storage::testing::DBFixture {
 protected:
  void SetUp() override {
    // The base comes first because the repository is built on its db_.
    DBFixture::SetUp();
    messages = std::make_shared<storage::MessageRepository>(db_);
    exec = Build({});
  }
  void TearDown() override {
    // Tasks may still use the database, so the group has to drain before the base tears it down.
    // The limit is in real time, as nothing advances the fake clock here.
    EXPECT_TRUE(tasks.Wait(std::chrono::steady_clock::now() + 10s)) << "a task of the run outlived it";
    DBFixture::TearDown();
  }

  // Takes the pointers the fixture holds at this moment. Replacing tools, router or caller later
  // does not reach an executor already built, so such a change has to be followed by Build or
  // Reset.
  std::shared_ptr<subagentExecutorImpl> Build(Options o) {
    return NewSubagentExecutor({.llm = llm::NewRouterLLMClientAdapter(router),
                                .log = logging::NewCaptureLogger(logs),
                                .model = "default-model",
                                .fc_caller = o.no_caller ? nullptr : caller,
                                .tool_runner = o.no_runner ? nullptr : tools,
                                .message_repo = messages,
                                .tenant_id = "lite-admin",
                                .fc_stream_caller = o.stream ? caller : nullptr,
                                .clock = clock,
                                .tasks = &tasks});
  }
  // The text each model call was sent as its last message.
  std::vector<std::string> Prompts() const {
    std::vector<std::string> out;
    // Each recorded request must hold at least one message, since back() on an empty list is
    // undefined.
    for (const auto& c : scripted->Calls()) out.push_back(c.request.messages.back().content);
    return out;
  }
  // A fresh script (a script's last answer repeats).
  void Reset(Options o = {}) {
    // The order matters: the router wraps the script, the caller wraps the router, and Build picks
    // up both. Recorded calls and holds start afresh, while clock, tools, logs and database carry
    // over.
    scripted = std::make_shared<fc::testing::ScriptedRouter>();
    router = std::make_shared<testing::HoldingRouter>(scripted);
    caller = fc::NewFCCallerAdapter(router);
    exec = Build(o);
  }
  std::future<Result<SubagentResult>> Start(const Context& ctx, SubagentSpec spec) {
    // The run gets its own thread so the test can cancel it or move the clock meanwhile. Context
    // and spec are copied, but whatever the spec's callbacks capture by reference must outlive the
    // run. The future's destructor waits for the run, so a call that stays held would block the
    // test.
    return std::async(std::launch::async, [this, ctx, spec] { return exec->Run(ctx, spec); });
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  // A group of its own, not the process-wide one, lets TearDown wait for just the tasks of this
  // test.
  TaskGroup tasks{"subagent-test"};
  std::shared_ptr<logging::LogCapture> logs = std::make_shared<logging::LogCapture>();
  // Script, router and caller are initialised in order of declaration, each from the one before,
  // so they must stay in this order.
  std::shared_ptr<fc::testing::ScriptedRouter> scripted = std::make_shared<fc::testing::ScriptedRouter>();
  std::shared_ptr<testing::HoldingRouter> router = std::make_shared<testing::HoldingRouter>(scripted);
  std::shared_ptr<fc::FCCallerAdapter> caller = fc::NewFCCallerAdapter(router);
  std::shared_ptr<testing::ListingTools> tools = std::make_shared<testing::ListingTools>();
  std::shared_ptr<storage::MessageRepository> messages;
  std::shared_ptr<subagentExecutorImpl> exec;
};

TEST_F(ExecutorTest, EmptyTaskIsTheOnlyPlainError) {
  // The default spec has an empty task. It is refused with an error, whereas a failed model call
  // in a plain run comes back as a result with a reason.
  auto r = exec->Run(Context(), SubagentSpec{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "spec.Task 不能为空");
}

TEST_F(ExecutorTest, PlainRunTurnsPromptsAndModel) {
  struct Case {
    int64_t max_turns;
    int calls;
  };
  // Zero and negative limits both mean three turns on the plain path; a positive one is taken as
  // it is. The tool loop reads them differently, see ToolRunRoundLimits.
  for (const Case c : {Case{0, 3}, Case{-1, 3}, Case{2, 2}}) {
    SCOPED_TRACE(c.max_turns);
    Reset();
    scripted->AddChat(Answer("a"));
    scripted->AddChat(Answer("b"));
    scripted->AddChat(Answer("c"));
    std::vector<std::pair<std::string, std::string>> chunks;
    std::vector<std::string> phases;
    SubagentSpec spec{.task = "写诗", .max_turns = c.max_turns, .model = "spec-model"};
    spec.on_chunk = [&](const std::string& t, const std::string& s) { chunks.emplace_back(t, s); };
    spec.on_startup_phase = [&](const std::string& line) { phases.push_back(line); };
    auto r = exec->Run(Context(), spec);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->completed_turns, c.calls);
    EXPECT_EQ(r->reason, "completed");
    // A plain run reports its outcome through the reason alone: the status keeps its initial value
    // and no session is opened.
    EXPECT_EQ(r->status, SubagentPending);
    EXPECT_TRUE(r->session_id.empty());
    // The answers of the turns are joined with a line break.
    EXPECT_EQ(r->partial_result, c.calls == 3 ? "a\nb\nc" : "a\nb");
    ASSERT_EQ(scripted->Calls().size(), static_cast<size_t>(c.calls));
    const auto calls = scripted->Calls();
    const auto& first = calls[0];
    EXPECT_EQ(first.route, "subagent");
    EXPECT_EQ(first.request.model, "default-model");  // never the task's own model
    EXPECT_EQ(first.request.messages[0].content, "你是一个 AI 助手，请根据用户任务完成工作。");
    auto prompts = Prompts();
    EXPECT_EQ(prompts[0], "写诗");
    // Each turn is a separate completion, so the second prompt has to repeat the task and carry
    // the text produced so far.
    EXPECT_EQ(prompts[1], "写诗\n\n已完成的内容:\na\n\n请继续完成任务，输出下一部分。");
    EXPECT_EQ(chunks.front(), std::make_pair(std::string("dag_node_chunk"), std::string("a")));
    // One line for the whole run, however many turns it takes. It shows 0ms because nothing moves
    // the fake clock.
    EXPECT_EQ(phases, std::vector<std::string>{
                          "worker 启动 · 首调段 完成（0ms）：非流式路径：仅计时（无首字节信号，不加硬护栏）"});
  }
  // The model function wins over the default model.
  exec->SetModelFn([](const Context&) { return std::string("fn-model"); });
  // The last case used two of its three answers, so this run receives "c".
  ASSERT_TRUE(exec->Run(Context(), SubagentSpec{.task = "t", .max_turns = 1}));
  EXPECT_EQ(scripted->Calls().back().request.model, "fn-model");
}

TEST_F(ExecutorTest, PlainRunFailuresKeepWhatCameBefore) {
  // A failing second call.
  scripted->AddChat(Answer("first"));
  scripted->AddChat(Fail("upstream broke"));
  // Three turns are allowed by default, so the two recorded calls below show that a failure ends
  // the run without another try.
  auto r = exec->Run(Context(), SubagentSpec{.task = "t"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->partial_result, "first");
  EXPECT_EQ(r->completed_turns, 1);
  EXPECT_EQ(r->reason, "error");
  EXPECT_EQ(scripted->Calls().size(), 2u);
  EXPECT_TRUE(logs->Contains("SubagentExecutor LLM 调用失败"));

  // The caller cancels while the second call waits.
  Reset();
  scripted->AddChat(Answer("again"));
  router->Hold(true);
  // One call passes and the next is held, which fixes the number of completed turns at one.
  router->Release(1);
  auto [ctx, cancel] = WithCancel(Context());
  auto pending = Start(ctx, SubagentSpec{.task = "t"});
  // Cancelling before the second call is held could end the run during its first turn, with no
  // completed turn to keep.
  ASSERT_TRUE(router->AwaitHeld(1));
  cancel();
  auto cancelled = pending.get();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->reason, "cancelled");
  EXPECT_EQ(cancelled->completed_turns, 1);

  // No time limit given: 30 s of the clock.
  auto timed = Start(Context(), SubagentSpec{.task = "t"});
  // The router still holds and its one release is spent, so this run stops at its very first call
  // and completes no turn.
  ASSERT_TRUE(router->AwaitHeld(1));
  clock->Advance(29s);
  // Looks without waiting: after 29 s the run must still be going. One more second reaches the
  // limit of 30 s.
  EXPECT_EQ(timed.wait_for(0s), std::future_status::timeout);
  clock->Advance(1s);
  ASSERT_EQ(timed.wait_for(10s), std::future_status::ready);
  auto timeout = timed.get();
  ASSERT_TRUE(timeout);
  EXPECT_EQ(timeout->reason, "timeout");
  EXPECT_EQ(timeout->completed_turns, 0);
}

// The tool loop needs both a runner and a caller. If either is null the run falls back to plain
// completions, but the system prompt still gets the tool rules because it depends only on the
// spec's tools.
TEST_F(ExecutorTest, ToolsWithoutRunnerOrCallerRunPlainWithTheRules) {
  scripted->AddChat(Answer("x"));
  for (Options o : {Options{.no_runner = true}, Options{.no_caller = true}}) {
    exec = Build(o);  // the script's one answer repeats
    auto r = exec->Run(Context(), SubagentSpec{.task = "t", .max_turns = 1, .tools = {ToolDef("echo")}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->reason, "completed");
    const auto calls = scripted->Calls();
    const auto& call = calls.back();
    // This route name shows that the call went through the plain path.
    EXPECT_EQ(call.route, "subagent");
    EXPECT_THAT(call.request.messages[0].content, HasSubstr("=== 子 Agent 强制工具调用规则 ==="));
    EXPECT_THAT(call.request.messages[0].content, HasSubstr("14. "));
  }
}

TEST_F(ExecutorTest, ToolRunRoundLimits) {
  // A model that always calls a tool (with new arguments each round).
  for (int i = 0; i < 20; ++i) scripted->AddChat(CallTool("echo", fmt::format("{{\"i\":{}}}", i)));
  struct Case {
    int64_t max_turns;
    int64_t rounds;
  };
  // In the tool loop zero means twelve rounds, while a negative limit means three. The twenty
  // scripted calls exceed the 12 + 3 = 15 rounds, so the model never stops by itself and the limit
  // has to end each run.
  for (const Case c : {Case{0, 12}, Case{-1, 3}}) {
    SCOPED_TRACE(c.max_turns);
    auto r = exec->Run(Context(), SubagentSpec{.task = "t", .max_turns = c.max_turns, .tools = {ToolDef("echo")}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->completed_turns, c.rounds);
    EXPECT_EQ(r->reason, "max_rounds");
  }
}

TEST_F(ExecutorTest, CompletedToolRunStoresTheExchangeUnderANewSession) {
  scripted->AddChat(CallTool("echo"));
  scripted->AddChat(Answer("完成了"));
  SubagentSpec spec{.task = "做事", .tools = {ToolDef("echo")}, .worker_context = "用户之前说过"};
  auto r = exec->Run(Context(), spec);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, "completed");
  EXPECT_EQ(r->status, SubagentSuccess);
  EXPECT_EQ(r->output, "完成了");
  EXPECT_EQ(r->session_id.size(), 36u);
  // Sums over both model calls: 10 + 10 in and 5 + 5 out.
  EXPECT_EQ(r->tokens_in, 20);
  EXPECT_EQ(r->tokens_out, 10);
  ASSERT_EQ(r->tool_calls.size(), 1u);
  // The worker context goes in front of the task for the model only; the stored user message below
  // keeps the bare task.
  EXPECT_EQ(Prompts()[0], "[对话上文]\n用户之前说过\n\n[当前任务]\n做事");
  auto stored = messages->ListBySession(Context(), r->session_id, 50, 0);
  ASSERT_TRUE(stored);
  // Just the task and the final answer are stored; the tool call and its result add no messages.
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[0].role, "user");
  EXPECT_EQ((*stored)[0].content, "做事");  // without the worker context
  EXPECT_EQ((*stored)[1].role, "assistant");
  EXPECT_EQ((*stored)[1].content, "完成了");

  // The same spec again: another session.
  scripted->AddChat(Answer("again"));
  auto again = exec->Run(Context(), spec);
  ASSERT_TRUE(again);
  EXPECT_NE(again->session_id, r->session_id);
}

TEST_F(ExecutorTest, SelfCheckOfTheLastToolCall) {
  struct Case {
    std::string name;
    std::vector<std::string> failures;  // per call in order; "" succeeds
    SubagentStatus status;
    std::string reason;
    bool env;
    // Compared in full, with both the error and the failure note; empty when the self-check must
    // not fire.
    std::string error_part;
  };
  // Only the last call counts, and the text of its failure decides. A sandbox timeout or an
  // unavailable tool is the environment's failure: the run stays a success and is marked degraded.
  // A missing file fails the run. The third text also contains "not found" yet counts as
  // environment. In the last case t1 succeeds after t0 failed, so nothing is reported.
  const std::vector<Case> cases = {
      {"sandbox timeout", {"[沙箱超时] 命令超过 30s"}, SubagentSuccess, "completed", true, ""},
      {"not found",
       {"file not found: a.txt"},
       SubagentFailed,
       "error",
       false,
       "TP-DAG-SELFCHECK: 末轮工具调用失败 tool=t0 error=file not found: a.txt"},
      {"unavailable", {"工具 t0 不可用: not found"}, SubagentSuccess, "completed", true, ""},
      {"recovered", {"file not found: a.txt", ""}, SubagentSuccess, "completed", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The new runner must be in place before Reset, because Build hands the current one to the
    // executor. It also drops the tools of the previous case.
    tools = std::make_shared<testing::ListingTools>();
    Reset();
    SubagentSpec spec{.task = "t"};
    for (size_t i = 0; i < c.failures.size(); ++i) {
      // Every call gets a tool of its own, t0, t1 and so on, so each can fail or succeed
      // independently.
      const std::string name = fmt::format("t{}", i);
      // Copied into the handler, which runs only after this iteration has ended.
      const std::string failure = c.failures[i];
      tools->Add(fc::ToolInfo{.name = name}, [failure](const Context&, const SortedJson&) {
        return failure.empty() ? fc::ToolExecResult{.result = "ok", .success = true}
                               : fc::ToolExecResult{.result = failure, .success = false};
      });
      spec.tools.push_back(ToolDef(name));
      scripted->AddChat(CallTool(name));
    }
    // An answer without a tool call ends the loop; otherwise the script would repeat its last tool
    // call.
    scripted->AddChat(Answer("报告"));
    auto r = exec->Run(Context(), spec);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->reason, c.reason);
    EXPECT_EQ(r->env_tool_degraded, c.env);
    EXPECT_EQ(r->tool_call_failed, c.status == SubagentFailed);
    EXPECT_EQ(r->error, c.error_part);
    EXPECT_EQ(r->tool_failure_note, c.error_part);
    if (c.env) {
      EXPECT_THAT(r->env_tool_note, HasSubstr("⚠ 该节点存在未恢复的环境失败：工具 t0 不可用（"));
    }
  }
}

TEST_F(ExecutorTest, PreparationOverItsLimitIsAnError) {
  // The model is resolved during preparation, so moving the clock by 11 s in here pushes that
  // phase over its 10 s limit.
  exec->SetModelFn([this](const Context&) {
    clock->Advance(11s);
    return std::string("slow-model");
  });
  std::vector<std::string> phases;
  SubagentSpec spec{.task = "t", .tools = {ToolDef("echo")}};
  spec.on_startup_phase = [&](const std::string& line) { phases.push_back(line); };
  auto r = exec->Run(Context(), spec);
  // A preparation that takes too long yields an error and no result, unlike a late first byte,
  // which yields a result with reason "error".
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsError(r.error(), ErrStartupPhaseTimeout()));
  EXPECT_EQ(r.error().message(), "worker 启动超时（装配段 >10s）");
  EXPECT_TRUE(scripted->Calls().empty());
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases[0], "worker 启动 · 装配段 失败（11000ms）：worker 启动超时（装配段 >10s）");
}

TEST_F(ExecutorTest, StreamedFirstByteGuard) {
  Reset({.stream = true});
  // The first byte after 59 s: not cut.
  auto gate = std::make_shared<fc::testing::Gate>();
  scripted->AddStream({.steps = {fc::testing::WaitFor(gate), fc::testing::Piece("你好"), fc::testing::DonePiece({})}});
  std::vector<std::string> chunks;
  std::vector<std::string> phases;
  // Ten minutes keep the run's own time limit away from the 60 s guard under test.
  SubagentSpec spec{.task = "t", .timeout = 10min, .tools = {ToolDef("echo")}};
  spec.on_chunk = [&](const std::string&, const std::string& s) { chunks.push_back(s); };
  spec.on_startup_phase = [&](const std::string& line) { phases.push_back(line); };
  auto pending = Start(Context(), spec);
  // The clock may move only once the run sleeps on it. Advancing earlier could put the 59 s before
  // the start of the guard's wait.
  ASSERT_TRUE(clock->AwaitSleepers(1));
  clock->Advance(59s);
  // Opened after the advance, so the first piece arrives at 59 s, as the phase line below
  // confirms.
  gate->Open();
  auto r = pending.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, "completed");
  EXPECT_EQ(r->output, "你好");
  EXPECT_EQ(chunks, std::vector<std::string>{"你好"});
  EXPECT_THAT(phases, ::testing::Contains("worker 启动 · 首调段 完成（59000ms）"));

  // Nothing by 60 s: cut, with the start-up text and nothing else.
  Reset({.stream = true});
  // This gate is never opened, so only the guard can end the wait.
  auto never = std::make_shared<fc::testing::Gate>();
  scripted->AddStream({.steps = {fc::testing::WaitFor(never), fc::testing::Piece("late")}});
  auto cut = Start(Context(), spec);
  ASSERT_TRUE(clock->AwaitSleepers(1));
  // Reaching exactly 60 s is enough for the cut, although the message says ">1m0s".
  clock->Advance(60s);
  auto c = cut.get();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->reason, "error");
  EXPECT_EQ(c->error, "worker 启动超时（首调段 >1m0s）");
  EXPECT_TRUE(c->session_id.empty());
  EXPECT_EQ(c->tokens_in, 0);
  EXPECT_EQ(c->tokens_out, 0);
  // A cut run keeps the initial status; the reason and the error text carry the failure.
  EXPECT_EQ(c->status, SubagentPending);
  EXPECT_EQ(c->duration_ms, 60000);
}

TEST_F(ExecutorTest, StallGuardOfTheToolLoop) {
  // A tool that takes 100 s of the clock.
  tools->Add(fc::ToolInfo{.name = "slow"}, [this](const Context&, const SortedJson&) {
    // The tool moves the clock from inside its handler, so each round costs 100 s, below the
    // guard's 150 s of silence.
    clock->Advance(100s);
    return fc::ToolExecResult{.result = "done", .success = true};
  });
  // Marks every 100 s for 500 s: never cut.
  for (int i = 0; i < 5; ++i) scripted->AddChat(CallTool("slow", fmt::format("{{\"i\":{}}}", i)));
  scripted->AddChat(Answer("总结"));
  // The five rounds take 500 s in all, far more than 150 s, because the guard counts from the last
  // mark and not from the start. The limit of one hour stays out of the way.
  SubagentSpec spec{.task = "t", .timeout = 1h, .tools = {ToolDef("slow")}};
  auto ok = exec->Run(Context(), spec);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->reason, "completed");
  EXPECT_EQ(ok->output, "总结");

  // Silence after the last mark: cut 150 s after it, with the last stage's text.
  struct Case {
    std::string stage;  // reported through the model layer's marker before the held call
    std::string phase;
    std::string text;
  };
  // Both cases are cut at the same moment; the last reported stage only selects the phase name and
  // the text.
  const std::vector<Case> cases = {
      {"", "上游LLM响应停滞", "上游 LLM 响应停滞 150s 无数据，轮次护栏强制终止（阈值 150s）"},
      {"backoff", "上游429限速", "上游 429 限速，退避重试累计 150s 无成功响应，轮次护栏强制终止"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    // Reset keeps the tools, so "slow" is still registered for the new executor.
    Reset();
    scripted->AddChat(CallTool("slow"));
    scripted->AddChat(Answer("never"));
    router->Hold(true);
    // The call that asks for the tool passes; the model call after the tool's result is held and
    // produces the silence.
    router->Release(1);
    if (!c.stage.empty()) {
      router->OnChat([stage = c.stage](const Context& ctx, const llm::ChatRequest&) {
        // The marker may be absent from the context, so it is tested before use.
        if (auto mark = llmctx::ProgressMarkerFromCtx(ctx)) mark(stage);
      });
    }
    std::vector<std::string> phases;
    SubagentSpec s = spec;
    s.on_startup_phase = [&](const std::string& line) { phases.push_back(line); };
    auto pending = Start(Context(), s);
    // Once the second call is held, the tool has already added its 100 s, so the advance below
    // counts as pure silence.
    ASSERT_TRUE(router->AwaitHeld(1));
    ASSERT_TRUE(clock->AwaitSleepers(1));  // the guard's watcher
    clock->Advance(150s);
    auto r = pending.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->reason, "error");
    EXPECT_EQ(r->error, c.text);
    ASSERT_EQ(r->tool_calls.size(), 1u);  // the partial outcome is kept
    EXPECT_THAT(phases, ::testing::Contains("worker 启动 · " + c.phase + " 失败（150000ms）：" + c.text));
    // The first-call phase runs from the start of the run: 100 s in the tool plus 150 s of silence
    // make 250000ms, while the stall line above counts the silence alone.
    EXPECT_THAT(phases,
                ::testing::Contains(HasSubstr("首调段 失败（250000ms）：非流式路径（含工具轮次，未武装首调护栏）")));
  }
}

TEST_F(ExecutorTest, ResolveModelAndTools) {
  SubagentSpec spec{.task = "t", .model = "spec-model"};
  EXPECT_EQ(exec->resolveSpecModel(llm::agent::WithUserModel(Context(), "user-model"), spec), "user-model");
  EXPECT_EQ(exec->resolveSpecModel(Context(), spec), "spec-model");
  exec->SetModelFn([](const Context&) { return std::string("fn-model"); });
  EXPECT_EQ(exec->resolveSpecModel(Context(), SubagentSpec{.task = "t"}), "fn-model");
  // An empty name from the model function counts as no choice, so the default model is used.
  exec->SetModelFn([](const Context&) { return std::string(); });
  EXPECT_EQ(exec->resolveSpecModel(Context(), SubagentSpec{.task = "t"}), "default-model");

  tools->Add(fc::ToolInfo{.name = "b", .description = "B", .input_schema = SortedJson{{"type", "object"}}});
  tools->Add(fc::ToolInfo{.name = "a", .description = "A"});
  // A name the runner does not know is left out without an error.
  auto defs = exec->resolveTaskTools({"a", "b", "missing"});
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0].function.name, "b");  // the runner's order
  EXPECT_EQ(defs[0].function.parameters, (SortedJson{{"type", "object"}}));
  EXPECT_EQ(defs[1].function.parameters, (SortedJson{{"type", "object"}, {"properties", SortedJson::object()}}));
  // An empty list of names means no tools, not all of them.
  EXPECT_TRUE(exec->resolveTaskTools({}).empty());
  EXPECT_TRUE(exec->resolveTaskTools({"missing"}).empty());
  EXPECT_TRUE(Build({.no_runner = true})->resolveTaskTools({"a"}).empty());
}

TEST(SubagentStatus, Texts) {
  EXPECT_EQ(String(SubagentPending), "pending");
  EXPECT_EQ(String(SubagentSuccess), "success");
  EXPECT_EQ(String(SubagentTimeout), "timeout");
  // A value outside the enumeration still gets a text.
  EXPECT_EQ(String(static_cast<SubagentStatus>(9)), "unknown");
}

TEST(CancelSemantics, ByIdentityOrMarker) {
  struct Case {
    Error err;
    bool want;
  };
  // The text "worker 结束" has no word for cancelling, so it is recognised by identity, which also
  // survives wrapping. Plain errors match by their text, in English or Chinese. An empty error is
  // not a cancellation.
  const std::vector<Case> cases = {
      {Error(), false},
      {cancelSemanticError("worker 结束"), true},
      {Wrap(cancelSemanticError("x"), "外层"), true},
      {Error::New("Task Cancelled by user"), true},
      {Error::New("任务已被停止"), true},
      {Error::New("已取消"), true},
      {Error::New("boom"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsCancelSemanticError(c.err), c.want) << c.err.message();
  // Marking an error as a cancellation leaves its message unchanged.
  EXPECT_EQ(cancelSemanticError("worker 结束").message(), "worker 结束");
}

// ---- memory decorator ---------------------------------------------------------------

class FakeInner final : public SubagentExecutor {
 public:
  Result<SubagentResult> Run(const Context&, SubagentSpec) override { return SubagentResult{}; }
  Result<ParallelResult> RunParallel(const Context&, RunParallelOpts opts) override {
    // Keeps the tasks as the decorator passed them on, so the test can compare the prompts after
    // the change.
    seen = opts.tasks;
    return ParallelResult{};
  }
  void SetModelFn(ModelFn) override { model_fn_set = true; }
  std::vector<RunParallelTask> seen;
  bool model_fn_set = false;
};

// Gives the same answer or error each time and counts the requests.
class FakeProvider final : public MemorySegmentProvider {
 public:
  explicit FakeProvider(Result<std::string> answer) : answer_(std::move(answer)) {}
  Result<std::string> MemorySegment(const Context&) override {
    ++calls;
    return answer_;
  }
  int calls = 0;

 private:
  Result<std::string> answer_;
};

TEST(MemorySegmentExecutor, AddsTheSnapshotToMemoryTasksOnce) {
  struct Case {
    std::string name;
    Result<std::string> segment;
    std::vector<RunParallelTask> tasks;
    std::vector<std::string> want_prompts;
    int fetches;
  };
  // The snapshot is appended after a blank line, and only to tasks that list "memory". A prompt
  // that already has the marker stays as it is, though the snapshot is still fetched once. Without
  // a memory task the provider is not asked.
  const std::vector<Case> cases = {
      {"memory task",
       std::string("[MEMORY_SNAPSHOT]\n- a"),
       {{.id = "1", .system_prompt = "p", .tools = {"memory"}}, {.id = "2", .system_prompt = "q", .tools = {"file"}}},
       {"p\n\n[MEMORY_SNAPSHOT]\n- a", "q"},
       1},
      {"already there",
       std::string("[MEMORY_SNAPSHOT]\n- a"),
       {{.id = "1", .system_prompt = "[MEMORY_SNAPSHOT] old", .tools = {"memory"}}},
       {"[MEMORY_SNAPSHOT] old"},
       1},
      {"no memory tool", std::string("[MEMORY_SNAPSHOT]\n- a"), {{.id = "1", .system_prompt = "p"}}, {"p"}, 0},
      {"failing provider",
       Result<std::string>(Fail("db down")),
       {{.id = "1", .system_prompt = "p", .tools = {"memory"}}},
       {"p"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inner = std::make_shared<FakeInner>();
    auto provider = std::make_shared<FakeProvider>(c.segment);
    memorySegmentExecutor exec(inner, provider, logging::Logger());
    // A failing provider must not fail the batch: the tasks go on with their prompts unchanged.
    ASSERT_TRUE(exec.RunParallel(Context(), RunParallelOpts{.tasks = c.tasks}));
    std::vector<std::string> prompts;
    for (const auto& t : inner->seen) prompts.push_back(t.system_prompt);
    EXPECT_EQ(prompts, c.want_prompts);
    EXPECT_EQ(provider->calls, c.fetches);
  }
  auto inner = std::make_shared<FakeInner>();
  // No provider is needed here, as setting the model function is just passed to the inner
  // executor.
  memorySegmentExecutor exec(inner, nullptr, logging::Logger());
  exec.SetModelFn([](const Context&) { return std::string(); });
  EXPECT_TRUE(inner->model_fn_set);
}

}  // namespace
}  // namespace tovarin::agent
