/*
 * Runs the task dispatcher against a real database store and a fake clock to check how silent
 * tasks are noticed, converged, reaped and recovered. Time that decides staleness moves when a
 * test advances the clock. A test then either steps the background scanner (wait for it to sleep,
 * advance, wait for the pass) or runs a pass itself through PassAfter. The dispatcher reaches the
 * store through a wrapper whose listing can fail, while the tests read rows straight from the
 * store. Briefs land in a recording sink. The pace setting is global to the process, so it is
 * reset around tests.
 */
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <atomic>
#include <thread>

#include "agent/dispatcher.hpp"
#include "common/task_group.hpp"
#include "storage/agent_task_repository.hpp"
#include "storage/task_instruction_repository.hpp"
#include "storage/test_support.hpp"

namespace tovarin::agent {
namespace {

namespace sa = storage::agent;
using namespace std::chrono_literals;

struct Brief {
  std::string conv, text, status;
};

class RecordingSink : public ConversationBriefSink {
 public:
  // The failure check comes before the push, so a refused brief leaves no trace and takes no id.
  // The ids count successes: the first stored brief returns m1, the second m2.
  Result<std::string> AppendAssistantBrief(const Context&, const std::string& conv, const std::string& text) override {
    std::lock_guard lk(mu);
    if (fail) return Fail("sink down");
    msgs.push_back({conv, text, ""});
    return "m" + std::to_string(msgs.size());
  }
  // Returns a copy made under the lock, so a test can walk the briefs while a job or the scanner
  // thread adds more.
  std::vector<Brief> All() {
    std::lock_guard lk(mu);
    return msgs;
  }
  // Takes its snapshot through All() and must not lock mu itself: the mutex is not recursive, so a
  // second lock on the same thread would hang.
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (auto& m : All()) out.push_back(m.text);
    return out;
  }
  std::mutex mu;
  std::vector<Brief> msgs;
  bool fail = false;
};

// The real store, whose listing can be made to fail.
class FlakyRepo final : public sa::TaskRepository, public sa::statusConditionalUpdater {
 public:
  explicit FlakyRepo(std::shared_ptr<storage::AgentTaskRepository> r) : r_(std::move(r)) {}
  Status AppendProgress(const Context& c, const std::string& id, const std::string& s) override {
    return r_->AppendProgress(c, id, s);
  }
  Status Create(const Context& c, sa::AgentTask* t) override { return r_->Create(c, t); }
  Result<std::optional<sa::AgentTask>> Get(const Context& c, const std::string& id) override { return r_->Get(c, id); }
  Result<sa::TaskList> List(const Context& c, const sa::TaskListFilter& f) override {
    // The error is returned before the real store is touched. The other calls still pass through,
    // so a test can fail the listing alone.
    if (fail_list) return Fail("database is locked");
    return r_->List(c, f);
  }
  Result<int64_t> MarkInterruptedOnStartup(const Context& c) override { return r_->MarkInterruptedOnStartup(c); }
  Status UpdateStatus(const Context& c, const std::string& id, const std::string& st,
                      const sa::TaskOutcome* o) override {
    ++updates;
    return r_->UpdateStatus(c, id, st, o);
  }
  Result<int64_t> UpdateStatusIfLive(const Context& c, const std::string& id, const std::vector<std::string>& from,
                                     const std::string& st, const sa::TaskOutcome* o) override {
    return r_->UpdateStatusIfLive(c, id, from, st, o);
  }
  std::atomic<bool> fail_list{false};
  // Counts calls to the unconditional UpdateStatus. Writes through UpdateStatusIfLive are not
  // included, so a test that expects no write should check the row as well.
  std::atomic<int> updates{0};

