// The decomposition run as the start-up phases wire it: phase 10's brief
// sink, task-center sink and stop-turn hook, and the orderly stop, which
// ends a running decomposition as a crash would.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "agent/context_keys.hpp"
#include "agent/dispatcher.hpp"
#include "agent/subagent_executor.hpp"
#include "agent/worker_config.hpp"
#include "agent/worker_session.hpp"
#include "agenttools/decompose_run.hpp"
#include "agenttools/fc_tools_testing.hpp"
#include "app/adapter_orchestrator.hpp"
#include "app/infra_providers.hpp"
#include "app/router_phase_fixture.hpp"
#include "chat/handler/chat_lite_handler.hpp"
#include "common/task_group.hpp"
#include "fc/approval/approval_slot.hpp"
#include "fc/scripted_router.hpp"
#include "foundation/llmctx/llmctx.hpp"
#include "llm/router_llm_client.hpp"
#include "storage/agent_task_repository.hpp"
#include "storage/message_repository.hpp"
#include "workflow/decomposer_llm.hpp"
#include "workflow/plan_phase.hpp"
#include "workflow/side_writer.hpp"
#include "workflow/subagent_node_executor.hpp"

namespace tovarin::app {
namespace {

using namespace std::chrono_literals;

// Forwards to the phase's brief sink and tells when a brief was written
// (the last thing a failed run records).
class SignallingBriefs final : public storage::BriefSink {
 public:
  // Takes over a reference to the phase's sink, so that sink lives at least as long as this
  // wrapper.
  explicit SignallingBriefs(std::shared_ptr<storage::BriefSink> real) : real_(std::move(real)) {}
  Result<std::string> AppendAssistantBrief(const Context& ctx, const std::string& session_id,
                                           const std::string& content) override {
    // The real write comes first and outside the lock, so a waiter that wakes finds the message
    // already attempted and is not held up by the database. A failed write is counted as well, and
    // its result goes back to the run unchanged.
    auto out = real_->AppendAssistantBrief(ctx, session_id, content);
    std::lock_guard lk(mu_);
    ++briefs_;
    cv_.notify_all();
    return out;
  }
  // True once at least one brief has been counted, even if that was before the call; false after
  // 20 seconds without one. The count is not reset, so a second call returns at once after the
  // first brief.
  bool AwaitBrief() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return briefs_ > 0; });
  }

 private:
  std::shared_ptr<storage::BriefSink> real_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_. Waiting on this count rather than on the notification alone covers spurious
  // wake-ups and a brief that arrives before the wait begins.
  int briefs_ = 0;
};

// Adds a conversation row, tool dependencies and read-back helpers to the router phase fixture,
// whose db, rc, runner and log capture the tests share.
class DecomposeWiringTest : public testing::RouterPhaseTest {
 protected:
  // Uses the same tenant and user that the stop-turn test puts into its requests. A failed
  // assertion here leaves only this helper; the test itself goes on.
  void AddConversation(const std::string& id) {
    ASSERT_TRUE(db->Exec(Context(), "INSERT INTO chat.sessions (id, tenant_id, user_id) VALUES (?, 'default', 'u1')",
                         {id}));
  }
  // Takes whatever ref rc holds at the moment of the call, so a test creates rc.taskDecomposeRef
  // before it calls this.
  agenttools::FCToolDeps Deps() {
    agenttools::FCToolDeps deps;
    deps.task_decompose_ref = rc.taskDecomposeRef;
    deps.tenant_id = "lite-admin";
    deps.logger = rc.logger;
    return deps;
  }
  // The database is a parameter because one test reads through a second handle after the fixture's
  // own is closed. The query sets no order, so the callers expect at most one brief.
  std::vector<std::string> Briefs(const storage::DBPtr& d, const std::string& conv) {
    std::vector<std::string> out;
    auto rows = d->Query(Context(), "SELECT content FROM chat.messages WHERE session_id = ? AND role = 'assistant'",
                         {conv});
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed query is recorded
    // here and an empty list is returned.
    EXPECT_TRUE(rows);
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.Text("content"));
    }
    return out;
  }
  std::string TaskStatus(const std::shared_ptr<storage::AgentTaskRepository>& repo, const std::string& id) {
    auto row = repo->Get(Context(), id);
    return row && *row ? (*row)->status : "<none>";
  }

  // GoogleTest builds a new fixture object for each test, so counts and the hold flag do not carry
  // over from one test to the next.
  std::shared_ptr<agenttools::testing::ScriptedNodes> nodes_ = std::make_shared<agenttools::testing::ScriptedNodes>();
};

