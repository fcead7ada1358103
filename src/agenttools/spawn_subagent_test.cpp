/*
 * Drives the spawn_subagent handler with a scripted executor, while templates, events and activity
 * rows go through the fixture's database. Tests set the executor's result or script, use Call, and
 * then inspect what the executor was given, which frames reached the page and which rows were
 * stored. They cover the choice of sub-agent and model, refusals, the order of frames, the cut of
 * long output, the check of creation claims and failed runs.
 */
#include <gtest/gtest.h>

#include "agenttools/fc_tools.hpp"
#include "agenttools/fc_tools_fixture_test.hpp"
#include "common/text.hpp"
#include "llm/agent/model_resolve.hpp"
#include "llm/agent/peak_window.hpp"
#include "storage/agent_task_repository.hpp"
#include "storage/expert_template_repository.hpp"
#include "storage/goal_repository.hpp"

namespace tovarin::agenttools {
namespace {

class SpawnSubagent : public testing::ToolsFixture {
 protected:
  void SetUp() override {
    ToolsFixture::SetUp();
    templates_ = storage::NewExpertAgentTemplateRepository(db_);
    // The three templates cover both usable states, IDLE and ACTIVE, and one state that is
    // refused.
    AddTemplate("sys_dev_expert", "IDLE", "你是开发专家", {"file", "bash_exec"});
    AddTemplate("writer", "ACTIVE", "你是写手", {"file"});
    AddTemplate("sleeper", "PAUSED", "", {});
    // The default outcome of a run; tests overwrite it before the call when they need another.
    exec_->result = {.status = "completed", .output = "完成", .retries = 0, .session_id = "sess-1"};
    deps_.subagent_executor = exec_;
    deps_.expert_agent_store = templates_;
    deps_.delegation = std::make_shared<testing::TableDelegation>();
  }

  // ASSERT works here because the function returns void, but it leaves this helper alone; the
  // calling test goes on.
  void AddTemplate(const std::string& name, const std::string& state, const std::string& prompt,
                   std::vector<std::string> tools) {
    storage::agent::ExpertAgentTemplate t{.name = name, .system_prompt = prompt, .tools = std::move(tools),
                                          .state = state};
    ASSERT_TRUE(templates_->Create(Context(), &t));
  }

  // A new handler for each call picks up changes to deps_. The handler holds the executor weakly,
  // so the fixture's own pointers are what keep it alive during the call.
  Result<Json> Call(const SortedJson& args, const Context& ctx) { return makeSpawnSubagentHandler(deps_)(ctx, args); }
  Result<Json> Call(const SortedJson& args) { return Call(args, TurnCtx()); }

