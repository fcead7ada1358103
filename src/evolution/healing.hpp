// Repair attempts for recurring errors: the planner asks a model for a fix
// plan (root cause and proposed changes), and the self-healing runner takes
// a plan through a fixed sequence of steps, in an isolated worktree, up to
// a merge. Without a worktree manager, a quality gate and a model client a
// run stops at the dependency check before touching any file.
//
// Whatever implements WorktreeManager or QualityGate and runs a model's patch
// or tests must do it in the isolated sandbox the shell and Python tools use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "evolution/errors.hpp"
#include "evolution/lessons.hpp"
#include "foundation/ports/llm.hpp"

namespace tovarin::evolution {

// The records below are serialised with their field names as keys.
struct ProposedChange {
  static constexpr std::string_view kRecordName = "ProposedChange";
  std::string file;
  std::string action;  // "modify", "create" or "delete" as asked; not checked
  std::string description;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("File", "File", r.file);
    v("Action", "Action", r.action);
    v("Description", "Description", r.description);
  }
};

struct FixPlan {
  static constexpr std::string_view kRecordName = "FixPlan";
  std::string task_id;
  ErrorRecordPtr error_record;  // shared with the detector
  std::string analysis;
  std::vector<ProposedChange> proposed_changes;
  bool needs_human_review = false;  // only the fallback plan
  std::vector<std::string> red_line_files;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("TaskID", "TaskID", r.task_id);
    v("ErrorRecord", "ErrorRecord", r.error_record);
    v("Analysis", "Analysis", r.analysis);
    v("ProposedChanges", "ProposedChanges", r.proposed_changes);
    v("NeedsHumanReview", "NeedsHumanReview", r.needs_human_review);
    v("RedLineFiles", "RedLineFiles", r.red_line_files);
  }
};

struct HealingStep {
  static constexpr std::string_view kRecordName = "HealingStep";
  int64_t step = 0;
  std::string name;
  bool success = false;
  std::string detail;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Step", "Step", r.step);
    v("Name", "Name", r.name);
    v("Success", "Success", r.success);
    v("Detail", "Detail", r.detail);
  }
};

struct HealingResult {
  static constexpr std::string_view kRecordName = "HealingResult";
  std::string task_id;
  bool success = false;
  std::vector<HealingStep> steps;
  std::string patch;
  bool test_passed = false;
  bool merged = false;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("TaskID", "TaskID", r.task_id);
    v("Success", "Success", r.success);
    v("Steps", "Steps", r.steps);
    v("Patch", "Patch", r.patch);
    v("TestPassed", "TestPassed", r.test_passed);
    v("Merged", "Merged", r.merged);
  }
};

struct TestResult {
  static constexpr std::string_view kRecordName = "TestResult";
  bool passed = false;
  std::string output;
  Duration duration{0};

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Passed", "Passed", r.passed);
    v("Output", "Output", r.output);
    v("Duration", "Duration", r.duration);
  }
};

struct GateCheck {
  static constexpr std::string_view kRecordName = "GateCheck";
  std::string name;
  bool passed = false;
  std::string detail;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Name", "Name", r.name);
    v("Passed", "Passed", r.passed);
    v("Detail", "Detail", r.detail);
  }
};

struct GateResult {
  static constexpr std::string_view kRecordName = "GateResult";
  bool passed = false;
  std::vector<GateCheck> checks;
  std::vector<std::string> violations;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Passed", "Passed", r.passed);
    v("Checks", "Checks", r.checks);
    v("Violations", "Violations", r.violations);
  }
};

// The source files no automatic fix may change, without extension.
const std::vector<std::string>& RedLineFiles();

// The file overlay one fix run works in. With a root folder (Path) writes go
// to disk as well, and reads fall back to disk. Every path must stay inside
// the worktree: absolute paths, ".." that climbs out, and links that lead
// outside are refused for reading and writing alike.
class Worktree {
 public:
  Worktree(std::string id, std::string task_id, std::string path, Time created_at)
      : id_(std::move(id)), task_id_(std::move(task_id)), path_(std::move(path)), created_at_(created_at) {}

  const std::string& ID() const { return id_; }
  const std::string& TaskID() const { return task_id_; }
  const std::string& Path() const { return path_; }
  Time CreatedAt() const { return created_at_; }

  Result<std::string> ReadFile(const std::string& rel) const;
  Status WriteFile(const std::string& rel, const std::string& content);
  // Every path written so far, in no fixed order.
  std::vector<std::string> ChangedFiles() const;

 private:
  // The cleaned relative path, or the refusal.
  Result<std::string> checkRelative(const std::string& rel) const;
  // The file on disk for a checked relative path, links resolved, or the
  // refusal when it leads outside the root.
  Result<std::string> diskPath(const std::string& clean_rel) const;

