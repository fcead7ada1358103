/*
 * Turns a ChatRequest into a Chat Completions body, posts it, and maps the answer back to the
 * program's own types. Chat and ChatStream take the same path: Resolve picks key and base,
 * OpenAIChatBody builds the JSON, NewRequest adds the headers, and a failure or a status outside
 * 200–299 becomes an Error. Chat then decodes one whole answer, while ChatStream hands the open
 * response to a task in tasks_ that feeds a bounded channel. HealthCheck skips Resolve and uses
 * only the constructed key and base.
 */
#include "llm/openai_adapter.hpp"

#include <cctype>
#include <utility>

#include "common/record.hpp"
#include "common/text.hpp"
#include "llm/adapter_stream.hpp"
#include "llm/endpoints.hpp"
#include "llm/openai_stream.hpp"
#include "llm/openai_wire.hpp"

namespace tovarin::llm {

namespace {

using logging::F;

constexpr const char* kProvider = "openai";
constexpr size_t kStreamCapacity = 16;

// ---- wire records of this adapter ----

struct openaiToolFunction {
  static constexpr std::string_view kRecordName = "openaiToolFunction";
  std::string name;
  std::string description;
  SortedJson parameters;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Name", "name", r.name);
    // There is no omitempty here, so a tool without a description still sends "description":"".
    v("Description", "description", r.description);
    v("Parameters", "parameters,omitempty", r.parameters);
  }
};

struct openaiTool {
  static constexpr std::string_view kRecordName = "openaiTool";
  std::string type = "function";
  openaiToolFunction function;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Type", "type", r.type);
    v("Function", "function", r.function);
  }
};

struct openaiChatBody {
  static constexpr std::string_view kRecordName = "openaiChatBody";
  std::string model;
  std::vector<openAIRequestMessage> messages;
  int max_tokens = 0;
  bool stream = false;
  // Set only for a streamed call; otherwise it stays empty and its key is left out.
  std::optional<openAIStreamOptions> stream_options;
  std::vector<openaiTool> tools;
  std::string tool_choice;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Model", "model", r.model);
    v("Messages", "messages", r.messages);
    // The omitempty mark drops the key for a zero value, so max_tokens 0 and stream false never
    // appear in the body.
    v("MaxTokens", "max_tokens,omitempty", r.max_tokens);
    v("Stream", "stream,omitempty", r.stream);
    v("StreamOptions", "stream_options,omitempty", r.stream_options);
    v("Tools", "tools,omitempty", r.tools);
    v("ToolChoice", "tool_choice,omitempty", r.tool_choice);
  }
};

struct openaiUsage {
  static constexpr std::string_view kRecordName = "openaiUsage";
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
  openAICompletionTokensDetails completion_tokens_details;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("PromptTokens", "prompt_tokens", r.prompt_tokens);
    v("CompletionTokens", "completion_tokens", r.completion_tokens);
    v("TotalTokens", "total_tokens", r.total_tokens);
    v("CompletionTokensDetails", "completion_tokens_details", r.completion_tokens_details);
  }
};

struct openaiAnswerMessage {
  static constexpr std::string_view kRecordName = "openaiAnswerMessage";
  std::string content;
  std::vector<ToolCall> tool_calls;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Content", "content", r.content);
    v("ToolCalls", "tool_calls", r.tool_calls);
  }
};

struct openaiAnswerChoice {
  static constexpr std::string_view kRecordName = "openaiAnswerChoice";
  openaiAnswerMessage message;
  std::string finish_reason;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Message", "message", r.message);
    v("FinishReason", "finish_reason", r.finish_reason);
  }
};

struct openaiAnswer {
  static constexpr std::string_view kRecordName = "openaiAnswer";
  std::string model;
  std::vector<openaiAnswerChoice> choices;
  openaiUsage usage;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Model", "model", r.model);
    v("Choices", "choices", r.choices);
    v("Usage", "usage", r.usage);
  }
};





// Text alone goes out as a plain JSON string. With images the content becomes an array of parts,
// as built by buildContentParts.
openAIRequestMessage UserMessage(const ChatMessage& m) {
  openAIRequestMessage w;
  w.role = "user";
  if (m.images.empty()) {
    w.content = Json(m.content);
  } else {
    w.content = ToJson(buildContentParts(m.content, m.images));
  }
  return w;
}

