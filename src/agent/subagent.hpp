// Sub-agents: one model-driven job that another part of the backend hands
// off and waits for (a worker, a DAG node, an expert run, a parallel task).
// This header holds what the users of the executor see: the request, the
// outcome, the parallel batch and the executor interface, the memory-segment
// port and the cancel-semantics test. Holding an executor needs this header
// alone, so the chat handler keeps one without linking this area.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/time.hpp"
#include "fc/loop_config.hpp"
#include "fc/loop_helpers.hpp"
#include "fc/ports.hpp"
#include "fc/records.hpp"

namespace tovarin::agent {

// ---- one run --------------------------------------------------------------------------

// Plain run: model calls; tool run: loop rounds (0 keeps the loop's own).
inline constexpr int64_t SubagentDefaultMaxTurns = 3;
inline constexpr Duration SubagentDefaultTimeout = std::chrono::seconds(30);
inline constexpr int64_t SubagentDefaultMaxToolCalls = 50;

// Set on a completed tool run only (success or failed); every other result
// stays pending and its readers go by Reason.
enum SubagentStatus : int {
  SubagentPending = 0,
  SubagentRunning = 1,
  SubagentSuccess = 2,
  SubagentFailed = 3,
  SubagentTimeout = 4,
};
// "pending" … "timeout"; "unknown" for any other value.
std::string String(SubagentStatus s);

using SubagentOnChunk = std::function<void(const std::string& chunk_type, const std::string& text)>;
using SubagentOnToolProgress = std::function<void(const std::string& tool_name, const std::string& args)>;
using SubagentOnToolEvent = std::function<void(const std::string& event_type, const std::string& tool_name,
                                               const std::string& args, const std::string& result)>;
using SubagentOnStartupPhase = std::function<void(const std::string& line)>;
// The model for a call, from the call context (may answer "").
using ModelFn = std::function<std::string(const Context& ctx)>;

// One run request, taken by value: the executor never changes the caller's copy.
struct SubagentSpec {
  std::string role;           // also the agent level of the run's model calls
  std::string system_prompt;  // empty: a default line
  std::string task;           // required
  std::string context;        // appended to the system prompt
  int64_t max_turns = 0;
  Duration timeout{0};                      // 0 or less: SubagentDefaultTimeout
  std::vector<fc::FCToolDef> tools;         // empty: a plain run
  int64_t max_tool_calls = 0;               // 0 or less: SubagentDefaultMaxToolCalls
  SubagentOnChunk on_chunk;                 // its presence selects the streamed path
  SubagentOnToolProgress on_tool_progress;  // tool starts, when on_tool_event is absent
  SubagentOnToolEvent on_tool_event;
  fc::FCOnToolResult on_tool_result;  // handed to the loop unchanged
  SubagentOnStartupPhase on_startup_phase;
  std::string model;  // preferred model of a tool run
  std::vector<fc::FCMessage> history;
  std::string session_id;                       // empty: a new one
  std::string task_id;                          // empty: the call context's
  std::string worker_context;                   // conversation excerpt placed before the task
  std::shared_ptr<fc::ToolRunner> tool_runner;  // absent: the executor's own
};

struct SubagentResult {
  std::string partial_result;  // everything produced, also on failure
  int64_t completed_turns = 0;
  // "completed", "max_rounds", "truncated", "timeout", "cancelled" or "error"
  std::string reason;
  std::string session_id;
  SubagentStatus status = SubagentPending;
  std::string output;
  std::string summary;  // never set by the executor
  std::string error;
  int64_t tokens_in = 0;
  int64_t tokens_out = 0;
  int64_t duration_ms = 0;
  bool env_tool_degraded = false;
  std::string env_tool_note;
  bool tool_call_failed = false;
  std::string tool_failure_note;
  bool no_progress_degraded = false;
  std::vector<fc::ToolCallRec> tool_calls;
  std::string warning;
};

// ---- parallel runs --------------------------------------------------------------------

inline constexpr int64_t runParallelDefaultConcurrent = 5;
inline constexpr int64_t runParallelDefaultRetries = 1;
inline constexpr Duration runParallelDefaultTotal = std::chrono::minutes(30);
inline constexpr Duration runParallelDefaultPerTask = std::chrono::minutes(10);
inline constexpr Duration runParallelRetryDelay = std::chrono::seconds(2);

struct RunParallelTask {
  std::string id;
  std::string title;
  std::string description;  // the sub-agent's task
  std::string role;
  std::string system_prompt;
  std::vector<std::string> tools;  // tool names
  std::string model;
  std::vector<std::string> depends_on;  // ids that must have completed first
  Duration timeout{0};                  // one attempt; 0 or less: the batch's per-task limit
};

struct RunParallelOpts {
  std::vector<RunParallelTask> tasks;
  int64_t max_concurrent = 0;    // 0 or less: 5
  int64_t max_retries = 0;       // further attempts; negative: 1
  Duration total_timeout{0};     // 0 or less: 30 min
  Duration per_task_timeout{0};  // 0 or less: 10 min
  // Turns a finished task into a progress text ("" adds nothing).
  std::function<std::string(int64_t index, const RunParallelTask& task, const SubagentResult& result)> progress_writer;
  std::function<void(int64_t index, const std::string& chunk_type, const std::string& text)> on_chunk;
  std::function<void(int64_t index, const std::string& event_type, const std::string& tool_name,
                     const std::string& args, const std::string& result)>
      on_tool_event;
  bool stop_on_first_success = false;
};

struct ParallelTaskResult {
  static constexpr std::string_view kRecordName = "ParallelTaskResult";
  std::string task_id;
  std::string title;
  std::string status;  // "completed", "partial", "failed" or "cancelled"
  std::string output;
  std::string error;
  int64_t retries = 0;  // the attempt that produced the result, 0 for the first
  std::string session_id;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("TaskID", "task_id", r.task_id);
    v("Title", "title", r.title);
    v("Status", "status", r.status);
    v("Output", "output", r.output);
    v("Error", "error", r.error);
    v("Retries", "retries", r.retries);
    v("SessionID", "session_id,omitempty", r.session_id);
  }
  bool operator==(const ParallelTaskResult&) const = default;
};

