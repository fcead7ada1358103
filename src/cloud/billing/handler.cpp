/*
 * Serves the current account's transactions and quota summary, and copies Hub transactions into
 * the local database. List and Summary first resolve the account and answer with empty data if
 * there is none. They then pull everything from the Hub and work in memory; without a Hub client,
 * or when the pull fails, they read the local tables. Sync and autoSyncOnce both end in
 * SyncToLocal and share syncMu_, so a handler runs one copy at a time: the manual request waits
 * for its turn, the background run gives up.
 */
#include "cloud/billing/handler.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "foundation/middleware/reqctx.hpp"
#include "foundation/response/response.hpp"
#include "llm/billingcategory/billingcategory.hpp"

namespace tovarin::cloud::billing {

using logging::Err;
using logging::F;
namespace bc = llm::billingcategory;

namespace {

// A value that is present but not a number gives 0, not the fallback. The callers' range checks
// then turn 0 into their own default.
int64_t QueryInt(const net::Request& c, std::string_view key, std::string_view fallback) {
  auto v = ParseInt(c.DefaultQuery(key, fallback));
  return v ? *v : 0;
}

// Every transaction matching the filters, in pages of 100.
Result<std::vector<cloudaccount::HubTransactionItem>> PullAll(const Context& ctx, const cloudaccount::HubClient& hub,
                                                              const std::string& account, const std::string& tx_type,
                                                              const std::string& start, const std::string& end,
                                                              const std::string& token) {
  std::vector<cloudaccount::HubTransactionItem> all;
  int64_t offset = 0;
  for (;;) {
    // The macro returns the error at once and drops the pages read so far, so a caller gets the
    // full list or none of it.
    TOVARIN_ASSIGN_OR_RETURN(auto resp,
                             hub.GetTransactionsPaged(ctx, account, tx_type, start, end, 100, offset, token));
    const auto n = static_cast<int64_t>(resp.items.size());
    all.insert(all.end(), resp.items.begin(), resp.items.end());
    // With a total of 250, the pages at offsets 0, 100 and 200 bring 100, 100 and 50 items, and
    // 200 + 50 ends the loop.
    if (offset + n >= resp.total) break;
    offset += 100;
    // A short page also ends the loop, which keeps it from running on when the reported total is
    // larger than what the Hub delivers.
    if (n < 100) break;
  }
  return all;
}

}  // namespace

BillingTransactionsHandler::BillingTransactionsHandler(storage::DBPtr db,
                                                       std::shared_ptr<cloudaccount::HubClient> hub,
                                                       std::shared_ptr<const cloudaccount::LocalStore> local,
                                                       logging::Logger log)
    : db_(std::move(db)), hubClient_(std::move(hub)), local_(std::move(local)), log_(std::move(log)) {}

std::shared_ptr<BillingTransactionsHandler> NewBillingTransactionsHandler(
    storage::DBPtr db, std::shared_ptr<cloudaccount::HubClient> hub,
    std::shared_ptr<const cloudaccount::LocalStore> local, logging::Logger log) {
  // The handler has to be owned by a shared_ptr, because StartAutoSync calls shared_from_this.
  return std::make_shared<BillingTransactionsHandler>(std::move(db), std::move(hub), std::move(local),
                                                      std::move(log));
}

// A header sent with the request wins over the stored account and is passed on unchanged. If no
// account can be loaded the result is an empty token, not an error.
std::string BillingTransactionsHandler::hubAccountJWT(const net::Request& c) const {
  std::string h = c.GetHeader("X-Hub-Authorization");
  if (!h.empty()) return h;
  if (!local_) return {};
  auto acc = local_->LoadAccount();
  // Two checks are needed: the load may fail, or succeed without holding an account.
  if (acc && *acc) return (*acc)->access_token;
  return {};
}

void BillingTransactionsHandler::List(net::Request& c) {
  const std::string rid = middleware::GetRequestID(c);
  int64_t page = QueryInt(c, "page", "1");
  if (page < 1) page = 1;
  int64_t page_size = QueryInt(c, "page_size", "30");
  // A size outside 1 to 100 is reset to 30 and not clamped, so 500 gives 30 rows.
  if (page_size < 1 || page_size > 100) page_size = 30;
  const std::string tx_type = c.Query("type");
  const std::string start = c.Query("start_date");
  const std::string end = c.Query("end_date");

  const std::string account = cloudaccount::CurrentAccountID(local_, &log_);
  if (account.empty()) {
    response::SuccessResponse(
        c, Json{{"items", Json::array()}, {"request_id", rid}, {"synced_at", ""}, {"total", 0}});
    return;
  }
  if (hubClient_) {
    // All pages are needed even for a single page of output: rows of one source must be grouped
    // before the result can be counted and cut.
    auto items = PullAll(c.Context(), *hubClient_, account, tx_type, start, end, hubAccountJWT(c));
    if (items) {
      std::vector<BillingTransaction> rows;
      rows.reserve(items->size());
      for (const auto& it : *items) {
        BillingTransaction r = RowFromHubItem(it, account);
        r.id = it.id;
        r.created_at = it.created_at;
        // These rows come straight from the Hub and were not stored, so they carry no sync time.
        r.synced_at.clear();
        rows.push_back(std::move(r));
      }
      const auto agg = AggregateBySource(rows);
      // Counts aggregated rows, so it can be smaller than the number of transactions pulled.
      const auto total = static_cast<int64_t>(agg.size());
      // Both ends are capped at total. With 45 rows and a size of 30, page 2 covers 30 to 45, and
      // page 3 starts and ends at 45 and is empty.
      const int64_t from = std::min(total, (page - 1) * page_size);
      const int64_t to = std::min(total, from + page_size);
      Json out = Json::array();
      for (int64_t i = from; i < to; ++i) out.push_back(ToJson(agg[static_cast<size_t>(i)]));
      // The data was just fetched, so the current time is given as the sync time.
      response::SuccessResponse(c, Json{{"items", std::move(out)},
                                        {"page", page},
                                        {"page_size", page_size},
                                        {"request_id", rid},
                                        {"synced_at", FormatRFC3339(Time::Now().UTC())},
                                        {"total", total}});
      return;
    }
    log_.Warn("billing transactions from Hub failed, fallback to local", {Err(items.error())});
  }
  // The namespace is spelled out because the member function List would hide the store's function.
  // Type, dates and paging are applied by the store here, and its rows are returned without the
  // grouping used above.
  auto listed = billing::List(c.Context(), *db_, account, page, page_size, tx_type, start, end);
  if (!listed) {
    log_.Error("billing transactions list failed", {Err(listed.error())});
    response::ErrorResponse(c, 500, 50001, "查询失败: " + listed.error().message());
    return;
  }
  // A failure here does not spoil the answer; synced_at is just left empty.
  auto synced = LatestSyncedAt(c.Context(), *db_, account);
  Json out = Json::array();
  for (const auto& r : listed->rows) out.push_back(ToJson(r));
  response::SuccessResponse(c, Json{{"items", std::move(out)},
                                    {"page", page},
                                    {"page_size", page_size},
                                    {"request_id", rid},
                                    {"synced_at", synced ? *synced : ""},
                                    {"total", listed->total}});
}

void BillingTransactionsHandler::Summary(net::Request& c) {
  const std::string rid = middleware::GetRequestID(c);
  const std::string start = c.Query("start_date");
  const std::string end = c.Query("end_date");
  // All paths answer through this lambda, so the JSON has the same keys whether the numbers come
  // from the Hub, the database or the zero default.
  auto answer = [&](const SummaryResult& s) {
    response::SuccessResponse(c, Json{{"chat_total_quota", s.chat_quota},
                                      {"request_id", rid},
                                      {"total_cache_tokens", s.cache_tokens},
                                      {"total_completion_tokens", s.completion_tokens},
                                      {"total_prompt_tokens", s.prompt_tokens},
                                      {"total_quota", s.total_quota}});
  };
  const std::string account = cloudaccount::CurrentAccountID(local_, &log_);
  if (account.empty()) {
    answer(SummaryResult{});
    return;
  }
  if (hubClient_) {
    // No type filter is sent to the Hub; the loop below picks the rows by type itself.
    auto items = PullAll(c.Context(), *hubClient_, account, "", start, end, hubAccountJWT(c));
    if (items) {
      SummaryResult s;
      for (const auto& it : *items) {
        if (it.type != "usage" || !bc::IsBuiltInModel(it.model_name)) continue;
        s.total_quota += it.quota;
        // Total quota covers every built-in model, the other sums just chat models. A tovarin-fast
        // row of 7 and a tovarin-flash row of 10 give a total of 17 and a chat quota of 10.
        if (bc::IsChatModel(it.model_name)) {
          s.chat_quota += it.quota;
          s.prompt_tokens += it.prompt_tokens;
          s.completion_tokens += it.completion_tokens;
          s.cache_tokens += it.cache_tokens;
        }
      }
      answer(s);
      return;
    }
    log_.Warn("billing summary from Hub failed, fallback to local", {Err(items.error())});
  }
  // Qualified for the same reason as in List: the member Summary hides the free function.
  auto s = billing::Summary(c.Context(), *db_, account, start, end);
  if (!s) {
    log_.Error("billing summary failed", {Err(s.error())});
    response::ErrorResponse(c, 500, 50001, "统计失败: " + s.error().message());
    return;
  }
  answer(*s);
}

// Needs both a Hub client and a current account, and answers 503 or 400 without them. Unlike List
// and Summary it has no local fallback, since fetching from the Hub is its whole purpose.
void BillingTransactionsHandler::Sync(net::Request& c) {
  if (!hubClient_) {
    response::ErrorResponse(c, 503, 50300, "Hub 未连接");
    return;
  }
  const std::string account = cloudaccount::CurrentAccountID(local_, &log_);
  if (account.empty()) {
    response::ErrorResponse(c, 400, 40001, "未登录账户，无法同步");
    return;
  }
  // The timeout starts before the lock is taken, so time spent waiting for another sync counts
  // against it.
  auto [ctx, cancel] = WithTimeout(c.Context(), kSyncTimeout);
  std::lock_guard g(syncMu_);
  // Started after the lock is held, so elapsed_ms measures the sync and not the wait.
  const SteadyTime started = std::chrono::steady_clock::now();
  const std::string token = hubAccountJWT(c);
  SyncCount r = SyncToLocal(ctx, db_.get(), hubClient_.get(), account, token, log_);
  cancel();
  if (r.error) {
    // The count is logged along with the error because some rows may already have been handled
    // when it occurred.
    log_.Error("billing sync failed", {Err(*r.error), F("synced", r.synced)});
    response::ErrorResponse(c, 500, 50001, "同步失败: " + r.error->message());
    return;
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  // Uses the request's context, as ctx has been cancelled by now.
  auto synced_at = LatestSyncedAt(c.Context(), *db_, account);
  response::SuccessResponse(c, Json{{"elapsed_ms", elapsed},
                                    {"request_id", middleware::GetRequestID(c)},
                                    {"synced", r.synced},
                                    {"synced_at", synced_at ? *synced_at : ""}});
}

// One background run. It reports its outcome only through the log, and reason tells there whether
// it came from the start or from the timer.
void BillingTransactionsHandler::autoSyncOnce(const std::string& reason) {
  if (!hubClient_ || !db_) return;
  const std::string account = cloudaccount::CurrentAccountID(local_, &log_);
  if (account.empty()) return;
  // Does not wait: if a sync is already running, this run is skipped and the next interval tries
  // again.
  std::unique_lock lock(syncMu_, std::try_to_lock);
  if (!lock.owns_lock()) {
    log_.Debug("billing auto-sync skipped: manual sync in progress", {F("reason", reason)});
    return;
  }
  // There is no request behind this run, so the timeout is set on a new context. The retry below
  // shares the same time budget.
  auto [ctx, cancel] = WithTimeout(Context(), kSyncTimeout);
  const SteadyTime started = std::chrono::steady_clock::now();
  const std::string token = cloudaccount::ValidAccountJWT(ctx, local_.get(), hubClient_.get(), &log_);
  SyncCount r = SyncToLocal(ctx, db_.get(), hubClient_.get(), account, token, log_);
  // Retries once, and only when the Hub rejected the token. The second result replaces the first,
  // including its count. If the refresh yields no token, the first error stays and is logged
  // below.
  if (r.error && cloudaccount::IsUnauthorizedError(*r.error)) {
    const std::string fresh = cloudaccount::RefreshAccountJWT(ctx, local_.get(), hubClient_.get(), &log_);
    if (!fresh.empty()) r = SyncToLocal(ctx, db_.get(), hubClient_.get(), account, fresh, log_);
  }
  cancel();
  if (r.error) {
    log_.Warn("billing auto-sync failed", {F("reason", reason), Err(*r.error), F("synced", r.synced)});
    return;
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  log_.Info("billing auto-sync done", {F("reason", reason), F("synced", r.synced), F("elapsed_ms", elapsed)});
}

void BillingTransactionsHandler::StartAutoSync(TaskGroup& group, Duration interval) {
  // A zero or negative interval selects the default; otherwise the loop would run with no pause
  // between syncs.
  if (interval <= Duration::zero()) interval = kAutoSyncInterval;
  log_.Info("billing auto-sync started", {F("interval", interval)});
  (void)group.Go("billing-auto-sync", [self = shared_from_this(), interval](const Context& ctx) {
    // The first sync runs right away, before any waiting. The captured self keeps the handler
    // alive for as long as the task runs.
    self->autoSyncOnce("startup");
    auto clock = SyncClock();
    while (!clock->Sleep(ctx, interval)) self->autoSyncOnce("ticker");
    // Reached once Sleep returns true, which is what ends the loop.
    self->log_.Info("billing auto-sync stopped");
  });
}

}  // namespace tovarin::cloud::billing
