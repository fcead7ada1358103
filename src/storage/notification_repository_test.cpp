/*
 * Runs the notification store against a test database and checks soft deletion, paging, the dedup
 * lookup, account scope and the defaults set by Create. The fixture prepares the table and a
 * repository with a captured log, and Add inserts rows whose age is counted back from one base
 * time, so order and time limits are predictable. Where the repository offers no suitable call, a
 * test uses plain SQL to dismiss rows or to look at deleted ones.
 */
#include "storage/notification_repository.hpp"

#include <gtest/gtest.h>

#include "foundation/middleware/identity.hpp"
#include "storage/test_support.hpp"

namespace tovarin::storage {
namespace {

using notification::ListFilter;
using notification::Notification;

// Only the account varies between contexts built here, so a difference in results comes from the
// account scope and not from the user or tenant.
Context ForAccount(const std::string& account) {
  return middleware::WithIdentity(Context(), "u1", "default", "user", "", account);
}

class Notifications : public testing::DBFixture {
 protected:
  void SetUp() override {
    // The base set-up must run first, because the repository is built on its db_.
    DBFixture::SetUp();
    capture_ = std::make_shared<logging::LogCapture>();
    repo_ = NewNotificationRepository(db_, logging::NewCaptureLogger(capture_));
    ASSERT_TRUE(repo_->AutoMigrate(Context()));
  }
  // A notification created `minutes_ago` before a fixed base time.
  Notification Add(const std::string& id, int minutes_ago, const std::string& user = "u1",
                   const Context& ctx = Context()) {
    // Tenant, type and dedup key are the same for every row, so dedup lookups have to choose
    // between them by age and state alone.
    Notification n;
    n.id = id;
    n.tenant_id = "default";
    n.actor_user_id = user;
    n.type = "scheduler.completed";
    n.title = "任务完成 " + id;
    n.dedup_key = "task-1";
    n.created_at = base_.Add(std::chrono::minutes(-minutes_ago));
    EXPECT_TRUE(repo_->Create(ctx, &n));
    return n;
  }
  // Returns ids in list order, so comparisons check the sorting as well as the content. A failed
  // query is recorded as a test failure and gives an empty list.
  std::vector<std::string> Ids(const ListFilter& f, const Context& ctx = Context()) {
    std::vector<std::string> out;
    auto list = repo_->List(ctx, f);
    EXPECT_TRUE(list) << list.error().message();
    if (list) {
      for (const auto& n : *list) out.push_back(n.id);
    }
    return out;
  }
  // Read once per fixture object, so the distance between two rows is exactly the difference of
  // their minutes however long the inserts take.
  const Time base_ = Time::Now();
  std::shared_ptr<logging::LogCapture> capture_;
  std::shared_ptr<NotificationRepository> repo_;
};

// "n1" is the newer row, so it would win the list order and the dedup lookup if deletion did not
// hide it.
TEST_F(Notifications, ADeletedRowIsInvisibleToEveryOperationYetStaysInTheTable) {
  Add("n1", 1);
  Add("keep", 2);
  ASSERT_TRUE(repo_->Delete(Context(), "n1"));

  auto got = repo_->Get(Context(), "n1");
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsRecordNotFound(got.error()));
  EXPECT_EQ(Ids({.tenant_id = "default"}), std::vector<std::string>{"keep"});
  EXPECT_EQ(repo_->CountUnread(Context(), "default", "u1").value(), 1);
  // The dedup lookup must not resurrect it either.
  auto dup = repo_->FindActiveByDedupKey(Context(), "default", "scheduler.completed", "task-1", Time::Zero()).value();
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->id, "keep");
  // Changes pass it by.
  ASSERT_TRUE(repo_->MarkRead(Context(), "n1"));
  ASSERT_TRUE(repo_->MarkAllRead(Context(), "default", ""));
  ASSERT_TRUE(repo_->Delete(Context(), "n1"));

