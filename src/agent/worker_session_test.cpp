/*
 * Tests the worker session manager at two depths. The first fixture puts a scripted executor
 * behind a manager, so each case can read the exact context and spec that a job produced, while a
 * fake clock and a fake message store drive the time limits and the loaded history. The plain
 * mapping tests feed sub-agent outcomes straight into mapSubagentOutcome and check the encoded
 * JSON. The last fixture wires the real executor, tool loop and message store to scripted model
 * replies, and then lets a second manager rebuild its history from what the first run stored.
 */
#include "agent/worker_session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/context_keys.hpp"
#include "agent/subagent_executor.hpp"
#include "agent/subagent_testing.hpp"
#include "common/record.hpp"
#include "fc/catalogue.hpp"
#include "fc/model_adapter.hpp"
#include "fc/scripted_router.hpp"
#include "llm/agent/model_resolve.hpp"
#include "llm/router_llm_client.hpp"
#include "storage/message_repository.hpp"
#include "storage/test_support.hpp"

namespace tovarin::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A message store whose listing answers the given messages, after a hook.
class FakeMessages : public ports::MessageRepository {
 public:
  std::vector<ports::MessageEntry> stored;
  std::function<void()> on_list;
  // Counts the listings, so that a test can tell a history loaded from the store from one kept in
  // memory.
  int lists = 0;
  Result<std::vector<ports::MessageEntry>> ListBySession(const Context&, const std::string&, int64_t limit,
                                                         int64_t) override {
    ++lists;
    // The hook runs inside the manager's history load, so advancing the fake clock here makes the
    // session phase look slow.
    if (on_list) on_list();
    std::vector<ports::MessageEntry> out = stored;
    // Drops from the front, so the newest entries survive: with five stored and a limit of three,
    // the first two go.
    if (out.size() > static_cast<size_t>(limit)) out.erase(out.begin(), out.end() - limit);
    return out;
  }
  Result<std::string> Save(const Context&, const std::string&, const std::string&, const std::string&,
                           const std::string&) override {
    // Nothing is added to stored, so saving through this fake never changes what a later listing
    // returns.
    return std::string("m");
  }
};

// Notes each task it is offered, declined ones included, so a test can check both that a job was
// offered and with what text. The accept flag is read at the time of the call; a refusal carries
// an empty id.
class FakeOrchestrator : public TaskOrchestrator {
 public:
  bool accept = false;
  std::vector<std::string> tasks;
  std::pair<std::string, bool> Orchestrate(const Context&, const std::string& task, const std::string&) override {
    tasks.push_back(task);
    return {accept ? "dag-1" : "", accept};
  }
};

// Each test starts with a new executor and manager. The clock and the log capture belong to the
// fixture and are not replaced by Reset, so time and log lines carry over when a test calls it
// again midway.
class WorkerSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void Reset() {
    llm::agent::testing::ResetModelResolve();
    // The new executor has to exist before the manager, which takes its own shared pointer to it;
    // a test that scripts replies must therefore do so after Reset, on the current exec.
    exec = std::make_shared<testing::ScriptedExecutor>();
    mgr = NewWorkerSessionManager(DefaultWorkerConfigs(), exec, logging::NewCaptureLogger(logs), clock);
  }
  // Fixes the depth limit at 2 and the worker context at "ctx-text", which one test expects to
  // find again in the spec.
  Result<WorkerResult> Run(const Context& ctx, const std::string& conv, const std::string& level,
                           const std::string& task, int depth = 0) {
    return mgr->ExecuteTaskWithContext(ctx, conv, level, task, "ctx-text", depth, 2);
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<logging::LogCapture> logs = std::make_shared<logging::LogCapture>();
  std::shared_ptr<testing::ScriptedExecutor> exec = std::make_shared<testing::ScriptedExecutor>();
  std::shared_ptr<WorkerSessionManager> mgr;
};

// The depth check refuses when the depth has reached the limit: 2 of 2 fails, 1 of 2 still runs.
// Level names are matched with their case, so "Lite" is unknown although "lite" is configured.
TEST_F(WorkerSessionTest, RefusalsAreErrors) {
  auto deep = Run(Context(), "c", "lite", "t", 2);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "worker: 递归深度已达上限 depth=2 max=2, 请简化任务");
  EXPECT_TRUE(Run(Context(), "c", "lite", "t", 1));
  auto unknown = Run(Context(), "c", "Lite", "t");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "worker: 未知的 level: Lite");
  // The one run is the call at depth 1; both refusals returned before they got to the executor.
  EXPECT_EQ(exec->Runs().size(), 1u);
}

