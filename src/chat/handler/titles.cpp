// Conversation titles and summaries after a completed turn. Each runs as a
// task of the process group: the finished request waits at most 2 s for it
// and goes on; the task keeps only copies of what it needs and reports into
// a slot that never blocks it, so a late task touches nothing of the
// request and the orderly stop still ends it.
#include "chat/handler/titles.hpp"

#include <mutex>

#include "chat/handler/chat_lite_handler.hpp"
#include "common/text.hpp"
#include "foundation/llmctx/llmctx.hpp"
#include "foundation/middleware/reqctx.hpp"

namespace tovarin::chat::handler {

using logging::F;

namespace {

// The system message of a title call. It asks for 2 to 15 characters without quotes or
// punctuation, and cleanTitle applies the upper bound and the stripping again, so an answer that
// ignores the rules still ends within kMaxTitleRunes. The generator test compares this text word
// for word, so the two change together.
constexpr std::string_view kTitleSystem =
    "你是一个会话标题生成器。根据用户的首条消息和 AI 的首轮回复，生成一个简短的中文会话标题。\n规则：\n1. 标题长度 "
    "2-15 个汉字\n2. 概括对话的核心主题\n3. 不要加引号、标点符号\n4. 只返回标题本身，不要任何解释";
// The system message of a summary call. The limit of 200 characters is only asked of the model:
// GenerateSummary trims the answer and rejects an empty one, and the hard bound is the max_tokens
// of the spec.
constexpr std::string_view kSummarySystem =
    "你是一个会话内容摘要器。根据「已有摘要」和「最新一轮对话」，产出更新后的简洁会话摘要。\n规则：\n1. "
    "保留关键主题、事实、结论、文件名、决策、用户给的关键参数\n2. 数字/名称/路径/命令原样保留，不得改写或补全\n3. "
    "不超过 200 字\n4. 只返回摘要本身，不要任何解释或前缀";

// One generator call: the table of differences between title and summary.
struct generatorSpec {
  // Travels on the call's context, not in the request, so a router reads it through llmctx.
  std::string_view route;
  // Goes into the request itself; the gateway reports it back as the source of the bill.
  std::string_view source;
  int max_tokens;
  std::string_view system;
  // Logged only when the router returns an error; a missing router or model is returned without a
  // log line.
  std::string_view failure_log;
  // Used by the two Generate methods and not by generate(), because an answer such as "「」" turns
  // out empty only after cleaning.
  std::string_view empty_error;
  std::string_view no_model_error;
};

// The views point at string literals, which live as long as the process, so a task may use the
// spec long after its request has ended.
constexpr generatorSpec kTitleSpec{"title",
                                   "system:title",
                                   50,
                                   kTitleSystem,
                                   "title generation failed",
                                   "generated empty title",
                                   "model is empty: title generator not configured"};
// The token limit is six times that of a title, for a text of up to 200 characters instead of 15.
constexpr generatorSpec kSummarySpec{"summary",
                                     "system:summary",
                                     300,
                                     kSummarySystem,
                                     "session summary generation failed",
                                     "generated empty summary",
                                     "model is empty: summary generator not configured"};

// The raw answer of one generator call.
Result<std::string> generate(const generatorSpec& spec, llm::ModelRouter* router, const logging::Logger& log,
                             const GeneratorModelFunc& model_fn, const Context& ctx, const std::string& user_text) {
  // Both configuration checks come before the request is built, so a generator without a router or
  // a model fails at once and sends nothing.
  if (router == nullptr) return Fail("llm router not configured");
  // The model is asked for on each call and not kept. An empty function has to be tested first,
  // since calling an empty std::function throws; it counts as "no model".
  const std::string model = model_fn ? model_fn(ctx) : std::string();
  if (model.empty()) return Fail(std::string(spec.no_model_error));
  // The deadline is derived from the caller's context, so the call ends after 25 s or together
  // with the task, whichever comes first. The guard cancels on each way out of the function.
  auto [call_ctx, cancel] = WithTimeout(llmctx::WithRoute(ctx, std::string(spec.route)), kGeneratorCallTimeout);
  CancelGuard guard(cancel);
  llm::ChatRequest req;
  req.model = model;
  req.messages = {{.role = "system", .content = std::string(spec.system)}, {.role = "user", .content = user_text}};
  req.max_tokens = spec.max_tokens;
  req.source = std::string(spec.source);
  auto resp = router->Chat(call_ctx, req);
  if (!resp) {
    // The log gets the router's error as it came, while the caller gets it with the prefix "llm
    // chat failed".
    log.Warn(spec.failure_log, {logging::Err(resp.error())});
    return Fail(Wrap(resp.error(), "llm chat failed"));
  }
  return resp->content;
}

// Stripped at the two ends only. Inside a title they stay: 读「红楼梦」笔记 keeps its brackets, because
// neither its first nor its last character is in this set.
bool isTrimmedEdge(char32_t r) {
  return r == U'"' || r == U'\'' || r == U'「' || r == U'」' || r == U'『' || r == U'』';
}

// Deleted wherever they stand, full-width and ASCII forms alike, and nothing is put in their
// place. The space is not in the list, so "Go: a tour." keeps its word gaps and becomes "Go a
// tour".
bool isDeleted(char32_t r) {
  switch (r) {
    case U'\n': case U'\r': case U'\t': case U'。': case U'！': case U'？': case U'，': case U'、':
    case U'；': case U'：': case U'.': case U'!': case U'?': case U',': case U';': case U':':
      return true;
    default:
      return false;
  }
}

// The one-place result the waiting request reads: the task's report never
// blocks, also when nobody waits any more.
template <class T>
struct resultSlot {
  // Guards value alone; wake is set once before the task starts and only called afterwards.
  std::mutex mu;
  std::optional<T> value;
  // Must be set before the task is handed over, because Put calls it without a check.
  CancelFunc wake;
  // The first report wins, and a later one returns without waking anybody. The wake call stands
  // outside the locked block, so whatever it sets off does not run with mu held.
  void Put(T v) {
    {
      std::lock_guard lock(mu);
      if (value) return;
      value = std::move(v);
    }
    wake();
  }
};

// Runs one UPDATE and turns "no row changed" into an error. Both statements filter by id and
// tenant, so an unknown conversation and one of another tenant give the same message.
// conversation_id serves that message only; the statement takes its values from args, in the order
// of the placeholders.
Status patchSession(const storage::DBPtr& db, std::string_view sql, const storage::Args& args,
                    const std::string& conversation_id) {
  if (!db) return Fail("db not available");
  // Runs on a context of its own, so the time limit of a title or summary task does not apply to
  // the write.
  TOVARIN_ASSIGN_OR_RETURN(auto r, db->Exec(Context(), sql, args));
  if (r.rows_affected == 0) return Fail("conversation not found: " + conversation_id);
  return Ok();
}

// Storing 'auto' together with the title makes it final: the title task reads this column first
// and stops there on the next turn, before asking the model.
Status patchTitle(const storage::DBPtr& db, const std::string& conversation_id, const std::string& tenant_id,
                  const std::string& title) {
  return patchSession(db,
                      "UPDATE chat.sessions SET title = ?, title_source = 'auto', updated_at = ? "
                      "WHERE id = ? AND tenant_id = ?",
                      {title, Time::Now(), conversation_id, tenant_id}, conversation_id);
}

// Leaves title_source alone, so a stored summary does not keep a title from being generated.
Status patchSummary(const storage::DBPtr& db, const std::string& conversation_id, const std::string& tenant_id,
                    const std::string& summary) {
  return patchSession(db, "UPDATE chat.sessions SET summary = ?, updated_at = ? WHERE id = ? AND tenant_id = ?",
                      {summary, Time::Now(), conversation_id, tenant_id}, conversation_id);
}

// Called by the title task only after the title is stored, so clients hear of nothing the table
// does not hold. Without a hub the title is still stored and merely not pushed.
void broadcastTitle(const std::shared_ptr<ws::Hub>& hub, const std::string& tenant_id,
                    const std::string& conversation_id, const std::string& title, const std::string& account_id) {
  if (!hub) return;
  SortedJson data = SortedJson::object();
  data["session_id"] = conversation_id;
  data["title"] = title;
  data["title_source"] = "auto";
  hub->Broadcast(
      ws::TenantEvent{.TenantID = tenant_id, .AccountID = account_id, .Type = "title_update", .Data = ToOrdered(data)});
}

// A background task's context: the group's cancellation (the orderly stop),
// the turn's call attribution and a limit of its own.
std::pair<Context, CancelFunc> generatorTaskContext(const Context& group_ctx, const std::string& request_id,
                                                    const std::string& conversation_id) {
  // The 30 s enclose the 25 s of the model call, so a model that hangs from the start meets the
  // call's limit first and comes back as a failed call.
  return WithTimeout(llmctx::WithAttribution(group_ctx, request_id, conversation_id), kTitleTaskTimeout);
}

// Must run while the request is alive: the result holds its own strings, and the task works from
// them without touching the request.
turnCaller callerOf(net::Request& c) {
  return {.tenant_id = middleware::GetTenantID(c),
          .request_id = middleware::GetRequestID(c),
          .account_id = middleware::GetAccountID(c)};
}

}  // namespace

// ---- generators --------------------------------------------------------------------------

Result<std::string> llmTitleGenerator::GenerateTitle(const Context& ctx, const std::string& user_message,
                                                     const std::string& answer) {
  // The cuts count bytes, not characters: 500 bytes hold at most 166 three-byte characters. Only
  // the beginning of a long message or answer reaches the model.
  const std::string text =
      "用户消息：" + CutBytes(user_message, 500) + "\nAI回复：" + CutBytes(answer, 500) + "\n\n请生成会话标题：";
  TOVARIN_ASSIGN_OR_RETURN(const std::string raw, generate(kTitleSpec, router_.get(), log_, model_fn_, ctx, text));
  // Cleaning comes before the check, so an answer of nothing but quotes and punctuation is an
  // error and not an empty title.
  std::string title = cleanTitle(raw);
  if (title.empty()) return Fail(std::string(kTitleSpec.empty_error));
  return title;
}

Result<std::string> llmSummaryGenerator::GenerateSummary(const Context& ctx, const std::string& previous,
                                                         const std::string& user_message, const std::string& answer) {
  // The answer gets the largest share: 600 bytes of old summary, 500 of the question and 1200 of
  // the answer make at most 2300 bytes besides the fixed text.
  const std::string text = "已有摘要：\n" + CutBytes(previous, 600) + "\n\n最新一轮：\n用户：" +
                           CutBytes(user_message, 500) + "\nAI：" + CutBytes(answer, 1200) +
                           "\n\n请产出更新后的会话摘要：";
  TOVARIN_ASSIGN_OR_RETURN(const std::string raw, generate(kSummarySpec, router_.get(), log_, model_fn_, ctx, text));
  // A summary is only trimmed at its ends; its punctuation and inner line breaks stay.
  std::string summary = TrimSpace(raw);
  if (summary.empty()) return Fail(std::string(kSummarySpec.empty_error));
  return summary;
}

// A null router or an empty model_fn is accepted here and shows up as an error of each
// GenerateTitle call.
std::shared_ptr<TitleGenerator> NewLLMTitleGenerator(std::shared_ptr<llm::ModelRouter> router, logging::Logger log,
                                                     GeneratorModelFunc model_fn) {
  return std::make_shared<llmTitleGenerator>(std::move(router), std::move(log), std::move(model_fn));
}

std::shared_ptr<SummaryGenerator> NewLLMSummaryGenerator(std::shared_ptr<llm::ModelRouter> router,
                                                         logging::Logger log, GeneratorModelFunc model_fn) {
  return std::make_shared<llmSummaryGenerator>(std::move(router), std::move(log), std::move(model_fn));
}

// Trims whitespace first, so that a quote before a final line break is at the edge and can be
// stripped, then removes the edge characters, then the punctuation. May return an empty string.
std::string cleanTitle(std::string_view text) {
  const std::string trimmed = TrimSpace(text);
  if (trimmed.empty()) return {};
  std::vector<char32_t> runes;
  // Works on code points because the brackets take several bytes in UTF-8; DecodeRune moves i past
  // each character.
  for (size_t i = 0; i < trimmed.size();) runes.push_back(DecodeRune(trimmed, i));
  size_t begin = 0;
  size_t end = runes.size();
  while (begin < end && isTrimmedEdge(runes[begin])) ++begin;
  while (end > begin && isTrimmedEdge(runes[end - 1])) --end;
  std::string kept;
  size_t count = 0;
  // Only kept characters count towards the limit, so deleted punctuation uses up no room: in
  // 天气查询，今天好！ the seven other characters count as seven.
  for (size_t i = begin; i < end && count < kMaxTitleRunes; ++i) {
    if (isDeleted(runes[i])) continue;
    AppendRune(kept, runes[i]);
    ++count;
  }
  // Trimmed once more, since deleting or cutting can leave a space at the end: "Go ." becomes "Go
  // " and then "Go".
  return TrimSpace(kept);
}

// ---- the handler's steps -----------------------------------------------------------------

Status ChatLiteHandler::patchConversationTitle(const std::string& conversation_id, const std::string& tenant_id,
                                               const std::string& title) {
  return patchTitle(db_, conversation_id, tenant_id, title);
}

Status ChatLiteHandler::patchConversationSummary(const std::string& conversation_id, const std::string& tenant_id,
                                                 const std::string& summary) {
  return patchSummary(db_, conversation_id, tenant_id, summary);
}

void ChatLiteHandler::broadcastTitleUpdate(const std::string& tenant_id, const std::string& conversation_id,
                                           const std::string& title, const std::string& account_id) {
  broadcastTitle(ws_hub_, tenant_id, conversation_id, title, account_id);
}

void ChatLiteHandler::maybeEmitTitleUpdate(net::Request& c, const std::string& conversation_id,
                                           const std::string& user_message, const std::string& answer) {
  maybeEmitTitleUpdate(callerOf(c), conversation_id, user_message, answer);
}

void ChatLiteHandler::maybeEmitSummaryUpdate(net::Request& c, const std::string& conversation_id,
                                             const std::string& user_message, const std::string& answer) {
  maybeEmitSummaryUpdate(callerOf(c), conversation_id, user_message, answer);
}

// Starts the title task and waits for it up to kTitleWait. Without a generator, a database or a
// conversation id it returns before any task or wait. A failure inside the task never reaches the
// caller, as the method returns nothing.
void ChatLiteHandler::maybeEmitTitleUpdate(const turnCaller& caller, const std::string& conversation_id,
                                           const std::string& user_message, const std::string& answer) {
  if (!title_gen_ || !db_ || conversation_id.empty()) return;
  auto slot = std::make_shared<resultSlot<titleResult>>();
  // The wait hangs on this context alone: the task's report cancels it and so ends the sleep
  // early.
  auto [wait_ctx, wake] = WithCancel(Context::Background());
  slot->wake = wake;
  // Each capture is a copy or a shared pointer, and this is not among them, so the task may
  // outlive both the call and the handler.
  auto task = [slot, gen = title_gen_, db = db_, hub = ws_hub_, log = logger_, caller, conversation_id, user_message,
               answer](const Context& group_ctx) {
    auto [ctx, cancel] = generatorTaskContext(group_ctx, caller.request_id, conversation_id);
    CancelGuard guard(cancel);
    titleResult out;
    // Reports from its destructor, so each return below wakes the waiting caller. It is declared
    // after out and is therefore destroyed first, while the reference is still valid. On success
    // the report comes after the write and the broadcast, so a caller woken by it finds the title
    // stored.
    struct Report {
      std::shared_ptr<resultSlot<titleResult>> slot;
      titleResult& out;
      ~Report() { slot->Put(std::move(out)); }
    } report{slot, out};
    auto source = db->QueryRow(Context(), "SELECT title_source FROM chat.sessions WHERE id = ? AND tenant_id = ?",
                               {conversation_id, caller.tenant_id});
    // Only a stored 'auto' or 'manual' ends the task here. Any other source, such as 'fallback',
    // goes on to the model; when no row is found, the later patch reports the missing
    // conversation.
    if (source && source->has_value()) {
      const std::string s = (*source)->Text("title_source");
      if (s == "auto" || s == "manual") return;
    }
    // The one step that takes the task's context, and with it the orderly stop and the 30 s limit.
    auto title = gen->GenerateTitle(ctx, user_message, answer);
    if (!title) {
      out.err = title.error();
      return;
    }
    if (title->empty()) {
      out.err = Error::New("generated empty title");
      return;
    }
    if (auto st = patchTitle(db, conversation_id, caller.tenant_id, *title); !st) {
      // The title goes into the log through TextLen and TextSha8, not as a plain field.
      log.Warn("patch conversation title failed", {F("conversation_id", conversation_id), logging::TextLen("title", *title),
                                                   logging::TextSha8("title", *title), logging::Err(st.error())});
      out.err = st.error();
      return;
    }
    broadcastTitle(hub, caller.tenant_id, conversation_id, *title, caller.account_id);
    out.title = *title;
  };
  // A task that was not taken will never report, so the caller cancels the wait context itself and
  // leaves without waiting.
  if (!goBackground("chat-title", caller.request_id, std::move(task))) {
    wake();
    return;
  }
  // The sleep yields false when the full time has passed, and true when the report cancelled it.
  // Running out of time is only logged; the task is left alone.
  if (!clock_->Sleep(wait_ctx, kTitleWait)) {
    logger_.Debug("title generation not finished in 2s, will patch+push in background",
                  {F("conversation_id", conversation_id)});
  }
  // Cancels the wait context also after a timeout. A late task calls the same function again
  // through its slot.
  wake();
}

// Works like the title task, with two differences: nothing is broadcast, and the report carries no
// result, only the fact that the task has ended.
void ChatLiteHandler::maybeEmitSummaryUpdate(const turnCaller& caller, const std::string& conversation_id,
                                             const std::string& user_message, const std::string& answer) {
  if (!summary_gen_ || !db_ || conversation_id.empty()) return;
  struct done {};
  auto slot = std::make_shared<resultSlot<done>>();
  auto [wait_ctx, wake] = WithCancel(Context::Background());
  slot->wake = wake;
  auto task = [slot, gen = summary_gen_, db = db_, log = logger_, caller, conversation_id, user_message,
               answer](const Context& group_ctx) {
    auto [ctx, cancel] = generatorTaskContext(group_ctx, caller.request_id, conversation_id);
    CancelGuard guard(cancel);
    // Wakes the caller on each way out, also when a summary exists already and the model is not
    // asked.
    struct Signal {
      std::shared_ptr<resultSlot<done>> slot;
      ~Signal() { slot->Put(done{}); }
    } signal{slot};
    std::string previous;
    auto row = db->QueryRow(Context(), "SELECT summary FROM chat.sessions WHERE id = ? AND tenant_id = ?",
                            {conversation_id, caller.tenant_id});
    if (!row) {
      log.Warn("read prev session summary failed", {logging::Err(row.error())});
    } else if (row->has_value()) {
      previous = (*row)->Text("summary");
    }
    // Written once per conversation.
    if (!previous.empty()) return;
    // previous is empty whenever this line is reached, so the model is given an empty old summary.
    auto summary = gen->GenerateSummary(ctx, previous, user_message, answer);
    // Nothing is logged here: a failed model call has already been logged by generate().
    if (!summary || summary->empty()) return;
    if (auto st = patchSummary(db, conversation_id, caller.tenant_id, *summary); !st) {
      log.Warn("patch conversation summary failed", {F("conversation_id", conversation_id), logging::Err(st.error())});
    }
  };
  // As with the title: no task means no report, so the wait is given up at once.
  if (!goBackground("chat-summary", caller.request_id, std::move(task))) {
    wake();
    return;
  }
  if (!clock_->Sleep(wait_ctx, kTitleWait)) {
    logger_.Debug("session summary generation timeout, will patch in background",
                  {F("conversation_id", conversation_id)});
  }
  wake();
}

}  // namespace tovarin::chat::handler
