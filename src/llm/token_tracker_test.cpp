// The usage ledger on a temporary database and a fake clock: threshold and
// tick writes, retries and the dropped batch, late columns, the final write
// at Close, the post-flush hook and the attribution warning.
#include "llm/token_tracker.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "storage/test_support.hpp"

namespace tovarin::llm {
namespace {

using namespace std::chrono_literals;

// A fake clock that also remembers every sleep it was asked for.
class RecordingClock final : public FakeClock {
 public:
  // The sleep is noted before the base class starts waiting, and mu_ is released first, because
  // FakeClock::Sleep may block until the clock is advanced. Holding the lock through it would
  // block AwaitSleep, SleepsUnder and other sleepers.
  bool Sleep(const Context& ctx, Duration d) override {
    {
      std::lock_guard lk(mu_);
      sleeps_.push_back(d);
    }
    cv_.notify_all();
    return FakeClock::Sleep(ctx, d);
  }
  // Waits until a sleep of exactly d has begun and is waiting.
  bool AwaitSleep(Duration d) {
    // Works in two steps: up to 10 s of real time for d to be noted, then AwaitSleepers, because
    // Sleep notes d a moment before it really waits and an Advance in that gap could come too
    // early. The whole history is searched, so an earlier sleep of the same length also satisfies
    // the first step.
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, 10s, [&] { return std::count(sleeps_.begin(), sleeps_.end(), d) > 0; })) return false;
    lk.unlock();
    return AwaitSleepers(1);
  }
  // Returns the noted sleeps in the order they began. The limit itself is excluded.
  std::vector<Duration> SleepsUnder(Duration limit) {
    std::lock_guard lk(mu_);
    std::vector<Duration> out;
    for (auto d : sleeps_) {
      if (d < limit) out.push_back(d);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Duration> sleeps_;
};

// A record with its conversation id filled in, so it does not count as missing attribution. Status
// and timestamp stay unset, which leaves their defaults to the tracker, and content is set only to
// show later that no column holds it.
TokenRecord Rec(const std::string& model, const std::string& fingerprint = "") {
  TokenRecord r;
  r.provider = "newapi";
  r.model = model;
  r.route = "chat";
  r.request_id = "req-1";
  r.conversation_id = "conv-1";
  r.fingerprint = fingerprint;
  r.content = "preview text that is never stored";
  r.prompt_tokens = 10;
  r.completion_tokens = 5;
  r.total_tokens = 15;
  return r;
}

// Each test gets its own log capture and clock, shared with the trackers it makes, so a test can
// move time and read log lines from outside.
class TokenTrackerTest : public storage::testing::DBFixture {
 protected:
  void SetUp() override {
    DBFixture::SetUp();
    capture_ = std::make_shared<logging::LogCapture>();
    clock_ = std::make_shared<RecordingClock>();
  }
  // The factory returns the interface and may hand back a no-op tracker, so the cast doubles as
  // the check that a real one was made. The check is an EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  std::shared_ptr<DBTracker> Make(Duration interval, int threshold) {
    auto t =
        NewDBTrackerWithConfig(db_, logging::NewCaptureLogger(capture_), DBTrackerConfig{interval, threshold, clock_});
    auto db_tracker = std::dynamic_pointer_cast<DBTracker>(t);
    EXPECT_NE(db_tracker, nullptr);
    return db_tracker;
  }
  // A failed query gives -1, so it cannot pass for an empty table.
  int64_t Rows() { return db_->QueryInt(Context(), "SELECT count(*) FROM llm_token_usage_log").value_or(-1); }

  std::shared_ptr<logging::LogCapture> capture_;
  std::shared_ptr<RecordingClock> clock_;
};

TEST_F(TokenTrackerTest, FullBufferIsWrittenWithoutATickSmallerOnesWaitForIt) {
  auto t = Make(5s, 50);
  // The loop must already be asleep here, so that the Advance below ends a wait that has begun.
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  // One short of the threshold of 50, so these records stay in the buffer until the tick.
  for (int i = 0; i < 49; ++i) t->Record(Context(), Rec("m"));
  EXPECT_EQ(Rows(), 0);
  EXPECT_EQ(t->FlushesDone(), 0u);

  clock_->Advance(5s);
  ASSERT_TRUE(t->AwaitFlushesDone(1));
  EXPECT_EQ(Rows(), 49);

  // Exactly the threshold: the write comes with no Advance, and 49 + 50 gives 99 rows.
  for (int i = 0; i < 50; ++i) t->Record(Context(), Rec("m"));
  ASSERT_TRUE(t->AwaitFlushesDone(2));
  EXPECT_EQ(Rows(), 99);

  // A tick over an empty buffer writes nothing: the loop is back asleep
  // with the same count of writes.
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  clock_->Advance(5s);
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  EXPECT_EQ(t->FlushesDone(), 2u);
  t->Close();
}

TEST_F(TokenTrackerTest, RecordsAreStoredColumnByColumn) {
  // The interval of an hour is never reached on the fake clock, so only the third record can cause
  // the write.
  auto t = Make(1h, 3);
  TokenRecord full = Rec("m-full", "fp-1");
  full.tenant_id = "t1";
  full.source = "session:9";
  full.task_id = "task-1";
  full.session_id = "sess-1";
  full.agent_level = "L2";
  full.cache_read_tokens = 4;
  full.reasoning_tokens = 3;
  full.status = "cancelled";
  full.timestamp = Time::Date(2024, 3, 1, 23, 30, 0, 500000000, 0);
  t->Record(Context(), full);
  t->Record(Context(), Rec("m2"));
  t->Record(Context(), Rec("m3"));
  ASSERT_TRUE(t->AwaitFlushesDone(1));

  auto rows = db_->Query(Context(), "SELECT * FROM llm_token_usage_log ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  const auto& r = (*rows)[0];
  EXPECT_EQ(r.Text("tenant_id"), "t1");
  EXPECT_EQ(r.Text("provider"), "newapi");
  EXPECT_EQ(r.Text("model"), "m-full");
  EXPECT_EQ(r.Text("route"), "chat");
  EXPECT_EQ(r.Int("prompt_tokens"), 10);
  EXPECT_EQ(r.Int("completion_tokens"), 5);
  EXPECT_EQ(r.Int("total_tokens"), 15);
  EXPECT_EQ(r.Int("cache_read_tokens"), 4);
  EXPECT_EQ(r.Int("reasoning_tokens"), 3);
  EXPECT_EQ(r.Text("request_id"), "req-1");
  EXPECT_EQ(r.Text("conversation_id"), "conv-1");
  EXPECT_EQ(r.Text("status"), "cancelled");
  EXPECT_EQ(r.Text("task_id"), "task-1");
  EXPECT_EQ(r.Text("session_id"), "sess-1");
  EXPECT_EQ(r.Text("agent_level"), "L2");
  EXPECT_EQ(r.Text("fingerprint"), "fp-1");
  EXPECT_EQ(r.Text("source"), "session:9");
  // Stored in the machine's local time, whatever zone the test runs in; the
  // text names the same instant.
  EXPECT_EQ(r.Text("created_at"), FormatDBTime(full.timestamp.Local()));
  auto back = ParseDBTime(r.Text("created_at"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Unix(), full.timestamp.Unix());
  // Rec filled content, so this shows that the text was left out of the table altogether.
  EXPECT_FALSE(r.Has("content"));

  // The zero time and the empty status become the time of Record and "ok".
  const auto& second = (*rows)[1];
  EXPECT_EQ(second.Text("status"), "ok");
  // The clock is not advanced in this test, so its present time is still the time of Record.
  EXPECT_EQ(second.Text("created_at"), FormatDBTime(clock_->Now().Local()));
  t->Close();
}

TEST_F(TokenTrackerTest, AFailingDatabaseGetsThreeAttemptsThenTheBatchIsDropped) {
  auto t = Make(1h, 2);
  // Renaming the table makes each insert fail while the database stays open, and lets the test
  // undo the failure later.
  ASSERT_TRUE(db_->Exec(Context(), "ALTER TABLE llm_token_usage_log RENAME TO usage_away"));
  t->Record(Context(), Rec("lost-1"));
  t->Record(Context(), Rec("lost-2"));
  // Once this pause has begun, the first attempt has failed and the batch has left the buffer.
  // kept-1 therefore waits in the buffer and is not dropped with the two lost records.
  ASSERT_TRUE(clock_->AwaitSleep(500ms));
  t->Record(Context(), Rec("kept-1"));  // recorded while the batch is retried
  clock_->Advance(500ms);
  ASSERT_TRUE(clock_->AwaitSleep(1000ms));
  clock_->Advance(1000ms);
  // A dropped batch also counts as a finished flush, otherwise this wait would not end.
  ASSERT_TRUE(t->AwaitFlushesDone(1));
  // Tick waits are near an hour; the pauses between attempts are the rest.
  EXPECT_EQ(clock_->SleepsUnder(1min), (std::vector<Duration>{500ms, 1000ms}));
  // All three attempts log the retry line, the last one included, and the line about the dropped
  // batch comes in addition.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_EQ(capture_->Find({"TP-TOKEN-TRACKER: flush 失败（重试中）", fmt::format("\"attempt\":{}", attempt)}).size(),
              1u);
  }
  EXPECT_EQ(capture_->Find({"flush 超过最大重试次数", "\"dropped\":2", "\"max_retries\":3"}).size(), 1u);

  // Later records land once the database works again.
  ASSERT_TRUE(db_->Exec(Context(), "ALTER TABLE usage_away RENAME TO llm_token_usage_log"));
  // kept-1 is still buffered, so this second record reaches the threshold of 2 and both are
  // written in order.
  t->Record(Context(), Rec("kept-2"));
  ASSERT_TRUE(t->AwaitFlushesDone(2));
  auto models = db_->Query(Context(), "SELECT model FROM llm_token_usage_log ORDER BY id");
  ASSERT_TRUE(models);
  ASSERT_EQ(models->size(), 2u);
  EXPECT_EQ((*models)[0].Text("model"), "kept-1");
  EXPECT_EQ((*models)[1].Text("model"), "kept-2");
  t->Close();
}

TEST_F(TokenTrackerTest, AnOldTableGainsTheLateColumnsAndKeepsItsRows) {
  // The table is made before the tracker and lacks task_id, session_id, agent_level and source, so
  // Make has to add them to a table that already holds a row.
  ASSERT_TRUE(
      db_->Exec(Context(),
                "CREATE TABLE llm_token_usage_log (id INTEGER PRIMARY KEY AUTOINCREMENT, tenant_id TEXT NOT NULL "
                "DEFAULT '', provider TEXT NOT NULL DEFAULT '', model TEXT NOT NULL DEFAULT '', route TEXT NOT "
                "NULL DEFAULT '', prompt_tokens INTEGER NOT NULL DEFAULT 0, completion_tokens INTEGER NOT NULL "
                "DEFAULT 0, total_tokens INTEGER NOT NULL DEFAULT 0, cache_read_tokens INTEGER NOT NULL DEFAULT "
                "0, reasoning_tokens INTEGER NOT NULL DEFAULT 0, request_id TEXT NOT NULL DEFAULT '', "
                "conversation_id TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT 'ok', fingerprint TEXT "
                "NOT NULL DEFAULT '', created_at TEXT NOT NULL DEFAULT (datetime('now')))"));
  ASSERT_TRUE(db_->Exec(Context(), "INSERT INTO llm_token_usage_log (model) VALUES ('old')"));
  auto t = Make(1h, 1);
  for (const char* col : {"task_id", "session_id", "agent_level", "source"}) {
    EXPECT_TRUE(*tokenLogColumnExists(*db_, col)) << col;
  }
  auto old = db_->First(Context(), "SELECT model, task_id, source FROM llm_token_usage_log");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->Text("model"), "old");
  EXPECT_EQ(old->Text("source"), "");
  // The statement above creates no index, so all five come from Make.
  auto idx = db_->QueryInt(Context(),
                           "SELECT count(*) FROM sqlite_master WHERE type='index' AND tbl_name='llm_token_usage_log' "
                           "AND name LIKE 'idx_token_usage_%'");
  EXPECT_EQ(idx.value_or(0), 5);
  t->Close();
  // A table that has them is left as it is.
  auto again = Make(1h, 1);
  ASSERT_NE(again, nullptr);
  again->Close();
}

