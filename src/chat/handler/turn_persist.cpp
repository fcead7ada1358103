// The turn's rows from its first moment (user message and an empty answer
// before the page hears "turn_start"), the answer growing in its row, the
// final write, the exit hook that never leaves a turn open, the start-up
// repair after a crash, and the stream-end storage of turns without rows.
#include "chat/handler/turn_persist.hpp"

#include <algorithm>

#include "chat/handler/chat_lite_handler.hpp"
#include "common/re.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "foundation/llmctx/llmctx.hpp"
#include "foundation/middleware/identity.hpp"
#include "foundation/middleware/reqctx.hpp"
#include "storage/message_repository.hpp"

namespace tovarin::chat::handler {

using logging::F;

namespace {

// "(?s)" lets the dot cross line breaks, and the lazy ".*?" stops at the first closing tag, so
// text between two reminder blocks survives. Built once, on the first call.
const Regex& systemReminderTagRe() {
  static const Regex re("(?s)<system-reminder>.*?</system-reminder>");
  return re;
}

// Tells finalizeTurnOnExit which rows to leave alone. "pending", "streaming" and an empty status
// all count as not finished.
bool isTerminalStatus(std::string_view status) {
  return status == kTurnDone || status == kTurnFailed || status == kTurnCancelled;
}

// The fields the "message.updated" events have in common. Callers that have just written the text
// add "content" themselves; the failure event goes out without it.
SortedJson turnEventData(const chatTurn& turn, std::string_view status) {
  SortedJson data = SortedJson::object();
  data["session_id"] = turn.conversation_id;
  data["message_id"] = turn.assistant_msg_id;
  data["request_id"] = turn.request_id;
  data["status"] = status;
  return data;
}

// The newest kAutoMineMessages questions and answers, oldest first. The query has to sort newest
// first for its limit to keep the recent end of a long conversation, and the loop below turns the
// order round again.
Result<std::vector<Message>> loadMessages(const storage::DBPtr& db, const Context& ctx,
                                          const std::string& conversation_id) {
  // An error rather than an empty list, so a caller can tell a missing database from a
  // conversation without messages.
  if (!db) return Fail("db not available");
  TOVARIN_ASSIGN_OR_RETURN(auto rows, db->Query(ctx,
                                                "SELECT role, content FROM chat.messages WHERE session_id = ? "
                                                "AND role IN ('user', 'assistant') ORDER BY created_at DESC LIMIT ?",
                                                {conversation_id, kAutoMineMessages}));
  std::vector<Message> out;
  out.reserve(rows.size());
  // Walks the rows backwards: with a limit of 3 and messages 1 to 5, the query yields 5, 4, 3 and
  // the result is 3, 4, 5.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    out.push_back({.role = it->Text("role") == "assistant" ? "assistant" : "user", .content = it->Text("content")});
  }
  return out;
}

}  // namespace

// The same message id gives the same rowid each time, which lets persistTurnFinal replace an
// answer's search row without looking it up.
int64_t answerFTSRowID(std::string_view message_id) {
  // 60 bits of the id's SHA-256, negated: automatic rowids (the stream-end
  // rows) are positive and never meet these.
  const std::string hex = SHA256Hex(message_id);
  uint64_t v = 0;
  // Fifteen hex digits of 4 bits each make 60 bits, so the value fits an int64_t with room to
  // spare and negating it cannot overflow.
  for (size_t i = 0; i < 15; ++i) {
    const char ch = hex[i];
    // Expects lower-case hex digits: '7' gives 7 and 'f' gives 'f' - 'a' + 10 = 15. The digits
    // "1f" would build up as 1, then 1 * 16 + 15 = 31.
    v = (v << 4) | static_cast<uint64_t>(ch <= '9' ? ch - '0' : ch - 'a' + 10);
  }
  // The extra -1 keeps a value of 0 from landing on rowid 0: results run from -1 down to -2^60.
  return -static_cast<int64_t>(v) - 1;
}

namespace {

// A late write's own context: never the request's, so a client that left
// does not stop its turn from being closed.
std::pair<Context, CancelFunc> lateWriteContext() { return WithTimeout(Context::Background(), kLateWriteTimeout); }

}  // namespace

