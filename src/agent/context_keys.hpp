// Values that travel with delegated work in the call context: the
// conversation, the worker level and session, the user's model and pricing
// tier, the background task with its goal, progress store and parent, the
// label its files are credited to and the approval mode. Keys that a lower
// area reads are declared there once (ports/agent_context.hpp, the model
// layer's session-model rules, the approval slot); the functions here are
// the same keys under the delegation layer's names, so every writer and
// reader meets on one key object. Every reader answers the zero value when
// the key is absent or holds a value of another type.
//
// Also the per-turn record that limits spawn_worker to one dispatch, plus
// one retry at another level, per chat turn.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "llm/agent/peak_window.hpp"
#include "storage/agent/agent_task.hpp"

namespace tovarin::agent {

// ---- conversation, level, models ------------------------------------------------------

// "tovarin_conversation_id"; an empty id leaves ctx unchanged.
Context WithConversationID(const Context& ctx, const std::string& id);
std::string ConversationIDFromContext(const Context& ctx);

// "tovarin_worker_level", stored as given.
Context ContextWithWorkerLevel(const Context& ctx, const std::string& level);
std::string WorkerLevelFromContext(const Context& ctx);

// "tovarin_user_model", also when empty.
Context WithUserModel(const Context& ctx, const std::string& model);
std::string UserModelFromContext(const Context& ctx);

// Keys nothing writes yet; whoever starts writing them uses these types.
const ContextKey<std::string>& modelOverrideKey();                // "tovarin_model_override"
const ContextKey<std::vector<std::string>>& toolsWhitelistKey();  // "tovarin_tools_whitelist"
std::string ModelOverrideFromContext(const Context& ctx);
std::vector<std::string> ToolsWhitelistFromContext(const Context& ctx);

// ---- the per-turn spawn_worker guard --------------------------------------------------

// One record per chat turn, shared through the context. Its writers are the
// turn's tool calls, which run one after another; the lock only keeps a
// stray concurrent reader well-defined.
struct spawnWorkerGuardState {
  bool called = false;     // a call was accepted in this turn
  bool failed = false;     // a dispatch or synchronous run failed
  std::string firstLevel;  // of the first accepted call, or of the first failure before any
  std::string lastLevel;   // of the latest accepted call
  bool delivered = false;  // a synchronous run delivered a partial result
  bool retried = false;    // the turn's one retry is used
};

const ContextKey<std::shared_ptr<spawnWorkerGuardState>>& spawnWorkerGuardKey();  // "tovarin_spawn_worker_called"

// A fresh, all-zero record for the turn.
Context InitSpawnWorkerGuard(const Context& ctx);
// The turn's record, nullptr without one (tests read its fields).
std::shared_ptr<spawnWorkerGuardState> SpawnWorkerGuardFromContext(const Context& ctx);
// Without a record: false, and every mark does nothing.
bool SpawnWorkerCalled(const Context& ctx);
void MarkSpawnWorkerCalled(const Context& ctx, const std::string& level);
// Only the first failure of a turn is recorded.
void MarkSpawnWorkerFailed(const Context& ctx, const std::string& level);
void MarkSpawnWorkerDelivered(const Context& ctx);
void MarkSpawnWorkerRetried(const Context& ctx);
// A call was accepted, no retry was used, nothing partial was delivered, and
// the normalised level differs from the last accepted one.
bool SpawnWorkerRetryAllowed(const Context& ctx, const std::string& level);
// Trimmed and lower-cased; "" and "lite" are "lite", "expert" and
// "specialist" are "specialist"; anything else stays as trimmed and lowered.
std::string normalizeGuardLevel(std::string_view level);

// ---- approval mode --------------------------------------------------------------------

// "ask", "auto" or "readonly": the approval slot's mode text.
using ApprovalMode = std::string;
// An empty mode leaves ctx unchanged.
Context WithApprovalMode(const Context& ctx, const ApprovalMode& mode);
// The stored non-empty mode, else "ask".
ApprovalMode ApprovalModeFromContext(const Context& ctx);

// ---- the background task --------------------------------------------------------------

Context WithTaskID(const Context& ctx, const std::string& id);
std::string TaskIDFromContext(const Context& ctx);
Context WithTaskGoal(const Context& ctx, const std::string& goal);
std::string TaskGoalFromContext(const Context& ctx);
// "tovarin_artifact_source_task": what the files a job writes are credited to.
Context WithArtifactSourceTask(const Context& ctx, const std::string& label);
std::string ArtifactSourceTaskFromContext(const Context& ctx);
Context WithTaskProgressRepo(const Context& ctx, std::shared_ptr<storage::agent::TaskRepository> repo);
std::shared_ptr<storage::agent::TaskRepository> TaskProgressRepoFromContext(const Context& ctx);
// An empty id leaves ctx unchanged.
Context WithParentWorkerTaskID(const Context& ctx, const std::string& id);
std::string ParentWorkerTaskIDFromContext(const Context& ctx);
Context WithWorkerRootID(const Context& ctx, const std::string& id);
std::string WorkerRootIDFromContext(const Context& ctx);
// "worker:" + conversation id + ":" + level; an empty id leaves ctx unchanged.
Context WithWorkerSessionID(const Context& ctx, const std::string& id);
std::string WorkerSessionIDFromContext(const Context& ctx);

// ---- pricing tier ---------------------------------------------------------------------

Context ContextWithPeakResolver(const Context& ctx, std::shared_ptr<llm::agent::PeakResolver> resolver);
std::shared_ptr<llm::agent::PeakResolver> PeakResolverFromContext(const Context& ctx);
Context ContextWithPeakTier(const Context& ctx, const llm::agent::PeakTier& tier);
// "" when absent.
llm::agent::PeakTier PeakTierFromContext(const Context& ctx);

}  // namespace tovarin::agent
