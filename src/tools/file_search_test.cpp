#include "tools/file_search.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/record.hpp"
#include "common/test_util.hpp"

namespace tovarin::tools {
namespace {

using testutil::TempDir;

TEST(MatchGlob, Patterns) {
  struct Case {
    const char* name;
    const char* pattern;
    bool match;
  };
  const Case cases[] = {
      {"docs/readme.md", "*.md", true},    // by the last element
      {"docs/sub/x.txt", "docs/*", true},  // "*" crosses "/" in the whole name
      {"src/a/b.txt", "src/*.txt", true},
      {"docs/readme.md", "*.txt", false},
      {"anything/at/all", "", true},
      {"anything/at/all", "*", true},
      {"a.txt", "?.txt", true},
      {"ab.txt", "?.txt", false},
      {"\xE4\xB8\xAD.md", "?.md", true},  // one code point
      {"b", "[a-c]", true},
      {"d", "[^a-c]", true},
      {"b", "[^a-c]", false},
      {"x", "[xyz]", true},
      {"]", "]", true},
      {"a\\b", "a*b", false},  // "*" never crosses a backslash
      {"a\\b", "a?b", false},
      {"a\\b", "a\\b", true},  // no escape character: a literal backslash
      {"READ.md", "read.md", false},
      // malformed patterns match nothing
      {"[", "[", false},
      {"a", "[]a]", false},
      {"-", "[-]", false},
      {"a", "[a-]", false},
      {"a", "[a", false},
      {"ab", "a[", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchGlob(c.name, c.pattern), c.match) << c.name << " ~ " << c.pattern;
  }
}

TEST(IsBinaryFile, LooksAtTheFirst512Bytes) {
  TempDir tmp;
  std::string late(600, 'a');
  late[550] = '\0';
  std::string early = "ab";
  early += '\0';
  tmp.Write("empty", "");
  tmp.Write("late", late);
  tmp.Write("early", early);
  EXPECT_FALSE(isBinaryFile(tmp / "empty"));
  EXPECT_FALSE(isBinaryFile(tmp / "late"));
  EXPECT_TRUE(isBinaryFile(tmp / "early"));
  EXPECT_FALSE(isBinaryFile(tmp / "missing"));
}

TEST(SearchInFile, MatchesWithContext) {
  TempDir tmp;
  tmp.Write("f.txt", "hit 1\r\nmiss\nhit 2\nhit 3\nmiss\nhit 4\nhit 5");
  auto has_hit = [](std::string_view line) { return line.starts_with("hit"); };

  auto two = searchInFile(tmp / "f.txt", "dir/f.txt", has_hit, 2, 2);
  ASSERT_TRUE(two) << two.error().message();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].file, "dir/f.txt");
  EXPECT_EQ((*two)[0].line, 1);
  EXPECT_EQ((*two)[0].content, "hit 1");  // carriage return dropped
  EXPECT_TRUE((*two)[0].context_before.empty());
  EXPECT_EQ((*two)[0].context_after, (std::vector<std::string>{"miss", "hit 2"}));
  EXPECT_EQ((*two)[1].context_before, (std::vector<std::string>{"hit 1", "miss"}));
  // The record leaves out empty context lists.
  EXPECT_EQ(Dump(ToJson((*two)[0])),
            R"({"file":"dir/f.txt","line":1,"content":"hit 1","context_after":["miss","hit 2"]})");

  auto all = searchInFile(tmp / "f.txt", "f.txt", has_hit, 100, 0);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 5u);
  EXPECT_EQ(all->back().line, 7);  // a last line without a line break counts
  EXPECT_TRUE(all->back().context_after.empty());
}

TEST(SearchInFile, LimitsAndFailures) {
  TempDir tmp;
  auto any = [](std::string_view) { return true; };
  auto none_wanted = searchInFile(tmp / "missing", "missing", any, 0, 0);
  ASSERT_TRUE(none_wanted);
  EXPECT_TRUE(none_wanted->empty());
  EXPECT_FALSE(searchInFile(tmp / "missing", "missing", any, 1, 0));

  std::string with_long_line = "short\n";
  with_long_line.append(kSearchMaxLineBytes, 'x');
  with_long_line += "\nafter\n";
  tmp.Write("long.txt", with_long_line);
  EXPECT_FALSE(searchInFile(tmp / "long.txt", "long.txt", any, 10, 0));
  std::string almost_long(kSearchMaxLineBytes - 1, 'x');
  almost_long += "\nnext";
  tmp.Write("almost.txt", almost_long);
  auto almost = searchInFile(tmp / "almost.txt", "almost.txt", any, 10, 0);
  ASSERT_TRUE(almost) << almost.error().message();
  EXPECT_EQ(almost->size(), 2u);
}

}  // namespace
}  // namespace tovarin::tools
