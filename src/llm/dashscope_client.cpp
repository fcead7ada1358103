/*
 * Sends chat requests to an OpenAI-style completions endpoint, as one whole answer or as a stream
 * of chunks. The public calls differ only in the arguments they fill in and meet in chatWithTools
 * or chatStreamWith. Both first call Resolve, which settles the key, the URL and whether a local
 * mock answer replaces the network call. The whole-answer path then parses and checks the reply in
 * place, while the streaming path opens the connection, checks the status and hands the body to a
 * background task. Those tasks belong to tasks_, which the destructor stops.
 */
#include "llm/dashscope_client.hpp"

#include <map>
#include <utility>

#include "common/record.hpp"
#include "common/text.hpp"
#include "llm/adapter_stream.hpp"
#include "llm/endpoints.hpp"
#include "llm/openai_stream.hpp"

namespace tovarin::llm {

namespace {

using logging::F;

constexpr const char* kProvider = "dashscope";
constexpr const char* kPath = "/compatible-mode/v1/chat/completions";
constexpr size_t kStreamCapacity = 16;
constexpr size_t kMockStreamCapacity = 2;
constexpr size_t kExcerptBytes = 200;

// ---- wire records ----

struct openAICompatRequest {
  static constexpr std::string_view kRecordName = "openAICompatRequest";
  std::string model;
  std::vector<openAICompatMessage> messages;
  std::vector<ToolDef> tools;
  std::string tool_choice;
  // Optional so that unset differs from false. Only qwen3 models get a value; requests for other
  // models carry no such setting.
  std::optional<bool> enable_thinking;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Model", "model", r.model);
    v("Messages", "messages", r.messages);
    v("Tools", "tools,omitempty", r.tools);
    v("ToolChoice", "tool_choice,omitempty", r.tool_choice);
    v("EnableThinking", "enable_thinking,omitempty", r.enable_thinking);
  }
};

// Body of a streaming call. A max_tokens of 0 is left out by its omitempty tag, so no limit is
// sent.
struct openAICompatStreamRequest {
  static constexpr std::string_view kRecordName = "openAICompatStreamRequest";
  std::string model;
  std::vector<openAICompatMessage> messages;
  bool stream = true;
  int max_tokens = 0;
  std::vector<ToolDef> tools;
  std::string tool_choice;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Model", "model", r.model);
    v("Messages", "messages", r.messages);
    v("Stream", "stream", r.stream);
    v("MaxTokens", "max_tokens,omitempty", r.max_tokens);
    v("Tools", "tools,omitempty", r.tools);
    v("ToolChoice", "tool_choice,omitempty", r.tool_choice);
  }
};

struct compatAnswerMessage {
  static constexpr std::string_view kRecordName = "compatAnswerMessage";
  std::string content;
  std::vector<ToolCall> tool_calls;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Content", "content", r.content);
    v("ToolCalls", "tool_calls", r.tool_calls);
  }
};

struct compatAnswerChoice {
  static constexpr std::string_view kRecordName = "compatAnswerChoice";
  compatAnswerMessage message;
  std::string finish_reason;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Message", "message", r.message);
    v("FinishReason", "finish_reason", r.finish_reason);
  }
};

struct compatUsage {
  static constexpr std::string_view kRecordName = "compatUsage";
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("PromptTokens", "prompt_tokens", r.prompt_tokens);
    v("CompletionTokens", "completion_tokens", r.completion_tokens);
    v("TotalTokens", "total_tokens", r.total_tokens);
  }
};

struct compatError {
  static constexpr std::string_view kRecordName = "compatError";
  std::string message;
  std::string type;
  std::string code;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Message", "message", r.message);
    v("Type", "type", r.type);
    v("Code", "code", r.code);
  }
};

// The same shape takes success and failure replies: one with error set is treated as failed
// whatever its HTTP status or choices.
struct openAICompatResponse {
  static constexpr std::string_view kRecordName = "openAICompatResponse";
  std::vector<compatAnswerChoice> choices;
  compatUsage usage;
  std::string id;
  std::optional<compatError> error;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Choices", "choices", r.choices);
    v("Usage", "usage", r.usage);
    v("ID", "id", r.id);
    v("Error", "error", r.error);
  }
};

