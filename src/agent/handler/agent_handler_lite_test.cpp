/*
 * Exercises the agent routes end to end: requests pass through a real engine and a database
 * fixture, while a scripted executor stands in for the sub-agent so that a test decides when a run
 * ends and with what result. The usual path is Hold, post a run, wait in AwaitEntered until the
 * run is inside the executor, let it go by Release, a cancel or a stop, then read the record after
 * AwaitIdle. The fixture owns the engine, executor, repository and task group and builds them anew
 * for each test. The last test checks the status mapping alone, without a database.
 */
#include "agent/handler/agent_handler_lite.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "agent/experts.hpp"
#include "net/testing.hpp"
#include "storage/expert_template_repository.hpp"
#include "storage/test_support.hpp"

namespace tovarin::agent::handler {
namespace {

using namespace std::chrono_literals;

// Runs hold until released (or their context ends); each answers the next
// scripted result, or a plain success.
class BlockingExecutor final : public SubagentExecutor {
 public:
  // The context is checked before a permit or a scripted result is taken, so a cancelled run uses
  // up neither and the next run still finds them.
  Result<SubagentResult> Run(const Context& ctx, SubagentSpec spec) override {
    std::unique_lock lock(mu_);
    // Recorded under the same lock as entered_ and before the wait, so once AwaitEntered(n)
    // returns true at least n specs are present.
    specs.push_back(spec);
    ++entered_;
    // Wakes AwaitEntered, which waits on the same condition variable. The loop below wakes by
    // itself every 5 ms because nothing notifies cv_ when a context ends.
    cv_.notify_all();
    while (hold_ && permits_ == 0 && !ctx.Done()) cv_.wait_for(lock, 5ms);
    // Sets only the reason and leaves the status at its default, so the recorded outcome has to
    // come from the reason.
    if (ctx.Done()) {
      SubagentResult r;
      r.reason = "cancelled";
      return r;
    }
    // A permit is spent even when hold_ is off, so permits should be given out only for runs that
    // are expected.
    if (permits_ > 0) --permits_;
    if (!results_.empty()) {
      // Scripted results go out first in, first out, to whichever run gets here next. A scripted
      // Fail is returned as the executor's error.
      auto r = results_.front();
      results_.erase(results_.begin());
      return r;
    }
    SubagentResult r;
    r.status = SubagentSuccess;
    r.output = "done";
    return r;
  }
  Result<ParallelResult> RunParallel(const Context&, RunParallelOpts) override { return ParallelResult{}; }
  void SetModelFn(ModelFn) override {}

  // Stays on for the rest of the test: Release only adds permits, so each later run needs one of
  // its own.
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  // Permits are counted, not signalled: one given before a run arrives is kept until that run
  // takes it.
  void Release(int n) {
    std::lock_guard lock(mu_);
    permits_ += n;
    cv_.notify_all();
  }
  void Script(Result<SubagentResult> r) {
    std::lock_guard lock(mu_);
    results_.push_back(std::move(r));
  }
  // entered_ never goes down, so n counts the runs since the fixture was built, not those now
  // inside. Answers false after 10 seconds.
  bool AwaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return entered_ >= n; });
  }
  int Entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }
  // Tests read this without the lock, so they do it only after AwaitIdle, when no run can still
  // append.
  std::vector<SubagentSpec> specs;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  int permits_ = 0;
  int entered_ = 0;
  std::vector<Result<SubagentResult>> results_;
};

fc::FCToolDef Def(const std::string& name) {
  fc::FCToolDef d;
  d.function.name = name;
  return d;
}

