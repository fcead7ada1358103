/*
 * Sends chat calls, plain and streamed, to an OpenAI-style HTTP gateway and turns the answers into
 * responses or stream pieces. Both paths start in Plan, which settles key, address and body, and
 * then make up to three attempts with Backoff between them. The user's key and the tracker can be
 * replaced at any time, so they are read under a lock as copies, and a running call keeps the ones
 * it took. Usage goes through recordToken, at the end of a plain call or from the stream's own
 * task.
 */
#include "llm/newapi_adapter.hpp"

#include <utility>

#include "common/record.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "foundation/llmctx/llmctx.hpp"
#include "llm/adapter_stream.hpp"
#include "llm/billingcategory/billingcategory.hpp"
#include "llm/builtin_models.hpp"
#include "llm/endpoints.hpp"
#include "llm/openai_stream.hpp"
#include "llm/openai_wire.hpp"
#include "llm/think.hpp"
#include "llm/token_tracker.hpp"

namespace tovarin::llm {

namespace {

using logging::F;

// Also the key in the status map and the provider name in usage records.
constexpr const char* kProvider = "newapi";
// Counts the first attempt, so a call waits at most twice.
constexpr int kAttempts = 3;
constexpr size_t kStreamCapacity = 32;

// The request id comes first, then the conversation id from either of its two places in the
// context. The result may be empty, and billSource has a fallback for that.
std::string FirstID(const Context& ctx) {
  if (auto id = llmctx::RequestIDFromCtx(ctx); !id.empty()) return id;
  if (auto id = llmctx::ConversationIDFromCtx(ctx); !id.empty()) return id;
  return llmctx::ConversationIDFromContext(ctx);
}

// Wraps the shared quota error, so a caller can tell this case from other HTTP failures while the
// user gets a readable text.
Error QuotaError() {
  return Wrap(chat::ErrQuotaExhausted(),
              "Chat 配额不足，请充值后重试。您在 NewAPI 的余额已消耗完毕，需要从账户金额充值更多算力点");
}

}  // namespace

std::string resolveEndpoint(const std::string& base) { return TrimTrailingSlashes(base) + "/v1/chat/completions"; }

// Backoff calls this on both sides of a wait, so a long pause still shows as progress. A context
// without a marker is fine.
void markBackoffProgress(const Context& ctx) {
  if (auto mark = llmctx::ProgressMarkerFromCtx(ctx)) mark("backoff");
}

// Call it only for a call that counts as successful, because the status is always "ok". A null
// tracker makes it do nothing, which is how an adapter without a tracker runs.
void recordToken(TokenTracker* tracker, const Context& ctx, const ChatRequest& req, const ChatResponse& resp,
                 const Time& now) {
  if (tracker == nullptr) return;
  TokenRecord rec;
  rec.provider = resp.provider;
  rec.model = resp.model;
  // The source wins over the model: a request with source "system:title" is recorded under that
  // route, whatever model it names.
  rec.route = req.source.empty() ? req.model : req.source;
  rec.conversation_id = llmctx::ConversationIDFromCtx(ctx);
  rec.request_id = llmctx::RequestIDFromCtx(ctx);
  rec.fingerprint = llmctx::FingerprintFromCtx(ctx);
  rec.task_id = llmctx::TaskIDFromCtx(ctx);
  rec.session_id = llmctx::SessionIDFromCtx(ctx);
  rec.agent_level = llmctx::AgentLevelFromCtx(ctx);
  // Quotes the first message of the request, not the latest, so a long conversation keeps the same
  // label. The cut counts characters, not bytes.
  if (!req.messages.empty()) rec.content = TruncateRunes(req.messages.front().content, 50, "...");
  const std::string bill = llmctx::BillSourceFromCtx(ctx);
  // Takes the request's source as given. The defaults billSource makes up for the header, such as
  // "system:auto", do not appear here.
  rec.source = bill.empty() ? req.source : bill;
  rec.prompt_tokens = resp.input_tokens;
  rec.completion_tokens = resp.output_tokens;
  // Cache reads and reasoning tokens have their own fields and are not added to the total.
  rec.total_tokens = resp.input_tokens + resp.output_tokens;
  rec.cache_read_tokens = resp.cache_read_tokens;
  rec.reasoning_tokens = resp.reasoning_tokens;
  rec.status = "ok";
  rec.timestamp = now;
  tracker->Record(ctx, std::move(rec));
}

// A summary for the log that holds roles and ids but no message text. A user message, an assistant
// calling c1 and its tool answer give "[0]user [1]assistant(calls=c1) [2]tool(tc_id=c1) ".
std::string profileMessageIDs(const std::vector<ChatMessage>& messages) {
  std::string out;
  for (size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    out += "[" + std::to_string(i) + "]" + m.role;
    if (!m.tool_call_id.empty()) {
      out += "(tc_id=" + m.tool_call_id + ")";
    } else if (m.role == "tool") {
      // Only a tool message is marked for a missing id, since it has to name the call it answers.
      out += "(tc_id=<空>)";
    }
    if (!m.tool_calls.empty()) {
      std::vector<std::string> ids;
      for (const auto& c : m.tool_calls) ids.push_back(c.id.empty() ? "<空>" : c.id);
      out += "(calls=" + Join(ids, ",") + ")";
    }
    out += " ";
  }
  return out;
}

// ---- the adapter -------------------------------------------------------------------

struct NewAPIAdapter::CallPlan {
  // Kept beside the request because the code that prepares error bodies for messages needs it too.
  std::string key;
  std::string url;
  std::string body;
  ChatRequest req;  // after the output ceiling
};

NewAPIAdapter::NewAPIAdapter(NewAPIConfig cfg, logging::Logger log, AdapterHTTPOptions http)
    : cfg_(std::move(cfg)), log_(std::move(log)), http_(std::move(http)) {
  // A base of nothing but spaces counts as unset.
  if (TrimSpace(cfg_.BaseURL).empty()) cfg_.BaseURL = DefaultGatewayBase();
  // Uses the member, because the parameter has already been moved from. The clock drives the
  // waits, the reading of retry times and the record timestamps.
  clock_ = detail::ClockOf(http_);
  client_ = detail::NewAdapterClient(http_, false);
  tasks_ = std::make_unique<TaskGroup>("newapi-adapter");
}

// Gives running stream tasks up to five seconds to end. The result is dropped, as a destructor has
// no way to report it; StopStreamTasks does the same and returns it.
NewAPIAdapter::~NewAPIAdapter() { (void)tasks_->Stop(std::chrono::seconds(5)); }
Status NewAPIAdapter::StopStreamTasks() { return tasks_->Stop(std::chrono::seconds(5)); }

std::unique_ptr<NewAPIAdapter> NewNewAPIAdapter(NewAPIConfig cfg, logging::Logger log, AdapterHTTPOptions http) {
  return std::make_unique<NewAPIAdapter>(std::move(cfg), std::move(log), std::move(http));
}

// Takes effect from the next plan on. A call already under way keeps its old key through its
// retries, and an empty key makes later calls fail in Plan unless they bring their own.
void NewAPIAdapter::SetUserKey(std::string key) {
  std::lock_guard lk(mu_);
  user_key_ = std::move(key);
}

void NewAPIAdapter::SetTokenTracker(std::shared_ptr<TokenTracker> tracker) {
  std::lock_guard lk(mu_);
  tracker_ = std::move(tracker);
}

std::string NewAPIAdapter::UserKey() const {
  std::lock_guard lk(mu_);
  return user_key_;
}

// Hands out a shared owner, so a tracker replaced in the middle of a call lives until that call
// has written its record.
std::shared_ptr<TokenTracker> NewAPIAdapter::Tracker() const {
  std::lock_guard lk(mu_);
  return tracker_;
}

// The value of the source header. A bill source in the context beats everything else; after that
// the model's category decides which prefix is allowed.
std::string NewAPIAdapter::billSource(const Context& ctx, const std::string& source, const std::string& model) const {
  if (auto bill = llmctx::BillSourceFromCtx(ctx); !bill.empty()) return bill;
  const std::string category = billingcategory::ModelBillingCategory(model);
  // A source with another prefix is replaced, not passed on: "session:9" on a system model becomes
  // "system:auto".
  if (category == billingcategory::kSystem) return HasPrefix(source, "system:") ? source : "system:auto";
  if (category == billingcategory::kSession) {
    if (HasPrefix(source, "session:")) return source;
    const std::string id = FirstID(ctx);
    // With request id "req-1" the result is "session:req-1". With no id at all, a new UUID keeps
    // unrelated calls from sharing one session.
    return id.empty() ? "session:auto-" + NewUUID() : "session:" + id;
  }
  // A model in neither category keeps its source unchanged, whatever the prefix.
  if (!source.empty()) return source;
  const std::string id = FirstID(ctx);
  return id.empty() ? "system:auto" : "session:" + id;
}

// Runs before any network traffic, so a missing key or a body that cannot be serialized fails
// without using up an attempt.
Result<NewAPIAdapter::CallPlan> NewAPIAdapter::Plan(const ChatRequest& req, bool stream) const {
  CallPlan plan;
  const std::string base = req.per_call_api_base.empty() ? cfg_.BaseURL : req.per_call_api_base;
  // A key given with the call is used for whichever base applies. A foreign base without its own
  // key ends with an empty key and is refused below.
  if (!req.per_call_api_key.empty()) {
    plan.key = req.per_call_api_key;
  } else if (req.per_call_api_base.empty() || SameOrigin(base, cfg_.BaseURL)) {
    // The user's key belongs to the configured gateway and goes nowhere else.
    plan.key = UserKey();
  }
  if (plan.key.empty()) {
    // The user's key comes with the signed-in account and belongs to the
    // configured gateway (LLM_NEWAPI_BASE_URL) alone.
    return Fail(NotConfigured(Errorf(
        "newapi adapter: 用户专属网关密钥为空（未配置或不属于该网关地址 {}；登录账户后获得的密钥只用于 LLM_NEWAPI_BASE_URL "
        "所指的网关），无法调用模型",
        base)));
  }

  // A copy, so that the ceiling below does not change the caller's request.
  plan.req = req;
  const auto& ceilings = SystemModelMaxOutputTokens();
  // Only ever lowers the limit. With a ceiling of 8000, a request for 10000 becomes 8000, while
  // 500 or 0 stays as it is.
  if (auto it = ceilings.find(req.model); it != ceilings.end() && it->second > 0 && req.max_tokens > it->second) {
    plan.req.max_tokens = it->second;
  }

  openAIRequest body;
  body.model = plan.req.model;
  body.messages = toOpenAIMessages(plan.req.messages);
  body.max_tokens = plan.req.max_tokens;
  body.temperature = plan.req.temperature;
  body.stream = stream;
  body.tools = plan.req.tools;
  body.tool_choice = plan.req.tool_choice;
  // An OpenAI-style stream reports usage only when asked. Without this the stream task would find
  // no usage and write no record.
  if (stream) body.stream_options = openAIStreamOptions{.include_usage = true};
  try {
    plan.body = Dump(ToJson(body));
  } catch (const std::exception& e) {
    return Fail(Wrap(Error::New(e.what()), "newapi adapter: 序列化请求失败"));
  }
  plan.url = resolveEndpoint(base);
  return plan;
}

// Called before the second and third attempt. The server's own delay is used when it is positive;
// otherwise the wait is a power of two in seconds, 2 for the second attempt and 4 for the third.
Status NewAPIAdapter::Backoff(const Context& ctx, int attempt, Duration retry_after, Duration& spent, const Error& last,
                              bool stream) {
  const Duration wait = retry_after > Duration(0) ? retry_after : Duration(std::chrono::seconds(1LL << (attempt - 1)));
  // The wait is added before the check, so one that would pass the budget is never started. The
  // error then wraps the failure that led to the retry.
  spent += wait;
  if (spent > kNewAPIRetryBackoffBudget) {
    const char* what = stream ? "newapi adapter: 流式退避预算耗尽" : "newapi adapter: 退避预算耗尽";
    return Fail(Wrap(last, "{}（累计退避将达 {}，上限 {}），停止重试", what, FormatDuration(spent),
                     FormatDuration(kNewAPIRetryBackoffBudget)));
  }
  markBackoffProgress(ctx);
  // A wait cut short returns the context's error, not the last HTTP failure.
  if (clock_->Sleep(ctx, wait)) return Fail(ctx.Err());
  markBackoffProgress(ctx);
  return Ok();
}

Result<ChatResponse> NewAPIAdapter::Chat(const Context& ctx, const ChatRequest& req) {
  log_.Debug("NewAPIAdapter.Chat 被调用", {F("model", req.model), F("msg_count", req.messages.size())});
  TOVARIN_ASSIGN_OR_RETURN(auto plan, Plan(req, false));

  // Built once for all attempts, so a retry repeats the same body and the same source header,
  // including a UUID made up for it.
  net::ClientRequest hreq{.method = "POST", .url = plan.url, .body = plan.body};
  hreq.header.Set("Content-Type", "application/json");
  hreq.header.Set("Authorization", "Bearer " + plan.key);
  hreq.header.Set("X-Tovarin-Source", billSource(ctx, req.source, req.model));

  Error last;
  Duration spent{0};
  Duration retry_after{0};
  std::unique_ptr<net::ResponseStream> answer;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (attempt > 1) {
      TOVARIN_TRY(Backoff(ctx, attempt, retry_after, spent, last, false));
      // A server's delay counts for one wait. If the next failure is a 5xx, the power of two
      // applies again.
      retry_after = Duration(0);
    }
    auto sent = client_->Open(ctx, hreq);
    if (!sent) {
      last = sent.error();
      log_.Warn("NewAPI Chat 请求失败（将重试）", {F("attempt", attempt), logging::Err(last)});
      continue;
    }
    auto resp = std::move(*sent);
    const int status = resp->Status();
    if (status >= 500) {
      // The body is not read, so after the last attempt the error carries just the status.
      resp->Close();
      last = WithHTTPStatus(Errorf("newapi adapter: 服务端错误 {}", status), status);
      log_.Warn("NewAPI Chat 返回 5xx（将重试）", {F("attempt", attempt), F("status", status)});
      continue;
    }
    if (status == 429) {
      // The current time is passed along because a Retry-After header may hold a date as well as a
      // number of seconds.
      retry_after = retryAfterDelay(resp->Header(), clock_->Now());
      resp->Close();
      last = WithHTTPStatus(Error::New("newapi adapter: 请求过于频繁（HTTP 429）"), 429);
      log_.Warn("NewAPI Chat 返回 429（将重试）", {F("attempt", attempt), F("retry_after", retry_after)});
      continue;
    }
    // Any other status ends the loop, a 400 too, and is sorted out below.
    answer = std::move(resp);
    break;
  }
  if (!answer) return Fail(Wrap(last, "newapi adapter: 重试 {} 次后仍失败", kAttempts));