  std::shared_ptr<storage::ExpertAgentTemplateRepository> templates_;
  std::shared_ptr<testing::ScriptedExecutor> exec_ = std::make_shared<testing::ScriptedExecutor>();
};

TEST_F(SpawnSubagent, ChoosesTheSubagentByTheFirstMatchingRule) {
  struct Case {
    SortedJson args;
    std::string role, prompt;
    std::vector<std::string> tools;
    std::string model;
  };
  // Cases carry losing arguments next to the winning one: the first has expert_type, name and
  // system_prompt, and the expert must win. The name "nobody" has no template and runs as a bare
  // role with no prompt or tools.
  const std::vector<Case> cases = {
      {{{"task", "t"}, {"expert_type", "dev"}, {"name", "writer"}, {"system_prompt", "p"}},
       "sys_dev_expert", "你是开发专家", {"file", "bash_exec"}, "tovarin-pro"},
      {{{"task", "t"}, {"name", "writer"}, {"system_prompt", "p"}}, "writer", "你是写手", {"file"}, ""},
      {{{"task", "t"}, {"name", "nobody"}}, "nobody", "", {}, ""},
      {{{"task", "t"}, {"system_prompt", "一次性"}, {"agent_role", "writer"}}, "custom", "一次性", {}, ""},
      {{{"task", "t"}, {"agent_role", "writer"}}, "writer", "你是写手", {"file"}, ""},
  };
  for (const Case& c : cases) {
    auto out = Call(c.args);
    ASSERT_TRUE(out) << c.args.dump() << out.error().message();
    const agent::RunParallelTask& task = exec_->last.tasks.at(0);
    EXPECT_EQ(task.role, c.role) << c.args.dump();
    EXPECT_EQ(task.system_prompt, c.prompt) << c.args.dump();
    EXPECT_EQ(task.tools, c.tools) << c.args.dump();
    // Named and custom sub-agents leave the model empty, as this turn has no user model.
    EXPECT_EQ(task.model, c.model) << c.args.dump();
  }
  EXPECT_EQ(exec_->last.max_concurrent, 1);
  EXPECT_EQ(exec_->last.max_retries, 1);
  EXPECT_EQ(exec_->last.total_timeout, std::chrono::minutes(10));
}

TEST_F(SpawnSubagent, RefusalsSendNothing) {
  // "devops" is an unknown type, whereas "ops" is known but has no stored template, so the two
  // fail with different messages. A task of 5 is not a string and counts as missing.
  const std::vector<std::pair<SortedJson, std::string>> cases = {
      {{{"task", "t"}, {"expert_type", "devops"}},
       "unknown expert_type \"devops\", valid values: [dev ops doc supervisor_readonly memory_skill integration media "
       "orchestration]"},
      {{{"task", "t"}, {"expert_type", "ops"}},
       "内置专家 sys_ops_expert（expert_type=ops）未在 agent_templates 表中找到，请先调用 SeedBuiltinExperts"},
      {{{"task", "t"}, {"name", "sleeper"}}, "专家 sleeper 不可用（状态=PAUSED），请先在前端启用"},
      {{{"task", "t"}}, "spawn_subagent 至少需要一种派生参数：expert_type / name / system_prompt（或向后兼容的 agent_role）"},
      {{{"task", 5}, {"name", "writer"}}, "missing 'task' parameter"},
  };
  for (const auto& [args, want] : cases) {
    auto out = Call(args);
    ASSERT_FALSE(out) << args.dump();
    EXPECT_EQ(out.error().message(), want);
  }
  // Checked after the whole loop: a single frame, event, activity row or run from one of the
  // refused calls would show here.
  EXPECT_TRUE(sink_.Frames().empty());
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(Activities().empty());
  EXPECT_EQ(exec_->calls, 0);

  // The call also lacks a way to choose a sub-agent, so this message shows that the executor is
  // checked first.
  deps_.subagent_executor = nullptr;
  EXPECT_EQ(Call({{"task", "t"}}).error().message(), "subagent executor not available");
}

TEST_F(SpawnSubagent, StreamsTheRunAsOneStep) {
  // Two of the four scripted events are tool events, which must not turn up among the frames.
  exec_->script = {{.kind = "dag_node_chunk", .text = "第一段"},
                   {.tool = true, .kind = "tool_start", .text = "file", .args = R"({"path":"a"})"},
                   {.tool = true, .kind = "tool_end", .text = "file", .args = R"({"path":"a"})", .result = "ok"},
                   {.kind = "dag_node_reasoning", .text = "想"}};
  auto out = Call({{"task", "整理资料"}, {"name", "writer"}, {"context", "背景"}});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (Json{{"error", ""}, {"output", "完成"}, {"retries", 0}, {"session_id", "sess-1"},
                        {"status", "completed"}}));
  EXPECT_EQ(exec_->last.tasks.at(0).description, "整理资料\n背景");

  auto frames = sink_.Frames();
  // Six frames: the running step, the start text, the two scripted chunks, the finished step and
  // the closing text.
  ASSERT_EQ(frames.size(), 6u);
  // The id is random, so it is read from the first frame and compared with the later ones.
  const std::string step_id = frames[0]["step"]["id"];
  EXPECT_EQ(step_id.size(), 8u);
  EXPECT_EQ(frames[0], (SortedJson{{"type", "dag_step"}, {"status", "running"}, {"task_id", "sa_" + step_id},
                                   {"step", {{"id", step_id}, {"title", "整理资料"}, {"status", "running"}}}}));
  EXPECT_EQ(frames[1]["content"], "开始执行：整理资料");
  EXPECT_EQ(frames[2]["content"], "第一段");
  EXPECT_EQ(frames[3]["sub_type"], "dag_node_reasoning");
  EXPECT_EQ(frames[4], (SortedJson{{"type", "dag_step"},
                                   {"status", "running"},
                                   {"session_id", "sess-1"},
                                   {"step", {{"id", step_id}, {"title", "整理资料"}, {"status", "completed"},
                                             {"result", "完成"}}}}));
  EXPECT_EQ(frames[5]["content"], "执行完成。\n\n完成");

  // Tool events are stored, not streamed.
  int tool_rows = 0;
  for (const auto& row : Events()) tool_rows += row.tool_name == "file";
  // One row for the tool's start and one for its end.
  EXPECT_EQ(tool_rows, 2);
  auto acts = Activities();
  ASSERT_EQ(acts.size(), 1u);
  // The activity row uses the step's id as its call id, which links it to the frames.
  EXPECT_EQ(acts[0].tool_call_id, step_id);
  EXPECT_EQ(acts[0].label, "专家·writer");
  EXPECT_EQ(acts[0].status, "success");
  EXPECT_EQ(acts[0].session_id, "sess-1");
}

TEST_F(SpawnSubagent, LongOutputIsCutInTheFrameOnly) {
  // One single-byte letter followed by three-byte characters puts the boundaries at 1, 4, 7 and so
  // on. 1999 is a boundary (1 + 3 × 666) and 2000 is not, so a plain cut at 2000 bytes would split
  // a character.
  std::string output = "a";
  while (output.size() < 5000) output += "文";
  exec_->result.output = output;
  auto out = Call({{"task", "t"}, {"name", "writer"}});
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["output"], output);
  const std::string closing = sink_.Frames().back()["content"];
  ASSERT_TRUE(closing.ends_with("...(已截断)"));
  // Takes the marker off, so that the rest can be compared with the expected cut.
  const std::string shown = closing.substr(0, closing.size() - std::string("...(已截断)").size());
  EXPECT_EQ(shown, "执行完成。\n\n" + CutBytes(output, 2000));
  EXPECT_TRUE(ValidUTF8(closing));
}

