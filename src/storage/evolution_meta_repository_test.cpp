/*
 * Tests the meta row and the statistics recorder against the fixture's database. Writes go through
 * the repository, while raw SQL checks what is really stored, such as the row count, NULL times
 * and the JSON text, and also plants broken text. The cases cover a database without the row, what
 * a save keeps or clears, merging by user, parallel writers and the order of samples.
 */
#include "storage/evolution_meta_repository.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "storage/test_support.hpp"

namespace tovarin::storage {
namespace {

using evolution::EvolutionMeta;
using Counts = std::map<std::string, int64_t>;

class EvolutionMetaTest : public testing::DBFixture {
 protected:
  // The base SetUp runs first because the repository is built from the fixture's db_.
  void SetUp() override {
    DBFixture::SetUp();
    repo_ = NewEvolutionMetaRepository(db_, logging::Logger());
  }
  int64_t Rows() { return db_->QueryInt(Context(), "SELECT COUNT(*) FROM evolution_meta").value(); }
  // Reads the raw column, which can tell {} from absent counts; Load reports both as absent.
  std::string StoredCounts() {
    return db_->QueryRow(Context(), "SELECT turn_counts FROM evolution_meta WHERE id = 1")->value().Text("turn_counts");
  }
  std::shared_ptr<EvolutionMetaRepository> repo_;
};

TEST_F(EvolutionMetaTest, ReadsOnANewDatabaseCreateNoRow) {
  auto meta = repo_->Load(Context()).value();
  EXPECT_EQ(meta.interaction_count, 0);
  EXPECT_TRUE(meta.last_evolution.IsZero());
  EXPECT_TRUE(meta.last_observed_at.IsZero());
  EXPECT_FALSE(meta.turn_counts);
  EXPECT_TRUE(repo_->LoadTurnCounts(Context())->empty());
  // Counted after Load and LoadTurnCounts, so an insert by either would show here.
  EXPECT_EQ(Rows(), 0);

  // An empty user id writes nothing either.
  ASSERT_TRUE(repo_->TouchTurnCount(Context(), "", 3));
  EXPECT_EQ(Rows(), 0);

  // The first real write creates the row, and the zero time leaves last_obs_at unset.
  ASSERT_TRUE(repo_->TouchInteraction(Context(), 5, Time::Zero()));
  EXPECT_EQ(Rows(), 1);
  meta = repo_->Load(Context()).value();
  EXPECT_EQ(meta.interaction_count, 5);
  EXPECT_TRUE(meta.last_observed_at.IsZero());
  // IS NULL is asked in SQL because Load returns the zero time for NULL and could not show how it
  // is stored.
  auto raw = db_->QueryRow(Context(), "SELECT id, last_obs_at IS NULL AS unset FROM evolution_meta")->value();
  EXPECT_EQ(raw.Int("id"), 1);
  EXPECT_TRUE(raw.Bool("unset"));
}

TEST_F(EvolutionMetaTest, SaveWritesCountersClearsTimesAndKeepsAbsentTurnCounts) {
  const Time t = Time::Date(2025, 3, 1, 10, 0, 0, 500, 8 * 3600);
  // Stored before the first Save, so there is a count that a careless save could erase.
  ASSERT_TRUE(repo_->TouchTurnCount(Context(), "u1", 7));
  ASSERT_TRUE(repo_->Save(Context(), EvolutionMeta{.last_evolution = t,
                                                   .skills_generated_total = 3,
                                                   .patterns_discovered_total = 4,
                                                   .interaction_count = 9,
                                                   .last_observed_at = t}));
  auto meta = repo_->Load(Context()).value();
  EXPECT_EQ(meta.last_evolution, t);
  EXPECT_EQ(meta.skills_generated_total, 3);
  EXPECT_EQ(meta.patterns_discovered_total, 4);
  EXPECT_EQ(meta.interaction_count, 9);
  EXPECT_EQ(meta.turn_counts, (Counts{{"u1", 7}}));  // the engine's save leaves the reviewer's counts

  // A zero time clears the stored one.
  ASSERT_TRUE(repo_->Save(Context(), EvolutionMeta{.interaction_count = 10, .last_observed_at = t}));
  meta = repo_->Load(Context()).value();
  EXPECT_TRUE(meta.last_evolution.IsZero());
  EXPECT_EQ(meta.last_observed_at, t);

  // A present but empty map is not the same as an absent one: it overwrites u1's count with {}.
  ASSERT_TRUE(repo_->Save(Context(), EvolutionMeta{.turn_counts = Counts{}}));
  EXPECT_EQ(StoredCounts(), "{}");
  EXPECT_FALSE(repo_->Load(Context())->turn_counts);  // no entry: absent
  EXPECT_EQ(Rows(), 1);
}

TEST_F(EvolutionMetaTest, TurnCountsMergePerUserAndRecoverFromBadText) {
  ASSERT_TRUE(repo_->SaveTurnCount(Context(), "u1", 7));
  ASSERT_TRUE(repo_->SaveTurnCount(Context(), "u2", 3));
  // The second save for u1 replaces 7 with 9, and u2 keeps its 3.
  ASSERT_TRUE(repo_->SaveTurnCount(Context(), "u1", 9));
  EXPECT_EQ(repo_->LoadTurnCounts(Context()).value(), (Counts{{"u1", 9}, {"u2", 3}}));
  EXPECT_EQ(StoredCounts(), R"({"u1":9,"u2":3})");

  ASSERT_TRUE(db_->Exec(Context(), "UPDATE evolution_meta SET turn_counts = 'not json'"));
  EXPECT_TRUE(repo_->LoadTurnCounts(Context())->empty());
  EXPECT_FALSE(repo_->Load(Context())->turn_counts);
  // The merge starts from an empty map because the stored text does not parse, so u3 is the only
  // entry afterwards.
  ASSERT_TRUE(repo_->TouchTurnCount(Context(), "u3", 1));
  EXPECT_EQ(StoredCounts(), R"({"u3":1})");
}

// Eight threads make 100 writes each, 800 transactions that all rewrite the same map. A write
// based on an outdated read could put back another user's older count or drop that user.
TEST_F(EvolutionMetaTest, ConcurrentUsersLoseNoCount) {
  constexpr int kUsers = 8;
  constexpr int kTurns = 100;
  std::vector<std::thread> threads;
  // Atomic because several threads may increment it at once.
  std::atomic<int> failures{0};
  for (int u = 0; u < kUsers; ++u) {
    // u is captured by value since the loop variable changes while the threads run; the other
    // captures outlive the joins below.
    threads.emplace_back([&, u] {
      for (int i = 1; i <= kTurns; ++i) {
        if (!repo_->TouchTurnCount(Context(), "user-" + std::to_string(u), i)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto counts = repo_->LoadTurnCounts(Context()).value();
  ASSERT_EQ(counts.size(), static_cast<size_t>(kUsers));
  // Each thread writes its own counts in rising order, so its last value, 100, has to remain.
  for (const auto& [user, n] : counts) EXPECT_EQ(n, kTurns) << user;
  EXPECT_EQ(Rows(), 1);
}

TEST_F(EvolutionMetaTest, StatsComeBackPerCategoryOldestFirst) {
  auto rec = NewExecutionStatRecorder(db_);
  EXPECT_TRUE(rec->LoadStats(Context())->empty());
  // The categories are interleaved, and the longer llm sample comes first, so sorting by duration
  // would give a different result from insertion order.
  ASSERT_TRUE(rec->RecordStat(Context(), "llm", 1200));
  ASSERT_TRUE(rec->RecordStat(Context(), "subagent", 50));
  ASSERT_TRUE(rec->RecordStat(Context(), "llm", 800));
  auto stats = rec->LoadStats(Context()).value();
  EXPECT_EQ(stats, (std::map<std::string, std::vector<int64_t>>{{"llm", {1200, 800}}, {"subagent", {50}}}));

  // A recorder without a database accepts samples and returns none, with success both times.
  ExecutionStatRecorder none(nullptr);
  EXPECT_TRUE(none.RecordStat(Context(), "llm", 1));
  EXPECT_TRUE(none.LoadStats(Context())->empty());
}

}  // namespace
}  // namespace tovarin::storage
