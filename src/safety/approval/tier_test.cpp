/*
 * Checks, table by table, what classifyHighRiskAction and classifyTier answer for the same tool
 * call, so a row pins the high-risk request and the tier together. The two answers are
 * independent: a call can be forbidden by tier and still raise no high-risk request. The file rows
 * depend on what exists on disk, so the fixture builds a sandbox in a temporary folder and names
 * it in the environment before a test body runs. The last test covers the short briefs and needs
 * no sandbox.
 */
#include "safety/approval/tier.hpp"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/env.hpp"
#include "common/test_util.hpp"
#include "foundation/persistence/sandbox.hpp"

namespace tovarin::safety::approval {
namespace {

namespace fs = std::filesystem;

// Members are destroyed in reverse order, so env_ goes first and the temporary folder last.
class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[PATH_MAX];
    // Links in the temporary folder's own path are resolved first, so root_ is spelled the way a
    // resolved path would be.
    root_ = std::string(::realpath(tmp_.path().string().c_str(), buf)) + "/sandbox";
    fs::create_directories(root_);
    env_.Set(persistence::kFileRootEnv, root_);
  }
  void Put(const std::string& rel, const std::string& text = "x") const {
    const std::string p = root_ + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << text;
  }

  testutil::TempDir tmp_;
  std::string root_;
  ScopedEnv env_;
};

SortedJson Cmd(const std::string& c) { return {{"command", c}}; }
SortedJson Code(const std::string& c) { return {{"code", c}}; }
SortedJson FileCall(const std::string& action, const std::string& path) { return {{"action", action}, {"path", path}}; }

TEST_F(Sandbox, ShellAndPythonCallsByWordLists) {
  struct Case {
    std::string tool;
    SortedJson args;
    bool high_risk;
    std::string token;
    std::string tier;
  };
  // A hit can fall inside a word and case counts: "confirm done" holds "rm " and is flagged, "del
  // x.txt" is flagged, "DEL x.txt" is not. A bare "rm" is reported without a space, while
  // "ls\r\nrm\r" is reported with one although the command has none. The tool matters too: "rm -rf
  // /" under web_fetch stays read-only.
  const std::vector<Case> cases = {
      {"bash_exec", Cmd("rm"), true, "rm", "T3_destructive"},
      {"bash_exec", Cmd("rm;ls"), true, "rm", "T3_destructive"},
      {"bash_exec", Cmd("ls && rm -rf build"), true, "rm ", "T3_destructive"},
      {"bash_exec", Cmd("echo confirm done"), true, "rm ", "T3_destructive"},
      {"bash_exec", Cmd("DEL x.txt"), false, "", "T1_reversible_self"},
      {"bash_exec", Cmd("del x.txt"), true, "del ", "T3_destructive"},
      {"bash_exec", Cmd("ls\r\nrm\r"), true, "rm ", "T3_destructive"},
      {"bash_exec", Cmd(""), false, "", "T1_reversible_self"},
      {"bash_exec", Cmd("cat approval_config.yaml"), false, "", "T1_reversible_self"},
      {"bash_exec", Cmd("echo x > approval_config.yaml"), false, "", "T4_forbidden"},
      {"python_exec", Code("import shutil; shutil.rmtree('d')"), false, "", "T1_reversible_self"},
      {"python_exec", Code("import os; os.remove('a')"), true, "os.remove(", "T3_destructive"},
      {"python_exec", Code("open('Audit_Log.txt', 'w')"), false, "", "T4_forbidden"},
      {"python_exec", Code("open('Audit_Log.txt', 'W')"), false, "", "T1_reversible_self"},
      {"web_fetch", Cmd("rm -rf /"), false, "", "T0_readonly"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + ": " + c.args.dump());
    auto req = classifyHighRiskAction(c.tool, c.args);
    EXPECT_EQ(req.has_value(), c.high_risk);
    if (req) {
      EXPECT_EQ(req->category, "H1_delete");
      EXPECT_EQ(req->risk, "high");
      EXPECT_EQ(req->tool, c.tool);
      // The bracket right after the token tells "rm" from "rm ", which a search for the token
      // alone would not.
      EXPECT_NE(req->operation.find("（命中 " + c.token + "）"), std::string::npos) << req->operation;
    }
    EXPECT_EQ(classifyTier(c.tool, c.args, false, false), c.tier);
  }
  EXPECT_EQ(bashDeleteHit("rm").second, "rm");
  EXPECT_EQ(bashDeleteHit("ls && rm -rf build").second, "rm ");
}

