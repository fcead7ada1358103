/*
 * Checks the optimizer, the default evaluator, the judge-answer rules and the case tables without
 * a real model. Tests of the round logic use FixedEvaluator, which returns a chosen score, so that
 * only the stopping rules and the chaining of generations matter. EvaluatedRun covers the whole
 * path: the real evaluator talks to a scripted client that picks its answer from the request's
 * opening words. Call counts show where a run stopped, since a judged case costs two calls, one to
 * run and one to judge, and a mutation costs one more.
 */
#include "evolution/optimizer.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "common/text.hpp"
#include "evolution/testing.hpp"

namespace tovarin::evolution {
namespace {

using testing::ScriptedLLMClient;
using testing::Step;

// The fixture's responder tells requests apart by these opening words, so they must change
// together with the request texts in the optimizer. An unrecognised request would be answered as
// if it ran the skill.
bool IsJudge(const std::string& p) { return HasPrefix(p, "判断以下输出是否符合期望"); }
bool IsMutation(const std::string& p) { return HasPrefix(p, "你是一个技能优化器"); }

// The pattern and the tool definition's prompt differ, so a test can see which of them is sent or
// rewritten. The active status and the usage count of 12 make it visible that a rewrite resets
// both.
Skill Sample() {
  Skill s;
  s.id = "s1";
  s.name = "周报";
  s.type = "template";
  s.pattern = "写周报";
  s.status = "active";
  s.usage_count = 12;
  s.tool_definition = std::map<std::string, Json>{{"prompt", Json("工具里的提示")}};
  return s;
}

std::vector<FitnessCase> Cases(int n, const std::string& prefix) {
  std::vector<FitnessCase> out;
  for (int i = 1; i <= n; ++i) out.push_back({prefix + std::to_string(i), "期望" + prefix + std::to_string(i)});
  return out;
}

// Scores every candidate the same, with one failed training case, and
// counts the evaluations.
class FixedEvaluator final : public FitnessEvaluator {
 public:
  explicit FixedEvaluator(double score, bool train_fail = true) : score_(score), train_fail_(train_fail) {}
  Result<FitnessResult> Evaluate(const Context&, const Skill* skill, const std::vector<FitnessCase>&,
                                 const std::vector<FitnessCase>&) override {
    ++calls;
    prompts.push_back(skill->pattern);
    if (fail_at > 0 && calls == fail_at) return Fail("evaluator broke");
    // The score is given, not worked out from passed and total, so 0.95 can come with a failed
    // training case. That lets a test tell which of the two stop conditions ended the run.
    FitnessResult r{.score = score_, .passed = 0, .total = 1};
    if (train_fail_) r.train_fails.push_back({"in", "out"});
    return r;
  }
  int calls = 0;
  int fail_at = 0;
  std::vector<std::string> prompts;

