/*
 * Drives the "diagnose" handler through its JSON arguments and checks the answers and the exact
 * error texts. A test fills the fixture's dependencies first and builds the handler afterwards,
 * because the handler takes them by value and does not see later changes. Slow work is replaced by
 * two fakes: a clock that does not wait, given to a real deployer, and a runner that notes the
 * context and plan it receives. Passing an already ended or a "lite" context shows which actions
 * detach from the caller and which are refused to it.
 */
#include "agenttools/diagnose_tool.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "safety/write_boundary.hpp"

namespace tovarin::agenttools {
namespace {

// Deploy steps pass at once unless the context has ended.
class instantClock final : public Clock {
 public:
  Time Now() override { return Time::FromUnix(1700000000); }
  SteadyTime SteadyNow() override { return SteadyTime(); }
  // Returns true for an ended context, without waiting, so a rollback that ran on the caller's
  // cancelled context would show up as an interrupted step.
  bool Sleep(const Context& ctx, Duration) override { return ctx.Done(); }
};

// Records the context it ran under.
class recordingRunner final : public evolution::SelfHealingTaskRunner {
 public:
  // The plan must not be null. It is copied whole, so the test can inspect it after the call
  // without depending on how long the caller keeps it; its task_id goes back in the result so that
  // the answer can be matched to the plan.
  Result<evolution::HealingResult> Run(const Context& ctx, const evolution::FixPlan* plan) override {
    done_at_call = ctx.Done();
    deadline = ctx.Deadline();
    last_plan = *plan;
    evolution::HealingResult r;
    r.task_id = plan->task_id;
    r.steps.push_back({1, "detect", true, "ok"});
    return r;
  }
  // Starts as true so that a runner that was never called fails the EXPECT_FALSE on it.
  bool done_at_call = true;
  std::optional<SteadyTime> deadline;
  evolution::FixPlan last_plan;
};

// A context that has ended before it is handed over, for calls whose client is already gone.
Context cancelled() {
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  return ctx;
}

struct DiagnoseTool : ::testing::Test {
  DiagnoseToolDeps deps;
  // Tests that need the watchdog to be missing build from a fresh DiagnoseToolDeps{} instead of
  // deps.
  void SetUp() override { deps.watchdog = evolution::NewWatchdog(nullptr); }
  Result<Json> Call(fc::mcp::ToolHandler& tool, const SortedJson& args, const Context& ctx = Context()) {
    return tool(ctx, args);
  }
  Json Ok(fc::mcp::ToolHandler& tool, const SortedJson& args, const Context& ctx = Context()) {
    auto out = tool(ctx, args);
    // The message operands are evaluated on failure alone, so error() is not read from a
    // successful result.
    EXPECT_TRUE(out) << args.dump() << ": " << out.error().message();
    return out ? *out : Json();
  }
};

TEST_F(DiagnoseTool, DispatchDefaultsAndUnknownActions) {
  auto tool = makeDiagnoseTool(deps);
  // A missing, non-text or empty action falls back to "diagnose", which scores 100 without
  // metrics. Matching is case-sensitive: "Diagnose" is refused.
  EXPECT_EQ(Ok(tool, SortedJson::object())["health_score"], 100);
  EXPECT_EQ(Ok(tool, {{"action", 3}})["health_score"], 100);
  EXPECT_EQ(Ok(tool, {{"action", ""}})["health_score"], 100);
  auto bad = Call(tool, {{"action", "Diagnose"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "unknown action: Diagnose (supported: diagnose|health|repair|history|restore|rollback|incidents|doctor)");
}

TEST_F(DiagnoseTool, ScoresMetricsAgainstTheWatchdog) {
  auto tool = makeDiagnoseTool(deps);
  const Json calm = Ok(tool, {{"action", "diagnose"}});
  // Without alerts the field is null, not an empty array; readers of the answer must accept both
  // forms.
  EXPECT_TRUE(calm["alerts"].is_null());
  EXPECT_EQ(calm["suggested_actions"], Json({"系统正常，无需操作"}));
  EXPECT_EQ(calm["thresholds_ok"], true);
  EXPECT_EQ(calm["redline_passed"], true);

  // Both values are over their limits, 0.2 against 0.05 and 12 against 5.0, and together they cost
  // 50 points. JSON arrays compare in order, so the sequence of the alerts is pinned too.
  const Json hot = Ok(tool, {{"error_rate", 0.2}, {"p99_latency", 12}});
  EXPECT_EQ(hot["health_score"], 50);
  EXPECT_EQ(hot["alerts"], Json({"阈值超标: error_rate", "阈值超标: p99_latency", "严重超标，触发自动回滚"}));
  EXPECT_EQ(hot["auto_rollback"], true);
  EXPECT_EQ(hot["suggested_actions"], Json({"立即回滚到上一稳定版本", "排查超标指标根因并扩容或优化"}));

  // This call and the next differ in memory_usage alone: the text value costs nothing and leaves
  // 35, while the number 2, over its limit of 0.85, takes another 15 and leaves 20.
  const Json all = Ok(tool, {{"error_rate", 0.9}, {"p99_latency", 60}, {"cpu_usage", 2}, {"memory_usage", "0.1"}});
  EXPECT_EQ(all["health_score"], 100 - 45 - 20);  // a text metric counts as 0
  EXPECT_EQ(Ok(tool, {{"error_rate", 0.9}, {"p99_latency", 60}, {"cpu_usage", 2}, {"memory_usage", 2}})["health_score"],
            20);

  // Red-line violations cost 20 each; the score never goes below 0.
  auto strict = evolution::NewWatchdog(nullptr);
  strict->WithRedLineChecker([](const Context&) { return std::vector<std::string>{"a", "b", "c", "d"}; });
  deps.watchdog = strict;
  auto strict_tool = makeDiagnoseTool(deps);
  // Four violations take 80 points and leave 20, less than the two metrics cost, so the sum would
  // be negative and is held at 0.
  const Json red = Ok(strict_tool, {{"error_rate", 0.9}, {"p99_latency", 60}});
  EXPECT_EQ(red["health_score"], 0);
  EXPECT_EQ(red["redline_passed"], false);
  EXPECT_EQ(red["suggested_actions"].back(), "审查红线违规并修复合规性问题");

  // Uses the first handler, which still holds the watchdog from SetUp although deps.watchdog has
  // been replaced since. Comparing the dump also fixes the key order and the form 5.0.
  const Json health = Ok(tool, {{"action", "health"}});
  EXPECT_EQ(health["thresholds"].dump(),
            R"({"error_rate":0.05,"p99_latency":5.0,"cpu_usage":0.9,"memory_usage":0.85})");
}

TEST_F(DiagnoseTool, MissingComponentsAnswerDegraded) {
  auto tool = makeDiagnoseTool(DiagnoseToolDeps{});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"diagnose", "诊断组件未配置：watchdog 未注入"},  {"health", "诊断组件未配置：watchdog 未注入"},
      {"repair", "诊断组件未配置：自愈执行器未注入"},  {"history", "诊断组件未配置：暂无修复历史记录"},
      {"rollback", "诊断组件未配置：蓝绿部署器未注入"}, {"incidents", "诊断组件未配置：暂无故障事件记录"}};
  for (const auto& [action, message] : cases) {
    // Equality with the whole degraded object means that a missing component gives a successful
    // answer with no further keys.
    EXPECT_EQ(Ok(tool, {{"action", action}}), degradedResult(message)) << action;
  }
}

TEST_F(DiagnoseTool, HistoryAndIncidentLimits) {
  for (int i = 0; i < 60; ++i) {
    deps.healing_history.push_back(std::make_shared<evolution::HealingStep>(
        evolution::HealingStep{i + 1, "step" + std::to_string(i), true, ""}));
    auto rec = std::make_shared<evolution::ErrorRecord>();
    rec->id = "e" + std::to_string(i);
    rec->timestamp = Time::Date(2026, 1, 2, 3, 4, 5, 600, 8 * 3600);
    rec->count = i;
    deps.error_records.push_back(rec);
  }
  auto tool = makeDiagnoseTool(deps);
  // Zero, negative and text limits fall back to 20; 2.9 is cut to 2; 100 gives 60 because the list
  // holds no more.
  for (const auto& [limit, want] :
       std::vector<std::pair<SortedJson, int>>{{0, 20}, {-3, 20}, {"5", 20}, {2.9, 2}, {100, 60}}) {
    const Json h = Ok(tool, {{"action", "history"}, {"limit", limit}});
    EXPECT_EQ(h["returned"], want) << limit.dump();
    EXPECT_EQ(h["items"].size(), static_cast<size_t>(want));
    EXPECT_EQ(h["total"], 60);
  }
  // The text limit is ignored here as well, but the fallback for incidents is 50.
  const Json inc = Ok(tool, {{"action", "incidents"}, {"limit", "5"}});
  EXPECT_EQ(inc["returned"], 50);
  // Item 1 is the second record pushed, so the list keeps insertion order. The timestamp keeps its
  // +08:00 offset, and the 600 passed as the sub-second part does not appear.
  EXPECT_EQ(inc["items"][1].dump(),
            R"({"id":"e1","timestamp":"2026-01-02T03:04:05+08:00","error_type":"","message":"","source":"","count":1})");
  EXPECT_EQ(Ok(tool, {{"action", "history"}})["items"][0]["name"], "step0");
}

TEST_F(DiagnoseTool, RestorePointsFeedTheRollback) {
  deps.deployer = std::make_shared<evolution::BlueGreenDeployer>(nullptr, nullptr, nullptr,
                                                                 std::make_shared<instantClock>());
  auto tool = makeDiagnoseTool(deps);
  // No version is given, so the point is stored under "unknown"; the rollback below must then
  // report that same word as its target.
  const Json rp = Ok(tool, {{"action", "restore"}, {"description", "ignored"}});
  EXPECT_EQ(rp["version"], "unknown");
  EXPECT_EQ(rp["status"], "created");
  EXPECT_TRUE(HasPrefix(rp["restore_point_id"].get<std::string>(), "rp-"));

  // The restore point's version wins over a target; the switch survives a
  // call that has already ended.
  const Json back = Ok(tool,
                       {{"action", "rollback"},
                        {"restore_point_id", rp["restore_point_id"]},
                        {"target_version", "9.9"}},
                       cancelled());
  EXPECT_EQ(back["to_version"], "unknown");
  EXPECT_EQ(back["from_version"], "current");
  // The call's context had ended, and instantClock would report that at a step's sleep, so success
  // means the deployment ran on a context of its own.
  EXPECT_EQ(back["success"], true);
  EXPECT_EQ(back["steps"].size(), 7u);
  EXPECT_TRUE(back.contains("restored_at"));

  // An unknown restore point is an error even with a usable target_version beside it; there is no
  // fallback to the target.
  auto unknown = Call(tool, {{"action", "rollback"}, {"restore_point_id", "rp-1"}, {"target_version", "1.1"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "还原点 rp-1 不存在");
  auto neither = Call(tool, {{"action", "rollback"}, {"current_version", "1.0"}});
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().message(), "restore_point_id 或 target_version 必填其一");
  // Going from 1.0 to 2.0 is turned down during the deployment. The test pins just the prefix,
  // since the rest of the text comes from below the tool.
  auto major = Call(tool, {{"action", "rollback"}, {"target_version", "2.0"}, {"current_version", "1.0"}});
  ASSERT_FALSE(major);
  EXPECT_TRUE(HasPrefix(major.error().message(), "回滚部署失败: ")) << major.error().message();
}

TEST_F(DiagnoseTool, RepairRunsOnAContextOfItsOwn) {
  auto runner = std::make_shared<recordingRunner>();
  deps.heal_runner = runner;
  auto tool = makeDiagnoseTool(deps);
  // A number does not count as an error_type and gets the same answer as a missing one.
  auto missing = Call(tool, {{"action", "repair"}, {"error_type", 5}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "error_type required");

  // The count of -2 is raised to 1, and the cancelled caller must not stop the repair.
  const Json out = Ok(tool, {{"action", "repair"}, {"error_type", "nil_pointer"}, {"count", -2}}, cancelled());
  EXPECT_FALSE(runner->done_at_call);
  ASSERT_TRUE(runner->deadline);
  // The run limit is 300 seconds; asking for more than 250 leaves room for a slow test machine.
  EXPECT_GT(*runner->deadline - std::chrono::steady_clock::now(), std::chrono::seconds(250));
  ASSERT_TRUE(runner->last_plan.error_record);
  EXPECT_EQ(runner->last_plan.error_record->count, 1);
  EXPECT_EQ(runner->last_plan.error_record->error_type, "nil_pointer");
  // The task and its error record share one suffix, so either id leads to the other.
  EXPECT_EQ(TrimPrefix(runner->last_plan.task_id, "repair-"), TrimPrefix(runner->last_plan.error_record->id, "err-"));
  EXPECT_EQ(out["task_id"], runner->last_plan.task_id);
  EXPECT_EQ(out["steps"].dump(), R"([{"step":1,"name":"detect","success":true,"detail":"ok"}])");
}

TEST_F(DiagnoseTool, LiteWorkersAreRefusedWritesBeforeAnyCheck) {
  // With no components, repair and rollback would answer "degraded", which is a success. Getting
  // an error instead proves that the level is checked first. Reading the history stays open to
  // lite workers.
  auto tool = makeDiagnoseTool(DiagnoseToolDeps{});
  const Context lite = safety::WithWorkerLevel(Context(), "lite");
  for (const char* action : {"repair", "restore", "rollback"}) {
    auto out = Call(tool, {{"action", action}}, lite);
    ASSERT_FALSE(out) << action;
    EXPECT_TRUE(Contains(out.error().message(), "level=lite")) << out.error().message();
  }
  EXPECT_TRUE(Call(tool, {{"action", "history"}}, lite));
}

TEST_F(DiagnoseTool, RegistersWithoutToolsetAndFifteenProperties) {
  fc::mcp::ToolRegistry reg;
  RegisterDiagnoseTools(reg, deps);
  const auto tools = reg.ListTools();
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].name, "diagnose");
  EXPECT_EQ(tools[0].toolset, "");
  EXPECT_EQ(tools[0].input_schema["properties"].size(), 15u);
  EXPECT_EQ(tools[0].input_schema["required"], SortedJson({"action"}));
  EXPECT_EQ(tools[0].input_schema["properties"]["action"]["enum"].size(), 8u);
  DiagnoseToolDeps doctor_deps;
  // The injected reader reports 1024 MB free of 2048 MB, so the report does not depend on the test
  // machine's disk. Leaving out the pingers and the log provider keeps the other checks off the
  // network.
  doctor_deps.doctor_env.disk = [](const std::string&) -> Result<DiskUsage> { return DiskUsage{1u << 30, 1u << 31}; };
  auto tool = makeDiagnoseTool(doctor_deps);
  EXPECT_EQ(Ok(tool, {{"action", "doctor"}})["format"], "markdown");
}

}  // namespace
}  // namespace tovarin::agenttools
