// The engine killed with SIGKILL at many points. The child (this test
// program again, running the disabled probe below) keeps an engine over a
// database file, logs every callback start and end, and updates one task
// over and over; the parent kills it during runs, right after a success and
// during updates, starts it again and checks what the restart left behind.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "common/test_util.hpp"
#include "planning/notification/service.hpp"
#include "scheduler/engine.hpp"
#include "storage/migrate.hpp"
#include "storage/notification_repository.hpp"
#include "storage/scheduler_repository.hpp"

extern char** environ;

namespace tovarin::scheduler {
namespace {

using std::chrono::milliseconds;

// Carries the shared directory to the child and doubles as its switch: without it the probe skips
// itself, so running the disabled tests by hand starts no endless loop.
constexpr const char* kProbeDirEnv = "TOVARIN_SCHEDULER_PROBE_DIR";
constexpr const char* kMovedTask = "改期任务";

// Appends whole lines with one write each, so that a kill never leaves half a line.
class LineLog {
 public:
  // O_APPEND without O_TRUNC keeps one log across all restarts. The parent addresses lines by
  // index, so a new child must add after the old lines and never replace them.
  explicit LineLog(const std::string& path) : fd_(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600)) {}
  ~LineLog() {
    if (fd_ >= 0) ::close(fd_);
  }
  void Line(const std::string& text) {
    const std::string line = text + "\n";
    std::lock_guard lock(mu_);
    // Once write returns, the line is in the kernel's hands and outlives the killed process, so no
    // fsync is needed.
    if (::write(fd_, line.data(), line.size()) < 0) return;
  }

