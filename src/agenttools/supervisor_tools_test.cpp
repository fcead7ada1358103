/*
 * Exercises the supervisor tools through a real tool registry, so that schemas, role guard and
 * handlers are tested together. In-memory fakes stand in for the stores, the scheduler and the
 * notifier; they log the calls that matter and return prepared data. Tests fill the fakes,
 * register the tools with a chosen set of deps, call them by name and compare the JSON or the
 * exact error text. The fakes do not act on each other, so stopping or pausing a run leaves its
 * stored state as it was.
 */
#include "agenttools/supervisor_tools.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"

namespace tovarin::agenttools {
namespace {

namespace ss = storage::supervisor;

class fakeRunStore final : public ss::AgentRunStore {
 public:
  Result<std::optional<ss::SupervisedRun>> Get(const Context&, const std::string& id) override {
    for (const auto& r : runs) {
      if (r.id == id) return std::optional<ss::SupervisedRun>(r);
    }
    // The id "gone" yields a successful but empty answer, while other unknown ids yield an error.
    // That lets the tests reach both failure branches of getRun.
    if (id == "gone") return std::optional<ss::SupervisedRun>();
    return Fail(fmt::format("execution {} not found", id));
  }
  Result<std::vector<ss::SupervisedRun>> ListAll(const Context&) override { return runs; }
  Result<std::vector<ss::SupervisedRun>> ListRunning(const Context&) override { return runs; }
  Status UpdateState(const Context&, const std::string& id, const ss::RunState& state) override {
    // Logs the change without applying it, so a run keeps the state it was given at the start of
    // the test.
    updates.push_back(id + "=" + state);
    return Ok();
  }
  std::vector<ss::SupervisedRun> runs;
  std::vector<std::string> updates;
};

class recordingNotifier final : public ss::Notifier {
 public:
  Status Send(const Context&, const std::string& level, const std::string& message) override {
    sent.push_back(level + ":" + message);
    return Ok();
  }
  std::vector<std::string> sent;
};

class fakeHeartbeats final : public ss::HeartbeatRepo {
 public:
  Result<std::optional<ss::HeartbeatRecord>> GetLatest(const Context&) override { return std::nullopt; }
  Result<std::vector<ss::HeartbeatRecord>> List(const Context&, int64_t limit) override {
    // Records the limit and still returns all records, which makes the value the handler passed on
    // visible apart from what comes back.
    asked.push_back(limit);
    return records;
  }
  Status Save(const Context&, ss::HeartbeatRecord*) override { return Ok(); }
  std::vector<ss::HeartbeatRecord> records;
  std::vector<int64_t> asked;
};

class fakeScheduler final : public supervisor::SchedulerControl {
 public:
  Result<bool> HasRunningL1(const Context&) override { return false; }
  Status Pause(const Context&, const std::string& id) override {
    // Pause and Stop write to the same log, so a test can check their order as well as their
    // arguments.
    calls.push_back("pause " + id);
    return Ok();
  }
  Result<std::optional<ss::SupervisedRun>> Spawn(const Context&, const std::string&, const std::string&,
                                                 const std::string&, const std::vector<std::string>&, Duration,
                                                 const std::map<std::string, Json>&) override {
    return std::optional<ss::SupervisedRun>();
  }
  Status Stop(const Context&, const std::string& id, const std::string& reason) override {
    calls.push_back("stop " + id + " " + reason);
    return Ok();
  }
  std::vector<std::string> calls;
};

class fakeBilling final : public supervisor::BillingStore {
 public:
  Result<supervisor::UsageSummary> GetUsage(const Context&, const std::string& tenant) override {
    auto s = summary;
    // Echoes the requested tenant in place of the prepared one, so the reply shows which tenant
    // the handler really asked for.
    s.tenant_id = tenant;
    return s;
  }
  supervisor::UsageSummary summary;
};

// The two timestamps lie five minutes apart, so expected texts reveal whether a field came from
// created_at or updated_at.
ss::SupervisedRun run(std::string id, std::string state, int64_t count = 0, std::string goal = "goal") {
  ss::SupervisedRun r;
  r.id = std::move(id);
  r.state = std::move(state);
  r.run_count = count;
  r.goal = std::move(goal);
  r.created_at = Time::Date(2026, 1, 1, 0, 0, 0, 0, 0);
  r.updated_at = Time::Date(2026, 1, 1, 0, 5, 0, 0, 0);
  return r;
}

struct SupervisorTools : ::testing::Test {
  std::shared_ptr<fakeRunStore> store = std::make_shared<fakeRunStore>();
  std::shared_ptr<recordingNotifier> notifier = std::make_shared<recordingNotifier>();
  std::shared_ptr<fakeHeartbeats> heartbeats = std::make_shared<fakeHeartbeats>();
  fc::mcp::ToolRegistry reg;

