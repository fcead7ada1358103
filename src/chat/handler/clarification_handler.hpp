// POST /api/v1/chat/clarification: the page's answer to a question the
// model asked in the middle of a turn. Answers are plain JSON objects.
#pragma once

#include <memory>

#include "chat/clarification.hpp"
#include "foundation/logging/logging.hpp"
#include "net/request.hpp"
#include "net/router.hpp"

namespace tovarin::chat::handler {

// The body of the endpoint.
struct clarificationReq {
  static constexpr std::string_view kRecordName = "clarificationReq";
  std::string clarification_id;
  std::string answer;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ClarificationID", "clarification_id", r.clarification_id);
    v("Answer", "answer", r.answer);
  }
};

class ClarificationHandler {
 public:
  ClarificationHandler(std::shared_ptr<ClarificationRegistry> registry, logging::Logger logger)
      : registry_(std::move(registry)), logger_(std::move(logger)) {}
  // 400 without a usable id, 410 for an id nobody waits on, else 200 (a
  // second answer to the same question is dropped).
  void HandleClarification(net::Request& c);
  const logging::Logger& logger() const { return logger_; }

 private:
  std::shared_ptr<ClarificationRegistry> registry_;
  logging::Logger logger_;
};

std::shared_ptr<ClarificationHandler> NewClarificationHandler(std::shared_ptr<ClarificationRegistry> registry,
                                                              logging::Logger logger);

// Mounts POST "/clarification" on the chat group (behind the group's rate
// limiter and access-token check) and says so in the handler's log.
void MountClarificationRoute(net::RouterGroup& group, std::shared_ptr<ClarificationHandler> h);

}  // namespace tovarin::chat::handler