// Any line of an answer that contains one of these phrases is dropped whole by
// sanitizeSystemReminderLeak, so a phrase added here must not be one that ordinary answers use.
// Matching is by substring: a phrase also covers longer sentences that contain it.
const std::vector<std::string>& systemReminderLeakPhrases() {
  static const std::vector<std::string> phrases = {
      "不要宣称任务已完成", "不要声称任务已完成",   "不得宣称已完成",
      "不要谎称已完成",     "不要编造执行结果",     "不要编造执行结果或进度",
      "任务已成功派发到后台执行（未等待完成）",     "回复要简洁"};
  return phrases;
}

bool containsAnyPhrase(std::string_view text, const std::vector<std::string>& phrases) {
  return std::any_of(phrases.begin(), phrases.end(), [&](const std::string& p) { return Contains(text, p); });
}

// Removes reminder text from an answer in three steps: whole tagged blocks, then leftover single
// tags, then lines with a known phrase. The result can be empty when nothing else was in the text.
std::string sanitizeSystemReminderLeak(std::string_view text) {
  if (text.empty()) return {};
  const auto& phrases = systemReminderLeakPhrases();
  // Text without any trace of a reminder is returned exactly as it came, outer whitespace
  // included; only text that goes through the cleaning is trimmed. The tags are tested without
  // their closing bracket, so the test is wider than the removal.
  if (!Contains(text, "<system-reminder") && !Contains(text, "</system-reminder") &&
      !containsAnyPhrase(text, phrases)) {
    return std::string(text);
  }
  // Whole blocks have to go first, while both tags are still there to mark them. Taking the tags
  // out beforehand would leave the block's inner text in the answer.
  // "a<system-reminder>x</system-reminder>b" becomes "ab".
  std::string out = systemReminderTagRe().ReplaceAllLiteral(text, "");
  // What is left now are tags without a partner. Only the tag itself is removed; the text around
  // it stays unless the phrase check below drops its line.
  out = ReplaceAll(out, "<system-reminder>", "");
  out = ReplaceAll(out, "</system-reminder>", "");
  std::string kept;
  bool first = true;
  for (const auto& line : Split(out, "\n")) {
    if (containsAnyPhrase(line, phrases)) continue;
    // The line break goes before each kept line but the first, so a dropped line leaves no gap:
    // "A", a leaked phrase and "B" on three lines become "A" and "B" on two.
    if (!first) kept += '\n';
    kept += line;
    first = false;
  }
  return TrimSpace(kept);
}

// Title of a conversation that persistMessages has to create itself. The limit counts bytes, not
// characters, and the three dots are added on top of it.
std::string fallbackConversationTitle(std::string_view user_message) {
  if (user_message.size() <= kFallbackTitleBytes) return std::string(user_message);
  return CutBytes(user_message, kFallbackTitleBytes) + "...";
}

// ---- turn rows ---------------------------------------------------------------------------

std::optional<chatTurn> ChatLiteHandler::persistTurnStart(net::Request& c, const std::string& conversation_id,
                                                          const std::string& user_message,
                                                          const std::string& request_id) {
  // Takes the owner from the request's identity and leaves the work to the overload below, which
  // needs no request.
  return persistTurnStart(TurnOwner{.tenant_id = middleware::GetTenantID(c),
                                    .user_id = middleware::GetUserID(c),
                                    .account_id = middleware::GetAccountID(c)},
                          conversation_id, user_message, request_id);
}

