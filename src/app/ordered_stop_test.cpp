// The ordered stop against the real database: background work is cancelled
// and joined before the database closes, and a task that ignores
// cancellation costs the stop its deadline, not a hang.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <latch>

#include "app/runner.hpp"
#include "common/lifecycle.hpp"
#include "common/task_group.hpp"
#include "common/test_util.hpp"
#include "storage/db.hpp"

namespace tovarin::app {
namespace {

using namespace std::chrono_literals;

// A deadline that lies d from now, converted to the tick of SteadyTime.
SteadyTime In(std::chrono::nanoseconds d) {
  return std::chrono::steady_clock::now() + std::chrono::duration_cast<SteadyTime::duration>(d);
}

// Returns null when the open fails, having recorded the failure. The ASSERT macros work only in
// functions returning void, so callers assert on the pointer themselves.
storage::DBPtr OpenDB(const testutil::TempDir& dir) {
  auto db = storage::NewDB(dir.File("tovarin.db"));
  EXPECT_TRUE(db) << ErrText(db);
  if (!db) return nullptr;
  EXPECT_TRUE((*db)->Exec(Context(), "CREATE TABLE ticks (n INTEGER)"));
  return *db;
}

TEST(OrderedStop, BackgroundTasksAreCancelledAndJoinedBeforeTheDatabaseCloses) {
  testutil::TempDir dir;
  storage::DBPtr db = OpenDB(dir);
  ASSERT_TRUE(db);
  // Copied while the database is open, as the path is needed again after the close to see that the
  // file is gone.
  const std::string lock_path = db->Info().lock_path;
  ASSERT_TRUE(std::filesystem::exists(lock_path));

  // Starts at a value other than the expected zero, so a close step that never ran cannot pass the
  // check.
  std::atomic<size_t> running_at_close{999};
  std::atomic<int> failed_writes{0};
  std::atomic<bool> wrote_on_the_way_out{false};
  {
    // As the runner lists them: the database, then the background tasks.
    Lifecycle life;
    // Components stop in the reverse of the order they were added: the tasks added below are
    // joined first, and this step then counts what is still running just before it closes the
    // database.
    ASSERT_TRUE(life.Add("database", nullptr, [db, &running_at_close](SteadyTime) {
      running_at_close = ProcessTasks().Running();
      return db->Close();
    }));
    ASSERT_TRUE(life.Add("background tasks", nullptr, [](SteadyTime d) { return ProcessTasks().Stop(d); }));

    std::latch first_write(1);
    ASSERT_TRUE(
        ProcessTasks().Go("ticker", [db, &first_write, &failed_writes, &wrote_on_the_way_out](const Context& ctx) {
          for (int n = 0; !ctx.Done(); ++n) {
            // The write gets a fresh Context and not the task's own, so that cancellation cannot
            // make it fail and be counted.
            if (!db->Exec(Context(), "INSERT INTO ticks (n) VALUES (?)", {n})) ++failed_writes;
            if (n == 0) first_write.count_down();
            ctx.WaitFor(1ms);
          }
          // Work that finishes after cancellation still finds the database open.
          if (db->Exec(Context(), "INSERT INTO ticks (n) VALUES (-1)")) wrote_on_the_way_out = true;
        }));
    // Stopping only after the first write makes sure that a task at work is being cancelled, not
    // one that has yet to start.
    first_write.wait();
    ASSERT_TRUE(life.Stop(In(30s)));
  }
  EXPECT_EQ(running_at_close.load(), size_t{0});
  EXPECT_EQ(failed_writes.load(), 0);
  EXPECT_TRUE(wrote_on_the_way_out.load());
  EXPECT_TRUE(db->Closed());
  EXPECT_FALSE(std::filesystem::exists(lock_path));
  ::tovarin::detail::ResetProcessTasksForTesting();
}

TEST(OrderedStop, ATaskIgnoringCancellationCostsTheDeadlineAndOneWarning) {
  testutil::TempDir dir;
  storage::DBPtr db = OpenDB(dir);
  ASSERT_TRUE(db);
  auto capture = std::make_shared<logging::LogCapture>();
  auto workers = std::make_shared<TaskGroup>("workers");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  {
    Lifecycle life(LogStopProblems(logging::NewCaptureLogger(capture)));
    ASSERT_TRUE(life.Add("database", nullptr, [db](SteadyTime) { return db->Close(); }));
    ASSERT_TRUE(life.Add("workers", nullptr, [workers](SteadyTime d) { return workers->Stop(d); }));
    std::latch started(1);
    // The future is captured by value because the task is still waiting on it after this block has
    // ended.
    ASSERT_TRUE(workers->Go("async_worker.deaf", [&started, released](const Context&) {
      started.count_down();
      released.wait();
    }));
    started.wait();

    const auto begin = std::chrono::steady_clock::now();
    // The task cannot return before the promise is set, so the 150 ms run out and Stop reports
    // failure. The 10 s bound below is loose on purpose: it tells a missed deadline from a hang,
    // even on a slow machine.
    EXPECT_FALSE(life.Stop(In(150ms)));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  }
  const auto warnings = capture->Find({"component did not stop cleanly", "workers", "async_worker.deaf"});
  EXPECT_EQ(warnings.size(), size_t{1}) << capture->Lines().size();
  // The database closes all the same: the lock is released for the next run.
  EXPECT_TRUE(db->Closed());
  // Lets the task return at last, so that nothing is left blocked when the group goes away.
  release.set_value();
}

}  // namespace
}  // namespace tovarin::app
