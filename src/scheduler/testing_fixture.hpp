// Shared by the scheduler's tests: an engine over a scratch database with
// the real repositories, a fake clock, a scripted execution callback and a
// notice recorder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.hpp"
#include "scheduler/engine.hpp"
#include "storage/db.hpp"
#include "storage/migrate.hpp"
#include "storage/scheduler_repository.hpp"

namespace tovarin::scheduler::testing {

// Waits (yielding) until pred holds or ten seconds pass.
inline bool Eventually(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// The execution callback: answers in order (then "ok"), optionally holding
// every run until released or until its context ends.
class ScriptedCallback {
 public:
  ExecutionCallback Fn() {
    return [this](const Context& ctx, const EngineTask& task) -> Result<std::string> {
      auto wake = ctx.OnDone([this] {
        std::lock_guard lock(mu_);
        cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      ++started_;
      starts_.push_back(task.id);
      cv_.notify_all();
      cv_.wait(lock, [&] { return (!hold_ && !wait_for_ctx_) || ctx.Done(); });
      Result<std::string> answer = std::string("ok");
      if (!answers_.empty()) {
        answer = answers_.front();
        answers_.pop_front();
      }
      if (ctx.Done()) answer = Fail(ctx.Err());
      ++finished_;
      cv_.notify_all();
      return answer;
    };
  }
  void Answer(Result<std::string> a) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(a));
  }
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // Every run waits until its context ends (the limit or the stop).
  void WaitForContext() {
    std::lock_guard lock(mu_);
    wait_for_ctx_ = true;
  }
  bool AwaitStarted(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return started_ >= n; });
  }
  int Started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  int Finished() {
    std::lock_guard lock(mu_);
    return finished_;
  }
  std::vector<std::string> Starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  int finished_ = 0;
  bool hold_ = false;
  bool wait_for_ctx_ = false;
  std::deque<Result<std::string>> answers_;
  std::vector<std::string> starts_;
};

// Records the notices instead of storing them.
class NoticeRecorder final : public storage::notification::Service {
 public:
  Result<storage::notification::Notification> Create(const Context&,
                                                      const storage::notification::CreateParams& p) override {
    std::lock_guard lock(mu_);
    notices_.push_back(p);
    return storage::notification::Notification{};
  }
  std::vector<storage::notification::CreateParams> All() {
    std::lock_guard lock(mu_);
    return notices_;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return notices_.size();
  }

 private:
  std::mutex mu_;
  std::vector<storage::notification::CreateParams> notices_;
};

// One engine "process" over a database: its own task group, the real
// repositories and the shared fake clock.
struct EngineUnderTest {
  std::unique_ptr<TaskGroup> group = std::make_unique<TaskGroup>("scheduler-test");
  std::shared_ptr<LiteEngine> engine;
  std::shared_ptr<storage::SchedulerTaskRepository> tasks;
  std::shared_ptr<storage::SchedulerExecutionRepository> runs;
  std::shared_ptr<storage::SchedulerRunClaimRepository> claims;

