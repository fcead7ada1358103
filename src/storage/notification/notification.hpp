// The notification centre's record, its store interface and the creation
// call of the notification service, for the areas that create
// notifications without owning the service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/time.hpp"

namespace tovarin::storage::notification {

// The kind of a notification ("scheduler.completed", "dag.completed", "system", ...).
using NotificationType = std::string;
// "info", "warning", "error".
using NotificationSeverity = std::string;

inline constexpr std::string_view kTypeSystem = "system";

// One notification (row of notifications).
struct Notification {
  static constexpr std::string_view kRecordName = "Notification";
  std::string id;
  std::string tenant_id;
  std::string actor_user_id;  // the user the notification is for
  std::string account_id;
  NotificationType type;
  NotificationSeverity severity;
  std::string title;
  std::string body;
  std::string source_type;
  std::string source_id;
  std::string dedup_key;
  std::string payload;  // JSON text chosen by the creator
  bool read = false;
  bool dismissed = false;
  Time created_at;
  std::optional<Time> read_at;
  std::optional<Time> deleted_at;  // soft deletion; never serialised

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("TenantID", "tenant_id", r.tenant_id);
    v("ActorUserID", "actor_user_id", r.actor_user_id);
    v("AccountID", "account_id", r.account_id);
    v("Type", "type", r.type);
    v("Severity", "severity", r.severity);
    v("Title", "title", r.title);
    v("Body", "body", r.body);
    v("SourceType", "source_type", r.source_type);
    v("SourceID", "source_id", r.source_id);
    v("DedupKey", "dedup_key", r.dedup_key);
    v("Payload", "payload", r.payload);
    v("Read", "read", r.read);
    v("Dismissed", "dismissed", r.dismissed);
    v("CreatedAt", "created_at", r.created_at);
    v("ReadAt", "read_at,omitempty", r.read_at);
    v("DeletedAt", "-", r.deleted_at);
  }
};

// List conditions; an empty or zero field means no condition.
struct ListFilter {
  std::string tenant_id;
  std::string actor_user_id;
  NotificationType type;
  bool unread_only = false;
  int64_t limit = 0;
  Time before;  // rows created strictly before; the zero time: no bound
};

// The notification store.
class Repository {
 public:
  virtual ~Repository() = default;
  virtual Status AutoMigrate(const Context& ctx) = 0;
  virtual Result<int64_t> CountUnread(const Context& ctx, const std::string& tenant_id, const std::string& user_id) = 0;
  virtual Status Create(const Context& ctx, Notification* n) = 0;
  virtual Status Delete(const Context& ctx, const std::string& id) = 0;
  virtual Status DeleteDismissed(const Context& ctx, const std::string& tenant_id, const std::string& user_id) = 0;
  // nullopt and no error when no active notification matches.
  virtual Result<std::optional<Notification>> FindActiveByDedupKey(const Context& ctx, const std::string& tenant_id,
                                                                   const NotificationType& type,
                                                                   const std::string& dedup_key, const Time& since) = 0;
  virtual Result<Notification> Get(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::vector<Notification>> List(const Context& ctx, const ListFilter& f) = 0;
  virtual Status MarkAllRead(const Context& ctx, const std::string& tenant_id, const std::string& user_id) = 0;
  virtual Status MarkRead(const Context& ctx, const std::string& id) = 0;
};

// What a creator asks the notification service for.
struct CreateParams {
  std::string tenant_id;
  std::string actor_user_id;
  NotificationType type;          // "system" when empty
  NotificationSeverity severity;  // "info" when empty
  std::string title;
  std::string body;
  std::string source_type;
  std::string source_id;
  Json payload;  // any value; null for none
  std::string dedup_key;
  Duration dedup_window{0};
};

// The creation call of the notification service. Fails with "notification:
// tenant_id and actor_user_id required" when either id is empty; with a
// dedup key and a positive window, returns the active notification found
// instead of creating a second one.
class Service {
 public:
  virtual ~Service() = default;
  virtual Result<Notification> Create(const Context& ctx, const CreateParams& params) = 0;
};

}  // namespace tovarin::storage::notification
