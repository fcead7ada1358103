/*
 * Stores blueprint versions, per-category overrides and execution traces in three SQL tables. One
 * class serves versions and overrides, another the traces, and each method first checks that it
 * has a database, then runs its statements with bound values. Lists travel as JSON text in a
 * column, and times are whole Unix seconds in the records but Time values in the rows. A version
 * is saved first and activated later by a separate call, which also archives the blueprint's
 * previously active one.
 */
#include "storage/workflow_version_store.hpp"

#include <fmt/format.h>

#include "common/record.hpp"
#include "common/uuid.hpp"

namespace tovarin::storage {

using evolution::BlueprintSummary;
using evolution::BlueprintVersion;
using evolution::CategoryOverride;
using evolution::ExecutionTrace;
using logging::F;

namespace {

// Used for both the INSERT and the SELECTs. The order matters for the INSERT, whose twelve
// placeholders and bound values must follow it; reading goes by column name. A new column needs a
// change here, in SaveVersion's placeholders and values, and in VersionFromRow.
constexpr const char* kVersionColumns =
    "id, blueprint_name, version, specs_json, status, parent_version, changes_json, estimated_improvement, "
    "execution_count, avg_duration_ms, created_at, activated_at";
// Tied in the same way to the nine placeholders and values in SaveTrace and to TraceFromRow.
constexpr const char* kTraceColumns =
    "id, execution_id, blueprint_name, version, num_nodes, num_success, num_failed, total_duration_ms, created_at";

// "<prefix>" and the first 8 hex digits of a new random UUID.
std::string ShortID(std::string_view prefix) { return std::string(prefix) + NewUUID().substr(0, 8); }

// Whole Unix seconds as a stored time; 0 or less: now.
Time StoredTime(int64_t unix_seconds) { return unix_seconds > 0 ? Time::FromUnix(unix_seconds) : Time::Now(); }

// An absent list is "null", an empty one "[]".
template <class T>
std::string ListJSON(const std::optional<std::vector<T>>& list) {
  return Dump(ToJson(list));
}

// An empty text or "null" is no list; what decodes before an error is kept.
template <class T>
std::optional<std::vector<T>> DecodeList(const std::string& text) {
  if (text.empty()) return std::nullopt;
  auto j = ParseJson(text);
  // Text that does not parse counts as no list as well. Partial results can only come from the
  // step below, where the JSON is valid but an element does not decode.
  if (!j || j->is_null()) return std::nullopt;
  std::vector<T> out;
  (void)FromJson(*j, out);
  return out;
}

// The row must come from a SELECT of kVersionColumns, since every one of those columns is read by
// name.
BlueprintVersion VersionFromRow(const Row& r) {
  BlueprintVersion v;
  v.id = r.Text("id");
  v.blueprint_name = r.Text("blueprint_name");
  v.version = r.Text("version");
  v.node_specs = DecodeList<evolution::EvoNodeSpec>(r.Text("specs_json"));
  v.status = r.Text("status");
  v.parent_version = r.Text("parent_version");
  v.changes = DecodeList<evolution::NodeMutation>(r.Text("changes_json"));
  v.estimated_improvement = r.Real("estimated_improvement");
  v.execution_count = r.Int("execution_count");
  v.avg_duration_ms = r.Int("avg_duration_ms");
  // Whole seconds only: a row stored with the current time loses its fraction of a second here.
  v.created_at = r.TimeOf("created_at").Unix();
  // Without a stored time the field stays unset, which keeps "not activated" apart from second 0.
  if (auto at = r.OptTime("activated_at")) v.activated_at = at->Unix();
  return v;
}

ExecutionTrace TraceFromRow(const Row& r) {
  ExecutionTrace t;
  t.id = r.Text("id");
  t.execution_id = r.Text("execution_id");
  t.blueprint_name = r.Text("blueprint_name");
  t.version = r.Text("version");
  t.num_nodes = r.Int("num_nodes");
  t.num_success = r.Int("num_success");
  t.num_failed = r.Int("num_failed");
  t.total_duration_ms = r.Int("total_duration_ms");
  t.created_at = r.TimeOf("created_at").Unix();
  return t;
}

}  // namespace

// ---- versions ------------------------------------------------------------------------

std::shared_ptr<WorkflowVersionStoreImpl> NewWorkflowVersionStore(DBPtr db, logging::Logger logger) {
  return std::make_shared<WorkflowVersionStoreImpl>(std::move(db), std::move(logger));
}
// Builds the same class as the factory above, because the override methods live there too. Each
// call makes a new object; two stores share data only through the database.
std::shared_ptr<WorkflowVersionStoreImpl> NewWorkflowCategoryOverrideStore(DBPtr db, logging::Logger logger) {
  return std::make_shared<WorkflowVersionStoreImpl>(std::move(db), std::move(logger));
}

// Inserts a new row and never updates an existing one. A generated id is written back into the
// caller's record, while the defaults for status and creation time appear only in the returned
// copy, so use that copy to see what was stored.
Result<BlueprintVersion> WorkflowVersionStoreImpl::SaveVersion(const Context& ctx, BlueprintVersion* version) {
  if (!db_) return Fail(ErrDBNotInitialized());
  if (!version) return Fail("save blueprint version: nil version");
  // Gives "bpv-" and 8 hex digits, 12 characters in all. The id is set before the insert and stays
  // set when that fails, so a retry with the same record uses the same id.
  if (version->id.empty()) version->id = ShortID("bpv-");
  const BlueprintVersion& v = *version;
  const std::string status = v.status.empty() ? "candidate" : v.status;
  // Worked out once, so that the row and the returned record agree. A created_at of 1700000000 is
  // kept; 0 becomes the current time.
  const Time created = StoredTime(v.created_at);
  // Unlike created_at, a present 0 is not replaced by the current time, and an unset value is
  // bound as an empty optional.
  std::optional<Time> activated;
  if (v.activated_at) activated = Time::FromUnix(*v.activated_at);
  auto r = db_->Exec(
      ctx,
      fmt::format("INSERT INTO workflow_blueprint_versions ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  kVersionColumns),
      {v.id, v.blueprint_name, v.version, ListJSON(v.node_specs), status, v.parent_version, ListJSON(v.changes),
       v.estimated_improvement, v.execution_count, v.avg_duration_ms, created, activated});
  if (!r) return Fail(Wrap(r.error(), "save blueprint version"));
  BlueprintVersion stored = v;
  stored.status = status;
  stored.created_at = created.Unix();
  return stored;
}

// Two layers of result: an error means that the query failed, an empty optional that it ran and no
// row has this id.
Result<std::optional<BlueprintVersion>> WorkflowVersionStoreImpl::GetVersion(const Context& ctx,
                                                                             const std::string& version_id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  auto row = db_->QueryRow(
      ctx, fmt::format("SELECT {} FROM workflow_blueprint_versions WHERE id = ? LIMIT 1", kVersionColumns),
      {version_id});
  if (!row) return Fail(Wrap(row.error(), "get blueprint version"));
  if (!*row) return std::optional<BlueprintVersion>();
  return std::optional<BlueprintVersion>(VersionFromRow(**row));
}

// Newest first. An unknown blueprint gives an empty list and not an error.
Result<std::vector<BlueprintVersion>> WorkflowVersionStoreImpl::GetVersions(const Context& ctx,
                                                                            const std::string& blueprint_name) {
  if (!db_) return Fail(ErrDBNotInitialized());
  auto rows = db_->Query(ctx,
                         fmt::format("SELECT {} FROM workflow_blueprint_versions WHERE blueprint_name = ? "
                                     "ORDER BY created_at DESC",
                                     kVersionColumns),
                         {blueprint_name});
  if (!rows) return Fail(Wrap(rows.error(), "list blueprint versions"));
  std::vector<BlueprintVersion> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(VersionFromRow(r));
  return out;
}

Status WorkflowVersionStoreImpl::ActivateVersion(const Context& ctx, const std::string& blueprint_name,
                                                 const std::string& version_id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  // Both updates share one transaction, so a failure of the second does not leave the blueprint
  // with its old version archived and no new one.
  return db_->Transaction(ctx, [&](Tx& tx) -> Status {
    // Archiving has to come first: it matches every active row of the blueprint and would
    // otherwise archive the version just activated. With A active and B a candidate, activating B
    // archives A and then sets B active. Activating A again archives it for a moment and then
    // restores it with a new activated_at.
    auto archived = tx.Exec(ctx,
                            "UPDATE workflow_blueprint_versions SET status = 'archived' "
                            "WHERE blueprint_name = ? AND status = 'active'",
                            {blueprint_name});
    if (!archived) return Fail(Wrap(archived.error(), "archive old versions"));
    auto activated = tx.Exec(ctx,
                             "UPDATE workflow_blueprint_versions SET status = 'active', activated_at = ? "
                             "WHERE id = ? AND blueprint_name = ?",
                             {Time::Now(), version_id, blueprint_name});
    if (!activated) return Fail(Wrap(activated.error(), "activate version"));
    // A foreign or unknown id must not leave the blueprint without its
    // active version: failing here rolls the archive back.
    if (activated->rows_affected == 0) return Fail(Wrap(ErrRecordNotFound(), "activate version"));
    return Ok();
  });
}

// An id that matches no row of this blueprint changes nothing and still returns Ok, unlike in
// ActivateVersion. Archiving the active version promotes no other, and its activated_at is kept.
Status WorkflowVersionStoreImpl::ArchiveVersion(const Context& ctx, const std::string& blueprint_name,
                                                const std::string& version_id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  TOVARIN_TRY(
      db_->Exec(ctx, "UPDATE workflow_blueprint_versions SET status = 'archived' WHERE id = ? AND blueprint_name = ?",
                {version_id, blueprint_name}));
  return Ok();
}

// The addition happens inside the UPDATE, so concurrent callers do not overwrite each other's
// count as they could by reading, adding and writing back. The average duration is left alone, and
// an unknown id still returns Ok.
Status WorkflowVersionStoreImpl::IncrementExecutionCount(const Context& ctx, const std::string& version_id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  TOVARIN_TRY(db_->Exec(
      ctx, "UPDATE workflow_blueprint_versions SET execution_count = execution_count + 1 WHERE id = ?", {version_id}));
  return Ok();
}

// Runs one grouping query and then one more per blueprint, so 20 blueprints take 21 queries. Only
// a failure of the first fails the call; later trouble costs a warning and a default value in that
// one summary.
Result<std::vector<BlueprintSummary>> WorkflowVersionStoreImpl::ListBlueprints(const Context& ctx) {
  if (!db_) return Fail(ErrDBNotInitialized());
  auto groups = db_->Query(ctx,
                           "SELECT blueprint_name, COUNT(*) AS version_count, MAX(created_at) AS last_updated "
                           "FROM workflow_blueprint_versions GROUP BY blueprint_name ORDER BY last_updated DESC");
  if (!groups) return Fail(Wrap(groups.error(), "list blueprints"));
  std::vector<BlueprintSummary> out;
  out.reserve(groups->size());
  for (const auto& g : *groups) {
    BlueprintSummary s;
    s.name = g.Text("blueprint_name");
    s.version_count = g.Int("version_count");
    // Taken as text and parsed here, so that an unreadable time can be logged with its raw value
    // and the blueprint still listed.
    const std::string raw = g.Text("last_updated");
    if (auto t = ParseTimeFlexible(raw)) {
      s.last_updated = *t;
    } else {
      log_.Warn("ListBlueprints: 解析 last_updated 失败，使用当前时间",
                {F("blueprint", s.name), F("raw", raw), logging::Err(t.error())});
      // The substitute does not move the entry: the order was already settled by the query.
      s.last_updated = Time::Now();
    }
    // The id breaks ties, so versions with the same created_at give the same answer on every call.
    auto latest = db_->QueryRow(ctx,
                                "SELECT version FROM workflow_blueprint_versions WHERE blueprint_name = ? "
                                "ORDER BY created_at DESC, id ASC LIMIT 1",
                                {s.name});
    // Three outcomes: a failed query is logged, a missing row leaves latest_version at its default
    // without a warning, and a found row supplies it. The row can be missing when the versions
    // were deleted after the grouping query.
    if (!latest) {
      log_.Warn("ListBlueprints: 获取最新版本号失败，使用空字符串",
                {F("blueprint", s.name), logging::Err(latest.error())});
    } else if (*latest) {
      s.latest_version = (*latest)->Text("version");
    }
    out.push_back(std::move(s));
  }
  return out;
}

// ---- overrides --------------------------------------------------------------------------

Status WorkflowVersionStoreImpl::UpsertCategoryOverride(const Context& ctx, const CategoryOverride* o) {
  if (!db_) return Fail(ErrDBNotInitialized());
  if (!o || o->category.empty()) return Fail("invalid category override: empty category");
  TOVARIN_TRY(db_->Exec(ctx,
                        "INSERT INTO workflow_category_overrides (category, timeout_ms, retry_count, source_version, "
                        "updated_at) VALUES (?, ?, ?, ?, ?) ON CONFLICT(category) DO UPDATE SET "
                        "timeout_ms = excluded.timeout_ms, retry_count = excluded.retry_count, "
                        "source_version = excluded.source_version, updated_at = excluded.updated_at",
                        {o->category, o->timeout_ms, o->retry_count, o->source_version, Time::Now()}));
  return Ok();
}

Result<std::map<std::string, CategoryOverride>> WorkflowVersionStoreImpl::GetCategoryOverrides(const Context& ctx) {
  if (!db_) return Fail(ErrDBNotInitialized());
  // Declared outside the query because the row callback fills it by reference. When the query
  // fails, the error is returned and the rows gathered so far are dropped.
  std::map<std::string, CategoryOverride> out;
  TOVARIN_TRY(
      db_->QueryEach(ctx, "SELECT category, timeout_ms, retry_count, source_version FROM workflow_category_overrides",
                     {}, [&](const Row& r) {
                       CategoryOverride o;
                       o.category = r.Text("category");
                       o.timeout_ms = r.Int("timeout_ms");
                       o.retry_count = r.Int("retry_count");
                       o.source_version = r.Text("source_version");
                       // The move is only a cast until the assignment itself runs, and by then the
                       // map has looked up or copied the key, so reading o.category here is in
                       // order.
                       out[o.category] = std::move(o);
                       return true;
                     }));
  return out;
}

// ---- traces -------------------------------------------------------------------------------

std::shared_ptr<ExecutionTraceStoreImpl> NewExecutionTraceStore(DBPtr db, logging::Logger logger) {
  return std::make_shared<ExecutionTraceStoreImpl>(std::move(db), std::move(logger));
}

// As in SaveVersion, a missing id is generated and written back to the caller. A created_at of 0
// or less is stored as the current time, but the caller's record keeps its old value. The node
// counts are stored as given, with no check that successes and failures add up to the total.
Status ExecutionTraceStoreImpl::SaveTrace(const Context& ctx, ExecutionTrace* trace) {
  if (!db_) return Fail(ErrDBNotInitialized());
  if (!trace) return Fail("save trace: nil trace");
  if (trace->id.empty()) trace->id = ShortID("wft-");
  const ExecutionTrace& t = *trace;
  TOVARIN_TRY(db_->Exec(
      ctx, fmt::format("INSERT INTO workflow_execution_traces ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", kTraceColumns),
      {t.id, t.execution_id, t.blueprint_name, t.version, t.num_nodes, t.num_success, t.num_failed, t.total_duration_ms,
       StoredTime(t.created_at)}));
  return Ok();
}

// Newest first. A limit of 0 or less means 20, so -1 gives up to 20 traces and 5 gives up to 5; a
// large limit is passed on without a cap.
Result<std::vector<ExecutionTrace>> ExecutionTraceStoreImpl::GetRecentTraces(const Context& ctx,
                                                                             const std::string& blueprint_name,
                                                                             int64_t limit) {
  if (!db_) return Fail(ErrDBNotInitialized());
  auto rows = db_->Query(ctx,
                         fmt::format("SELECT {} FROM workflow_execution_traces WHERE blueprint_name = ? "
                                     "ORDER BY created_at DESC LIMIT ?",
                                     kTraceColumns),
                         {blueprint_name, limit <= 0 ? int64_t{20} : limit});
  if (!rows) return Fail(Wrap(rows.error(), "get recent traces"));
  std::vector<ExecutionTrace> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(TraceFromRow(r));
  return out;
}

}  // namespace tovarin::storage