// Gives one wire message per input message, in the same order. A role not handled by name, such as
// "developer", goes out as a user message instead of failing the call.
std::vector<openAIRequestMessage> toOpenAISDKMessages(const std::vector<ChatMessage>& messages) {
  std::vector<openAIRequestMessage> out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    openAIRequestMessage w;
    if (m.role == "system") {
      w.role = "system";
      w.content = Json(m.content);
    } else if (m.role == "user") {
      w = UserMessage(m);
    } else if (m.role == "assistant") {
      w.role = "assistant";
      // An assistant turn without tool calls sends its content even when it is "". With tool calls
      // an empty text is left unset, so the message has no content key at all.
      if (m.tool_calls.empty()) {
        w.content = Json(m.content);
      } else {
        if (!m.content.empty()) w.content = Json(m.content);
        for (const auto& c : m.tool_calls) {
          ToolCall t;
          t.id = c.id;
          // The stored type is not copied: whatever the history holds, the wire says "function".
          t.type = "function";
          t.function = c.function;
          w.tool_calls.push_back(std::move(t));
        }
      }
    } else if (m.role == "tool") {
      w.role = "tool";
      w.content = Json(m.content);
      // Ties the result to the assistant's call with the same id.
      w.tool_call_id = m.tool_call_id;
    } else {
      w = UserMessage(m);
    }
    out.push_back(std::move(w));
  }
  return out;
}

Error CallError(const Error& cause) { return Wrap(cause, "openai adapter 调用失败"); }

// A 500 reads "openai adapter 调用失败: HTTP 500: ..." and also carries 500 as a value for
// HTTPStatusOf. The key passed in must be the one the request used, so that an answer echoing it
// does not put it into the message.
Error StatusError(int status, const std::string& body, const std::string& key) {
  return WithHTTPStatus(CallError(Errorf("HTTP {}: {}", status, BoundErrorBody(body, key))), status);
}

net::ClientRequest NewRequest(std::string method, std::string url, const std::string& key, std::string body) {
  net::ClientRequest r{.method = std::move(method), .url = std::move(url), .body = std::move(body)};
  // Tests r.body because the parameter has been moved from by now. A GET with an empty body gets
  // no Content-Type.
  if (!r.body.empty()) r.header.Set("Content-Type", "application/json");
  r.header.Set("Authorization", "Bearer " + key);
  return r;
}

}  // namespace

}  // namespace tovarin::llm

namespace tovarin::llm::detail {

std::string OpenAIChatBody(const ChatRequest& req, const std::string& model, bool stream) {
  openaiChatBody body;
  body.model = model;
  body.messages = toOpenAISDKMessages(req.messages);
  // Zero and negative limits mean no limit is sent: -5 leaves the field at 0, and omitempty then
  // drops it.
  if (req.max_tokens > 0) body.max_tokens = req.max_tokens;
  body.stream = stream;
  // Asks the service to report token usage in the stream; the reader keeps it and puts it on the
  // last piece.
  if (stream) body.stream_options = openAIStreamOptions{.include_usage = true};
  for (const auto& t : req.tools) {
    openaiTool tool;
    tool.function.name = t.function.name;
    tool.function.description = t.function.description;
    tool.function.parameters = t.function.parameters;
    body.tools.push_back(std::move(tool));
  }
  // Depends only on whether tools are present. The request's own tool_choice is not read, and
  // without tools the key is absent.
  if (!body.tools.empty()) body.tool_choice = "auto";
  return Dump(ToJson(body));
}

}  // namespace tovarin::llm::detail

