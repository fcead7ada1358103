/*
 * Checks the JSON form of DAG executions, the checkpoint manager against a database, and the
 * summary text of stored states. SampleExecution supplies one fixed run, either running or
 * completed, whose times and durations reappear as literals in the assertions. The Checkpoints
 * fixture makes a manager on the base fixture's database and can read raw rows, so tests compare
 * both the stored columns and the decoded result. The last two tests need no database: one builds
 * rows by hand, the other gives the manager a null handle.
 */
#include "storage/dag_checkpoint_repository.hpp"

#include <gtest/gtest.h>

#include "common/record.hpp"
#include "storage/test_support.hpp"

namespace tovarin::storage {
namespace {

using workflow::DAGExecution;
using workflow::DAGNode;
using workflow::NodeResult;

// A small finished run: two nodes, one with an approval step and a route.
DAGExecution SampleExecution(bool completed) {
  // The offset is 8 hours east and the fraction uses all nine digits, so a lost zone or a rounded
  // nanosecond shows up in the text comparisons.
  const Time start = Time::Date(2025, 3, 1, 10, 0, 0, 123456789, 8 * 3600);
  DAGExecution e;
  e.id = "exec-1";
  e.status = completed ? "completed" : "running";
  e.started_at = start;
  if (completed) e.completed_at = start.Add(std::chrono::seconds(42));
  DAGNode fetch;
  fetch.id = "n1";
  fetch.name = "fetch";
  fetch.tool_name = "web_fetch";
  fetch.params = {{"url", "https://example.org"}};
  fetch.category = "io";
  fetch.timeout = std::chrono::seconds(30);
  fetch.retry_count = 2;
  // Starts as a copy, so the second node keeps the tool, params, 30-second timeout and retry count
  // of the first; only the fields set below differ.
  DAGNode review = fetch;
  review.id = "n2";
  review.name = "review";
  review.dependencies = {"n1"};
  review.routes = {{"approved", "n3"}};
  review.node_type = "approval";
  review.approval_config = workflow::ApprovalConfig{"继续吗？", std::chrono::minutes(5), "reject", {"yes", "no"}};
  e.nodes = {fetch, review};
  e.node_statuses = {{"n1", "completed"}, {"n2", "pending"}};
  NodeResult r;
  r.node_id = "n1";
  r.status = "completed";
  r.output = Json{{"bytes", 512}};
  r.started_at = start;
  // 1.5 seconds after the start: 10:00:00.123456789 becomes 10:00:01.623456789, the text expected
  // in the JSON test.
  r.completed_at = start.Add(std::chrono::milliseconds(1500));
  r.duration_ms = 1500;
  e.node_results = {{"n1", r}};
  e.dependencies = {{"n2", {"n1"}}};
  e.dependents = {{"n1", {"n2"}}};
  e.config.max_parallel = 4;
  e.config.default_timeout = std::chrono::minutes(2);
  e.config.enable_checkpoint = true;
  e.total_tokens_used = 900;
  return e;
}

TEST(DAGRecords, ExecutionJsonKeepsNanosecondsAndTheOmitRules) {
  const DAGExecution e = SampleExecution(false);
  const Json j = ToJson(e);
  EXPECT_EQ(j["started_at"], "2025-03-01T10:00:00.123456789+08:00");
  EXPECT_FALSE(j.contains("completed_at"));
  EXPECT_FALSE(j.contains("error_message"));
  EXPECT_FALSE(j.contains("continuation_reason"));
  // Durations are written as whole nanoseconds: 2 minutes are 120 seconds, or 120,000,000,000.
  EXPECT_EQ(j["config"]["default_timeout"], int64_t{120'000'000'000});
  const Json& fetch = j["nodes"][0];
  EXPECT_EQ(fetch["timeout"], int64_t{30'000'000'000});
  // An empty dependency list is still written, as [], unlike the optional fields checked next.
  EXPECT_EQ(fetch["dependencies"], Json::array());
  // The first node sets none of these, so their keys must be missing altogether rather than
  // present with empty values.
  for (const char* omitted : {"routes", "node_type", "approval_config", "required_capability"}) {
    EXPECT_FALSE(fetch.contains(omitted)) << omitted;
  }
  const Json& review = j["nodes"][1];
  EXPECT_EQ(review["approval_config"]["timeout"], int64_t{300'000'000'000});
  EXPECT_EQ(review["routes"][0]["target_node"], "n3");
  const Json& result = j["node_results"]["n1"];
  EXPECT_FALSE(result.contains("error"));
  EXPECT_FALSE(result.contains("logs"));
  EXPECT_FALSE(result.contains("tokens_used"));
  EXPECT_EQ(result["completed_at"], "2025-03-01T10:00:01.623456789+08:00");

  auto back = FromJson<DAGExecution>(j);
  ASSERT_TRUE(back) << back.error().message();
  // Comparing the two dumps covers every field that is serialised, but a field left out of the
  // JSON would go unnoticed. The next two lines therefore compare decoded values directly.
  EXPECT_EQ(Dump(ToJson(*back)), Dump(j));
  EXPECT_EQ(back->nodes[1].approval_config->timeout, std::chrono::minutes(5));
  EXPECT_EQ(back->started_at, e.started_at);

  const Json done = ToJson(SampleExecution(true));
  EXPECT_EQ(done["completed_at"], "2025-03-01T10:00:42.123456789+08:00");
}

class Checkpoints : public testing::DBFixture {
 protected:
  void SetUp() override {
    // The base fixture provides db_, so its SetUp has to run before the manager is built on that
    // handle.
    DBFixture::SetUp();
    capture_ = std::make_shared<logging::LogCapture>();
    mgr_ = NewDBCheckpointManager(db_, logging::NewCaptureLogger(capture_));
    ASSERT_TRUE(mgr_->AutoMigrate(Context()));
  }
  // Reads the columns as stored, past the manager's decoding. The id must exist, since value()
  // throws on an empty optional.
  Row Raw(const std::string& id) {
    return db_->QueryRow(Context(), "SELECT * FROM dag_checkpoints WHERE id = ?", {id})->value();
  }
  std::shared_ptr<logging::LogCapture> capture_;
  std::shared_ptr<DBCheckpointManager> mgr_;
};

TEST_F(Checkpoints, SaveDAGStoresStateWithAndWithoutCompletion) {
  // Both rounds save under the same execution id, yet each gets a row of its own, because every
  // save makes a new checkpoint id.
  for (bool completed : {false, true}) {
    SCOPED_TRACE(completed ? "completed" : "running");
    const DAGExecution e = SampleExecution(completed);
    auto cp = mgr_->SaveDAG(Context(), "exec-1", &e).value();
    EXPECT_TRUE(cp.id.starts_with("cp-"));
    EXPECT_EQ(cp.id.size(), 39u);
    EXPECT_EQ(cp.execution_type, "dag");

    const Row raw = Raw(cp.id);
    EXPECT_EQ(raw.Text("execution_type"), "dag");
    EXPECT_EQ(raw.Text("metadata_json"), "{}");
    EXPECT_TRUE(raw.IsNull("expires_at"));
    auto state = ParseJson(raw.Text("state_json")).value();
    EXPECT_EQ(state["status"], e.status);
    EXPECT_EQ(state["node_statuses"]["n2"], "pending");
    EXPECT_EQ(state["started_at"], "2025-03-01T10:00:00.123456789+08:00");
    // Checks both directions at once: the key must be there for the completed run and missing for
    // the running one.
    EXPECT_EQ(state.contains("completed_at"), completed);

    auto loaded = mgr_->Load(Context(), cp.id).value();
    ASSERT_TRUE(loaded.execution);
    EXPECT_EQ(Dump(ToJson(*loaded.execution)), Dump(ToJson(e)));
    EXPECT_EQ(loaded.node_results.at("n1").duration_ms, 1500);
    ASSERT_TRUE(loaded.metadata);
    // "{}" must load as a present, empty map; absent metadata would already fail the assertion
    // above.
    EXPECT_TRUE(loaded.metadata->empty());
  }
  EXPECT_EQ(mgr_->SaveDAG(Context(), "exec-1", nullptr).error().message(), "execution is nil");
}

TEST_F(Checkpoints, SaveNeedsAnExecutionAndMayHaveNoState) {
  auto bad = mgr_->Save(Context(), "", "dag", workflow::StateMap{{"step", 1}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "executionID is required");
  // The refused save must not have left a row under the empty id.
  EXPECT_EQ(mgr_->Count(Context(), "").value(), 0);

  auto cp = mgr_->Save(Context(), "exec-2", "manual", std::nullopt).value();
  EXPECT_EQ(Raw(cp.id).Text("state_json"), "");
  auto loaded = mgr_->Load(Context(), cp.id).value();
  // Absent state stays absent, in contrast to the metadata below, which Save always makes present.
  EXPECT_FALSE(loaded.state);
  ASSERT_TRUE(loaded.metadata);
  EXPECT_TRUE(loaded.metadata->empty());
  EXPECT_FALSE(loaded.execution);
  EXPECT_TRUE(loaded.node_results.empty());

  // A row that does not decode fails the load with the column's text.
  ASSERT_TRUE(db_->Exec(Context(), "UPDATE dag_checkpoints SET execution_json = '[1' WHERE id = ?", {cp.id}));
  // '[1' is cut-off JSON. The empty state and node results are skipped and the metadata "{}"
  // decodes, so the execution column is the one that fails.
  auto broken = mgr_->Load(Context(), cp.id);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("unmarshal execution: ")) << broken.error().message();
}

TEST_F(Checkpoints, ListsLoadsCountsAndDeletes) {
  auto missing = mgr_->Load(Context(), "cp-unknown");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsRecordNotFound(missing.error()));
  EXPECT_EQ(missing.error().message(), "record not found");
  auto no_latest = mgr_->LoadLatest(Context(), "exec-9");
  ASSERT_FALSE(no_latest);
  EXPECT_EQ(no_latest.error().message(), "no checkpoint for execution exec-9");
  // LoadLatest makes a plain error with its own text, so a caller testing with IsRecordNotFound
  // will not recognise it, unlike the one from Load.
  EXPECT_FALSE(IsRecordNotFound(no_latest.error()));

  const DAGExecution running = SampleExecution(false);
  const DAGExecution done = SampleExecution(true);
  // The order of these three saves matters: the listing checks below rely on created_at rising
  // from one to the next.
  auto older = mgr_->SaveDAG(Context(), "exec-1", &running).value();
  auto newer = mgr_->SaveDAG(Context(), "exec-1", &done).value();
  auto other = mgr_->Save(Context(), "exec-2", "dag", workflow::StateMap{{"state", "paused"}}).value();

  auto list = mgr_->List(Context(), "exec-1").value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, older.id);
  EXPECT_EQ(list[0].state, "running");
  EXPECT_EQ(list[1].state, "completed");
  auto by_type = mgr_->ListByType(Context(), "dag").value();
  ASSERT_EQ(by_type.size(), 3u);
  // Newest first over both executions, so the order is other, newer, older, and index 2 is the
  // first row saved.
  EXPECT_EQ(by_type[0].id, other.id);
  EXPECT_EQ(by_type[0].state, "paused");
  EXPECT_EQ(by_type[2].id, older.id);
  EXPECT_EQ(mgr_->LoadLatest(Context(), "exec-1")->id, newer.id);
  EXPECT_EQ(mgr_->Count(Context(), "exec-1").value(), 2);

  // Nothing written here expires; only a row with a past expiry goes.
  ASSERT_TRUE(mgr_->CleanupExpired(Context()));
  // Both rows have a NULL expiry, so the cleanup must leave them.
  EXPECT_EQ(mgr_->Count(Context(), "exec-1").value(), 2);
  ASSERT_TRUE(db_->Exec(Context(), "UPDATE dag_checkpoints SET expires_at = ? WHERE id = ?",
                        {Time::Now().Add(std::chrono::hours(-1)), other.id}));
  ASSERT_TRUE(mgr_->CleanupExpired(Context()));
  // The expiry was set one hour back on the only row of exec-2, so its count falls from 1 to 0.
  EXPECT_EQ(mgr_->Count(Context(), "exec-2").value(), 0);

  ASSERT_TRUE(mgr_->DeleteByExecution(Context(), "exec-1"));
  EXPECT_EQ(mgr_->Count(Context(), "exec-1").value(), 0);
  // Nothing matches this id, and the call still reports success.
  EXPECT_TRUE(mgr_->Delete(Context(), "cp-unknown"));
}

TEST(ToSummary, StateTextComesFromStateThenStatusThenTheWholeMap) {
  struct Case {
    std::string state_json, want;
  };
  // The cases run from the preferred key to the fallbacks. A numeric "state" yields to the text in
  // "status"; a whole map is printed with sorted keys, null as <nil> and 1000000 as 1e+06. "[1,2]"
  // is valid JSON but no object, so it gives the same empty text as input that does not parse.
  const Case cases[] = {
      {R"({"state":"paused","status":"running"})", "paused"},
      {R"({"status":"running","state":3})", "running"},
      {R"({"step":3})", "map[step:3]"},
      {R"({"b":{"y":"t","x":1.5},"a":[1,"two",null],"c":true})", "map[a:[1 two <nil>] b:map[x:1.5 y:t] c:true]"},
      {R"({"n":1000000})", "map[n:1e+06]"},
      {"", ""},
      {"not json", ""},
      {"[1,2]", ""},
  };
  for (const auto& c : cases) {
    // A hand-made row is enough, because toSummary works on the row alone.
    DAGCheckpointRow row;
    row.id = "cp-1";
    row.execution_id = "e";
    row.execution_type = "dag";
    row.state_json = c.state_json;
    EXPECT_EQ(toSummary(row).state, c.want) << c.state_json;
  }
}

TEST(CheckpointsNoDB, EveryOperationFailsWithoutAHandle) {
  DBCheckpointManager mgr(nullptr, logging::Logger());
  EXPECT_EQ(mgr.AutoMigrate(Context()).error().message(), "db not initialized");
  // The empty execution id is invalid as well, and so is the null execution on the next line. That
  // the database error comes back shows the handle is checked before the arguments.
  EXPECT_EQ(mgr.Save(Context(), "", "dag", std::nullopt).error().message(), "db not initialized");
  EXPECT_EQ(mgr.SaveDAG(Context(), "e", nullptr).error().message(), "db not initialized");
  EXPECT_EQ(mgr.CleanupExpired(Context()).error().message(), "db not initialized");
}

}  // namespace
}  // namespace tovarin::storage