// The first 200 bytes (backed off to a character boundary), "..." when cut.
std::string Excerpt(std::string_view text) {
  if (text.size() <= kExcerptBytes) return std::string(text);
  return CutBytes(text, kExcerptBytes) + "...";
}

// The name "default" is not sent as a model name; it goes out as an empty string. Other names pass
// unchanged.
std::string WireModel(const std::string& model) { return model == "default" ? std::string() : model; }

std::string LastUserContent(const std::vector<openAICompatMessage>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == "user") return it->content;
  }
  return {};
}

// Takes body by value so that a caller can move its text in or keep its own copy: chatWithTools
// keeps the text for its log digests, chatStreamWith moves it.
net::ClientRequest NewRequest(const std::string& url, const std::string& key, std::string body, bool stream) {
  net::ClientRequest r{.method = "POST", .url = url, .body = std::move(body)};
  r.header.Set("Content-Type", "application/json");
  r.header.Set("Authorization", "Bearer " + key);
  if (stream) r.header.Set("Accept", "text/event-stream");
  return r;
}

}  // namespace

AdapterHTTPOptions DefaultDashScopeHTTPOptions() {
  AdapterHTTPOptions o;
  o.timeout = std::chrono::seconds(60);
  o.connect_timeout = std::chrono::seconds(30);
  return o;
}

// Rewrites each "tool" message as a "user" message and copies the others untouched, keeping count
// and order. The call id moves into the text, since the new message's tool_call_id is not set: a
// result "42" for call "c1" becomes "[Tool Result]", "call_id: c1" and "42" on three lines.
std::vector<openAICompatMessage> adaptDashScopeMessages(const std::vector<openAICompatMessage>& messages) {
  std::vector<openAICompatMessage> out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    if (m.role != "tool") {
      out.push_back(m);
      continue;
    }
    openAICompatMessage u;
    u.role = "user";
    u.content = "[Tool Result]\n";
    if (!m.tool_call_id.empty()) u.content += "call_id: " + m.tool_call_id + "\n";
    u.content += m.content;
    out.push_back(std::move(u));
  }
  return out;
}

DashScopeLLMClient::DashScopeLLMClient(std::string api_key, std::string base_url, logging::Logger log,
                                       AdapterHTTPOptions http)
    : log_(std::move(log)), api_key_(std::move(api_key)), base_url_(TrimTrailingSlashes(std::move(base_url))) {
  // Checked after trimming, so a base made only of slashes also falls back to the default root.
  if (base_url_.empty()) base_url_ = DashScopeRoot();
  http_client_ = detail::NewAdapterClient(http, true);
  tasks_ = std::make_unique<TaskGroup>("dashscope-client");
}

// Gives running stream tasks up to five seconds to end; whether they did is ignored.
DashScopeLLMClient::~DashScopeLLMClient() { (void)tasks_->Stop(std::chrono::seconds(5)); }

// Picks key and URL for one call. A caller's key wins and goes with whichever base applies.
// Without one, the client's key is used when base_url is empty or has the same origin as
// base_url_. For another origin the call fails if the client has a key, and becomes a mock if it
// has none.
Result<DashScopeLLMClient::Target> DashScopeLLMClient::Resolve(const std::string& key,
                                                               const std::string& base_url) const {
  Target t;
  const std::string base = base_url.empty() ? base_url_ : TrimTrailingSlashes(base_url);
  if (!key.empty()) {
    t.key = key;
  } else if (base_url.empty() || SameOrigin(base, base_url_)) {
    // The client's key belongs to the client's base and goes nowhere else.
    t.key = api_key_;
  } else if (!api_key_.empty()) {
    // A key exists but not for this address: no mock answer in its place.
    return Fail(NotConfigured(Error::New("dashscope: 该地址未配置 api key")));
  }
  t.mock = t.key.empty();
  t.url = base + kPath;
  return t;
}

