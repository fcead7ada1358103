// The skills snapshot: which skills it keeps, in what order, and the exact
// text of the prompt block.
#include "chat/skill_snapshot.hpp"

#include <gtest/gtest.h>

namespace tovarin::chat {
namespace {

using storage::evolution::Skill;

Skill MakeSkill(std::string name, std::string status, double confidence, int64_t usage, std::string raw = "",
                std::string desc = "") {
  Skill s;
  s.name = std::move(name);
  s.status = std::move(status);
  s.confidence = confidence;
  s.usage_count = usage;
  s.raw_content = std::move(raw);
  s.description = std::move(desc);
  return s;
}

// The pointers refer to the caller's vector, which must stay alive and unchanged in size until the
// snapshot is built. The snapshot copies its strings, so it does not depend on them afterwards.
std::vector<const Skill*> Ptrs(const std::vector<Skill>& skills) {
  std::vector<const Skill*> out{nullptr};  // an absent entry is skipped
  for (const auto& s : skills) out.push_back(&s);
  return out;
}

std::vector<std::string> Names(const SkillSnapshot& snap) {
  std::vector<std::string> out;
  for (const auto& i : snap.Items()) out.push_back(i.Name);
  return out;
}

TEST(SkillSnapshotTest, KeepsActiveConfidentSkillsMostUsedFirst) {
  // Each of the first three breaks one condition: "Active" differs in case, "draft" is another
  // status, and 0.49 is below the threshold. "edge" sits exactly on 0.5 and stays, behind "top"
  // with its higher usage.
  std::vector<Skill> skills = {MakeSkill("cap", "Active", 0.9, 9), MakeSkill("draft", "draft", 0.9, 9),
                               MakeSkill("low", "active", 0.49, 9), MakeSkill("edge", "active", 0.5, 1),
                               MakeSkill("top", "active", 1, 7)};
  EXPECT_EQ(Names(*NewSkillSnapshot(Ptrs(skills))), (std::vector<std::string>{"top", "edge"}));

  std::vector<Skill> many;
  // s0, s5, s10, s15 and s20 get one use, the other twenty none, which leaves many ties to test
  // the order within equal counts.
  for (int i = 0; i < 25; ++i) many.push_back(MakeSkill("s" + std::to_string(i), "active", 0.8, i % 5 == 0 ? 1 : 0));
  auto names = Names(*NewSkillSnapshot(Ptrs(many)));
  ASSERT_EQ(names.size(), 20u);
  // The five used ones first in input order, then the unused in input order.
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 7),
            (std::vector<std::string>{"s0", "s5", "s10", "s15", "s20", "s1", "s2"}));
  // Five used skills leave 15 places. s1 to s4, s6 to s9 and s11 to s14 fill twelve, then s16, s17
  // and s18 the last three.
  EXPECT_EQ(names.back(), "s18");

  EXPECT_TRUE(Items(nullptr).empty());
  EXPECT_EQ(BuildPrompt(nullptr), "");
  EXPECT_EQ(SkillSnapshot().BuildPrompt(), "");
}

TEST(SkillSnapshotTest, PromptText) {
  // The newline at the end of the document produces the line of two spaces before the closing
  // skill tag.
  std::vector<SkillItem> items = {{.Name = "doc", .RawContent = "line1\nline2\n"},
                                  {.Name = "desc", .Description = "做摘要"},
                                  {.Name = "bare"}};
  EXPECT_EQ(BuildSkillsPromptFromItems(items),
            "## 可用进化技能\n\n"
            "以下技能已就绪，需要时直接调用 evolved_skill 工具执行。每项技能包含已验证的工作流程和领域知识。\n\n"
            "<available_skills>\n"
            "- doc:\n  <skill>\n    line1\n  line2\n  \n  </skill>\n"
            "- desc: 做摘要\n"
            "- bare\n"
            "</available_skills>");
  EXPECT_EQ(BuildSkillsPromptFromItems({}), "");
  // An empty text still counts as one line, so the prefix comes out once.
  EXPECT_EQ(indentBlock("", "> "), "> ");
  EXPECT_EQ(indentBlock("a\n\nb", "> "), "> a\n> \n> b");
}

TEST(SkillSnapshotTest, LongDocumentIsCutAt4000Bytes) {
  // 1 + 1666 three-byte characters: the cut at 4000 bytes falls inside one.
  std::string doc = "x";
  // The document is 1 + 1666 * 3 = 4999 bytes long, so 999 bytes are dropped and the marker is
  // added after the 4000 kept.
  for (int i = 0; i < 1666; ++i) doc += "字";
  ASSERT_GT(doc.size(), 4000u);
  std::string text = BuildSkillsPromptFromItems({{.Name = "big", .RawContent = doc}});
  std::string expected_doc = doc.substr(0, 4000) + "...[truncated]";
  // Four spaces stand before the document: two from the list template and two from indentBlock.
  EXPECT_NE(text.find("- big:\n  <skill>\n    " + expected_doc + "\n  </skill>\n"), std::string::npos);
}

}  // namespace
}  // namespace tovarin::chat
