/*
 * Buffers usage records and writes them as multi-row inserts. Record appends under mu_ and at the
 * threshold wakes the background loop, or flushes by itself when no loop runs. The loop flushes on
 * a tick, on a wake-up and once more when stopped. A flush takes the whole buffer out under the
 * lock and does its database work without it, trying up to three times before it drops the batch.
 * The table must be migrated before the loop starts; if that fails, callers get a tracker that
 * does nothing.
 */
#include "llm/token_tracker.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tovarin::llm {

using logging::F;

namespace {

constexpr Duration kDefaultFlushInterval = std::chrono::seconds(5);
constexpr int kDefaultFlushThreshold = 50;
constexpr int kMaxRetries = 3;
constexpr Duration kFlushTimeout = std::chrono::seconds(5);
constexpr Duration kHookTimeout = std::chrono::seconds(5);
// Equals two flushes, one under way and the final one, each with 5 s for writing and 5 s for the
// hook.
constexpr std::chrono::seconds kCloseGrace{20};

// The counter is a function-local static, so it is created at first use and shared by all trackers
// in the process.
std::atomic<int64_t>& AttrMissing() {
  static std::atomic<int64_t> n{0};
  return n;
}

constexpr const char* kCreateSQLite =
    "CREATE TABLE IF NOT EXISTS llm_token_usage_log ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "tenant_id TEXT NOT NULL DEFAULT '', "
    "provider TEXT NOT NULL DEFAULT '', "
    "model TEXT NOT NULL DEFAULT '', "
    "route TEXT NOT NULL DEFAULT '', "
    "prompt_tokens INTEGER NOT NULL DEFAULT 0, "
    "completion_tokens INTEGER NOT NULL DEFAULT 0, "
    "total_tokens INTEGER NOT NULL DEFAULT 0, "
    "cache_read_tokens INTEGER NOT NULL DEFAULT 0, "
    "reasoning_tokens INTEGER NOT NULL DEFAULT 0, "
    "request_id TEXT NOT NULL DEFAULT '', "
    "conversation_id TEXT NOT NULL DEFAULT '', "
    "status TEXT NOT NULL DEFAULT 'ok', "
    "task_id TEXT NOT NULL DEFAULT '', "
    "session_id TEXT NOT NULL DEFAULT '', "
    "agent_level TEXT NOT NULL DEFAULT '', "
    "fingerprint TEXT NOT NULL DEFAULT '', "
    "source TEXT NOT NULL DEFAULT '', "
    "created_at TEXT NOT NULL DEFAULT (datetime('now')))";

constexpr const char* kCreatePostgres =
    "CREATE TABLE IF NOT EXISTS llm_token_usage_log ("
    "id BIGSERIAL PRIMARY KEY, "
    "tenant_id VARCHAR(64) NOT NULL DEFAULT '', "
    "provider VARCHAR(64) NOT NULL DEFAULT '', "
    "model VARCHAR(128) NOT NULL DEFAULT '', "
    "route VARCHAR(64) NOT NULL DEFAULT '', "
    "prompt_tokens BIGINT NOT NULL DEFAULT 0, "
    "completion_tokens BIGINT NOT NULL DEFAULT 0, "
    "total_tokens BIGINT NOT NULL DEFAULT 0, "
    "cache_read_tokens BIGINT NOT NULL DEFAULT 0, "
    "reasoning_tokens BIGINT NOT NULL DEFAULT 0, "
    "request_id VARCHAR(128) NOT NULL DEFAULT '', "
    "conversation_id VARCHAR(128) NOT NULL DEFAULT '', "
    "status VARCHAR(16) NOT NULL DEFAULT 'ok', "
    "task_id VARCHAR(128) NOT NULL DEFAULT '', "
    "session_id VARCHAR(128) NOT NULL DEFAULT '', "
    "agent_level VARCHAR(32) NOT NULL DEFAULT '', "
    "fingerprint VARCHAR(96) NOT NULL DEFAULT '', "
    "source VARCHAR(64) NOT NULL DEFAULT '', "
    "created_at TIMESTAMPTZ NOT NULL DEFAULT NOW())";

struct LateColumn {
  const char* name;
  const char* sqlite;
  const char* other;
};
// An existing table is left as it is by CREATE TABLE IF NOT EXISTS, so these columns are checked
// one by one. SQLite adds a NOT NULL column only with a non-null default, which existing rows then
// show.
constexpr LateColumn kLateColumns[] = {
    {"task_id", "TEXT NOT NULL DEFAULT ''", "VARCHAR(128) NOT NULL DEFAULT ''"},
    {"session_id", "TEXT NOT NULL DEFAULT ''", "VARCHAR(128) NOT NULL DEFAULT ''"},
    {"agent_level", "TEXT NOT NULL DEFAULT ''", "VARCHAR(32) NOT NULL DEFAULT ''"},
    {"source", "TEXT NOT NULL DEFAULT ''", "VARCHAR(64) NOT NULL DEFAULT ''"},
};

constexpr const char* kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_token_usage_created ON llm_token_usage_log (created_at)",
    "CREATE INDEX IF NOT EXISTS idx_token_usage_tenant ON llm_token_usage_log (tenant_id, created_at)",
    "CREATE INDEX IF NOT EXISTS idx_token_usage_model ON llm_token_usage_log (model, created_at)",
    "CREATE INDEX IF NOT EXISTS idx_token_usage_route ON llm_token_usage_log (route)",
    "CREATE INDEX IF NOT EXISTS idx_token_usage_fingerprint ON llm_token_usage_log (fingerprint, created_at)",
};

