// The token usage ledger: one record per completed model call, buffered in
// memory and written in batches to llm_token_usage_log. A background loop
// writes every flush interval; a buffer that reaches the threshold wakes the
// loop to write at once, so the recording task (a stream's last piece) never
// waits on the database. Ticks, retry pauses and the write deadline run on
// an injectable clock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/task_group.hpp"
#include "common/time.hpp"
#include "foundation/logging/logging.hpp"
#include "storage/db.hpp"

namespace tovarin::llm {

// One completed model call. `content` is a short preview that reaches only
// the post-flush hook; it is never stored.
struct TokenRecord {
  std::string provider;
  std::string model;
  std::string route;
  std::string tenant_id;
  std::string conversation_id;
  std::string request_id;
  std::string fingerprint;
  std::string content;
  std::string source;
  std::string task_id;
  std::string session_id;
  std::string agent_level;
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;  // as given; never added up here
  int64_t cache_read_tokens = 0;
  int64_t reasoning_tokens = 0;
  std::string status;  // "" becomes "ok"
  Time timestamp;      // zero becomes the time of Record
};

class TokenTracker {
 public:
  virtual ~TokenTracker() = default;
  // Never fails. A running tracker never makes the caller wait on the database.
  virtual void Record(const Context& ctx, TokenRecord record) = 0;
};

class NoopTokenTracker final : public TokenTracker {
 public:
  void Record(const Context&, TokenRecord) override {}
};

struct DBTrackerConfig {
  Duration FlushInterval{0};  // <= 0: 5 s
  int FlushThreshold = 0;     // <= 0: 50
  // Ticks, pauses and deadlines; the system clock when null.
  std::shared_ptr<Clock> clock;
};

// Called after each successful write with the batch's records that carry a
// fingerprint, on the writing task, with its own 5 s context.
using PostFlushHook = std::function<void(const Context& ctx, const std::vector<TokenRecord>& records)>;

class DBTracker final : public TokenTracker {
 public:
  ~DBTracker() override;
  DBTracker(const DBTracker&) = delete;
  DBTracker& operator=(const DBTracker&) = delete;

  void Record(const Context& ctx, TokenRecord record) override;
  // Installs or replaces the hook; an empty function removes it.
  void SetPostFlushHook(PostFlushHook hook);
  // Stops the loop after its final write of what is buffered. A Record
  // after Close still buffers, and a full buffer is then written on the
  // recording task. A second Close does nothing.
  void Close();

  // For tests: writes finished (written or dropped), and a wait for them.
  uint64_t FlushesDone() const;
  bool AwaitFlushesDone(uint64_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  friend std::shared_ptr<TokenTracker> NewDBTrackerWithConfig(storage::DBPtr db, logging::Logger log,
                                                              DBTrackerConfig cfg);
  DBTracker(storage::DBPtr db, logging::Logger log, Duration interval, int threshold, std::shared_ptr<Clock> clock);

  void runLoop();
  Status flush(const char* why);
  Status writeBatch(const Context& ctx, const std::vector<TokenRecord>& batch);
  void callPostFlush(const std::vector<TokenRecord>& batch);
  Status autoMigrate();
  void FinishFlush();

  storage::DBPtr db_;
  logging::Logger log_;
  Duration flush_interval_;
  int flush_threshold_;
  std::shared_ptr<Clock> clock_;

  mutable std::mutex mu_;
  mutable std::condition_variable flushed_cv_;
  std::vector<TokenRecord> buf_;
  PostFlushHook post_flush_;
  bool kick_ = false;  // a full buffer waits for the loop
  CancelFunc wake_;    // ends the loop's current wait
  bool loop_running_ = false;
  uint64_t flushes_done_ = 0;

  Context stop_ctx_;
  CancelFunc stop_;
  std::unique_ptr<TaskGroup> tasks_;
  std::once_flag closed_;
};

// A started DBTracker, or a NoopTokenTracker without a database or when the
// table cannot be made. Never fails.
std::shared_ptr<TokenTracker> NewDBTrackerWithConfig(storage::DBPtr db, logging::Logger log, DBTrackerConfig cfg);
// Flush interval 5 s, threshold 50.
std::shared_ptr<TokenTracker> NewDBTracker(storage::DBPtr db, logging::Logger log);

// Written records that lacked a request id or a conversation id, process-wide.
int64_t attrMissingTotal();

// Whether the usage table has the column (PRAGMA table_info).
Result<bool> tokenLogColumnExists(storage::DB& db, const std::string& column);

}  // namespace tovarin::llm

namespace tovarin::llm::detail {
void ResetAttrMissingTotalForTesting();
}  // namespace tovarin::llm::detail
