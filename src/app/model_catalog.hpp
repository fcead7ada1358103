// The chat model catalogue as the running program fills it from the model
// registry table, and its reload.
//
//   auto catalog = BuildModelRouterFromDB(ctx, repo, log);   // never null
//   ReloadModelCatalog(ctx, repo, *catalog, log);             // keeps it on a failed read
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "fc/catalogue.hpp"
#include "foundation/logging/logging.hpp"
#include "llm/chat/chat.hpp"
#include "llm/repository/model_registry_repository.hpp"

namespace tovarin::app {

// The catalogue entries of the registry rows, in the order read: enabled
// rows of a provider that has a key or a base on any of its enabled rows.
// Fails only when the registry cannot be read (or there is none).
Result<std::vector<llm::chat::ModelEntry>> LoadModelCatalogEntries(
    const Context& ctx, const std::shared_ptr<llm::repository::ModelRegistryRepository>& repo,
    const logging::Logger& log);

// A catalogue of LoadModelCatalogEntries; an empty one (with a warning)
// when there is no registry or it cannot be read.
std::shared_ptr<fc::ModelRouter> BuildModelRouterFromDB(
    const Context& ctx, const std::shared_ptr<llm::repository::ModelRegistryRepository>& repo,
    const logging::Logger& log);

// Replaces the live catalogue's entries with the registry's enabled ones.
// A failed read keeps the live entries: one transient error must not strip
// every model of its capabilities and context window until the next tick.
Status ReloadModelCatalog(const Context& ctx, const std::shared_ptr<llm::repository::ModelRegistryRepository>& repo,
                          fc::ModelRouter& live, const logging::Logger& log);

// The reload as the refresher runs it: on the catalogue while it lives; a
// failed read logs a warning and keeps the catalogue.
std::function<void()> ModelCatalogReloader(std::shared_ptr<llm::repository::ModelRegistryRepository> repo,
                                           std::weak_ptr<fc::ModelRouter> live, logging::Logger log);

}  // namespace tovarin::app