  // Plain SQL goes around the repository's live condition, the one way here to see that the
  // deleted row still exists.
  auto raw = db_->QueryRow(Context(), "SELECT read, deleted_at FROM notifications WHERE id = 'n1'").value();
  ASSERT_TRUE(raw);
  // Still unread, which shows that both MarkRead and MarkAllRead passed over the deleted row.
  EXPECT_FALSE(raw->Bool("read"));
  EXPECT_TRUE(raw->OptTime("deleted_at"));
  EXPECT_TRUE(repo_->Delete(Context(), "unknown"));
}

TEST_F(Notifications, ListPagesBackwardsAndClampsItsLimit) {
  // The number in each id is its age in minutes, so n0 is the newest. With 205 rows there are more
  // than the cap of 200, so a limit of 500 that was ignored or clamped to the cap would show up as
  // a wrong count.
  for (int i = 0; i < 205; ++i) Add("n" + std::to_string(i), i);
  struct Case {
    int64_t limit;
    size_t want;
  };
  for (const Case c : {Case{0, 50}, Case{-1, 50}, Case{500, 50}, Case{200, 200}}) {
    EXPECT_EQ(repo_->List(Context(), {.limit = c.limit})->size(), c.want) << c.limit;
  }

  // Reading n3 puts a gap just behind the first page: page one is n0 to n2, and page two must skip
  // n3 and start at n4.
  ASSERT_TRUE(repo_->MarkRead(Context(), "n3"));
  // Page 1: the three newest unread; page 2 asks for what came before the last one seen.
  auto page1 = repo_->List(Context(), {.tenant_id = "default", .unread_only = true, .limit = 3}).value();
  ASSERT_EQ(page1.size(), 3u);
  EXPECT_EQ(page1[0].id, "n0");
  EXPECT_EQ(page1[2].id, "n2");
  // A bound in another zone is the same instant.
  const Time before = page1.back().created_at.UTC();
  EXPECT_EQ(Ids({.tenant_id = "default", .unread_only = true, .limit = 3, .before = before}),
            (std::vector<std::string>{"n4", "n5", "n6"}));
  EXPECT_TRUE(Ids({.tenant_id = "other"}).empty());
  EXPECT_EQ(Ids({.type = "scheduler.failed"}).size(), 0u);
}

TEST_F(Notifications, DedupLookupFindsReadRowsOfAnyAgeButNotDismissedOrDeletedOnes) {
  // The two ages are 600 and 30 minutes, so a window of 10 minutes holds neither row and one of 30
  // minutes holds just "mid".
  Add("old", 600);
  Add("mid", 30);
  ASSERT_TRUE(repo_->MarkRead(Context(), "mid"));
  // Turns an empty result into the word "none", so each expectation below is a plain string
  // comparison.
  const auto find = [&](const Time& since) {
    auto r = repo_->FindActiveByDedupKey(Context(), "default", "scheduler.completed", "task-1", since).value();
    return r ? r->id : std::string("none");
  };
  EXPECT_EQ(find(Time::Zero()), "mid");  // read does not matter; newest wins
  EXPECT_EQ(find(base_.Add(std::chrono::minutes(-10))), "none");
  EXPECT_EQ(find(base_.Add(std::chrono::minutes(-30)).UTC()), "mid");  // at the window's start counts

  // Dismissal is set by SQL because the repository has no call that dismisses an existing row.
  // With "mid" gone from the lookup, the older row is next.
  ASSERT_TRUE(db_->Exec(Context(), "UPDATE notifications SET dismissed = 1 WHERE id = 'mid'"));
  EXPECT_EQ(find(Time::Zero()), "old");
  ASSERT_TRUE(repo_->Delete(Context(), "old"));
  EXPECT_EQ(find(Time::Zero()), "none");

  // Equally new: the smallest id.
  Add("b", 5);
  // "b" was inserted first and both have the same creation time, so finding "a" shows that the id
  // decides and not the order of insertion.
  Add("a", 5);
  EXPECT_EQ(find(Time::Zero()), "a");
  EXPECT_TRUE(
      repo_->FindActiveByDedupKey(Context(), "default", "scheduler.completed", "other-key", Time::Zero()).value() ==
      std::nullopt);
}

