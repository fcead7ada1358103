/*
 * Checks the prologue by running real Python scripts with it and reading their exit code and
 * output. Each fixture test gets a fresh folder tree from SetUp; RunScript writes prologue and
 * code to one file and starts python3 in the root. Tests that need the interpreter are skipped
 * when it cannot be started. The last test compares only generated text and runs without Python.
 */
#include "safety/mcp/python_path_guard.hpp"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/env.hpp"
#include "common/test_util.hpp"
#include "platform/jobobject/jobobject.hpp"

namespace tovarin::safety::mcp {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::TempDir;

// A sandbox root, a folder outside it with a secret, and the interpreter's
// own temporary folder elsewhere, so that "outside" is outside all of them.
class PythonGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "root";
    fs::create_directories(root_);
    // Becomes TMPDIR for the scripts. The prologue allows the temporary folder, so it must not
    // contain the "outside" folder, or the refusal tests would find their paths allowed.
    fs::create_directories(dir_ / "pytmp");
    dir_.Write("outside/secret.txt", "secret");
    dir_.Write("root/inside.txt", "inside");
  }

  platform::jobobject::Result RunScript(const std::string& code, const std::string& root = "") {
    const std::string workdir = root.empty() ? root_ : root;
    const std::string script = dir_ / "script.py";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // python3 opens it. The script lies beside the root, not in it, and so does not show up in the
    // folder listings.
    std::ofstream(script) << BuildPythonSandboxGuardForCWD(workdir) << "# === 用户代码开始 ===\n" << code << "\n";
    const std::vector<std::string> env = {"PATH=" + Getenv("PATH"), "HOME=" + Getenv("HOME"),
                                          "TMPDIR=" + (dir_ / "pytmp"), "LANG=C.UTF-8"};
    auto res = platform::jobobject::Run(Context::Background(), "python3", {script}, workdir, env, {});
    // Only an error from Run itself leads to a skip; a script that raises comes back as a result
    // with a non-zero exit code, which the tests examine.
    if (!res) {
      skipped_ = true;
      return {};
    }
    return *res;
  }

  std::string Outside() const { return dir_ / "outside/secret.txt"; }

  TempDir dir_;
  std::string root_;
  bool skipped_ = false;
};

// Has to be a macro, since GTEST_SKIP returns from the function it stands in, and that must be the
// test body. It expands to several statements and declares var, so each use in one scope needs its
// own name.
#define RUN_OR_SKIP(var, ...)        \
  auto var = RunScript(__VA_ARGS__); \
  if (skipped_) GTEST_SKIP() << "python3 is not on the PATH"

TEST_F(PythonGuardTest, InsideAndInterpreterFoldersAreAllowed) {
  RUN_OR_SKIP(res, R"(
import os, tempfile
print(open("inside.txt").read())
with open("new.txt", "w") as f:
    f.write("x")
os.makedirs("sub/deeper", exist_ok=True)
os.rename("new.txt", "sub/moved.txt")
print(sorted(os.listdir()))
with tempfile.NamedTemporaryFile("w+", delete=True) as t:
    t.write("tmp"); t.flush(); t.seek(0); print(t.read())
import json, sys
print(os.path.exists(sys.prefix))
)");
  EXPECT_EQ(res.exit_code, 0) << res.stderr_text;
  // new.txt is missing from the list because the rename moved it into sub. The relative names
  // resolve because the process starts in the root.
  EXPECT_EQ(res.stdout_text, "inside\n['inside.txt', 'sub']\ntmp\nTrue\n");
}