// The fake orchestrator declines here, so the Pro job is offered first and then falls through to
// the executor.
TEST_F(WorkerSessionTest, TheWorkerRunsInItsOwnContext) {
  auto orch = std::make_shared<FakeOrchestrator>();
  mgr->SetTaskOrchestrator(orch);
  // One byte more than workerTaskMaxBytes. The worker gets the first 1000 bytes plus "...", 1003
  // in all.
  const std::string task(1001, 'a');
  const Context caller = WithTaskID(WithUserModel(Context(), ""), "task-7");
  auto r = Run(caller, "conv", "pro", task);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "success");
  ASSERT_EQ(orch->tasks.size(), 1u);
  EXPECT_EQ(orch->tasks[0], task);  // the orchestrator sees all of it
  // Held in a local because ctx and spec below are references into this list.
  const auto runs = exec->Runs();
  ASSERT_EQ(runs.size(), 1u);
  const auto& [ctx, spec] = runs[0];
  EXPECT_EQ(spec.task, std::string(1000, 'a') + "...");
  EXPECT_EQ(spec.session_id, "worker:conv:pro");
  EXPECT_EQ(spec.worker_context, "ctx-text");
  EXPECT_EQ(spec.task_id, "task-7");
  EXPECT_EQ(spec.model, "tovarin-pro");
  EXPECT_EQ(spec.max_turns, 12);
  EXPECT_EQ(WorkerLevelFromContext(ctx), "pro");
  EXPECT_EQ(WorkerSessionIDFromContext(ctx), "worker:conv:pro");
  EXPECT_EQ(ConversationIDFromContext(ctx), "conv");
  EXPECT_EQ(ParentWorkerTaskIDFromContext(ctx), "task-7");
  EXPECT_EQ(mgr->SessionCount(), 1u);
  EXPECT_TRUE(logs->Contains("TP-AGENT-3LAYER Worker 执行"));

  // No conversation: "worker::lite" in the context, no session, no append.
  auto bare = Run(Context(), "", "lite", "t");
  ASSERT_TRUE(bare);
  const auto all_runs = exec->Runs();
  const auto& last = all_runs.back();
  EXPECT_EQ(WorkerSessionIDFromContext(last.ctx), "worker::lite");
  EXPECT_EQ(ConversationIDFromContext(last.ctx), "");
  EXPECT_EQ(last.spec.session_id, "");
  // Still 1: the run without a conversation left no session beside the one for "conv" and "pro".
  EXPECT_EQ(mgr->SessionCount(), 1u);
}

// Covers the hand-off in both states of the late-filled holder. The manager gets the holder once;
// filling it later changes the route of the next Pro job without another call to
// SetTaskOrchestrator.
TEST_F(WorkerSessionTest, AcceptedProHandOffReturnsAtOnce) {
  auto orch = std::make_shared<FakeOrchestrator>();
  orch->accept = true;
  auto ref = std::make_shared<TaskOrchestratorRef>();
  mgr->SetTaskOrchestrator(ref);
  auto tasks = std::make_shared<testing::ProgressTasks>();
  const Context caller = WithTaskProgressRepo(WithTaskID(Context(), "task-1"), tasks);

  // Until the holder is filled it declines: the job runs as a worker.
  ASSERT_TRUE(Run(caller, "conv", "pro", "t"));
  EXPECT_EQ(exec->Runs().size(), 1u);
  // The declined job ran as a normal worker and reported its start-up phases. Both records are
  // emptied so that the checks below speak for the second job alone.
  tasks->progress.clear();
  logs->Clear();

  ref->Set(orch);
  auto r = Run(caller, "conv", "pro", "t");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "success");
  EXPECT_EQ(r->summary, kOrchestratedSummary);
  EXPECT_EQ(r->dag_task_id, "dag-1");
  EXPECT_EQ(ToJson(*r)["dag_task_id"], "dag-1");
  // The count has not moved, so the accepted job never became a sub-agent run.
  EXPECT_EQ(exec->Runs().size(), 1u);
  // An accepted job returns before the start-up phases, hence no progress line and no phase log.
  EXPECT_TRUE(tasks->progress.empty());
  EXPECT_FALSE(logs->Contains("worker 启动段埋点"));

  // Other levels never go to the orchestrator.
  ASSERT_TRUE(Run(caller, "conv", "lite", "t"));
  EXPECT_EQ(orch->tasks.size(), 1u);
}

