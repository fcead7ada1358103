// Which model a session calls: the user's own choice carried in the call
// context, the registry's default model, the local model while offline, and
// the built-in model of the worker level. A name the registry no longer
// holds never reaches the router: the existence test installed at start
// replaces it. Every value here is process-wide and read and written as a
// whole by any task; no lock is held.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/context.hpp"

namespace tovarin::llm::agent {

// Whether the model registry still holds a name.
using ModelExistsFunc = std::function<bool(const std::string& name)>;
// Takes one finished warning text.
using WarnFunc = std::function<void(const std::string& message)>;

// The built-in models the worker level chooses between.
inline constexpr std::string_view kFlashModel = "tovarin-flash";
inline constexpr std::string_view kProModel = "tovarin-pro";

// Replaces the existence test (absent: every name exists) and the warning
// sink (absent: silent) together.
void SetModelExistenceChecker(ModelExistsFunc exists, WarnFunc warn);
// The registry's default model; it fixes the model of every session without
// a user model unless it is one of the two level models.
void SetDirectDefaultModel(const std::string& name);

// The user's model under "tovarin_user_model" ("" for a system model).
Context WithUserModel(const Context& ctx, const std::string& model);
// "" when the context carries none.
std::string UserModelFromContext(const Context& ctx);

// The model for a session: the user's model (or its replacement when it was
// deleted), else the local model while offline, else a direct default that
// is not a level model and still exists, else the level's built-in model
// ("pro" and "expert": tovarin-pro; any other level: tovarin-flash).
// Never fails.
std::string ResolveSessionModel(const std::string& user_model, const std::string& level);

}  // namespace tovarin::llm::agent

// Shared with the pricing tiers in this folder.
namespace tovarin::llm::agent::detail {
// "" exists; with no test installed every name exists.
bool modelExists(const std::string& name);
// Hands the text to the installed sink, if any.
void modelResolveWarnf(const std::string& message);
// The safety net after a resolution: name when it exists, else the direct
// default when it differs and exists, else tovarin-flash.
std::string sanitizeResolvedModel(std::string_view caller, const std::string& name);
std::string getDirectDefaultModel();
bool isRouteTierModel(std::string_view name);
}  // namespace tovarin::llm::agent::detail

namespace tovarin::llm::agent::testing {
// No existence test, no sink, no direct default.
void ResetModelResolve();
}  // namespace tovarin::llm::agent::testing
