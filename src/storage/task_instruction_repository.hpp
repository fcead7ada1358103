// The steering instructions a user queues for a running background task
// (agent_task_instructions).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/time.hpp"
#include "foundation/logging/logging.hpp"
#include "storage/agent/task_instruction.hpp"
#include "storage/db.hpp"

namespace tovarin::storage {

class TaskInstructionRepositoryDB final : public agent::TaskInstructionRepository {
 public:
  TaskInstructionRepositoryDB(DBPtr db, logging::Logger logger) : db_(std::move(db)), log_(std::move(logger)) {}

  Status AutoMigrate(const Context& ctx);

  // A new "pending" instruction; its id (0 on failure).
  Result<int64_t> Append(const Context& ctx, const std::string& task_id, const std::string& content) override;
  // One transaction: the pending texts in id order, then all of them
  // marked consumed. Each instruction is delivered at most once.
  Result<std::vector<std::string>> FetchAndConsume(const Context& ctx, const std::string& task_id) override;
  // Every state, in id order.
  Result<std::vector<agent::AgentTaskInstruction>> ListByTask(const Context& ctx, const std::string& task_id) override;
  Result<int64_t> CountPending(const Context& ctx, const std::string& task_id) override;
  // Pending instructions become "expired"; how many.
  Result<int64_t> ExpireAll(const Context& ctx, const std::string& task_id) override;

 private:
  DBPtr db_;
  logging::Logger log_;
};

std::shared_ptr<TaskInstructionRepositoryDB> NewTaskInstructionRepository(DBPtr db, logging::Logger logger);

}  // namespace tovarin::storage