// Writes the question and an empty answer in one transaction, creating the conversation first if
// needed. The returned turn carries the ids that the later progress, final and failure writes use
// to find the answer's row.
std::optional<chatTurn> ChatLiteHandler::persistTurnStart(const TurnOwner& owner, const std::string& conversation_id,
                                                          const std::string& user_message,
                                                          const std::string& request_id) {
  // nullopt means that the turn has no rows of its own, and the answer is then stored at the end
  // of the stream. An empty request id is refused here just as findTurnByRequestID refuses it.
  if (!db_ || conversation_id.empty() || request_id.empty()) return std::nullopt;
  // One timestamp serves the session and both messages, so the one-millisecond gap between
  // question and answer is exact.
  const Time now = Time::Now();
  chatTurn turn{.request_id = request_id,
                .conversation_id = conversation_id,
                .tenant_id = owner.tenant_id,
                .account_id = owner.account_id};
  // Set inside the transaction but acted on only after it succeeded, so no event announces a
  // conversation that was not stored.
  bool created = false;
  // One transaction holds the connection: two turns of one conversation
  // started at once still get distinct sequence numbers.
  Status st = db_->Transaction(Context(), [&](storage::Tx& tx) -> Status {
    const Context ctx;
    TOVARIN_ASSIGN_OR_RETURN(
        const int64_t sessions,
        tx.QueryInt(ctx, "SELECT count(*) FROM chat.sessions WHERE id = ? AND tenant_id = ?",
                    {conversation_id, owner.tenant_id}));
    // A new conversation starts with the placeholder title and the title source "fallback"; the
    // "session.created" event below repeats both values.
    if (sessions == 0) {
      TOVARIN_TRY(tx.Exec(ctx,
                          "INSERT INTO chat.sessions (id, tenant_id, user_id, account_id, title, type, title_source, "
                          "created_at, updated_at) VALUES (?, ?, ?, ?, ?, 'chat', 'fallback', ?, ?)",
                          {conversation_id, owner.tenant_id, owner.user_id, owner.account_id,
                           std::string(kNewConversationTitle), now, now}));
      created = true;
    }
    // COALESCE turns the missing maximum of an empty conversation into 0, so its first turn gets 1
    // and 2. With a highest number of 4, the question gets 5 and the answer 6.
    TOVARIN_ASSIGN_OR_RETURN(
        const int64_t base,
        tx.QueryInt(ctx, "SELECT COALESCE(MAX(seq), 0) FROM chat.messages WHERE session_id = ?", {conversation_id}));
    // The ids go straight into the turn outside the lambda. If a later step fails, that turn is
    // discarded and nullopt is returned instead.
    turn.user_msg_id = NewUUID();
    turn.assistant_msg_id = NewUUID();
    // Both rows share this statement and the same request id, which is why findTurnByRequestID
    // also has to ask for the role 'assistant'.
    constexpr std::string_view kInsert =
        "INSERT INTO chat.messages (id, tenant_id, session_id, role, content, created_at, status, request_id, seq, "
        "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    // The question is complete when it is written, so it starts as done; only the answer goes
    // through the pending and streaming states.
    TOVARIN_TRY(tx.Exec(ctx, kInsert,
                        {turn.user_msg_id, owner.tenant_id, conversation_id, "user", user_message, now,
                         std::string(kTurnDone), request_id, base + 1, now}));
    // One millisecond later, so ordering by creation puts the answer after
    // its question.
    TOVARIN_TRY(tx.Exec(ctx, kInsert,
                        {turn.assistant_msg_id, owner.tenant_id, conversation_id, "assistant", "",
                         now.Add(std::chrono::milliseconds(1)), std::string(kTurnPending), request_id, base + 2,
                         now}));
    return Ok();
  });
  // A failure here does not stop the chat: it is logged, and the caller continues without a turn.
  if (!st) {
    logger_.Warn("persistTurnStart failed (degrade to stream-end persist)",
                 {F("conversation_id", conversation_id), F("request_id", request_id), logging::Err(st.error())});
    return std::nullopt;
  }
  // Sent after the transaction, so a client that reacts by reading the conversation can find it.
  if (created) {
    SortedJson data = SortedJson::object();
    data["session_id"] = conversation_id;
    data["title"] = kNewConversationTitle;
    data["title_source"] = "fallback";
    broadcastTurnEvent(owner.tenant_id, turn, "session.created", data);
  }
  return turn;
}

// The user id is left unset because the lookup is limited by tenant and account only.
turnLookup ChatLiteHandler::findTurnByRequestID(net::Request& c, const std::string& request_id) {
  return findTurnByRequestID(
      TurnOwner{.tenant_id = middleware::GetTenantID(c), .account_id = middleware::GetAccountID(c)}, request_id);
}

// With an account id given, the conversation must belong to that account or to none; an empty
// account id matches all conversations of the tenant. The account is bound twice because the
// condition tests it once for being empty and once for equality.
turnLookup ChatLiteHandler::findTurnByRequestID(const TurnOwner& scope, const std::string& request_id) {
  if (!db_ || request_id.empty()) return {};
  // The request id is the client's choice: only a turn of a conversation
  // this caller may read is answered.
  auto row = db_->QueryRow(Context(),
                           "SELECT m.status, m.content FROM chat.messages m JOIN chat.sessions s ON s.id = m.session_id "
                           "WHERE m.request_id = ? AND m.role = 'assistant' AND s.tenant_id = ? "
                           "AND (? = '' OR s.account_id = ? OR s.account_id IS NULL) LIMIT 1",
                           {request_id, scope.tenant_id, scope.account_id, scope.account_id});
  // A failed query and a missing row both read as "not found", so the caller cannot tell them
  // apart.
  if (!row || !row->has_value()) return {};
  std::string status = (*row)->Text("status");
  // An assistant row without a status does not count as a turn.
  if (status.empty()) return {};
  return {.found = true, .status = std::move(status), .content = (*row)->Text("content")};
}

