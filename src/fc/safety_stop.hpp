// Two checks of a model's answer: a finish reason that says the service
// stopped the answer for safety, and an answer that claims to have handed
// work to a background task (with a task reference) without having done so.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tovarin::fc {

inline constexpr std::string_view kDashScopeContentFilterReason = "内容触发安全过滤（DashScope content_filter）";
inline constexpr std::string_view kAnthropicRefusalReason = "模型拒绝回答请求（Anthropic refusal）";
inline constexpr std::string_view kOpenAIContentFilterReason = "内容触发安全过滤（OpenAI content_filter）";

struct SafetyDetection {
  bool matched = false;
  std::string reason;
};

// Recognises one service's safety stop from a finish reason.
class SafetyFinishReasonDetector {
 public:
  virtual ~SafetyFinishReasonDetector() = default;
  virtual std::string_view Name() const = 0;
  virtual SafetyDetection Detect(std::string_view finish_reason, int64_t tool_call_count) const = 0;
};

// The detectors in the order they are asked; the first match decides, so
// "content_filter" from any service is reported by the first.
const std::vector<std::unique_ptr<SafetyFinishReasonDetector>>& SafetyFinishReasonDetectors();

struct SafetyFinishReasonResult {
  bool terminated = false;
  std::string reason;
  std::string detector_name;
  bool had_tool_calls = false;
};

// A match is also written to the plain standard-error log ("[TP-GAP-02] …").
SafetyFinishReasonResult DetectSafetyFinishReason(std::string_view finish_reason, int64_t tool_call_count);

// Claim verbs, task-reference markers and the markers of talk about earlier
// work, in the order they are tested.
const std::vector<std::string_view>& dispatchClaimVerbs();
const std::vector<std::string_view>& dispatchClaimTaskMarkers();
const std::vector<std::string_view>& dispatchClaimHistoryMarkers();

// A claim: a verb, a task reference, and no word about earlier work.
bool LooksLikeDispatchClaim(std::string_view content);

}  // namespace tovarin::fc
