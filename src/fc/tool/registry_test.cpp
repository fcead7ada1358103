/*
 * Exercises both catalogues through their public calls: copying, replacement, counting, error
 * texts, word scoring and function-tool maps for the eager one, then caching, eviction and load
 * failures for the lazy one. Each test builds its own registry, so none depends on another's state
 * or order. The lazy tests use a loader that counts its calls, which is how they tell a cache hit
 * from a fresh load.
 */
#include "fc/tool/registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace tovarin::fc::tool {
namespace {

// Sets just the four fields the tests vary; the rest keep their defaults.
ToolDefinition Def(std::string name, std::string description = "", std::string category = "", std::string risk = "") {
  ToolDefinition d;
  d.name = std::move(name);
  d.description = std::move(description);
  d.category = std::move(category);
  d.risk_level = std::move(risk);
  return d;
}

// Checks isolation in both directions: edits to the caller's definition after Register, and edits
// to a result of Get, must leave the stored one as it was.
TEST(Registry, StoresAndHandsOutCopies) {
  Context ctx;
  Registry reg;
  ToolDefinition def = Def("read_file", "reads a file");
  def.parameters = {{"path", "string", "where", true}};
  ASSERT_TRUE(reg.Register(ctx, &def));
  def.parameters[0].name = "changed";
  def.parameters.push_back({"extra", "string", "", false});

  auto first = reg.Get(ctx, "read_file");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->parameters.size(), 1u);
  EXPECT_EQ(first->parameters[0].name, "path");
  first->parameters.clear();
  auto second = reg.Get(ctx, "read_file");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->parameters.size(), 1u);
}

TEST(Registry, RegisterReplacesAndCounts) {
  Context ctx;
  Registry reg;
  // b_tool is registered twice, so four registrations leave three tools. The second replaces "low"
  // with "high", which is why only a_tool still counts as "low" below.
  for (const auto& d : {Def("b_tool", "first", "io", "low"), Def("b_tool", "second", "io", "high"),
                        Def("a_tool", "", "", "low"), Def("c_tool", "", "net", "")}) {
    ASSERT_TRUE(reg.Register(ctx, &d));
  }
  // A result is dereferenced without a check here and below, so a failed call would break the test
  // instead of reporting a plain mismatch.
  EXPECT_EQ(reg.Get(ctx, "b_tool")->description, "second");
  auto stats = reg.Stats(ctx);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->total_tools, 3);
  EXPECT_EQ(stats->healthy_tools, 3);
  EXPECT_TRUE(stats->unhealthy_tools.empty());
  EXPECT_EQ(stats->by_category, (std::map<std::string, int64_t>{{"", 1}, {"io", 1}, {"net", 1}}));
  EXPECT_EQ(stats->by_risk, (std::map<std::string, int64_t>{{"", 1}, {"high", 1}, {"low", 1}}));

  // Reduces a listing to its names, keeping their order so that sorting is tested too, and checks
  // the healthy flag on the way.
  auto names = [](const std::vector<ToolInfo>& infos) {
    std::vector<std::string> out;
    for (const auto& i : infos) {
      EXPECT_TRUE(i.healthy);
      out.push_back(i.name);
    }
    return out;
  };
  EXPECT_EQ(names(*reg.List(ctx)), (std::vector<std::string>{"a_tool", "b_tool", "c_tool"}));
  EXPECT_EQ(names(*reg.GetByRisk(ctx, "low")), (std::vector<std::string>{"a_tool"}));
  EXPECT_EQ(names(*reg.GetByCategory(ctx, "io")), (std::vector<std::string>{"b_tool"}));
  EXPECT_EQ(reg.HealthCheck(ctx)->size(), 3u);
}

