/*
 * Drives the supervisor's heartbeat against test doubles, from single rules up to the running
 * loop. SupervisorBeat builds a supervisor over a real repository, a fake clock and a recording
 * logger; a test then assigns the run store or scheduler it needs to the supervisor's fields. In a
 * beat, the store's runs go through the rules, which yield actions and suspicious items; these
 * reach the scheduler, and the outcome is stored and read back through Saved. The loop tests run
 * the beat in a task group, so they wait on the doubles' condition variables and on the clock's
 * sleepers before they look at results.
 */
#include "supervisor/supervisor.hpp"

#include <gtest/gtest.h>

#include <condition_variable>

#include "common/env.hpp"
#include "common/task_group.hpp"
#include "storage/supervisor_repository.hpp"
#include "storage/test_support.hpp"

namespace tovarin::supervisor {
namespace {

using namespace std::chrono_literals;

struct logLine {
  std::string level;
  std::string msg;
  KeyValues kv;
};

// Keeps log lines in memory for the assertions. The mutex is needed because the loop tests log
// from a task while the test body is reading.
class recordingLogger final : public Logger {
 public:
  void Error(std::string_view m, const KeyValues& kv) override { add("error", m, kv); }
  void Info(std::string_view m, const KeyValues& kv) override { add("info", m, kv); }
  void Warn(std::string_view m, const KeyValues& kv) override { add("warn", m, kv); }
  // Matches the whole message exactly and ignores the level.
  int Count(std::string_view msg) {
    std::lock_guard lk(mu);
    int n = 0;
    for (const auto& l : lines) n += l.msg == msg ? 1 : 0;
    return n;
  }
  // Returns a copy of the first match, so the result stays valid after the lock is gone and later
  // lines are added.
  std::optional<logLine> Find(std::string_view msg) {
    std::lock_guard lk(mu);
    for (const auto& l : lines) {
      if (l.msg == msg) return l;
    }
    return std::nullopt;
  }
  // Waits up to ten seconds of real time, not fake clock time, for at least n matching lines. It
  // counts for itself instead of calling Count, which would lock mu a second time.
  bool Await(std::string_view msg, int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] {
      int c = 0;
      for (const auto& l : lines) c += l.msg == msg ? 1 : 0;
      return c >= n;
    });
  }

 private:
  void add(std::string level, std::string_view m, const KeyValues& kv) {
    {
      std::lock_guard lk(mu);
      lines.push_back({std::move(level), std::string(m), kv});
    }
    // Notified after the inner scope has released mu, so a woken Await doesn't run straight into a
    // held lock.
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<logLine> lines;
};

// Turns a logged value into text for comparison. A value that is neither a string nor an Error
// gives "", so a wrong type shows up as a failed comparison and not as an exception.
std::string Text(const storage::supervisor::Value& v) {
  if (auto* s = std::get_if<std::string>(&v.get())) return *s;
  if (auto* e = std::get_if<Error>(&v.get())) return e->message();
  return "";
}

// Serves a preset list of runs, and can hold a beat inside ListAll so that a test decides how long
// the beat lasts.
class fakeRunStore final : public AgentRunStore {
 public:
  std::vector<SupervisedRun> runs;
  std::optional<Error> list_err;
  bool block = false;  // each ListAll waits for Release

  Result<std::optional<SupervisedRun>> Get(const Context&, const std::string&) override { return std::nullopt; }
  // The call is counted before it blocks, so AwaitCalls can return while the beat is still inside.
  // max_inside keeps the highest number of simultaneous calls, which is how overlapping beats
  // would show.
  Result<std::vector<SupervisedRun>> ListAll(const Context&) override {
    std::unique_lock lk(mu);
    ++calls;
    ++inside;
    max_inside = std::max(max_inside, inside);
    cv.notify_all();
    // Each Release is a permit for one call: the wait ends once released is above zero, then the
    // comma expression takes one off. The wait has no timeout, so a test that sets block must
    // release every call it lets start.
    if (block) cv.wait(lk, [&] { return released > 0; }), --released;
    --inside;
    // Checked after the counters are settled, so a failing call doesn't stay counted as inside.
    if (list_err) return Fail(*list_err);
    return runs;
  }
  Result<std::vector<SupervisedRun>> ListRunning(const Context&) override { return runs; }
  Status UpdateState(const Context&, const std::string&, const RunState&) override { return Ok(); }

