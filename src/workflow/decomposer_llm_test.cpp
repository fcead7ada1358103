/*
 * Checks the path from a model's answer to DAG nodes: a scripted router plays back prepared
 * answers, a decomposer built on it turns them into a DecompositionResult, and the tests compare
 * the plan or the error text. Failures are expected as a result whose success flag is false, so
 * the tests read result fields even after a failed call. The router also records its requests,
 * which lets the tests check prompt, route and sampling settings. Revision of an existing plan,
 * model choice, JSON extraction and the conversion of a plan to nodes are tested on their own.
 * ModelChoice needs its fixture because the model lookup and peak settings are process-wide.
 */
#include "workflow/decomposer_llm.hpp"

#include <gtest/gtest.h>

#include <set>

#include "fc/scripted_router.hpp"
#include "llm/agent/model_resolve.hpp"
#include "llm/agent/peak_window.hpp"

namespace tovarin::workflow {
namespace {

using fc::testing::ErrorPiece;
using fc::testing::Piece;
using fc::testing::ScriptedRouter;
using fc::testing::StreamScript;

llm::ChatResponse Answer(std::string content) {
  llm::ChatResponse r;
  r.content = std::move(content);
  return r;
}

std::vector<std::string> Deps(const SubTask& t) { return t.dependencies; }

// One whole-answer decomposition over a router that answers `answer`.
struct Decomposed {
  std::shared_ptr<ScriptedRouter> router = std::make_shared<ScriptedRouter>();
  DecompositionResult result;
  explicit Decomposed(Result<llm::ChatResponse> answer) {
    // The answer has to be queued before Decompose runs, since the call consumes it at once.
    router->AddChat(std::move(answer));
    DecompositionBrief brief{.objective = "写一份市场报告"};
    auto d = NewLLMTaskDecomposer(router, nullptr);
    auto r = d->Decompose(Context::Background(), &brief, nullptr);
    // Holds for failing answers too: a failed model call must arrive as a value with success
    // false, not as an error Result.
    EXPECT_TRUE(r.has_value());
    result = *r;
  }
};

TEST(LLMTaskDecomposer, AnswersTable) {
  // The braces inside the strings do not balance. A scan that counted them along with the real
  // ones would finish at depth 1 instead of 0 and never find the end of the object. The escaped
  // quotes around q} also check that \" does not end a string.
  const std::string fenced =
      "我先分析一下。任务分两步。\n```json\n{\"executive_summary\":\"s {x}\",\"tasks\":["
      "{\"title\":\"搜 {资料\",\"input_spec\":\"\\\"q}\\\"\",\"output_spec\":\"o\",\"dependencies\":[]},"
      "{\"title\":\"写\",\"dependencies\":[\"搜 {资料\"],\"complexity\":\"complex\"}]}\n```";
  std::string eight = R"({"tasks":[)";
  for (int i = 1; i <= 8; ++i) eight += fmt::format(R"({}{{"title":"t{}"}})", i > 1 ? "," : "", i);
  eight += "]}";
  // Well-formed JSON of the wrong shape, since tasks is a string. Its 11 opening bytes, 300 x and
  // 2 closing bytes make 313, long enough to be cut in the error text.
  const std::string long_bad = "{\"tasks\": \"" + std::string(300, 'x') + "\"}";

  struct Case {
    std::string name;
    Result<llm::ChatResponse> answer;
    std::string error;  // "" for success
    // Left null in the failing cases, where the loop does not call it.
    std::function<void(const DecompositionPlan&)> check;
  };
  std::vector<Case> cases;
  cases.push_back({"fenced answer after analysis, braces inside strings", Answer(fenced), "",
                   [](const DecompositionPlan& p) {
                     ASSERT_EQ(p.tasks.size(), 2U);
                     EXPECT_EQ(p.executive_summary, "s {x}");
                     EXPECT_EQ(p.tasks[0].input_spec, "\"q}\"");
                     // The dependency was written as the first task's title and must come out as
                     // its id.
                     EXPECT_EQ(Deps(p.tasks[1]), std::vector<std::string>{"task-001"});
                     EXPECT_EQ(p.tasks[1].complexity, "complex");
                     EXPECT_TRUE(p.plan_id.starts_with("plan-"));
                     // "plan-" is 5 characters, which leaves 8 for the generated part.
                     EXPECT_EQ(p.plan_id.size(), 13U);
                   }});
  // Numbers count tasks from 1, and surrounding blanks are ignored, so " 2 " becomes task-002.
  // Titles may point forward, as "D" does. A task's own number is not resolved: "1" in A and "3"
  // in C stay as written, and so does the unknown "x9".
  cases.push_back({"dependencies by number and by title",
                   Answer(R"({"tasks":[{"title":"A","dependencies":["1"]},{"title":"B"},)"
                          R"({"title":"C","dependencies":["1"," 2 ","3","D","x9"]},{"title":"D"}]})"),
                   "",
                   [](const DecompositionPlan& p) {
                     ASSERT_EQ(p.tasks.size(), 4U);
                     EXPECT_EQ(Deps(p.tasks[0]), std::vector<std::string>{"1"});
                     EXPECT_EQ(Deps(p.tasks[2]),
                               (std::vector<std::string>{"task-001", "task-002", "3", "task-004", "x9"}));
                     EXPECT_EQ(p.tasks[3].task_id, "task-004");
                   }});
  // Both S tasks stay in the plan; only the lookup by title is overwritten, so W depends on
  // task-002 and not on task-001.
  cases.push_back({"repeated title: the later task wins",
                   Answer(R"({"tasks":[{"title":"S"},{"title":"S"},{"title":"W","dependencies":["S"]}]})"), "",
                   [](const DecompositionPlan& p) {
                     EXPECT_EQ(Deps(p.tasks[2]), std::vector<std::string>{"task-002"});
                   }});
  cases.push_back({"one task", Answer(R"({"tasks":[{"title":"only"}]})"), "",
                   [](const DecompositionPlan& p) { EXPECT_EQ(p.tasks.size(), 1U); }});
  cases.push_back({"eight tasks", Answer(eight), "",
                   [](const DecompositionPlan& p) { EXPECT_EQ(p.tasks.size(), 8U); }});
  cases.push_back({"keys in any letter case", Answer(R"({"TASKS":[{"Title":"x","Input_Spec":"in"}]})"), "",
                   [](const DecompositionPlan& p) {
                     ASSERT_EQ(p.tasks.size(), 1U);
                     EXPECT_EQ(p.tasks[0].title, "x");
                     EXPECT_EQ(p.tasks[0].input_spec, "in");
                   }});
  cases.push_back({"call fails", Fail(std::string("boom")), "LLM 调用失败: boom", nullptr});
  cases.push_back({"blank answer", Answer(" \n "), "LLM 返回空内容", nullptr});
  cases.push_back({"no tasks", Answer(R"({"executive_summary":"s","tasks":[]})"), "LLM 未拆出任何任务", nullptr});
  // The first task is valid, yet no partial plan is kept once the second has a string where a list
  // is needed.
  cases.push_back({"wrong type fails the whole answer",
                   Answer(R"({"tasks":[{"title":"a"},{"title":"b","dependencies":"a"}]})"),
                   "LLM 输出 JSON 解析失败: ", nullptr});
  cases.push_back({"long undecodable answer quoted to 200 bytes", Answer(long_bad),
                   "LLM 输出 JSON 解析失败: ", nullptr});

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new router for each case, so no answer is left over for the next one.
    Decomposed run(c.answer);
    if (c.error.empty()) {
      ASSERT_TRUE(run.result.success) << run.result.error;
      ASSERT_TRUE(run.result.plan.has_value());
      c.check(*run.result.plan);
      continue;
    }
    EXPECT_FALSE(run.result.success);
    EXPECT_FALSE(run.result.plan.has_value());
    // Only the start is compared, because the parse errors go on with details of the failure.
    EXPECT_TRUE(run.result.error.starts_with(c.error)) << run.result.error;
  }
  // The quote: exactly the first 200 bytes of the extracted text and "...".
  Decomposed run(Answer("analysis " + long_bad + " trailing"));
  // The 200 bytes are the 11 opening ones and 189 x. Neither "analysis " nor " trailing" may show
  // up, so the object is extracted before it is quoted.
  EXPECT_TRUE(run.result.error.ends_with(" (content: " + long_bad.substr(0, 200) + "...)")) << run.result.error;
}

TEST(LLMTaskDecomposer, RequestAndRefusals) {
  auto router = std::make_shared<ScriptedRouter>();
  router->AddChat(Answer(R"({"tasks":[{"title":"a"}]})"));
  auto d = NewLLMTaskDecomposer(router, nullptr);
  DecompositionBrief brief{.objective = "目标X", .constraints = {"c1", "c2"}, .success_criteria = {"ok"}};
  ASSERT_TRUE(d->Decompose(Context::Background(), &brief, nullptr)->success);
  const auto calls = router->Calls();
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0].route, "dag_decompose");
  // The null third argument selects the whole-answer call; passing a piece callback would open a
  // stream, as the Streamed test does.
  EXPECT_FALSE(calls[0].stream);
  ASSERT_EQ(calls[0].request.messages.size(), 2U);
  EXPECT_EQ(calls[0].request.messages[0].role, "system");
  // Pins the whole user message: list items are numbered from 1 and sections are separated by a
  // blank line.
  EXPECT_EQ(calls[0].request.messages[1].content,
            "目标:\n目标X\n\n约束:\n1. c1\n2. c2\n\n成功标准:\n1. ok\n\n请输出 JSON。");
  EXPECT_EQ(calls[0].request.temperature, 0.1F);
  EXPECT_EQ(calls[0].request.max_tokens, DefaultMaxOutputTokens);
  EXPECT_TRUE(calls[0].request.tools.empty());

  auto none = d->Decompose(Context::Background(), nullptr, nullptr);
  // The router would still answer here, as it repeats its last reply, so the refusal comes from
  // the missing brief alone.
  EXPECT_FALSE(none->success);
  EXPECT_EQ(none->error, "brief 为空");

  // Without a router: the whole goal as one task.
  auto degraded = NewLLMTaskDecomposer(nullptr, nullptr)->Decompose(Context::Background(), &brief, nullptr);
  ASSERT_TRUE(degraded->success);
  ASSERT_EQ(degraded->plan->tasks.size(), 1U);
  EXPECT_EQ(degraded->plan->tasks[0].task_id, "task-001");
  EXPECT_EQ(degraded->plan->tasks[0].title, "目标X");
  EXPECT_EQ(degraded->plan->tasks[0].output_spec, "完成目标");
}

