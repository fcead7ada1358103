// The kanban coordinator: notes on boards, their dependencies and the
// hand-over of a finished note's result to the notes that wait on it. A
// ready note that names an agent is dispatched to a run scheduler when one
// is given; without one the dispatch only logs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/time.hpp"
#include "foundation/logging/logging.hpp"
#include "storage/kanban/kanban.hpp"

namespace tovarin::planning::kanban {

using storage::kanban::KanbanComment;
using storage::kanban::KanbanStatus;
using storage::kanban::KanbanStore;
using storage::kanban::KanbanTask;

inline constexpr std::string_view kBlockDependency = "dependency";
inline constexpr std::string_view kBlockNeedsInput = "needs_input";
inline constexpr std::string_view kBlockError = "error";

// Predicates of a note.
bool CanStart(const KanbanTask& t);
bool IsTerminal(const KanbanTask& t);
bool IsBlocked(const KanbanTask& t);
// Every dependency maps to true (a missing id counts as not done).
bool AllDependenciesDone(const KanbanTask& t, const std::map<std::string, bool>& done);

using SchedulePolicy = std::string;
inline constexpr std::string_view kPolicyImmediate = "immediate";

struct ScheduleSpec {
  SchedulePolicy Policy;
  int64_t MaxRuns = 0;
  Duration Timeout{0};  // 0: none
};

struct DispatchedRun {
  std::string ID;
  std::string Goal;
};

// The run scheduler a ready note is handed to.
class SchedulerAbstraction {
 public:
  virtual ~SchedulerAbstraction() = default;
  // Registers one run for the goal text, not started yet.
  virtual Result<DispatchedRun> Create(const Context& ctx, const std::string& goal, const ScheduleSpec& spec) = 0;
  virtual Status Run(const Context& ctx, const std::string& run_id) = 0;
};

// Holds no note of its own: the store keeps every note. Writing operations
// run one at a time, so that two dependencies completed together both hand
// over their results to a shared dependent and it becomes ready once.
class KanbanCoordinator {
 public:
  KanbanCoordinator(std::shared_ptr<KanbanStore> store, std::shared_ptr<SchedulerAbstraction> scheduler,
                    logging::Logger log)
      : store_(std::move(store)), scheduler_(std::move(scheduler)), log_(std::move(log)) {}

  std::shared_ptr<KanbanStore> Store() const { return store_; }

  Result<KanbanTask> CreateTask(const Context& ctx, const std::string& board_id, const std::string& title,
                                const std::string& description, const std::vector<std::string>& depends_on,
                                const std::string& agent_id, int64_t priority);
  struct Completed {
    KanbanTask task;
    std::vector<std::string> made_ready;  // in the order they became ready
  };
  // Completing a done note changes nothing and makes nothing ready. A
  // failed listing of the dependents fails with the note already done.
  Result<Completed> CompleteTask(const Context& ctx, const std::string& task_id, const std::string& result_summary);
  Result<KanbanTask> BlockTask(const Context& ctx, const std::string& task_id, const std::string& block_kind,
                               const std::string& error_message);
  Result<KanbanComment> AddComment(const Context& ctx, const std::string& task_id, const std::string& author,
                                   const std::string& content);

 private:
  Status dispatch(const Context& ctx, KanbanTask& t);
  Result<bool> checkAllDependenciesDone(const Context& ctx, const KanbanTask& t);
  Result<KanbanTask> load(const Context& ctx, const std::string& task_id);

  std::shared_ptr<KanbanStore> store_;
  std::shared_ptr<SchedulerAbstraction> scheduler_;
  logging::Logger log_;
  std::mutex write_mu_;
};

std::shared_ptr<KanbanCoordinator> NewCoordinator(std::shared_ptr<KanbanStore> store,
                                                  std::shared_ptr<SchedulerAbstraction> scheduler,
                                                  logging::Logger log);

}  // namespace tovarin::planning::kanban
