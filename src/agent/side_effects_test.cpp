#include "agent/side_effects.hpp"

#include <gtest/gtest.h>

namespace tovarin::agent {
namespace {

fc::ToolCallRec Call(std::string name, SortedJson args, bool success = true, std::string error = "") {
  return fc::ToolCallRec{.id = "", .name = std::move(name), .args = std::move(args), .result = "",
                         .success = success, .error = std::move(error)};
}

TEST(SideEffects, PatternsCompile) {
  EXPECT_TRUE(claimPattern().ok()) << claimPattern().error();
  EXPECT_TRUE(claimedPathPattern().ok()) << claimedPathPattern().error();
}

TEST(SideEffects, ClaimsAgainstCounts) {
  struct Case {
    const char* answer;
    taskSideEffectCounts counts;
    bool downgrade;
  };
  const Case cases[] = {
      {"已创建看板卡片", {0, 0, 0}, true},
      {"已创建看板卡片", {1, 0, 0}, false},
      {"已生成报告 report", {3, 0, 0}, true},  // an artifact claim needs artifact writes
      {"已生成报告", {0, 0, 1}, false},
      {"已设置好了提醒", {0, 1, 0}, false},  // unspecific: any count
      {"已设置好了提醒", {0, 0, 0}, true},
      {"已完成所有工作", {0, 0, 0}, false},  // not a claim verb
      {"没有声明", {0, 0, 0}, false},
      // The kanban word lies past the object's 12 characters: unspecific.
      {"已添加一二三四五六七八九十一二看板", {0, 0, 1}, false},
      {"已添加一二三四五六七八九十一二看板", {0, 0, 0}, true},
      // The object ends at a stop mark: "目标" after it does not count.
      {"已更新，目标", {0, 0, 1}, false},
      {"已创建目标 A", {1, 0, 0}, true},
      // Two claims: the first holds, the second does not.
      {"已创建看板卡片，并已写入文件 a.md", {1, 0, 0}, true},
      {"已创建看板卡片，并已写入文件 a.md", {1, 0, 1}, false},
  };
  for (const auto& c : cases) {
    auto [down, msg] = claimSideEffectCheck(c.answer, c.counts);
    EXPECT_EQ(down, c.downgrade) << c.answer;
    EXPECT_EQ(msg, c.downgrade ? std::string(kClaimCheckWarning) : "") << c.answer;
  }
  EXPECT_EQ(ClaimSideEffectCheck("已创建看板", 0, 0, 0).first, true);
}

TEST(SideEffects, ToolClassification) {
  struct Case {
    const char* name;
    SortedJson args;
    bool write_capable, file_writer;
  };
  const Case cases[] = {
      {"file", {{"action", "write"}}, true, true},
      {"  Tovarin__FILE ", {{"action", " WRITE "}}, true, true},
      {"mcp__file", {{"action", "delete"}}, true, false},
      {"file", SortedJson::object(), false, false},  // no action: read
      {"file", nullptr, false, false},
      {"bash_exec", {{"path", "x.sh"}}, true, false},
      {"TOVARIN__MCP__write_file", {{"path", "a"}}, true, true},
      {"file_write_v2", SortedJson::object(), true, true},
      {"web_search", SortedJson::object(), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToolWriteCapable(c.name, c.args), c.write_capable) << c.name;
    EXPECT_EQ(ToolFileWriter(c.name, c.args), c.file_writer) << c.name;
  }

  const std::vector<fc::ToolCallRec> calls = {
      Call("file", {{"action", "write"}, {"path", " a.md "}}),
      Call("write_file", {{"file_path", "a.md"}}),                                // same path again
      Call("file", {{"action", "edit"}, {"path", "b.md"}}, true, "disk full"),   // success set, error text
      Call("bash_exec", {{"path", "c.md"}}),                                     // a write, never a path
      Call("file", {{"action", "write"}, {"path", ""}, {"filename", "d.md"}}),   // first non-blank key
      Call("file", {{"action", "write"}, {"path", "e.md"}}, false),
      Call("web_search", {{"q", "x"}}),
  };
  EXPECT_EQ(WrittenFilesFromToolCalls(calls), (std::vector<std::string>{"a.md", "d.md"}));
  EXPECT_EQ(StatsOfToolCalls(calls), (ToolCallStats{.Total = 7, .Writes = 6, .WritesOK = 4, .AnySuccess = true}));
  EXPECT_EQ(StatsOfToolCalls({}), ToolCallStats{});
}

TEST(SideEffects, ClaimedSandboxFiles) {
  struct Case {
    std::string answer;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"", {}},
      {"已写入 .\\out\\report.MD 和 ./b.txt；另有 c.md", {"out/report.MD", "b.txt"}},
      {"已保存 a.md，已保存 a.md 与 notes/x.json", {"a.md", "notes/x.json"}},
      {"已生成 报告.md", {}},  // \w is ASCII: a Chinese file name yields nothing
      {"已生成 a.md\n以及 b.md", {"a.md"}},
      // The 128-byte cut falls inside "文" (3 bytes): the clause runs on to
      // the end of that character and still holds the path before it.
      {"已写入 a.md " + std::string(121, 'x') + "文件 z.md", {"a.md"}},
      {"已写入 " + std::string(120, ' ') + "ab.md", {"ab.md"}},
      {"写了 a.md", {}},  // no claim
  };
  for (const auto& c : cases) EXPECT_EQ(sandboxFileClaims(c.answer), c.paths) << c.answer;
  EXPECT_EQ(normalizeClaimedPath(" ./a\\b.md "), "a/b.md");
}

}  // namespace
}  // namespace tovarin::agent
