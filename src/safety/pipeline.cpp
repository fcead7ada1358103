/*
 * Runs the registered layers in number order over one text and folds their verdicts into a single
 * result. AddLayer and Execute share the layer list under one mutex: adding marks it unsorted, and
 * the next run sorts it if needed, copies it and works on the copy without the lock. A block ends
 * the run at once, while weaker verdicts compete by ActionPriority. PipelineAdapter hands the
 * outcome on in the port's own result type.
 */
#include "safety/pipeline.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "common/record.hpp"
#include "safety/content_audit.hpp"
#include "safety/detectors.hpp"
#include "safety/obfuscation.hpp"

namespace tovarin::safety {

int ActionPriority(std::string_view action) {
  if (action == kActionWarn) return 1;
  if (action == kActionReview) return 2;
  if (action == kActionBlock) return 3;
  return 0;
}

SafetyResult NewAllowResult(std::string_view layer_name) {
  SafetyResult r;
  r.details = Json{{"layer", layer_name}};
  return r;
}

SafetyResult NewBlockResult(std::string category, std::string reason, double score, double threshold) {
  SafetyResult r;
  r.passed = false;
  r.score = score;
  r.threshold = threshold;
  r.action = std::string(kActionBlock);
  r.category = std::move(category);
  r.reason = std::move(reason);
  return r;
}

void SafetyPipeline::AddLayer(std::shared_ptr<SafetyLayer> layer) {
  if (!layer) return;
  std::unique_lock lock(mu_);
  layers_.push_back(std::move(layer));
  sorted_ = false;
}

int SafetyPipeline::LayerCount() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(layers_.size());
}

Result<SafetyResult> SafetyPipeline::Execute(const Context& ctx, std::string_view content) {
  std::vector<std::shared_ptr<SafetyLayer>> layers;
  {
    // The lock is exclusive because the sort changes layers_ and sorted_ in place.
    std::unique_lock lock(mu_);
    if (!sorted_) {
      // Stability keeps layers of equal number in the order they were added, which a plain sort
      // would not promise.
      std::stable_sort(layers_.begin(), layers_.end(),
                       [](const auto& a, const auto& b) { return a->Layer() < b->Layer(); });
      sorted_ = true;
    }
    // The copied pointers keep the layers alive and let Detect run unlocked, so a slow layer does
    // not hold up AddLayer.
    layers = layers_;
  }
  if (layers.empty()) {
    SafetyResult r;
    r.category = "pipeline";
    r.reason = "no layers registered";
    return r;
  }

  std::string action(kActionAllow);
  std::string category;
  std::string reason;
  double max_score = 0;
  double max_threshold = 0;
  Json details = Json::object();
  for (const auto& layer : layers) {
    auto verdict = layer->Detect(ctx, content);
    if (!verdict) {
      return Fail(Wrap(verdict.error(), "safety layer {}({}) error", layer->Layer(), layer->Name()));
    }
    if (!*verdict) continue;
    SafetyResult& r = **verdict;
    // The entry is made before the block check, so that a blocking layer's own verdict is in the
    // details too, and before the strings of r are moved out.
    details[layer->Name()] = ToJson(r);
    // The two maxima are independent and may come from different layers: 0.9/0.8 and 0.1/0.95 fold
    // into score 0.9 and threshold 0.95.
    max_score = std::max(max_score, r.score);
    max_threshold = std::max(max_threshold, r.threshold);
    if (r.action == kActionBlock) {
      SafetyResult out;
      out.passed = false;
      out.score = r.score;
      out.threshold = r.threshold;
      out.action = std::string(kActionBlock);
      out.category = std::move(r.category);
      out.reason = std::move(r.reason);
      out.details = std::move(details);
      return out;
    }
    // The comparison is strict, so among equal actions the first layer's category and reason stay,
    // and an action of rank 0 never replaces the initial "allow".
    if (ActionPriority(r.action) > ActionPriority(action)) {
      action = r.action;
      category = r.category;
      reason = r.reason;
    }
  }
  SafetyResult out;
  out.passed = true;
  out.score = max_score;
  out.threshold = max_threshold;
  out.action = std::move(action);
  out.category = std::move(category);
  out.reason = std::move(reason);
  out.details = std::move(details);
  return out;
}

void RegisterDefaultLayers(SafetyPipeline* pipeline) {
  if (!pipeline) return;
  pipeline->AddLayer(NewKeywordSelfHarmDetector(0.5));
  pipeline->AddLayer(NewKeywordPIILeakDetector(0.7));
  pipeline->AddLayer(NewRuleToxicityFilter(0.5));
  pipeline->AddLayer(NewKeywordBiasDetector(0.5));
  pipeline->AddLayer(NewKeywordHallucinationDetector(0.5));
  pipeline->AddLayer(NewRuleFactChecker(0.6));
  pipeline->AddLayer(NewKeywordCodeSecurityAuditor(0.6));
  pipeline->AddLayer(NewPrivacyComplianceFilter(0.5));
  pipeline->AddLayer(NewKeywordChildSafetyFilter(0.5));
  pipeline->AddLayer(NewRuleMisinformationDetector(0.5));
  pipeline->AddLayer(NewKeywordSensitiveTopicFilter(0.5));
  pipeline->AddLayer(NewKeywordPoliticalContentFilter(0.5));
  pipeline->AddLayer(NewFingerprintCopyrightChecker(0.5));
  pipeline->AddLayer(NewMemoryContentAuditLogger(1000));
}

void RegisterSecurityLayers(SafetyPipeline* pipeline, std::shared_ptr<ClassifierLLMClient> /*classifier*/,
                            const logging::Logger& /*logger*/) {
  if (!pipeline) return;
  pipeline->AddLayer(std::make_shared<UnicodeNormalizerLayer>());
  pipeline->AddLayer(std::make_shared<DecodeLayer>());
}

Result<ports::SafetyResult> PipelineAdapter::Check(const Context& ctx, const std::string& input) {
  if (!pipeline_) return ports::SafetyResult{false, "", input};
  auto result = pipeline_->Execute(ctx, input);
  if (!result) return Fail(result.error());
  // The port's flag is the inverse of passed; the reason goes along for warnings and reviews as
  // well.
  return ports::SafetyResult{!result->passed, result->reason, input};
}

}  // namespace tovarin::safety