 private:
  std::shared_ptr<storage::AgentTaskRepository> r_;
};

// Polls in real time for work done on other threads, giving up after 5000 sleeps of 1 ms, so at
// least five seconds. The condition is evaluated once more for the return value. It must therefore
// stay true once reached and have no side effects.
bool AwaitTrue(const std::function<bool()>& f) {
  for (int i = 0; i < 5000 && !f(); ++i) std::this_thread::sleep_for(1ms);
  return f();
}

// Counts texts that contain the part, not occurrences: a text that holds it twice adds one. For a
// single text the result is 0 or 1, which means absent or present.
int Count(const std::vector<std::string>& texts, std::string_view part) {
  int n = 0;
  for (const auto& t : texts) n += t.find(part) != std::string::npos ? 1 : 0;
  return n;
}

class StallScannerTest : public storage::testing::DBFixture {
 protected:
  void SetUp() override {
    DBFixture::SetUp();
    // An earlier test in the same process may have left a shortened pace behind. The reset comes
    // before the dispatcher is built, so each test here starts on the production values.
    resetStuckTuneForTesting();
    store_ = storage::NewAgentTaskRepository(db_, logging::Logger());
    // The store and the dispatcher share one fake clock. Row times and the scanner's idea of now
    // must come from the same source, or the ages checked below would mean nothing.
    store_->SetClock(clock_);
    ASSERT_TRUE(store_->AutoMigrate(Context()));
    repo_ = std::make_shared<FlakyRepo>(store_);
    instr_ = storage::NewTaskInstructionRepository(db_, logging::Logger());
    ASSERT_TRUE(instr_->AutoMigrate(Context()));
    d_ = std::make_shared<AsyncWorkerDispatcher>(logging::Logger(),
                                                 AsyncWorkerDispatcher::Options{.clock = clock_, .group = &group_});
    d_->SetTaskRepository(repo_);
    d_->SetInstructionRepository(instr_);
    d_->SetBriefSink(sink_);
  }
  void TearDown() override {
    // The order matters: the test's hold on the dispatcher goes first, then the group gets up to
    // five seconds to end its jobs, and the database goes last because those jobs may still use
    // it.
    d_.reset();
    (void)group_.Stop(5s);
    resetStuckTuneForTesting();
    DBFixture::TearDown();
  }

