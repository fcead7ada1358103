// The operations a chat turn needs from the rest of the chat service
// (prompt messages, stream relay, the synchronous paths, the offline
// fallback and the tool-calling turn), behind
// one interface the handler holds. BasicChatTurnOps does the least a plain
// turn needs. Request input, the turn rows and stream-end storage are the
// handler's own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat/orchestrator.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "foundation/logging/logging.hpp"
#include "llm/router.hpp"
#include "net/request.hpp"

namespace tovarin::chat::handler {

// Body limits of POST /api/v1/chat.
inline constexpr int64_t kMaxChatBodyBytes = 25 << 20;
inline constexpr size_t kMaxChatMessageBytes = 1 << 20;

// The body of POST /api/v1/chat.
struct chatRequest {
  static constexpr std::string_view kRecordName = "chatRequest";
  std::string message;
  std::string conversation_id;
  std::optional<ChatContext> context;
  bool tools_enabled = false;
  std::string model;
  std::optional<bool> stream;  // absent: stream
  std::vector<Attachment> attachments;
  std::string request_id;
  // Image data URIs from the attachments; never read from JSON.
  std::vector<std::string> images;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Message", "message", r.message, "required");
    v("ConversationID", "conversation_id", r.conversation_id);
    v("Context", "context", r.context);
    v("ToolsEnabled", "tools_enabled", r.tools_enabled);
    v("Model", "model", r.model);
    v("Stream", "stream", r.stream);
    v("Attachments", "attachments", r.attachments);
    v("RequestID", "request_id", r.request_id);
    v("images", "-", r.images);
  }
};

// The rows of a turn written at its start.
struct chatTurn {
  std::string request_id;
  std::string conversation_id;
  std::string tenant_id;
  std::string user_msg_id;
  std::string assistant_msg_id;
  std::string account_id;
};

// Context keys of a running turn (also set as request values).
const ContextKey<std::string>& turnRequestIDKey();  // "tovarin_turn_request_id"
const ContextKey<chatTurn>& chatTurnKey();          // "tovarin_chat_turn"
std::optional<chatTurn> chatTurnFromContext(const Context& ctx);

// A stored assistant row found by its request id.
struct turnLookup {
  bool found = false;
  std::string status;
  std::string content;
};

// What relaying a model stream to the client produced.
struct streamOutcome {
  std::string answer;
  std::string reasoning;
  std::string provider;
  std::optional<llm::TokenUsageInfo> usage;  // of the done piece
  Error error;                               // of the error piece
};

// Progress is saved once the answer grew by this much, or after this long.
inline constexpr size_t kProgressSaveBytes = 200;
inline constexpr std::chrono::nanoseconds kProgressSaveInterval = std::chrono::nanoseconds(1999999999);

// The stored usage of a turn.
struct persistUsage {
  std::string model;
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
};

// Why an answer is judged.
enum class judgeTrigger : int {
  judgeTriggerNone = 0,
  judgeTriggerTool = 1,              // based on tool results
  judgeTriggerCode = 2,              // commands or code
  judgeTriggerMedicalFinancial = 3,  // medical or financial advice
  judgeTriggerCite = 4,              // claims of sources or data
  judgeTriggerAssert = 5,            // absolute claims with numbers
};

struct judgeDecision {
  bool run = false;
  judgeTrigger trigger = judgeTrigger::judgeTriggerNone;
  std::vector<std::string> spans;  // the risky parts, possibly none
};

// Writes one frame of the turn's stream (then the padding) under the turn's
// stream lock; a no-op once the stream is gone.
using FrameWriter = std::function<void(const SortedJson& frame)>;

// Where a finished answer is stored: on the turn's rows when the turn has
// them, else as two new messages. Storing never fails the turn.
class TurnStorage {
 public:
  virtual ~TurnStorage() = default;
  // The whole answer so far, while it streams.
  virtual void upsertAssistantProgress(const chatTurn& turn, const std::string& content) = 0;
  virtual void persistTurnFinal(const Context& ctx, const chatTurn& turn, const std::string& status,
                                const std::string& content, const std::string& reasoning,
                                const std::optional<persistUsage>& usage, const std::string& tool_calls_json) = 0;
  virtual void persistMessages(const Context& ctx, const std::string& conversation_id, const std::string& user_message,
                               const std::string& answer, const std::string& reasoning,
                               const std::optional<persistUsage>& usage, const std::string& tool_calls_json) = 0;
};