 private:
  double score_;
  bool train_fail_;
};

// Every mutation answers a new prompt.
std::shared_ptr<ScriptedLLMClient> RewritingModel() {
  auto llm = std::make_shared<ScriptedLLMClient>();
  auto n = std::make_shared<std::atomic<int>>(0);
  // The responder holds the counter by shared pointer, so it outlives this function. Each new
  // client starts again at 改写1.
  llm->SetResponder([n](const ports::LLMRequest&) { return Step::Answer("改写" + std::to_string(++*n)); });
  return llm;
}

// Zero and negative rounds fall back to 10, and 51 is cut to 50. A score of 0, a failed training
// case and an ever new prompt rule out the early stops, so the evaluations equal the rounds
// allowed. Each round adds one rewrite to the starting copy: one round gives two generations.
TEST(LLMSkillOptimizer, BoundsTheRoundsAndLeavesTheLastGenerationUnevaluated) {
  struct Case {
    int iterations;
    int evaluations;
  };
  for (const Case c : {Case{0, 10}, Case{-5, 10}, Case{51, 50}, Case{1, 1}}) {
    SCOPED_TRACE(c.iterations);
    auto eval = std::make_shared<FixedEvaluator>(0.0);
    LLMSkillOptimizer opt(RewritingModel(), eval, nullptr, logging::Logger());
    const Skill skill = Sample();
    auto gens = opt.Optimize(Context(), &skill, Cases(1, "t"), {}, c.iterations);
    ASSERT_TRUE(gens) << gens.error().message();
    EXPECT_EQ(eval->calls, c.evaluations);
    ASSERT_EQ(gens->size(), static_cast<size_t>(c.evaluations + 1));
    // The last rewrite was never evaluated.
    EXPECT_EQ(eval->prompts.back(), (*gens)[gens->size() - 2].pattern);
  }
}

TEST(LLMSkillOptimizer, GenerationsChainFromTheStartingCopy) {
  auto eval = std::make_shared<FixedEvaluator>(0.0);
  LLMSkillOptimizer opt(RewritingModel(), eval, nullptr, logging::Logger());
  const Skill skill = Sample();
  auto gens = opt.Optimize(Context(), &skill, Cases(1, "t"), {}, 2);
  ASSERT_TRUE(gens);
  ASSERT_EQ(gens->size(), 3u);
  EXPECT_EQ((*gens)[0].id, "s1");
  EXPECT_EQ((*gens)[0].pattern, "写周报");
  const Skill& g1 = (*gens)[1];
  // A rewrite is a new draft: its id is empty, the old id moves to parent_id and the usage count
  // restarts, while the tool definition is carried over unchanged.
  EXPECT_EQ(g1.id, "");
  EXPECT_EQ(g1.parent_id, "s1");
  EXPECT_EQ(g1.pattern, "改写1");
  EXPECT_EQ(g1.status, "draft");
  EXPECT_EQ(g1.usage_count, 0);
  EXPECT_EQ(g1.tool_definition->at("prompt"), "工具里的提示");
  // Rewrites are never stored, so the next one points at an empty id.
  EXPECT_EQ((*gens)[2].parent_id, "");
  EXPECT_EQ((*gens)[2].pattern, "改写2");
}

TEST(LLMSkillOptimizer, StopsOnConvergenceHoldoutOnlyFailuresAndEvaluationErrors) {
  const Skill skill = Sample();
  {
    // The score alone stops this run, since the evaluator still reports a failed training case.
    // The limit is inclusive: exactly 0.95 is enough.
    auto eval = std::make_shared<FixedEvaluator>(0.95);
    auto llm = RewritingModel();
    auto gens = LLMSkillOptimizer(llm, eval, nullptr, logging::Logger()).Optimize(Context(), &skill, {}, {}, 10);
    ASSERT_TRUE(gens);
    EXPECT_EQ(gens->size(), 1u);
    EXPECT_EQ(llm->CallCount(), 0u);
  }
  {
    // The score is too low here, but without a failed training case there is nothing to rewrite
    // from, so the run ends without asking the model.
    auto eval = std::make_shared<FixedEvaluator>(0.5, /*train_fail=*/false);
    auto llm = RewritingModel();
    auto gens = LLMSkillOptimizer(llm, eval, nullptr, logging::Logger()).Optimize(Context(), &skill, {}, {}, 10);
    ASSERT_TRUE(gens);
    EXPECT_EQ(gens->size(), 1u);
    EXPECT_EQ(llm->CallCount(), 0u);
  }
  {
    // Round 1 succeeds and yields a rewrite, yet the error in round 2 fails the whole call, so the
    // generations gathered so far are not returned.
    auto eval = std::make_shared<FixedEvaluator>(0.0);
    eval->fail_at = 2;
    auto gens =
        LLMSkillOptimizer(RewritingModel(), eval, nullptr, logging::Logger()).Optimize(Context(), &skill, {}, {}, 10);
    ASSERT_FALSE(gens);
    EXPECT_EQ(gens.error().message(), "round 2 evaluate: evaluator broke");
  }
}

TEST(LLMSkillOptimizer, RefusesMissingPieces) {
  const Skill skill = Sample();
  auto llm = RewritingModel();
  auto eval = std::make_shared<FixedEvaluator>(0.0);
  EXPECT_EQ(LLMSkillOptimizer(llm, eval, nullptr, {}).Optimize(Context(), nullptr, {}, {}, 1).error().message(),
            "skill is nil");
  EXPECT_EQ(LLMSkillOptimizer(llm, nullptr, nullptr, {}).Optimize(Context(), &skill, {}, {}, 1).error().message(),
            "evaluator is nil");
  EXPECT_EQ(LLMSkillOptimizer(nullptr, eval, nullptr, {}).Optimize(Context(), &skill, {}, {}, 1).error().message(),
            "llm is nil");
  EXPECT_EQ(DefaultFitnessEvaluator(nullptr).Evaluate(Context(), &skill, {}, {}).error().message(), "llm is nil");
  EXPECT_EQ(DefaultFitnessEvaluator(llm).Evaluate(Context(), nullptr, {}, {}).error().message(), "skill is nil");
}

// The real evaluator over a model that echoes the input and whose judge
// refuses the cases whose expectation starts with "坏".
class EvaluatedRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The judge branch looks for the mark right after the expectation's label. The mutation answer
    // is read through this when a request arrives, so a test may change it after SetUp.
    llm->SetResponder([this](const ports::LLMRequest& req) -> std::optional<Step> {
      const std::string p = ScriptedLLMClient::PromptOf(req);
      if (IsMutation(p)) return Step::Answer(mutation_answer);
      if (IsJudge(p)) return Step::Answer(Contains(p, "期望输出: 坏") ? "否" : "是的");
      return Step::Answer("输出:" + p);
    });
  }
  std::vector<FitnessCase> WithBad(std::vector<FitnessCase> cases, std::initializer_list<size_t> bad) {
    for (size_t i : bad) cases[i].expected = "坏" + cases[i].expected;
    return cases;
  }