  bool AwaitCalls(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return calls >= n; });
  }
  // A permit given before the call arrives is kept, and that call then passes without waiting.
  void Release() {
    std::lock_guard lk(mu);
    ++released;
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu. A test may read them directly only while no ListAll call can be running.
  int calls = 0, inside = 0, max_inside = 0, released = 0;
};

struct spawnCall {
  std::string title, prompt, model;
  std::vector<std::string> tools;
  Duration max_runtime;
  std::map<std::string, Json> metadata;
};

// Records what the supervisor asks for and answers with preset results. It has no lock, so it
// suits only tests that call Heartbeat directly and not those that run the loop in a task.
class recordingScheduler final : public SchedulerControl {
 public:
  // Holds a successful false by default; assigning true or a Fail value switches to a running L1
  // or a failed query.
  Result<bool> has_l1 = false;
  std::optional<Error> spawn_err, stop_err;
  std::vector<spawnCall> spawns;
  std::vector<std::pair<std::string, std::string>> stops;

  Result<bool> HasRunningL1(const Context&) override { return has_l1; }
  Status Pause(const Context&, const std::string&) override { return Ok(); }
  Result<std::optional<SupervisedRun>> Spawn(const Context&, const std::string& title, const std::string& prompt,
                                             const std::string& model, const std::vector<std::string>& tools,
                                             Duration max_runtime,
                                             const std::map<std::string, Json>& metadata) override {
    // Recorded before the preset error is returned, so failed attempts count in spawns as well.
    // Stop does the same with stops.
    spawns.push_back({title, prompt, model, tools, max_runtime, metadata});
    if (spawn_err) return Fail(*spawn_err);
    return std::optional<SupervisedRun>(SupervisedRun{.id = "l1-7"});
  }
  Status Stop(const Context&, const std::string& id, const std::string& reason) override {
    stops.emplace_back(id, reason);
    if (stop_err) return Fail(*stop_err);
    return Ok();
  }
};

class SupervisorBeat : public storage::testing::DBFixture {
 protected:
  void SetUp() override {
    DBFixture::SetUp();
    repo = storage::NewSupervisorHeartbeatRepo(db_);
    // The null arguments leave run_store and scheduler_control unset; a test that needs them
    // assigns the doubles afterwards.
    sup = NewSupervisor(nullptr, nullptr, nullptr, nullptr, repo, SupervisorConfig{}, logger, clock);
    // The fake clock moves only on Advance, so run ages measured from this moment are exact to the
    // nanosecond during a beat.
    now = clock->Now();
  }

  // Builds a run relative to now: age sets created_at and idle sets updated_at. Run("s",
  // "RUNNING", 20min, 16min) was created 20 minutes ago and last updated 16 minutes ago. The
  // shared default goal matters for A3, which groups failures by goal.
  SupervisedRun Run(std::string id, std::string_view state, Duration age, Duration idle = 0s,
                    std::string goal = "整理周报", int64_t count = 0) {
    return SupervisedRun{.id = std::move(id), .goal = std::move(goal), .state = std::string(state),
                         .run_count = count, .created_at = now.Add(-age), .updated_at = now.Add(-idle)};
  }

  // The latest beat comes first, so index 0 is the record of the last Heartbeat call.
  std::vector<HeartbeatRecord> Saved() { return repo->List(Context(), 100).value(); }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<recordingLogger> logger = std::make_shared<recordingLogger>();
  std::shared_ptr<storage::SupervisorHeartbeatRepo> repo;
  std::shared_ptr<fakeRunStore> store = std::make_shared<fakeRunStore>();
  std::shared_ptr<recordingScheduler> scheduler = std::make_shared<recordingScheduler>();
  std::shared_ptr<Supervisor> sup;
  Time now;
};

