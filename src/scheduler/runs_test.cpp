/*
 * Checks what a fired task leaves behind: records, notices, stored status, free slots and log
 * lines, also across restarts. Time moves only when a test advances the fixture's clock, which
 * stands at 07:00 when a test begins. A scripted callback answers at once, holds until released or
 * waits for its context to end. Runs go on in the background, so tests wait for them before
 * reading results. Start brings up a new engine over the same storage, and the counts of runs and
 * notices carry on from before.
 */
#include <gtest/gtest.h>

#include "common/uuid.hpp"
#include "scheduler/engine.hpp"
#include "scheduler/testing_fixture.hpp"

namespace tovarin::scheduler::testing {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;

class RunsTest : public EngineFixture {};

// The tenant is what lies between "lite-" and the closing UUID, so it may contain dashes itself.
// An empty tenant or an id without the prefix gives "default".
TEST(RunHelpers, TenantsAndCuts) {
  const std::string uuid = NewUUID();
  const struct {
    std::string id, tenant;
  } ids[] = {
      {"lite-default-" + uuid, "default"}, {"lite-acme-" + uuid, "acme"}, {"lite-a-b-" + uuid, "a-b"},
      {"lite--" + uuid, "default"},        {"manual-7", "default"},       {"lite-team-42", "team"},
      {"lite--x", "default"},
  };
  for (const auto& c : ids) EXPECT_EQ(extractTenantFromScheduleID(c.id), c.tenant) << c.id;
  EXPECT_TRUE(ownsScheduleID("a-b", "lite-a-b-" + uuid));
  // Ownership compares the whole tenant, not a prefix: "a" does not own a task of "a-b".
  EXPECT_FALSE(ownsScheduleID("a", "lite-a-b-" + uuid));
  // The tenant matches, yet the id is refused because its tail is no UUID.
  EXPECT_FALSE(ownsScheduleID("default", "lite-default-x"));

  // The title limit is 30: 31 characters are cut to 30 plus an ellipsis, and exactly 30 stay as
  // they are.
  const std::string title31 = std::string(30, 'a') + "b";
  EXPECT_EQ(truncateTitleForNotif(title31), std::string(30, 'a') + "…");
  EXPECT_EQ(truncateTitleForNotif(std::string(30, 'a')), std::string(30, 'a'));
  EXPECT_EQ(truncateTitleForNotif(""), "未命名任务");
  // Each of these characters takes three bytes in UTF-8. The cut after 200 of them falls at byte
  // 600, which proves that characters are counted and none is split.
  std::string chinese;
  for (int i = 0; i < 201; ++i) chinese += "字";
  EXPECT_EQ(truncateBodyForNotif(chinese, 200), chinese.substr(0, 600) + "…");
}

TEST_F(RunsTest, RecordsAndNoticesOfSuccessAndFailure) {
  // Longer than the 200 characters of a notice body, so the cut body can be told from the full
  // result in the record and the payload.
  const std::string result(250, 'r');
  cb_.Answer(result);
  const std::string id = MustCreate("default", "每日新闻摘要", "cron", "0 8 * * *");
  Advance(hours(1));
  ASSERT_TRUE(AwaitRunsOver(1));
  auto runs = Runs(id);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].status, "success");
  EXPECT_EQ(runs[0].result, result);  // in full
  EXPECT_TRUE(runs[0].id.starts_with("exec-"));
  ASSERT_EQ(notices_->Count(), 1u);
  auto n = notices_->All()[0];
  EXPECT_EQ(n.tenant_id, "default");
  EXPECT_EQ(n.actor_user_id, "default");
  EXPECT_EQ(n.type, "scheduler.completed");
  EXPECT_EQ(n.severity, "success");
  const std::string title = Listed("default", id)->title;
  EXPECT_EQ(n.title, "定时任务「" + truncateTitleForNotif(title) + "」已完成");
  EXPECT_EQ(n.body, std::string(200, 'r') + "…");
  EXPECT_EQ(n.source_type, "scheduler");
  EXPECT_EQ(n.source_id, id);
  std::vector<std::string> keys;
  for (auto it = n.payload.begin(); it != n.payload.end(); ++it) keys.push_back(it.key());
  // Compares the order as well as the names of the keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"task_id", "title", "description", "result", "duration_ms"}));
  EXPECT_EQ(n.payload["result"], result);

  // Over the run limit: "failed" with the context's error, and a notice.
  Start({.run_limit = milliseconds(50)});
  // The callback now returns only when its context ends, so the 50 ms limit is what finishes the
  // run.
  cb_.WaitForContext();
  const std::string other = MustCreate("acme", "", "cron", "0 9 * * *");
  ASSERT_TRUE(engine_->ExecuteNow(Context(), "acme", other));
  // The count is cumulative: the first engine's run is the first of these two.
  ASSERT_TRUE(AwaitRunsOver(2));
  runs = Runs(other);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].status, "failed");
  EXPECT_EQ(runs[0].error, "context deadline exceeded");
  ASSERT_EQ(notices_->Count(), 2u);
  n = notices_->All()[1];
  EXPECT_EQ(n.tenant_id, "acme");
  EXPECT_EQ(n.type, "scheduler.failed");
  EXPECT_EQ(n.severity, "error");
  keys.clear();
  for (auto it = n.payload.begin(); it != n.payload.end(); ++it) keys.push_back(it.key());
  // A failure carries "error" in place of "description" and "result".
  EXPECT_EQ(keys, (std::vector<std::string>{"task_id", "title", "error", "duration_ms"}));
  EXPECT_TRUE(log_->Contains("scheduler: execute callback failed"));
}

