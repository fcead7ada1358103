/*
 * Drives the workflow evolution endpoints through an in-process engine and checks the status,
 * code, message and data of their JSON answers. The fixture builds stores on the test database,
 * hands them to a handler and mounts its routes. Tests seed rows directly through the stores, call
 * an endpoint, then read the stores again, so an answer and its stored effect are checked
 * separately. Mounting again within a test swaps in absent or failing stores, while the fixture's
 * own pointers keep the real ones. Captured log text is the evidence for failures that the answer
 * does not show.
 */
#include "evolution/handler/workflow_evolution_handler.hpp"

#include <gtest/gtest.h>

#include "net/testing.hpp"
#include "storage/test_support.hpp"
#include "storage/workflow_version_store.hpp"

namespace tovarin::evolution::handler {
namespace {

// Used both for the mounted group and as the prefix of each request, so the tests write paths
// relative to it.
constexpr std::string_view kBase = "/api/v1/evolution/workflows";

// A version store whose every call fails, for the 50001 answers.
class BrokenVersionStore final : public WorkflowVersionStore, public CategoryOverrideStore {
 public:
  // Implements both interfaces so that one object can be passed as the version store, the override
  // store or both. The fixed text comes back as the tail of the expected messages.
  Status ActivateVersion(const Context&, const std::string&, const std::string&) override { return Fail("db down"); }
  Status ArchiveVersion(const Context&, const std::string&, const std::string&) override { return Fail("db down"); }
  // The failure sits in the outer Result. That is a different case from a successful lookup with
  // an empty optional, so it leads to a 500 and not a 404.
  Result<std::optional<BlueprintVersion>> GetVersion(const Context&, const std::string&) override {
    return Fail("db down");
  }
  Result<std::vector<BlueprintVersion>> GetVersions(const Context&, const std::string&) override {
    return Fail("db down");
  }
  Status IncrementExecutionCount(const Context&, const std::string&) override { return Fail("db down"); }
  Result<std::vector<BlueprintSummary>> ListBlueprints(const Context&) override { return Fail("db down"); }
  Result<BlueprintVersion> SaveVersion(const Context&, BlueprintVersion*) override { return Fail("db down"); }
  Result<std::map<std::string, CategoryOverride>> GetCategoryOverrides(const Context&) override {
    return Fail("db down");
  }
  Status UpsertCategoryOverride(const Context&, const CategoryOverride*) override { return Fail("db down"); }
};

// The node name is fixed to "node", which the expected diff text below repeats. The time-out is in
// milliseconds.
EvoNodeSpec Spec(std::string id, std::string category, int64_t timeout, int64_t retries) {
  return EvoNodeSpec{std::move(id), "node", std::move(category), timeout, retries};
}

class WorkflowEvolutionEndpoints : public storage::testing::DBFixture {
 protected:
  // The base set-up has to run first, because the three stores are built on db_.
  void SetUp() override {
    DBFixture::SetUp();
    versions_ = storage::NewWorkflowVersionStore(db_, logging::Logger());
    overrides_ = storage::NewWorkflowCategoryOverrideStore(db_, logging::Logger());
    traces_ = storage::NewExecutionTraceStore(db_, logging::Logger());
    Mount(versions_, traces_, overrides_);
  }

  // May be called again in the middle of a test: it replaces handler and engine, while logs_ is
  // shared, so entries from an earlier mount are still found afterwards. The evolution object is
  // null because no endpoint calls it.
  void Mount(std::shared_ptr<WorkflowVersionStore> versions, std::shared_ptr<ExecutionTraceStore> traces,
             std::shared_ptr<CategoryOverrideStore> overrides) {
    handler_ = NewWorkflowEvolutionHandler(nullptr, std::move(versions), std::move(traces),
                                           logging::NewCaptureLogger(logs_));
    handler_->SetCategoryOverrideStore(std::move(overrides));
    // A fresh engine for each mount keeps the routes of the previous handler out of reach of later
    // requests.
    engine_ = std::make_unique<net::Engine>();
    auto group = engine_->Group(std::string(kBase));
    MountWorkflowEvolutionRoutes(group, handler_);
  }
  // The path may carry a query string, since it is appended to the prefix unchanged.
  net::testing::Answer Call(const std::string& method, const std::string& path, std::string body = "") {
    return net::testing::Serve(*engine_, {.method = method, .target = std::string(kBase) + path, .body = body});
  }
  // The id is not set here; SaveVersion fills it in through the pointer, and the tests use it from
  // the returned copy. A failed save is recorded but does not stop the test.
  BlueprintVersion Save(const std::string& blueprint, const std::string& label, std::vector<EvoNodeSpec> specs,
                        int64_t created = 0) {
    BlueprintVersion v{.blueprint_name = blueprint, .version = label, .node_specs = std::move(specs),
                       .status = "candidate", .created_at = created};
    EXPECT_TRUE(versions_->SaveVersion(Context(), &v));
    return v;
  }
  // Unwraps the result and the optional without a check, so the id must belong to a saved version.
  std::string StatusOf(const std::string& id) { return versions_->GetVersion(Context(), id)->value().status; }