TEST_F(SupervisorBeat, WithoutRunStoreEachBeatStoresOneEmptyHealthyRecord) {
  auto [r, st] = sup->Heartbeat(Context());
  ASSERT_TRUE(st);
  EXPECT_TRUE(r.summary.system_healthy);
  const auto saved = Saved();
  ASSERT_EQ(saved.size(), 1u);
  // The lists are stored as JSON text, and a list that was never filled is written as null, not as
  // [].
  EXPECT_EQ(saved[0].suspicious_items, "null");
  EXPECT_EQ(saved[0].actions_taken, "null");
  EXPECT_FALSE(saved[0].l1_triggered);
  EXPECT_EQ(saved[0].l1_run_id, "");
  EXPECT_EQ(saved[0].tenant_id, "");
  EXPECT_EQ(saved[0].heartbeat_at, now);
  auto line = logger->Find("supervisor heartbeat skipped (agentRunStore nil, L1 degraded)");
  ASSERT_TRUE(line);
  // kv alternates keys and values, so index 0 is the first key and index 1 its value.
  EXPECT_EQ(Text(line->kv.at(0)), "duration_ms");
}

// Calls applyRules directly, without store, scheduler or repository, and flattens each action and
// item to one string so that a whole case compares at once, order included.
TEST_F(SupervisorBeat, RulesFireJustPastTheirLimits) {
  struct Case {
    std::string name;
    std::vector<SupervisedRun> runs;
    std::vector<std::string> actions;     // "type target rule | reason"
    std::vector<std::string> suspicious;  // "id stall_minutes | reason"
  };
  std::vector<SupervisedRun> five, six;
  // Runs r0 to r4 go into both lists and r5 only into six, giving five and six running. At one
  // minute old they are far below the A1 and A2 limits, so only A4 can fire.
  for (int i = 0; i < 6; ++i) {
    (i < 5 ? five : six).push_back(Run("r" + std::to_string(i), "RUNNING", 1min));
    if (i < 5) six.push_back(five.back());
  }
  // A1, A2, A4 and A5 need more than their limit, so a run at exactly 30 minutes passes and one a
  // nanosecond older is stopped. A3 differs: it fires on reaching three failures, but only if they
  // share a goal. The completed run between the failures does not break the count.
  const std::vector<Case> cases = {
      {"A1 at exactly 30 min", {Run("a", "RUNNING", 30min)}, {}, {}},
      {"A1 just over", {Run("a", "RUNNING", 30min + 1ns)}, {"force_stop a A1 | A1 超时: runtime 30m0.000000001s > 30m0s"},
       {}},
      {"A1 reason", {Run("a", "RUNNING", 31min + 4500ms)}, {"force_stop a A1 | A1 超时: runtime 31m4.5s > 30m0s"}, {}},
      {"A2 at 15 min", {Run("s", "RUNNING", 20min, 15min)}, {}, {}},
      {"A2 stalled", {Run("s", "RUNNING", 20min, 16min, "g", 4)}, {}, {"s 16 4 | A2 卡死: 16m0s 未更新（阈值 15m0s）"}},
      {"A3 two failures", {Run("f1", "FAILED", 1h), Run("f2", "FAILED", 1h)}, {}, {}},
      {"A3 three of one goal",
       {Run("f1", "FAILED", 1h), Run("f2", "FAILED", 1h), Run("x", "COMPLETED", 1h), Run("f3", "FAILED", 1h)},
       {"fault_mark 整理周报 A3 | A3 连续失败 3 次（阈值 3）"},
       {}},
      {"A3 three goals",
       {Run("f1", "FAILED", 1h, 0s, "a"), Run("f2", "FAILED", 1h, 0s, "b"), Run("f3", "FAILED", 1h, 0s, "c")},
       {},
       {}},
      {"A4 five running", five, {}, {}},
      {"A4 six running", six, {"reject_spawn global A4 | A4 派发失控: 6 running > 5"}, {}},
      {"A5 at 10 min", {Run("q", "IDLE", 10min)}, {}, {}},
      {"A5 queued", {Run("q", "IDLE", 10min + 1s)}, {}, {"q 10 0 | A5 排队超时: 10m1s 等待中（阈值 10m0s）"}},
      {"order A1 A3 A4, then A2 A5",
       [&] {
         // The six runs plus old make seven running. At 40 minutes old and 20 minutes idle, old
         // breaks both A1 and A2 and so appears in both lists. q is added before old, yet old
         // comes first among the suspicious items: the order follows the rules, not the input.
         auto runs = six;
         runs.push_back(Run("q", "IDLE", 11min));
         runs.push_back(Run("old", "RUNNING", 40min, 20min));
         for (int i = 0; i < 3; ++i) runs.push_back(Run("f" + std::to_string(i), "FAILED", 1h, 0s, "坏目标"));
         return runs;
       }(),
       {"force_stop old A1 | A1 超时: runtime 40m0s > 30m0s", "fault_mark 坏目标 A3 | A3 连续失败 3 次（阈值 3）",
        "reject_spawn global A4 | A4 派发失控: 7 running > 5"},
       {"old 20 0 | A2 卡死: 20m0s 未更新（阈值 15m0s）", "q 11 0 | A5 排队超时: 11m0s 等待中（阈值 10m0s）"}},
  };
  for (const auto& c : cases) {
    // A new result for each case, since applyRules writes its findings into the one it is given.
    HeartbeatResult r;
    sup->applyRules(c.runs, now, r);
    std::vector<std::string> actions, suspicious;
    // The list is unset when no rule fired, which compares here as an empty list.
    for (const auto& a : r.l0_actions.value_or(std::vector<L0Action>{})) {
      actions.push_back(a.type + " " + a.target + " " + a.rule_id + " | " + a.reason);
    }
    for (const auto& s : r.suspicious.value_or(std::vector<SuspiciousItem>{})) {
      suspicious.push_back(s.id + " " + std::to_string(s.stall_minutes) + " " + std::to_string(s.fc_rounds) + " | " +
                           s.suspicion_reason);
    }
    EXPECT_EQ(actions, c.actions) << c.name;
    EXPECT_EQ(suspicious, c.suspicious) << c.name;
  }
}

