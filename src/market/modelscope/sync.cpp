#include "market/modelscope/sync.hpp"

namespace tovarin::market::modelscope {

using logging::F;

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

void SyncService::SetInterval(Duration interval) {
  interval_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(interval).count());
}

void SyncService::Start(const Context& ctx) {
  const Duration interval{interval_ns_.load()};
  logger_.Info("marketplace sync service started",
               {F("interval", interval), F("next_sync", FormatRFC3339Nano(clock_->Now().Add(kSyncFirstDelay)))});
  Duration wait = kSyncFirstDelay;
  while (!clock_->Sleep(ctx, wait)) {
    SyncAll();
    // The next run starts one interval after this one ended.
    wait = Duration{interval_ns_.load()};
  }
  logger_.Info("marketplace sync service stopped");
}

void SyncService::SyncAll() {
  logger_.Info("marketplace sync all started");
  const SteadyTime started = clock_->SteadyNow();
  JWTProvider provider;
  {
    std::lock_guard lk(mu_);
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
  const int64_t count = skills.written + mcp.written;
  const auto duration = clock_->SteadyNow() - started;
  const Context ctx = Context::Background();
  if (skills.status && mcp.status) {
    store_->LogSync(ctx, "all", "success", count, "");
    logger_.Info("marketplace sync all completed",
                 {F("skills_synced", skills.written), F("mcp_synced", mcp.written), F("duration", duration)});
    return;
  }
  std::string message;
  if (!skills.status) message += "skills: " + skills.status.error().message() + "; ";
  if (!mcp.status) message += "mcp: " + mcp.status.error().message();
  store_->LogSync(ctx, "all", "failed", count, message);
  logger_.Warn("marketplace sync all completed with errors", {F("skills_synced", skills.written),
                                                              F("mcp_synced", mcp.written), F("duration", duration),
                                                              F("errors", message)});
}

SyncResult SyncService::SyncSkills() {
  const Context ctx = Context::Background();
  SyncResult out;
  for (int page = 1; page <= kSyncMaxPages; ++page) {
    auto got = client_->ListSkills({.Search = "", .Page = page, .PageSize = kSyncPageSize});
    if (!got) {
      logger_.Warn("marketplace sync skills failed", {F("page", page), logging::Err(got.error())});
      store_->LogSync(ctx, "skills", "failed", out.written, got.error().message());
      out.status = Fail(got.error());
      return out;
    }
    if (got->items.empty()) break;
    (void)store_->UpsertSkills(ctx, got->items);
    out.written += static_cast<int64_t>(got->items.size());
    if (page * kSyncPageSize >= got->total) break;
  }
  store_->LogSync(ctx, "skills", "success", out.written, "");
  logger_.Info("marketplace sync skills completed", {F("synced", out.written)});
  return out;
}

SyncResult SyncService::SyncMCPServers() {
  const Context ctx = Context::Background();
  SyncResult out;
  for (int page = 1; page <= kSyncMaxPages; ++page) {
    auto got = client_->ListMCPServers({.Filter = "", .Search = "", .Page = page, .PageSize = kSyncPageSize});
    if (!got) {
      logger_.Warn("marketplace sync mcp servers failed", {F("page", page), logging::Err(got.error())});
      store_->LogSync(ctx, "mcp_servers", "failed", out.written, got.error().message());
      out.status = Fail(got.error());
      return out;
    }
    if (got->items.empty()) break;
    if (auto st = store_->UpsertMCPServers(ctx, got->items); !st) {
      logger_.Warn("marketplace sync mcp servers upsert failed", {F("page", page), logging::Err(st.error())});
      store_->LogSync(ctx, "mcp_servers", "failed", out.written, st.error().message());
      out.status = st;
      return out;
    }
    out.written += static_cast<int64_t>(got->items.size());
    if (page * kSyncPageSize >= got->total) break;
  }
  store_->LogSync(ctx, "mcp_servers", "success", out.written, "");
  logger_.Info("marketplace sync mcp servers completed", {F("synced", out.written)});
  return out;
}

}  // namespace tovarin::market::modelscope
