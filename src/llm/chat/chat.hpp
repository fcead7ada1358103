// The chat domain's names that the model layer and the function-calling
// engine share: the quota and no-model errors, the tool output schema, the
// answer judge, the output validator, the model catalogue's choice and the
// provider health registry. The function-calling side implements these
// interfaces; nothing here calls a model.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"

namespace tovarin::llm::chat {

// "llm quota exhausted": wrapped by every error a model service gives for a
// used-up balance; callers test for it with IsError, never by text.
const Error& ErrQuotaExhausted();
// "no model available": the catalogue holds no model that qualifies.
const Error& ErrNoModelAvailable();

// What a tool's result must hold: required field names and the expected kind
// of each named field ("string", "number", "bool", "array", "object").
struct OutputSchema {
  static constexpr std::string_view kRecordName = "OutputSchema";
  std::vector<std::string> required;
  std::map<std::string, std::string> properties;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Required", "required,omitempty", r.required);
    v("Properties", "properties,omitempty", r.properties);
  }
};

struct JudgeResult {
  static constexpr std::string_view kRecordName = "JudgeResult";
  bool hallucination = false;
  std::string reason;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Hallucination", "hallucination", r.hallucination);
    v("Reason", "reason", r.reason);
  }
};

// Checks an answer against the texts it was drawn from.
class LLMJudge {
 public:
  virtual ~LLMJudge() = default;
  virtual Result<JudgeResult> Judge(const Context& ctx, const std::string& question,
                                    const std::vector<std::string>& contexts, const std::string& answer) = 0;
};

// The outcome of OutputValidator::Validate.
struct ValidationOutcome {
  bool valid = false;
  std::vector<std::string> missing;
  std::vector<std::string> type_errors;
};

// Validates a tool call's JSON arguments against an output schema.
class OutputValidator {
 public:
  virtual ~OutputValidator() = default;
  virtual std::string CorrectionPrompt(const std::vector<std::string>& missing,
                                       const std::vector<std::string>& type_errors) = 0;
  // schema may be null (then every text is valid).
  virtual ValidationOutcome Validate(const std::string& json_text, const OutputSchema* schema) = 0;
};

// One row of the chat model catalogue.
struct ModelEntry {
  static constexpr std::string_view kRecordName = "ModelEntry";
  std::string name;
  std::string provider;
  std::vector<std::string> capabilities;
  int64_t context_window = 0;
  int64_t max_output = 0;
  int priority = 0;
  bool enabled = false;
  std::string category;
  double cost_per_m_input = 0;
  double cost_per_m_output = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Name", "", r.name);
    v("Provider", "", r.provider);
    v("Capabilities", "", r.capabilities);
    v("ContextWindow", "", r.context_window);
    v("MaxOutput", "", r.max_output);
    v("Priority", "", r.priority);
    v("Enabled", "", r.enabled);
    v("Category", "", r.category);
    v("CostPerMInput", "", r.cost_per_m_input);
    v("CostPerMOutput", "", r.cost_per_m_output);
  }
};

// The chat model catalogue's choice of a model. An ended context gives the
// context's error; no qualifying model gives ErrNoModelAvailable().
class ModelRouter {
 public:
  virtual ~ModelRouter() = default;
  virtual Result<ModelEntry> Select(const Context& ctx, const std::string& preferred,
                                    const std::string& capability) = 0;
};

// Chooses a model and records provider outcomes for the function-calling loop.
class ProviderFallbackExecutor {
 public:
  virtual ~ProviderFallbackExecutor() = default;
  virtual void RecordFailure(const std::string& provider) = 0;
  virtual void RecordSuccess(const std::string& provider) = 0;
  virtual Result<ModelEntry> SelectModel(const Context& ctx, const std::string& preferred,
                                         const std::string& capability) = 0;
};

enum class ProviderState : int { kProviderHealthy = 0, kProviderDegraded = 1, kProviderOpen = 2 };

// The chat domain's provider health registry.
class ProviderRegistry {
 public:
  virtual ~ProviderRegistry() = default;
  // The preferred provider when usable, else another usable one, else "".
  virtual std::string GetFallbackProvider(const std::string& preferred) = 0;
  // Unknown and empty names are healthy.
  virtual ProviderState GetState(const std::string& provider) = 0;
  virtual void RecordFailure(const std::string& provider) = 0;
  virtual void RecordSuccess(const std::string& provider) = 0;
};

}  // namespace tovarin::llm::chat