TEST(LLMTaskDecomposer, Streamed) {
  DecompositionBrief brief{.objective = "g"};
  struct Piece_ {
    std::string kind, text;
  };
  // The callback holds a reference to the vector, so the vector has to outlive the Decompose call
  // it is passed to.
  auto collect = [](std::vector<Piece_>& into) {
    return [&into](const std::string& kind, const std::string& text) { into.push_back({kind, text}); };
  };
  {  // pieces pass through as they come, in order
    auto router = std::make_shared<ScriptedRouter>();
    // The cut falls inside the key "title", so neither part parses alone and the pieces must be
    // joined first.
    router->AddStream(StreamScript{.steps = {Piece("分析。{\"tasks\":[{\"ti"), Piece(""), Piece("tle\":\"a\"}]}"),
                                             fc::testing::DonePiece({})}});
    std::vector<Piece_> got;
    auto r = NewLLMTaskDecomposer(router, nullptr)->Decompose(Context::Background(), &brief, collect(got));
    ASSERT_TRUE(r->success) << r->error;
    // Three text pieces were sent, but the empty one is not passed on.
    ASSERT_EQ(got.size(), 2U);
    EXPECT_EQ(got[0].kind, "reasoning");
    EXPECT_EQ(got[1].text, "tle\":\"a\"}]}");
  }
  {  // a stream that cannot be opened: one whole-answer call, told once
    auto router = std::make_shared<ScriptedRouter>();
    router->AddStreamError(Fail(std::string("no stream")).error());
    const std::string whole = R"({"tasks":[{"title":"a"},{"title":"b"}]})";
    router->AddChat(Answer(whole));
    std::vector<Piece_> got;
    auto r = NewLLMTaskDecomposer(router, nullptr)->Decompose(Context::Background(), &brief, collect(got));
    ASSERT_TRUE(r->success) << r->error;
    EXPECT_EQ(r->plan->tasks.size(), 2U);
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0].kind, "reasoning");
    // The caller sees the fallback answer as a single piece holding the raw text, not the parsed
    // plan.
    EXPECT_EQ(got[0].text, whole);
  }
  {  // an error piece, and a blank stream
    auto router = std::make_shared<ScriptedRouter>();
    // The "{" that came before the error must not be parsed: the stream's error is reported, not a
    // JSON one.
    router->AddStream(StreamScript{.steps = {Piece("{"), ErrorPiece(Fail(std::string("cut")).error())}});
    router->AddStream(StreamScript{.steps = {Piece("  "), fc::testing::DonePiece({})}});
    std::vector<Piece_> got;
    auto d = NewLLMTaskDecomposer(router, nullptr);
    EXPECT_EQ(d->Decompose(Context::Background(), &brief, collect(got))->error, "LLM 流式调用失败: cut");
    // The second call takes the second script, whose blanks count as no content.
    EXPECT_EQ(d->Decompose(Context::Background(), &brief, collect(got))->error, "LLM 流式返回空内容");
  }
}

