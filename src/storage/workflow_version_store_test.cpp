/*
 * Exercises the version, category override and trace stores against the database the base fixture
 * opens. The tests call the stores' public methods and read the effect back through them, using
 * raw SQL only to see a stored text or to spoil one. Creation times are fixed numbers where order
 * matters, so sorting does not depend on how fast the saves run.
 */
#include "storage/workflow_version_store.hpp"

#include <gtest/gtest.h>

#include "storage/test_support.hpp"

namespace tovarin::storage {
namespace {

using evolution::BlueprintVersion;
using evolution::CategoryOverride;
using evolution::ExecutionTrace;

// The version store logs into capture_, so a test can check for a warning; the trace store gets a
// default logger and its output is not examined.
class Workflows : public testing::DBFixture {
 protected:
  void SetUp() override {
    // The base set-up has to come first, because both stores are built on its db_.
    DBFixture::SetUp();
    capture_ = std::make_shared<logging::LogCapture>();
    versions_ = NewWorkflowVersionStore(db_, logging::NewCaptureLogger(capture_));
    traces_ = NewExecutionTraceStore(db_, logging::Logger());
  }
  // A failed save is recorded as a test failure but does not stop the test: the local record is
  // returned instead. An empty id lets the store generate one.
  BlueprintVersion Save(const std::string& id, const std::string& blueprint, const std::string& label,
                        int64_t created = 0) {
    BlueprintVersion v;
    v.id = id;
    v.blueprint_name = blueprint;
    v.version = label;
    v.created_at = created;
    auto saved = versions_->SaveVersion(Context(), &v);
    EXPECT_TRUE(saved) << saved.error().message();
    return saved.value_or(v);
  }
  // The id must exist: for an unknown one the inner optional is empty and value() throws. Inside
  // the fixture this name hides the Status result type, so the tests hold results with auto.
  std::string Status(const std::string& id) { return versions_->GetVersion(Context(), id)->value().status; }
  std::shared_ptr<logging::LogCapture> capture_;
  std::shared_ptr<WorkflowVersionStoreImpl> versions_;
  std::shared_ptr<ExecutionTraceStoreImpl> traces_;
};

TEST_F(Workflows, SaveVersionGivesAnIdStatusAndTimeAndKeepsTheLists) {
  BlueprintVersion v;
  v.blueprint_name = "decompose";
  v.version = "v2";
  // The last two numbers come back below as timeout_ms 90000 and retry_count 2.
  v.node_specs = std::vector<evolution::EvoNodeSpec>{{"n1", "fetch", "llm", 90000, 2}};
  v.changes = std::vector<evolution::NodeMutation>{
      {"n1", "timeout", {{"timeout_ms", 60000}}, {{"timeout_ms", 90000}}, "p90 above limit"}};
  // Taken before the save and compared with >=, since both times are in whole seconds and may be
  // equal.
  const int64_t before = Time::Now().Unix();
  auto saved = versions_->SaveVersion(Context(), &v).value();
  EXPECT_TRUE(v.id.starts_with("bpv-"));
  // Four characters of prefix plus 8 hex digits make 12.
  EXPECT_EQ(v.id.size(), 12u);
  EXPECT_EQ(saved.id, v.id);
  EXPECT_EQ(saved.status, "candidate");
  EXPECT_GE(saved.created_at, before);

  auto got = versions_->GetVersion(Context(), v.id)->value();
  EXPECT_EQ(got.created_at, saved.created_at);
  EXPECT_FALSE(got.activated_at);
  ASSERT_TRUE(got.node_specs);
  EXPECT_EQ(got.node_specs->at(0).timeout_ms, 90000);
  EXPECT_EQ(got.node_specs->at(0).retry_count, 2);
  ASSERT_TRUE(got.changes);
  EXPECT_EQ(got.changes->at(0).mutated.at("timeout_ms"), 90000);
  EXPECT_EQ(got.changes->at(0).reason, "p90 above limit");

  // Saving the same record again fails on the primary key.
  auto again = versions_->SaveVersion(Context(), &v);
  // The first save wrote its generated id into v, so the second insert reuses that id and collides
  // instead of getting a new one.
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message().starts_with("save blueprint version: "));
  // The added message prefix must not hide the kind of error from callers that test for it.
  EXPECT_TRUE(IsUniqueViolation(again.error()));

