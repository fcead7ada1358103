/*
 * Exercises two database-backed repositories, one holding channels and one holding billing
 * reconciliation rows. Each fixture builds its repository on the inherited db_ and migrates the
 * schema before a test body runs. The tests then drive the repository's public methods, and go to
 * db_ with raw SQL where a state or a stored value is easier to reach that way. Exact error texts
 * and row counts are checked, so changing either in the repositories shows up here.
 */
#include "storage/channel_repository.hpp"

#include <gtest/gtest.h>

#include "common/record.hpp"
#include "storage/test_support.hpp"

namespace tovarin::storage {
namespace {

using channel::Channel;

class Channels : public testing::DBFixture {
 protected:
  void SetUp() override {
    // db_ comes from the base fixture, so its SetUp has to run before the repository is built on
    // it.
    DBFixture::SetUp();
    repo_ = NewChannelRepository(db_, logging::Logger());
    ASSERT_TRUE(repo_->AutoMigrate(Context()));
  }
  std::shared_ptr<ChannelRepository> repo_;
};

TEST_F(Channels, CodeConflictIsTestableAndNamesTheCode) {
  EXPECT_TRUE(repo_->List(Context()).value().empty());
  Channel first{.id = "ch-1", .channel_code = "ABC123", .name = "一号"};
  ASSERT_TRUE(repo_->Create(Context(), &first));
  EXPECT_EQ(first.status, "active");
  EXPECT_FALSE(first.created_at.IsZero());

  // The first clash repeats only the channel code and the second only the id, yet both must come
  // back as the code conflict. The message names the rejected channel's own code, so the second
  // ends in channel_code=OTHER1.
  const Channel clashes[] = {{.id = "ch-2", .channel_code = "ABC123", .name = "same code"},
                             {.id = "ch-1", .channel_code = "OTHER1", .name = "same id"}};
  // Copied out of the const array because Create takes a pointer it can write through.
  for (Channel c : clashes) {
    auto st = repo_->Create(Context(), &c);
    ASSERT_FALSE(st) << c.id;
    // This error adds the code after its fixed text, so it is matched with IsError; the not-found
    // checks use SameAs because nothing may be added there.
    EXPECT_TRUE(IsError(st.error(), channel::ErrCodeConflict())) << c.id;
    EXPECT_EQ(st.error().message(), "channel: 渠道码冲突: channel_code=" + c.channel_code);
  }
  auto list = repo_->List(Context());
  ASSERT_TRUE(list);
  // One row, still under its first name, shows that neither rejected insert added or overwrote
  // anything.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "一号");
}

TEST_F(Channels, NotFoundIsTheBareSentinel) {
  Channel c{.id = "ch-1", .channel_code = "C1", .name = "n", .contact = "x@y"};
  ASSERT_TRUE(repo_->Create(Context(), &c));
  auto missing_update = repo_->UpdateStatus(Context(), "nope", "suspended");
  ASSERT_FALSE(missing_update);
  EXPECT_TRUE(missing_update.error().SameAs(channel::ErrNotFound()));
  EXPECT_TRUE(repo_->Get(Context(), "nope").error().SameAs(channel::ErrNotFound()));

  auto updated = repo_->UpdateStatus(Context(), "ch-1", "suspended");
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->status, "suspended");
  // Not strictly greater, since both writes may read the same clock value.
  EXPECT_GE(updated->updated_at, c.updated_at);
  EXPECT_EQ(updated->contact, "x@y");