// Clears the shared peak and model settings before and after each test, so a registry installed
// here cannot change the outcome of another test in the same process.
class ModelChoice : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    llm::agent::testing::ResetPeakPricing();
    llm::agent::testing::ResetModelResolve();
  }
};

// Passes a user's model through, otherwise answers "resolved", and remembers the capability it was
// last asked for.
class FixedResolver final : public ModelResolver {
 public:
  std::string Resolve(const Context&, const std::string& user, const ModelCapability& cap) override {
    seen = cap;
    return user.empty() ? "resolved" : user;
  }
  std::string seen;
};

TEST_F(ModelChoice, Table) {
  auto resolver = std::make_shared<FixedResolver>();
  auto forced = NewLLMTaskDecomposer(nullptr, resolver);
  // The forced name is the base that the peak tier may swap for its "-peak" variant.
  forced->ForceModel("tovarin-pro");
  const Context bg = Context::Background();
  auto registry = [](std::set<std::string> names) {
    // The checker is called after this helper has returned, so it holds its own copy of the names.
    llm::agent::SetModelExistenceChecker([names](const std::string& n) { return names.contains(n); },
                                         [](const std::string&) {});
  };
  registry({"tovarin-pro", "tovarin-pro-peak"});
  struct Case {
    std::string name;
    Context ctx;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"user model wins, never a peak variant",
       llm::agent::ContextWithPeakTier(llm::agent::WithUserModel(bg, "my-model"), "peak"), "my-model"},
      {"forced model without a tier", bg, "tovarin-pro"},
      {"forced model, peak tier, variant registered", llm::agent::ContextWithPeakTier(bg, "peak"), "tovarin-pro-peak"},
      {"forced model, offpeak", llm::agent::ContextWithPeakTier(bg, "offpeak"), "tovarin-pro"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(forced->resolveModel(c.ctx), c.want);
  }
  registry({"tovarin-pro"});
  // With the variant gone from the registry, the peak tier falls back to the base name.
  EXPECT_EQ(forced->resolveModel(llm::agent::ContextWithPeakTier(bg, "peak")), "tovarin-pro");

  // Nothing is forced here, so the resolver decides, asked for the "decompose" capability. Without
  // a resolver the name stays empty.
  EXPECT_EQ(NewLLMTaskDecomposer(nullptr, resolver)->resolveModel(bg), "resolved");
  EXPECT_EQ(resolver->seen, "decompose");
  EXPECT_EQ(NewLLMTaskDecomposer(nullptr, nullptr)->resolveModel(bg), "");
}