  std::shared_ptr<ScriptedLLMClient> llm = std::make_shared<ScriptedLLMClient>();
  std::string mutation_answer = "写周报";  // the prompt unchanged
  Skill skill = Sample();
};

// Training and hold-out cases count alike in the score: 15 of 16 plus 4 of 4 is 19 of 20, or 0.95,
// which meets the limit. With two marked cases it is 18 of 20, or 0.9, which does not.
TEST_F(EvaluatedRun, NineteenOfTwentyConvergesEighteenDoesNot) {
  auto eval = NewDefaultFitnessEvaluator(llm);
  auto fit = eval->Evaluate(Context(), &skill, WithBad(Cases(16, "t"), {3}), Cases(4, "h"));
  ASSERT_TRUE(fit);
  EXPECT_DOUBLE_EQ(fit->score, 0.95);
  EXPECT_EQ(fit->passed, 19);
  EXPECT_EQ(fit->total, 20);
  ASSERT_EQ(fit->train_fails.size(), 1u);
  EXPECT_EQ(fit->train_fails[0].input, "t4");

  // A new client restarts the call count. The responder belongs to the client, so SetUp has to run
  // again to install it on the new one.
  llm = std::make_shared<ScriptedLLMClient>();
  SetUp();
  auto gens = LLMSkillOptimizer(llm, NewDefaultFitnessEvaluator(llm), nullptr, logging::Logger())
                  .Optimize(Context(), &skill, WithBad(Cases(16, "t"), {3}), Cases(4, "h"), 10);
  ASSERT_TRUE(gens);
  EXPECT_EQ(gens->size(), 1u);
  EXPECT_EQ(llm->CallCount(), 40u);  // no mutation asked

  // 18 of 20: a mutation is asked for; it gives the prompt back, which stops.
  llm = std::make_shared<ScriptedLLMClient>();
  SetUp();
  gens = LLMSkillOptimizer(llm, NewDefaultFitnessEvaluator(llm), nullptr, logging::Logger())
             .Optimize(Context(), &skill, WithBad(Cases(16, "t"), {3, 5}), Cases(4, "h"), 10);
  ASSERT_TRUE(gens);
  EXPECT_EQ(gens->size(), 1u);
  ASSERT_EQ(llm->CallCount(), 41u);
  EXPECT_TRUE(IsMutation(ScriptedLLMClient::PromptOf(llm->Calls().back().request)));

  // Every request: one user message, no model, temperature or limit, the
  // route label; outputs run the skill's Pattern.
  for (const auto& call : llm->Calls()) {
    ASSERT_TRUE(call.request.messages);
    ASSERT_EQ(call.request.messages->size(), 1u);
    EXPECT_EQ((*call.request.messages)[0].role, "user");
    EXPECT_EQ(call.request.model, "");
    EXPECT_EQ(call.request.temperature, 0);
    EXPECT_EQ(call.request.max_tokens, 0);
    EXPECT_EQ(call.route, "evolution");
  }
  // A case is judged right after it is run, so the first two calls both belong to t1. The echoed
  // output carries the skill's prompt into the judge's request.
  EXPECT_EQ(ScriptedLLMClient::PromptOf(llm->Calls()[0].request), "写周报\n\n输入: t1");
  EXPECT_EQ(ScriptedLLMClient::PromptOf(llm->Calls()[1].request),
            "判断以下输出是否符合期望。只回答是或否。\n\n期望输出: 期望t1\n实际输出: 输出:写周报\n\n输入: t1");
}

