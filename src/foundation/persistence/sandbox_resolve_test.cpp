/*
 * Checks path resolution against real folders and links in a temporary place, since the outcome
 * depends on what lstat and readlink find there. The fixture builds a root with neighbours and
 * links around it; its tests resolve a path and compare the answer or the refusal with the
 * expected text. Expected absolute paths start from the real path of the temporary folder. Lookups
 * through TOVARIN_MCP_FILE_ROOT need the variable set before the call, and the tests of relative
 * paths change the working folder and put it back.
 */
#include "foundation/persistence/sandbox_resolve.hpp"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/env.hpp"
#include "common/test_util.hpp"
#include "foundation/persistence/sandbox.hpp"

namespace tovarin::persistence {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

// Falls back to p when the system cannot resolve it. The resolver answers with links resolved, so
// if the temporary folder is itself reached through a link, expectations built from its plain name
// would not match.
std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : p;
}

// quoted_rel comes with its quotes and escapes already in place, as the resolver quotes that part
// separately; target and root get plain quotes here.
std::string OutOfBounds(const std::string& quoted_rel, const std::string& target, const std::string& root) {
  return "路径越界：相对路径 " + quoted_rel + " 被解析为 \"" + target + "\"，超出沙箱根目录 \"" + root +
         "\"（请使用沙箱根目录下的相对路径）";
}

// A sandbox folder with a sibling whose name differs only in letter case,
// another sibling sharing its name as a prefix, and links in and out.
class SandboxResolve : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = RealPath(tmp_.path().string());
    root_ = base_ + "/sandbox";
    fs::create_directories(root_ + "/real");
    fs::create_directories(base_ + "/SANDBOX");
    fs::create_directories(base_ + "/sandbox2");
    fs::create_directories(base_ + "/outside");
    fs::create_symlink(base_ + "/outside", root_ + "/out");
    fs::create_symlink(root_ + "/real", root_ + "/in");
    fs::create_symlink("real", root_ + "/rel_in");
    // A relative link is read from the folder that holds it, so from root_ this one leads to
    // base_/outside.
    fs::create_symlink("../outside", root_ + "/rel_out");
    fs::create_symlink(base_ + "/outside/missing", root_ + "/dangling_out");
  }

  TempDir tmp_;
  std::string base_;
  std::string root_;
};

TEST_F(SandboxResolve, ResolvesInsideOrRefusesOutOfBounds) {
  struct Case {
    std::string rel;
    std::string want;  // "" when refused as out of bounds
  };
  const std::string& r = root_;
  const Case cases[] = {
      // the root itself, through the redundant prefixes
      {"", r},
      {".", r},
      {"data/files", r},
      {"files/", r},
      {"./files", r},
      {"tests/system/work_b0", r},
      {"files/a.txt", r + "/a.txt"},
      {"data/files/files/a.txt", r + "/a.txt"},
      {"tests/system/work_b0/data/files/a.txt", r + "/a.txt"},
      {".\\files\\a.txt", r + "/a.txt"},
      {"Data/Files/a.txt", r + "/Data/Files/a.txt"},
      // lexical escapes
      {"..\\x", ""},
      {"a/../../x", ""},
      {"a/../b", r + "/b"},
      {"../sandbox2/x", ""},
      {"../SANDBOX/x", ""},
      {"files/../../x", ""},
      {"/../../etc/passwd", ""},
      {"\\..\\..\\x", ""},
      {"a/./../..", ""},
      // absolute, drive and network forms stay under the root
      {"/etc/passwd", r + "/etc/passwd"},
      {"//etc/passwd", r + "/etc/passwd"},
      {"C:/Windows/win.ini", r + "/C:/Windows/win.ini"},
      {"\\\\host\\share\\f", r + "/host/share/f"},
      {"~/x", r + "/~/x"},
      // encoded and look-alike forms are names, never decoded
      {"..%2f..%2fetc%2fpasswd", r + "/..%2f..%2fetc%2fpasswd"},
      {"%2e%2e/x", r + "/%2e%2e/x"},
      {"100%25.txt", r + "/100%25.txt"},
      {"\xE2\x80\xA5/x", r + "/\xE2\x80\xA5/x"},                          // two-dot leader
      {"\xEF\xBC\x8E\xEF\xBC\x8E/x", r + "/\xEF\xBC\x8E\xEF\xBC\x8E/x"},  // full-width dots
      {"\xE2\x88\x95"
       "etc",
       r + "/\xE2\x88\x95"
           "etc"},  // division slash
      {"....//x", r + "/..../x"},
      {"...", r + "/..."},
      // missing folders are fine
      {"new/dir/file.txt", r + "/new/dir/file.txt"},
      // links
      {"in/x", r + "/real/x"},
      {"rel_in/x", r + "/real/x"},
      {"out/x", ""},
      {"out", ""},
      {"rel_out/x", ""},
      {"in/../../outside/x", ""},
  };
  ScopedEnv env(kFileRootEnv, root_);
  for (const auto& c : cases) {
    SCOPED_TRACE("rel=" + c.rel);
    auto got = resolveSandboxPath(c.rel);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << *got;
      // Just the opening is compared, because the rest of the message names paths that differ from
      // case to case.
      EXPECT_TRUE(got.error().message().starts_with("路径越界：相对路径 ")) << got.error().message();
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST_F(SandboxResolve, OutOfBoundsMessageNamesBothResolvedPaths) {
  // The message quotes the normalised form: "..\x" becomes "../x", is joined as root_/../x and
  // cleaned to base_/x, which is not below root_.
  auto up = ResolveSandboxPathUnder(root_, "..\\x");
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(), OutOfBounds("\"../x\"", base_ + "/x", root_));

  // The prefix "files" is dropped first, leaving "out/x". The missing "x" is set aside, the link
  // "out" resolves to base_/outside, and "x" is appended again before the containment check.
  auto through_link = ResolveSandboxPathUnder(root_, "files/out/x");
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().message(), OutOfBounds("\"out/x\"", base_ + "/outside/x", root_));
}

