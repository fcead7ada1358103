/*
 * Carries chat requests to the Anthropic Messages API over HTTP and turns the answers back into
 * the program's own types. Chat and ChatStream both start in Prepare, which picks the base, key
 * and model, converts the messages and fills the headers. Chat then waits for one whole answer,
 * while ChatStream opens the answer and hands the reading to a task that forwards chunks and
 * closes with a final one. HealthCheck builds its own small request. One process-wide atomic flag
 * decides whether prompt caching marks are added, and the stream tasks belong to a group that the
 * destructor stops.
 */
#include "llm/anthropic_adapter.hpp"

#include <atomic>
#include <map>
#include <utility>

#include "common/env.hpp"
#include "common/record.hpp"
#include "common/text.hpp"
#include "llm/adapter_stream.hpp"
#include "llm/endpoints.hpp"

namespace tovarin::llm {

namespace {

using logging::F;

constexpr const char* kProvider = "anthropic";
constexpr const char* kDefaultModel = "claude-3-haiku";
constexpr size_t kStreamCapacity = 16;

// The static is set on the first call, from the environment at that moment. Only the exact value
// "0" turns caching off; other text leaves it on.
std::atomic<bool>& CacheFlag() {
  static std::atomic<bool> flag{Getenv("TOVARIN_ANTHROPIC_CACHE") != "0"};
  return flag;
}

// ---- wire records ----

struct anthropicCacheControl {
  static constexpr std::string_view kRecordName = "anthropicCacheControl";
  std::string type = "ephemeral";
  std::string ttl = "5m";
  // R is a template parameter so that one field list serves both a const record being written and
  // a mutable one being read. The second argument is the JSON key with its options, so changing it
  // changes the wire format.
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Type", "type", r.type);
    v("TTL", "ttl", r.ttl);
  }
};

struct anthropicTextBlock {
  static constexpr std::string_view kRecordName = "anthropicTextBlock";
  std::string type = "text";
  std::string text;
  // Left unset for an unmarked block, and omitempty then keeps the key out of the JSON.
  std::optional<anthropicCacheControl> cache_control;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Type", "type", r.type);
    v("Text", "text", r.text);
    v("CacheControl", "cache_control,omitempty", r.cache_control);
  }
};

struct anthropicToolUseBlock {
  static constexpr std::string_view kRecordName = "anthropicToolUseBlock";
  std::string type = "tool_use";
  std::string id;
  std::string name;
  Json input;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Type", "type", r.type);
    v("ID", "id", r.id);
    v("Name", "name", r.name);
    v("Input", "input", r.input);
  }
};

struct anthropicToolResultBlock {
  static constexpr std::string_view kRecordName = "anthropicToolResultBlock";
  std::string type = "tool_result";
  std::string tool_use_id;
  bool is_error = false;
  std::vector<anthropicTextBlock> content;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Type", "type", r.type);
    v("ToolUseID", "tool_use_id", r.tool_use_id);
    v("IsError", "is_error", r.is_error);
    v("Content", "content", r.content);
  }
};

struct anthropicMessage {
  static constexpr std::string_view kRecordName = "anthropicMessage";
  std::string role;
  // Holding Json lets one message mix text and tool_use blocks, and lets the cache step below add
  // a key to a block that is already built.
  std::vector<Json> content;  // blocks of the kinds above
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Role", "role", r.role);
    v("Content", "content", r.content);
  }
};

struct anthropicTool {
  static constexpr std::string_view kRecordName = "anthropicTool";
  std::string type = "custom";
  std::string name;
  std::string description;
  SortedJson input_schema;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Type", "type", r.type);
    v("Name", "name", r.name);
    v("Description", "description", r.description);
    v("InputSchema", "input_schema", r.input_schema);
  }
};

struct anthropicThinking {
  static constexpr std::string_view kRecordName = "anthropicThinking";
  std::string type = "enabled";
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Type", "type", r.type);
  }
};