constexpr const char* kInsertHead =
    "INSERT INTO llm_token_usage_log (tenant_id, provider, model, route, prompt_tokens, completion_tokens, "
    "total_tokens, cache_read_tokens, reasoning_tokens, request_id, conversation_id, status, task_id, session_id, "
    "agent_level, fingerprint, source, created_at) VALUES ";
// The placeholders, the column list above, kValuesPerRecord and the order of arguments in
// writeBatch must change together. A batch of 50 records binds 50 * 18 = 900 values.
constexpr std::string_view kGroup = "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
constexpr size_t kValuesPerRecord = 18;

}  // namespace

int64_t attrMissingTotal() { return AttrMissing().load(); }

namespace detail {
void ResetAttrMissingTotalForTesting() { AttrMissing().store(0); }
}  // namespace detail

Result<bool> tokenLogColumnExists(storage::DB& db, const std::string& column) {
  // The handle is always SQLite here; other dialects would ask
  // information_schema.columns instead.
  TOVARIN_ASSIGN_OR_RETURN(const auto rows, db.Query(Context(), "PRAGMA table_info(llm_token_usage_log)"));
  for (const auto& r : rows) {
    if (r.Text("name") == column) return true;
  }
  return false;
}

std::shared_ptr<TokenTracker> NewDBTracker(storage::DBPtr db, logging::Logger log) {
  return NewDBTrackerWithConfig(std::move(db), std::move(log),
                                DBTrackerConfig{kDefaultFlushInterval, kDefaultFlushThreshold, nullptr});
}

// Zero or negative settings and a null clock are replaced here, so the tracker itself can rely on
// a positive interval and threshold. runLoop needs this, since stepping its tick by zero would
// never end.
std::shared_ptr<TokenTracker> NewDBTrackerWithConfig(storage::DBPtr db, logging::Logger log, DBTrackerConfig cfg) {
  if (!db) return std::make_shared<NoopTokenTracker>();
  const Duration interval = cfg.FlushInterval > Duration::zero() ? cfg.FlushInterval : kDefaultFlushInterval;
  const int threshold = cfg.FlushThreshold > 0 ? cfg.FlushThreshold : kDefaultFlushThreshold;
  std::shared_ptr<Clock> clock = cfg.clock ? cfg.clock : SystemClock();
  // The constructor is private and open only to this friend function, which is why make_shared
  // cannot be used.
  std::shared_ptr<DBTracker> t(new DBTracker(std::move(db), log, interval, threshold, std::move(clock)));
  if (auto st = t->autoMigrate(); !st) {
    log.Warn("TP-TOKEN-TRACKER: AutoMigrate llm_token_usage_log 失败（TokenTracker 降级为 Noop）",
             {logging::Err(st.error())});
    return std::make_shared<NoopTokenTracker>();
  }
  {
    // Set before the task starts. Set afterwards, it could overwrite the false written by a loop
    // that had already ended, and full buffers would then wait for a loop that is gone.
    std::lock_guard lk(t->mu_);
    t->loop_running_ = true;
  }
  // The loop gets a plain pointer because a shared one would let the task keep its own tracker
  // alive, and the destructor that stops the task would not run.
  DBTracker* raw = t.get();
  auto loop = [raw](const Context&) {
    // Whatever ends the loop, a full buffer is then written by its recorder.
    struct Stopped {
      DBTracker* t;
      ~Stopped() {
        std::lock_guard lk(t->mu_);
        t->loop_running_ = false;
      }
    } stopped{raw};
    raw->runLoop();
  };
  // Without a loop the tracker still works: Record then writes each full buffer on the calling
  // task.
  if (auto st = t->tasks_->Go("token-tracker-flush", loop); !st) {
    std::lock_guard lk(t->mu_);
    t->loop_running_ = false;
  }
  log.Info("TP-TOKEN-TRACKER: DBTracker 已启动（缓冲写入）",
           {F("flush_interval", interval), F("flush_threshold", threshold)});
  return t;
}

