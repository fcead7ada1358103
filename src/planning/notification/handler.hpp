// The notification centre's HTTP routes under /api/v4/notifications. An
// absent service is valid: every route then answers 503.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/logging/logging.hpp"
#include "net/request.hpp"
#include "net/router.hpp"
#include "planning/notification/service.hpp"

namespace tovarin::planning::notification {

// The body of POST /api/v4/notifications (no payload: posted notices carry "{}").
struct createRequest {
  static constexpr std::string_view kRecordName = "createRequest";
  std::string type;
  std::string severity;
  std::string title;
  std::string body;
  std::string source_type;
  std::string source_id;
  std::string dedup_key;
  int64_t dedup_window_seconds = 0;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Type", "type", r.type, "required");
    v("Severity", "severity", r.severity);
    v("Title", "title", r.title, "required");
    v("Body", "body", r.body);
    v("SourceType", "source_type", r.source_type);
    v("SourceID", "source_id", r.source_id);
    v("DedupKey", "dedup_key", r.dedup_key);
    v("DedupWindowSeconds", "dedup_window_seconds", r.dedup_window_seconds);
  }
};

class NotificationHandler {
 public:
  NotificationHandler(std::shared_ptr<Service> service, logging::Logger logger)
      : service_(std::move(service)), log_(std::move(logger)) {}

  void Create(net::Request& c);
  void List(net::Request& c);
  void UnreadCount(net::Request& c);
  void MarkRead(net::Request& c);
  void MarkAllRead(net::Request& c);
  void Delete(net::Request& c);
  void ClearDismissed(net::Request& c);

 private:
  // The tenant check and the service check shared by the tenant-wide routes;
  // false when an answer was written.
  bool tenantAndService(net::Request& c, std::string& tenant_id);
  bool idAndService(net::Request& c, std::string& id);

  std::shared_ptr<Service> service_;
  logging::Logger log_;
};

std::shared_ptr<NotificationHandler> NewNotificationHandler(std::shared_ptr<Service> service, logging::Logger logger);

// The seven routes on a group for "/api/v4" (behind the access token).
void MountNotificationRoutes(net::RouterGroup& v4, const std::shared_ptr<NotificationHandler>& h);

}  // namespace tovarin::planning::notification