// Node b depends on a, so while a is held b cannot start. That is why the tests wait for exactly
// one started node.
std::vector<workflow::DAGNode> TwoNodes() {
  workflow::DAGNode a, b;
  a.id = "a";
  a.name = "检索";
  b.id = "b";
  b.name = "撰写";
  b.dependencies = {"a"};
  return {a, b};
}

// Phase 10 gives the decomposition its brief and task-center sinks and the
// chat handler its DAG-cancel hook: stopping the turn through the endpoint
// stops the run, whose row and conversation then tell the failure.
TEST_F(DecomposeWiringTest, TheStopTurnEndpointStopsARunStartedInTheTurn) {
  // The repository, the chat handler and the ref go into rc before phase 10 runs, because the
  // phase has to find them there to connect them.
  BuildStoresAndContext();
  rc.tools.message_repo = std::make_shared<storage::MessageRepository>(db);
  rc.chatHandler = chat::handler::NewChatLiteHandler(nullptr, nullptr, "", {});
  rc.chatHandler->SetDB(db);
  rc.taskDecomposeRef = std::make_shared<agenttools::TaskDecomposeRef>();
  runner.routerPhaseWorkers(rc);
  // Both must be set before the comparisons below mean anything: two null pointers would compare
  // equal.
  ASSERT_TRUE(rc.serialMessageRepo && rc.dagTaskSink);
  EXPECT_EQ(rc.taskDecomposeRef->GetBriefSink(), rc.serialMessageRepo);
  EXPECT_EQ(rc.taskDecomposeRef->GetDAGTaskSink(), rc.dagTaskSink);
  auto signalling = std::make_shared<SignallingBriefs>(rc.serialMessageRepo);
  // Replaces the phase's sink only after the identity check above, which would otherwise fail, and
  // before the run is submitted.
  rc.taskDecomposeRef->SetBriefSink(signalling);

  AddConversation("conv-d");
  const Context http = llmctx::WithAgentConversationID(Context(), "conv-d");
  // "req-dag" is the id named in the path of the stop request below. It ties the run to the turn,
  // while the conversation id in the context decides where the brief is written.
  const Context turn = fc::approval::WithApprovalSlot(http, "req-dag", http,
                                                      [](const std::string&, const SortedJson&) { return Status{}; });
  // Set before the submission, so that the first node cannot finish ahead of the stop.
  nodes_->hold = true;
  auto engine = workflow::NewDAGEngineWith(SystemClock(), &ProcessTasks());
  auto submitted = agenttools::RunOrchestrationAsync(turn, Deps(), engine, nodes_, TwoNodes(), "写周报", Time::Now());
  ASSERT_TRUE(submitted) << submitted.error().message();
  const std::string task_id = (*submitted)["task_id"];
  // Without this wait the stop could arrive before the run has begun any node, and the test would
  // not show a run being interrupted midway.
  ASSERT_TRUE(nodes_->AwaitStarted(1));
  EXPECT_EQ(TaskStatus(runner.stores.work.agent_tasks, task_id), "running");

  net::Engine routes;
  // Gives the requests the identity that the conversation row was created with, then passes them
  // on to the chat routes.
  routes.Use([](net::Request& c) {
    c.Set("user_id", std::string("u1"));
    c.Set("tenant_id", std::string("default"));
    c.Next();
  });
  auto group = routes.Group("/api/v1/chat");
  chat::handler::MountChatRoutes(group, rc.chatHandler);
  auto stopped = net::testing::Serve(routes, {.method = "POST", .target = "/api/v1/chat/turns/req-dag/stop"});
  EXPECT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(stopped.JSON()["data"]["message"], "后台拆解任务已停止") << stopped.body;

  // The HTTP reply tells only that the run was told to stop; the run writes its row and brief on
  // its own thread. Reading the row straight after the reply would race with that.
  ASSERT_TRUE(signalling->AwaitBrief());
  auto row = runner.stores.work.agent_tasks->Get(Context(), task_id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->status, "failed");
  EXPECT_EQ((*row)->task_type, "task_decompose");
  // A cancelled run is stored as "failed", with the cancellation as its error text; the same text
  // appears in the brief.
  EXPECT_EQ((*row)->error, "context canceled");
  // Comparing the whole list also proves that there is just one brief, with no second one for the
  // same run. The quoted title is the goal text given at submission.
  EXPECT_EQ(Briefs(db, "conv-d"),
            (std::vector<std::string>{"后台拆解任务「写周报」已完成（编排链执行失败：context canceled）"}));
}

