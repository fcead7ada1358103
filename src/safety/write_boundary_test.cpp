#include "safety/write_boundary.hpp"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/env.hpp"
#include "common/test_util.hpp"
#include "foundation/persistence/sandbox.hpp"

namespace tovarin::safety {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : p;
}

SortedJson Args(std::string action, std::string path = "", std::string content = "") {
  SortedJson a = SortedJson::object();
  a["action"] = std::move(action);
  if (!path.empty()) a["path"] = std::move(path);
  if (!content.empty()) a["content"] = std::move(content);
  return a;
}

// "" when the call passes, else the refusal's text.
std::string Refusal(const Status& s) { return s ? std::string() : s.error().message(); }

class WriteBoundary : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = RealPath(tmp_.path().string());
    env_.Set(persistence::kFileRootEnv, root_);
    env_.Set(kLiteMaxFileBytesEnv, std::nullopt);
    env_.Set(persistence::kMaxSandboxFilesEnv, std::nullopt);
    env_.Set(persistence::kMaxSandboxBytesEnv, std::string("100GB"));
  }

  void Put(const std::string& rel, const std::string& text = "x") const {
    const std::string p = root_ + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  TempDir tmp_;
  std::string root_;
  ScopedEnv env_;
  Context lite_ = WithWorkerLevel(Context::Background(), "lite");
  Context expert_ = WithWorkerLevel(Context::Background(), "expert");
};

