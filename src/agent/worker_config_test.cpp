/*
 * Checks the level defaults, the derived tool sets, the clipping of action lists and the prompt
 * assembled for each level. The tool tests feed small hand-made registries to the Derive functions
 * and compare names and schemas exactly, so order counts as much as content. The prompt test goes
 * through a WorkerSessionManager without an executor, since it builds prompts and runs no job.
 * Environment values are set through ScopedEnv in inner scopes, because the code under test reads
 * them at call time.
 */
#include "agent/worker_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/worker_session.hpp"
#include "common/env.hpp"

namespace tovarin::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The default schema has no properties, so clipDefActionsTo returns such a tool unchanged; pass a
// schema to test clipping.
fc::FCToolDef Def(std::string name, SortedJson params = SortedJson{{"type", "object"}}) {
  fc::FCToolDef d;
  d.function.name = std::move(name);
  d.function.description = "d";
  d.function.parameters = std::move(params);
  return d;
}

std::vector<std::string> Names(const std::vector<fc::FCToolDef>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(d.function.name);
  return out;
}

// Carries $schema and additionalProperties on purpose, as keys that must vanish when the schema is
// rebuilt, and a path property that must survive beside the clipped action.
SortedJson FileSchema() {
  return SortedJson{
      {"type", "object"},
      {"$schema", "draft"},
      {"additionalProperties", false},
      {"required", SortedJson::array({"action"})},
      {"properties",
       {{"action", {{"type", "string"}, {"enum", {"read", "list", "search", "write", "edit", "delete", "create_directory"}}}},
        {"path", {{"type", "string"}}}}}};
}

TEST(WorkerConfig, DefaultsPerLevel) {
  auto m = DefaultWorkerConfigs();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m["lite"].Model, "tovarin-flash");
  EXPECT_EQ(m["lite"].MaxTurns, 8);
  EXPECT_EQ(m["pro"].Model, "tovarin-pro");
  EXPECT_EQ(m["expert"].MaxTurns, 12);
  // The map key and the Level field are set separately in DefaultWorkerConfigs, so this loop
  // catches an entry filed under the wrong name.
  for (const auto& [level, cfg] : m) {
    EXPECT_EQ(cfg.Level, level);
    EXPECT_EQ(cfg.Timeout, std::chrono::seconds(300));
    EXPECT_TRUE(cfg.ToolDefs.empty());
    EXPECT_FALSE(cfg.ToolRunnerFactory);
  }
  // The expected texts use the exact punctuation of the prompts, half-width in the lite one and
  // full-width in the others, so changing a comma's form there fails here.
  EXPECT_THAT(m["lite"].SystemPrompt, HasSubstr("你是 Tovarin Lite Worker(Flash 模型,轻量工具集)。"));
  EXPECT_THAT(m["lite"].SystemPrompt, HasSubstr("此操作需要 Pro Worker 能力,请交由主代理重新派发 Pro Worker"));
  EXPECT_THAT(m["expert"].SystemPrompt, HasSubstr("## 落盘边界（file write 硬约束）"));
  EXPECT_THAT(m["pro"].SystemPrompt, HasSubstr("## 澄清通道（必须遵守）"));
  // Sections in the order given.
  const std::string& pro = m["pro"].SystemPrompt;
  EXPECT_LT(pro.find("## 核心原则"), pro.find("## 派发边界"));
  EXPECT_LT(pro.find("## 预算"), pro.find("## 澄清通道"));
}

TEST(WorkerConfig, DerivedSetsFollowTheRegistryAndClipMergedTools) {
  // file stands first although it is a merged tool, which shows that derive moves it behind the
  // plain ones for lite and expert while the pro set leaves it in place.
  const std::vector<fc::FCToolDef> all = {Def("file", FileSchema()), Def("web_fetch"), Def("memory"),
                                          Def("calculator"),          Def("bash_exec"), Def("spawn_subagent"),
                                          Def("web_search")};
  // Kept as a copy to compare with after both clipping calls, because the definitions in one
  // registry serve several levels.
  const SortedJson before = all[0].function.parameters;

  auto lite = DeriveLiteToolDefs(all);
  // web_fetch, bash_exec and spawn_subagent drop out because no lite list names them. The indexes
  // used below follow from this order: 2 is file and 3 is memory.
  EXPECT_EQ(Names(lite), (std::vector<std::string>{"calculator", "web_search", "file", "memory"}));
  EXPECT_EQ(lite[2].function.parameters["properties"]["action"]["enum"],
            SortedJson({"read", "list", "search", "write", "edit"}));
  // The rebuilt schema keeps properties, type and required only.
  EXPECT_EQ(lite[2].function.parameters,
            (SortedJson{{"properties",
                         {{"action", {{"type", "string"}, {"enum", {"read", "list", "search", "write", "edit"}}}},
                          {"path", {{"type", "string"}}}}},
                        {"type", "object"},
                        {"required", SortedJson::array({"action"})}}));
  // A merged tool without an action object stays as it is.
  EXPECT_EQ(lite[3].function.parameters, SortedJson({{"type", "object"}}));

  auto expert = DeriveExpertToolDefs(all);
  EXPECT_EQ(Names(expert), (std::vector<std::string>{"web_fetch", "calculator", "web_search", "file"}));
  // One action fewer than lite: edit is missing, so an expert can write a note but is not offered
  // edits to an existing file.
  EXPECT_EQ(expert[3].function.parameters["properties"]["action"]["enum"],
            SortedJson({"read", "list", "search", "write"}));
  EXPECT_EQ(all[0].function.parameters, before);  // the registry's schema is untouched

  // spawn_subagent is in the registry yet absent here, which holds only while
  // TOVARIN_PRO_KEEP_SUBAGENT is off in the environment running the test.
  EXPECT_EQ(Names(DeriveProToolDefs(all)),
            (std::vector<std::string>{"file", "web_fetch", "memory", "calculator", "bash_exec", "web_search"}));
}