// Replaces the row's text with the whole answer so far, not with an added piece. The status
// condition in the update lets only open rows change, so a progress write that arrives late cannot
// reopen a finished answer or overwrite its final text.
void ChatLiteHandler::upsertAssistantProgress(const chatTurn& turn, const std::string& content) {
  if (!db_ || turn.assistant_msg_id.empty()) return;
  auto [ctx, cancel] = lateWriteContext();
  CancelGuard guard(cancel);
  auto r = db_->Exec(ctx,
                     "UPDATE chat.messages SET content = ?, status = 'streaming', updated_at = ? "
                     "WHERE id = ? AND status IN ('pending', 'streaming')",
                     {content, Time::Now(), turn.assistant_msg_id});
  if (!r) {
    logger_.Warn("upsertAssistantProgress failed (non-fatal)",
                 {F("message_id", turn.assistant_msg_id), logging::Err(r.error())});
    // Returning here keeps listeners from being told about text that was not stored.
    return;
  }
  SortedJson data = turnEventData(turn, kTurnStreaming);
  data["content"] = content;
  broadcastTurnEvent(turn.tenant_id, turn, "message.updated", data);
}

// Closes the answer's row, then refreshes its search row, then tells the listeners. The request's
// context is left unused on purpose of the late write: the update runs under its own time limit,
// even if the client has gone.
void ChatLiteHandler::persistTurnFinal(const Context&, const chatTurn& turn, const std::string& status,
                                       const std::string& content, const std::string& reasoning,
                                       const std::optional<persistUsage>& usage, const std::string& tool_calls_json) {
  if (!db_ || turn.assistant_msg_id.empty()) return;
  // The cleaned text is used for the row, the search index and the event alike, so the three
  // agree.
  const std::string clean = sanitizeSystemReminderLeak(content);
  const std::string clean_reasoning = sanitizeSystemReminderLeak(reasoning);
  // The placeholders are positional, so each piece added to the statement must add its values in
  // the same order. With usage and no tool calls there are nine: content, time, model, three token
  // counts, reasoning, status and id.
  std::string sql = "UPDATE chat.messages SET content = ?, updated_at = ?";
  storage::Args args = {clean, Time::Now()};
  // With usage given, the reasoning column is written even when it is empty. Without usage, an
  // empty reasoning leaves the column as it was.
  if (usage) {
    sql += ", model = ?, prompt_tokens = ?, completion_tokens = ?, total_tokens = ?, reasoning = ?";
    args.insert(args.end(), {usage->model, usage->prompt_tokens, usage->completion_tokens, usage->total_tokens,
                             clean_reasoning});
  } else if (!clean_reasoning.empty()) {
    sql += ", reasoning = ?";
    args.emplace_back(clean_reasoning);
  }
  // An empty string means that there is nothing to record, and the stored tool calls stay
  // untouched.
  if (!tool_calls_json.empty()) {
    sql += ", tool_calls = ?";
    args.emplace_back(tool_calls_json);
  }
  // No condition on the current state: the final write wins.
  sql += ", status = ? WHERE id = ?";
  args.insert(args.end(), {status, turn.assistant_msg_id});
  {
    // The inner block ends the time limit together with the update; the search statements after it
    // run with a context of their own.
    auto [ctx, cancel] = lateWriteContext();
    CancelGuard guard(cancel);
    if (auto r = db_->Exec(ctx, sql, args); !r) {
      logger_.Warn("persistTurnFinal failed (non-fatal)",
                   {F("message_id", turn.assistant_msg_id), F("status", status), logging::Err(r.error())});
      // With the final text not stored, neither the search row nor the listeners may get it, so
      // both steps are skipped.
      return;
    }
  }
  // The answer's full-text row follows its final text; failures leave it
  // unsearchable and nothing more. The row sits at a rowid derived from the
  // message id: message_id is not indexed, and finding the old row by it
  // would scan the whole table on every turn.
  const int64_t fts_rowid = answerFTSRowID(turn.assistant_msg_id);
  // The old row must go before the new one can take the same rowid. The extra match on the message
  // id protects the row of another message should two ids ever share a rowid. If the delete fails
  // nothing is inserted, and an answer that is empty after cleaning just loses its old row.
  if (db_->Exec(Context(), "DELETE FROM conversations_fts WHERE rowid = ? AND message_id = ?",
                {fts_rowid, turn.assistant_msg_id}) &&
      !clean.empty()) {
    (void)db_->Exec(Context(),
                    "INSERT INTO conversations_fts (rowid, session_id, message_id, role, content) "
                    "VALUES (?, ?, ?, 'assistant', ?)",
                    {fts_rowid, turn.conversation_id, turn.assistant_msg_id, clean});
  }
  SortedJson data = turnEventData(turn, status);
  data["content"] = clean;
  broadcastTurnEvent(turn.tenant_id, turn, "message.updated", data);
}

