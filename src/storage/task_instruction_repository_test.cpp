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
    const bool finished = done.load();
    auto got = repo_->FetchAndConsume(Context(), "busy");
    ASSERT_TRUE(got);
    delivered.insert(delivered.end(), got->begin(), got->end());
    if (finished && got->empty()) break;
  }
  writer.join();
  ASSERT_EQ(delivered.size(), size_t{kCount});
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(delivered[i], std::to_string(i));
}

class AgentRuns : public testing::DBFixture {};

TEST_F(AgentRuns, StoresRunsAndListsNewestFirstWithinTheLimit) {
  auto runs = NewAgentRunRepository(db_);
  AgentRunRecordRow run{.task_id = "r1", .agent_id = "a", .agent_name = "Writer", .input = "写一篇"};
  ASSERT_TRUE(runs->Create(Context(), &run));
  auto got = runs->GetByTaskID(Context(), "r1");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->status, "running");
  EXPECT_EQ((*got)->input, "写一篇");
  EXPECT_FALSE(runs->GetByTaskID(Context(), "unknown").value());

  AgentRunRecordRow result{.status = "success", .output = "done", .tokens_in = 3, .duration_ms = 1500};
  ASSERT_TRUE(runs->UpdateResult(Context(), "r1", result));
  ASSERT_TRUE(runs->UpdateStatus(Context(), "unknown", "cancelled"));  // no row: no error
  got = runs->GetByTaskID(Context(), "r1");
  EXPECT_EQ((*got)->status, "success");
  EXPECT_EQ((*got)->output, "done");
  EXPECT_EQ((*got)->duration_ms, 1500);
  EXPECT_EQ((*got)->tokens_out, 0);

  const Time base = Time::Now();
  for (int i = 0; i < 120; ++i) {
    AgentRunRecordRow r{.task_id = fmt::format("bulk-{:03}", i), .agent_id = "bulk"};
    r.created_at = base.Add(std::chrono::seconds(i));
    ASSERT_TRUE(runs->Create(Context(), &r));
  }
  const std::pair<int64_t, size_t> limits[] = {{0, 20}, {150, 20}, {-1, 20}, {100, 100}, {5, 5}};
  for (const auto& [limit, want] : limits) {
    auto list = runs->ListByAgent(Context(), "bulk", limit);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), want) << limit;
    EXPECT_EQ(list->front().task_id, "bulk-119");
  }
  AgentRunRepository no_db(nullptr);
  EXPECT_EQ(no_db.Create(Context(), &run).error().message(), "db not initialized");
  EXPECT_EQ(no_db.UpdateStatus(Context(), "r1", "x").error().message(), "db not initialized");
}

}  // namespace
}  // namespace tovarin::storage