TEST_F(WorkerSessionTest, ProgressLinesGoToTheCallersTask) {
  auto tasks = std::make_shared<testing::ProgressTasks>();
  // The lambda returns void because ASSERT_TRUE leaves the enclosing function with a bare return.
  // A failure inside it ends the lambda, not the test.
  exec->OnRun([](const Context&, const SubagentSpec& spec) {
    ASSERT_TRUE(spec.on_tool_progress);
    spec.on_tool_progress("file", "");
    // One byte above the 200 that a progress line keeps of the detail; the cut is marked with "…".
    // The call before it has no detail, so its line ends after the tool name, without the colon.
    spec.on_tool_progress("web_search", std::string(201, 'q'));
  });
  ASSERT_TRUE(Run(WithTaskProgressRepo(WithTaskID(Context(), "task-1"), tasks), "conv", "lite", "t"));
  std::vector<std::string> lines;
  for (const auto& [id, line] : tasks->progress) {
    EXPECT_EQ(id, "task-1");
    lines.push_back(line);
  }
  // Two lines come from the start-up phases, session before model, and two from the tool calls
  // made by the hook.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], HasSubstr("建会话段"));
  EXPECT_THAT(lines[1], HasSubstr("取票段"));
  EXPECT_EQ(lines[2], "执行工具 file");
  EXPECT_EQ(lines[3], "执行工具 web_search：" + std::string(200, 'q') + "…");

  // Without a task id nothing is appended, and no progress hook is set.
  tasks->progress.clear();
  // The check sits in the hook because the spec can be inspected there while the run is in
  // progress; an empty std::function tests as false.
  exec->OnRun([](const Context&, const SubagentSpec& spec) { EXPECT_FALSE(spec.on_tool_progress); });
  ASSERT_TRUE(Run(WithTaskProgressRepo(Context(), tasks), "conv", "lite", "t"));
  EXPECT_TRUE(tasks->progress.empty());
}

// Loads a history just below and exactly at the cap, runs a job that adds two messages, and reads
// the outcome from the spec of the next job.
TEST_F(WorkerSessionTest, HistoryIsCappedAt200) {
  // With 199 loaded, the job and its answer make 201, so one message is dropped and "m1" leads.
  // With 200 they make 202, two are dropped and "m2" leads.
  for (size_t n : {size_t{199}, size_t{200}}) {
    SCOPED_TRACE(n);
    Reset();
    auto store = std::make_shared<FakeMessages>();
    for (size_t i = 0; i < n; ++i) {
      store->stored.push_back(ports::MessageEntry{.id = "", .role = i % 2 ? "assistant" : "user",
                                                   .content = "m" + std::to_string(i)});
    }
    // Must follow Reset, which replaced the manager and with it any repository set before.
    mgr->SetMessageRepository(store);
    exec->Add(SubagentResult{.reason = "completed", .output = "answer"});
    ASSERT_TRUE(Run(Context(), "conv", "lite", "job"));
    ASSERT_TRUE(Run(Context(), "conv", "lite", "next"));
    EXPECT_EQ(store->lists, 1);  // loaded once, then kept in memory
    const auto runs = exec->Runs();
    // The first job sees what was loaded and nothing more: its own text travels as spec.task and
    // joins the history after the run.
    EXPECT_EQ(runs[0].spec.history.size(), n);
    const auto& h = runs[1].spec.history;
    ASSERT_EQ(h.size(), 200u);
    EXPECT_EQ(h.front().content, n == 199 ? "m1" : "m2");
    // The new pair sits at the end, task before answer, so the trimming took the oldest entries.
    EXPECT_EQ(h[198].content, "job");
    EXPECT_EQ(h[199].content, "answer");
    EXPECT_EQ(h[199].role, "assistant");
  }
  // A completed run with empty output appends nothing.
  Reset();
  exec->Add(SubagentResult{.reason = "completed"});
  ASSERT_TRUE(Run(Context(), "conv", "lite", "job"));
  ASSERT_TRUE(Run(Context(), "conv", "lite", "job"));
  // The second run shows what the first left behind: with no answer to store, the task is not kept
  // on its own either.
  EXPECT_TRUE(exec->Runs()[1].spec.history.empty());
}

