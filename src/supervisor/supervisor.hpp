// The heartbeat supervisor: every beat it reads the supervised runs, applies
// five fixed rules (stop a run that ran too long, flag a stalled one, mark a
// goal that keeps failing, refuse runaway dispatch, flag a run queued too
// long), carries out the actions through the scheduler control, hands the
// suspicious runs to one supervisor agent at a time, and stores a summary of
// the beat. Without a run store every beat stores one empty, healthy record.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "storage/supervisor/supervisor.hpp"

namespace tovarin::supervisor {

using storage::supervisor::AgentRunStore;
using storage::supervisor::HeartbeatRecord;
using storage::supervisor::HeartbeatRepo;
using storage::supervisor::KeyValues;
using storage::supervisor::Logger;
using storage::supervisor::Notifier;
using storage::supervisor::RunState;
using storage::supervisor::SupervisedRun;

struct SupervisorConfig {
  Duration heartbeat_interval = std::chrono::minutes(5);
  Duration max_agent_runtime = std::chrono::minutes(30);  // A1, counted from creation
  Duration stall_threshold = std::chrono::minutes(15);   // A2, since the last update
  int64_t max_child_agents = 5;                           // A4
  int64_t max_consecutive_errors = 3;                     // A3
  double quota_warn_pct = 0.8;                            // carried; no rule reads it
  double cpu_high_threshold = 0.95;                       // carried; no rule reads it
  std::string l1_model;                                // "" lets the scheduler choose
  Duration l1_max_runtime = std::chrono::minutes(2);
};

inline constexpr std::string_view kSupervisorIntervalEnv = "TOVARIN_SUPERVISOR_INTERVAL";

// The defaults, with TOVARIN_SUPERVISOR_INTERVAL (Go duration syntax) in
// place of the interval when it parses to a positive duration. An
// unparsable value is ignored silently; a zero or negative one keeps the
// default and is logged as a warning when a logger is given.
SupervisorConfig DefaultSupervisorConfig(Logger* log = nullptr);

// One action decided by a rule.
struct L0Action {
  static constexpr std::string_view kRecordName = "L0Action";
  std::string type;  // "force_stop", "force_pause", "fault_mark", "reject_spawn"
  std::string target;
  std::string reason;
  std::string rule_id;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Type", "type", r.type);
    v("Target", "target", r.target);
    v("Reason", "reason", r.reason);
    v("RuleID", "rule_id", r.rule_id);
  }
};

// A run handed to the supervisor agent.
struct SuspiciousItem {
  static constexpr std::string_view kRecordName = "SuspiciousItem";
  std::string id;
  std::string agent_name;  // the run's goal
  std::string status;
  int64_t stall_minutes = 0;
  int64_t fc_rounds = 0;
  std::string last_tool;
  std::string last_tool_args;
  int64_t error_count = 0;
  int64_t token_used = 0;
  std::string suspicion_reason;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("AgentName", "agent_name", r.agent_name);
    v("Status", "status", r.status);
    v("StallMinutes", "stall_minutes,omitempty", r.stall_minutes);
    v("FCRounds", "fc_rounds,omitempty", r.fc_rounds);
    v("LastTool", "last_tool,omitempty", r.last_tool);
    v("LastToolArgs", "last_tool_args,omitempty", r.last_tool_args);
    v("ErrorCount", "error_count", r.error_count);
    v("TokenUsed", "token_used", r.token_used);
    v("SuspicionReason", "suspicion_reason", r.suspicion_reason);
  }
};

struct HeartbeatSummary {
  static constexpr std::string_view kRecordName = "HeartbeatSummary";
  int64_t total_running = 0;
  int64_t total_queued = 0;
  double quota_remaining_pct = 0;  // never filled
  int64_t l0_terminated = 0;
  int64_t l0_paused = 0;
  int64_t l0_suspicious = 0;
  bool system_healthy = false;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("TotalRunning", "total_running", r.total_running);
    v("TotalQueued", "total_queued", r.total_queued);
    v("QuotaRemainingPct", "quota_remaining_pct", r.quota_remaining_pct);
    v("L0Terminated", "l0_terminated", r.l0_terminated);
    v("L0Paused", "l0_paused", r.l0_paused);
    v("L0Suspicious", "l0_suspicious", r.l0_suspicious);
    v("SystemHealthy", "system_healthy", r.system_healthy);
  }
};

