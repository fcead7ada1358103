/*
 * Drives the scheduled-task engine through its public calls and checks each outcome where it
 * should show: in the tenant's list, in the stored row's status, in the run records and in the ids
 * the callback saw. Time moves only when a test calls Advance, so each expected firing can be
 * worked out by hand. Runs go on beside the test thread, so a test waits with AwaitRunsOver or
 * AwaitStarted before it reads what a run leaves behind. The counts given to these waits are
 * totals for the whole test, so a step inserted early shifts every later number.
 */
#include "scheduler/engine.hpp"

#include <gtest/gtest.h>

#include "common/uuid.hpp"
#include "scheduler/testing_fixture.hpp"

namespace tovarin::scheduler::testing {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

class EngineTest : public EngineFixture {};

// Lets calls that return only a Status sit in the same table as Create. Success becomes an empty
// string, so such a case leaves want_id unset and only success is checked.
Result<std::string> AsResult(const Status& st) {
  if (!st) return Fail(st.error());
  return std::string();
}

TEST_F(EngineTest, DefinitionsDuplicatesAndOwnership) {
  auto* e = engine_;
  const std::string daily = MustCreate("default", "早 会", "", "0 8 * * *");
  const std::string paused = MustCreate("default", "周报", "cron", "0 9 * * 1");
  ASSERT_TRUE(e->Pause(Context(), "default", paused));
  const std::string other = MustCreate("acme", "早 会", "", "0 8 * * *");
  EXPECT_NE(other, daily);
  // A task in error comes back from storage in its status (listed, resumable).
  const std::string failed = "lite-default-" + NewUUID();
  // The row goes straight into storage, past the engine, because a task in error is wanted without
  // having to fail runs first. The engine learns of it through the LoadTasks below, which must
  // also leave the tasks already created under their ids, as the table expects.
  SchedulerTask row{.id = failed, .description = "日报", .cron_expr = "0 10 * * *", .schedule_type = "cron",
                    .status = "error"};
  ASSERT_TRUE(proc_->tasks->Create(Context(), &row));
  ASSERT_TRUE(e->LoadTasks(Context()));

  struct Case {
    const char* name;
    std::function<Result<std::string>()> call;
    std::string want_id;     // when the call succeeds with an id
    // With neither a sentinel nor a want_error the call must succeed; with both, both are checked.
    const Error* sentinel;   // when it must wrap one
    std::string want_error;  // the error's beginning
  };
  const std::string missing_own = "lite-default-" + NewUUID();
  const std::string missing_foreign = "lite-acme-" + NewUUID();
  // The cases run in order against one engine, so none may leave a task or a status that a later
  // one trips over. White space and a leading seconds field do not make a task different: " 早\t会 "
  // at "0 0 8 * * *" is the task "早 会" at "0 8 * * *". Delete and Pause differ on purpose for ids
  // that exist nowhere: Delete accepts a missing id of the tenant's own and reports a foreign one
  // as not found, while Pause reports the own id as not found and the foreign one as denied.
  const Case cases[] = {
      {"same task again", [&] { return e->Create({}, "default", "早 会", "", "0 8 * * *"); }, daily, nullptr, ""},
      {"white space and six fields", [&] { return e->Create({}, "default", " 早\t会 ", "cron", "0 0 8 * * *"); },
       daily, nullptr, ""},
      {"paused duplicate", [&] { return e->Create({}, "default", "周报", "cron", "0 9 * * 1"); }, paused, nullptr,
       ""},
      {"unvalidated interval rejected by the runner", [&] { return e->Create({}, "default", "x", "interval", "bogus"); },
       "", nullptr, "scheduler: add cron func: "},
      {"every minute refused", [&] { return e->Create({}, "default", "y", "cron", "* * * * *"); }, "", nullptr,
       "scheduler: invalid cron expression: "},
      {"event without a name", [&] { return e->Create({}, "default", "z", "event", " \t"); }, "", nullptr,
       "scheduler: event 任务必须提供事件名（填入 cron 字段）"},
      {"no model, no expression", [&] { return e->Create({}, "default", "z", "cron", ""); }, "", nullptr,
       "scheduler: LLM provider not configured, cronExpr required"},
      {"unreadable AT time", [&] { return e->Create({}, "default", "z", "once", "AT:tomorrow"); }, "", nullptr,
       "scheduler: parse AT time \"tomorrow\": "},
      {"own missing id deleted", [&] { return AsResult(e->Delete({}, "default", missing_own)); }, "", nullptr, ""},
      {"foreign existing id", [&] { return AsResult(e->Delete({}, "default", other)); }, "",
       &ErrScheduleTenantDenied(), "scheduler: schedule " + other + " does not belong to tenant default: "},
      {"foreign id nowhere", [&] { return AsResult(e->Delete({}, "default", missing_foreign)); }, "",
       &ErrScheduleNotFound(), "scheduler: schedule " + missing_foreign + " not found: "},
      {"pause of a foreign id", [&] { return AsResult(e->Pause({}, "default", missing_foreign)); }, "",
       &ErrScheduleTenantDenied(), ""},
      {"resume of a foreign id", [&] { return AsResult(e->Resume({}, "default", other)); }, "",
       &ErrScheduleTenantDenied(), ""},
      {"update of a foreign id", [&] { return AsResult(e->Update({}, "default", other, "d", "cron", "0 7 * * *")); },
       "", &ErrScheduleTenantDenied(), ""},
      {"pause of an own id not in memory", [&] { return AsResult(e->Pause({}, "default", missing_own)); }, "",
       &ErrScheduleNotFound(), ""},
      {"pause twice", [&] { return AsResult(e->Pause({}, "default", paused)); }, "", nullptr, ""},
      {"resume of an active task", [&] { return AsResult(e->Resume({}, "default", daily)); }, "", nullptr, ""},
      {"execute-now in error", [&] { return AsResult(e->ExecuteNow({}, "default", failed)); }, "", nullptr,
       "scheduler: task " + failed + " is in status error, resume it first"},
  };
  for (const auto& c : cases) {
    auto got = c.call();
    if (c.sentinel == nullptr && c.want_error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      if (!c.want_id.empty()) {
        EXPECT_EQ(*got, c.want_id) << c.name;
      }
      // A success has no error to inspect, so the checks below are for refused calls only.
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    if (c.sentinel) {
      EXPECT_TRUE(IsError(got.error(), *c.sentinel)) << c.name << ": " << got.error().message();
    }
    EXPECT_TRUE(got.error().message().starts_with(c.want_error)) << c.name << ": " << got.error().message();
  }
  // A failed task is no duplicate; its resume re-arms it.
  EXPECT_NE(MustCreate("default", "日报", "cron", "0 10 * * *"), failed);
  // Resume works although the task just created has the same definition and is active: duplicates
  // are looked for when a task is defined, not when one is resumed.
  ASSERT_TRUE(e->Resume({}, "default", failed));
  EXPECT_EQ(Listed("default", failed)->status, "active");
  EXPECT_EQ(RowStatus(failed), "active");

  // One-shot tasks are never merged; a fifth kind is a cron task keeping its kind.
  EXPECT_NE(MustCreate("default", "提醒", "once", At(hours(1))), MustCreate("default", "提醒", "once", At(hours(1))));
  // The six-field form is stored as five fields once its zero seconds are dropped: "0 0 8 * * 1"
  // becomes "0 8 * * 1".
  const std::string weekly = MustCreate("default", "月报", "weekly", "0 0 8 * * 1");
  EXPECT_EQ(Listed("default", weekly)->schedule_type, "weekly");
  EXPECT_EQ(Listed("default", weekly)->cron_expr, "0 8 * * 1");
  EXPECT_EQ(RowStatus(weekly), "active");
  // An interval expression is kept as given, a five-field one included.
  const std::string interval = MustCreate("default", "巡检", "interval", "0 8 * * *");
  EXPECT_EQ(Listed("default", interval)->cron_expr, "0 8 * * *");

  // The empty tenant: its own ids, and every tenant's tasks in its list.
  const std::string anon = MustCreate("", "无主", "cron", "0 6 * * *");
  EXPECT_TRUE(anon.starts_with("lite--"));
  auto all = e->List(Context(), "");
  ASSERT_TRUE(all);
  EXPECT_TRUE(std::any_of(all->begin(), all->end(), [&](const EngineTask& t) { return t.id == other; }));
  EXPECT_TRUE(Listed("", anon));
  EXPECT_FALSE(Listed("default", anon));
  EXPECT_FALSE(Listed("default", other));
  // Newest first.
  auto mine = e->List(Context(), "default");
  ASSERT_TRUE(mine);
  // Neighbours may be equal, since tasks created with no Advance between them can carry the same
  // time.
  for (size_t i = 1; i < mine->size(); ++i) EXPECT_GE((*mine)[i - 1].created_at, (*mine)[i].created_at);
}

// The id here starts with "lite-a-b-", so a plain prefix check for "lite-a-" would hand the task
// to tenant "a". Only a check that what follows the tenant is exactly a UUID tells the two tenants
// apart.
TEST_F(EngineTest, TheTenantPartOfAnIdIsComparedExactly) {
  const std::string theirs = MustCreate("a-b", "别人的任务", "cron", "0 8 * * *");
  // These four share one signature and can be called through a member pointer; Update takes more
  // arguments and is checked on its own below.
  for (auto op : {&LiteEngine::Delete, &LiteEngine::Pause, &LiteEngine::Resume, &LiteEngine::ExecuteNow}) {
    auto st = (engine_->*op)(Context(), "a", theirs);
    ASSERT_FALSE(st);
    EXPECT_TRUE(IsError(st.error(), ErrScheduleTenantDenied())) << st.error().message();
  }
  EXPECT_FALSE(engine_->Update(Context(), "a", theirs, "改", "cron", "0 9 * * *"));
  EXPECT_FALSE(Listed("a", theirs));
  EXPECT_EQ(Listed("a-b", theirs)->status, "active");
  EXPECT_EQ(extractTenantFromScheduleID(theirs), "a-b");
}

TEST_F(EngineTest, OneShotTimersUpdatesAndCompletion) {
  // A time that has passed fires right after creation.
  const std::string past = MustCreate("default", "过期提醒", "once", At(-minutes(5)));
  // The "completed" status is written at the end of the run, so reading the row before this wait
  // would race with it.
  ASSERT_TRUE(AwaitRunsOver(1));
  EXPECT_EQ(cb_.Starts(), std::vector<std::string>{past});
  // Finished: gone from memory, "completed" in storage, listed from there.
  EXPECT_EQ(RowStatus(past), "completed");
  EXPECT_EQ(Listed("default", past)->status, "completed");
  EXPECT_TRUE(log_->Contains("scheduler: once task completed and cleaned up"));
  // List still shows the finished task from storage, but Pause works on tasks in memory, where it
  // no longer is.
  auto st = engine_->Pause(Context(), "default", past);
  EXPECT_TRUE(!st && IsError(st.error(), ErrScheduleNotFound()));

  // Paused past its time, then resumed: it fires at once.
  const std::string later = MustCreate("default", "稍后提醒", "once", At(hours(1)));
  ASSERT_TRUE(engine_->Pause(Context(), "default", later));
  Advance(hours(2));
  // Gives a timer wrongly left armed the chance to fire before the count is checked; without it
  // the check could pass too early.
  Settle();
  EXPECT_EQ(cb_.Started(), 1);
  ASSERT_TRUE(engine_->Resume(Context(), "default", later));
  ASSERT_TRUE(AwaitRunsOver(2));
  EXPECT_EQ(cb_.Starts().back(), later);

  // An update keeps the id; the one-shot task fires under it at the new time.
  const std::string moved = MustCreate("default", "会议", "cron", "0 8 * * *");
  // The update changes the kind as well as the time, so the daily job has to be replaced by a
  // timer under the same id.
  ASSERT_TRUE(engine_->Update(Context(), "default", moved, "会议改期", "once", At(minutes(30))));
  auto listed = Listed("default", moved);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->schedule_type, "once");
  EXPECT_EQ(listed->description, "会议改期");
  EXPECT_EQ(RowStatus(moved), "active");
  Advance(minutes(30));
  ASSERT_TRUE(AwaitRunsOver(3));
  EXPECT_EQ(cb_.Starts().back(), moved);
  EXPECT_EQ(RowStatus(moved), "completed");

  // A rejected update keeps the old task, armed and stored.
  const std::string kept = MustCreate("default", "晨练", "cron", "0 6 * * *");
  auto bad = engine_->Update(Context(), "default", kept, "晨练", "cron", "* * * * *");
  ASSERT_FALSE(bad);
  // The prefix shows that the refusal came while the new definition was being made, before the old
  // task was touched.
  EXPECT_TRUE(bad.error().message().starts_with("scheduler: update create new failed: ")) << bad.error().message();
  EXPECT_EQ(Listed("default", kept)->cron_expr, "0 6 * * *");
  EXPECT_EQ(RowStatus(kept), "active");
  // 2024-05-01 09:30 now: the next 06:00 is tomorrow's.
  Advance(hours(21));
  ASSERT_TRUE(AwaitRunsOver(4));
  EXPECT_EQ(cb_.Starts().back(), kept);
}

// The new definition of the first task equals the second task. Instead of two copies, one task
// remains: the second one's job under the first one's id, with the second one's row gone from
// storage.
TEST_F(EngineTest, AnUpdateOntoAnIdenticalTaskMovesThatTaskToTheUpdatedId) {
  const std::string a = MustCreate("default", "甲", "cron", "0 8 * * *");
  const std::string b = MustCreate("default", "乙", "cron", "0 9 * * *");
  ASSERT_TRUE(engine_->Update(Context(), "default", a, "乙", "cron", "0 9 * * *"));
  auto mine = engine_->List(Context(), "default");
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0].id, a);
  EXPECT_EQ((*mine)[0].description, "乙");
  EXPECT_EQ(RowStatus(b), "<none>");
  EXPECT_EQ(RowStatus(a), "active");
  // The moved job fires under its new id.
  Advance(hours(2));
  ASSERT_TRUE(AwaitRunsOver(1));
  EXPECT_EQ(cb_.Starts(), std::vector<std::string>{a});
}