Result<DashScopeChatResult> DashScopeLLMClient::ChatWithTools(const Context& ctx, const std::string& model,
                                                              const std::vector<openAICompatMessage>& messages,
                                                              const std::vector<ToolDef>& tools) {
  return chatWithTools(ctx, model, messages, tools, "", "");
}

Result<DashScopeChatResult> DashScopeLLMClient::ChatWithToolsKey(const Context& ctx, const std::string& model,
                                                                 const std::vector<openAICompatMessage>& messages,
                                                                 const std::vector<ToolDef>& tools,
                                                                 const std::string& key, const std::string& base_url) {
  return chatWithTools(ctx, model, messages, tools, key, base_url);
}

// Runs one user message without tools and keeps only the text and a token count. The sum of the
// parts stands in when no total was reported: total 0, prompt 12 and completion 5 give 17.
Result<DashScopeLLMClient::PlainAnswer> DashScopeLLMClient::Chat(const Context& ctx, const std::string& model,
                                                                 const std::string& prompt) {
  TOVARIN_ASSIGN_OR_RETURN(auto r,
                           ChatWithTools(ctx, model, {openAICompatMessage{.role = "user", .content = prompt}}, {}));
  return PlainAnswer{r.content, r.total_tokens > 0 ? r.total_tokens : r.prompt_tokens + r.completion_tokens};
}

Result<DashScopeChatResult> DashScopeLLMClient::chatWithTools(const Context& ctx, const std::string& model,
                                                              const std::vector<openAICompatMessage>& messages,
                                                              const std::vector<ToolDef>& tools, const std::string& key,
                                                              const std::string& base_url) {
  TOVARIN_ASSIGN_OR_RETURN(auto target, Resolve(key, base_url));
  if (target.mock) {
    DashScopeChatResult r;
    // The mock asks for the first tool offered, with an empty JSON object as arguments, and leaves
    // content empty; the text reply below is for calls without tools.
    if (!tools.empty()) {
      ToolCall c;
      c.id = "mock-call-1";
      c.type = "function";
      c.function.name = tools.front().function.name;
      c.function.arguments = "{}";
      r.tool_calls.push_back(std::move(c));
      r.completion_tokens = 1;
      r.total_tokens = 1;
      return r;
    }
    const std::string last = LastUserContent(messages);
    r.content = "[LLM Mock] prompt: " + Excerpt(last);
    // Rough count of four bytes to a token, at least 1. The prompt "hi there" has 8 bytes and the
    // reply 27, so 8/4 + 27/4 = 2 + 6 = 8 tokens; the divisions round down separately.
    const int64_t tokens = std::max<int64_t>(1, static_cast<int64_t>(last.size() / 4 + r.content.size() / 4));
    r.completion_tokens = tokens;
    r.total_tokens = tokens;
    log_.Debug("llm mock reply (no api key)", {F("model", model), F("tokens", tokens)});
    return r;
  }

  openAICompatRequest body;
  body.model = WireModel(model);
  body.messages = adaptDashScopeMessages(messages);
  body.tools = tools;
  // Left empty without tools, so that omitempty drops the field along with the empty tool list.
  if (!tools.empty()) body.tool_choice = "auto";
  if (model.size() >= 5 && HasPrefix(model, "qwen3")) body.enable_thinking = false;
  std::string encoded;
  try {
    encoded = Dump(ToJson(body));
  } catch (const std::exception& e) {
    return Fail(Wrap(Error::New(e.what()), "序列化请求体失败"));
  }

  auto resp = http_client_->Do(ctx, NewRequest(target.url, target.key, encoded, false));
  if (!resp) {
    log_.Warn("dashscope call failed", {F("model", model), logging::Err(resp.error())});
    return Fail(Wrap(resp.error(), "dashscope 调用失败"));
  }
  const std::string& text = resp->body;
  const int status = resp->status;
  // Parsed before the status is looked at, so that a failed call with a JSON error object reports
  // the service's type and code instead of a bare status. A 502 with an HTML body ends here as a
  // parse failure that still carries 502.
  auto answer = FromJsonText<openAICompatResponse>(text);
  if (!answer) {
    // The key is masked before the text is shortened: cutting first could leave part of a key at
    // byte 200 that no longer matches the whole.
    return Fail(WithHTTPStatus(Error::WithCauses(fmt::format("解析响应 JSON 失败: {} (body: {})", answer.error(),
                                                             Excerpt(MaskSecret(text, target.key))),
                                                 {answer.error()}),
                               status));
  }
  if (answer->error) {
    // Lengths and digests only: request and answer may hold the user's text.
    log_.Warn("dashscope 请求失败",
              {F("model", model), logging::TextLen("request", encoded), logging::TextSha8("request", encoded),
               logging::TextLen("response", text), logging::TextSha8("response", text)});
    return Fail(WithHTTPStatus(Errorf("dashscope 业务错误: type={} code={} message={}", answer->error->type,
                                      answer->error->code, MaskSecret(answer->error->message, target.key)),
                               status));
  }
  // Reached only by replies that parsed and hold no error object; a status other than 200, even
  // 201, counts as failure.
  if (status != 200) {
    return Fail(WithHTTPStatus(Errorf("dashscope http {}: {}", status, Excerpt(MaskSecret(text, target.key))), status));
  }
  if (answer->choices.empty()) return Fail(Errorf("dashscope 返回空 choices: {}", Excerpt(text)));
  DashScopeChatResult r;
  const auto& c = answer->choices.front();
  r.content = c.message.content;
  r.tool_calls = c.message.tool_calls;
  r.finish_reason = c.finish_reason;
  r.prompt_tokens = answer->usage.prompt_tokens;
  r.completion_tokens = answer->usage.completion_tokens;
  r.total_tokens = answer->usage.total_tokens;
  // Estimates the total only if all three counts are zero or less; one positive count is enough to
  // keep the reported usage. With 360 bytes of adapted messages and a 40-byte answer the total is
  // 400 / 4 = 100. Tool calls are not counted, and the prompt and completion counts are left as
  // they were.
  if (r.prompt_tokens <= 0 && r.completion_tokens <= 0 && r.total_tokens <= 0) {
    size_t bytes = r.content.size();
    for (const auto& m : body.messages) bytes += m.content.size();
    r.total_tokens = static_cast<int64_t>(std::max<size_t>(bytes, 1) / 4);
  }
  log_.Debug("llm call ok",
             {F("model", model), F("prompt_tokens", r.prompt_tokens), F("completion_tokens", r.completion_tokens),
              F("total_tokens", r.total_tokens), F("tool_calls", r.tool_calls.size()), F("request_id", answer->id)});
  if (!r.tool_calls.empty()) {
    log_.Info("llm 返回 tool_calls",
              {F("model", model), F("tool_calls", r.tool_calls.size()),
               F("first_tool", r.tool_calls.front().function.name), F("request_id", answer->id)});
  }
  return r;
}