class ChatTurnOps {
 public:
  virtual ~ChatTurnOps() = default;

  // ---- stream
  // Reads the stream to its end, one chunk frame per piece, saving progress
  // to the turn's row when there is one.
  virtual streamOutcome handleChatStream(const Context& ctx, TurnStorage& store, const FrameWriter& write,
                                         llm::StreamReceiver& rx, const std::optional<chatTurn>& turn) = 0;
  // The whole answer as one JSON object (no stream asked for).
  virtual void chatNonStreamJSON(net::Request& c, TurnStorage& store, const std::string& request_id,
                                 const llm::ChatRequest& req, const std::string& route_type,
                                 const std::string& conversation_id) = 0;
  // One synchronous call told as a stream: chunk, done, [DONE]; or an error frame.
  virtual void emitSyncChatSSE(const Context& ctx, TurnStorage& store, const FrameWriter& write,
                               const std::function<void(std::string_view)>& write_text, const std::string& request_id,
                               const llm::ChatRequest& req, const std::string& route_type,
                               const std::string& conversation_id, const std::optional<chatTurn>& turn) = 0;
  virtual SortedJson buildChatDonePayload(const std::string& session_id, const std::string& content,
                                          const std::string& route_type, int64_t input_tokens, int64_t output_tokens,
                                          int64_t cache_read_tokens, const std::string& provider) = 0;

  // ---- prompt
  virtual std::vector<llm::ChatMessage> buildSystemMessagesForNonFC(const Context& ctx, const chatRequest& req,
                                                                    const std::string& system_prompt,
                                                                    const std::string& user_id,
                                                                    const std::string& account_id) = 0;

  // ---- local fallback
  virtual std::string offlineFallbackSwitch(const std::string& from, const std::string& to,
                                            const std::string& trigger) = 0;
  virtual bool actualTargetIsLocal(bool fallback_tried, const std::string& model) = 0;
  virtual std::string offlineAwareErrContent(bool target_local, const Error& err) = 0;

  // ---- the tool-calling turn
  virtual void chatWithFCLoop(net::Request& c, const std::string& request_id, const chatRequest& req,
                              const std::string& route_type) = 0;
};

// The least a plain turn needs; keeps nothing.
class BasicChatTurnOps : public ChatTurnOps {
 public:
  BasicChatTurnOps(std::shared_ptr<llm::ModelRouter> router, logging::Logger logger)
      : router_(std::move(router)), logger_(std::move(logger)) {}

  streamOutcome handleChatStream(const Context& ctx, TurnStorage& store, const FrameWriter& write,
                                 llm::StreamReceiver& rx, const std::optional<chatTurn>& turn) override;
  void chatNonStreamJSON(net::Request& c, TurnStorage& store, const std::string& request_id,
                         const llm::ChatRequest& req, const std::string& route_type,
                         const std::string& conversation_id) override;
  void emitSyncChatSSE(const Context& ctx, TurnStorage& store, const FrameWriter& write,
                       const std::function<void(std::string_view)>& write_text, const std::string& request_id,
                       const llm::ChatRequest& req, const std::string& route_type, const std::string& conversation_id,
                       const std::optional<chatTurn>& turn) override;
  SortedJson buildChatDonePayload(const std::string& session_id, const std::string& content,
                                  const std::string& route_type, int64_t input_tokens, int64_t output_tokens,
                                  int64_t cache_read_tokens, const std::string& provider) override;
  std::vector<llm::ChatMessage> buildSystemMessagesForNonFC(const Context& ctx, const chatRequest& req,
                                                            const std::string& system_prompt,
                                                            const std::string& user_id,
                                                            const std::string& account_id) override;
  std::string offlineFallbackSwitch(const std::string& from, const std::string& to,
                                    const std::string& trigger) override;
  bool actualTargetIsLocal(bool fallback_tried, const std::string& model) override;
  std::string offlineAwareErrContent(bool target_local, const Error& err) override;
  void chatWithFCLoop(net::Request& c, const std::string& request_id, const chatRequest& req,
                      const std::string& route_type) override;

 protected:
  std::shared_ptr<llm::ModelRouter> router_;
  logging::Logger logger_;
};

}  // namespace tovarin::chat::handler
