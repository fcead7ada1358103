/*
 * Exercises the billing store, the parser for usage details and the aggregation by source with
 * hand-made transactions. Store tests open an in-memory database, run Migrate before any other
 * store call, write rows through the upsert functions and read them back through List, Summary or
 * the Latest queries. Aggregation tests need no database: rows go straight into AggregateBySource,
 * and the result is compared either as reduced Out values or as JSON. Row and Usage fill in shared
 * defaults, so a case spells out just the fields it depends on.
 */
#include "cloud/billing/billing.hpp"

#include <gtest/gtest.h>

#include "llm/billingcategory/billingcategory.hpp"
#include "storage/migrate.hpp"

namespace tovarin::cloud::billing {
namespace {

// Gives the caller a database without tables, so a test must run Migrate or create its own table
// first. The check is an EXPECT because GoogleTest's ASSERT macros work only in functions that
// return void.
storage::DBPtr MemDB() {
  auto db = storage::NewDB(":memory:");
  EXPECT_TRUE(db) << db.error().message();
  return *db;
}

// Token counts, quota, source and model stay at the struct's defaults, which makes this the base
// for topups and other rows without usage data.
BillingTransaction Row(std::string id, std::string created_at, std::string fp = "acc-1") {
  BillingTransaction r;
  r.id = std::move(id);
  r.fingerprint = std::move(fp);
  r.type = "usage";
  r.created_at = std::move(created_at);
  // A fixed sync time lets a test prove which row supplied the latest one by moving a single row
  // to a later value.
  r.synced_at = "2025-03-01T09:30:00+08:00";
  return r;
}

// The token counts are the same for every row, so a sum shows how many rows went into it: two rows
// give 20, 4 and 2.
BillingTransaction Usage(std::string id, std::string source, std::string model, int64_t quota,
                         std::string created_at = "2025-03-01T10:00:00+08:00") {
  BillingTransaction r = Row(std::move(id), std::move(created_at));
  r.source = std::move(source);
  r.model_name = std::move(model);
  r.quota = quota;
  r.prompt_tokens = 10;
  r.completion_tokens = 2;
  r.cache_tokens = 1;
  return r;
}

// "true", "false" or the error's text.
std::string Inserted(const Result<bool>& r) { return r ? (*r ? "true" : "false") : r.error().message(); }

TEST(BillingCategory, BuiltInAndChatModels) {
  for (auto m : {"tovarin-flash", "tovarin-flash-peak", "tovarin-pro", "tovarin-pro-peak"}) {
    EXPECT_TRUE(llm::billingcategory::IsBuiltInModel(m)) << m;
    EXPECT_TRUE(llm::billingcategory::IsChatModel(m)) << m;
  }
  // Built-in models that are not chat models add to a summary's total quota but not to its chat
  // quota or token sums.
  for (auto m : {"tovarin-fast", "tovarin-embedding", "tovarin-reranker", "tovarin-image-gen"}) {
    EXPECT_TRUE(llm::billingcategory::IsBuiltInModel(m)) << m;
    EXPECT_FALSE(llm::billingcategory::IsChatModel(m)) << m;
  }
  // Names match by exact case.
  EXPECT_FALSE(llm::billingcategory::IsBuiltInModel("Tovarin-Flash"));
}

// Starts from a table that lacks the last six columns, to show that Migrate adds them without
// losing the stored row, and that a second run changes nothing.
TEST(BillingStore, MigrateTwiceAndCompletesAnOldTable) {
  auto db = MemDB();
  const Context ctx;
  ASSERT_TRUE(db->Exec(ctx,
                       "CREATE TABLE billing_transactions (id text PRIMARY KEY, fingerprint text NOT NULL, "
                       "type text NOT NULL, amount_yuan integer NOT NULL, balance_after integer NOT NULL, detail text, "
                       "reference text, created_at text NOT NULL, synced_at text NOT NULL, model_name text)"));
  // The insert is positional, so its ten values must follow the column order of the CREATE TABLE
  // above.
  ASSERT_TRUE(db->Exec(ctx, "INSERT INTO billing_transactions VALUES ('t1','acc-1','usage',1,2,'d','r','c','s','m')"));
  ASSERT_TRUE(Migrate(ctx, *db));
  auto cols = storage::TableColumns(ctx, *db, "billing_transactions");
  ASSERT_TRUE(cols);
  // Vector equality checks order too: the existing ten columns keep their places and the new ones
  // follow at the end.
  EXPECT_EQ(*cols, (std::vector<std::string>{"id", "fingerprint", "type", "amount_yuan", "balance_after", "detail",
                                             "reference", "created_at", "synced_at", "model_name", "quota",
                                             "prompt_tokens", "completion_tokens", "cache_tokens", "source",
                                             "quota_total"}));
  ASSERT_TRUE(Migrate(ctx, *db));
  auto again = storage::TableColumns(ctx, *db, "billing_transactions");
  EXPECT_EQ(*again, *cols);
  auto idx = db->QueryInt(ctx,
                          "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name IN "
                          "('idx_bt_fp_created','idx_bt_fp_ref')");
  EXPECT_EQ(*idx, 2);
  // Empty type and date filters mean no restriction, so the row is found although its created_at,
  // "c", is no date.
  auto listed = List(ctx, *db, "acc-1", 1, 30, "", "", "");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->rows.size(), 1u);
  // The old row never had a quota; after the migration it reads as 0.
  EXPECT_EQ(listed->rows[0].quota, 0);
}

// Both upserts report true for a new id and false for a known one. They differ in what happens to
// the known row: UpsertByID overwrites it, UpsertLocal leaves it as it is.
TEST(BillingStore, UpsertsAndLatest) {
  auto db = MemDB();
  const Context ctx;
  ASSERT_TRUE(Migrate(ctx, *db));
  auto r = Usage("t1", "session:c1", "tovarin-pro", 5);
  EXPECT_EQ(Inserted(UpsertByID(ctx, *db, r)), "true");
  r.quota = 9;
  r.detail = "changed";
  r.synced_at = "2025-03-02T00:00:00+08:00";
  EXPECT_EQ(Inserted(UpsertByID(ctx, *db, r)), "false");
  auto listed = List(ctx, *db, "acc-1", 1, 30, "", "", "");
  ASSERT_EQ(listed->rows.size(), 1u);
  EXPECT_EQ(listed->rows[0].quota, 9);
  EXPECT_EQ(listed->rows[0].detail, "changed");

  auto other = r;
  other.quota = 100;
  // The id t1 exists, so the quota of 100 is not stored and the next check still finds 9.
  EXPECT_EQ(Inserted(UpsertLocal(ctx, *db, other)), "false");
  EXPECT_EQ(List(ctx, *db, "acc-1", 1, 30, "", "", "")->rows[0].quota, 9);
  EXPECT_EQ(Inserted(UpsertLocal(ctx, *db, Usage("t2", "", "", 0, "2025-03-05T00:00:00Z"))), "true");

  // The two latest values come from different rows: t2 has the newer created_at, while t1 was
  // given the newer synced_at.
  EXPECT_EQ(*LatestCreatedAt(ctx, *db, "acc-1"), "2025-03-05T00:00:00Z");
  EXPECT_EQ(*LatestSyncedAt(ctx, *db, "acc-1"), "2025-03-02T00:00:00+08:00");
  // An account without rows gives an empty text, not an error.
  EXPECT_EQ(*LatestCreatedAt(ctx, *db, "nobody"), "");
}

TEST(BillingStore, ListPagingFiltersAndEndBound) {
  auto db = MemDB();
  const Context ctx;
  ASSERT_TRUE(Migrate(ctx, *db));
  for (int i = 0; i < 70; ++i) {
    // Minutes repeat after 60 rows: t00 to t09 share theirs with t60 to t69, and t59 alone has
    // minute 59.
    ASSERT_TRUE(UpsertByID(ctx, *db, Row(fmt::format("t{:02}", i), fmt::format("2025-03-01T10:{:02}:00Z", i % 60))));
  }
  // Belongs to another account, so the total of 70 below must not include it.
  ASSERT_TRUE(UpsertByID(ctx, *db, Row("other", "2025-03-01T10:00:00Z", "acc-2")));
  // Two full pages of 30 come first, which leaves 70 - 60 = 10 rows for the third.
  auto page3 = List(ctx, *db, "acc-1", 3, 30, "", "", "");
  ASSERT_TRUE(page3);
  EXPECT_EQ(page3->total, 70);
  EXPECT_EQ(page3->rows.size(), 10u);
  // A page past the end has no rows but still reports the full total.
  auto beyond = List(ctx, *db, "acc-1", 5, 30, "", "", "");
  EXPECT_TRUE(beyond->rows.empty());
  EXPECT_EQ(beyond->total, 70);
  // Newest rows come first, so the top row is the one at minute 59.
  auto first = List(ctx, *db, "acc-1", 1, 5, "", "", "");
  EXPECT_EQ(first->rows[0].created_at, "2025-03-01T10:59:00Z");

  // Both topups carry the last second of the end date, yet just the one without an offset is
  // listed. This fits a comparison as text, where "2025-03-31T23:59:59+08:00" sorts after
  // "2025-03-31T23:59:59" because it is longer.
  auto late = Row("late", "2025-03-31T23:59:59+08:00");
  late.type = "topup";
  ASSERT_TRUE(UpsertByID(ctx, *db, late));
  auto edge = Row("edge", "2025-03-31T23:59:59");
  edge.type = "topup";
  ASSERT_TRUE(UpsertByID(ctx, *db, edge));
  auto bounded = List(ctx, *db, "acc-1", 1, 30, "topup", "2025-03-31", "2025-03-31");
  ASSERT_EQ(bounded->rows.size(), 1u);
  EXPECT_EQ(bounded->rows[0].id, "edge");
}

// Rows a, b and d count: 10 + 7 + 3 = 20 in total. Chat quota leaves out b, whose model is no chat
// model, which gives 10 + 3 = 13. The token sums cover a and d alone, hence 20, 4 and 2.
TEST(BillingStore, SummaryCountsBuiltInModelsOnly) {
  auto db = MemDB();
  const Context ctx;
  ASSERT_TRUE(Migrate(ctx, *db));
  ASSERT_TRUE(UpsertByID(ctx, *db, Usage("a", "session:c", "tovarin-flash", 10)));
  ASSERT_TRUE(UpsertByID(ctx, *db, Usage("b", "system:j", "tovarin-fast", 7)));
  // The large quota would show at once in the total if a model that is not built in were counted.
  ASSERT_TRUE(UpsertByID(ctx, *db, Usage("c", "session:c", "gpt-x", 1000)));
  // The type "chat_usage" counts like "usage", and a missing source does not matter here.
  auto chat = Usage("d", "", "tovarin-pro", 3);
  chat.type = "chat_usage";
  ASSERT_TRUE(UpsertByID(ctx, *db, chat));
  // Dated one day after the end bound, so its 50 stays out.
  ASSERT_TRUE(UpsertByID(ctx, *db, Usage("e", "session:c", "tovarin-flash", 50, "2025-04-01T00:00:00Z")));
  auto s = Summary(ctx, *db, "acc-1", "2025-03-01", "2025-03-31");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->total_quota, 20);
  EXPECT_EQ(s->chat_quota, 13);
  EXPECT_EQ(s->prompt_tokens, 20);
  EXPECT_EQ(s->completion_tokens, 4);
  EXPECT_EQ(s->cache_tokens, 2);
}

