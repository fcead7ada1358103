// The tool selector narrows the tools a model is offered. It answers two
// questions: which tools fit a task type (a short label such as "search" or
// "code", looked up in a fixed table), and which fit a free-text query with
// its conversation history, by one of three strategies chosen by the size of
// the catalogue and the search indexes present:
//
//   direct_injection  the first tools of the catalogue by name, with their
//                     definitions (small catalogues, or no index);
//   semantic          the semantic index's candidates after the universal tools;
//   collab_enhanced   the collaboration index's candidates (very large
//                     catalogues with both indexes).
//
// The selector is immutable after construction and takes no lock of its own;
// its catalogue and indexes guard themselves. No index exists in the system
// yet: the ports below are implemented only by test fakes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/record.hpp"
#include "common/time.hpp"
#include "fc/tool/registry.hpp"

namespace tovarin::fc::tool {

inline constexpr std::string_view kStrategyDirectInjection = "direct_injection";
inline constexpr std::string_view kStrategySemantic = "semantic";
inline constexpr std::string_view kStrategyCollabEnhanced = "collab_enhanced";

// One selected tool.
struct ToolSelection {
  static constexpr std::string_view kRecordName = "ToolSelection";
  std::string tool_name;
  std::optional<ToolDefinition> definition;  // direct_injection selections only
  std::string strategy;
  double score = 0;  // 1.0 for table and direct picks, 1.1 for universal tools, else the index's
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ToolName", "tool_name", r.tool_name);
    v("Definition", "definition,omitempty", r.definition);
    v("Strategy", "strategy", r.strategy);
    v("Score", "score", r.score);
  }
};

struct ToolSelectorConfig {
  static constexpr std::string_view kRecordName = "ToolSelectorConfig";
  int max_direct_injection = 20;  // 0 or less: all
  int semantic_top_k = 10;
  double collab_expand_factor = 2.0;
  bool enable_semantic = true;
  bool enable_collab = true;
  int min_tool_count_for_semantic = 20;
  int large_scale_threshold = 10000;
  std::vector<std::string> universal_tools = {"calculator", "json"};  // first in every semantic selection
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("MaxDirectInjection", "", r.max_direct_injection);
    v("SemanticTopK", "", r.semantic_top_k);
    v("CollabExpandFactor", "", r.collab_expand_factor);
    v("EnableSemantic", "", r.enable_semantic);
    v("EnableCollab", "", r.enable_collab);
    v("MinToolCountForSemantic", "", r.min_tool_count_for_semantic);
    v("LargeScaleThreshold", "", r.large_scale_threshold);
    v("UniversalTools", "", r.universal_tools);
  }
};

ToolSelectorConfig DefaultToolSelectorConfig();

// ---- index ports and their records ------------------------------------------------

struct ToolCandidate {
  static constexpr std::string_view kRecordName = "ToolCandidate";
  std::string tool_name;
  double score = 0;
  std::string description;
  std::string category;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ToolName", "tool_name", r.tool_name);
    v("Score", "score", r.score);
    v("Description", "description", r.description);
    v("Category", "category", r.category);
  }
};

struct IndexStats {
  static constexpr std::string_view kRecordName = "IndexStats";
  int64_t total_embeddings = 0;
  int64_t dimension = 0;
  int64_t last_build_at = 0;
  std::string model_name;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("TotalEmbeddings", "total_embeddings", r.total_embeddings);
    v("Dimension", "dimension", r.dimension);
    v("LastBuildAt", "last_build_at", r.last_build_at);
    v("ModelName", "model_name", r.model_name);
  }
};

struct CollabNode {
  static constexpr std::string_view kRecordName = "CollabNode";
  std::string tool_name;
  int64_t usage_count = 0;
  double centrality_score = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ToolName", "", r.tool_name);
    v("UsageCount", "", r.usage_count);
    v("CentralityScore", "", r.centrality_score);
  }
};

struct CollabEdge {
  static constexpr std::string_view kRecordName = "CollabEdge";
  std::string source;
  std::string target;
  double weight = 0;
  int64_t co_occurrence = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Source", "", r.source);
    v("Target", "", r.target);
    v("Weight", "", r.weight);
    v("CoOccurrence", "", r.co_occurrence);
  }
};

struct ToolCollabGraph {
  static constexpr std::string_view kRecordName = "ToolCollabGraph";
  std::vector<CollabNode> nodes;
  std::vector<CollabEdge> edges;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Nodes", "", r.nodes);
    v("Edges", "", r.edges);
  }
};

struct ToolUsageRecord {
  static constexpr std::string_view kRecordName = "ToolUsageRecord";
  std::string session_id;
  std::string tool_name;
  std::string user_query;
  Time timestamp;
  bool success = false;
  int64_t duration = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("SessionID", "", r.session_id);
    v("ToolName", "", r.tool_name);
    v("UserQuery", "", r.user_query);
    v("Timestamp", "", r.timestamp);
    v("Success", "", r.success);
    v("Duration", "", r.duration);
  }
};

class ToolSemanticIndex {
 public:
  virtual ~ToolSemanticIndex() = default;
  virtual Status Build(const Context& ctx, std::shared_ptr<ToolRegistry> registry) = 0;
  virtual Status Refresh(const Context& ctx, const std::vector<std::string>& tool_names) = 0;
  virtual Result<std::vector<ToolCandidate>> Search(const Context& ctx, const std::string& query, int k) = 0;
  virtual Result<std::vector<ToolCandidate>> SearchWithContext(const Context& ctx, const std::string& query,
                                                               const std::vector<std::string>& history, int k) = 0;
  virtual Result<IndexStats> Stats(const Context& ctx) = 0;
};

