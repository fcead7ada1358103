/*
 * Picks a model from the catalogue and steps around a provider that the registry reports as open.
 * SelectModel asks the catalogue with the caller's preference, looks up the state of the chosen
 * entry's provider and, if that is open and another provider is named, asks once more without a
 * preference. Success and failure reports go to the same registry that supplies the state.
 */
#include "llm/provider_fallback.hpp"

#include <utility>

namespace tovarin::llm {

ProviderFallbackWrapper::ProviderFallbackWrapper(std::shared_ptr<chat::ModelRouter> catalogue,
                                                 std::shared_ptr<chat::ProviderRegistry> registry,
                                                 std::shared_ptr<llm::ModelRouter> inner, logging::Logger logger)
    : catalogue_(std::move(catalogue)),
      registry_(std::move(registry)),
      inner_(std::move(inner)),
      logger_(std::move(logger)) {}

void ProviderFallbackWrapper::RecordFailure(const std::string& provider) {
  // Without a registry the report is dropped, so callers can report whether or not health is
  // tracked.
  if (registry_) registry_->RecordFailure(provider);
}

void ProviderFallbackWrapper::RecordSuccess(const std::string& provider) {
  if (registry_) registry_->RecordSuccess(provider);
}

Result<chat::ModelEntry> ProviderFallbackWrapper::SelectModel(const Context& ctx, const std::string& preferred,
                                                              const std::string& capability) {
  if (!catalogue_) return Fail(chat::ErrNoModelAvailable());
  TOVARIN_ASSIGN_OR_RETURN(chat::ModelEntry chosen, catalogue_->Select(ctx, preferred, capability));
  // Without a registry there is no state to judge by and the first choice stands. Only the open
  // state leads to a switch; a degraded provider is still used.
  if (!registry_ || registry_->GetState(chosen.provider) != chat::ProviderState::kProviderOpen) return chosen;
  std::string fallback = registry_->GetFallbackProvider(chosen.provider);
  // An empty name, or the chosen provider's own, means there is nowhere to switch to, and control
  // falls through to the error at the end.
  if (!fallback.empty() && fallback != chosen.provider) {
    logger_.Warn("provider 熔断，切换到 fallback provider",
                 {logging::F("original_provider", chosen.provider), logging::F("fallback_provider", fallback)});
    auto again = catalogue_->Select(ctx, "", capability);
    // If the second choice fails, its error is dropped and the caller gets the one below, which
    // names the provider of the first choice.
    if (again) return *again;
  }
  return Fail(Errorf("provider {} is open and no fallback available", chosen.provider));
}

std::shared_ptr<ProviderFallbackWrapper> NewProviderFallbackWrapper(std::shared_ptr<chat::ModelRouter> catalogue,
                                                                    std::shared_ptr<chat::ProviderRegistry> registry,
                                                                    std::shared_ptr<ModelRouter> inner,
                                                                    logging::Logger logger) {
  return std::make_shared<ProviderFallbackWrapper>(std::move(catalogue), std::move(registry), std::move(inner),
                                                   std::move(logger));
}

}  // namespace tovarin::llm
