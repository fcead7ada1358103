// The memory reads take one user's newest rows: they must come from the
// indexes in order, not from a scan and sort of every row of the user.
#include <gtest/gtest.h>

#include "memory/testing.hpp"
#include "storage/migrate.hpp"

namespace tovarin::memory {
namespace {

// Asks SQLite how it would run the read instead of timing it, so the result does not depend on the
// speed of the machine.
class MemoryIndexes : public testing::MemoryDB {
 protected:
  // A non-empty where must hold exactly one placeholder: the second argument list then adds "L3"
  // between the account and the limit. The plan's steps come back one per line.
  std::string Plan(const std::string& where) {
    auto rows = db_->Query(ctx_,
                           "EXPLAIN QUERY PLAN SELECT id FROM memory.memories WHERE tenant_id = ? AND user_id = ? AND "
                           "(account_id = ? OR account_id IS NULL)" +
                               where + " ORDER BY created_at DESC LIMIT ? OFFSET ?",
                           where.empty() ? storage::Args{"default", "lite-admin", "a", 100, 0}
                                         : storage::Args{"default", "lite-admin", "a", "L3", 100, 0});
    EXPECT_TRUE(rows);
    std::string out;
    if (rows) {
      for (const auto& r : *rows) out += r.Text("detail") + "\n";
    }
    return out;
  }
  // Sorted by name, so two calls can be compared as plain text.
  std::string Schema() {
    auto rows = db_->Query(ctx_, "SELECT type, name, sql FROM memory.sqlite_master ORDER BY name");
    EXPECT_TRUE(rows);
    std::string out;
    if (rows) {
      for (const auto& r : *rows) out += r.Text("type") + " " + r.Text("name") + " " + r.Text("sql") + "\n";
    }
    return out;
  }
};

// Fifty rows split evenly, even numbers to L3 and odd ones to L1, before ANALYZE gathers
// statistics for the planner. "TEMP B-TREE" in a plan means that SQLite sorts the rows itself
// instead of reading them in index order.
TEST_F(MemoryIndexes, UserReadsUseThemInOrder) {
  for (int i = 0; i < 50; ++i) Put(i % 2 ? "L1" : "L3", "m" + std::to_string(i));
  (void)db_->Exec(ctx_, "ANALYZE memory");
  const std::string by_layer = Plan(" AND memory_type = ?");
  EXPECT_NE(by_layer.find("idx_memories_user_type_created"), std::string::npos) << by_layer;
  EXPECT_EQ(by_layer.find("TEMP B-TREE"), std::string::npos) << by_layer;
  const std::string all = Plan("");
  EXPECT_NE(all.find("idx_memories_user_created"), std::string::npos) << all;
  EXPECT_EQ(all.find("TEMP B-TREE"), std::string::npos) << all;
}

TEST_F(MemoryIndexes, ASecondMigrationChangesNothing) {
  const std::string before = Schema();
  // Shows that the index exists before the second run, so the comparison below is not between two
  // empty schemas.
  EXPECT_NE(before.find("idx_memories_user_created"), std::string::npos);
  ASSERT_TRUE(storage::RunMigrations(ctx_, *db_));
  EXPECT_EQ(Schema(), before);
}

}  // namespace
}  // namespace tovarin::memory