  // Initialised in place because SetUp already passes it to the first handler.
  std::shared_ptr<logging::LogCapture> logs_ = std::make_shared<logging::LogCapture>();
  std::shared_ptr<storage::WorkflowVersionStoreImpl> versions_;
  std::shared_ptr<storage::WorkflowVersionStoreImpl> overrides_;
  std::shared_ptr<storage::ExecutionTraceStoreImpl> traces_;
  std::shared_ptr<WorkflowEvolutionHandler> handler_;
  std::unique_ptr<net::Engine> engine_;
};

TEST_F(WorkflowEvolutionEndpoints, ApplyRevertAndOverrides) {
  // Each maximum comes from a different llm node: 45000 from b and 2 from a. The expected override
  // therefore equals neither node, which shows that the two values are chosen independently.
  auto v1 = Save("conv:1", "v1", {Spec("a", "llm", 30000, 2), Spec("b", "llm", 45000, 1), Spec("c", "", 1, 9)});
  // A different category, so applying this version adds a "tool" override that can be checked
  // apart from "llm".
  auto v2 = Save("conv:1", "v2", {Spec("a", "tool", 5000, 0)});

  auto a = Call("POST", "/versions/" + v1.id + "/apply");
  ASSERT_EQ(a.status, 200) << a.body;
  const Json d = a.JSON()["data"];
  EXPECT_EQ(d["applied"], true);
  EXPECT_EQ(d["version_id"], v1.id);
  EXPECT_EQ(d["blueprint"], "conv:1");
  EXPECT_EQ(d["version"], "v1");
  EXPECT_GT(d["activated_at"].get<int64_t>(), 0);
  EXPECT_EQ(StatusOf(v1.id), "active");
  auto o = overrides_->GetCategoryOverrides(Context()).value();
  ASSERT_EQ(o.size(), 1u);  // the node without a category writes nothing
  EXPECT_EQ(o["llm"].timeout_ms, 45000);
  EXPECT_EQ(o["llm"].retry_count, 2);
  EXPECT_EQ(o["llm"].source_version, "v1");
  EXPECT_TRUE(logs_->Contains("\"categories\":1"));

  // Applying another version archives the active one; applying the active
  // one again keeps it active and rewrites its overrides.
  ASSERT_EQ(Call("POST", "/versions/" + v2.id + "/apply").status, 200);
  EXPECT_EQ(StatusOf(v1.id), "archived");
  EXPECT_EQ(StatusOf(v2.id), "active");
  // Plants an outdated override and, below, clears the activation time. If applying an already
  // active version did nothing, both would stay as they are and the checks after it would fail.
  const CategoryOverride stale{"tool", 1, 1, "old"};
  ASSERT_TRUE(overrides_->UpsertCategoryOverride(Context(), &stale));
  ASSERT_TRUE(db_->Exec(Context(), "UPDATE workflow_blueprint_versions SET activated_at = NULL WHERE id = ?", {v2.id}));
  ASSERT_EQ(Call("POST", "/versions/" + v2.id + "/apply").status, 200);
  EXPECT_EQ(StatusOf(v2.id), "active");
  EXPECT_TRUE(versions_->GetVersion(Context(), v2.id)->value().activated_at);
  EXPECT_EQ(overrides_->GetCategoryOverrides(Context()).value()["tool"].source_version, "v2");

  // Reverting leaves the blueprint with no active version.
  auto r = Call("POST", "/versions/" + v2.id + "/revert");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.JSON()["data"]["reverted"], true);
  // The version archived earlier must not come back: after the revert both are archived.
  EXPECT_EQ(StatusOf(v2.id), "archived");
  EXPECT_EQ(StatusOf(v1.id), "archived");

