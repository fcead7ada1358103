// Per-model context strategies: how a long conversation is kept within a
// model's context (tool-output truncation, summarising, hard truncation,
// idle compaction). A small table of name patterns picks the strategy of a
// model; every model the table does not name gets the default strategy.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tovarin::strategy {

// The context strategy the function-calling loop reads for one turn. The
// JSON form uses the field names as keys (the strategy file carries them so).
struct ChatStrategy {
  static constexpr std::string_view kRecordName = "ChatStrategy";
  std::string CacheProfile;
  bool ToolOutputTruncateEnabled = false;
  double ToolOutputTruncateThreshold = 0;  // fraction of the context window
  int64_t ToolOutputTruncateKeepChars = 0;
  bool LLMSummarizeEnabled = false;
  double LLMSummarizeThreshold = 0;
  double HardTruncateThreshold = 0;
  int64_t IdleCompactMinutes = 0;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("CacheProfile", "", r.CacheProfile);
    v("ToolOutputTruncateEnabled", "", r.ToolOutputTruncateEnabled);
    v("ToolOutputTruncateThreshold", "", r.ToolOutputTruncateThreshold);
    v("ToolOutputTruncateKeepChars", "", r.ToolOutputTruncateKeepChars);
    v("LLMSummarizeEnabled", "", r.LLMSummarizeEnabled);
    v("LLMSummarizeThreshold", "", r.LLMSummarizeThreshold);
    v("HardTruncateThreshold", "", r.HardTruncateThreshold);
    v("IdleCompactMinutes", "", r.IdleCompactMinutes);
  }
  bool operator==(const ChatStrategy&) const = default;
};

// Models (name patterns) that share one strategy.
struct StrategyModelMapping {
  static constexpr std::string_view kRecordName = "StrategyModelMapping";
  std::vector<std::string> models;
  std::string strategy;
  std::string note;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Models", "models", r.models);
    v("Strategy", "strategy", r.strategy);
    v("Note", "note,omitempty", r.note);
  }
};

struct StrategyConfig {
  static constexpr std::string_view kRecordName = "StrategyConfig";
  int64_t version = 0;
  std::map<std::string, ChatStrategy> strategies;
  std::vector<StrategyModelMapping> model_mappings;  // tried in order
  std::string default_strategy;                      // "" means "generic"

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Version", "version", r.version);
    v("Strategies", "strategies", r.strategies);
    v("ModelMappings", "model_mappings", r.model_mappings);
    v("DefaultStrategy", "default_strategy", r.default_strategy);
  }

  // The strategy of a model: the first mapping (in list order, patterns in
  // order) whose pattern matches and whose strategy exists; else the default
  // strategy when the table has it; else the built-in generic values. An
  // empty name gets the default. Never fails.
  ChatStrategy Lookup(std::string_view model) const;
};

// "*" matches every name; "text*" every name that begins with "text";
// anything else only that exact name. Case-sensitive.
bool matchPattern(std::string_view name, std::string_view pattern);

// The built-in table: five chat models on the disk-cache strategy, every
// other model on "generic".
StrategyConfig DefaultStrategyConfig();
// Fresh copies of the two built-in strategies.
ChatStrategy DeepSeekStrat();
ChatStrategy DefaultStrat();

}  // namespace tovarin::strategy
