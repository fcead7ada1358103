/*
 * Checks glob matching, binary sniffing and the one-file scan directly, then runs the search and
 * create_directory handlers against a real folder tree. The SandboxActions fixture points the
 * sandbox root variable at a fresh temporary folder for each test, so relative paths in the
 * arguments resolve beneath it. Handlers are called as the file tool would call them, and their
 * JSON or error text is compared. One test also goes through makeFileTool to cover the renaming of
 * the permission argument.
 */
#include "tools/file_search.hpp"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/env.hpp"
#include "common/record.hpp"
#include "common/test_util.hpp"
#include "foundation/persistence/sandbox.hpp"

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
      {"docs/sub/x.txt", "docs/*", false},  // "*" never crosses "/"
      {"sub/a.md", "sub/*", true},
      {"src/a/b.txt", "src/*.txt", false},
      {"src/b.txt", "src/*.txt", true},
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
      {"a/b", "a?b", false},
      {"a\\b", "a*b", true},  // a backslash is an ordinary character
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
  // The zero byte at offset 550 lies beyond the 512 bytes that are read, so this file still counts
  // as text.
  std::string late(600, 'a');
  late[550] = '\0';
  std::string early = "ab";
  // Appended as a character, because a zero inside a plain string literal would end the text
  // there.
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
  // Seven lines, with hits on 1, 3, 4, 6 and 7. Only the first ends in "\r\n", and the last has no
  // line break.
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
  // With nothing wanted the call succeeds on a missing file, which shows that the file is not
  // opened; the same call with a limit of 1 fails.
  auto none_wanted = searchInFile(tmp / "missing", "missing", any, 0, 0);
  ASSERT_TRUE(none_wanted);
  EXPECT_TRUE(none_wanted->empty());
  EXPECT_FALSE(searchInFile(tmp / "missing", "missing", any, 1, 0));

  std::string with_long_line = "short\n";
  // Exactly the limit, 1048576 bytes, is already too long, and the short line before it does not
  // save the call. One byte less, below, is accepted and the line after it is read as well.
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

// The search and create_directory actions over a sandbox root.
class SandboxActions : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[PATH_MAX];
    // The temporary folder may itself be reached through a link. Resolving it first lets the
    // expected messages be built from root_ and compared exactly.
    base_ = ::realpath(tmp_.path().c_str(), buf);
    root_ = base_ + "/root";
    std::filesystem::create_directories(root_);
    env_.Set(persistence::kFileRootEnv, root_);
  }
  // Writes a file under the root, making parent folders as needed. Binary mode keeps line breaks
  // as given.
  void Put(const std::string& rel, const std::string& text) const {
    const std::string p = root_ + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // The answer as JSON text, or the error text.
  static std::string Text(const FileToolHandler& h, const SortedJson& args) {
    auto r = h(Context::Background(), args);
    if (!r) return r.error().message();
    return r->is_string() ? r->get<std::string>() : Dump(*r);
  }
  // Expects success. A failure is recorded with its message and an empty Json is returned, so the
  // caller's comparisons still run.
  Json Search(const SortedJson& args) {
    auto r = search_(Context::Background(), args);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : Json();
  }

  TempDir tmp_;
  std::string base_, root_;
  ScopedEnv env_;
  FileToolHandler search_ = makeSearchFiles();
  FileToolHandler mkdir_ = makeCreateDirectory();
};

TEST_F(SandboxActions, SearchArgumentsAndMatching) {
  // Three lines hold "error" in some letter case. Only "ERROR loud" begins with a capital E, and
  // the last line supplies the "(x" that is no valid regex.
  Put("a.txt", "an Error here\nerror again\nERROR loud\nnothing\n(x) Regex\n");
  // The pattern is checked before the path.
  EXPECT_EQ(Text(search_, {{"path", "../../etc"}}), "pattern is required");
  // The path is resolved before the regex is compiled, so a bad path is reported ahead of a bad
  // pattern. The next call gives no path and falls back to the root.
  EXPECT_TRUE(HasPrefix(Text(search_, {{"pattern", "x"}, {"path", "../../etc"}}), "invalid path: "));
  EXPECT_TRUE(HasPrefix(Text(search_, {{"pattern", "(x"}, {"mode", "regex"}}), "invalid regex pattern: "));

  struct Case {
    SortedJson args;
    int64_t total;
  };
  const Case cases[] = {
      {{{"pattern", "Error"}}, 3},                     // literal ignores letter case
      {{{"pattern", "(x"}, {"mode", "Regex"}}, 1},     // "Regex" is not "regex": literal
      {{{"pattern", "^E"}, {"mode", "regex"}}, 1},     // regex keeps letter case
      {{{"pattern", "(?i)^e"}, {"mode", "regex"}}, 2},
      {{{"pattern", "zzz"}}, 0},
  };
  for (const auto& c : cases) {
    const Json r = Search(c.args);
    EXPECT_EQ(r["total_matches"], c.total) << Dump(c.args);
  }
  const Json none = Search({{"pattern", "zzz"}});
  // matches stays in the answer as null, while an empty skipped_files is left out altogether. The
  // file still counts as searched although nothing in it matched.
  EXPECT_TRUE(none["matches"].is_null());
  EXPECT_FALSE(none.contains("skipped_files"));
  EXPECT_EQ(none["files_searched"], 1);
  // Fixes the order of the keys as well as their presence.
  const std::vector<std::string> keys = {"matches", "total_matches", "files_searched", "files_skipped", "time_ms"};
  std::vector<std::string> got;
  for (auto it = none.begin(); it != none.end(); ++it) got.push_back(it.key());
  EXPECT_EQ(got, keys);
}

