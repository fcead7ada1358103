// The ambient error loop: every 30 s it asks the detector for the recurring
// errors of the last five minutes, has each logic error planned and run as a
// fix (each run a task of its own), and turns everything else into an alert
// event for a person. Nothing remembers what was handled, so a recurring
// record is planned again on every tick while it stays in the window.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/task_group.hpp"
#include "common/time.hpp"
#include "evolution/errors.hpp"
#include "evolution/healing.hpp"
#include "foundation/ports/events.hpp"

namespace tovarin::evolution {

inline constexpr std::string_view kAlertSubject = "evolution.alert.infrastructure";

class AmbientProcessor : public std::enable_shared_from_this<AmbientProcessor> {
 public:
  // Every collaborator may be absent. tasks: the group of the loop and of
  // the fix runs (the process group when null).
  AmbientProcessor(std::shared_ptr<ErrorDetector> detector, std::shared_ptr<MetaPlanner> planner,
                   std::shared_ptr<SelfHealingTaskRunner> runner, std::shared_ptr<ports::EventPublisher> publisher,
                   std::shared_ptr<Clock> clock = SystemClock(), TaskGroup* tasks = nullptr)
      : detector_(std::move(detector)),
        planner_(std::move(planner)),
        runner_(std::move(runner)),
        publisher_(std::move(publisher)),
        clock_(std::move(clock)),
        tasks_(tasks) {}

  // Starts the loop unless one already runs; never fails. The loop ends
  // with ctx or with the task group.
  Status Start(const Context& ctx);

  Duration interval() const { return interval_; }

 private:
  void loop(const Context& ctx);
  std::vector<ErrorRecordPtr> detectRecurringErrors(const Context& ctx);
  void processError(const Context& ctx, const ErrorRecordPtr& record);
  void emitAlert(const Context& ctx, const ErrorRecord& record, const std::string& message);
  TaskGroup& group() const { return tasks_ ? *tasks_ : ProcessTasks(); }

  std::shared_ptr<ErrorDetector> detector_;
  std::shared_ptr<MetaPlanner> planner_;
  std::shared_ptr<SelfHealingTaskRunner> runner_;
  std::shared_ptr<ports::EventPublisher> publisher_;
  std::shared_ptr<Clock> clock_;
  TaskGroup* tasks_;
  Duration interval_ = std::chrono::seconds(30);
  std::mutex mu_;
  bool running_ = false;
};

std::shared_ptr<AmbientProcessor> NewAmbientProcessor(std::shared_ptr<ErrorDetector> detector,
                                                      std::shared_ptr<MetaPlanner> planner,
                                                      std::shared_ptr<SelfHealingTaskRunner> runner,
                                                      std::shared_ptr<ports::EventPublisher> publisher,
                                                      std::shared_ptr<Clock> clock = SystemClock(),
                                                      TaskGroup* tasks = nullptr);

}  // namespace tovarin::evolution