namespace tovarin::llm {

OpenAIAdapter::OpenAIAdapter(std::string label, std::string api_key, std::string base_url, logging::Logger log,
                             AdapterHTTPOptions http)
    : log_(std::move(log)),
      api_key_(std::move(api_key)),
      base_url_(std::move(base_url)),
      label_(label.empty() ? std::string(kProvider) : std::move(label)) {
  // The list is the same for every label. Its first entry is the default model for requests that
  // name none, so it must not be empty and its order matters.
  models_ =
      detail::ListedModels(kProvider, {{"gpt-4o", 128000, 2.5, 10.0, 800}, {"gpt-4o-mini", 16000, 0.15, 0.6, 400}});
  client_ = detail::NewAdapterClient(http, false);
  tasks_ = std::make_unique<TaskGroup>("openai-adapter");
}

// Stops the reading tasks before the members go away, waiting with a five-second limit. A
// destructor cannot return the status, so it is dropped; call StopStreamTasks first to see it.
OpenAIAdapter::~OpenAIAdapter() { (void)tasks_->Stop(std::chrono::seconds(5)); }
Status OpenAIAdapter::StopStreamTasks() { return tasks_->Stop(std::chrono::seconds(5)); }

std::unique_ptr<OpenAIAdapter> NewOpenAIAdapter(std::string label, std::string api_key, std::string base_url,
                                                logging::Logger log, AdapterHTTPOptions http) {
  return std::make_unique<OpenAIAdapter>(std::move(label), std::move(api_key), std::move(base_url), std::move(log),
                                         std::move(http));
}

std::vector<std::string> OpenAIAdapter::SupportedModels() {
  std::vector<std::string> out;
  for (const auto& m : models_) out.push_back(m.name);
  return out;
}

// May return an empty string, which callers must turn into an error. The public base is asked for
// on each call, not stored at construction.
std::string OpenAIAdapter::OwnBase() const {
  if (!base_url_.empty()) return base_url_;
  return label_ == kProvider ? OpenAIPublicBase() : std::string();
}

// A per-call base or key wins over the constructed one, each on its own. A foreign per-call base
// without a per-call key leaves the key empty, so the call fails here before anything is sent. The
// key is checked before the base, so when both are missing the error is about the key.
Result<OpenAIAdapter::Target> OpenAIAdapter::Resolve(const ChatRequest& req) const {
  Target t;
  const std::string own = OwnBase();
  t.base = req.per_call_api_base.empty() ? own : req.per_call_api_base;
  if (!req.per_call_api_key.empty()) {
    t.key = req.per_call_api_key;
  } else if (req.per_call_api_base.empty() || SameOrigin(req.per_call_api_base, own)) {
    // The constructed key belongs to the constructed base and goes nowhere else.
    t.key = api_key_;
  }
  if (t.key.empty()) {
    // Name the address and the setting that would give it a key: a key set
    // for another address is never sent here.
    return Fail(NotConfigured(Errorf("openai adapter: api key 未配置：地址 {} 没有可用的密钥（设置 {}，或在模型注册表中为该模型填写 API Key）",
                                     t.base.empty() ? "(空)" : t.base, KeySetting())));
  }
  if (t.base.empty()) return Fail(NotConfigured(Errorf("openai adapter: base url 未配置（provider={}）", label_)));
  // Callers append paths such as "/chat/completions", so a trailing slash would otherwise double
  // up.
  t.base = TrimTrailingSlashes(t.base);
  return t;
}

// Used only for the wording of the missing-key error; no variable is read here. The label "my-llm"
// gives "MY_LLM_API_KEY", while "openai-compat" has a fixed name outside that pattern.
std::string OpenAIAdapter::KeySetting() const {
  if (label_ == "openai-compat") return "LLM_API_KEY";
  std::string var;
  // The casts matter: isalnum and toupper are undefined for negative values, which a plain char
  // can hold for bytes outside ASCII.
  for (char c : label_) var.push_back(std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : '_');
  return var + "_API_KEY";
}

Result<ChatResponse> OpenAIAdapter::Chat(const Context& ctx, const ChatRequest& req) {
  TOVARIN_ASSIGN_OR_RETURN(auto target, Resolve(req));
  const std::string model = req.model.empty() ? models_.front().name : req.model;
  auto resp = client_->Do(ctx, NewRequest("POST", target.base + "/chat/completions", target.key,
                                          detail::OpenAIChatBody(req, model, false)));
  if (!resp) return Fail(CallError(resp.error()));
  if (resp->status < 200 || resp->status > 299) return Fail(StatusError(resp->status, resp->body, target.key));
  // A 2xx answer that does not decode is reported as a failed call too, but without an HTTP
  // status.
  auto answer = FromJsonText<openaiAnswer>(resp->body);
  if (!answer) return Fail(CallError(answer.error()));
  ChatResponse out;
  // Only the first choice is used. An answer without choices is still a success, with empty
  // content and no tool calls.
  if (!answer->choices.empty()) {
    const auto& c = answer->choices.front();
    out.content = c.message.content;
    for (const auto& call : c.message.tool_calls) {
      ToolCall t;
      t.id = call.id;
      t.type = "function";
      t.function = call.function;
      out.tool_calls.push_back(std::move(t));
    }
    out.finish_reason = c.finish_reason;
  }
  // Some answers leave the model empty; the model asked for then stands in.
  out.model = answer->model.empty() ? model : answer->model;
  out.input_tokens = answer->usage.prompt_tokens;
  out.output_tokens = answer->usage.completion_tokens;
  if (answer->usage.completion_tokens_details.reasoning_tokens > 0) {
    out.reasoning_tokens = answer->usage.completion_tokens_details.reasoning_tokens;
  }
  // This stays "openai" whatever the label is; Type() is what returns the label.
  out.provider = kProvider;
  return out;
}

Result<StreamReceiver> OpenAIAdapter::ChatStream(const Context& ctx, const ChatRequest& req) {
  TOVARIN_ASSIGN_OR_RETURN(auto target, Resolve(req));
  const std::string model = req.model.empty() ? models_.front().name : req.model;
  // Joins the caller's context with that of the task group, for the opening as well as the
  // reading. It is shared because the task outlives this function.
  auto scope = std::make_shared<detail::ReadScope>(ctx, tasks_->context());
  auto sent = client_->Open(scope->ctx(), NewRequest("POST", target.base + "/chat/completions", target.key,
                                                     detail::OpenAIChatBody(req, model, true)));
  if (!sent) return Fail(CallError(sent.error()));
  std::unique_ptr<net::ResponseStream> answer = std::move(*sent);
  // Checked before a task starts, so a refusal comes back as an ordinary Error and the caller gets
  // no receiver.
  if (answer->Status() < 200 || answer->Status() > 299) {
    const int status = answer->Status();
    // The body has to be read before Close, since the error message quotes it.
    const std::string body = detail::DrainBody(*answer, target.key);
    answer->Close();
    return Fail(StatusError(status, body, target.key));
  }
  auto open = std::make_shared<detail::OpenAnswer>();
  open->scope = scope;
  open->body = std::move(answer);
  // The task captures this copy and the scope, not the adapter itself.
  logging::Logger log = log_;
  return detail::StartAnswerStream(
      *tasks_, "openai-stream", kStreamCapacity, open,
      [scope, log](const Context& task_ctx, const StreamChannel& out, net::ResponseStream& body) {
        // One constant set serves all streams. With these switches "data:{...}" without a space is
        // accepted, an event holding both reasoning and text gives two pieces with the reasoning
        // first, and a usage whose counts are all zero is treated as absent, so it does not
        // replace an earlier one.
        static const detail::OpenAIStreamRules rules{
            .provider = kProvider,
            .read_failed = "openai adapter stream 读取失败",
            .cut_short = "openai adapter stream 提前结束（未收到 [DONE] 与结束原因）",
            .error_event = "openai adapter stream 上游返回错误",
            .parse_warning = "openai adapter stream 事件解析失败（跳过）",
            .data_needs_space = false,
            .piece_per_event = false,
            .ignore_zero_usage = true,
        };
        (void)detail::ReadOpenAIStream(task_ctx, *scope, out, body, rules, log);
      });
}

// Per-call keys and bases play no part here, so this can fail for an adapter whose calls bring
// their own. Any 2xx from /models counts as healthy; the body is not read.
Status OpenAIAdapter::HealthCheck(const Context& ctx) {
  if (api_key_.empty()) return Fail(NotConfigured(Error::New("openai adapter: api key 未配置")));
  const std::string base = TrimTrailingSlashes(OwnBase());
  if (base.empty()) return Fail(NotConfigured(Errorf("openai adapter: base url 未配置（provider={}）", label_)));
  auto resp = client_->Do(ctx, NewRequest("GET", base + "/models", api_key_, ""));
  if (!resp) return Fail(Wrap(resp.error(), "openai adapter healthcheck 失败"));
  if (resp->status < 200 || resp->status > 299) {
    return Fail(WithHTTPStatus(
        Wrap(Errorf("HTTP {}: {}", resp->status, BoundErrorBody(resp->body, api_key_)), "openai adapter healthcheck 失败"),
        resp->status));
  }
  return Ok();
}

}  // namespace tovarin::llm