DBTracker::DBTracker(storage::DBPtr db, logging::Logger log, Duration interval, int threshold,
                     std::shared_ptr<Clock> clock)
    : db_(std::move(db)),
      log_(std::move(log)),
      flush_interval_(interval),
      flush_threshold_(threshold),
      clock_(std::move(clock)),
      tasks_(std::make_unique<TaskGroup>("token-tracker")) {
  buf_.reserve(static_cast<size_t>(flush_threshold_));
  auto [ctx, cancel] = WithCancel(Context());
  stop_ctx_ = ctx;
  stop_ = cancel;
}

// Dropping the last reference also triggers the final write.
DBTracker::~DBTracker() { Close(); }

Status DBTracker::autoMigrate() {
  const Context ctx;
  if (auto st = db_->Exec(ctx, kCreateSQLite); !st) {
    TOVARIN_TRY(db_->Exec(ctx, kCreatePostgres));
  }
  for (const auto& col : kLateColumns) {
    auto exists = tokenLogColumnExists(*db_, col.name);
    if (!exists) return Fail(Wrap(exists.error(), "检查 llm_token_usage_log.{} 列失败", col.name));
    if (*exists) continue;
    // Column names and types cannot be bound as parameters, so the statement is built from the
    // constants in kLateColumns.
    auto st = db_->Exec(ctx, fmt::format("ALTER TABLE llm_token_usage_log ADD COLUMN {} {}", col.name, col.sqlite));
    if (!st) return Fail(Wrap(st.error(), "补列 llm_token_usage_log.{} 失败", col.name));
  }
  // A failed index is ignored, since it affects only the speed of reads and is no reason to give
  // up recording.
  for (const char* sql : kIndexes) (void)db_->Exec(ctx, sql);
  return Ok();
}

void DBTracker::Record(const Context&, TokenRecord record) {
  // Stamped when recorded, so waiting in the buffer or a retry does not shift the time of the
  // call.
  if (record.timestamp.IsZero()) record.timestamp = clock_->Now();
  if (record.status.empty()) record.status = "ok";
  size_t n = 0;
  bool loop = false;
  CancelFunc wake;
  {
    std::lock_guard lk(mu_);
    buf_.push_back(std::move(record));
    n = buf_.size();
    loop = loop_running_;
    // Size and loop state are read under the same lock as the append. Later records that still
    // find the buffer full just set the flag again; a flush that then finds nothing returns at
    // once.
    if (loop && n >= static_cast<size_t>(flush_threshold_)) {
      kick_ = true;
      // Copied here and called after the lock is released. It is empty while the loop is writing;
      // kick_ stays set and the loop sees it on its next pass.
      wake = wake_;
    }
  }
  if (n < static_cast<size_t>(flush_threshold_)) return;
  if (loop) {
    // The loop writes; this task goes on at once.
    if (wake) wake();
    return;
  }
  // After Close nothing else would ever write these.
  if (auto st = flush("threshold"); !st) {
    log_.Warn("TP-TOKEN-TRACKER: buffer 满 flush 失败（下次重试）", {logging::Err(st.error())});
  }
}

void DBTracker::SetPostFlushHook(PostFlushHook hook) {
  // The lock pairs with the copy made in callPostFlush, so replacing the hook affects later
  // batches and not a call already under way.
  std::lock_guard lk(mu_);
  post_flush_ = std::move(hook);
}

