/*
 * Maps channel and reconciliation records to SQL statements and result rows back to records. The
 * two stores share no state with each other; each works through its own db_ handle and fails with
 * ErrDBNotInitialized while that is null. AutoMigrate has to run before the other operations,
 * since it makes the tables and the unique indexes. Create relies on such an index to detect a
 * taken code, and Upsert needs one for its single-statement path. Database errors come back as
 * failed results, while a missing channel has its own sentinel.
 */
#include "storage/channel_repository.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "storage/migrate.hpp"
#include "storage/tables/tables.hpp"

namespace tovarin::storage {

using logging::F;

namespace {

// Shared by the INSERT in Create and the SELECTs in Get and List. Create binds its values by
// position, so a change of order or length here must be matched in its placeholders and value
// list; ChannelFromRow reads by name and does not depend on the order.
constexpr const char* kChannelColumns = "id, channel_code, name, contact, status, created_at, updated_at";
// Used for reading in ListRecent. The writes in Upsert spell out their own lists without id, so a
// new column has to be added there as well.
constexpr const char* kReconColumns =
    "id, date, provider, model, tovarin_total_tokens, api_total_tokens, diff_percent, status, detail, created_at";

// Looks columns up by name, so a query that feeds it must select these seven names.
channel::Channel ChannelFromRow(const Row& r) {
  return channel::Channel{.id = r.Text("id"),
                          .channel_code = r.Text("channel_code"),
                          .name = r.Text("name"),
                          .contact = r.Text("contact"),
                          .status = r.Text("status"),
                          .created_at = r.TimeOf("created_at"),
                          .updated_at = r.TimeOf("updated_at")};
}

// SQLite reports a taken channel code and a taken id alike.
bool isUniqueViolation(const Error& err) {
  // The text test also catches an error that IsUniqueViolation does not recognise. Upper-casing
  // first makes it independent of case: "UNIQUE constraint failed: channels.channel_code" becomes
  // a string that contains the searched words.
  return IsUniqueViolation(err) || Contains(ASCIIUpper(err.message()), "UNIQUE CONSTRAINT FAILED");
}

ReconciliationLog ReconFromRow(const Row& r) {
  ReconciliationLog l;
  l.id = r.Int("id");
  l.date = r.Text("date");
  l.provider = r.Text("provider");
  l.model = r.Text("model");
  l.tovarin_total_tokens = r.Int("tovarin_total_tokens");
  l.api_total_tokens = r.Int("api_total_tokens");
  l.diff_percent = r.Real("diff_percent");
  l.status = r.Text("status");
  l.detail = r.Text("detail");
  l.created_at = r.TimeOf("created_at");
  return l;
}

}  // namespace

std::shared_ptr<ChannelRepository> NewChannelRepository(DBPtr db, logging::Logger logger) {
  return std::make_shared<ChannelRepository>(std::move(db), std::move(logger));
}

// The last argument asks for the declared indexes too. Create does no lookup before inserting, so
// the unique code index is what makes a duplicate code fail.
Status ChannelRepository::AutoMigrate(const Context& ctx) {
  if (!db_) return Fail(ErrDBNotInitialized());
  return AutoMigrateTable(ctx, *db_, tables::Channels(), true);
}

Status ChannelRepository::Create(const Context& ctx, channel::Channel* ch) {
  if (!db_) return Fail(ErrDBNotInitialized());
  if (!ch) return Fail("channel: 落库失败: channel is nil");
  // One reading of the clock serves both fields, so a channel with neither time set gets equal
  // created and updated times. The defaults are put into the caller's object before the insert and
  // stay there even if it fails.
  const Time now = Time::Now();
  if (ch->status.empty()) ch->status = channel::kStatusActive;
  if (ch->created_at.IsZero()) ch->created_at = now;
  if (ch->updated_at.IsZero()) ch->updated_at = now;
  auto r = db_->Exec(
      ctx, fmt::format("INSERT INTO channels ({}) VALUES (?, ?, ?, ?, ?, ?, ?)", kChannelColumns),
      {ch->id, ch->channel_code, ch->name, ch->contact, ch->status, ch->created_at, ch->updated_at});
  if (!r) {
    // The new message carries the code, and the sentinel is attached as a cause so that callers
    // can still recognise the conflict. A taken id also ends here, and the message then still
    // shows the channel code.
    if (isUniqueViolation(r.error())) {
      return Fail(
          Error::WithCauses(fmt::format("{}: channel_code={}", channel::ErrCodeConflict().message(), ch->channel_code),
                            {channel::ErrCodeConflict()}));
    }
    return Fail(Wrap(r.error(), "channel: 落库失败"));
  }
  return Ok();
}

Result<channel::Channel> ChannelRepository::Get(const Context& ctx, const std::string& id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  auto row = db_->QueryRow(
      ctx, fmt::format("SELECT {} FROM channels WHERE id = ? ORDER BY id LIMIT 1", kChannelColumns), {id});
  // Two levels are checked: the outer result tells whether the query ran, the inner one whether a
  // row was found. Only the second case is ErrNotFound.
  if (!row) return Fail(Wrap(row.error(), "channel: 查询失败"));
  if (!*row) return Fail(channel::ErrNotFound());
  return ChannelFromRow(**row);
}

Result<std::vector<channel::Channel>> ChannelRepository::List(const Context& ctx) {
  if (!db_) return Fail(ErrDBNotInitialized());
  // An empty table gives an empty vector, not an error. Channels with the same creation time have
  // no fixed order among themselves.
  auto rows = db_->Query(ctx, fmt::format("SELECT {} FROM channels ORDER BY created_at ASC", kChannelColumns));
  if (!rows) return Fail(Wrap(rows.error(), "channel: 列表查询失败"));
  std::vector<channel::Channel> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(ChannelFromRow(r));
  return out;
}

Result<channel::Channel> ChannelRepository::UpdateStatus(const Context& ctx, const std::string& id,
                                                         const std::string& status) {
  if (!db_) return Fail(ErrDBNotInitialized());
  // The status is stored as given; ErrInvalidStatus is not raised here.
  auto r = db_->Exec(ctx, "UPDATE channels SET status = ?, updated_at = ? WHERE id = ?", {status, Time::Now(), id});
  if (!r) return Fail(Wrap(r.error(), "channel: 更新状态失败"));
  // SQLite counts matched rows even when the new value equals the old one, so zero means that no
  // channel has this id.
  if (r->rows_affected == 0) return Fail(channel::ErrNotFound());
  // A second statement reads the row back, so a channel deleted between the two yields
  // ErrNotFound.
  return Get(ctx, id);
}

Status ChannelRepository::Delete(const Context& ctx, const std::string& id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  auto r = db_->Exec(ctx, "DELETE FROM channels WHERE id = ?", {id});
  if (!r) return Fail(Wrap(r.error(), "channel: 删除失败"));
  // Deleting the same id twice therefore succeeds once and then reports ErrNotFound.
  if (r->rows_affected == 0) return Fail(channel::ErrNotFound());
  return Ok();
}

cloud::WLSnapshotLoader ChannelRepository::SnapshotLoader() const {
  // The lambda captures a copy of the handle instead of this, so it does not refer to the
  // repository object. A null handle is reported when the loader runs, not when it is made.
  return [db = db_](const Context& ctx) -> Result<std::vector<cloud::WLChannelItem>> {
    if (!db) return Fail("本地 DB 未就绪");
    // The alias gives the id column the name that the loop below looks up.
    TOVARIN_ASSIGN_OR_RETURN(const auto rows,
                             db->Query(ctx, "SELECT id AS local_channel_id, channel_code, name, status FROM channels"));
    std::vector<cloud::WLChannelItem> out;
    out.reserve(rows.size());
    for (const auto& r : rows) {
      out.push_back(cloud::WLChannelItem{.local_channel_id = r.Text("local_channel_id"),
                                         .channel_code = r.Text("channel_code"),
                                         .name = r.Text("name"),
                                         .status = r.Text("status")});
    }
    return out;
  };
}

// ---- the reconciliation log ----------------------------------------------------------------

std::shared_ptr<ReconcilerRepository> NewReconcilerRepository(DBPtr db, logging::Logger logger) {
  return std::make_shared<ReconcilerRepository>(std::move(db), std::move(logger));
}

Status ReconcilerRepository::AutoMigrate(const Context& ctx) {
  if (!db_) return Fail(ErrDBNotInitialized());
  auto st = AutoMigrateTable(ctx, *db_, tables::BillingReconciliationLog(), true);
  // The failure is logged and still returned, so the caller decides whether to go on; Upsert has a
  // path that works without the index.
  if (!st) log_.Warn("billing_reconciliation_log AutoMigrate 失败（尝试降级索引）", {logging::Err(st.error())});
  return st;
}

Status ReconcilerRepository::Upsert(const Context& ctx, const ReconciliationLog* rec) {
  if (!db_) return Fail(ErrDBNotInitialized());
  if (!rec) return Fail("rec is nil");
  if (rec->date.empty() || rec->provider.empty() || rec->model.empty()) return Fail("date/provider/model required");
  // The record is const, so the time and status filled in here go into the statement only and are
  // not written back as Create does.
  const Time written = rec->created_at.IsZero() ? Time::Now() : rec->created_at;
  // A new row's empty status takes the column's default.
  const std::string status = rec->status.empty() ? std::string("ok") : rec->status;
  // The conflict target needs a unique index on exactly these three columns. A second write for
  // the same day, provider and model replaces the figures in place, and the row keeps its id.
  auto r = db_->Exec(ctx,
                     "INSERT INTO billing_reconciliation_log (date, provider, model, tovarin_total_tokens, "
                     "api_total_tokens, diff_percent, status, detail, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
                     "ON CONFLICT (date, provider, model) DO UPDATE SET "
                     "tovarin_total_tokens = excluded.tovarin_total_tokens, "
                     "api_total_tokens = excluded.api_total_tokens, diff_percent = excluded.diff_percent, "
                     "status = excluded.status, detail = excluded.detail, created_at = excluded.created_at",
                     {rec->date, rec->provider, rec->model, rec->tovarin_total_tokens, rec->api_total_tokens,
                      rec->diff_percent, status, rec->detail, written});
  if (r) return Ok();

  // Without the unique index the conflict clause cannot be used: read, then
  // insert or update.
  log_.Warn("billing_reconciliation_log OnConflict upsert 失败，降级为 find+save",
            {F("date", rec->date), F("provider", rec->provider), F("model", rec->model), logging::Err(r.error())});
  // Any failure of the first statement leads here, not just a missing index. If the cause
  // persists, this read fails too and its error is returned. Should several rows share the key,
  // the lowest id is chosen.
  TOVARIN_ASSIGN_OR_RETURN(
      const auto found,
      db_->QueryRow(ctx,
                    "SELECT id FROM billing_reconciliation_log WHERE date = ? AND provider = ? AND model = ? "
                    "ORDER BY id LIMIT 1",
                    {rec->date, rec->provider, rec->model}));
  if (!found) {
    TOVARIN_TRY(db_->Exec(ctx,
                          "INSERT INTO billing_reconciliation_log (date, provider, model, tovarin_total_tokens, "
                          "api_total_tokens, diff_percent, status, detail, created_at) "
                          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                          {rec->date, rec->provider, rec->model, rec->tovarin_total_tokens, rec->api_total_tokens,
                           rec->diff_percent, status, rec->detail, written}));
    return Ok();
  }
  // The key columns are left out because the row was found by them; addressing it by id changes
  // that one row even if others have the same key.
  TOVARIN_TRY(db_->Exec(ctx,
                        "UPDATE billing_reconciliation_log SET tovarin_total_tokens = ?, api_total_tokens = ?, "
                        "diff_percent = ?, status = ?, detail = ?, created_at = ? WHERE id = ?",
                        {rec->tovarin_total_tokens, rec->api_total_tokens, rec->diff_percent, status, rec->detail,
                         Time::Now(), found->Int("id")}));
  return Ok();
}

Result<std::vector<ReconciliationLog>> ReconcilerRepository::ListRecent(const Context& ctx, int days) {
  if (!db_) return Fail(ErrDBNotInitialized());
  if (days < 1 || days > 365) days = 7;
  // The cutoff day itself is included. With days = 7 on the 10th of a month the cutoff is the 3rd,
  // so rows from the 3rd to the 10th match, eight calendar days.
  const auto day = Time::Now().AddDate(0, 0, -days).Civil();
  // Zero padding makes text order equal to date order, which the comparison in the query depends
  // on: "03" sorts before "10", whereas "3" would sort after it.
  const std::string cutoff = fmt::format("{:04}-{:02}-{:02}", day.year, day.month, day.day);
  auto rows = db_->Query(ctx,
                         fmt::format("SELECT {} FROM billing_reconciliation_log WHERE date >= ? "
                                     "ORDER BY date DESC, provider ASC, model ASC",
                                     kReconColumns),
                         {cutoff});
  if (!rows) {
    log_.Warn("billing_reconciliation_log ListRecent 失败", {F("days", days), logging::Err(rows.error())});
    return Fail(rows.error());
  }
  std::vector<ReconciliationLog> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(ReconFromRow(r));
  return out;
}

}  // namespace tovarin::storage
