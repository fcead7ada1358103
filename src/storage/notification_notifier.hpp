// Supervisor escalation as a system notification.
#pragma once

#include <memory>
#include <string>

#include "foundation/logging/logging.hpp"
#include "storage/notification/notification.hpp"
#include "storage/supervisor/supervisor.hpp"

namespace tovarin::storage {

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
