/*
 * Copies an account's cloud transactions and chat usage into the local billing table. SyncToLocal
 * picks a full or an incremental pass from the newest stored row; both go through RunPages, which
 * fetches a page with rate-limit retries and writes it before asking for the next. Chat usage
 * follows only when paging ended without an error, and its own failures are logged instead of
 * failing the sync. Rows written before an error are not undone here, and the count so far is
 * returned with it. The clock is shared by the whole process and guarded by a mutex.
 */
#include "cloud/billing/sync.hpp"

#include <mutex>

#include "common/text.hpp"

namespace tovarin::cloud::billing {

using cloudaccount::HubClient;
using cloudaccount::HubTransactionListResponse;
using logging::Err;
using logging::F;

namespace {
// A function-local static is created on first use, so the clock also works when called during
// another file's static initialization.
std::mutex& ClockMu() {
  static std::mutex mu;
  return mu;
}
// Returns a reference to the shared pointer itself, so callers must hold ClockMu while they read
// or replace it.
std::shared_ptr<Clock>& ClockSlot() {
  static std::shared_ptr<Clock> clock = SystemClock();
  return clock;
}
}  // namespace

std::shared_ptr<Clock> SetSyncClock(std::shared_ptr<Clock> clock) {
  std::lock_guard g(ClockMu());
  auto previous = ClockSlot();
  // A null argument restores the system clock, so the slot is not left empty and callers need no
  // null check.
  ClockSlot() = clock ? std::move(clock) : SystemClock();
  return previous;
}

// Returns a copy of the pointer taken under the lock. A caller can then sleep for a long time
// without holding the mutex, and its clock stays alive even if SetSyncClock replaces it meanwhile.
std::shared_ptr<Clock> SyncClock() {
  std::lock_guard g(ClockMu());
  return ClockSlot();
}

std::string clockText() { return FormatRFC3339(SyncClock()->Now().Local()); }

// Trims the id but does not reject an empty one; upsertHubItems checks that before calling.
BillingTransaction RowFromHubItem(const cloudaccount::HubTransactionItem& item, const std::string& fp) {
  BillingTransaction r;
  r.id = TrimSpace(item.id);
  r.fingerprint = fp;
  r.type = item.type;
  r.amount_yuan = item.amount_yuan;
  r.balance_after = item.balance_after;
  r.detail = item.detail;
  r.reference = item.reference;
  r.created_at = item.created_at.empty() ? clockText() : item.created_at;
  r.synced_at = clockText();
  r.model_name = item.model_name;
  r.quota = item.quota;
  r.prompt_tokens = item.prompt_tokens;
  r.completion_tokens = item.completion_tokens;
  r.cache_tokens = item.cache_tokens;
  r.source = item.source;
  return r;
}

BillingTransaction RowFromChatUsage(const cloudaccount::HubChatUsageItem& item, const std::string& fp) {
  BillingTransaction r;
  std::string id = TrimSpace(item.request_id);
  // The substitute id uses the item's own created_at, not the clock, so pulling the same item
  // again gives the same id. Two items without a request id that share both time and model also
  // share the id.
  if (id.empty()) id = fmt::format("chat_{}_{}", item.created_at, item.model_name);
  r.id = id;
  r.reference = id;
  r.fingerprint = fp;
  r.type = "chat_usage";
  // The amount is derived from the quota at 100 to one yuan, so a quota of 500 is stored as 5. The
  // balance and cache tokens are not set here and keep their defaults.
  r.amount_yuan = item.quota / 100;
  r.detail = fmt::format("{} 消耗 {} 积分 / {} tokens", item.model_name, item.quota,
                         item.prompt_tokens + item.completion_tokens);
  r.created_at = item.created_at.empty() ? clockText() : item.created_at;
  r.synced_at = clockText();
  r.model_name = item.model_name;
  r.quota = item.quota;
  r.prompt_tokens = item.prompt_tokens;
  r.completion_tokens = item.completion_tokens;
  r.source = item.source;
  return r;
}

// Makes one call plus up to rateLimitMaxRetries more: 6 calls with 5 waits of 62 seconds, about
// 310 seconds of waiting for one page. Only rate-limit errors are retried; any other error is
// returned at once and unchanged.
Result<HubTransactionListResponse> getTransactionsPagedWithRetry(const Context& ctx, const HubClient& hub,
                                                                 const std::string& account_id,
                                                                 const std::string& tx_type,
                                                                 const std::string& start_date,
                                                                 const std::string& end_date, int64_t limit,
                                                                 int64_t offset, const std::string& account_jwt,
                                                                 const logging::Logger& log) {
  std::optional<Error> last;
  for (int attempt = 0; attempt <= rateLimitMaxRetries; ++attempt) {
    auto resp = hub.GetTransactionsPaged(ctx, account_id, tx_type, start_date, end_date, limit, offset, account_jwt);
    if (resp) return resp;
    if (!cloudaccount::IsRateLimitError(resp.error())) return resp;
    last = resp.error();
    // Leaves before the wait, since no call would follow it. By now last is set, which the final
    // return relies on.
    if (attempt == rateLimitMaxRetries) break;
    log.Warn("billing sync: rate-limited by Hub, backing off and retrying",
             {F("page_offset", offset), F("attempt", attempt + 1), F("max_retries", rateLimitMaxRetries),
              F("backoff", std::chrono::duration_cast<Duration>(rateLimitBackoff))});
    // A true result means the context ended during the wait, so its error is returned instead of
    // the rate-limit one.
    if (SyncClock()->Sleep(ctx, rateLimitBackoff)) return Fail(ctx.Err());
  }
  return Fail(Wrap(*last, "transactions paged (offset={}) exhausted retries", offset));
}

// Stores one page and counts only the rows UpsertByID reports as new. A row that is skipped or
// fails does not stop the others.
int64_t upsertHubItems(const Context& ctx, storage::DB& db, const std::string& fp,
                       const std::vector<cloudaccount::HubTransactionItem>& items, const logging::Logger& log) {
  int64_t inserted = 0;
  for (const auto& item : items) {
    if (TrimSpace(item.id).empty()) {
      log.Warn("billing sync: skip record with empty id", {F("ref", item.reference)});
      continue;
    }
    const BillingTransaction row = RowFromHubItem(item, fp);
    auto res = UpsertByID(ctx, db, row);
    if (!res) {
      log.Debug("billing sync: duplicate/replace by id", {F("id", row.id), Err(res.error())});
      continue;
    }
    if (*res) inserted++;
  }
  return inserted;
}

// Returns 0 for a failed pull as well as for an empty one, so callers cannot tell them apart; the
// log can. A row that fails is counted for the log line and the loop goes on.
int64_t syncChatUsage(const Context& ctx, storage::DB* db, const HubClient* hub, const std::string& fp,
                      const std::string& start, const std::string& end, const std::string& account_jwt,
                      const logging::Logger& log) {
  if (!db || !hub) return 0;
  auto resp = hub->GetChatUsage(ctx, fp, start, end, account_jwt);
  if (!resp) {
    log.Warn("billing sync: chat usage pull failed", {F("fp", fp), Err(resp.error())});
    return 0;
  }
  if (resp->items.empty()) return 0;
  int64_t synced = 0;
  int64_t upsert_errors = 0;
  for (const auto& item : resp->items) {
    const BillingTransaction row = RowFromChatUsage(item, fp);
    auto res = UpsertLocal(ctx, *db, row);
    if (!res) {
      log.Warn("billing sync: chat_usage upsert failed (non-duplicate error)", {F("ref", row.reference), Err(res.error())});
      upsert_errors++;
      continue;
    }
    if (*res) synced++;
  }
  log.Info("billing sync: chat usage done", {F("synced", synced), F("upsert_errors", upsert_errors), F("fp", fp)});
  return synced;
}

namespace {

// The page loop of both passes: pages of defaultSyncPageSize from offset 0
// until an empty page (or, when stop_short, a page of fewer items).
struct PageLoop {
  int64_t synced = 0;
  int64_t pages = 0;  // the page number at which paging stopped
  // Set when a page could not be fetched; synced then holds the count from the pages before it.
  std::optional<Error> error;
};

// With 250 transactions the offsets are 0, 100 and 200, and the third page with 50 items ends the
// loop. With exactly 200, the third page comes back empty and ends it instead.
PageLoop RunPages(const Context& ctx, storage::DB& db, const HubClient& hub, const std::string& account_id,
                  const std::string& start_date, const std::string& account_jwt, const logging::Logger& log,
                  std::string_view guard_message, std::string_view error_prefix) {
  PageLoop out;
  for (int64_t page = 1;; ++page) {
    out.pages = page;
    // Bounds the loop if the cloud keeps sending full pages. After 1000 pages, or 100,000 items,
    // it stops without an error, and pages reads 1001.
    if (page > maxSyncPages) {
      log.Warn(guard_message, {F("page", page), F("account_id", account_id)});
      break;
    }
    auto resp = getTransactionsPagedWithRetry(ctx, hub, account_id, "", start_date, "", defaultSyncPageSize,
                                              (page - 1) * defaultSyncPageSize, account_jwt, log);
    if (!resp) {
      out.error = Wrap(resp.error(), "{} {}", error_prefix, page);
      return out;
    }
    if (resp->items.empty()) break;
    // The rows are filed under the account id given in the answer, not the one passed in.
    out.synced += upsertHubItems(ctx, db, resp->account_id, resp->items, log);
    if (static_cast<int64_t>(resp->items.size()) < defaultSyncPageSize) break;
  }
  return out;
}

}  // namespace

// The empty start date asks for everything. Chat usage is not part of this pass; SyncToLocal adds
// it afterwards.
SyncCount fetchAll(const Context& ctx, storage::DB& db, const HubClient& hub, const std::string& account_id,
                   const std::string& account_jwt, const logging::Logger& log) {
  PageLoop loop = RunPages(ctx, db, hub, account_id, "", account_jwt, log,
                           "billing sync: full sync hit maxSyncPages guard, stop paging", "fetchAll page");
  if (loop.error) return {loop.synced, loop.error};
  log.Info("billing sync: full sync done", {F("total_synced", loop.synced), F("pages", loop.pages)});
  return {loop.synced, std::nullopt};
}

SyncCount SyncToLocal(const Context& ctx, storage::DB* db, const HubClient* hub, const std::string& account_id,
                      const std::string& account_jwt, const logging::Logger& log) {
  if (!hub || !db) return {0, Errorf("sync: hub or db is nil")};
  auto cursor = LatestCreatedAt(ctx, *db, account_id);
  if (!cursor) return {0, Wrap(cursor.error(), "sync cursor")};
  // An empty cursor means no stored row for this account, even if other accounts have some.
  if (cursor->empty()) {
    log.Info("billing sync: local table empty, starting full sync");
    SyncCount full = fetchAll(ctx, *db, *hub, account_id, account_jwt, log);
    if (full.error) return full;
    full.synced += syncChatUsage(ctx, db, hub, account_id, "", "", account_jwt, log);
    return full;
  }
  // Keeps only the day, so "2025-03-01T10:00:00Z" becomes "2025-03-01". The newest day is fetched
  // again in full, which picks up its later transactions; rows already stored are matched by id
  // and not counted as new.
  const std::string start_date = cursor->substr(0, 10);
  PageLoop loop = RunPages(ctx, *db, *hub, account_id, start_date, account_jwt, log,
                           "billing sync: increment hit maxSyncPages guard, stop paging", "sync page");
  if (loop.error) return {loop.synced, loop.error};
  // Called without dates even in the incremental pass: the cursor limits transactions only, and
  // chat rows already stored do not add to the count.
  const int64_t chat = syncChatUsage(ctx, db, hub, account_id, "", "", account_jwt, log);
  log.Info("billing sync: increment done",
           {F("riziz_synced", loop.synced), F("chat_synced", chat), F("cursor_start", start_date)});
  return {loop.synced + chat, std::nullopt};
}

}  // namespace tovarin::cloud::billing
