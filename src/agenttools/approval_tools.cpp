// request_approval and ask_clarification: the model involves the user in the
// middle of a run. Both block the calling task while they wait and hold no
// lock meanwhile; the answer endpoints reach them through the shared
// registries.
#include <fmt/format.h>

#include <array>
#include <string_view>

#include "agenttools/fc_tools.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "foundation/llmctx/llmctx.hpp"
#include "safety/approval/tier.hpp"
#include "tools/tool_args.hpp"

namespace tovarin::agenttools {

namespace {

using logging::F;

// Limits the operation text in the stored record only; the event sent to the user carries it in
// full.
constexpr size_t kOperationBytes = 1024;
constexpr Duration kApprovalStoreLimit = std::chrono::seconds(5);

// Three end in a blank on purpose: "prod ", "rm " and "del ".
constexpr std::array<std::string_view, 35> kRiskKeywords = {
    "delete",  "remove", "drop",    "truncate", "purge",  "overwrite", "replace", "format",    "wipe",
    "clear",   "production", "prod ", "live",   "master", "migrate",   "alter",   "modify",    "shutdown",
    "restart", "kill",   "stop",    "rm ",      "rmdir",  "del ",      "uninstall", "clean",   "reset",
    "删",      "清空",   "清除",    "覆盖",     "格式化", "卸载",      "重置",    "终止"};

// Fills what automatic and pending records have in common. The caller still has to set approval_id
// and status, and then authorized_by or expires_at.
storage::PendingApproval approvalRecord(const Context& ctx, const std::string& operation, const std::string& risk) {
  storage::PendingApproval rec;
  rec.session_id = llmctx::ConversationIDFromContext(ctx);
  rec.tool = "request_approval";
  rec.operation = safety::approval::briefen(operation, kOperationBytes);
  rec.category = "request_approval";
  rec.risk = risk;
  rec.created_at = Time::Now().UTC();
  rec.scope_json = safety::approval::BuildScopeJSON("request_approval", "request_approval", false);
  return rec;
}

// Saves a record without letting the outcome touch the approval: a failure is logged and the tool
// goes on. The context is cut loose from the caller's cancellation, so a turn that ends right now
// does not lose the record, and it gets its own limit so that the write is not unbounded.
void saveDetached(const FCToolDeps& deps, const Context& ctx, storage::PendingApproval rec, std::string_view warning,
                  bool with_id) {
  auto [wctx, cancel] = WithTimeout(ctx.WithoutCancel(), kApprovalStoreLimit);
  CancelGuard release(cancel);
  if (auto st = deps.approval_trace->SavePending(wctx, &rec); !st) {
    if (with_id) {
      deps.logger.Warn(warning, {F("approval_id", rec.approval_id), F("err", st.error())});
    } else {
      deps.logger.Warn(warning, {F("err", st.error())});
    }
  }
}

// Refusal, time-out and departure of the user also travel in this shape, as successful tool
// results with approved=false. Only a missing operation makes the handler fail.
Json answerMap(bool approved, const std::string& message) { return Json{{"approved", approved}, {"message", message}}; }

}  // namespace

// Looks for the keywords anywhere in the lowered text, without word boundaries. "DROP TABLE" is
// caught through "drop", and "deliver the report" also has to wait because it contains "live". An
// empty text would pass, so the handler rejects it beforehand.
bool shouldAutoApprove(const std::string& operation) {
  const std::string lower = ToLower(operation);
  for (std::string_view kw : kRiskKeywords) {
    if (lower.find(kw) != std::string::npos) return false;
  }
  return true;
}

// Stores a record that is already "approved", under a fresh id on which nobody waits. A blank risk
// becomes "low"; any other text is kept as given.
void recordAutoApprovalTrace(const Context& ctx, const std::string& operation, const std::string& risk,
                             const FCToolDeps& deps) {
  if (!deps.approval_trace) return;
  storage::PendingApproval rec = approvalRecord(ctx, operation, TrimSpace(risk).empty() ? "low" : risk);
  rec.approval_id = NewUUID();
  rec.status = "approved";
  rec.authorized_by = "auto:keyword";
  saveDetached(deps, ctx, std::move(rec), "FIX-07 M3: request_approval 自动批准留痕落库失败（不阻断）", false);
}

// Builds the handler around one shared, constant copy of the dependencies, which all copies of the
// handler read. A risky operation is announced, stored as pending and registered, in that order;
// then the call blocks until an answer, the end of the request or the limit.
fc::mcp::ToolHandler makeRequestApprovalHandler(FCToolDeps deps) {
  // Not used here; held, it would keep its tool registry (and so this
  // handler) alive.
  deps.subagent_executor = nullptr;
  auto shared = std::make_shared<const FCToolDeps>(std::move(deps));
  return [shared](const Context& ctx, const SortedJson& args) -> Result<Json> {
    const FCToolDeps& deps = *shared;
    const std::string operation = tools::getString(args, "operation");
    const std::string risk = tools::getString(args, "risk");
    // A value that is not a text, such as the number 3, ends here as well.
    if (operation.empty()) return Fail("missing 'operation' parameter");
    // The registry is tested first: without one, the keywords are not consulted at all.
    if (!deps.approval_registry || shouldAutoApprove(operation)) {
      recordAutoApprovalTrace(ctx, operation, risk, deps);
      return answerMap(true, "操作已自动批准（非破坏性操作）");
    }

    // The event, the stored record and the registry entry share this id; it is how an answer finds
    // its waiting call.
    const std::string approval_id = NewUUID();
    auto slot = fc::approval::ApprovalSlotFromContext(ctx);
    // The turn's own sink goes before the general one. Whether there is any sink also selects the
    // time limit.
    SSEEventCallback sink = slot && slot->sse_callback ? slot->sse_callback : deps.sse_callback;
    const RequestApprovalTimings& t = deps.approval_timings;
    const Duration limit = sink ? t.limit_with_sink : t.limit_without_sink;
    if (sink) {
      (void)sink("approval_required", SortedJson{{"type", "approval_required"},
                                                 {"approval_id", approval_id},
                                                 {"operation", operation},
                                                 {"risk", risk}});
    }
    if (deps.approval_trace) {
      storage::PendingApproval rec = approvalRecord(ctx, operation, risk);
      rec.approval_id = approval_id;
      rec.status = "pending";
      // Counted from the record's wall-clock time, while the wait below measures its limit on the
      // steady clock.
      rec.expires_at = rec.created_at.Add(limit);
      saveDetached(deps, ctx, std::move(rec), "TP17-A3: request_approval 待确认落库失败（不阻断）", true);
    }

    auto answer_slot = std::make_shared<safety::approval::AnswerSlot>();
    deps.approval_registry->Register(approval_id, answer_slot);
    // Takes the entry out on every way out of the handler. It holds references only, which is
    // sound because approval_id and the shared dependencies are declared earlier and so outlive
    // it.
    struct unregister {
      safety::approval::ApprovalRegistry& reg;
      const std::string& id;
      ~unregister() { reg.Unregister(id); }
    } unregister_on_exit{*deps.approval_registry, approval_id};

    // The one wait ends early when the turn's request ends or an answer
    // arrives: both cancel this context.
    const std::optional<Context> http_ctx = slot ? slot->http_ctx : std::nullopt;
    auto [wake, cancel_wake] = WithCancel(http_ctx ? *http_ctx : Context::Background());
    CancelGuard release(cancel_wake);
    // An answer that came in after Register but before this line is not lost, since the loop looks
    // for one before it first sleeps.
    answer_slot->SetWaker(cancel_wake);

    std::shared_ptr<Clock> clock = t.clock ? t.clock : SystemClock();
    const SteadyTime limit_at = clock->SteadyNow() + limit;
    SteadyTime next_beat = clock->SteadyNow() + t.heartbeat;
    // Sleeps until the next beat or the limit, whichever is nearer. With a beat of 15 s and a
    // limit of 300 s, beats go out at 15, 30 and so on up to 285 s, nineteen in all; at 300 s the
    // limit is tested first, so there is no twentieth.
    for (;;) {
      const SteadyTime now = clock->SteadyNow();
      if (answer_slot->HasAnswer() || (http_ctx && http_ctx->Done()) || now >= limit_at) break;
      if (now >= next_beat) {
        if (sink) {
          (void)sink("approval_status", SortedJson{{"type", "approval_status"},
                                                   {"approval_id", approval_id},
                                                   {"status", "waiting_approval"}});
        }
        // Advances from the planned time, not from now, so small delays do not add up. The
        // heartbeat must be above zero, or the loop would spin without sleeping until the limit.
        next_beat += t.heartbeat;
        continue;
      }
      (void)clock->Sleep(wake, std::min(next_beat, limit_at) - now);
    }

    // Closing decides: an answer that arrived until now is taken, and the
    // endpoint refuses (and stores nothing for) every later one, so the
    // stored record never reads "approved" for a call reported otherwise.
    if (auto answer = answer_slot->Close()) return answerMap(answer->approved, answer->message);
    // Reached only without an answer. If the request has ended and the limit has passed as well,
    // the departure is what gets reported.
    if (http_ctx && http_ctx->Done()) return answerMap(false, "用户已离开，审批自动取消");
    return answerMap(false, fmt::format("等待用户审批超时（{} 秒）",
                                        std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  };
}

// Turns loosely typed model arguments into a clarification request and blocks in
// ExecuteAskClarification. Only the question is mandatory; other arguments of the wrong type are
// treated as if they had not been given.
fc::mcp::ToolHandler makeAskClarificationHandler(FCToolDeps deps) {
  // Not used here; held, it would keep its tool registry (and so this
  // handler) alive.
  deps.subagent_executor = nullptr;
  auto shared = std::make_shared<const FCToolDeps>(std::move(deps));
  return [shared](const Context& ctx, const SortedJson& args) -> Result<Json> {
    const FCToolDeps& deps = *shared;
    chat::AskClarificationArgs a;
    a.question = tools::getString(args, "question");
    if (a.question.empty()) return Fail("missing 'question' parameter");
    a.clarification_type = tools::getString(args, "clarification_type");
    if (a.clarification_type.empty()) a.clarification_type = "ambiguous_request";
    // A plain text such as "A 或 B" is not an array and leaves the options absent.
    if (const SortedJson* opts = tools::FindArg(args, "options"); opts && opts->is_array()) {
      std::vector<chat::ClarificationOption> options;
      for (const SortedJson& item : *opts) {
        if (!item.is_object()) continue;
        // A missing or non-text label or description becomes "", and the option stays in the list.
        options.push_back({tools::getString(item, "label"), tools::getString(item, "description")});
      }
      // No usable element leaves the list absent, as none was given.
      if (!options.empty()) a.options = std::move(options);
    }
    a.context = tools::getString(args, "context");
    // Only a real boolean counts; the text "true" leaves the default in place.
    if (const SortedJson* multi = tools::FindArg(args, "multi_select"); multi && multi->is_boolean()) {
      a.multi_select = multi->get<bool>();
    }

    auto slot = fc::approval::ApprovalSlotFromContext(ctx);
    chat::ClarificationDeps cd;
    cd.registry = deps.clarification_registry;
    cd.sse_callback = slot && slot->sse_callback ? slot->sse_callback : deps.sse_callback;
    // Without a slot no request context is set, so there is none whose end could stop the wait.
    if (slot) cd.http_ctx = slot->http_ctx;
    cd.disable_clarification = false;
    cd.timings = deps.clarification_timings;
    return ToOrdered(chat::ExecuteAskClarification(a, cd));
  };
}

}  // namespace tovarin::agenttools