void DBTracker::runLoop() {
  SteadyTime next_tick = clock_->SteadyNow() + flush_interval_;
  for (;;) {
    // A new child of the stop context for each pass, so the sleep ends on either a full buffer or
    // a stop.
    auto [wait_ctx, wake] = WithCancel(stop_ctx_);
    bool kicked = false;
    {
      // Testing kick_ and publishing wake_ under one lock closes a gap: a Record in between would
      // find no wake function, and its full buffer would wait for the next tick.
      std::lock_guard lk(mu_);
      kicked = kick_;
      if (!kicked) wake_ = wake;
    }
    if (!kicked) {
      const auto remaining = next_tick - clock_->SteadyNow();
      if (remaining > Duration::zero()) clock_->Sleep(wait_ctx, remaining);
    }
    {
      // The flag is taken and cleared before the flush, so a buffer that fills up during the write
      // sets it anew for the next pass.
      std::lock_guard lk(mu_);
      wake_ = nullptr;
      kicked = kick_;
      kick_ = false;
    }
    // Ends this pass's context even when the sleep ran its full time.
    wake();
    // Checked before any write, because the flush after the loop takes everything still buffered.
    if (stop_ctx_.Done()) break;
    const SteadyTime now = clock_->SteadyNow();
    // With a 5 s interval, a tick due at 5 and the time now 17, next_tick moves through 10 and 15
    // to 20 and one write is made. A tick also serves a pending kick, while a kick alone leaves
    // the tick schedule unchanged.
    if (now >= next_tick) {
      // Ticks missed while writing are lost, as a ticker's are.
      while (next_tick <= now) next_tick += flush_interval_;
      if (auto st = flush("tick"); !st) {
        log_.Warn("TP-TOKEN-TRACKER: 定时 flush 失败（下次重试）", {logging::Err(st.error())});
      }
    } else if (kicked) {
      if (auto st = flush("threshold"); !st) {
        log_.Warn("TP-TOKEN-TRACKER: buffer 满 flush 失败（下次重试）", {logging::Err(st.error())});
      }
    }
  }
  // This write does not use the cancelled stop context; flush makes its own.
  if (auto st = flush("close"); !st) {
    log_.Warn("TP-TOKEN-TRACKER: 关闭时 flush 失败", {logging::Err(st.error())});
  }
}

// Called once for each batch that was written or dropped; a flush of an empty buffer is not
// counted.
void DBTracker::FinishFlush() {
  {
    std::lock_guard lk(mu_);
    ++flushes_done_;
  }
  flushed_cv_.notify_all();
}

Status DBTracker::flush(const char*) {
  std::vector<TokenRecord> batch;
  {
    std::lock_guard lk(mu_);
    if (buf_.empty()) return Ok();
    // The swap empties the buffer in one step, so records can arrive during the write. From here
    // the batch lives only in this call and is not put back on failure.
    batch.swap(buf_);
    buf_.reserve(static_cast<size_t>(flush_threshold_));
  }
  // One fresh deadline for every attempt, on the tracker's clock; the
  // statements also get a real one so a stuck database cannot hold the loop.
  auto [ctx, cancel] = WithTimeout(Context(), kFlushTimeout);
  CancelGuard guard(cancel);
  const SteadyTime deadline = clock_->SteadyNow() + kFlushTimeout;
  Error last;
  for (int attempt = 1; attempt <= kMaxRetries; ++attempt) {
    // Past the deadline an attempt fails without touching the database, so the remaining attempts
    // run out quickly.
    Status st = clock_->SteadyNow() >= deadline ? Status(Fail(ErrDeadlineExceeded())) : writeBatch(ctx, batch);
    if (st) {
      log_.Debug("TP-TOKEN-TRACKER: flush 成功", {F("records", static_cast<int64_t>(batch.size()))});
      // The hook runs before the flush is counted, so whoever waits for the count also finds the
      // hook finished.
      callPostFlush(batch);
      FinishFlush();
      return Ok();
    }
    last = st.error();
    log_.Warn("TP-TOKEN-TRACKER: flush 失败（重试中）",
              {F("attempt", attempt), F("max_retries", kMaxRetries), F("records", static_cast<int64_t>(batch.size())),
               logging::Err(last)});
    // Pauses of 500 ms and 1000 ms follow the first and second failure, and none follows the last.
    // Each is cut to the time left: with 300 ms remaining, the 500 ms pause lasts 300 ms, and it
    // never goes below zero.
    if (attempt < kMaxRetries) {
      const Duration pause = std::chrono::milliseconds(500) * attempt;
      clock_->Sleep(ctx,
                    std::min<Duration>(pause, std::max<Duration>(deadline - clock_->SteadyNow(), Duration::zero())));
    }
  }
  log_.Error("TP-TOKEN-TRACKER: flush 超过最大重试次数，丢弃 batch（避免死循环）",
             {F("dropped", static_cast<int64_t>(batch.size())), F("max_retries", kMaxRetries), logging::Err(last)});
  FinishFlush();
  return Fail(last);
}

