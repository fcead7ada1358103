/*
 * Sends chat requests straight to the OpenAI-compatible endpoint named by a registry row or by the
 * call, and returns the answer whole or as a stream. Both paths resolve endpoint and key, cap
 * max_tokens by the provider's limit, encode the body, and resend once with a lower max_tokens
 * when a 400 states the permitted range. Only the plain path retries transport errors and 5xx
 * answers. Without usage from upstream, both fall back to a local token estimate. Streams run in a
 * task group that the destructor stops.
 */
#include "llm/direct_adapter.hpp"

#include <utility>

#include "common/record.hpp"
#include "common/text.hpp"
#include "llm/adapter_stream.hpp"
#include "llm/builtin_models.hpp"
#include "llm/openai_stream.hpp"
#include "llm/openai_wire.hpp"
#include "llm/think.hpp"

namespace tovarin::llm {

namespace {

using logging::F;

// Reported as the provider of each answer. The provider in the registry row is used only to look
// up the output limit.
constexpr const char* kProvider = "direct";
// Counts all requests of one plain call, including the resend with a lower max_tokens.
constexpr int kAttempts = 3;
constexpr size_t kStreamCapacity = 32;

// Both ends belong to the range.
struct Range {
  char32_t lo, hi;
};

// Code points of the Han, Hiragana, Katakana and Hangul scripts (Unicode 15
// script property), sorted.
constexpr Range kCJKRanges[] = {
    {0x1100, 0x11FF},   {0x2E80, 0x2E99},   {0x2E9B, 0x2EF3},   {0x2F00, 0x2FD5},   {0x3005, 0x3005},
    {0x3007, 0x3007},   {0x3021, 0x3029},   {0x302E, 0x302F},   {0x3038, 0x303B},   {0x3041, 0x3096},
    {0x309D, 0x309F},   {0x30A1, 0x30FA},   {0x30FD, 0x30FF},   {0x3131, 0x318E},   {0x31F0, 0x31FF},
    {0x3200, 0x321E},   {0x3260, 0x327E},   {0x32D0, 0x32FE},   {0x3300, 0x3357},   {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF},   {0xA960, 0xA97C},   {0xAC00, 0xD7A3},   {0xD7B0, 0xD7C6},   {0xD7CB, 0xD7FB},
    {0xF900, 0xFA6D},   {0xFA70, 0xFAD9},   {0xFF66, 0xFF6F},   {0xFF71, 0xFF9D},   {0xFFA0, 0xFFBE},
    {0xFFC2, 0xFFC7},   {0xFFCA, 0xFFCF},   {0xFFD2, 0xFFD7},   {0xFFDA, 0xFFDC},   {0x16FE2, 0x16FE3},
    {0x16FF0, 0x16FF1}, {0x1AFF0, 0x1AFF3}, {0x1AFF5, 0x1AFFB}, {0x1AFFD, 0x1AFFE}, {0x1B000, 0x1B122},
    {0x1B132, 0x1B132}, {0x1B150, 0x1B152}, {0x1B155, 0x1B155}, {0x1B164, 0x1B167}, {0x1F200, 0x1F200},
    {0x20000, 0x2A6DF}, {0x2A700, 0x2EBE0}, {0x2F800, 0x2FA1D}, {0x30000, 0x323AF},
};

// Binary search over the half-open index span [lo, hi), which relies on ranges that ascend and do
// not overlap. U+3002, the ideographic full stop, lies between the ranges ending at 0x2FD5 and
// starting at 0x3005, so it does not count as CJK.
bool IsCJK(char32_t r) {
  size_t lo = 0, hi = std::size(kCJKRanges);
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (r < kCJKRanges[mid].lo) {
      hi = mid;
    } else if (r > kCJKRanges[mid].hi) {
      lo = mid + 1;
    } else {
      return true;
    }
  }
  return false;
}

// Wraps the shared sentinel, so callers can recognise an exhausted quota by the error itself and
// not by its text.
Error QuotaError() { return Wrap(chat::ErrQuotaExhausted(), "直连模型配额不足，请更换模型或充值算力点"); }

// Callers run this inside a try block, because a failed serialisation arrives as an exception.
// Usage has to be asked for only when streaming: the protocol sends it in a stream only on
// request, while a plain answer carries it anyway.
std::string Encode(const ChatRequest& req, bool stream) {
  openAIRequest body;
  body.model = req.model;
  body.messages = toOpenAIMessages(req.messages);
  body.max_tokens = req.max_tokens;
  body.stream = stream;
  body.tools = req.tools;
  body.tool_choice = req.tool_choice;
  if (stream) body.stream_options = openAIStreamOptions{.include_usage = true};
  return Dump(ToJson(body));
}

}  // namespace