// Two suspicious items still count as healthy and three do not, while a single action is enough to
// make the system unhealthy.
TEST_F(SupervisorBeat, HealthCountsItemsAndActions) {
  sup->run_store = store;
  const std::vector<std::pair<std::vector<SupervisedRun>, bool>> cases = {
      {{}, true},
      {{Run("q1", "IDLE", 11min), Run("q2", "IDLE", 11min)}, true},
      {{Run("q1", "IDLE", 11min), Run("q2", "IDLE", 11min), Run("q3", "IDLE", 11min)}, false},
      {{Run("f1", "FAILED", 1h), Run("f2", "FAILED", 1h), Run("f3", "FAILED", 1h)}, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    store->runs = cases[i].first;
    auto [r, st] = sup->Heartbeat(Context());
    ASSERT_TRUE(st);
    EXPECT_EQ(r.summary.system_healthy, cases[i].second) << i;
  }
  // The four beats share one repository, so saved[3] belongs to the first case and saved[0] to the
  // last.
  const auto saved = Saved();
  ASSERT_EQ(saved.size(), 4u);
  // The empty beat stores null; without a scheduler control the L1 step is
  // skipped, yet counts as triggered.
  EXPECT_EQ(saved[3].suspicious_items, "null");
  EXPECT_FALSE(saved[3].l1_triggered);
  EXPECT_TRUE(saved[1].l1_triggered);
  EXPECT_EQ(saved[1].l1_run_id, "");
  // Three failures of one goal give an action but no suspicious item, so this column stays null
  // while actions_taken holds an array.
  EXPECT_EQ(saved[0].suspicious_items, "null");
  EXPECT_EQ(saved[0].actions_taken,
            R"([{"type":"fault_mark","target":"整理周报","reason":"A3 连续失败 3 次（阈值 3）","rule_id":"A3"}])");
}

// Runs three beats over the same runs: a normal spawn, then one with an L1 already running, then
// one where the scheduler fails at every step.
TEST_F(SupervisorBeat, OneSupervisorAgentAtATimeAndSpawnFailuresAreLogged) {
  sup->run_store = store;
  sup->scheduler_control = scheduler;
  sup->config.l1_model = "tovarin-pro";
  // q1 has waited past the A5 limit and gives the suspicious item that calls for an L1. old is
  // just over the A1 limit and gives one stop per beat.
  store->runs = {Run("q1", "IDLE", 11min), Run("old", "RUNNING", 31min)};

  auto [r, st] = sup->Heartbeat(Context());
  ASSERT_TRUE(st);
  EXPECT_TRUE(r.l1_triggered);
  EXPECT_EQ(r.l1_run_id, "l1-7");
  ASSERT_EQ(scheduler->spawns.size(), 1u);
  const auto& call = scheduler->spawns[0];
  EXPECT_EQ(call.title, "监督决策：分析心跳发现的可疑 Agent Run");
  EXPECT_EQ(call.prompt, buildL1Prompt(*r.suspicious));
  EXPECT_EQ(call.model, "tovarin-pro");
  EXPECT_EQ(call.tools, GetSupervisorToolNames());
  // The line above compares with the supervisor's own list, so the size is pinned separately; the
  // prompt names the same number of tools.
  EXPECT_EQ(call.tools.size(), 10u);
  EXPECT_EQ(call.max_runtime, 2min);
  EXPECT_EQ(call.metadata.at("role"), "supervisor");
  ASSERT_EQ(scheduler->stops.size(), 1u);
  EXPECT_EQ(scheduler->stops[0].first, "old");
  EXPECT_EQ(Saved().at(0).l1_run_id, "l1-7");

  // A running L1 suppresses the spawn, yet the beat still counts as triggered, with an empty run
  // id because it started none.
  scheduler->has_l1 = true;
  std::tie(r, st) = sup->Heartbeat(Context());
  EXPECT_EQ(scheduler->spawns.size(), 1u);
  EXPECT_TRUE(r.l1_triggered);
  EXPECT_EQ(r.l1_run_id, "");
  EXPECT_EQ(logger->Count("L1 已在运行，跳过本次触发（防惊群）"), 1);

  // A failed query does not prevent the attempt, so spawns grows to two. The spawn itself then
  // fails, which leaves l1_triggered false without failing the beat.
  scheduler->has_l1 = Fail("scheduler down");
  scheduler->spawn_err = Error::New("no slot");
  scheduler->stop_err = Error::New("gone");
  std::tie(r, st) = sup->Heartbeat(Context());
  ASSERT_TRUE(st);
  EXPECT_EQ(scheduler->spawns.size(), 2u);
  EXPECT_FALSE(r.l1_triggered);
  EXPECT_EQ(logger->Count("HasRunningL1 查询失败，继续触发"), 1);
  auto warn = logger->Find("L1 触发失败");
  ASSERT_TRUE(warn);
  EXPECT_EQ(Text(warn->kv.at(1)), "spawn L1 失败: no slot");
  // The actions still ran and the record was stored.
  EXPECT_EQ(scheduler->stops.size(), 3u);
  EXPECT_EQ(logger->Count("L0 Stop 失败"), 1);
  const auto latest = repo->GetLatest(Context()).value();
  ASSERT_TRUE(latest);
  EXPECT_EQ(Saved().size(), 3u);
  EXPECT_FALSE(Saved().at(0).l1_triggered);
}

// The store's error reaches the caller with a prefix, and nothing is saved for that beat.
TEST_F(SupervisorBeat, AFailingRunStoreEndsTheBeatWithoutARecord) {
  sup->run_store = store;
  store->list_err = Error::New("db locked");
  auto [r, st] = sup->Heartbeat(Context());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "ListAll 失败: db locked");
  EXPECT_TRUE(Saved().empty());
}

