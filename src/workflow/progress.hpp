// Progress of DAG runs: the event record and its vocabulary, the summary,
// the process-wide tracker (per-run subscriber queues, a bounded history,
// optional persistence through the side writer) and the event store over
// the shared database connection.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/channel.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "storage/db.hpp"
#include "workflow/dag.hpp"
#include "workflow/side_writer.hpp"

namespace tovarin::workflow {

using ProgressEventType = std::string;
inline constexpr std::string_view kEventStarted = "STARTED";
inline constexpr std::string_view kEventPaused = "PAUSED";
inline constexpr std::string_view kEventCompleted = "COMPLETED";
inline constexpr std::string_view kEventFailed = "FAILED";
inline constexpr std::string_view kEventCancelled = "CANCELLED";
inline constexpr std::string_view kEventNodeStart = "NODE_START";
inline constexpr std::string_view kEventNodeDone = "NODE_DONE";
inline constexpr std::string_view kEventNodeFailed = "NODE_FAILED";
inline constexpr std::string_view kEventNodeRetrying = "NODE_RETRYING";
inline constexpr std::string_view kEventApprovalRequired = "APPROVAL_REQUIRED";
inline constexpr std::string_view kEventApprovalResolved = "APPROVAL_RESOLVED";
inline constexpr std::string_view kEventNodeToolStart = "NODE_TOOL_START";
inline constexpr std::string_view kEventNodeToolDone = "NODE_TOOL_DONE";
inline constexpr std::string_view kEventStepDone = "STEP_DONE";
inline constexpr std::string_view kEventStepFailed = "STEP_FAILED";

struct ProgressEvent {
  static constexpr std::string_view kRecordName = "ProgressEvent";
  ProgressEventType type;
  std::string execution_id;
  std::string node_id;
  int64_t step_index = 0;
  std::string message;
  double progress = 0;
  Time timestamp;
  std::optional<std::map<std::string, Json>> metadata;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Type", "type", r.type);
    v("ExecutionID", "execution_id", r.execution_id);
    v("NodeID", "node_id,omitempty", r.node_id);
    v("StepIndex", "step_index,omitempty", r.step_index);
    v("Message", "message,omitempty", r.message);
    v("Progress", "progress", r.progress);
    v("Timestamp", "timestamp", r.timestamp);
    v("Metadata", "metadata", r.metadata);
  }
};

// Made once by the engine, then shared unchanged by every consumer.
using ProgressEventPtr = std::shared_ptr<const ProgressEvent>;
using ProgressQueue = ChannelPtr<ProgressEventPtr>;

struct ProgressSummary {
  static constexpr std::string_view kRecordName = "ProgressSummary";
  std::string execution_id;
  int64_t total_nodes = 0;
  int64_t completed_nodes = 0;
  int64_t failed_nodes = 0;
  int64_t skipped_nodes = 0;
  int64_t total_steps = 0;
  int64_t completed_steps = 0;
  int64_t failed_steps = 0;
  int64_t current_step = 0;
  double progress = 0;
  ExecutionStatus status;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ExecutionID", "execution_id", r.execution_id);
    v("TotalNodes", "total_nodes", r.total_nodes);
    v("CompletedNodes", "completed_nodes", r.completed_nodes);
    v("FailedNodes", "failed_nodes", r.failed_nodes);
    v("SkippedNodes", "skipped_nodes", r.skipped_nodes);
    v("TotalSteps", "total_steps", r.total_steps);
    v("CompletedSteps", "completed_steps", r.completed_steps);
    v("FailedSteps", "failed_steps", r.failed_steps);
    v("CurrentStep", "current_step", r.current_step);
    v("Progress", "progress", r.progress);
    v("Status", "status", r.status);
  }
};