// Streams without tools: the empty tool list and tool_choice are left out of the request by their
// omitempty tags.
Result<StreamReceiver> DashScopeLLMClient::ChatStream(const Context& ctx, const std::string& model,
                                                      const std::vector<openAICompatMessage>& messages,
                                                      int max_tokens) {
  return chatStreamWith(ctx, model, messages, {}, "", max_tokens, "", "");
}
Result<StreamReceiver> DashScopeLLMClient::ChatStreamKey(const Context& ctx, const std::string& model,
                                                         const std::vector<openAICompatMessage>& messages,
                                                         int max_tokens, const std::string& key,
                                                         const std::string& base_url) {
  return chatStreamWith(ctx, model, messages, {}, "", max_tokens, key, base_url);
}
Result<StreamReceiver> DashScopeLLMClient::ChatStreamWithTools(const Context& ctx, const std::string& model,
                                                               const std::vector<openAICompatMessage>& messages,
                                                               const std::vector<ToolDef>& tools, int max_tokens) {
  return chatStreamWith(ctx, model, messages, tools, "auto", max_tokens, "", "");
}
Result<StreamReceiver> DashScopeLLMClient::ChatStreamWithToolsKey(const Context& ctx, const std::string& model,
                                                                  const std::vector<openAICompatMessage>& messages,
                                                                  const std::vector<ToolDef>& tools, int max_tokens,
                                                                  const std::string& key, const std::string& base_url) {
  return chatStreamWith(ctx, model, messages, tools, "auto", max_tokens, key, base_url);
}

