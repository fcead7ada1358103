/*
 * Checks the tracker, the SQLite event store and the side writer, alone and together. The tracker
 * tests emit handmade events and read them back through history, summary and subscriber queues.
 * The store tests use a database file in a temporary directory, including a second tracker that
 * has to load its history from rows. The writer tests emit from eight threads, or against a store
 * that blocks until released, and stop the task group before counting, since the writes are
 * complete only then.
 */
#include "workflow/progress.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "common/record.hpp"
#include "common/test_util.hpp"

namespace tovarin::workflow {
namespace {

// The default time stamp is fixed and not zero, so Emit leaves it alone. Events made with the
// defaults share it, which puts the uniqueness of row ids to the test.
std::shared_ptr<ProgressEvent> Ev(std::string type, std::string exec = "e1", double progress = 0,
                                  Time ts = Time::FromUnix(1700000000)) {
  auto e = std::make_shared<ProgressEvent>();
  e->type = std::move(type);
  e->execution_id = std::move(exec);
  e->progress = progress;
  e->timestamp = ts;
  return e;
}

TEST(ProgressEvent, JsonForm) {
  ProgressEvent e;
  e.type = "STARTED";
  e.execution_id = "dag-1";
  e.timestamp = Time::FromUnix(1700000000, 5);
  // Empty node_id, step_index and message are left out, while a progress of 0 is written and
  // absent metadata becomes null. The 5 ns show that the time stamp keeps all nine decimals.
  EXPECT_EQ(
      Dump(ToJson(e)),
      R"({"type":"STARTED","execution_id":"dag-1","progress":0,"timestamp":"2023-11-14T22:13:20.000000005Z","metadata":null})");
  ProgressSummary s;
  // The summary omits no field, so zero counts and an empty status appear as well.
  EXPECT_EQ(
      Dump(ToJson(s)),
      R"({"execution_id":"","total_nodes":0,"completed_nodes":0,"failed_nodes":0,"skipped_nodes":0,"total_steps":0,"completed_steps":0,"failed_steps":0,"current_step":0,"progress":0,"status":""})");
}

TEST(MemoryProgressTracker, EmitHistoryAndSummary) {
  const Context ctx;
  auto t = NewMemoryProgressTracker();
  EXPECT_EQ(t->Emit(ctx, nullptr).error().message(), "event is nil");

  // Time() is the zero stamp. Emit fills it in the caller's own object, so the change shows
  // through this pointer.
  auto zero = Ev("STARTED", "z", 0, Time());
  ASSERT_TRUE(t->Emit(ctx, zero));
  EXPECT_FALSE(zero->timestamp.IsZero());
  auto kept = Ev("STARTED", "k");
  ASSERT_TRUE(t->Emit(ctx, kept));
  EXPECT_EQ(kept->timestamp, Time::FromUnix(1700000000));

  // One event more than the history holds: step 1 is evicted and step 2 becomes the front.
  for (int i = 1; i <= 1001; ++i) {
    auto e = Ev("NODE_START", "big");
    e->step_index = i;
    ASSERT_TRUE(t->Emit(ctx, e));
  }
  auto all = t->GetHistory(ctx, "big", 0);
  ASSERT_EQ(all->size(), 1000u);
  EXPECT_EQ(all->front()->step_index, 2);

  for (int i = 1; i <= 10; ++i) {
    auto e = Ev("NODE_START", "ten");
    e->step_index = i;
    ASSERT_TRUE(t->Emit(ctx, e));
  }
  // The last three of ten, oldest first: steps 8, 9 and 10. Limits equal to or above the size
  // return all ten.
  auto last3 = t->GetHistory(ctx, "ten", 3);
  ASSERT_EQ(last3->size(), 3u);
  EXPECT_EQ((*last3)[0]->step_index, 8);
  EXPECT_EQ((*last3)[2]->step_index, 10);
  EXPECT_EQ(t->GetHistory(ctx, "ten", 10)->size(), 10u);
  EXPECT_EQ(t->GetHistory(ctx, "ten", 20)->size(), 10u);
  EXPECT_TRUE(t->GetHistory(ctx, "nothing", 0)->empty());

  // COMPLETED comes last and sets the status, the node events count one each, and progress is the
  // highest value, 1. total_nodes stays 0 because no event carries a total.
  const std::pair<const char*, double> run[] = {
      {"STARTED", 0}, {"NODE_START", 0}, {"NODE_DONE", 0.5}, {"NODE_FAILED", 1}, {"COMPLETED", 1}};
  for (const auto& [type, p] : run) ASSERT_TRUE(t->Emit(ctx, Ev(type, "s", p)));
  auto s = t->GetProgress(ctx, "s");
  EXPECT_EQ(s->status, "COMPLETED");
  EXPECT_EQ(s->completed_nodes, 1);
  EXPECT_EQ(s->failed_nodes, 1);
  EXPECT_EQ(s->progress, 1);
  EXPECT_EQ(s->total_nodes, 0);
  EXPECT_EQ(s->current_step, 0);

  ASSERT_TRUE(t->Emit(ctx, Ev("STARTED", "p")));
  ASSERT_TRUE(t->Emit(ctx, Ev("PAUSED", "p")));
  // The summary has no case for PAUSED, so the status set by STARTED stands.
  EXPECT_EQ(t->GetProgress(ctx, "p")->status, "RUNNING");

  auto none = t->GetProgress(ctx, "never");
  EXPECT_EQ(none->execution_id, "never");
  EXPECT_EQ(none->status, "");
}

TEST(MemoryProgressTracker, SubscribersAndClose) {
  const Context ctx;
  auto t = NewMemoryProgressTracker();
  // Two queues on one run: idle is not read during the loop, busy is emptied after each Emit.
  auto idle = t->Subscribe(ctx, "e1");
  auto busy = t->Subscribe(ctx, "e1");
  ASSERT_TRUE(idle && busy);
  int busy_got = 0;
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(t->Emit(ctx, Ev("NODE_START")));
    while ((*busy)->TryReceive()) ++busy_got;
  }
  // The idle queue stops at kSubscriberQueueSize and misses the other 50 events, while busy still
  // gets all 150.
  EXPECT_EQ((*idle)->Size(), 100u);
  EXPECT_EQ(busy_got, 150);