TEST_F(SpawnSubagent, UnbackedCreationClaimIsDowngraded) {
  // The verifier's counts include goals, so their table is created first.
  auto goals = storage::NewGoalRepository(db_, logging::Logger());
  ASSERT_TRUE(goals->AutoMigrate(Context()));
  deps_.side_effect_verifier = storage::NewAgentTaskRepository(db_, logging::Logger());
  // The output claims three cards while no table has been written to, which is what the check
  // looks for.
  exec_->result.output = "已创建看板卡片 3 张";
  auto out = Call({{"task", "t"}, {"name", "writer"}});
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["status"], "partial");
  EXPECT_EQ((*out)["output"], "⚠️ 未发现对应写入记录\n已创建看板卡片 3 张");
  // The sidebar has no "partial" here: the downgraded run is stored as an error.
  EXPECT_EQ(Activities().at(0).status, "error");
  EXPECT_EQ(capture_->Find({"D1: spawn_subagent 声称已创建但业务表零写入，降级 partial", "\"kanban\":0"}).size(), 1u);

  // A card written during the run backs the claim.
  exec_->script = {{.kind = "dag_node_chunk", .text = "x"}};
  // The row is inserted before the call, yet it must count as written after the run's start. Its
  // time is therefore set one second ahead, later than the start the handler takes a moment
  // afterwards.
  ASSERT_TRUE(db_->Exec(Context(), "INSERT INTO kanban_tasks (id, title, created_at) VALUES ('k1', 't', ?)",
                        {Time::Now().Add(std::chrono::seconds(1))}));
  EXPECT_EQ((*Call({{"task", "t"}, {"name", "writer"}}))["status"], "completed");
}

TEST_F(SpawnSubagent, FailedRunsAreResultsNotErrors) {
  // The task ran but reported an error and a blank status, which the handler turns into "failed".
  exec_->result = {.status = "", .output = "半成品", .error = "模型超时", .retries = 1};
  auto out = Call({{"task", "t"}, {"name", "writer"}});
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["status"], "failed");
  EXPECT_EQ((*out)["retries"], 1);
  EXPECT_EQ(sink_.Frames().back()["content"], "执行失败：模型超时");
  EXPECT_EQ(Activities().at(0).status, "error");

  // Now the executor itself fails, so there is no task result to read. The answer is still a
  // value, with the fixed keys and no "retries".
  exec_->fail = Error::New("boom");
  auto failed = Call({{"task", "t2"}, {"name", "writer"}});
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, (Json{{"error", "boom"}, {"output", ""}, {"session_id", ""}, {"status", "failed"}}));
  // The first call left an "error" row and the second a "failed" one, so exactly one row matches.
  int failed_rows = 0;
  for (const auto& a : Activities()) failed_rows += a.status == "failed";
  EXPECT_EQ(failed_rows, 1);
}

TEST_F(SpawnSubagent, UserModelThenPeakTierForBuiltinExperts) {
  // Puts the model and tier on the request context that the turn wraps, since the handler reads
  // both from there. An empty string leaves the value unset.
  auto with = [&](const std::string& user_model, const std::string& tier) {
    Context http = Context::Background();
    if (!user_model.empty()) http = llm::agent::WithUserModel(http, user_model);
    if (!tier.empty()) http = llm::agent::ContextWithPeakTier(http, tier);
    return TurnCtx(http);
  };
  struct Case {
    std::string user_model, tier;
    SortedJson args;
    std::string want;
  };
  const SortedJson dev{{"task", "t"}, {"expert_type", "dev"}};
  const SortedJson named{{"task", "t"}, {"name", "writer"}};
  // The user's model wins with or without a tier. The "offpeak" tier leaves the expert's model as
  // it is, and "peak" adds nothing to a named sub-agent, which has no model of its own.
  for (const Case& c : std::vector<Case>{{"my-model", "peak", dev, "my-model"},
                                         {"my-model", "", named, "my-model"},
                                         {"", "peak", dev, "tovarin-pro-peak"},
                                         {"", "offpeak", dev, "tovarin-pro"},
                                         {"", "peak", named, ""}}) {
    ASSERT_TRUE(Call(c.args, with(c.user_model, c.tier)));
    EXPECT_EQ(exec_->last_model, c.want) << c.user_model << "/" << c.tier << " " << c.args.dump();
  }
}

}  // namespace
}  // namespace tovarin::agenttools
