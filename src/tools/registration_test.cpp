/*
 * Checks what a registry holds after the registration functions have run: tool names, toolsets,
 * schemas and the answers of a real handler. Further tests cover the command table, the title and
 * tag patterns and the counting gate. Stub() stands in for the web and skill handlers, while
 * Listed() and SchemaOf() read the registry back through ListTools().
 */
#include "tools/registration.hpp"

#include <gtest/gtest.h>

#include <map>

#include "fc/mcp/artifacts.hpp"

namespace tovarin::tools {
namespace {

fc::mcp::ToolHandler Stub(std::string answer) {
  return [answer](const Context&, const SortedJson&) -> Result<Json> { return Json(answer); };
}

// Keyed by name, so a tool listed twice would collapse into one entry; the tests therefore compare
// Count() as well.
std::map<std::string, std::string> Listed(const fc::mcp::ToolRegistry& r) {
  std::map<std::string, std::string> out;
  for (const auto& t : r.ListTools()) out[t.name] = t.toolset;
  return out;
}

SortedJson SchemaOf(const fc::mcp::ToolRegistry& r, const std::string& name) {
  for (const auto& t : r.ListTools())
    if (t.name == name) return t.input_schema;
  // Marks the test as failed but lets it run on, so the caller still needs a value and gets null
  // JSON.
  ADD_FAILURE() << name << " not listed";
  return nullptr;
}

TEST(Registration, TheModelSeesTheTwelveToolsWithTheirToolsets) {
  fc::mcp::ToolRegistry r;
  RegisterBuiltinTools(&r);
  RegisterEnhancedTools(&r, {.web_search = Stub("s"), .web_fetch = Stub("f"), .evolved_skill = Stub("e")});
  RegisterBaseTools(&r);
  // Six built-in, three enhanced and three base tools. Those of RegisterLiteTools() are not part
  // of this set.
  std::map<std::string, std::string> want = {
      {"calculator", "core"},    {"time_calc", "core"},  {"json", "core"},         {"regex_match", "core"},
      {"encode_decode", "core"}, {"random_gen", "core"}, {"web_search", "search"}, {"evolved_skill", "skill"},
      {"web_fetch", "search"},   {"file", "file"},       {"api_request", "core"},  {"code_review", "productivity"},
  };
  EXPECT_EQ(Listed(r), want);

  // Registering again replaces, never duplicates.
  RegisterBuiltinTools(&r);
  RegisterBaseTools(&r);
  EXPECT_EQ(r.Count(), 12);
  EXPECT_EQ(Listed(r), want);

  // Without the search and skill handlers only the nine others exist.
  fc::mcp::ToolRegistry nine;
  RegisterBuiltinTools(&nine);
  // Empty deps hold no handlers, so Put() skips all three tools: 6 + 0 + 3 = 9.
  RegisterEnhancedTools(&nine, {});
  RegisterBaseTools(&nine);
  EXPECT_EQ(nine.Count(), 9);
  EXPECT_FALSE(nine.Has("web_search"));
}

TEST(Registration, SchemasAsTheModelSeesThem) {
  fc::mcp::ToolRegistry r;
  RegisterBuiltinTools(&r);
  RegisterBaseTools(&r);

  EXPECT_FALSE(SchemaOf(r, "time_calc").contains("required"));
  EXPECT_FALSE(SchemaOf(r, "random_gen").contains("required"));
  EXPECT_EQ(SchemaOf(r, "regex_match")["required"], SortedJson({"pattern", "text"}));
  EXPECT_FALSE(SchemaOf(r, "regex_match")["properties"]["text"].contains("description"));
  // Compares the whole schema, so an extra key at any level fails too.
  EXPECT_EQ(SchemaOf(r, "calculator"),
            SortedJson::parse(R"({"type":"object","properties":{"expression":{"type":"string",
              "description":"算术表达式，如 (1+2)*3"}},"required":["expression"]})"));
  EXPECT_EQ(SchemaOf(r, "api_request")["properties"]["headers"]["type"], "object");
  EXPECT_EQ(SchemaOf(r, "json")["properties"]["indent"]["type"], "integer");
  EXPECT_EQ(SchemaOf(r, "time_calc")["properties"]["add_days"]["type"], "number");

