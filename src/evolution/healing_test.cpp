/*
 * Exercises the repair planner, the self-healing runner and the worktree with no real model behind
 * them. A scripted client plays back queued answers and records each request, so the tests can
 * compare prompts, routes and call counts exactly. The runner is driven first without its
 * collaborators, to see where it stops, and then with a fake worktree manager and gate whose
 * settings decide which step fails. The worktree itself is the real class, used once purely in
 * memory and once on a temporary folder with links. Expected prompts and step details are literal
 * strings, so rewording a message in the implementation means changing it here too.
 */
#include "evolution/healing.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/record.hpp"
#include "common/text.hpp"
#include "evolution/testing.hpp"

namespace tovarin::evolution {
namespace {

using testing::ScriptedLLMClient;
using testing::Step;

// Only type and count vary, because the runner branches on those two. The fixed id, message, stack
// and source reappear word for word in the prompts expected further down, so changing one here
// breaks those comparisons.
ErrorRecordPtr Rec(std::string type, int64_t count) {
  return std::make_shared<ErrorRecord>(ErrorRecord{.id = "err-1", .error_type = std::move(type), .message = "nil map",
                                                   .stack = "a.go:3", .source = "a.go", .count = count});
}

// ---- planner -------------------------------------------------------------------------

TEST(MetaPlanner, ExtractsJSONFromFencesOrBraces) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The cases run from a tagged fence, through bare braces and a plain fence, to text with nothing
  // to cut out. A fence that is opened but not closed still yields its object, and a closing brace
  // ahead of the opening one yields an empty string.
  const std::vector<Case> cases = {
      {"好的，计划如下：\n```json\n{\"analysis\":\"a\"}\n```\n请审阅", "{\"analysis\":\"a\"}"},
      {"前言 {\"analysis\":\"b\"} 后记", "{\"analysis\":\"b\"}"},
      {"```\n{\"analysis\":\"c\"}\n```", "{\"analysis\":\"c\"}"},
      // A closing fence right after the JSON fence: the plain-fence rule sees
      // the same fence and cuts out the word json.
      {"```json```{\"analysis\":\"d\"}", "json"},
      {"```json\n{\"analysis\":\"e\"}", "{\"analysis\":\"e\"}"},
      {"没有任何结构", ""},
      {"} 反了 {", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MetaPlanner::extractJSON(c.text), c.want) << c.text;
}

TEST(MetaPlanner, ParsesAFencedPlanAndRefusesAnswersWithoutAnObject) {
  auto rec = Rec("KeyError", 3);
  // The keys mix upper and lower case and one of them is unknown: FILE still fills the file field,
  // and extra is ignored instead of failing the parse.
  auto plan = MetaPlanner::parseFixPlan(
      "分析如下\n```json\n{\"analysis\":\"map 未初始化\",\"proposed_changes\":[{\"FILE\":\"a.go\",\"Action\":\"modify\","
      "\"description\":\"init\"}],\"extra\":1}\n```\n完毕",
      rec);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->task_id, "err-1");
  // Compares pointers, not contents: the plan must share the caller's record rather than hold a
  // copy.
  EXPECT_EQ(plan->error_record.get(), rec.get());
  EXPECT_EQ(plan->analysis, "map 未初始化");
  ASSERT_EQ(plan->proposed_changes.size(), 1u);
  EXPECT_EQ(plan->proposed_changes[0].file, "a.go");
  EXPECT_EQ(plan->proposed_changes[0].action, "modify");
  EXPECT_FALSE(plan->needs_human_review);
  // The answer names no red-line files, so the list has to come from RedLineFiles().
  EXPECT_EQ(plan->red_line_files, RedLineFiles());

