// The spawn_worker tool's answer texts: a worker result as the tool's JSON
// answer with the error a failed worker gives, and the worker result of a
// domain expert from the spawn_subagent answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/worker_session.hpp"
#include "common/error.hpp"

namespace tovarin::agent {

// The answer of spawn_subagent as the specialist path reads it.
struct subagentForwardResult {
  static constexpr std::string_view kRecordName = "subagentForwardResult";
  std::string session_id;
  std::string status;
  std::string output;
  std::string error;
  int64_t retries = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("SessionID", "session_id", r.session_id);
    v("Status", "status", r.status);
    v("Output", "output", r.output);
    v("Error", "error", r.error);
    v("Retries", "retries", r.retries);
  }
};

// Text that is not such an answer is a successful summary as it stands;
// else "success" only for "completed" without an error.
WorkerResult specialistResultFromJSON(std::string_view text);

// The JSON answer, with an error when the worker failed ("spawn_worker: "
// and its error, summary or a fixed text); an error that reads as a
// cancellation matches ErrCancelSemantic(). No result: only the error.
struct workerAnswer {
  std::string text;
  Error err;  // ok() when none
};
workerAnswer workerResultToJSONOrError(const std::optional<WorkerResult>& result);

}  // namespace tovarin::agent