TEST_F(TokenTrackerTest, CloseWritesWhatIsBufferedAndLaterFullBuffersStillLand) {
  auto t = Make(1h, 10);
  for (int i = 0; i < 7; ++i) t->Record(Context(), Rec("m"));
  // Seven records are below the threshold of 10. Close has written them by the time it returns, so
  // no wait is needed before counting.
  t->Close();
  EXPECT_EQ(Rows(), 7);
  for (int i = 0; i < 9; ++i) t->Record(Context(), Rec("late"));
  EXPECT_EQ(Rows(), 7);
  // The tenth late record fills the buffer after Close. The rows are counted at once, so the write
  // must happen inside Record: 7 + 10 = 17.
  t->Record(Context(), Rec("late"));
  EXPECT_EQ(Rows(), 17);
  // A second Close must be harmless.
  t->Close();
}

TEST_F(TokenTrackerTest, HookGetsOnlyFingerprintedRecordsOfWrittenBatches) {
  auto t = Make(1h, 4);
  std::mutex mu;
  std::vector<std::vector<std::string>> calls;
  // The hook uses mu and calls by reference, so both must outlive any flush that can run it. The
  // lock is there because the flush may run on another thread than the test.
  t->SetPostFlushHook([&](const Context& ctx, const std::vector<TokenRecord>& records) {
    // Record was given a context with no deadline, so this one is set by the tracker for the hook.
    EXPECT_TRUE(ctx.Deadline().has_value());
    std::vector<std::string> models;
    for (const auto& r : records) models.push_back(r.model);
    std::lock_guard lk(mu);
    calls.push_back(models);
  });
  t->Record(Context(), Rec("a"));
  t->Record(Context(), Rec("b", "fp-b"));
  t->Record(Context(), Rec("c"));
  t->Record(Context(), Rec("d", "fp-d"));
  // The hook has already run when the flush is counted, so calls can be checked without a further
  // wait.
  ASSERT_TRUE(t->AwaitFlushesDone(1));
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"b", "d"}));
  }

  ASSERT_TRUE(db_->Exec(Context(), "ALTER TABLE llm_token_usage_log RENAME TO usage_away"));
  // All four carry a fingerprint, so only the failed write can keep the hook from being called.
  for (const char* m : {"e", "f", "g", "h"}) t->Record(Context(), Rec(m, "fp"));
  ASSERT_TRUE(clock_->AwaitSleep(500ms));
  clock_->Advance(500ms);
  ASSERT_TRUE(clock_->AwaitSleep(1000ms));
  clock_->Advance(1000ms);
  ASSERT_TRUE(t->AwaitFlushesDone(2));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(calls.size(), 1u);
  }
  t->Close();
}