  const int status = answer->Status();
  auto body = answer->ReadAll();
  answer->Close();
  // From here on nothing is retried: a body that breaks off while being read fails the call.
  if (!body) return Fail(Wrap(body.error(), "newapi adapter: 读取响应失败"));

  if (status == 200) {
    auto decoded = FromJsonText<openAIResponse>(*body);
    if (!decoded) return Fail(Wrap(decoded.error(), "newapi adapter: 反序列化响应失败"));
    ChatResponse out;
    out.model = decoded->model;
    out.input_tokens = decoded->usage.prompt_tokens;
    out.output_tokens = decoded->usage.completion_tokens;
    out.cache_read_tokens = decoded->usage.prompt_tokens_details.cached_tokens;
    out.provider = kProvider;
    // An answer without choices still succeeds with empty content, and its usage is recorded.
    if (!decoded->choices.empty()) {
      const auto& c = decoded->choices.front();
      out.content = c.message.content;
      out.tool_calls = c.message.tool_calls;
      out.finish_reason = c.finish_reason;
    }
    auto tracker = Tracker();
    recordToken(tracker.get(), ctx, req, out, clock_->Now());
    return out;
  }

  // Checked ahead of the general error, so the user sees the quota text and not the raw body.
  if (isQuotaExhaustedError(status, *body)) return Fail(WithHTTPStatus(QuotaError(), status));
  // Logs the order and ids of the messages, since the gateway's complaint about a tool call id is
  // hard to trace without them.
  if (status == 400 && Contains(*body, "tool_call_id")) {
    log_.Warn("newapi adapter: 400 tool_call_id 异常，请求消息 ID 概要",
              {F("model", req.model), F("messages_profile", profileMessageIDs(req.messages))});
  }
  return Fail(WithHTTPStatus(Errorf("newapi adapter: HTTP {}: {}", status, BoundErrorBody(*body, plan.key)), status));
}