struct anthropicBody {
  static constexpr std::string_view kRecordName = "anthropicBody";
  std::string model;
  int max_tokens = 0;
  std::vector<anthropicMessage> messages;
  std::vector<anthropicTextBlock> system;
  std::vector<anthropicTool> tools;
  // Set by Prepare only for bearer bases; elsewhere it stays unset and omitempty drops the key.
  std::optional<anthropicThinking> thinking;
  bool stream = false;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Model", "model", r.model);
    v("MaxTokens", "max_tokens", r.max_tokens);
    v("Messages", "messages", r.messages);
    v("System", "system,omitempty", r.system);
    v("Tools", "tools,omitempty", r.tools);
    v("Thinking", "thinking,omitempty", r.thinking);
    v("Stream", "stream,omitempty", r.stream);
  }
};

// Serves the whole answer as well as the message_start and message_delta events. The zero defaults
// matter: the stream reader takes a zero input or cache count in message_delta as nothing new.
struct anthropicUsage {
  static constexpr std::string_view kRecordName = "anthropicUsage";
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_input_tokens = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("InputTokens", "input_tokens", r.input_tokens);
    v("OutputTokens", "output_tokens", r.output_tokens);
    v("CacheReadInputTokens", "cache_read_input_tokens", r.cache_read_input_tokens);
  }
};

// One record for the answer's block kinds, with type telling which fields to read: text for
// "text", and id, name and input for "tool_use". The content_block_start event reuses it.
struct anthropicAnswerBlock {
  static constexpr std::string_view kRecordName = "anthropicAnswerBlock";
  std::string type;
  std::string text;
  std::string id;
  std::string name;
  Json input;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Type", "type", r.type);
    v("Text", "text", r.text);
    v("ID", "id", r.id);
    v("Name", "name", r.name);
    v("Input", "input", r.input);
  }
};

struct anthropicAnswer {
  static constexpr std::string_view kRecordName = "anthropicAnswer";
  std::string model;
  std::vector<anthropicAnswerBlock> content;
  std::string stop_reason;
  anthropicUsage usage;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Model", "model", r.model);
    v("Content", "content", r.content);
    v("StopReason", "stop_reason", r.stop_reason);
    v("Usage", "usage", r.usage);
  }
};

struct anthropicEventMessage {
  static constexpr std::string_view kRecordName = "anthropicEventMessage";
  anthropicUsage usage;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Usage", "usage", r.usage);
  }
};

// Merges the deltas of two events. content_block_delta fills text, thinking or partial_json
// according to type, while message_delta brings stop_reason.
struct anthropicEventDelta {
  static constexpr std::string_view kRecordName = "anthropicEventDelta";
  std::string type;
  std::string text;
  std::string thinking;
  std::string partial_json;
  std::string stop_reason;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Type", "type", r.type);
    v("Text", "text", r.text);
    v("Thinking", "thinking", r.thinking);
    v("PartialJSON", "partial_json", r.partial_json);
    v("StopReason", "stop_reason", r.stop_reason);
  }
};

struct anthropicEventError {
  static constexpr std::string_view kRecordName = "anthropicEventError";
  std::string type;
  std::string message;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Type", "type", r.type);
    v("Message", "message", r.message);
  }
};

// One record for all stream events, so type must be checked before another member is used. index
// ties a delta to the content block it continues.
struct anthropicEvent {
  static constexpr std::string_view kRecordName = "anthropicEvent";
  std::string type;
  int index = 0;
  anthropicEventMessage message;
  anthropicAnswerBlock content_block;
  anthropicEventDelta delta;
  anthropicUsage usage;
  anthropicEventError error;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Type", "type", r.type);
    v("Index", "index", r.index);
    v("Message", "message", r.message);
    v("ContentBlock", "content_block", r.content_block);
    v("Delta", "delta", r.delta);
    v("Usage", "usage", r.usage);
    v("Error", "error", r.error);
  }
};

Json TextBlock(const std::string& text) { return ToJson(anthropicTextBlock{.text = text}); }

