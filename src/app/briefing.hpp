// The self-reflection briefing: the assistant's plain-words report on its
// own work, made from the statistics collector's figures, written as
// "briefing.json" in the data folder and read back for the endpoint. The
// text comes from a model when a client is set, otherwise from a fixed
// template (the program sets no client, so every briefing is the template).
//
//   BriefingGenerator gen(db, collector, log);
//   auto out = gen.GenerateBriefing(ctx);     // out.briefing, out.error
//   auto latest = gen.GetLatestBriefing();    // the placeholder when none
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/stats_collector.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/time.hpp"
#include "foundation/logging/logging.hpp"
#include "storage/db.hpp"

namespace tovarin::app {

// The text "简报尚未生成，Tovarin 正在观察中…" of the placeholder briefing.
inline constexpr std::string_view kBriefingPlaceholderText = "简报尚未生成，Tovarin 正在观察中…";

// Writes the briefing text from a prompt.
class BriefingLLMClient {
 public:
  virtual ~BriefingLLMClient() = default;
  virtual Result<std::string> Chat(const Context& ctx, const std::string& prompt) = 0;
};

struct MetricWindow {
  static constexpr std::string_view kRecordName = "MetricWindow";
  std::string label;
  int64_t conversations = 0;
  int64_t tool_calls = 0;
  int64_t llm_calls = 0;
  int64_t tokens = 0;
  int64_t errors = 0;
  double avg_latency_ms = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Label", "label", r.label);
    v("Conversations", "conversations", r.conversations);
    v("ToolCalls", "tool_calls", r.tool_calls);
    v("LLMCalls", "llm_calls", r.llm_calls);
    v("Tokens", "tokens", r.tokens);
    v("Errors", "errors", r.errors);
    v("AvgLatencyMs", "avg_latency_ms", r.avg_latency_ms);
  }
};

struct MetricChart {
  static constexpr std::string_view kRecordName = "MetricChart";
  std::optional<std::vector<std::string>> dates;
  std::optional<std::vector<int64_t>> values;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Dates", "dates", r.dates);
    v("Values", "values", r.values);
  }
};

struct CoreMetricsSection {
  static constexpr std::string_view kRecordName = "CoreMetricsSection";
  std::optional<std::vector<MetricWindow>> windows;
  MetricChart chart;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Windows", "windows", r.windows);
    v("Chart", "chart", r.chart);
  }
};

struct ModelBreakdownSection {
  static constexpr std::string_view kRecordName = "ModelBreakdownSection";
  std::optional<std::vector<ModelUsage>> models;
  MetricChart chart;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Models", "models", r.models);
    v("Chart", "chart", r.chart);
  }
};

struct KnowledgeSection {
  static constexpr std::string_view kRecordName = "KnowledgeSection";
  int64_t document_count = 0;
  std::optional<std::map<std::string, int64_t>> type_dist;
  int64_t schedule_total = 0;
  int64_t schedule_recent_exec = 0;
  double schedule_success_rate = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("DocumentCount", "document_count", r.document_count);
    v("TypeDist", "type_dist", r.type_dist);
    v("ScheduleTotal", "schedule_total", r.schedule_total);
    v("ScheduleRecentExec", "schedule_recent_exec", r.schedule_recent_exec);
    v("ScheduleSuccessRate", "schedule_success_rate", r.schedule_success_rate);
  }
};

struct EvolutionSection {
  static constexpr std::string_view kRecordName = "EvolutionSection";
  std::optional<std::vector<SkillSnapshot>> skills;
  int64_t total_count = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Skills", "skills", r.skills);
    v("TotalCount", "total_count", r.total_count);
  }
};

struct Briefing {
  static constexpr std::string_view kRecordName = "Briefing";
  std::string generated_at;  // RFC 3339, local, whole seconds
  double runtime_hours = 0;
  int64_t lifetime_days = 0;
  bool fallback = false;
  bool empty = false;
  CoreMetricsSection core_metrics;
  ModelBreakdownSection model_breakdown;
  KnowledgeSection knowledge;
  EvolutionSection evolution;
  std::string reflection;
  std::string text;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("GeneratedAt", "generated_at", r.generated_at);
    v("RuntimeHours", "runtime_hours", r.runtime_hours);
    v("LifetimeDays", "lifetime_days", r.lifetime_days);
    v("Fallback", "fallback", r.fallback);
    v("Empty", "empty,omitempty", r.empty);
    v("CoreMetrics", "core_metrics", r.core_metrics);
    v("ModelBreakdown", "model_breakdown", r.model_breakdown);
    v("Knowledge", "knowledge", r.knowledge);
    v("Evolution", "evolution", r.evolution);
    v("Reflection", "reflection", r.reflection);
    v("Text", "text,omitempty", r.text);
  }
};

// The briefing shown while none can be read: "empty" set, the placeholder
// text in "text", and also in "reflection" when with_reflection.
Briefing placeholderBriefing(bool with_reflection);

// A generation's outcome: the briefing (absent only for an absent
// generator) and the error, if any.
struct BriefingOutcome {
  std::optional<Briefing> briefing;
  std::optional<Error> error;
};

class BriefingGenerator {
 public:
  // The data folder is the collector's ("data" without one).
  BriefingGenerator(storage::DBPtr db, std::shared_ptr<StatsCollector> collector, logging::Logger logger,
                    std::shared_ptr<Clock> clock = nullptr);

  // Builds, saves and returns one briefing; a failed save still returns it,
  // with "写 briefing.json 失败: <cause>".
  BriefingOutcome GenerateBriefing(const Context& ctx);
  // The saved briefing; the placeholder (both texts) when there is none;
  // an error when the file cannot be read or decoded.
  Result<Briefing> GetLatestBriefing() const;

  void SetLLMClient(std::shared_ptr<BriefingLLMClient> llm) { llm_ = std::move(llm); }
  const std::string& DataDir() const { return data_dir_; }
  std::string briefingFilePath() const;

  // The steps, open for tests.
  // The text and whether it came from the template.
  std::pair<std::string, bool> generateText(const Context& ctx, const BriefingData& data);
  std::string buildBriefingPrompt(const BriefingData& data) const;
  std::string generateFallbackBriefing(const BriefingData& data) const;
  Status saveBriefing(const Briefing& b) const;

 private:
  storage::DBPtr db_;
  std::shared_ptr<StatsCollector> collector_;
  logging::Logger logger_;
  std::shared_ptr<BriefingLLMClient> llm_;
  std::string data_dir_;
  std::shared_ptr<Clock> clock_;
};

std::shared_ptr<BriefingGenerator> NewBriefingGenerator(storage::DBPtr db, std::shared_ptr<StatsCollector> collector,
                                                        logging::Logger logger, std::shared_ptr<Clock> clock = nullptr);

}  // namespace tovarin::app