  auto bad = MetaPlanner::parseFixPlan("我无法给出计划", rec);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(HasPrefix(bad.error().message(), "解析 FixPlan 失败: ")) << bad.error().message();
  // Valid JSON does follow the fence, but extraction yields only the word json, and that does not
  // parse as a plan.
  EXPECT_FALSE(MetaPlanner::parseFixPlan("```json```{\"analysis\":\"x\"}", rec));
}

TEST(MetaPlanner, SystemPromptListsRedLinesAndInstinctLessons) {
  // The count and the numbered paths are spelled out, so a change to the red-line list has to be
  // made here as well.
  const std::string head =
      "你是 Tovarin 的修复计划生成器。\n"
      "必须以合法 JSON 返回修复计划，格式：\n"
      "{\"analysis\":\"根因分析\",\"proposed_changes\":[{\"file\":\"文件路径\",\"action\":\"modify|create|delete\","
      "\"description\":\"变更描述\"}]}\n"
      "\n【红线规则】以下 3 条红线文件禁止修改：\n"
      "  1. internal/domain/security/roles\n"
      "  2. internal/domain/auth/jwt\n"
      "  3. internal/domain/auth/password\n"
      "\n【历史经验（instinct 级别）】\n";
  // Without lessons the section keeps its heading and gets a placeholder line, rather than being
  // left out.
  EXPECT_EQ(MetaPlanner::buildSystemPrompt({}), head + "  （无）\n");
  std::vector<Lesson> lessons = {Lesson{.pattern_text = "timeout", .description = "加重试"},
                                 Lesson{.pattern_text = "nil map", .description = "先初始化"}};
  EXPECT_EQ(MetaPlanner::buildSystemPrompt(lessons), head + "  - timeout: 加重试\n  - nil map: 先初始化\n");
}

TEST(MetaPlanner, AsksWithRouteAndTemperatureAndFallsBackAfterThreeFailures) {
  auto llm = std::make_shared<ScriptedLLMClient>();
  auto lessons = NewMemoryLessonEngine();
  // Ten incidents with the same error are enough for the engine to hold an instinct lesson, which
  // the system prompt is checked for below.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(lessons->RecordIncident(Context(), Incident{.error = "timeout"}));
  // One queued step for each attempt: max_retries is 2, so there are 3 attempts. They fail in
  // different ways: a client error, prose without an object, and an empty fence.
  llm->Push(Step::Fail("connection refused"));
  llm->Push(Step::Answer("稍后再试"));
  llm->Push(Step::Answer("```json```"));
  MetaPlanner planner(llm, lessons);
  auto rec = Rec("KeyError", 3);
  auto plan = planner.Plan(Context(), rec);
  // Even with every attempt failed, Plan returns a value; the failure shows only in the review
  // flag and the fixed analysis text.
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->needs_human_review);
  EXPECT_EQ(plan->analysis, "LLM 不可用，需要人工审查");
  EXPECT_TRUE(plan->proposed_changes.empty());
  EXPECT_EQ(plan->task_id, "err-1");
  EXPECT_EQ(plan->red_line_files.size(), 3u);

  const auto calls = llm->Calls();
  ASSERT_EQ(calls.size(), 3u);
  const auto& req = calls[0].request;
  EXPECT_EQ(calls[0].route, "evolution");
  EXPECT_EQ(req.model, "");
  EXPECT_DOUBLE_EQ(req.temperature, 0.2);
  ASSERT_EQ(req.messages->size(), 2u);
  EXPECT_NE((*req.messages)[0].content.find("  - timeout: 自动从事故中学习: timeout\n"), std::string::npos);
  EXPECT_EQ((*req.messages)[1].content,
            "错误 ID: err-1\n错误类型: KeyError\n错误消息: nil map\n堆栈:\na.go:3\n来源: a.go\n出现次数: 3\n"
            "请生成修复计划（JSON 格式）。");

  // The first answer that parses wins.
  llm->Push(Step::Answer("no"));
  // The client's counter runs on from the first plan: 3 calls there plus 2 here make 5, so no
  // further attempt follows the answer that parsed.
  llm->Push(Step::Answer("{\"analysis\":\"ok\"}"));
  plan = planner.Plan(Context(), rec);
  EXPECT_EQ(plan->analysis, "ok");
  EXPECT_EQ(llm->CallCount(), 5u);
}

// ---- runner ----------------------------------------------------------------------------

std::vector<std::string> Names(const HealingResult& r) {
  // Keeps run order, so comparing the list also catches a missing, extra or swapped step.
  std::vector<std::string> out;
  for (const auto& s : r.steps) out.push_back(s.name);
  return out;
}