Status DBTracker::writeBatch(const Context& ctx, const std::vector<TokenRecord>& batch) {
  if (batch.empty()) return Ok();
  int64_t missing_rows = 0;
  int64_t missing_request = 0;
  int64_t missing_conversation = 0;
  // A record lacking both ids raises both detailed counts but is one missing row, so the two may
  // add up to more than missing_rows.
  for (const auto& r : batch) {
    if (r.request_id.empty()) ++missing_request;
    if (r.conversation_id.empty()) ++missing_conversation;
    if (r.request_id.empty() || r.conversation_id.empty()) ++missing_rows;
  }
  if (missing_rows > 0) {
    // fetch_add returns the value before the addition, so with several trackers just one of them
    // sees 0 and reports the first case.
    const int64_t before = AttrMissing().fetch_add(missing_rows);
    const int64_t total = before + missing_rows;
    if (before == 0 || total % 100 == 0) {
      log_.Error("llm_token_usage_log 归因字段缺失（记录仍写入，不丢计费数据）",
                 {F("batch_size", static_cast<int64_t>(batch.size())), F("missing_rows", missing_rows),
                  F("missing_request_id", missing_request), F("missing_conversation_id", missing_conversation),
                  F("cumulative_missing_rows", total),
                  F("hint", "后台 LLM 调用点须用 llmctx.WithAttribution(ctx, reqID, convID) 注入双字段")});
    }
  }
  std::string sql;
  // One extra byte per group leaves room for the comma between rows.
  sql.reserve(std::string_view(kInsertHead).size() + batch.size() * (kGroup.size() + 1));
  sql += kInsertHead;
  storage::Args args;
  args.reserve(batch.size() * kValuesPerRecord);
  for (size_t i = 0; i < batch.size(); ++i) {
    if (i > 0) sql += ',';
    sql += kGroup;
    const TokenRecord& r = batch[i];
    // Values are bound by position, in the column order of kInsertHead. Two swapped text fields
    // would be stored in the wrong columns without an error.
    args.emplace_back(r.tenant_id);
    args.emplace_back(r.provider);
    args.emplace_back(r.model);
    args.emplace_back(r.route);
    args.emplace_back(r.prompt_tokens);
    args.emplace_back(r.completion_tokens);
    args.emplace_back(r.total_tokens);
    args.emplace_back(r.cache_read_tokens);
    args.emplace_back(r.reasoning_tokens);
    args.emplace_back(r.request_id);
    args.emplace_back(r.conversation_id);
    args.emplace_back(r.status);
    args.emplace_back(r.task_id);
    args.emplace_back(r.session_id);
    args.emplace_back(r.agent_level);
    args.emplace_back(r.fingerprint);
    args.emplace_back(r.source);
    // Local time: the day-based readers compare the first ten characters.
    args.emplace_back(FormatDBTime(r.timestamp.Local()));
  }
  // All rows go in one statement, so a failed attempt leaves no part of the batch behind and a
  // retry can send it whole.
  TOVARIN_TRY(db_->Exec(ctx, sql, args));
  return Ok();
}

void DBTracker::callPostFlush(const std::vector<TokenRecord>& batch) {
  // The hook is copied under the lock and called without it, so it may record or replace the hook
  // without blocking on mu_.
  PostFlushHook hook;
  {
    std::lock_guard lk(mu_);
    hook = post_flush_;
  }
  if (!hook) return;
  std::vector<TokenRecord> marked;
  for (const auto& r : batch) {
    if (!r.fingerprint.empty()) marked.push_back(r);
  }
  if (marked.empty()) return;
  // The hook's time starts here and is not shortened by what the write and its retries used.
  auto [ctx, cancel] = WithTimeout(Context(), kHookTimeout);
  CancelGuard guard(cancel);
  hook(ctx, marked);
}

void DBTracker::Close() {
  // A second caller arriving during the first Close waits until that one is finished.
  std::call_once(closed_, [this] {
    // The stop comes first, because it ends the loop's sleep and leads it to its final flush.
    stop_();
    (void)tasks_->Stop(kCloseGrace);
    // Also cleared here in case the loop has not ended within the grace time, so later records no
    // longer rely on it.
    std::lock_guard lk(mu_);
    loop_running_ = false;
  });
}

uint64_t DBTracker::FlushesDone() const {
  std::lock_guard lk(mu_);
  return flushes_done_;
}

// n is the total since construction, not a number of further flushes. The wait releases mu_, runs
// on real time rather than the tracker's clock, and returns false when the timeout passes first.
bool DBTracker::AwaitFlushesDone(uint64_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return flushed_cv_.wait_for(lk, timeout, [&] { return flushes_done_ >= n; });
}

}  // namespace tovarin::llm
