/*
 * Runs the repositories on the fixture's database and reads the results back through them, with
 * raw SQL where the stored form matters. The fixture migrates the task and run tables, and its
 * helpers add rows whose age in seconds decides their place in the newest-first lists. Both
 * repositories log into one capture, so a test can look for a message. A separate test without the
 * fixture covers repositories that have no handle.
 */
#include "storage/scheduler_repository.hpp"

#include <gtest/gtest.h>

#include "storage/test_support.hpp"

namespace tovarin::storage {
namespace {

using scheduler::SchedulerExecution;
using scheduler::SchedulerTask;

class Scheduler : public testing::DBFixture {
 protected:
  // The base set-up runs first because the repositories below take its db_. The claims table is
  // not migrated here; the test that needs it does so itself.
  void SetUp() override {
    DBFixture::SetUp();
    capture_ = std::make_shared<logging::LogCapture>();
    tasks_ = NewSchedulerTaskRepository(db_, logging::NewCaptureLogger(capture_));
    runs_ = NewSchedulerExecutionRepository(db_, logging::NewCaptureLogger(capture_));
    ASSERT_TRUE(tasks_->AutoMigrate(Context()));
    ASSERT_TRUE(runs_->AutoMigrate(Context()));
  }
  // Leaves schedule_type empty, and status too unless one is given, so the stored row shows the
  // column defaults. A larger seconds_ago makes an older task, which comes later in the lists.
  SchedulerTask Task(const std::string& id, const std::string& status = "", int seconds_ago = 0) {
    SchedulerTask t;
    t.id = id;
    t.title = "日报 " + id;
    t.description = "总结今天的邮件";
    t.cron_expr = "0 9 * * *";
    t.status = status;
    t.created_at = Time::Now().Add(std::chrono::seconds(-seconds_ago));
    // ASSERT macros return without a value and so need a void function; a helper that returns the
    // task has to use EXPECT.
    EXPECT_TRUE(tasks_->Create(Context(), &t));
    return t;
  }
  // The finish lies one second after the start, in line with the 1000 ms duration.
  void Run(const std::string& id, const std::string& schedule_id, int seconds_ago) {
    SchedulerExecution e;
    e.id = id;
    e.schedule_id = schedule_id;
    e.status = "success";
    e.started_at = Time::Now().Add(std::chrono::seconds(-seconds_ago));
    e.finished_at = e.started_at.Add(std::chrono::seconds(1));
    e.duration_ms = 1000;
    ASSERT_TRUE(runs_->Create(Context(), &e));
  }
  std::shared_ptr<logging::LogCapture> capture_;
  std::shared_ptr<SchedulerTaskRepository> tasks_;
  std::shared_ptr<SchedulerExecutionRepository> runs_;
};

TEST_F(Scheduler, RenameChecksBothIdsAndKeepsTheRunsOfTheOldOne) {
  Task("old", "", 20);
  Task("taken", "", 10);
  Run("r1", "old", 5);

  struct Case {
    std::string old_id, new_id, error;
  };
  // The first three cases stop at the argument check, "ghost" at the count of the old id, and
  // "taken" at the count of the new one.
  const Case cases[] = {
      {"old", "old", R"(scheduler: invalid rename args oldID="old" newID="old")"},
      {"", "x", R"(scheduler: invalid rename args oldID="" newID="x")"},
      {"old", "", R"(scheduler: invalid rename args oldID="old" newID="")"},
      {"ghost", "x", R"(scheduler: rename oldID "ghost" not found)"},
      {"old", "taken", R"(scheduler: rename newID "taken" already exists)"},
  };
  for (const auto& c : cases) {
    auto st = tasks_->RenameID(Context(), c.old_id, c.new_id);
    ASSERT_FALSE(st) << c.old_id << " -> " << c.new_id;
    EXPECT_EQ(st.error().message(), c.error);
  }
  auto before = tasks_->List(Context()).value();
  ASSERT_EQ(before.size(), 2u);
  // "old" is 20 seconds old and "taken" 10, so "old" comes second. The renamed task must stay at
  // that index, since a rename keeps created_at.
  EXPECT_EQ(before[1].id, "old");

  ASSERT_TRUE(tasks_->RenameID(Context(), "old", "new"));
  EXPECT_TRUE(capture_->Contains("scheduler: rename task id"));
  auto after = tasks_->List(Context()).value();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].id, "new");
  EXPECT_EQ(after[1].title, before[1].title);
  EXPECT_EQ(after[1].description, before[1].description);
  EXPECT_EQ(after[1].created_at, before[1].created_at);
  // Runs are history: they keep the id they ran under.
  EXPECT_EQ(runs_->ListBySchedule(Context(), "old", 10)->size(), 1u);
  EXPECT_TRUE(runs_->ListBySchedule(Context(), "new", 10)->empty());
}