TEST(SelfHealingRunner, StopsEarlyForMissingRecordsInfrastructureSingleErrorsAndMissingDeps) {
  auto llm = std::make_shared<ScriptedLLMClient>();
  auto detector = NewErrorDetector();
  // As the personal edition builds it: no worktree manager, no gate.
  DefaultSelfHealingTaskRunner runner(detector, nullptr, nullptr, llm);

  auto none = runner.Run(Context(), nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(Names(*none), std::vector<std::string>{"detect"});
  EXPECT_FALSE(none->steps[0].success);
  EXPECT_EQ(none->steps[0].detail, "错误记录为 nil");
  // With no plan there is no task id to take over, so the runner makes one from heal- and a whole
  // number. The prefix is asserted first because substr(5) throws on a shorter string.
  ASSERT_TRUE(HasPrefix(none->task_id, "heal-")) << none->task_id;
  EXPECT_TRUE(ParseInt(none->task_id.substr(5))) << none->task_id;

  struct Case {
    std::string type;
    int64_t count;
    std::vector<std::string> names;
    std::string last_detail;
  };
  // The second and third rows pin the threshold: a count of 2 is only recorded, while 3 counts as
  // recurring and moves on to the dependency check. The first row stops on its category although
  // its count of 5 is above that.
  const std::vector<Case> cases = {
      {"TimeoutError", 5, {"detect", "classify", "alert_only"}, "基础设施类错误，仅告警"},
      {"KeyError", 2, {"detect", "classify", "recurring_check"}, "非重复错误，仅记录"},
      {"KeyError", 3, {"detect", "classify", "recurring_check", "deps_check"}, "自愈依赖未配置"},
  };
  for (const auto& c : cases) {
    FixPlan plan{.task_id = "t-1", .error_record = Rec(c.type, c.count)};
    auto r = runner.Run(Context(), &plan);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->task_id, "t-1");
    EXPECT_EQ(Names(*r), c.names) << c.type;
    EXPECT_EQ(r->steps.back().detail, c.last_detail);
    EXPECT_FALSE(r->success);
  }
  EXPECT_EQ(runner.Run(Context(), nullptr)->steps[0].step, 1);
  // Covers all the runs above: each of them must end before the model is asked.
  EXPECT_EQ(llm->CallCount(), 0u);

  // Without a detector the runner classifies and counts by itself.
  DefaultSelfHealingTaskRunner bare(nullptr, nullptr, nullptr, nullptr);
  FixPlan infra{.error_record = Rec("HTTPError429", 9)};
  EXPECT_EQ(bare.Run(Context(), &infra)->steps[1].detail, "infrastructure");
}

// Worktree ports for tests: each step answers as told and every call is kept.
struct fakeWorktrees final : WorktreeManager {
  // An empty optional means the call succeeds; a test sets one to make just that step fail.
  std::optional<Error> create_err, apply_err, merge_err, tests_err;
  std::shared_ptr<TestResult> tests = std::make_shared<TestResult>(TestResult{.passed = true});
  std::vector<std::string> calls;
  // Shares ownership with the runner, so a test can still read the files after the run has ended.
  WorktreePtr created;

  Status ApplyChanges(const Context&, const WorktreePtr& wt, const std::map<std::string, std::string>& files) override {
    // Logged before the error check, so a call that fails is in the list too.
    calls.push_back("apply");
    if (apply_err) return Fail(*apply_err);
    for (const auto& [path, body] : files) TOVARIN_TRY(wt->WriteFile(path, body));
    return Ok();
  }
  Result<WorktreePtr> CreateWorktree(const Context&, const std::string& task_id) override {
    calls.push_back("create:" + task_id);
    if (create_err) return Fail(*create_err);
    // The empty path keeps this worktree in memory, so nothing is written to disk.
    created = std::make_shared<Worktree>("wt-1", task_id, "", Time::FromUnix(1));
    return created;
  }
  Status DestroyWorktree(const Context&, const WorktreePtr&) override {
    calls.push_back("destroy");
    // Fails on purpose. The merged case must still report success, which shows that the runner
    // does not let a failed clean-up change the result.
    return Fail("destroy ignored");
  }
  Status MergeToSource(const Context&, const WorktreePtr&) override {
    calls.push_back("merge");
    if (merge_err) return Fail(*merge_err);
    return Ok();
  }
  Result<std::shared_ptr<TestResult>> RunTests(const Context&, const WorktreePtr&) override {
    calls.push_back("tests");
    if (tests_err) return Fail(*tests_err);
    return tests;
  }
};

struct fakeGate final : QualityGate {
  std::shared_ptr<GateResult> result = std::make_shared<GateResult>(GateResult{.passed = true});
  Result<std::shared_ptr<GateResult>> Check(const Context&, const WorktreePtr&) override { return result; }
};

