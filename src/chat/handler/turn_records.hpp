// The records the steps of one tool-calling chat turn hand to each other,
// the registry through which a stop request reaches a running turn, and the
// conversion of stored or client-sent history into model messages.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chat/orchestrator.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "fc/loop_config.hpp"
#include "fc/model_adapter.hpp"
#include "fc/ports.hpp"
#include "fc/records.hpp"
#include "foundation/ports/messages.hpp"
#include "llm/types.hpp"
#include "net/sse.hpp"

namespace tovarin::chat::handler {

// What a stop needs of a running turn.
struct turnHandle {
  CancelFunc cancel;  // of the turn's loop context; calling it twice is harmless
  std::string conversation_id;
  std::string user_msg_id;
  std::string assistant_msg_id;
};

// The running turns by request id, shared by all turns and the stop requests.
class TurnRegistry {
 public:
  // Stores the handle under the id, replacing an earlier one; an empty id or
  // no handle stores nothing.
  void Register(const std::string& request_id, std::shared_ptr<turnHandle> handle);
  void Unregister(const std::string& request_id);
  // (handle, found); not found for an empty id.
  std::pair<std::shared_ptr<turnHandle>, bool> Get(const std::string& request_id) const;
  // For the orderly stop: cancels every registered turn (entries stay until
  // their turns unregister).
  void CancelAll() const;
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<turnHandle>> entries_;
};

// Everything one tool-calling loop run needs, owned by the turn for the
// length of the call.
struct fcLoopState {
  Context ctx;
  CancelFunc cancel;
  fc::FCLoopConfig fc_config;
  std::vector<fc::FCMessage> history;
  std::string system_prompt;
  std::vector<fc::FCMessage> system_messages;
  std::vector<fc::FCToolDef> tool_defs;
  std::shared_ptr<fc::FCCallerAdapter> fc_caller;
  std::shared_ptr<fc::ToolRunner> effective_runner;
  // Flushes the turn's stream with padding (under the stream lock).
  std::function<void()> flusher;
  // The turn's event stream (inert once the request returned); null when
  // none was opened.
  std::shared_ptr<net::SseWriter> sse;
  std::string request_id;
  std::string conversation_id;
  std::string route_type;
  Time turn_start;
};

// The outcome of one streamed loop run.
struct fcStreamResult {
  std::optional<fc::FCLoopResult> fc_result;
  Error err;  // ok on success
  std::string stream_content;
  std::string stream_reasoning;
  // The turn's one stream lock.
  std::shared_ptr<std::mutex> sse_mu;
  // Writes one frame under sse_mu.
  std::function<void(const SortedJson& payload)> safe_write_sse;
  // Flushes with padding under sse_mu.
  std::function<void()> safe_flush;
  CancelFunc hb_cancel;
  bool fallback_local_failed = false;
};

// Tool results in the history are cut to this many characters.
inline constexpr int64_t kMaxHistoryToolResultRunes = 4000;

// One loop message per history message, whatever its role.
std::vector<fc::FCMessage> convertHistoryToFC(const std::vector<Message>& history);
// Stored messages as model messages: user, tool (result cut) and assistant
// (with its calls, then one tool message per call that has a result);
// other roles are skipped.
std::vector<llm::ChatMessage> assembleHistoryMessages(const std::vector<ports::MessageEntry>& entries);
// The first 4000 characters plus a marker naming the full count, or the
// text unchanged when it is no longer.
std::string truncateToolResult(std::string_view text);

}  // namespace tovarin::chat::handler
