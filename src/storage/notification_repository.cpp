/*
 * Keeps notifications in a table where deletion only stamps deleted_at, and the kLive condition
 * hides stamped rows from every later read and update. Calls on a set of rows collect their
 * conditions and arguments together in a Where, and add the account scope taken from the context.
 * Get, MarkRead and Delete go by id and the live condition alone. Rows come back through FromRow,
 * and AutoMigrate has to have prepared the table before the other calls can work.
 */
#include "storage/notification_repository.hpp"

#include <fmt/format.h>

#include "storage/migrate.hpp"
#include "storage/query.hpp"
#include "storage/tables/tables.hpp"

namespace tovarin::storage {

using notification::ListFilter;
using notification::Notification;

namespace {

// Shared by the reads that return whole notifications. FromRow looks each column up by name, so a
// field added there must be listed here too.
constexpr const char* kColumns =
    "id, tenant_id, actor_user_id, account_id, type, severity, title, body, source_type, source_id, dedup_key, "
    "payload, read, dismissed, created_at, read_at, deleted_at";

// Every operation sees only rows that are not deleted.
constexpr const char* kLive = "deleted_at IS NULL";

// read_at and deleted_at are optional because both are unset on a fresh row. As the queries here
// filter on kLive, deleted_at comes out empty in what they return.
Notification FromRow(const Row& r) {
  Notification n;
  n.id = r.Text("id");
  n.tenant_id = r.Text("tenant_id");
  n.actor_user_id = r.Text("actor_user_id");
  n.account_id = r.Text("account_id");
  n.type = r.Text("type");
  n.severity = r.Text("severity");
  n.title = r.Text("title");
  n.body = r.Text("body");
  n.source_type = r.Text("source_type");
  n.source_id = r.Text("source_id");
  n.dedup_key = r.Text("dedup_key");
  n.payload = r.Text("payload");
  n.read = r.Bool("read");
  n.dismissed = r.Bool("dismissed");
  n.created_at = r.TimeOf("created_at");
  n.read_at = r.OptTime("read_at");
  n.deleted_at = r.OptTime("deleted_at");
  return n;
}

// Tenant, optional user and the account scope: what the unread count, the
// mark-all and the dismissed clean-up share.
Where TenantUserScope(const Context& ctx, const std::string& tenant_id, const std::string& user_id) {
  // Conditions and their arguments are appended in step, so placeholders and values keep the same
  // order. An empty user_id adds no condition and widens the scope to all users of the tenant.
  Where w;
  w.And(kLive);
  w.And("tenant_id = ?", {tenant_id});
  if (!user_id.empty()) w.And("actor_user_id = ?", {user_id});
  // A context without an account sees rows of every account; one with an account sees its own rows
  // and those stored with an empty account_id.
  w.And(AccountScope(ctx));
  return w;
}

}  // namespace

std::shared_ptr<NotificationRepository> NewNotificationRepository(DBPtr db, logging::Logger logger) {
  return std::make_shared<NotificationRepository>(std::move(db), std::move(logger));
}

Status NotificationRepository::AutoMigrate(const Context& ctx) {
  if (!db_) return Fail(ErrDBNotInitialized());
  return AutoMigrateTable(ctx, *db_, tables::Notifications(), true);
}

Status NotificationRepository::Create(const Context& ctx, Notification* n) {
  if (!db_) return Fail(ErrDBNotInitialized());
  // The id must come from the caller, since none is generated here. A null pointer gives the same
  // error as an empty id.
  if (!n || n->id.empty()) return Fail("notification: ID required");
  // The defaults are written into the caller's object before the insert runs, so they stay there
  // even when the insert fails.
  n->account_id = AccountForInsert(ctx, n->account_id);
  if (n->severity.empty()) n->severity = "info";
  if (n->created_at.IsZero()) n->created_at = Time::Now();
  // deleted_at is not among the values passed, so a value set on the object has no effect on the
  // new row.
  auto r = InsertRow(ctx, *db_, tables::Notifications(),
                     {{"id", n->id},
                      {"tenant_id", n->tenant_id},
                      {"actor_user_id", n->actor_user_id},
                      {"account_id", n->account_id},
                      {"type", n->type},
                      {"severity", n->severity},
                      {"title", n->title},
                      {"body", n->body},
                      {"source_type", n->source_type},
                      {"source_id", n->source_id},
                      {"dedup_key", n->dedup_key},
                      {"payload", n->payload},
                      {"read", n->read},
                      {"dismissed", n->dismissed},
                      {"created_at", n->created_at},
                      {"read_at", n->read_at}},
                     ZeroFields::kWrite);
  if (!r) {
    log_.Warn("notification: insert failed", {logging::Err(r.error())});
    return Fail(r.error());
  }
  return Ok();
}

Result<Notification> NotificationRepository::Get(const Context& ctx, const std::string& id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  // First reports a missing row as an error, which the macro hands straight to the caller; a
  // deleted row counts as missing because of the live condition.
  TOVARIN_ASSIGN_OR_RETURN(
      const auto row,
      db_->First(ctx,
                 fmt::format("SELECT {} FROM notifications WHERE id = ? AND {} ORDER BY id LIMIT 1", kColumns, kLive),
                 {id}));
  return FromRow(row);
}

Result<std::vector<Notification>> NotificationRepository::List(const Context& ctx, const ListFilter& f) {
  if (!db_) return Fail(ErrDBNotInitialized());
  // Each filter field narrows the result only when set, so an empty filter lists live rows of all
  // tenants within the account scope.
  Where w;
  w.And(kLive);
  if (!f.tenant_id.empty()) w.And("tenant_id = ?", {f.tenant_id});
  if (!f.actor_user_id.empty()) w.And("actor_user_id = ?", {f.actor_user_id});
  if (!f.type.empty()) w.And("type = ?", {f.type});
  if (f.unread_only) w.And("read = ?", {false});
  // Stored times compare as text: the bound is written in the zone they are stored in.
  if (!f.before.IsZero()) w.And("created_at < ?", {f.before});
  w.And(AccountScope(ctx));
  // The limit is bound last, after the condition's arguments. An oversized limit falls back to the
  // default instead of the cap: 500 gives 50 rows, not 200.
  TOVARIN_ASSIGN_OR_RETURN(
      const auto rows,
      db_->Query(ctx, fmt::format("SELECT {} FROM notifications{} ORDER BY created_at DESC LIMIT ?", kColumns, w.SQL()),
                 w.ArgsWith({LimitOrDefault(f.limit, 50, 200)})));
  std::vector<Notification> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(FromRow(r));
  return out;
}

Result<int64_t> NotificationRepository::CountUnread(const Context& ctx, const std::string& tenant_id,
                                                    const std::string& user_id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  Where w = TenantUserScope(ctx, tenant_id, user_id);
  w.And("read = ?", {false});
  return db_->QueryInt(ctx, "SELECT COUNT(*) FROM notifications" + w.SQL(), w.args());
}

Status NotificationRepository::MarkRead(const Context& ctx, const std::string& id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  // There is no test for unread here, so marking a read row again replaces its read_at.
  // MarkAllRead differs in this.
  TOVARIN_TRY(db_->Exec(ctx, fmt::format("UPDATE notifications SET read = ?, read_at = ? WHERE id = ? AND {}", kLive),
                        {true, Time::Now(), id}));
  return Ok();
}

Status NotificationRepository::MarkAllRead(const Context& ctx, const std::string& tenant_id,
                                           const std::string& user_id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  Where w = TenantUserScope(ctx, tenant_id, user_id);
  // Rows already read are left out, which keeps their original read_at.
  w.And("read = ?", {false});
  // The SET placeholders stand before the WHERE ones in the statement, so their values must go
  // first: true and the time, then the tenant, the user if given, any scope arguments, and the
  // false of the unread test.
  Args args{true, Time::Now()};
  for (const auto& a : w.args()) args.push_back(a);
  TOVARIN_TRY(db_->Exec(ctx, "UPDATE notifications SET read = ?, read_at = ?" + w.SQL(), args));
  return Ok();
}

Status NotificationRepository::Delete(const Context& ctx, const std::string& id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  // The live condition keeps the first deletion time when the same id is deleted twice; the second
  // call matches no row and still succeeds.
  TOVARIN_TRY(db_->Exec(ctx, fmt::format("UPDATE notifications SET deleted_at = ? WHERE id = ? AND {}", kLive),
                        {Time::Now(), id}));
  return Ok();
}

Status NotificationRepository::DeleteDismissed(const Context& ctx, const std::string& tenant_id,
                                               const std::string& user_id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  Where w = TenantUserScope(ctx, tenant_id, user_id);
  w.And("dismissed = ?", {true});
  // The deletion time leads the list for the same reason as in MarkAllRead: SET comes before
  // WHERE.
  Args args{Time::Now()};
  for (const auto& a : w.args()) args.push_back(a);
  TOVARIN_TRY(db_->Exec(ctx, "UPDATE notifications SET deleted_at = ?" + w.SQL(), args));
  return Ok();
}

Result<std::optional<Notification>> NotificationRepository::FindActiveByDedupKey(
    const Context& ctx, const std::string& tenant_id, const notification::NotificationType& type,
    const std::string& dedup_key, const Time& since) {
  if (!db_) return Fail(ErrDBNotInitialized());
  Where w;
  w.And(kLive);
  w.And("tenant_id = ? AND type = ? AND dedup_key = ?", {tenant_id, type, dedup_key});
  // Active means neither dismissed nor deleted. The read flag is not tested, so a notification the
  // user has already read still prevents a duplicate.
  w.And("dismissed = ?", {false});
  w.And(AccountScope(ctx));
  // The bound is inclusive, so a row created exactly at the window's start is found, whereas the
  // upper bound in List is exclusive.
  if (!since.IsZero()) w.And("created_at >= ?", {since});
  // The id breaks ties between equally new rows, so repeated lookups return the same one.
  TOVARIN_ASSIGN_OR_RETURN(
      auto row, db_->QueryRow(ctx,
                              fmt::format("SELECT {} FROM notifications{} ORDER BY created_at DESC, id ASC LIMIT 1",
                                          kColumns, w.SQL()),
                              w.args()));
  // QueryRow yields an empty optional when nothing matches, and this passes it on as a normal
  // result so the caller can go ahead and create.
  if (!row) return std::optional<Notification>();
  return std::optional<Notification>(FromRow(*row));
}

}  // namespace tovarin::storage