  // Absent lists are stored as "null" and read back absent; empty ones as "[]".
  BlueprintVersion bare = Save("", "decompose", "v3");
  EXPECT_FALSE(versions_->GetVersion(Context(), bare.id)->value().node_specs);
  // GetVersion turns the stored "null" back into an absent list, so only the raw column can show
  // what was written.
  auto raw = db_->QueryRow(Context(), "SELECT specs_json FROM workflow_blueprint_versions WHERE id = ?", {bare.id});
  EXPECT_EQ((*raw)->Text("specs_json"), "null");
  // An unknown id is a successful result holding nothing, not an error.
  EXPECT_EQ(versions_->GetVersion(Context(), "bpv-none").value(), std::nullopt);
}

TEST_F(Workflows, ActivationArchivesTheOldVersionAndAForeignIdChangesNothing) {
  Save("A", "decompose", "v1", 1700000000);
  Save("B", "decompose", "v2", 1700000100);
  Save("X", "other", "v1", 1700000200);
  ASSERT_TRUE(versions_->ActivateVersion(Context(), "decompose", "A"));
  EXPECT_EQ(Status("A"), "active");

  ASSERT_TRUE(versions_->ActivateVersion(Context(), "decompose", "B"));
  EXPECT_EQ(Status("A"), "archived");
  EXPECT_EQ(Status("B"), "active");
  EXPECT_TRUE(versions_->GetVersion(Context(), "B")->value().activated_at);

  // Another blueprint's version, or an unknown id: the active version stays.
  for (const char* id : {"X", "ghost"}) {
    auto st = versions_->ActivateVersion(Context(), "decompose", id);
    ASSERT_FALSE(st) << id;
    EXPECT_EQ(st.error().message(), "activate version: record not found");
    EXPECT_TRUE(IsRecordNotFound(st.error()));
    // If a failed activation left its archiving step in place, B would read "archived" here.
    EXPECT_EQ(Status("B"), "active") << id;
    EXPECT_EQ(Status("X"), "candidate");
  }

  ASSERT_TRUE(versions_->ArchiveVersion(Context(), "decompose", "B"));
  EXPECT_EQ(Status("B"), "archived");
  EXPECT_TRUE(versions_->ArchiveVersion(Context(), "decompose", "ghost"));
  // B is archived by now, and its executions are still counted.
  ASSERT_TRUE(versions_->IncrementExecutionCount(Context(), "B"));
  ASSERT_TRUE(versions_->IncrementExecutionCount(Context(), "B"));
  EXPECT_EQ(versions_->GetVersion(Context(), "B")->value().execution_count, 2);

  // Two rows, as X belongs to another blueprint; B leads because it was created 100 seconds after
  // A.
  auto list = versions_->GetVersions(Context(), "decompose").value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "B");
  EXPECT_EQ(list[0].created_at, 1700000100);
}

TEST_F(Workflows, ListBlueprintsNewestFirstWithCountAndLatestLabel) {
  EXPECT_TRUE(versions_->ListBlueprints(Context())->empty());
  Save("a1", "alpha", "v1", 1700000000);
  Save("a2", "alpha", "v2", 1700000500);
  Save("b1", "beta", "v1", 1700000300);
  auto list = versions_->ListBlueprints(Context()).value();
  ASSERT_EQ(list.size(), 2u);
  // Blueprints are ordered by their newest version: alpha's is 1700000500 against beta's
  // 1700000300, although alpha's first version is older than beta's.
  EXPECT_EQ(list[0].name, "alpha");
  EXPECT_EQ(list[0].version_count, 2);
  EXPECT_EQ(list[0].latest_version, "v2");
  EXPECT_EQ(list[0].last_updated.Unix(), 1700000500);
  EXPECT_EQ(list[1].name, "beta");
  EXPECT_EQ(list[1].latest_version, "v1");

  // A time text nothing reads: a warning and the current time, not a failure.
  ASSERT_TRUE(db_->Exec(Context(), "UPDATE workflow_blueprint_versions SET created_at = 'soon' WHERE id = 'b1'"));
  list = versions_->ListBlueprints(Context()).value();
  // The blueprint with the unreadable time must stay in the list; only its time is replaced.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(capture_->Contains("ListBlueprints: 解析 last_updated 失败，使用当前时间"));
}

TEST_F(Workflows, OverridesUpsertByCategory) {
  EXPECT_TRUE(versions_->GetCategoryOverrides(Context())->empty());
  CategoryOverride o{"llm", 90000, 2, "v1"};
  ASSERT_TRUE(versions_->UpsertCategoryOverride(Context(), &o));
  // The category stays "llm", so the second call overwrites the first row, and the new timeout and
  // source version are the ones read back.
  o.timeout_ms = 120000;
  o.source_version = "v2";
  ASSERT_TRUE(versions_->UpsertCategoryOverride(Context(), &o));
  auto all = versions_->GetCategoryOverrides(Context()).value();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all.at("llm").timeout_ms, 120000);
  EXPECT_EQ(all.at("llm").source_version, "v2");

  CategoryOverride empty;
  EXPECT_EQ(versions_->UpsertCategoryOverride(Context(), &empty).error().message(),
            "invalid category override: empty category");
  // A null pointer is refused with the same message as an empty category.
  EXPECT_EQ(versions_->UpsertCategoryOverride(Context(), nullptr).error().message(),
            "invalid category override: empty category");
}

TEST_F(Workflows, TracesGetIdsAndComeNewestFirst) {
  // 25 traces one second apart exceed the default limit of 20, which makes the cut visible below;
  // e24 is the newest.
  for (int i = 0; i < 25; ++i) {
    ExecutionTrace t{.execution_id = "e" + std::to_string(i), .blueprint_name = "decompose", .num_nodes = 3};
    t.created_at = 1700000000 + i;
    ASSERT_TRUE(traces_->SaveTrace(Context(), &t));
    EXPECT_TRUE(t.id.starts_with("wft-"));
  }
  ExecutionTrace now{.execution_id = "e-now", .blueprint_name = "other"};
  ASSERT_TRUE(traces_->SaveTrace(Context(), &now));
  // No creation time was set, so the store fills in the current one; five seconds of slack allow
  // for a slow run.
  EXPECT_NEAR(static_cast<double>(traces_->GetRecentTraces(Context(), "other", 1)->at(0).created_at),
              static_cast<double>(Time::Now().Unix()), 5);

  auto recent = traces_->GetRecentTraces(Context(), "decompose", 0).value();
  // A limit of 0 means 20, which keeps e24 down to e5.
  ASSERT_EQ(recent.size(), 20u);
  EXPECT_EQ(recent[0].execution_id, "e24");
  EXPECT_EQ(recent[0].created_at, 1700000024);
  EXPECT_EQ(recent[0].num_nodes, 3);
  // A limit above the number stored returns all 25.
  EXPECT_EQ(traces_->GetRecentTraces(Context(), "decompose", 500)->size(), 25u);
}

}  // namespace
}  // namespace tovarin::storage