TEST_F(TokenTrackerTest, MissingAttributionIsWrittenCountedAndLoggedSparingly) {
  // The total is shared by all trackers in the process, so rows counted by earlier tests would
  // shift the numbers below.
  detail::ResetAttrMissingTotalForTesting();
  auto missing = [](const std::string& model) {
    TokenRecord r = Rec(model);
    r.conversation_id.clear();
    return r;
  };
  const char* kLine = "llm_token_usage_log 归因字段缺失";
  auto one = Make(1h, 1);
  one->Record(Context(), missing("first"));
  ASSERT_TRUE(one->AwaitFlushesDone(1));
  EXPECT_EQ(capture_->Find({kLine, "\"cumulative_missing_rows\":1", "\"missing_conversation_id\":1"}).size(), 1u);
  one->Close();

  // One batch takes the total from 1 to 99 and adds no log line, so the capture still holds just
  // the first.
  auto many = Make(1h, 98);
  for (int i = 0; i < 98; ++i) many->Record(Context(), missing("bulk"));
  ASSERT_TRUE(many->AwaitFlushesDone(1));
  EXPECT_EQ(capture_->Find({kLine}).size(), 1u);
  EXPECT_EQ(attrMissingTotal(), 99);
  many->Close();

  // A new tracker goes on from the shared total: its single row is the 100th, and that one is
  // logged again.
  auto last = Make(1h, 1);
  last->Record(Context(), missing("hundredth"));
  ASSERT_TRUE(last->AwaitFlushesDone(1));
  EXPECT_EQ(capture_->Find({kLine, "\"cumulative_missing_rows\":100"}).size(), 1u);
  last->Close();
  // 1 + 98 + 1: the warning does not keep a row from being stored.
  EXPECT_EQ(Rows(), 100);
}

TEST_F(TokenTrackerTest, WithoutAUsableDatabaseTheTrackerIsANoop) {
  EXPECT_NE(std::dynamic_pointer_cast<NoopTokenTracker>(NewDBTracker(nullptr, logging::Logger())), nullptr);
  // A closed database makes the migration fail, the second way to end up with the no-op tracker
  // after the null pointer above.
  ASSERT_TRUE(db_->Close());
  auto t = NewDBTrackerWithConfig(db_, logging::NewCaptureLogger(capture_), DBTrackerConfig{1s, 1, clock_});
  EXPECT_NE(std::dynamic_pointer_cast<NoopTokenTracker>(t), nullptr);
  EXPECT_TRUE(capture_->Contains("TP-TOKEN-TRACKER: AutoMigrate llm_token_usage_log 失败（TokenTracker 降级为 Noop）"));
  // With a threshold of 1 a real tracker would try to write here. The no-op one must simply accept
  // the record.
  t->Record(Context(), Rec("m"));
}

}  // namespace
}  // namespace tovarin::llm