  SortedJson file = SchemaOf(r, "file");
  EXPECT_EQ(file["required"], SortedJson({"action"}));
  // This count and the next change with every property or action added to fileUnifiedSchema().
  EXPECT_EQ(file["properties"].size(), 19u);
  EXPECT_EQ(file["properties"]["action"]["enum"].size(), 7u);
  for (const auto& [name, prop] : file["properties"].items()) EXPECT_TRUE(prop.contains("description")) << name;

  // The descriptions name no programming language for the notations.
  for (const auto& t : r.ListTools()) {
    // The search is case-sensitive and includes the blank, so go/python in the language parameter
    // of code_review does not trip it.
    EXPECT_EQ(t.description.find("Go "), std::string::npos) << t.name;
    EXPECT_EQ(t.input_schema.dump().find("Go "), std::string::npos) << t.name;
  }
}

TEST(Registration, HandlersAnswerThroughTheRegistry) {
  fc::mcp::ToolRegistry r;
  RegisterBuiltinTools(&r);
  RegisterBaseTools(&r);
  auto sum = r.CallTool(Context::Background(), "calculator", {{"expression", "(1+2)*3"}});
  ASSERT_TRUE(sum) << sum.error().message();
  EXPECT_EQ(*sum, Json("9"));
  auto bad = r.CallTool(Context::Background(), "calculator", {{"expression", "sqrt(2)"}});
  EXPECT_FALSE(bad);
}

TEST(Registration, AllowedCommandsMatchTheFirstWordExactly) {
  EXPECT_EQ(allowedCommands().size(), 23u);
  struct Case {
    const char* command;
    bool allowed;
  } cases[] = {
      {"python3 script.py", true},  {"  ls -la  ", true},  {"exit", true}, {"Python3 script.py", false},
      {"/usr/bin/python x", false}, {"bash -c ls", false}, {"", false},    {"pythonx", false},
  };
  for (const auto& c : cases) {
    // Both functions must agree on these inputs. None of the allowed commands carries an
    // inline-script switch, the one case where the check refuses a first word that is in the
    // table.
    EXPECT_EQ(isAllowedCommand(c.command), c.allowed) << c.command;
    EXPECT_EQ(checkCommandWhitelist(c.command).has_value(), c.allowed) << c.command;
  }
  auto refused = checkCommandWhitelist("bash");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("python3"), std::string::npos);
}

TEST(Registration, SharedTables) {
  EXPECT_TRUE(captchaTitleRe().ok());
  EXPECT_TRUE(tagRe().ok());
  EXPECT_TRUE(captchaTitleRe().Match("Please complete the CAPTCHA"));
  EXPECT_TRUE(captchaTitleRe().Match("百度安全验证"));
  EXPECT_TRUE(captchaTitleRe().Match("Too Many Requests"));
  EXPECT_FALSE(captchaTitleRe().Match("Weather in Paris"));
  EXPECT_EQ(tagRe().ReplaceAllLiteral("<p class=x>hi</p>", ""), "hi");

  // RegisterLiteTools() registers its tools under these same names, so a rename there has to reach
  // this list too.
  EXPECT_EQ(fc::mcp::scriptArtifactTools(), (std::vector<std::string>{"python_exec", "bash_exec"}));
  EXPECT_EQ(inlineScriptInterpreters(), (std::set<std::string>{"python", "python3", "node"}));

  CountGate gate(2);
  EXPECT_TRUE(gate.TryAcquire());
  EXPECT_TRUE(gate.TryAcquire());
  // The third request fails while two places are held; one release then makes room for one more.
  EXPECT_FALSE(gate.TryAcquire());
  gate.Release();
  EXPECT_TRUE(gate.TryAcquire());
  EXPECT_EQ(defaultDagGate().Capacity(), 2);
}

}  // namespace
}  // namespace tovarin::tools
