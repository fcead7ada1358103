/*
 * Turns a request for a notification into a stored record and an event on the hub. Create does
 * this in a fixed order: check, defaults, payload, search for an earlier record under the dedup
 * key, store, broadcast. An earlier match or a storage error ends it before the broadcast. The
 * other methods of the service hand their arguments straight to the repository.
 */
#include "planning/notification/service.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "common/record.hpp"
#include "common/uuid.hpp"

namespace tovarin::planning::notification {

using logging::F;

// The static is built once, on the first call, and the reference stays valid while the program
// runs; the views point at string literals.
const std::vector<std::string_view>& allTypes() {
  static const std::vector<std::string_view> kTypes = {
      "scheduler.completed", "scheduler.failed",  "dag.completed",    "evolution.unlocked",
      "meme.generated",      "share.completed",   "system",           "email.verified",
      "account.activated",   "password.changed",  "login.new_device", "security.alert",
      "account.email_verify_required",            "email.not_verified",
  };
  return kTypes;
}

// Exact match, so the empty type is not valid here although Create turns it into system. Create
// does not call this: a type from outside has to be checked before.
bool IsValidType(std::string_view type) {
  const auto& all = allTypes();
  return std::find(all.begin(), all.end(), type) != all.end();
}

Service::Service(std::shared_ptr<Repository> repo, std::shared_ptr<ws::Hub> hub, logging::Logger logger,
                 std::shared_ptr<Clock> clock)
    : repo_(std::move(repo)),
      hub_(std::move(hub)),
      log_(std::move(logger)),
      clock_(clock ? std::move(clock) : SystemClock()) {}

std::shared_ptr<Service> NewService(std::shared_ptr<Repository> repo, std::shared_ptr<ws::Hub> hub,
                                    logging::Logger logger, std::shared_ptr<Clock> clock) {
  return std::make_shared<Service>(std::move(repo), std::move(hub), std::move(logger), std::move(clock));
}

Result<Notification> Service::Create(const Context& ctx, const CreateParams& p) {
  if (!repo_) return Fail("notification: service not initialized");
  if (p.tenant_id.empty() || p.actor_user_id.empty()) {
    return Fail("notification: tenant_id and actor_user_id required");
  }
  // The default is settled before the dedup search, so a repeat posted without a type is looked up
  // under system too.
  const NotificationType type = p.type.empty() ? NotificationType(storage::notification::kTypeSystem) : p.type;
  const NotificationSeverity severity = p.severity.empty() ? NotificationSeverity("info") : p.severity;

  // A value that cannot be encoded (text that is not UTF-8) is stored as
  // the empty object rather than failing the notification.
  std::string payload = "{}";
  if (!p.payload.is_null()) {
    try {
      payload = p.payload.dump();
    } catch (const std::exception& e) {
      log_.Warn("notification: payload marshal failed", {F("error", e.what())});
      payload = "{}";
    }
  }

  // Read once, so that created_at and the dedup window share one moment: at 12:00 with a window of
  // 1h the search begins at 11:00.
  const Time now = clock_->Now();
  Notification n;
  n.id = NewUUID();
  n.tenant_id = p.tenant_id;
  n.actor_user_id = p.actor_user_id;
  n.type = type;
  n.severity = severity;
  n.title = p.title;
  n.body = p.body;
  n.source_type = p.source_type;
  n.source_id = p.source_id;
  n.dedup_key = p.dedup_key;
  n.payload = std::move(payload);
  n.created_at = now;

  // Without a positive window the key is still stored with the record, where a later call that has
  // a window can look for it.
  if (!p.dedup_key.empty() && p.dedup_window > Duration::zero()) {
    // A window reaching back past the start of the calendar has no lower bound.
    const Time since = p.dedup_window >= now.Sub(Time::Zero()) ? Time::Zero() : now.Add(-p.dedup_window);
    auto earlier = repo_->FindActiveByDedupKey(ctx, p.tenant_id, type, p.dedup_key, since);
    // A failed look-up does not stop the notification.
    if (earlier && earlier->has_value()) return std::move(**earlier);
  }

  // Storage gets the record by pointer and fills in account_id, which is not set above; so the
  // broadcast has to follow and read n, not p.
  if (auto st = repo_->Create(ctx, &n); !st) {
    log_.Error("notification: create failed", {F("type", type), F("tenant_id", p.tenant_id),
                                                F("actor", p.actor_user_id), logging::Err(st.error())});
    return Fail(st.error());
  }
  if (hub_) {
    // The account is the one storage wrote (the request's, when it had one).
    hub_->Broadcast({n.tenant_id, n.account_id, std::string(kEventCreated), ToJson(n)});
  }
  return n;
}

void MarkRead(Notification& n, const Time& now) {
  if (n.read) return;
  n.read = true;
  n.read_at = now;
}

Result<std::vector<Notification>> Service::List(const Context& ctx, const ListFilter& f) { return repo_->List(ctx, f); }

Result<int64_t> Service::CountUnread(const Context& ctx, const std::string& tenant_id, const std::string& user_id) {
  return repo_->CountUnread(ctx, tenant_id, user_id);
}

// No time is passed on: read_at comes from storage, not from clock_.
Status Service::MarkRead(const Context& ctx, const std::string& id) { return repo_->MarkRead(ctx, id); }

Status Service::MarkAllRead(const Context& ctx, const std::string& tenant_id, const std::string& user_id) {
  return repo_->MarkAllRead(ctx, tenant_id, user_id);
}

Status Service::Delete(const Context& ctx, const std::string& id) { return repo_->Delete(ctx, id); }

Status Service::DeleteDismissed(const Context& ctx, const std::string& tenant_id, const std::string& user_id) {
  return repo_->DeleteDismissed(ctx, tenant_id, user_id);
}

Result<Notification> Service::Get(const Context& ctx, const std::string& id) { return repo_->Get(ctx, id); }

}  // namespace tovarin::planning::notification
