// The steering instructions of one background task as the function-calling
// loop asks for them before each model call: the task's pending
// instructions, each handed out once. Every failure is an empty answer.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "fc/ports.hpp"
#include "storage/agent/task_instruction.hpp"

namespace tovarin::agent {

class taskInstructionFetcher final : public fc::InstructionFetcher {
 public:
  taskInstructionFetcher(std::shared_ptr<storage::agent::TaskInstructionRepository> repo, std::string task_id)
      : repo_(std::move(repo)), taskID_(std::move(task_id)) {}
  std::vector<fc::PendingInstruction> FetchPending(const Context& ctx) override;

 private:
  std::shared_ptr<storage::agent::TaskInstructionRepository> repo_;
  std::string taskID_;
};

}  // namespace tovarin::agent