// Yields one wire message for each message that is not a system one, in the same order; system
// texts travel separately through toAnthropicSDKSystem. For example, system, user, assistant, tool
// becomes three messages with the roles user, assistant, user. Neighbouring tool results are not
// merged: each gets its own user message.
std::vector<anthropicMessage> toAnthropicSDKMessages(const std::vector<ChatMessage>& messages) {
  std::vector<anthropicMessage> out;
  for (const auto& m : messages) {
    if (m.role == "system") continue;
    anthropicMessage w;
    if (m.role == "assistant") {
      w.role = "assistant";
      // Without tool calls the text block is added even when the text is empty, so the message has
      // a block. With calls, the tool_use blocks fill it and an empty text is left out.
      if (m.tool_calls.empty()) {
        w.content.push_back(TextBlock(m.content));
      } else {
        if (!m.content.empty()) w.content.push_back(TextBlock(m.content));
        for (const auto& c : m.tool_calls) {
          anthropicToolUseBlock b;
          b.id = c.id;
          b.name = c.function.name;
          auto input = ParseJson(c.function.arguments);
          // Arguments are stored as text but sent as a JSON value. Text that does not parse, or
          // parses to null, becomes an empty object, so one bad call does not fail the whole
          // request.
          b.input = input && !input->is_null() ? std::move(*input) : Json::object();
          w.content.push_back(ToJson(b));
        }
      }
    } else if (m.role == "tool") {
      // The Messages API has no tool role: a result goes back in a user message and is matched to
      // its call by tool_use_id.
      w.role = "user";
      anthropicToolResultBlock b;
      b.tool_use_id = m.tool_call_id;
      b.content.push_back(anthropicTextBlock{.text = m.content});
      w.content.push_back(ToJson(b));
    } else {
      // Catches every role other than system, assistant and tool, so an unknown role is sent as
      // user.
      w.role = "user";
      w.content.push_back(TextBlock(m.content));
    }
    out.push_back(std::move(w));
  }
  if (anthropicCacheEnabled()) {
    // applyUserCacheControl: the user texts among the three messages before
    // the last one carry the mark.
    const size_t n = out.size();
    // With n = 6 the loop visits indexes 2, 3 and 4; with n = 3 it visits 0 and 1; with n = 1
    // none. The test is written i + 1 < n because n is unsigned and n - 1 would wrap around for an
    // empty list.
    for (size_t i = n >= 4 ? n - 4 : 0; i + 1 < n; ++i) {
      auto& msg = out[i];
      if (msg.role != "user" || msg.content.empty()) continue;
      Json& first = msg.content.front();
      // Tool results carry the user role too, but their first block is a tool_result, so this test
      // passes over them.
      if (first.value("type", "") != "text") continue;
      first["cache_control"] = ToJson(anthropicCacheControl{});
    }
  }
  return out;
}

// Keeps the non-empty system messages in order, one block each. flagged runs parallel to blocks
// and notes which messages asked for caching, so both must grow together.
std::vector<anthropicTextBlock> toAnthropicSDKSystem(const std::vector<ChatMessage>& messages) {
  const bool cache = anthropicCacheEnabled();
  std::vector<anthropicTextBlock> blocks;
  std::vector<bool> flagged;
  for (const auto& m : messages) {
    if (m.role != "system" || m.content.empty()) continue;
    blocks.push_back(anthropicTextBlock{.text = m.content});
    flagged.push_back(m.cache_control && cache);
  }
  // A lone system block is marked even if its message did not ask for it, as long as caching is
  // on.
  if (blocks.size() == 1 && !flagged[0] && cache) flagged[0] = true;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const bool last = i + 1 == blocks.size();
    // Among several blocks the last is left unmarked even when flagged: three flagged blocks give
    // marks on the first two only. The size test keeps the single block, which is also the last
    // one, from losing its mark.
    if (flagged[i] && (blocks.size() == 1 || !last)) blocks[i].cache_control = anthropicCacheControl{};
  }
  return blocks;
}

