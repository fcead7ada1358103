// Generated conversation titles and summaries: the two small generators
// that ask a model (one plain call each, bounded in time, input and
// output), and the cleaning of a generated title.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "chat/handler/collaborators.hpp"
#include "common/context.hpp"
#include "foundation/logging/logging.hpp"
#include "llm/router.hpp"

namespace tovarin::chat::handler {

// The model a generator asks; "" when none is configured.
using GeneratorModelFunc = std::function<std::string(const Context&)>;

// How long the finished request waits for a title or summary task; the
// task goes on alone after that.
inline constexpr std::chrono::seconds kTitleWait{2};
// The task's own limit, and the model call's inside it.
inline constexpr std::chrono::seconds kTitleTaskTimeout{30};
inline constexpr std::chrono::seconds kGeneratorCallTimeout{25};

// Titles are at most this many characters.
inline constexpr size_t kMaxTitleRunes = 15;

// What the title task tells the waiting request.
struct titleResult {
  std::string title;
  Error err;  // ok() when a title was stored
};

// Who finished the turn, read while the request is alive.
struct turnCaller {
  std::string tenant_id;
  std::string request_id;
  std::string account_id;
};

class llmTitleGenerator final : public TitleGenerator {
 public:
  llmTitleGenerator(std::shared_ptr<llm::ModelRouter> router, logging::Logger log, GeneratorModelFunc model_fn)
      : router_(std::move(router)), log_(std::move(log)), model_fn_(std::move(model_fn)) {}
  Result<std::string> GenerateTitle(const Context& ctx, const std::string& user_message,
                                    const std::string& answer) override;

 private:
  std::shared_ptr<llm::ModelRouter> router_;
  logging::Logger log_;
  GeneratorModelFunc model_fn_;
};

class llmSummaryGenerator final : public SummaryGenerator {
 public:
  llmSummaryGenerator(std::shared_ptr<llm::ModelRouter> router, logging::Logger log, GeneratorModelFunc model_fn)
      : router_(std::move(router)), log_(std::move(log)), model_fn_(std::move(model_fn)) {}
  Result<std::string> GenerateSummary(const Context& ctx, const std::string& previous,
                                      const std::string& user_message, const std::string& answer) override;

 private:
  std::shared_ptr<llm::ModelRouter> router_;
  logging::Logger log_;
  GeneratorModelFunc model_fn_;
};

// A default logger discards everything.
std::shared_ptr<TitleGenerator> NewLLMTitleGenerator(std::shared_ptr<llm::ModelRouter> router, logging::Logger log,
                                                     GeneratorModelFunc model_fn);
std::shared_ptr<SummaryGenerator> NewLLMSummaryGenerator(std::shared_ptr<llm::ModelRouter> router,
                                                         logging::Logger log, GeneratorModelFunc model_fn);

// Trimmed; quotes and corner brackets stripped from both ends; line breaks,
// tabs and sentence punctuation deleted; at most 15 characters.
std::string cleanTitle(std::string_view text);

}  // namespace tovarin::chat::handler