// The listing moves the clock by 6 seconds against a limit of 5, so the overrun is seen without
// any real waiting. The executor is not called after it.
TEST_F(WorkerSessionTest, SessionPhaseOverItsLimitIsAnErrorResult) {
  auto store = std::make_shared<FakeMessages>();
  store->on_list = [this] { clock->Advance(6s); };
  mgr->SetMessageRepository(store);
  auto r = Run(Context(), "conv", "lite", "t");
  ASSERT_TRUE(r);  // an error result, not an error
  EXPECT_EQ(r->status, "error");
  EXPECT_EQ(r->error, "worker 启动超时（建会话段 >5s）");
  // Measured on the injected clock, so the 6 seconds of the hook count as 6000 ms.
  EXPECT_GE(r->duration_ms, 6000);
  EXPECT_TRUE(exec->Runs().empty());
}

// A failure returned by the executor itself, as opposed to an outcome with reason "error", also
// ends up in the result, with its message unchanged.
TEST_F(WorkerSessionTest, ExecutorErrorIsAnErrorResult) {
  exec->Add(Fail("spec.Task 不能为空"));
  auto r = Run(Context(), "conv", "expert", "t");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "error");
  EXPECT_EQ(r->error, "spec.Task 不能为空");
}

// Each row gives an outcome and the status, summary and error expected from it.
TEST(WorkerResultMapping, ByReason) {
  struct Case {
    const char* name;
    SubagentResult out;
    std::string status, summary, error;
  };
  // Longer than the 200 bytes that the truncation message quotes, so the row shows that the
  // summary keeps all 250 while the error text is cut.
  const std::string long_partial(250, 'p');
  // For a timeout or a truncation, text already produced decides the status: "half" makes it
  // "partial" and is quoted in the message, while no text makes it "error" and the message falls
  // back on the outcome's own error. Reason "error" stays an error even with partial text, which
  // is still passed on as the summary.
  const Case cases[] = {
      {"completed", {.reason = "completed", .output = "out"}, "success", "out", ""},
      {"completed with summary", {.reason = "completed", .output = "out", .summary = "sum"}, "success", "sum", ""},
      {"error", {.partial_result = "half", .reason = "error", .error = "boom"}, "error", "half", "boom"},
      {"timeout with partial text",
       {.partial_result = "half", .completed_turns = 2, .reason = "timeout", .tokens_in = 5, .tokens_out = 6,
        .duration_ms = 300000},
       "partial", "half",
       "Worker 超时 (300000ms, turns=2, tokens_in=5 tokens_out=6): half（任务未完整完成，已完成部分如下）"},
      {"timeout without text", {.completed_turns = 1, .reason = "timeout", .error = "deadline", .duration_ms = 9},
       "error", "", "Worker 超时 (9ms, turns=1, tokens_in=0 tokens_out=0): deadline"},
      {"truncated with warning",
       {.partial_result = long_partial, .completed_turns = 3, .reason = "truncated", .warning = "loop"},
       "partial", long_partial,
       "Worker 被安全护栏截断未完成任务（turns=3）：" + std::string(200, 'p') +
           "...（触发原因：loop）（任务未完整完成，已完成部分如下）"},
      {"max rounds", {.completed_turns = 12, .reason = "max_rounds"}, "error", "",
       "Worker 达到 8 轮上限仍未完成任务（实际执行 12 轮），已截断："},
      {"cancelled is never a success", {.reason = "cancelled"}, "error", "", "Worker 已取消（reason=cancelled）"},
  };
  for (const auto& c : cases) {
    // The limit of 8 matters to the max_rounds row, whose message names both the limit and the 12
    // turns actually completed.
    WorkerResult r = mapSubagentOutcome(c.out, 8);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.summary, c.summary) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
  }
  // Counts and files.
  SubagentResult out{.completed_turns = 2, .reason = "completed", .session_id = "s", .tokens_in = 3, .tokens_out = 4};
  // A successful "file" call with action "write" counts as a delivery, and its path is what gets
  // listed.
  out.tool_calls = {fc::ToolCallRec{.name = "file", .args = {{"action", "write"}, {"path", "a.md"}}, .success = true}};
  WorkerResult r = mapSubagentOutcome(out, 8);
  EXPECT_EQ(r.turns, 2);
  // The sum of both directions: 3 in and 4 out.
  EXPECT_EQ(r.tokens_used, 7);
  EXPECT_EQ(r.session_id, "s");
  EXPECT_EQ(r.delivered_files, std::vector<std::string>{"a.md"});
}