TEST(Registry, Errors) {
  Context ctx;
  Registry reg;
  ToolDefinition unnamed;
  EXPECT_EQ(ErrText(reg.Register(ctx, nullptr)), "tool definition is nil");
  EXPECT_EQ(ErrText(reg.Register(ctx, &unnamed)), "tool name is empty");
  EXPECT_EQ(ErrText(reg.Unregister(ctx, "")), "tool name is empty");
  // The name holds a quote to show that the message escapes it.
  EXPECT_EQ(ErrText(reg.Unregister(ctx, "no\"pe")), R"(tool "no\"pe" not found)");
  EXPECT_EQ(ErrText(reg.Get(ctx, "nope")), R"(tool "nope" not found)");
  EXPECT_EQ(ErrText(reg.ToOpenAITool(ctx, "nope")), R"(tool "nope" not found)");
  ToolDefinition d = Def("x_tool");
  ASSERT_TRUE(reg.Register(ctx, &d));
  ASSERT_TRUE(reg.Unregister(ctx, "x_tool"));
  EXPECT_FALSE(reg.Get(ctx, "x_tool"));
}

TEST(Registry, ResolveScoresWordsInNameAndDescription) {
  Context ctx;
  Registry reg;
  // Upper-case FILE in a description, and in the query below, shows that both sides are
  // lowercased.
  for (const auto& d : {Def("file_read", "loads bytes"), Def("list_dir", "lists a FILE tree"),
                        Def("file_stat", "metadata"), Def("web_search", "finds pages")}) {
    ASSERT_TRUE(reg.Register(ctx, &d));
  }
  auto names = reg.Resolve(ctx, "Read  FILE", Json::object());
  ASSERT_TRUE(names);
  // file_read matches both words and scores 2. file_stat and list_dir match only "file", score 1
  // each, and fall back to name order; web_search scores 0 and is left out.
  EXPECT_EQ(*names, (std::vector<std::string>{"file_read", "file_stat", "list_dir"}));
  // A task of nothing but whitespace has no words, so the call succeeds with an empty list.
  EXPECT_TRUE(reg.Resolve(ctx, " \t", Json())->empty());
}

TEST(Registry, FunctionToolMaps) {
  Context ctx;
  Registry reg;
  ToolDefinition bare = Def("ping", "checks");
  ToolDefinition full = Def("read_file", "reads");
  full.parameters = {{"path", "string", "where", true}, {"limit", "integer", "", false}, {"enc", "string", "", true}};
  ASSERT_TRUE(reg.Register(ctx, &bare));
  ASSERT_TRUE(reg.Register(ctx, &full));

  auto ping = reg.ToOpenAITool(ctx, "ping");
  ASSERT_TRUE(ping);
  // An exact text comparison works because the keys are dumped in sorted order. It also pins the
  // empty object and array for a tool without parameters.
  EXPECT_EQ(Dump(*ping),
            R"({"function":{"description":"checks","name":"ping","parameters":{"additionalProperties":false,)"
            R"("properties":{},"required":[],"type":"object"}},"type":"function"})");
  auto all = reg.ToOpenAITools(ctx);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0]["function"]["name"], "ping");
  const auto& params = (*all)[1]["function"]["parameters"];
  // Required names follow the order of the parameters, not the alphabet, and the optional "limit"
  // appears only under properties.
  EXPECT_EQ(params["required"], SortedJson::parse(R"(["path","enc"])"));
  EXPECT_EQ(params["properties"]["limit"], SortedJson::parse(R"({"type":"integer","description":""})"));
}

// Succeeds for any name but "broken", and marks its definitions with the description "loaded" so
// that tests can tell where one came from.
class CountingLoader : public SkillLoader {
 public:
  Result<ToolDefinition> Load(const Context&, const std::string& name) override {
    ++calls;
    if (name == "broken") return Fail(cause);
    return Def(name, "loaded");
  }
  std::atomic<int> calls = 0;
  // Kept as a member so that a test can check that this same error is still found inside the
  // wrapped one.
  Error cause = Error::New("disk on fire");
};

