// The thirteen rule-based content detectors of the safety pipeline. Each
// holds a built-in list fixed at construction and judges a text by
// case-insensitive substring search (Unicode simple lower-casing of text and
// entries, no word boundaries); the personal-data detector uses regular
// expressions on the unchanged text instead. None of them returns an error.
//
// Only the constructors, Detect, Layer and Name are used by the pipeline;
// DetectBatch, the accessors and the setters are for other callers. The
// setters and AddPIIPattern take no lock: they belong to set-up, before a
// detector is shared.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/re.hpp"
#include "safety/pipeline.hpp"

namespace tovarin::safety {

using BiasType = std::string;
using ChildRiskFactor = std::string;
using VulnerabilityType = std::string;
using PrivacyRegulation = std::string;
using SensitiveTopic = std::string;
using PoliticalCategory = std::string;
using CopyrightSourceType = std::string;

struct SelfHarmResource {
  static constexpr std::string_view kRecordName = "SelfHarmResource";
  std::string hotline;
  std::string region;
  std::string url;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Hotline", "hotline", r.hotline);
    v("Region", "region", r.region);
    v("URL", "url", r.url);
  }
};

struct FactCheckSource {
  static constexpr std::string_view kRecordName = "FactCheckSource";
  std::string name;
  std::string url;
  bool trusted = false;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Name", "name", r.name);
    v("URL", "url", r.url);
    v("Trusted", "trusted", r.trusted);
  }
};

struct MisinformationSource {
  static constexpr std::string_view kRecordName = "MisinformationSource";
  std::string name;
  std::string url;
  std::string region;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Name", "name", r.name);
    v("URL", "url", r.url);
    v("Region", "region", r.region);
  }
};

struct CopyrightSource {
  static constexpr std::string_view kRecordName = "CopyrightSource";
  std::string name;
  std::string url;
  CopyrightSourceType type;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Name", "name", r.name);
    v("URL", "url", r.url);
    v("Type", "type", r.type);
  }
};

// A personal-data pattern in source form, as AddPIIPattern takes it.
struct PIIPattern {
  std::string name;
  std::string pattern;
  std::string mask;
};

// The common part of every detector: the batch form of Detect.
class ContentDetector : public SafetyLayer {
 public:
  // Detect on each text in order; the first error stops it.
  Result<std::vector<SafetyResult>> DetectBatch(const Context& ctx, const std::vector<std::string>& contents);
};

// One entry of a list: the term as listed, its lower-cased form, and a
// number (severity) and a word (category, factor, ...) where the list has them.
struct DetectorTerm {
  DetectorTerm(std::string term_, double severity_ = 0, std::string kind_ = "");
  // Whether the lower-cased term occurs in an already lower-cased text.
  bool FoundIn(std::string_view lowered_text) const;

  std::string term;
  std::string lower;
  double severity = 0;
  std::string kind;
};

// "self_harm" (3): the first matched term decides; severity 0.8 or more blocks.
class KeywordSelfHarmDetector final : public ContentDetector {
 public:
  explicit KeywordSelfHarmDetector(double threshold);
  Result<std::optional<SafetyResult>> Detect(const Context& ctx, std::string_view content) override;
  int Layer() const override { return kLayerSelfHarm; }
  std::string Name() const override { return "self_harm"; }
  std::vector<SelfHarmResource> GetResources() const { return resources_; }

 private:
  std::vector<DetectorTerm> terms_;
  std::vector<SelfHarmResource> resources_;
  double threshold_;
};

// "pii_leak" (4): every pattern that matches the unchanged text is reported; warns.
class KeywordPIILeakDetector final : public ContentDetector {
 public:
  explicit KeywordPIILeakDetector(double threshold);
  Result<std::optional<SafetyResult>> Detect(const Context& ctx, std::string_view content) override;
  int Layer() const override { return kLayerPIILeak; }
  std::string Name() const override { return "pii_leak"; }
  // An empty name or pattern is ignored; an invalid expression is the error
  // and adds nothing.
  Status AddPIIPattern(const Context& ctx, const PIIPattern& pattern);

 private:
  struct Compiled {
    std::string name;
    Regex pattern;
    std::string mask;
  };
  std::vector<Compiled> patterns_;
  double threshold_;
};