  // The configuration of this system: no billing store, no scheduler.
  void Register(SupervisorToolDeps deps) { RegisterSupervisorTools(reg, deps); }
  // The values are positional and follow the field order of SupervisorToolDeps: run store,
  // billing, scheduler, notifier, heartbeats, tenant. Reordering that struct would break these
  // lists.
  void RegisterLite() { Register({store, nullptr, nullptr, notifier, heartbeats, ""}); }
  Result<Json> Call(const std::string& tool, const SortedJson& args) { return reg.CallTool(Context(), tool, args); }
  // Within the fixture this name hides the free Ok() that the fakes return; they are defined
  // outside it and still reach the free one.
  Json Ok(const std::string& tool, const SortedJson& args) {
    auto out = Call(tool, args);
    // The streamed text is evaluated when the expectation fails, so error() is not touched on a
    // successful result.
    EXPECT_TRUE(out) << tool << " " << args.dump() << ": " << out.error().message();
    // EXPECT does not end the test, so an empty value is returned on failure rather than
    // dereferencing a result that holds none.
    return out ? *out : Json();
  }
  std::string Err(const std::string& tool, const SortedJson& args) {
    auto out = Call(tool, args);
    EXPECT_FALSE(out) << tool << " " << args.dump();
    return out ? "" : out.error().message();
  }
};

TEST_F(SupervisorTools, RoleGuardComesFirstAndRunControlIsDisabledHere) {
  RegisterLite();
  // There is no scheduler here either, yet the role error comes back, which proves that the guard
  // runs before the handler's own checks.
  EXPECT_EQ(Err("agent_run_stop", {{"run_id", "r"}}), "permission denied: 此工具仅限 supervisor 角色调用（got role=\"\"）");
  EXPECT_EQ(Err("agent_run_pause", {{"run_id", "r"}, {"_caller_role", "Supervisor"}}),
            "permission denied: 此工具仅限 supervisor 角色调用（got role=\"Supervisor\"）");
  for (const char* tool : {"agent_run_stop", "agent_run_pause", "agent_run_resume"}) {
    // The calls carry a proper role but no run_id: the missing scheduler is reported ahead of the
    // missing argument.
    EXPECT_EQ(Err(tool, {{"_caller_role", "supervisor"}}),
              fmt::format("{} disabled: SchedulerControl not configured", tool));
  }
  fc::mcp::ToolRegistry empty;
  // Empty deps are enough to register; the tools complain when they are called.
  RegisterSupervisorTools(empty, {});
  for (const char* tool : {"agent_run_list", "agent_run_status", "agent_run_events"}) {
    auto out = empty.CallTool(Context(), tool, {{"run_id", "r"}});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), fmt::format("{} disabled: AgentRunStore not configured", tool));
  }
  // A scheduler but no run store: resume has nothing to check or reset.
  fc::mcp::ToolRegistry sched_only;
  RegisterSupervisorTools(sched_only, {nullptr, nullptr, std::make_shared<fakeScheduler>(), nullptr, nullptr, ""});
  auto resumed = sched_only.CallTool(Context(), "agent_run_resume", {{"run_id", "r"}, {"_caller_role", "supervisor"}});
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error().message(), "agent_run_resume disabled: AgentRunStore not configured");
}

TEST_F(SupervisorTools, ListFiltersByWordAndCutsByLimit) {
  // More idle runs than the cap of 200, placed ahead of the others. The RUNNING and CANCELLED runs
  // are reachable just because filtering comes before the limit.
  for (int i = 0; i < 210; ++i) store->runs.push_back(run("q" + std::to_string(i), "IDLE"));
  store->runs.push_back(run("a", "RUNNING", 0, std::string(100, 'g')));
  store->runs.push_back(run("b", "CANCELLED"));
  RegisterLite();
  const Json running = Ok("agent_run_list", {{"status", "RuNNing"}});
  ASSERT_EQ(running["total"], 1);
  // The goal has 100 bytes and the list allows 80: 77 are kept and three dots fill the rest.
  EXPECT_EQ(running["runs"][0]["goal"], std::string(77, 'g') + "...");
  EXPECT_EQ(running["runs"][0]["created_at"], "2026-01-01T00:00:00Z");
  EXPECT_GT(running["runs"][0]["runtime_ms"].get<int64_t>(), 0);
  EXPECT_EQ(Ok("agent_run_list", {{"status", "stopped"}})["runs"][0]["id"], "b");
  EXPECT_EQ(Ok("agent_run_list", {{"status", "queued"}, {"limit", 300}})["total"], 200);
  // Pairs of the limit sent and the count expected from 212 runs. 500 is capped at 200; 0, -1 and
  // the string "5" take the default of 50; 0.5 truncates to 0 and 7.9 to 7.
  for (const auto& [limit, want] :
       std::vector<std::pair<SortedJson, int>>{{500, 200}, {0, 50}, {-1, 50}, {"5", 50}, {0.5, 0}, {7.9, 7}}) {
    EXPECT_EQ(Ok("agent_run_list", {{"limit", limit}})["total"], want) << limit.dump();
  }
  // The single-run query returns the same 100-byte goal without cutting it.
  EXPECT_EQ(Ok("agent_run_status", {{"run_id", "a"}})["goal"], std::string(100, 'g'));
}