TEST(WorkerConfig, ClipEdges) {
  // An action without an enum keeps its object, inside a rebuilt schema.
  fc::FCToolDef noEnum = Def("file", {{"type", "object"}, {"x", 1}, {"properties", {{"action", {{"type", "string"}}}}}});
  // Also shows that the stray key x is dropped even when there is no enum to filter.
  EXPECT_EQ(clipDefActionsTo(noEnum, {"read"}).function.parameters,
            (SortedJson{{"properties", {{"action", {{"type", "string"}}}}}, {"type", "object"}}));
  // Nothing passes: the list becomes null; a schema without type gets null.
  fc::FCToolDef none = Def("file", {{"properties", {{"action", {{"enum", SortedJson::array({"delete"})}}}}}});
  auto clipped = clipDefActionsTo(none, {"read"});
  EXPECT_TRUE(clipped.function.parameters["properties"]["action"]["enum"].is_null());
  EXPECT_TRUE(clipped.function.parameters["type"].is_null());
  // An enum that is not a list of texts is kept.
  fc::FCToolDef mixed = Def("file", {{"properties", {{"action", {{"enum", {"read", 1}}}}}}});
  EXPECT_EQ(clipDefActionsTo(mixed, {"read"}).function.parameters["properties"]["action"]["enum"],
            SortedJson({"read", 1}));
}

TEST(WorkerConfig, ProKeepSubagentSwitch) {
  // " TRUE " covers trimming and case together, while "yes" shows that other affirmative words do
  // not count.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {" TRUE ", true}, {"1", true}, {"yes", false}, {"0", false}};
  for (const auto& [value, want] : cases) {
    // Built inside the loop and before the list is requested, so each case is read with its own
    // value.
    ScopedEnv env("TOVARIN_PRO_KEEP_SUBAGENT", value);
    auto tools = ProWorkerToolsForRuntime();
    EXPECT_EQ(tools.size(), want ? 24u : 23u) << value.value_or("(unset)");
    EXPECT_EQ(tools.back() == "spawn_subagent", want);
  }
}

// Returns the same stored result on each call, either a text or a failure, so one class serves
// both the normal and the failing provider case.
class StaticMemory : public MemorySegmentProvider {
 public:
  explicit StaticMemory(Result<std::string> r) : r_(std::move(r)) {}
  Result<std::string> MemorySegment(const Context&) override { return r_; }

 private:
  Result<std::string> r_;
};

TEST(WorkerConfig, PromptsPerLevel) {
  // The null executor is enough here because workerSystemPromptFor never uses it; running a job
  // with this manager would need a real one.
  WorkerSessionManager m(DefaultWorkerConfigs(), nullptr, logging::Logger());
  m.SetMemorySegmentProvider(std::make_shared<StaticMemory>(std::string("[MEMORY_SNAPSHOT]\nm1")));
  {
    ScopedEnv env("TOVARIN_MCP_FILE_ROOT", "/home/u/work/sandbox/");
    EXPECT_EQ(workerSandboxRootName(), "sandbox");
    const std::string pro = m.workerSystemPromptFor(Context(), "pro", "BASE");
    // Fixes the order of the parts: base, sandbox note, memory, each joined by "\n\n".
    EXPECT_EQ(pro, "BASE\n\n" + SandboxSafetyPrompt("sandbox") + "\n\n[MEMORY_SNAPSHOT]\nm1");
    EXPECT_THAT(pro, HasSubstr("[EXEC]\nroot=sandbox（"));
    EXPECT_THAT(pro, Not(HasSubstr("/home/u")));
    // The expert level gets neither the note nor the memory.
    EXPECT_EQ(m.workerSystemPromptFor(Context(), "expert", "BASE"), "BASE");
    EXPECT_EQ(m.workerSystemPromptFor(Context(), "lite", "BASE"), "BASE\n\n[MEMORY_SNAPSHOT]\nm1");
  }
  {
    ScopedEnv env("TOVARIN_MCP_FILE_ROOT", std::nullopt);
    EXPECT_EQ(workerSandboxRootName(), "");
    // Without a root the pro prompt loses the whole note, the [SAFETY] block included, because the
    // manager asks for the note only when it has a root name.
    EXPECT_EQ(m.workerSystemPromptFor(Context(), "pro", "BASE"), "BASE\n\n[MEMORY_SNAPSHOT]\nm1");
  }
  // Called directly, the function still gives the [SAFETY] block for an empty name; only [EXEC]
  // depends on it.
  EXPECT_THAT(SandboxSafetyPrompt(""), Not(HasSubstr("[EXEC]")));
  EXPECT_THAT(SandboxSafetyPrompt(""), ::testing::StartsWith("[SAFETY]\nblock=[rm -rf / | mkfs"));

  // A failing provider leaves the prompt without the segment.
  m.SetMemorySegmentProvider(std::make_shared<StaticMemory>(Fail("memory down")));
  EXPECT_EQ(m.workerSystemPromptFor(Context(), "lite", "BASE"), "BASE");
}

}  // namespace
}  // namespace tovarin::agent