// The orderly stop with a run in progress: the run is cancelled and joined
// before the database closes and records nothing; the next start marks its
// row "interrupted" with one brief, as after a crash.
TEST_F(DecomposeWiringTest, TheOrderlyStopLeavesARunAsACrashWould) {
  BuildStoresAndContext();
  AddConversation("conv-s");
  const auto tasks = runner.stores.work.agent_tasks;
  ASSERT_TRUE(tasks);
  // Here the sinks are set by hand instead of by phase 10. The ref has to exist before Deps()
  // takes it for the submission.
  rc.taskDecomposeRef = std::make_shared<agenttools::TaskDecomposeRef>();
  rc.taskDecomposeRef->SetDAGTaskSink(std::make_shared<dagTaskSinkAdapter>(tasks, rc.logger));
  rc.taskDecomposeRef->SetBriefSink(
      storage::NewSerialMessageRepository(std::make_shared<storage::MessageRepository>(db)));

  nodes_->hold = true;
  // The engine works in the process task group, the one whose running count is checked after the
  // cleanup.
  auto engine = workflow::NewDAGEngineWith(SystemClock(), &ProcessTasks());
  const Context worker = llmctx::WithAgentConversationID(Context(), "conv-s");
  auto submitted = agenttools::RunOrchestrationAsync(worker, Deps(), engine, nodes_, TwoNodes(), "写周报", Time::Now());
  ASSERT_TRUE(submitted);
  const std::string task_id = (*submitted)["task_id"];
  // The cleanup must meet a run whose first node is still held; otherwise there would be nothing
  // to interrupt.
  ASSERT_TRUE(nodes_->AwaitStarted(1));

  // Called in the middle of the test so that its effects can be inspected. It closes db, so what
  // was stored is read below through a newly opened handle.
  runner.cleanup();
  EXPECT_TRUE(db->Closed());
  // Zero running tasks shows that the run was joined and not merely told to stop. The gate count
  // shows that a cancelled run also gives back its place.
  EXPECT_EQ(ProcessTasks().Running(), 0u);
  EXPECT_EQ(tools::defaultDagGate().InUse(), 0);
  // The run left before the database closed, and said why it recorded nothing.
  const auto lines = cap->Lines();
  // Index of the first log line containing the text, or lines.size() when there is none. With the
  // interruption at index 7 and the closing at index 9, the order check compares 7 < 9.
  auto at = [&](std::string_view text) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; }) -
           lines.begin();
  };
  const auto left = at("异步 DAG 随进程停止中断");
  // An index equal to the size means the text was not found, so this comes before the index is
  // used for the order. The cast is needed because iterator differences are signed and size() is
  // not.
  ASSERT_LT(left, static_cast<long>(lines.size()));
  EXPECT_LT(left, at("数据库已关闭"));
  // An interruption by the stop is logged in its own words and must not also be reported as a
  // failed execution.
  EXPECT_TRUE(cap->Find({"异步 DAG 执行失败"}).empty());
  ::tovarin::detail::ResetProcessTasksForTesting();

  // The next start over the same folder.
  auto reopened = storage::NewDB(dir.File("tovarin.db"));
  ASSERT_TRUE(reopened);
  storage::DBPtr again = *reopened;
  auto repo = storage::NewAgentTaskRepository(again, logging::Logger());
  // The row still says "running" and no brief exists, so the cancelled run wrote nothing on its
  // way out. This is also the state that the recovery below looks for.
  EXPECT_EQ(TaskStatus(repo, task_id), "running");
  EXPECT_TRUE(Briefs(again, "conv-s").empty());
  {
    // The inner block destroys the dispatcher, and the references it holds, before the database is
    // closed at the end.
    agent::AsyncWorkerDispatcher dispatcher{logging::Logger()};
    dispatcher.SetTaskRepository(repo);
    dispatcher.SetBriefSink(storage::NewSerialMessageRepository(std::make_shared<storage::MessageRepository>(again)));
    auto marked = dispatcher.RecoverInterruptedTasks(Context());
    ASSERT_TRUE(marked) << marked.error().message();
    // One row is marked: the run's own is the only task this test has created.
    EXPECT_EQ(*marked, 1);
  }
  EXPECT_EQ(TaskStatus(repo, task_id), "interrupted");
  EXPECT_EQ(Briefs(again, "conv-s").size(), 1u);
  // Background work must be over before the handle is closed, as it could still be using the
  // database.
  ASSERT_TRUE(ProcessTasks().Wait(std::chrono::steady_clock::now() + 10s));
  EXPECT_TRUE(again->Close());
}

