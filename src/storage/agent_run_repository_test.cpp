/*
 * Runs the agent-run repository against the fixture's database, following one run from insert
 * through its result, then listing a bulk set under several limits. The closing checks need no
 * database, since they use a repository over a null handle.
 */
#include "storage/agent_run_repository.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "storage/test_support.hpp"

namespace tovarin::storage {
namespace {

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

  // tokens_out is left unset on purpose of the check below: UpdateResult writes it as zero.
  AgentRunRecordRow result{.status = "success", .output = "done", .tokens_in = 3, .duration_ms = 1500};
  ASSERT_TRUE(runs->UpdateResult(Context(), "r1", result));
  ASSERT_TRUE(runs->UpdateStatus(Context(), "unknown", "cancelled"));  // no row: no error
  got = runs->GetByTaskID(Context(), "r1");
  EXPECT_EQ((*got)->status, "success");
  EXPECT_EQ((*got)->output, "done");
  EXPECT_EQ((*got)->duration_ms, 1500);
  EXPECT_EQ((*got)->tokens_out, 0);

  const Time base = Time::Now();
  // Creation times one second apart make the newest-first order certain, with bulk-119 in front.
  // 120 rows exceed the largest limit, so a count of 100 comes from the limit and not from running
  // out of rows.
  for (int i = 0; i < 120; ++i) {
    AgentRunRecordRow r{.task_id = fmt::format("bulk-{:03}", i), .agent_id = "bulk"};
    r.created_at = base.Add(std::chrono::seconds(i));
    ASSERT_TRUE(runs->Create(Context(), &r));
  }
  // Pairs of the limit asked for and the rows expected.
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
