/*
 * Opens connections to MCP servers and keeps them for reuse, one per URL. GetSession probes a
 * pooled connection before handing it out, and replaces a dead one or evicts the least recently
 * used one to make room. The pool's map, its recency list and the index into that list change
 * together under mu_, and methods ending in Locked expect the caller to hold it exclusively. Each
 * connection has its own mutex, taken after the pool's when both are held. An optional background
 * task closes connections that have been idle too long, and the destructor waits for that task
 * before it closes the rest.
 */
#include "interop/mcp/session_pool.hpp"

#include <exception>

#include "common/uuid.hpp"

namespace tovarin::interop::mcp {

namespace {

std::shared_ptr<Clock> ClockOr(const std::shared_ptr<Clock>& c) { return c ? c : SystemClock(); }

}  // namespace

ConnectionIDSource DefaultConnectionIDs() {
  // An exception from the random source becomes an error result, so callers have one way of
  // failing to handle.
  return []() -> Result<std::string> {
    // The first 8 characters of a version-4 UUID are 4 random bytes in hex.
    try {
      return RandomHex(4);
    } catch (const std::exception& e) {
      return Fail(Errorf("mcp: connection id: {}", e.what()));
    }
  };
}

// Works in the order id, token, connect, and returns at the first failure, so a connection object
// exists only once the client has connected. The token is fetched once and then stays in the
// client's headers.
Result<std::shared_ptr<MCPConnection>> ConnectMCP(const Context& ctx, const std::string& server_url,
                                                  const TransportType& transport, std::shared_ptr<OAuthConfig> oauth,
                                                  const ConnectOptions& opts) {
  // No id, no connection: drawn before anything is started.
  const ConnectionIDSource ids = opts.new_id ? opts.new_id : DefaultConnectionIDs();
  TOVARIN_ASSIGN_OR_RETURN(std::string id, ids());
  MCPClientConfig cfg;
  cfg.transport = transport;
  cfg.url = server_url;
  cfg.timeout = kConnectTimeout;
  cfg.tasks = opts.tasks;
  if (oauth) {
    auto token = oauth->GetToken(ctx);
    if (!token) return Fail(Wrap(token.error(), "mcp: oauth token failed"));
    cfg.headers["Authorization"] = "Bearer " + *token;
  }
  auto client = std::make_unique<MCPClient>(std::move(cfg));
  if (auto st = client->Connect(ctx); !st) return Fail(Wrap(st.error(), "mcp: connect failed"));
  auto conn = std::make_shared<MCPConnection>();
  conn->ID = std::move(id);
  conn->ServerURL = server_url;
  conn->Transport = transport;
  conn->client_ = std::move(client);
  conn->clock_ = ClockOr(opts.clock);
  conn->created_at_ = conn->clock_->Now();
  // Copied rather than read again, so a new connection starts with both times exactly equal.
  conn->last_used_at_ = conn->created_at_;
  return conn;
}

// The probe is a real tool listing, since a client can still count as connected after its server
// has stopped answering. A server with no tools is alive, as only the success of the call counts.
// The shorter of ctx and 2 s bounds it, and mu_ is held throughout, so Close cannot run in the
// middle.
bool MCPConnection::IsAlive(const Context& ctx) {
  std::lock_guard lk(mu_);
  if (!client_ || !client_->IsConnected()) return false;
  auto [probe_ctx, cancel] = WithTimeout(ctx, std::chrono::seconds(2));
  CancelGuard guard(cancel);
  return client_->DiscoverTools(probe_ctx).has_value();
}

Status MCPConnection::Close() {
  std::lock_guard lk(mu_);
  // The client is closed but not destroyed, so pointers from Client() stay valid while the
  // connection object lives.
  if (client_) return client_->Close();
  return Ok();
}

void MCPConnection::Touch() {
  std::lock_guard lk(mu_);
  if (clock_) last_used_at_ = clock_->Now();
}

MCPClient* MCPConnection::Client() const {
  std::lock_guard lk(mu_);
  return client_.get();
}

Time MCPConnection::LastUsedAt() const {
  std::lock_guard lk(mu_);
  return last_used_at_;
}

MCPSessionPool::MCPSessionPool(SessionPoolOptions opts) : opts_(std::move(opts)) {
  // Settled once here, so the reaper and the cutoff can use the clock without a null check.
  opts_.clock = ClockOr(opts_.clock);
}

MCPSessionPool::~MCPSessionPool() {
  // The reaper uses the pool: it has left before the pool goes.
  std::unique_lock lk(reaper_->mu);
  if (reaper_->cancel) reaper_->cancel();
  // Waiting releases the mutex, which the task needs in order to count itself out. If no reaper
  // was started, running is 0 and this returns at once.
  reaper_->cv.wait(lk, [&] { return reaper_->running == 0; });
  lk.unlock();
  Close();
}

void MCPSessionPool::moveToFrontLocked(const std::string& server_url) {
  // The old entry goes first, so a URL is in the list at most once. List iterators survive changes
  // to other elements, which is what lets the index store them.
  removeFromLRULocked(server_url);
  lru_list_.push_front(server_url);
  lru_index_[server_url] = lru_list_.begin();
}

void MCPSessionPool::removeFromLRULocked(const std::string& server_url) {
  auto it = lru_index_.find(server_url);
  if (it == lru_index_.end()) return;
  lru_list_.erase(it->second);
  lru_index_.erase(it);
}

void MCPSessionPool::dropLocked(const std::string& server_url) {
  if (auto it = pool_.find(server_url); it != pool_.end()) {
    it->second->Close();
    pool_.erase(it);
  }
  removeFromLRULocked(server_url);
}

void MCPSessionPool::evictOldestLocked() {
  if (lru_list_.empty()) return;
  // A copy, because removing the list node would destroy a string that was only referred to.
  const std::string url = lru_list_.back();
  if (auto it = pool_.find(url); it != pool_.end()) {
    opts_.logger.Info("mcp pool: evicting oldest connection", {logging::F("url", url)});
    it->second->Close();
    pool_.erase(it);
  }
  removeFromLRULocked(url);
}

// Looks up under the shared lock and probes without it, so a slow server does not hold up the pool
// on this path. The later steps look again under the exclusive lock, because other callers may
// have changed the entry in between.
Result<std::shared_ptr<MCPConnection>> MCPSessionPool::GetSession(const Context& ctx, const std::string& server_url) {
  std::shared_ptr<MCPConnection> found;
  {
    std::shared_lock lk(mu_);
    if (auto it = pool_.find(server_url); it != pool_.end()) found = it->second;
  }
  if (found) {
    if (found->IsAlive(ctx)) {
      std::unique_lock lk(mu_);
      // The entry may have been replaced during the probe. Only if it is still the same connection
      // is its place in the recency list renewed.
      if (auto it = pool_.find(server_url); it != pool_.end() && it->second == found) {
        found->Touch();
        moveToFrontLocked(server_url);
      }
      return found;
    }
    std::unique_lock lk(mu_);
    if (auto it = pool_.find(server_url); it != pool_.end()) {
      std::shared_ptr<MCPConnection> again = it->second;
      if (again->IsAlive(ctx)) {
        lk.unlock();
        again->Touch();
        return again;
      }
      opts_.logger.Info("mcp pool: closing dead connection", {logging::F("url", server_url)});
      dropLocked(server_url);
    }
  }

  std::unique_lock lk(mu_);
  // The lock was let go since the last look, so another caller may have connected to this URL
  // already.
  if (auto it = pool_.find(server_url); it != pool_.end()) {
    std::shared_ptr<MCPConnection> again = it->second;
    if (again->IsAlive(ctx)) {
      again->Touch();
      moveToFrontLocked(server_url);
      return again;
    }
    dropLocked(server_url);
  }
  // Room is made before the insert: with max_size 2 and two entries, one goes and the new one
  // brings the size back to 2.
  if (pool_.size() >= opts_.max_size) evictOldestLocked();
  TOVARIN_ASSIGN_OR_RETURN(
      std::shared_ptr<MCPConnection> conn,
      ConnectMCP(ctx, server_url, kTransportSSE, opts_.oauth,
                 ConnectOptions{.clock = opts_.clock, .new_id = opts_.new_id, .tasks = opts_.tasks}));
  pool_[server_url] = conn;
  moveToFrontLocked(server_url);
  opts_.logger.Info("mcp pool: created new connection",
                    {logging::F("url", server_url), logging::F("id", conn->ID),
                     logging::F("pool_size", static_cast<int64_t>(pool_.size()))});
  return conn;
}

// Only restarts the idle time; the connection stays in the pool, and the eviction order does not
// change.
void MCPSessionPool::Release(const std::shared_ptr<MCPConnection>& conn) {
  if (conn) conn->Touch();
}

Status MCPSessionPool::StartIdleReaper(const Context& ctx) {
  // An idle time of 10 min gives a pass every 5 min. Zero, or 1 ns halved to 0, gives 30 s instead
  // of a loop that never sleeps.
  std::chrono::nanoseconds period = opts_.idle_timeout / 2;
  if (period.count() <= 0) period = std::chrono::seconds(30);
  TaskGroup& group = opts_.tasks != nullptr ? *opts_.tasks : ProcessTasks();
  // Ends with whichever ends first: the caller's context, the group's or the pool.
  auto [run_ctx, cancel] = WithCancel(ctx);
  {
    std::lock_guard lk(reaper_->mu);
    CancelFunc before = reaper_->cancel;
    // Each start wraps the cancel before it, so the destructor stops every reaper with a single
    // call.
    reaper_->cancel = [before, cancel] {
      if (before) before();
      cancel();
    };
    // Counted before the task is launched, so the destructor also waits for one that has not begun
    // to run. A failed launch takes the count back.
    ++reaper_->running;
  }
  // The task holds its own reference, so the mutex it unlocks last still exists even if the
  // destructor has already moved on.
  auto reaper = reaper_;
  auto started = group.Go("mcp-session-reaper", [this, reaper, run_ctx, cancel, period](const Context& task_ctx) {
    // run_ctx descends from the caller's context only; this links the group's context to the same
    // cancel.
    DoneRegistration reg = task_ctx.OnDone(cancel);
    while (!opts_.clock->Sleep(run_ctx, period)) {
      reapIdle();
      if (opts_.after_reap) opts_.after_reap();
    }
    std::lock_guard lk(reaper->mu);
    --reaper->running;
    reaper->cv.notify_all();
  });
  if (!started) {
    std::lock_guard lk(reaper_->mu);
    --reaper_->running;
    reaper_->cv.notify_all();
  }
  return started;
}

void MCPSessionPool::reapIdle() {
  std::unique_lock lk(mu_);
  // Strictly older than the cutoff: with 10 min at t = 15 the cutoff is 5, so a connection last
  // used at 0 goes and one used at 5 stays.
  const Time cutoff = opts_.clock->Now().Add(-opts_.idle_timeout);
  std::vector<std::string> idle;
  for (const auto& [url, conn] : pool_) {
    const Time last = conn->LastUsedAt();
    if (last.Before(cutoff)) {
      opts_.logger.Info("mcp pool: reaping idle connection",
                        {logging::F("url", url), logging::F("last_used", FormatRFC3339Nano(last))});
      idle.push_back(url);
    }
  }
  // Dropped after the loop, since erasing from pool_ while walking it would invalidate the
  // iterator in use.
  for (const auto& url : idle) dropLocked(url);
}

// Connections still held by callers are closed too. The reaper is not stopped here.
Status MCPSessionPool::Close() {
  std::unique_lock lk(mu_);
  for (auto& [url, conn] : pool_) conn->Close();
  pool_.clear();
  lru_list_.clear();
  lru_index_.clear();
  return Ok();
}

size_t MCPSessionPool::Size() const {
  std::shared_lock lk(mu_);
  return pool_.size();
}

void MCPSessionPool::SetLogger(logging::Logger logger) {
  // The pool logs only while holding mu_ exclusively, so the logger cannot change in the middle of
  // a message.
  std::unique_lock lk(mu_);
  opts_.logger = std::move(logger);
}

}  // namespace tovarin::interop::mcp