 private:
  std::mutex mu_;
  int fd_;
};

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The child: runs until killed.
TEST(CrashProbe, DISABLED_Child) {
  const char* dir_env = std::getenv(kProbeDirEnv);
  if (dir_env == nullptr) GTEST_SKIP();
  const std::string dir = dir_env;
  auto opened = storage::NewDB(dir + "/tovarin.db");
  ASSERT_TRUE(opened) << opened.error().message();
  storage::DBPtr db = *opened;
  ASSERT_TRUE(storage::RunMigrations(Context(), *db));
  auto tasks = storage::NewSchedulerTaskRepository(db, {});
  auto runs = storage::NewSchedulerExecutionRepository(db, {});
  auto claims = storage::NewSchedulerRunClaimRepository(db, {});
  auto notes = storage::NewNotificationRepository(db, {});
  ASSERT_TRUE(tasks->AutoMigrate(Context()) && runs->AutoMigrate(Context()) && claims->AutoMigrate(Context()) &&
              notes->AutoMigrate(Context()));
  // Read before anything is created: the ten tasks are made only on the first start. Creating them
  // again after a restart would break the parent's count of 10.
  const bool fresh = tasks->List(Context())->empty();

  LineLog log(dir + "/starts.log");
  TaskGroup group("probe");
  auto made = NewLiteEngine(nullptr, {}, {.group = &group, .zone = *cron::LoadZone("UTC")});
  ASSERT_TRUE(made);
  auto engine = *made;
  engine->SetExecutionRepository(runs);
  engine->SetTaskRepository(tasks);
  engine->SetRunClaimRepository(claims);
  engine->SetNotificationService(planning::notification::NewService(notes, nullptr, {}));
  // What the parent checks about interrupted runs has to be in the database before "ready" is
  // logged, because a kill may come straight after that line. The repositories are therefore
  // attached before this call.
  ASSERT_TRUE(engine->LoadAndCatchUp(Context(), 10));
  engine->SetExecuteCallback([&log](const Context& ctx, const EngineTask& task) -> Result<std::string> {
    log.Line("start " + task.id + " " + task.schedule_type);
    // The 150 ms pause is the window for a kill between "start" and "end"; the parent polls every
    // 2 ms to hit it.
    if (ctx.WaitFor(milliseconds(150))) return Fail(ctx.Err());
    log.Line("end " + task.id);
    return std::string("ok");
  });
  if (fresh) {
    const Time now = Time::Now();
    for (int i = 1; i <= 6; ++i) {
      const std::string at = "AT:" + FormatRFC3339Nano(now.Add(milliseconds(250 * i)).UTC());
      ASSERT_TRUE(engine->Create(Context(), "default", "一次性" + std::to_string(i), "once", at));
    }
    ASSERT_TRUE(engine->Create(Context(), "default", "间隔甲", "interval", "@every 1s"));
    ASSERT_TRUE(engine->Create(Context(), "default", "间隔乙", "interval", "@every 1s"));
    ASSERT_TRUE(engine->Create(Context(), "default", "周期", "cron", "0 3 1 1 *"));
    ASSERT_TRUE(engine->Create(Context(), "default", kMovedTask, "cron", "0 4 * * *"));
  }
  std::string moved, periodic;
  auto listed = engine->List(Context(), "default");
  ASSERT_TRUE(listed);
  for (const auto& t : *listed) {
    log.Line("task " + t.id + " " + t.schedule_type + " " + t.status);
    if (t.description == kMovedTask) moved = t.id;
    if (t.description == "周期") periodic = t.id;
  }
  log.Line("ready " + std::to_string(::getpid()));
  for (int i = 0;; ++i) {
    std::this_thread::sleep_for(milliseconds(40));
    (void)engine->Update(Context(), "default", moved, kMovedTask, "cron", i % 2 ? "0 4 * * *" : "0 5 * * *");
    // Forces a run about every 400 ms, so a parent waiting for a new "start" or "end" soon gets
    // one even after the one-shots have run out.
    if (i % 10 == 0) (void)engine->ExecuteNow(Context(), "default", periodic);
  }
}

class CrashTest : public ::testing::Test {
 protected:
  pid_t Spawn() {
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
    env_store.push_back(std::string(kProbeDirEnv) + "=" + dir_.path().string());
    // Pointers are taken only once env_store is complete; a later push_back could move the strings
    // and leave them dangling.
    std::vector<char*> envp;
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe";
    std::string filter = "--gtest_filter=CrashProbe.DISABLED_Child";
    // The probe's DISABLED_ prefix needs this flag, and the filter above keeps the child from
    // running CrashTest and spawning children of its own.
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};
    // Starts at 0 because the caller asserts a value above 0 before it kills: kill with pid 0
    // would signal the whole process group.
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    return pid;
  }
  std::vector<std::string> Log() { return ReadLines(dir_.File("starts.log")); }
  static int Count(const std::vector<std::string>& lines, std::string_view prefix) {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::string& l) { return l.starts_with(prefix); }));
  }
  // Waits until the log holds one more line with the prefix than it did at `from` lines.
  bool AwaitNew(size_t from, std::string_view prefix) {
    // Polls the whole log but looks only from index `from`, so lines of earlier rounds cannot
    // satisfy the wait. After 30 s it gives up and returns false.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      auto lines = Log();
      for (size_t i = from; i < lines.size(); ++i) {
        if (lines[i].starts_with(prefix)) return true;
      }
      std::this_thread::sleep_for(milliseconds(2));
    }
    return false;
  }
  void Kill(pid_t pid) {
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    // Reaping guarantees that the process is gone and its files and locks are released before the
    // parent opens the database. The check below also catches a child that had already exited by
    // itself.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
  }

  testutil::TempDir dir_;
};

