// The statistics collector: the figures of the self-reflection briefing,
// from counts over the message, skill, knowledge and scheduled-run tables,
// the in-process request statistics, and a small file store of its own under
// the data folder ("stats": one file per local calendar day and a lifetime
// summary). It has no lock and no task: one briefing generation at a time
// calls it.
//
//   auto collector = NewStatsCollector(db, log);
//   metrics::SetDefaultStats(collector->Stats());
//   (void)collector->FlushDaily();
//   BriefingData data = collector->CollectBriefingData();
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/metrics/stats.hpp"
#include "storage/db.hpp"

namespace tovarin::app {

// An active skill as the briefing lists it.
struct SkillSnapshot {
  static constexpr std::string_view kRecordName = "SkillSnapshot";
  std::string name;
  std::string status;
  int64_t version = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Name", "name", r.name);
    v("Status", "status", r.status);
    v("Version", "version", r.version);
  }
};

// Answers and tokens of one model.
struct ModelUsage {
  static constexpr std::string_view kRecordName = "ModelUsage";
  std::string model;
  int64_t tokens = 0;
  int64_t calls = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Model", "model", r.model);
    v("Tokens", "tokens", r.tokens);
    v("Calls", "calls", r.calls);
  }
};

// The figures of one time window.
struct BriefingWindow {
  int64_t conversations = 0;
  int64_t tool_calls = 0;
  int64_t llm_calls = 0;
  int64_t errors = 0;
  double avg_latency_ms = 0;
};

// Everything one briefing needs. A list or map that could not be collected
// is absent; one that was collected and found nothing is empty.
struct BriefingData {
  BriefingWindow recent_6h;
  BriefingWindow last_7d;
  BriefingWindow lifetime;
  int lifetime_days = 0;
  int evolution_skills = 0;
  int64_t recent_6h_tokens = 0;
  int64_t last_7d_tokens = 0;
  int64_t lifetime_tokens = 0;
  std::optional<std::vector<ModelUsage>> top_models;
  int64_t knowledge_doc_count = 0;
  std::optional<std::map<std::string, int64_t>> knowledge_type_dist;
  int64_t schedule_total = 0;
  int64_t schedule_recent_exec = 0;
  double schedule_success_rate = 0;
  std::optional<std::vector<SkillSnapshot>> top_skills;
};

// One day file.
struct DayStats {
  static constexpr std::string_view kRecordName = "DayStats";
  std::string date;  // YYYY-MM-DD, local
  int64_t conversations = 0;
  int64_t tool_calls = 0;
  int64_t llm_calls = 0;
  int64_t errors = 0;
  double avg_latency_ms = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Date", "date", r.date);
    v("Conversations", "conversations", r.conversations);
    v("ToolCalls", "tool_calls", r.tool_calls);
    v("LLMCalls", "llm_calls", r.llm_calls);
    v("Errors", "errors", r.errors);
    v("AvgLatencyMs", "avg_latency_ms", r.avg_latency_ms);
  }
};

// "lifetime.json": sums over the day files.
struct LifetimeStats {
  static constexpr std::string_view kRecordName = "LifetimeStats";
  std::string first_run_at;
  int64_t total_days = 0;
  int64_t total_conversations = 0;
  int64_t total_tool_calls = 0;
  int64_t total_llm_calls = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("FirstRunAt", "first_run_at", r.first_run_at);
    v("TotalDays", "total_days", r.total_days);
    v("TotalConversations", "total_conversations", r.total_conversations);
    v("TotalToolCalls", "total_tool_calls", r.total_tool_calls);
    v("TotalLLMCalls", "total_llm_calls", r.total_llm_calls);
  }
};

struct lifetimeAggregated {
  BriefingWindow lifetime;
  int total_days = 0;
  std::string first_run_at;
};

