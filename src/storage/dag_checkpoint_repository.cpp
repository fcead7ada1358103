#include "storage/dag_checkpoint_repository.hpp"

#include <fmt/format.h>

#include "common/record.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "storage/migrate.hpp"
#include "storage/tables/tables.hpp"

namespace tovarin::storage {

using logging::F;
using workflow::Checkpoint;
using workflow::CheckpointSummary;
using workflow::DAGExecution;
using workflow::StateMap;

namespace {

// Insert binds its nine values by position, so their order must follow this list. A wrong number
// of values is refused, but two swapped text columns would be stored without complaint. RowOf
// reads by name and does not depend on the order.
constexpr const char* kColumns =
    "id, execution_id, execution_type, state_json, node_results_json, metadata_json, execution_json, created_at, "
    "expires_at";

// A column the query did not return reads as empty text, not as an error, so a new field needs its
// name both here and in kColumns.
DAGCheckpointRow RowOf(const Row& r) {
  DAGCheckpointRow row;
  row.id = r.Text("id");
  row.execution_id = r.Text("execution_id");
  row.execution_type = r.Text("execution_type");
  row.state_json = r.Text("state_json");
  row.node_results_json = r.Text("node_results_json");
  row.metadata_json = r.Text("metadata_json");
  row.execution_json = r.Text("execution_json");
  row.created_at = r.TimeOf("created_at");
  row.expires_at = r.OptTime("expires_at");
  return row;
}

// A present but empty metadata map is written as "{}" and so loads as an empty map again, whereas
// an empty node_results map leaves its column's text empty.
DAGCheckpointRow checkpointToRow(const Checkpoint& cp) {
  DAGCheckpointRow row;
  row.id = cp.id;
  row.execution_id = cp.execution_id;
  row.execution_type = cp.execution_type;
  row.created_at = cp.created_at;
  row.expires_at = cp.expires_at;
  if (cp.state) row.state_json = Dump(ToJson(*cp.state));
  if (!cp.node_results.empty()) row.node_results_json = Dump(ToJson(cp.node_results));
  if (cp.metadata) row.metadata_json = Dump(ToJson(*cp.metadata));
  if (cp.execution) row.execution_json = Dump(ToJson(*cp.execution));
  return row;
}

// One column that does not parse fails the whole load; the prefix, such as "unmarshal state",
// tells which column it was.
Result<Checkpoint> toDomain(const DAGCheckpointRow& row) {
  Checkpoint cp;
  cp.id = row.id;
  cp.execution_id = row.execution_id;
  cp.execution_type = row.execution_type;
  cp.created_at = row.created_at;
  cp.expires_at = row.expires_at;
  if (!row.state_json.empty()) {
    auto state = FromJsonText<StateMap>(row.state_json);
    if (!state) return Fail(Wrap(state.error(), "unmarshal state"));
    cp.state = std::move(*state);
  }
  if (!row.node_results_json.empty()) {
    auto results = FromJsonText<std::map<std::string, workflow::NodeResult>>(row.node_results_json);
    if (!results) return Fail(Wrap(results.error(), "unmarshal node_results"));
    cp.node_results = std::move(*results);
  }
  if (!row.metadata_json.empty()) {
    auto metadata = FromJsonText<StateMap>(row.metadata_json);
    if (!metadata) return Fail(Wrap(metadata.error(), "unmarshal metadata"));
    cp.metadata = std::move(*metadata);
  }
  if (!row.execution_json.empty()) {
    auto execution = FromJsonText<DAGExecution>(row.execution_json);
    if (!execution) return Fail(Wrap(execution.error(), "unmarshal execution"));
    cp.execution = std::move(*execution);
  }
  return cp;
}

// The prefix's 3 characters and the 36 of a UUID's usual text form make an id of 39.
std::string NewCheckpointID() { return "cp-" + NewUUID(); }

}  // namespace

CheckpointSummary toSummary(const DAGCheckpointRow& row) {
  CheckpointSummary s;
  s.id = row.id;
  s.execution_id = row.execution_id;
  s.execution_type = row.execution_type;
  s.created_at = row.created_at;
  if (row.state_json.empty()) return s;
  auto state = ParseJson(row.state_json);
  // The plain fields are already filled in, so a row with unreadable state still appears in a
  // listing instead of failing it.
  if (!state || !state->is_object()) return s;
  // Only a text value counts: for {"status":"running","state":3} the number is passed over and the
  // summary says "running".
  if (auto it = state->find("state"); it != state->end() && it->is_string()) {
    s.state = it->get<std::string>();
  } else if (auto st = state->find("status"); st != state->end() && st->is_string()) {
    s.state = st->get<std::string>();
  } else {
    // With neither key usable the whole object is printed, so {"step":3} becomes "map[step:3]".
    s.state = GoV(*state);
  }
  return s;
}

// A null db is accepted here; the manager's calls then fail with ErrDBNotInitialized().
std::shared_ptr<DBCheckpointManager> NewDBCheckpointManager(DBPtr db, logging::Logger logger) {
  return std::make_shared<DBCheckpointManager>(std::move(db), std::move(logger));
}

Status DBCheckpointManager::AutoMigrate(const Context& ctx) {
  if (!db_) return Fail(ErrDBNotInitialized());
  return AutoMigrateTable(ctx, *db_, tables::DAGCheckpoints(), true);
}

// Returns the checkpoint it was given and does not read the row back. On failure the caller's text
// goes to the log only, while the database's error is passed on.
Result<Checkpoint> DBCheckpointManager::Insert(const Context& ctx, const Checkpoint& cp, std::string_view failure) {
  const DAGCheckpointRow row = checkpointToRow(cp);
  auto r = db_->Exec(ctx, fmt::format("INSERT INTO dag_checkpoints ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", kColumns),
                     {row.id, row.execution_id, row.execution_type, row.state_json, row.node_results_json,
                      row.metadata_json, row.execution_json, row.created_at, row.expires_at});
  if (!r) {
    log_.Warn(failure, {F("execution_id", cp.execution_id), logging::Err(r.error())});
    return Fail(r.error());
  }
  return cp;
}

Result<Checkpoint> DBCheckpointManager::Save(const Context& ctx, const std::string& execution_id,
                                             const workflow::ExecutionType& execution_type,
                                             std::optional<StateMap> state) {
  if (!db_) return Fail(ErrDBNotInitialized());
  if (execution_id.empty()) return Fail("executionID is required");
  Checkpoint cp;
  cp.id = NewCheckpointID();
  cp.execution_id = execution_id;
  cp.execution_type = execution_type;
  cp.state = std::move(state);
  cp.created_at = Time::Now();
  // Makes the metadata present but empty, which is stored as "{}". The expiry stays unset, so
  // CleanupExpired passes the row by.
  cp.metadata.emplace();
  return Insert(ctx, cp, "dag checkpoint: insert failed");
}

Result<Checkpoint> DBCheckpointManager::SaveDAG(const Context& ctx, const std::string& execution_id,
                                                const DAGExecution* execution) {
  if (!db_) return Fail(ErrDBNotInitialized());
  if (!execution) return Fail("execution is nil");
  // A short digest for the listings: having no "state" key, it makes toSummary fall through to
  // "status". The full execution is stored beside it.
  StateMap state;
  state["status"] = execution->status;
  state["node_statuses"] = ToJson(execution->node_statuses);
  state["started_at"] = FormatRFC3339Nano(execution->started_at);
  if (execution->completed_at) state["completed_at"] = FormatRFC3339Nano(*execution->completed_at);
  Checkpoint cp;
  cp.id = NewCheckpointID();
  cp.execution_id = execution_id;
  cp.execution_type = std::string(workflow::kExecutionTypeDAG);
  cp.state = std::move(state);
  cp.created_at = Time::Now();
  cp.metadata.emplace();
  // The results get a column of their own, so they fill the loaded checkpoint's node_results
  // without its execution being consulted.
  cp.node_results = execution->node_results;
  cp.execution = *execution;
  return Insert(ctx, cp, "dag checkpoint: save dag failed");
}

Result<Checkpoint> DBCheckpointManager::Load(const Context& ctx, const std::string& checkpoint_id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  // First turns a missing row into the record-not-found error, which is returned here before any
  // decoding.
  TOVARIN_ASSIGN_OR_RETURN(
      const auto r,
      db_->First(ctx, fmt::format("SELECT {} FROM dag_checkpoints WHERE id = ? ORDER BY id LIMIT 1", kColumns),
                 {checkpoint_id}));
  return toDomain(RowOf(r));
}

Result<Checkpoint> DBCheckpointManager::LoadLatest(const Context& ctx, const std::string& execution_id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  // QueryRow reports a missing row as an empty optional, which leaves room for the message below.
  // Among rows of equal created_at the lowest id wins, so repeated calls pick the same one.
  TOVARIN_ASSIGN_OR_RETURN(const auto r,
                           db_->QueryRow(ctx,
                                         fmt::format("SELECT {} FROM dag_checkpoints WHERE execution_id = ? "
                                                     "ORDER BY created_at DESC, id ASC LIMIT 1",
                                                     kColumns),
                                         {execution_id}));
  if (!r) return Fail(Errorf("no checkpoint for execution {}", execution_id));
  return toDomain(RowOf(*r));
}

// The where and order texts become part of the SQL itself, so they must stay fixed literals, as
// List and ListByType pass them; only value is bound. No matching row gives an empty list, not an
// error.
Result<std::vector<CheckpointSummary>> DBCheckpointManager::Summaries(const Context& ctx, const std::string& where,
                                                                      const std::string& order,
                                                                      const std::string& value) {
  if (!db_) return Fail(ErrDBNotInitialized());
  std::vector<CheckpointSummary> out;
  TOVARIN_TRY(db_->QueryEach(
      ctx, fmt::format("SELECT {} FROM dag_checkpoints WHERE {} = ? ORDER BY created_at {}", kColumns, where, order),
      {value}, [&](const Row& r) {
        // Runs while QueryEach holds the connection, so it must not query db_ itself: a nested
        // call from the same thread is refused. Returning true asks for the next row; false would
        // end the listing early.
        out.push_back(toSummary(RowOf(r)));
        return true;
      }));
  return out;
}

Result<std::vector<CheckpointSummary>> DBCheckpointManager::List(const Context& ctx, const std::string& execution_id) {
  // Oldest first, so the entries follow the progress of the execution.
  return Summaries(ctx, "execution_id", "ASC", execution_id);
}

Result<std::vector<CheckpointSummary>> DBCheckpointManager::ListByType(const Context& ctx,
                                                                       const workflow::ExecutionType& execution_type) {
  // Newest first, across all executions of the type.
  return Summaries(ctx, "execution_type", "DESC", execution_type);
}

Status DBCheckpointManager::Delete(const Context& ctx, const std::string& checkpoint_id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  // The number of rows removed is not looked at, which is why deleting an unknown id succeeds.
  TOVARIN_TRY(db_->Exec(ctx, "DELETE FROM dag_checkpoints WHERE id = ?", {checkpoint_id}));
  return Ok();
}

Status DBCheckpointManager::DeleteByExecution(const Context& ctx, const std::string& execution_id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  TOVARIN_TRY(db_->Exec(ctx, "DELETE FROM dag_checkpoints WHERE execution_id = ?", {execution_id}));
  return Ok();
}

Status DBCheckpointManager::CleanupExpired(const Context& ctx) {
  if (!db_) return Fail(ErrDBNotInitialized());
  // Times are stored and bound as text in the machine's zone, which lets this comparison work. It
  // is strict: a row expiring exactly at the bound time stays until a later run.
  TOVARIN_TRY(
      db_->Exec(ctx, "DELETE FROM dag_checkpoints WHERE expires_at IS NOT NULL AND expires_at < ?", {Time::Now()}));
  return Ok();
}

Result<int64_t> DBCheckpointManager::Count(const Context& ctx, const std::string& execution_id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  // Expired rows count too until CleanupExpired removes them; an unknown execution gives 0.
  return db_->QueryInt(ctx, "SELECT COUNT(*) FROM dag_checkpoints WHERE execution_id = ?", {execution_id});
}

}  // namespace tovarin::storage
