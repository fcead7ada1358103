// The scheduled-task routes under /api/v4/scheduler: create, list, pause,
// resume, run now, update and delete a tenant's tasks, and read a task's run
// history. Every answer is the envelope.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "fc/handler/v4_tool_wrappers.hpp"
#include "foundation/logging/logging.hpp"
#include "net/request.hpp"
#include "net/router.hpp"
#include "storage/scheduler/scheduler.hpp"

namespace tovarin::scheduler {

struct CreateRequest {
  static constexpr std::string_view kRecordName = "CreateRequest";
  std::string description;
  std::string cron;
  std::string schedule_type;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Description", "description", r.description, "required,min=1");
    v("Cron", "cron", r.cron);
    v("ScheduleType", "schedule_type", r.schedule_type);
  }
};

struct UpdateRequest {
  static constexpr std::string_view kRecordName = "UpdateRequest";
  std::string description;
  std::string schedule_type;
  std::string cron;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Description", "description", r.description, "required,min=1");
    v("ScheduleType", "schedule_type", r.schedule_type);
    v("Cron", "cron", r.cron);
  }
};

class Handler {
 public:
  // engine may be null (503, and an empty list); exec_repo may be null (an
  // empty history with a note).
  Handler(std::shared_ptr<fc::handler::ScheduleEngine> engine,
          std::shared_ptr<storage::scheduler::ExecutionRepository> exec_repo, logging::Logger logger)
      : engine_(std::move(engine)), execRepo_(std::move(exec_repo)), log_(std::move(logger)) {}

  void Create(net::Request& c);
  void List(net::Request& c);
  void Delete(net::Request& c);
  void Pause(net::Request& c);
  void Resume(net::Request& c);
  void ExecuteNow(net::Request& c);
  void Update(net::Request& c);
  void ListExecutions(net::Request& c);

 private:
  std::shared_ptr<fc::handler::ScheduleEngine> engine_;
  std::shared_ptr<storage::scheduler::ExecutionRepository> execRepo_;
  logging::Logger log_;
};

std::shared_ptr<Handler> NewHandler(std::shared_ptr<fc::handler::ScheduleEngine> engine,
                                    std::shared_ptr<storage::scheduler::ExecutionRepository> exec_repo,
                                    logging::Logger logger);

// Maps an engine error to its answer: not found 404, foreign 403, an
// unreadable time description 400, anything else 500 with the action text.
void respondSchedulerError(net::Request& c, std::string_view action, const Error& err);

// The eight routes on the group for "/api/v4" (behind the access token).
void MountSchedulerRoutes(net::RouterGroup& v4, const std::shared_ptr<Handler>& h);

}  // namespace tovarin::scheduler
