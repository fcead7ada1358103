// The flag and whole-number readers of tool arguments: only real booleans
// count as true, and numbers never come from texts.
#include "tools/tool_args.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tovarin::tools {
namespace {

TEST(ToolArgs, GetBoolCountsOnlyTheBooleanTrue) {
  const SortedJson args = SortedJson::parse(R"({"t":true,"f":false,"s":"true","n":1,"z":null})");
  EXPECT_TRUE(getBool(args, "t"));
  for (const char* key : {"f", "s", "n", "z", "absent"}) EXPECT_FALSE(getBool(args, key)) << key;
  EXPECT_FALSE(getBool(SortedJson::array({true}), "t"));
}

TEST(ToolArgs, GetIntReadsNumbersAndTruncatesTowardZero) {
  const SortedJson args = SortedJson::parse(
      R"({"i":250,"neg":-1,"f":2.9,"nf":-2.9,"s":"3","b":true,"big":1e30,"small":-1e30,"u":18446744073709551615})");
  const struct {
    const char* key;
    int64_t want;
  } cases[] = {
      {"i", 250},
      {"neg", -1},
      {"f", 2},
      {"nf", -2},
      {"s", 0},
      {"b", 0},
      {"absent", 0},
      {"big", std::numeric_limits<int64_t>::max()},
      {"small", std::numeric_limits<int64_t>::min()},
      {"u", std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(getInt(args, c.key), c.want) << c.key;
}

}  // namespace
}  // namespace tovarin::tools
