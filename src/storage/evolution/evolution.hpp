// What self-evolution keeps in the database: skills, the engine's counters
// and per-user turn counts, workflow blueprint versions with their category
// overrides, and execution traces; with the store interfaces it uses.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/time.hpp"

namespace tovarin::storage::evolution {

// ---- skills ------------------------------------------------------------------------

using SkillType = std::string;
// "draft" (stored default), "active", "archived", "pending_merge", ...
using SkillStatus = std::string;

// Statuses are plain text and not an enum, so the compiler does not catch a misspelt one, and code
// that branches on them needs a path for values outside these constants.
inline constexpr std::string_view kSkillStatusDraft = "draft";
inline constexpr std::string_view kSkillStatusActive = "active";
inline constexpr std::string_view kSkillStatusArchived = "archived";
inline constexpr std::string_view kSkillStatusPendingMerge = "pending_merge";
inline constexpr std::string_view kSkillStatusDisabled = "disabled";

// Skills made by the generation pipeline, the document import and the skill
// tool; and marketplace installs. The create endpoint may store any other text.
inline constexpr std::string_view kSkillTypeLLMGenerated = "llm_generated";
inline constexpr std::string_view kSkillTypePreset = "preset";

// A plain value with no checks of its own. A default-built Skill has empty text, zero counts and
// auto_approve off.
struct Skill {
  // Lives on the type, so templated code can name the record without an instance.
  static constexpr std::string_view kRecordName = "Skill";
  std::string id;
  std::string name;
  SkillType type;
  std::string description;
  std::string pattern;
  std::string pattern_type;
  std::string code;
  std::optional<std::map<std::string, Json>> tool_definition;  // absent: the skill has none
  double confidence = 0;
  bool auto_approve = false;
  // Starts as "" here and not as kSkillStatusDraft, so code that looks at a Skill before it is
  // stored can meet an empty status.
  SkillStatus status;
  // Kept apart from status: the store has a separate call for each, and neither call carries the
  // other value.
  std::string review_status;
  int64_t usage_count = 0;
  std::string tenant_id;
  Time created_at;
  Time updated_at;
  Time last_used_at;  // the zero time: never used
  std::vector<std::string> tags;
  std::string parent_id;  // "" when the skill has no parent
  std::string raw_content;

  // Hands each member to the visitor with its C++-independent name, its key and a reference. R is
  // deduced, so a const record gives const references for writing out and a mutable one lets a
  // visitor fill it in. A new member must be added here too, or visitors will not see it.
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("Name", "name", r.name);
    v("Type", "type", r.type);
    v("Description", "description", r.description);
    v("Pattern", "pattern", r.pattern);
    v("PatternType", "pattern_type", r.pattern_type);
    v("Code", "code", r.code);
    // The visitor gets the optional itself, so it can tell an absent definition from an empty map.
    v("ToolDefinition", "tool_definition", r.tool_definition);
    v("Confidence", "confidence", r.confidence);
    v("AutoApprove", "auto_approve", r.auto_approve);
    v("Status", "status", r.status);
    v("ReviewStatus", "review_status", r.review_status);
    v("UsageCount", "usage_count", r.usage_count);
    v("TenantID", "tenant_id", r.tenant_id);
    v("CreatedAt", "created_at", r.created_at);
    v("UpdatedAt", "updated_at", r.updated_at);
    // Carries no omitempty mark, so a skill that was never used is visited with the zero time like
    // any other value.
    v("LastUsedAt", "last_used_at", r.last_used_at);
    // The key may be followed by a comma and an option, so a visitor has to split "tags,omitempty"
    // into the key "tags" and the wish to leave out an empty value.
    v("Tags", "tags,omitempty", r.tags);
    v("ParentID", "parent_id,omitempty", r.parent_id);
    v("RawContent", "raw_content,omitempty", r.raw_content);
  }
};

// One parameter of a skill's tool definition. `required` keeps the source's
// own text ("true", "yes", "是").
struct ParamSpec {
  static constexpr std::string_view kRecordName = "ParamSpec";
  std::string name;
  std::string type;
  // Not a flag: "no" is as non-empty as "yes", so testing for empty text does not tell whether the
  // parameter is required.
  std::string required;
  std::string description;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Name", "name", r.name);
    v("Type", "type", r.type);
    v("Required", "required", r.required);
    v("Description", "description", r.description);
  }
};

