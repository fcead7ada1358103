/*
 * Checks the built-in name table, the order in which the sources of a context window are
 * consulted, and the shortening of the sandbox root path. A fake registry counts its lookups and
 * records whether the context it was given had a deadline. That lets the tests prove that a source
 * was skipped, not only what was answered.
 */
#include "chat/handler/context_limit.hpp"

#include <gtest/gtest.h>

#include "chat/handler/chat_lite_handler.hpp"
#include "common/env.hpp"
#include "fc/catalogue.hpp"

namespace tovarin::chat::handler {
namespace {

// The near misses carry the weight: "qwen-long-latest" gets 32768 because "qwen-long" is compared
// whole, while "qwen-plus-2025" gets 131072 by its prefix.
TEST(ModelContextLimit, NameTable) {
  struct Case {
    std::string model;
    int64_t want;
  } cases[] = {
      {"qwen-long", 262144},         {"qwen-long-latest", 32768},      {"qwen-plus", 131072},
      {"qwen-plus-2025", 131072},    {"QWEN-PLUS", 32768},             {"deepseek-v4-pro", 131072},
      {"deepseek-v4-flash-x", 131072}, {"deepseek-v3", 32768},         {"", 32768},
  };
  for (const auto& c : cases) EXPECT_EQ(modelContextLimit(c.model), c.want) << c.model;
}

// A registry answering one model's window and counting its lookups.
class Registry final : public llm::ModelRegistryStore {
 public:
  Status Create(const Context&, const llm::ModelRegistryEntry&) override { return {}; }
  Status Delete(const Context&, const std::string&) override { return {}; }
  Result<std::optional<llm::ModelRegistryEntry>> Get(const Context& ctx, const std::string& name) override {
    // Counted before the name is examined, so a miss raises the count as well as a hit.
    ++gets;
    had_deadline = ctx.Deadline().has_value();
    // An unknown name is a successful result holding no entry, not an error, which exercises the
    // fall through to the name table.
    if (name != "big") return std::optional<llm::ModelRegistryEntry>();
    llm::ModelRegistryEntry e;
    e.name = name;
    e.context_window = 200000;
    return std::optional<llm::ModelRegistryEntry>(e);
  }
  Result<std::optional<llm::ModelRegistryEntry>> GetDefault(const Context&) override {
    return std::optional<llm::ModelRegistryEntry>();
  }
  Result<std::optional<llm::ModelRegistryEntry>> GetForProvider(const Context& ctx, const std::string& n) override {
    return Get(ctx, n);
  }
  Result<std::vector<llm::ModelRegistryEntry>> List(const Context&) override {
    return std::vector<llm::ModelRegistryEntry>{};
  }
  Status SetDefault(const Context&, const std::string&) override { return {}; }
  Status Update(const Context&, const llm::ModelRegistryEntry&) override { return {}; }
  int gets = 0;
  bool had_deadline = false;
};

TEST(ResolveContextLimit, CatalogueThenRegistryThenTable) {
  auto h = NewChatLiteHandler(nullptr, nullptr, "", {});
  auto registry = std::make_shared<Registry>();
  h->SetModelRepo(registry);
  llm::chat::ModelEntry zero, sized;
  // "big" has a window of 0 in the catalogue and 200000 in the registry, so an answer of 200000
  // can only come from the registry.
  zero.name = "big";
  zero.context_window = 0;
  sized.name = "listed";
  sized.context_window = 65536;
  zero.enabled = sized.enabled = true;
  h->SetModelRouter(fc::ModelRouterFromDB({zero, sized}));

  EXPECT_EQ(h->resolveContextLimit("listed"), 65536);
  EXPECT_EQ(registry->gets, 0);
  EXPECT_EQ(h->resolveContextLimit("big"), 200000);  // a window of 0 gives way
  EXPECT_TRUE(registry->had_deadline);
  EXPECT_EQ(h->resolveContextLimit("qwen-plus"), 131072);
  // The "big" and "qwen-plus" calls have already raised the count, so the check compares with a
  // fresh reading instead of a fixed number.
  int before = registry->gets;
  EXPECT_EQ(h->resolveContextLimit(""), 32768);
  EXPECT_EQ(registry->gets, before);  // an empty name skips the registry
}

TEST(SandboxRootDisplayName, LastElementOfTheCleanedRoot) {
  struct Case {
    // No value stands for an unset variable and "" for one set to nothing; both must give an empty
    // name.
    std::optional<std::string> root;
    std::string want;
  } cases[] = {
      {std::nullopt, ""},         {"", ""},
      {"data/files/", "files"},   {"/srv/tovarin/data/files//", "files"},
      {"/a/b/../c/.", "c"},       {"/", "/"},
      {"data\\files\\", "data\\files\\"},  // a backslash is an ordinary character here
  };
  for (const auto& c : cases) {
    ScopedEnv env("TOVARIN_MCP_FILE_ROOT", c.root);
    EXPECT_EQ(sandboxRootDisplayName(), c.want) << c.root.value_or("<unset>");
  }
}

}  // namespace
}  // namespace tovarin::chat::handler
