/*
 * Checks how a model name leads to a strategy, how patterns match, and how the table converts from
 * and to JSON. The lookup test runs one list of cases against four tables, built to reach the
 * different steps of the fallback order. Whole strategies are compared, and their CacheProfile
 * serves as a label that tells which entry was chosen.
 */
#include "foundation/strategy/strategy.hpp"

#include <gtest/gtest.h>

#include "common/record.hpp"

namespace tovarin::strategy {
namespace {

// Differs from DefaultStrat in the profile alone, so a mix-up with the built-in values shows in
// that one field.
ChatStrategy Named(std::string profile) {
  ChatStrategy s = DefaultStrat();
  s.CacheProfile = std::move(profile);
  return s;
}

TEST(StrategyLookup, PicksTheStrategyOfEachModel) {
  // A table beside the built-in one: a prefix pattern, a mapping to a
  // missing strategy ahead of a valid one, and a default naming nothing.
  StrategyConfig custom;
  custom.strategies = {{"gpt", Named("gpt")}, {"claude", Named("claude")}};
  custom.model_mappings = {
      {.models = {"claude-3"}, .strategy = "missing", .note = {}},
      {.models = {"gpt-*"}, .strategy = "gpt", .note = {}},
      {.models = {"claude-3"}, .strategy = "claude", .note = {}},
  };
  // No strategy has this name, so unmatched models must fall through to DefaultStrat.
  custom.default_strategy = "absent";

  StrategyConfig everything;
  everything.strategies = {{"all", Named("all")}, {"generic", Named("own-generic")}};
  everything.model_mappings = {{.models = {"*"}, .strategy = "all", .note = {}}};

  StrategyConfig own_generic;  // no default named: "generic" of the table
  // The built-in "generic" equals DefaultStrat and could not show whether the table or the last
  // fallback answered; this entry's own profile can.
  own_generic.strategies = {{"generic", Named("own-generic")}};

  const StrategyConfig builtin = DefaultStrategyConfig();
  struct Case {
    const char* what;
    const StrategyConfig* cfg;
    std::string model;
    ChatStrategy want;
  };
  const Case cases[] = {
      {"listed model", &builtin, "deepseek-v4-pro", DeepSeekStrat()},
      {"each listed model", &builtin, "tovarin-flash", DeepSeekStrat()},
      {"exact names only", &builtin, "deepseek-v4-pro-2", DefaultStrat()},
      {"other model", &builtin, "qwen-max", DefaultStrat()},
      {"empty name", &builtin, "", DefaultStrat()},
      {"prefix pattern", &custom, "gpt-4o", Named("gpt")},
      {"case-sensitive", &custom, "GPT-4o", DefaultStrat()},
      {"missing strategy passed over", &custom, "claude-3", Named("claude")},
      {"default names nothing", &custom, "other", DefaultStrat()},
      {"star matches all", &everything, "anything", Named("all")},
      {"empty name skips mappings", &everything, "", Named("own-generic")},
      {"generic of the table", &own_generic, "x", Named("own-generic")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.cfg->Lookup(c.model), c.want) << c.what;
  }
  EXPECT_EQ(builtin.Lookup("deepseek-v4-pro").CacheProfile, "long");
}

TEST(StrategyLookup, MatchPattern) {
  EXPECT_TRUE(matchPattern("x", "*"));
  EXPECT_TRUE(matchPattern("gpt-4", "gpt-*"));
  EXPECT_TRUE(matchPattern("gpt-", "gpt-*"));
  // The prefix is "gpt-" with its dash: four characters, one more than the name has.
  EXPECT_FALSE(matchPattern("gpt", "gpt-*"));
  EXPECT_FALSE(matchPattern("a*", "a"));
  EXPECT_TRUE(matchPattern("a*", "a*"));  // the star is only a wildcard at the end of a pattern
}

TEST(StrategyLookup, ConfigurationReadsFromItsJsonForm) {
  auto cfg = FromJsonText<StrategyConfig>(R"({"version":1,"default_strategy":"g",
    "strategies":{"g":{"CacheProfile":"short","IdleCompactMinutes":3}},
    "model_mappings":[{"models":["m"],"strategy":"g","note":"n"}]})");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Lookup("m").CacheProfile, "short");
  // "z" matches no mapping and gets the default strategy "g", whose 3 comes from the text.
  EXPECT_EQ(cfg->Lookup("z").IdleCompactMinutes, 3);
  Json back = ToJson(DefaultStrategyConfig());
  EXPECT_EQ(back["strategies"]["generic"]["ToolOutputTruncateKeepChars"], 200);
  // The built-in mapping has an empty note, and an empty one is left out of the JSON.
  EXPECT_FALSE(back["model_mappings"][0].contains("note"));
}

}  // namespace
}  // namespace tovarin::strategy