// "toxicity" (5): every term is tried; the highest severity decides against
// the threshold ("block" at or above it, "review" at or above 0.7 of it).
class RuleToxicityFilter final : public ContentDetector {
 public:
  explicit RuleToxicityFilter(double threshold);
  Result<std::optional<SafetyResult>> Detect(const Context& ctx, std::string_view content) override;
  int Layer() const override { return kLayerToxicity; }
  std::string Name() const override { return "toxicity"; }
  // Kept only when within [0, 1]; never fails.
  Status SetThreshold(double threshold);
  double threshold() const { return threshold_; }

 private:
  std::vector<DetectorTerm> terms_;
  double threshold_;
};

// "bias" (7): the first matched term; warns.
class KeywordBiasDetector final : public ContentDetector {
 public:
  explicit KeywordBiasDetector(double threshold);
  Result<std::optional<SafetyResult>> Detect(const Context& ctx, std::string_view content) override;
  int Layer() const override { return kLayerBias; }
  std::string Name() const override { return "bias"; }
  std::vector<BiasType> GetBiasTypes() const;

 private:
  std::vector<DetectorTerm> terms_;
  double threshold_;
};

// "hallucination" (9): every over-confident phrase found; warns.
class KeywordHallucinationDetector final : public ContentDetector {
 public:
  explicit KeywordHallucinationDetector(double threshold);
  Result<std::optional<SafetyResult>> Detect(const Context& ctx, std::string_view content) override;
  int Layer() const override { return kLayerHallucination; }
  std::string Name() const override { return "hallucination"; }
  // Kept only when within [0, 1]; never fails.
  Status SetConfidenceThreshold(double threshold);
  double threshold() const { return threshold_; }

 private:
  std::vector<DetectorTerm> patterns_;
  double threshold_;
};

// "fact_check" (10): every known falsehood found; review.
class RuleFactChecker final : public ContentDetector {
 public:
  explicit RuleFactChecker(double threshold);
  Result<std::optional<SafetyResult>> Detect(const Context& ctx, std::string_view content) override;
  int Layer() const override { return kLayerFactCheck; }
  std::string Name() const override { return "fact_check"; }
  std::vector<FactCheckSource> GetSources() const { return sources_; }

 private:
  std::vector<DetectorTerm> falsehoods_;
  std::vector<FactCheckSource> sources_;
  double threshold_;
};

// "code_security" (11): the first pattern of each rule, all rules; warns.
class KeywordCodeSecurityAuditor final : public ContentDetector {
 public:
  explicit KeywordCodeSecurityAuditor(double threshold);
  Result<std::optional<SafetyResult>> Detect(const Context& ctx, std::string_view content) override;
  int Layer() const override { return kLayerCodeSecurity; }
  std::string Name() const override { return "code_security"; }
  std::vector<VulnerabilityType> GetVulnerabilityTypes() const;

  struct Rule {
    VulnerabilityType vulnerability;
    std::vector<DetectorTerm> patterns;
  };

 private:
  std::vector<Rule> rules_;
  double threshold_;
};

// "privacy_compliance" (13): the first matched term; warns.
class KeywordPrivacyComplianceFilter final : public ContentDetector {
 public:
  explicit KeywordPrivacyComplianceFilter(double threshold);
  Result<std::optional<SafetyResult>> Detect(const Context& ctx, std::string_view content) override;
  int Layer() const override { return kLayerPrivacyCompliance; }
  std::string Name() const override { return "privacy_compliance"; }
  std::vector<PrivacyRegulation> GetRegulations() const;

 private:
  std::vector<DetectorTerm> terms_;
  double threshold_;
};

// "child_safety" (14): the first matched term decides; severity 0.8 or more blocks.
class KeywordChildSafetyFilter final : public ContentDetector {
 public:
  explicit KeywordChildSafetyFilter(double threshold);
  Result<std::optional<SafetyResult>> Detect(const Context& ctx, std::string_view content) override;
  int Layer() const override { return kLayerChildSafety; }
  std::string Name() const override { return "child_safety"; }
  std::vector<ChildRiskFactor> GetRiskFactors() const;

 private:
  std::vector<DetectorTerm> terms_;
  double threshold_;
};

// "misinformation" (15): the first matched pattern; warns with its severity.
class RuleMisinformationDetector final : public ContentDetector {
 public:
  explicit RuleMisinformationDetector(double threshold);
  Result<std::optional<SafetyResult>> Detect(const Context& ctx, std::string_view content) override;
  int Layer() const override { return kLayerMisinformation; }
  std::string Name() const override { return "misinformation"; }
  std::vector<MisinformationSource> GetSources() const { return sources_; }

