/*
 * Improves a skill's prompt by repeated rounds of testing and rewriting with a language model. In
 * each round the evaluator runs the current prompt on every case and has the model judge the
 * output; the failed training cases then go into a request for a better prompt, which becomes the
 * next generation. Held-out cases count towards the score but are not shown to the rewriting step.
 * GenerateFitnessCases supplies both sets from fixed tables chosen by skill type, and a caller
 * passes them on to Optimize. Model calls go through askOnce, which sets the route.
 */
#include "evolution/optimizer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "common/text.hpp"
#include "common/time.hpp"
#include "evolution/generator.hpp"
#include "evolution/lessons.hpp"
#include "foundation/llmctx/llmctx.hpp"

namespace tovarin::evolution {

namespace {

using logging::F;

// One user message, nothing else; the answer's content trimmed.
Result<std::string> askOnce(ports::LLMClient& llm, const Context& ctx, std::string prompt) {
  ports::LLMRequest req;
  req.messages = std::vector<ports::LLMMessage>{ports::LLMMessage{.role = "user", .content = std::move(prompt)}};
  auto resp = llm.Complete(llmctx::WithRoute(ctx, std::string(kEvolutionRoute)), req);
  // The error is handed back as it is: mutate reports it further, while the evaluator turns it
  // into a failed case.
  if (!resp) return Fail(resp.error());
  return TrimSpace(resp->content);
}

// One test case in template form. The input holds a {} for the skill's name and goes through fmt,
// so a literal brace would need doubling; the expected text is used as it stands.
struct caseRow {
  const char* input;
  const char* expected;
};

// For skills of type "tool_flow". The order of rows matters, because GenerateFitnessCases holds
// out the last ones.
constexpr std::array<caseRow, 10> kToolFlowCases = {{
    {"执行工具流【{}】的基本流程", "按顺序执行工具并返回汇总结果"},
    {"执行工具流【{}】的并行流程", "并行执行工具并合并结果"},
    {"执行工具流【{}】时某个工具失败", "正确降级或重试"},
    {"执行工具流【{}】时输入为空", "返回提示或跳过"},
    {"执行工具流【{}】时工具超时", "正确处理超时"},
    {"执行工具流【{}】时部分工具不可用", "跳过不可用工具"},
    {"执行工具流【{}】的循环流程", "正确循环并终止"},
    {"执行工具流【{}】时条件分支", "正确选择分支"},
    {"执行工具流【{}】处理复杂场景：多工具+条件+循环", "正确编排并返回结果"},
    {"执行工具流【{}】跨服务集成", "正确集成并返回结果"},
}};

// Serves both "template" skills and those generated by the model.
constexpr std::array<caseRow, 10> kTemplateCases = {{
    {"使用技能【{}】处理基本请求", "正确填充模板并返回结构化结果"},
    {"使用技能【{}】处理带变量的请求", "正确替换变量并返回结果"},
    {"使用技能【{}】处理空输入", "返回友好提示或默认值"},
    {"使用技能【{}】处理超长输入", "正确处理或截断"},
    {"使用技能【{}】处理特殊字符", "正确转义或处理"},
    {"使用技能【{}】处理多步骤请求", "按步骤执行并返回完整结果"},
    {"使用技能【{}】处理并发请求", "正确处理并发"},
    {"使用技能【{}】处理错误恢复", "正确恢复并返回结果"},
    {"使用技能【{}】处理复杂场景：多变量+条件分支", "正确处理复杂逻辑"},
    {"使用技能【{}】处理跨域集成", "正确集成并返回结果"},
}};

// Row 1 takes the description (or the name again) as its second value.
constexpr std::array<caseRow, 10> kGenericCases = {{
    {"使用【{}】处理基本场景：{}", "正确处理并返回符合描述的结果"},
    {"使用【{}】处理边界情况", "正确处理边界"},
    {"使用【{}】处理异常输入", "正确处理异常"},
    {"使用【{}】处理空输入", "返回友好提示"},
    {"使用【{}】处理超长输入", "正确处理或截断"},
    {"使用【{}】处理特殊字符", "正确转义"},
    {"使用【{}】处理多步骤", "按步骤执行"},
    {"使用【{}】处理错误恢复", "正确恢复"},
    {"使用【{}】处理复杂场景", "正确处理"},
    {"使用【{}】处理跨域集成", "正确集成"},
}};

}  // namespace

// ---- evaluation ------------------------------------------------------------------------

std::shared_ptr<DefaultFitnessEvaluator> NewDefaultFitnessEvaluator(std::shared_ptr<ports::LLMClient> llm) {
  return std::make_shared<DefaultFitnessEvaluator>(std::move(llm));
}

// Fails only for a missing skill or client. A model call that goes wrong costs its case instead of
// ending the evaluation. With 8 training and 2 held-out cases, of which 7 and 1 pass, the score is
// 8 / 10 = 0.8.
Result<FitnessResult> DefaultFitnessEvaluator::Evaluate(const Context& ctx, const Skill* skill,
                                                        const std::vector<FitnessCase>& train,
                                                        const std::vector<FitnessCase>& holdout) {
  if (!skill) return Fail("skill is nil");
  if (!llm_) return Fail("llm is nil");
  FitnessResult r;
  r.total = static_cast<int64_t>(train.size() + holdout.size());
  auto [train_passed, train_fails] = evaluateCases(ctx, *skill, train);
  auto [holdout_passed, holdout_fails] = evaluateCases(ctx, *skill, holdout);
  r.passed = train_passed + holdout_passed;
  r.train_fails = std::move(train_fails);
  r.holdout_fails = std::move(holdout_fails);
  // Guards against dividing by zero; without cases the score keeps its initial value.
  if (r.total > 0) r.score = static_cast<double>(r.passed) / static_cast<double>(r.total);
  return r;
}

// Runs the cases one after another, with up to two model calls each: one for the output, one for
// the verdict. An empty output fails at once and saves the second call. Failures keep the order of
// the input.
std::pair<int64_t, std::vector<FitnessCase>> DefaultFitnessEvaluator::evaluateCases(
    const Context& ctx, const Skill& skill, const std::vector<FitnessCase>& cases) const {
  int64_t passed = 0;
  std::vector<FitnessCase> fails;
  for (const auto& c : cases) {
    const std::string output = generateOutput(ctx, skill, c.input);
    if (!output.empty() && judgeMatch(ctx, output, c.expected)) {
      ++passed;
    } else {
      fails.push_back(c);
    }
  }
  return {passed, std::move(fails)};
}

// The skill's pattern serves as the prompt, with the case input appended. Errors come back as an
// empty string, which evaluateCases treats as a failure.
std::string DefaultFitnessEvaluator::generateOutput(const Context& ctx, const Skill& skill,
                                                    const std::string& input) const {
  if (!llm_) return "";
  auto out = askOnce(*llm_, ctx, fmt::format("{}\n\n输入: {}", skill.pattern, input));
  return out ? *out : std::string();
}

// Reads a free-form verdict. A negative opening is ruled out first, because a positive word can
// sit inside a negative answer: "不符合" contains "符合", and "Not true" contains "true". After that a
// positive word anywhere is enough, so "答案：是" passes, while a bare "否" or "no" matches nothing and
// gives false.
bool judgeAnswerMatches(std::string_view answer) {
  const std::string a = ToLower(TrimSpace(answer));
  if (HasPrefix(a, "不") || HasPrefix(a, "not")) return false;
  for (std::string_view yes : {"是", "yes", "符合", "正确", "true"}) {
    if (Contains(a, yes)) return true;
  }
  return false;
}

// A failed call counts as no match, so a case passes only on an actual positive verdict.
bool DefaultFitnessEvaluator::judgeMatch(const Context& ctx, const std::string& output,
                                         const std::string& expected) const {
  if (!llm_) return false;
  auto answer = askOnce(*llm_, ctx, fmt::format("判断以下输出是否符合期望。只回答是或否。\n\n期望输出: {}\n实际输出: {}",
                                                expected, output));
  return answer && judgeAnswerMatches(*answer);
}

// ---- optimisation ----------------------------------------------------------------------

std::shared_ptr<LLMSkillOptimizer> NewLLMSkillOptimizer(std::shared_ptr<ports::LLMClient> llm,
                                                        std::shared_ptr<FitnessEvaluator> evaluator,
                                                        std::shared_ptr<SkillStore> store, logging::Logger logger) {
  return std::make_shared<LLMSkillOptimizer>(std::move(llm), std::move(evaluator), std::move(store),
                                             std::move(logger));
}

// Returns the starting skill followed by one entry per successful rewrite. If all n rounds
// rewrite, that makes n + 1 skills, and the last has not been evaluated, since scoring happens at
// the start of a round. Nothing is stored here; the caller gets the drafts. An evaluation error
// discards the generations made so far, while a failed rewrite ends the loop and keeps them.
Result<std::vector<Skill>> LLMSkillOptimizer::Optimize(const Context& ctx, const Skill* skill,
                                                       const std::vector<FitnessCase>& train,
                                                       const std::vector<FitnessCase>& holdout, int iterations) {
  if (!skill) return Fail("skill is nil");
  if (!evaluator_) return Fail("evaluator is nil");
  if (!llm_) return Fail("llm is nil");
  // Zero or a negative count selects the default. The cap comes second, so it bounds the default
  // as well.
  if (iterations <= 0) iterations = defaultIterations;
  iterations = std::min(iterations, maxIterations);

  // Dereferencing is fine here because copySkill gives nothing only for a null pointer, ruled out
  // above. The caller's skill is not changed.
  std::vector<Skill> generations{*copySkill(skill)};
  Skill current = *copySkill(skill);
  logger_.Info("TP-EVO-01 optimizer: start",
               {F("skill_id", skill->id), F("name", skill->name), F("iterations", iterations),
                F("train_cases", train.size()), F("holdout_cases", holdout.size())});

  for (int round = 1; round <= iterations; ++round) {
    auto fit = evaluator_->Evaluate(ctx, &current, train, holdout);
    if (!fit) {
      logger_.Warn("TP-EVO-01 optimizer: evaluate failed", {F("round", round), logging::Err(fit.error())});
      return Fail(Wrap(fit.error(), "round {} evaluate", round));
    }
    logger_.Info("TP-EVO-01 optimizer: round evaluated",
                 {F("round", round), F("score", fit->score), F("passed", fit->passed), F("total", fit->total),
                  F("train_fails", fit->train_fails.size()), F("holdout_fails", fit->holdout_fails.size())});
    if (fit->score >= kConvergenceScore) {
      logger_.Info("TP-EVO-01 optimizer: converged", {F("round", round), F("score", fit->score)});
      break;
    }
    // Only held-out cases still fail. Rewriting learns from training failures alone, so there is
    // nothing to give it, and using the held-out ones would spoil them as an independent check.
    if (fit->train_fails.empty()) {
      logger_.Info("TP-EVO-01 optimizer: no train fails, stop", {F("round", round), F("score", fit->score)});
      break;
    }
    auto next = mutate(ctx, current, fit->train_fails);
    if (!next) {
      logger_.Warn("TP-EVO-01 optimizer: mutate failed, stop", {F("round", round), logging::Err(next.error())});
      break;
    }
    // The call succeeded but brought no new prompt; another round would start from the same text.
    if (!*next) {
      logger_.Info("TP-EVO-01 optimizer: mutate returned nil, stop", {F("round", round)});
      break;
    }
    Skill child = std::move(**next);
    child.parent_id = generations.back().id;
    generations.push_back(child);
    current = std::move(child);
  }
  logger_.Info("TP-EVO-01 optimizer: done", {F("skill_id", skill->id), F("generations", generations.size())});
  return generations;
}

// Lists at most ten failures, numbered from 1, each with its input and expected answer. The output
// the skill actually gave is not included, as a FitnessCase passed here is only read for those two
// texts.
std::string mutationPrompt(const std::string& prompt, const std::vector<FitnessCase>& fails) {
  constexpr size_t kListed = 10;
  std::string list;
  for (size_t i = 0; i < fails.size() && i < kListed; ++i) {
    list += fmt::format("用例 {}:\n  输入: {}\n  期望: {}\n", i + 1, fails[i].input, fails[i].expected);
  }
  if (fails.size() >= kListed) list += fmt::format("...（共 {} 个失败用例，仅展示前 10 个）\n", fails.size());
  return fmt::format(
      "你是一个技能优化器。当前技能 prompt 如下：\n---\n{}\n---\n\n在以下测试中失败了：\n{}\n"
      "请分析失败原因，提出优化后的 prompt。只返回优化后的 prompt 文本，不要其他内容。",
      prompt, list);
}

// Has three outcomes: an error when the model fails or answers with nothing, an empty optional
// when there is nothing to change, and otherwise a draft with the new prompt. Optimize tells the
// three apart, so keep them distinct.
Result<std::optional<Skill>> LLMSkillOptimizer::mutate(const Context& ctx, const Skill& skill,
                                                       const std::vector<FitnessCase>& fails) const {
  if (!llm_) return Fail("llm is nil");
  if (fails.empty()) return std::optional<Skill>();
  auto answer = askOnce(*llm_, ctx, mutationPrompt(skill.pattern, fails));
  if (!answer) return Fail(Wrap(answer.error(), "llm mutate"));
  if (answer->empty()) return Fail("llm returned empty prompt");
  // An answer equal to the present prompt is no progress, so it is not made into a new generation.
  if (*answer == skill.pattern) return std::optional<Skill>();
  // Starts from a full copy so that name, type, tags and tool definition carry over; the fields
  // tied to the old version are reset below.
  Skill out = *copySkill(&skill);
  out.id.clear();
  out.pattern = std::move(*answer);
  out.status = std::string(kSkillStatusDraft);
  out.usage_count = 0;
  out.last_used_at = Time();
  out.updated_at = Time::Now();
  return std::optional<Skill>(std::move(out));
}

// ---- cases -----------------------------------------------------------------------------

std::vector<FitnessCase> generateDefaultCases(const Skill& skill) {
  std::vector<FitnessCase> out;
  out.reserve(10);
  // Any type not named here, an empty one included, falls back to the generic table.
  const bool generic = skill.type != "tool_flow" && skill.type != "template" && skill.type != kSkillTypeLLMGenerated;
  const auto& table = skill.type == "tool_flow" ? kToolFlowCases : generic ? kGenericCases : kTemplateCases;
  const std::string& second = skill.description.empty() ? skill.name : skill.description;
  for (size_t i = 0; i < table.size(); ++i) {
    // Only the first generic row has a second placeholder. The templates are parsed at run time,
    // so a row with more placeholders than arguments compiles but throws when formatted; adding
    // one means changing this choice too.
    std::string input = generic && i == 0 ? fmt::format(fmt::runtime(table[i].input), skill.name, second)
                                          : fmt::format(fmt::runtime(table[i].input), skill.name);
    out.push_back(FitnessCase{std::move(input), table[i].expected});
  }
  return out;
}

// Splits the default cases in table order, without shuffling, so the same skill gets the same sets
// each time. A null skill gives two empty sets.
std::pair<std::vector<FitnessCase>, std::vector<FitnessCase>> GenerateFitnessCases(const Skill* skill) {
  if (!skill) return {};
  auto cases = generateDefaultCases(*skill);
  const size_t n = cases.size();
  // Four fifths, rounded down: 10 cases give 8 for training and the last 2 held out.
  size_t split = 4 * n / 5;
  // A single case would give 4 / 5 = 0; it goes to training, because rewriting needs failures from
  // there.
  if (split == 0 && n > 0) split = 1;
  std::vector<FitnessCase> train(cases.begin(), cases.begin() + static_cast<std::ptrdiff_t>(split));
  std::vector<FitnessCase> holdout(cases.begin() + static_cast<std::ptrdiff_t>(split), cases.end());
  return {std::move(train), std::move(holdout)};
}

}  // namespace tovarin::evolution
