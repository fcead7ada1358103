// The built-in hosted models and the start-up pass that keeps them in the
// registry: missing rows are created, the routing of existing rows is put
// back to what this version expects, a missing context window is filled in,
// and "tovarin-flash" is marked default again when no row is. Also the fixed
// output-token ceilings and the listing sets that other parts consult.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "foundation/logging/logging.hpp"
#include "llm/registry.hpp"

namespace tovarin::llm {

inline constexpr int kBuiltinContextWindow = 131072;
inline constexpr int kMaxOutputHardCap = 131072;
inline constexpr const char* kFactoryDefaultModel = "tovarin-flash";

// The eight built-in rows, in order. The DashScope rows carry the current
// DashScope root; the gateway rows no base (they get the gateway base).
std::vector<ModelRegistryEntry> DefaultDashScopeModels();

// The routing a built-in row must have.
struct builtinRoutingTarget {
  std::string APIBase;  // "" fixes no base
  std::string RoutingMethod;
  bool Enabled = false;
  bool FromConfig = false;  // the base is the configured gateway base
};
// Name to target: the six targeted built-in rows and "tovarin-vision".
std::map<std::string, builtinRoutingTarget> builtinRoutingTargets();

const std::map<std::string, int>& SystemModelMaxOutputTokens();
const std::map<std::string, int>& ProviderMaxOutputTokens();
// The largest output of one call for the provider (exact, case-sensitive
// name): the table's value, 8192 for a provider outside it.
int ProviderOutputLimit(const std::string& provider);
const std::set<std::string>& frontendVisibleSystemModels();
const std::set<std::string>& premiumModels();
const std::set<std::string>& customizableModels();

// The gateway base for "newapi" rows: the configured "newapi_base_url" (or
// the default gateway), trailing "/" removed, "/v1" appended unless present.
std::string newAPIV1BaseFromConfig();

// Every value of SystemModelMaxOutputTokens lies in 1..kMaxOutputHardCap.
Status ValidateMaxOutputTables();

// The start-up pass over the registry. Failures of single rows are logged
// and passed over; only a bad ceiling table fails it (before any access).
// The repairs run only when the store offers builtinRouterRepairer and
// builtinContextWindowRepairer. A null store does nothing.
Status EnsureDefaultModels(const Context& ctx, ModelRegistryStore* store, logging::Logger log = {});

}  // namespace tovarin::llm

namespace tovarin::llm::detail {
// ValidateMaxOutputTables over a given table (tests).
Status ValidateMaxOutputTable(const std::map<std::string, int>& table);
}  // namespace tovarin::llm::detail
