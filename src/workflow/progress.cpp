/*
 * Keeps the progress of DAG runs in memory and, if a store is given, in an SQLite table. Emit
 * stamps an event, offers it to the run's subscriber queues, appends it to the bounded history and
 * hands a save to the side writer, or runs it inline without one. GetProgress folds its summary
 * from the history in memory, while GetHistory turns to the store when memory holds nothing for
 * the run. One shared mutex guards subscribers, history and the closed flag, and store calls are
 * made outside it. The table must exist before rows are saved or read; ensureTable creates it, and
 * no other method here calls it.
 */
#include "workflow/progress.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "common/record.hpp"

namespace tovarin::workflow {

// ---- the tracker ----------------------------------------------------------------------

MemoryProgressTracker::MemoryProgressTracker(std::shared_ptr<ProgressEventStore> store,
                                             std::shared_ptr<SideWriter> writer)
    : eventStore_(std::move(store)), writer_(std::move(writer)) {}

std::shared_ptr<MemoryProgressTracker> NewMemoryProgressTracker() {
  return std::make_shared<MemoryProgressTracker>(nullptr, nullptr);
}

std::shared_ptr<MemoryProgressTracker> NewMemoryProgressTrackerWithStore(std::shared_ptr<ProgressEventStore> store,
                                                                         std::shared_ptr<SideWriter> writer) {
  return std::make_shared<MemoryProgressTracker>(std::move(store), std::move(writer));
}

Status MemoryProgressTracker::Emit(const Context&, std::shared_ptr<ProgressEvent> event) {
  if (!event) return Fail("event is nil");
  // Written before the event is shared. Subscribers, history and a queued write then read the same
  // object without a lock, so the caller must not change it after Emit.
  if (event->timestamp.IsZero()) event->timestamp = Time::Now();
  ProgressEventPtr shared = std::move(event);
  {
    // Delivery under the read lock: Unsubscribe and Close close queues only
    // under the write lock, and no send here waits.
    std::shared_lock lk(mu_);
    if (closed_) return Fail("tracker is closed");
    if (auto it = subscribers_.find(shared->execution_id); it != subscribers_.end()) {
      // A full queue misses this event, and the result is ignored so that one slow reader neither
      // delays nor fails the others.
      for (const auto& q : it->second) (void)q->TrySend(shared);
    }
  }
  {
    // A shared lock cannot be upgraded, so the history needs a second, exclusive one. Close may
    // run between the two; without the new check of closed_ the event would refill a history that
    // Close has just cleared. Two threads emitting for one run may also be recorded in another
    // order than they were delivered.
    std::unique_lock lk(mu_);
    if (!closed_) {
      auto& h = history_[shared->execution_id];
      h.push_back(shared);
      // Evicts from the front, oldest first: at 1001 events with a limit of 1000, one is erased.
      if (h.size() > maxHistory_) h.erase(h.begin(), h.begin() + static_cast<ptrdiff_t>(h.size() - maxHistory_));
    }
  }
  if (eventStore_) {
    // Holds the store and the event by shared pointer, so a write still waiting in the queue stays
    // valid after the tracker is gone. A failed save is dropped and Emit still returns Ok.
    auto write = [store = eventStore_, shared](const Context& ctx) {
      (void)store->SaveEvent(ctx, shared->execution_id, *shared);
    };
    if (writer_) {
      (void)writer_->Enqueue(std::move(write));
    } else {
      write(Context::Background());
    }
  }
  return Ok();
}

// Delivers events emitted from now on; earlier ones are not replayed and have to be read through
// GetHistory. The queue stays open until Unsubscribe or Close.
Result<ProgressQueue> MemoryProgressTracker::Subscribe(const Context&, const std::string& execution_id) {
  std::unique_lock lk(mu_);
  if (closed_) return Fail("tracker is closed");
  ProgressQueue q = MakeChannel<ProgressEventPtr>(kSubscriberQueueSize);
  subscribers_[execution_id].push_back(q);
  return q;
}

Status MemoryProgressTracker::Unsubscribe(const Context&, const std::string& execution_id, const ProgressQueue& queue) {
  std::unique_lock lk(mu_);
  auto it = subscribers_.find(execution_id);
  if (it != subscribers_.end()) {
    auto pos = std::find(it->second.begin(), it->second.end(), queue);
    if (pos != it->second.end()) {
      (*pos)->Close();
      it->second.erase(pos);
      // Removes the run's entry with its last queue, so runs nobody watches take no space in the
      // map.
      if (it->second.empty()) subscribers_.erase(it);
      return Ok();
    }
  }
  return Fail(fmt::format("subscription not found for execution {}", execution_id));
}

// Replays the kept history from oldest to newest, so the last status event wins. PAUSED matches no
// branch and leaves the status as it was. Counts are of events still in the history, and the total
// and skipped fields stay 0 because no event sets them. An unknown run gives an empty summary with
// its id, not an error.
Result<ProgressSummary> MemoryProgressTracker::GetProgress(const Context&, const std::string& execution_id) {
  ProgressSummary s;
  s.execution_id = execution_id;
  std::shared_lock lk(mu_);
  auto it = history_.find(execution_id);
  if (it == history_.end()) return s;
  for (const auto& e : it->second) {
    const std::string& t = e->type;
    if (t == kEventStarted) {
      // STARTED is translated to the running status, whereas the three closing event types are
      // used as the status unchanged.
      s.status = std::string(kExecutionStatusRunning);
    } else if (t == kEventCompleted || t == kEventFailed || t == kEventCancelled) {
      s.status = t;
    } else if (t == kEventNodeDone) {
      ++s.completed_nodes;
    } else if (t == kEventNodeFailed) {
      ++s.failed_nodes;
    } else if (t == kEventStepDone) {
      ++s.completed_steps;
    } else if (t == kEventStepFailed) {
      ++s.failed_steps;
    }
    // Takes the highest value, not the latest, so an event that leaves progress at 0 does not pull
    // the summary back: 0.5 followed by 0 stays 0.5.
    s.progress = std::max(s.progress, e->progress);
    s.current_step = std::max(s.current_step, e->step_index);
  }
  return s;
}

Result<std::vector<ProgressEventPtr>> MemoryProgressTracker::GetHistory(const Context& ctx,
                                                                        const std::string& execution_id,
                                                                        int64_t limit) {
  std::vector<ProgressEventPtr> events;
  {
    std::shared_lock lk(mu_);
    if (auto it = history_.find(execution_id); it != history_.end()) {
      const auto& h = it->second;
      // Zero, a negative limit or one at or above the size takes everything. Ten events with limit
      // 3 give n = 3, the eighth to the tenth, still oldest first.
      const size_t n = limit <= 0 || static_cast<size_t>(limit) >= h.size() ? h.size() : static_cast<size_t>(limit);
      events.assign(h.end() - static_cast<ptrdiff_t>(n), h.end());
    }
  }
  // Reached with the lock released, so a slow query does not hold up emitters. Memory is empty for
  // a run after a restart or after Close, and then the rows answer.
  if (!events.empty() || !eventStore_) return events;
  return eventStore_->GetEvents(ctx, execution_id);
}

// Sets the flag and closes the queues under one exclusive lock, so no Emit can send into a queue
// closed here. Stored rows remain, and writes already queued are left to the side writer. A second
// call returns Ok.
Status MemoryProgressTracker::Close(const Context&) {
  std::unique_lock lk(mu_);
  if (closed_) return Ok();
  closed_ = true;
  for (auto& [id, queues] : subscribers_) {
    for (auto& q : queues) q->Close();
  }
  subscribers_.clear();
  history_.clear();
  return Ok();
}

// ---- the store --------------------------------------------------------------------------

namespace {

// Numbers the rows written since start, so events of one run with the same
// time stamp and type still get their own rows.
std::atomic<int64_t> progressEventSeq{0};

}  // namespace

std::shared_ptr<SQLiteProgressEventStore> NewSQLiteProgressEventStore(storage::DBPtr db) {
  return std::make_shared<SQLiteProgressEventStore>(std::move(db));
}

void SQLiteProgressEventStore::ensureTable() {
  if (!db_) return;
  std::lock_guard lk(mu_);
  if (init_) return;
  const Context ctx = Context::Background();
  auto created = db_->Exec(ctx,
                           "CREATE TABLE IF NOT EXISTS dag_progress_events (id TEXT PRIMARY KEY, execution_id TEXT "
                           "NOT NULL, event_type TEXT NOT NULL, node_id TEXT, message TEXT, progress REAL, timestamp "
                           "INTEGER, data TEXT)");
  // Leaves init_ false, which is what lets the next call try again.
  if (!created) return;
  (void)db_->Exec(ctx, "CREATE INDEX IF NOT EXISTS idx_dpe_exec_ts ON dag_progress_events(execution_id, timestamp)");
  init_ = true;
}

bool SQLiteProgressEventStore::initialized() const {
  std::lock_guard lk(mu_);
  return init_;
}

Status SQLiteProgressEventStore::SaveEvent(const Context&, const std::string& execution_id,
                                           const ProgressEvent& event) {
  // Without a database the store behaves as an empty one: saves and deletes succeed, reads return
  // no events.
  if (!db_) return Ok();
  // The whole event goes into the data column, and GetEvents rebuilds it from there alone. The
  // other columns serve filtering and ordering.
  const std::string data = Dump(ToJson(event));
  const int64_t ts = event.timestamp.UnixNano();
  // The sequence keeps ids unique within a process. If an id did repeat, INSERT OR REPLACE would
  // overwrite the older row.
  const std::string id = fmt::format("{}_{}_{}_{}", execution_id, ts, event.type, ++progressEventSeq);
  auto r = db_->Exec(Context::Background(),
                     "INSERT OR REPLACE INTO dag_progress_events (id, execution_id, event_type, node_id, message, "
                     "progress, timestamp, data) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                     {id, execution_id, event.type, event.node_id, event.message, event.progress, ts, data});
  if (!r) return Fail(r.error());
  return Ok();
}

Result<std::vector<ProgressEventPtr>> SQLiteProgressEventStore::GetEvents(const Context&,
                                                                          const std::string& execution_id) {
  std::vector<ProgressEventPtr> out;
  if (!db_) return out;
  // Sorts by time stamp because rows may be written in another order than the events occurred.
  // Rows with equal stamps have no fixed order among themselves.
  TOVARIN_TRY(db_->QueryEach(Context::Background(),
                             "SELECT data FROM dag_progress_events WHERE execution_id = ? ORDER BY timestamp ASC",
                             {execution_id}, [&](const storage::Row& row) {
                               if (row.IsNull(size_t{0})) return true;
                               auto ev = FromJsonText<ProgressEvent>(row.Text(size_t{0}));
                               if (ev) out.push_back(std::make_shared<const ProgressEvent>(std::move(*ev)));
                               return true;
                             }));
  return out;
}

Status SQLiteProgressEventStore::DeleteEvents(const Context&, const std::string& execution_id) {
  if (!db_) return Ok();
  auto r = db_->Exec(Context::Background(), "DELETE FROM dag_progress_events WHERE execution_id = ?", {execution_id});
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace tovarin::workflow
