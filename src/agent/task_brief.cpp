// The brief a finished background task leaves in its conversation, the
// quoting of the files it wrote, and the notice about steering instructions
// it never read. Every failure here is logged and swallowed: a brief never
// changes the task's stored status. Log lines carry the brief's length and
// fingerprint, never its text (it quotes the user's requests and files).
#include <fmt/format.h>

#include "agent/dispatcher.hpp"
#include "agent/settlement.hpp"
#include "common/text.hpp"
#include "fc/loop_helpers.hpp"
#include "foundation/logging/fingerprint.hpp"

namespace tovarin::agent {

namespace sa = storage::agent;
using logging::F;

namespace {
constexpr std::string_view kClaimMarker = "⚠️ 未检测到实际创建记录，以上为规划文本";
// Counts only the runes of the file bodies; the path headings and the closing cut note come on
// top.
constexpr int64_t kArtifactBudgetRunes = 4000;
}  // namespace

// Builds one text from db_status, appends it to the conversation, then tells the notifier. The
// status passed in decides the wording, while res and db_outcome only supply details, and
// db_outcome may be null.
void AsyncWorkerDispatcher::injectTaskBrief(const Context& ctx, const std::string& task_id,
                                            const std::string& conv_id, const std::string& db_status,
                                            const AsyncTaskResult& res, const sa::TaskOutcome* db_outcome) {
  if (conv_id.empty()) return;
  auto [sink, notifier] = briefOutlets();
  if (!sink) {
    logger_.Error("P0-C: briefSink 未注入，任务终态简报无法回灌主会话（用户将只看到「已派发」无下文）",
                  {F("task_id", task_id), F("conversation_id", conv_id), F("status", db_status)});
    return;
  }

  std::string text;
  if (db_status == sa::kTaskFailed) {
    std::string reason;
    // The stored outcome's error wins over the in-memory one: with "out err" stored and "res err"
    // in res, the brief says "out err".
    if (db_outcome && !db_outcome->error.empty()) {
      reason = db_outcome->error;
    } else if (!res.Err.ok()) {
      reason = res.Err.message();
    }
    std::string shown = cleanSummary(reason.empty() ? std::string("未知错误") : reason);
    // Cleaning can leave nothing of a reason that was only tool-call markup, so the emptiness
    // check is repeated after it.
    if (shown.empty()) shown = "任务执行未产出有效结果（原始错误仅含工具调用标记）";
    text = fmt::format("后台任务 {} 失败了，原因：{}", task_id, shown);
  } else if (db_status == sa::kTaskCancelled) {
    text = fmt::format("后台任务 {} 已停止（未完成）。如需继续，可重新发起该任务。", task_id);
  } else if (db_status == sa::kTaskSucceeded) {
    const std::string body = cleanSummary(res.Result);
    // A synthetic summary, such as a bare count of tool calls, is no real output and gets no
    // brief. An empty body is not caught here: it yields the heading line alone.
    if (fc::IsSyntheticSummary(body)) {
      auto [len, sha] = logging::logFingerprint(body);
      logger_.Warn("C3: succeeded 简报内容为合成摘要，跳过追加（防二次落库污染）",
                   {F("task_id", task_id), F("preview_len", len), F("preview_sha8", sha)});
      return;
    }
    text = fmt::format("【后台任务 {} 产出】以下内容由该后台任务返回：\n{}", task_id, body);
  } else if (db_status == sa::kTaskInterrupted) {
    text = fmt::format("后台任务 {} 未完成：服务在任务执行期间重启，执行上下文已丢失。请重新发起该任务。", task_id);
  } else if (db_status == sa::kTaskPartialFailed) {
    std::string summary = cleanSummary(res.Result);
    if (summary.empty()) summary = "（无工具执行摘要）";
    // The marker in the stored error tells a reply that claimed creations without a record from a
    // run that gave no final answer. It is matched as a substring, so text may stand before it.
    if (db_outcome && db_outcome->error.find(kClaimMarker) != std::string::npos) {
      text = fmt::format("后台任务 {} 的回复声称已完成创建，但校验未通过：{}\n以下为原始回复：{}", task_id,
                         kClaimMarker, summary);
    } else {
      text = fmt::format("后台任务 {} 未产出最终答案，以下为工具执行摘要：{}", task_id, summary);
      if (fc::IsSyntheticSummary(summary)) {
        // The files replace the text only when they yield something; otherwise the summary line
        // built above stays.
        if (auto bodies = artifactBriefBody(ctx, task_id); !bodies.empty()) {
          text = fmt::format("后台任务 {} 未产出最终答案，但产出已写入落盘文件，以下为文件正文：\n{}", task_id, bodies);
        }
      }
    }
  } else if (db_status == sa::kTaskPartialSucceeded) {
    std::string summary = cleanSummary(res.Result);
    if (summary.empty()) summary = "（无已完成内容）";
    text = fmt::format("后台任务 {} 未完整完成（执行被截断），以下为已完成部分：{}", task_id, summary);
    if (fc::IsSyntheticSummary(summary)) {
      if (auto bodies = artifactBriefBody(ctx, task_id); !bodies.empty()) {
        text = fmt::format("后台任务 {} 未完整完成（执行被截断），产出已写入落盘文件，以下为文件正文：\n{}", task_id,
                           bodies);
      }
    }
  } else {
    // Other statuses, such as "running", leave no brief.
    return;
  }

  auto msg = sink->AppendAssistantBrief(ctx, conv_id, text);
  if (!msg) {
    logger_.Error("P0-C: 任务简报落库失败，本次终态未回灌主会话（fail-open，不影响任务终态）",
                  {F("task_id", task_id), F("conversation_id", conv_id), F("status", db_status),
                   logging::Err(msg.error())});
    return;
  }
  // An empty id without an error means that no message was written, so nothing is announced.
  if (msg->empty()) return;
  auto [len, sha] = logging::logFingerprint(text);
  logger_.Info("v4.1: 任务简报已回灌会话", {F("task_id", task_id), F("conversation_id", conv_id),
                                              F("message_id", *msg), F("status", db_status), F("preview_len", len),
                                              F("preview_sha8", sha)});
  // Runs only after the append succeeded, so the message id it passes on belongs to a stored
  // message.
  if (notifier) notifier(task_id, conv_id, *msg, text, db_status);
}

// Copies both under one shared lock, so the caller can append and notify without holding mu_ and
// the sink stays alive even if it is replaced meanwhile.
std::pair<std::shared_ptr<ConversationBriefSink>, BriefNotifier> AsyncWorkerDispatcher::briefOutlets() const {
  std::shared_lock lk(mu_);
  return {briefSink_, briefNotifier_};
}

// Quotes file bodies in the provider's order until 4000 runes are used. Files of 3000, 3000 and
// 3000 runes give the whole first, 1000 runes of the second and a note naming the second; the
// third is never reached. Returns an empty string when there is no provider or no body with text,
// which callers take as "keep the summary".
std::string AsyncWorkerDispatcher::artifactBriefBody(const Context& ctx, const std::string& task_id) {
  std::shared_ptr<TaskArtifactBodyProvider> provider;
  {
    std::shared_lock lk(mu_);
    provider = artifactBodyProvider_;
  }
  if (!provider) return "";
  const auto bodies = provider->ArtifactBodiesForTask(ctx, task_id);
  if (bodies.empty()) return "";
  std::string out;
  int64_t left = kArtifactBudgetRunes;
  bool cut = false;
  std::string noted;
  for (const auto& b : bodies) {
    // Blank files are skipped before the budget check, so a blank file after a full budget does
    // not cause a cut note.
    if (TrimSpace(b.Body).empty()) continue;
    // Reached only when another file with text follows a budget that was used up exactly. Two
    // files of 2000 runes alone are not marked as cut; a third one is, and the note names it
    // though none of its text is quoted.
    if (left <= 0) {
      cut = true;
      noted = b.Path;
      break;
    }
    const int64_t runes = RuneCount(b.Body);
    const bool fits = runes <= left;
    const std::string taken = fits ? b.Body : CutRunes(b.Body, static_cast<size_t>(left));
    out += "【文件 " + b.Path + "】\n" + taken + "\n";
    noted = b.Path;
    if (!fits) {
      cut = true;
      break;
    }
    left -= runes;
  }
  out = TrimSpace(out);
  if (out.empty()) return "";
  // Names one file only, the one where quoting stopped; files after it go unmentioned.
  if (cut && !noted.empty()) out += fmt::format("\n（正文已截断，完整内容见文件 {}）", noted);
  return out;
}

void AsyncWorkerDispatcher::settleUnconsumedInstructions(const Context& ctx, const std::string& task_id,
                                                         const std::string& conv_id, const std::string& reason) {
  std::shared_ptr<sa::TaskInstructionRepository> instr;
  std::shared_ptr<ConversationBriefSink> sink;
  BriefNotifier notifier;
  {
    std::shared_lock lk(mu_);
    instr = instructionRepo_;
    sink = briefSink_;
    notifier = briefNotifier_;
  }
  if (!instr) return;
  // Expiring comes before the check for a conversation and sink, so the instructions are closed
  // even when nobody can be told.
  auto n = instr->ExpireAll(ctx, task_id);
  if (!n) {
    logger_.Error("TP22-B4: 未消费指令过期标记失败（fail-open，不阻断任务终态）",
                  {F("task_id", task_id), logging::Err(n.error())});
    return;
  }
  // Nothing was pending, which also keeps a second call for the same task from repeating the
  // notice.
  if (*n == 0) return;
  if (conv_id.empty() || !sink) {
    logger_.Error("TP22-B4: 未消费指令有交代但无回灌通道（convID 空 / briefSink 未注入）",
                  {F("task_id", task_id), F("count", *n), F("reason", reason)});
    return;
  }
  const std::string notice =
      fmt::format("后台任务 {} 已结束，你发送的 {} 条方向指令未被消费（原因：{}）", task_id, *n, reason);
  auto msg = sink->AppendAssistantBrief(ctx, conv_id, notice);
  if (!msg) {
    logger_.Error("TP22-B4: 未消费指令交代落库失败（fail-open，不影响任务终态）",
                  {F("task_id", task_id), F("conversation_id", conv_id), logging::Err(msg.error())});
    return;
  }
  if (msg->empty()) return;
  logger_.Info("TP22-B4: 未消费指令已过期并向会话交代", {F("task_id", task_id), F("conversation_id", conv_id),
                                                          F("count", *n), F("message_id", *msg), F("reason", reason)});
  // Passes a fixed word in the place of the task status, so the receiver can tell this notice from
  // a task's final brief.
  if (notifier) notifier(task_id, conv_id, *msg, notice, "instruction_expired");
}

}  // namespace tovarin::agent