TEST_F(SandboxActions, SearchLimitsFoldersAndGlobs) {
  std::string many;
  // 300 hits exceed both the cap of 200 and the default of 50, so each total below shows which
  // limit applied.
  for (int i = 0; i < 300; ++i) many += "hit\n";
  Put("many.txt", many);
  EXPECT_EQ(Search({{"pattern", "hit"}, {"max_results", 500}})["total_matches"], 200);
  EXPECT_EQ(Search({{"pattern", "hit"}, {"max_results", 0}})["total_matches"], 50);
  EXPECT_EQ(Search({{"pattern", "hit"}, {"max_results", "x"}})["total_matches"], 50);

  Put("docs/sub/a.md", "needle");
  Put("docs/b.txt", "needle");
  Put("docs/node_modules/c.md", "needle");
  Put("docs/bin/d.md", "needle");
  // Of the four files, b.txt fails the include pattern and two sit in skipped folders. The
  // reported name is relative to "docs", not to the root.
  const Json md = Search({{"pattern", "needle"}, {"path", "docs"}, {"include", "*.md"}});
  ASSERT_EQ(md["total_matches"], 1) << Dump(md);
  EXPECT_EQ(md["matches"][0]["file"], "sub/a.md");
  // The exclude pattern is tested against the path below the searched folder and wins over a
  // matching include.
  EXPECT_EQ(Search({{"pattern", "needle"}, {"path", "docs"}, {"include", "*.md"}, {"exclude", "sub/*"}})["total_matches"],
            0);
  // A skipped folder stays skipped even when named as the starting point, and a missing folder
  // gives an empty answer, not an error.
  EXPECT_EQ(Search({{"pattern", "needle"}, {"path", "docs/node_modules"}})["total_matches"], 0);
  EXPECT_EQ(Search({{"pattern", "needle"}, {"path", "docs/bin"}})["total_matches"], 0);
  EXPECT_EQ(Search({{"pattern", "needle"}, {"path", "missing/folder"}})["total_matches"], 0);

  // Two-digit numbers keep name order equal to creation order, so f00.txt is the first of the ten
  // listed skips.
  for (int i = 0; i < 12; ++i) Put(fmt::format("big/f{:02d}.txt", i), std::string(2000, 'a'));
  const Json big = Search({{"pattern", "a"}, {"path", "big"}, {"max_file_size", 1000}});
  EXPECT_EQ(big["files_skipped"], 12);
  ASSERT_EQ(big["skipped_files"].size(), 10u);
  EXPECT_EQ(big["skipped_files"][0]["file"], "f00.txt");
  EXPECT_EQ(big["skipped_files"][0]["reason"], "size 2000 > max 1000");
}

TEST_F(SandboxActions, SearchNeverFollowsALinkOutOfTheSandbox) {
  std::ofstream(base_ + "/secret.txt") << "token-signing secret";
  Put("inside.txt", "secret inside");
  // leak.txt leads above the root and must not appear. alias.txt leads to a file within it, so the
  // same text is found twice, once under each name.
  std::filesystem::create_symlink(base_ + "/secret.txt", root_ + "/leak.txt");
  std::filesystem::create_symlink(root_ + "/inside.txt", root_ + "/alias.txt");
  const Json r = Search({{"pattern", "secret"}});
  ASSERT_EQ(r["total_matches"], 2) << Dump(r);
  EXPECT_EQ(r["matches"][0]["file"], "alias.txt");  // a link inside the root still counts
  EXPECT_EQ(r["matches"][1]["file"], "inside.txt");
}

TEST_F(SandboxActions, CreateDirectory) {
  const std::string made = root_ + "/a/b";
  EXPECT_EQ(Text(mkdir_, {{"path", "a/b"}}), "directory created: " + made + " (mode=755)");
  // 448 is 7 * 64, octal 700. The folder was made with 755 a line earlier; the message shows the
  // mode asked for in this call.
  EXPECT_EQ(Text(mkdir_, {{"path", "a/b"}, {"mode", 448}}), "directory already exists (no-op): " + made + " (mode=700)");
  Put("file.txt", "x");
  EXPECT_EQ(Text(mkdir_, {{"path", "file.txt"}}), "路径已存在且不是目录，无法创建: " + root_ + "/file.txt");
  // Refused by the path check for its "..", before any resolving takes place.
  EXPECT_EQ(Text(mkdir_, {{"path", "a/../../x"}}),
            "path is not safe: a/../../x (blocks /etc /proc /sys /dev /boot /root, no .. allowed)");
  EXPECT_EQ(Text(mkdir_, SortedJson::object()), "path required");

  // Through the file tool: mode_perm 448 is 0700.
  const auto tool = makeFileTool({makeSearchFiles(), makeCreateDirectory()});
  EXPECT_EQ(Text(tool, {{"action", "create_directory"}, {"path", "p"}, {"mode_perm", 448}}),
            "directory created: " + root_ + "/p (mode=700)");
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/p").c_str(), &st), 0);
  // Octal 700 has no group or other bits, so a usual umask such as 022 leaves it unchanged.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace tovarin::tools