TEST_F(Notifications, CountsAndMarksFollowTenantUserAndAccount) {
  // Three rows cover the combinations: u1 in acc-1, u2 in acc-2, and u2 without an account.
  Add("mine", 1, "u1", ForAccount("acc-1"));
  Add("theirs", 2, "u2", ForAccount("acc-2"));
  Add("system", 3, "u2");  // written without an account: every account sees it
  EXPECT_EQ(repo_->Get(Context(), "mine")->account_id, "acc-1");
  EXPECT_EQ(repo_->Get(Context(), "system")->account_id, "");

  // Without an account all three rows count. For acc-1 the count is 2, "mine" and "system"; for
  // user u2 without an account it is also 2, "theirs" and "system".
  EXPECT_EQ(repo_->CountUnread(Context(), "default", "").value(), 3);
  EXPECT_EQ(repo_->CountUnread(ForAccount("acc-1"), "default", "").value(), 2);
  EXPECT_EQ(repo_->CountUnread(Context(), "default", "u2").value(), 2);
  EXPECT_EQ(Ids({}, ForAccount("acc-2")), (std::vector<std::string>{"theirs", "system"}));

  // Every user of the tenant, within the account's scope.
  ASSERT_TRUE(repo_->MarkAllRead(ForAccount("acc-1"), "default", ""));
  // These reads use a context without an account, so they can inspect rows on both sides of the
  // scope that MarkAllRead was given.
  EXPECT_TRUE(repo_->Get(Context(), "mine")->read);
  EXPECT_TRUE(repo_->Get(Context(), "mine")->read_at);
  EXPECT_TRUE(repo_->Get(Context(), "system")->read);
  EXPECT_FALSE(repo_->Get(Context(), "theirs")->read);

  // No dismissed rows: nothing changes.
  ASSERT_TRUE(repo_->DeleteDismissed(Context(), "default", ""));
  EXPECT_EQ(repo_->List(Context(), {})->size(), 3u);
  // Both dismissed rows belong to u2, so the clean-up for that user removes them and leaves "mine"
  // alone.
  ASSERT_TRUE(db_->Exec(Context(), "UPDATE notifications SET dismissed = 1 WHERE id IN ('theirs', 'system')"));
  ASSERT_TRUE(repo_->DeleteDismissed(Context(), "default", "u2"));
  EXPECT_EQ(Ids({}), std::vector<std::string>{"mine"});
}

TEST_F(Notifications, CreateNeedsAnIdAndFillsDefaults) {
  Notification n;
  n.tenant_id = "default";
  n.actor_user_id = "u1";
  auto st = repo_->Create(Context(), &n);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "notification: ID required");
  // The refused call must not have written anything, so the table is still empty.
  EXPECT_EQ(db_->QueryInt(Context(), "SELECT COUNT(*) FROM notifications").value(), 0);

  n.id = "n1";
  n.type = "system";
  n.title = "t";
  ASSERT_TRUE(repo_->Create(Context(), &n));
  // Reads the row back from the table, so the defaults are checked as stored and not merely as set
  // on the object.
  auto got = repo_->Get(Context(), "n1").value();
  EXPECT_EQ(got.severity, "info");
  EXPECT_FALSE(got.read);
  EXPECT_FALSE(got.dismissed);
  EXPECT_FALSE(got.read_at);
  EXPECT_FALSE(got.created_at.IsZero());

  // A second row with the same id fails and is logged.
  EXPECT_FALSE(repo_->Create(Context(), &n));
  // The insert failure is both returned and logged; the captured log is where the second half can
  // be seen.
  EXPECT_TRUE(capture_->Contains("notification: insert failed"));
}

}  // namespace
}  // namespace tovarin::storage
