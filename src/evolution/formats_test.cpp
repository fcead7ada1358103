/*
 * Checks that skills survive import and export in both formats, and that bad input fails with the
 * expected message. Tests build a Skill or a document by hand, pass it through one shared adapter
 * and compare fields, text or error messages. The helpers that read the Markdown body are also
 * called directly on small snippets. The last test feeds in oversized YAML to pin the bounds on
 * depth and node count.
 */
#include "evolution/formats.hpp"

#include <gtest/gtest.h>

#include "common/record.hpp"

namespace tovarin::evolution {
namespace {

// Shared by the tests; it holds no data and both its methods are const, so no test can affect
// another through it.
SkillFormatAdapter adapter;

// Uses EXPECT because ASSERT macros cannot be used in a function that returns a value. A failed
// import is recorded with its document, and the caller goes on with a blank Skill instead of
// dereferencing an error.
Skill MustImport(std::string_view doc, std::string_view format = kFormatAgentSkills) {
  auto s = adapter.Import(doc, format);
  EXPECT_TRUE(s) << ErrText(s) << "\n" << doc;
  return s ? *s : Skill{};
}

// Gives null both when there is no tool definition and when the key is missing, so callers can
// compare without checking first. A stored null looks the same as an absent key.
Json Def(const Skill& s, const std::string& key) {
  if (!s.tool_definition) return nullptr;
  auto it = s.tool_definition->find(key);
  return it == s.tool_definition->end() ? Json(nullptr) : it->second;
}

TEST(AgentSkills, ExportWritesTheExactDocument) {
  // The description ends in two newlines, yet the expected text has just one blank line after it,
  // so trailing newlines must be trimmed. The number 3 becomes a plain list item, and the prompt
  // gets no section.
  Skill s{.name = "周报", .description = "整理周报\n\n"};
  s.tool_definition = std::map<std::string, Json>{{"capabilities", Json::array({"汇总", 3})}, {"prompt", "p"}};
  EXPECT_EQ(*adapter.Export(&s, kFormatAgentSkills),
            "# Skill: 周报\n\n## Description\n\n整理周报\n\n## Capabilities\n\n- 汇总\n- 3\n\n");

  // The "junk" entry is not an object and leaves no table row. The missing description becomes an
  // empty cell, the missing language becomes "text", and the newline ending the code adds no blank
  // line before the closing fence.
  s.tool_definition = std::map<std::string, Json>{
      {"params", Json::array({Json{{"name", "path"}, {"type", "string"}, {"required", "是"}}, "junk"})},
      {"examples", Json::array({Json{{"code", "ls\n"}}})},
      {"constraints", Json::array({"只读"})}};
  EXPECT_EQ(*adapter.Export(&s, kFormatAgentSkills),
            "# Skill: 周报\n\n## Description\n\n整理周报\n\n"
            "## Parameters\n\n| name | type | required | description |\n|------|------|----------|-------------|\n"
            "| path | string | 是 |  |\n\n"
            "## Examples\n\n```text\nls\n```\n\n"
            "## Constraints\n\n- 只读\n\n");

  struct Case {
    const Skill* skill;
    std::string_view format;
    std::string want;
  };
  // A name of spaces alone counts as empty for agentskills.
  const Skill blank{.name = "  "};
  for (const auto& c : std::vector<Case>{{nullptr, kFormatAgentSkills, "agentskills 导出失败: skill 为 nil"},
                                         {&blank, kFormatAgentSkills, "agentskills 导出失败: skill.Name 为空"},
                                         {nullptr, kFormatTovarin, "tovarin 导出失败: skill 为 nil"},
                                         {&s, "Tovarin", "unsupported format: Tovarin"}}) {
    EXPECT_EQ(adapter.Export(c.skill, c.format).error().message(), c.want);
  }
}

TEST(AgentSkills, ARoundTripKeepsTheDocumentPartsAndLosesThePrompt) {
  Skill s{.name = "日志排查", .description = "找出错误\n第二行"};
  s.tool_definition = std::map<std::string, Json>{
      {"capabilities", Json::array({"grep", "统计"})},
      {"params",
       Json::array({ToJson(ParamSpec{.name = "file", .type = "string", .required = "true", .description = "日志"})})},
      {"examples", Json::array({ToJson(ExampleSpec{.language = "", .code = "grep ERROR a.log"}),
                                ToJson(ExampleSpec{.language = "python", .code = "print(1)\n    x = 2"})})},
      {"constraints", Json::array({"不改文件"})},
      {"prompt", "系统提示"}};
  auto back = MustImport(*adapter.Export(&s, kFormatAgentSkills));
  EXPECT_EQ(back.name, s.name);
  EXPECT_EQ(back.description, s.description);
  // The Markdown carries neither type nor status, so these two values are supplied by the import.
  EXPECT_EQ(back.type, "llm_generated");
  EXPECT_EQ(back.status, "draft");
  EXPECT_EQ(Def(back, "capabilities"), Def(s, "capabilities"));
  EXPECT_EQ(Def(back, "params"), Def(s, "params"));
  // An empty language goes out as "text" and stays "text" on the way back. That is why the first
  // example is checked by its language alone, while the second is compared whole, indentation
  // included.
  EXPECT_EQ(Def(back, "examples")[0]["language"], "text");
  EXPECT_EQ(Def(back, "examples")[1], Def(s, "examples")[1]);
  EXPECT_EQ(Def(back, "constraints"), Def(s, "constraints"));
  EXPECT_TRUE(Def(back, "prompt").is_null());

  // Rules come in as constraints, and go out and back as constraints.
  auto ruled = MustImport("# Skill: r\n\n## Constraints\n\n- a\n\n## Rules\n\n* b\n");
  EXPECT_EQ(Def(ruled, "constraints"), Json::array({"a", "b"}));
  EXPECT_EQ(Def(MustImport(*adapter.Export(&ruled, kFormatAgentSkills)), "constraints"), Json::array({"a", "b"}));
}

TEST(AgentSkills, FrontMatterAndHeadings) {
  struct Case {
    const char* name;
    std::string doc;
    std::string want_name;
    std::string want_description;
  };
  // Front matter wins over the body for both name and description, and the body fills in what is
  // missing. Without a proper opening and closing "---" line the whole text is read as plain
  // Markdown, so "name: fm" is ignored there. A carriage return after the dashes is accepted, a
  // trailing space is not.
  const std::vector<Case> cases = {
      {"front matter name", "---\nname: ' 前 '\ndescription: d\n---\n# Skill: body\n", "前", "d"},
      {"heading when the front matter has none", "---\ndescription: fm\n---\n# Skill: 正文名\n## Description\nx\n",
       "正文名", "fm"},
      {"blank lines first", "\n\r\n  \n---\r\nname: n\n---\n", "n", ""},
      {"no closing delimiter: plain", "---\nname: fm\n# Skill: plain\n## Description\n\nbody\n", "plain", "body"},
      {"'--- ' is no delimiter", "--- \nname: fm\n---\n# Skill: plain\n", "plain", ""},
      {"byte-order mark, plain", "\xEF\xBB\xBF# Skill: bom\n", "bom", ""},
      {"byte-order mark, front matter", "\xEF\xBB\xBF---\nname: fm\n---\n", "fm", ""},
      {"fenced heading stays in the section",
       "# Skill: f\n## Description\nbefore\n```md\n## not a heading\n```\nafter\n## Capabilities\n- c\n", "f",
       "before\n```md\n## not a heading\n```\nafter"},
  };
  for (const auto& c : cases) {
    auto s = MustImport(c.doc);
    EXPECT_EQ(s.name, c.want_name) << c.name;
    EXPECT_EQ(s.description, c.want_description) << c.name;
    // The raw content must be the input byte for byte, including any byte-order mark, front matter
    // and leading blank lines.
    EXPECT_EQ(s.raw_content, c.doc) << c.name;
  }

  auto meta = MustImport("---\nname: m\nmetadata:\n  openclaw: {emoji: x, n: 2}\n  other: 1\n---\n");
  // The extra parentheses keep the preprocessor from splitting the braced value at its commas.
  EXPECT_EQ(Def(meta, "openclaw_metadata"), (Json{{"emoji", "x"}, {"n", 2}}));
  // With nothing to put in it, the tool definition stays unset rather than becoming an empty map.
  EXPECT_FALSE(MustImport("# Skill: bare\n").tool_definition);

  struct Failure {
    std::string doc;
    std::string want;
  };
  // The last message goes on with the YAML parser's own wording, so the loop compares prefixes
  // only.
  for (const auto& f : std::vector<Failure>{
           {"", "agentskills 导入失败: 输入为空"},
           {"just text", "agentskills 导入失败: 缺少 '# Skill: {name}' 标题"},
           {"---\ndescription: d\n---\nno heading\n", "agentskills 导入失败: front-matter 和正文均缺少 name"},
           {"---\nname: [unclosed\n---\n", "agentskills 导入失败: YAML front-matter 解析错误: yaml: "}}) {
    auto s = adapter.Import(f.doc, kFormatAgentSkills);
    // ASSERT stops the test here, since reading the error below needs a failed result.
    ASSERT_FALSE(s) << f.doc;
    EXPECT_TRUE(HasPrefix(s.error().message(), f.want)) << s.error().message();
  }
}

TEST(AgentSkills, TablesListsAndCodeBlocks) {
  // One pipe is dropped at each end, so the second of the two closing pipes still ends a cell,
  // giving the empty fourth one.
  EXPECT_EQ(parseTableRow(" | a | b|c ||"), (std::vector<std::string>{"a", "b", "c", ""}));
  // Empty cells are allowed beside a dashed one, but a row of nothing but empty cells is no
  // separator, and one cell with other text spoils the row.
  EXPECT_TRUE(isSeparatorCells({"---", "", ":-:"}));
  EXPECT_FALSE(isSeparatorCells({"", ""}));
  EXPECT_FALSE(isSeparatorCells({"--", "x"}));

  // Row "a" loses its surplus third cell, the row of dashes is skipped as a separator, and the
  // short row "b" gets an empty type. The line "after" ends the table, so "c" is not read, which
  // leaves two parameters.
  const std::string table =
      "## Parameters\n| name | type |\n|---|---|\n| a | int | extra |\n| - | - |\n| b |\nafter\n| c | x |\n";
  const auto params = extractParams(table);
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(params[0].name, "a");
  EXPECT_EQ(params[0].type, "int");
  EXPECT_EQ(params[1].name, "b");
  EXPECT_EQ(params[1].type, "");
  // The separator must directly follow the header; a blank line between them means there is no
  // table.
  EXPECT_TRUE(extractParams("## Parameters\n| name | type |\n\n|---|---|\n| a | int |\n").empty());

  // Text outside the fences is ignored, the space after "sh" is trimmed, and blank lines and
  // indentation inside the code are kept. The fence that is never closed yields no block, so one
  // remains.
  const std::string examples =
      "## Examples\ntext outside\n```sh \nls -l\n\n  indented\n```\n```\nnever closed\n## Constraints\n- x\n";
  const auto blocks = extractCodeBlocks(examples);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].language, "sh");
  EXPECT_EQ(blocks[0].code, "ls -l\n\n  indented");
  // Items inside a fence are skipped, and "+" does not start an item, which leaves "a" and "b".
  EXPECT_EQ(extractList("## Capabilities\n- a\n```\n- fenced\n```\n*  b \n+ c\n", "## Capabilities"),
            (std::vector<std::string>{"a", "b"}));
}

