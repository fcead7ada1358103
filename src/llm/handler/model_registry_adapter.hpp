// The registry repository presented as the model layer's store
// (llm::ModelRegistryStore) with every optional capability: the two
// start-up repairs and the default-fallback store. Also the listing form of
// a registry entry and the routing method of a model definition that comes
// without one.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/registry.hpp"
#include "llm/repository/model_registry_repository.hpp"
#include "llm/types.hpp"

namespace tovarin::llm::handler {

class modelRegistryAdapter final : public ModelRegistryStore,
                                   public builtinRouterRepairer,
                                   public builtinContextWindowRepairer,
                                   public defaultFallbackStore {
 public:
  explicit modelRegistryAdapter(std::shared_ptr<repository::ModelRegistryRepository> repo) : repo_(std::move(repo)) {}

  Status Create(const Context& ctx, const ModelRegistryEntry& entry) override;
  Status Delete(const Context& ctx, const std::string& name) override;
  Result<std::optional<ModelRegistryEntry>> Get(const Context& ctx, const std::string& name) override;
  Result<std::optional<ModelRegistryEntry>> GetDefault(const Context& ctx) override;
  Result<std::optional<ModelRegistryEntry>> GetForProvider(const Context& ctx, const std::string& name) override;
  Result<std::vector<ModelRegistryEntry>> List(const Context& ctx) override;
  Status SetDefault(const Context& ctx, const std::string& name) override;
  Status Update(const Context& ctx, const ModelRegistryEntry& entry) override;

  Result<bool> RepairBuiltinRouting(const Context& ctx, const std::string& target, const std::string& base,
                                    const std::string& routing_method, bool enabled) override;
  Result<bool> RepairBuiltinContextWindow(const Context& ctx, const std::string& name, int window) override;

  Status ClearDefaultFallback(const Context& ctx) override;
  Result<std::string> GetDefaultFallback(const Context& ctx) override;
  Status SetDefaultWithFallback(const Context& ctx, const std::string& name, const std::string& from) override;

  const std::shared_ptr<repository::ModelRegistryRepository>& repository() const { return repo_; }

 private:
  std::shared_ptr<repository::ModelRegistryRepository> repo_;
};

std::shared_ptr<modelRegistryAdapter> NewModelRegistryAdapter(
    std::shared_ptr<repository::ModelRegistryRepository> repo);

// Row and entry conversions (fallback_from never reaches an entry; the
// timestamps of a written row are the repository's).
ModelRegistryEntry rowToEntry(const repository::ModelRegistryRow& row);
repository::ModelRegistryRow entryToRow(const ModelRegistryEntry& entry);

// The listed form of an entry (null: a zero ModelInfo). No capabilities
// list as "chat", "stream"; an empty category is derived from them.
ModelInfo registryEntryToModelInfo(const ModelRegistryEntry* entry);
// The category the capabilities imply: "reranker", "audio", "image",
// "video", else "multimodal", "embedding" or "llm".
std::string categoryFromCapabilities(const std::vector<std::string>& caps);

// The routing method of a definition that names none (null: an error):
// "local", "direct" or "newapi" from the provider and the base address.
Result<std::string> inferRoutingMethodFromDef(const ModelDef* def);

// Whether a base address names the local machine: "localhost", "0.0.0.0",
// or a loopback or unspecified IP address (never by name resolution).
bool isLoopbackAPIBase(std::string_view base);

}  // namespace tovarin::llm::handler