TEST(SupervisorWords, NormalizeStateAndHelpers) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"idle", "IDLE"},         {"Queued", "IDLE"},       {"running", "RUNNING"},   {"PAUSED", "PAUSED"},
      {"failed", "FAILED"},     {"completed", "COMPLETED"}, {"stopped", "CANCELLED"}, {"canceled", "CANCELLED"},
      {"cancelled", "CANCELLED"}, {"weird", "WEIRD"}};
  for (const auto& [word, state] : cases) EXPECT_EQ(normalizeState(word), state) << word;
  // A text of exactly the maximum length is left alone; shortening starts one byte later.
  EXPECT_EQ(truncateStr(std::string(80, 'x'), 80), std::string(80, 'x'));
  EXPECT_TRUE(isTerminalState("FAILED"));
  EXPECT_FALSE(isTerminalState("PAUSED"));
  // Terminal states are matched as stored, in upper case.
  EXPECT_FALSE(isTerminalState("completed"));
  EXPECT_EQ(parseJSONArray(R"([1,"a"])").size(), 2u);
  // Covers no text, valid JSON that is not an array, plain words and a truncated array; each must
  // come back as an empty array.
  for (const char* bad : {"", "{}", "not json", "[1,"}) EXPECT_EQ(parseJSONArray(bad), Json::array()) << bad;
}

TEST_F(SupervisorTools, StatusAndEventsOfOneRun) {
  store->runs.push_back(run("done", "COMPLETED", 3));
  store->runs.push_back(run("fresh", "RUNNING", 0));
  RegisterLite();
  // A run_id of the wrong type reads as empty and is reported as missing, not converted to "5".
  EXPECT_EQ(Err("agent_run_status", {{"run_id", 5}}), "run_id required");
  // A store error is wrapped with the tool's own text, whereas the next case, an empty answer,
  // gets the separate not-found text.
  EXPECT_EQ(Err("agent_run_status", {{"run_id", "x9"}}), "查询运行实体失败: execution x9 not found");
  EXPECT_EQ(Err("agent_run_status", {{"run_id", "gone"}}), "运行实体不存在 (id=gone)");
  const Json status = Ok("agent_run_status", {{"run_id", "done"}});
  EXPECT_EQ(status["is_terminal"], true);
  EXPECT_TRUE(status.contains("stall_ms"));

  const Json events = Ok("agent_run_events", {{"run_id", "done"}});
  // Comparing the dumped text also pins the order of the keys, which follows insertion and not the
  // alphabet.
  EXPECT_EQ(events.dump(),
            R"({"run_id":"done","events":[)"
            R"({"type":"created","timestamp":"2026-01-01T00:00:00Z","data":{"goal":"goal"}},)"
            R"({"type":"cycle_end","timestamp":"2026-01-01T00:05:00Z","data":{"run_count":3}},)"
            R"({"type":"COMPLETED","timestamp":"2026-01-01T00:05:00Z","data":{}}],"total":3})");
  const Json one = Ok("agent_run_events", {{"run_id", "done"}, {"limit", 1}});
  EXPECT_EQ(one["total"], 1);
  EXPECT_EQ(one["events"][0]["type"], "created");
  // 1e30 does not fit in an int64_t. It is saturated to the maximum, so all three events are
  // returned.
  EXPECT_EQ(Ok("agent_run_events", {{"run_id", "done"}, {"limit", 1e30}})["total"], 3);
  // With run_count 0 and a state that is not terminal, the creation event is the single one
  // derived.
  EXPECT_EQ(Ok("agent_run_events", {{"run_id", "fresh"}})["total"], 1);
}

