// The HTTP side of the by-the-way questions and the background run that
// answers them: once five or more wait in a conversation, every waiting one
// gets one short model call of its own.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include "chat/btw_queue.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "foundation/logging/logging.hpp"
#include "llm/router.hpp"
#include "net/request.hpp"

namespace tovarin::chat::handler {

// Waiting questions that start a run.
inline constexpr int BTWAutoAnswerThreshold = 5;
inline constexpr size_t kBTWMaxQuestionBytes = 8192;
inline constexpr std::chrono::seconds kBTWRunTimeout{300};
inline constexpr std::chrono::seconds kBTWCallTimeout{15};
// The model when the handler names none.
inline constexpr std::string_view kBTWDefaultModel = "tovarin-fast";

// The body of a new question.
struct BTWRequest {
  static constexpr std::string_view kRecordName = "BTWRequest";
  std::string Question;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Question", "question", r.Question, "required,min=1");
  }
};

class BTWHandler {
 public:
  BTWHandler(std::shared_ptr<BTWQueue> queue, logging::Logger logger);
  void SetLLMRouter(std::shared_ptr<llm::ModelRouter> router) { llmRouter_ = std::move(router); }
  void SetDefaultModel(std::string model) { defaultModel_ = std::move(model); }

  // POST /api/v1/chat/:workflowID/btw.
  void Enqueue(net::Request& c);
  // GET /api/v1/chat/:workflowID/btw.
  void List(net::Request& c);
  // GET /api/v1/chat/:workflowID/btw/pending.
  void ListPending(net::Request& c);

  // Answers every pending question of the conversation, one after another,
  // each within 15 s; a failed question is marked failed with the reason and
  // the run goes on. Fails only when it cannot start or read the queue.
  Status ProcessBTWQueue(const Context& ctx, const std::string& conversation_id, const std::string& summary);
  Result<std::string> answerOneBTW(const Context& ctx, const BTWMessage& msg, const std::string& summary);

 private:
  std::optional<std::vector<BTWMessage>> readAll(net::Request& c, const std::string& conv);
  std::shared_ptr<BTWQueue> queue_;
  std::shared_ptr<llm::ModelRouter> llmRouter_;
  logging::Logger logger_;
  std::string defaultModel_;
};

std::shared_ptr<BTWHandler> NewBTWHandler(std::shared_ptr<BTWQueue> queue, logging::Logger logger);

}  // namespace tovarin::chat::handler
