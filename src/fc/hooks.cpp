/*
 * Runs a tool call through a chain of guards that can block it beforehand or add hints afterwards.
 * ExecuteHookChain hands over to FCHookChain::Execute, which asks the PreExec methods, runs the
 * tool and then collects texts from the PostExec methods; an empty string means no objection or no
 * hint. The guards gather state from call to call, in detectors or in failure counts, until Reset
 * clears it, so the order and number of calls affect the verdicts. NewRunFCHookChain builds a
 * chain with fresh state and puts the schema check in front.
 */
#include "fc/hooks.hpp"

#include <fmt/format.h>

#include "common/json.hpp"

namespace tovarin::fc {

// ---- the six default hooks ----------------------------------------------------------

std::string StagnationHook::PreExec(const Context&, const std::string& tool_name, const SortedJson&) {
  // A hook without a detector lets every call pass.
  if (!detector_) return "";
  StagnationCheck check = detector_->CheckBeforeExecution(tool_name);
  return check.blocked ? check.reason : "";
}

void StagnationHook::Reset() {
  if (detector_) detector_->Reset();
}

std::string FrequencyHook::PreExec(const Context&, const std::string& tool_name, const SortedJson&) {
  if (!detector_) return "";
  // The call is recorded as part of the check, so it still counts when a later hook of the chain
  // blocks it.
  ToolFrequencyCheck check = detector_->RecordAndCheck(tool_name);
  // A warning is not passed on: only the hard limit blocks.
  return check.block ? check.reason : "";
}

void FrequencyHook::Reset() {
  if (detector_) detector_->Reset();
}

std::string RepeatGuardHook::PreExec(const Context&, const std::string& tool_name, const SortedJson& args) {
  // The signature depends only on the arguments, so it is built before the lock is taken.
  const std::string sig = toolCallSignature(tool_name, args);
  std::lock_guard lk(mu_);
  // Recorded before the question is asked, so the current call is part of the streak: with two
  // identical calls behind it, the third is the one that gets blocked.
  detector_.record(sig);
  if (!detector_.isRepeating()) return "";
  return fmt::format(kRepeatDetectedFormat, maxRound_);
}

void RepeatGuardHook::Reset() {
  std::lock_guard lk(mu_);
  detector_.reset();
}

std::string IdleGuardHook::PreExec(const Context&, const std::string& tool_name, const SortedJson& args) {
  const std::string sig = toolCallSignature(tool_name, args);
  std::lock_guard lk(mu_);
  // As in RepeatGuardHook, the current call counts, so one identical call before it is enough. A
  // blocked call has been recorded as well.
  detector_.record(sig);
  if (!detector_.isIdle()) return "";
  return fmt::format(kIdleDetectedFormat, maxIdleRepeat);
}

void IdleGuardHook::Reset() {
  std::lock_guard lk(mu_);
  detector_.reset();
}

std::string ConvergenceHook::PostExec(const Context&, const std::string&, const std::string& result, bool) {
  std::lock_guard lk(mu_);
  // Every result is recorded, also after the hint was given; warned_ only silences the hint.
  detector_.record({result});
  if (!detector_.isConverged() || warned_) return "";
  warned_ = true;
  return std::string(kConvergenceHint);
}

void ConvergenceHook::Reset() {
  std::lock_guard lk(mu_);
  detector_.reset();
  // Without this, a new convergence after a Reset would never be reported.
  warned_ = false;
}

std::string DanglingHook::PostExec(const Context&, const std::string& tool_name, const std::string& result, bool) {
  std::lock_guard lk(mu_);
  // Each call is passed on as a round of its own, with a single tool and its result.
  detector_.recordRound({tool_name}, result);
  std::string warning = detector_.danglingWarning();
  // The prefix alone would be a non-empty text and would reach the model as a hint without
  // content.
  if (warning.empty()) return "";
  return std::string(kProgressHintPrefix) + warning;
}

void DanglingHook::Reset() {
  std::lock_guard lk(mu_);
  detector_.reset();
}

// ---- schema validation --------------------------------------------------------------

std::string SchemaValidationHook::PreExec(const Context&, const std::string& tool_name, const SortedJson& args) {
  if (!validator_) return "";
  llm::chat::OutputSchema schema;
  {
    std::shared_lock lk(mu_);
    auto it = schemas_.find(tool_name);
    if (it == schemas_.end()) return "";
    // Copied, because UpdateSchemas may replace the map once the lock is released, and a reference
    // into it would then dangle.
    schema = it->second;
  }
  // Dump never fails: bad bytes in texts are replaced.
  const std::string json_text = Dump(args);
  // The validator runs without the lock held.
  llm::chat::ValidationOutcome outcome = validator_->Validate(json_text, &schema);
  std::unique_lock lk(mu_);
  if (outcome.valid) {
    // A valid call ends the streak, so only failures directly after one another add up.
    failCount_[tool_name] = 0;
    return "";
  }
  // A tool's first failure creates its entry with 0. The reference is used only while the lock is
  // held.
  int64_t& count = failCount_[tool_name];
  ++count;
  // With the limit of 2, failures one and two are blocked. The third makes the count 3, sets it
  // back to 0 and passes, and a fourth is blocked again as number one.
  if (count <= kMaxBlockedAttempts) {
    lk.unlock();
    return validator_->CorrectionPrompt(outcome.missing, outcome.type_errors);
  }
  count = 0;  // the third invalid call in a row runs
  return "";
}

void SchemaValidationHook::Reset() {
  std::unique_lock lk(mu_);
  failCount_.clear();
}

// The new map is built without the lock and then put in place in one step, so a reader sees either
// the old set or the new one. It replaces and does not merge: a tool missing from tool_defs loses
// its schema, while failure counts stay.
void SchemaValidationHook::UpdateSchemas(const std::vector<FCToolDef>& tool_defs) {
  std::map<std::string, llm::chat::OutputSchema> schemas;
  for (const FCToolDef& def : tool_defs) {
    if (def.function.output_schema) schemas[def.function.name] = *def.function.output_schema;
  }
  std::unique_lock lk(mu_);
  schemas_ = std::move(schemas);
}

int64_t SchemaValidationHook::SchemaFailCount(const std::string& tool_name) const {
  std::shared_lock lk(mu_);
  auto it = failCount_.find(tool_name);
  // Zero can mean no failure yet, a valid call since, or a third failure that was just let
  // through.
  return it == failCount_.end() ? 0 : it->second;
}

bool SchemaValidationHook::HasSchema(const std::string& tool_name) const {
  std::shared_lock lk(mu_);
  return schemas_.contains(tool_name);
}

std::string SchemaValidationHook::String() const {
  std::shared_lock lk(mu_);
  return fmt::format("SchemaValidationHook(schemas={}, validator={})", schemas_.size(), validator_ != nullptr);
}

// ---- constructors -------------------------------------------------------------------

std::shared_ptr<StagnationHook> NewStagnationHook(std::shared_ptr<StagnationDetector> detector) {
  return std::make_shared<StagnationHook>(std::move(detector));
}
std::shared_ptr<FrequencyHook> NewFrequencyHook(std::shared_ptr<ToolFrequencyDetector> detector) {
  return std::make_shared<FrequencyHook>(std::move(detector));
}
std::shared_ptr<RepeatGuardHook> NewRepeatGuardHook(int64_t max_round) {
  return std::make_shared<RepeatGuardHook>(max_round);
}
std::shared_ptr<IdleGuardHook> NewIdleGuardHook() { return std::make_shared<IdleGuardHook>(); }
std::shared_ptr<ConvergenceHook> NewConvergenceHook() { return std::make_shared<ConvergenceHook>(); }
std::shared_ptr<DanglingHook> NewDanglingHook() { return std::make_shared<DanglingHook>(); }
std::shared_ptr<SchemaValidationHook> NewSchemaValidationHook(std::shared_ptr<llm::chat::OutputValidator> validator) {
  return std::make_shared<SchemaValidationHook>(std::move(validator));
}

// ---- chain --------------------------------------------------------------------------

FCHookChain::FCHookChain(std::vector<std::shared_ptr<FCHook>> hooks) {
  for (auto& h : hooks) {
    // Dropping null entries here is what lets the other methods call each hook without a check.
    if (h) hooks_.push_back(std::move(h));
  }
}

std::shared_ptr<FCHookChain> NewFCHookChain(std::vector<std::shared_ptr<FCHook>> hooks) {
  return std::make_shared<FCHookChain>(std::move(hooks));
}

FCHookResult ExecuteHookChain(const FCHookChain* chain, const Context& ctx, const std::string& tool_name,
                              const SortedJson& args, const FCToolExecutor& executor) {
  if (chain != nullptr) return chain->Execute(ctx, tool_name, args, executor);
  // The empty result has success false and blocked false, so a missing executor can be told from a
  // block.
  if (!executor) return {};
  ToolExecResult ran = executor(ctx, tool_name, args);
  return FCHookResult{.result = std::move(ran.result), .success = ran.success};
}

FCHookResult FCHookChain::Execute(const Context& ctx, const std::string& tool_name, const SortedJson& args,
                                  const FCToolExecutor& executor) const {
  // The hook list never changes once built, so it is read without the lock.
  for (const auto& hook : hooks_) {
    std::string message = hook->PreExec(ctx, tool_name, args);
    if (!message.empty()) {
      // Returning here means that later pre-hooks, the tool and all post-hooks never see the call,
      // so their detectors do not count it.
      return FCHookResult{.result = std::move(message), .success = false, .blocked = true, .block_hook = hook->Name()};
    }
  }
  // Checked only after the pre-hooks, which have therefore already recorded the call.
  if (!executor) return {};
  ToolExecResult ran = executor(ctx, tool_name, args);
  FCHookResult out{.result = std::move(ran.result), .success = ran.success};
  // Post-hooks also run when the tool failed. They all get the same result, as hints are kept
  // apart from it; in the default chain the hint of "dangling" comes before that of "convergence".
  for (auto it = hooks_.rbegin(); it != hooks_.rend(); ++it) {
    std::string hint = (*it)->PostExec(ctx, tool_name, out.result, out.success);
    if (!hint.empty()) out.hints.push_back(std::move(hint));
  }
  return out;
}

void FCHookChain::Reset() {
  std::lock_guard lk(mu_);
  for (const auto& hook : hooks_) hook->Reset();
}

std::vector<std::string> FCHookChain::Names() const {
  std::vector<std::string> names;
  names.reserve(hooks_.size());
  for (const auto& hook : hooks_) names.push_back(hook->Name());
  return names;
}

// The list is a copy but the hook objects are shared, so a Reset through either one affects both.
std::vector<std::shared_ptr<FCHook>> FCHookChain::Hooks() const {
  std::lock_guard lk(mu_);
  return hooks_;
}

std::vector<FCWarning> FCHookChain::GetWarnings() const {
  std::lock_guard lk(mu_);
  std::vector<FCWarning> out;
  for (const auto& hook : hooks_) {
    // Only hooks that also implement WarningHook contribute; the others are skipped.
    if (auto* w = dynamic_cast<WarningHook*>(hook.get())) {
      std::vector<FCWarning> ws = w->Warnings();
      out.insert(out.end(), ws.begin(), ws.end());
    }
  }
  return out;
}

// The order matters, since the first block hides the call from the hooks behind it.
std::shared_ptr<FCHookChain> DefaultFCHookChain() {
  return NewFCHookChain({
      NewStagnationHook(NewStagnationDetector()),
      NewFrequencyHook(NewToolFrequencyDetector()),
      NewRepeatGuardHook(3),
      NewIdleGuardHook(),
      NewConvergenceHook(),
      NewDanglingHook(),
  });
}

std::shared_ptr<FCHookChain> NewRunFCHookChain(std::shared_ptr<llm::chat::OutputValidator> validator,
                                               const std::vector<FCToolDef>& tool_defs) {
  std::vector<std::shared_ptr<FCHook>> hooks;
  if (validator) {
    auto schema_hook = NewSchemaValidationHook(std::move(validator));
    // Done before the chain is built, so the first call is already checked.
    schema_hook->UpdateSchemas(tool_defs);
    // Being first, the schema hook keeps a call it blocks out of the repeat and idle detectors.
    hooks.push_back(std::move(schema_hook));
  }
  // The default chain itself is temporary; its hooks live on through the shared pointers in the
  // copied list.
  for (auto& hook : DefaultFCHookChain()->Hooks()) hooks.push_back(std::move(hook));
  return NewFCHookChain(std::move(hooks));
}

}  // namespace tovarin::fc
