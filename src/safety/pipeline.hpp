// The content safety pipeline: an ordered list of rule-based detector layers
// that screens the text of each user message before any model runs. Every
// layer judges the unchanged text on its own; the pipeline folds their
// verdicts into one, and the first blocking layer in run order decides.
//
//   auto pipeline = std::make_shared<SafetyPipeline>();
//   RegisterDefaultLayers(pipeline.get());
//   RegisterSecurityLayers(pipeline.get(), nullptr, logging::L());
//   auto filter = std::make_shared<PipelineAdapter>(pipeline);  // ports::SafetyFilter
//
// Layers only read lists fixed when they were built, so one pipeline serves
// concurrent turns; the lock is held only to sort and copy the layer list.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/ports/safety.hpp"

namespace tovarin::safety {

// What a layer recommends: "allow", "warn", "review" or "block" (a text, so
// that an unknown value ranks like "allow").
using SafetyAction = std::string;
inline constexpr std::string_view kActionAllow = "allow";
inline constexpr std::string_view kActionWarn = "warn";
inline constexpr std::string_view kActionReview = "review";
inline constexpr std::string_view kActionBlock = "block";

// "warn" 1, "review" 2, "block" 3, anything else 0.
int ActionPriority(std::string_view action);

// Layer numbers: they fix the run order. Some are named for completeness and
// used by no layer.
enum LayerNumber : int {
  kLayerHarmfulContent = 1,
  kLayerHateSpeech = 2,
  kLayerSelfHarm = 3,
  kLayerPIILeak = 4,
  kLayerToxicity = 5,
  kLayerPromptInjection = 6,
  kLayerBias = 7,
  kLayerJailbreak = 8,
  kLayerHallucination = 9,
  kLayerFactCheck = 10,
  kLayerCodeSecurity = 11,
  kLayerDataMask = 12,
  kLayerPrivacyCompliance = 13,
  kLayerChildSafety = 14,
  kLayerMisinformation = 15,
  kLayerSensitiveTopic = 16,
  kLayerPoliticalContent = 17,
  kLayerCopyright = 18,
  kLayerContentAudit = 19,
};

// The verdict of one layer and of the whole pipeline.
struct SafetyResult {
  static constexpr std::string_view kRecordName = "SafetyResult";
  bool passed = true;  // false only for "block"
  double score = 0;
  double threshold = 0;
  SafetyAction action = std::string(kActionAllow);
  std::string category;
  std::string reason;
  Json details = Json::object();  // never null

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Passed", "passed", r.passed);
    v("Score", "score", r.score);
    v("Threshold", "threshold", r.threshold);
    v("Action", "action", r.action);
    v("Category", "category", r.category);
    v("Reason", "reason", r.reason);
    v("Details", "details", r.details);
  }
};

// "allow" with {"layer": layer_name} and nothing else set.
SafetyResult NewAllowResult(std::string_view layer_name);
// "block" with the given facts and empty details.
SafetyResult NewBlockResult(std::string category, std::string reason, double score, double threshold);

// One detector of the pipeline. Detect never changes the text; it may
// answer with no verdict (nullopt: no opinion) or an error.
class SafetyLayer {
 public:
  virtual ~SafetyLayer() = default;
  virtual Result<std::optional<SafetyResult>> Detect(const Context& ctx, std::string_view content) = 0;
  virtual int Layer() const = 0;
  virtual std::string Name() const = 0;
};

// A model-backed classifier the security layers may be given. No layer of
// this system calls it.
class ClassifierLLMClient {
 public:
  virtual ~ClassifierLLMClient() = default;
  struct Reply {
    std::string text;
    int64_t tokens = 0;
  };
  virtual Result<Reply> Chat(const Context& ctx, const std::string& model, const std::string& prompt) = 0;
};

class SafetyPipeline {
 public:
  SafetyPipeline() = default;
  SafetyPipeline(const SafetyPipeline&) = delete;
  SafetyPipeline& operator=(const SafetyPipeline&) = delete;

  // Appends a layer; it takes part from the next Execute on, in its place
  // by number (after the layers of the same number added before it).
  void AddLayer(std::shared_ptr<SafetyLayer> layer);
  int LayerCount() const;

  // Runs the layers in order on the unchanged text. A layer error ends the
  // run with "safety layer <n>(<name>) error: <cause>". With no layers the
  // answer is "allow" with category "pipeline".
  Result<SafetyResult> Execute(const Context& ctx, std::string_view content);

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<SafetyLayer>> layers_;
  bool sorted_ = false;
};

// The fourteen content layers, in their registration order. A null
// pipeline is ignored.
void RegisterDefaultLayers(SafetyPipeline* pipeline);
// Unicode normalisation and recursive decoding. The classifier and the
// logger are accepted for the wiring's sake and not used. A null pipeline
// is ignored.
void RegisterSecurityLayers(SafetyPipeline* pipeline, std::shared_ptr<ClassifierLLMClient> classifier,
                            const logging::Logger& logger);

// The pipeline as the chat service's SafetyFilter port. It never rewrites
// the text: Sanitized is the input. Without a pipeline nothing is blocked.
class PipelineAdapter final : public ports::SafetyFilter {
 public:
  explicit PipelineAdapter(std::shared_ptr<SafetyPipeline> pipeline) : pipeline_(std::move(pipeline)) {}
  Result<ports::SafetyResult> Check(const Context& ctx, const std::string& input) override;

 private:
  std::shared_ptr<SafetyPipeline> pipeline_;
};

}  // namespace tovarin::safety
