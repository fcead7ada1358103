// The stores of the model registry and the token-usage ledger.
#pragma once

#include <memory>

#include "llm/handler/model_registry_adapter.hpp"
#include "llm/repository/model_registry_repository.hpp"

namespace tovarin::app {

struct ModelStores {
  // The registry table, with the stored-key cipher when one can be made.
  std::shared_ptr<llm::repository::ModelRegistryRepository> model_registry;
  // The same repository as the model layer's store (with its repairs).
  std::shared_ptr<llm::handler::modelRegistryAdapter> model_registry_store;
};

}  // namespace tovarin::app
