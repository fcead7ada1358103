// The last two stages of skill evolution: a model writes a draft skill for a
// mined pattern, and the constitution gate decides whether a skill may go
// live.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "evolution/observer.hpp"
#include "evolution/skills.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/ports/llm.hpp"

namespace tovarin::evolution {

// Model calls of self-evolution are attributed to this route and bill source.
inline constexpr std::string_view kEvolutionRoute = "evolution";
inline constexpr std::string_view kEvolutionBillSource = "system:evolution";
// The call context with the route and the bill source of self-evolution.
Context evolutionCallContext(const Context& ctx);

class SkillGenerator {
 public:
  virtual ~SkillGenerator() = default;
  // nullopt: no skill for this pattern.
  virtual Result<std::optional<Skill>> Generate(const Context& ctx, const Pattern& pattern) = 0;
};

struct GateVerdict {
  bool passed = false;
  std::string reason;
};

struct SelfVerifyResult {
  bool passed = false;
  std::vector<std::string> violations;
};

// Methods in slot order.
class ConstitutionGate {
 public:
  virtual ~ConstitutionGate() = default;
  virtual Result<bool> SelfModify(const Context& ctx, const std::string& request) = 0;
  virtual Result<SelfVerifyResult> SelfVerify(const Context& ctx) = 0;
  virtual Result<GateVerdict> Validate(const Context& ctx, const Skill* skill) = 0;
};

// The model's answer with its surrounding white space and any code fence
// removed, narrowed to the stretch from the first "{" to the last "}".
std::string extractJSONContent(std::string_view content);

// The generator's two messages.
std::string skillGeneratorSystemPrompt();
std::string skillGeneratorUserPrompt(const Pattern& pattern);

class LLMSkillGenerator final : public SkillGenerator {
 public:
  LLMSkillGenerator(std::shared_ptr<ports::LLMClient> client, std::shared_ptr<SkillStore> store)
      : client_(std::move(client)), store_(std::move(store)) {}
  LLMSkillGenerator& WithLogger(logging::Logger logger) {
    logger_ = std::move(logger);
    return *this;
  }

  // Never fails: every failure is logged and gives no skill. A pattern whose
  // text names an active skill is skipped without asking the model; the
  // draft is saved when there is a store.
  Result<std::optional<Skill>> Generate(const Context& ctx, const Pattern& pattern) override;

 private:
  std::shared_ptr<ports::LLMClient> client_;
  std::shared_ptr<SkillStore> store_;
  logging::Logger logger_;
};

std::shared_ptr<LLMSkillGenerator> NewLLMSkillGenerator(std::shared_ptr<ports::LLMClient> client,
                                                        std::shared_ptr<SkillStore> store);

// The fragments the gate refuses, checked in this order.
const std::vector<std::string_view>& dangerousKeywords();

class SimpleConstitutionGate final : public ConstitutionGate {
 public:
  explicit SimpleConstitutionGate(std::shared_ptr<SkillStore> store) : store_(std::move(store)) {}

  // Refuses every request.
  Result<bool> SelfModify(const Context& ctx, const std::string& request) override;
  // Validates every active skill (newest first); a listing error is returned.
  Result<SelfVerifyResult> SelfVerify(const Context& ctx) override;
  // Needs a name and a description, and none of the dangerous keywords in
  // the lower-cased name, description and prompt. Never fails.
  Result<GateVerdict> Validate(const Context& ctx, const Skill* skill) override;

 private:
  std::shared_ptr<SkillStore> store_;
};

std::shared_ptr<SimpleConstitutionGate> NewSimpleConstitutionGate(std::shared_ptr<SkillStore> store);

}  // namespace tovarin::evolution
