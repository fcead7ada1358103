/*
 * Checks the tool definition, the synchronous path and the background path of SpawnWorkerTool. The
 * fixture wires a real session manager over a scripted executor, and a fake spawn_subagent that
 * keeps the arguments it got and returns a preset answer. The two table tests set the outcome for
 * a case, run the tool, then compare the result, and the background test also compares the
 * activity rows. No dispatcher is set by the fixture, so the background test can first check the
 * refusal without one.
 */
#include "agent/spawn_worker_tool.hpp"

#include <gtest/gtest.h>

#include "agent/context_keys.hpp"
#include "agent/subagent_testing.hpp"
#include "agent/worker_config.hpp"

namespace tovarin::agent {
namespace {

using namespace std::chrono_literals;

// An in-memory repository that keeps the rows in the order of recording. Listing ignores its
// filters and returns everything.
class Activities : public ports::AgentActivityRepository {
 public:
  std::mutex mu;
  std::vector<ports::AgentActivity> rows;
  Result<std::vector<ports::AgentActivity>> ListByConversation(const Context&, const std::string&, int64_t,
                                                              int64_t) override {
    return rows;
  }
  Status Record(const Context&, ports::AgentActivity* a) override {
    // Record is called from background jobs, hence the lock. The tests read rows without it, after
    // waiting for the job to end.
    std::lock_guard lk(mu);
    rows.push_back(*a);
    return {};
  }
};

// Both the size and the order matter: the definition test expects eight entries, and the
// missing-persona case expects this order in its message.
const std::vector<std::string> kTypes = {"dev",         "ops",          "doc",   "supervisor_readonly",
                                         "memory_skill", "integration", "media", "orchestration"};

struct ToolFixture : ::testing::Test {
  void SetUp() override {
    mgr = NewWorkerSessionManager(DefaultWorkerConfigs(), exec, logging::Logger());
    tool = std::make_shared<SpawnWorkerTool>(mgr, logging::Logger());
    tool->SetExpertCatalog(kTypes, "dev=开发专家(代码开发/审查/测试)");
    tool->SetActivityRepository(activities);
    // Stands in for the specialist path's target. The lambda reads subagent_answer at call time,
    // so a test can change the answer between calls.
    tools->Add(fc::ToolInfo{"spawn_subagent", "", SortedJson::object()},
               [this](const Context&, const SortedJson& args) {
                 subagent_args = args;
                 return subagent_answer;
               });
    tool->SetToolRunner(tools);
  }
  std::shared_ptr<testing::ScriptedExecutor> exec = std::make_shared<testing::ScriptedExecutor>();
  std::shared_ptr<WorkerSessionManager> mgr;
  std::shared_ptr<SpawnWorkerTool> tool;
  std::shared_ptr<Activities> activities = std::make_shared<Activities>();
  std::shared_ptr<testing::ListingTools> tools = std::make_shared<testing::ListingTools>();
  // Holds the arguments of the latest spawn_subagent call; earlier ones are overwritten.
  SortedJson subagent_args;
  fc::ToolExecResult subagent_answer;
};

TEST_F(ToolFixture, DefinitionNamesTheLevelsAndExpertTypes) {
  auto def = tool->ToolDef();
  EXPECT_EQ(def.function.name, "spawn_worker");
  EXPECT_TRUE(def.function.description.starts_with("派发任务给 Worker Agent 执行（Main Agent 专属）。"));
  const auto& p = def.function.parameters;
  EXPECT_EQ(p["required"], SortedJson::array({"task", "level"}));
  EXPECT_EQ(p["properties"]["level"]["enum"], SortedJson::array({"expert", "lite", "pro", "specialist"}));
  EXPECT_EQ(p["properties"]["expert_type"]["enum"].size(), 8u);
  EXPECT_NE(p["properties"]["expert_type"]["description"].get<std::string>().find("dev=开发专家"),
            std::string::npos);
}

// The last case must stay a specialist call with name "x", because the arguments it leaves behind
// are checked after the loop. The persona case shows that a context alone is refused before the
// runner is called.
TEST_F(ToolFixture, SynchronousRuns) {
  struct Case {
    std::string name;
    SortedJson args;
    std::string caller_level;
    fc::ToolExecResult subagent;
    std::string want_error;   // a returned error
    std::string want_status;  // else the result's status
    std::string want_text;    // its error or summary
  };
  // Two of the runner's answers are easy to mix up. A JSON answer with status "failed" becomes a
  // result with status "error" and a filler text, as its own error is empty, while plain text that
  // is not JSON counts as a success with that text as summary.
  const Case cases[] = {
      {"task as number", {{"task", 7}, {"level", "lite"}}, "", {}, "spawn_worker: task 参数必填", "", ""},
      {"capital level", {{"task", "t"}, {"level", "PRO"}}, "", {}, "spawn_worker: 未知的 level: PRO", "", ""},
      {"pro calls pro",
       {{"task", "t"}, {"level", "pro"}},
       "pro",
       {},
       "spawn_worker: 你已经是 Pro Worker，不要调 spawn_worker 委托给自己。",
       "",
       ""},
      {"pro calls lite", {{"task", "t"}, {"level", "lite"}}, "pro", {}, "", "success", "ok"},
      {"specialist without a persona",
       {{"task", "t"}, {"level", "specialist"}, {"context", "c"}},
       "",
       {},
       "spawn_worker: level=specialist 必须指定 expert_type / name / system_prompt 三者之一（expert_type 可选值: [dev ops "
       "doc supervisor_readonly memory_skill integration media orchestration]）",
       "",
       ""},
      {"specialist failed without error",
       {{"task", "t"}, {"level", "specialist"}, {"expert_type", "ops"}},
       "",
       {R"({"session_id":"s1","status":"failed","output":"","error":"","retries":1})", true, Error()},
       "",
       "error",
       "领域专家未完成（status=failed）"},
      {"specialist plain text",
       {{"task", "t"}, {"level", "specialist"}, {"name", "my_expert"}},
       "",
       {"纯文本答复", true, Error()},
       "",
       "success",
       "纯文本答复"},
      {"specialist runner failure",
       {{"task", "t"}, {"level", "specialist"}, {"name", "x"}},
       "",
       {"", true, Error::New("no such expert")},
       "spawn_worker: specialist 派发失败: no such expert",
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    subagent_answer = c.subagent;
    Context ctx = WithConversationID(Context(), "conv");
    // Marks the caller as a worker of that level, which is what the self-delegation check looks
    // at.
    if (!c.caller_level.empty()) ctx = ContextWithWorkerLevel(ctx, c.caller_level);
    auto r = tool->ExecuteWorker(ctx, c.args);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(r);
      // Compared as a prefix, because the pro message goes on with advice that the table leaves
      // out.
      EXPECT_TRUE(r.error().message().starts_with(c.want_error)) << r.error().message();
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.want_status);
    // The text is expected in a different field depending on the status.
    EXPECT_EQ(r->status == "error" ? r->error : r->summary, c.want_text);
  }
  // The specialist call carries only what was given.
  EXPECT_EQ(subagent_args, (SortedJson{{"task", "t"}, {"name", "x"}}));
  EXPECT_TRUE(activities->rows.empty());  // synchronous runs record nothing
}

// ExecuteAsync succeeds for each case of the table, even where the run fails, so the outcome has
// to be read through Wait.
TEST_F(ToolFixture, BackgroundRuns) {
  struct Case {
    std::string name;
    std::string level;
    std::string conv;
    SubagentResult outcome;
    bool cancel_semantic;
    bool success;
    std::string activity;  // "" when none is recorded
  };
  // The partial case shows that two verdicts differ: the dispatcher counts the run as a success,
  // while the activity row says "error" because the worker's status is not "success".
  const Case cases[] = {
      {"capital level fails inside the job", "PRO", "conv", {}, false, false, ""},
      {"partial lite", "lite", "conv",
       SubagentResult{.partial_result = "前半", .completed_turns = 3, .reason = "max_rounds"}, false, true, "error"},
      {"cancelled worker", "expert", "conv", SubagentResult{.reason = "error", .error = "任务已取消"}, true, false,
       "error"},
      {"no conversation", "lite", "", SubagentResult{.reason = "completed", .output = "ok"}, false, false, ""},
  };
  auto d = std::make_shared<AsyncWorkerDispatcher>(logging::Logger());
  EXPECT_EQ(tool->ExecuteAsync(Context(), {{"task", "t"}}, "x").error().message(),
            "spawn_worker: async dispatcher not configured");
  tool->SetAsyncDispatcher(d);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The other cases end before they reach the executor. An outcome queued for them would be left
    // over and taken by the next case.
    if (c.level != "PRO" && !c.conv.empty()) exec->Add(c.outcome);
    // Rows pile up over the cases, so each check compares with the count before the run.
    const size_t before = activities->rows.size();
    const std::string id = "job" + std::to_string(n++);
    Context ctx = WithConversationID(Context(), c.conv);
    ASSERT_TRUE(tool->ExecuteAsync(ctx, {{"task", "t"}, {"level", c.level}, {"_tool_call_id", "call"}}, id));
    if (c.conv.empty()) {
      EXPECT_FALSE(d->Wait(id));  // refused without an entry
      EXPECT_EQ(activities->rows.size(), before);
      continue;
    }
    auto r = d->Wait(id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Success, c.success);
    if (c.level == "PRO") {
      EXPECT_EQ(r->Err.message(), "spawn_worker: 未知的 level: PRO");
    }
    EXPECT_EQ(IsError(r->Err, ErrCancelSemantic()), c.cancel_semantic);
    // A cancelled run still carries the worker's result as JSON beside its error.
    if (c.cancel_semantic) {
      EXPECT_NE(r->Result.find("\"status\":\"error\""), std::string::npos);
    }
    if (c.activity.empty()) {
      EXPECT_EQ(activities->rows.size(), before);
    } else {
      // The job records its row before it returns its answer, so one new row must be there once
      // Wait has returned.
      ASSERT_EQ(activities->rows.size(), before + 1);
      const auto& a = activities->rows.back();
      EXPECT_EQ(a.status, c.activity);
      // The fixture sets no tenant, so this is the fallback value.
      EXPECT_EQ(a.tenant_id, "lite-admin");
      EXPECT_EQ(a.tool_call_id, "call");
      EXPECT_EQ(a.label, workerLevelLabel(c.level));
    }
  }
}

}  // namespace
}  // namespace tovarin::agent