// Each Revise call uses up one scripted answer, so the order of the calls below must match the
// order of the AddChat lines.
TEST(LLMTaskDecomposer, Revise) {
  DecompositionPlan plan{.plan_id = "plan-keep", .executive_summary = "old",
                         .tasks = {SubTask{.task_id = "task-001", .title = "a"}}};
  auto router = std::make_shared<ScriptedRouter>();
  auto d = NewLLMTaskDecomposer(router, nullptr);
  // Answers in call order (the router repeats its last one).
  router->AddChat(Answer("not json at all"));
  router->AddChat(Answer(R"({"executive_summary":"new","tasks":[{"title":"x"},{"title":"y","dependencies":["1"]}]})"));
  router->AddChat(Fail(std::string("down")));
  auto same = d->Revise(Context::Background(), &plan, "更细");
  // An answer that cannot be parsed is no failure for Revise: the old plan comes back unchanged
  // with success set. A failed model call, tested last, is reported as an error.
  ASSERT_TRUE(same->success);
  EXPECT_EQ(same->plan->plan_id, "plan-keep");
  EXPECT_EQ(same->plan->executive_summary, "old");
  ASSERT_EQ(same->plan->tasks.size(), 1U);
  // The current plan travels as JSON inside the user message.
  EXPECT_NE(router->Calls()[0].request.messages[1].content.find("\"plan_id\":\"plan-keep\""), std::string::npos);

  auto revised = d->Revise(Context::Background(), &plan, "更细");
  ASSERT_TRUE(revised->success);
  // The new content is taken over, but the id stays that of the plan being revised, although a
  // fresh decomposition generates one.
  EXPECT_EQ(revised->plan->plan_id, "plan-keep");
  EXPECT_EQ(revised->plan->executive_summary, "new");
  EXPECT_EQ(Deps(revised->plan->tasks[1]), std::vector<std::string>{"task-001"});

  ASSERT_EQ(revised->plan->tasks.size(), 2U);
  EXPECT_EQ(d->Revise(Context::Background(), &plan, "f")->error, "LLM 调用失败: down");
  EXPECT_EQ(d->Revise(Context::Background(), nullptr, "f")->error, "plan 为空");
}

