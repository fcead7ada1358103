// Worker sessions: one job at a configured level ("lite", "pro", "expert")
// run as a sub-agent and turned into a WorkerResult. The manager keeps a
// short history per conversation and level, so that a later job of the same
// level continues where the last one stopped; refuses calls past a depth
// limit; times the two start-up phases (session, model); offers a Pro job to
// the task orchestrator first; and maps the sub-agent's outcome, keeping
// what a job finished when it ran out of time or rounds.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/subagent.hpp"
#include "agent/worker_config.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/time.hpp"
#include "fc/records.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/ports/messages.hpp"

namespace tovarin::agent {

inline constexpr Duration startupSessionTimeout = std::chrono::seconds(5);
inline constexpr Duration startupTicketTimeout = std::chrono::seconds(10);
inline constexpr std::string_view kPhaseSession = "建会话段";
inline constexpr std::string_view kPhaseTicket = "取票段";
inline constexpr size_t workerHistoryCap = 200;
inline constexpr size_t workerTaskMaxBytes = 1000;

inline constexpr std::string_view kOrchestratedSummary =
    "任务已交由编排链后台执行（DAG 并行 + 断点续跑），完成后将自动回灌本会话。";
inline constexpr std::string_view kPartialSuffix = "（任务未完整完成，已完成部分如下）";

// The JSON answer of every worker run.
struct WorkerResult {
  static constexpr std::string_view kRecordName = "WorkerResult";
  std::string status;  // "success", "partial" or "error"
  std::string summary;
  std::string result_file;     // never filled; always written
  std::string result_preview;  // never filled; always written
  std::string error;
  std::string upgraded_from;  // never filled; always written
  int64_t tokens_used = 0;
  int64_t tokens_in = 0;
  int64_t tokens_out = 0;
  int64_t turns = 0;
  int64_t duration_ms = 0;
  std::string session_id;
  std::string dag_task_id;
  std::vector<std::string> delivered_files;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Status", "status", r.status);
    v("Summary", "summary", r.summary);
    v("ResultFile", "result_file", r.result_file);
    v("ResultPreview", "result_preview", r.result_preview);
    v("Error", "error", r.error);
    v("UpgradedFrom", "upgraded_from", r.upgraded_from);
    v("TokensUsed", "tokens_used", r.tokens_used);
    v("TokensIn", "tokens_in,omitempty", r.tokens_in);
    v("TokensOut", "tokens_out,omitempty", r.tokens_out);
    v("Turns", "turns,omitempty", r.turns);
    v("DurationMs", "duration_ms", r.duration_ms);
    v("SessionID", "session_id,omitempty", r.session_id);
    v("DagTaskID", "dag_task_id,omitempty", r.dag_task_id);
    v("DeliveredFiles", "delivered_files,omitempty", r.delivered_files);
  }

  bool IsSuccess() const { return status == "success"; }
  bool IsUpgraded() const { return upgraded_from == "lite"; }
};

// The first taker of Pro jobs. Accepted: the orchestrator delivers the
// outcome itself; the id names the background task it started.
class TaskOrchestrator {
 public:
  virtual ~TaskOrchestrator() = default;
  virtual std::pair<std::string, bool> Orchestrate(const Context& ctx, const std::string& task,
                                                   const std::string& background) = 0;
};

// An orchestrator filled in late; declines every job until then. The call
// itself runs outside the lock.
class TaskOrchestratorRef final : public TaskOrchestrator {
 public:
  void Set(std::shared_ptr<TaskOrchestrator> impl);
  std::pair<std::string, bool> Orchestrate(const Context& ctx, const std::string& task,
                                           const std::string& background) override;

 private:
  std::shared_mutex mu_;
  std::shared_ptr<TaskOrchestrator> impl_;
};

struct workerSession {
  std::string level;
  std::vector<fc::FCMessage> history;  // at most workerHistoryCap
  Time lastUsed;
};

class WorkerSessionManager {
 public:
  // clock null: the system clock (phase limits and durations run on it).
  WorkerSessionManager(std::map<std::string, WorkerConfig> configs, std::shared_ptr<SubagentExecutor> executor,
                       logging::Logger logger, std::shared_ptr<Clock> clock = nullptr);

  // Errors only for the depth limit and an unknown level; every other
  // failure is a result with status "error".
  Result<WorkerResult> ExecuteTaskWithContext(const Context& ctx, const std::string& conversation_id,
                                              const std::string& level, const std::string& task,
                                              const std::string& worker_context, int parent_depth, int max_depth);
  Result<WorkerResult> ExecuteTask(const Context& ctx, const std::string& level, const std::string& task,
                                   int parent_depth, int max_depth);

  void SetConfig(const std::string& level, WorkerConfig cfg);
  std::optional<WorkerConfig> GetConfig(const std::string& level) const;
  void SetMessageRepository(std::shared_ptr<ports::MessageRepository> repo);
  void SetMemorySegmentProvider(std::shared_ptr<MemorySegmentProvider> provider);
  void SetTaskOrchestrator(std::shared_ptr<TaskOrchestrator> orchestrator);
  size_t SessionCount() const;

  // The run's prompt: base, the sandbox note for Pro, the memory segment for
  // lite and Pro.
  std::string workerSystemPromptFor(const Context& ctx, const std::string& level, const std::string& base) const;

 private:
  // Finds or creates the session (loading its stored history) and copies
  // its history, all under mu_.
  std::vector<fc::FCMessage> sessionHistory(const Context& ctx, const std::string& conversation_id,
                                            const std::string& level, const Time& now);
  void appendHistory(const std::string& conversation_id, const std::string& level, const std::string& task,
                     const std::string& summary);
  std::string resolveModel(const Context& ctx, const std::string& level);

  mutable std::shared_mutex configs_mu_;
  std::map<std::string, WorkerConfig> configs_;
  std::map<std::string, std::shared_ptr<workerSession>> sessions_;
  mutable std::mutex mu_;
  std::shared_ptr<SubagentExecutor> executor_;
  logging::Logger logger_;
  std::shared_ptr<ports::MessageRepository> messageRepo_;
  std::shared_ptr<MemorySegmentProvider> memProvider_;
  std::shared_ptr<TaskOrchestrator> orchestrator_;
  std::shared_ptr<Clock> clock_;
};

std::shared_ptr<WorkerSessionManager> NewWorkerSessionManager(std::map<std::string, WorkerConfig> configs,
                                                              std::shared_ptr<SubagentExecutor> executor,
                                                              logging::Logger logger,
                                                              std::shared_ptr<Clock> clock = nullptr);

// The worker result of a sub-agent outcome (status, texts, the partial rule,
// turns, tokens, delivered files); max_turns is the level's round limit.
WorkerResult mapSubagentOutcome(const SubagentResult& out, int64_t max_turns);

}  // namespace tovarin::agent
