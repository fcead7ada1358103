// The notification service: the one way notifications are written. It fills
// the defaults, suppresses repeats under a dedup key, stores the record and
// pushes "notification.created" to the pages of the tenant (or of the
// writer's account only, when the record carries one).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/time.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/ws/hub.hpp"
#include "storage/notification/notification.hpp"

namespace tovarin::planning::notification {

using storage::notification::CreateParams;
using storage::notification::ListFilter;
using storage::notification::Notification;
using storage::notification::NotificationSeverity;
using storage::notification::NotificationType;
using storage::notification::Repository;

inline constexpr std::string_view kEventCreated = "notification.created";

// The types a client may post, in their order of declaration.
const std::vector<std::string_view>& allTypes();
bool IsValidType(std::string_view type);

// Marks a record in memory: read, with read_at now; a read record is left
// as it is. (The service's mark-read goes through storage instead.)
void MarkRead(Notification& n, const Time& now);

class Service final : public storage::notification::Service {
 public:
  // hub may be null: nothing is pushed then. clock null: the real one.
  Service(std::shared_ptr<Repository> repo, std::shared_ptr<ws::Hub> hub, logging::Logger logger,
          std::shared_ptr<Clock> clock = nullptr);

  // Validates, fills defaults, suppresses a repeat (only with a key and a
  // positive window: the earlier record is answered, nothing stored or
  // pushed), stores, pushes. The storage's error comes back unchanged.
  Result<Notification> Create(const Context& ctx, const CreateParams& params) override;

  // The repository's operations, unchanged.
  Result<std::vector<Notification>> List(const Context& ctx, const ListFilter& f);
  Result<int64_t> CountUnread(const Context& ctx, const std::string& tenant_id, const std::string& user_id);
  Status MarkRead(const Context& ctx, const std::string& id);
  Status MarkAllRead(const Context& ctx, const std::string& tenant_id, const std::string& user_id);
  Status Delete(const Context& ctx, const std::string& id);
  Status DeleteDismissed(const Context& ctx, const std::string& tenant_id, const std::string& user_id);
  Result<Notification> Get(const Context& ctx, const std::string& id);

 private:
  std::shared_ptr<Repository> repo_;
  std::shared_ptr<ws::Hub> hub_;
  logging::Logger log_;
  std::shared_ptr<Clock> clock_;
};

std::shared_ptr<Service> NewService(std::shared_ptr<Repository> repo, std::shared_ptr<ws::Hub> hub,
                                    logging::Logger logger, std::shared_ptr<Clock> clock = nullptr);

}  // namespace tovarin::planning::notification
