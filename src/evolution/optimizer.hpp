// Improving one skill's prompt by trial: the skill is run against ten
// generated cases, a model judges each output against what was expected,
// and the prompt is rewritten from the failed training cases until it
// passes or the rounds run out. Only the skill's Pattern is run, judged and
// rewritten; the "prompt" entry of its tool definition is left alone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "evolution/skills.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/ports/llm.hpp"

namespace tovarin::evolution {

inline constexpr int defaultIterations = 10;
inline constexpr int maxIterations = 50;
inline constexpr int defaultTrainCases = 8;
inline constexpr int defaultHoldoutCases = 2;
inline constexpr double kConvergenceScore = 0.95;

// Expected is a short description of the behaviour, not an exact answer.
struct FitnessCase {
  std::string input;
  std::string expected;

  bool operator==(const FitnessCase&) const = default;
};

struct FitnessResult {
  double score = 0;  // passed / total; 0 without cases
  int64_t passed = 0;
  int64_t total = 0;
  std::vector<FitnessCase> train_fails;
  std::vector<FitnessCase> holdout_fails;
};

class FitnessEvaluator {
 public:
  virtual ~FitnessEvaluator() = default;
  virtual Result<FitnessResult> Evaluate(const Context& ctx, const Skill* skill, const std::vector<FitnessCase>& train,
                                         const std::vector<FitnessCase>& holdout) = 0;
};

class SkillOptimizer {
 public:
  virtual ~SkillOptimizer() = default;
  // The generations, the starting copy first; each later one is the
  // rewrite of the one before.
  virtual Result<std::vector<Skill>> Optimize(const Context& ctx, const Skill* skill,
                                              const std::vector<FitnessCase>& train,
                                              const std::vector<FitnessCase>& holdout, int iterations) = 0;
};

// A model failure never fails an evaluation: it fails the case.
class DefaultFitnessEvaluator final : public FitnessEvaluator {
 public:
  explicit DefaultFitnessEvaluator(std::shared_ptr<ports::LLMClient> llm) : llm_(std::move(llm)) {}

  Result<FitnessResult> Evaluate(const Context& ctx, const Skill* skill, const std::vector<FitnessCase>& train,
                                 const std::vector<FitnessCase>& holdout) override;

  // Cases passed, and the failed cases in order.
  std::pair<int64_t, std::vector<FitnessCase>> evaluateCases(const Context& ctx, const Skill& skill,
                                                             const std::vector<FitnessCase>& cases) const;
  // "" when the call fails.
  std::string generateOutput(const Context& ctx, const Skill& skill, const std::string& input) const;
  bool judgeMatch(const Context& ctx, const std::string& output, const std::string& expected) const;

 private:
  std::shared_ptr<ports::LLMClient> llm_;
};

std::shared_ptr<DefaultFitnessEvaluator> NewDefaultFitnessEvaluator(std::shared_ptr<ports::LLMClient> llm);

// Whether a judge's answer accepts the output. A refusal ("不是", "不符合",
// "not true") is no match even though it contains an accepting word.
bool judgeAnswerMatches(std::string_view answer);

// Every rewrite that changes the prompt is taken as the next generation;
// scores are never compared, so when all rounds are used the last
// generation has not been evaluated.
class LLMSkillOptimizer final : public SkillOptimizer {
 public:
  // store is held for wiring only; nothing here calls it.
  LLMSkillOptimizer(std::shared_ptr<ports::LLMClient> llm, std::shared_ptr<FitnessEvaluator> evaluator,
                    std::shared_ptr<SkillStore> store, logging::Logger logger)
      : llm_(std::move(llm)), evaluator_(std::move(evaluator)), store_(std::move(store)), logger_(std::move(logger)) {}

  Result<std::vector<Skill>> Optimize(const Context& ctx, const Skill* skill, const std::vector<FitnessCase>& train,
                                      const std::vector<FitnessCase>& holdout, int iterations) override;

  // A rewrite of the skill from its failed cases; none when there are no
  // failed cases or the model gives the prompt back unchanged.
  Result<std::optional<Skill>> mutate(const Context& ctx, const Skill& skill,
                                      const std::vector<FitnessCase>& fails) const;

 private:
  std::shared_ptr<ports::LLMClient> llm_;
  std::shared_ptr<FitnessEvaluator> evaluator_;
  std::shared_ptr<SkillStore> store_;
  logging::Logger logger_;
};

std::shared_ptr<LLMSkillOptimizer> NewLLMSkillOptimizer(std::shared_ptr<ports::LLMClient> llm,
                                                        std::shared_ptr<FitnessEvaluator> evaluator,
                                                        std::shared_ptr<SkillStore> store, logging::Logger logger);

// The mutation request for a prompt and its failed cases (at most ten
// listed, then a line with the total).
std::string mutationPrompt(const std::string& prompt, const std::vector<FitnessCase>& fails);

// Training and hold-out cases: the first ⌊4n/5⌋ (at least one) train.
std::pair<std::vector<FitnessCase>, std::vector<FitnessCase>> GenerateFitnessCases(const Skill* skill);
// Ten cases from the table of the skill's type.
std::vector<FitnessCase> generateDefaultCases(const Skill& skill);

}  // namespace tovarin::evolution
