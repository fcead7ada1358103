/*
 * Stores checkpoints of workflow runs in two maps under one shared mutex: checkpoints_ holds each
 * checkpoint by id, byExecution_ the ids of an execution in the order they were saved. Saving and
 * deleting hold the lock exclusively and change both maps under that one hold, so the index and
 * the stored checkpoints stay in step. Loads, lists and counts share the lock and hand out copies
 * or summaries made while it is held. SaveDAG builds on Save: it turns a run into a state map,
 * saves that, then adds the node results.
 */
#include "workflow/checkpoint.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "common/record.hpp"

namespace tovarin::workflow {

// A "state" or "status" that is not a string is passed over, so a state of {"state": 1} gives
// "map[state:1]", not "1".
std::string checkpointStateText(const std::optional<StateMap>& state) {
  if (!state) return "";
  if (auto it = state->find("state"); it != state->end() && it->second.is_string()) {
    return it->second.get<std::string>();
  }
  if (auto it = state->find("status"); it != state->end() && it->second.is_string()) {
    return it->second.get<std::string>();
  }
  Json all = Json::object();
  for (const auto& [k, v] : *state) all[k] = v;
  return GoV(all);
}

CheckpointSummary toSummary(const Checkpoint& checkpoint) {
  CheckpointSummary s;
  s.id = checkpoint.id;
  s.execution_id = checkpoint.execution_id;
  s.execution_type = checkpoint.execution_type;
  s.created_at = checkpoint.created_at;
  s.state = checkpointStateText(checkpoint.state);
  return s;
}

std::map<std::string, NodeResult> cloneNodeResultMap(const std::map<std::string, NodeResult>& results) {
  return results;
}

Checkpoint cloneCheckpoint(const Checkpoint& checkpoint) {
  Checkpoint c = checkpoint;
  if (!c.state) c.state.emplace();
  if (!c.metadata) c.metadata.emplace();
  return c;
}

// A null clock is allowed and falls back to SystemClock().
MemoryCheckpointManager::MemoryCheckpointManager(std::shared_ptr<Clock> clock)
    : clock_(clock ? std::move(clock) : SystemClock()) {}

std::shared_ptr<MemoryCheckpointManager> NewMemoryCheckpointManager(std::shared_ptr<Clock> clock) {
  return std::make_shared<MemoryCheckpointManager>(std::move(clock));
}

// Work up to the lock touches only the local cp, so the exclusive hold covers just the two
// insertions and the copy to return. An absent state is stored as an empty map.
Result<Checkpoint> MemoryCheckpointManager::Save(const Context&, const std::string& execution_id,
                                                 const ExecutionType& execution_type, std::optional<StateMap> state) {
  if (execution_id.empty()) return Fail("executionID is required");
  Checkpoint cp;
  cp.created_at = clock_->Now();
  // Two saves in one clock tick take consecutive nanoseconds, so neither
  // replaces the other.
  cp.id = "cp-" + std::to_string(ids_.Next(cp.created_at.UnixNano()));
  cp.execution_id = execution_id;
  cp.execution_type = execution_type;
  cp.state = state ? std::move(state) : StateMap{};
  cp.metadata.emplace();
  std::unique_lock lk(mu_);
  // The pair builds its key before its value, so cp.id is copied before cp is moved from. After
  // this line cp is spent, and the checkpoint is read through it.
  auto [it, inserted] = checkpoints_.emplace(cp.id, std::move(cp));
  byExecution_[execution_id].push_back(it->first);
  return cloneCheckpoint(it->second);
}

Result<Checkpoint> MemoryCheckpointManager::SaveDAG(const Context& ctx, const std::string& execution_id,
                                                    const DAGExecution* execution) {
  if (!execution) return Fail("execution is nil");
  StateMap state;
  state["status"] = execution->status;
  state["node_statuses"] = ToJson(execution->node_statuses);
  state["started_at"] = FormatRFC3339Nano(execution->started_at);
  if (execution->completed_at) state["completed_at"] = FormatRFC3339Nano(*execution->completed_at);
  TOVARIN_ASSIGN_OR_RETURN(Checkpoint cp, Save(ctx, execution_id, std::string(kExecutionTypeDAG), std::move(state)));
  {
    // Save has let go of the lock, so another thread may have deleted the checkpoint meanwhile; it
    // is looked up again and skipped if gone. The returned cp is a separate copy and gets its own
    // node results below.
    std::unique_lock lk(mu_);
    if (auto it = checkpoints_.find(cp.id); it != checkpoints_.end()) {
      it->second.node_results = cloneNodeResultMap(execution->node_results);
    }
  }
  cp.node_results = cloneNodeResultMap(execution->node_results);
  return cp;
}

Result<Checkpoint> MemoryCheckpointManager::Load(const Context&, const std::string& checkpoint_id) {
  std::shared_lock lk(mu_);
  auto it = checkpoints_.find(checkpoint_id);
  if (it == checkpoints_.end()) return Fail(fmt::format("checkpoint {} not found", checkpoint_id));
  return cloneCheckpoint(it->second);
}

// Latest means last in byExecution_, not the greatest created_at: once the third of three saves is
// deleted, the second is returned.
Result<Checkpoint> MemoryCheckpointManager::LoadLatest(const Context&, const std::string& execution_id) {
  std::shared_lock lk(mu_);
  auto ids = byExecution_.find(execution_id);
  if (ids == byExecution_.end() || ids->second.empty()) {
    return Fail(fmt::format("no checkpoint for execution {}", execution_id));
  }
  auto it = checkpoints_.find(ids->second.back());
  if (it == checkpoints_.end()) return Fail(fmt::format("checkpoint {} not found", ids->second.back()));
  return cloneCheckpoint(it->second);
}

// An unknown execution gives an empty list, where LoadLatest gives an error.
Result<std::vector<CheckpointSummary>> MemoryCheckpointManager::List(const Context&, const std::string& execution_id) {
  std::shared_lock lk(mu_);
  std::vector<CheckpointSummary> out;
  auto ids = byExecution_.find(execution_id);
  if (ids == byExecution_.end()) return out;
  for (const auto& id : ids->second) {
    if (auto it = checkpoints_.find(id); it != checkpoints_.end()) out.push_back(toSummary(it->second));
  }
  return out;
}

Result<std::vector<CheckpointSummary>> MemoryCheckpointManager::ListByType(const Context&,
                                                                           const ExecutionType& execution_type) {
  std::shared_lock lk(mu_);
  std::vector<CheckpointSummary> out;
  for (const auto& [id, cp] : checkpoints_) {
    if (cp.execution_type == execution_type) out.push_back(toSummary(cp));
  }
  return out;
}

// The caller must hold mu_ exclusively. checkpoint_id must not refer to a string inside either
// map, because it is read again after the entry is erased; CleanupExpired passes its own copies
// for that reason.
void MemoryCheckpointManager::RemoveLocked(const std::string& checkpoint_id) {
  auto it = checkpoints_.find(checkpoint_id);
  if (it == checkpoints_.end()) return;
  // Copied because the erase below destroys the checkpoint it comes from.
  const std::string execution_id = it->second.execution_id;
  checkpoints_.erase(it);
  auto ids = byExecution_.find(execution_id);
  if (ids == byExecution_.end()) return;
  if (auto pos = std::find(ids->second.begin(), ids->second.end(), checkpoint_id); pos != ids->second.end()) {
    ids->second.erase(pos);
  }
  if (ids->second.empty()) byExecution_.erase(ids);
}

Status MemoryCheckpointManager::Delete(const Context&, const std::string& checkpoint_id) {
  std::unique_lock lk(mu_);
  if (!checkpoints_.contains(checkpoint_id)) return Fail(fmt::format("checkpoint {} not found", checkpoint_id));
  RemoveLocked(checkpoint_id);
  return Ok();
}

// Does not go through RemoveLocked, which would erase from the very id list being walked. The
// index entry goes last, since ids points into it.
Status MemoryCheckpointManager::DeleteByExecution(const Context&, const std::string& execution_id) {
  std::unique_lock lk(mu_);
  auto ids = byExecution_.find(execution_id);
  if (ids == byExecution_.end()) return Ok();
  for (const auto& id : ids->second) checkpoints_.erase(id);
  byExecution_.erase(ids);
  return Ok();
}

Status MemoryCheckpointManager::CleanupExpired(const Context&) {
  const Time now = clock_->Now();
  std::unique_lock lk(mu_);
  // Ids are gathered first because RemoveLocked erases from checkpoints_, which would invalidate
  // the iterator of the loop over it.
  std::vector<std::string> expired;
  for (const auto& [id, cp] : checkpoints_) {
    if (cp.expires_at && cp.expires_at->Before(now)) expired.push_back(id);
  }
  for (const auto& id : expired) RemoveLocked(id);
  return Ok();
}

Result<int64_t> MemoryCheckpointManager::Count(const Context&, const std::string& execution_id) {
  std::shared_lock lk(mu_);
  auto ids = byExecution_.find(execution_id);
  return ids == byExecution_.end() ? int64_t{0} : static_cast<int64_t>(ids->second.size());
}

}  // namespace tovarin::workflow
