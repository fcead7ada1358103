/*
 * Copies both catalogues page by page into the cache store, either on a timer or by a direct call,
 * and records the outcome in the sync log. Start waits and calls SyncAll, which hands the account
 * token to the client and then runs SyncSkills and SyncMCPServers one after the other. Both are
 * SyncPages with their own fetch and write functions, and a failure in one does not keep the other
 * from running. The token provider is guarded by mu_; the interval is held separately and read
 * again after every run.
 */
#include "market/modelscope/sync.hpp"

#include <functional>

namespace tovarin::market::modelscope {

using logging::F;

// A null clock selects SystemClock(). The interval starts at kSyncInterval and is held as a plain
// count of nanoseconds.
SyncService::SyncService(std::shared_ptr<Client> client, std::shared_ptr<CacheStore> store, logging::Logger logger,
                         std::shared_ptr<Clock> clock)
    : client_(std::move(client)),
      store_(std::move(store)),
      logger_(std::move(logger)),
      clock_(clock ? std::move(clock) : SystemClock()),
      interval_ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(kSyncInterval).count()) {}

std::shared_ptr<SyncService> NewSyncService(std::shared_ptr<Client> client, std::shared_ptr<CacheStore> store,
                                            logging::Logger logger, std::shared_ptr<Clock> clock) {
  return std::make_shared<SyncService>(std::move(client), std::move(store), std::move(logger), std::move(clock));
}

void SyncService::SetJWTProvider(JWTProvider provider) {
  std::lock_guard lk(mu_);
  jwtProvider_ = std::move(provider);
}

// A wait already in progress keeps its length; the new value counts from the next wait on.
void SyncService::SetInterval(Duration interval) {
  interval_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(interval).count());
}

// Blocks its caller until ctx ends. The interval read here only feeds the log line, since the
// first wait is kSyncFirstDelay.
void SyncService::Start(const Context& ctx) {
  const Duration interval{interval_ns_.load()};
  logger_.Info("marketplace sync service started",
               {F("interval", interval), F("next_sync", FormatRFC3339Nano(clock_->Now().Add(kSyncFirstDelay)))});
  Duration wait = kSyncFirstDelay;
  // A true result from Sleep ends the loop. SyncAll is not given ctx, so ctx is only looked at
  // between runs; requests in a run stop through the client's own stop context.
  while (!clock_->Sleep(ctx, wait)) {
    SyncAll();
    // The next run starts one interval after this one ended.
    wait = Duration{interval_ns_.load()};
  }
  logger_.Info("marketplace sync service stopped");
}

void SyncService::SyncAll() {
  logger_.Info("marketplace sync all started");
  // Steady time keeps the logged duration right when the wall clock is changed during a run.
  const SteadyTime started = clock_->SteadyNow();
  JWTProvider provider;
  {
    std::lock_guard lk(mu_);
    // Copied under the lock and called after it, so the provider may take its time or call
    // SetJWTProvider.
    provider = jwtProvider_;
  }
  if (provider && client_) {
    if (std::string token = provider(); !token.empty()) {
      client_->SetBearerToken(std::move(token));
      logger_.Debug("marketplace sync injected account JWT");
    } else {
      // An earlier token stays in the client.
      logger_.Debug("marketplace sync: no account JWT, using public read-only endpoint");
    }
  }
  const SyncResult skills = SyncSkills();
  const SyncResult mcp = SyncMCPServers();
  // Pages written before a failure count too, so a failed run can log a count above zero.
  const int64_t count = skills.written + mcp.written;
  const auto duration = clock_->SteadyNow() - started;
  // Not tied to a stop signal, so the log row is still attempted when the run ended because its
  // requests were cancelled.
  const Context ctx = Context::Background();
  if (skills.status && mcp.status) {
    store_->LogSync(ctx, "all", "success", count, "");
    logger_.Info("marketplace sync all completed",
                 {F("skills_synced", skills.written), F("mcp_synced", mcp.written), F("duration", duration)});
    return;
  }
  // When both fail the texts are joined as "skills: a; mcp: b".
  std::string message;
  if (!skills.status) message += "skills: " + skills.status.error().message() + "; ";
  if (!mcp.status) message += "mcp: " + mcp.status.error().message();
  store_->LogSync(ctx, "all", "failed", count, message);
  logger_.Warn("marketplace sync all completed with errors", {F("skills_synced", skills.written),
                                                              F("mcp_synced", mcp.written), F("duration", duration),
                                                              F("errors", message)});
}

namespace {

// One catalogue's run: up to kSyncMaxPages pages of kSyncPageSize, until a
// page comes back empty or the pages cover the reported total; one sync-log
// row either way.
template <class T>
SyncResult SyncPages(CacheStore& store, const logging::Logger& log, std::string_view type,
                     std::string_view fetch_failed, std::string_view write_failed, std::string_view completed,
                     const std::function<Result<Page<T>>(int64_t page)>& fetch,
                     const std::function<Status(const std::vector<T>&)>& write) {
  const Context ctx = Context::Background();
  SyncResult out;
  // Shared by both failure paths. It logs what was written so far: if page 3 fails after two full
  // pages, the row carries 2 * kSyncPageSize.
  auto failed = [&](std::string_view what, int64_t page, const Error& err) {
    log.Warn(what, {F("page", page), logging::Err(err)});
    store.LogSync(ctx, type, "failed", out.written, err.message());
    out.status = Fail(err);
    return out;
  };
  for (int64_t page = 1; page <= kSyncMaxPages; ++page) {
    auto got = fetch(page);
    if (!got) return failed(fetch_failed, page, got.error());
    // An empty page is a normal end, so an empty catalogue is logged as a success with 0 written.
    if (got->items.empty()) break;
    if (auto st = write(got->items); !st) return failed(write_failed, page, st.error());
    // Counted only after the write succeeded, so a page that failed to store is not included.
    out.written += static_cast<int64_t>(got->items.size());
    // With a page size of 100 and a total of 150, page 1 covers 100 and the loop goes on; page 2
    // covers 200 and ends it. A bare list reports its own length as the total, so one no longer
    // than a page ends the run after page 1.
    if (page * kSyncPageSize >= got->total) break;
  }
  store.LogSync(ctx, type, "success", out.written, "");
  log.Info(completed, {F("synced", out.written)});
  return out;
}

}  // namespace

SyncResult SyncService::SyncSkills() {
  // The write-failure text is empty because the write function below returns Ok every time, so it
  // is never logged.
  return SyncPages<SkillSummary>(
      *store_, logger_, "skills", "marketplace sync skills failed", "", "marketplace sync skills completed",
      [this](int64_t page) { return client_->ListSkills({.Search = "", .Page = page, .PageSize = kSyncPageSize}); },
      [this](const std::vector<SkillSummary>& items) {
        // The skill upsert reports no failure.
        (void)store_->UpsertSkills(Context::Background(), items);
        return Ok();
      });
}

SyncResult SyncService::SyncMCPServers() {
  // Unlike for skills, the status of the upsert is passed on, so a store failure ends this run at
  // that page.
  return SyncPages<MCPSummary>(
      *store_, logger_, "mcp_servers", "marketplace sync mcp servers failed",
      "marketplace sync mcp servers upsert failed", "marketplace sync mcp servers completed",
      [this](int64_t page) {
        return client_->ListMCPServers({.Filter = "", .Search = "", .Page = page, .PageSize = kSyncPageSize});
      },
      [this](const std::vector<MCPSummary>& items) { return store_->UpsertMCPServers(Context::Background(), items); });
}

}  // namespace tovarin::market::modelscope
