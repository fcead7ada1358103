// Small functions the function-calling run shares with its callers: the
// closing text that stands in for an empty answer, the tests for such texts
// and for native tool-call support, reading native calls, removing
// "[TOOL_CALL]" blocks, the tool-guidance prompt of models without native
// calls, the progress reports a tool result may carry, tool-call id
// clean-up, the complexity score of a decomposition plan, and the package's
// start-up values.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/re.hpp"
#include "fc/catalogue.hpp"
#include "fc/records.hpp"

namespace tovarin::fc {

// ---- answers --------------------------------------------------------------------------

// Texts a model (or the run) writes when it has nothing to say yet.
const std::vector<std::string_view>& fcLoopPlaceholders();
// Whether the text, trimmed, is one of them.
bool isFCLoopPlaceholder(std::string_view text);

// The answer without tool-call markup, or a short summary of the run's
// calls when the answer is empty or a placeholder.
std::string synthesizeCompletionContent(std::string_view content, const std::vector<ToolCallRec>& calls);
// Whether a text is such a summary (or a failure/interception report).
bool IsSyntheticSummary(std::string_view content);

// Whether the catalogue lists the model with "native_fc" or
// "function_calling" (exactly). Each answer writes one "[FC-DEBUG]" line.
bool ModelSupportsNativeFC(const std::string& model, const ModelRouter* catalogue);

// The named calls with their arguments decoded: empty or undecodable
// arguments and non-objects give an empty map, the literal null gives null.
// An unreadable argument text is logged at debug level by length and sha8.
std::vector<ParsedToolCall> parseFCToolCalls(const std::vector<FCToolCall>& calls);

// Removes every "[TOOL_CALL]…[/TOOL_CALL]" block (an unclosed one cuts the
// text at its marker), then trims.
std::string StripToolCalls(std::string_view content);

// One ToolInfo per definition (name, description, parameters).
std::vector<ToolInfo> fcToolDefsToToolInfos(const std::vector<FCToolDef>& defs);
// The system prompt that teaches a model without native calls to write
// "[TOOL_CALL]{json}[/TOOL_CALL]", with the tool list and the prompt.
std::string injectToolGuidanceDetailed(std::string_view prompt, const std::vector<ToolInfo>& tools);

// ---- progress reports -----------------------------------------------------------------

struct ProgressMessage {
  static constexpr std::string_view kRecordName = "ProgressMessage";
  std::string task_id;
  std::string title;
  std::string status;
  std::string content;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("TaskID", "task_id", r.task_id);
    v("Title", "title", r.title);
    v("Status", "status", r.status);
    v("Content", "content", r.content);
  }
  bool operator==(const ProgressMessage&) const = default;
};

// The reports under "progress" of a result that is a JSON object (nothing
// else counts; text around the object spoils it).
std::vector<ProgressMessage> extractProgressMessages(std::string_view tool_result);
// One system message "[子任务进度] [title] status\ncontent" per report.
std::vector<FCMessage> buildProgressInjectionMessages(const std::vector<ProgressMessage>& reports);

// ---- ids ------------------------------------------------------------------------------

// Characters outside [A-Za-z0-9_-] (each whole UTF-8 character) become "_";
// the result is cut to 64 characters.
std::string normalizeToolCallID(std::string_view id);

// ---- plans ----------------------------------------------------------------------------

struct SubTask {
  static constexpr std::string_view kRecordName = "SubTask";
  std::string task_id;
  std::string title;
  std::vector<std::string> dependencies;
  std::string assignee;
  std::string input_spec;
  std::string output_spec;
  std::string complexity;
  std::vector<std::string> declared_artifacts;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("TaskID", "task_id", r.task_id);
    v("Title", "title", r.title);
    v("Dependencies", "dependencies", r.dependencies);
    v("Assignee", "assignee", r.assignee);
    v("InputSpec", "input_spec", r.input_spec);
    v("OutputSpec", "output_spec", r.output_spec);
    v("Complexity", "complexity,omitempty", r.complexity);
    v("DeclaredArtifacts", "declared_artifacts,omitempty", r.declared_artifacts);
  }
};

struct DecompositionPlan {
  static constexpr std::string_view kRecordName = "DecompositionPlan";
  std::string plan_id;
  std::string executive_summary;
  std::vector<SubTask> tasks;
  int64_t estimated_duration_seconds = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("PlanID", "plan_id", r.plan_id);
    v("ExecutiveSummary", "executive_summary", r.executive_summary);
    v("Tasks", "tasks", r.tasks);
    v("EstimatedDurationSeconds", "estimated_duration_seconds", r.estimated_duration_seconds);
  }
};

using ComplexityLevel = std::string;
inline constexpr std::string_view kComplexitySimple = "simple";
inline constexpr std::string_view kComplexityComplex = "complex";

struct ComplexityScore {
  ComplexityLevel level;
  int64_t node_count = 0;
  bool has_tools = false;  // a dependency between subtasks was found
  std::string reason;
  bool operator==(const ComplexityScore&) const = default;
};

bool detectCrossDomainDependencies(const std::vector<SubTask>& tasks);
ComplexityScore ScoreComplexity(const DecompositionPlan* plan);

// What a goal decomposition is asked to break down.
struct DecompositionBrief {
  static constexpr std::string_view kRecordName = "DecompositionBrief";
  std::string objective;
  std::string background;
  std::vector<std::string> constraints;
  std::vector<std::string> resources;
  std::vector<std::string> success_criteria;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Objective", "objective", r.objective);
    v("Background", "background", r.background);
    v("Constraints", "constraints", r.constraints);
    v("Resources", "resources", r.resources);
    v("SuccessCriteria", "success_criteria", r.success_criteria);
  }
};

// A decomposition's outcome: a successful one always carries a plan.
struct DecompositionResult {
  std::optional<DecompositionPlan> plan;
  bool success = false;
  std::string error;
};

// Told each piece of a streamed decomposition: (kind, text).
using DecomposeStreamCallback = std::function<void(const std::string& kind, const std::string& text)>;

// Breaks a goal into a plan of sub-tasks, or revises a plan after feedback.
// Failures travel inside the result; a null brief or plan is refused there.
class TaskDecomposer {
 public:
  virtual ~TaskDecomposer() = default;
  virtual Result<DecompositionResult> Decompose(const Context& ctx, const DecompositionBrief* brief,
                                                const DecomposeStreamCallback& on_stream) = 0;
  virtual Result<DecompositionResult> Revise(const Context& ctx, const DecompositionPlan* plan,
                                             const std::string& feedback) = 0;
};

// ---- start-up values ------------------------------------------------------------------

// Search tools the wrap-up stage of a worker run stops offering.
const std::set<std::string>& fcWrapUpExcludedTools();

// Patterns compiled at start-up that no operation reads yet: eight that
// recognise multi-step requests, then e-mail addresses, mainland mobile
// numbers and 18-character identity numbers.
const std::vector<Regex>& multiStepPatterns();
const Regex& emailPattern();
const Regex& mobilePattern();
const Regex& idCardPattern();

}  // namespace tovarin::fc