// anthropicAuthOpts: the key's header for a base; none without a key.
void SetAuth(net::Header& h, const std::string& key, const std::string& base) {
  if (key.empty()) return;
  if (detail::IsBearerAuthBase(base)) {
    h.Set("Authorization", "Bearer " + key);
    // Leaves the bearer token as the only credential if the header already held an X-Api-Key.
    h.Del("X-Api-Key");
  } else {
    h.Set("X-Api-Key", key);
  }
}

Error CallError(const Error& cause) { return Wrap(cause, "anthropic adapter 调用失败"); }

// The status goes into the text for people and is also attached to the error for code. It is
// attached last, outside the CallError wrap, so the error handed to the caller carries it
// directly.
Error StatusError(int status, const std::string& body, const std::string& key) {
  return WithHTTPStatus(CallError(Errorf("HTTP {}: {}", status, BoundErrorBody(body, key))), status);
}

}  // namespace

// Loads the flag on each call, so a reload affects requests built later and leaves those already
// built as they are.
bool anthropicCacheEnabled() { return CacheFlag().load(); }

}  // namespace tovarin::llm

namespace tovarin::llm::detail {

// Uses the same rule as the flag's first value in CacheFlag; the two expressions must stay alike.
void ReloadAnthropicCacheSetting() { CacheFlag().store(Getenv("TOVARIN_ANTHROPIC_CACHE") != "0"); }

bool IsBearerAuthBase(const std::string& base_url) {
  // The parsed host is one of the listed hosts or below one of them (an
  // entry with a port names that port alone); the rest of the address
  // (path, query, user information) decides nothing.
  const auto u = net::ParseURL(base_url);
  // An address that does not parse counts as unlisted, so SetAuth uses X-Api-Key and Prepare
  // leaves thinking out.
  if (!u) return false;
  const std::string host_port = u->host + ":" + std::to_string(u->port);
  for (const auto& listed : AnthropicBearerHosts()) {
    // An entry with a colon must equal host and port exactly, so hosts below it do not match. An
    // entry without one matches at any port, for the host itself or hosts below it. The dot put
    // before the suffix keeps the match on a label border: for "b.c", "a.b.c" matches and "ab.c"
    // does not.
    if (listed.find(':') != std::string::npos) {
      if (host_port == listed) return true;
    } else if (u->host == listed || HasSuffix(u->host, "." + listed)) {
      return true;
    }
  }
  return false;
}

// Gives the same conversion that Prepare uses, cache marks included, without building a request.
Json AnthropicMessagesJSON(const std::vector<ChatMessage>& messages) {
  return ToJson(toAnthropicSDKMessages(messages));
}
Json AnthropicSystemJSON(const std::vector<ChatMessage>& messages) { return ToJson(toAnthropicSDKSystem(messages)); }

}  // namespace tovarin::llm::detail