TEST(Tovarin, ARoundTripGivesBackEveryField) {
  // Several values are strings that YAML would read as something else if written bare: "true",
  // "0123" and "null". The raw content holds "---" lines of its own, which must not be taken for
  // document markers.
  Skill s{.id = "sk-1",
          .name = "true",
          .type = "llm_generated",
          .description = "",
          .pattern = "多行\n  第二行\n",
          .pattern_type = "markdown",
          .code = "0123",
          .confidence = 0.1 + 0.2,
          .auto_approve = true,
          .status = "active",
          .review_status = "pending",
          .usage_count = 42,
          .tenant_id = "default",
          .created_at = Time::FromUnix(1700000000, 123456789, 8 * 3600),
          .updated_at = Time::FromUnix(1700000100),
          .last_used_at = Time(),
          .tags = {"perm:read", "null"},
          .parent_id = "p",
          .raw_content = "---\nname: x\n---\n# Skill: x\n"};
  // The nested values mix numbers, a boolean, a null, an empty object and the string "7", which
  // must not come back as a number.
  s.tool_definition = std::map<std::string, Json>{
      {"params", Json::array({ToJson(ParamSpec{.name = "n", .type = "int", .required = "yes", .description = ""})})},
      {"prompt", "p: q"},
      {"nested", Json{{"list", Json::array({1, 2.5, false, nullptr, "7"})}, {"empty", Json::object()}}}};
  auto doc = adapter.Export(&s, kFormatTovarin);
  ASSERT_TRUE(doc);
  EXPECT_NE(doc->find("id: sk-1\nname: \"true\"\n"), std::string::npos) << *doc;
  EXPECT_NE(doc->find("description: \"\"\n"), std::string::npos) << *doc;
  EXPECT_NE(doc->find("lastusedat: 0001-01-01T00:00:00Z\n"), std::string::npos) << *doc;
  // All 17 digits are needed: 0.1 + 0.2 is not the same double as 0.3, so a shorter form would
  // read back as a different value.
  EXPECT_NE(doc->find("confidence: 0.30000000000000004\n"), std::string::npos) << *doc;

  auto back = MustImport(*doc, kFormatTovarin);
  EXPECT_EQ(ToSorted(ToJson(back)), ToSorted(ToJson(s))) << *doc;
  EXPECT_TRUE(back.created_at == s.created_at);

  // Unlike agentskills, this format exports a skill with no name. An unset tool definition is
  // written as an empty map and empty tags as an empty list.
  const Skill empty{};
  auto bare = adapter.Export(&empty, kFormatTovarin);
  ASSERT_TRUE(bare);
  EXPECT_NE(bare->find("tooldefinition: {}\n"), std::string::npos) << *bare;
  EXPECT_NE(bare->find("tags: []\n"), std::string::npos) << *bare;
}