// Compiled once, on first use. The single group captures the upper bound.
const Regex& maxTokensRangeRe() {
  static const Regex re(R"(max_tokens should be \[1, (\d+)\])");
  return re;
}

// Returns 0 for "no usable limit", which callers take as "do not resend". A body with "max_tokens
// should be [1, 8192]" gives 8192; no match, a bound of 0, or one that does not fit an int gives
// 0.
int parseMaxTokensRangeLimit(std::string_view body) {
  auto m = maxTokensRangeRe().FindSubmatch(body);
  if (m.size() < 2) return 0;
  auto n = ParseInt(m[1]);
  if (!n || *n <= 0 || *n > INT32_MAX) return 0;
  return static_cast<int>(*n);
}

// Returns an ok error when the answer is not about quota. The shared check sees every status; the
// looser checks run only for 402 and 403, so a word such as "arrearage" in another answer is not
// enough for them.
Error directQuotaError(int status, std::string_view body) {
  if (isQuotaExhaustedError(status, body)) return QuotaError();
  if (status != 402 && status != 403) return Error();
  if (auto decoded = FromJsonText<openAPIErrorBody>(body)) {
    const std::string code = ToLower(decoded->error.code);
    if (code == "arrearage" || code == "insufficient_quota" || code == "allocationquota.freetieronly") {
      return QuotaError();
    }
  }
  // Reached both when the body is not the expected JSON and when its code is none of the three
  // above, so the whole text is searched.
  const std::string lower = ToLower(body);
  for (std::string_view word :
       {"insufficient_quota", "arrearage", "quota exhausted", "free quota", "欠费", "余额不足"}) {
    if (Contains(lower, word)) return QuotaError();
  }
  return Error();
}

// Counts one token for each CJK character and one for every four others, rounded up, without
// whitespace. "你好 hello" gives 2 + (5 + 3) / 4 = 4.
int64_t estimateTextTokens(std::string_view text) {
  if (text.empty()) return 0;
  int64_t cjk = 0, other = 0;
  for (size_t i = 0; i < text.size();) {
    // DecodeRune moves i past the character; the loop has no other increment.
    const char32_t r = DecodeRune(text, i);
    if (r == '\t' || r == '\n' || r == '\r' || r == ' ') continue;
    if (IsCJK(r)) {
      ++cjk;
    } else {
      ++other;
    }
  }
  const int64_t n = cjk + (other + 3) / 4;
  // Text that is not empty costs at least 1, even if it is all whitespace.
  return n == 0 ? 1 : n;
}

// Adds 4 per message on top of its text. A "user" message saying "hello" gives 1 + 2 + 4 = 7. Tool
// calls count by name and arguments; their ids and the request's tool definitions are left out.
int64_t estimateChatRequestTokens(const std::vector<ChatMessage>& messages) {
  int64_t n = 0;
  for (const auto& m : messages) {
    n += estimateTextTokens(m.role) + estimateTextTokens(m.content) + 4;
    for (const auto& c : m.tool_calls) {
      n += estimateTextTokens(c.function.name) + estimateTextTokens(c.function.arguments);
    }
  }
  return n;
}

// ---- the adapter -------------------------------------------------------------------