// All eight training cases pass and both hold-out cases fail, which scores 0.8. Hold-out failures
// are not handed to a rewrite, so the run stops after one evaluation of 20 calls.
TEST_F(EvaluatedRun, HoldoutFailuresAloneStopWithoutAMutation) {
  auto [train, holdout] = GenerateFitnessCases(&skill);
  ASSERT_EQ(train.size(), 8u);
  ASSERT_EQ(holdout.size(), 2u);
  for (auto& c : holdout) c.expected = "坏" + c.expected;
  auto gens = LLMSkillOptimizer(llm, NewDefaultFitnessEvaluator(llm), nullptr, logging::Logger())
                  .Optimize(Context(), &skill, train, holdout, 10);
  ASSERT_TRUE(gens);
  EXPECT_EQ(gens->size(), 1u);
  EXPECT_EQ(llm->CallCount(), 20u);
}

// Without cases the score is 0, far from converged, so it is the empty list of failed training
// cases that ends the run.
TEST_F(EvaluatedRun, NoCasesStopAtOnceWithOneGeneration) {
  auto gens = LLMSkillOptimizer(llm, NewDefaultFitnessEvaluator(llm), nullptr, logging::Logger())
                  .Optimize(Context(), &skill, {}, {}, 10);
  ASSERT_TRUE(gens);
  EXPECT_EQ(gens->size(), 1u);
  EXPECT_EQ(llm->CallCount(), 0u);
}

TEST(LLMSkillOptimizer, EveryCallFailingLeavesOnlyTheStart) {
  auto llm = std::make_shared<ScriptedLLMClient>();
  llm->SetDefault(Step::Fail("model down"));
  const Skill skill = Sample();
  auto eval = NewDefaultFitnessEvaluator(llm);
  auto fit = eval->Evaluate(Context(), &skill, Cases(2, "t"), Cases(1, "h"));
  ASSERT_TRUE(fit);
  EXPECT_EQ(fit->score, 0);
  EXPECT_EQ(fit->train_fails.size(), 2u);
  EXPECT_EQ(llm->CallCount(), 3u);  // failed outputs are never judged

  LLMSkillOptimizer opt(llm, eval, nullptr, logging::Logger());
  // The first round scores 0 and asks for a rewrite, which fails too. Unlike an evaluator error,
  // this ends the run without failing it and returns the starting copy; mutate called directly
  // does report the error.
  auto gens = opt.Optimize(Context(), &skill, Cases(2, "t"), Cases(1, "h"), 10);
  ASSERT_TRUE(gens) << gens.error().message();
  EXPECT_EQ(gens->size(), 1u);
  auto mutated = opt.mutate(Context(), skill, Cases(1, "t"));
  ASSERT_FALSE(mutated);
  EXPECT_EQ(mutated.error().message(), "llm mutate: model down");
}

