// The provider fallback wrapper: the chat catalogue's model choice with the
// provider health registry in front of it. When the provider of the chosen
// model is open, the catalogue is asked again without a preference, so a
// provider that keeps failing is stepped around. The model-call router it
// holds is only handed out again; the wrapper never calls a model.
#pragma once

#include <memory>
#include <string>

#include "common/context.hpp"
#include "common/error.hpp"
#include "foundation/logging/logging.hpp"
#include "llm/chat/chat.hpp"
#include "llm/router.hpp"

namespace tovarin::llm {

class ProviderFallbackWrapper final : public chat::ProviderFallbackExecutor {
 public:
  // Any of the three may be null; a default logger discards.
  ProviderFallbackWrapper(std::shared_ptr<chat::ModelRouter> catalogue,
                          std::shared_ptr<chat::ProviderRegistry> registry, std::shared_ptr<llm::ModelRouter> inner,
                          logging::Logger logger = {});

  void RecordFailure(const std::string& provider) override;
  void RecordSuccess(const std::string& provider) override;
  // The catalogue's choice; when its provider is open and the registry names
  // another provider, the catalogue's choice without preference. Fails with
  // ErrNoModelAvailable without a catalogue, with the catalogue's error, or
  // with "provider <p> is open and no fallback available".
  Result<chat::ModelEntry> SelectModel(const Context& ctx, const std::string& preferred,
                                       const std::string& capability) override;

  const std::shared_ptr<llm::ModelRouter>& InnerRouter() const { return inner_; }
  const std::shared_ptr<chat::ProviderRegistry>& Registry() const { return registry_; }
  const std::shared_ptr<chat::ModelRouter>& ModelRouter() const { return catalogue_; }

 private:
  std::shared_ptr<chat::ModelRouter> catalogue_;
  std::shared_ptr<chat::ProviderRegistry> registry_;
  std::shared_ptr<llm::ModelRouter> inner_;
  logging::Logger logger_;
};

std::shared_ptr<ProviderFallbackWrapper> NewProviderFallbackWrapper(std::shared_ptr<chat::ModelRouter> catalogue,
                                                                    std::shared_ptr<chat::ProviderRegistry> registry,
                                                                    std::shared_ptr<ModelRouter> inner,
                                                                    logging::Logger logger = {});

}  // namespace tovarin::llm