DirectAdapter::DirectAdapter(std::shared_ptr<ModelRegistryStore> registry, logging::Logger log, AdapterHTTPOptions http)
    : registry_(std::move(registry)), log_(std::move(log)), http_(std::move(http)) {
  // Reads the member, because the parameter http has already been moved from.
  clock_ = detail::ClockOf(http_);
  client_ = detail::NewAdapterClient(http_, false);
  tasks_ = std::make_unique<TaskGroup>("direct-adapter");
}

// Stops the tasks in the body, while client_ and the other members still exist, and waits up to 5
// s. The status is dropped because a destructor cannot return it; StopStreamTasks does the same
// stop and reports it.
DirectAdapter::~DirectAdapter() { (void)tasks_->Stop(std::chrono::seconds(5)); }
Status DirectAdapter::StopStreamTasks() { return tasks_->Stop(std::chrono::seconds(5)); }

std::unique_ptr<DirectAdapter> NewDirectAdapter(std::shared_ptr<ModelRegistryStore> registry, logging::Logger log,
                                                AdapterHTTPOptions http) {
  return std::make_unique<DirectAdapter>(std::move(registry), std::move(log), std::move(http));
}

// A base ending in "/v1" or "/v1/" only gets "/chat/completions" added; any other base gets "/v1"
// as well.
std::string DirectAdapter::resolveEndpoint(std::string_view base) {
  const std::string b = TrimTrailingSlashes(base);
  return HasSuffix(b, "/v1") ? b + "/chat/completions" : b + "/v1/chat/completions";
}

// Finds the endpoint, key and provider for a call. The model must have an enabled row even when
// the call brings its own base and key, since the provider comes from the row.
Result<DirectAdapter::Resolved> DirectAdapter::resolveEntry(const ChatRequest& req) const {
  if (!registry_) return Fail(NotConfigured(Error::New("direct adapter: registry 未注入")));
  if (req.model.empty()) return Fail(NotConfigured(Error::New("direct adapter: req.Model 为空")));
  // The lookup has a limit of its own and none of the call's values: a
  // cancelled call does not cut it short.
  auto [lctx, cancel] = WithTimeout(Context::Background(), lookup_timeout_);
  CancelGuard guard(cancel);
  auto row = registry_->GetForProvider(lctx, req.model);
  if (!row) return Fail(Wrap(row.error(), "direct adapter: 查询 model_registry 失败 (model={})", req.model));
  // The result has two layers: the check above handles a lookup that failed, this one a lookup
  // that worked but found no row.
  if (!*row) return Fail(Errorf("direct adapter: 模型 {} 未在 model_registry 中注册", req.model));
  const ModelRegistryEntry& e = **row;
  if (!e.enabled) return Fail(Errorf("direct adapter: 模型 {} 已停用", req.model));
  Resolved r;
  r.base = req.per_call_api_base.empty() ? e.api_base : req.per_call_api_base;
  if (r.base.empty()) return Fail(NotConfigured(Errorf("direct adapter: 模型 {} 的 api_base 为空", req.model)));
  // The call's own key wins. If the call names a base of another origin and no key, the key stays
  // empty and NewRequest sends no Authorization header.
  if (!req.per_call_api_key.empty()) {
    r.key = req.per_call_api_key;
  } else if (req.per_call_api_base.empty() || SameOrigin(r.base, e.api_base)) {
    // The row's key belongs to the row's endpoint and goes nowhere else.
    r.key = e.api_key;
  }
  r.provider = e.provider;
  return r;
}

namespace {

int CeilingFor(const std::string& provider) { return ProviderOutputLimit(provider); }

net::ClientRequest NewRequest(const std::string& url, const std::string& key, std::string body, bool stream) {
  net::ClientRequest r{.method = "POST", .url = url, .body = std::move(body)};
  r.header.Set("Content-Type", "application/json");
  if (!key.empty()) r.header.Set("Authorization", "Bearer " + key);
  // Asks for an uncompressed answer, so the event text can be read as it arrives.
  if (stream) r.header.Set("Accept-Encoding", "identity");
  return r;
}

// The status goes into the text and is also attached to the error, so callers can read it without
// parsing. The text in what is placed directly before "HTTP" and brings its own trailing space.
Error StatusError(const char* what, int status, const std::string& body, const std::string& key) {
  return WithHTTPStatus(Errorf("direct adapter: {}HTTP {}: {}", what, status, BoundErrorBody(body, key)), status);
}

}  // namespace