TEST(LLMSkillOptimizer, MutationAnswers) {
  auto llm = std::make_shared<ScriptedLLMClient>();
  LLMSkillOptimizer opt(llm, nullptr, nullptr, logging::Logger());
  const Skill skill = Sample();
  auto none = opt.mutate(Context(), skill, {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(llm->CallCount(), 0u);

  // The answer is trimmed before it is checked and compared. Blank text is therefore an error,
  // while the old prompt with extra blanks around it counts as unchanged and gives an empty
  // optional.
  llm->Push(Step::Answer(" \n "));
  EXPECT_EQ(opt.mutate(Context(), skill, Cases(1, "t")).error().message(), "llm returned empty prompt");
  llm->Push(Step::Answer("  写周报\n"));
  auto same = opt.mutate(Context(), skill, Cases(1, "t"));
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
}

TEST(LLMSkillOptimizer, MutationPromptListsAtMostTenFailures) {
  const std::string head = "你是一个技能优化器。当前技能 prompt 如下：\n---\nP\n---\n\n在以下测试中失败了：\n";
  const std::string tail = "\n请分析失败原因，提出优化后的 prompt。只返回优化后的 prompt 文本，不要其他内容。";
  EXPECT_EQ(mutationPrompt("P", Cases(2, "t")),
            head + "用例 1:\n  输入: t1\n  期望: 期望t1\n用例 2:\n  输入: t2\n  期望: 期望t2\n" + tail);

  // The line with the total is already there at exactly ten failures, where all of them are
  // listed. At eleven it says 11, and the last case is left out.
  const std::string ten = mutationPrompt("P", Cases(10, "t"));
  EXPECT_TRUE(Contains(ten, "用例 10:\n  输入: t10\n  期望: 期望t10\n...（共 10 个失败用例，仅展示前 10 个）\n" + tail));
  const std::string eleven = mutationPrompt("P", Cases(11, "t"));
  EXPECT_TRUE(Contains(eleven, "期望t10\n...（共 11 个失败用例，仅展示前 10 个）\n" + tail));
  EXPECT_FALSE(Contains(eleven, "用例 11"));
}

TEST(DefaultFitnessEvaluator, JudgeAnswers) {
  struct Case {
    std::string answer;
    bool match;
  };
  const Case cases[] = {
      {"是", true},     {"yes", true},    {"YES", true},     {"true", true},     {"正确", true},
      {"符合", true},   {" 是的。\n", true}, {"否", false},     {"no", false},      {"", false},
      {"不是", false},  {"不符合", false}, {"不正确", false}, {"Not true", false}, {"  不是。", false},
  };
  for (const auto& c : cases) EXPECT_EQ(judgeAnswerMatches(c.answer), c.match) << c.answer;

  auto llm = std::make_shared<ScriptedLLMClient>();
  DefaultFitnessEvaluator eval(llm);
  llm->Push(Step::Answer("YES"));
  llm->Push(Step::Fail("down"));
  EXPECT_TRUE(eval.judgeMatch(Context(), "o", "e"));
  EXPECT_FALSE(eval.judgeMatch(Context(), "o", "e"));
}

TEST(GenerateFitnessCases, TablesByType) {
  struct Case {
    std::string type;
    std::string description;
    std::string first_input;
    std::string first_expected;
    std::string last_input;
  };
  // Types template and llm_generated share a table, while the empty type and preset get the
  // general one. There the first input ends with the description, or with the name when the
  // description is empty.
  const Case cases[] = {
      {"tool_flow", "d", "执行工具流【周报】的基本流程", "按顺序执行工具并返回汇总结果", "执行工具流【周报】跨服务集成"},
      {"template", "d", "使用技能【周报】处理基本请求", "正确填充模板并返回结构化结果", "使用技能【周报】处理跨域集成"},
      {"llm_generated", "d", "使用技能【周报】处理基本请求", "正确填充模板并返回结构化结果",
       "使用技能【周报】处理跨域集成"},
      {"", "", "使用【周报】处理基本场景：周报", "正确处理并返回符合描述的结果", "使用【周报】处理跨域集成"},
      {"preset", "每周五汇总", "使用【周报】处理基本场景：每周五汇总", "正确处理并返回符合描述的结果",
       "使用【周报】处理跨域集成"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    Skill s = Sample();
    s.type = c.type;
    s.description = c.description;
    auto all = generateDefaultCases(s);
    ASSERT_EQ(all.size(), 10u);
    EXPECT_EQ(all[0].input, c.first_input);
    EXPECT_EQ(all[0].expected, c.first_expected);
    EXPECT_EQ(all[9].input, c.last_input);
    // Ten cases split at 4 * 10 / 5 = 8. Order is kept, so the table's last two cases are held
    // out.
    auto [train, holdout] = GenerateFitnessCases(&s);
    EXPECT_EQ(std::vector<FitnessCase>(all.begin(), all.begin() + 8), train);
    EXPECT_EQ(std::vector<FitnessCase>(all.begin() + 8, all.end()), holdout);
  }
  auto [train, holdout] = GenerateFitnessCases(nullptr);
  EXPECT_TRUE(train.empty() && holdout.empty());
}

}  // namespace
}  // namespace tovarin::evolution
