/*
 * Runs the approval repository against a test database and checks the rules for saving, deciding,
 * listing and sweeping requests. The fixture gives each test a migrated table and a log capture,
 * so the tests can check both stored rows and logged warnings. A last test without the fixture
 * uses a null database.
 */
#include "storage/approval_repository.hpp"

#include <gtest/gtest.h>

#include "storage/test_support.hpp"

namespace tovarin::storage {
namespace {

class Approvals : public testing::DBFixture {
 protected:
  // The base set-up comes first because the repository is built from db_, and the table must exist
  // before a test saves anything.
  void SetUp() override {
    DBFixture::SetUp();
    capture_ = std::make_shared<logging::LogCapture>();
    repo_ = NewApprovalRepository(db_, logging::NewCaptureLogger(capture_));
    ASSERT_TRUE(repo_->AutoMigrate(Context()));
  }
  // Leaves created_at, resolved_at and authorized_by unset, so tests see the defaults that saving
  // and reading fill in.
  PendingApproval Request(const std::string& id, const std::string& session, const std::string& status = "pending") {
    PendingApproval p;
    p.approval_id = id;
    p.session_id = session;
    p.tool = "run_shell";
    p.operation = "rm -rf build";
    p.category = "file_delete";
    p.risk = "medium";
    p.status = status;
    return p;
  }
  std::shared_ptr<logging::LogCapture> capture_;
  std::shared_ptr<ApprovalRepository> repo_;
};

TEST_F(Approvals, RestartSweepTimesOutEveryWaitingRequest) {
  for (const char* id : {"a1", "a2", "a3"}) {
    auto p = Request(id, "s1");
    ASSERT_TRUE(repo_->SavePending(Context(), &p));
  }
  // Already decided, so the sweep must neither count it nor replace its decider.
  auto done = Request("a4", "s1", "approved");
  done.authorized_by = "user:acc";
  ASSERT_TRUE(repo_->SavePending(Context(), &done));

  auto n = repo_->ExpireStalePending(Context());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3);
  EXPECT_TRUE(repo_->ListPending(Context(), "")->empty());
  auto a1 = repo_->GetByID(Context(), "a1");
  ASSERT_TRUE(a1 && *a1);
  EXPECT_EQ((*a1)->status, "timeout");
  EXPECT_EQ((*a1)->message, "进程重启，审批等待已失效");
  EXPECT_EQ((*a1)->authorized_by, "system");
  EXPECT_TRUE((*a1)->resolved_at);
  EXPECT_EQ((*repo_->GetByID(Context(), "a4"))->authorized_by, "user:acc");
  // The first sweep left nothing pending, so a second one changes no rows.
  EXPECT_EQ(repo_->ExpireStalePending(Context()).value(), 0);
}

TEST_F(Approvals, ResolveChangesOnlyAPendingRequest) {
  auto p = Request("a1", "s1");
  p.authorized_by = "guard";
  ASSERT_TRUE(repo_->SavePending(Context(), &p));
  ASSERT_TRUE(repo_->Resolve(Context(), "a1", "approved", "好的", ""));
  auto got = repo_->GetByID(Context(), "a1").value();
  EXPECT_EQ(got->status, "approved");
  EXPECT_EQ(got->message, "好的");
  EXPECT_EQ(got->authorized_by, "guard");  // an empty decider keeps the stored one
  EXPECT_TRUE(got->resolved_at);

  // A late time-out must not overwrite the user's answer.
  auto late = repo_->Resolve(Context(), "a1", "timeout", "超时", "system");
  ASSERT_FALSE(late);
  // The repository wraps the sentinel in a longer message, so the test checks the error's identity
  // and not its text.
  EXPECT_TRUE(IsError(late.error(), ErrApprovalAlreadyResolved()));
  EXPECT_TRUE(capture_->Contains("approval_requests: resolve failed"));
  got = repo_->GetByID(Context(), "a1").value();
  EXPECT_EQ(got->status, "approved");
  EXPECT_EQ(got->message, "好的");

  // An unknown id is no error, unlike an id that is already decided.
  EXPECT_TRUE(repo_->Resolve(Context(), "unknown", "approved", "", "user:x"));
}

TEST_F(Approvals, SaveListAndReadRules) {
  auto trail = Request("auto-1", "s1", "approved");
  trail.authorized_by = "auto:keyword";
  ASSERT_TRUE(repo_->SavePending(Context(), &trail));
  EXPECT_FALSE(trail.resolved_at);  // the caller's record is not changed
  EXPECT_TRUE(repo_->GetByID(Context(), "auto-1").value()->resolved_at);
  auto waiting = Request("w-1", "s1");
  ASSERT_TRUE(repo_->SavePending(Context(), &waiting));
  EXPECT_FALSE(repo_->GetByID(Context(), "w-1").value()->resolved_at);

  // Same approval_id as the row just saved, so the primary key refuses the insert.
  auto dup = repo_->SavePending(Context(), &waiting);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsUniqueViolation(dup.error()));
  EXPECT_FALSE(capture_->Find({"approval_requests: create failed", "w-1"}).empty());
  EXPECT_EQ(repo_->SavePending(Context(), nullptr).error().message(), "approval_id required");

