// Steering instructions a user sends to a running background task, and the
// store through which the task center queues them and the worker takes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/time.hpp"

namespace tovarin::storage::agent {

inline constexpr std::string_view kInstructionPending = "pending";
inline constexpr std::string_view kInstructionConsumed = "consumed";
inline constexpr std::string_view kInstructionExpired = "expired";

// Also the row of agent_task_instructions.
struct AgentTaskInstruction {
  static constexpr std::string_view kRecordName = "AgentTaskInstruction";
  int64_t id = 0;  // assigned by the database; also the delivery order
  std::string task_id;
  std::string content;
  std::string status;  // "pending", "consumed", "expired"
  Time created_at;
  std::optional<Time> consumed_at;  // absent while pending

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("TaskID", "task_id", r.task_id);
    v("Content", "content", r.content);
    v("Status", "status", r.status);
    v("CreatedAt", "created_at", r.created_at);
    v("ConsumedAt", "consumed_at,omitempty", r.consumed_at);
  }
};

class TaskInstructionRepository {
 public:
  virtual ~TaskInstructionRepository() = default;
  // Queues an instruction; its id.
  virtual Result<int64_t> Append(const Context& ctx, const std::string& task_id, const std::string& content) = 0;
  virtual Result<int64_t> CountPending(const Context& ctx, const std::string& task_id) = 0;
  // Every pending instruction of the task becomes "expired"; how many.
  virtual Result<int64_t> ExpireAll(const Context& ctx, const std::string& task_id) = 0;
  // The pending instructions' texts, oldest first, each delivered once.
  virtual Result<std::vector<std::string>> FetchAndConsume(const Context& ctx, const std::string& task_id) = 0;
  virtual Result<std::vector<AgentTaskInstruction>> ListByTask(const Context& ctx, const std::string& task_id) = 0;
};

}  // namespace tovarin::storage::agent