class ProgressTracker {
 public:
  virtual ~ProgressTracker() = default;
  virtual Status Close(const Context& ctx) = 0;
  // Fills a missing time stamp, then records and fans the event out; never waits.
  virtual Status Emit(const Context& ctx, std::shared_ptr<ProgressEvent> event) = 0;
  virtual Result<std::vector<ProgressEventPtr>> GetHistory(const Context& ctx, const std::string& execution_id,
                                                           int64_t limit) = 0;
  virtual Result<ProgressSummary> GetProgress(const Context& ctx, const std::string& execution_id) = 0;
  virtual Result<ProgressQueue> Subscribe(const Context& ctx, const std::string& execution_id) = 0;
  virtual Status Unsubscribe(const Context& ctx, const std::string& execution_id, const ProgressQueue& queue) = 0;
};

class ProgressEventStore {
 public:
  virtual ~ProgressEventStore() = default;
  virtual Status DeleteEvents(const Context& ctx, const std::string& execution_id) = 0;
  // Time-stamp order.
  virtual Result<std::vector<ProgressEventPtr>> GetEvents(const Context& ctx, const std::string& execution_id) = 0;
  virtual Status SaveEvent(const Context& ctx, const std::string& execution_id, const ProgressEvent& event) = 0;
};

inline constexpr size_t kSubscriberQueueSize = 100;
inline constexpr size_t kProgressMaxHistory = 1000;

class MemoryProgressTracker final : public ProgressTracker {
 public:
  // store and writer may be absent; a store without a writer is written on
  // the emitting thread (tests only: the writer keeps Emit off the database).
  MemoryProgressTracker(std::shared_ptr<ProgressEventStore> store, std::shared_ptr<SideWriter> writer);

  Status Close(const Context& ctx) override;
  Status Emit(const Context& ctx, std::shared_ptr<ProgressEvent> event) override;
  Result<std::vector<ProgressEventPtr>> GetHistory(const Context& ctx, const std::string& execution_id,
                                                   int64_t limit) override;
  Result<ProgressSummary> GetProgress(const Context& ctx, const std::string& execution_id) override;
  Result<ProgressQueue> Subscribe(const Context& ctx, const std::string& execution_id) override;
  Status Unsubscribe(const Context& ctx, const std::string& execution_id, const ProgressQueue& queue) override;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::vector<ProgressQueue>> subscribers_;
  std::unordered_map<std::string, std::vector<ProgressEventPtr>> history_;
  size_t maxHistory_ = kProgressMaxHistory;
  bool closed_ = false;
  std::shared_ptr<ProgressEventStore> eventStore_;
  std::shared_ptr<SideWriter> writer_;
};

std::shared_ptr<MemoryProgressTracker> NewMemoryProgressTracker();
std::shared_ptr<MemoryProgressTracker> NewMemoryProgressTrackerWithStore(std::shared_ptr<ProgressEventStore> store,
                                                                         std::shared_ptr<SideWriter> writer);

// Rows of dag_progress_events on the shared connection. The table and its
// index are made by ensureTable, not by the migration.
class SQLiteProgressEventStore final : public ProgressEventStore {
 public:
  explicit SQLiteProgressEventStore(storage::DBPtr db) : db_(std::move(db)) {}

  // Creates the table and its index once; a failed creation is tried again
  // by the next call. Reports nothing.
  void ensureTable();
  bool initialized() const;

  Status DeleteEvents(const Context& ctx, const std::string& execution_id) override;
  // Rows whose data does not decode are skipped.
  Result<std::vector<ProgressEventPtr>> GetEvents(const Context& ctx, const std::string& execution_id) override;
  // One row, id "<execution>_<timestamp ns>_<type>_<seq>".
  Status SaveEvent(const Context& ctx, const std::string& execution_id, const ProgressEvent& event) override;

 private:
  storage::DBPtr db_;
  mutable std::mutex mu_;
  bool init_ = false;
};

std::shared_ptr<SQLiteProgressEventStore> NewSQLiteProgressEventStore(storage::DBPtr db);

}  // namespace tovarin::workflow
