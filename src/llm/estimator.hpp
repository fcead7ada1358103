// A rough token count and cost estimate: four bytes a token, and a small
// price table per model.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "llm/router.hpp"

namespace tovarin::llm {

struct ModelPrice {
  double In = 0;   // per million input tokens
  double Out = 0;  // per million output tokens
};

// The price table, built once.
const std::map<std::string, ModelPrice>& modelPricing();

class tokenEstimator final : public TokenEstimator {
 public:
  // Bytes / 4; the model is not used; never fails.
  Result<int64_t> CountTokens(const std::string& text, const std::string& model) override;
  // Sum over the messages of content bytes / 4 plus role bytes / 4.
  int64_t EstimateMessagesTokens(const std::vector<ChatMessage>& messages) const;
  // 0 for a model not in the table.
  double EstimateCost(int64_t input_tokens, int64_t output_tokens, const std::string& model) override;
};

}  // namespace tovarin::llm