namespace tovarin::llm {

// The key is kept beside the request because the error paths pass it on with the answer's body.
// The model is kept as the name to report when the answer gives none.
struct AnthropicAdapter::Prepared {
  net::ClientRequest request;
  std::string key;
  std::string model;
};

AnthropicAdapter::AnthropicAdapter(std::string api_key, std::string base_url, logging::Logger log,
                                   AdapterHTTPOptions http)
    : log_(std::move(log)), api_key_(std::move(api_key)), base_url_(std::move(base_url)) {
  // Done before anything reads base_url_, since Prepare compares call bases with it and
  // HealthCheck sends to it.
  if (base_url_.empty()) base_url_ = AnthropicPublicBase();
  models_ = detail::ListedModels(
      kProvider, {{"claude-3-haiku", 8000, 0.25, 1.25, 300}, {"claude-3-sonnet", 131072, 3.0, 15.0, 1200}});
  client_ = detail::NewAdapterClient(http, false);
  tasks_ = std::make_unique<TaskGroup>("anthropic-adapter");
}

// The result is dropped because a destructor has no caller to give it to; StopStreamTasks does the
// same stop and returns it. After an explicit StopStreamTasks, Stop runs a second time here.
AnthropicAdapter::~AnthropicAdapter() { (void)tasks_->Stop(std::chrono::seconds(5)); }
Status AnthropicAdapter::StopStreamTasks() { return tasks_->Stop(std::chrono::seconds(5)); }

std::unique_ptr<AnthropicAdapter> NewAnthropicAdapter(std::string api_key, std::string base_url, logging::Logger log,
                                                      AdapterHTTPOptions http) {
  return std::make_unique<AnthropicAdapter>(std::move(api_key), std::move(base_url), std::move(log), std::move(http));
}

// The constructor passes the same two names to ListedModels, so a model added or removed here must
// change there too.
std::vector<std::string> AnthropicAdapter::SupportedModels() { return {"claude-3-haiku", "claude-3-sonnet"}; }

// Does everything that needs no network, so Chat and ChatStream differ only in the stream flag
// they pass. A missing key is the one failure it raises itself, and that happens before anything
// is sent.
Result<AnthropicAdapter::Prepared> AnthropicAdapter::Prepare(const ChatRequest& req, bool stream) const {
  Prepared p;
  const std::string base = req.per_call_api_base.empty() ? base_url_ : req.per_call_api_base;
  // A key given with the call wins for any base. The adapter's own key is used only if the call
  // names no base or one of the same origin. A call that names a foreign base without a key
  // therefore ends in the error below.
  if (!req.per_call_api_key.empty()) {
    p.key = req.per_call_api_key;
  } else if (req.per_call_api_base.empty() || SameOrigin(req.per_call_api_base, base_url_)) {
    // The constructed key belongs to the constructed base and goes nowhere else.
    p.key = api_key_;
  }
  if (p.key.empty()) {
    // Name the address and the setting that would give it a key.
    return Fail(NotConfigured(Errorf(
        "anthropic adapter: api key 未配置：地址 {} 没有可用的密钥（设置 ANTHROPIC_API_KEY，或在模型注册表中为该模型填写 API Key）",
        base)));
  }
  const bool cache = anthropicCacheEnabled();
  const bool bearer = detail::IsBearerAuthBase(base);

  anthropicBody body;
  p.model = req.model.empty() ? kDefaultModel : req.model;
  body.model = p.model;
  body.max_tokens = req.max_tokens;
  // Zero and negative values mean the caller set no limit and take the default. Values from 1 up
  // to the cap pass unchanged, and larger ones are lowered to the cap with a warning that gives
  // both numbers.
  if (body.max_tokens < 1) {
    body.max_tokens = kAnthropicDefaultMaxTokens;
  } else if (body.max_tokens > kAnthropicMaxTokensCap) {
    body.max_tokens = kAnthropicMaxTokensCap;
    log_.Warn(stream ? "anthropic adapter stream max_tokens 超限，已钳制" : "anthropic adapter max_tokens 超限，已钳制",
              {F("requested", req.max_tokens), F("capped", kAnthropicMaxTokensCap)});
  }
  body.messages = toAnthropicSDKMessages(req.messages);
  body.system = toAnthropicSDKSystem(req.messages);
  for (const auto& t : req.tools) {
    anthropicTool tool;
    tool.name = t.function.name;
    tool.description = t.function.description;
    // A tool without parameters still gets a schema, the bare {"type": "object"}, in place of a
    // null.
    tool.input_schema = t.function.parameters.is_null() ? SortedJson{{"type", "object"}} : t.function.parameters;
    body.tools.push_back(std::move(tool));
  }
  if (bearer) body.thinking = anthropicThinking{};
  body.stream = stream;

  p.request.method = "POST";
  // Trimming avoids a double slash: a base ending in "/api/" gives "/api/v1/messages".
  p.request.url = TrimTrailingSlashes(base) + "/v1/messages";
  p.request.body = Dump(ToJson(body));
  p.request.header.Set("Content-Type", "application/json");
  p.request.header.Set("anthropic-version", kAnthropicVersion);
  SetAuth(p.request.header, p.key, base);
  // Follows the same setting as the cache_control marks, so the beta is asked for only while
  // caching is on.
  if (cache) p.request.header.Set("anthropic-beta", "prompt-caching-2024-07-31");
  if (stream) p.request.header.Set("Accept", "text/event-stream");
  return p;
}

// Sends one request and waits for the whole answer. Transport failures, statuses outside 200 to
// 299 and unreadable bodies all come back under the CallError prefix, while a failure in Prepare
// is returned as it is.
Result<ChatResponse> AnthropicAdapter::Chat(const Context& ctx, const ChatRequest& req) {
  TOVARIN_ASSIGN_OR_RETURN(auto p, Prepare(req, false));
  auto resp = client_->Do(ctx, p.request);
  if (!resp) return Fail(CallError(resp.error()));
  if (resp->status < 200 || resp->status > 299) return Fail(StatusError(resp->status, resp->body, p.key));
  auto answer = FromJsonText<anthropicAnswer>(resp->body);
  if (!answer) return Fail(CallError(answer.error()));
  ChatResponse out;
  // Text blocks are joined with no separator and tool_use blocks become calls in the order they
  // came. Blocks of other types add nothing to the response.
  for (const auto& b : answer->content) {
    if (b.type == "text") {
      out.content += b.text;
    } else if (b.type == "tool_use") {
      ToolCall c;
      c.id = b.id;
      c.type = "function";
      c.function.name = b.name;
      // Turns the input back into text, the reverse of the parsing in toAnthropicSDKMessages, so
      // the call can be sent again in a later request.
      c.function.arguments = Dump(b.input);
      out.tool_calls.push_back(std::move(c));
    }
  }
  out.model = answer->model.empty() ? p.model : answer->model;
  out.input_tokens = answer->usage.input_tokens;
  out.output_tokens = answer->usage.output_tokens;
  out.cache_read_tokens = answer->usage.cache_read_input_tokens;
  out.finish_reason = answer->stop_reason;
  out.provider = kProvider;
  return out;
}

// Failures up to and including a bad status are returned from here directly. Once the task has
// started, failures reach the caller as the error of the final chunk.
Result<StreamReceiver> AnthropicAdapter::ChatStream(const Context& ctx, const ChatRequest& req) {
  TOVARIN_ASSIGN_OR_RETURN(auto p, Prepare(req, true));
  // Built from both the caller's context and the task group's. It is shared because the open
  // answer and the reading lambda both hold it after this method has returned.
  auto scope = std::make_shared<detail::ReadScope>(ctx, tasks_->context());
  auto sent = client_->Open(scope->ctx(), p.request);
  if (!sent) return Fail(CallError(sent.error()));
  std::unique_ptr<net::ResponseStream> answer = std::move(*sent);
  if (answer->Status() < 200 || answer->Status() > 299) {
    // The status and body are taken before Close, since the error needs both.
    const int status = answer->Status();
    const std::string body = detail::DrainBody(*answer, p.key);
    answer->Close();
    return Fail(StatusError(status, body, p.key));
  }
  // A caller who leaves ends the read at once: the model stops generating
  // and the usage seen so far is what the call cost.

  auto open = std::make_shared<detail::OpenAnswer>();
  open->scope = scope;
  open->body = std::move(answer);
  // A copy, so the lambda does not have to capture this.
  logging::Logger log = log_;
  return detail::StartAnswerStream(
      *tasks_, "anthropic-stream", kStreamCapacity, open,
      [scope, log](const Context& task_ctx, const StreamChannel& out, net::ResponseStream& body) {
        struct ToolUse {
          std::string id, name, input;
        };
        // Keyed by content block index, because input fragments name only the index. The map's
        // ordering also makes the final chunk list the calls in block order.
        std::map<int, ToolUse> tools;
        // Stays unset until an event reports usage, which keeps "nothing reported" apart from real
        // zeros.
        std::optional<TokenUsageInfo> usage;
        bool cancelled = false;
        bool stop_reason_seen = false;
        bool consumer_gone = false;
        // False when reading stops: the consumer left or the call ended.
        auto forward = [&](StreamChunk c) {
          if (out->Send(scope->ctx(), std::move(c))) return true;
          // The two causes need different endings: with the receiver gone there is nobody to tell,
          // but after an ended call the receiver is still there and gets a final chunk with the
          // error.
          if (out->ReceiverGone()) {
            consumer_gone = true;
          } else {
            cancelled = true;
          }
          return false;
        };
        // Sends the closing chunk, with the usage and tool calls gathered so far, on failure as
        // well as on success. Tool calls are delivered only here, once their input has been
        // collected. Each path calls it at most once and then leaves the lambda, so done is the
        // last thing a reader sees.
        auto final_chunk = [&](Error err) {
          if (consumer_gone) return;
          StreamChunk c;
          c.done = true;
          c.provider = kProvider;
          c.token_usage = usage;
          for (const auto& [_, t] : tools) {
            ToolCall call;
            call.id = t.id;
            call.type = "function";
            call.function.name = t.name;
            // A tool called without input sends no fragments; "{}" keeps the arguments valid JSON.
            call.function.arguments = t.input.empty() ? "{}" : t.input;
            c.tool_calls.push_back(std::move(call));
          }
          c.error = std::move(err);
          // Waits for room whatever became of the call.
          (void)out->Send(task_ctx, std::move(c));
        };
        auto usage_ref = [&]() -> TokenUsageInfo& {
          if (!usage) usage = TokenUsageInfo{};
          return *usage;
        };
        for (;;) {
          auto line = body.ReadLine();
          if (!line) {
            // Ending the call also breaks the read, so this is checked first: the caller then gets
            // the call's own error and no read failure is logged.
            if (scope->call().Done()) {
              final_chunk(scope->call().Err());
              return;
            }
            log.Warn("anthropic adapter stream 读取失败",
                     {logging::Err(line.error()), F("has_usage", usage.has_value())});
            final_chunk(Wrap(line.error(), "anthropic adapter stream 读取失败"));
            return;
          }
          // A successful read without a line is the end of the body, which the checks after the
          // loop judge.
          if (!*line) break;
          // Blank lines and "event:" lines are skipped, since the JSON itself carries the type.
          // The 5 below is the length of "data:".
          if (!HasPrefix(**line, "data:")) continue;
          auto ev = FromJsonText<anthropicEvent>(TrimSpace(std::string_view(**line).substr(5)));
          if (!ev) {
            log.Warn("anthropic adapter stream 事件解析失败（跳过）", {logging::Err(ev.error())});
            continue;
          }
          if (ev->type == "message_start") {
            auto& u = usage_ref();
            u.prompt_tokens = ev->message.usage.input_tokens;
            u.cache_read_tokens = ev->message.usage.cache_read_input_tokens;
          } else if (ev->type == "content_block_start") {
            if (ev->content_block.type == "tool_use") {
              // Opens an entry with empty input for the deltas to fill. Fragments {"q": and 1}
              // arriving for the same index add up to the arguments {"q":1}.
              tools[ev->index] = ToolUse{ev->content_block.id, ev->content_block.name, ""};
            }
          } else if (ev->type == "content_block_delta") {
            const auto& d = ev->delta;
            bool more = true;
            if (d.type == "text_delta" && !d.text.empty()) {
              StreamChunk c;
              c.content = d.text;
              c.provider = kProvider;
              more = forward(std::move(c));
            } else if (d.type == "thinking_delta" && !d.thinking.empty()) {
              StreamChunk c;
              c.reasoning = d.thinking;
              c.provider = kProvider;
              more = forward(std::move(c));
            }
            if (!more) {
              // If the send failed while the call itself is not marked done, there is no call
              // error to pass on, so a plain cancellation is reported.
              if (cancelled) final_chunk(scope->call().Done() ? scope->call().Err() : ErrCanceled());
              return;
            } else if (d.type == "input_json_delta" && !d.partial_json.empty()) {
              // Only tool_use blocks have an entry, so fragments for any other index are dropped.
              if (auto it = tools.find(ev->index); it != tools.end()) it->second.input += d.partial_json;
            }
          } else if (ev->type == "message_delta") {
            auto& u = usage_ref();
            // Counts are replaced, not added, because the API reports running totals. Zero input
            // counts leave the message_start values alone: 100 input tokens at the start and a
            // delta with 0 input and 20 output give a total of 120.
            if (ev->usage.input_tokens > 0) u.prompt_tokens = ev->usage.input_tokens;
            if (ev->usage.cache_read_input_tokens > 0) u.cache_read_tokens = ev->usage.cache_read_input_tokens;
            u.completion_tokens = ev->usage.output_tokens;
            u.total_tokens = u.completion_tokens + u.prompt_tokens;
            if (!ev->delta.stop_reason.empty()) stop_reason_seen = true;
          } else if (ev->type == "message_stop") {
            final_chunk(Error());
            return;
          } else if (ev->type == "error") {
            log.Warn("anthropic adapter stream error", {F("has_usage", usage.has_value())});
            // The answer is not whole: the failure goes with whatever usage
            // and tool calls came before it.
            Error err =
                Error::New(fmt::format("anthropic adapter stream error: {}: {}", ev->error.type, ev->error.message));
            final_chunk(std::move(err));
            return;
          }
        }
        // The body ended without "message_stop": whole after a stop reason,
        // cut short without one.
        if (scope->call().Done()) {
          // An ended call outranks a stop reason already seen, so its error is reported even then.
          final_chunk(scope->call().Err());
        } else if (!stop_reason_seen) {
          final_chunk(Error::New("anthropic adapter stream 提前结束（未收到 message_stop 与结束原因）"));
        } else {
          final_chunk(Error());
        }
      });
}

// Sends a real request of one token, using only the key and base given at construction. It skips
// Prepare, so no tools, system text or cache marks are involved.
Status AnthropicAdapter::HealthCheck(const Context& ctx) {
  if (api_key_.empty()) return Fail(NotConfigured(Error::New("anthropic adapter: api key 未配置")));
  anthropicBody body;
  body.model = kDefaultModel;
  body.max_tokens = 1;
  anthropicMessage ping;
  ping.role = "user";
  ping.content.push_back(TextBlock("ping"));
  body.messages.push_back(std::move(ping));
  net::ClientRequest r{.method = "POST", .url = TrimTrailingSlashes(base_url_) + "/v1/messages", .body = Dump(ToJson(body))};
  r.header.Set("Content-Type", "application/json");
  r.header.Set("anthropic-version", kAnthropicVersion);
  SetAuth(r.header, api_key_, base_url_);
  auto resp = client_->Do(ctx, r);
  Error failure;
  if (!resp) {
    failure = resp.error();
  } else if (resp->status < 200 || resp->status > 299) {
    // Built without CallError, so the text starts with the status, and the last line adds the
    // health check's own prefix to failures that count.
    failure = WithHTTPStatus(Errorf("HTTP {}: {}", resp->status, BoundErrorBody(resp->body, api_key_)), resp->status);
  } else {
    return Ok();
  }
  // An answer that refuses the ping still shows the service is there.
  const std::string text = ToLower(failure.message());
  // The words are lower case, hence the lowered text. The search covers the status and the body
  // together: "HTTP 401: ..." counts as reachable, while a 503 whose body holds none of the words
  // is returned as a failure.
  for (std::string_view word : {"400", "401", "invalid", "authentication"}) {
    if (Contains(text, word)) return Ok();
  }
  return Fail(Wrap(failure, "anthropic adapter healthcheck 失败"));
}

}  // namespace tovarin::llm
