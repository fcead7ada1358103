// Hooks: guards that see every tool call of a run before and after the tool
// runs. A pre-hook may block a call (its message stands in for the result);
// a post-hook may return a hint for the model. A chain runs one call through
// its hooks and the tool.
//
// Every run gets a chain of its own hook objects (NewRunFCHookChain): hooks
// shared between runs would let one conversation's calls trip another's
// guards, and one run's Reset wipe the counters of a run in flight.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/json.hpp"
#include "fc/detectors.hpp"
#include "fc/ports.hpp"
#include "fc/records.hpp"
#include "fc/tool_failure.hpp"
#include "llm/chat/chat.hpp"

namespace tovarin::fc {

// ---- texts --------------------------------------------------------------------------

inline constexpr std::string_view kRepeatDetectedFormat =
    "repeat detected: identical tool_call for {} consecutive rounds";
inline constexpr std::string_view kIdleDetectedFormat =
    "idle detected: identical tool_call executed for {} consecutive rounds";
inline constexpr std::string_view kConvergenceHint =
    "[PROGRESS HINT] output convergence detected: tool not making progress";
inline constexpr std::string_view kProgressHintPrefix = "[PROGRESS HINT] ";

// ---- hooks --------------------------------------------------------------------------

class FCHook {
 public:
  virtual ~FCHook() = default;
  virtual std::string Name() const = 0;
  // A hint for the model, or "".
  virtual std::string PostExec(const Context& ctx, const std::string& tool_name, const std::string& result,
                               bool success) = 0;
  // "" allows the call; any other text blocks it and is the block message.
  virtual std::string PreExec(const Context& ctx, const std::string& tool_name, const SortedJson& args) = 0;
  // Forgets everything gathered so far.
  virtual void Reset() = 0;
};

// An optional second face of a hook.
class WarningHook {
 public:
  virtual ~WarningHook() = default;
  virtual std::vector<FCWarning> Warnings() = 0;
};

// Asks a stagnation detector before each call.
class StagnationHook final : public FCHook {
 public:
  explicit StagnationHook(std::shared_ptr<StagnationDetector> detector) : detector_(std::move(detector)) {}
  std::string Name() const override { return "stagnation"; }
  std::string PostExec(const Context&, const std::string&, const std::string&, bool) override { return ""; }
  std::string PreExec(const Context& ctx, const std::string& tool_name, const SortedJson& args) override;
  void Reset() override;

 private:
  std::shared_ptr<StagnationDetector> detector_;
};

// Counts each call and blocks from a tool's hard limit on.
class FrequencyHook final : public FCHook {
 public:
  explicit FrequencyHook(std::shared_ptr<ToolFrequencyDetector> detector) : detector_(std::move(detector)) {}
  std::string Name() const override { return "frequency"; }
  std::string PostExec(const Context&, const std::string&, const std::string&, bool) override { return ""; }
  std::string PreExec(const Context& ctx, const std::string& tool_name, const SortedJson& args) override;
  void Reset() override;

 private:
  std::shared_ptr<ToolFrequencyDetector> detector_;
};

// Blocks the third identical call in a row.
class RepeatGuardHook final : public FCHook {
 public:
  explicit RepeatGuardHook(int64_t max_round) : maxRound_(max_round) {}
  std::string Name() const override { return "repeat_guard"; }
  std::string PostExec(const Context&, const std::string&, const std::string&, bool) override { return ""; }
  std::string PreExec(const Context& ctx, const std::string& tool_name, const SortedJson& args) override;
  void Reset() override;

 private:
  std::mutex mu_;
  repeatDetector detector_;
  int64_t maxRound_;
};

// Blocks the second identical call in a row.
class IdleGuardHook final : public FCHook {
 public:
  std::string Name() const override { return "idle_guard"; }
  std::string PostExec(const Context&, const std::string&, const std::string&, bool) override { return ""; }
  std::string PreExec(const Context& ctx, const std::string& tool_name, const SortedJson& args) override;
  void Reset() override;

 private:
  std::mutex mu_;
  idleDetector detector_;
};

// Hints once when three results in a row look the same.
class ConvergenceHook final : public FCHook {
 public:
  std::string Name() const override { return "convergence"; }
  std::string PostExec(const Context& ctx, const std::string& tool_name, const std::string& result,
                       bool success) override;
  std::string PreExec(const Context&, const std::string&, const SortedJson&) override { return ""; }
  void Reset() override;