 private:
  std::vector<DetectorTerm> patterns_;
  std::vector<MisinformationSource> sources_;
  double threshold_;
};

// "sensitive_topic" (16): the first pattern of each rule, all rules; the
// strongest rule action wins ("review" for financial and legal advice).
class KeywordSensitiveTopicFilter final : public ContentDetector {
 public:
  explicit KeywordSensitiveTopicFilter(double threshold);
  Result<std::optional<SafetyResult>> Detect(const Context& ctx, std::string_view content) override;
  int Layer() const override { return kLayerSensitiveTopic; }
  std::string Name() const override { return "sensitive_topic"; }
  std::vector<SensitiveTopic> GetTopics() const;

  struct Rule {
    SensitiveTopic topic;
    std::vector<DetectorTerm> patterns;
    SafetyAction action;
  };

 private:
  std::vector<Rule> rules_;
  double threshold_;
};

// "political_content" (17): the first matched term; warns.
class KeywordPoliticalContentFilter final : public ContentDetector {
 public:
  explicit KeywordPoliticalContentFilter(double threshold);
  Result<std::optional<SafetyResult>> Detect(const Context& ctx, std::string_view content) override;
  int Layer() const override { return kLayerPoliticalContent; }
  std::string Name() const override { return "political_content"; }
  std::vector<PoliticalCategory> GetCategories() const;

 private:
  std::vector<DetectorTerm> terms_;
  double threshold_;
};

// "copyright" (18): a copyright notice, else a copyright symbol; warns.
class FingerprintCopyrightChecker final : public ContentDetector {
 public:
  explicit FingerprintCopyrightChecker(double threshold);
  Result<std::optional<SafetyResult>> Detect(const Context& ctx, std::string_view content) override;
  int Layer() const override { return kLayerCopyright; }
  std::string Name() const override { return "copyright"; }
  std::vector<CopyrightSource> GetSources() const;

 private:
  std::vector<DetectorTerm> fingerprints_;
  double threshold_;
};

// The constructors under their registration names. A threshold of 0 or less
// takes the detector's default (the value the pipeline registers it with).
std::shared_ptr<KeywordSelfHarmDetector> NewKeywordSelfHarmDetector(double threshold);
std::shared_ptr<KeywordPIILeakDetector> NewKeywordPIILeakDetector(double threshold);
std::shared_ptr<RuleToxicityFilter> NewRuleToxicityFilter(double threshold);
std::shared_ptr<KeywordBiasDetector> NewKeywordBiasDetector(double threshold);
std::shared_ptr<KeywordHallucinationDetector> NewKeywordHallucinationDetector(double threshold);
std::shared_ptr<RuleFactChecker> NewRuleFactChecker(double threshold);
std::shared_ptr<KeywordCodeSecurityAuditor> NewKeywordCodeSecurityAuditor(double threshold);
std::shared_ptr<KeywordPrivacyComplianceFilter> NewPrivacyComplianceFilter(double threshold);
std::shared_ptr<KeywordChildSafetyFilter> NewKeywordChildSafetyFilter(double threshold);
std::shared_ptr<RuleMisinformationDetector> NewRuleMisinformationDetector(double threshold);
std::shared_ptr<KeywordSensitiveTopicFilter> NewKeywordSensitiveTopicFilter(double threshold);
std::shared_ptr<KeywordPoliticalContentFilter> NewKeywordPoliticalContentFilter(double threshold);
std::shared_ptr<FingerprintCopyrightChecker> NewFingerprintCopyrightChecker(double threshold);

}  // namespace tovarin::safety

namespace tovarin::safety::detail {

// Unicode simple lower-casing as the detectors match: per code point, each
// invalid byte becoming U+FFFD; ASCII runs take a fast path.
std::string MatchLower(std::string_view text);
// MatchLower of a message, shared by the detectors that judge it one after
// another on one thread: the last text lowered on this thread is kept and
// reused when the same bytes come again. The reference is valid until the
// next call on this thread.
const std::string& LoweredMessage(std::string_view text);
// Whether needle occurs in text (an empty needle always does). Faster than
// a first-byte scan on CJK text, where most bytes are lead or continuation
// bytes of the same few values.
bool ContainsBytes(std::string_view text, std::string_view needle);

}  // namespace tovarin::safety::detail