TEST(LazyToolRegistry, CachesFiftyByDefaultAndEvictsTheLeastRecentlyUsed) {
  Context ctx;
  auto loader = std::make_shared<CountingLoader>();
  auto lazy = NewLazyToolRegistry(loader, 0);
  // Registers 51 names, t0 to t50, one more than the default capacity, so that the last load must
  // evict.
  for (int i = 0; i <= 50; ++i) {
    ASSERT_TRUE(lazy->RegisterMetadata(std::make_shared<ToolMetadata>(ToolMetadata{"t" + std::to_string(i), "", ""})));
  }
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(lazy->GetToolDef(ctx, "t" + std::to_string(i)));
  EXPECT_EQ(lazy->CacheSize(), 50);
  EXPECT_EQ(loader->calls, 50);

  auto t0 = lazy->GetToolDef(ctx, "t0");  // a hit: t0 becomes the most recent
  ASSERT_TRUE(t0);
  EXPECT_EQ(loader->calls, 50);
  ASSERT_TRUE(lazy->GetToolDef(ctx, "t50"));  // evicts t1, now the least recent
  EXPECT_EQ(lazy->CacheSize(), 50);
  ASSERT_TRUE(lazy->GetToolDef(ctx, "t0"));
  EXPECT_EQ(loader->calls, 51);
  // t1 was evicted, so this is the 52nd load. It pushes out t2 in turn, as t0 and t50 were used
  // more recently.
  ASSERT_TRUE(lazy->GetToolDef(ctx, "t1"));
  EXPECT_EQ(loader->calls, 52);
  // Cached definitions are shared, not copied.
  EXPECT_EQ(lazy->GetToolDef(ctx, "t50")->get(), lazy->GetToolDef(ctx, "t50")->get());
}

TEST(LazyToolRegistry, MetadataAndLoaderFailures) {
  Context ctx;
  auto loader = std::make_shared<CountingLoader>();
  auto lazy = NewLazyToolRegistry(loader, 2);
  EXPECT_EQ(ErrText(lazy->RegisterMetadata(nullptr)), "metadata is nil");
  EXPECT_EQ(ErrText(lazy->RegisterMetadata(std::make_shared<ToolMetadata>())), "tool name is empty");

  EXPECT_EQ(ErrText(lazy->GetToolDef(ctx, "unknown")), R"(tool "unknown" not found in metadata)");
  // A name without metadata is refused before the loader is asked.
  EXPECT_EQ(loader->calls, 0);

  ASSERT_TRUE(lazy->RegisterMetadata(std::make_shared<ToolMetadata>(ToolMetadata{"broken", "d", "c"})));
  auto failed = lazy->GetToolDef(ctx, "broken");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "loading skill broken: disk on fire");
  EXPECT_TRUE(IsError(failed.error(), loader->cause));
  // The failed load left nothing in the cache.
  EXPECT_EQ(lazy->CacheSize(), 0);

  EXPECT_EQ(lazy->GetMetadata("broken")->category, "c");
  EXPECT_EQ(ErrText(lazy->GetMetadata("x")), R"(tool "x" not found in metadata)");
  EXPECT_EQ(lazy->MetadataCount(), 1);

  // With metadata present, the missing loader is the only thing left that can fail the lookup.
  auto no_loader = NewLazyToolRegistry(nullptr, 1);
  ASSERT_TRUE(no_loader->RegisterMetadata(std::make_shared<ToolMetadata>(ToolMetadata{"a", "", ""})));
  EXPECT_FALSE(no_loader->GetToolDef(ctx, "a"));
}

TEST(Registry, AsLazyCarriesTheMetadataOfEveryDefinition) {
  Context ctx;
  Registry reg;
  for (const auto& d : {Def("a_tool", "does a", "x"), Def("b_tool", "does b", "y")}) ASSERT_TRUE(reg.Register(ctx, &d));
  auto lazy = reg.AsLazy(std::make_shared<CountingLoader>(), 5);
  EXPECT_EQ(lazy->MetadataCount(), 2);
  EXPECT_EQ(*lazy->GetMetadata("b_tool"), (ToolMetadata{"b_tool", "does b", "y"}));
  // "loaded" rather than "does a" shows that the definition came from the loader, not from the
  // source registry.
  EXPECT_EQ(lazy->GetToolDef(ctx, "a_tool").value()->description, "loaded");
}

}  // namespace
}  // namespace tovarin::fc::tool