TEST_F(CrashTest, KilledAtManyPointsLosesNothingAndStartsNoOneShotTwice) {
  std::vector<std::string> pending;  // claims the last kill left behind
  int64_t settled = 0;
  constexpr int kRounds = 10;
  // Eleven starts: claims left by one kill are checked a round later, so the last start exists to
  // settle the tenth kill.
  for (int round = 0; round <= kRounds; ++round) {
    const size_t before = Log().size();
    const pid_t pid = Spawn();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(AwaitNew(before, "ready ")) << "round " << round;
    const size_t ready = Log().size();
    if (round < kRounds) {
      // Rounds 0, 3, 6 and 9 kill during a run, and 1, 4 and 7 after a success. Rounds 2, 5 and 8
      // sleep 120, 255 and 390 ms, so the kill drifts across the update loop.
      switch (round % 3) {
        case 0: ASSERT_TRUE(AwaitNew(ready, "start ")); break;  // during a run
        case 1: ASSERT_TRUE(AwaitNew(ready, "end ")); break;    // right after a success
        default: std::this_thread::sleep_for(milliseconds(30 + 45 * round)); break;  // among the updates
      }
    }
    Kill(pid);

    // Back in their status: what the restarted child listed.
    auto lines = Log();
    int listed = 0;
    for (size_t i = before; i < ready; ++i) {
      if (!lines[i].starts_with("task ")) continue;
      ++listed;
      std::istringstream in(lines[i].substr(5));
      std::string id, kind, status;
      in >> id >> kind >> status;
      if (kind == "once") {
        EXPECT_TRUE(status == "active" || status == "running" || status == "completed") << lines[i];
      } else {
        EXPECT_TRUE(status == "active" || status == "running") << lines[i];
      }
    }
    EXPECT_EQ(listed, 10) << "round " << round;

    auto db = storage::NewDB(dir_.File("tovarin.db"));
    ASSERT_TRUE(db) << db.error().message();
    // Each run the previous kill interrupted has exactly one "failed" record and one notice.
    for (const auto& claim : pending) {
      // A claim and its execution record share one id, so the claim id finds the record.
      auto rows = (*db)->Query(Context(), "SELECT status, error FROM scheduler_executions WHERE id = ?", {claim});
      ASSERT_TRUE(rows);
      ASSERT_EQ(rows->size(), 1u) << claim;
      EXPECT_EQ((*rows)[0].Text("status"), "failed");
      EXPECT_EQ((*rows)[0].Text("error"), kInterruptedRunError);
    }
    settled += static_cast<int64_t>(pending.size());
    auto notices = (*db)->QueryInt(
        Context(), "SELECT COUNT(*) FROM notifications WHERE type = 'scheduler.failed' AND body = ?",
        {std::string(kInterruptedRunError)});
    ASSERT_TRUE(notices);
    EXPECT_EQ(*notices, settled);
    // An update cut off by the kill must leave exactly one row, neither a lost task nor a
    // duplicate.
    EXPECT_EQ(*(*db)->QueryInt(Context(), "SELECT COUNT(*) FROM scheduler_tasks WHERE description = ?",
                               {std::string(kMovedTask)}),
              1);
    EXPECT_EQ(*(*db)->QueryInt(Context(), "SELECT COUNT(*) FROM scheduler_tasks"), 10);
    pending.clear();
    // Claims still in the table belong to runs the kill has just cut off; the next round expects
    // them settled.
    auto left = (*db)->Query(Context(), "SELECT id FROM scheduler_run_claims");
    ASSERT_TRUE(left);
    for (const auto& r : *left) pending.push_back(r.Text("id"));
    ASSERT_TRUE((*db)->Close());
  }
  // Without at least one interrupted run, the record and notice checks above would have passed on
  // nothing.
  EXPECT_GT(settled, 0);

  // No one-shot fire started twice, and every one-shot task ran.
  std::map<std::string, int> once_starts;
  // Cuts the id out of a one-shot's start line: 6 characters in front and 5 behind make 11, so
  // "start t42 once", 14 long, yields substr(6, 3), which is "t42".
  for (const auto& line : Log()) {
    if (line.starts_with("start ") && line.ends_with(" once")) ++once_starts[line.substr(6, line.size() - 11)];
  }
  EXPECT_EQ(once_starts.size(), 6u);
  for (const auto& [id, n] : once_starts) EXPECT_EQ(n, 1) << id;
}

}  // namespace
}  // namespace tovarin::scheduler