// A goal of 80 characters is printed whole, while 81 become 77 plus "...", which is 80 again.
// Arguments are limited to 100 in the same way, so 101 become 97 plus "...".
TEST(SupervisorPrompt, PrintsEveryOptionalLineAndCutsLongGoalsAndArguments) {
  const std::string goal80(80, 'g');
  const std::string goal81 = std::string(80, 'h') + "i";
  std::vector<SuspiciousItem> items = {
      SuspiciousItem{.id = "run-1",
                     .agent_name = goal80,
                     .status = "RUNNING",
                     .stall_minutes = 16,
                     .fc_rounds = 4,
                     .last_tool = "web_search",
                     .last_tool_args = std::string(101, 'a'),
                     .error_count = 2,
                     .suspicion_reason = "A2 卡死"},
      SuspiciousItem{.id = "run-2", .agent_name = goal81, .status = "IDLE", .suspicion_reason = "A5 排队超时"},
  };
  // The second item leaves stall time, rounds, tool and error count at their defaults, and the
  // lines for them are missing from its block.
  const std::string want =
      "你是 Tovarin 监督智能体（L1），负责分析心跳扫描发现的可疑 Agent Run 并做出决策。\n\n"
      "## 决策原则\n"
      "1. 优先观察：无法确定时选择『继续观察』，不要误杀正常 Agent\n"
      "2. 果断止损：确定死循环/卡死时立即停止，不要拖延\n"
      "3. 降级处理：系统资源紧张时暂停非关键 Agent，保留核心\n"
      "4. 升级上报：超出处理能力时用 notification_send 上报\n\n"
      "## 可用工具\n"
      "- agent_run_list / agent_run_status / agent_run_events：查看详情\n"
      "  （agent_run_status 和 agent_run_events 需传 run_id，从可疑项列表中直接取 AgentRun ID）\n"
      "- agent_run_stop / agent_run_pause / agent_run_resume：执行决策\n"
      "  \xE2\x9A\xA0\xEF\xB8\x8F 以上三个高权限工具必须传 _caller_role: \"supervisor\"，否则权限拒绝\n"
      "- billing_summary / usage_stats：查看用量\n"
      "- notification_send / notification_list：发通知\n\n"
      "## 心跳发现的可疑项\n\n"
      "1. AgentRun#run-1\n"
      "   目标: " + goal80 + "\n"
      "   状态: RUNNING\n"
      "   卡死时长: 16 分钟\n"
      "   FC 轮次: 4\n"
      "   最后工具: web_search(" + std::string(97, 'a') + "...)\n"
      "   错误次数: 2\n"
      "   原因: A2 卡死\n\n"
      "2. AgentRun#run-2\n"
      "   目标: " + std::string(77, 'h') + "...\n"
      "   状态: IDLE\n"
      "   原因: A5 排队超时\n\n"
      "## 请逐一分析并决策\n"
      "对每个可疑项，使用 agent_run_status 查看详情后决定：\n"
      "- 继续观察（可疑但不确定）\n"
      "- 暂停（agent_run_pause）\n"
      "- 停止（agent_run_stop）\n"
      "- 升级上报（notification_send）\n";
  EXPECT_EQ(buildL1Prompt(items), want);
}