// Makes up to three attempts and then judges one final answer. Transport errors and 5xx are
// retried, and one 400 may be repeated with a lower max_tokens; any other status ends the loop at
// once.
Result<ChatResponse> DirectAdapter::Chat(const Context& ctx, const ChatRequest& in) {
  log_.Debug("DirectAdapter.Chat 被调用", {F("model", in.model), F("msg_count", in.messages.size())});
  TOVARIN_ASSIGN_OR_RETURN(auto where, resolveEntry(in));
  ChatRequest req = in;
  // Only a positive value is capped; 0 or less goes to Encode unchanged.
  if (req.max_tokens > 0) req.max_tokens = std::min(req.max_tokens, CeilingFor(where.provider));
  std::string body;
  try {
    body = Encode(req, false);
  } catch (const std::exception& e) {
    return Fail(Wrap(Error::New(e.what()), "direct adapter: 序列化请求失败"));
  }
  const std::string url = resolveEndpoint(where.base);

  Error last;
  bool clamped = false;
  // The loop leaves its outcome in these two: answer holds a final response still to be read,
  // read_body the text of a 400 that had to be read inside the loop. If neither is set, every
  // attempt was used up and last holds the latest reason.
  std::unique_ptr<net::ResponseStream> answer;
  std::optional<std::string> read_body;
  int status = 0;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    // Waits 2 s before the second attempt and 4 s before the third, also before a resend with a
    // lower max_tokens. A wait that is cut short ends the call with the context's error.
    if (attempt > 1 && clock_->Sleep(ctx, std::chrono::seconds(1LL << (attempt - 1)))) return Fail(ctx.Err());
    // The body is copied into the request, because a later attempt may need it again.
    auto sent = client_->Open(ctx, NewRequest(url, where.key, body, false));
    if (!sent) {
      last = sent.error();
      log_.Warn("Direct Chat 请求失败（将重试）", {F("model", req.model), F("attempt", attempt), logging::Err(last)});
      continue;
    }
    auto resp = std::move(*sent);
    status = resp->Status();
    // The body of a 5xx is not read; if all attempts end this way, the error names only the
    // status.
    if (status >= 500) {
      resp->Close();
      last = WithHTTPStatus(Errorf("direct adapter: 服务端错误 {}", status), status);
      log_.Warn("Direct Chat 返回 5xx（将重试）", {F("model", req.model), F("attempt", attempt), F("status", status)});
      continue;
    }
    if (status == 400 && !clamped && req.max_tokens >= 1) {
      auto all = resp->ReadAll();
      resp->Close();
      if (!all) return Fail(Wrap(all.error(), "direct adapter: 读取响应失败"));
      const int bound = parseMaxTokensRangeLimit(*all);
      // The bound must be below what was sent, or the resend would meet the same refusal. An
      // attempt must also be left, otherwise the loop would end without an answer and this 400
      // would be lost.
      if (bound > 0 && bound < req.max_tokens && attempt < kAttempts) {
        ChatRequest lower = req;
        lower.max_tokens = bound;
        try {
          // Encoding comes before req and clamped change, so if it throws, the state still matches
          // the request that was refused.
          body = Encode(lower, false);
          req = std::move(lower);
          log_.Warn("Direct Chat max_tokens 越界，按上游上限钳制重发", {F("model", req.model), F("limit", bound)});
          clamped = true;
          continue;
        } catch (const std::exception&) {
          // not re-sent: this answer is the final one
        }
      }
      // The response has been read and closed, so its text is kept for the status handling after
      // the loop.
      read_body = std::move(*all);
      break;
    }
    answer = std::move(resp);
    break;
  }
  if (!answer && !read_body) return Fail(Wrap(last, "direct adapter: 重试 {} 次后仍失败", kAttempts));
  if (!read_body) {
    auto all = answer->ReadAll();
    answer->Close();
    if (!all) return Fail(Wrap(all.error(), "direct adapter: 读取响应失败"));
    read_body = std::move(*all);
  }

  if (status == 200) {
    auto decoded = FromJsonText<openAIResponse>(*read_body);
    if (!decoded) return Fail(Wrap(decoded.error(), "direct adapter: 反序列化响应失败"));
    const openAIUsageInfo usage = decoded->usage.normalized();
    ChatResponse out;
    out.model = decoded->model;
    out.provider = kProvider;
    // Only the first choice is used. An answer without choices is still returned as a success,
    // with empty content.
    if (!decoded->choices.empty()) {
      const auto& c = decoded->choices.front();
      out.content = c.message.content;
      out.tool_calls = c.message.tool_calls;
      out.finish_reason = c.finish_reason;
    }
    // One count other than 0 is enough to trust upstream: 12 prompt and 0 completion tokens are
    // passed on without an estimate.
    if (usage.prompt_tokens != 0 || usage.completion_tokens != 0) {
      out.input_tokens = usage.prompt_tokens;
      out.output_tokens = usage.completion_tokens;
      return out;
    }
    // Estimated from the caller's messages and the answer's content; tool calls in the answer add
    // nothing to the completion count.
    const int64_t prompt_est = estimateChatRequestTokens(in.messages);
    const int64_t completion_est = estimateTextTokens(out.content);
    log_.Warn("Direct Chat 上游响应 usage 为 0/缺失，已按本地字符级估算降级记账（非精确值，误差界约±30%）",
              {F("model", req.model), F("prompt_est", prompt_est), F("completion_est", completion_est)});
    out.input_tokens = prompt_est;
    out.output_tokens = completion_est;
    return out;
  }
  // Quota comes first, so that it keeps its sentinel instead of becoming a general status error.
  if (Error q = directQuotaError(status, *read_body); !q.ok()) return Fail(WithHTTPStatus(q, status));
  return Fail(StatusError("", status, *read_body, where.key));
}

