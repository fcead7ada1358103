/*
 * Reads a row of mixed column types through QueryEachView and checks what the view returns for
 * each column. One lambda takes a Querier, so the same checks run on the plain handle and inside a
 * transaction.
 */
#include <gtest/gtest.h>

#include "storage/test_support.hpp"

namespace tovarin::storage {
namespace {

class RowViews : public testing::DBFixture {};

TEST_F(RowViews, LendValuesInPlaceOnTheHandleAndInATransaction) {
  // The explicit length is needed: built from the literal alone, the string would end at the
  // leading NUL and be empty.
  const std::string blob("\x00\x01\xFFz", 4);  // embedded NUL and a high byte
  ASSERT_TRUE(db_->Exec(Context(), "CREATE TABLE rv (i INTEGER, r REAL, t TEXT, b BLOB, n TEXT)"));
  // The second row holds 8, so the Int check would fail if returning false did not stop the
  // iteration.
  ASSERT_TRUE(db_->Exec(Context(), "INSERT INTO rv VALUES (7, 2.5, '猫', ?, NULL), (8, 0, 'x', ?, NULL)",
                        {Blob{blob}, Blob{blob}}));
  auto check = [&](Querier& q) {
    int rows = 0;
    auto st = q.QueryEachView(Context(), "SELECT i, r, t, b, n FROM rv ORDER BY i", {}, [&](const RowView& r) {
      ++rows;
      EXPECT_EQ(r.size(), 5u);
      EXPECT_EQ(r.Int(0), 7);
      EXPECT_EQ(r.Real(1), 2.5);
      EXPECT_EQ(r.Text(2), "猫");
      EXPECT_EQ(r.Bytes(3), blob);
      EXPECT_TRUE(r.IsNull(4));
      EXPECT_EQ(r.Text(4), "");
      EXPECT_TRUE(r.IsNull(9));  // past the end
      EXPECT_EQ(r.Text(1), "2.5");
      return false;  // stop after the first row
    });
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_EQ(rows, 1);
  };
  check(*db_);
  ASSERT_TRUE(db_->Transaction(Context(), [&](Tx& tx) -> Status {
    check(tx);
    return Ok();
  }));
  auto bad = db_->QueryEachView(Context(), "SELECT nope FROM rv", {}, [](const RowView&) { return true; });
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace tovarin::storage