// Last check when a turn ends: an answer that is still open is marked failed. A final write can
// still land between this read and the update, but the update tests the status again and then
// leaves that row alone.
void ChatLiteHandler::finalizeTurnOnExit(const chatTurn& turn) {
  if (!db_ || turn.assistant_msg_id.empty()) return;
  auto row = db_->First(Context(), "SELECT status FROM chat.messages WHERE id = ?", {turn.assistant_msg_id});
  // A row that cannot be read is left as it is; if it is still open, MarkInterruptedTurnsOnStartup
  // closes it at the next start.
  if (!row || isTerminalStatus(row->Text("status"))) return;
  markOpenTurnFailed(turn, "finalizeTurnOnExit failed (non-fatal)");
}

// Skips the status read of finalizeTurnOnExit and relies on the update's own condition to leave
// finished rows alone.
void ChatLiteHandler::markTurnFailedPreserveContent(const chatTurn& turn) {
  if (!db_ || turn.assistant_msg_id.empty()) return;
  markOpenTurnFailed(turn, "markTurnFailedPreserveContent failed (non-fatal)");
}

// A "pending" or "streaming" answer becomes "failed", its partial text kept.
void ChatLiteHandler::markOpenTurnFailed(const chatTurn& turn, std::string_view failure_text) {
  // The update has its own time limit, so a turn can be closed after its request has ended. The
  // caller passes the log text, which shows on which path the write failed.
  auto [ctx, cancel] = lateWriteContext();
  CancelGuard guard(cancel);
  auto r = db_->Exec(ctx,
                     "UPDATE chat.messages SET status = 'failed', updated_at = ? "
                     "WHERE id = ? AND status IN ('pending', 'streaming')",
                     {Time::Now(), turn.assistant_msg_id});
  if (!r) {
    logger_.Warn(failure_text, {F("message_id", turn.assistant_msg_id), logging::Err(r.error())});
    return;
  }
  // The event has no "content", since the update changes the status and leaves the text alone.
  broadcastTurnEvent(turn.tenant_id, turn, "message.updated", turnEventData(turn, kTurnFailed));
}

// Returns how many answers were closed, 0 without a database. The update covers all tenants and
// cannot tell an abandoned turn from a running one, so it must finish before new turns are
// accepted.
Result<int64_t> ChatLiteHandler::MarkInterruptedTurnsOnStartup(const Context& ctx) {
  if (!db_) return int64_t{0};
  TOVARIN_ASSIGN_OR_RETURN(auto r, db_->Exec(ctx,
                                             "UPDATE chat.messages SET status = 'failed', updated_at = ? "
                                             "WHERE role = 'assistant' AND status IN ('pending', 'streaming')",
                                             {Time::Now()}));
  return r.rows_affected;
}

// Sends the event to the turn's tenant and account; without a hub it does nothing. The stored rows
// do not depend on it.
void ChatLiteHandler::broadcastTurnEvent(const std::string& tenant_id, const chatTurn& turn,
                                         const std::string& event_type, const SortedJson& data) {
  if (!ws_hub_) return;
  ws_hub_->Broadcast(
      ws::TenantEvent{.TenantID = tenant_id, .AccountID = turn.account_id, .Type = event_type, .Data = ToOrdered(data)});
}

// ---- stream-end storage ----------------------------------------------------------------

