/*
 * Picks a model's context strategy from a table of name patterns and supplies the built-in table
 * with its values. Lookup goes from the mappings to the table's default and then to DefaultStrat,
 * so each model gets some strategy.
 */
#include "foundation/strategy/strategy.hpp"

namespace tovarin::strategy {

bool matchPattern(std::string_view name, std::string_view pattern) {
  if (pattern == "*") return true;
  // ends_with has shown that the pattern is not empty, so size() - 1 cannot wrap; "gpt-*" leaves
  // the prefix "gpt-".
  if (pattern.ends_with('*')) return name.starts_with(pattern.substr(0, pattern.size() - 1));
  return name == pattern;
}

ChatStrategy StrategyConfig::Lookup(std::string_view model) const {
  if (!model.empty()) {
    for (const auto& mapping : model_mappings) {
      for (const auto& pattern : mapping.models) {
        if (!matchPattern(model, pattern)) continue;
        // A mapping to a strategy the table lacks is passed over.
        if (auto it = strategies.find(mapping.strategy); it != strategies.end()) return it->second;
      }
    }
  }
  const std::string fallback = default_strategy.empty() ? "generic" : default_strategy;
  if (auto it = strategies.find(fallback); it != strategies.end()) return it->second;
  return DefaultStrat();
}

ChatStrategy DeepSeekStrat() {
  return ChatStrategy{
      .CacheProfile = "long",
      .ToolOutputTruncateEnabled = false,
      .ToolOutputTruncateThreshold = 0.95,
      .ToolOutputTruncateKeepChars = 0,
      .LLMSummarizeEnabled = false,
      .LLMSummarizeThreshold = 0.95,
      .HardTruncateThreshold = 0.95,
      .IdleCompactMinutes = 0,
  };
}

// Also the last resort of Lookup, so a change here reaches tables that have no usable default.
ChatStrategy DefaultStrat() {
  return ChatStrategy{
      .CacheProfile = "unknown",
      .ToolOutputTruncateEnabled = true,
      .ToolOutputTruncateThreshold = 0.6,
      .ToolOutputTruncateKeepChars = 200,
      .LLMSummarizeEnabled = true,
      .LLMSummarizeThreshold = 0.55,
      .HardTruncateThreshold = 0.8,
      .IdleCompactMinutes = 10,
  };
}

StrategyConfig DefaultStrategyConfig() {
  StrategyConfig cfg;
  cfg.version = 1;
  cfg.default_strategy = "generic";
  cfg.model_mappings.push_back(StrategyModelMapping{
      .models = {"deepseek-v4-pro", "deepseek-v4-flash", "tovarin-chat", "tovarin-flash", "tovarin-pro"},
      .strategy = "deepseek_disk_cache",
      .note = {},
  });
  // The key must equal the mapping's strategy text; otherwise Lookup passes the mapping over and
  // the listed models get "generic".
  cfg.strategies.emplace("deepseek_disk_cache", DeepSeekStrat());
  cfg.strategies.emplace("generic", DefaultStrat());
  return cfg;
}

}  // namespace tovarin::strategy