TEST_F(PythonGuardTest, OutsidePathsAreRefused) {
  struct Case {
    std::string name;
    std::string code;
  };
  const std::string outside = Outside();
  // As written, the link's path lies inside the root; only following it, as _tv_norm does, reveals
  // the outside target.
  fs::create_symlink(outside, root_ + "/link.txt");
  // In these strings "/" binds tighter than "+", so dir_ / "outside" is joined to a path before
  // the quotes are added. The bytes case goes through os.fsdecode, and the rename case has an
  // allowed first path, so the refusal must come from the second.
  const std::vector<Case> cases = {
      {"read", "open('" + outside + "').read()"},
      {"bytes path", "import os\nos.stat(b'" + outside + "')"},
      {"link inside pointing out", "open('link.txt').read()"},
      {"relative escape", "open('../outside/secret.txt')"},
      {"rename out", "open('a.txt','w').close()\nimport os\nos.rename('a.txt', '" + dir_ / "outside/a.txt" + "')"},
      {"walk", "import os\nlist(os.walk('" + dir_ / "outside" + "'))"},
      {"io.open", "import io\nio.open('" + outside + "')"},
      {"pathlib", "import pathlib\npathlib.Path('" + outside + "').read_text()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RUN_OR_SKIP(res, c.code);
    EXPECT_NE(res.exit_code, 0);
    EXPECT_THAT(res.stderr_text, HasSubstr("PermissionError: TOVARIN_SANDBOX_VIOLATION: path outside sandbox root: "));
  }
  // The wrapper checks both paths before it calls the real rename, so a refusal leaves nothing
  // half done. The file itself was created by the rename case above.
  EXPECT_TRUE(fs::exists(root_ + "/a.txt"));  // the refused rename left it in place
  EXPECT_FALSE(fs::exists(dir_ / "outside/a.txt"));

  // The violation quotes the argument as the script gave it, and existence
  // tests of outside paths simply answer no.
  RUN_OR_SKIP(quoted, "import os\nprint(os.path.exists('" + outside + "'))\nopen('" + outside + "')");
  // PermissionError is an OSError, which os.path.exists catches and turns into False, so the
  // script goes on to the open call.
  EXPECT_THAT(quoted.stdout_text, HasSubstr("False"));
  EXPECT_THAT(quoted.stderr_text, HasSubstr("path outside sandbox root: '" + outside + "'"));
}

TEST_F(PythonGuardTest, ReloadOfPatchedModulesIsRefused) {
  std::ofstream(root_ + "/mymod.py") << "VALUE = 1\n";
  // mymod is not among the critical names, so the replaced reload passes it on to the original.
  RUN_OR_SKIP(own,
              "import importlib, sys\nsys.path.insert(0, '.')\nimport mymod\nimportlib.reload(mymod)\nprint('ok')");
  EXPECT_EQ(own.exit_code, 0) << own.stderr_text;
  EXPECT_EQ(own.stdout_text, "ok\n");

  RUN_OR_SKIP(res, "import importlib, os\nimportlib.reload(os)\nprint('reloaded')");
  EXPECT_NE(res.exit_code, 0);
  // The match stops after the module name, as the rest of the module's repr differs between Python
  // versions.
  EXPECT_THAT(res.stderr_text,
              HasSubstr("PermissionError: TOVARIN_SANDBOX_VIOLATION: reload of sandbox-critical module: <module 'os'"));
  EXPECT_THAT(res.stdout_text, Not(HasSubstr("reloaded")));
}

TEST_F(PythonGuardTest, RootWithQuotesAndBackslashes) {
  // Without escaping, the double quote would end the literal, and the backslash with the "r" after
  // it would be read as a carriage return.
  const std::string odd = dir_ / "we\"ird\\ro'ot\tname";
  fs::create_directories(odd);
  std::ofstream(odd + "/data.txt") << "odd";
  // The first read succeeds only if the literal names this very folder; the second shows that the
  // check is active with such a root.
  RUN_OR_SKIP(res, "print(open('data.txt').read())\nopen('" + Outside() + "')", odd);
  EXPECT_EQ(res.stdout_text, "odd\n") << res.stderr_text;
  EXPECT_THAT(res.stderr_text, HasSubstr("TOVARIN_SANDBOX_VIOLATION: path outside sandbox root"));
}

TEST(PythonSandboxGuard, TextAndLiteral) {
  EXPECT_EQ(BuildPythonSandboxGuardForCWD(""), "");
  const std::string guard = BuildPythonSandboxGuardForCWD("/srv/sbx/./a/../b/");
  EXPECT_TRUE(guard.starts_with("# === Tovarin runtime sandbox path guard (R11-FIX-04, auto-injected) ===\n"));
  // The closing newline matters: the script's code is appended directly and must begin on its own
  // line.
  EXPECT_TRUE(guard.ends_with("# === end sandbox path guard ===\n"));
  EXPECT_THAT(guard, HasSubstr("_tv_root = \"/srv/sbx/b\"\n"));
  EXPECT_THAT(guard, Not(HasSubstr("__TOVARIN_SANDBOX_ROOT__")));

  // The expected values are raw strings, so their backslashes are the ones Python will see; those
  // on the left are resolved by C++.
  const std::vector<std::pair<std::string, std::string>> literals = {
      {"/a/b", R"("/a/b")"},
      {"/q\"s\\b", R"("/q\"s\\b")"},
      {"/t\tn\nr\r", R"("/t\tn\nr\r")"},
      {"/ctl\x01\x7f", R"("/ctl\x01\x7f")"},
      {"/中文/é", R"("/中文/é")"},
      {"/zw\u200b", R"("/zw\u200b")"},
      {"/bad\xff", R"("/bad\udcff")"},  // the surrogate of an undecodable byte
  };
  for (const auto& [path, want] : literals) EXPECT_EQ(PythonPathLiteral(path), want);
}

}  // namespace
}  // namespace tovarin::safety::mcp