TEST_F(WriteBoundary, LiteToolActionPairs) {
  struct Case {
    std::string tool;
    SortedJson args;
    std::string refusal;
  };
  const Case cases[] = {
      {"memory", Args("set"), ""},
      {"memory", Args("delete"),
       "level=lite 禁止写类 action: tool=memory action=delete (二元组白名单外 action 对 Lite 档关闭)"},
      {"file", Args("delete", "a.txt"),
       "level=lite 禁止写类 action: tool=file action=delete (二元组白名单外 action 对 Lite 档关闭)"},
      {"file", Args("create_directory", "d"),
       "level=lite 禁止写类 action: tool=file action=create_directory (二元组白名单外 action 对 Lite 档关闭)"},
      {"goal", Args("create"),
       "level=lite 禁止写类 action: tool=goal action=create (二元组白名单外 action 对 Lite 档关闭)"},
      // Reads are never checked, whatever the path.
      {"file", Args("read", "../../etc/passwd"), ""},
      {"file", Args("list", "/"), ""},
      {"file", Args("write", "notes/a.md", "hello"), ""},
      // No action, or one that is not text, is not a lite write.
      {"file", SortedJson{{"path", "../x.sh"}}, ""},
      {"file", SortedJson{{"action", 3}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    EXPECT_EQ(Refusal(preCheckTierWriteBoundary(lite_, c.tool, c.args)), c.refusal);
  }
  // Other levels and the chat itself pass every check of the executor.
  for (const std::string level : {"", "pro", "expert"}) {
    const Context ctx = WithWorkerLevel(Context::Background(), level);
    EXPECT_TRUE(preCheckTierWriteBoundary(ctx, "file", Args("delete", "../x")));
    EXPECT_TRUE(rejectWriteActionForLite(ctx, "memory", "delete"));
  }
  EXPECT_TRUE(preCheckTierWriteBoundary(Context::Background(), "file", Args("write", "../x.sh")));
}

TEST_F(WriteBoundary, LitePathsAndExtensions) {
  const std::string escape = "level=lite 落盘边界④（sandbox 边界）：路径必须落在工作区沙箱内且不得逃逸（收到 ";
  struct Case {
    std::string path;
    std::string refusal;
  };
  const Case cases[] = {
      {"scripts/run.PY",
       "level=lite 落盘边界①（sandbox 边界）：禁止写可执行/脚本类扩展名 \".py\"（收到 "
       "\"scripts/run.PY\"），如需脚本请派 "
       "pro 档"},
      {"tool.exe",
       "level=lite 落盘边界①（sandbox 边界）：禁止写可执行/脚本类扩展名 \".exe\"（收到 \"tool.exe\"），如需脚本请派 "
       "pro 档"},
      {"../x.md", escape + "\"../x.md\"）"},
      {"/x.md", escape + "\"/x.md\"）"},
      {".", escape + "\".\"）"},
      {"", escape + "\"\"）"},
      {"a/../../x.md", escape + "\"a/../../x.md\"）"},
      {"notes/../x.md", ""},
      {"  notes/a.md ", ""},
      {"C:\\x.md", ""},  // a folder named "C:" under the root on this platform
      {"notes.v2/readme", ""},
      {"out/x.md", "level=lite 落盘边界④（sandbox 边界）：路径解析失败，必须落在工作区沙箱内: 路径越界"},
  };
  fs::create_symlink("/", root_ + "/out");
  for (const auto& c : cases) {
    SCOPED_TRACE("path=" + c.path);
    const std::string got = Refusal(preCheckTierWriteBoundary(lite_, "file", Args("write", c.path, "x")));
    if (c.refusal.ends_with("路径越界")) {
      EXPECT_TRUE(got.starts_with(c.refusal)) << got;
    } else {
      EXPECT_EQ(got, c.refusal);
    }
  }
}

TEST_F(WriteBoundary, LiteSizeLimitFromTheEnvironment) {
  const std::string three_mib(3 << 20, 'x');
  const std::string four_mib_and_one((4 << 20) + 1, 'x');
  struct Case {
    std::optional<std::string> setting;
    std::string content;
    std::string refusal;
  };
  const Case cases[] = {
      {std::nullopt, three_mib,
       "level=lite 落盘边界③（sandbox 边界）：禁止写超限文件，单文件 ≤2048 KB（本次 3145728 字节）"},
      {std::string("garbage"), three_mib,
       "level=lite 落盘边界③（sandbox 边界）：禁止写超限文件，单文件 ≤2048 KB（本次 3145728 字节）"},
      {std::string("0"), three_mib, ""},
      {std::string("-1"), three_mib, ""},
      {std::string(" 4mb "), three_mib, ""},
      {std::string("4MB"), four_mib_and_one,
       "level=lite 落盘边界③（sandbox 边界）：禁止写超限文件，单文件 ≤4096 KB（本次 4194305 字节）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting.value_or("(unset)"));
    env_.Set(kLiteMaxFileBytesEnv, c.setting);
    EXPECT_EQ(Refusal(preCheckTierWriteBoundary(lite_, "file", Args("write", "big.txt", c.content))), c.refusal);
  }
  // An edit with empty content is measured by its replacement text.
  env_.Set(kLiteMaxFileBytesEnv, std::nullopt);
  SortedJson edit = Args("edit", "big.txt");
  edit["content"] = "";
  edit["new_text"] = three_mib;
  EXPECT_NE(Refusal(preCheckTierWriteBoundary(lite_, "file", edit)).find("本次 3145728 字节"), std::string::npos);
}

TEST_F(WriteBoundary, LiteFileLimitCountsNewFilesOnly) {
  Put("a.txt");
  Put("sub/b.txt");
  Put("sub/c.txt");
  Put(".trash/old.txt");  // backups never count
  env_.Set(persistence::kMaxSandboxFilesEnv, std::string("3"));
  EXPECT_EQ(Refusal(preCheckTierWriteBoundary(lite_, "file", Args("write", "new.txt", "x"))),
            "level=lite 落盘边界②（sandbox 边界）：禁止写超量文件，≤3 个（沙箱内已有 3 个）");
  EXPECT_TRUE(preCheckTierWriteBoundary(lite_, "file", Args("write", "sub/b.txt", "overwrite")));
  EXPECT_TRUE(preCheckTierWriteBoundary(lite_, "file", Args("edit", "a.txt")));
  env_.Set(persistence::kMaxSandboxFilesEnv, std::string("4"));
  EXPECT_TRUE(preCheckTierWriteBoundary(lite_, "file", Args("write", "new.txt", "x")));
  env_.Set(persistence::kMaxSandboxFilesEnv, std::string("0"));
  EXPECT_TRUE(preCheckTierWriteBoundary(lite_, "file", Args("write", "new.txt", "x")));
  // The sandbox quota applies to new files too.
  env_.Set(persistence::kMaxSandboxBytesEnv, std::string("2"));
  EXPECT_NE(Refusal(preCheckTierWriteBoundary(lite_, "file", Args("write", "new.txt", "x"))).find("沙箱容量已满"),
            std::string::npos);
}

TEST_F(WriteBoundary, ExpertWritesNotesOnly) {
  struct Case {
    std::string action;
    std::string path;
    std::string content;
    std::string refusal;
  };
  const std::string not_notes = "level=expert 落盘边界①：write 仅允许 notes/ 子目录（收到 ";
  const Case cases[] = {
      {"write", "notes/a.md", "x", ""},
      {"write", "notes/deep/a.TXT", "x", ""},
      {"write", "notes/a.py", "x", "level=expert 落盘边界②：仅允许 .md/.txt（收到 \"notes/a.py\"）"},
      {"write", "notes", "x", "level=expert 落盘边界②：仅允许 .md/.txt（收到 \"notes\"）"},
      {"write", "docs/a.md", "x", not_notes + "\"docs/a.md\"）"},
      {"write", "/x.md", "x", not_notes + "\"/x.md\"）"},
      {"write", "notesx/a.md", "x", not_notes + "\"notesx/a.md\"）"},
      {"write", "notes/../a.md", "x", not_notes + "\"notes/../a.md\"）"},
      {"write", "notes/big.md", std::string(65537, 'x'), "level=expert 落盘边界③：单文件 ≤64KB（本次 65537 字节）"},
      {"write", "notes/full.md", std::string(65536, 'x'), ""},
      {"edit", "notes/a.md", "",
       "level=expert 禁止写类 action: tool=file action=edit (expert 仅放行 file write，落盘限 notes/ 下 .md/.txt)"},
      {"delete", "notes/a.md", "",
       "level=expert 禁止写类 action: tool=file action=delete (expert 仅放行 file write，落盘限 notes/ 下 .md/.txt)"},
      {"create_directory", "notes/x", "",
       "level=expert 禁止写类 action: tool=file action=create_directory (expert 仅放行 file write，落盘限 notes/ 下 "
       ".md/.txt)"},
      {"read", "../x", "", ""},
      {"list", "/", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + c.path);
    EXPECT_EQ(Refusal(rejectWriteActionForExpert(expert_, "file", c.action, Args(c.action, c.path, c.content))),
              c.refusal);
  }
  EXPECT_EQ(Refusal(rejectWriteActionForExpert(expert_, "memory", "write", Args("write"))),
            "level=expert 仅允许 file 工具写类 action: tool=memory action=write");
  // Not applied to other levels, nor by the executor's pre-check.
  EXPECT_TRUE(rejectWriteActionForExpert(lite_, "file", "delete", Args("delete", "x")));
  EXPECT_TRUE(preCheckTierWriteBoundary(expert_, "file", Args("delete", "x")));
}

TEST_F(WriteBoundary, ExpertNoteLimitUpToTheFiftyFirst) {
  for (int i = 0; i < 49; ++i) Put("notes/" + std::string(i % 2 ? "deep/" : "") + std::to_string(i) + ".md");
  Put("notes/script.py");
  Put("other/outside.md");
  EXPECT_EQ(countExpertNotesFiles(root_ + "/notes"), 49);
  EXPECT_TRUE(rejectWriteActionForExpert(expert_, "file", "write", Args("write", "notes/49.md", "x")));
  Put("notes/deep/49.MD");
  EXPECT_EQ(countExpertNotesFiles(root_ + "/notes"), 50);
  EXPECT_EQ(Refusal(rejectWriteActionForExpert(expert_, "file", "write", Args("write", "notes/50.md", "x"))),
            "level=expert 落盘边界④：≤50 文件（notes/ 下已有 50 个）");
  EXPECT_TRUE(rejectWriteActionForExpert(expert_, "file", "write", Args("write", "notes/8.md", "rewrite")));
  EXPECT_EQ(countExpertNotesFiles(root_ + "/missing"), 0);
}

TEST(WriteBoundaryTables, SetsAndRoot) {
  EXPECT_EQ(ToolWriteActions().at("file"), (std::set<std::string>{"write", "edit", "delete", "create_directory"}));
  EXPECT_EQ(liteWriteDeniedExtensions().size(), 13u);
  ScopedEnv env(persistence::kFileRootEnv, std::string("  "));
  EXPECT_EQ(resolveSandboxRootMust(), ".");
  env.Set(persistence::kFileRootEnv, std::string(" /srv/x"));
  EXPECT_EQ(resolveSandboxRootMust(), " /srv/x");
  EXPECT_EQ(WorkerLevelFromContext(Context::Background()), "");
}

}  // namespace
}  // namespace tovarin::safety