TEST_F(RunsTest, WithoutACallbackEachFireIsSkipped) {
  Start({.callback = false});
  const std::string id = MustCreate("default", "无回调", "cron", "0 8 * * *");
  Advance(hours(1));
  // The callback is never called here, so the test waits for the record instead of a finished run.
  ASSERT_TRUE(Eventually([&] { return Runs(id).size() == 1; }));
  EXPECT_EQ(Runs(id)[0].status, "skipped");
  // All five slots are free again, so a skipped fire gives its slot back.
  ASSERT_TRUE(Eventually([&] { return engine_->FreeSlotsForTesting() == 5; }));
  EXPECT_EQ(notices_->Count(), 0u);
  EXPECT_EQ(Listed("default", id)->status, "active");
}

TEST_F(RunsTest, ASixthConcurrentCronFireIsDroppedWithoutRecord) {
  cb_.Hold();
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(MustCreate("default", "任务" + std::to_string(i), "cron", "0 8 * * *"));
  Advance(hours(1));
  ASSERT_TRUE(cb_.AwaitStarted(5));
  // The warning must appear before the release; otherwise a freed slot could let the sixth task
  // run.
  ASSERT_TRUE(Eventually([&] { return log_->Contains("scheduler: concurrency limit reached, skipping"); }));
  cb_.Release();
  ASSERT_TRUE(AwaitRunsOver(5));
  size_t records = 0;
  // Which of the six is dropped is not fixed, so the records are added up over all of them.
  for (const auto& id : ids) records += Runs(id).size();
  EXPECT_EQ(records, 5u);
  EXPECT_EQ(cb_.Started(), 5);
}

TEST_F(RunsTest, TheSixthFailureInARowPutsACronTaskIntoError) {
  const std::string id = MustCreate("default", "易错任务", "cron", "0 8 * * *");
  int runs = 0;
  // Waits for each run to end before the next begins, so that the failures are counted strictly
  // one after another.
  auto run = [&](Result<std::string> answer) {
    cb_.Answer(std::move(answer));
    ASSERT_TRUE(engine_->ExecuteNow(Context(), "default", id));
    ASSERT_TRUE(AwaitRunsOver(++runs));
  };
  for (int i = 0; i < 5; ++i) run(Fail("boom"));
  run(std::string("ok"));  // resets the count
  // The count goes 1 to 5, back to 0 with the success, then 1 to 5 again. It never passes 5, so
  // the task is still active after eleven runs, and the next failure makes it 6.
  for (int i = 0; i < 5; ++i) run(Fail("boom"));
  EXPECT_EQ(Listed("default", id)->status, "active");
  EXPECT_EQ(RowStatus(id), "active");
  run(Fail("boom"));
  EXPECT_EQ(Listed("default", id)->status, "error");
  EXPECT_EQ(RowStatus(id), "error");
  EXPECT_EQ(Runs(id).size(), 12u);
  EXPECT_EQ(notices_->Count(), 12u);
  // The job is gone: its hour passes without a run.
  Advance(hours(2));
  Settle();
  EXPECT_EQ(cb_.Started(), 12);
  // A task in error refuses to be run by hand as well.
  EXPECT_FALSE(engine_->ExecuteNow(Context(), "default", id));
}