TEST_F(SandboxResolve, RootThatIsALinkWorks) {
  const std::string link_root = base_ + "/root_link";
  fs::create_symlink(root_ + "/real", link_root);
  // Target and root are both resolved before they are compared. With the root left as root_link,
  // the target root_/real/x would look like a path outside it.
  auto got = ResolveSandboxPathUnder(link_root, "x");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, root_ + "/real/x");
  // A root that does not exist yet stays as given and still confines.
  auto missing = ResolveSandboxPathUnder(base_ + "/not_yet", "a/b");
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(*missing, base_ + "/not_yet/a/b");
  // Here the target exists down to base_/sandbox while the root does not exist at all; comparing
  // it with the unresolved root still refuses it.
  EXPECT_FALSE(ResolveSandboxPathUnder(base_ + "/not_yet", "../sandbox/x"));
}

TEST_F(SandboxResolve, RefusesUnsetRootAndNulByte) {
  ScopedEnv env(kFileRootEnv, std::nullopt);
  auto unset = resolveSandboxPath("a.txt");
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().message(), "file tools disabled: TOVARIN_MCP_FILE_ROOT not set");

  // The length is given because a string built from the bare literal would end at the NUL: 5 bytes
  // of "a.txt", the NUL, and 17 bytes after it make 23.
  auto nul = ResolveSandboxPathUnder(root_, std::string("a.txt\0/../../etc/passwd", 23));
  ASSERT_FALSE(nul);
  EXPECT_TRUE(nul.error().message().starts_with("路径非法：相对路径 \"a.txt\\x00")) << nul.error().message();
}

TEST_F(SandboxResolve, RootIsReadAtEveryCall) {
  ScopedEnv env(kFileRootEnv, root_);
  EXPECT_EQ(resolveSandboxPath("x").value_or(""), root_ + "/x");
  env.Set(kFileRootEnv, base_ + "/sandbox2");
  EXPECT_EQ(resolveSandboxPath("x").value_or(""), base_ + "/sandbox2/x");
}

// A dangling link is an existing element: it stays in the answer unresolved,
// and whoever writes there must not follow it (the file tool replaces or
// refuses it).
TEST_F(SandboxResolve, DanglingLinkStaysUnresolved) {
  // "more" cannot be reached through the dangling link, so it becomes the missing tail, while
  // lstat finds the link itself. Resolving the link then fails on its absent target, and the
  // unresolved path is kept.
  auto [target, root] = resolveExistingThenSymlink(root_ + "/dangling_out/more", root_);
  EXPECT_EQ(target, root_ + "/dangling_out/more");
  EXPECT_EQ(root, root_);
}

