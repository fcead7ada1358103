/*
 * Exercises the helpers that build queries and rows: limit and offset bounds, WHERE clauses joined
 * from parts, inserts that may leave zero values to column defaults, and IN lists. The first two
 * tests compare returned values alone, while the fixture tests write rows through a database
 * handle and read them back.
 */
#include "storage/query.hpp"

#include <gtest/gtest.h>

#include "foundation/middleware/identity.hpp"
#include "storage/tables/tables.hpp"
#include "storage/test_support.hpp"

namespace tovarin::storage {
namespace {

TEST(Query, PagingBounds) {
  struct Case {
    // The two results part only above the maximum: 101 with a maximum of 100 clamps to 100, but
    // falls back to the default 20 in the other helper.
    int64_t limit, def, max, clamp, or_default;
  } cases[] = {
      {0, 20, 100, 20, 20},     {-1, 20, 100, 20, 20},   {1, 20, 100, 1, 1},
      {100, 20, 100, 100, 100}, {101, 20, 100, 100, 20},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClampLimit(c.limit, c.def, c.max), c.clamp) << c.limit;
    EXPECT_EQ(LimitOrDefault(c.limit, c.def, c.max), c.or_default) << c.limit;
  }
  EXPECT_EQ(ClampOffset(-5), 0);
  EXPECT_EQ(ClampOffset(7), 7);
}

TEST(Query, AccountScopeAndWhere) {
  EXPECT_TRUE(AccountScope(Context()).empty());
  const Context ctx = middleware::WithIdentity(Context(), "u", "t", "user", "", "acc-1");
  Where w;
  // The empty clause adds neither a condition nor an argument, so two conditions and two arguments
  // remain.
  w.And("tenant_id = ?", {"t"}).And(AccountScope(ctx)).And(Clause{});
  EXPECT_EQ(w.SQL(), " WHERE (tenant_id = ?) AND (account_id = ? OR account_id IS NULL OR account_id = '')");
  EXPECT_EQ(w.args().size(), 2u);
  EXPECT_EQ(AccountForInsert(ctx, ""), "acc-1");
  EXPECT_EQ(AccountForInsert(ctx, "own"), "own");
  EXPECT_EQ(AccountForInsert(Context(), ""), "");
}

class Inserts : public testing::DBFixture {};

TEST_F(Inserts, ZeroValuesTakeTheColumnDefaultUnlessWrittenAsTheyAre) {
  const Context ctx;
  Fields fields{{"id", "k1"},   {"board_id", ""}, {"title", "t"},
                {"status", ""}, {"priority", 0},  {"created_at", Time()}};
  ASSERT_TRUE(InsertRow(ctx, *db_, tables::KanbanTasks(), fields));
  auto row = db_->First(ctx, "SELECT * FROM kanban_tasks WHERE id = 'k1'");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Text("board_id"), "default");
  EXPECT_EQ(row->Text("status"), "todo");
  EXPECT_EQ(row->Text("depends_on"), "[]");
  // A zero value without a default is written: the zero time text.
  EXPECT_EQ(row->Text("created_at"), "0001-01-01 00:00:00+00:00");

  fields[0].value = "k2";
  ASSERT_TRUE(InsertRow(ctx, *db_, tables::KanbanTasks(), fields, ZeroFields::kWrite));
  EXPECT_EQ(db_->First(ctx, "SELECT status FROM kanban_tasks WHERE id = 'k2'")->Text("status"), "");

  EXPECT_FALSE(InsertRow(ctx, *db_, tables::KanbanTasks(), {{"nope", 1}}));
}

TEST_F(Inserts, InListMatchesEachValueAndNoneForAnEmptyList) {
  const Context ctx;
  for (const char* id : {"a", "b", "c"}) {
    ASSERT_TRUE(InsertRow(ctx, *db_, tables::KanbanComments(), {{"id", id}, {"task_id", "t"}, {"content", "x"}}));
  }
  // "zz" matches no row, so three ids count two. The empty list must still give SQL that runs, and
  // count zero.
  for (const auto& [ids, want] :
       std::vector<std::pair<std::vector<std::string>, int64_t>>{{{"a", "c", "zz"}, 2}, {{}, 0}}) {
    Clause in = InList("id", ids);
    EXPECT_EQ(db_->QueryInt(ctx, "SELECT count(*) FROM kanban_comments WHERE " + in.sql, in.args).value(), want);
  }
}

}  // namespace
}  // namespace tovarin::storage