// One example of a skill's tool definition.
struct ExampleSpec {
  // The record keeps the language beside the code as free text; nothing here limits which
  // languages may occur.
  static constexpr std::string_view kRecordName = "ExampleSpec";
  std::string language;
  std::string code;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Language", "language", r.language);
    v("Code", "code", r.code);
  }
};

// Abstract, so callers depend on these calls and not on a database. Each call takes a context and
// reports failure through its Status or Result; the virtual destructor lets an owner delete an
// implementation through this type.
class SkillStore {
 public:
  virtual ~SkillStore() = default;
  virtual Status Delete(const Context& ctx, const std::string& skill_id) = 0;
  // The result has no optional inside, unlike GetVersion further down, so the type offers no
  // separate "not found" value beside an error.
  virtual Result<Skill> Get(const Context& ctx, const std::string& skill_id) = 0;
  // Oldest ancestor first, the skill itself last.
  virtual Result<std::vector<Skill>> GetLineage(const Context& ctx, const std::string& skill_id) = 0;
  // Returns no new count; a caller that needs it has to read the skill again.
  virtual Status IncrementUsage(const Context& ctx, const std::string& skill_id) = 0;
  // Three strings and then two integers stand side by side, so swapped arguments still compile.
  // Skill has no field called category, so that filter cannot be read off the record alone.
  virtual Result<std::vector<Skill>> ListSkills(const Context& ctx, const std::string& tenant_id,
                                                const std::string& category, const std::string& status, int64_t limit,
                                                int64_t offset) = 0;
  // The argument is const, so values filled in while storing can only show up in the returned
  // Skill. Continue with that one and not with the record passed in.
  virtual Result<Skill> Save(const Context& ctx, const Skill& skill) = 0;
  // Takes only these three texts, so status, confidence and tags cannot be changed through it. The
  // definition arrives as text although Skill holds it as a map.
  virtual Status Update(const Context& ctx, const std::string& skill_id, const std::string& name,
                        const std::string& description, const std::string& definition) = 0;
  virtual Status UpdateReviewStatus(const Context& ctx, const std::string& skill_id,
                                    const std::string& review_status) = 0;
  virtual Status UpdateStatus(const Context& ctx, const std::string& skill_id, const SkillStatus& status) = 0;
};

// The skill curator's store: SkillStore plus its three scans.
class SkillCuratorStore : public SkillStore {
 public:
  // Has neither a tenant nor a limit parameter, and the whole result is held in one vector.
  virtual Result<std::vector<Skill>> ScanAll(const Context& ctx) = 0;
  // Active skills used strictly more than min_usage times.
  virtual Result<std::vector<Skill>> ScanHot(const Context& ctx, int64_t min_usage) = 0;
  // Active skills not used since before (never-used ones by creation time).
  virtual Result<std::vector<Skill>> ScanStale(const Context& ctx, const Time& before) = 0;
};

// A single call split off from SkillStore, so code that only reports use does not need the full
// store. It is not a base of SkillStore, so a class serving both must derive from both.
class UsageUpdater {
 public:
  virtual ~UsageUpdater() = default;
  virtual Status UpdateUsage(const Context& ctx, const std::string& skill_id) = 0;
};

// ---- counters -----------------------------------------------------------------------

struct EvolutionMeta {
  Time last_evolution;  // the zero time: none recorded
  // The three counters start at 0, so a freshly built record looks the same as one from an engine
  // that has done nothing yet.
  int64_t skills_generated_total = 0;
  int64_t patterns_discovered_total = 0;
  int64_t interaction_count = 0;
  Time last_observed_at;
  std::optional<std::map<std::string, int64_t>> turn_counts;  // user id -> chat turns; absent: leave stored
};

// Offers two ways to write: Save takes the whole record, while the Touch calls carry only the
// values named in their parameters, so a frequent update need not load and resend the totals.
class EvolutionMetaRepository {
 public:
  virtual ~EvolutionMetaRepository() = default;
  virtual Result<EvolutionMeta> Load(const Context& ctx) = 0;
  // An empty map in turn_counts is not the same as an absent one: only the absent one asks for the
  // stored counts to be left alone. A caller saving just the totals should leave the field unset.
  virtual Status Save(const Context& ctx, const EvolutionMeta& meta) = 0;
  virtual Status TouchInteraction(const Context& ctx, int64_t interaction_count, const Time& last_observed_at) = 0;
  virtual Status TouchTurnCount(const Context& ctx, const std::string& user_id, int64_t count) = 0;
};