  // Ends the "process" in order: firing stops, running callbacks are
  // cancelled and joined.
  void Stop() {
    if (group) {
      EXPECT_TRUE(group->Stop(std::chrono::seconds(10)));
    }
    engine.reset();
    group.reset();
  }
  ~EngineUnderTest() { Stop(); }
};

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = storage::NewDB(dir_.File("tovarin.db"));
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
    ASSERT_TRUE(storage::RunMigrations(Context(), *db_));
    Start();
  }
  void TearDown() override {
    proc_.reset();
    if (db_) (void)db_->Close();
  }

  struct StartOptions {
    int64_t max_concurrency = 5;
    Duration run_limit = std::chrono::seconds(300);
    bool callback = true;
    std::shared_ptr<llm::ModelRouter> llm;
  };
  // A fresh engine over the same database (the previous one stopped first).
  void Start(StartOptions o) {
    proc_.reset();
    proc_ = std::make_unique<EngineUnderTest>();
    auto engine = NewLiteEngine(o.llm, logging::NewCaptureLogger(log_),
                                {.group = proc_->group.get(),
                                 .clock = clock_,
                                 .zone = *cron::LoadZone("UTC"),
                                 .run_limit = o.run_limit,
                                 .max_concurrency = o.max_concurrency});
    ASSERT_TRUE(engine) << engine.error().message();
    proc_->engine = *engine;
    proc_->tasks = storage::NewSchedulerTaskRepository(db_, logging::Logger());
    proc_->runs = storage::NewSchedulerExecutionRepository(db_, logging::Logger());
    proc_->claims = storage::NewSchedulerRunClaimRepository(db_, logging::Logger());
    ASSERT_TRUE(proc_->tasks->AutoMigrate(Context()));
    ASSERT_TRUE(proc_->runs->AutoMigrate(Context()));
    ASSERT_TRUE(proc_->claims->AutoMigrate(Context()));
    engine_ = proc_->engine.get();
    engine_->SetExecutionRepository(proc_->runs);
    engine_->SetTaskRepository(proc_->tasks);
    engine_->SetRunClaimRepository(proc_->claims);
    engine_->SetNotificationService(notices_);
    if (o.callback) engine_->SetExecuteCallback(cb_.Fn());
  }
  void Start() { Start(StartOptions{}); }

  // Lets the runner take in every change and go back to sleep, so that a
  // clock move is seen.
  void Settle() {
    ASSERT_TRUE(Eventually([&] { return engine_->RunnerForTesting().CaughtUpForTesting(); }));
    ASSERT_TRUE(clock_->AwaitSleepers(1));
  }
  void Advance(Duration d) {
    Settle();
    clock_->Advance(d);
  }
  // Every slot free again and n callbacks finished: the runs are over.
  bool AwaitRunsOver(int n, int64_t slots = 5) {
    return Eventually([&] { return cb_.Finished() >= n && engine_->FreeSlotsForTesting() == slots; }) &&
           Eventually([&] { return engine_->FreeSlotsForTesting() == slots; });
  }

  std::vector<SchedulerExecution> Runs(const std::string& id) {
    auto r = proc_->runs->ListBySchedule(Context(), id, 200);
    EXPECT_TRUE(r);
    return r ? *r : std::vector<SchedulerExecution>{};
  }
  std::string RowStatus(const std::string& id) {
    auto rows = proc_->tasks->List(Context());
    if (!rows) return "<error>";
    for (const auto& r : *rows) {
      if (r.id == id) return r.status;
    }
    return "<none>";
  }
  std::optional<EngineTask> Listed(const std::string& tenant, const std::string& id) {
    auto all = engine_->List(Context(), tenant);
    if (!all) return std::nullopt;
    for (const auto& t : *all) {
      if (t.id == id) return t;
    }
    return std::nullopt;
  }
  std::string MustCreate(const std::string& tenant, const std::string& desc, const std::string& kind,
                         const std::string& expr) {
    auto id = engine_->Create(Context(), tenant, desc, kind, expr);
    EXPECT_TRUE(id) << (id ? "" : id.error().message());
    return id ? *id : "";
  }
  std::string At(Duration from_now) { return "AT:" + FormatRFC3339(clock_->Now().Add(from_now)); }

  testutil::TempDir dir_;
  storage::DBPtr db_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(*ParseRFC3339("2024-05-01T07:00:00Z"));
  std::shared_ptr<logging::LogCapture> log_ = std::make_shared<logging::LogCapture>();
  std::shared_ptr<NoticeRecorder> notices_ = std::make_shared<NoticeRecorder>();
  ScriptedCallback cb_;
  std::unique_ptr<EngineUnderTest> proc_;
  LiteEngine* engine_ = nullptr;
};

}  // namespace tovarin::scheduler::testing