// The files of the statistics and the briefing: JSON indented by two
// spaces, as the peers' encoder writes it.
std::string encodeStatsJson(const Json& j);
// Writes a whole file through a temporary one renamed into place (mode
// 0644), making its folder (0755) first: a reader never meets half a file.
Status writeStatsFile(const std::string& dir, const std::string& name, std::string_view data);
// A file's content; nullopt when it does not exist; "open <path>: <reason>"
// or "read <path>: <reason>" otherwise.
Result<std::optional<std::string>> readStatsFile(const std::string& path);

// YYYY-MM-DD of a real calendar date, dashes at bytes 4 and 7.
bool isValidDateString(std::string_view text);

class StatsCollector {
 public:
  // data_dir is "data" in the program; clock gives "now" (the real clock
  // when null). Dates are local dates of the machine's zone.
  StatsCollector(storage::DBPtr db, logging::Logger logger, std::string data_dir = "data",
                 std::shared_ptr<Clock> clock = nullptr);

  const std::shared_ptr<metrics::RuntimeStats>& Stats() const { return stats_; }
  const std::string& DataDir() const { return data_dir_; }
  std::string statsDir() const;
  // Replaces the skills the briefing lists (set once at start).
  void SetSkillSnapshot(std::vector<SkillSnapshot> skills);

  // Never fails: each failed step is logged and gives 0 or nothing.
  BriefingData CollectBriefingData();
  // Writes today's day file from a rolling 24-hour message count and the
  // request statistics.
  Status FlushDaily();

  // The seven-day charts: dates oldest first, today last. The conversation
  // points come from the day files; the token points from the answers,
  // keyed by the local day written in their stored time. nullopt: no chart.
  std::pair<std::vector<std::string>, std::vector<int64_t>> collectDailyTrend(int days);
  std::optional<std::pair<std::vector<std::string>, std::vector<int64_t>>> collectDailyTokenTrend(int days);

  // A missing day file is a zero record and no error.
  Result<DayStats> LoadDayFile(const std::string& date);
  Status SaveDayFile(const std::string& date, DayStats day);
  Status SaveLifetime(const LifetimeStats& lifetime);

  // The steps, open for tests.
  Result<int64_t> countMessagesSince(std::string_view role, const Time& since);
  Result<int64_t> sumTokensSince(const Time& since);
  int countActiveSkills();
  std::optional<std::vector<ModelUsage>> collectTopModels(const Time& since);
  std::pair<int64_t, std::optional<std::map<std::string, int64_t>>> collectKnowledgeStats();
  struct ScheduleStats {
    int64_t total = 0;
    int64_t recent_exec = 0;
    double success_rate = 0;
  };
  ScheduleStats collectScheduleStats();
  BriefingWindow aggregateDayFiles(int days, const Time& now);
  lifetimeAggregated aggregateLifetime(const Time& now);
  // The valid day-file dates of the stats folder, ascending; a missing
  // folder is an empty list.
  Result<std::vector<std::string>> listDayFiles();

  // Local now and its date text.
  Time now() const;

 private:
  // Today's live values over a loaded day (see the window aggregations).
  void applyLiveValues(DayStats& day, const metrics::RuntimeSnapshot& snap, const Time& now);
  // Adds one loaded day to a window; days with a latency feed the mean.
  struct WindowSum {
    BriefingWindow w;
    double latency_sum = 0;
    int latency_days = 0;
    void Add(const DayStats& d);
    BriefingWindow Done() const;
  };
  // Loads, applies the live values when date is today, and adds; a load
  // error is logged and the day adds nothing.
  void addDay(WindowSum& sum, const std::string& date, const metrics::RuntimeSnapshot& snap, const Time& now);

  std::shared_ptr<metrics::RuntimeStats> stats_;
  storage::DBPtr db_;
  logging::Logger logger_;
  std::string data_dir_;
  std::vector<SkillSnapshot> top_skills_;
  bool has_skills_ = false;
  std::shared_ptr<Clock> clock_;
};

std::shared_ptr<StatsCollector> NewStatsCollector(storage::DBPtr db, logging::Logger logger,
                                                  std::string data_dir = "data", std::shared_ptr<Clock> clock = nullptr);

// The local calendar date of t (YYYY-MM-DD).
std::string localDate(const Time& t);

}  // namespace tovarin::app