// Covers the turn counts without the rest of EvolutionMeta. Counts are read for all users at once
// but written for one user per call.
class TurnCountStore {
 public:
  virtual ~TurnCountStore() = default;
  // A plain map and not an optional one, so "nothing recorded" can only appear as an empty map.
  virtual Result<std::map<std::string, int64_t>> LoadTurnCounts(const Context& ctx) = 0;
  virtual Status SaveTurnCount(const Context& ctx, const std::string& user_id, int64_t count) = 0;
};

// ---- workflow blueprint versions ------------------------------------------------------

// "candidate", "active", "archived".
using BlueprintVersionStatus = std::string;
using MutationType = std::string;

// The timeout is in milliseconds, while the creation times further down are in seconds. A
// default-built spec has 0 for both numbers.
struct EvoNodeSpec {
  static constexpr std::string_view kRecordName = "EvoNodeSpec";
  std::string id;
  std::string name;
  std::string category;
  int64_t timeout_ms = 0;
  int64_t retry_count = 0;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("Name", "name", r.name);
    v("Category", "category", r.category);
    v("TimeoutMs", "timeout_ms", r.timeout_ms);
    v("RetryCount", "retry_count", r.retry_count);
  }
};

// Describes one change to a node by its values before and after, together with the reason for it.
struct NodeMutation {
  static constexpr std::string_view kRecordName = "NodeMutation";
  std::string node_id;
  MutationType mutation_type;
  // Both sides are loose JSON maps and not EvoNodeSpec, so they can hold just the settings that
  // changed, for example only timeout_ms. They are not optional: nothing to record is an empty
  // map.
  std::map<std::string, Json> original;
  std::map<std::string, Json> mutated;
  std::string reason;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("NodeID", "node_id", r.node_id);
    v("MutationType", "mutation_type", r.mutation_type);
    v("Original", "original", r.original);
    v("Mutated", "mutated", r.mutated);
    v("Reason", "reason", r.reason);
  }
};

// Mixes units: avg_duration_ms is in milliseconds, created_at and activated_at are integers and
// not Time. Status starts as "", so whoever builds a version has to set it.
struct BlueprintVersion {
  static constexpr std::string_view kRecordName = "BlueprintVersion";
  std::string id;
  std::string blueprint_name;
  std::string version;
  std::optional<std::vector<EvoNodeSpec>> node_specs;  // absent: stored as "null"
  BlueprintVersionStatus status;
  std::string parent_version;
  // Optional like node_specs, so an absent list and an empty one stay distinct for visitors.
  std::optional<std::vector<NodeMutation>> changes;
  double estimated_improvement = 0;
  int64_t execution_count = 0;
  int64_t avg_duration_ms = 0;
  int64_t created_at = 0;  // Unix seconds; 0: now on save
  // Absence is expressed by nullopt here, whereas created_at uses 0 for "not set"; the two need
  // different tests.
  std::optional<int64_t> activated_at;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("BlueprintName", "blueprint_name", r.blueprint_name);
    v("Version", "version", r.version);
    v("NodeSpecs", "node_specs", r.node_specs);
    v("Status", "status", r.status);
    v("ParentVersion", "parent_version", r.parent_version);
    v("Changes", "changes", r.changes);
    v("EstimatedImprovement", "estimated_improvement", r.estimated_improvement);
    v("ExecutionCount", "execution_count", r.execution_count);
    v("AvgDurationMs", "avg_duration_ms", r.avg_duration_ms);
    v("CreatedAt", "created_at", r.created_at);
    // The only key in this record marked omitempty; node_specs and changes have no mark, so
    // visitors are not asked to drop them when absent.
    v("ActivatedAt", "activated_at,omitempty", r.activated_at);
  }
};

