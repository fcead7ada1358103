// The ports through which a function-calling run reaches a model, a tool
// runner and its caller's steering, and the two context values that cross
// into the code a run calls: the trajectory recorder (so that runs started by
// a tool record into the same store) and the steering-instruction fetcher of
// a background task.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "fc/loop_config.hpp"
#include "fc/records.hpp"
#include "storage/side_records.hpp"

namespace tovarin::fc {

// One model answer. A failed call sets err; what the service reported
// before failing (a finish reason, say) may still be filled in.
struct FCCallOutput {
  std::string content;
  std::vector<FCToolCall> tool_calls;
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t cache_read_tokens = 0;
  std::string finish_reason;  // empty for streamed calls
  Error err;                  // ok() on success
};

// One complete (not streamed) answer.
class FCToolCaller {
 public:
  virtual ~FCToolCaller() = default;
  virtual FCCallOutput ChatWithTools(const Context& ctx, const std::string& model,
                                     const std::vector<FCMessage>& messages, const std::vector<FCToolDef>& tools) = 0;
};

// A streamed answer: pieces go to on_chunk (may be empty) while it is made;
// the output carries no finish reason.
class FCStreamCaller {
 public:
  virtual ~FCStreamCaller() = default;
  virtual FCCallOutput ChatWithToolsStream(const Context& ctx, const std::string& model,
                                           const std::vector<FCMessage>& messages, const std::vector<FCToolDef>& tools,
                                           const FCLoopOnChunk& on_chunk) = 0;
};

// What one tool run gives: its result text, whether it succeeded, and an
// error when it failed outright (a failure may also come as success false
// with the reason in the result).
struct ToolExecResult {
  std::string result;
  bool success = false;
  Error err;  // ok() when none
};

// The only way a run executes a tool.
class ToolRunner {
 public:
  virtual ~ToolRunner() = default;
  virtual ToolExecResult Execute(const Context& ctx, const std::string& tool_name, const SortedJson& args) = 0;
};

// An optional second face of a ToolRunner: the tools it can run.
class ToolDetailLister {
 public:
  virtual ~ToolDetailLister() = default;
  virtual std::vector<ToolInfo> ListToolDetails() = 0;
};

// The runner's ToolDetailLister face, or null when it has none.
ToolDetailLister* AsToolDetailLister(ToolRunner* runner);

// Takes (consumes) the steering instructions queued for a background task.
class InstructionFetcher {
 public:
  virtual ~InstructionFetcher() = default;
  virtual std::vector<PendingInstruction> FetchPending(const Context& ctx) = 0;
};

// The trajectory recorder carried by a run's context, or null.
Context WithTrajectoryRecorder(const Context& ctx, std::shared_ptr<storage::TrajectoryRecorder> recorder);
std::shared_ptr<storage::TrajectoryRecorder> TrajectoryRecorderFromContext(const Context& ctx);

// The steering-instruction fetcher a background task's run reads each round.
Context WithInstructionFetcher(const Context& ctx, std::shared_ptr<InstructionFetcher> fetcher);
std::shared_ptr<InstructionFetcher> InstructionFetcherFromContext(const Context& ctx);

}  // namespace tovarin::fc