TEST_F(EngineTest, ExecuteNowRunsPausedTasksAndAPauseDuringARunSticks) {
  const std::string id = MustCreate("default", "整理邮件", "cron", "0 8 * * *");
  ASSERT_TRUE(engine_->Pause(Context(), "default", id));
  ASSERT_TRUE(engine_->ExecuteNow(Context(), "default", id));
  ASSERT_TRUE(AwaitRunsOver(1));
  EXPECT_EQ(Runs(id).size(), 1u);
  // A manual run does not resume the task: the status from before the run comes back afterwards.
  EXPECT_EQ(Listed("default", id)->status, "paused");

  // Paused while it runs: the end of the run keeps the pause.
  ASSERT_TRUE(engine_->Resume(Context(), "default", id));
  // Keeps the callback from returning, so that "running" can be seen and the pause surely falls
  // inside the run.
  cb_.Hold();
  ASSERT_TRUE(engine_->ExecuteNow(Context(), "default", id));
  ASSERT_TRUE(cb_.AwaitStarted(2));
  EXPECT_EQ(Listed("default", id)->status, "running");
  ASSERT_TRUE(engine_->Pause(Context(), "default", id));
  cb_.Release();
  ASSERT_TRUE(AwaitRunsOver(2));
  EXPECT_EQ(Listed("default", id)->status, "paused");
  EXPECT_EQ(RowStatus(id), "paused");
  // Nothing armed: its hour passes without a run.
  Advance(hours(2));
  Settle();
  EXPECT_EQ(cb_.Started(), 2);
}