TEST_F(Scheduler, CreateDefaultsNextRunAndStatus) {
  // Created without a status or schedule type, so both values checked below come from the column
  // defaults.
  Task("a");
  auto stored = tasks_->List(Context()).value();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].schedule_type, "cron");
  EXPECT_EQ(stored[0].status, "active");
  EXPECT_FALSE(stored[0].next_run_at);

  const Time next = Time::Date(2030, 1, 2, 9, 0, 0, 0, 8 * 3600);
  ASSERT_TRUE(tasks_->UpdateNextRun(Context(), "a", next));
  EXPECT_EQ(tasks_->List(Context())->at(0).next_run_at, next);
  ASSERT_TRUE(tasks_->UpdateNextRun(Context(), "a", Time::Zero()));
  // Asks the column itself, so that a real NULL is told apart from a zero time stored as text.
  auto raw = db_->QueryRow(Context(), "SELECT next_run_at IS NULL AS unset FROM scheduler_tasks WHERE id = 'a'");
  ASSERT_TRUE(raw && *raw);
  EXPECT_TRUE((*raw)->Bool("unset"));

  // With one paused and one completed task beside it, only "a" may show up as active, while the
  // full list holds all three.
  Task("p", "paused", 5);
  Task("c", "completed", 6);
  ASSERT_TRUE(tasks_->UpdateStatus(Context(), "a", "active"));
  auto active = tasks_->ListActive(Context()).value();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].id, "a");
  EXPECT_EQ(tasks_->List(Context())->size(), 3u);

  // Unknown ids change nothing and are no error.
  EXPECT_TRUE(tasks_->UpdateStatus(Context(), "ghost", "paused"));
  EXPECT_TRUE(tasks_->UpdateNextRun(Context(), "ghost", next));
  ASSERT_TRUE(tasks_->Delete(Context(), "p"));
  // The second delete finds no row and still succeeds, leaving two of the three tasks.
  EXPECT_TRUE(tasks_->Delete(Context(), "p"));
  EXPECT_EQ(tasks_->List(Context())->size(), 2u);
}

TEST_F(Scheduler, RunHistoryLimitsAndLookups) {
  // 210 runs are more than the largest limit, so a result of 200 shows the limit at work and not
  // the end of the data. Run i started i seconds ago, which makes "r0" the newest.
  for (int i = 0; i < 210; ++i) Run("r" + std::to_string(i), "s1", i);
  struct Case {
    int64_t limit;
    size_t want;
  };
  for (const Case c : {Case{0, 50}, Case{-1, 50}, Case{500, 50}, Case{200, 200}, Case{3, 3}}) {
    EXPECT_EQ(runs_->ListBySchedule(Context(), "s1", c.limit)->size(), c.want) << c.limit;
  }
  auto newest = runs_->ListBySchedule(Context(), "s1", 2).value();
  EXPECT_EQ(newest[0].id, "r0");
  EXPECT_EQ(newest[1].id, "r1");

  auto got = runs_->GetByID(Context(), "r7");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->schedule_id, "s1");
  EXPECT_EQ(got->duration_ms, 1000);
  auto missing = runs_->GetByID(Context(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsRecordNotFound(missing.error()));
  // The exact text shows that the error arrives without an added prefix.
  EXPECT_EQ(missing.error().message(), "record not found");
}