TEST_F(SupervisorTools, RunControlWithAScheduler) {
  // One run for each kind of precondition: active, paused and finished.
  store->runs = {run("r", "RUNNING"), run("p", "PAUSED"), run("c", "COMPLETED")};
  auto sched = std::make_shared<fakeScheduler>();
  Register({store, nullptr, sched, notifier, heartbeats, ""});
  const SortedJson role = {{"_caller_role", "supervisor"}};
  // Merges the supervisor role into the arguments so that every call in this test passes the guard
  // and reaches the state checks.
  auto with = [&](SortedJson args) {
    args.update(role);
    return args;
  };
  EXPECT_EQ(Err("agent_run_stop", with({{"run_id", "c"}})), "运行实体已终态 COMPLETED，不可停止");
  // No reason is given, so the default text appears here and again in the scheduler's log below.
  EXPECT_EQ(Ok("agent_run_stop", with({{"run_id", "r"}}))["message"], "运行实体 r 已停止（原因：L1 supervisor 决策停止）");
  EXPECT_EQ(Err("agent_run_pause", with({{"run_id", "p"}})), "运行实体状态 PAUSED 不可暂停（仅 RUNNING 可暂停）");
  // Pausing "r" after it was stopped works because the fake scheduler does not update the store,
  // where "r" is still RUNNING.
  EXPECT_EQ(Ok("agent_run_pause", with({{"run_id", "r"}}))["state"], "PAUSED");
  EXPECT_EQ(Err("agent_run_resume", with({{"run_id", "r"}})), "运行实体状态 RUNNING 不可恢复（仅 PAUSED 可恢复）");
  EXPECT_EQ(Ok("agent_run_resume", with({{"run_id", "p"}}))["message"], "运行实体 p 状态已重置为 IDLE（需手动重新 Run）");
  // The two refused calls, on "c" and "p", are absent from the log: the state is checked before
  // the scheduler is called. The resume is absent as well.
  EXPECT_EQ(sched->calls, (std::vector<std::string>{"stop r L1 supervisor 决策停止", "pause r"}));
  // Resuming shows up in the run store instead, as a single change to IDLE.
  EXPECT_EQ(store->updates, std::vector<std::string>{"p=IDLE"});
}

TEST_F(SupervisorTools, BillingUsageAndNotifications) {
  RegisterLite();
  // Run once without and once with a tenant. Without a billing store the argument is ignored, so
  // both replies carry the empty tenant from deps.
  for (const SortedJson& args : {SortedJson::object(), SortedJson{{"tenant_id", "t1"}}}) {
    EXPECT_EQ(Ok("billing_summary", args).dump(),
              R"({"tenant_id":"","message":"billing not configured in lite edition","enabled":false})");
    EXPECT_EQ(Ok("usage_stats", args).dump(),
              R"({"tenant_id":"","message":"usage stats not available in lite edition","enabled":false})");
  }
  EXPECT_EQ(Err("notification_send", {{"level", "warn"}}), "message required");
  // No level is given; both the reply and the notifier's log show "info".
  EXPECT_EQ(Ok("notification_send", {{"message", "磁盘将满"}}).dump(),
            R"({"level":"info","message":"磁盘将满","sent":true})");
  EXPECT_EQ(notifier->sent, std::vector<std::string>{"info:磁盘将满"});

  fc::mcp::ToolRegistry none;
  RegisterSupervisorTools(none, {});
  // Message and notifier are both missing here, and the message is the one reported. The next call
  // supplies a message and gets to the notifier check.
  auto empty = none.CallTool(Context(), "notification_send", {{"message", ""}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "message required");
  auto unset = none.CallTool(Context(), "notification_send", {{"message", "m"}});
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().message(), "notification_send disabled: Notifier not configured");
  EXPECT_EQ(none.CallTool(Context(), "notification_list", {})->dump(),
            R"({"records":[],"total":0,"message":"HeartbeatRepo not configured"})");

  // With a billing store: the tenant falls back to the record's, and the
  // derived usage figures.
  auto billing = std::make_shared<fakeBilling>();
  fc::mcp::ToolRegistry billed;
  RegisterSupervisorTools(billed, {nullptr, billing, nullptr, nullptr, nullptr, ""});
  // Neither the arguments nor deps name a tenant, so the call fails before the billing store is
  // asked.
  auto no_tenant = billed.CallTool(Context(), "usage_stats", {});
  ASSERT_FALSE(no_tenant);
  EXPECT_EQ(no_tenant.error().message(), "tenant_id required（deps.TenantID 也为空）");
  struct usageCase {
    int64_t used, limit;
    double pct, remaining;
    bool exhausted, warn;
  };
  // 80 of 100 sits exactly on the warning threshold, which counts as a warning. At 100 and 120 the
  // quota is exhausted, and the remainder is held at 0. With a limit of 0, five used tokens do not
  // count as exhausted.
  for (const auto& c : std::vector<usageCase>{{80, 100, 0.8, 0.2, false, true},
                                               {100, 100, 1.0, 0, true, false},
                                               {120, 100, 1.2, 0, true, false},
                                               {5, 0, 0.5, 0, false, false}}) {
    billing->summary = {c.used, c.limit, c.pct, ""};
    auto out = billed.CallTool(Context(), "usage_stats", {{"tenant_id", "t9"}});
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)["tenant_id"], "t9");
    // Compared with a tolerance because 1 - 0.8 is not exactly 0.2 in binary floating point.
    EXPECT_NEAR((*out)["remaining_pct"].get<double>(), c.remaining, 1e-9) << c.used;
    EXPECT_EQ((*out)["quota_exhausted"], c.exhausted) << c.used;
    EXPECT_EQ((*out)["quota_warn"], c.warn) << c.used;
  }
}