  // An unknown id gives the same 404 and message on all three endpoints, whether they read or
  // change a version.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/versions/nope/apply"}, {"POST", "/versions/nope/revert"}, {"GET", "/versions/nope"}}) {
    auto nf = Call(method, path);
    EXPECT_EQ(nf.status, 404) << path;
    EXPECT_EQ(nf.JSON()["code"], 40400);
    EXPECT_EQ(nf.JSON()["message"], "版本不存在: nope");
  }
}

TEST_F(WorkflowEvolutionEndpoints, OnlyUncategorisedNodesWriteNoOverride) {
  auto v = Save("conv:1", "v1", {Spec("a", "", 30000, 2)});
  ASSERT_EQ(Call("POST", "/versions/" + v.id + "/apply").status, 200);
  EXPECT_TRUE(overrides_->GetCategoryOverrides(Context()).value().empty());
  // The summary is expected once with a count of 0, so it is logged even when there is nothing to
  // write.
  EXPECT_EQ(logs_->Find({"TP-WF-EVO: 类别覆盖已回写", "\"categories\":0"}).size(), 1u);
}

TEST_F(WorkflowEvolutionEndpoints, ListsAndDiff) {
  auto empty = Call("GET", "/blueprints");
  ASSERT_EQ(empty.status, 200);
  // Comparing the dumped text also pins the key order, and that an empty list is written as [] and
  // not null.
  EXPECT_EQ(empty.JSON()["data"].dump(), R"({"blueprints":[],"total":0})");
  auto no_versions = Call("GET", "/blueprints/conv:x/versions").JSON()["data"];
  EXPECT_EQ(no_versions.dump(), R"({"blueprint":"conv:x","versions":[],"total":0})");

  // The explicit created times, 100 and 200, fix the newest-first order that the list checks below
  // rely on.
  auto base = Save("conv:1", "v1", {Spec("a", "llm", 10000, 2), Spec("gone", "llm", 1, 1)}, 100);
  // Against the base this gives three changes: time-out 10000 to 5200 and retries 2 to 1 on "a",
  // plus the added "new". The removed "gone" must not make it four.
  auto cur = Save("conv:1", "v2", {Spec("a", "llm", 5200, 1), Spec("new", "tool", 3000, 0)}, 200);
  auto list = Call("GET", "/blueprints").JSON()["data"];
  EXPECT_EQ(list["total"], 1);
  EXPECT_EQ(list["blueprints"][0]["latest_version"], "v2");
  auto versions = Call("GET", "/blueprints/conv:1/versions").JSON()["data"];
  EXPECT_EQ(versions["total"], 2);
  EXPECT_EQ(versions["versions"][0]["version"], "v2");
  auto one = Call("GET", "/versions/" + cur.id).JSON()["data"];
  EXPECT_EQ(one["node_specs"][1]["id"], "new");

  // The id in the path is the current version and the query parameter is the older side; swapping
  // them would reverse the values in each entry.
  auto diff = Call("GET", "/versions/" + cur.id + "/diff?base=" + base.id);
  ASSERT_EQ(diff.status, 200) << diff.body;
  const Json d = diff.JSON()["data"];
  EXPECT_EQ(d["base_version"], "v1");
  EXPECT_EQ(d["current_version"], "v2");
  EXPECT_EQ(d["blueprint"], "conv:1");
  EXPECT_EQ(d["changes_count"], 3);
  EXPECT_EQ(d["diff"].dump(),
            R"([{"node_id":"a","field":"timeout_ms","base_value":10000,"current_value":5200},)"
            R"({"node_id":"a","field":"retry_count","base_value":2,"current_value":1},)"
            R"({"node_id":"new","field":"node_added","base_value":null,"current_value":)"
            R"({"id":"new","name":"node","category":"tool","timeout_ms":3000,"retry_count":0}}])");

  // A version compared with itself must give an empty list and a count of 0, not an error.
  auto self = Call("GET", "/versions/" + cur.id + "/diff?base=" + cur.id).JSON()["data"];
  EXPECT_EQ(self["diff"].dump(), "[]");
  EXPECT_EQ(self["changes_count"], 0);

  auto no_base = Call("GET", "/versions/" + cur.id + "/diff");
  EXPECT_EQ(no_base.status, 400);
  EXPECT_EQ(no_base.JSON()["message"], "base version id required (query param ?base=)");
  // The two messages differ in their first word, so a caller can tell which of the two ids is
  // unknown.
  EXPECT_EQ(Call("GET", "/versions/" + cur.id + "/diff?base=zz").JSON()["message"], "base 版本不存在: zz");
  EXPECT_EQ(Call("GET", "/versions/zz/diff?base=" + base.id).JSON()["message"], "current 版本不存在: zz");
}