// Holds one handler over a seeded database. Runs go to the fixture's own task group, which lets a
// test wait for them or stop them without touching the process-wide group.
class AgentEndpoints : public storage::testing::DBFixture {
 protected:
  void SetUp() override {
    DBFixture::SetUp();
    runs = storage::NewAgentRunRepository(db_);
    handler = std::make_shared<AgentLiteHandler>(db_, logging::Logger());
    handler->SetTasks(&tasks);
    handler->SetRunDeps(exec, runs, {Def("web_search"), Def("file"), Def("bash_exec")});
    Mount(handler);
    // These are the 8 built-in experts that the listing test counts.
    ASSERT_TRUE(SeedBuiltinExperts(Context(), storage::NewExpertAgentTemplateRepository(db_).get()));
  }
  void TearDown() override {
    // The order matters: permits free the held runs, Stop waits for them, and only then may the
    // database go, since an ending run still writes its record there.
    exec->Release(1000);
    (void)tasks.Stop(5s);
    DBFixture::TearDown();
  }
  // Replaces the engine, so a test can call it again to put a differently equipped handler behind
  // the same paths.
  void Mount(const std::shared_ptr<AgentLiteHandler>& h) {
    engine = std::make_unique<net::Engine>();
    // Takes the place of the token check: the X-Account header becomes the request's account. Call
    // omits the header for an empty account, which then reads as no account at all.
    engine->Use([](net::Request& c) {
      c.Set("account_id", c.GetHeader("X-Account"));
      c.Next();
    });
    auto agents = engine->Group("/api/v1/agents");
    MountAgentRoutes(agents, h);
  }
  net::testing::Answer Call(const std::string& method, const std::string& target, const std::string& body = "",
                            const std::string& account = "") {
    net::Header h{{"Content-Type", "application/json"}};
    if (!account.empty()) h.Set("X-Account", account);
    return net::testing::Serve(*engine, {.method = method, .target = target, .header = h, .body = body});
  }
  // Answers "" both for a failed query and for a missing row.
  std::string IdOf(const std::string& name) {
    auto row = db_->QueryRow(Context(), "SELECT id FROM agent_templates WHERE name = ?", {name});
    return row && *row ? (*row)->Text("id") : "";
  }
  // The name is pasted into the JSON text unescaped, so it must not contain quotes or backslashes.
  std::string Created(const std::string& name, const std::string& account = "") {
    auto a = Call("POST", "/api/v1/agents",
                  R"({"name":")" + name + R"(","system_prompt":"p","tools":["web_search","file"]})", account);
    EXPECT_EQ(a.status, 201) << a.body;
    return a.JSON()["data"]["id"].get<std::string>();
  }
  std::string RunStatus(const std::string& task) {
    auto r = runs->GetByTaskID(Context(), task);
    return r && *r ? (*r)->status : "<none>";
  }
  // Until every run has returned (its record is final then).
  void AwaitIdle() {
    // A failed ASSERT here leaves only this helper; the calling test goes on.
    ASSERT_TRUE(tasks.Wait(SteadyTime::clock::now() + 10s));
    EXPECT_EQ(handler->ActiveRuns(), 0u);
  }

  // The handler keeps only a raw pointer to this group. Being declared first, it is destroyed
  // after the handler and the engine.
  TaskGroup tasks{"agent-runs"};
  std::shared_ptr<BlockingExecutor> exec = std::make_shared<BlockingExecutor>();
  std::shared_ptr<storage::AgentRunRepository> runs;
  std::shared_ptr<AgentLiteHandler> handler;
  std::unique_ptr<net::Engine> engine;
};