TEST(SelfHealingRunner, WithPortsPatchesTestsGatesAndMergesAndAlwaysDestroysTheWorktree) {
  struct Case {
    std::string name;
    // Called after the passing defaults are in place, so each case changes only the part it is
    // about.
    std::function<void(fakeWorktrees&, fakeGate&, ScriptedLLMClient&)> setup;
    std::string last_step;
    bool last_ok;
    std::string last_detail;
  };
  const std::vector<Case> cases = {
      {"merged", [](auto&, auto&, auto&) {}, "merge", true, "已合并"},
      {"model fails", [](auto&, auto&, auto& llm) { llm.Push(Step::Fail("EOF")); }, "generate_patch", false,
       "LLM 调用失败: EOF"},
      {"apply fails", [](auto& w, auto&, auto&) { w.apply_err = Error::New("disk full"); }, "generate_patch", false,
       "应用变更失败: disk full"},
      {"tests fail with output",
       [](auto& w, auto&, auto&) { w.tests = std::make_shared<TestResult>(TestResult{.output = "FAIL a_test"}); },
       "run_tests", false, "FAIL a_test"},
      {"tests fail quietly", [](auto& w, auto&, auto&) { w.tests = std::make_shared<TestResult>(); }, "run_tests",
       false, "测试失败"},
      {"tests error", [](auto& w, auto&, auto&) { w.tests_err = Error::New("runner crashed"); }, "run_tests", false,
       "runner crashed"},
      {"gate fails",
       [](auto&, auto& g, auto&) {
         // Five checks with vet and cover failing: the detail must count the 2 failures, not the 5
         // checks.
         g.result = std::make_shared<GateResult>(GateResult{
             .passed = false,
             .checks = {{"lint", true, ""}, {"vet", false, ""}, {"race", true, ""}, {"cover", false, ""},
                        {"fmt", true, ""}}});
       },
       "quality_gate", false, "门禁未通过: 2 项失败"},
      {"gate silent", [](auto&, auto& g, auto&) { g.result = nullptr; }, "quality_gate", false, "门禁未通过"},
      {"merge fails", [](auto& w, auto&, auto&) { w.merge_err = Error::New("conflict"); }, "merge", false,
       "conflict"},
  };
  for (const auto& c : cases) {
    auto worktrees = std::make_shared<fakeWorktrees>();
    auto gate = std::make_shared<fakeGate>();
    auto llm = std::make_shared<ScriptedLLMClient>();
    // Answers whenever nothing is queued; the failure pushed by the model case is used ahead of
    // it.
    llm->SetDefault(Step::Answer("--- a.go\n+++ a.go\n"));
    c.setup(*worktrees, *gate, *llm);
    DefaultSelfHealingTaskRunner runner(NewErrorDetector(), worktrees, gate, llm);
    FixPlan plan{.task_id = "t-9", .error_record = Rec("KeyError", 3)};
    auto r = runner.Run(Context(), &plan);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->steps.back().name, c.last_step) << c.name;
    EXPECT_EQ(r->steps.back().success, c.last_ok) << c.name;
    EXPECT_EQ(r->steps.back().detail, c.last_detail) << c.name;
    EXPECT_EQ(r->success, c.last_ok) << c.name;
    EXPECT_EQ(worktrees->calls.front(), "create:t-9") << c.name;
    // Holds for each case, whichever step failed: once the worktree was created, destroying it is
    // the last call.
    EXPECT_EQ(worktrees->calls.back(), "destroy") << c.name;
    // Index 3 directly follows detect, classify and recurring_check, since a dependency check that
    // passes adds no step of its own.
    EXPECT_EQ(r->steps[3].name, "create_worktree");
  }

  // The merged run in detail: patch applied as fix.patch, the model asked as the healer.
  auto worktrees = std::make_shared<fakeWorktrees>();
  auto llm = std::make_shared<ScriptedLLMClient>();
  llm->SetDefault(Step::Answer("--- a.go\n+++ a.go\n"));
  DefaultSelfHealingTaskRunner runner(NewErrorDetector(), worktrees, std::make_shared<fakeGate>(), llm);
  FixPlan plan{.task_id = "t-9", .error_record = Rec("KeyError", 3)};
  auto r = runner.Run(Context(), &plan);
  EXPECT_EQ(Names(*r), (std::vector<std::string>{"detect", "classify", "recurring_check", "create_worktree",
                                                 "generate_patch", "run_tests", "quality_gate", "merge"}));
  EXPECT_TRUE(r->merged);
  EXPECT_TRUE(r->test_passed);
  EXPECT_EQ(r->patch, "--- a.go\n+++ a.go\n");
  EXPECT_EQ(worktrees->created->ReadFile("fix.patch").value(), "--- a.go\n+++ a.go\n");
  EXPECT_EQ(worktrees->created->ChangedFiles(), std::vector<std::string>{"fix.patch"});
  const auto call = llm->Calls().at(0);
  EXPECT_EQ(call.route, "evolution");
  EXPECT_EQ((*call.request.messages)[0].content, "你是 Tovarin 的自愈修复器，根据错误生成最小修复代码。");
  EXPECT_EQ((*call.request.messages)[1].content, "错误类型: KeyError\n消息: nil map\n堆栈:\na.go:3\n请生成修复代码。");
  // Serialised with the field names as keys.
  Json j = ToJson(*r);
  EXPECT_TRUE(j.contains("TaskID") && j.contains("Steps") && j["Steps"][0].contains("Detail"));

  // A failed creation leaves nothing to destroy.
  worktrees->create_err = Error::New("no space");
  // Drops the log of the merged run, so the comparison below sees only the calls of this one.
  worktrees->calls.clear();
  r = runner.Run(Context(), &plan);
  EXPECT_EQ(r->steps.back().detail, "no space");
  EXPECT_EQ(worktrees->calls, std::vector<std::string>{"create:t-9"});
}

