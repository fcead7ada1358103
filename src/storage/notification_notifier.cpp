#include "storage/notification_notifier.hpp"

#include "common/text.hpp"

namespace tovarin::storage {

namespace {
constexpr size_t kTitleBytes = 40;
}  // namespace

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