  // A valid queue under the wrong run is not found, and the failed call leaves it subscribed, as
  // the next line relies on.
  EXPECT_EQ(t->Unsubscribe(ctx, "e2", *idle).error().message(), "subscription not found for execution e2");
  ASSERT_TRUE(t->Unsubscribe(ctx, "e1", *idle));
  EXPECT_TRUE((*idle)->Closed());
  EXPECT_FALSE(t->Unsubscribe(ctx, "e1", *idle));

  ASSERT_TRUE(t->Close(ctx));
  // Closing twice succeeds both times.
  ASSERT_TRUE(t->Close(ctx));
  EXPECT_TRUE((*busy)->Closed());
  // The queue was drained in the loop above, so Receive on the closed channel returns without a
  // value instead of waiting.
  EXPECT_FALSE((*busy)->Receive());
  EXPECT_EQ(t->Emit(ctx, Ev("NODE_START")).error().message(), "tracker is closed");
  EXPECT_EQ(t->Subscribe(ctx, "e1").error().message(), "tracker is closed");
  EXPECT_TRUE(t->GetHistory(ctx, "e1", 0)->empty());
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = storage::NewDB(dir.File("t.db"));
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
  }
  // The default condition "1" is true for every row. The text is pasted into the SQL as it stands,
  // so pass literals.
  int64_t Rows(const std::string& where = "1") {
    return *db_->QueryInt(Context(), "SELECT COUNT(*) FROM dag_progress_events WHERE " + where);
  }
  // Declared before db_, so it is destroyed after it: the fixture lets go of the database before
  // the directory goes.
  testutil::TempDir dir;
  storage::DBPtr db_;
};

