// The records and ports a background task travels with besides its row:
// the in-memory result of one dispatched job, one file body quoted into a
// brief, the sink that writes a brief into the conversation and the source
// of a finished task's file bodies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "storage/message_repository.hpp"

namespace tovarin::agent {

// The outcome of one dispatched job, sent once on the queue Dispatch returns.
struct AsyncTaskResult {
  std::string TaskID;
  std::string ConvID;
  std::string ToolCallID;
  std::string ToolName;
  std::string Result;
  bool Success = false;
  Error Err;  // ok() on success
  int64_t DurationMs = 0;
};

// One file a task produced: its stored artifact path and its whole content.
struct TaskArtifactBody {
  std::string Path;
  std::string Body;
};

// Appends a brief to a conversation as an assistant message and answers the
// new message's id; an empty id (no error) when the conversation does not
// exist or the id or text is empty. The serial message store implements it.
using ConversationBriefSink = storage::BriefSink;

// The files recorded as artifacts of a task, oldest first, at most 50;
// never fails (nothing readable gives an empty list).
class TaskArtifactBodyProvider {
 public:
  virtual ~TaskArtifactBodyProvider() = default;
  virtual std::vector<TaskArtifactBody> ArtifactBodiesForTask(const Context& ctx, const std::string& task_id) = 0;
};

}  // namespace tovarin::agent