// ---- restarts over the same database --------------------------------------------------------

TEST_F(RunsTest, AfterARestartCronAndIntervalTasksGoOnAtTheirNextMatch) {
  const std::string daily = MustCreate("default", "每日八点", "cron", "0 8 * * *");
  const std::string every = MustCreate("default", "每小时", "interval", "@every 1h");
  Settle();
  proc_.reset();  // the process stops at 07:00
  // Moves the clock directly while no engine exists, so nothing can fire at 08:00.
  clock_->Advance(minutes(90));  // and starts again at 08:30: 08:00 passed while it was down
  Start();
  ASSERT_TRUE(engine_->LoadAndCatchUp(Context(), 10));
  EXPECT_EQ(Listed("default", daily)->status, "active");
  Advance(minutes(59));  // 09:29: the interval counts from the restart
  Settle();
  EXPECT_EQ(cb_.Started(), 0);
  Advance(minutes(1));  // 09:30
  ASSERT_TRUE(AwaitRunsOver(1));
  EXPECT_EQ(cb_.Starts(), std::vector<std::string>{every});
  Advance(hours(22) + minutes(29));  // 07:59 next day
  Settle();
  // The hourly task has fired many times by now, so only the daily task's starts are counted.
  const auto starts = cb_.Starts();
  EXPECT_EQ(std::count(starts.begin(), starts.end(), daily), 0);
  Advance(minutes(1));
  ASSERT_TRUE(Eventually([&] {
    auto s = cb_.Starts();
    return std::count(s.begin(), s.end(), daily) == 1;
  }));
}

TEST_F(RunsTest, PausedAndFailedTasksComeBackInTheirStatus) {
  const std::string paused = MustCreate("default", "暂停的", "cron", "0 8 * * *");
  // Due at 10:00, so the four hours below pass both this time and the other task's 08:00.
  const std::string once = MustCreate("default", "暂停的一次性", "once", At(hours(3)));
  ASSERT_TRUE(engine_->Pause(Context(), "default", paused));
  ASSERT_TRUE(engine_->Pause(Context(), "default", once));
  Start();
  ASSERT_TRUE(engine_->LoadAndCatchUp(Context(), 10));
  EXPECT_EQ(Listed("default", paused)->status, "paused");
  EXPECT_EQ(Listed("default", once)->status, "paused");
  Advance(hours(4));  // 11:00: neither fires while paused
  Settle();
  EXPECT_EQ(cb_.Started(), 0);
  ASSERT_TRUE(engine_->Resume(Context(), "default", once));  // past its time: at once
  // Waits for the one-shot to finish before the cron task is resumed, which fixes the order
  // checked at the end.
  ASSERT_TRUE(AwaitRunsOver(1));
  ASSERT_TRUE(engine_->Resume(Context(), "default", paused));
  Advance(hours(21));  // 08:00 next day
  ASSERT_TRUE(AwaitRunsOver(2));
  EXPECT_EQ(cb_.Starts(), (std::vector<std::string>{once, paused}));
}