// A whole Pro hand-off in process: the worker offers its job to the real
// orchestrator, whose plan phase asks the decomposer over the scripted
// router for a chain of three tasks; the decomposition run carries them out
// with the sub-agent node executor over the real sub-agent executor and the
// same router, checkpointed and with its progress stored.
TEST_F(DecomposeWiringTest, AProHandOffRunsInTheBackgroundAndReportsBack) {
  BuildStoresAndContext();
  AddConversation("conv-p");
  const auto tasks = runner.stores.work.agent_tasks;
  ASSERT_TRUE(tasks);
  // The worker session is called directly below, so its task row is created by hand. Its id is
  // what the decomposition row must later name as its parent.
  storage::agent::AgentTask worker_row;
  worker_row.task_id = "w-pro";
  worker_row.conversation_id = "conv-p";
  worker_row.task_type = "spawn_worker";
  worker_row.status = "running";
  ASSERT_TRUE(tasks->Create(Context(), &worker_row));

  auto router = std::make_shared<fc::testing::ScriptedRouter>();
  // The scripted replies are used in order, so the plan comes first. Dependencies name tasks by
  // position counted from one: the second needs "1" and the third needs "2", which gives a chain.
  router->AddChat(llm::ChatResponse{
      .content = R"({"tasks":[{"title":"检索资料"},{"title":"分析数据","dependencies":["1"]},)"
                 R"({"title":"撰写报告","dependencies":["2"]}]})"});
  // One reply for each node. Since the chain lets only one node run at a time, each reply reaches
  // a known node; parallel nodes could take them in any order.
  for (const char* text : {"资料三条", "数据已分析", "报告全文"}) router->AddChat(llm::ChatResponse{.content = text});
  auto subagents = agent::NewSubagentExecutor({.llm = llm::NewRouterLLMClientAdapter(router),
                                               .log = rc.logger,
                                               .model = "default-model",
                                               .tenant_id = "lite-admin"});
  auto node_exec = workflow::NewSubagentNodeExecutor(subagents);
  auto plan = workflow::NewPlanPhaseRunner(workflow::NewLLMTaskDecomposer(router, workflow::NewTierModelResolver()),
                                           rc.logger);
  // The side writer gets a group of its own, so the test can stop it separately from the run and
  // before it counts the progress rows.
  TaskGroup side("decompose-side-writes");
  auto writer = workflow::NewSideWriter(rc.logger);
  ASSERT_TRUE(writer->Start(side));
  const DAGStores dag_stores = ProvideDAGStores(Context(), db, rc.logger, writer);
  auto engine = workflow::NewDAGEngineWith(SystemClock(), &ProcessTasks());
  // Both stores are attached before the hand-off, as the run starts within it and has to find them
  // in place.
  engine->SetCheckpointManager(dag_stores.checkpoints);
  engine->SetProgressTracker(dag_stores.progress);

  rc.taskDecomposeRef = std::make_shared<agenttools::TaskDecomposeRef>();
  rc.taskDecomposeRef->SetDAGTaskSink(std::make_shared<dagTaskSinkAdapter>(tasks, rc.logger));
  auto briefs = std::make_shared<SignallingBriefs>(
      storage::NewSerialMessageRepository(std::make_shared<storage::MessageRepository>(db)));
  rc.taskDecomposeRef->SetBriefSink(briefs);
  // The real background runner is passed in as the function to call, so the hand-off returns while
  // the nodes are still to be carried out.
  auto orchestrator = std::make_shared<liteTaskOrchestrator>(Deps(), engine, node_exec, plan, rc.logger,
                                                             agenttools::RunOrchestrationAsync);
  auto sessions = agent::NewWorkerSessionManager(agent::DefaultWorkerConfigs(), subagents, rc.logger);
  sessions->SetTaskOrchestrator(orchestrator);

  // The task id in the context becomes the parent of the decomposition run, and "conv-p" the
  // conversation it reports to.
  auto handed = sessions->ExecuteTaskWithContext(agent::WithTaskID(Context(), "w-pro"), "conv-p", "pro",
                                                 "写一份市场调研报告", "", 0, 3);
  ASSERT_TRUE(handed) << handed.error().message();
  // "success" here means that the job was handed over, not that it is done: the summary is a fixed
  // text and the result follows later as a brief.
  EXPECT_EQ(handed->status, "success");
  EXPECT_EQ(handed->summary, agent::kOrchestratedSummary);
  const std::string task_id = handed->dag_task_id;
  ASSERT_TRUE(task_id.starts_with("td_")) << task_id;

  ASSERT_TRUE(briefs->AwaitBrief());
  // The brief alone does not prove that the background task has returned. Joining the group as
  // well makes the row and the execution record final before they are read.
  ASSERT_TRUE(ProcessTasks().Wait(std::chrono::steady_clock::now() + 20s));
  auto row = tasks->Get(Context(), task_id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->status, "succeeded");
  EXPECT_EQ((*row)->task_type, "task_decompose");
  EXPECT_EQ((*row)->parent_task_id, "w-pro");
  EXPECT_EQ((*row)->conversation_id, "conv-p");
  auto conv = Briefs(db, "conv-p");
  ASSERT_EQ(conv.size(), 1u);
  // Only the beginning is compared, because the results follow it. Three of three subtasks
  // succeeded, and the last node's answer must appear further on.
  EXPECT_TRUE(conv[0].starts_with("后台拆解任务「写一份市场调研报告」已完成（所有子任务已完成（成功 3，共 3））")) << conv[0];
  EXPECT_NE(conv[0].find("报告全文"), std::string::npos) << conv[0];

  auto runs = engine->ListExecutions(Context(), "");
  // The check for exactly one execution makes index 0 valid; its id then selects the checkpoint
  // and progress rows.
  ASSERT_TRUE(runs && runs->size() == 1u);
  const std::string exec_id = (*runs)[0].id;
  EXPECT_EQ((*runs)[0].status, "COMPLETED");
  // At least as many checkpoints as nodes, which are three. A failed query counts as 0 and so
  // fails the check.
  EXPECT_GE(db->QueryInt(Context(), "SELECT count(*) FROM dag_checkpoints WHERE execution_id = ?", {exec_id}).value_or(0),
            3);
  // Progress is stored through the side writer, so it is stopped before the count; rows might
  // otherwise still be waiting to be written.
  ASSERT_TRUE(side.Stop(10s));
  EXPECT_GT(db->QueryInt(Context(), "SELECT count(*) FROM dag_progress_events WHERE execution_id = ?", {exec_id})
                .value_or(0),
            0);
  // The plan first, then the three nodes' sub-agents one after another.
  std::vector<std::string> asked;
  for (const auto& c : router->Calls()) {
    // Guards the index below: the user text is read from the second message.
    ASSERT_GE(c.request.messages.size(), 2u);
    const std::string& user = c.request.messages[1].content;
    // The first call is labelled "plan" whatever it says, later ones by the first line of their
    // user message. Without a line break, find gives npos and substr keeps the whole text.
    const std::string first_line = asked.empty() ? "plan" : user.substr(0, user.find('\n'));
    // Repeated calls in a row count once: plan, A, A, B becomes plan, A, B. If two nodes took
    // turns, a label would come back and the comparison would fail.
    if (asked.empty() || asked.back() != first_line) asked.push_back(first_line);
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"plan", "检索资料", "分析数据", "撰写报告"}));
}

}  // namespace
}  // namespace tovarin::app