TEST(SchedulerNoDB, EveryOperationFailsWithoutAHandle) {
  // A null handle must be reported as an error by the methods themselves, before they use it.
  SchedulerTaskRepository tasks(nullptr, logging::Logger());
  SchedulerExecutionRepository runs(nullptr, logging::Logger());
  SchedulerTask t;
  t.id = "a";
  EXPECT_EQ(tasks.Create(Context(), &t).error().message(), "db not initialized");
  EXPECT_EQ(tasks.RenameID(Context(), "a", "b").error().message(), "db not initialized");
  EXPECT_EQ(runs.ListBySchedule(Context(), "a", 1).error().message(), "db not initialized");
  EXPECT_EQ(runs.AutoMigrate(Context()).error().message(), "db not initialized");
}

// A settle and a replace are all or nothing: a record that cannot be stored
// leaves the claim and the task's status as they were.
TEST_F(Scheduler, SettleAndReplaceChangeEverythingOrNothing) {
  auto claims = NewSchedulerRunClaimRepository(db_, logging::NewCaptureLogger(capture_));
  ASSERT_TRUE(claims->AutoMigrate(Context()));
  Task("once-1", "active");
  // A finished run already holds this id, so storing a second record under it must fail.
  Run("exec-taken", "once-1", 5);
  for (const char* id : {"exec-taken", "exec-new"}) {
    scheduler::RunClaim c{.id = id, .schedule_id = "once-1", .schedule_type = "once", .started_at = Time::Now()};
    ASSERT_TRUE(claims->Claim(Context(), &c));
  }
  // The record's id is taken: nothing of the settle happens.
  SchedulerExecution dup{.id = "exec-taken", .schedule_id = "once-1", .status = "failed"};
  // The insert comes first in Settle, so its failure ends the work before the claim is deleted or
  // the status updated: both claims remain and the task is still "active".
  EXPECT_FALSE(claims->Settle(Context(), "exec-taken", &dup, "once-1", "completed"));
  EXPECT_EQ(claims->List(Context())->size(), 2u);
  EXPECT_EQ(tasks_->List(Context())->front().status, "active");

  SchedulerExecution rec{.id = "exec-new", .schedule_id = "once-1", .status = "success"};
  // The same call with a free id carries out all three steps, which the checks below confirm one
  // by one: claim gone, status changed, record stored.
  ASSERT_TRUE(claims->Settle(Context(), "exec-new", &rec, "once-1", "completed"));
  auto left = claims->List(Context());
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().id, "exec-taken");
  EXPECT_EQ(tasks_->List(Context())->front().status, "completed");
  EXPECT_EQ(runs_->GetByID(Context(), "exec-new")->status, "success");

  // Replace: the row under the id is the new definition; a failed insert keeps the old one.
  Task("moved", "active");
  Task("twin", "paused");
  SchedulerTask next{.id = "moved", .title = "新", .cron_expr = "0 7 * * *", .schedule_type = "cron", .status = "active"};
  ASSERT_TRUE(tasks_->Replace(Context(), &next, "twin"));
  auto rows = tasks_->List(Context()).value();
  // The settled task is still in the table, so rows are looked up by id here and not by position.
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const SchedulerTask& t) { return t.id == "twin"; }), 0);
  auto moved = std::find_if(rows.begin(), rows.end(), [](const SchedulerTask& t) { return t.id == "moved"; });
  ASSERT_NE(moved, rows.end());
  EXPECT_EQ(moved->cron_expr, "0 7 * * *");
  // The trigger refuses the insert after Replace has already deleted the old row, so finding that
  // row again shows that the delete was rolled back. It blocks every later insert into the table,
  // so tasks have to be created before it.
  ASSERT_TRUE(db_->Exec(Context(), "CREATE TRIGGER no_insert BEFORE INSERT ON scheduler_tasks BEGIN "
                                   "SELECT RAISE(ABORT, 'refused'); END", {}));
  SchedulerTask refused{.id = "moved", .cron_expr = "0 6 * * *", .schedule_type = "cron", .status = "active"};
  EXPECT_FALSE(tasks_->Replace(Context(), &refused, ""));
  rows = tasks_->List(Context()).value();
  moved = std::find_if(rows.begin(), rows.end(), [](const SchedulerTask& t) { return t.id == "moved"; });
  ASSERT_NE(moved, rows.end());
  // Still the 7 o'clock expression of the first replace, not the 6 o'clock one that was refused.
  EXPECT_EQ(moved->cron_expr, "0 7 * * *");
}

}  // namespace
}  // namespace tovarin::storage