void ChatLiteHandler::persistMessages(const Context& ctx, const std::string& conversation_id,
                                      const std::string& user_message, const std::string& answer,
                                      const std::string& reasoning, const std::optional<persistUsage>& usage,
                                      const std::string& tool_calls_json) {
  // Needs a conversation and at least one of the two texts. From here on a failed step is at most
  // logged and the next one still runs, so a lost question does not cost the answer.
  if (conversation_id.empty() || (user_message.empty() && answer.empty())) return;
  const std::string user_id = middleware::UserIDFromContext(ctx);
  if (evolution_engine_) {
    SortedJson data = SortedJson::object();
    data["conversation_id"] = conversation_id;
    data["has_reply"] = !answer.empty();
    (void)evolution_engine_->Observe(ctx, user_id, "chat_completed", data);
  }
  // Tenant and user are read from the request's context, because the late-write context starts
  // from the background and carries no identity.
  const std::string tenant_id = middleware::TenantIDFromContext(ctx);
  // One time limit covers all the database and repository writes below together, not each one
  // separately.
  auto [wctx, cancel] = lateWriteContext();
  CancelGuard guard(cancel);

  // Stays empty when the question was already stored or could not be saved. The search insert
  // further down tests it, so a question that is skipped here gets no second search row.
  std::string user_msg_id;
  if (!user_message.empty()) {
    int64_t existing = 0;
    if (db_) {
      auto n = db_->QueryInt(wctx,
                             "SELECT count(*) FROM chat.messages WHERE session_id = ? AND role = 'user' AND content = ?",
                             {conversation_id, user_message});
      // If the check fails, the count stays 0 and the question is saved anyway: a possible
      // duplicate is preferred to a lost message.
      if (!n) {
        logger_.Debug("user msg idempotency check failed (non-fatal)", {logging::Err(n.error())});
      } else {
        existing = *n;
      }
    }
    if (existing > 0) {
      logger_.Info("user msg already persisted, skip (Bug 2 idempotency)", {F("conversation_id", conversation_id)});
    } else if (message_repo_) {
      auto id = message_repo_->Save(wctx, tenant_id, conversation_id, "user", user_message);
      if (!id) {
        logger_.Warn("persist user message via repo failed",
                     {F("conversation_id", conversation_id), logging::Err(id.error())});
      } else {
        user_msg_id = *id;
      }
    }
  }

  std::string answer_id;
  // Computed outside the branch because the search insert below needs the same cleaned text.
  const std::string clean = sanitizeSystemReminderLeak(answer);
  if (!answer.empty() && message_repo_) {
    const std::string clean_reasoning = sanitizeSystemReminderLeak(reasoning);
    // A placeholder error: each of the three branches below replaces it with the real result.
    Result<std::string> id = Fail("unsaved");
    // Asks the repository which optional interfaces it offers. Tool calls come first, then usage,
    // and a repository with neither gets the plain Save.
    auto* with_calls = dynamic_cast<ports::MessageToolCallSaver*>(message_repo_.get());
    auto* with_usage = dynamic_cast<storage::MessageUsageSaver*>(message_repo_.get());
    if (!tool_calls_json.empty() && with_calls) {
      id = with_calls->SaveWithToolCalls(wctx, tenant_id, conversation_id, "assistant", clean, tool_calls_json);
    } else if (with_usage) {
      // Without usage the row gets an empty model name and zero token counts.
      const persistUsage u = usage.value_or(persistUsage{});
      id = with_usage->SaveWithUsage(wctx, tenant_id, conversation_id, "assistant", clean, u.model, u.prompt_tokens,
                                     u.completion_tokens, u.total_tokens, clean_reasoning);
    } else {
      id = message_repo_->Save(wctx, tenant_id, conversation_id, "assistant", clean);
    }
    if (!id) {
      logger_.Warn("persist assistant message via repo failed",
                   {F("conversation_id", conversation_id), logging::Err(id.error())});
    } else {
      answer_id = *id;
    }
  }

  if (db_) {
    int64_t sessions = 0;
    auto n = db_->QueryInt(wctx, "SELECT count(*) FROM chat.sessions WHERE id = ? AND tenant_id = ?",
                           {conversation_id, tenant_id});
    if (!n) {
      logger_.Debug("session existence check failed (non-fatal)", {logging::Err(n.error())});
    } else {
      sessions = *n;
    }
    // Also reached when the check above failed, as the count is then still 0. The insert is tried
    // in that case too, and its failure is only logged.
    if (sessions == 0) {
      // The account is written as the turn start writes it: a conversation
      // without one would be listed for every account and changeable by none.
      const Time now = Time::Now();
      auto r = db_->Exec(wctx,
                         "INSERT INTO chat.sessions (id, tenant_id, user_id, account_id, title, type, title_source, "
                         "created_at, updated_at) VALUES (?, ?, ?, ?, ?, 'chat', 'fallback', ?, ?)",
                         {conversation_id, tenant_id, user_id, middleware::AccountIDFromContext(ctx),
                          fallbackConversationTitle(user_message), now, now});
      if (!r) logger_.Debug("session upsert skipped (non-fatal)", {logging::Err(r.error())});
    }
    // No rowid is given, so the table assigns one; the derived negative rowids are kept for
    // answers written by persistTurnFinal.
    constexpr std::string_view kFTSInsert =
        "INSERT INTO conversations_fts (session_id, message_id, role, content) VALUES (?, ?, ?, ?)";
    if (!user_msg_id.empty()) {
      if (auto r = db_->Exec(wctx, kFTSInsert, {conversation_id, user_msg_id, "user", user_message}); !r) {
        logger_.Debug("FTS5 sync skipped (user msg via repo, non-fatal)",
                      {F("conversation_id", conversation_id), logging::Err(r.error())});
      }
    }
    // An id is present only if the answer was really saved, so no search row points to a missing
    // message.
    if (!answer_id.empty()) {
      if (auto r = db_->Exec(wctx, kFTSInsert, {conversation_id, answer_id, "assistant", clean}); !r) {
        logger_.Debug("FTS5 sync skipped (assistant msg via repo, non-fatal)",
                      {F("conversation_id", conversation_id), logging::Err(r.error())});
      }
    }
  }
  maybeAutoMine(ctx, conversation_id);
}

