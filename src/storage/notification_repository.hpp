// The notification centre's store (notifications). Deletion is soft: a
// deleted row stays in the table and every operation here leaves it out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/logging/logging.hpp"
#include "storage/db.hpp"
#include "storage/notification/notification.hpp"

namespace tovarin::storage {

class NotificationRepository final : public notification::Repository {
 public:
  NotificationRepository(DBPtr db, logging::Logger logger) : db_(std::move(db)), log_(std::move(logger)) {}

  // Creates the table with its single-column indexes, or adds what it lacks.
  Status AutoMigrate(const Context& ctx) override;
  // Unread rows of the tenant (and of the user when given), in the call's account scope.
  Result<int64_t> CountUnread(const Context& ctx, const std::string& tenant_id, const std::string& user_id) override;
  // An empty id fails with "notification: ID required". An empty account
  // comes from the context; empty severity is "info"; an unset created_at
  // is now. Writes the stored account, severity and time back.
  Status Create(const Context& ctx, notification::Notification* n) override;
  // Soft delete; an unknown id is no error.
  Status Delete(const Context& ctx, const std::string& id) override;
  // Soft-deletes the tenant's dismissed rows (the user's when given), in scope.
  Status DeleteDismissed(const Context& ctx, const std::string& tenant_id, const std::string& user_id) override;
  // The newest not dismissed notification of tenant, type and key created
  // at or after since (any age for the zero time), read or not, in scope.
  Result<std::optional<notification::Notification>> FindActiveByDedupKey(const Context& ctx,
                                                                         const std::string& tenant_id,
                                                                         const notification::NotificationType& type,
                                                                         const std::string& dedup_key,
                                                                         const Time& since) override;
  // No row: ErrRecordNotFound() bare.
  Result<notification::Notification> Get(const Context& ctx, const std::string& id) override;
  // Newest first; a limit outside 1..200 is 50; Before pages backwards.
  Result<std::vector<notification::Notification>> List(const Context& ctx, const notification::ListFilter& f) override;
  // Marks the unread rows of the tenant (the user's when given) read, in scope.
  Status MarkAllRead(const Context& ctx, const std::string& tenant_id, const std::string& user_id) override;
  // Sets read and a new read_at; an unknown id is no error.
  Status MarkRead(const Context& ctx, const std::string& id) override;

 private:
  DBPtr db_;
  logging::Logger log_;
};

std::shared_ptr<NotificationRepository> NewNotificationRepository(DBPtr db, logging::Logger logger);

}  // namespace tovarin::storage
