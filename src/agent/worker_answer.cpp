/*
 * Turns a spawn_subagent answer into a worker result, and a worker result into the tool's JSON
 * text with an error beside it when the worker failed.
 */
#include "agent/worker_answer.hpp"

#include "agent/subagent.hpp"
#include "common/json.hpp"
#include "common/record.hpp"

namespace tovarin::agent {

WorkerResult specialistResultFromJSON(std::string_view text) {
  WorkerResult r;
  auto fwd = FromJsonText<subagentForwardResult>(text);
  if (!fwd) {
    r.status = "success";
    r.summary = std::string(text);
    return r;
  }
  r.session_id = fwd->session_id;
  r.summary = fwd->output;
  r.error = fwd->error;
  r.status = fwd->status == "completed" && fwd->error.empty() ? "success" : "error";
  // An unfinished run without an error text still needs a reason: status "failed" gives
  // "领域专家未完成（status=failed）".
  if (r.status == "error" && r.error.empty()) r.error = "领域专家未完成（status=" + fwd->status + "）";
  return r;
}

workerAnswer workerResultToJSONOrError(const std::optional<WorkerResult>& result) {
  if (!result) return {"", Error::New("spawn_worker: Worker 返回空结果")};
  workerAnswer a{DumpEscaped(ToJson(*result)), Error()};
  if (result->status != "error") return a;
  std::string why = !result->error.empty()     ? result->error
                    : !result->summary.empty() ? result->summary
                                               : "Worker 执行失败（status=error，无错误详情）";
  Error err = Error::New("spawn_worker: " + why);
  // Checked on the finished message, so a worker error such as "任务已取消" still matches
  // ErrCancelSemantic behind the prefix.
  a.err = IsCancelSemanticError(err) ? cancelSemanticError(err.message()) : err;
  return a;
}

}  // namespace tovarin::agent