// Starts a background job that extracts knowledge from the conversation, on one call in
// kAutoMineEvery. The counter is shared by all conversations of this handler: the one whose call
// reaches the multiple is mined, whichever it is. Calls made while mining is off are not counted.
void ChatLiteHandler::maybeAutoMine(const Context& ctx, const std::string& conversation_id) {
  if (!knowledge_handler_ || !knowledge_handler_->AutoMineEnabled() || conversation_id.empty()) return;
  {
    // Turns may end at the same time, so the counter changes under the lock. The block releases it
    // before the job is started.
    std::lock_guard lock(auto_mine_mu_);
    ++auto_mine_counter_;
    if (auto_mine_counter_ % kAutoMineEvery != 0) return;
  }
  // Read now, because the job runs under the background group's context and not under the
  // request's.
  const std::string request_id = llmctx::RequestIDFromCtx(ctx);
  // The job works on copies of what it needs and does not capture the handler itself.
  auto knowledge = knowledge_handler_;
  auto log = logger_;
  goBackground("chat-auto-mine", request_id,
               [db = db_, knowledge, log, request_id, conversation_id](const Context& group_ctx) {
                 // The group's cancellation (the orderly stop) with the
                 // attribution of the request, and a limit of its own.
                 Context attributed = llmctx::WithAttribution(group_ctx, request_id, conversation_id);
                 // The limit is nested in the group's context, so the job ends at whichever comes
                 // first, the timeout or the orderly stop.
                 auto [mctx, cancel] = WithTimeout(attributed, kAutoMineTimeout);
                 CancelGuard guard(cancel);
                 auto messages = loadMessages(db, mctx, conversation_id);
                 if (!messages) {
                   log.Debug("auto-mine: load messages failed (non-fatal)", {logging::Err(messages.error())});
                   return;
                 }
                 if (messages->empty()) return;
                 auto mined = knowledge->AutoMineConversation(mctx, "default", conversation_id, *messages);
                 if (!mined) {
                   log.Warn("auto-mine failed (non-fatal)",
                            {F("conversation_id", conversation_id), logging::Err(mined.error())});
                   return;
                 }
                 auto [imported, pending] = *mined;
                 // A run that found nothing leaves no log entry.
                 if (imported > 0 || pending > 0) {
                   log.Info("auto-mine completed", {F("conversation_id", conversation_id), F("imported", imported),
                                                    F("pending", pending)});
                 }
               });
}

// Gives callers outside this source the same list that mining uses, with the same limit and order,
// but under the caller's own context.
Result<std::vector<Message>> ChatLiteHandler::loadConversationMessages(const Context& ctx,
                                                                      const std::string& conversation_id) {
  return loadMessages(db_, ctx, conversation_id);
}

}  // namespace tovarin::chat::handler