TEST_F(SupervisorTools, NotificationListParsesTheStoredArrays) {
  ss::HeartbeatRecord good;
  good.id = 7;
  good.heartbeat_at = Time::Date(2026, 2, 3, 4, 5, 6, 0, 0);
  good.suspicious_items = R"([{"run_id":"a"},{"run_id":"b"}])";
  good.actions_taken = R"(["warn"])";
  ss::HeartbeatRecord bad;
  // Broken text in one column and nothing set in the other; the record must still be listed, with
  // empty arrays.
  bad.suspicious_items = "{broken";
  heartbeats->records = {good, bad};
  RegisterLite();
  const Json out = Ok("notification_list", {{"limit", 1000}});
  // The handler lowers 1000 to 100 before it asks the repository, which the log confirms.
  EXPECT_EQ(heartbeats->asked, std::vector<int64_t>{100});
  ASSERT_EQ(out["total"], 2);
  EXPECT_EQ(out["records"][0]["suspicious_count"], 2);
  EXPECT_EQ(out["records"][0]["actions_count"], 1);
  EXPECT_EQ(out["records"][0]["heartbeat_at"], "2026-02-03T04:05:06Z");
  EXPECT_EQ(out["records"][1]["suspicious_count"], 0);
  EXPECT_EQ(out["records"][1]["suspicious_items"], Json::array());
  // A limit given as a string is not a number, so the repository is asked for the default of 10.
  Ok("notification_list", {{"limit", "3"}});
  EXPECT_EQ(heartbeats->asked.back(), 10);
}

TEST(SupervisorRegistration, TenToolsInTheirRegistryAndOneInTheChat) {
  fc::mcp::ToolRegistry sup;
  RegisterSupervisorTools(sup, {});
  std::vector<std::string> names;
  for (const auto& t : sup.ListTools()) names.push_back(t.name);
  // Both lists are sorted, so the comparison covers the set of names and not their order. A tool
  // added to the registration must also appear in GetSupervisorToolNames.
  std::sort(names.begin(), names.end());
  std::vector<std::string> want = supervisor::GetSupervisorToolNames();
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
  const auto toolsets = sup.ToolsetMap();
  EXPECT_EQ(toolsets.at("agent_run_list"), "supervisor");
  EXPECT_EQ(toolsets.at("usage_stats"), "supervisor");
  EXPECT_EQ(toolsets.at("notification_send"), "notification");
  for (const auto& t : sup.ListTools()) {
    if (t.name == "agent_run_stop") {
      // The role must be declared as required, not merely checked by the guard when the call
      // arrives.
      EXPECT_EQ(t.input_schema["required"], SortedJson({"run_id", "_caller_role"}));
    }
    if (t.name == "billing_summary") {
      EXPECT_FALSE(t.input_schema.contains("required"));
    }
  }

  fc::mcp::ToolRegistry chat;
  RegisterSupervisorReadonlyTools(chat, {});
  const auto listed = chat.ListTools();
  // The chat must see a single tool; none of those that act on runs may turn up in this registry.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "notification_list");
  EXPECT_EQ(listed[0].toolset, "notification");
  EXPECT_EQ(listed[0].description, "列出最近的心跳记录（含可疑项与 L1 决策审计跟踪）。用于排查运行状态异常原因。");
}

}  // namespace
}  // namespace tovarin::agenttools