// A value that can't be parsed falls back to five minutes without this warning; one that parses
// but is zero or negative falls back with it.
TEST(SupervisorConfigEnv, IntervalComesFromTheEnvironmentWhenPositive) {
  struct Case {
    std::string value;
    Duration want;
    bool warned;
  };
  for (const auto& c : std::vector<Case>{{"1m", 1min, false},
                                         {"1h30m", 90min, false},
                                         {"abc", 5min, false},
                                         {"0s", 5min, true},
                                         {"-5m", 5min, true}}) {
    Setenv(kSupervisorIntervalEnv, c.value);
    // A new logger for each value, so a warning from an earlier one can't satisfy a later check.
    recordingLogger log;
    const auto cfg = DefaultSupervisorConfig(&log);
    EXPECT_EQ(cfg.heartbeat_interval, c.want) << c.value;
    EXPECT_EQ(log.Find("TOVARIN_SUPERVISOR_INTERVAL 非正数，沿用默认心跳间隔").has_value(), c.warned) << c.value;
  }
  // Needed for the default checks below, and it keeps the last value from leaking into other tests
  // of this process.
  Unsetenv(kSupervisorIntervalEnv);
  const auto cfg = DefaultSupervisorConfig();
  EXPECT_EQ(cfg.heartbeat_interval, 5min);
  EXPECT_EQ(cfg.max_agent_runtime, 30min);
  EXPECT_EQ(cfg.stall_threshold, 15min);
  EXPECT_EQ(cfg.max_child_agents, 5);
  EXPECT_EQ(cfg.max_consecutive_errors, 3);
  EXPECT_EQ(cfg.l1_model, "");
  EXPECT_EQ(cfg.l1_max_runtime, 2min);
}