  ASSERT_TRUE(repo_->Delete(Context(), "ch-1"));
  // The row is already gone, so a repeated delete must report not found instead of quietly
  // succeeding.
  auto again = repo_->Delete(Context(), "ch-1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "channel: 渠道不存在");
  EXPECT_TRUE(again.error().SameAs(channel::ErrNotFound()));
}

TEST_F(Channels, SnapshotLoaderReadsEveryChannel) {
  Channel a{.id = "a", .channel_code = "CA", .name = "A"};
  ASSERT_TRUE(repo_->Create(Context(), &a));
  // This row bypasses Create and is already suspended, which shows that the loader does not filter
  // by status.
  ASSERT_TRUE(db_->Exec(Context(),
                        "INSERT INTO channels (id, channel_code, name, status) VALUES ('b', 'CB', 'B', 'suspended')"));
  auto items = repo_->SnapshotLoader()(Context());
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  std::map<std::string, cloud::WLChannelItem> by_id;
  for (const auto& i : *items) by_id[i.local_channel_id] = i;
  EXPECT_EQ(by_id["a"].channel_code, "CA");
  EXPECT_EQ(by_id["b"].status, "suspended");
  // The keys follow the order in WLChannelItem::Fields, and the status is the one Create filled
  // in.
  EXPECT_EQ(Dump(ToJson(by_id["a"])), R"({"local_channel_id":"a","channel_code":"CA","name":"A","status":"active"})");

  // Without a database both calls return an error instead of crashing, each with its own text.
  ChannelRepository no_db(nullptr, logging::Logger());
  EXPECT_EQ(no_db.SnapshotLoader()(Context()).error().message(), "本地 DB 未就绪");
  EXPECT_EQ(no_db.List(Context()).error().message(), "db not initialized");
}

class Reconciliation : public testing::DBFixture {
 protected:
  void SetUp() override {
    DBFixture::SetUp();
    capture_ = std::make_shared<logging::LogCapture>();
    repo_ = NewReconcilerRepository(db_, logging::NewCaptureLogger(capture_));
    ASSERT_TRUE(repo_->AutoMigrate(Context()));
  }
  // Zero-padded year, month and day, as in 2024-05-01, so that text order is also date order.
  std::string Day(int back) {
    auto d = Time::Now().AddDate(0, 0, -back).Civil();
    return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
  }
  std::shared_ptr<logging::LogCapture> capture_;
  std::shared_ptr<ReconcilerRepository> repo_;
};

TEST_F(Reconciliation, UpsertTwiceLeavesOneRowAlsoWithoutTheIndex) {
  // The indexed pass has to come first: the dropped index is not put back, and capture_ keeps its
  // entries between passes.
  for (bool with_index : {true, false}) {
    SCOPED_TRACE(with_index ? "conflict clause" : "read then write");
    ASSERT_TRUE(db_->Exec(Context(), "DELETE FROM billing_reconciliation_log"));
    if (!with_index) {
      ASSERT_TRUE(db_->Exec(Context(), "DROP INDEX idx_recon_date_provider_model"));
    }
    ReconciliationLog first{
        .date = "2024-05-01", .provider = "openai", .model = "gpt", .tovarin_total_tokens = 10, .api_total_tokens = 11};
    // Set an hour back so that the stored created_at can be told apart from the second write's.
    first.created_at = Time::Now().Add(std::chrono::hours(-1));
    ASSERT_TRUE(repo_->Upsert(Context(), &first));
    ReconciliationLog second{.date = "2024-05-01",
                             .provider = "openai",
                             .model = "gpt",
                             .tovarin_total_tokens = 20,
                             .api_total_tokens = 25,
                             .diff_percent = 25,
                             .status = "mismatch",
                             .detail = "d"};
    ASSERT_TRUE(repo_->Upsert(Context(), &second));
    auto rows = db_->Query(Context(), "SELECT * FROM billing_reconciliation_log");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    const Row& r = (*rows)[0];
    EXPECT_EQ(r.Int("tovarin_total_tokens"), 20);
    EXPECT_EQ(r.Int("api_total_tokens"), 25);
    EXPECT_EQ(r.Real("diff_percent"), 25);
    EXPECT_EQ(r.Text("status"), "mismatch");
    EXPECT_GT(r.TimeOf("created_at"), first.created_at);  // the second write's time
    EXPECT_EQ(capture_->Find({"OnConflict upsert 失败，降级为 find+save", "2024-05-01"}).empty(), with_index);
  }
  // The index is still dropped here, and the unset status must be stored as "ok".
  ReconciliationLog defaulted{.date = "2024-05-02", .provider = "p", .model = "m"};
  ASSERT_TRUE(repo_->Upsert(Context(), &defaulted));
  auto status = db_->QueryRow(Context(), "SELECT status FROM billing_reconciliation_log WHERE date = '2024-05-02'");
  EXPECT_EQ((*status)->Text(size_t{0}), "ok");
}

TEST_F(Reconciliation, RefusalsWriteNothing) {
  ReconciliationLog no_model{.date = "2024-05-01", .provider = "openai"};
  EXPECT_EQ(repo_->Upsert(Context(), &no_model).error().message(), "date/provider/model required");
  EXPECT_EQ(repo_->Upsert(Context(), nullptr).error().message(), "rec is nil");
  EXPECT_EQ(db_->QueryInt(Context(), "SELECT COUNT(*) FROM billing_reconciliation_log").value(), 0);
}

TEST_F(Reconciliation, ListRecentCountsCalendarDaysBack) {
  for (int back : {0, 1, 6, 7, 8, 30, 31}) {
    for (const char* provider : {"openai", "anthropic"}) {
      ReconciliationLog rec{.date = Day(back), .provider = provider, .model = "m"};
      ASSERT_TRUE(repo_->Upsert(Context(), &rec));
    }
  }
  struct Case {
    int days;
    size_t rows;
  };
  // Each day holds two rows and the bound is inclusive: 7 takes days 0, 1, 6 and 7, giving 8 rows,
  // and 30 adds days 8 and 30, giving 12. The inputs 0, -3 and 400 behave like 7, while 365 is
  // honoured and returns all 14.
  const Case cases[] = {{0, 8}, {400, 8}, {-3, 8}, {7, 8}, {1, 4}, {30, 12}, {365, 14}};
  for (const auto& c : cases) {
    auto rows = repo_->ListRecent(Context(), c.days);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), c.rows) << c.days;
    EXPECT_EQ(rows->front().date, Day(0));
    EXPECT_EQ(rows->front().provider, "anthropic");  // provider ascending within a day
  }
}

}  // namespace
}  // namespace tovarin::storage