// Eight threads make four calls each, 32 in all, while held callbacks keep their slots. With five
// slots exactly 5 calls succeed and 32 - 5 = 27 are refused, however the threads interleave. Each
// success must then match one start and one run record.
TEST_F(EngineTest, ExecuteNowNeverAnswersTriggeredWithoutARun) {
  const std::string id = MustCreate("default", "抢占", "cron", "0 8 * * *");
  // Must come before the threads start: a callback that finished early would free its slot and let
  // a sixth call through.
  cb_.Hold();
  std::atomic<int> triggered{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      for (int j = 0; j < 4; ++j) {
        auto st = engine_->ExecuteNow(Context(), "default", id);
        if (st) {
          ++triggered;
        } else {
          EXPECT_EQ(st.error().message(), "scheduler: concurrency limit reached, skip execute-now for " + id);
          ++refused;
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(triggered.load(), 5);
  EXPECT_EQ(refused.load(), 27);
  // ExecuteNow may answer before its callback has begun, so the starts are awaited separately from
  // the joined callers.
  ASSERT_TRUE(cb_.AwaitStarted(5));
  cb_.Release();
  ASSERT_TRUE(AwaitRunsOver(5));
  EXPECT_EQ(cb_.Started(), 5);
  EXPECT_EQ(Runs(id).size(), 5u);
}

}  // namespace
}  // namespace tovarin::scheduler::testing