TEST_F(AgentEndpoints, CreateChecksItsBodyAndAnswersTheNewTemplate) {
  const std::string long_name(65, 'n');
  struct Case {
    std::string body;
    int status;
    std::string prefix;
  };
  // The first three bodies fail while being read: no system_prompt, a name of 65 characters,
  // broken JSON. The fourth reads well but takes the name of a seeded expert, so it fails later
  // and gives 500.
  for (const auto& c : std::vector<Case>{
           {R"({"name":"a"})", 400, "请求参数错误: "},
           {R"({"name":")" + long_name + R"(","system_prompt":"p"})", 400, "请求参数错误: "},
           {"{", 400, "请求参数错误: "},
           {R"({"name":"sys_dev_expert","system_prompt":"p"})", 500, "创建 agent 失败: "},
       }) {
    auto a = Call("POST", "/api/v1/agents", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    const std::string msg = a.JSON()["message"].get<std::string>();
    EXPECT_TRUE(msg.starts_with(c.prefix)) << msg;
    // The message must be longer than its prefix, which proves that the underlying reason was
    // appended.
    EXPECT_GT(msg.size(), c.prefix.size()) << msg;
    EXPECT_EQ(msg.find("必填"), std::string::npos) << msg;  // the reader's text, not the translation
  }
  auto a = Call("POST", "/api/v1/agents", R"({"name":"mine","system_prompt":"p","capabilities":["x"]})");
  ASSERT_EQ(a.status, 201);
  const Json t = a.JSON()["data"];
  // Pins the number of fields in the answer, so adding or dropping one fails here. Capabilities
  // are accepted on input but not returned.
  EXPECT_EQ(t.size(), 12u);
  EXPECT_EQ(t["state"], "IDLE");
  EXPECT_EQ(t["is_system"], false);
  EXPECT_EQ(t["tools"], Json::array());
  EXPECT_TRUE(t["id"].get<std::string>().starts_with("usr-"));
  EXPECT_FALSE(t.contains("capabilities"));
}

TEST_F(AgentEndpoints, UpdateAndDelete) {
  const std::string id = Created("mine");
  EXPECT_EQ(Call("PUT", "/api/v1/agents/" + id, "{}").JSON()["message"], "没有需要更新的字段");
  EXPECT_EQ(Call("PUT", "/api/v1/agents/nope", R"({"name":"x"})").status, 404);
  // An empty array counts as a change and is stored as the text "[]", whereas null counts as not
  // given. The state is taken over as sent.
  auto a = Call("PUT", "/api/v1/agents/" + id, R"({"tools":[],"description":null,"state":"WHATEVER"})");
  ASSERT_EQ(a.status, 200) << a.body;
  const Json updates = a.JSON()["data"]["updates"];
  EXPECT_EQ(updates["tools"], "[]");
  EXPECT_EQ(updates["state"], "WHATEVER");
  EXPECT_TRUE(updates.contains("updated_at"));
  EXPECT_FALSE(updates.contains("description"));
  // Reads the column itself, since the returned updates alone would not prove that anything was
  // stored.
  EXPECT_EQ(db_->QueryRow(Context(), "SELECT tools FROM agent_templates WHERE id = ?", {id}).value()->Text("tools"),
            "[]");

  // Built-ins refuse deletion with 403 but, as the rename below shows, accept updates.
  const std::string dev = IdOf("sys_dev_expert");
  auto d = Call("DELETE", "/api/v1/agents/" + dev);
  EXPECT_EQ(d.status, 403);
  EXPECT_EQ(d.JSON()["code"], 40001);
  EXPECT_EQ(d.JSON()["message"], "系统内置专家不可删除");
  EXPECT_EQ(Call("DELETE", "/api/v1/agents/" + id).JSON()["data"]["status"], "deleted");
  // Deleting twice is not idempotent: the second call finds no template.
  EXPECT_EQ(Call("DELETE", "/api/v1/agents/" + id).status, 404);

  // A renamed built-in stays a built-in; the next seed writes a new row of the name.
  ASSERT_EQ(Call("PUT", "/api/v1/agents/" + dev, R"({"name":"renamed"})").status, 200);
  EXPECT_EQ(Call("GET", "/api/v1/agents/" + dev).JSON()["data"]["is_system"], true);
  ASSERT_TRUE(SeedBuiltinExperts(Context(), storage::NewExpertAgentTemplateRepository(db_).get()));
  EXPECT_NE(IdOf("sys_dev_expert"), "");
  EXPECT_NE(IdOf("sys_dev_expert"), dev);
}

TEST_F(AgentEndpoints, AccountsSeeTheirOwnAndTheBuiltins) {
  const std::string theirs = Created("theirs", "acct-a");
  // Another account gets 404, not 403, so the answer is the same as for an id that does not exist.
  for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "", ""}, {"PUT", "", R"({"name":"x"})"}, {"DELETE", "", ""}, {"POST", "/run", R"({"instruction":"i"})"}}) {
    EXPECT_EQ(Call(method, "/api/v1/agents/" + theirs + path, body, "acct-b").status, 404) << method << path;
  }
  EXPECT_EQ(Call("GET", "/api/v1/agents/" + IdOf("sys_ops_expert"), "", "acct-b").status, 200);
  // acct-b sees the 8 built-ins; acct-a sees those plus its own template, 9.
  EXPECT_EQ(Call("GET", "/api/v1/agents", "", "acct-b").JSON()["data"]["total"], 8);
  EXPECT_EQ(Call("GET", "/api/v1/agents", "", "acct-a").JSON()["data"]["total"], 9);
  EXPECT_EQ(Call("GET", "/api/v1/agents").JSON()["data"]["total"], 9);  // no account: no limit
  // Proves that the refused run request above never reached the executor.
  EXPECT_EQ(exec->Entered(), 0);
}