  // 55 more waiting requests in two sessions, created a second apart after w-1.
  const Time base = Time::Now().UTC().Add(std::chrono::seconds(1));
  // p-0 to p-4 go to session s2 and p-5 to p-54 to s3. The explicit times keep the order fixed
  // however fast the loop runs.
  for (int i = 0; i < 55; ++i) {
    auto p = Request("p-" + std::to_string(i), i < 5 ? "s2" : "s3");
    p.created_at = base.Add(std::chrono::seconds(i));
    ASSERT_TRUE(repo_->SavePending(Context(), &p));
  }
  auto all = repo_->ListPending(Context(), "");
  ASSERT_TRUE(all);
  // 56 requests are waiting, w-1 and the 55 from the loop; auto-1 is approved and does not count.
  // The limit keeps w-1 and p-0 to p-48, which makes 50.
  EXPECT_EQ(all->size(), 50u);
  EXPECT_EQ((*all)[0].approval_id, "w-1");  // oldest first
  EXPECT_EQ((*all)[1].approval_id, "p-0");
  EXPECT_EQ(all->back().approval_id, "p-48");
  auto s2 = repo_->ListPending(Context(), "s2");
  ASSERT_TRUE(s2);
  // The session filter applies before the limit, so the five s2 rows are found on their own.
  EXPECT_EQ(s2->size(), 5u);

  // Decided rows without a recorded decider read as legacy ones.
  ASSERT_TRUE(db_->Exec(Context(),
                        "INSERT INTO approval_requests (approval_id, status, authorized_by) VALUES "
                        "('old', 'rejected', ''), ('old-wait', 'pending', '')"));
  // Both rows store an empty decider, but only the rejected one has been decided, so the waiting
  // one still reads as empty.
  EXPECT_EQ(repo_->GetByID(Context(), "old").value()->authorized_by, "legacy:unknown");
  EXPECT_EQ(repo_->GetByID(Context(), "old-wait").value()->authorized_by, "");
  EXPECT_FALSE(repo_->GetByID(Context(), "nope").value());
}

// A null database must give an error, not a crash: the check comes before the first use of the
// pointer.
TEST(ApprovalsWithoutDB, EveryOperationFails) {
  ApprovalRepository repo(nullptr, logging::Logger());
  EXPECT_EQ(repo.ExpireStalePending(Context()).error().message(), "db not initialized");
  EXPECT_EQ(repo.ListPending(Context(), "").error().message(), "db not initialized");
  EXPECT_EQ(repo.Resolve(Context(), "a", "approved", "", "").error().message(), "db not initialized");
}

}  // namespace
}  // namespace tovarin::storage