// Opens the stream in the calling thread, so a refusal is returned here, and hands only a 200
// answer to a background task. Nothing is retried except one resend with a lower max_tokens.
Result<StreamReceiver> DirectAdapter::ChatStream(const Context& ctx, const ChatRequest& in) {
  log_.Debug("DirectAdapter.ChatStream 被调用", {F("model", in.model), F("msg_count", in.messages.size())});
  TOVARIN_ASSIGN_OR_RETURN(auto where, resolveEntry(in));
  ChatRequest req = in;
  if (req.max_tokens > 0) req.max_tokens = std::min(req.max_tokens, CeilingFor(where.provider));
  std::string body;
  try {
    body = Encode(req, true);
  } catch (const std::exception& e) {
    return Fail(Wrap(Error::New(e.what()), "direct adapter: 序列化请求失败"));
  }
  const std::string url = resolveEndpoint(where.base);
  // Built from the caller's context and the task group's. It is shared, because the reading task
  // needs it after this method has returned.
  auto scope = std::make_shared<detail::ReadScope>(ctx, tasks_->context());

  auto sent = client_->Open(scope->ctx(), NewRequest(url, where.key, body, true));
  if (!sent) return Fail(Wrap(sent.error(), "direct adapter: 流式请求失败"));
  std::unique_ptr<net::ResponseStream> answer = std::move(*sent);
  if (answer->Status() != 200) {
    int status = answer->Status();
    std::string text = detail::DrainBody(*answer, where.key);
    answer->Close();
    // Stays 0, which means no resend, unless a 400 states a range and the request had set
    // max_tokens.
    const int bound = status == 400 && req.max_tokens >= 1 ? parseMaxTokensRangeLimit(text) : 0;
    bool resent = false;
    if (bound > 0 && bound < req.max_tokens) {
      ChatRequest lower = req;
      lower.max_tokens = bound;
      std::string lower_body;
      bool encoded = true;
      try {
        lower_body = Encode(lower, true);
      } catch (const std::exception&) {
        encoded = false;
      }
      if (encoded) {
        auto again = client_->Open(scope->ctx(), NewRequest(url, where.key, std::move(lower_body), true));
        if (!again) return Fail(Wrap(again.error(), "direct adapter: 流式请求失败（钳制重发）"));
        resent = true;
        req = std::move(lower);
        if ((*again)->Status() == 200) {
          log_.Warn("Direct ChatStream max_tokens 越界，按上游上限钳制重发",
                    {F("model", req.model), F("limit", bound)});
          answer = std::move(*again);
        } else {
          // From here on, status and text describe the second refusal, so that is the one
          // reported.
          status = (*again)->Status();
          text = detail::DrainBody(**again, where.key);
          (*again)->Close();
        }
      }
    }
    // Only a resend that got 200 replaces answer. In every other case it is still the refused
    // first response, and the call fails here.
    if (!resent || answer->Status() != 200) {
      if (Error q = directQuotaError(status, text); !q.ok()) return Fail(WithHTTPStatus(q, status));
      return Fail(StatusError("流式请求 ", status, text, where.key));
    }
  }

  auto open = std::make_shared<detail::OpenAnswer>();
  open->scope = scope;
  open->body = std::move(answer);
  logging::Logger log = log_;
  const std::string model = req.model;
  // Computed now and copied into the task with the model and logger, because the caller's request
  // may be gone by the time the stream ends. The task does not capture the adapter itself.
  const int64_t prompt_est = estimateChatRequestTokens(in.messages);
  return detail::StartAnswerStream(
      *tasks_, "direct-stream", kStreamCapacity, open,
      [scope, log, model, prompt_est](const Context& task_ctx, const StreamChannel& out, net::ResponseStream& body) {
        detail::OpenAIStreamRules rules{
            .provider = kProvider,
            .read_failed = "direct adapter: 流式读取失败",
            .cut_short = "direct adapter: 流式响应提前结束（未收到 [DONE] 与结束原因）",
            .error_event = "direct adapter: 上游返回错误",
            .parse_warning = "Direct 流式解析失败（跳过此 chunk）",
            .split_think = true,
            .normalize_usage = true,
            .count_tokens = estimateTextTokens,
        };
        // Called with the completion estimate when the stream brought no usage. The references
        // stay valid because the rules are used only by the read call below, in the same scope.
        // With 7 prompt and 4 completion tokens the total is 11, and the flag marks the numbers as
        // estimated.
        rules.estimate = [&](int64_t completion_est) {
          log.Warn(
              "Direct 流式结束未获取到 usage（上游未回传 usage chunk 或字段漂移），已按本地字符级估算降级记账（非精确值，"
              "误差界约±30%）",
              {F("model", model), F("prompt_est", prompt_est), F("completion_est", completion_est)});
          TokenUsageInfo u;
          u.prompt_tokens = prompt_est;
          u.completion_tokens = completion_est;
          u.total_tokens = prompt_est + completion_est;
          u.estimated = true;
          return u;
        };
        (void)detail::ReadOpenAIStream(task_ctx, *scope, out, body, rules, log);
      });
}

// A fixed answer: no endpoint is contacted.
Result<std::map<std::string, ProviderStatus>> DirectAdapter::GetProviderStatus(const Context&) {
  return std::map<std::string, ProviderStatus>{{kProvider, std::string(kProviderHealthy)}};
}
Result<std::vector<ModelInfo>> DirectAdapter::ListModels(const Context&) { return std::vector<ModelInfo>{}; }
// This and the three methods below report success without doing anything; the registry rows stay
// as they are.
Status DirectAdapter::AddModel(const Context&, const ModelDef&) { return Ok(); }
Status DirectAdapter::UpdateModel(const Context&, const std::string&, const ModelDef&) { return Ok(); }
Status DirectAdapter::DeleteModel(const Context&, const std::string&) { return Ok(); }
Status DirectAdapter::SetModelAvailability(const Context&, const std::string&, bool) { return Ok(); }

}  // namespace tovarin::llm