TEST_F(AgentEndpoints, RunAnswersRunningThenRecordsTheMappedOutcome) {
  // Must come before the request, otherwise the run could end before its "running" state is read.
  exec->Hold();
  const std::string id = Created("mine");
  auto a = Call("POST", "/api/v1/agents/" + id + "/run",
                R"({"instruction":"go","use_tools":true,"tools":["web_search","no_such_tool"]})");
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string task = a.JSON()["data"]["task_id"].get<std::string>();
  EXPECT_EQ(a.JSON()["data"]["status"], "running");
  EXPECT_TRUE(task.starts_with("run-"));
  EXPECT_EQ(Call("GET", "/api/v1/agents/" + id + "/run/" + task).JSON()["data"]["status"], "running");
  // The run takes its result only after the wait, so a result scripted from here on is still the
  // one it gets. Script must precede Release, or the run could pass with the default success.
  ASSERT_TRUE(exec->AwaitEntered(1));
  // Only the reason is set, so "timeout" comes from the reason; the partial result then becomes
  // the record's output.
  SubagentResult timed_out;
  timed_out.reason = "timeout";
  timed_out.partial_result = "half";
  timed_out.tokens_in = 7;
  exec->Script(timed_out);
  exec->Release(1);
  AwaitIdle();
  auto rec = Call("GET", "/api/v1/agents/" + id + "/run/" + task).JSON()["data"];
  EXPECT_EQ(rec["status"], "timeout");
  EXPECT_EQ(rec["output"], "half");
  EXPECT_EQ(rec["tokens_in"], 7);
  ASSERT_EQ(exec->specs.size(), 1u);
  // Two names were asked for, but only web_search is among the three known definitions; the
  // unknown name is dropped without an error.
  EXPECT_EQ(exec->specs[0].tools.size(), 1u);
  EXPECT_EQ(exec->specs[0].tools[0].function.name, "web_search");
  EXPECT_EQ(exec->specs[0].timeout, kAgentRunTimeout);
  EXPECT_EQ(exec->specs[0].role, "mine");

  // Without use_tools none, whatever the template lists; a failing run is "failed".
  exec->Script(Fail("boom"));
  // hold_ is still on, so this permit is put down in advance and the next run passes without
  // blocking.
  exec->Release(1);
  auto b = Call("POST", "/api/v1/agents/" + id + "/run", R"({"instruction":"again"})");
  AwaitIdle();
  EXPECT_TRUE(exec->specs.at(1).tools.empty());
  auto rec2 = runs->GetByTaskID(Context(), b.JSON()["data"]["task_id"].get<std::string>()).value().value();
  EXPECT_EQ(rec2.status, "failed");
  EXPECT_EQ(rec2.error, "boom");
}