  std::string id_;
  std::string task_id_;
  std::string path_;
  Time created_at_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string> files_;
};

using WorktreePtr = std::shared_ptr<Worktree>;

// Methods in slot order. No implementation ships with the system.
class WorktreeManager {
 public:
  virtual ~WorktreeManager() = default;
  virtual Status ApplyChanges(const Context& ctx, const WorktreePtr& wt,
                              const std::map<std::string, std::string>& files) = 0;
  virtual Result<WorktreePtr> CreateWorktree(const Context& ctx, const std::string& task_id) = 0;
  virtual Status DestroyWorktree(const Context& ctx, const WorktreePtr& wt) = 0;
  virtual Status MergeToSource(const Context& ctx, const WorktreePtr& wt) = 0;
  // A null result counts as a failed run.
  virtual Result<std::shared_ptr<TestResult>> RunTests(const Context& ctx, const WorktreePtr& wt) = 0;
};

class QualityGate {
 public:
  virtual ~QualityGate() = default;
  // A null result counts as not passed.
  virtual Result<std::shared_ptr<GateResult>> Check(const Context& ctx, const WorktreePtr& wt) = 0;
};

// Asks the model for a fix plan, up to retries + 1 attempts without pause;
// when none parses, the fallback plan for a person to review. Never fails.
class MetaPlanner {
 public:
  // lessons may be absent.
  MetaPlanner(std::shared_ptr<ports::LLMClient> llm, std::shared_ptr<LessonEngine> lessons)
      : llm_(std::move(llm)), lessons_(std::move(lessons)) {}

  Result<FixPlan> Plan(const Context& ctx, const ErrorRecordPtr& record) const;

  // The system prompt with the red-line files and the instinct lessons.
  static std::string buildSystemPrompt(const std::vector<Lesson>& instincts);
  // The object cut out of an answer, parsed into a plan for the record.
  static Result<FixPlan> parseFixPlan(const std::string& answer, const ErrorRecordPtr& record);
  // The JSON text inside an answer (fenced or between braces), or "".
  static std::string extractJSON(const std::string& text);
  static FixPlan fallbackPlan(const ErrorRecordPtr& record);

  int max_retries = 2;

 private:
  std::shared_ptr<ports::LLMClient> llm_;
  std::shared_ptr<LessonEngine> lessons_;
};

std::shared_ptr<MetaPlanner> NewMetaPlanner(std::shared_ptr<ports::LLMClient> llm,
                                            std::shared_ptr<LessonEngine> lessons);

class SelfHealingTaskRunner {
 public:
  virtual ~SelfHealingTaskRunner() = default;
  virtual Result<HealingResult> Run(const Context& ctx, const FixPlan* plan) = 0;
};

// Takes a plan through detect, classify, the recurring check, the
// dependency check, a worktree, a model-written patch, tests, the quality
// gate and the merge; every failure is a step, never an error. Once a
// worktree exists it is destroyed on every way out.
class DefaultSelfHealingTaskRunner final : public SelfHealingTaskRunner {
 public:
  // Every collaborator may be absent.
  DefaultSelfHealingTaskRunner(std::shared_ptr<ErrorDetector> detector, std::shared_ptr<WorktreeManager> worktrees,
                               std::shared_ptr<QualityGate> gate, std::shared_ptr<ports::LLMClient> llm,
                               std::shared_ptr<Clock> clock = SystemClock())
      : detector_(std::move(detector)),
        worktrees_(std::move(worktrees)),
        gate_(std::move(gate)),
        llm_(std::move(llm)),
        clock_(std::move(clock)) {}

  Result<HealingResult> Run(const Context& ctx, const FixPlan* plan) override;

 private:
  ErrorCategory classify(const ErrorRecord& record) const;
  bool isRecurring(const Context& ctx, const ErrorRecord& record) const;
  Result<std::string> generatePatch(const Context& ctx, const ErrorRecord& record) const;
  void runInWorktree(const Context& ctx, const ErrorRecord& record, const WorktreePtr& wt,
                     HealingResult& result) const;

  std::shared_ptr<ErrorDetector> detector_;
  std::shared_ptr<WorktreeManager> worktrees_;
  std::shared_ptr<QualityGate> gate_;
  std::shared_ptr<ports::LLMClient> llm_;
  std::shared_ptr<Clock> clock_;
};

std::shared_ptr<DefaultSelfHealingTaskRunner> NewSelfHealingTaskRunnerWithDeps(
    std::shared_ptr<ErrorDetector> detector, std::shared_ptr<WorktreeManager> worktrees,
    std::shared_ptr<QualityGate> gate, std::shared_ptr<ports::LLMClient> llm,
    std::shared_ptr<Clock> clock = SystemClock());

}  // namespace tovarin::evolution