TEST(PlanToDAGNodes, Nodes) {
  EXPECT_TRUE(PlanToDAGNodes(nullptr).empty());
  DecompositionPlan plan;
  // These tasks have no task_id, so the conversion has to derive ids from their position.
  for (int i = 1; i <= 12; ++i) plan.tasks.push_back(SubTask{.title = fmt::format("t{}", i)});
  plan.tasks[0] = SubTask{.task_id = "task-001", .title = "a", .dependencies = {}, .input_spec = "in",
                          .complexity = "complex", .declared_artifacts = {"r.md"}};
  // The capital C is deliberate in effect: only the exact "complex" marks a node for the
  // sub-agent, so nodes[1] has no executor entry.
  plan.tasks[1].complexity = "Complex";
  plan.tasks[1].dependencies = {"task-001"};
  const auto nodes = PlanToDAGNodes(&plan);
  ASSERT_EQ(nodes.size(), 12U);
  EXPECT_EQ(nodes[0].id, "task-001");
  EXPECT_EQ(nodes[0].metadata.at("executor"), "subagent");
  EXPECT_EQ(nodes[0].metadata.at("declared_artifacts"), Json::array({"r.md"}));
  EXPECT_EQ(nodes[0].metadata.at("input_spec"), "in");
  // The category stays "llm" even for a node marked for the sub-agent; the mark lives in the
  // metadata only.
  EXPECT_EQ(nodes[0].category, "llm");
  EXPECT_EQ(nodes[0].timeout, std::chrono::seconds(300));
  EXPECT_FALSE(nodes[1].metadata.contains("executor"));
  EXPECT_FALSE(nodes[1].metadata.contains("declared_artifacts"));
  // An empty output_spec is still written, while executor and declared_artifacts are left out when
  // they do not apply.
  EXPECT_EQ(nodes[1].metadata.at("output_spec"), "");
  EXPECT_EQ(nodes[1].dependencies, std::vector<std::string>{"task-001"});
  // The twelfth position gives "task-012", padded to three digits.
  EXPECT_EQ(nodes[11].id, "task-012");
  EXPECT_EQ(nodes[11].metadata.at("task"), "t12");
}

TEST(ExtractJSONObject, Table) {
  // Text without a brace comes back whole, and a lone fence gives an empty string. Of two objects
  // only the first is taken, with the brace and escaped quote inside its string skipped. An object
  // that never closes runs from its first brace to the end of the text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no brace here", "no brace here"},
      {"```json\n{\"a\":1}\n```", "{\"a\":1}"},
      {"```", ""},
      {"```json {\"a\":1}", "{\"a\":1}"},
      {"pre {\"a\":\"}\\\"{\"} post {\"b\":2}", "{\"a\":\"}\\\"{\"}"},
      {"x {\"a\":{\"b\":1}", "{\"a\":{\"b\":1}"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(extractJSONObject(in), want) << in;
}

}  // namespace
}  // namespace tovarin::workflow