// Retries a 429 only. Unlike in Chat, a failed connection or a 5xx is returned at once.
Result<StreamReceiver> NewAPIAdapter::ChatStream(const Context& ctx, const ChatRequest& req) {
  TOVARIN_ASSIGN_OR_RETURN(auto plan, Plan(req, true));

  net::ClientRequest hreq{.method = "POST", .url = plan.url, .body = plan.body};
  hreq.header.Set("Content-Type", "application/json");
  hreq.header.Set("Authorization", "Bearer " + plan.key);
  hreq.header.Set("X-Tovarin-Source", billSource(ctx, req.source, req.model));
  // Asks for an uncompressed body, so that events can be read as they arrive.
  hreq.header.Set("Accept-Encoding", "identity");

  // Made from the caller's context and the task group's, and shared with the stream task because
  // reading goes on after this function has returned.
  auto scope = std::make_shared<detail::ReadScope>(ctx, tasks_->context());
  Error last;
  Duration spent{0};
  Duration retry_after{0};
  std::unique_ptr<net::ResponseStream> answer;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (attempt > 1) {
      TOVARIN_TRY(Backoff(ctx, attempt, retry_after, spent, last, true));
      retry_after = Duration(0);
    }
    auto sent = client_->Open(scope->ctx(), hreq);
    if (!sent) return Fail(Wrap(sent.error(), "newapi adapter: 流式请求失败"));
    auto resp = std::move(*sent);
    if (resp->Status() == 429) {
      retry_after = retryAfterDelay(resp->Header(), clock_->Now());
      resp->Close();
      last = WithHTTPStatus(Error::New("newapi adapter: 流式请求过于频繁（HTTP 429）"), 429);
      log_.Warn("NewAPI ChatStream 返回 429（将重试）", {F("attempt", attempt), F("retry_after", retry_after)});
      continue;
    }
    answer = std::move(resp);
    break;
  }
  if (!answer) return Fail(Wrap(last, "newapi adapter: 流式请求 429 重试 {} 次后仍失败", kAttempts));

  const int status = answer->Status();
  if (status != 200) {
    const std::string body = detail::DrainBody(*answer, plan.key);
    answer->Close();
    if (isQuotaExhaustedError(status, body)) return Fail(WithHTTPStatus(QuotaError(), status));
    return Fail(
        WithHTTPStatus(Errorf("newapi adapter: 流式请求 HTTP {}: {}", status, body), status));
  }

  auto open = std::make_shared<detail::OpenAnswer>();
  open->scope = scope;
  // The body now belongs to the stream, and answer must not be used after this.
  open->body = std::move(answer);
  auto tracker = Tracker();
  auto clock = clock_;
  logging::Logger log = log_;
  // A copy, because req is a reference that may be gone by the time the task records. With
  // tracker, clock and logger copied as well, the task needs no pointer to the adapter.
  ChatRequest copy = plan.req;
  copy.model = req.model;
  return detail::StartAnswerStream(
      *tasks_, "newapi-stream", kStreamCapacity, open,
      [scope, tracker, clock, log, copy](const Context& task_ctx, const StreamChannel& out,
                                         net::ResponseStream& body) {
        static const detail::OpenAIStreamRules rules{
            .provider = kProvider,
            .read_failed = "newapi adapter: 流式读取失败",
            .cut_short = "newapi adapter: 流式响应提前结束（未收到 [DONE] 与结束原因）",
            .error_event = "newapi adapter: 上游返回错误",
            .parse_warning = "NewAPI 流式解析失败（跳过此 chunk）",
            .split_think = true,
        };
        const auto end = detail::ReadOpenAIStream(task_ctx, *scope, out, body, rules, log);
        const auto& usage = end.usage;
        // Recording depends on the usage alone, not on how the stream ended. Usage of 0 and 0
        // counts as none, while 0 and 12 is recorded.
        if (!usage || (usage->prompt_tokens == 0 && usage->completion_tokens == 0)) return;
        ChatResponse resp;
        // The requested name, where Chat takes the name from the answer.
        resp.model = copy.model;
        resp.input_tokens = usage->prompt_tokens;
        resp.output_tokens = usage->completion_tokens;
        resp.cache_read_tokens = usage->cache_read_tokens;
        resp.provider = kProvider;
        // The caller may have cancelled by now. The record still has to be written, with the ids
        // from the caller's context.
        recordToken(tracker.get(), scope->call().WithoutCancel(), copy, resp, clock->Now());
      });
}