// Timeline: the first beat starts at 0 min and is held until 3 min, the second runs at 4 min, then
// the context is cancelled.
TEST_F(SupervisorBeat, TheLoopBeatsAtOnceThenPerTickWithoutOverlapAndEndsWithItsContext) {
  sup->run_store = store;
  store->block = true;
  TaskGroup tasks("supervisor-test");
  auto [ctx, cancel] = WithCancel(Context());
  // sup is a fixture member, so a local copy is captured; the task then holds its own reference to
  // the supervisor. The lambda ignores the context the task group passes and uses ctx, so cancel
  // alone ends the loop.
  auto s = sup;
  ASSERT_TRUE(tasks.Go("supervisor-heartbeat", [s, ctx](const Context&) { s->StartHeartbeat(ctx, 1min); }));

  ASSERT_TRUE(store->AwaitCalls(1));  // the first beat, at once, still running
  clock->Advance(1min);
  clock->Advance(1min);
  clock->Advance(1min);
  store->Release();
  // Wait until the loop is asleep on the clock before advancing again; otherwise the minute could
  // pass before the loop has begun its wait.
  ASSERT_TRUE(clock->AwaitSleepers(1));
  // The ticks a slow beat covered are lost: the next beat comes at 4 min.
  clock->Advance(1min);
  ASSERT_TRUE(store->AwaitCalls(2));
  store->Release();
  // The loop sleeps again only after the second beat is over, so the counters and saved records
  // below are read while nothing changes them.
  ASSERT_TRUE(clock->AwaitSleepers(1));
  EXPECT_EQ(store->calls, 2);
  EXPECT_EQ(store->max_inside, 1);
  EXPECT_EQ(Saved().size(), 2u);
  EXPECT_EQ(Text(logger->Find("supervisor heartbeat 启动")->kv.at(1)), "1m0s");

  cancel();
  // The loop notices the cancellation in its own task, so the exit line has to be awaited rather
  // than counted at once.
  ASSERT_TRUE(logger->Await("supervisor heartbeat 退出（ctx 取消）", 1));
  EXPECT_TRUE(tasks.Stop(5s));
}

// Here the loop gets the task group's own context, so Stop must end it without a separate cancel.
TEST_F(SupervisorBeat, TheOrderedStopEndsTheLoop) {
  TaskGroup tasks("supervisor-stop");
  auto s = sup;
  ASSERT_TRUE(tasks.Go("supervisor-heartbeat", [s](const Context& ctx) { s->StartHeartbeat(ctx, 5min); }));
  // A sleeping loop has finished its first beat. Stopping earlier could cut into that beat and
  // make the record count below uncertain.
  ASSERT_TRUE(clock->AwaitSleepers(1));
  EXPECT_TRUE(tasks.Stop(5s));
  EXPECT_EQ(logger->Count("supervisor heartbeat 退出（ctx 取消）"), 1);
  EXPECT_EQ(Saved().size(), 1u);
}

}  // namespace
}  // namespace tovarin::supervisor