struct ParallelResult {
  std::string summary;
  std::vector<ParallelTaskResult> results;    // in task order
  std::vector<fc::ProgressMessage> progress;  // in finishing order
};

// ---- the executor ---------------------------------------------------------------------

class SubagentExecutor {
 public:
  virtual ~SubagentExecutor() = default;
  // Fails only for an empty task and a preparation over its limit; every
  // other outcome, failures included, is a result.
  virtual Result<SubagentResult> Run(const Context& ctx, SubagentSpec spec) = 0;
  // Never fails: every failure is inside the result.
  virtual Result<ParallelResult> RunParallel(const Context& ctx, RunParallelOpts opts) = 0;
  virtual void SetModelFn(ModelFn fn) = 0;
};

// The memory snapshot text for sub-agent prompts.
class MemorySegmentProvider {
 public:
  virtual ~MemorySegmentProvider() = default;
  virtual Result<std::string> MemorySegment(const Context& ctx) = 0;
};

// ---- cancel semantics -----------------------------------------------------------------

// "cancel semantic"
const Error& ErrCancelSemantic();
// An error with the text msg that matches ErrCancelSemantic() (also wrapped).
Error cancelSemanticError(std::string msg);
// "cancelled", "已被停止", "已被用户停止", "已取消"
const std::vector<std::string>& CancelSemanticMarkers();
// Whether an error reads as a cancellation: ErrCancelSemantic() anywhere in
// it, or a marker in its text (letter case ignored). False for no error.
bool IsCancelSemanticError(const Error& err);

}  // namespace tovarin::agent