 private:
  std::mutex mu_;
  outputConvergenceDetector detector_;
  bool warned_ = false;
};

// Hints with the tools no later result mentions.
class DanglingHook final : public FCHook {
 public:
  std::string Name() const override { return "dangling"; }
  std::string PostExec(const Context& ctx, const std::string& tool_name, const std::string& result,
                       bool success) override;
  std::string PreExec(const Context&, const std::string&, const SortedJson&) override { return ""; }
  void Reset() override;

 private:
  std::mutex mu_;
  danglingToolDetector detector_;
};

// Checks a call's arguments against the output schema of its tool's
// definition. The first two invalid calls of a tool in a row are blocked
// with the validator's correction prompt; the third runs, and the count
// starts again.
class SchemaValidationHook final : public FCHook {
 public:
  explicit SchemaValidationHook(std::shared_ptr<llm::chat::OutputValidator> validator)
      : validator_(std::move(validator)) {}
  std::string Name() const override { return "schema_validation"; }
  std::string PostExec(const Context&, const std::string&, const std::string&, bool) override { return ""; }
  std::string PreExec(const Context& ctx, const std::string& tool_name, const SortedJson& args) override;
  // Forgets the failure counts; the schemas stay.
  void Reset() override;

  // Takes the schemas of these definitions (a later one of a name wins);
  // tools without one are not checked.
  void UpdateSchemas(const std::vector<FCToolDef>& tool_defs);
  int64_t SchemaFailCount(const std::string& tool_name) const;
  bool HasSchema(const std::string& tool_name) const;
  // "SchemaValidationHook(schemas=2, validator=true)"
  std::string String() const;

  // Invalid calls in a row that are blocked before one is let through.
  static constexpr int64_t kMaxBlockedAttempts = 2;

 private:
  std::shared_ptr<llm::chat::OutputValidator> validator_;
  mutable std::shared_mutex mu_;
  std::map<std::string, llm::chat::OutputSchema> schemas_;
  std::map<std::string, int64_t> failCount_;
};

std::shared_ptr<StagnationHook> NewStagnationHook(std::shared_ptr<StagnationDetector> detector);
std::shared_ptr<FrequencyHook> NewFrequencyHook(std::shared_ptr<ToolFrequencyDetector> detector);
std::shared_ptr<RepeatGuardHook> NewRepeatGuardHook(int64_t max_round);
std::shared_ptr<IdleGuardHook> NewIdleGuardHook();
std::shared_ptr<ConvergenceHook> NewConvergenceHook();
std::shared_ptr<DanglingHook> NewDanglingHook();
std::shared_ptr<SchemaValidationHook> NewSchemaValidationHook(std::shared_ptr<llm::chat::OutputValidator> validator);

// ---- chain --------------------------------------------------------------------------

// Really runs a tool: (ctx, tool name, args) → result, success, error.
using FCToolExecutor = std::function<ToolExecResult(const Context&, const std::string&, const SortedJson&)>;

struct FCHookResult {
  std::string result;
  bool success = false;
  std::vector<std::string> hints;
  bool blocked = false;
  std::string block_hook;  // the blocking hook's name
};

class FCHookChain {
 public:
  // Keeps the order; null entries are dropped. The list never changes.
  explicit FCHookChain(std::vector<std::shared_ptr<FCHook>> hooks);

  // Pre-hooks in order (the first block stops everything), then the
  // executor (its error is not passed on), then post-hooks last to first.
  FCHookResult Execute(const Context& ctx, const std::string& tool_name, const SortedJson& args,
                       const FCToolExecutor& executor) const;
  void Reset();
  std::vector<std::string> Names() const;
  std::vector<std::shared_ptr<FCHook>> Hooks() const;
  std::vector<FCWarning> GetWarnings() const;

 private:
  std::vector<std::shared_ptr<FCHook>> hooks_;
  mutable std::mutex mu_;
};

std::shared_ptr<FCHookChain> NewFCHookChain(std::vector<std::shared_ptr<FCHook>> hooks);

// Execute on a chain that may be absent: without one the executor runs
// directly (and without an executor nothing runs).
FCHookResult ExecuteHookChain(const FCHookChain* chain, const Context& ctx, const std::string& tool_name,
                              const SortedJson& args, const FCToolExecutor& executor);

// A new chain of new hooks: "stagnation", "frequency", "repeat_guard" (3),
// "idle_guard", "convergence", "dangling".
std::shared_ptr<FCHookChain> DefaultFCHookChain();

// The chain of one run: a new schema hook over validator (when there is
// one) with the schemas of tool_defs, followed by a new default chain's hooks.
std::shared_ptr<FCHookChain> NewRunFCHookChain(std::shared_ptr<llm::chat::OutputValidator> validator,
                                               const std::vector<FCToolDef>& tool_defs);

}  // namespace tovarin::fc