TEST_F(WorkflowEvolutionEndpoints, TraceLimit) {
  for (int i = 0; i < 3; ++i) {
    // The rising created times make e2 the newest trace, which is why it is expected first for
    // each limit.
    ExecutionTrace t{.execution_id = "e" + std::to_string(i), .blueprint_name = "conv:1", .created_at = 100 + i};
    ASSERT_TRUE(traces_->SaveTrace(Context(), &t));
  }
  struct Case {
    std::string query;
    int64_t limit;
  };
  // A missing, non-numeric, zero or negative limit falls back to 50, while a positive one is used
  // as given, even 500.
  for (const auto& c : std::vector<Case>{{"", 50}, {"&limit=abc", 50}, {"&limit=0", 50}, {"&limit=-3", 50},
                                         {"&limit=500", 500}, {"&limit=2", 2}}) {
    SCOPED_TRACE(c.query);
    auto d = Call("GET", "/traces?blueprint=conv:1" + c.query).JSON()["data"];
    EXPECT_EQ(d["limit"], c.limit);
    // The total counts the traces returned, not those stored: with a limit of 2 and three rows it
    // is 2.
    EXPECT_EQ(d["total"], std::min<int64_t>(c.limit, 3));
    EXPECT_EQ(d["traces"][0]["execution_id"], "e2");
  }
  // No blueprint parameter matches only traces without a blueprint name.
  EXPECT_EQ(Call("GET", "/traces").JSON()["data"].dump(), R"({"blueprint":"","traces":[],"total":0,"limit":50})");
}

TEST_F(WorkflowEvolutionEndpoints, Analyze) {
  // The unknown key "extra" must be ignored and not rejected.
  auto none = Call("POST", "/analyze", R"({"blueprint_name":"conv:empty","execution_id":"e9","extra":1})");
  ASSERT_EQ(none.status, 200) << none.body;
  const Json d = none.JSON()["data"];
  EXPECT_EQ(d["execution_id"], "e9");
  // With no nodes at all the rate must be 0.0, not the outcome of dividing zero by zero.
  EXPECT_EQ(d["stats"].dump(),
            R"({"traces_count":0,"total_nodes":0,"total_success":0,"total_failed":0,"success_rate":0.0})");
  EXPECT_EQ(d["traces"].dump(), "[]");
  EXPECT_EQ(d["versions"].dump(), "[]");
  EXPECT_EQ(d["suggestions"].dump(), "[]");
  EXPECT_EQ(d["versions_created"].dump(), "[]");
  EXPECT_TRUE(d["note"].get<std::string>().starts_with("Phase 1 自动进化已由 DAG 执行后端触发"));

  // Seven traces are stored but the answer holds five, and the stats cover just those: 5 * 4 = 20
  // nodes and 15 / 20 = 0.75. Over all seven the node total would be 28.
  for (int i = 0; i < 7; ++i) {
    ExecutionTrace t{.blueprint_name = "conv:1", .num_nodes = 4, .num_success = 3, .num_failed = 1,
                     .created_at = 100 + i};
    ASSERT_TRUE(traces_->SaveTrace(Context(), &t));
  }
  Save("conv:1", "v1", {Spec("a", "llm", 1, 1)});
  auto some = Call("POST", "/analyze", R"({"blueprint_name":"conv:1"})").JSON()["data"];
  EXPECT_EQ(some["traces"].size(), 5u);
  EXPECT_EQ(some["versions"].size(), 1u);
  EXPECT_EQ(some["stats"]["total_nodes"], 20);
  EXPECT_EQ(some["stats"]["success_rate"], 0.75);

  // This body decodes without error but lacks the name, so it reaches the check after decoding.
  // The two bodies below fail in decoding itself, and only the start of their message is compared.
  auto empty_body = Call("POST", "/analyze", "{}");
  EXPECT_EQ(empty_body.status, 400);
  EXPECT_EQ(empty_body.JSON()["code"], 40001);
  EXPECT_EQ(empty_body.JSON()["message"], "blueprint_name required");
  auto not_json = Call("POST", "/analyze", "not json");
  EXPECT_EQ(not_json.status, 400);
  EXPECT_TRUE(not_json.JSON()["message"].get<std::string>().starts_with("invalid request body: ")) << not_json.body;
  auto wrong_kind = Call("POST", "/analyze", R"({"blueprint_name":7})");
  EXPECT_TRUE(wrong_kind.JSON()["message"].get<std::string>().starts_with("invalid request body: json: cannot"));
}

