/*
 * Stores heartbeat records in supervisor_heartbeats and reads them back. Both reads select the
 * same column list and build their records with FromRow, while Save lists its fields itself. Every
 * method of the repository fails at once without a database handle, and a database error is
 * returned wrapped in a message that names the operation.
 */
#include "storage/supervisor_repository.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "storage/query.hpp"
#include "storage/tables/tables.hpp"

namespace tovarin::storage {

using logging::F;
using supervisor::HeartbeatRecord;

namespace {

// FromRow looks these columns up by name, so a new column has to be added here, there and in Save.
constexpr const char* kColumns =
    "id, heartbeat_at, tenant_id, suspicious_items, l1_triggered, l1_run_id, l1_decision, actions_taken, duration_ms";

HeartbeatRecord FromRow(const Row& r) {
  HeartbeatRecord h;
  h.id = static_cast<uint64_t>(r.Int("id"));
  h.heartbeat_at = r.TimeOf("heartbeat_at");
  h.tenant_id = r.Text("tenant_id");
  h.suspicious_items = r.Text("suspicious_items");
  h.l1_triggered = r.Bool("l1_triggered");
  h.l1_run_id = r.Text("l1_run_id");
  h.l1_decision = r.Text("l1_decision");
  h.actions_taken = r.Text("actions_taken");
  h.duration_ms = r.Int("duration_ms");
  return h;
}


}  // namespace

// ---- heartbeats ------------------------------------------------------------------------

std::shared_ptr<SupervisorHeartbeatRepo> NewSupervisorHeartbeatRepo(DBPtr db) {
  return std::make_shared<SupervisorHeartbeatRepo>(std::move(db));
}

Status SupervisorHeartbeatRepo::Save(const Context& ctx, HeartbeatRecord* record) {
  if (!db_) return Fail(ErrDBNotInitialized());
  if (!record) return Fail("HeartbeatRecord 不能为空");
  Fields fields;
  // An id of 0 is left out of the insert so that the database picks one. Other ids pass through a
  // signed 64-bit integer, and the cast in FromRow reverses that.
  if (record->id != 0) fields.push_back({"id", static_cast<int64_t>(record->id)});
  fields.push_back({"heartbeat_at", record->heartbeat_at});
  fields.push_back({"tenant_id", record->tenant_id});
  fields.push_back({"suspicious_items", record->suspicious_items});
  fields.push_back({"l1_triggered", record->l1_triggered});
  fields.push_back({"l1_run_id", record->l1_run_id});
  fields.push_back({"l1_decision", record->l1_decision});
  fields.push_back({"actions_taken", record->actions_taken});
  fields.push_back({"duration_ms", record->duration_ms});
  auto r = InsertRow(ctx, *db_, tables::SupervisorHeartbeats(), fields);
  if (!r) return Fail(Wrap(r.error(), "写入心跳记录失败"));
  // The record is changed only after a successful insert, and an id chosen by the caller stays as
  // it is.
  if (record->id == 0) record->id = static_cast<uint64_t>(r->last_insert_id);
  return Ok();
}

Result<std::vector<HeartbeatRecord>> SupervisorHeartbeatRepo::List(const Context& ctx, int64_t limit) {
  if (!db_) return Fail(ErrDBNotInitialized());
  auto rows = db_->Query(
      ctx, fmt::format("SELECT {} FROM supervisor_heartbeats ORDER BY heartbeat_at DESC, id DESC LIMIT ?", kColumns),
      {ClampLimit(limit, 100, 1000)});
  if (!rows) return Fail(Wrap(rows.error(), "查询心跳记录列表失败"));
  std::vector<HeartbeatRecord> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(FromRow(r));
  return out;
}

Result<std::optional<HeartbeatRecord>> SupervisorHeartbeatRepo::GetLatest(const Context& ctx) {
  if (!db_) return Fail(ErrDBNotInitialized());
  // Ties are broken the opposite way from List: if ids 1 and 2 share the latest time, this returns
  // 1 while List starts with 2.
  auto row = db_->QueryRow(
      ctx, fmt::format("SELECT {} FROM supervisor_heartbeats ORDER BY heartbeat_at DESC, id ASC LIMIT 1", kColumns));
  if (!row) return Fail(Wrap(row.error(), "查询最新心跳记录失败"));
  // An empty table is a success without a value, so callers must check the result first and then
  // the optional.
  if (!*row) return std::optional<HeartbeatRecord>();
  return std::optional<HeartbeatRecord>(FromRow(**row));
}

}  // namespace tovarin::storage
