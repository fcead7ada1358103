/*
 * Runs the instruction queue against a real database file. One test walks rows through all three
 * states in a single thread, and the other lets a writer thread append while the test thread keeps
 * fetching, to show that nothing is lost, repeated or reordered.
 */
#include "storage/task_instruction_repository.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "storage/test_support.hpp"

namespace tovarin::storage {
namespace {

class TaskInstructions : public testing::DBFixture {
 protected:
  void SetUp() override {
    // The base class opens db_, so this must come before the repository takes its copy of the
    // pointer.
    DBFixture::SetUp();
    repo_ = NewTaskInstructionRepository(db_, logging::Logger());
    ASSERT_TRUE(repo_->AutoMigrate(Context()));
  }
  std::shared_ptr<TaskInstructionRepositoryDB> repo_;
};

TEST_F(TaskInstructions, FetchDeliversPendingOnceInOrderAndExpiryTakesTheRest) {
  EXPECT_TRUE(repo_->FetchAndConsume(Context(), "t1").value().empty());
  const int64_t first = repo_->Append(Context(), "t1", "先查资料").value();
  const int64_t second = repo_->Append(Context(), "t1", "then write").value();
  EXPECT_GT(second, first);
  ASSERT_TRUE(repo_->Append(Context(), "t2", "other task"));

  EXPECT_EQ(repo_->CountPending(Context(), "t1").value(), 2);
  EXPECT_EQ(repo_->FetchAndConsume(Context(), "t1").value(), (std::vector<std::string>{"先查资料", "then write"}));
  EXPECT_TRUE(repo_->FetchAndConsume(Context(), "t1").value().empty());

  ASSERT_TRUE(repo_->Append(Context(), "t1", "late"));
  // Only "late" is still pending, as the fetch above consumed the first two, so the count is 1 and
  // not 3.
  EXPECT_EQ(repo_->ExpireAll(Context(), "t1").value(), 1);
  EXPECT_EQ(repo_->CountPending(Context(), "t1").value(), 0);
  EXPECT_EQ(repo_->CountPending(Context(), "t2").value(), 1);

  auto all = repo_->ListByTask(Context(), "t1");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  const char* want[] = {"consumed", "consumed", "expired"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*all)[i].status, want[i]);
    EXPECT_TRUE((*all)[i].consumed_at.has_value());
    EXPECT_FALSE((*all)[i].created_at.IsZero());
  }
  EXPECT_FALSE(repo_->ListByTask(Context(), "t2").value()[0].consumed_at);
}

TEST_F(TaskInstructions, FetchesRacingAppendsDeliverEachInstructionOnce) {
  constexpr int kCount = 100;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kCount; ++i) EXPECT_TRUE(repo_->Append(Context(), "busy", std::to_string(i)));
    done = true;
  });
  std::vector<std::string> delivered;
  while (true) {
    // The flag is read before the fetch. Read afterwards, it could turn true just after an empty
    // fetch, and the last appends would be missed.
    const bool finished = done.load();
    auto got = repo_->FetchAndConsume(Context(), "busy");
    ASSERT_TRUE(got);
    delivered.insert(delivered.end(), got->begin(), got->end());
    if (finished && got->empty()) break;
  }
  writer.join();
  ASSERT_EQ(delivered.size(), size_t{kCount});
  // A single writer appends in order and fetches go by id, so the joined batches must read "0" to
  // "99".
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(delivered[i], std::to_string(i));
}

}  // namespace
}  // namespace tovarin::storage