TEST_F(WorkflowEvolutionEndpoints, MissingAndFailingStores) {
  Mount(nullptr, nullptr, nullptr);
  // The store check comes before the parameter checks.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/blueprints"},
           {"GET", "/blueprints/x/versions"},
           {"GET", "/versions/x"},
           {"POST", "/versions/x/apply"},
           {"POST", "/versions/x/revert"},
           {"GET", "/versions/x/diff"}}) {
    // The diff path has no base parameter, which gives a 400 when a store is present. Getting 503
    // here proves the order of the checks.
    auto a = Call(method, path);
    EXPECT_EQ(a.status, 503) << path;
    EXPECT_EQ(a.JSON()["code"], 50300) << path;
    EXPECT_EQ(a.JSON()["message"], "workflow version store not configured") << path;
  }
  auto t = Call("GET", "/traces");
  EXPECT_EQ(t.status, 503);
  EXPECT_EQ(t.JSON()["message"], "trace store not configured");
  // Unlike the other endpoints, analyze works without stores and reports zero counts.
  auto an = Call("POST", "/analyze", R"({"blueprint_name":"b"})");
  EXPECT_EQ(an.status, 200);
  EXPECT_EQ(an.JSON()["data"]["stats"]["traces_count"], 0);

  auto broken = std::make_shared<BrokenVersionStore>();
  // The trace store stays the real one, so the analyze call at the end meets a failure in the
  // version list alone.
  Mount(broken, traces_, broken);
  struct Case {
    std::string method, path, message;
  };
  for (const auto& c : std::vector<Case>{{"GET", "/blueprints", "列出蓝图失败: db down"},
                                         {"GET", "/blueprints/x/versions", "获取版本列表失败: db down"},
                                         {"GET", "/versions/x", "获取版本详情失败: db down"},
                                         {"POST", "/versions/x/apply", "查询版本失败: db down"},
                                         {"POST", "/versions/x/revert", "查询版本失败: db down"},
                                         {"GET", "/versions/x/diff?base=y", "查询 base 版本失败: db down"}}) {
    // In the diff case both lookups would fail, and the message names base, so base is looked up
    // first.
    auto a = Call(c.method, c.path);
    EXPECT_EQ(a.status, 500) << c.path;
    EXPECT_EQ(a.JSON()["code"], 50001) << c.path;
    EXPECT_EQ(a.JSON()["message"], c.message);
  }
  // A version list that fails does not fail the analysis; the log is the place where it shows.
  auto an2 = Call("POST", "/analyze", R"({"blueprint_name":"b"})");
  EXPECT_EQ(an2.status, 200);
  EXPECT_TRUE(logs_->Contains("TriggerAnalyze: 获取版本列表失败"));
}

TEST_F(WorkflowEvolutionEndpoints, FailingOverrideWriteStillApplies) {
  auto v = Save("conv:1", "v1", {Spec("a", "llm", 30000, 2)});
  // Only the override store fails here. Activation goes through the real version store and must
  // hold although the overrides were not written.
  Mount(versions_, traces_, std::make_shared<BrokenVersionStore>());
  auto a = Call("POST", "/versions/" + v.id + "/apply");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(StatusOf(v.id), "active");
  EXPECT_TRUE(logs_->Contains("ApplyVersion: 回写类别覆盖失败（非致命）"));
}

}  // namespace
}  // namespace tovarin::evolution::handler