Result<std::map<std::string, ProviderStatus>> NewAPIAdapter::GetProviderStatus(const Context& ctx) {
  // Starts as unhealthy, so a request that cannot be sent needs no branch of its own and the call
  // still returns a status, not an error.
  std::map<std::string, ProviderStatus> out{{kProvider, std::string(kProviderUnhealthy)}};
  net::ClientRequest hreq{.method = "GET", .url = TrimTrailingSlashes(cfg_.BaseURL) + "/v1/models"};
  // Asks the configured gateway only. With no user key the request goes out without one, and a 401
  // in return counts as unhealthy.
  if (auto key = UserKey(); !key.empty()) hreq.header.Set("Authorization", "Bearer " + key);
  auto resp = client_->Open(ctx, hreq);
  if (resp) {
    if ((*resp)->Status() < 400) out[kProvider] = std::string(kProviderHealthy);
    (*resp)->Close();
  }
  return out;
}

// An empty list means that this adapter keeps no models of its own, not that the gateway serves
// none.
Result<std::vector<ModelInfo>> NewAPIAdapter::ListModels(const Context&) { return std::vector<ModelInfo>{}; }
// This and the three below accept the change and store nothing, so their success says nothing
// about the model.
Status NewAPIAdapter::AddModel(const Context&, const ModelDef&) { return Ok(); }
Status NewAPIAdapter::UpdateModel(const Context&, const std::string&, const ModelDef&) { return Ok(); }
Status NewAPIAdapter::DeleteModel(const Context&, const std::string&) { return Ok(); }
Status NewAPIAdapter::SetModelAvailability(const Context&, const std::string&, bool) { return Ok(); }

}  // namespace tovarin::llm