// The pattern may stand anywhere in the text, and the spaces around its parts are optional. A
// quota too large for int64_t makes the whole parse fail instead of giving a clipped number.
TEST(BillingDetail, Parse) {
  struct Case {
    std::string text;
    bool ok;
    std::string model;
    int64_t quota;
  };
  for (const auto& c : std::vector<Case>{
           {"usage: tovarin-pro (12 quota)", true, "tovarin-pro", 12},
           {"charged usage:tovarin-flash(3quota) today", true, "tovarin-flash", 3},
           {"usage: tovarin-pro (99999999999999999999 quota)", false, "", 0},
           {"topup 100", false, "", 0},
       }) {
    auto got = parseUsageDetail(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (got) {
      EXPECT_EQ(got->model, c.model);
      EXPECT_EQ(got->quota, c.quota);
    }
  }
}

// The aggregated rows of one input, reduced to what the cases compare.
struct Out {
  std::string id, type, detail, created_at;
  int64_t quota_total;
  // Compares member by member, so the vectors of the table test can be checked with a single
  // EXPECT_EQ.
  bool operator==(const Out&) const = default;
};
// GoogleTest uses this operator to print the rows of a failed comparison in readable form.
std::ostream& operator<<(std::ostream& os, const Out& o) {
  return os << "{" << o.id << " | " << o.type << " | " << o.detail << " | " << o.created_at << " | " << o.quota_total
            << "}";
}

// Rows that cannot be grouped pass through unchanged with a quota_total of 0: a topup, a usage row
// without source, and one whose model is neither set nor found in its detail.
TEST(BillingAggregate, Table) {
  auto topup = Row("top", "2025-03-01T10:00:00+08:00");
  topup.type = "topup";
  auto no_source = Usage("ns", "", "tovarin-pro", 4);
  auto bad_detail = Usage("bd", "session:c1", "", 0);
  bad_detail.detail = "something else";
  // Model and quota are missing from the fields, so both must come from the detail text:
  // tovarin-pro and 12.
  auto from_detail = Usage("fd", "session:c1", "", 0);
  from_detail.detail = "usage: tovarin-pro (12 quota)";

  struct Case {
    std::string name;
    std::vector<BillingTransaction> in;
    std::vector<Out> want;
  };
  // An aggregated row takes its id and time from its newest member and sums quota per model. In
  // "example", u2 is newest, tovarin-flash gets 10 + 20 = 30, and with 5 for tovarin-pro the total
  // is 35. System rows are also split by time: s1 at 10:19:59 stays alone, s2 and s3 add up to 6.
  // The source prefix sets the type: "session:" and "system:" give their own, "mcp:" gives
  // "usage". Results run newest first.
  const std::vector<Case> cases = {
      {"example",
       {Usage("u1", "session:c1", "tovarin-flash", 10, "2025-03-01T10:00:01+08:00"),
        Usage("u2", "session:c1", "tovarin-flash", 20, "2025-03-01T10:00:03+08:00"),
        Usage("u3", "session:c1", "tovarin-pro", 5, "2025-03-01T10:00:02+08:00")},
       {{"u2-agg-session:c1", "session", "会话模型 tovarin-flash 30 算力点 + 会话模型 tovarin-pro 5 算力点",
         "2025-03-01T10:00:03+08:00", 35}}},
      {"system windows split at 10:20:00",
       {Usage("s1", "system:digest", "tovarin-fast", 1, "2025-03-01T10:19:59+08:00"),
        Usage("s2", "system:digest", "tovarin-fast", 2, "2025-03-01T10:20:00+08:00"),
        Usage("s3", "system:digest", "tovarin-embedding", 4, "2025-03-01T10:27:13+08:00")},
       {{"s3-agg-system:digest", "system", "系统模型 tovarin-embedding 4 算力点 + 系统模型 tovarin-fast 2 算力点",
         "2025-03-01T10:27:13+08:00", 6},
        {"s1-agg-system:digest", "system", "系统模型 tovarin-fast 1 算力点", "2025-03-01T10:19:59+08:00", 1}}},
      {"known only from its detail",
       {from_detail},
       {{"fd-agg-session:c1", "session", "会话模型 tovarin-pro 12 算力点", "2025-03-01T10:00:00+08:00", 12}}},
      {"passed through, copied rows first on equal times",
       {topup, no_source, bad_detail, Usage("u", "session:c1", "tovarin-pro", 1)},
       {{"top", "topup", "", "2025-03-01T10:00:00+08:00", 0},
        {"ns", "usage", "", "2025-03-01T10:00:00+08:00", 0},
        {"bd", "usage", "something else", "2025-03-01T10:00:00+08:00", 0},
        {"u-agg-session:c1", "session", "会话模型 tovarin-pro 1 算力点", "2025-03-01T10:00:00+08:00", 1}}},
      {"model outside both sets",
       {Usage("x1", "session:c9", "gpt-x", 3, "2025-03-01T10:00:03+08:00"),
        Usage("x2", "system:job", "gpt-x", 2, "2025-03-01T10:00:02+08:00"),
        Usage("x3", "mcp:tool", "gpt-x", 1, "2025-03-01T10:00:01+08:00")},
       {{"x1-agg-session:c9", "session", "会话模型 gpt-x 3 算力点", "2025-03-01T10:00:03+08:00", 3},
        {"x2-agg-system:job", "system", "系统模型 gpt-x 2 算力点", "2025-03-01T10:00:02+08:00", 2},
        {"x3-agg-mcp:tool", "usage", "系统模型 gpt-x 1 算力点", "2025-03-01T10:00:01+08:00", 1}}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<Out> got;
    for (const auto& r : AggregateBySource(c.in)) got.push_back({r.id, r.type, r.detail, r.created_at, r.quota_total});
    // The order of the output rows is part of the expectation, including the order on equal times.
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(BillingAggregate, AggregatedRowShape) {
  auto out = AggregateBySource({Usage("u1", "session:c1", "tovarin-flash", 10), Usage("u2", "session:c1", "tovarin-pro", 5)});
  ASSERT_EQ(out.size(), 1u);
  const Json j = ToJson(out[0]);
  // The fingerprint is blank in an aggregated row, and the reference holds the source the rows
  // were grouped by.
  EXPECT_EQ(j["fingerprint"], "");
  EXPECT_EQ(j["reference"], "session:c1");
  EXPECT_EQ(j["source"], "session:c1");
  // The plain token field and its "_total" twin both carry the sum over the two rows, 10 + 10.
  EXPECT_EQ(j["prompt_tokens"], 20);
  EXPECT_EQ(j["prompt_tokens_total"], 20);
  EXPECT_EQ(j["cache_tokens_total"], 2);
  ASSERT_EQ(j["models"].size(), 2u);
  EXPECT_EQ(j["models"][0], (Json{{"model", "tovarin-flash"}, {"calls", 1}, {"prompt_tokens", 10},
                                 {"completion_tokens", 2}, {"cache_tokens", 1}, {"quota", 10}}));
  // A row that was not aggregated leaves out the keys for source, models and quota_total, but
  // keeps quota even though Row never sets it.
  const Json plain = ToJson(Row("t", "c"));
  EXPECT_FALSE(plain.contains("source"));
  EXPECT_FALSE(plain.contains("models"));
  EXPECT_FALSE(plain.contains("quota_total"));
  EXPECT_TRUE(plain.contains("quota"));
}

}  // namespace
}  // namespace tovarin::cloud::billing