// Compares the whole encoded string, so it also pins the key order given by WorkerResult::Fields.
// Zero or empty values disappear for fields marked omitempty; tokens_used and the unused text
// fields are written regardless.
TEST(WorkerResultMapping, EncodedKeys) {
  WorkerResult r{.status = "success", .summary = "s", .duration_ms = 5};
  EXPECT_EQ(ToJson(r).dump(),
            R"({"status":"success","summary":"s","result_file":"","result_preview":"","error":"","upgraded_from":"",)"
            R"("tokens_used":0,"duration_ms":5})");
  r.tokens_in = 1;
  r.tokens_out = 2;
  r.tokens_used = 3;
  r.turns = 1;
  r.delivered_files = {"a.md"};
  const Json j = ToJson(r);
  for (const char* key : {"tokens_in", "tokens_out", "turns", "delivered_files"}) EXPECT_TRUE(j.contains(key)) << key;
  // Still empty, so omitempty leaves it out while the fields set above now appear.
  EXPECT_FALSE(j.contains("session_id"));
  EXPECT_TRUE(r.IsSuccess());
  EXPECT_FALSE(r.IsUpgraded());
}

// The real executor, loop and message store over the scripted router.
class WorkerRunTest : public storage::testing::DBFixture {
 protected:
  // The base set-up comes first because the message store is built on its db_.
  void SetUp() override {
    DBFixture::SetUp();
    llm::agent::testing::ResetModelResolve();
    messages = std::make_shared<storage::MessageRepository>(db_);
    SetUpCatalogue();
  }
  void TearDown() override {
    // Background work started by the executor must end before the database is taken down. The wait
    // uses the real clock, as the fake one does not advance by itself, and gives up after 10
    // seconds.
    EXPECT_TRUE(tasks.Wait(std::chrono::steady_clock::now() + 10s));
    DBFixture::TearDown();
  }
  // The same scripted router sits behind the plain client and the function-calling adapter, so one
  // list of replies serves both and one list of calls records both. The task group is passed as a
  // bare pointer and stays owned by the fixture.
  std::shared_ptr<subagentExecutorImpl> Executor() {
    return NewSubagentExecutor({.llm = llm::NewRouterLLMClientAdapter(scripted),
                                .log = logging::Logger(),
                                .model = "default-model",
                                .fc_caller = caller,
                                .tool_runner = tools,
                                .message_repo = messages,
                                .tenant_id = "lite-admin",
                                .model_router = catalogue,
                                .clock = clock,
                                .tasks = &tasks});
  }

