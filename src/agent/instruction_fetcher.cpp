/*
 * Answers each poll with the task's instructions in the order the repository gives them; a null
 * repository or empty task id ends it first.
 */
#include "agent/instruction_fetcher.hpp"

namespace tovarin::agent {

std::vector<fc::PendingInstruction> taskInstructionFetcher::FetchPending(const Context& ctx) {
  std::vector<fc::PendingInstruction> out;
  if (!repo_ || taskID_.empty()) return out;
  auto contents = repo_->FetchAndConsume(ctx, taskID_);
  if (!contents) return out;
  for (auto& c : *contents) out.push_back(fc::PendingInstruction{.task_id = taskID_, .content = std::move(c)});
  return out;
}

}  // namespace tovarin::agent
