// The supervisor's heartbeat store (supervisor_heartbeats) and its two
// adapters: key/value logging onto the process logger, and escalation to
// the user as a log line or as a system notification.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/logging/logging.hpp"
#include "storage/db.hpp"
#include "storage/notification/notification.hpp"
#include "storage/supervisor/supervisor.hpp"

namespace tovarin::storage {

class SupervisorHeartbeatRepo final : public supervisor::HeartbeatRepo {
 public:
  explicit SupervisorHeartbeatRepo(DBPtr db) : db_(std::move(db)) {}

  // The latest heartbeat_at (equal times: the smaller id); nullopt when empty.
  Result<std::optional<supervisor::HeartbeatRecord>> GetLatest(const Context& ctx) override;
  // Every tenant's, newest first; limit <= 0 is 100, above 1000 is 1000.
  Result<std::vector<supervisor::HeartbeatRecord>> List(const Context& ctx, int64_t limit) override;
  // Inserts the record; an id of 0 is assigned by the database and written back.
  Status Save(const Context& ctx, supervisor::HeartbeatRecord* record) override;

 private:
  DBPtr db_;
};

std::shared_ptr<SupervisorHeartbeatRepo> NewSupervisorHeartbeatRepo(DBPtr db);

// The supervisor's alternating key/value list as log fields, in pair order.
// A final key without a value and a pair whose key is not a text are
// dropped; an error is always logged under "error"; values other than text,
// signed integers, doubles and booleans become JSON fields.
std::vector<logging::Field> kvToFields(std::span<const supervisor::Value> kv);

class LoggerAdapter final : public supervisor::Logger {
 public:
  explicit LoggerAdapter(logging::Logger logger) : log_(std::move(logger)) {}
  void Error(std::string_view msg, const supervisor::KeyValues& kv = {}) override;
  void Info(std::string_view msg, const supervisor::KeyValues& kv = {}) override;
  void Warn(std::string_view msg, const supervisor::KeyValues& kv = {}) override;

 private:
  logging::Logger log_;
};

// Escalation as a log line only: "warn" at warning, "error" at error, every
// other level at info. Never fails.
class NotifierAdapter final : public supervisor::Notifier {
 public:
  explicit NotifierAdapter(logging::Logger logger) : log_(std::move(logger)) {}
  Status Send(const Context& ctx, const std::string& level, const std::string& message) override;

 private:
  logging::Logger log_;
};

// Escalation as a system notification. "info" does nothing; "error" gives
// severity "error", every other level "warning". Without a service the
// message is only logged.
class NotificationNotifier final : public supervisor::Notifier {
 public:
  NotificationNotifier(std::shared_ptr<notification::Service> service, std::string tenant_id, std::string actor_user_id,
                       logging::Logger logger)
      : service_(std::move(service)),
        tenant_id_(std::move(tenant_id)),
        actor_user_id_(std::move(actor_user_id)),
        log_(std::move(logger)) {}
  Status Send(const Context& ctx, const std::string& level, const std::string& message) override;

 private:
  std::shared_ptr<notification::Service> service_;
  std::string tenant_id_;
  std::string actor_user_id_;
  logging::Logger log_;
};

// The title of an escalated message: its first line when that holds 1 to 40
// bytes, else its first 40 bytes cut back to a character boundary.
std::string NotificationTitle(const std::string& message);

}  // namespace tovarin::storage