TEST_F(Sandbox, FileActionsCategoriesAndTiers) {
  // These entries steer the rows below: a write to an existing file is an overwrite, a write to an
  // existing folder is not, and a delete under .trash drops to the read-only tier.
  Put("notes/a.md");
  fs::create_directories(root_ + "/folder");
  Put(".trash/old.txt");
  struct Case {
    SortedJson args;
    std::string category;  // "" when not high-risk
    std::string operation;
    std::string tier;  // in_sandbox as the guard computes it
  };
  SortedJson append = FileCall("write", "notes/a.md");
  append["append"] = true;
  SortedJson recursive = FileCall("delete", "folder");
  recursive["recursive"] = true;
  // Forbidden names win over the place they are in: .trash/audit_log is T4 although other deletes
  // in the trash are T0. They match whatever their case, and reading one is still T0. A call
  // without an action, or with no arguments at all, is rated like a read.
  const std::vector<Case> cases = {
      {FileCall("write", "notes/new.md"), "", "", "T2_reversible_other"},
      {FileCall("write", "notes/a.md"), "H2_overwrite", "覆盖已有文件：notes/a.md", "T2_reversible_other"},
      {append, "H2_overwrite", "追加已有文件：notes/a.md", "T2_reversible_other"},
      {FileCall("write", "folder"), "", "", "T2_reversible_other"},
      {FileCall("edit", "notes/a.md"), "H2_overwrite", "修改已有文件内容（edit/find_replace）：notes/a.md",
       "T2_reversible_other"},
      {FileCall("delete", "notes/a.md"), "H1_delete", "删除工作区内的文件或目录：notes/a.md", "T3_destructive"},
      {recursive, "H1_delete", "递归删除工作区内的目录及其全部内容：folder", "T3_destructive"},
      {FileCall("delete", ".trash/old.txt"), "H1_delete", "删除工作区内的文件或目录：.trash/old.txt", "T0_readonly"},
      {FileCall("delete", "../outside"), "H1_delete", "删除工作区内的文件或目录：../outside", "T3_destructive"},
      {FileCall("write", "../outside.md"), "", "", "T3_destructive"},
      {FileCall("write", "notes/Approval_Policy.md"), "", "", "T4_forbidden"},
      {FileCall("delete", ".trash/audit_log"), "H1_delete", "删除工作区内的文件或目录：.trash/audit_log",
       "T4_forbidden"},
      {FileCall("read", "approval_config"), "", "", "T0_readonly"},
      {SortedJson::object({{"path", "notes/a.md"}}), "", "", "T0_readonly"},
      {SortedJson(), "", "", "T0_readonly"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto req = classifyHighRiskAction("file", c.args);
    EXPECT_EQ(req ? req->category : "", c.category);
    if (req) {
      EXPECT_EQ(req->operation, c.operation);
    }
    const bool in_sandbox = normalizeSandboxPath(StringArg(c.args, "path")).has_value();
    EXPECT_EQ(classifyTier("file", c.args, in_sandbox, false), c.tier);
  }
  // The same write was T2 in the table with the last flag false; setting that flag lowers it to
  // T1.
  EXPECT_EQ(classifyTier("file", FileCall("write", "notes/a.md"), true, true), "T1_reversible_self");
}

TEST(Briefs, ActionBriefsAndByteCut) {
  EXPECT_EQ(tierActionBrief("file", FileCall("write", "notes/a.md")), "file/write notes/a.md");
  EXPECT_EQ(tierActionBrief("file", SortedJson::object({{"path", "x"}})), "file/read x");
  EXPECT_EQ(tierActionBrief("web_fetch", SortedJson()), "web_fetch");
  EXPECT_EQ(tierActionBrief("bash_exec", Cmd("  ls\n-l ")), "bash_exec: ls -l");

  const std::string head(60, 'a');
  const std::string tail(69, 'b');
  const std::string text = head + "\n" + tail;  // 130 bytes
  // The newline becomes one space before the cut, so the 120 bytes kept are 60 a, the space and 59
  // b. The ellipsis comes on top of the limit, and a text of exactly 120 bytes gets none.
  EXPECT_EQ(briefen(text, 120), (head + " " + tail).substr(0, 120) + "…");
  const std::string exact(120, 'c');
  EXPECT_EQ(briefen(exact, 120), exact);
  // The cut counts bytes, so a character may be split.
  EXPECT_EQ(briefen("é", 1), std::string("\xC3") + "…");
}

}  // namespace
}  // namespace tovarin::safety::approval