class ToolCollaborationIndex {
 public:
  virtual ~ToolCollaborationIndex() = default;
  virtual Status BuildCollabGraph(const Context& ctx) = 0;
  virtual Result<ToolCollabGraph> GetCollabGraph(const Context& ctx) = 0;
  virtual Result<std::vector<ToolCandidate>> GetCollaborators(const Context& ctx, const std::string& tool_name,
                                                              int k) = 0;
  virtual Status PruneGraph(const Context& ctx, double threshold) = 0;
  virtual Status RecordUsage(const Context& ctx, const ToolUsageRecord& record) = 0;
  virtual Result<std::vector<ToolCandidate>> SearchEnhanced(const Context& ctx, const std::string& query, int k,
                                                            double expand_factor) = 0;
};

// Text embeddings; held by the chat handler, not called by the selector.
class EmbeddingClient {
 public:
  virtual ~EmbeddingClient() = default;
  virtual int Dimensions() = 0;
  virtual Result<std::vector<double>> GenerateEmbedding(const Context& ctx, const std::string& text) = 0;
  virtual Result<std::vector<std::vector<double>>> GenerateEmbeddings(const Context& ctx,
                                                                      const std::vector<std::string>& texts) = 0;
  virtual std::string ModelName() = 0;
};

// The in-memory collaboration index: its state and the semantic index it
// searches through. Only the hand-over of the semantic index is built; the
// graph operations are not, and each fails saying so, which makes a
// selection over this index fall back to the semantic one. Nothing in the
// system constructs one yet.
class MemCollabIndex : public ToolCollaborationIndex {
 public:
  explicit MemCollabIndex(int max_sessions = 0) : max_sessions_(max_sessions) {}

  void SetSemanticIndex(std::shared_ptr<ToolSemanticIndex> idx);
  std::shared_ptr<ToolSemanticIndex> semantic_index() const;

  Status BuildCollabGraph(const Context& ctx) override;
  Result<ToolCollabGraph> GetCollabGraph(const Context& ctx) override;
  Result<std::vector<ToolCandidate>> GetCollaborators(const Context& ctx, const std::string& tool_name, int k) override;
  Status PruneGraph(const Context& ctx, double threshold) override;
  Status RecordUsage(const Context& ctx, const ToolUsageRecord& record) override;
  Result<std::vector<ToolCandidate>> SearchEnhanced(const Context& ctx, const std::string& query, int k,
                                                    double expand_factor) override;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::vector<std::string>> sessions_;  // session id -> tools used in it
  std::map<std::string, int64_t> co_occurrence_;
  std::map<std::string, int64_t> usage_count_;
  ToolCollabGraph graph_;
  int max_sessions_;
  std::shared_ptr<ToolSemanticIndex> semantic_index_;
};

// ---- the selector ------------------------------------------------------------------

class ToolSelector {
 public:
  virtual ~ToolSelector() = default;
  // The strategy SelectTools would use now.
  virtual std::string GetStrategy(const Context& ctx) = 0;
  virtual Result<std::vector<ToolSelection>> SelectTools(const Context& ctx, const std::string& query,
                                                         const std::vector<std::string>& history) = 0;
  virtual Result<std::vector<ToolSelection>> SelectToolsForTask(const Context& ctx, const std::string& task_type) = 0;
};

class DefaultToolSelector : public ToolSelector {
 public:
  // Corrects the configuration: a MinToolCountForSemantic below 1 becomes
  // MaxDirectInjection, a LargeScaleThreshold below 1 becomes 10000, a
  // SemanticTopK below 1 becomes 10, a CollabExpandFactor of 0 or less 2.
  DefaultToolSelector(ToolSelectorConfig config, std::shared_ptr<ToolRegistry> registry,
                      std::shared_ptr<ToolSemanticIndex> semantic_index,
                      std::shared_ptr<ToolCollaborationIndex> collab_index);

  std::string GetStrategy(const Context& ctx) override;
  Result<std::vector<ToolSelection>> SelectTools(const Context& ctx, const std::string& query,
                                                 const std::vector<std::string>& history) override;
  // The table's row for the type (looked up in ASCII lower case), with the
  // strategy "task_" + the type as given; else SelectTools over the type.
  Result<std::vector<ToolSelection>> SelectToolsForTask(const Context& ctx, const std::string& task_type) override;

  const ToolSelectorConfig& config() const { return config_; }

 private:
  std::string resolveStrategy(int64_t tool_count) const;
  Result<int64_t> getToolCount(const Context& ctx) const;
  Result<std::vector<ToolSelection>> selectDirect(const Context& ctx, std::string_view strategy) const;
  Result<std::vector<ToolSelection>> selectSemantic(const Context& ctx, const std::string& query,
                                                    const std::vector<std::string>& history,
                                                    std::string_view strategy) const;
  Result<std::vector<ToolSelection>> selectCollab(const Context& ctx, const std::string& query,
                                                  const std::vector<std::string>& history,
                                                  std::string_view strategy) const;

  ToolSelectorConfig config_;
  std::shared_ptr<ToolRegistry> registry_;
  std::shared_ptr<ToolSemanticIndex> semantic_index_;
  std::shared_ptr<ToolCollaborationIndex> collab_index_;
};

std::shared_ptr<DefaultToolSelector> NewDefaultToolSelector(ToolSelectorConfig config,
                                                            std::shared_ptr<ToolRegistry> registry,
                                                            std::shared_ptr<ToolSemanticIndex> semantic_index,
                                                            std::shared_ptr<ToolCollaborationIndex> collab_index);

// The task-type table: lower-case type -> tool names, in order.
const std::map<std::string, std::vector<std::string>>& taskTypeToolMap();

}  // namespace tovarin::fc::tool