// One row per blueprint for listings, without node specs or changes. last_updated is a Time
// although BlueprintVersion keeps its times as integers, so comparing them needs a conversion.
struct BlueprintSummary {
  static constexpr std::string_view kRecordName = "BlueprintSummary";
  std::string name;
  std::string latest_version;
  int64_t version_count = 0;
  Time last_updated;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Name", "name", r.name);
    v("LatestVersion", "latest_version", r.latest_version);
    v("VersionCount", "version_count", r.version_count);
    v("LastUpdated", "last_updated", r.last_updated);
  }
};

// Holds the same two settings as EvoNodeSpec, but for a category instead of a single node, with
// the version they came from.
struct CategoryOverride {
  static constexpr std::string_view kRecordName = "CategoryOverride";
  std::string category;
  int64_t timeout_ms = 0;
  int64_t retry_count = 0;
  std::string source_version;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Category", "category", r.category);
    v("TimeoutMs", "timeout_ms", r.timeout_ms);
    v("RetryCount", "retry_count", r.retry_count);
    v("SourceVersion", "source_version", r.source_version);
  }
};

// Totals for one run, with no per-node detail. The struct does not enforce that num_success and
// num_failed add up to num_nodes, so a reader should not derive one from the others unchecked.
struct ExecutionTrace {
  static constexpr std::string_view kRecordName = "ExecutionTrace";
  std::string id;
  std::string execution_id;
  std::string blueprint_name;
  std::string version;
  int64_t num_nodes = 0;
  int64_t num_success = 0;
  int64_t num_failed = 0;
  int64_t total_duration_ms = 0;
  int64_t created_at = 0;  // Unix seconds; 0: now on save

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("ExecutionID", "execution_id", r.execution_id);
    v("BlueprintName", "blueprint_name", r.blueprint_name);
    v("Version", "version", r.version);
    v("NumNodes", "num_nodes", r.num_nodes);
    v("NumSuccess", "num_success", r.num_success);
    v("NumFailed", "num_failed", r.num_failed);
    v("TotalDurationMs", "total_duration_ms", r.total_duration_ms);
    v("CreatedAt", "created_at", r.created_at);
  }
};

// Versions are addressed by id in the calls for a single version, and by blueprint name in those
// for a group.
class WorkflowVersionStore {
 public:
  virtual ~WorkflowVersionStore() = default;
  // The name and the id are both strings, so swapping them compiles. The second is the record's
  // id, not its version text.
  virtual Status ActivateVersion(const Context& ctx, const std::string& blueprint_name,
                                 const std::string& version_id) = 0;
  virtual Status ArchiveVersion(const Context& ctx, const std::string& blueprint_name,
                                const std::string& version_id) = 0;
  // nullopt and no error for an unknown id.
  virtual Result<std::optional<BlueprintVersion>> GetVersion(const Context& ctx, const std::string& version_id) = 0;
  // Has no limit parameter, unlike GetRecentTraces, so a caller gets no way to page through a long
  // history.
  virtual Result<std::vector<BlueprintVersion>> GetVersions(const Context& ctx, const std::string& blueprint_name) = 0;
  virtual Status IncrementExecutionCount(const Context& ctx, const std::string& version_id) = 0;
  virtual Result<std::vector<BlueprintSummary>> ListBlueprints(const Context& ctx) = 0;
  // Writes a generated id back into the caller's record.
  virtual Result<BlueprintVersion> SaveVersion(const Context& ctx, BlueprintVersion* version) = 0;
};

class CategoryOverrideStore {
 public:
  virtual ~CategoryOverrideStore() = default;
  virtual Result<std::map<std::string, CategoryOverride>> GetCategoryOverrides(const Context& ctx) = 0;
  // The pointer is to const, so nothing can be written back into the caller's record, unlike
  // SaveVersion and SaveTrace. The type also admits null, which a reference would not.
  virtual Status UpsertCategoryOverride(const Context& ctx, const CategoryOverride* override_) = 0;
};

class ExecutionTraceStore {
 public:
  virtual ~ExecutionTraceStore() = default;
  // The limit is signed, so an implementation can be handed 0 or a negative number.
  virtual Result<std::vector<ExecutionTrace>> GetRecentTraces(const Context& ctx, const std::string& blueprint_name,
                                                              int64_t limit) = 0;
  // Writes a generated id back into the caller's record.
  virtual Status SaveTrace(const Context& ctx, ExecutionTrace* trace) = 0;
};

}  // namespace tovarin::storage::evolution
