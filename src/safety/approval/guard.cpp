/*
 * Sorts a tool call into one that may run, one that may run after a backup, one that needs an
 * answer, and one that is refused, and then waits for the answer where one is needed. Check
 * returns an empty optional to let the call run, a request to be confirmed, or an error. A request
 * goes on to Confirm, which gives it an id, stores it, registers an answer slot, announces it and
 * blocks in drain. Session memory links the calls: it holds write counts, exemptions and created
 * files, and an approved bulk request sets the count back.
 */
#include "safety/approval/guard.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "common/no_destructor.hpp"
#include "common/uuid.hpp"
#include "foundation/persistence/sandbox_resolve.hpp"
#include "foundation/ports/agent_context.hpp"
#include "safety/approval/tier.hpp"
#include "safety/backup.hpp"

namespace tovarin::safety::approval {

using fc::mcp::ApprovalRequest;
using logging::F;

namespace {

// The agent layer's read-only actions of the file tool.
bool isReadOnlyFileAction(const std::string& action) {
  // An action that is not listed counts as a write, so a newly added one is guarded until it is
  // named here.
  return action == "read" || action == "list" || action == "search" || action == "get" || action == "history" ||
         action == "info";
}

// Decides what raises the session's write count and what readonly mode refuses when no high-risk
// class applies. Shell and Python calls count whatever they contain, so "echo hi" is a write here.
bool isWriteClass(const std::string& tool, const SortedJson& args) {
  if (tool == kToolFile) return !isReadOnlyFileAction(fileAction(args));
  return tool == kToolBash || tool == kToolPython;
}

// "<kind>: <detail>", testable as the kind.
Error withDetail(const Error& kind, const std::string& detail) {
  return Error::WithCauses(kind.message() + ": " + detail, {kind});
}

// Keeps both errors as causes, so a caller can test for the kind of refusal as well as for the
// failure behind it.
Error withCause(const Error& kind, const Error& cause) {
  return Error::WithCauses(kind.message() + ": " + cause.message(), {kind, cause});
}

std::string nowRFC3339(Clock& clock) { return FormatRFC3339(clock.Now().UTC()); }

Result<std::string> defaultApprovalID() {
  // Turns an exception into an error result, which Confirm answers with a refusal instead of
  // letting it escape through the tool call.
  try {
    return NewUUID();
  } catch (const std::exception& e) {
    return Fail(Errorf("random source unavailable: {}", e.what()));
  }
}

}  // namespace

const Error& ErrNoApprovalChannel() {
  static const NoDestructor<Error> e(Error::Sentinel("no approval channel available"));
  return *e;
}

// A null clock falls back to the system clock. memory_ is built from the member clock_, since the
// parameter may have been moved from by then; this relies on clock_ being declared before memory_
// in the class. The registry, store and session callback may be empty, and their users test for
// that.
DefaultApprovalGuard::DefaultApprovalGuard(std::shared_ptr<ApprovalRegistry> registry,
                                           std::shared_ptr<storage::ApprovalStore> store, ContextTextFunc session,
                                           logging::Logger logger, std::shared_ptr<Clock> clock)
    : registry_(std::move(registry)),
      store_(std::move(store)),
      session_(std::move(session)),
      logger_(std::move(logger)),
      clock_(clock ? std::move(clock) : SystemClock()),
      ids_(defaultApprovalID),
      memory_(clock_) {}

std::shared_ptr<DefaultApprovalGuard> NewDefaultApprovalGuard(std::shared_ptr<ApprovalRegistry> registry,
                                                              std::shared_ptr<storage::ApprovalStore> store,
                                                              ContextTextFunc session, logging::Logger logger,
                                                              std::shared_ptr<Clock> clock) {
  return std::make_shared<DefaultApprovalGuard>(std::move(registry), std::move(store), std::move(session),
                                                std::move(logger), std::move(clock));
}

void DefaultApprovalGuard::SetTaskIDExtractor(ContextTextFunc extractor) {
  std::lock_guard lock(settings_mu_);
  task_id_ = std::move(extractor);
}

// Zero or negative values leave the current setting alone. SetTimings(15 s, 60 s) gives 60 s to
// waits with and without a stream. A wait already in its loop keeps the values it copied at the
// start.
void DefaultApprovalGuard::SetTimings(Duration heartbeat, Duration wait_limit) {
  std::lock_guard lock(settings_mu_);
  if (heartbeat > Duration::zero()) timings_.heartbeat = heartbeat;
  if (wait_limit > Duration::zero()) {
    timings_.timeout = wait_limit;
    timings_.sync_timeout = wait_limit;
  }
}

// A null source brings back the UUID default; an empty function would throw when Confirm called
// it.
void DefaultApprovalGuard::SetIDSource(ApprovalIDSource source) {
  std::lock_guard lock(settings_mu_);
  ids_ = source ? std::move(source) : ApprovalIDSource(defaultApprovalID);
}

DefaultApprovalGuard::Timings DefaultApprovalGuard::timings() const {
  std::lock_guard lock(settings_mu_);
  return timings_;
}

// The session callback wins when it returns text; otherwise the conversation id from the context
// is used. session_ has no setter, so it is read without the lock.
std::string DefaultApprovalGuard::sessionIDOf(const Context& ctx) const {
  if (session_) {
    std::string s = session_(ctx);
    if (!s.empty()) return s;
  }
  return ctx.Text(ports::kConversationIDKey);
}

// The extractor is copied under the lock and called after it is released, so a callback that calls
// a setter of this guard cannot deadlock on the mutex.
std::string DefaultApprovalGuard::taskIDOf(const Context& ctx) const {
  ContextTextFunc extractor;
  {
    std::lock_guard lock(settings_mu_);
    extractor = task_id_;
  }
  return extractor ? extractor(ctx) : std::string();
}

void DefaultApprovalGuard::ApproveSession(const std::string& session, const std::string& category) {
  memory_.ApproveSession(session, category);
}
bool DefaultApprovalGuard::IsSessionApproved(const std::string& session, const std::string& category) const {
  return memory_.IsSessionApproved(session, category);
}
void DefaultApprovalGuard::ClearSession(const std::string& session) { memory_.ClearSession(session); }
int64_t DefaultApprovalGuard::SessionWriteCount(const std::string& session) const {
  return memory_.SessionWriteCount(session);
}
// Uses the same session id as Check, so that a later overwrite is looked up under the session that
// created the file.
void DefaultApprovalGuard::RegisterCreatedFile(const Context& ctx, const std::string& tool, const SortedJson& args) {
  memory_.registerCreatedFile(sessionIDOf(ctx), tool, args);
}

// The same short description goes into the log and the error, which lets a refusal be matched with
// its log line.
Error DefaultApprovalGuard::rejectReadOnly(const std::string& session, const std::string& tool, const SortedJson& args,
                                           const std::string& tier) {
  const std::string brief = tierActionBrief(tool, args);
  logger_.Warn("TierDecision: readonly 模式拒绝写类动作", {F("session_id", session), F("tool", tool), F("tier", tier),
                                                           F("action", "deny_readonly"), F("detail", brief)});
  return withDetail(ErrReadOnlyMode(), brief);
}

// Prepares an overwrite or a similar call that a copy can undo. A missing target or a directory
// gets no copy and is logged with "(none)". An error from here makes Check refuse the call.
Status DefaultApprovalGuard::backupAndTrace(const Context& ctx, const std::string& session, const std::string& tool,
                                            const SortedJson& args) {
  const std::string path = StringArg(args, "path");
  auto abs = persistence::resolveSandboxPath(path);
  if (!abs) return Fail(Wrap(abs.error(), "解析目标路径失败"));
  std::string backup_path = "(none)";
  struct stat st {};
  if (::stat(abs->c_str(), &st) != 0) {
    // ENOENT and ENOTDIR mean there is no file to lose. Another error, such as EACCES, leaves that
    // unknown, so the call does not go ahead.
    if (errno != ENOENT && errno != ENOTDIR) return Fail(Errorf("探测目标文件失败: {}", std::strerror(errno)));
  } else if (!S_ISDIR(st.st_mode)) {
    // A file already in the trash gets no further copy, and this way out writes no trace line.
    if (isInsideTrash(*abs)) return Ok();
    TOVARIN_ASSIGN_OR_RETURN(backup_path, backupToTrashOnce(ctx, *abs, kBackupOverwrite, *clock_));
  }
  logger_.Info("TierDecision", {F("session_id", session), F("task_id", taskIDOf(ctx)), F("tool", tool), F("path", path),
                                F("tier", std::string(kTierReversibleOther)), F("action", "auto_allow"),
                                F("backup_path", backup_path), F("ts", nowRFC3339(*clock_))});
  return Ok();
}

// The order of the steps carries the policy: count, classify, forbidden targets, exemptions, tier,
// mode. Moving a step changes which rule wins when several apply.
Result<std::optional<ApprovalRequest>> DefaultApprovalGuard::Check(const Context& ctx, const std::string& tool,
                                                                   const SortedJson& raw_args) {
  // Arguments that are not an object are replaced by an empty one, so the lookups below can rely
  // on an object.
  const SortedJson args = raw_args.is_object() ? raw_args : SortedJson::object();
  const std::string session = sessionIDOf(ctx);
  const std::string mode = fc::approval::ApprovalModeFromContext(ctx);
  const bool write = isWriteClass(tool, args);
  int64_t count = 0;
  // Counts before any decision, so refused calls count as well: after a rejected 51st call the
  // next one is the 52nd.
  if (write) count = memory_.bumpWriteCount(session);
  // Has to come before the tool runs, while the target is still in its state before the write.
  // RegisterCreatedFile follows after the write.
  if (tool == kToolFile) memory_.markPendingCreation(session, args);

  std::optional<ApprovalRequest> request = classifyHighRiskAction(tool, args);
  // A high-risk class found above takes precedence over the bulk rule. The comparison is strict:
  // with a threshold of 50, call 50 runs and call 51 asks.
  if (!request && write && count > BulkWriteConfirmThreshold) {
    request = ApprovalRequest{.category = std::string(kCategoryBulkWrite),
                              .tool = tool,
                              .operation = fmt::format("本会话累计第 {} 次写类动作（阈值 {} 次），继续执行需确认",
                                                       count, BulkWriteConfirmThreshold),
                              .risk = "medium"};
  }

  // Stands before the exemptions, so a session approved for deletes still cannot delete a
  // forbidden target.
  if (isForbiddenConfigTarget(tool, args)) {
    logger_.Error("TierDecision: T4 硬阻断", {F("session_id", session), F("task_id", taskIDOf(ctx)), F("tool", tool),
                                              F("path", StringArg(args, "path")), F("tier", std::string(kTierForbidden)),
                                              F("action", "deny"), F("detail", tierActionBrief(tool, args))});
    return Fail(ErrForbiddenAction());
  }

  // Nothing high-risk and not over the threshold: the call runs, unless it is a write in readonly
  // mode.
  if (!request) {
    if (write && mode == fc::approval::kApprovalModeReadonly) {
      return Fail(rejectReadOnly(session, tool, args, std::string(kTierReversibleSelf)));
    }
    return std::optional<ApprovalRequest>();
  }

  if (request->category == kCategoryOverwrite && memory_.isSessionCreatedWrite(session, tool, args)) {
    logger_.Info("E2: 覆写目标属本系统自建文件（会话级/沙箱级），H2 豁免放行",
                 {F("tool", tool), F("session_id", session)});
    return std::optional<ApprovalRequest>();
  }
  // Exemptions are kept by category, so one given for H1_delete leaves bulk writing to be asked
  // about.
  if (memory_.IsSessionApproved(session, request->category)) {
    logger_.Info("E2: 高危动作命中会话豁免，自动放行",
                 {F("category", request->category), F("tool", tool), F("session_id", session)});
    return std::optional<ApprovalRequest>();
  }

  // The call that crosses the threshold can be harmless by itself, such as "echo hi". Its tier
  // comes from the count, so the single call is not classified.
  if (request->category == kCategoryBulkWrite) {
    request->tier = std::string(kTierDestructive);
  } else {
    // The sandbox test applies to the file tool's path; for other tools the flag is false.
    const bool in_sandbox = tool == kToolFile && normalizeSandboxPath(StringArg(args, "path")).has_value();
    request->tier = classifyTier(tool, args, in_sandbox, false);
  }

  // These tiers need neither a copy nor a question. The test stands before the readonly one, which
  // is why deleting a file that is already in the trash still runs in that mode.
  if (request->tier == kTierReadonly || request->tier == kTierReversibleSelf) return std::optional<ApprovalRequest>();
  if (mode == fc::approval::kApprovalModeReadonly) return Fail(rejectReadOnly(session, tool, args, request->tier));
  if (request->tier == kTierReversibleOther) {
    // The copy is made before the call is let through, so the old content is kept before the tool
    // can touch it. A failed copy refuses the call.
    if (auto st = backupAndTrace(ctx, session, tool, args); !st) {
      return Fail(withCause(ErrTierBackupFailed(), st.error()));
    }
    return std::optional<ApprovalRequest>();
  }
  // Auto mode does not wait for a person, so a call that would need one is refused at once, before
  // an approval id or a stored row exists.
  if (mode == fc::approval::kApprovalModeAuto) {
    logger_.Warn("TierDecision: auto 模式 T3 不等人，直接拒绝并交代",
                 {F("session_id", session), F("tool", tool), F("tier", request->tier), F("action", "deny_auto"),
                  F("operation", request->operation)});
    return Fail(withDetail(ErrAutoModeRejected(), request->operation));
  }
  return request;
}

Result<std::optional<ApprovalDecision>> DefaultApprovalGuard::Confirm(const Context& ctx,
                                                                      const ApprovalRequest& request) {
  TOVARIN_ASSIGN_OR_RETURN(auto decision, Confirm(ctx, &request));
  return std::optional<ApprovalDecision>(std::move(decision));
}

// Blocks the calling thread until the request is settled. A rejection, a timeout and an
// interruption are normal results with approved set to false; an error means the question could
// not be asked at all.
Result<ApprovalDecision> DefaultApprovalGuard::Confirm(const Context& ctx, const ApprovalRequest* request_in) {
  if (!request_in) return ApprovalDecision{.approved = true, .message = "无需确认", .channel = "none"};
  if (!registry_) return Fail(withDetail(ErrNoApprovalChannel(), "审批注册表未接线"));
  ApprovalRequest request = *request_in;

  auto slot_ctx = fc::approval::ApprovalSlotFromContext(ctx);
  fc::approval::SSEEventCallback callback = slot_ctx ? slot_ctx->sse_callback : nullptr;
  // Either a stream or a store is enough to ask through. With neither, a wait could end only at
  // its limit, so the call is refused now.
  if (!callback && !store_) {
    logger_.Warn("E2: 高危动作无可用确认通道，按 fail-closed 拒绝",
                 {F("category", request.category), F("tool", request.tool)});
    return Fail(withDetail(ErrNoApprovalChannel(), "同步审批通道（SSE）与异步审批通道（落库轮询）均不可用"));
  }

  ApprovalIDSource ids;
  {
    std::lock_guard lock(settings_mu_);
    ids = ids_;
  }
  auto id = ids();
  if (!id || id->empty()) {
    // Without a fresh id no answer could be matched to this call: refuse it.
    return Fail(
        withDetail(ErrNoApprovalChannel(), "审批 ID 生成失败: " + (id ? std::string("empty") : id.error().message())));
  }
  request.approval_id = *id;
  const std::string session = sessionIDOf(ctx);
  const std::string task_id = taskIDOf(ctx);
  const Timings t = timings();
  // With a stream the longer synchronous limit applies, by default 300 s; without one it is 120 s.
  const Duration limit = callback ? t.sync_timeout : t.timeout;
  // This wall-clock time is for the row and the event. drain measures the wait on the steady
  // clock, so a clock change does not lengthen or shorten it.
  const Time expires_at = clock_->Now().Add(limit);
  const std::string channel = callback ? "sse" : "async";

  if (store_) {
    storage::PendingApproval record{.approval_id = request.approval_id,
                                    .session_id = session,
                                    .task_id = task_id,
                                    .tool = request.tool,
                                    .operation = request.operation,
                                    .category = request.category,
                                    .risk = request.risk,
                                    .status = "pending",
                                    .created_at = clock_->Now().UTC(),
                                    .expires_at = expires_at,
                                    .scope_json = BuildScopeJSON(request.category, request.tool, false)};
    // Without a stream the stored row is how the request gets seen, so a failed save ends the
    // call. With a stream the failure is logged and the wait goes on.
    if (auto st = store_->SavePending(ctx, &record); !st) {
      if (!callback) {
        return Fail(Error::WithCauses(
            fmt::format("{}: pending 审批落库失败: {}", ErrNoApprovalChannel().message(), st.error().message()),
            {ErrNoApprovalChannel(), st.error()}));
      }
      logger_.Warn("E2: pending 审批落库失败（同步通道仍可用，继续）",
                   {F("approval_id", request.approval_id), logging::Err(st.error())});
    }
  }

  auto slot = std::make_shared<AnswerSlot>();
  // Registered before the event goes out, so an answer sent right after the announcement finds its
  // slot.
  registry_->Register(request.approval_id, slot);
  // Takes the slot out of the registry on every way out, exceptions included, after which a late
  // answer finds nothing. It refers to the id inside request, which is declared earlier and so
  // outlives it.
  struct Unregister {
    ApprovalRegistry& r;
    const std::string& id;
    ~Unregister() { r.Unregister(id); }
  } unregister{*registry_, request.approval_id};

  if (callback) {
    SortedJson event = {{"type", "approval_required"},    {"approval_id", request.approval_id},
                        {"operation", request.operation}, {"risk", request.risk},
                        {"category", request.category},   {"session_id", session},
                        {"tool", request.tool},           {"expires_at", FormatRFC3339Nano(expires_at.Local())}};
    // A failed send does not end the wait; the limit still bounds it.
    if (auto st = callback("approval_required", event); !st) {
      logger_.Warn("E2: approval_required 事件下发失败（仍继续阻塞等待）",
                   {F("approval_id", request.approval_id), logging::Err(st.error())});
    }
  } else {
    logger_.Info("E2: 无人值守场景进入审批等待（显式策略：等待异步轮询审批，超时按拒绝处理并留痕）",
                 {F("approval_id", request.approval_id), F("category", request.category), F("tool", request.tool),
                  F("session_id", session), F("task_id", task_id),
                  F("wait_timeout_seconds", std::chrono::duration_cast<std::chrono::seconds>(limit).count())});
  }

  Outcome out = drain(ctx, *slot, request.approval_id, request.category, callback, limit, channel);
  const ApprovalResponse& r = out.response;
  // An interruption is stored as "rejected" too; the authorizer "system" below tells it from a
  // person's refusal.
  const std::string status = r.approved ? "approved" : (r.timed_out ? "timeout" : "rejected");

  if (store_) {
    const std::string authorizer = r.timed_out ? "timeout" : (r.interrupted ? "system" : r.authorized_by);
    // The wait may have ended because ctx was cancelled. Writing the final status with that same
    // context could fail and leave the row pending.
    auto st = store_->Resolve(ctx.WithoutCancel(), request.approval_id, status, r.message, authorizer);
    // The endpoint wrote the same answer first: the first write stands.
    if (!st && !IsError(st.error(), storage::ErrApprovalAlreadyResolved())) {
      logger_.Warn("E2: pending 审批终态回写失败", {F("approval_id", request.approval_id), logging::Err(st.error())});
    }
  }

  const char* reason =
      r.approved ? "user_approved"
                 : (r.timed_out ? "no_response_timeout" : (r.interrupted ? "ctx_interrupted" : "user_rejected"));
  logger_.Info("E2: 审批等待终态", {F("approval_id", request.approval_id), F("status", status), F("reason", reason),
                                    F("channel", out.channel), F("tool", request.tool), F("category", request.category),
                                    F("message", r.message)});

  // Approval alone starts the count again. After a rejection it stays above the threshold, so the
  // next write asks once more.
  if (r.approved && request.category == kCategoryBulkWrite) memory_.resetWriteCount(session);
  return ApprovalDecision{.approved = r.approved, .message = r.message, .channel = out.channel};
}

// Waits on the calling thread, sends heartbeats to the stream, and turns the way the wait ended
// into a response. It holds no guard lock while it sleeps or sends.
DefaultApprovalGuard::Outcome DefaultApprovalGuard::drain(const Context& ctx, AnswerSlot& slot,
                                                          const std::string& approval_id, const std::string& category,
                                                          const fc::approval::SSEEventCallback& callback,
                                                          Duration limit, const std::string& channel) {
  const Timings t = timings();
  // The one wait below ends early when the call context ends or an answer
  // arrives: both cancel this child context.
  auto [wake, cancel_wake] = WithCancel(ctx);
  CancelGuard release(cancel_wake);
  // Set before the first look at the slot: an answer that is already there is seen by HasAnswer,
  // and a later one cancels the sleep.
  slot.SetWaker(cancel_wake);

  const SteadyTime start = clock_->SteadyNow();
  const SteadyTime limit_at = start + limit;
  // With a heartbeat of 15 s and a limit of 60 s, beats fall at 15, 30 and 45 s. At 60 s the limit
  // is tested first, so there is no fourth.
  SteadyTime next_beat = start + t.heartbeat;
  for (;;) {
    // The result of the sleep is ignored because the reason for waking is worked out afresh here.
    const SteadyTime now = clock_->SteadyNow();
    if (slot.HasAnswer() || ctx.Done() || now >= limit_at) break;
    if (now >= next_beat) {
      if (callback) {
        (void)callback("approval_status", SortedJson{{"type", "approval_status"},
                                                     {"approval_id", approval_id},
                                                     {"status", "waiting_approval"},
                                                     {"category", category}});
      }
      // Counts from the planned time and not from now, so small delays do not add up. After a late
      // wake at 47 s with the first beat still due, the beats for 15, 30 and 45 s go out one after
      // another.
      next_beat += t.heartbeat;
      continue;
    }
    (void)clock_->Sleep(wake, std::min(next_beat, limit_at) - now);
  }

  Outcome out{.channel = channel};
  // Closing decides: an answer that arrived up to this moment is taken,
  // every later one is refused by the endpoint.
  if (auto answer = slot.Close()) {
    out.response = std::move(*answer);
    // A plain refusal is marked as the user's own, which sets it apart from a response flagged as
    // timed out or interrupted.
    if (!out.response.approved && !out.response.timed_out && !out.response.interrupted) {
      out.response.rejected_by_user = true;
    }
  } else if (ctx.Done()) {
    out.response.interrupted = true;
    // A context past its deadline and one that was cancelled get different texts; both say that
    // the user did not refuse.
    out.response.message = IsError(ctx.Err(), ErrDeadlineExceeded())
                               ? "审批等待因执行上下文结束而中断（非用户拒绝）：无人响应且执行上下文已超时（节点执行预"
                                 "算到点），该高危操作未执行"
                               : "审批等待因执行上下文结束而中断（非用户拒绝）：执行上下文被取消（worker "
                                 "停止或进程退出），该高危操作未执行";
  } else {
    out.response.timed_out = true;
    // The cast drops fractions, so a limit of 1500 ms is reported as 1 second.
    out.response.message = fmt::format("等待用户确认超时（{} 秒），该高危操作未执行（无人响应超时，非用户拒绝）",
                                       std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  }
  return out;
}

}  // namespace tovarin::safety::approval