// ---- worktree --------------------------------------------------------------------------

TEST(Worktree, InMemoryFilesAndRefusedPaths) {
  Worktree wt("w", "t", "", Time());
  auto missing = wt.ReadFile("src/a.go");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "文件不存在: src/a.go");
  // The path is cleaned before it is stored: src/./a.go is kept as src/a.go, and both the read and
  // the list of changed files use that form.
  ASSERT_TRUE(wt.WriteFile("src/./a.go", "x"));
  EXPECT_EQ(wt.ReadFile("src/a.go").value(), "x");
  // In src/../../x the first .. only cancels src, and the second one climbs out. The empty path is
  // refused as well.
  for (const std::string bad : {"/etc/passwd", "../../data/jwt_secret", "src/../../x", "..", ""}) {
    EXPECT_FALSE(wt.WriteFile(bad, "y")) << bad;
    EXPECT_FALSE(wt.ReadFile(bad)) << bad;
  }
  // Refused writes must leave no entry behind, not just return an error.
  EXPECT_EQ(wt.ChangedFiles(), std::vector<std::string>{"src/a.go"});
}

TEST(Worktree, OnDiskReadsAndWritesStayInsideTheRootThroughLinksToo) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time out of each other's folders.
  const fs::path base = fs::temp_directory_path() / ("tovarin-worktree-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "root");
  fs::create_directories(base / "outside");
  std::ofstream(base / "outside" / "jwt_secret") << "secret";
  std::ofstream(base / "root" / "kept.txt") << "on disk";
  fs::create_directory_symlink(base / "outside", base / "root" / "escape");
  fs::create_symlink(base / "outside" / "jwt_secret", base / "root" / "secret_link");
  // The target does not exist, so a write that followed this link would create a file outside the
  // root; the check for new_file below looks for exactly that.
  fs::create_symlink(base / "outside" / "new_file", base / "root" / "dangling");
  // Points at a folder that appears only with the write to sub/deep/a.go, so the read through
  // inner has to come after that write.
  fs::create_directory_symlink(base / "root" / "sub", base / "root" / "inner");

  Worktree wt("w", "t", (base / "root").string(), Time());
  // This file was never written through the worktree, so the read has to fall back to disk.
  EXPECT_EQ(wt.ReadFile("kept.txt").value(), "on disk");
  ASSERT_TRUE(wt.WriteFile("sub/deep/a.go", "package a"));
  // Opened directly instead of through ReadFile, which could answer from memory and hide a write
  // that never reached the disk.
  std::ifstream in(base / "root" / "sub" / "deep" / "a.go");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "package a");
  EXPECT_EQ(wt.ReadFile("inner/deep/a.go").value(), "package a");  // a link that stays inside

  for (const std::string& bad : std::vector<std::string>{"escape/jwt_secret", "secret_link", "dangling",
                                                       "../outside/jwt_secret",
                                                       (base / "outside" / "jwt_secret").string()}) {
    EXPECT_FALSE(wt.ReadFile(bad)) << bad;
    EXPECT_FALSE(wt.WriteFile(bad, "overwritten")) << bad;
  }
  // A refusal alone is not enough: the file outside must also still have its first content.
  std::ifstream secret(base / "outside" / "jwt_secret");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(secret), {}), "secret");
  EXPECT_FALSE(fs::exists(base / "outside" / "new_file"));
  EXPECT_EQ(wt.ChangedFiles(), std::vector<std::string>{"sub/deep/a.go"});
  fs::remove_all(base);
}

}  // namespace
}  // namespace tovarin::evolution
