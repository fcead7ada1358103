/*
 * Turns the engine's record of a finished run into a summary with counts, a JSON result and a
 * readable brief. Engine statuses are first mapped to a small set of shown ones; these decide the
 * counts, and the counts decide the summary sentence and the chain status. The JSON and the brief
 * are built from the per-node entries made in that pass, not from the engine's record, so a change
 * to an entry's keys reaches both. The last step appends the brief to a conversation and reports
 * its failures only to the log.
 */
#include "agenttools/dag_summary.hpp"

#include <chrono>
#include <string_view>

#include <fmt/format.h>

#include "agenttools/run_events.hpp"
#include "common/text.hpp"
#include "fc/loop_helpers.hpp"
#include "fc/text_tool_calls.hpp"

namespace tovarin::agenttools {

namespace {

using logging::F;

// The brief is written on a context of its own: the run may already be over.
constexpr Duration kBriefWriteTimeout = std::chrono::seconds(10);
// Both limits count characters, not bytes, so Chinese text is never cut inside a character.
constexpr size_t kBriefDetailRunes = 160;
constexpr size_t kBriefPreviewRunes = 80;

// The engine's node status as the page and the brief show it.
std::string shownStatus(const std::string& engine_status) {
  if (engine_status == workflow::kNodeStatusSuccess) return "completed";
  // Three engine statuses fall together here, so a timeout and a partial failure count as failures
  // everywhere below.
  if (engine_status == workflow::kNodeStatusFailed || engine_status == workflow::kNodeStatusTimeout ||
      engine_status == workflow::kNodeStatusPartialFailed) {
    return "failed";
  }
  if (engine_status == workflow::kNodeStatusCancelled) return "cancelled";
  if (engine_status == workflow::kNodeStatusSkipped) return "skipped";
  // A status not listed above passes through unchanged. RUNNING, for example, is shown as
  // "[RUNNING]" and enters none of the three counts.
  return engine_status;
}

// A node's output as text: nothing is empty, a text stays as it is, any
// other value in its default text form.
std::string outputText(const Json& output) {
  if (output.is_null()) return "";
  if (output.is_string()) return output.get<std::string>();
  // An object such as {"k":1} is written as "map[k:1]", not as JSON.
  return GoV(output);
}

// The text under key when the map holds one there, else "".
std::string textOf(const Json& m, std::string_view key) {
  if (!m.is_object()) return "";
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The argument is a shown status, not an engine one. A status without a label of its own keeps its
// name in brackets, as in "[pending]".
std::string briefMark(const std::string& status) {
  if (status.empty()) return "[未知]";
  if (status == "failed") return "[失败]";
  if (status == "skipped") return "[跳过]";
  if (status == "cancelled") return "[已取消]";
  if (status == "completed") return "[完成]";
  return "[" + status + "]";
}

}  // namespace

// Walks the planned nodes and looks up each result by id, so a node the engine never reached still
// gets an entry. Such a node is "pending" and enters no count, which means the three counts need
// not add up to the total.
dagSummary summarizeDAGExecution(const workflow::DAGExecution& exec, const std::vector<workflow::DAGNode>& nodes) {
  dagSummary s;
  for (const auto& node : nodes) {
    Json entry = Json::object();
    entry["id"] = node.id;
    entry["title"] = node.name;
    auto it = exec.node_results.find(node.id);
    if (it == exec.node_results.end()) {
      entry["status"] = "pending";
      entry["output"] = "";
      entry["error"] = "";
      entry["retries"] = 0;
      entry["session_id"] = "";
      s.results.push_back(std::move(entry));
      continue;
    }
    const workflow::NodeResult& r = it->second;
    std::string status = shownStatus(r.status);
    if (status == "completed") {
      ++s.succeeded;
    } else if (status == "failed" || status == "cancelled") {
      // A cancelled node counts as failed here, though its entry and its mark in the brief still
      // say cancelled.
      ++s.failed;
    } else if (status == "skipped") {
      ++s.skipped;
    }
    entry["status"] = status;
    // An error takes the place of the output. A node that left half a text and the error "模型超时"
    // shows only "模型超时" in both fields.
    entry["output"] = r.error.empty() ? outputText(r.output) : r.error;
    entry["error"] = r.error;
    entry["retries"] = r.retries;
    std::string session_id;
    if (auto m = r.metadata.find("session_id"); m != r.metadata.end() && m->second.is_string()) {
      session_id = m->second.get<std::string>();
    }
    entry["session_id"] = session_id;
    // The type is tested before the value is read, since get<bool> throws on any other type. The
    // flag is independent of the status, so a completed node can count as degraded too.
    if (auto m = r.metadata.find("env_tool_degraded");
        m != r.metadata.end() && m->second.is_boolean() && m->second.get<bool>()) {
      ++s.envDegradedCount;
      std::string note;
      if (auto n = r.metadata.find("env_tool_note"); n != r.metadata.end() && n->second.is_string()) {
        note = n->second.get<std::string>();
      }
      entry["env_tool_degraded"] = true;
      entry["warning"] = note;
    }
    s.results.push_back(std::move(entry));
  }

  const auto total = static_cast<int64_t>(nodes.size());
  // The last branch is reached only when nothing succeeded or failed and at least one node was
  // skipped. With 1 success, 1 failure and 1 skip the middle sentence is used; with two skips out
  // of two, the last.
  if (s.failed == 0 && s.skipped == 0) {
    s.summary = fmt::format("所有子任务已完成（成功 {}，共 {}）", s.succeeded, total);
  } else if (s.failed > 0 || s.succeeded > 0) {
    s.summary =
        fmt::format("部分子任务未完成（成功 {}，失败 {}，跳过 {}，共 {}）", s.succeeded, s.failed, s.skipped, total);
  } else {
    s.summary = fmt::format("编排链未能执行：{} 个节点因上游失败被跳过（共 {}），无任何产出", s.skipped, total);
  }
  auto [chain_status, warning] = decomposeChainDegrade(s.envDegradedCount, s.failed, s.skipped, total);
  s.chainStatus = std::move(chain_status);
  if (!warning.empty()) s.summary += "；" + warning;
  return s;
}

// The tests run from worst to mildest and the first match wins: everything skipped, then any
// abnormal node, then the share of degraded ones. Degraded nodes are therefore not mentioned once
// a node has failed. The caller's abnormal count includes cancelled nodes.
std::pair<std::string, std::string> decomposeChainDegrade(int64_t degraded, int64_t abnormal, int64_t skipped,
                                                          int64_t total_nodes) {
  if (total_nodes > 0 && abnormal == 0 && skipped >= total_nodes) {
    return {"partial_failed", fmt::format("⚠ 整链降级（partial_failed）：{}/{} 节点未执行（上游失败），无任何产出",
                                          skipped, total_nodes)};
  }
  if (abnormal > 0) {
    return {"partial_failed",
            fmt::format("⚠ 整链降级（partial_failed）：{}/{} 个节点未正常完成（超时/截断/失败），结果不可视为完整",
                        abnormal, total_nodes)};
  }
  if (degraded <= 0 || total_nodes <= 0) return {"ok", ""};
  const std::string note = fmt::format("{}/{} 个节点存在未恢复的环境失败", degraded, total_nodes);
  // Compared without doubling, which could overflow for absurd counts.
  if (degraded < total_nodes - degraded) return {"ok", fmt::format("⚠ {}（未过半），结果可能不完整", note)};
  // Exactly half is enough to get here: for 2 of 4 the test 2 < 2 is false, while 1 of 4 gives 1 <
  // 3 and stays "ok".
  return {"partial_failed",
          fmt::format("⚠ 整链降级（partial_failed）：{}（已达半数），各节点输出不完整，结果不可视为完整", note)};
}

std::string composeDagResultJSON(const dagSummary& s) {
  try {
    Json out = Json::object();
    out["summary"] = s.summary;
    out["results"] = s.results.is_array() ? s.results : Json::array();
    // The divisor is the number of entries, so pending nodes count too: two successes among three
    // nodes give "2/3".
    out["progress"] = fmt::format("{}/{}", s.succeeded, out["results"].size());
    out["chain_status"] = s.chainStatus;
    return DumpEscaped(out);
  } catch (const std::exception&) {
    return s.summary;
  }
}

std::string briefGoalLabel(const std::string& goal, const Json& results) {
  if (!goal.empty()) return goal;
  // Only entries with a title are collected, so the number in the label can be smaller than the
  // number of nodes.
  std::vector<std::string> titles;
  if (results.is_array()) {
    for (const auto& r : results) {
      if (std::string t = textOf(r, "title"); !t.empty()) titles.push_back(std::move(t));
    }
  }
  if (titles.empty()) return "（未提供目标描述）";
  if (titles.size() == 1) return titles[0];
  return fmt::format("{}、{} 等 {} 个子任务", titles[0], titles[1], titles.size());
}

std::string cleanBriefLine(const std::string& raw) {
  if (TrimSpace(raw).empty()) return "";
  // Markup is removed before the text is split, so a call block that spans several lines is still
  // whole when it is matched.
  const std::string stripped = fc::StripPlainTextToolCalls(fc::StripToolCalls(raw));
  std::vector<std::string> kept;
  for (const auto& line : Split(stripped, "\n")) {
    if (std::string t = TrimSpace(line); !t.empty()) kept.push_back(std::move(t));
  }
  return Join(kept, " ");
}

std::string composeDagBrief(const std::string& /*task_id*/, const std::string& goal, const std::string& summary,
                            const Json& results) {
  std::string brief = fmt::format("后台拆解任务「{}」已完成（{}）", briefGoalLabel(goal, results), summary);
  if (!results.is_array()) return brief;
  for (const auto& r : results) {
    const std::string status = textOf(r, "status");
    brief += "\n" + briefMark(status) + " " + textOf(r, "id") + " " + textOf(r, "title");
    std::string detail;
    if (status == "failed") detail = textOf(r, "error");
    // A failed node whose error is blank falls back to its output, and all other nodes start from
    // the output.
    if (TrimSpace(detail).empty()) detail = textOf(r, "output");
    // Cleaning comes before cutting, so the limit applies to visible text. A detail that was
    // nothing but tool calls leaves no colon behind.
    if (detail = cleanBriefLine(detail); !detail.empty()) {
      brief += "：" + TruncateRunes(detail, kBriefDetailRunes, "…");
    }
    if (std::string warning = textOf(r, "warning"); !warning.empty()) {
      brief += "\n  ⚠ " + cleanBriefLine(warning);
    }
  }
  return brief;
}

void injectDagBrief(const FCToolDeps& deps, const Context& ctx, const std::string& task_id, const std::string& goal,
                    const Json& results, const std::string& summary, const std::string& chain_status, bool force) {
  if (!force && !ctx.Done()) return;
  if (!deps.task_decompose_ref) return;
  // The local shared pointer keeps the sink alive during the write, even if the holder is given
  // another one meanwhile. A missing holder or sink ends the call silently, while a missing
  // conversation is logged.
  std::shared_ptr<storage::BriefSink> sink = deps.task_decompose_ref->GetBriefSink();
  if (!sink) return;
  const std::string conv_id = dagEventConvID(deps, ctx);
  if (conv_id.empty()) {
    deps.logger.Warn("TP69: DAG 回灌因无会话归属被跳过", {F("force", force), F("task_id", task_id)});
    return;
  }
  const std::string brief = composeDagBrief(task_id, goal, summary, results);
  if (TrimSpace(brief).empty()) return;

  // A timeout set directly on an already ended ctx would be over at once, and the write would fail
  // in just the case this serves. The guard then releases the new context on every return path.
  auto [wctx, cancel] = WithTimeout(ctx.WithoutCancel(), kBriefWriteTimeout);
  CancelGuard release(cancel);
  auto id = sink->AppendAssistantBrief(wctx, conv_id, brief);
  if (!id) {
    deps.logger.Warn("R2-DEF-K-03: DAG 断连简报回灌失败（fail-open，不影响工具返回）",
                     {F("task_id", task_id), F("conv_id", conv_id), F("chain_status", chain_status),
                      F("err", id.error())});
    return;
  }
  // An empty id: the sink found no such conversation; nothing to tell.
  if (id->empty()) return;
  deps.logger.Info("R2-DEF-K-03: DAG 断连简报已回灌会话（幽灵运行不再无声无息）",
                   {F("task_id", task_id), F("conv_id", conv_id), F("message_id", *id), F("chain_status", chain_status),
                    F("brief_preview", TruncateRunes(brief, kBriefPreviewRunes, "…"))});
}

}  // namespace tovarin::agenttools
