// The answer judge: a small model decides whether an answer invents facts or
// contradicts the retrieved context it was built from. A judge that cannot
// answer (no router, a failed or late call) reports no hallucination, so the
// chat never stalls or warns because of the judge itself.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/time.hpp"
#include "llm/chat/chat.hpp"
#include "llm/router.hpp"

namespace tovarin::llm {

inline constexpr Duration judgeTimeout = std::chrono::seconds(5);
inline constexpr int judgeMaxTokens = 50;

class NewAPIJudge final : public chat::LLMJudge {
 public:
  // router may be null (then every verdict is empty); the clock runs the
  // time limit of each call (the system clock when null).
  explicit NewAPIJudge(std::shared_ptr<ModelRouter> router, std::shared_ptr<Clock> clock = nullptr);

  // Always a verdict, never an error: {false, ""} when the model cannot be
  // asked or does not answer within judgeTimeout.
  Result<chat::JudgeResult> Judge(const Context& ctx, const std::string& query,
                                  const std::vector<std::string>& contexts, const std::string& answer) override;

 private:
  std::shared_ptr<ModelRouter> router_;
  std::shared_ptr<Clock> clock_;
};

std::shared_ptr<NewAPIJudge> NewNewAPIJudge(std::shared_ptr<ModelRouter> router,
                                            std::shared_ptr<Clock> clock = nullptr);

// The system message of every judge call.
const std::string& judgePrompt();
// The user message: question, numbered contexts, answer.
std::string judgeCaseText(std::string_view query, const std::vector<std::string>& contexts, std::string_view answer);
// Reads the model's reply, with or without a fenced block around the object;
// an unreadable reply that mentions "true" counts as a hallucination.
chat::JudgeResult parseJudgeResult(std::string_view text);

}  // namespace tovarin::llm
