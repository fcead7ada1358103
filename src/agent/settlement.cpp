/*
 * Turns the raw text a worker returned into a task's final status, error, clean summary and token
 * counts. The JSON readers answer with empty or zero values for text that is not an object, so the
 * later steps need no parse handling of their own. The settlement checks share one status string
 * and one outcome: the first check that downgrades changes the status, and that closes the checks
 * after it. The clean summary has to be filled before them, because the claim and named-file
 * checks read it instead of the raw result. Optional store abilities are found by dynamic_cast on
 * the repository pointer.
 */
#include "agent/settlement.hpp"

#include <fmt/format.h>

#include <optional>

#include "agent/side_effects.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "fc/loop_helpers.hpp"
#include "fc/text_tool_calls.hpp"
#include "foundation/logging/fingerprint.hpp"

namespace tovarin::agent {

using logging::F;
namespace sa = storage::agent;

namespace {

// The result as one JSON object; nullopt for anything else.
std::optional<Json> parseObject(std::string_view text) {
  // With exceptions switched off, broken JSON comes back as a discarded value, which the next line
  // turns into nullopt.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// An integer key when it holds a number in range, else 0.
int64_t intKey(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  // A number written with a fraction, such as 1000.0, is not an integer to the parser and reads as
  // 0.
  if (it->is_number_integer()) return it->get<int64_t>();
  return 0;
}

// A missing key and a value of another type both give "", so callers cannot tell them from an
// empty text.
std::string textKey(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The clean summary in a log line: its length and fingerprint, never its text.
std::pair<int64_t, std::string> summaryPrint(const sa::TaskOutcome& o) { return logging::logFingerprint(o.clean_summary); }

}  // namespace

std::pair<int64_t, int64_t> workerTokensFromResult(std::string_view result) {
  auto j = parseObject(result);
  if (!j) return {0, 0};
  const int64_t in = intKey(*j, "tokens_in");
  const int64_t out = intKey(*j, "tokens_out");
  // One positive count is enough: tokens_in 0, tokens_out 5 and tokens_used 100 give (0, 5), and
  // the total is ignored.
  if (in > 0 || out > 0) return {in, out};
  const int64_t used = intKey(*j, "tokens_used");
  if (used > 0) {
    // The output share is the remainder, not its own division, so the two parts add up to the
    // total: 1000 gives 750 and 250, 1 gives 0 and 1.
    const int64_t i = used * 3 / 4;
    return {i, used - i};
  }
  return {0, 0};
}

std::vector<std::string> workerDeliveredFiles(std::string_view result) {
  std::vector<std::string> out;
  if (result.empty()) return out;
  auto j = parseObject(result);
  if (!j) return out;
  auto it = j->find("delivered_files");
  if (it == j->end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    // Entries of other types are skipped one by one; order and duplicates stay as the worker gave
    // them.
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

bool workerResultIsPartial(std::string_view result) {
  auto j = parseObject(result);
  return j && textKey(*j, "status") == "partial";
}

bool workerSummaryIsSynthetic(std::string_view result) {
  const std::string trimmed = TrimSpace(result);
  // Only a leading "{" selects the JSON path, so an array or a quoted string is tested as plain
  // text.
  if (trimmed.empty() || trimmed[0] != '{') return fc::IsSyntheticSummary(result);
  auto j = parseObject(result);
  // Text that opens like an object but does not parse counts as a real answer, so it causes no
  // downgrade.
  if (!j) return false;
  return fc::IsSyntheticSummary(textKey(*j, "summary"));
}

std::string cleanSummary(std::string_view raw) {
  const std::string trimmed = TrimSpace(raw);
  if (trimmed.empty()) return "";
  // The raw text is the fallback: broken JSON, or an object without a usable error or summary,
  // goes through the same stripping below.
  std::string work(raw);
  if (trimmed[0] == '{') {
    if (auto j = parseObject(raw)) {
      const std::string status = textKey(*j, "status");
      const std::string error = textKey(*j, "error");
      const std::string summary = textKey(*j, "summary");
      // The error text wins only under status "error"; a "partial" result that carries both shows
      // its summary.
      if (status == "error" && !error.empty()) {
        work = error;
      } else if (!summary.empty()) {
        work = summary;
      }
    }
  }
  work = fc::StripPlainTextToolCalls(fc::StripToolCalls(work));
  std::vector<std::string> kept;
  for (const std::string& line : Split(work, "\n")) {
    std::string l = TrimSpace(line);
    if (l.empty()) continue;
    // A line that still holds a marker after the stripping is dropped whole, with any ordinary
    // text beside it. The opening tags are listed without ">" so that variants with attributes
    // match too.
    bool markup = false;
    for (std::string_view m :
         {"[TOOL_CALL]", "[/TOOL_CALL]", "<tool_call", "</tool_call", "<function=", "<parameter=", "</parameter>"}) {
      if (Contains(l, m)) markup = true;
    }
    if (!markup) kept.push_back(std::move(l));
  }
  return TrimSpace(Join(kept, "\n"));
}

void attributeTaskTokens(const Context& ctx, sa::TaskRepository* repo, const std::string& task_id,
                         const std::string& conversation_id, const Time& start, sa::TaskOutcome& outcome,
                         const logging::Logger& log) {
  // This also makes a second call harmless: after a fill at least one count is above 0, so the
  // note is not appended to the error twice.
  if (outcome.tokens_in != 0 || outcome.tokens_out != 0) return;
  if (!outcome.result.empty()) {
    auto [in, out] = workerTokensFromResult(outcome.result);
    if (in > 0 || out > 0) {
      outcome.tokens_in = in;
      outcome.tokens_out = out;
      return;
    }
  }
  auto* summer = dynamic_cast<sa::SubagentUsageSummarizer*>(repo);
  if (!summer) return;
  // Cancellation is taken off the context so that a stopped task can still have its usage summed.
  auto usage = summer->SumSubagentUsageSince(ctx.WithoutCancel(), conversation_id, start);
  if (!usage || (usage->tokens_in <= 0 && usage->tokens_out <= 0)) return;
  outcome.tokens_in = usage->tokens_in;
  outcome.tokens_out = usage->tokens_out;
  // Only an outcome with an error gets the note and the log line; without one the counts are
  // filled in silently.
  if (!outcome.error.empty() && usage->calls > 0) {
    outcome.error += fmt::format("（实际 LLM 调用 {} 次，tokens_in={} tokens_out={}，按会话用量台账回填）", usage->calls,
                                 usage->tokens_in, usage->tokens_out);
    log.Info("D1: 任务 token 用量自用量台账兜底回填",
             {F("task_id", task_id), F("calls", usage->calls), F("tokens_in", usage->tokens_in),
              F("tokens_out", usage->tokens_out)});
  }
}

void runSettlementChecks(const Context& ctx, sa::TaskRepository* repo, const std::string& task_id, const Time& start,
                         bool cancel_called, std::string& status, sa::TaskOutcome* outcome,
                         const logging::Logger& log) {
  if (!repo || cancel_called || status.empty() || !outcome) return;
  sa::TaskOutcome& o = *outcome;
  const std::string& result = o.result;
  // Runs for any non-empty status, so a failed task gets a readable summary too. A summary the
  // caller already set is kept, and the checks then judge that one.
  if (!result.empty() && o.clean_summary.empty()) o.clean_summary = cleanSummary(result);

  // Reads the status afresh at each call, so after one downgrade the later checks are skipped and
  // cannot overwrite its error.
  const auto live = [&] { return status == sa::kTaskSucceeded; };

  // A placeholder reply is no answer.
  if (live() && workerSummaryIsSynthetic(result)) {
    status = std::string(sa::kTaskPartialFailed);
    // The messages go from general to specific and the last match wins: a summary with both "❌"
    // and "拦截说明" ends with the policy message.
    o.error = "未产出最终答案，以下为工具执行摘要";
    if (Contains(o.clean_summary, "❌")) o.error = "工具执行存在失败项，以下为已获取的部分结果";
    if (Contains(o.clean_summary, "安全策略拦截") || Contains(o.clean_summary, "拦截说明")) {
      o.error = "操作被安全策略拦截，未产出交付物";
    }
    auto [len, sha] = summaryPrint(o);
    log.Warn("C1: 合成摘要冒充任务结果，终态降级 partial_failed",
             {F("task_id", task_id), F("summary_len", len), F("summary_sha8", sha)});
  }

  // Claimed records against the rows the business tables received.
  if (live()) {
    if (auto* verifier = dynamic_cast<sa::TaskSideEffectVerifier*>(repo)) {
      // A failed count leaves the status as it is; only rows that were really counted can deny a
      // claim.
      if (auto counts = verifier->SideEffectCountsSince(ctx, start)) {
        auto [downgrade, msg] = claimSideEffectCheck(
            o.clean_summary, taskSideEffectCounts{counts->kanban_tasks, counts->goals, counts->artifacts});
        if (downgrade) {
          status = std::string(sa::kTaskPartialFailed);
          o.error = msg + "（D1 声明-副作用校验未通过：回灌声称已创建但业务表零写入）";
          auto [len, sha] = summaryPrint(o);
          log.Warn("D1: 回灌声称已创建但业务表零写入，终态降级 partial_failed",
                   {F("task_id", task_id), F("kanban", counts->kanban_tasks), F("goal", counts->goals),
                    F("artifact", counts->artifacts), F("summary_len", len), F("summary_sha8", sha)});
        }
      }
    }
  }

  // Null when the store cannot check files. firstMissing uses the pointer without a test, so both
  // of its callers test it first.
  auto* files = dynamic_cast<sa::TaskSandboxFileVerifier*>(repo);
  // The first of paths not written since the start; a failed question is
  // logged with warning and skipped.
  const auto firstMissing = [&](const std::vector<std::string>& paths,
                                std::string_view warning) -> std::optional<std::string> {
    for (const std::string& path : paths) {
      auto written = files->SandboxFileWrittenSince(ctx, path, start);
      if (!written) {
        log.Warn(warning, {F("task_id", task_id), F("path", path), F("error", written.error())});
        continue;
      }
      // The first definite "no" ends the search, and the paths after it are not asked about.
      if (!*written) return path;
    }
    return std::nullopt;
  };
  // Files the tools recorded.
  if (live() && files) {
    if (auto path = firstMissing(workerDeliveredFiles(result), "BUG-009b: 工具记录交付物核验失败，fail-open 不降级")) {
      status = std::string(sa::kTaskPartialFailed);
      o.error = fmt::format("工具记录了写入但文件不存在或为空：{}（任务时间窗内无有效写入）", *path);
      log.Warn("BUG-009b: 工具记录写入但文件缺失，终态降级 partial_failed", {F("task_id", task_id), F("path", *path)});
    }
  }
  // Files the reply names.
  if (live() && files) {
    // Reached only when no recorded file was found missing. The paths come from the clean summary,
    // so a file that is both recorded and named is asked about twice.
    if (auto path = firstMissing(sandboxFileClaims(o.clean_summary), "B-2: 沙箱文件核验失败，fail-open 不降级")) {
      status = std::string(sa::kTaskPartialFailed);
      o.error = fmt::format("声称写入沙箱文件但文件不存在：{}（任务时间窗内该路径零写入或内容为空）", *path);
      auto [len, sha] = summaryPrint(o);
      log.Warn("B-2: 回灌声称写入沙箱文件但窗口内零写入，终态降级 partial_failed",
               {F("task_id", task_id), F("path", *path), F("summary_len", len), F("summary_sha8", sha)});
    }
  }
}

}  // namespace tovarin::agent
