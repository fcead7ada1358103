/*
 * Runs the default selector over registries of chosen sizes and two fake indexes, and checks which
 * tools come back, in what order, and with what strategy label and score. The catalogue size, the
 * thresholds and the indexes present decide the strategy, so the tests vary these through
 * RegistryWith and the configuration. The fakes return fixed candidates and keep the arguments
 * they were searched with, which lets a test check both the selection and what the selector sent.
 * The remaining tests make an index search or the tool count fail, to fix which failures fall back
 * and which reach the caller.
 */
#include "fc/tool/selector.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovarin::fc::tool {
namespace {

// The number is padded to two digits so that name order equals number order: "tool_02" sorts
// before "tool_10", where "tool_2" would not. This holds for up to 100 tools.
std::shared_ptr<Registry> RegistryWith(int n) {
  auto reg = NewRegistry();
  Context ctx;
  // Registers from the highest number down, so a selection that merely kept registration order
  // would start at the last tool and fail the tests that expect "tool_00" first.
  for (int i = n - 1; i >= 0; --i) {
    const std::string name = fmt::format("tool_{:02d}", i);
    ToolDefinition d;
    d.name = name;
    d.description = std::string("does ") + name;
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns one.
    EXPECT_TRUE(reg->Register(ctx, &d));
  }
  return reg;
}

class FakeSemanticIndex : public ToolSemanticIndex {
 public:
  Status Build(const Context&, std::shared_ptr<ToolRegistry>) override { return Ok(); }
  Status Refresh(const Context&, const std::vector<std::string>&) override { return Ok(); }
  // Records nothing, so a selector that searched here and dropped the history would fail the
  // checks on last_query and last_history.
  Result<std::vector<ToolCandidate>> Search(const Context&, const std::string&, int) override { return candidates; }
  Result<std::vector<ToolCandidate>> SearchWithContext(const Context&, const std::string& query,
                                                       const std::vector<std::string>& history, int k) override {
    // The arguments are stored before the failure check, so they show the latest call even when it
    // fails. k is recorded but does not shorten the fixed list.
    last_query = query;
    last_history = history;
    last_k = k;
    if (fail) return Fail("index down");
    return candidates;
  }
  Result<IndexStats> Stats(const Context&) override { return IndexStats{}; }

