/*
 * Stores and reads the values that delegated work carries in its call context. Writers return a
 * context made from the given one, and readers answer an empty value where nothing is stored,
 * except where the approval or model layer sets its own rule. Some keys are built here, others
 * belong to the ports header, and the user model, approval mode and pricing tier are forwarded
 * whole to the layers that own them. The spawn_worker guard differs: the context holds a pointer
 * to one mutable record, so InitSpawnWorkerGuard must come first, and later marks change that
 * record instead of making a new context.
 */
#include "agent/context_keys.hpp"

#include <mutex>
#include <utility>

#include "common/text.hpp"
#include "fc/approval/approval_slot.hpp"
#include "foundation/ports/agent_context.hpp"
#include "llm/agent/model_resolve.hpp"

namespace tovarin::agent {

namespace {

// The key is a function-local static: it is built on first use, safely even when threads race, and
// each call returns the same object, so writer and reader share one key. The other key functions
// here work alike.
const ContextKey<std::string>& taskIDKey() {
  static const ContextKey<std::string> key("taskIDCtxKey");
  return key;
}
const ContextKey<std::string>& taskGoalKey() {
  static const ContextKey<std::string> key("taskGoalCtxKey");
  return key;
}
const ContextKey<std::shared_ptr<storage::agent::TaskRepository>>& taskProgressRepoKey() {
  static const ContextKey<std::shared_ptr<storage::agent::TaskRepository>> key("taskProgressRepoCtxKey");
  return key;
}
const ContextKey<std::string>& parentWorkerTaskIDKey() {
  static const ContextKey<std::string> key("parentWorkerTaskIDCtxKey");
  return key;
}
const ContextKey<std::string>& workerRootIDKey() {
  static const ContextKey<std::string> key("workerRootIDKey");
  return key;
}

Context setIfNotEmpty(const Context& ctx, const ContextKey<std::string>& key, const std::string& v) {
  // With an empty value the caller's context comes back as it is, so a value set earlier stays
  // readable instead of being replaced by "".
  return v.empty() ? ctx : ctx.WithValue(key, v);
}

// The guard record under its lock; nothing without a record.
template <class F>
void withGuard(const Context& ctx, F&& f) {
  // This takes no lock itself; each callback locks guardMu around its use of the fields. The local
  // shared_ptr keeps the record alive while f runs.
  auto g = SpawnWorkerGuardFromContext(ctx);
  if (!g) return;
  f(*g);
}

// One mutex serves the records of all turns. It is not recursive, so a callback holding it must
// not call another guard function that locks it.
std::mutex& guardMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

Context WithConversationID(const Context& ctx, const std::string& id) {
  return setIfNotEmpty(ctx, ports::kConversationIDKey, id);
}
std::string ConversationIDFromContext(const Context& ctx) { return ctx.Text(ports::kConversationIDKey); }

Context ContextWithWorkerLevel(const Context& ctx, const std::string& level) {
  // Stored without trimming or aliasing; only the guard functions normalise a level.
  return ctx.WithValue(ports::kWorkerLevelKey, level);
}
std::string WorkerLevelFromContext(const Context& ctx) { return ctx.Text(ports::kWorkerLevelKey); }

Context WithUserModel(const Context& ctx, const std::string& model) { return llm::agent::WithUserModel(ctx, model); }
std::string UserModelFromContext(const Context& ctx) { return llm::agent::UserModelFromContext(ctx); }

const ContextKey<std::string>& modelOverrideKey() {
  static const ContextKey<std::string> key("tovarin_model_override");
  return key;
}
const ContextKey<std::vector<std::string>>& toolsWhitelistKey() {
  static const ContextKey<std::vector<std::string>> key("tovarin_tools_whitelist");
  return key;
}
std::string ModelOverrideFromContext(const Context& ctx) { return ctx.Text(modelOverrideKey()); }
std::vector<std::string> ToolsWhitelistFromContext(const Context& ctx) {
  // Value answers a pointer, null when the key is absent. The list is copied out, so the caller
  // may change its copy freely.
  const auto* v = ctx.Value(toolsWhitelistKey());
  return v ? *v : std::vector<std::string>();
}

// ---- guard ------------------------------------------------------------------------------

const ContextKey<std::shared_ptr<spawnWorkerGuardState>>& spawnWorkerGuardKey() {
  static const ContextKey<std::shared_ptr<spawnWorkerGuardState>> key("tovarin_spawn_worker_called");
  return key;
}

Context InitSpawnWorkerGuard(const Context& ctx) {
  // Contexts made from the result carry the same pointer, so a mark set through one of them is
  // seen through the others. A new turn needs a new call, because nothing here sets a flag back to
  // false.
  return ctx.WithValue(spawnWorkerGuardKey(), std::make_shared<spawnWorkerGuardState>());
}

std::shared_ptr<spawnWorkerGuardState> SpawnWorkerGuardFromContext(const Context& ctx) {
  const auto* g = ctx.Value(spawnWorkerGuardKey());
  // Without a record the result is nullptr, which withGuard turns into doing nothing.
  return g ? *g : nullptr;
}

bool SpawnWorkerCalled(const Context& ctx) {
  // Stays false when the callback never runs, so a missing record and an unmarked one look the
  // same to the caller.
  bool called = false;
  withGuard(ctx, [&](spawnWorkerGuardState& g) {
    std::lock_guard lk(guardMu());
    called = g.called;
  });
  return called;
}

void MarkSpawnWorkerCalled(const Context& ctx, const std::string& level) {
  withGuard(ctx, [&](spawnWorkerGuardState& g) {
    const std::string n = normalizeGuardLevel(level);
    std::lock_guard lk(guardMu());
    g.called = true;
    g.lastLevel = n;
    // The first level is kept and the last one follows each call: after "Lite" and then "expert",
    // firstLevel is "lite" and lastLevel is "specialist".
    if (g.firstLevel.empty()) g.firstLevel = n;
  });
}

void MarkSpawnWorkerFailed(const Context& ctx, const std::string& level) {
  withGuard(ctx, [&](spawnWorkerGuardState& g) {
    const std::string n = normalizeGuardLevel(level);
    std::lock_guard lk(guardMu());
    // A later failure must not touch the record again.
    if (g.failed) return;
    g.failed = true;
    // Filled only when neither an accepted call nor a failure has set it. lastLevel is left alone,
    // so the retry check keeps comparing with the last accepted call.
    if (g.firstLevel.empty()) g.firstLevel = n;
  });
}

void MarkSpawnWorkerDelivered(const Context& ctx) {
  withGuard(ctx, [&](spawnWorkerGuardState& g) {
    std::lock_guard lk(guardMu());
    // From here on SpawnWorkerRetryAllowed answers false for this turn, whatever the level.
    g.delivered = true;
  });
}

void MarkSpawnWorkerRetried(const Context& ctx) {
  withGuard(ctx, [&](spawnWorkerGuardState& g) {
    std::lock_guard lk(guardMu());
    // Uses up the turn's one retry. SpawnWorkerRetryAllowed only reads the record, so the caller
    // has to set this mark itself when it goes ahead.
    g.retried = true;
  });
}

bool SpawnWorkerRetryAllowed(const Context& ctx, const std::string& level) {
  bool allowed = false;
  withGuard(ctx, [&](spawnWorkerGuardState& g) {
    const std::string n = normalizeGuardLevel(level);
    std::lock_guard lk(guardMu());
    // After an accepted "expert" call, "specialist" is refused because both normalise to the same
    // level, while "lite" or "" is allowed. Before any accepted call the answer is false. The
    // failed flag is not consulted.
    allowed = g.called && !g.retried && !g.delivered && n != g.lastLevel;
  });
  return allowed;
}

std::string normalizeGuardLevel(std::string_view level) {
  // Trimming comes before the empty test, so a level of blanks counts as "lite" too. " Expert "
  // becomes "specialist", and an unlisted "Pro" becomes "pro".
  std::string l = ToLower(TrimSpace(level));
  if (l.empty() || l == "lite") return "lite";
  if (l == "expert" || l == "specialist") return "specialist";
  return l;
}

// ---- approval mode ----------------------------------------------------------------------

Context WithApprovalMode(const Context& ctx, const ApprovalMode& mode) {
  return fc::approval::WithApprovalMode(ctx, mode);
}
ApprovalMode ApprovalModeFromContext(const Context& ctx) { return fc::approval::ApprovalModeFromContext(ctx); }

// ---- background task --------------------------------------------------------------------

Context WithTaskID(const Context& ctx, const std::string& id) { return ctx.WithValue(taskIDKey(), id); }
std::string TaskIDFromContext(const Context& ctx) { return ctx.Text(taskIDKey()); }
// The goal is stored as given, even when empty, unlike the values that go through setIfNotEmpty.
Context WithTaskGoal(const Context& ctx, const std::string& goal) { return ctx.WithValue(taskGoalKey(), goal); }
std::string TaskGoalFromContext(const Context& ctx) { return ctx.Text(taskGoalKey()); }
Context WithArtifactSourceTask(const Context& ctx, const std::string& label) {
  return ctx.WithValue(ports::kArtifactSourceTaskKey, label);
}
std::string ArtifactSourceTaskFromContext(const Context& ctx) { return ctx.Text(ports::kArtifactSourceTaskKey); }
Context WithTaskProgressRepo(const Context& ctx, std::shared_ptr<storage::agent::TaskRepository> repo) {
  return ctx.WithValue(taskProgressRepoKey(), std::move(repo));
}
std::shared_ptr<storage::agent::TaskRepository> TaskProgressRepoFromContext(const Context& ctx) {
  const auto* r = ctx.Value(taskProgressRepoKey());
  // An absent key and a stored null pointer both give nullptr, so one check by the caller covers
  // both.
  return r ? *r : nullptr;
}
Context WithParentWorkerTaskID(const Context& ctx, const std::string& id) {
  // An empty id does not clear a parent set earlier; that parent stays readable from the returned
  // context.
  return setIfNotEmpty(ctx, parentWorkerTaskIDKey(), id);
}
std::string ParentWorkerTaskIDFromContext(const Context& ctx) { return ctx.Text(parentWorkerTaskIDKey()); }
Context WithWorkerRootID(const Context& ctx, const std::string& id) { return ctx.WithValue(workerRootIDKey(), id); }
std::string WorkerRootIDFromContext(const Context& ctx) { return ctx.Text(workerRootIDKey()); }
Context WithWorkerSessionID(const Context& ctx, const std::string& id) {
  // As with the parent id, an empty session id keeps the one already in the context.
  return setIfNotEmpty(ctx, ports::kWorkerSessionIDKey, id);
}
std::string WorkerSessionIDFromContext(const Context& ctx) { return ctx.Text(ports::kWorkerSessionIDKey); }

// ---- pricing tier -----------------------------------------------------------------------

Context ContextWithPeakResolver(const Context& ctx, std::shared_ptr<llm::agent::PeakResolver> resolver) {
  // The model layer owns the resolver and tier keys, so values set here are the ones its own
  // readers find. The move passes on this function's share of the resolver instead of adding
  // another.
  return llm::agent::ContextWithPeakResolver(ctx, std::move(resolver));
}
std::shared_ptr<llm::agent::PeakResolver> PeakResolverFromContext(const Context& ctx) {
  return llm::agent::PeakResolverFromContext(ctx);
}
Context ContextWithPeakTier(const Context& ctx, const llm::agent::PeakTier& tier) {
  return llm::agent::ContextWithPeakTier(ctx, tier);
}
llm::agent::PeakTier PeakTierFromContext(const Context& ctx) { return llm::agent::PeakTierFromContext(ctx); }

}  // namespace tovarin::agent