TEST(Tovarin, ReadsYAMLOrJSONByTheLowerCasedNames) {
  // JSON is read by the same path as YAML. The keys of this format have no underscores, so
  // "tool_definition" and "usage_count" are ignored without an error and those fields keep their
  // defaults.
  auto s =
      MustImport(R"({"id":"j","name":"n","tool_definition":{"a":1},"usage_count":3,"confidence":0.5,"tags":["t"]})",
                 kFormatTovarin);
  EXPECT_EQ(s.id, "j");
  EXPECT_EQ(s.name, "n");
  EXPECT_FALSE(s.tool_definition);
  EXPECT_EQ(s.usage_count, 0);
  EXPECT_DOUBLE_EQ(s.confidence, 0.5);
  EXPECT_EQ(s.tags, std::vector<std::string>{"t"});
  EXPECT_EQ(adapter.Import("", kFormatTovarin).error().message(), "tovarin 导入失败: 输入为空");
  EXPECT_EQ(adapter.Import("x", "Tovarin").error().message(), "unsupported format: Tovarin");
  EXPECT_TRUE(HasPrefix(adapter.Import("usagecount: many", kFormatTovarin).error().message(), "tovarin 导入失败: "));
}

TEST(HostileDocuments, DeepNestingAndAliasBombsAreRefused) {
  // The brackets are never closed, yet the expected error is about depth, so the bound must act
  // before the parser reaches the end of the input.
  const std::string deep = "name: " + std::string(100000, '[');
  std::string compact = "tags:\n";
  // Each "- " on the same line opens another list inside the last, so depth grows without brackets
  // or indentation.
  for (int i = 0; i < 100000; ++i) compact += "- ";
  // Line "a" holds 10 scalars and each later line holds ten aliases of the one before. "b" expands
  // to 100, "c" to 1000, and "i", the ninth, to 10^9 from a few hundred bytes.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", " : "") + "*" + static_cast<char>(c - 1);
    bomb += "]\n";
  }
  // The alias is placed where each format reads a nested value: the tool definition here, the
  // openclaw metadata in the front matter below.
  const std::string bomb_tovarin = bomb + "tooldefinition: {k: *i}\n";
  const std::string bomb_front = "---\n" + bomb + "metadata: {openclaw: *i}\nname: n\n---\n";

  struct Case {
    const char* name;
    std::string doc;
    std::string_view format;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"brackets", deep, kFormatTovarin, "tovarin 导入失败: yaml: document nested deeper than 64 levels"},
           {"compact dashes", compact, kFormatTovarin, "tovarin 导入失败: yaml: document nested deeper than 64 levels"},
           {"alias bomb", bomb_tovarin, kFormatTovarin,
            "tovarin 导入失败: yaml: document expands to more than 100000 nodes"},
           {"front matter brackets", "---\nname: " + std::string(100000, '{') + "\n---\n", kFormatAgentSkills,
            "agentskills 导入失败: YAML front-matter 解析错误: yaml: document nested deeper than 64 levels"},
           {"front matter bomb", bomb_front, kFormatAgentSkills,
            "agentskills 导入失败: YAML front-matter 解析错误: yaml: document expands to more than 100000 nodes"}}) {
    auto s = adapter.Import(c.doc, c.format);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message(), c.want) << c.name;
  }
  // Nesting within the bound still reads.
  std::string ok = "tooldefinition:\n";
  std::string indent = "    ";
  // Each key is indented four spaces more than the last and so becomes its child, giving 20 nested
  // maps, well under the 64 levels.
  for (int i = 0; i < 20; ++i, indent += "    ") ok += indent + "k" + std::to_string(i) + ":\n";
  EXPECT_TRUE(adapter.Import(ok, kFormatTovarin));
}

}  // namespace
}  // namespace tovarin::evolution
