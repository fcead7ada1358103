/*
 * Exercises the in-memory checkpoint manager through its public calls, along with the summary text
 * of a checkpoint. The manager tests each make their own manager, so no checkpoints carry over
 * between them. They save first, then compare what the reading calls report with the ids and
 * states of those saves. The last test needs no manager and feeds states straight to toSummary.
 */
#include "workflow/checkpoint.hpp"

#include <gtest/gtest.h>

namespace tovarin::workflow {
namespace {

std::vector<std::string> Ids(const std::vector<CheckpointSummary>& list) {
  std::vector<std::string> ids;
  for (const auto& s : list) ids.push_back(s.id);
  return ids;
}

// One manager goes through a whole life here, so the order matters: the three saved ids are reused
// by the deletes and loads further down.
TEST(MemoryCheckpointManager, SaveListLoadDelete) {
  const Context ctx;
  auto m = NewMemoryCheckpointManager();

  auto bad = m->Save(ctx, "", "dag", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "executionID is required");
  // The refused save must leave nothing behind.
  EXPECT_TRUE(m->ListByType(ctx, "dag")->empty());

  std::vector<std::string> saved;
  for (int i = 0; i < 3; ++i) {
    auto cp = m->Save(ctx, "e1", "dag", StateMap{{"status", "RUNNING"}, {"i", i}});
    ASSERT_TRUE(cp);
    EXPECT_EQ(cp->id.rfind("cp-", 0), 0u);
    saved.push_back(cp->id);
  }
  EXPECT_EQ(Ids(*m->List(ctx, "e1")), saved);
  EXPECT_EQ(m->LoadLatest(ctx, "e1")->id, saved[2]);
  EXPECT_EQ(*m->Count(ctx, "e1"), 3);
  // Removing the middle id shows that the others keep their order.
  ASSERT_TRUE(m->Delete(ctx, saved[1]));
  EXPECT_EQ(Ids(*m->List(ctx, "e1")), (std::vector<std::string>{saved[0], saved[2]}));
  EXPECT_EQ(*m->Count(ctx, "e1"), 2);
  // A second delete of the same id is an error, while DeleteByExecution below accepts an execution
  // it does not know.
  EXPECT_EQ(m->Delete(ctx, saved[1]).error().message(), "checkpoint " + saved[1] + " not found");
  EXPECT_EQ(m->Load(ctx, "cp-x").error().message(), "checkpoint cp-x not found");

  // Never saved.
  EXPECT_TRUE(m->List(ctx, "none")->empty());
  EXPECT_EQ(*m->Count(ctx, "none"), 0);
  EXPECT_EQ(m->LoadLatest(ctx, "none").error().message(), "no checkpoint for execution none");
  EXPECT_TRUE(m->DeleteByExecution(ctx, "none"));

  // Nothing expires without an expiry.
  EXPECT_TRUE(m->CleanupExpired(ctx));
  EXPECT_EQ(*m->Count(ctx, "e1"), 2);
  ASSERT_TRUE(m->DeleteByExecution(ctx, "e1"));
  EXPECT_EQ(*m->Count(ctx, "e1"), 0);
  // The count only shows that the index is empty; this checks that the checkpoint itself is gone
  // too.
  EXPECT_FALSE(m->Load(ctx, saved[0]));
}

// The test does not advance the fake clock between the saves, so the ids can differ only because
// the second takes the last stamp plus one.
TEST(MemoryCheckpointManager, SavesInOneClockInstantKeepBoth) {
  const Context ctx;
  auto clock = std::make_shared<FakeClock>();
  auto m = NewMemoryCheckpointManager(clock);
  auto a = m->Save(ctx, "e", "dag", StateMap{{"n", 1}});
  auto b = m->Save(ctx, "e", "dag", StateMap{{"n", 2}});
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->id, b->id);
  EXPECT_EQ(*m->Count(ctx, "e"), 2);
  EXPECT_EQ(m->Load(ctx, a->id)->state->at("n"), 1);
  EXPECT_EQ(m->Load(ctx, b->id)->state->at("n"), 2);
  EXPECT_EQ(m->ListByType(ctx, "dag")->size(), 2u);
}

TEST(MemoryCheckpointManager, SaveDAGKeepsPrivateCopies) {
  const Context ctx;
  auto m = NewMemoryCheckpointManager();
  EXPECT_EQ(m->SaveDAG(ctx, "e", nullptr).error().message(), "execution is nil");

  DAGExecution run;
  run.id = "dag-1";
  run.status = "RUNNING";
  run.started_at = Time::Now();
  for (const char* id : {"a", "b", "c"}) {
    run.node_statuses[id] = "SUCCESS";
    NodeResult r;
    r.node_id = id;
    r.output = "out";
    run.node_results[id] = r;
  }
  auto cp = m->SaveDAG(ctx, run.id, &run);
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->execution_type, "dag");
  EXPECT_TRUE(cp->state->contains("status") && cp->state->contains("node_statuses") &&
              cp->state->contains("started_at"));
  EXPECT_FALSE(cp->state->contains("completed_at"));
  EXPECT_FALSE(cp->execution);
  EXPECT_EQ(cp->node_results.size(), 3u);

  // Changing the returned checkpoint must reach neither the stored one nor the run it was made
  // from.
  cp->node_results["a"].error = "changed";
  EXPECT_TRUE(m->Load(ctx, cp->id)->node_results.at("a").error.empty());
  EXPECT_TRUE(run.node_results.at("a").error.empty());

  run.completed_at = Time::Now();
  run.status = "COMPLETED";
  auto done = m->SaveDAG(ctx, run.id, &run);
  EXPECT_TRUE(done->state->contains("completed_at"));
  EXPECT_EQ(m->List(ctx, run.id)->back().state, "COMPLETED");
}

TEST(CheckpointSummary, StateText) {
  struct Case {
    std::optional<StateMap> state;
    std::string want;
  };
  // The first case shows "state" winning over "status". The fourth has a numeric "state" and no
  // "status", so it falls to the whole map, with keys sorted at both levels.
  const Case cases[] = {
      {StateMap{{"state", "paused"}, {"status", "RUNNING"}}, "paused"},
      {StateMap{{"status", "RUNNING"}}, "RUNNING"},
      {StateMap{{"n", 3}}, "map[n:3]"},
      {StateMap{{"state", 1}, {"b", Json{{"z", true}, {"a", "x"}}}}, "map[b:map[a:x z:true] state:1]"},
      {std::nullopt, ""},
  };
  for (const auto& c : cases) {
    Checkpoint cp;
    cp.id = "cp-1";
    cp.state = c.state;
    EXPECT_EQ(toSummary(cp).state, c.want);
    EXPECT_EQ(toSummary(cp).id, "cp-1");
  }
}

}  // namespace
}  // namespace tovarin::workflow
