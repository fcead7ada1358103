/*
 * Chooses which tools to put before a model for a query or a task type. The number of registered
 * tools and the configuration pick one of three strategies: listing tools directly, semantic
 * search, or collaboration-enhanced search, which falls back to semantic search when it fails. A
 * known task type bypasses all this and takes its names from a fixed table. Only direct listing
 * attaches full definitions; the other paths return names and scores, with the definition left
 * unset.
 */
#include "fc/tool/selector.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "common/text.hpp"

namespace tovarin::fc::tool {

ToolSelectorConfig DefaultToolSelectorConfig() { return ToolSelectorConfig{}; }

// The table is built on first use, which C++ makes thread-safe, and lives until the program ends,
// so references into it stay valid. Keys must be lower case, because lookups lowercase the task
// type first.
const std::map<std::string, std::vector<std::string>>& taskTypeToolMap() {
  static const std::map<std::string, std::vector<std::string>> table = {
      {"search", {"web_search"}},
      {"file", {"file"}},
      {"code", {"bash_exec", "python_exec", "code_review"}},
      {"data", {"calculator", "json", "regex_match", "encode_decode", "time_calc", "random_gen"}},
      {"knowledge", {"knowledge", "memory"}},
      {"agent", {"sessions_spawn", "sessions_yield", "sessions_spawn_multi", "a2a_task_send"}},
      {"schedule", {"scheduler", "calendar", "todo"}},
      {"comm", {"email", "share_create", "translate", "session"}},
      {"admin", {"diagnose"}},
      {"session", {"session"}},
      {"skill", {"skill", "task_status", "dag_status", "evolved_skill"}},
      {"integration",
       {"api_request", "github", "github_connector", "slack_connector", "notion_connector", "jira_connector"}},
      {"persona", {"persona_update", "persona_delete"}},
      {"desktop", {"computer_use", "browser"}},
      {"universal", {"calculator", "json", "time_calc", "regex_match"}},
  };
  return table;
}

namespace {

// Returns null for an unknown type; otherwise the pointer refers into the static table and needs
// no owner.
const std::vector<std::string>* lookupTaskTools(const std::string& task_type) {
  const auto& table = taskTypeToolMap();
  auto it = table.find(ASCIILower(task_type));
  return it == table.end() ? nullptr : &it->second;
}

}  // namespace

// ---- MemCollabIndex -----------------------------------------------------------------

void MemCollabIndex::SetSemanticIndex(std::shared_ptr<ToolSemanticIndex> idx) {
  // The selector calls this on each collaborative query, so writes can meet concurrent readers.
  // The getter returns its own shared pointer, which keeps an index alive even if it is replaced
  // meanwhile.
  std::unique_lock lock(mu_);
  semantic_index_ = std::move(idx);
}

std::shared_ptr<ToolSemanticIndex> MemCollabIndex::semantic_index() const {
  std::shared_lock lock(mu_);
  return semantic_index_;
}

Status MemCollabIndex::BuildCollabGraph(const Context&) { return Fail("MemCollabIndex.BuildCollabGraph: not built"); }

Result<ToolCollabGraph> MemCollabIndex::GetCollabGraph(const Context&) {
  return Fail("MemCollabIndex.GetCollabGraph: not built");
}

Result<std::vector<ToolCandidate>> MemCollabIndex::GetCollaborators(const Context&, const std::string&, int) {
  return Fail("MemCollabIndex.GetCollaborators: not built");
}

Status MemCollabIndex::PruneGraph(const Context&, double) { return Fail("MemCollabIndex.PruneGraph: not built"); }

Status MemCollabIndex::RecordUsage(const Context&, const ToolUsageRecord&) {
  return Fail("MemCollabIndex.RecordUsage: not built");
}

Result<std::vector<ToolCandidate>> MemCollabIndex::SearchEnhanced(const Context&, const std::string&, int, double) {
  return Fail("MemCollabIndex.SearchEnhanced: not built");
}

// ---- DefaultToolSelector ------------------------------------------------------------

DefaultToolSelector::DefaultToolSelector(ToolSelectorConfig config, std::shared_ptr<ToolRegistry> registry,
                                         std::shared_ptr<ToolSemanticIndex> semantic_index,
                                         std::shared_ptr<ToolCollaborationIndex> collab_index)
    : config_(std::move(config)),
      registry_(std::move(registry)),
      semantic_index_(std::move(semantic_index)),
      collab_index_(std::move(collab_index)) {
  // Replaces unset or out-of-range settings. By default semantic search starts at the count where
  // direct listing reaches its cap: with a cap of 20 and no minimum given, 19 tools are listed
  // directly and 20 are searched. A zero cap gives a minimum of 0, which lets semantic search run
  // at any count.
  if (config_.min_tool_count_for_semantic < 1) config_.min_tool_count_for_semantic = config_.max_direct_injection;
  if (config_.large_scale_threshold < 1) config_.large_scale_threshold = 10000;
  if (config_.semantic_top_k < 1) config_.semantic_top_k = 10;
  if (config_.collab_expand_factor <= 0) config_.collab_expand_factor = 2;
}

std::shared_ptr<DefaultToolSelector> NewDefaultToolSelector(ToolSelectorConfig config,
                                                            std::shared_ptr<ToolRegistry> registry,
                                                            std::shared_ptr<ToolSemanticIndex> semantic_index,
                                                            std::shared_ptr<ToolCollaborationIndex> collab_index) {
  return std::make_shared<DefaultToolSelector>(std::move(config), std::move(registry), std::move(semantic_index),
                                               std::move(collab_index));
}

// Collaboration is considered only inside the semantic branch, since its fallback needs the
// semantic index. With a minimum of 20 and a large-scale threshold of 10000, 15 tools give direct
// injection, 500 give semantic, and 10000 give the collaborative strategy if it is enabled and has
// an index.
std::string DefaultToolSelector::resolveStrategy(int64_t tool_count) const {
  if (semantic_index_ && config_.enable_semantic && tool_count >= config_.min_tool_count_for_semantic) {
    if (config_.enable_collab && collab_index_ && tool_count >= config_.large_scale_threshold) {
      return std::string(kStrategyCollabEnhanced);
    }
    return std::string(kStrategySemantic);
  }
  return std::string(kStrategyDirectInjection);
}

// Needs a non-null registry, which both callers check first. If Stats fails, the listing is
// counted instead, and only a failure of that too is returned.
Result<int64_t> DefaultToolSelector::getToolCount(const Context& ctx) const {
  if (auto stats = registry_->Stats(ctx)) return stats->total_tools;
  TOVARIN_ASSIGN_OR_RETURN(auto list, registry_->List(ctx));
  return static_cast<int64_t>(list.size());
}

// Reports direct injection when there is no registry or counting fails, whereas SelectTools
// returns an error in both cases.
std::string DefaultToolSelector::GetStrategy(const Context& ctx) {
  if (!registry_) return std::string(kStrategyDirectInjection);
  auto count = getToolCount(ctx);
  if (!count) return std::string(kStrategyDirectInjection);
  return resolveStrategy(*count);
}

Result<std::vector<ToolSelection>> DefaultToolSelector::SelectTools(const Context& ctx, const std::string& query,
                                                                    const std::vector<std::string>& history) {
  if (!registry_) return Fail("DefaultToolSelector: registry not configured");
  auto count = getToolCount(ctx);
  if (!count) return Fail(Wrap(count.error(), "DefaultToolSelector.SelectTools: count tools failed"));
  std::string strategy = resolveStrategy(*count);
  if (strategy == kStrategyCollabEnhanced) return selectCollab(ctx, query, history, strategy);
  if (strategy == kStrategySemantic) return selectSemantic(ctx, query, history, strategy);
  return selectDirect(ctx, strategy);
}

// Takes the first tools by name, up to max_direct_injection; a cap of 0 or less means no limit.
Result<std::vector<ToolSelection>> DefaultToolSelector::selectDirect(const Context& ctx,
                                                                     std::string_view strategy) const {
  auto listed = registry_->List(ctx);
  if (!listed) return Fail(Wrap(listed.error(), "selectDirect: list failed"));
  std::vector<ToolInfo> tools = std::move(*listed);
  // Sorting here makes the cut the same whatever order a registry implementation lists in.
  std::stable_sort(tools.begin(), tools.end(), [](const ToolInfo& a, const ToolInfo& b) { return a.name < b.name; });
  size_t take = tools.size();
  // The sign is tested before the cast, as a negative cap would turn into a huge unsigned number.
  if (config_.max_direct_injection > 0 && static_cast<size_t>(config_.max_direct_injection) < take) {
    take = static_cast<size_t>(config_.max_direct_injection);
  }
  std::vector<ToolSelection> out;
  for (size_t i = 0; i < take; ++i) {
    auto def = registry_->Get(ctx, tools[i].name);
    // A tool can be unregistered between List and Get. With a cap of 3 and one such loss, two
    // tools are returned.
    if (!def) continue;  // skipped, not replaced by a later tool
    out.push_back(ToolSelection{tools[i].name, std::move(*def), std::string(strategy), 1.0});
  }
  return out;
}

// Needs a non-null semantic index, which resolveStrategy ensures. The configured universal tools
// come first and are added on top of semantic_top_k: with 2 of them and 10 other hits, 12
// selections come back.
Result<std::vector<ToolSelection>> DefaultToolSelector::selectSemantic(const Context& ctx, const std::string& query,
                                                                       const std::vector<std::string>& history,
                                                                       std::string_view strategy) const {
  auto found = semantic_index_->SearchWithContext(ctx, query, history, config_.semantic_top_k);
  if (!found) return Fail(Wrap(found.error(), "selectSemantic: search failed"));
  std::vector<ToolSelection> out;
  const auto& universal = config_.universal_tools;
  for (const auto& name : universal) {
    // The 1.1 places these above the 1.0 used by direct and task selections, and the suffix tells
    // them apart from search hits.
    out.push_back(ToolSelection{name, std::nullopt, std::string(strategy) + "_universal", 1.1});
  }
  for (const auto& c : *found) {
    // A universal tool that the search also found is already in the list, so it is skipped and
    // keeps its 1.1.
    if (std::find(universal.begin(), universal.end(), c.tool_name) != universal.end()) continue;
    out.push_back(ToolSelection{c.tool_name, std::nullopt, std::string(strategy), c.score});
  }
  return out;
}

Result<std::vector<ToolSelection>> DefaultToolSelector::selectCollab(const Context& ctx, const std::string& query,
                                                                     const std::vector<std::string>& history,
                                                                     std::string_view strategy) const {
  // Only this index type takes the semantic index through a setter, and it must be set before the
  // search below.
  if (auto* mem = dynamic_cast<MemCollabIndex*>(collab_index_.get()); mem && semantic_index_) {
    mem->SetSemanticIndex(semantic_index_);
  }
  // Only the latest history entry is used: history "a", "b" with query "c" searches for "b", a
  // newline, then "c".
  std::string text = history.empty() ? query : history.back() + "\n" + query;
  auto found = collab_index_->SearchEnhanced(ctx, text, config_.semantic_top_k, config_.collab_expand_factor);
  // The search error is dropped and the original query and full history are passed on. Results
  // carry the semantic label, so callers see the strategy that actually ran.
  if (!found) return selectSemantic(ctx, query, history, kStrategySemantic);
  std::vector<ToolSelection> out;
  for (const auto& c : *found) out.push_back(ToolSelection{c.tool_name, std::nullopt, std::string(strategy), c.score});
  return out;
}

// A known type works without a registry, and its names are not checked against one. An unknown or
// empty type becomes the query of an ordinary selection with no history.
Result<std::vector<ToolSelection>> DefaultToolSelector::SelectToolsForTask(const Context& ctx,
                                                                           const std::string& task_type) {
  if (!task_type.empty()) {
    if (const auto* names = lookupTaskTools(task_type)) {
      std::vector<ToolSelection> out;
      // The label keeps the caller's spelling: "Code" finds the "code" entry but yields
      // "task_Code".
      for (const auto& name : *names) out.push_back(ToolSelection{name, std::nullopt, "task_" + task_type, 1.0});
      return out;
    }
  }
  return SelectTools(ctx, task_type, {});
}

}  // namespace tovarin::fc::tool
