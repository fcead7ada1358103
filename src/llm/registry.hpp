// The model registry as the model layer sees it: one entry per model the
// system can call, the store interface every reader and writer goes through,
// and the optional capabilities a store may offer (asked for with
// dynamic_cast).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/time.hpp"

namespace tovarin::llm {

// One registry model. Whether api_key holds the stored (encrypted) form or
// the plain key depends on the read that produced the entry.
struct ModelRegistryEntry {
  int64_t id = 0;
  std::string name;
  std::string provider;
  std::string display_name;
  int max_tokens = 0;
  int context_window = 0;  // 0: not set
  bool enabled = false;
  std::string api_base;
  std::string api_key;
  bool is_custom = false;
  std::string category;
  std::vector<std::string> capabilities;
  double cost_per_m_input = 0;
  double cost_per_m_output = 0;
  bool is_default = false;
  bool is_locked = false;
  std::string routing_method;  // "newapi", "direct", "local" or ""
  std::string account_id;      // "" for rows shared by all accounts
  Time created_at;
  Time updated_at;
};

class ModelRegistryStore {
 public:
  virtual ~ModelRegistryStore() = default;
  virtual Status Create(const Context& ctx, const ModelRegistryEntry& entry) = 0;
  virtual Status Delete(const Context& ctx, const std::string& name) = 0;
  // nullopt and no error when there is no such row; the key as stored.
  virtual Result<std::optional<ModelRegistryEntry>> Get(const Context& ctx, const std::string& name) = 0;
  // nullopt and no error when no row is the default.
  virtual Result<std::optional<ModelRegistryEntry>> GetDefault(const Context& ctx) = 0;
  // As Get, with the plain key.
  virtual Result<std::optional<ModelRegistryEntry>> GetForProvider(const Context& ctx, const std::string& name) = 0;
  virtual Result<std::vector<ModelRegistryEntry>> List(const Context& ctx) = 0;
  virtual Status SetDefault(const Context& ctx, const std::string& name) = 0;
  virtual Status Update(const Context& ctx, const ModelRegistryEntry& entry) = 0;
};

// Start-up repair of a built-in row's routing (base, routing method,
// enabled). Never scoped to an account. Returns whether a row changed.
class builtinRouterRepairer {
 public:
  virtual ~builtinRouterRepairer() = default;
  virtual Result<bool> RepairBuiltinRouting(const Context& ctx, const std::string& target, const std::string& base,
                                            const std::string& routing_method, bool enabled) = 0;
};

// Start-up repair of a built-in row whose context window is not set.
class builtinContextWindowRepairer {
 public:
  virtual ~builtinContextWindowRepairer() = default;
  virtual Result<bool> RepairBuiltinContextWindow(const Context& ctx, const std::string& name, int window) = 0;
};

// The remembered previous default of a temporary default switch, for the
// model management side's default-model check.
class defaultFallbackStore {
 public:
  virtual ~defaultFallbackStore() = default;
  virtual Status ClearDefaultFallback(const Context& ctx) = 0;
  virtual Result<std::string> GetDefaultFallback(const Context& ctx) = 0;
  virtual Status SetDefaultWithFallback(const Context& ctx, const std::string& name, const std::string& from) = 0;
};

}  // namespace tovarin::llm