TEST_F(AgentEndpoints, CancelEndsABlockedRunAndLeavesFinishedOnesAlone) {
  exec->Hold();
  const std::string id = IdOf("sys_doc_expert");
  const std::string task =
      Call("POST", "/api/v1/agents/" + id + "/run", R"({"instruction":"go"})").JSON()["data"]["task_id"];
  // Without this wait the cancel could arrive before the run is inside the executor, and the test
  // would not cover a blocked run.
  ASSERT_TRUE(exec->AwaitEntered(1));
  auto c = Call("POST", "/api/v1/agents/" + id + "/run/" + task + "/cancel");
  EXPECT_EQ(c.JSON()["data"], (Json{{"task_id", task}, {"status", "cancelled"}}));
  // No permit was given: the ended context alone brings the run out of its wait, and its final
  // record is written after the cancel has been answered.
  AwaitIdle();
  EXPECT_EQ(RunStatus(task), "cancelled");

  // Cancelling an unknown run is answered with 200 as well, so a client cannot tell from the
  // status whether anything was stopped.
  EXPECT_EQ(Call("POST", "/api/v1/agents/x/run/no-such/cancel").status, 200);
  exec->Release(1);
  const std::string done =
      Call("POST", "/api/v1/agents/" + id + "/run", R"({"instruction":"go"})").JSON()["data"]["task_id"];
  AwaitIdle();
  ASSERT_EQ(RunStatus(done), "success");
  EXPECT_EQ(Call("POST", "/api/v1/agents/" + id + "/run/" + done + "/cancel").status, 200);
  // The late cancel must not overwrite an outcome already recorded.
  EXPECT_EQ(RunStatus(done), "success");
}

TEST_F(AgentEndpoints, NinthConcurrentRunIsRefusedBeforeAnyRow) {
  exec->Hold();
  const std::string id = IdOf("sys_doc_expert");
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(Call("POST", "/api/v1/agents/" + id + "/run", R"({"instruction":"go"})").status, 200);
  }
  auto ninth = Call("POST", "/api/v1/agents/" + id + "/run", R"({"instruction":"go"})");
  EXPECT_EQ(ninth.status, 503);
  EXPECT_EQ(ninth.JSON()["code"], 50001);
  EXPECT_EQ(ninth.JSON()["message"], std::string(kRunsAtLimitMessage));
  // Eight rows, not nine: the limit is checked before the record is created.
  EXPECT_EQ(db_->QueryInt(Context(), "SELECT COUNT(*) FROM agent_runs").value(), 8);
  exec->Release(1);
  // AwaitIdle would wait for the seven runs still held, so this polls instead, for at most 2000 ×
  // 5 ms = 10 s. With 7 left, the next request is the eighth and fits.
  for (int i = 0; i < 2000 && handler->ActiveRuns() > 7; ++i) std::this_thread::sleep_for(5ms);  // the released run ends
  EXPECT_EQ(Call("POST", "/api/v1/agents/" + id + "/run", R"({"instruction":"go"})").status, 200);
}

TEST_F(AgentEndpoints, OrderlyStopWritesNothingAndTheNextStartEndsTheRow) {
  exec->Hold();
  const std::string task = Call("POST", "/api/v1/agents/" + IdOf("sys_doc_expert") + "/run",
                                R"({"instruction":"go"})")
                               .JSON()["data"]["task_id"];
  ASSERT_TRUE(exec->AwaitEntered(1));
  // Stopping the group ends the run's context just as a cancel does, but the row stays "running",
  // so that the next start can tell an interrupted run from a cancelled one.
  ASSERT_TRUE(tasks.Stop(5s));
  EXPECT_EQ(RunStatus(task), "running");
  auto ended = EndInterruptedAgentRuns(Context(), *db_);
  ASSERT_TRUE(ended);
  // Only rows still "running" are changed, and this test leaves exactly one.
  EXPECT_EQ(*ended, 1);
  auto rec = runs->GetByTaskID(Context(), task).value().value();
  EXPECT_EQ(rec.status, "failed");
  EXPECT_EQ(rec.error, std::string(kInterruptedRunError));
  EXPECT_GT(rec.updated_at, rec.created_at);
}

