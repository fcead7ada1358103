/*
 * Estimates token counts from byte lengths and prices them from a fixed in-memory table, holding
 * no state in the estimator itself.
 */
#include "llm/estimator.hpp"

namespace tovarin::llm {

const std::map<std::string, ModelPrice>& modelPricing() {
  static const std::map<std::string, ModelPrice> kTable = {
      {"gpt-4o", {2.5, 10.0}},          {"gpt-4o-mini", {0.15, 0.6}}, {"claude-3-haiku", {0.25, 1.25}},
      {"claude-3-sonnet", {3.0, 15.0}}, {"local-llama", {0, 0}},
  };
  return kTable;
}

Result<int64_t> tokenEstimator::CountTokens(const std::string& text, const std::string&) {
  return static_cast<int64_t>(text.size() / 4);
}

int64_t tokenEstimator::EstimateMessagesTokens(const std::vector<ChatMessage>& messages) const {
  int64_t total = 0;
  for (const auto& m : messages) {
    // Each part is rounded down on its own: role "user" gives 1, a 7-byte content gives 1, so that
    // message counts 2.
    total += static_cast<int64_t>(m.content.size() / 4) + static_cast<int64_t>(m.role.size() / 4);
  }
  return total;
}

double tokenEstimator::EstimateCost(int64_t input_tokens, int64_t output_tokens, const std::string& model) {
  const auto& table = modelPricing();
  auto it = table.find(model);
  if (it == table.end()) return 0;
  // For gpt-4o, 1,000,000 input and 500,000 output tokens cost 2.5 + 5.0 = 7.5.
  return it->second.In * (static_cast<double>(input_tokens) / 1000000.0) +
         it->second.Out * (static_cast<double>(output_tokens) / 1000000.0);
}

}  // namespace tovarin::llm
