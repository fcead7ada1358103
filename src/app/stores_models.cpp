#include "app/stores.hpp"
#include "foundation/crypto/crypto.hpp"
#include "llm/builtin_models.hpp"

namespace tovarin::app {

void BuildModelStores(const StoreDeps& deps, ModelStores& out) {
  out.model_registry = llm::repository::NewModelRegistryRepository(deps.db, deps.log);
  // Keys are stored only under the master-key cipher; without one the
  // registry still serves rows that carry no key.
  if (auto cipher = crypto::NewAPIKeyCryptoFromEnv("data")) out.model_registry->SetCrypto(std::move(cipher));
  // The migration made the table; this adds its indexes (the unique name
  // among them) and any column an older file lacks.
  if (auto st = out.model_registry->AutoMigrate(deps.ctx); !st) {
    deps.log.Warn("model_registry AutoMigrate 失败", {logging::Err(st.error())});
  }
  out.model_registry_store = llm::handler::NewModelRegistryAdapter(out.model_registry);
  // Once per start, before the server listens, without an account scope.
  if (auto st = llm::EnsureDefaultModels(Context::Background(), out.model_registry_store.get(), deps.log); !st) {
    deps.log.Warn("EnsureDefaultModels 失败", {logging::Err(st.error())});
  }
}

}  // namespace tovarin::app