// Returns once the stream is open, not when it is finished: errors up to the status check come
// back in the Result, later ones arise in the reading task.
Result<StreamReceiver> DashScopeLLMClient::chatStreamWith(const Context& ctx, const std::string& model,
                                                          const std::vector<openAICompatMessage>& messages,
                                                          const std::vector<ToolDef>& tools,
                                                          const std::string& tool_choice, int max_tokens,
                                                          const std::string& key, const std::string& base_url) {
  TOVARIN_ASSIGN_OR_RETURN(auto target, Resolve(key, base_url));
  if (target.mock) {
    const std::string text = "[LLM Mock] " + Excerpt(LastUserContent(messages));
    // The task may run after this function has returned, so it holds its own copy of text. It
    // sends one chunk with the text, then one with done set; the capacity of 2 matches these two.
    return StartStream(*tasks_, "dashscope-mock-stream", kMockStreamCapacity,
                       [text](const Context& task_ctx, const StreamChannel& out) {
                         StreamChunk c;
                         c.content = text;
                         c.provider = kProvider;
                         if (!out->Send(task_ctx, std::move(c))) return;
                         StreamChunk done;
                         done.done = true;
                         done.provider = kProvider;
                         (void)out->Send(task_ctx, std::move(done));
                       });
  }

  openAICompatStreamRequest body;
  body.model = WireModel(model);
  body.messages = messages;
  body.max_tokens = max_tokens;
  body.tools = tools;
  body.tool_choice = tool_choice;
  std::string encoded;
  try {
    encoded = Dump(ToJson(body));
  } catch (const std::exception& e) {
    return Fail(Wrap(Error::New(e.what()), "序列化流式请求体失败"));
  }
  // Ties the request to both the caller's context and the task group's. It is shared because the
  // opening call below and the reading task both use it, the latter after this function has
  // returned.
  auto scope = std::make_shared<detail::ReadScope>(ctx, tasks_->context());
  auto sent = http_client_->Open(scope->ctx(), NewRequest(target.url, target.key, std::move(encoded), true));
  if (!sent) return Fail(Wrap(sent.error(), "dashscope 流式调用失败"));
  std::unique_ptr<net::ResponseStream> answer = std::move(*sent);
  // Checked before a task starts, so a refused call is a plain error and not a stream that fails.
  // The status is saved first, since the body is drained and closed before the error is built.
  if (answer->Status() != 200) {
    const int status = answer->Status();
    const std::string text = detail::DrainBody(*answer, target.key);
    answer->Close();
    return Fail(
        WithHTTPStatus(Errorf("dashscope stream http {}: {}", status, Excerpt(text)), status));
  }

  // Takes over the response: answer is null once moved, and the body and scope stay alive while
  // the reading side holds this object.
  auto open = std::make_shared<detail::OpenAnswer>();
  open->scope = scope;
  open->body = std::move(answer);
  // Copied so that the task has its own logger and captures no pointer to the client.
  logging::Logger log = log_;
  return detail::StartAnswerStream(
      *tasks_, "dashscope-stream", kStreamCapacity, open,
      [scope, log](const Context& task_ctx, const StreamChannel& out, net::ResponseStream& body) {
        // Built once and only read afterwards, so streams can share it. The cut_short text is for
        // a stream that ends with neither [DONE] nor a finish reason.
        static const detail::OpenAIStreamRules rules{
            .provider = kProvider,
            .read_failed = "dashscope 流式读取失败",
            .cut_short = "dashscope 流式响应提前结束（未收到 [DONE] 与结束原因）",
            .error_event = "dashscope 流式业务错误",
            .parse_warning = "dashscope stream 解析 SSE data 失败",
            .piece_per_event = false,
            .keep_tool_type = true,
        };
        (void)detail::ReadOpenAIStream(task_ctx, *scope, out, body, rules, log);
      });
}

}  // namespace tovarin::llm
