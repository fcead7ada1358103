/*
 * Runs the maintenance and mining repositories against the fixture's database and checks both what
 * they return and the rows they leave behind. Each fixture lets DBFixture set up first and then
 * builds its repository on db_. The maintenance tests insert documents and chunks with plain SQL,
 * so that ages, hashes and retrieval counts can be chosen freely; the mining tests mostly write
 * through the repository's own Save. Tenant t2 appears as a neighbour whose rows must stay out of
 * the results for t1.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "common/record.hpp"
#include "common/text.hpp"
#include "storage/maintenance_repository.hpp"
#include "storage/mining_repository.hpp"
#include "storage/test_support.hpp"

namespace tovarin::storage {
namespace {

// The insert helpers use ASSERT_TRUE, which leaves just the helper: after a failed insert the test
// is marked as failed but its body runs on.
class Maintenance : public testing::DBFixture {
 protected:
  // The base class goes first because the repository is built from its db_ member.
  void SetUp() override {
    DBFixture::SetUp();
    repo_ = NewMaintenanceRepository(db_, logging::Logger());
  }

  // A document created (and last updated) `age_days` days ago.
  void Doc(const std::string& id, const std::string& tenant, const std::string& hash, int age_days,
           int updated_days_ago = -1) {
    // A negative updated_days_ago means not updated since creation, so both columns get the same
    // time. An empty hash is stored as NULL, not as an empty text.
    const Time created = Time::Now().AddDate(0, 0, -age_days);
    const Time updated = updated_days_ago < 0 ? created : Time::Now().AddDate(0, 0, -updated_days_ago);
    ASSERT_TRUE(db_->Exec(Context(),
                          "INSERT INTO knowledge.documents (id, tenant_id, title, content, content_hash, created_at, "
                          "updated_at) VALUES (?, ?, 't', 'c', ?, ?, ?)",
                          {id, tenant, hash.empty() ? Arg::Null() : Arg(hash), created, updated}));
  }
  // The retrievals argument becomes retrieval_count, the column AnalyzeZeroHit adds up per
  // document.
  void Chunk(const std::string& id, const std::string& tenant, const std::string& doc, int64_t retrievals) {
    ASSERT_TRUE(db_->Exec(Context(),
                          "INSERT INTO knowledge.chunks (id, tenant_id, document_id, content, retrieval_count) "
                          "VALUES (?, ?, ?, 'c', ?)",
                          {id, tenant, doc, retrievals}));
  }
  int64_t Count(const std::string& sql) { return db_->QueryInt(Context(), sql).value(); }
  // The zero-hit and stale queries have no ORDER BY, so their ids are compared as sorted lists.
  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  std::shared_ptr<MaintenanceRepository> repo_;
};

// The documents go in out of age order, so the expected A, B, C has to come from the sorting by
// created_at. A hash held once, a NULL hash and an empty hash must form no group. D has the same
// hash and is older than A, so mixing tenants would show up as a different keep_doc_id.
TEST_F(Maintenance, DuplicatesKeepTheOldest) {
  Doc("B", "t1", "h1", 20);
  Doc("A", "t1", "h1", 30);
  Doc("C", "t1", "h1", 10);
  Doc("single", "t1", "h2", 5);
  Doc("no-hash-1", "t1", "", 5);
  Doc("no-hash-2", "t1", "", 4);
  // Doc turns an empty hash into NULL, so the case of an empty text needs this separate update.
  ASSERT_TRUE(db_->Exec(Context(), "UPDATE knowledge.documents SET content_hash = '' WHERE id = 'no-hash-2'"));
  Doc("D", "t2", "h1", 40);  // another tenant

  auto groups = repo_->AnalyzeDuplicates(Context(), "t1");
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ(Dump(ToJson((*groups)[0])), R"({"content_hash":"h1","doc_ids":["A","B","C"],"keep_doc_id":"A","count":3})");
}

// The chunks of old-read have the counts 0 and 1: one retrieved chunk is enough to keep the whole
// document off the list. A document without chunks counts as never retrieved.
TEST_F(Maintenance, ZeroHitAndStaleCandidates) {
  Doc("old-no-chunks", "t1", "", 40);
  Doc("old-unread", "t1", "", 40);
  Chunk("c1", "t1", "old-unread", 0);
  Doc("old-read", "t1", "", 40);
  Chunk("c2", "t1", "old-read", 0);
  Chunk("c3", "t1", "old-read", 1);
  Doc("young", "t1", "", 10);
  Doc("other-tenant", "t2", "", 40);
  // A minimum age of 0 falls back to 30 days, which leaves out the 10 days old "young"; with 5
  // days it qualifies as well.
  EXPECT_EQ(Sorted(repo_->AnalyzeZeroHit(Context(), "t1", 0).value()),
            (std::vector<std::string>{"old-no-chunks", "old-unread"}));
  EXPECT_EQ(Sorted(repo_->AnalyzeZeroHit(Context(), "t1", 5).value()),
            (std::vector<std::string>{"old-no-chunks", "old-unread", "young"}));

  // Both documents are 400 days old and differ in their last update alone. With -1 the limit falls
  // back to 180 days, which 200 exceeds and 100 does not; a limit of 50 takes both. The documents
  // inserted earlier were updated at most 40 days ago and stay out each time.
  Doc("stale", "t1", "", 400, 200);
  Doc("fresh-update", "t1", "", 400, 100);
  EXPECT_EQ(repo_->AnalyzeStale(Context(), "t1", -1).value(), std::vector<std::string>{"stale"});
  EXPECT_EQ(Sorted(repo_->AnalyzeStale(Context(), "t1", 50).value()),
            (std::vector<std::string>{"fresh-update", "stale"}));
}

// Day counts up to the largest a caller can pass: the cut-off never lies in
// the future, so a document made a moment ago is never a candidate.
TEST_F(Maintenance, DayCountsOfAnySizeKeepTheCutOffInThePast) {
  Doc("new", "t1", "", 0);
  Doc("40d", "t1", "", 40);
  ASSERT_TRUE(db_->Exec(Context(),
                        "INSERT INTO knowledge.documents (id, tenant_id, title, content, created_at, updated_at) "
                        "VALUES ('300y', 't1', 't', 'c', ?, ?)",
                        {Time::Now().AddDate(-300, 0, 0), Time::Now().AddDate(-300, 0, 0)}));
  using Ids = std::vector<std::string>;
  // Both lists are written in sorted order, since the results are sorted before the comparison; as
  // text "300y" comes before "40d".
  struct Case {
    int64_t days;
    Ids zero_hit, stale;
  };
  // 100000 days are about 273 years, so only the document of 300 years is older. The last two
  // counts do not fit a 32-bit int and reach past the earliest time, where the cut-off is held.
  // Cut to 32 bits, 4294967295 would become -1 and move the cut-off to tomorrow, making even "new"
  // a candidate.
  const Case cases[] = {
      {0, {"300y", "40d"}, {"300y"}},  // the defaults, 30 and 180
      {30, {"300y", "40d"}, {"300y", "40d"}},
      {100000, {"300y"}, {"300y"}},
      {3000000000, {}, {}},
      {4294967295, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days);
    EXPECT_EQ(Sorted(repo_->AnalyzeZeroHit(Context(), "t1", c.days).value()), c.zero_hit);
    EXPECT_EQ(Sorted(repo_->AnalyzeStale(Context(), "t1", c.days).value()), c.stale);
  }
  // A compaction of what the largest count returns removes nothing.
  auto none = repo_->AnalyzeStale(Context(), "t1", 4294967295).value();
  // The list is empty, so the call returns 0 before any delete, although dry_run is false.
  EXPECT_EQ(repo_->CompactDeletes(Context(), "t1", none, "stale", false).value(), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM knowledge.documents"), 3);
}

TEST_F(Maintenance, ADryRunOnlyLogs) {
  Doc("a", "t1", "", 1);
  Doc("b", "t1", "", 1);
  // An empty id list returns before anything is logged, so the single log row checked further down
  // stems from the dry run.
  EXPECT_EQ(repo_->CompactDeletes(Context(), "t1", {}, "duplicate", false).value(), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM maintenance_log"), 0);

  EXPECT_EQ(repo_->CompactDeletes(Context(), "t1", {"a", "b"}, "duplicate", true).value(), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM knowledge.documents"), 2);
  auto log = db_->Query(Context(), "SELECT * FROM maintenance_log");
  ASSERT_TRUE(log && log->size() == 1);
  const Row& row = (*log)[0];
  EXPECT_EQ(row.Text("tenant_id"), "t1");
  EXPECT_EQ(row.Text("action"), "analyze");
  EXPECT_EQ(row.Text("target_kind"), "duplicate");
  EXPECT_EQ(row.Int("target_count"), 2);
  EXPECT_EQ(row.Text("deleted_ids"), "a,b");
  EXPECT_EQ(row.Text("note"), "dry-run");
  // The text form of a UUID has 36 characters: 32 hex digits and 4 hyphens.
  EXPECT_EQ(row.Text("id").size(), 36u);
}

// First forces a failure between the two deletes to show that the transaction is undone, then
// compacts a list that mixes an own id, another tenant's id and an unknown one.
TEST_F(Maintenance, CompactionDeletesOnlyTheTenantsDocumentsAllOrNothing) {
  Doc("a", "t1", "", 1);
  Chunk("a1", "t1", "a", 0);
  Chunk("a2", "t1", "a", 0);
  Doc("theirs", "t2", "", 1);
  Chunk("t1c", "t2", "theirs", 0);

  // A failing document delete keeps the chunks deleted before it.
  ASSERT_TRUE(db_->Exec(Context(),
                        "CREATE TRIGGER knowledge.keep_docs BEFORE DELETE ON documents BEGIN SELECT RAISE(ABORT, "
                        "'locked'); END"));
  auto failed = repo_->CompactDeletes(Context(), "t1", {"a"}, "stale", false);
  ASSERT_FALSE(failed);
  // The message joins the repository's prefix for this step with the text raised by the trigger.
  EXPECT_EQ(failed.error().message(), "删除文档失败: locked");
  EXPECT_EQ(Count("SELECT count(*) FROM knowledge.chunks WHERE document_id = 'a'"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM maintenance_log"), 0);
  // The trigger has to go before the second half, or the same delete would fail again.
  ASSERT_TRUE(db_->Exec(Context(), "DROP TRIGGER knowledge.keep_docs"));

  // Ids of another tenant, or of nothing, are counted and logged but not deleted.
  EXPECT_EQ(repo_->CompactDeletes(Context(), "t1", {"a", "theirs", "ghost"}, "mixed", false).value(), 3);
  EXPECT_EQ(Count("SELECT count(*) FROM knowledge.documents WHERE id = 'a'"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM knowledge.chunks WHERE document_id = 'a'"), 0);
  // "theirs" was named in the call but belongs to t2. Both DELETE statements filter on the tenant,
  // so its document and its chunk remain.
  EXPECT_EQ(Count("SELECT count(*) FROM knowledge.documents WHERE id = 'theirs'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM knowledge.chunks WHERE document_id = 'theirs'"), 1);
  // The failed run left no log row, so this reads the row of the second call. The ids stand in the
  // order given, with those that matched nothing included.
  auto log = db_->QueryRow(Context(), "SELECT action, target_count, deleted_ids, note FROM maintenance_log");
  ASSERT_TRUE(log && *log);
  EXPECT_EQ((*log)->Text("action"), "compact");
  EXPECT_EQ((*log)->Int("target_count"), 3);
  EXPECT_EQ((*log)->Text("deleted_ids"), "a,theirs,ghost");
  EXPECT_EQ((*log)->Text("note"), "");
}

// ---- mining results -----------------------------------------------------------------------

class Mining : public testing::DBFixture {
 protected:
  void SetUp() override {
    DBFixture::SetUp();
    repo_ = NewMiningRepository(db_, logging::Logger());
  }
  // Uses EXPECT_TRUE because the ASSERT macros work only in functions returning void. After a
  // failure the caller gets an empty row and goes on.
  MiningResultRow Save(const std::string& tenant, const std::string& content,
                       const std::optional<std::string>& doc = std::nullopt) {
    auto r = repo_->Save(Context(), tenant, doc, "fact", MiningResultData{.content = content});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : MiningResultRow{};
  }
  std::shared_ptr<MiningRepository> repo_;
};

// The stored JSON is compared as text, which pins down the key order and shows that fields left
// unset, such as session_id, are written as empty strings rather than left out.
TEST_F(Mining, ResultDataKeepsItsKeyOrder) {
  MiningResultData data{
      .content = "先备份再升级", .confidence = 0.7, .source_role = "assistant", .knowledge_type = "procedure"};
  auto saved = repo_->Save(Context(), "default", std::nullopt, "procedure", data);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->status, "pending");
  auto stored = db_->QueryRow(Context(), "SELECT result_data, status, document_id FROM knowledge.mining_results");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->Text("result_data"),
            R"({"content":"先备份再升级","confidence":0.7,"source_role":"assistant","session_id":"","message_id":"",)"
            R"("knowledge_type":"procedure"})");
  EXPECT_EQ((*stored)->Text("status"), "pending");
  EXPECT_TRUE((*stored)->IsNull("document_id"));

  MiningResultData back;
  ASSERT_TRUE(ParseResultData(saved->result_data, back));
  EXPECT_EQ(back.content, "先备份再升级");
  EXPECT_EQ(back.confidence, 0.7);
  // An empty text parses without error and leaves the content empty, while a broken JSON text is
  // an error with the repository's prefix.
  MiningResultData empty;
  EXPECT_TRUE(ParseResultData("", empty));
  EXPECT_EQ(empty.content, "");
  auto bad = ParseResultData("{", empty);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(HasPrefix(bad.error().message(), "解析 result_data 失败: "));

  // The row's JSON names are its field names.
  const Json j = ToJson(*saved);
  EXPECT_TRUE(j.contains("TenantID"));
  EXPECT_TRUE(j["DocumentID"].is_null());
  EXPECT_EQ(repo_->Save(Context(), "", std::nullopt, "fact", data).error().message(), "tenant_id is empty");
}

// Of the four results of t1, a stays pending, c stays confirmed, and b and d become imported once
// they get a document id. The case of b shows that a result need not be confirmed before that.
TEST_F(Mining, ReviewLifecycle) {
  auto a = Save("t1", "a");
  auto b = Save("t1", "b");
  auto c = Save("t1", "c");
  auto d = Save("t1", "d");
  Save("t2", "other tenant");
  ASSERT_TRUE(repo_->UpdateStatus(Context(), c.id, "confirmed"));
  ASSERT_TRUE(repo_->UpdateStatus(Context(), d.id, "confirmed"));
  ASSERT_TRUE(repo_->UpdateDocID(Context(), d.id, "doc-1"));
  ASSERT_TRUE(repo_->UpdateDocID(Context(), b.id, "doc-2"));

  auto stats = repo_->GetStats(Context(), "t1");
  ASSERT_TRUE(stats);
  EXPECT_EQ(*stats, (std::map<std::string, int64_t>{
                        {"total", 4}, {"pending", 1}, {"confirmed", 1}, {"rejected", 0}, {"imported", 2}}));
  // A tenant without rows still gets the total and three states as 0 but no "imported" entry, so a
  // reader of the map must not rely on that key being there.
  EXPECT_EQ(*repo_->GetStats(Context(), "nobody"),
            (std::map<std::string, int64_t>{{"total", 0}, {"pending", 0}, {"confirmed", 0}, {"rejected", 0}}));

  // A limit of 0 does not mean no rows: c is still returned.
  auto confirmed = repo_->ListConfirmed(Context(), "t1", 0);
  ASSERT_TRUE(confirmed && confirmed->size() == 1);
  EXPECT_EQ((*confirmed)[0].id, c.id);  // d already has its document
  auto got = repo_->Get(Context(), d.id);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->status, "imported");
  EXPECT_EQ((*got)->document_id, "doc-1");
  // Looking up an unknown id succeeds with an empty value, whereas the two updates below report an
  // error for it.
  EXPECT_FALSE(repo_->Get(Context(), "unknown").value());

  for (const auto& st :
       {repo_->UpdateStatus(Context(), "unknown", "rejected"), repo_->UpdateDocID(Context(), "unknown", "doc")}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "record not found");  // the shared error itself, unwrapped
    EXPECT_TRUE(IsRecordNotFound(st.error()));
  }
  (void)a;
}

// The rows are created one second apart, which makes the newest-first order definite and puts r59
// on top. Each third index from 0 to 59 is rejected, 20 rows in all.
TEST_F(Mining, ListPagesAndCountsEveryMatch) {
  ASSERT_TRUE(db_->Transaction(Context(), [&](Tx& tx) -> Status {
    for (int i = 0; i < 60; ++i) {
      TOVARIN_TRY(
          tx.Exec(Context(),
                  "INSERT INTO knowledge.mining_results (id, tenant_id, result_type, result_data, status, "
                  "created_at) VALUES (?, 't1', 'fact', '{}', ?, ?)",
                  {"r" + std::to_string(i), i % 3 == 0 ? "rejected" : "pending", Time::FromUnix(1700000000 + i)}));
    }
    return Ok();
  }));
  // A limit of 0 gives a page of 50, and the offset of -1 skips nothing; total still counts all 60
  // matches.
  auto page = repo_->List(Context(), "t1", "", 0, -1);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->rows.size(), 50u);
  EXPECT_EQ(page->total, 60);
  EXPECT_EQ(page->rows[0].id, "r59");
  // From offset 18 just 2 of the 20 rejected rows are left for a page of 5, while total does not
  // depend on the page.
  auto rejected = repo_->List(Context(), "t1", "rejected", 5, 18);
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->total, 20);
  EXPECT_EQ(rejected->rows.size(), 2u);
  EXPECT_EQ(repo_->List(Context(), "t1", "", 200, 0)->rows.size(), 60u);  // no upper cap
}

}  // namespace
}  // namespace tovarin::storage
