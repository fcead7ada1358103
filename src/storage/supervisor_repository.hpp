// The supervisor's heartbeat store (supervisor_heartbeats). Its adapters
// live beside it: logger_adapter.hpp, notifier_adapter.hpp and
// notification_notifier.hpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/logging/logging.hpp"
#include "storage/db.hpp"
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

}  // namespace tovarin::storage