TEST_F(AgentEndpoints, ListRunsLimit) {
  const std::string id = IdOf("sys_doc_expert");
  // 105 rows exceed the largest accepted limit, so each count below is set by the limit and not by
  // a lack of rows.
  for (int i = 0; i < 105; ++i) {
    storage::AgentRunRecordRow r;
    r.task_id = "t" + std::to_string(i);
    r.agent_id = id;
    r.status = "success";
    ASSERT_TRUE(runs->Create(Context(), &r));
  }
  // Values out of range fall back to 20 and are not clamped: 500 gives 20, while 100 is accepted.
  // The total is the number of rows returned, so limit=5 answers 5, not 105.
  for (const auto& [q, want] : std::vector<std::pair<std::string, int>>{
           {"", 20}, {"?limit=0", 20}, {"?limit=-3", 20}, {"?limit=500", 20}, {"?limit=abc", 20}, {"?limit=100", 100}, {"?limit=5", 5}}) {
    EXPECT_EQ(Call("GET", "/api/v1/agents/" + id + "/runs" + q).JSON()["data"]["total"], want) << q;
  }
}

TEST_F(AgentEndpoints, WithoutDatabaseOrDeps) {
  auto bare = std::make_shared<AgentLiteHandler>(nullptr, logging::Logger());
  Mount(bare);
  auto list = Call("GET", "/api/v1/agents");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.JSON()["data"], (Json{{"agents", Json::array()}, {"total", 0}}));
  // The body "{}" would be refused by Create with 400, so a 503 there shows that the database is
  // checked before the body.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/v1/agents"}, {"GET", "/api/v1/agents/a"}, {"PUT", "/api/v1/agents/a"},
           {"DELETE", "/api/v1/agents/a"}, {"POST", "/api/v1/agents/a/run"}, {"GET", "/api/v1/agents/a/runs"},
           {"GET", "/api/v1/agents/a/run/t"}}) {
    auto a = Call(method, path, "{}");
    EXPECT_EQ(a.status, 503) << method << path;
    EXPECT_EQ(a.JSON()["code"], 50001) << method << path;
  }
  // A database but no executor yet.
  Mount(std::make_shared<AgentLiteHandler>(db_, logging::Logger()));
  // This handler never had SetRunDeps called, so the run is refused with a message of its own.
  EXPECT_EQ(Call("POST", "/api/v1/agents/" + IdOf("sys_doc_expert") + "/run", R"({"instruction":"go"})")
                .JSON()["message"],
            "Agent 执行器未就绪");
}

TEST(AgentRunStatus, MapsStatusThenReason) {
  struct Case {
    SubagentStatus status;
    std::string reason, want;
  };
  // A final status beats a contradicting reason, as in the first two rows. With pending or running
  // the reason decides; if it names no outcome, as with "max_rounds", the status itself is used. A
  // value outside the enum, such as 9, gives "unknown".
  for (const auto& c : std::vector<Case>{
           {SubagentSuccess, "error", "success"},
           {SubagentFailed, "completed", "failed"},
           {SubagentTimeout, "", "timeout"},
           {SubagentPending, "error", "failed"},
           {SubagentPending, "timeout", "timeout"},
           {SubagentPending, "cancelled", "cancelled"},
           {SubagentRunning, "completed", "success"},
           {SubagentPending, "max_rounds", "pending"},
           {SubagentRunning, "", "running"},
           {static_cast<SubagentStatus>(9), "", "unknown"},
       }) {
    SubagentResult r;
    r.status = c.status;
    r.reason = c.reason;
    EXPECT_EQ(mapSubagentStatus(r), c.want) << c.status << "/" << c.reason;
  }
}

}  // namespace
}  // namespace tovarin::agent::handler
