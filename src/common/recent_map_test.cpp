#include "common/recent_map.hpp"

#include <gtest/gtest.h>

namespace tovarin {
namespace {

TEST(RecentMap, KeepsTheMostRecentlyUsedWithinItsCapacity) {
  RecentMap<int> m(2);
  m.Use("a") = 1;
  m.Use("b") = 2;
  EXPECT_EQ(m.Use("a"), 1);  // "a" is now the most recent
  m.Use("c") = 3;            // pushes out "b", the least recently used
  EXPECT_EQ(m.size(), 2u);
  EXPECT_TRUE(m.Contains("a"));
  EXPECT_FALSE(m.Contains("b"));
  EXPECT_EQ(m.Use("c"), 3);
  EXPECT_EQ(m.Use("b"), 0);  // back as a new entry, pushing out "a"
  EXPECT_FALSE(m.Contains("a"));

  RecentMap<std::string> one(0);  // a capacity of 0 still holds the entry in use
  one.Use("x") = "kept";
  EXPECT_EQ(one.Use("x"), "kept");
  one.Use("y");
  EXPECT_EQ(one.size(), 1u);
}

}  // namespace
}  // namespace tovarin