TEST_F(RunsTest, ExpiredOneShotsWaitForTheCallbackAndForFreeSlots) {
  std::vector<std::string> ids;
  // All twelve fall due at 08:00, while the process is down from 07:00 to 09:00.
  for (int i = 0; i < 12; ++i) ids.push_back(MustCreate("default", "补跑" + std::to_string(i), "once", At(hours(1))));
  Settle();
  proc_.reset();
  clock_->Advance(hours(2));
  // Loaded before the callback exists: held, never "skipped".
  Start({.callback = false});
  ASSERT_TRUE(engine_->LoadAndCatchUp(Context(), 10));
  // The limit of 10 leaves out two of the twelve, each with its own log line.
  EXPECT_EQ(log_->Find({"scheduler: catch-up limit reached, skip expired once"}).size(), 2u);
  cb_.Hold();
  engine_->SetExecuteCallback(cb_.Fn());
  ASSERT_TRUE(cb_.AwaitStarted(5));
  // Five runs hold all the slots and the other five wait for one, unlike cron fires, which would
  // be dropped.
  ASSERT_TRUE(Eventually([&] { return engine_->FreeSlotsForTesting() == 0; }));
  cb_.Release();
  ASSERT_TRUE(AwaitRunsOver(10));
  EXPECT_EQ(cb_.Started(), 10);
  int completed = 0;
  int active = 0;
  for (const auto& id : ids) {
    for (const auto& r : Runs(id)) EXPECT_EQ(r.status, "success");
    const std::string status = RowStatus(id);
    completed += status == "completed";
    active += status == "active";
  }
  EXPECT_EQ(completed, 10);
  EXPECT_EQ(active, 2);  // left for the next start
  Start();
  ASSERT_TRUE(engine_->LoadAndCatchUp(Context(), 10));
  // Ten runs from before plus the two left over make twelve.
  ASSERT_TRUE(AwaitRunsOver(12));
  for (const auto& id : ids) EXPECT_EQ(RowStatus(id), "completed") << id;
}

TEST_F(RunsTest, AnOrderlyStopLeavesItsRunToTheNextStart) {
  cb_.WaitForContext();
  // Already a minute past its time when created, so it runs at once.
  const std::string id = MustCreate("default", "停机中的一次性", "once", At(-minutes(1)));
  ASSERT_TRUE(cb_.AwaitStarted(1));
  proc_->Stop();  // the stop cancels the run and records nothing
  EXPECT_TRUE(Runs(id).empty());
  EXPECT_EQ(notices_->Count(), 0u);
  EXPECT_EQ(RowStatus(id), "active");

  Start();
  ASSERT_TRUE(engine_->LoadAndCatchUp(Context(), 10));
  // Read without waiting, because the interrupted run is settled before LoadAndCatchUp returns. It
  // also has to be settled before the catch-up looks for expired one-shots, or this still active
  // task would run a second time.
  auto runs = Runs(id);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].status, "failed");
  EXPECT_EQ(runs[0].error, kInterruptedRunError);
  EXPECT_EQ(RowStatus(id), "completed");  // retired, not run again
  ASSERT_EQ(notices_->Count(), 1u);
  EXPECT_EQ(notices_->All()[0].type, "scheduler.failed");
  Settle();
  // Still one start in total, so the catch-up did not call back again.
  EXPECT_EQ(cb_.Started(), 1);
  EXPECT_EQ(Listed("default", id)->status, "completed");
}

TEST_F(RunsTest, AClaimLeftByACrashBecomesOneFailedRecord) {
  const std::string cron_id = MustCreate("default", "崩溃时的周期任务", "cron", "0 8 * * *");
  for (const auto& id : {cron_id}) {
    // A claim stored with no run behind it is just what a crash in mid-run leaves.
    RunClaim claim{.id = "exec-" + NewUUID(), .schedule_id = id, .schedule_type = "cron", .title = "t",
                   .description = "d", .started_at = clock_->Now()};
    ASSERT_TRUE(proc_->claims->Claim(Context(), &claim));
  }
  Start();
  ASSERT_TRUE(engine_->LoadAndCatchUp(Context(), 10));
  auto runs = Runs(cron_id);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].error, kInterruptedRunError);
  // Unlike a one-shot, an interrupted cron task stays active and goes on at its next match.
  EXPECT_EQ(Listed("default", cron_id)->status, "active");
  EXPECT_TRUE(proc_->claims->List(Context())->empty());
  // A second start finds nothing left to settle.
  Start();
  ASSERT_TRUE(engine_->LoadAndCatchUp(Context(), 10));
  EXPECT_EQ(Runs(cron_id).size(), 1u);
  EXPECT_EQ(notices_->Count(), 1u);
}

}  // namespace
}  // namespace tovarin::scheduler::testing
