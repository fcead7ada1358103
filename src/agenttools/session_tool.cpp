/*
 * Serves one tool whose "action" argument picks between listing conversations, reading one
 * conversation's messages and sending a message. The handler shares one constant record of
 * dependencies, and user and tenant come from that record, not from the arguments. The two reading
 * actions build their own context with sessionCtx, while sending stays on the context of the call.
 * An absent store or channel manager is answered with plain text as a normal result; bad arguments
 * and failed store calls come back as errors.
 */
#include "agenttools/session_tool.hpp"

#include <fmt/format.h>

#include "agenttools/schema.hpp"

#include "common/time.hpp"
#include "foundation/middleware/identity.hpp"
#include "safety/write_boundary.hpp"
#include "tools/tool_args.hpp"

namespace tovarin::agenttools {

namespace {

constexpr int64_t kSessionListDefault = 20;
constexpr int64_t kHistoryDefault = 50;

// A positive whole number under "limit", else the default.
int64_t limitArg(const SortedJson& args, int64_t fallback) {
  // An absent limit, one that toInt can't convert and one below 1 all give the fallback: 0 or -1
  // lists 20 rows. No upper bound is set here, so a large number goes to the repository as it
  // stands.
  const SortedJson* v = tools::FindArg(args, "limit");
  std::optional<int64_t> n = v ? tools::toInt(*v) : std::nullopt;
  return n && *n >= 1 ? *n : fallback;
}

Result<Json> sessionList(const SessionToolDeps& deps, const SortedJson& args) {
  if (!deps.session_repo) return Json("会话存储不可用");
  const int64_t limit = limitArg(args, kSessionListDefault);
  Json out = Json::array();
  // The match is exact, so "Archived" still gets the normal list. Rows below are reported with the
  // fixed status "active", so this filter answers with an empty array before a query is made.
  if (tools::getString(args, "filter") == "archived") return out;
  std::vector<storage::Session> sessions;
  auto [ctx, cancel] = WithTimeout(sessionCtx(deps), kSessionStoreLimit);
  CancelGuard release(cancel);
  // The user id wins over the tenant id: with both set, the tenant query doesn't run. With neither
  // set, no query runs and the answer is an empty array.
  if (!deps.user_id.empty()) {
    auto r = deps.session_repo->ListByUser(ctx, deps.user_id, limit, 0);
    if (!r) return Fail(Wrap(r.error(), "list sessions failed"));
    sessions = std::move(*r);
  } else if (!deps.tenant_id.empty()) {
    auto r = deps.session_repo->ListByTenant(ctx, deps.tenant_id, limit, 0);
    if (!r) return Fail(Wrap(r.error(), "list sessions failed"));
    sessions = std::move(*r);
  }
  for (const storage::Session& s : sessions) {
    out.push_back(Json{{"id", s.id},
                       {"title", s.title},
                       {"created_at", FormatRFC3339Nano(s.created_at)},
                       {"updated_at", FormatRFC3339Nano(s.updated_at)},
                       {"status", "active"}});
  }
  return out;
}

Result<Json> sessionHistory(const SessionToolDeps& deps, const SortedJson& args) {
  const std::string id = tools::FirstArgText(args, {"session_id", "session", "sid", "conversation_id", "conv_id"});
  if (id.empty()) return Fail("session_id required");
  // This lookup comes before the messages are read, so a conversation that the store doesn't find
  // under the record's identity ends here.
  if (deps.session_repo) {
    auto [ctx, cancel] = WithTimeout(sessionCtx(deps), kSessionStoreLimit);
    CancelGuard release(cancel);
    auto found = deps.session_repo->FindByID(ctx, id);
    // The outer value is the outcome of the query and the inner one the row, so a store failure
    // and an absent row get different messages.
    if (!found) return Fail(Wrap(found.error(), "query session failed"));
    if (!*found) return Fail(fmt::format("session {} not found", id));
  }
  if (!deps.message_repo) return Json("消息历史不可用");
  // A second context gives the message query its own 10 s, whatever the lookup above has used; the
  // two limits together add up to 20 s.
  auto [ctx, cancel] = WithTimeout(sessionCtx(deps), kSessionStoreLimit);
  CancelGuard release(cancel);
  auto messages = deps.message_repo->ListBySession(ctx, id, limitArg(args, kHistoryDefault), 0);
  if (!messages) return Fail(Wrap(messages.error(), "list messages failed"));
  Json out = Json::array();
  for (const ports::MessageEntry& m : *messages) {
    out.push_back(
        Json{{"id", m.id}, {"role", m.role}, {"content", m.content}, {"created_at", FormatRFC3339Nano(m.created_at)}});
  }
  return out;
}

// The deadline is set on the caller's context, so a cancelled call also ends the send. Sender and
// tenant travel as fields of the message.
Result<Json> messageSend(const SessionToolDeps& deps, const Context& call_ctx, const SortedJson& args) {
  const std::string channel = tools::FirstArgText(args, {"channel", "ch", "im", "platform", "to_channel"});
  const std::string target = tools::FirstArgText(args, {"target", "to", "receiver", "target_id", "chat_id", "user_id"});
  const std::string message = tools::FirstArgText(args, {"message", "text", "content", "msg", "body"});
  // Arguments are checked before the manager, so an incomplete send gets this error even where no
  // manager is set.
  if (channel.empty() || target.empty() || message.empty()) return Fail("channel, target, message are all required");
  if (!deps.channel_mgr) return Json("企业版功能，当前版本不支持");
  auto [ctx, cancel] = WithTimeout(call_ctx, kSessionSendLimit);
  CancelGuard release(cancel);
  ws::ChannelMessage msg{.Content = message, .SenderID = deps.user_id, .TenantID = deps.tenant_id, .MessageType = "text"};
  if (auto st = deps.channel_mgr->RouteToChannel(ctx, channel, target, &msg); !st) {
    return Fail(Wrap(st.error(), "send message failed"));
  }
  return Json(fmt::format("消息已发送到 {}:{}", channel, target));
}

}  // namespace

// Starting from the background context keeps the caller's own values and deadline out of the store
// calls; callers here add the time limit themselves.
Context sessionCtx(const SessionToolDeps& deps) {
  const auto& keys = middleware::AuthKeys();
  Context ctx = Context::Background();
  if (!deps.tenant_id.empty()) ctx = ctx.WithValue(keys.tenant_id, deps.tenant_id);
  if (!deps.user_id.empty()) ctx = ctx.WithValue(keys.user_id, deps.user_id);
  // The function, when given, decides even with an empty answer.
  const std::string account = deps.account_id_fn ? deps.account_id_fn() : deps.account_id;
  // With a function that returns "" and account_id "a", no account value is set.
  if (!account.empty()) ctx = ctx.WithValue(keys.account_id, account);
  return ctx;
}

// Names one spelling for each argument, though the handlers accept several, such as "sid" for
// session_id. What history and send need is checked in their own functions, since "required" lists
// the action alone.
SortedJson sessionUnifiedSchema() {
  SortedJson action = schemaProp("string", "list(会话列表,默认) | history(消息历史) | send(发送 IM 消息,写类)");
  action["enum"] = {"list", "history", "send"};
  return SortedJson{{"type", "object"},
                    {"required", {"action"}},
                    {"properties",
                     {{"action", action},
                      {"limit", schemaProp("integer", "list：返回条数上限，默认 20")},
                      {"filter", schemaProp("string", "list：过滤 active(默认)/archived")},
                      {"session_id", schemaProp("string", "history：会话 ID")},
                      {"channel", schemaProp("string", "send：目标通道 dingtalk/discord/feishu/slack/telegram")},
                      {"target", schemaProp("string", "send：目标 ID（群聊 ID 或用户 ID）")},
                      {"message", schemaProp("string", "send：消息内容")}}}};
}

fc::mcp::ToolHandler makeSessionTool(SessionToolDeps deps) {
  // Copies of the handler share this one record. It is constant, yet the account can still change
  // between calls, because account_id_fn is asked anew.
  auto shared = std::make_shared<const SessionToolDeps>(std::move(deps));
  return [shared](const Context& ctx, const SortedJson& args) -> Result<Json> {
    std::string action = tools::getString(args, "action");
    if (action.empty()) action = "list";
    // Runs before the arguments are looked at, so a refused caller gets the refusal even when the
    // target or text is missing.
    if (action == "send") TOVARIN_TRY(safety::rejectWriteActionForLite(ctx, "session", action));
    if (action == "list") return sessionList(*shared, args);
    if (action == "send") return messageSend(*shared, ctx, args);
    if (action == "history") return sessionHistory(*shared, args);
    return Fail(fmt::format("unknown action: {} (supported: list|history|send)", action));
  };
}

void RegisterSessionTools(fc::mcp::ToolRegistry& reg, const SessionToolDeps& deps) {
  reg.RegisterTool("session", "会话/消息统一工具: action=list(会话列表,默认)|history(消息历史)|send(发送 IM 消息,写类)",
                   makeSessionTool(deps), sessionUnifiedSchema());
  (void)reg.SetToolset("session", "session");
}

}  // namespace tovarin::agenttools