TEST_F(StoreTest, EnsureTableRetriesAfterFailure) {
  const Context ctx;
  ASSERT_TRUE(db_->Exec(ctx, "PRAGMA query_only = ON"));
  auto store = NewSQLiteProgressEventStore(db_);
  store->ensureTable();
  EXPECT_FALSE(store->initialized());
  ASSERT_TRUE(db_->Exec(ctx, "PRAGMA query_only = OFF"));
  store->ensureTable();
  EXPECT_TRUE(store->initialized());
  EXPECT_EQ(*db_->QueryInt(ctx, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_dpe_exec_ts'"), 1);
}

TEST_F(StoreTest, RowsHistoryAfterRestartAndBadRows) {
  const Context ctx;
  auto store = NewSQLiteProgressEventStore(db_);
  store->ensureTable();
  // Same time stamp and type: two rows whose ids differ in the sequence only.
  ASSERT_TRUE(store->SaveEvent(ctx, "same", *Ev("NODE_START", "same")));
  ASSERT_TRUE(store->SaveEvent(ctx, "same", *Ev("NODE_START", "same")));
  auto ids = db_->Query(ctx, "SELECT id FROM dag_progress_events WHERE execution_id = 'same' ORDER BY id");
  ASSERT_EQ(ids->size(), 2u);
  const std::string a = (*ids)[0].Text("id"), b = (*ids)[1].Text("id");
  // NODE_START contains an underscore itself, so the sequence is cut off at the last one.
  // 1700000000 s appears as nanoseconds, with nine zeros added.
  EXPECT_EQ(a.substr(0, a.rfind('_')), "same_1700000000000000000_NODE_START");
  EXPECT_EQ(b.substr(0, b.rfind('_')), a.substr(0, a.rfind('_')));
  EXPECT_NE(a, b);

  {
    // Emitted out of time order by a tracker that then goes away.
    auto before = NewMemoryProgressTrackerWithStore(store, nullptr);
    ASSERT_TRUE(before->Emit(ctx, Ev("NODE_DONE", "old", 1, Time::FromUnix(1700000002))));
    ASSERT_TRUE(before->Emit(ctx, Ev("STARTED", "old", 0, Time::FromUnix(1700000001))));
  }
  // With time stamp 5 this row sorts first, so the two events found below prove that undecodable
  // data is skipped and does not end the read.
  ASSERT_TRUE(db_->Exec(ctx,
                        "INSERT INTO dag_progress_events (id, execution_id, event_type, timestamp, data) VALUES "
                        "('bad', 'old', 'X', 5, 'not json')"));
  // A new store object without ensureTable: reading needs the table to exist, not init_ to be set.
  // The new tracker has no history of its own, so the rows must answer.
  auto after = NewMemoryProgressTrackerWithStore(NewSQLiteProgressEventStore(db_), nullptr);
  auto h = after->GetHistory(ctx, "old", 0);
  ASSERT_TRUE(h);
  ASSERT_EQ(h->size(), 2u);
  EXPECT_EQ((*h)[0]->type, "STARTED");
  EXPECT_EQ((*h)[1]->type, "NODE_DONE");

  ASSERT_TRUE(store->DeleteEvents(ctx, "old"));
  EXPECT_EQ(Rows("execution_id = 'old'"), 0);
}

// A store that holds every write until released.
struct GatedStore : ProgressEventStore {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Guarded by mu while writes run; the tests read it without the lock after the group has
  // stopped.
  int64_t saved = 0;
  void Release() {
    std::lock_guard lk(mu);
    // Set under the lock, so a thread between its check of open and its wait cannot miss the
    // wake-up.
    open = true;
    cv.notify_all();
  }
  Status SaveEvent(const Context&, const std::string&, const ProgressEvent&) override {
    std::unique_lock lk(mu);
    // Once open is set, later saves pass straight through without another notify.
    cv.wait(lk, [&] { return open; });
    ++saved;
    return Ok();
  }
  Result<std::vector<ProgressEventPtr>> GetEvents(const Context&, const std::string&) override {
    return std::vector<ProgressEventPtr>{};
  }
  Status DeleteEvents(const Context&, const std::string&) override { return Ok(); }
};

void EmitFrom8Threads(ProgressTracker& t, int total) {
  std::vector<std::thread> threads;
  for (int w = 0; w < 8; ++w) {
    threads.emplace_back([&t, w, total] {
      // Thread w takes w, w + 8, w + 16 and so on, so each index is emitted once: 10000 events
      // make 1250 per thread. Taking w modulo 3 spreads the threads over run0, run1 and run2, so
      // several threads emit for the same run.
      for (int i = w; i < total; i += 8) (void)t.Emit(Context(), Ev("NODE_START", "run" + std::to_string(w % 3)));
    });
  }
  for (auto& th : threads) th.join();
}

TEST(SideWriter, EmitNeverWaitsOnTheStoreAndStartsOneTask) {
  auto store = std::make_shared<GatedStore>();
  TaskGroup group("writer-test");
  // The capacity exceeds the 10000 events, so nothing may be dropped even though no write finishes
  // during the emitting.
  auto writer = NewSideWriter(logging::Logger(), 16384);
  ASSERT_TRUE(writer->Start(group));
  auto t = NewMemoryProgressTrackerWithStore(store, writer);
  // Every Emit returns while the store refuses to finish a single write.
  EmitFrom8Threads(*t, 10000);
  EXPECT_EQ(group.Running(), 1u);
  EXPECT_EQ(writer->Dropped(), 0);
  // Has to come before Stop, because the writer's task is blocked in SaveEvent until then.
  store->Release();
  ASSERT_TRUE(group.Stop(std::chrono::seconds(30)));
  EXPECT_EQ(store->saved, 10000);
}

TEST(SideWriter, AllRowsLandInTheDatabase) {
  testutil::TempDir dir;
  auto db = storage::NewDB(dir.File("t.db"));
  ASSERT_TRUE(db);
  auto store = NewSQLiteProgressEventStore(*db);
  // Must precede the first Emit: SaveEvent does not create the table, and the tracker ignores
  // failed saves, so rows would be missing without any error.
  store->ensureTable();
  TaskGroup group("writer-test");
  auto writer = NewSideWriter(logging::Logger(), 16384);
  ASSERT_TRUE(writer->Start(group));
  auto t = NewMemoryProgressTrackerWithStore(store, writer);
  EmitFrom8Threads(*t, 10000);
  ASSERT_TRUE(group.Stop(std::chrono::seconds(60)));
  // All events share time stamp and type and there are three run ids, so without the sequence in
  // the row id, replacing would leave 3 rows instead of 10000.
  EXPECT_EQ(*(*db)->QueryInt(Context(), "SELECT COUNT(*) FROM dag_progress_events"), 10000);
}

TEST(SideWriter, FullQueueDropsWithACountedWarningAndStopDrains) {
  auto capture = std::make_shared<logging::LogCapture>();
  auto store = std::make_shared<GatedStore>();
  TaskGroup group("writer-test");
  auto writer = NewSideWriter(logging::NewCaptureLogger(capture), 10);
  ASSERT_TRUE(writer->Start(group));
  auto t = NewMemoryProgressTrackerWithStore(store, writer);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(t->Emit(Context(), Ev("NODE_START")));
  // One write is held by the store, ten wait in the queue, the rest dropped.
  EXPECT_GE(writer->Dropped(), 39);
  // If the writer's task has taken its first write before the queue fills, 1 + 10 events are
  // accepted and 39 dropped; if it has not, 10 are accepted and 40 dropped.
  EXPECT_LE(writer->Dropped(), 40);
  // About forty drops produce a single matching log entry, so the full count has to be read from
  // Dropped.
  EXPECT_EQ(capture->Find({"dag side write dropped", "queue full"}).size(), 1u);
  // Cancelled with writes queued: the writer still writes them out.
  group.Cancel();
  store->Release();
  ASSERT_TRUE(group.Stop(std::chrono::seconds(30)));
  // Every accepted write was carried out, whichever of the two drop counts occurred.
  EXPECT_EQ(store->saved, 50 - writer->Dropped());
  EXPECT_EQ(writer->Queued(), 0u);
  // After the stop, new writes are refused instead of waiting in a queue that no task reads.
  EXPECT_FALSE(writer->Enqueue([](const Context&) {}));
}

}  // namespace
}  // namespace tovarin::workflow
