/*
 * Writes and reads agent_runs rows through one shared database handle. A run is inserted by Create
 * and later changed by task id through UpdateResult or UpdateStatus, while both reads use the same
 * column list and the same row mapper. Each repository method tests the handle first, so a
 * repository built over a null one answers with an error. Nothing is cached here: a read goes to
 * the database each time.
 */
#include "storage/agent_run_repository.hpp"

#include <fmt/format.h>

#include "storage/query.hpp"

namespace tovarin::storage {

namespace {

// Names the INSERT columns as well as the SELECT list. Create binds its twelve values in this
// order, so a new column needs a placeholder, a bound value and a line in RunFromRow too.
constexpr const char* kRunColumns =
    "task_id, agent_id, agent_name, status, input, output, tokens_in, tokens_out, duration_ms, error, created_at, "
    "updated_at";

AgentRunRecordRow RunFromRow(const Row& r) {
  AgentRunRecordRow run;
  run.task_id = r.Text("task_id");
  run.agent_id = r.Text("agent_id");
  run.agent_name = r.Text("agent_name");
  run.status = r.Text("status");
  run.input = r.Text("input");
  run.output = r.Text("output");
  run.tokens_in = r.Int("tokens_in");
  run.tokens_out = r.Int("tokens_out");
  run.duration_ms = r.Int("duration_ms");
  run.error = r.Text("error");
  run.created_at = r.TimeOf("created_at");
  run.updated_at = r.TimeOf("updated_at");
  return run;
}

}  // namespace

std::shared_ptr<AgentRunRepository> NewAgentRunRepository(DBPtr db) {
  return std::make_shared<AgentRunRepository>(std::move(db));
}

Status AgentRunRepository::Create(const Context& ctx, AgentRunRecordRow* row) {
  if (!db_) return Fail(ErrDBNotInitialized());
  if (!row) return Fail("agent_runs: run is nil");
  // One clock reading fills both times, so a run that sets neither gets equal stamps. The defaults
  // go into the caller's row before the INSERT and stay there if it fails.
  const Time now = Time::Now();
  if (row->status.empty()) row->status = "running";
  if (row->created_at.IsZero()) row->created_at = now;
  if (row->updated_at.IsZero()) row->updated_at = now;
  TOVARIN_TRY(db_->Exec(
      ctx, fmt::format("INSERT INTO agent_runs ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", kRunColumns),
      {row->task_id, row->agent_id, row->agent_name, row->status, row->input, row->output, row->tokens_in,
       row->tokens_out, row->duration_ms, row->error, row->created_at, row->updated_at}));
  return Ok();
}

Result<std::optional<AgentRunRecordRow>> AgentRunRepository::GetByTaskID(const Context& ctx,
                                                                         const std::string& task_id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  TOVARIN_ASSIGN_OR_RETURN(
      const auto row,
      db_->QueryRow(ctx, fmt::format("SELECT {} FROM agent_runs WHERE task_id = ? LIMIT 1", kRunColumns), {task_id}));
  if (!row) return std::optional<AgentRunRecordRow>();
  return std::optional<AgentRunRecordRow>(RunFromRow(*row));
}

Result<std::vector<AgentRunRecordRow>> AgentRunRepository::ListByAgent(const Context& ctx, const std::string& agent_id,
                                                                       int64_t limit) {
  if (!db_) return Fail(ErrDBNotInitialized());
  // A limit out of range falls back instead of being cut to the maximum: 150 gives 20 rows, not
  // 100.
  TOVARIN_ASSIGN_OR_RETURN(
      const auto rows,
      db_->Query(
          ctx,
          fmt::format("SELECT {} FROM agent_runs WHERE agent_id = ? ORDER BY created_at DESC LIMIT ?", kRunColumns),
          {agent_id, LimitOrDefault(limit, 20, 100)}));
  std::vector<AgentRunRecordRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(RunFromRow(r));
  return out;
}

// Ids, names, input and times inside row are ignored. No default applies to an empty status here;
// it is stored as it is.
Status AgentRunRepository::UpdateResult(const Context& ctx, const std::string& task_id, const AgentRunRecordRow& row) {
  if (!db_) return Fail(ErrDBNotInitialized());
  // The affected-row count is dropped, so an unknown task id is no error.
  TOVARIN_TRY(db_->Exec(
      ctx,
      "UPDATE agent_runs SET status = ?, output = ?, tokens_in = ?, tokens_out = ?, duration_ms = ?, "
      "error = ?, updated_at = ? WHERE task_id = ?",
      {row.status, row.output, row.tokens_in, row.tokens_out, row.duration_ms, row.error, Time::Now(), task_id}));
  return Ok();
}

Status AgentRunRepository::UpdateStatus(const Context& ctx, const std::string& task_id, const std::string& status) {
  if (!db_) return Fail(ErrDBNotInitialized());
  TOVARIN_TRY(db_->Exec(ctx, "UPDATE agent_runs SET status = ?, updated_at = ? WHERE task_id = ?",
                        {status, Time::Now(), task_id}));
  return Ok();
}

}  // namespace tovarin::storage
