// Adapters through which the tool and delegation layers reach the task store
// and the sandbox without knowing them: who owns the conversation a
// task-control call comes from, the rows that record decomposition runs as
// tasks, and the bodies of the files a finished task produced.
#pragma once

#include <cstddef>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/handler/task_control_service_lite.hpp"
#include "agenttools/fc_tools.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "foundation/logging/logging.hpp"
#include "storage/agent/agent_task.hpp"
#include "storage/db.hpp"
#include "storage/side_records.hpp"
#include "tools/task_control.hpp"

namespace tovarin::app {

// The user on whose behalf a task-control call runs: the owner of the
// conversation in the call context. Fails closed: without a conversation, or
// when its owner cannot be read or is empty, no task may be touched.
Result<std::string> resolveUserID(const Context& ctx, const storage::DBPtr& db, const logging::Logger* log);

// The task_control tool's provider over the task center's service: every
// action first establishes, from the conversation the call runs in, the user
// it acts for. A known service failure reaches the model as its user text.
class taskControlProviderAdapter final : public tools::TaskControlProvider {
 public:
  taskControlProviderAdapter(std::shared_ptr<agent::handler::TaskControlService> svc, storage::DBPtr db,
                             std::optional<logging::Logger> log, std::function<std::string()> account_id_fn)
      : svc_(std::move(svc)), db_(std::move(db)), log_(std::move(log)), accountIDFn_(std::move(account_id_fn)) {}

  Result<Json> Instruct(const Context& ctx, const std::string& task_id, const std::string& second,
                        const std::string& text) override;
  Result<Json> List(const Context& ctx, const std::string& first, const std::string& status, const std::string& third,
                    const std::string& fourth) override;
  Result<Json> Stop(const Context& ctx, const std::string& task_id, const std::string& second) override;

 private:
  agent::handler::TaskControlService* svc() const { return svc_.get(); }
  const logging::Logger* log() const { return log_ ? &*log_ : nullptr; }

  std::shared_ptr<agent::handler::TaskControlService> svc_;
  storage::DBPtr db_;
  std::optional<logging::Logger> log_;
  std::function<std::string()> accountIDFn_;
};

// Records each asynchronous decomposition run as a task of type
// "task_decompose". Fails open: store errors are only logged (with a
// logger), and every store call is cut off after 5 s so a hanging store never
// holds the run.
class dagTaskSinkAdapter final : public agenttools::DAGTaskSink {
 public:
  static constexpr std::chrono::seconds kStoreTimeout{5};

  dagTaskSinkAdapter(std::shared_ptr<storage::agent::TaskRepository> repo, std::optional<logging::Logger> logger)
      : repo_(std::move(repo)), logger_(std::move(logger)) {}

  void RecordDAGFinished(const std::string& task_id, const std::string& conversation_id, const std::string& status,
                         const std::string& result_json, const std::string& error_message) override;
  void RecordDAGSubmitted(const std::string& task_id, const std::string& conversation_id,
                          const std::string& parent_task_id) override;

 private:
  std::shared_ptr<storage::agent::TaskRepository> repo_;
  std::optional<logging::Logger> logger_;
};

// One file a task produced: the path as its artifact row stores it, and its
// content (cut when long).
struct TaskArtifactBody {
  std::string path;
  std::string body;
};

// The files a finished task produced, for its brief. Swallows every failure:
// a file that is gone, unreadable or outside the sandbox root is left out.
// Bodies are bounded so that large outputs never sit whole in memory: each
// file is cut at max_file_bytes, and reading stops once max_total_bytes are
// quoted.
class sandboxArtifactBodyProvider {
 public:
  static constexpr size_t kMaxFileBytes = size_t{1} << 20;
  static constexpr size_t kMaxTotalBytes = size_t{8} << 20;
  static constexpr int64_t kMaxArtifacts = 50;

  explicit sandboxArtifactBodyProvider(std::shared_ptr<storage::ArtifactRepository> repo,
                                       size_t max_file_bytes = kMaxFileBytes, size_t max_total_bytes = kMaxTotalBytes)
      : repo_(std::move(repo)), max_file_(max_file_bytes), max_total_(max_total_bytes) {}

  std::vector<TaskArtifactBody> ArtifactBodiesForTask(const Context& ctx, const std::string& task_id) const;

 private:
  std::shared_ptr<storage::ArtifactRepository> repo_;
  size_t max_file_;
  size_t max_total_;
};

// What a background worker's calls run under: approval mode "auto" and no
// approval stream, so anything that would need the user's answer is refused
// at once instead of awaited, and nothing reaches the page's event stream.
Context workerCtxSanitizer(const Context& ctx);

}  // namespace tovarin::app