TEST(SandboxResolveRelative, DefaultRelativeRootGivesRelativePaths) {
  TempDir tmp;
  const std::string old = fs::current_path().string();
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  // Restores the working folder even when an assertion returns early. It is declared after tmp and
  // so is destroyed before it, which takes the process out of the temporary folder first.
  struct Back {
    std::string dir;
    ~Back() { (void)::chdir(dir.c_str()); }
  } back{old};
  // The root need not exist yet.
  EXPECT_EQ(ResolveSandboxPathUnder("data/files", "notes/a.md").value_or("?"), "data/files/notes/a.md");
  fs::create_directories("data/files/notes");
  EXPECT_EQ(ResolveSandboxPathUnder("./data/files", "notes/a.md").value_or("?"), "data/files/notes/a.md");
  // Cleaning turns data/files/../x into data/x, a relative path that is no longer below
  // data/files.
  EXPECT_FALSE(ResolveSandboxPathUnder("data/files", "../x"));
}

TEST(SandboxResolvePaths, ContainmentComparesBytes) {
  struct Case {
    const char* path;
    const char* root;
    bool within;
  };
  // The root gets a trailing "/" before the prefix comparison, so "/srv/sandbox/" does not match
  // the start of "/srv/sandbox2/a". The root "/" already ends in one and must not get a second, or
  // "/anything" would fail.
  const Case cases[] = {
      {"/srv/sandbox", "/srv/sandbox", true},
      {"/srv/sandbox/", "/srv/sandbox", true},
      {"/srv/sandbox/a/b", "/srv/sandbox", true},
      {"/srv/sandbox2/a", "/srv/sandbox", false},
      {"/srv/SANDBOX/a", "/srv/sandbox", false},
      {"/srv/sandbox/../x", "/srv/sandbox", false},
      {"/anything", "/", true},
      {"data/files/x", "data/files", true},
      {"data/filesx", "data/files", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isPathWithin(c.path, c.root), c.within) << c.path << " in " << c.root;
  }
  for (const char* name : {"CON", " nul.txt ", "Lpt9.log", "con.tar.gz", "com0", "console"}) {
    EXPECT_FALSE(isWindowsReservedName(name)) << name;
  }
}

TEST(SandboxResolvePaths, EvalSymlinksWalksLikeTheSystem) {
  TempDir tmp;
  const std::string base = RealPath(tmp.path().string());
  fs::create_directories(base + "/real/sub");
  fs::create_symlink("real/sub", base + "/rel");
  fs::create_symlink(base + "/real", base + "/abs");
  // Each of these two links names the other. lstat looks at one link at a time and reports no
  // loop, so the walk ends through its own counter, at the 256th link.
  fs::create_symlink("loop_b", base + "/loop_a");
  fs::create_symlink("loop_a", base + "/loop_b");

  EXPECT_EQ(detail::EvalSymlinks(base + "/rel").value_or("?"), base + "/real/sub");
  // ".." after a link backs up over where the link led.
  EXPECT_EQ(detail::EvalSymlinks(base + "/rel/..").value_or("?"), base + "/real");
  // The absolute link restarts the walk at "/" with the text base/real/sub/. still to go; the
  // closing "." adds nothing.
  EXPECT_EQ(detail::EvalSymlinks(base + "/abs/sub/.").value_or("?"), base + "/real/sub");
  EXPECT_FALSE(detail::EvalSymlinks(base + "/loop_a"));
  EXPECT_FALSE(detail::EvalSymlinks(base + "/missing"));

  const std::string old = fs::current_path().string();
  ASSERT_EQ(::chdir(base.c_str()), 0);
  struct Back {
    std::string dir;
    ~Back() { (void)::chdir(dir.c_str()); }
  } back{old};
  EXPECT_EQ(detail::EvalSymlinks("rel").value_or("?"), "real/sub");
  // A lone "." is skipped and leaves the walk's result empty, which CleanPath turns back into ".".
  EXPECT_EQ(detail::EvalSymlinks(".").value_or("?"), ".");
  // The absolute link makes the whole answer absolute, although the path given was relative; "rel"
  // above stays relative because its link text is.
  EXPECT_EQ(detail::EvalSymlinks("abs/sub").value_or("?"), base + "/real/sub");
}

}  // namespace
}  // namespace tovarin::persistence