// The outcome of one beat. Empty lists are absent (null), as they are stored.
struct HeartbeatResult {
  static constexpr std::string_view kRecordName = "HeartbeatResult";
  Time timestamp;
  std::optional<std::vector<L0Action>> l0_actions;
  std::optional<std::vector<SuspiciousItem>> suspicious;
  HeartbeatSummary summary;
  bool l1_triggered = false;
  std::string l1_run_id;
  int64_t duration_ms = 0;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Timestamp", "timestamp", r.timestamp);
    v("L0Actions", "l0_actions_taken", r.l0_actions);
    v("Suspicious", "suspicious", r.suspicious);
    v("Summary", "summary", r.summary);
    v("L1Triggered", "l1_triggered", r.l1_triggered);
    v("L1RunID", "l1_run_id", r.l1_run_id);
    v("DurationMs", "duration_ms", r.duration_ms);
  }
};

struct UsageSummary {
  static constexpr std::string_view kRecordName = "UsageSummary";
  int64_t token_used = 0;
  int64_t token_limit = 0;
  double usage_pct = 0;
  std::string tenant_id;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("TokenUsed", "token_used", r.token_used);
    v("TokenLimit", "token_limit", r.token_limit);
    v("UsagePct", "usage_pct", r.usage_pct);
    v("TenantID", "tenant_id", r.tenant_id);
  }
};

// No implementation ships with the system; the heartbeat only tests
// whether one is present.
class BillingStore {
 public:
  virtual ~BillingStore() = default;
  virtual Result<UsageSummary> GetUsage(const Context& ctx, const std::string& tenant_id) = 0;
};

// Starts and steers agent runs. No implementation ships with the system;
// every call is skipped when it is absent. Methods in slot order.
class SchedulerControl {
 public:
  virtual ~SchedulerControl() = default;
  // Whether a supervisor agent run is active.
  virtual Result<bool> HasRunningL1(const Context& ctx) = 0;
  virtual Status Pause(const Context& ctx, const std::string& run_id) = 0;
  // Starts an agent run; nullopt when the scheduler gives no run back.
  virtual Result<std::optional<SupervisedRun>> Spawn(const Context& ctx, const std::string& title,
                                                     const std::string& prompt, const std::string& model,
                                                     const std::vector<std::string>& tools, Duration max_runtime,
                                                     const std::map<std::string, Json>& metadata) = 0;
  virtual Status Stop(const Context& ctx, const std::string& run_id, const std::string& reason) = 0;
};

// The supervisor agent's ten tools, in order.
const std::vector<std::string>& GetSupervisorToolNames();

// Byte cut: the first max-3 bytes and "..." when the text is longer than
// max bytes (a multi-byte character may be split).
std::string truncate(std::string_view s, size_t max);

// The supervisor agent's prompt for the suspicious runs.
std::string buildL1Prompt(const std::vector<SuspiciousItem>& items);

class Supervisor {
 public:
  // Every port but the logger may be absent (an absent logger discards).
  std::shared_ptr<AgentRunStore> run_store;
  std::shared_ptr<BillingStore> billing_store;
  std::shared_ptr<SchedulerControl> scheduler_control;
  std::shared_ptr<Notifier> notifier;  // held for the supervisor tools
  std::shared_ptr<HeartbeatRepo> heartbeat_repo;
  SupervisorConfig config;
  std::shared_ptr<Logger> logger;
  std::shared_ptr<Clock> clock = SystemClock();

  // Beats at once, then once per interval until ctx ends; blocks. A beat
  // runs to its end before the context is looked at again, so beats never
  // overlap, and ticks a slow beat covered are lost.
  void StartHeartbeat(const Context& ctx, Duration interval);
  // One beat; the result also comes with the error.
  std::pair<HeartbeatResult, Status> Heartbeat(const Context& ctx);

  // The rules over the runs as the store listed them, at now.
  void applyRules(const std::vector<SupervisedRun>& runs, Time now, HeartbeatResult& result) const;
  // The supervisor agent's run id: empty when skipped.
  Result<std::string> triggerL1(const Context& ctx, const std::vector<SuspiciousItem>& items);

 private:
  Logger& log();
  static HeartbeatSummary buildSummary(const std::vector<SupervisedRun>& runs, const HeartbeatResult& result);
  void executeActions(const Context& ctx, const std::vector<L0Action>& actions);
  void saveHeartbeatRecord(const Context& ctx, const HeartbeatResult& result);
};

std::shared_ptr<Supervisor> NewSupervisor(std::shared_ptr<AgentRunStore> runs, std::shared_ptr<BillingStore> billing,
                                          std::shared_ptr<SchedulerControl> scheduler,
                                          std::shared_ptr<Notifier> notifier, std::shared_ptr<HeartbeatRepo> repo,
                                          SupervisorConfig config, std::shared_ptr<Logger> logger,
                                          std::shared_ptr<Clock> clock = SystemClock());

}  // namespace tovarin::supervisor