  // Reads past the flaky wrapper, so it works while listing fails. ASSERT cannot be used in a
  // function that returns a value, so a missing row records a failure and yields a default task
  // instead of being dereferenced.
  sa::AgentTask Row(const std::string& id) {
    auto r = store_->Get(Context(), id);
    EXPECT_TRUE(r && *r) << id;
    return r && *r ? **r : sa::AgentTask{};
  }
  // A row nobody in this process runs.
  void Orphan(const std::string& id, const std::string& status, const std::string& conv = "conv-o") {
    sa::AgentTask t;
    t.task_id = id;
    t.conversation_id = conv;
    t.task_type = "worker";
    t.status = status;
    // The store stamps the row from the fake clock, so its age starts at this call. A failed
    // ASSERT leaves this helper but does not stop the calling test.
    ASSERT_TRUE(store_->Create(Context(), &t));
  }
  // Starts a probe that reports no progress of its own and stays running until something ends it.
  // A failed dispatch is recorded and gives an empty id.
  std::string StuckProbe(const std::string& conv = "conv-1") {
    auto id = d_->DispatchProbeStuckTask(conv);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : "";
  }
  // One pass after moving the clock.
  std::vector<ZombieTask> PassAfter(Duration d) {
    // The pass runs on the calling thread, so its effects can be checked on return without
    // starting the background scanner. The result holds the rows reaped as zombies.
    clock_->Advance(d);
    return d_->reapZombieTasks();
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  // The dispatcher keeps a plain pointer to this group. Members are destroyed in reverse order, so
  // the group has to stay declared above d_.
  TaskGroup group_{"stall-scanner-test"};
  std::shared_ptr<storage::AgentTaskRepository> store_;
  std::shared_ptr<FlakyRepo> repo_;
  std::shared_ptr<storage::TaskInstructionRepositoryDB> instr_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<AsyncWorkerDispatcher> d_;
};

// Blank input keeps both production values, and one bad half refuses the whole setting. A value
// equal to production is refused like a longer one: 5m for scan and 10m for stale both fail.
TEST(StuckTune, AcceptsOnlyTwoShorterDurations) {
  resetStuckTuneForTesting();
  struct Case {
    std::string raw;
    std::string err;  // "" when accepted
    Duration scan{0}, stale{0};
  };
  const std::vector<Case> cases{
      {"", "", kZombieScanInterval, kProgressStaleThreshold},
      {"   ", "", kZombieScanInterval, kProgressStaleThreshold},
      {"30s,2m", "", 30s, 2min},
      {" 1m30s , 500ms ", "", 90s, 500ms},
      {"30s", R"(TOVARIN_STUCK_TUNE 非法形态 "30s"：须为 "<scan>,<stale>"（如 30s,2m）；不得设置收敛次数)"},
      {"1s,2s,3", R"(TOVARIN_STUCK_TUNE 非法形态 "1s,2s,3"：须为 "<scan>,<stale>"（如 30s,2m）；不得设置收敛次数)"},
      {"abc,2m", R"(TOVARIN_STUCK_TUNE scan 档解析失败 "abc": time: invalid duration "abc")"},
      {"30s, 2", R"(TOVARIN_STUCK_TUNE stale 档解析失败 " 2": time: missing unit in duration "2")"},
      {"0s,1m", "TOVARIN_STUCK_TUNE 两档均须 > 0，得到 0s,1m0s"},
      {"-1s,1m", "TOVARIN_STUCK_TUNE 两档均须 > 0，得到 -1s,1m0s"},
      {"5m,1m", "TOVARIN_STUCK_TUNE scan=5m0s 不小于生产原值 5m0s（只允许缩短）"},
      {"10m,2m", "TOVARIN_STUCK_TUNE scan=10m0s 不小于生产原值 5m0s（只允许缩短）"},
      {"30s,10m", "TOVARIN_STUCK_TUNE stale=10m0s 不小于生产原值 10m0s（只允许缩短）"},
  };
  for (const auto& c : cases) {
    // Without a reset for each case, a refused value would be compared with the pace left by the
    // last accepted one, such as 90s and 500ms, and not with production.
    resetStuckTuneForTesting();
    auto st = SetStuckTuneFromEnv(c.raw);
    if (c.err.empty()) {
      ASSERT_TRUE(st) << c.raw << ": " << st.error().message();
      EXPECT_EQ(zombieScanInterval(), c.scan) << c.raw;
      EXPECT_EQ(progressStaleThreshold(), c.stale) << c.raw;
    } else {
      ASSERT_FALSE(st) << c.raw;
      EXPECT_EQ(st.error().message(), c.err);
      // A refused value leaves the production pace.
      EXPECT_EQ(zombieScanInterval(), kZombieScanInterval) << c.raw;
      EXPECT_FALSE(stuckTuneActive()) << c.raw;
    }
  }
  // This test does not use the fixture, so no teardown restores the pace for the tests that
  // follow.
  resetStuckTuneForTesting();
}

TEST(ProgressTime, OnlyTheLastEntrysReadableTimeCounts) {
  EXPECT_FALSE(parseLastProgressTime(""));
  EXPECT_FALSE(parseLastProgressTime("[]"));
  EXPECT_FALSE(parseLastProgressTime("not json"));
  // The first entry has a valid time, yet the result is empty: an unreadable last entry is not
  // replaced by an earlier one.
  EXPECT_FALSE(parseLastProgressTime(R"([{"ts":"2024-01-01T00:00:00Z"},{"ts":"yesterday"}])"));
  auto t = parseLastProgressTime(R"([{"ts":"2024-01-01T00:00:00Z"},{"ts":"2024-01-02T03:04:05.5+08:00"}])");
  ASSERT_TRUE(t);
  // The offset has to be applied: 03:04:05.5 at +08:00 is 19:04:05.5 UTC on the day before.
  // Comparing milliseconds also shows that the half second is kept.
  EXPECT_EQ(t->UnixMilli(), Time::Date(2024, 1, 2, 3, 4, 5, 500'000'000, 8 * 3600).UnixMilli());
}

TEST_F(StallScannerTest, StuckProbeGetsThreeNoticesThenConvergesOnTheProductionPace) {
  ASSERT_TRUE(d_->startZombieScanner());
  const std::string id = StuckProbe();
  EXPECT_TRUE(RE2::FullMatch(id, R"(probe-stuck-\d+-[0-9a-f]{4})")) << id;
  EXPECT_EQ(Row(id).status, "running");
  // Leaves an instruction waiting on the task, so that convergence has something to expire. The
  // fifth brief and the expired status checked below come from it.
  ASSERT_TRUE(instr_->Append(Context(), id, "换个方向"));

  // The id is joined in first and the braces are filled for each pass. The format is built at run
  // time, so fmt needs it wrapped in fmt::runtime.
  const std::string notice = "后台任务 " + id + " 仍在执行，但已 {} 无进度更新，可继续等待或停止任务。";
  std::vector<std::string> want;
  for (int pass = 1; pass <= 5; ++pass) {
    // The scanner must already be asleep before time moves. If the clock advanced first, its sleep
    // would begin at the later time and the awaited pass would not come.
    ASSERT_TRUE(clock_->AwaitSleepers(1));
    clock_->Advance(5min);
    ASSERT_TRUE(d_->AwaitZombieScanPasses(pass, 10s)) << pass;
    // 5 min: not yet stale; 10, 15, 20 min: a notice each; 25: convergence.
    if (pass >= 2 && pass <= 4) want.push_back(fmt::format(fmt::runtime(notice), FormatDuration(pass * 5min)));
    if (pass <= 4) {
      EXPECT_EQ(sink_->Texts(), want) << "pass " << pass;
      EXPECT_EQ(Row(id).status, "running");
    }
  }
  const std::string text =
      "任务卡死收敛：进程内仍在执行但已 10m0s 无任何进度更新（失联回灌已达 3 次上限），由后台扫描器收尾";
  auto row = Row(id);
  EXPECT_EQ(row.status, "failed");
  // The text names the 10m0s threshold, not the 25 minutes of silence that had built up by the
  // fifth pass.
  EXPECT_EQ(row.error, text);
  auto texts = sink_->Texts();
  // Three notices, then the failure brief, then the notice that the waiting instruction expired,
  // in that order.
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts[3], "后台任务 " + id + " 失败了，原因：" + text);
  EXPECT_NE(texts[4].find("原因：任务卡死被系统收敛"), std::string::npos) << texts[4];
  auto instructions = instr_->ListByTask(Context(), id);
  ASSERT_TRUE(instructions);
  EXPECT_EQ(instructions->at(0).status, "expired");
  // The job saw its context end; the next pass finds nothing more to say.
  ASSERT_TRUE(AwaitTrue([&] { return d_->PendingCount() == 0; }));
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  clock_->Advance(5min);
  ASSERT_TRUE(d_->AwaitZombieScanPasses(6, 10s));
  EXPECT_EQ(sink_->Texts().size(), 5u);
}

TEST_F(StallScannerTest, TunedPaceNoticesAfterTheShortThreshold) {
  // Set before the scanner starts, so that its first sleep already lasts 30s. Passes then come at
  // 30s, 60s, 90s and 120s, and the fourth meets the 2m threshold exactly, which counts as stale.
  ASSERT_TRUE(SetStuckTuneFromEnv("30s,2m"));
  ASSERT_TRUE(d_->startZombieScanner());
  const std::string id = StuckProbe();
  for (int pass = 1; pass <= 4; ++pass) {
    ASSERT_TRUE(clock_->AwaitSleepers(1));
    clock_->Advance(30s);
    ASSERT_TRUE(d_->AwaitZombieScanPasses(pass, 10s));
    EXPECT_EQ(sink_->All().size(), pass < 4 ? 0u : 1u) << "pass " << pass;
  }
  EXPECT_EQ(sink_->Texts().at(0), "后台任务 " + id + " 仍在执行，但已 2m0s 无进度更新，可继续等待或停止任务。");
}

TEST_F(StallScannerTest, ProgressStopsTheNoticesAndAFailedNoticeIsNotCounted) {
  const std::string id = StuckProbe();
  PassAfter(10min);
  ASSERT_EQ(sink_->All().size(), 1u);
  clock_->Advance(2min);
  // Progress arrives at minute 12, so silence is measured from there: the passes at minutes 15 and
  // 20 see 3 and 8 minutes, both under the threshold of 10.
  ASSERT_TRUE(store_->AppendProgress(Context(), id, "still working"));
  PassAfter(3min);  // 3 min since progress
  PassAfter(5min);  // 8 min
  EXPECT_EQ(sink_->All().size(), 1u);
  sink_->fail = true;
  PassAfter(5min);  // 13 min: the notice fails and is not counted
  sink_->fail = false;
  PassAfter(5min);
  PassAfter(5min);
  // Notices went out at minutes 10, 30 and 35; the attempt at 25 failed. The progress at minute 12
  // did not wipe the first one from the tally, so the limit of three is reached here and minute 40
  // converges.
  EXPECT_EQ(sink_->All().size(), 3u);
  EXPECT_EQ(Row(id).status, "running");
  PassAfter(5min);  // the fourth stale pass converges
  EXPECT_EQ(Row(id).status, "failed");
}

TEST_F(StallScannerTest, EmptyOrUnreadableProgressIsJudgedByTheRowsUpdateTime) {
  for (const char* progress : {"[]", "{broken"}) {
    clock_->Advance(1ms);  // probe ids differ by their time
    const std::string id = StuckProbe(std::string("conv-") + progress);
    // Plain SQL changes the progress column alone and leaves the row's update time where dispatch
    // put it. That time is what the pass has to fall back on.
    ASSERT_TRUE(db_->Exec(Context(), "UPDATE agent_tasks SET progress_json = ? WHERE task_id = ?", {progress, id}));
  }
  // Both rows were last updated at dispatch.
  PassAfter(9min);
  EXPECT_TRUE(sink_->All().empty());
  PassAfter(1min);
  // The second probe is now exactly 10 minutes old and the first 1 ms older, so both meet the
  // threshold and each gets its notice.
  EXPECT_EQ(sink_->All().size(), 2u);
}

TEST_F(StallScannerTest, ReapsLiveRowsNobodyRunsOnceThirtyMinutesOld) {
  Orphan("old", "running");
  // Has no conversation to brief. It is reaped like the others, but the count of failure briefs
  // below is two for three reaped rows.
  Orphan("old-pending", "pending", "");
  ASSERT_TRUE(instr_->Append(Context(), "old", "继续"));
  // A job of this process that settled although its final write was lost.
  auto q = d_->Dispatch(Context(), "done-live", "conv-d", "call", "spawn_worker", false, "worker", "pro",
                        [](const Context&) { return workerAnswer{R"({"status":"success","summary":"ok"})", Error()}; });
  // Waits for the job's answer before the row is changed by hand, so that the job is finished when
  // its status is forced back to running.
  ASSERT_TRUE(q->Receive());
  ASSERT_TRUE(db_->Exec(Context(), "UPDATE agent_tasks SET status = 'running' WHERE task_id = 'done-live'"));
  // The finished job may already have left a brief. This count lets the checks below look at what
  // the passes added.
  const size_t briefs_before = sink_->All().size();
  clock_->Advance(10min);
  Orphan("young", "running");

  // At minute 29 no row is old enough. One minute later the first three are exactly 30 minutes old
  // and are reaped, while the row created at minute 10 is only 20 minutes old and stays.
  EXPECT_TRUE(PassAfter(19min).empty());
  auto reaped = PassAfter(1min);
  ASSERT_EQ(reaped.size(), 3u);
  std::set<std::string> ids;
  for (auto& z : reaped) ids.insert(z.TaskID);
  EXPECT_EQ(ids, (std::set<std::string>{"old", "old-pending", "done-live"}));
  for (auto& z : reaped) EXPECT_GE(z.Stale, 30min);

  EXPECT_EQ(Row("old").error,
            "僵尸任务回收：任务状态 running 超过 30m0s 无任何更新（执行链路已中断），由后台扫描器收尾");
  EXPECT_EQ(Row("old-pending").error,
            "僵尸任务回收：任务状态 pending 超过 30m0s 无任何更新（执行链路已中断），由后台扫描器收尾");
  EXPECT_EQ(Row("done-live").status, "failed");
  EXPECT_EQ(Row("young").status, "running");
  auto texts = sink_->Texts();
  texts.erase(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(briefs_before));
  // Failed briefs for the two rows with a conversation, one expiry notice.
  EXPECT_EQ(Count(texts, "失败了，原因：僵尸任务回收"), 2);
  EXPECT_EQ(Count(texts, "任务被系统回收（僵尸任务）"), 1);
  EXPECT_EQ(instr_->ListByTask(Context(), "old")->at(0).status, "expired");
}

TEST_F(StallScannerTest, AFailingListEndsThePass) {
  Orphan("old", "running");
  repo_->fail_list = true;
  EXPECT_TRUE(PassAfter(31min).empty());
  EXPECT_EQ(repo_->updates, 0);
  EXPECT_EQ(Row("old").status, "running");
  repo_->fail_list = false;
  // No more time is needed: the row is still 31 minutes old, so the next pass that can list it
  // reaps it. A failed listing delays the work but does not lose it.
  EXPECT_EQ(d_->reapZombieTasks().size(), 1u);
}

TEST_F(StallScannerTest, MarkedFailedProbeIsLeftAloneAndConvergenceKeepsTerminalRows) {
  const std::string id = StuckProbe();
  ASSERT_TRUE(d_->MarkProbeTaskFailed(Context(), id, "预写终态"));
  // Thirty minutes of passes go beyond both the stale threshold and the reaping age. The row
  // already reads failed, so the scanner leaves it alone although its job is still waiting.
  for (int i = 0; i < 6; ++i) PassAfter(5min);
  EXPECT_TRUE(sink_->All().empty());
  EXPECT_EQ(d_->PendingCount(), 1);  // the probe still waits
  // A convergence that meets the terminal row changes no row yet briefs.
  auto row = Row(id);
  d_->convergeStuckTask(Context(), row);
  EXPECT_EQ(Row(id).error, "预写终态");
  EXPECT_EQ(sink_->Texts(), std::vector<std::string>{"后台任务 " + id + " 失败了，原因：任务卡死收敛：进程内仍在执行但已 "
                                                                         "10m0s 无任何进度更新（失联回灌已达 3 "
                                                                         "次上限），由后台扫描器收尾"});
  // Checked without polling: convergence has to drop the probe from the pending tasks before it
  // returns, even when the row was already terminal.
  EXPECT_EQ(d_->PendingCount(), 0);

  auto not_probe = d_->MarkProbeTaskFailed(Context(), "task-1", "x");
  ASSERT_FALSE(not_probe);
  EXPECT_EQ(not_probe.error().message(), R"(MarkProbeTaskFailed 只允许操作 probe- 前缀探针任务，得到 "task-1")");
  AsyncWorkerDispatcher bare(logging::Logger(), {.clock = clock_, .group = &group_});
  // The id carries the probe prefix, so the call gets past that check and the error is about the
  // store this dispatcher was not given.
  EXPECT_EQ(bare.MarkProbeTaskFailed(Context(), id, "x").error().message(), "taskRepo 未接线，无法预写终态");
}

TEST_F(StallScannerTest, ConvergenceAfterTheTasksOwnEndWritesNothing) {
  // A user's stop, then a job that finished on its own: each already wrote
  // its record and its brief before the scanner's convergence arrives.
  const std::string stopped = StuckProbe();
  ASSERT_TRUE(d_->CancelTask(Context(), stopped));
  auto q = d_->Dispatch(Context(), "finished", "conv-1", "call", "spawn_worker", false, "worker", "pro",
                        [](const Context&) { return workerAnswer{R"({"status":"success","summary":"ok"})", Error()}; });
  ASSERT_TRUE(q->Receive());
  const auto before = sink_->Texts();
  for (const auto& [id, status] : {std::pair{stopped, "cancelled"}, std::pair{std::string("finished"), "succeeded"}}) {
    auto row = Row(id);
    // Imitates a task that ended between the listing and the convergence. Unlike the marked probe
    // in the test above, whose job was still waiting, these tasks have settled, so neither the row
    // nor the briefs may change.
    row.status = "running";  // as the pass listed it
    d_->convergeStuckTask(Context(), row);
    EXPECT_EQ(Row(id).status, status);
  }
  EXPECT_EQ(sink_->Texts(), before);
}

TEST_F(StallScannerTest, HeartbeatProbeBeatsThenSucceeds) {
  std::size_t briefs = sink_->All().size();
  for (const std::string conv : {"conv-h", ""}) {
    // Four beats take 80s, short of the 90s total, so a fifth follows and there is no sixth. The
    // loop below advances 20s for each of the five.
    auto id = d_->DispatchProbeHeartbeatTask(conv, 90s, 20s);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_TRUE(id->starts_with("probe-heartbeat-")) << *id;
    for (int i = 1; i <= 5; ++i) {
      // The beat is written before the job sleeps again.
      ASSERT_TRUE(clock_->AwaitSleepers(1));
      clock_->Advance(20s);
      // The opening bracket ends the number, so beat 1 could not be mistaken for a beat 10.
      const std::string beat = fmt::format("探针心跳 {}（", i);
      ASSERT_TRUE(AwaitTrue([&] { return Row(*id).progress_json.find(beat) != std::string::npos; })) << i;
    }
    ASSERT_TRUE(AwaitTrue([&] { return Row(*id).status == "succeeded"; }));
    const std::string progress = Row(*id).progress_json;
    EXPECT_EQ(Count({progress}, "探针心跳 5（间隔 20s）"), 1) << progress;
    EXPECT_EQ(Count({progress}, "探针心跳 6"), 0);
    EXPECT_EQ(Count({progress}, "probe heartbeat finished（5 次心跳，间隔 20s，总时长 1m30s）"), 1);
    // A settled probe leaves a brief with the success header and no body, in
    // the conversation it was filed under. The brief follows the row's last
    // write, so it is awaited too.
    ++briefs;
    ASSERT_TRUE(AwaitTrue([&] { return sink_->All().size() >= briefs; }));
    auto last = sink_->All().back();
    // A probe started without a conversation is filed under probe-conv, both in its brief and in
    // its row.
    EXPECT_EQ(last.conv, conv.empty() ? "probe-conv" : conv);
    EXPECT_EQ(last.text, "【后台任务 " + *id + " 产出】以下内容由该后台任务返回：\n");
    EXPECT_EQ(Row(*id).conversation_id, last.conv);
  }
  EXPECT_FALSE(d_->IsPendingForConv("probe-conv"));

  struct Bad {
    Duration total, interval;
    std::string err;
  };
  // The interval limit is strict: exactly 5m is refused, as is zero.
  for (const auto& b : std::vector<Bad>{
           {90s, 5min, "probe heartbeat interval=5m0s 非法：须 0 < interval < 5m（须快于生产失联阈值 10m 的安全余量）"},
           {90s, 0s, "probe heartbeat interval=0s 非法：须 0 < interval < 5m（须快于生产失联阈值 10m 的安全余量）"},
           {0s, 20s, "probe heartbeat total=0s 非法：须 > 0"},
       }) {
    auto r = d_->DispatchProbeHeartbeatTask("conv-h", b.total, b.interval);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), b.err);
  }
}

