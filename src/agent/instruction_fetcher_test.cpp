/*
 * Checks the fetcher against a database-backed repository and against one that fails every call.
 * The first half shows order, separation by task and the hand-out-once rule. The second shows that
 * failures and missing inputs give an empty answer, with a call counter to tell a failed question
 * from one never put.
 */
#include "agent/instruction_fetcher.hpp"

#include <gtest/gtest.h>

#include "storage/task_instruction_repository.hpp"
#include "storage/test_support.hpp"

namespace tovarin::agent {
namespace {

namespace sa = storage::agent;

// Every operation fails, and counts that it was asked.
class BrokenInstructions : public sa::TaskInstructionRepository {
 public:
  // Raised by FetchAndConsume alone, the one operation the fetcher uses.
  int calls = 0;
  Result<int64_t> Append(const Context&, const std::string&, const std::string&) override { return Fail("down"); }
  Result<int64_t> CountPending(const Context&, const std::string&) override { return Fail("down"); }
  Result<int64_t> ExpireAll(const Context&, const std::string&) override { return Fail("down"); }
  Result<std::vector<std::string>> FetchAndConsume(const Context&, const std::string&) override {
    ++calls;
    return Fail("down");
  }
  Result<std::vector<sa::AgentTaskInstruction>> ListByTask(const Context&, const std::string&) override {
    return Fail("down");
  }
};

class InstructionFetcherTest : public storage::testing::DBFixture {};

TEST_F(InstructionFetcherTest, HandsOutEachPendingInstructionOnce) {
  auto repo = storage::NewTaskInstructionRepository(db_, logging::Logger());
  ASSERT_TRUE(repo->AutoMigrate(Context()));
  ASSERT_TRUE(repo->Append(Context(), "t1", "先看 README"));
  ASSERT_TRUE(repo->Append(Context(), "t1", "再写总结"));
  // A row of another task, so the size of 2 below also proves that the fetch filters by task id.
  ASSERT_TRUE(repo->Append(Context(), "t2", "别的任务"));

  taskInstructionFetcher fetcher(repo, "t1");
  auto first = fetcher.FetchPending(Context());
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].task_id, "t1");
  EXPECT_EQ(first[0].content, "先看 README");
  EXPECT_EQ(first[1].content, "再写总结");
  EXPECT_TRUE(fetcher.FetchPending(Context()).empty());

  // A failing store, a missing task id or store: nothing, and no question
  // without a task id.
  auto broken = std::make_shared<BrokenInstructions>();
  EXPECT_TRUE(taskInstructionFetcher(broken, "t1").FetchPending(Context()).empty());
  EXPECT_EQ(broken->calls, 1);
  EXPECT_TRUE(taskInstructionFetcher(broken, "").FetchPending(Context()).empty());
  // Still 1 from the case before: the empty task id returned before the repository was reached.
  EXPECT_EQ(broken->calls, 1);
  EXPECT_TRUE(taskInstructionFetcher(nullptr, "t1").FetchPending(Context()).empty());
}

}  // namespace
}  // namespace tovarin::agent