  // "json" is also one of the default universal tools, which makes this list exercise the removal
  // of duplicates; "calculator" is absent, so it can reach a semantic selection only as a
  // universal tool.
  std::vector<ToolCandidate> candidates = {{"tool_07", 0.9, "", ""}, {"json", 0.8, "", ""}, {"tool_03", 0.5, "", ""}};
  bool fail = false;
  std::string last_query;
  std::vector<std::string> last_history;
  int last_k = 0;
};

class FakeCollabIndex : public ToolCollaborationIndex {
 public:
  Status BuildCollabGraph(const Context&) override { return Ok(); }
  Result<ToolCollabGraph> GetCollabGraph(const Context&) override { return ToolCollabGraph{}; }
  Result<std::vector<ToolCandidate>> GetCollaborators(const Context&, const std::string&, int) override {
    return std::vector<ToolCandidate>{};
  }
  Status PruneGraph(const Context&, double) override { return Ok(); }
  Status RecordUsage(const Context&, const ToolUsageRecord&) override { return Ok(); }
  Result<std::vector<ToolCandidate>> SearchEnhanced(const Context&, const std::string& query, int k,
                                                    double expand) override {
    last_query = query;
    last_k = k;
    last_expand = expand;
    // "calculator" comes second here on purpose: a selection that put universal tools first would
    // change the order or the score.
    return std::vector<ToolCandidate>{{"tool_01", 0.7, "", ""}, {"calculator", 0.6, "", ""}};
  }
  std::string last_query;
  int last_k = 0;
  double last_expand = 0;
};

std::vector<std::string> Names(const std::vector<ToolSelection>& sel) {
  std::vector<std::string> out;
  for (const auto& s : sel) out.push_back(s.tool_name);
  return out;
}

TEST(DefaultToolSelector, TaskTypeTable) {
  Context ctx;
  // The catalogue is empty, yet the table rows below come back whole: task picks are not checked
  // against the registered tools.
  auto selector = NewDefaultToolSelector(DefaultToolSelectorConfig(), NewRegistry(), nullptr, nullptr);
  auto code = selector->SelectToolsForTask(ctx, "Code");
  ASSERT_TRUE(code);
  EXPECT_EQ(Names(*code), (std::vector<std::string>{"bash_exec", "python_exec", "code_review"}));
  for (const auto& s : *code) {
    // The label keeps the caller's spelling, "task_Code", although the row was found under "code".
    EXPECT_EQ(s.strategy, "task_Code");
    EXPECT_EQ(s.score, 1.0);
    EXPECT_FALSE(s.definition.has_value());
  }
  EXPECT_EQ(Names(*selector->SelectToolsForTask(ctx, "universal")),
            (std::vector<std::string>{"calculator", "json", "time_calc", "regex_match"}));
  // Not in the table (lower-casing is ASCII only): the query selection, an
  // empty list over the empty catalogue.
  for (std::string type : {"", "cooking", "SEARCH\xC4\xB0"}) {
    auto sel = selector->SelectToolsForTask(ctx, type);
    ASSERT_TRUE(sel) << type;
    EXPECT_TRUE(sel->empty()) << type;
  }
  EXPECT_EQ(selector->GetStrategy(ctx), "direct_injection");
}

TEST(DefaultToolSelector, TaskTypeFallsBackToTheQuerySelection) {
  Context ctx;
  auto selector = NewDefaultToolSelector(DefaultToolSelectorConfig(), RegistryWith(3), nullptr, nullptr);
  auto sel = selector->SelectToolsForTask(ctx, "cooking");
  ASSERT_TRUE(sel);
  EXPECT_EQ(Names(*sel), (std::vector<std::string>{"tool_00", "tool_01", "tool_02"}));
}

TEST(DefaultToolSelector, DirectInjectionTakesTheFirstByNameWithDefinitions) {
  Context ctx;
  auto reg = RegistryWith(30);
  auto selector = NewDefaultToolSelector(DefaultToolSelectorConfig(), reg, nullptr, nullptr);
  auto sel = selector->SelectTools(ctx, "anything", {"earlier"});
  ASSERT_TRUE(sel);
  // Fatal, since the loop expects one entry per index and a wrong count would bury the cause under
  // many name mismatches. With 30 tools and a default limit of 20, the picks are "tool_00" to
  // "tool_19".
  ASSERT_EQ(sel->size(), 20u);
  for (size_t i = 0; i < sel->size(); ++i) {
    const auto& s = (*sel)[i];
    EXPECT_EQ(s.tool_name, "tool_" + std::string(i < 10 ? "0" : "") + std::to_string(i));
    EXPECT_EQ(s.strategy, "direct_injection");
    EXPECT_EQ(s.score, 1.0);
    ASSERT_TRUE(s.definition.has_value());
    EXPECT_EQ(s.definition->description, "does " + s.tool_name);
  }
  ToolSelectorConfig all = DefaultToolSelectorConfig();
  // Zero lifts the limit, so the same catalogue now gives all 30 tools.
  all.max_direct_injection = 0;
  EXPECT_EQ(NewDefaultToolSelector(all, reg, nullptr, nullptr)->SelectTools(ctx, "q", {})->size(), 30u);
}

TEST(DefaultToolSelector, SemanticPutsUniversalToolsFirst) {
  Context ctx;
  auto index = std::make_shared<FakeSemanticIndex>();
  // 25 tools lie at or above the semantic minimum of 20 and far below the large-scale threshold of
  // 10000, so the semantic index decides.
  auto selector = NewDefaultToolSelector(DefaultToolSelectorConfig(), RegistryWith(25), index, nullptr);
  EXPECT_EQ(selector->GetStrategy(ctx), "semantic");
  auto sel = selector->SelectTools(ctx, "find prices", {"h1", "h2"});
  ASSERT_TRUE(sel);
  // The two universal tools lead with score 1.1, though neither is in the catalogue. The index's
  // "json" at 0.8 is then dropped as already present, and "tool_07" and "tool_03" follow in index
  // order.
  EXPECT_EQ(Names(*sel), (std::vector<std::string>{"calculator", "json", "tool_07", "tool_03"}));
  EXPECT_EQ((*sel)[0].strategy, "semantic_universal");
  EXPECT_EQ((*sel)[1].score, 1.1);
  EXPECT_EQ((*sel)[2].strategy, "semantic");
  EXPECT_EQ((*sel)[2].score, 0.9);
  EXPECT_EQ(index->last_query, "find prices");
  EXPECT_EQ(index->last_history, (std::vector<std::string>{"h1", "h2"}));
  EXPECT_EQ(index->last_k, 10);

  // The selector shares this index object, so the switch takes effect on the next call. A failed
  // semantic search is returned as an error and does not turn into a direct selection.
  index->fail = true;
  auto failed = selector->SelectTools(ctx, "q", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "selectSemantic: search failed: index down");
}

TEST(DefaultToolSelector, StrategyByToolCountAndIndexes) {
  Context ctx;
  auto semantic = std::make_shared<FakeSemanticIndex>();
  auto collab = std::make_shared<FakeCollabIndex>();
  ToolSelectorConfig small = DefaultToolSelectorConfig();
  // Lowered to 25 so that the large-catalogue branch is reached without registering thousands of
  // tools.
  small.large_scale_threshold = 25;
  ToolSelectorConfig no_semantic = small;
  no_semantic.enable_semantic = false;
  ToolSelectorConfig no_collab = small;
  no_collab.enable_collab = false;
  struct Case {
    int tools;
    ToolSelectorConfig config;
    std::shared_ptr<ToolSemanticIndex> semantic;
    std::shared_ptr<ToolCollaborationIndex> collab;
    std::string strategy;
  };
  // Both limits are inclusive: 19 tools are direct, 20 semantic and 25 collaborative. The
  // collaborative strategy also needs the semantic index, so without it 25 tools go back to
  // direct. Switching an index off in the configuration has the same effect as passing none.
  const std::vector<Case> cases = {
      {19, small, semantic, collab, "direct_injection"}, {20, small, semantic, collab, "semantic"},
      {25, small, semantic, collab, "collab_enhanced"},  {25, small, nullptr, collab, "direct_injection"},
      {25, small, semantic, nullptr, "semantic"},        {25, no_semantic, semantic, collab, "direct_injection"},
      {25, no_collab, semantic, collab, "semantic"},
  };
  for (const auto& c : cases) {
    auto selector = NewDefaultToolSelector(c.config, RegistryWith(c.tools), c.semantic, c.collab);
    EXPECT_EQ(selector->GetStrategy(ctx), c.strategy) << c.tools << " " << c.strategy;
  }
}

TEST(DefaultToolSelector, ConfigCorrections) {
  ToolSelectorConfig c;
  c.max_direct_injection = 7;
  c.min_tool_count_for_semantic = 0;
  c.large_scale_threshold = -1;
  c.semantic_top_k = 0;
  c.collab_expand_factor = 0;
  // The semantic minimum of 0 takes the value of max_direct_injection, here 7 and not the default
  // 20, which shows that it follows the configured limit.
  auto selector = NewDefaultToolSelector(c, NewRegistry(), nullptr, nullptr);
  EXPECT_EQ(selector->config().max_direct_injection, 7);
  EXPECT_EQ(selector->config().min_tool_count_for_semantic, 7);
  EXPECT_EQ(selector->config().large_scale_threshold, 10000);
  EXPECT_EQ(selector->config().semantic_top_k, 10);
  EXPECT_EQ(selector->config().collab_expand_factor, 2.0);
}

TEST(DefaultToolSelector, CollaborationSelection) {
  Context ctx;
  ToolSelectorConfig config = DefaultToolSelectorConfig();
  // Equal to the catalogue size, the smallest count that selects the collaborative strategy.
  config.large_scale_threshold = 21;
  config.collab_expand_factor = 3;
  auto semantic = std::make_shared<FakeSemanticIndex>();
  auto collab = std::make_shared<FakeCollabIndex>();
  auto selector = NewDefaultToolSelector(config, RegistryWith(21), semantic, collab);
  auto sel = selector->SelectTools(ctx, "and now?", {"first", "last turn"});
  ASSERT_TRUE(sel);
  // No universal tools are added on this path: "calculator" appears only because the index
  // returned it, in second place and with the index's own score of 0.6.
  EXPECT_EQ(Names(*sel), (std::vector<std::string>{"tool_01", "calculator"}));
  EXPECT_EQ((*sel)[0].strategy, "collab_enhanced");
  EXPECT_EQ((*sel)[1].score, 0.6);
  // Only the latest history entry is put before the query, separated by a newline; "first" is not
  // sent. The semantic path differs, as it hands over the whole history.
  EXPECT_EQ(collab->last_query, "last turn\nand now?");
  EXPECT_EQ(collab->last_k, 10);
  EXPECT_EQ(collab->last_expand, 3.0);
}

TEST(DefaultToolSelector, FailingCollaborationSearchFallsBackToSemantic) {
  // The in-memory index gets the semantic index on every call, and its
  // search is not built, so the selection falls back.
  Context ctx;
  ToolSelectorConfig config = DefaultToolSelectorConfig();
  config.large_scale_threshold = 21;
  auto semantic = std::make_shared<FakeSemanticIndex>();
  auto mem = std::make_shared<MemCollabIndex>();
  auto selector = NewDefaultToolSelector(config, RegistryWith(21), semantic, mem);
  // GetStrategy names the strategy that will be tried first; it does not foresee the fallback,
  // which shows only in the labels of the selected tools.
  EXPECT_EQ(selector->GetStrategy(ctx), "collab_enhanced");
  auto sel = selector->SelectTools(ctx, "q", {"h"});
  ASSERT_TRUE(sel);
  EXPECT_EQ(mem->semantic_index(), semantic);
  EXPECT_EQ(Names(*sel), (std::vector<std::string>{"calculator", "json", "tool_07", "tool_03"}));
  EXPECT_EQ((*sel)[0].strategy, "semantic_universal");
  EXPECT_EQ((*sel)[2].strategy, "semantic");
  EXPECT_EQ(semantic->last_history, (std::vector<std::string>{"h"}));

  // Clearing the index between two selections tells a hand-over on each call from one made once at
  // construction, which would leave it null here.
  mem->SetSemanticIndex(nullptr);
  ASSERT_TRUE(selector->SelectTools(ctx, "q", {}));
  EXPECT_EQ(mem->semantic_index(), semantic);
}

// A catalogue whose counts fail.
class FailingRegistry : public Registry {
 public:
  // Always fails, so the tool count has to come from List.
  Result<RegistryStats> Stats(const Context&) override { return Fail("stats down"); }
  Result<std::vector<ToolInfo>> List(const Context& ctx) override {
    if (list_fails) return Fail("list down");
    return Registry::List(ctx);
  }
  bool list_fails = false;
};

TEST(DefaultToolSelector, CountFailures) {
  Context ctx;
  auto reg = std::make_shared<FailingRegistry>();
  ToolDefinition d;
  d.name = "only_tool";
  ASSERT_TRUE(reg->Register(ctx, &d));
  // Stats fails but List still works, so the selection succeeds and the caller sees no error.
  auto selector = NewDefaultToolSelector(DefaultToolSelectorConfig(), reg, nullptr, nullptr);
  EXPECT_EQ(Names(*selector->SelectTools(ctx, "q", {})), (std::vector<std::string>{"only_tool"}));

  reg->list_fails = true;
  auto failed = selector->SelectTools(ctx, "q", {});
  ASSERT_FALSE(failed);
  // With both sources failing, the error carries the List failure and not "stats down".
  EXPECT_EQ(failed.error().message(), "DefaultToolSelector.SelectTools: count tools failed: list down");
  // GetStrategy returns a plain string and cannot report the failed count, so it answers with the
  // direct strategy.
  EXPECT_EQ(selector->GetStrategy(ctx), "direct_injection");

  // A null registry is accepted at construction and reported only when tools are selected.
  auto unconfigured = NewDefaultToolSelector(DefaultToolSelectorConfig(), nullptr, nullptr, nullptr);
  EXPECT_EQ(ErrText(unconfigured->SelectTools(ctx, "q", {})), "DefaultToolSelector: registry not configured");
  EXPECT_EQ(unconfigured->GetStrategy(ctx), "direct_injection");
}

}  // namespace
}  // namespace tovarin::fc::tool