TEST_F(StallScannerTest, AProbeEndedByTheStopStaysLive) {
  auto id = d_->DispatchProbeHeartbeatTask("conv-h", 90s, 20s);
  ASSERT_TRUE(id);
  // Makes sure the probe is in the middle of its run when the group stops, and not still waiting
  // to start.
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  ASSERT_TRUE(group_.Stop(5s));
  // A stop of the process is not an outcome of the task. The row stays live and no brief is sent,
  // which leaves it in a state that RecoverInterruptedTasks picks up.
  EXPECT_EQ(Row(*id).status, "running");
  EXPECT_TRUE(sink_->All().empty());
}

TEST_F(StallScannerTest, RecoveryMarksEveryLiveRowAndBriefsTheNewest200) {
  for (int i = 0; i < 250; ++i) {
    Orphan(fmt::format("t{:03}", i), "running", fmt::format("conv-{:03}", i));
    // Gives each row its own second, so that newest is well defined: t249 is the latest and the
    // newest 200 are t050 to t249.
    clock_->Advance(1s);
  }
  Orphan("p", "pending", "conv-p");
  ASSERT_TRUE(instr_->Append(Context(), "t249", "先别做了"));
  auto n = d_->RecoverInterruptedTasks(Context());
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 251);
  auto all = store_->List(Context(), {.status = "interrupted", .limit = 200});
  ASSERT_TRUE(all);
  // The total covers every match, not just the page of 200. All 250 running rows and the pending
  // one were marked, including those that get no brief.
  EXPECT_EQ(all->total, 251);
  EXPECT_NE(Row("t000").error.find("原状态 running"), std::string::npos) << Row("t000").error;
  EXPECT_NE(Row("p").error.find("原状态 pending"), std::string::npos);

  auto texts = sink_->Texts();
  // The limit of 200 does not squeeze out the pending row, which gets its brief beside the 200
  // running ones.
  EXPECT_EQ(Count(texts, "未完成：服务在任务执行期间重启"), 201);  // 200 running + 1 pending
  EXPECT_EQ(Count(texts, "后台任务 t050 未完成"), 1);
  EXPECT_EQ(Count(texts, "后台任务 t049 未完成"), 0);  // beyond the newest 200
  EXPECT_EQ(Count(texts, "原因：服务重启，任务未完成"), 1);
  EXPECT_EQ(instr_->ListByTask(Context(), "t249")->at(0).status, "expired");

  // Nothing left to recover; without a store there is nothing to do.
  EXPECT_EQ(*d_->RecoverInterruptedTasks(Context()), 0);
  AsyncWorkerDispatcher bare(logging::Logger(), {.clock = clock_, .group = &group_});
  // A missing store gives zero here and not an error, unlike MarkProbeTaskFailed, which refuses to
  // run without one.
  EXPECT_EQ(*bare.RecoverInterruptedTasks(Context()), 0);
}

}  // namespace
}  // namespace tovarin::agent
