// The records a chat turn's steps share: the request body, the turn's rows,
// a relayed stream's outcome, the stored usage, the judge's decision, and
// where a finished answer is stored.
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
inline constexpr std::chrono::nanoseconds kProgressSaveInterval = std::chrono::seconds(2);

// When a growing answer is saved again: forced, or grown by 200 bytes, or
// 2 s after the last save (both limits count as reached).
struct progressThrottle {
  size_t saved_len = 0;
  std::chrono::steady_clock::time_point saved_at;
  // Records the save when it is due.
  bool Take(size_t len, std::chrono::steady_clock::time_point now, bool force) {
    if (!force && len - saved_len < kProgressSaveBytes && now - saved_at < kProgressSaveInterval) return false;
    saved_len = len;
    saved_at = now;
    return true;
  }
};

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

}  // namespace tovarin::chat::handler
