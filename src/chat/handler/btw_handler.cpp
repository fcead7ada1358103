/*
 * Queues side questions that belong to a conversation and has a language model answer them apart
 * from the main chat. Enqueue stores a question and, once enough are pending, starts a background
 * run of ProcessBTWQueue, which answers them one after another through answerOneBTW and writes
 * each outcome back to the queue. The two listing endpoints read the same queue through readAll.
 * The queue is thus the only link between the requests and the background run, and clients see
 * answers by listing again.
 */
#include "chat/handler/btw_handler.hpp"

#include <algorithm>

#include "common/json.hpp"
#include "common/record.hpp"
#include "common/task_group.hpp"
#include "common/uuid.hpp"
#include "foundation/llmctx/llmctx.hpp"
#include "foundation/middleware/reqctx.hpp"
#include "foundation/response/response.hpp"

namespace tovarin::chat::handler {

using logging::F;

namespace {

constexpr size_t kSummaryMaxBytes = 400;

// Starts from an array, so no messages give [] and not null.
Json messagesJSON(const std::vector<BTWMessage>& items) {
  Json out = Json::array();
  for (const auto& m : items) out.push_back(ToJson(m));
  return out;
}

}  // namespace

BTWHandler::BTWHandler(std::shared_ptr<BTWQueue> queue, logging::Logger logger)
    : queue_(std::move(queue)), logger_(std::move(logger)) {}

std::shared_ptr<BTWHandler> NewBTWHandler(std::shared_ptr<BTWQueue> queue, logging::Logger logger) {
  return std::make_shared<BTWHandler>(std::move(queue), std::move(logger));
}

// Checks run from the cheapest to the most specific: queue, conversation id, body, then question
// length. A rejected request leaves the queue untouched.
void BTWHandler::Enqueue(net::Request& c) {
  if (!queue_) {
    response::ErrorResponse(c, 503, 50300, "BTW 队列未初始化");
    return;
  }
  const std::string conv = c.Param("workflowID");
  if (conv.empty()) {
    response::ErrorResponse(c, 400, 40001, "缺少会话 ID");
    return;
  }
  BTWRequest req;
  auto body = c.ReadBody();
  Status bound = body ? response::BindBody(*body, req) : Status(Fail(body.error()));
  if (!bound) {
    response::ErrorResponse(c, 400, 40001, "请求参数错误: " + bound.error().message());
    return;
  }
  // The limit applies to bytes, not characters, so a question in Chinese reaches it with about a
  // third as many characters as one in ASCII.
  if (req.Question.size() > kBTWMaxQuestionBytes) {
    response::ErrorResponse(c, 413, 40001, "问题内容过长（不得超过 8KB）");
    return;
  }

  BTWMessage msg;
  msg.ID = NewUUID();
  msg.ConversationID = conv;
  msg.Question = std::move(req.Question);
  msg.CreatedAt = Time::Now();
  msg.Status = kBTWPending;
  // Copied now because msg is moved into the queue, while the log and the reply still need the id.
  const std::string id = msg.ID;
  if (auto st = queue_->Enqueue(conv, std::move(msg)); !st) {
    logger_.Error("BTW Enqueue 失败", {F("conversation_id", conv), logging::Err(st.error())});
    response::ErrorResponse(c, 500, 50001, "入队失败: " + st.error().message());
    return;
  }
  // Counted after the insert, so the new question is normally included and can itself reach the
  // threshold.
  const int pending = queue_->CountPending(conv);
  logger_.Info("BTW 入队", {F("conversation_id", conv), F("btw_id", id), F("pending", pending)});

  if (pending >= BTWAutoAnswerThreshold) {
    // The run outlives the request: its own deadline under the process's
    // task group, which the orderly stop cancels.
    auto self = std::make_shared<BTWHandler>(*this);
    // The task captures a shared copy of the handler and its own copy of the conversation id. It
    // may run after this request and its locals are gone, so capturing this or references would
    // leave them dangling.
    auto st = ProcessTasks().Go("btw-answer", [self, conv](const Context& task_ctx) {
      auto [ctx, cancel] = WithTimeout(task_ctx, kBTWRunTimeout);
      // The background run has no conversation summary at hand and passes an empty one, which
      // leaves that section out of the prompt.
      if (auto run = self->ProcessBTWQueue(ctx, conv, ""); !run) {
        self->logger_.Warn("异步 ProcessBTWQueue 失败", {F("conversation_id", conv), logging::Err(run.error())});
      }
      cancel();
    });
    // A run that could not be started is only logged. The question is already stored, so the
    // client still gets its 202.
    if (!st) logger_.Warn("异步 ProcessBTWQueue 失败", {F("conversation_id", conv), logging::Err(st.error())});
  }

  Json data = Json::object();
  data["id"] = id;
  data["conversation_id"] = conv;
  data["status"] = kBTWPending;
  data["pending_count"] = pending;
  // Status 202 says the question was accepted; the answer comes later, if at all.
  c.JSON(202, response::SuccessResponse(std::move(data), middleware::GetRequestID(c)).ToJson());
}

// Every question of the route's conversation; answers the failure itself
// and gives nothing.
std::optional<std::vector<BTWMessage>> BTWHandler::readAll(net::Request& c, const std::string& conv) {
  if (!queue_) {
    response::ErrorResponse(c, 503, 50300, "BTW 队列未初始化");
    return std::nullopt;
  }
  auto items = queue_->DequeueAll(conv);
  if (!items) {
    response::ErrorResponse(c, 500, 50001, "查询失败: " + items.error().message());
    return std::nullopt;
  }
  // Moves the list out of the result, sparing a copy of all messages.
  return std::move(*items);
}

void BTWHandler::List(net::Request& c) {
  const std::string conv = c.Param("workflowID");
  auto items = readAll(c, conv);
  if (!items) return;
  Json data = Json::object();
  data["conversation_id"] = conv;
  data["items"] = messagesJSON(*items);
  data["total"] = items->size();
  // queue_ cannot be null here, because readAll gives no items without it.
  data["pending"] = queue_->CountPending(conv);
  response::SuccessResponse(c, std::move(data));
}

void BTWHandler::ListPending(net::Request& c) {
  const std::string conv = c.Param("workflowID");
  auto items = readAll(c, conv);
  if (!items) return;
  std::vector<BTWMessage> pending;
  for (auto& m : *items) {
    // Moving out of items is fine, as the list is local and each element is visited once.
    if (m.Status == kBTWPending) pending.push_back(std::move(m));
  }
  Json data = Json::object();
  data["conversation_id"] = conv;
  data["items"] = messagesJSON(pending);
  data["total"] = pending.size();
  response::SuccessResponse(c, std::move(data));
}

// An empty queue and a run in which questions failed both return success. An error means the run
// could not begin: no queue, no conversation id, or a failed read.
Status BTWHandler::ProcessBTWQueue(const Context& parent, const std::string& conversation_id,
                                   const std::string& summary) {
  if (!queue_) return Fail("btw: queue is nil");
  if (conversation_id.empty()) return Fail("btw: conversation_id is required");
  const Context ctx = llmctx::WithConversationID(parent, conversation_id);
  // Works on the list as read at this point; questions queued later are left for another run.
  auto pending = queue_->PendingMessages(conversation_id);
  if (!pending) return Fail(Wrap(pending.error(), "query pending failed"));
  if (pending->empty()) return {};
  logger_.Info("开始处理 BTW 队列", {F("conversation_id", conversation_id), F("pending", pending->size()),
                                     F("has_summary", !summary.empty())});
  int processed = 0;
  int failed = 0;
  for (const auto& msg : *pending) {
    // Each question gets its own time limit, derived from the run's context, so a slow call cannot
    // use up more than its share and still ends when the whole run is cancelled.
    auto [call_ctx, cancel] = WithTimeout(ctx, kBTWCallTimeout);
    auto answer = answerOneBTW(call_ctx, msg, summary);
    cancel();
    if (!answer) {
      logger_.Warn("BTW 回答失败", {F("btw_id", msg.ID), logging::Err(answer.error())});
      (void)queue_->MarkFailed(conversation_id, msg.ID, "回答失败: " + answer.error().message());
      ++failed;
      continue;
    }
    if (auto st = queue_->MarkAnswered(conversation_id, msg.ID, *answer); !st) {
      logger_.Warn("BTW MarkAnswered 失败", {F("btw_id", msg.ID), logging::Err(st.error())});
    }
    ++processed;
  }
  logger_.Info("BTW 队列处理完成",
               {F("conversation_id", conversation_id), F("processed", processed), F("failed", failed)});
  return {};
}

Result<std::string> BTWHandler::answerOneBTW(const Context& parent, const BTWMessage& msg,
                                             const std::string& summary) {
  // The route, billing source and ids travel in the context, so the model call below can be
  // attributed to this question and its conversation without extra parameters.
  Context ctx = llmctx::WithRoute(parent, "btw");
  ctx = llmctx::WithBillSource(ctx, "btw");
  ctx = llmctx::WithAttribution(ctx, msg.ID, msg.ConversationID);
  if (!llmRouter_) return Fail("llm router not configured");

  std::string system =
      "你是 Tovarin 助手。请简洁回答以下用户提出的\"顺便问一下\"的侧问题。\n"
      "要求：直接给答案，不重复问题，不超过 200 字。";
  if (!summary.empty()) {
    // A byte cut, as the summary limit is in bytes.
    system.append("\n最近对话摘要（仅供上下文参考，不展开）:\n");
    // At most 400 bytes are copied: a summary of 1000 bytes gives its first 400 and "...", one of
    // exactly 400 goes in whole without the dots.
    system.append(summary, 0, std::min(summary.size(), kSummaryMaxBytes));
    if (summary.size() > kSummaryMaxBytes) system.append("...");
  }
  llm::ChatRequest req;
  req.model = defaultModel_.empty() ? std::string(kBTWDefaultModel) : defaultModel_;
  req.messages.push_back(llm::ChatMessage{.role = "system", .content = std::move(system)});
  req.messages.push_back(llm::ChatMessage{.role = "user", .content = msg.Question});
  auto resp = llmRouter_->Chat(ctx, req);
  if (!resp) return Fail(Wrap(resp.error(), "llm chat failed"));
  // An empty reply counts as a failure, so the question is marked failed and not shown as answered
  // with a blank.
  if (resp->content.empty()) return Fail("llm returned empty content");
  return resp->content;
}

}  // namespace tovarin::chat::handler
