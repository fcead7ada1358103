/*
 * Recognises safety stops by asking a fixed list of detectors about the finish reason, and spots
 * answers that claim a background dispatch by searching them for marker phrases. The two checks
 * share no data and keep no state between calls; the detector and phrase lists are built on first
 * use and then only read. A matching detector supplies the reason and its own name, which go into
 * both the result and one log line.
 */
#include "fc/safety_stop.hpp"

#include "common/text.hpp"
#include "fc/tool_failure.hpp"
#include "foundation/logging/plain.hpp"

namespace tovarin::fc {
namespace {

// One class serves all the services, which differ only in the three strings. They are held as
// views, so the text passed in must outlive the detector; the list below passes literals and
// constants.
class FinishReasonDetector final : public SafetyFinishReasonDetector {
 public:
  FinishReasonDetector(std::string_view name, std::string_view finish_reason, std::string_view reason)
      : name_(name), finish_reason_(finish_reason), reason_(reason) {}
  std::string_view Name() const override { return name_; }
  SafetyDetection Detect(std::string_view finish_reason, int64_t /*tool_call_count*/) const override {
    // Compares the whole text without regard to case: "Refusal" matches "refusal", but
    // "content_filtered" does not match "content_filter".
    if (!EqualFold(finish_reason, finish_reason_)) return {};
    return {true, std::string(reason_)};
  }

 private:
  std::string_view name_;
  std::string_view finish_reason_;
  std::string_view reason_;
};

}  // namespace

const std::vector<std::unique_ptr<SafetyFinishReasonDetector>>& SafetyFinishReasonDetectors() {
  // Built by a lambda because unique_ptr cannot be copied out of an initializer list. A local
  // static is initialised once, even when several threads arrive together.
  static const auto detectors = [] {
    std::vector<std::unique_ptr<SafetyFinishReasonDetector>> list;
    list.push_back(std::make_unique<FinishReasonDetector>("DashScopeContentFilterDetector", "content_filter",
                                                          kDashScopeContentFilterReason));
    list.push_back(
        std::make_unique<FinishReasonDetector>("AnthropicRefusalDetector", "refusal", kAnthropicRefusalReason));
    list.push_back(std::make_unique<FinishReasonDetector>("OpenAIContentFilterDetector", "content_filter",
                                                          kOpenAIContentFilterReason));
    return list;
  }();
  return detectors;
}

SafetyFinishReasonResult DetectSafetyFinishReason(std::string_view finish_reason, int64_t tool_call_count) {
  // An empty finish reason is no safety stop, so no detector is asked and nothing is logged.
  if (finish_reason.empty()) return {};
  for (const auto& detector : SafetyFinishReasonDetectors()) {
    SafetyDetection d = detector->Detect(finish_reason, tool_call_count);
    if (!d.matched) continue;
    // The reason is moved out of d, so the log line below must read it from result. For
    // "CONTENT_FILTER" with 2 tool calls, the first detector matches and had_tool_calls becomes
    // true.
    SafetyFinishReasonResult result{.terminated = true,
                                    .reason = std::move(d.reason),
                                    .detector_name = std::string(detector->Name()),
                                    .had_tool_calls = tool_call_count > 0};
    logging::PlainLinef("[TP-GAP-02] safety_termination: detector={} reason={} finish_reason={} had_tool_calls={}",
                        result.detector_name, result.reason, finish_reason, result.had_tool_calls);
    return result;
  }
  return {};
}

const std::vector<std::string_view>& dispatchClaimVerbs() {
  static const std::vector<std::string_view> verbs = {"已派发",     "已为你派发", "已提交到后台", "已在后台执行",
                                                      "已开始执行", "派发成功",   "任务已提交"};
  return verbs;
}

const std::vector<std::string_view>& dispatchClaimTaskMarkers() {
  static const std::vector<std::string_view> markers = {"任务号", "async-"};
  return markers;
}

const std::vector<std::string_view>& dispatchClaimHistoryMarkers() {
  static const std::vector<std::string_view> markers = {"上次", "上一轮", "之前", "历史", "刚才那个", "前面提到"};
  return markers;
}

// Plain substring tests on the whole text. "已派发给后台，任务号 42" has a verb and a task reference and is
// a claim; a history marker anywhere, such as "之前" in front, turns it into a report of earlier
// work.
bool LooksLikeDispatchClaim(std::string_view content) {
  if (content.empty()) return false;
  if (!containsAny(content, dispatchClaimVerbs())) return false;
  if (!containsAny(content, dispatchClaimTaskMarkers())) return false;
  return !containsAny(content, dispatchClaimHistoryMarkers());
}

}  // namespace tovarin::fc
