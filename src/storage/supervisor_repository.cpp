#include "storage/supervisor_repository.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "foundation/logging/json_field.hpp"
#include "storage/query.hpp"
#include "storage/tables/tables.hpp"

namespace tovarin::storage {

using logging::F;
using supervisor::HeartbeatRecord;

namespace {

constexpr const char* kColumns =
    "id, heartbeat_at, tenant_id, suspicious_items, l1_triggered, l1_run_id, l1_decision, actions_taken, duration_ms";

constexpr size_t kTitleBytes = 40;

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

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

// ---- heartbeats ------------------------------------------------------------------------

std::shared_ptr<SupervisorHeartbeatRepo> NewSupervisorHeartbeatRepo(DBPtr db) {
  return std::make_shared<SupervisorHeartbeatRepo>(std::move(db));
}

Status SupervisorHeartbeatRepo::Save(const Context& ctx, HeartbeatRecord* record) {
  if (!db_) return Fail(ErrDBNotInitialized());
  if (!record) return Fail("HeartbeatRecord 不能为空");
  Fields fields;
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
  auto row = db_->QueryRow(
      ctx, fmt::format("SELECT {} FROM supervisor_heartbeats ORDER BY heartbeat_at DESC, id ASC LIMIT 1", kColumns));
  if (!row) return Fail(Wrap(row.error(), "查询最新心跳记录失败"));
  if (!*row) return std::optional<HeartbeatRecord>();
  return std::optional<HeartbeatRecord>(FromRow(**row));
}

// ---- logging ----------------------------------------------------------------------------

std::vector<logging::Field> kvToFields(std::span<const supervisor::Value> kv) {
  std::vector<logging::Field> out;
  out.reserve(kv.size() / 2);
  for (size_t i = 0; i + 1 < kv.size(); i += 2) {
    const auto* key = std::get_if<std::string>(&kv[i].get());
    if (key == nullptr) continue;
    out.push_back(std::visit(Overloaded{
                                 [&](const std::string& s) { return F(*key, s); },
                                 [&](int64_t n) { return F(*key, n); },
                                 [&](double d) { return F(*key, d); },
                                 [&](bool b) { return F(*key, b); },
                                 [&](const Error& e) { return logging::Err(e); },
                                 [&](const Json& j) { return F(*key, j); },
                                 [&](std::monostate) { return F(*key, Json(nullptr)); },
                             },
                             kv[i + 1].get())
                      .Owned());
  }
  return out;
}

void LoggerAdapter::Error(std::string_view msg, const supervisor::KeyValues& kv) {
  log_.Log(logging::Level::kError, msg, kvToFields(kv));
}
void LoggerAdapter::Info(std::string_view msg, const supervisor::KeyValues& kv) {
  log_.Log(logging::Level::kInfo, msg, kvToFields(kv));
}
void LoggerAdapter::Warn(std::string_view msg, const supervisor::KeyValues& kv) {
  log_.Log(logging::Level::kWarn, msg, kvToFields(kv));
}

// ---- escalation --------------------------------------------------------------------------

Status NotifierAdapter::Send(const Context&, const std::string& level, const std::string& message) {
  if (level == "warn") {
    log_.Warn(message);
  } else if (level == "error") {
    log_.Error(message);
  } else {
    log_.Info(message);
  }
  return Ok();
}

std::string NotificationTitle(const std::string& message) {
  const size_t nl = message.find('\n');
  if (nl != std::string::npos && nl >= 1 && nl <= kTitleBytes) return message.substr(0, nl);
  // A cut inside a multi-byte character backs off to its start.
  return message.size() <= kTitleBytes ? message : CutBytes(message, kTitleBytes);
}

Status NotificationNotifier::Send(const Context& ctx, const std::string& level, const std::string& message) {
  // Informational messages never become notifications.
  if (level == "info") return Ok();
  if (!service_) {
    if (level == "error") {
      log_.Error(message);
    } else {
      log_.Warn(message);
    }
    return Ok();
  }
  notification::CreateParams p;
  p.tenant_id = tenant_id_;
  p.actor_user_id = actor_user_id_;
  p.type = std::string(notification::kTypeSystem);
  p.severity = level == "error" ? "error" : "warning";
  p.title = NotificationTitle(message);
  p.body = message;
  p.source_type = "supervisor";
  auto created = service_->Create(ctx, p);
  if (!created) {
    // The message may carry user text: only its size and fingerprint are logged.
    log_.Error(
        "NotificationNotifier: 通知创建失败",
        {logging::Err(created.error()), logging::TextLen("message", message), logging::TextSha8("message", message)});
    return Fail(created.error());
  }
  return Ok();
}

}  // namespace tovarin::storage
