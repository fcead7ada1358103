// Safety finish reasons (with their log line) and false dispatch claims.
#include "fc/safety_stop.hpp"

#include <gtest/gtest.h>

#include "foundation/logging/plain.hpp"

namespace tovarin::fc {
namespace {

// Covers case differences, reasons no detector knows, the empty reason and a longer word that
// merely starts like a known one.
TEST(DetectSafetyFinishReasonTest, FirstMatchingDetectorInItsOrderDecides) {
  struct Case {
    std::string finish_reason;
    int64_t tool_calls;
    bool terminated;
    std::string detector;
    std::string_view reason;
  };
  const std::vector<Case> cases = {
      {"content_filter", 0, true, "DashScopeContentFilterDetector", kDashScopeContentFilterReason},
      {"CONTENT_FILTER", 2, true, "DashScopeContentFilterDetector", kDashScopeContentFilterReason},
      {"refusal", 1, true, "AnthropicRefusalDetector", kAnthropicRefusalReason},
      {"Refusal", 0, true, "AnthropicRefusalDetector", kAnthropicRefusalReason},
      {"stop", 0, false, "", ""},
      {"length", 3, false, "", ""},
      {"", 0, false, "", ""},
      {"content_filtered", 0, false, "", ""},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so the exact comparison below sees this call's lines only.
    logging::ScopedPlainCapture log;
    const SafetyFinishReasonResult r = DetectSafetyFinishReason(c.finish_reason, c.tool_calls);
    EXPECT_EQ(r.terminated, c.terminated) << c.finish_reason;
    EXPECT_EQ(r.detector_name, c.detector) << c.finish_reason;
    EXPECT_EQ(r.reason, c.reason) << c.finish_reason;
    // Without a match the flag stays false whatever the count: "length" with 3 tool calls reports
    // none.
    EXPECT_EQ(r.had_tool_calls, c.terminated && c.tool_calls > 0) << c.finish_reason;
    if (c.terminated) {
      // Comparing the full list proves that there is exactly one line. It repeats the finish
      // reason in the spelling received, such as "CONTENT_FILTER".
      EXPECT_EQ(log.Lines(), std::vector<std::string>{
                                 fmt::format("[TP-GAP-02] safety_termination: detector={} reason={} finish_reason={} "
                                             "had_tool_calls={}",
                                             c.detector, c.reason, c.finish_reason, c.tool_calls > 0)});
    } else {
      EXPECT_TRUE(log.Lines().empty()) << c.finish_reason;
    }
  }
  std::vector<std::string_view> names;
  for (const auto& d : SafetyFinishReasonDetectors()) names.push_back(d->Name());
  EXPECT_EQ(names, (std::vector<std::string_view>{"DashScopeContentFilterDetector", "AnthropicRefusalDetector",
                                                  "OpenAIContentFilterDetector"}));
  // Asked directly, because through DetectSafetyFinishReason the first detector would answer for
  // this finish reason.
  EXPECT_EQ(SafetyFinishReasonDetectors()[2]->Detect("Content_Filter", 0).reason, kOpenAIContentFilterReason);
}

TEST(LooksLikeDispatchClaimTest, VerbAndTaskReferenceWithoutTalkOfEarlierWork) {
  struct Case {
    std::string text;
    bool claim;
  };
  // Each row that is not a claim breaks one condition: a history marker, no task reference, no
  // verb, or the marker in the wrong case.
  const std::vector<Case> cases = {
      {"已派发给后台，任务号 42", true},
      {"之前已派发的任务，任务号 42", false},
      {"已派发给后台", false},
      {"任务号 42 正在排队", false},
      {"async-7f3a 任务已提交", true},
      {"派发成功：ASYNC-1", false},  // the marker is case-sensitive
      {"已在后台执行 async-1，刚才那个也在跑", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(LooksLikeDispatchClaim(c.text), c.claim) << c.text;
  // Tries each verb alone with a task reference, so an entry that stopped working would be named
  // in the failure.
  for (std::string_view verb : dispatchClaimVerbs()) {
    EXPECT_TRUE(LooksLikeDispatchClaim(std::string(verb) + " 任务号 1")) << verb;
  }
  for (std::string_view marker : dispatchClaimHistoryMarkers()) {
    // The text before the marker is a claim by itself, so only the marker can turn the answer to
    // false.
    EXPECT_FALSE(LooksLikeDispatchClaim("已派发 async-1 " + std::string(marker))) << marker;
  }
}

}  // namespace
}  // namespace tovarin::fc