  void SetUpCatalogue() {
    // The one model on offer declares function calling, so the tools go out in the request itself,
    // where the test reads them.
    catalogue->UpdateCatalog({llm::chat::ModelEntry{
        .name = "tovarin-flash", .capabilities = {"function_calling"}, .enabled = true}});
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<fc::ModelRouter> catalogue = fc::NewModelRouter();
  TaskGroup tasks{"worker-test"};
  std::shared_ptr<fc::testing::ScriptedRouter> scripted = std::make_shared<fc::testing::ScriptedRouter>();
  std::shared_ptr<fc::FCCallerAdapter> caller = fc::NewFCCallerAdapter(scripted);
  std::shared_ptr<testing::ListingTools> tools = std::make_shared<testing::ListingTools>();
  std::shared_ptr<storage::MessageRepository> messages;
  // Used by the second manager, where the history handed over is of interest and no model needs to
  // answer.
  std::shared_ptr<testing::ScriptedExecutor> exec_ = std::make_shared<testing::ScriptedExecutor>();
};

// Supplies a fixed segment that the test looks for in the system message.
class Memory : public MemorySegmentProvider {
 public:
  Result<std::string> MemorySegment(const Context&) override { return std::string("[MEMORY_SNAPSHOT]\n- 喜欢简洁"); }
};

// Follows a lite job from tool filtering through a tool call to the stored exchange. The model's
// part is two scripted replies, taken in order: a request to write a file, then the closing text.
TEST_F(WorkerRunTest, LiteJobOverTheRealExecutor) {
  auto tool = [](std::string name, SortedJson params) {
    fc::FCToolDef d;
    d.function.name = std::move(name);
    d.function.description = "tool";
    d.function.parameters = std::move(params);
    return d;
  };
  // Chosen to show both effects of DeriveLiteToolDefs: bash_exec is dropped as a whole, while file
  // stays but loses "delete" from its action list.
  const std::vector<fc::FCToolDef> all = {
      tool("bash_exec", {{"type", "object"}}),
      tool("file", {{"type", "object"},
                    {"properties",
                     {{"action", {{"type", "string"}, {"enum", {"read", "write", "delete"}}}}, {"path", {{"type", "string"}}}}}}),
      tool("calculator", {{"type", "object"}}),
  };
  // The tool runner gets the full, unfiltered set, so the shorter list the model sees must come
  // from the level's ToolDefs.
  for (const auto& d : all) {
    tools->Add(fc::ToolInfo{.name = d.function.name, .description = d.function.description,
                            .input_schema = d.function.parameters});
  }
  auto mgr = NewWorkerSessionManager(DefaultWorkerConfigs(), Executor(), logging::Logger(), clock);
  // GetConfig returns a copy, so the change takes effect with the SetConfig call below.
  auto cfg = *mgr->GetConfig("lite");
  cfg.ToolDefs = DeriveLiteToolDefs(all);
  mgr->SetConfig("lite", cfg);
  mgr->SetMemorySegmentProvider(std::make_shared<Memory>());
  mgr->SetMessageRepository(messages);

  llm::ChatResponse call;
  call.tool_calls.push_back(llm::ToolCall{
      .id = "c1", .type = "function", .function = {.name = "file", .arguments = R"({"action":"write","path":"notes.md"})"}});
  scripted->AddChat(call);
  scripted->AddChat(llm::ChatResponse{.model = "", .content = "已写入 notes.md"});

  auto r = mgr->ExecuteTaskWithContext(Context(), "conv-1", "lite", "记笔记", "", 0, 2);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "success") << r->error;
  EXPECT_EQ(r->summary, "已写入 notes.md");
  // Taken from the path of the write call, not from the wording of the answer.
  EXPECT_EQ(r->delivered_files, std::vector<std::string>{"notes.md"});

  const auto calls = scripted->Calls();
  ASSERT_FALSE(calls.empty());
  // The offered tools, as the model saw them (native function calling).
  std::vector<std::string> offered;
  for (const auto& t : calls[0].request.tools) offered.push_back(t.function.name);
  ASSERT_EQ(offered, (std::vector<std::string>{"calculator", "file"}));
  EXPECT_EQ(calls[0].request.tools[1].function.parameters["properties"]["action"]["enum"],
            SortedJson({"read", "write"}));
  EXPECT_THAT(calls[0].request.messages[0].content, HasSubstr("[MEMORY_SNAPSHOT]\n- 喜欢简洁"));

  // A fresh manager rebuilds the session's history from the stored exchange.
  auto fresh = NewWorkerSessionManager(DefaultWorkerConfigs(), exec_, logging::Logger(), clock);
  fresh->SetMessageRepository(messages);
  ASSERT_TRUE(fresh->ExecuteTaskWithContext(Context(), "conv-1", "lite", "再来", "", 0, 2));
  const auto fresh_runs = exec_->Runs();
  ASSERT_EQ(fresh_runs.size(), 1u);
  const auto& h = fresh_runs[0].spec.history;
  // Two entries, the task and the final answer; the tool call between them adds none to the
  // history.
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].role, "user");
  EXPECT_EQ(h[0].content, "记笔记");
  EXPECT_EQ(h[1].content, "已写入 notes.md");
}

}  // namespace
}  // namespace tovarin::agent
