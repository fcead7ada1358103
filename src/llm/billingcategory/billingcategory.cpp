#include "llm/billingcategory/billingcategory.hpp"

#include <array>

namespace tovarin::llm::billingcategory {

std::string ModelBillingCategory(std::string_view model) {
  static constexpr std::array<std::string_view, 5> kSessionModels = {
      "tovarin-flash", "tovarin-flash-peak", "tovarin-pro", "tovarin-pro-peak", "tovarin-image-gen"};
  static constexpr std::array<std::string_view, 3> kSystemModels = {"tovarin-fast", "tovarin-embedding",
                                                                    "tovarin-reranker"};
  for (auto m : kSessionModels) {
    if (m == model) return std::string(kSession);
  }
  for (auto m : kSystemModels) {
    if (m == model) return std::string(kSystem);
  }
  return {};
}

bool IsBuiltInModel(std::string_view model) { return !ModelBillingCategory(model).empty(); }

bool IsChatModel(std::string_view model) {
  return model.find("flash") != std::string_view::npos || model.find("pro") != std::string_view::npos;
}

}  // namespace tovarin::llm::billingcategory
