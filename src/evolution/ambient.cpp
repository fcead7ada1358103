/*
 * Drives a timed scan whose records flow one way: the detector picks them, their category decides,
 * and each ends as a queued fix run or a published alert. Start puts one loop task into the task
 * group; scanning, planning and alerting then happen on that task, while fix runs get tasks of
 * their own. The mutex covers just the running flag, since the collaborators are set at
 * construction and not replaced here. Failures stay inside the tick: a failed scan counts as no
 * records, and a failed plan becomes an alert.
 */
#include "evolution/ambient.hpp"

#include "common/json.hpp"

namespace tovarin::evolution {

namespace {
// Spans ten ticks of the 30-second interval, so an error missed by one failed scan can still be
// found by a later one.
constexpr Duration kRecurringWindow = std::chrono::minutes(5);
}  // namespace

std::shared_ptr<AmbientProcessor> NewAmbientProcessor(std::shared_ptr<ErrorDetector> detector,
                                                      std::shared_ptr<MetaPlanner> planner,
                                                      std::shared_ptr<SelfHealingTaskRunner> runner,
                                                      std::shared_ptr<ports::EventPublisher> publisher,
                                                      std::shared_ptr<Clock> clock, TaskGroup* tasks) {
  return std::make_shared<AmbientProcessor>(std::move(detector), std::move(planner), std::move(runner),
                                            std::move(publisher), std::move(clock), tasks);
}

Status AmbientProcessor::Start(const Context& ctx) {
  std::lock_guard lk(mu_);
  if (running_) return Ok();
  // The task holds this pointer, so the processor lives as long as its loop. It must be owned by a
  // shared_ptr, or shared_from_this throws.
  auto self = shared_from_this();
  auto st = group().Go("ambient-processor", [self, ctx](const Context& group_ctx) {
    // Ends with the group (the ordered stop) and with Start's context.
    auto [run, end] = WithCancel(group_ctx);
    CancelGuard guard(end);
    DoneRegistration reg = ctx.OnDone(end);
    self->loop(Context::MergeValuesFirst(run, ctx));
  });
  // Start reports no error; a group that refuses tasks is already stopping.
  if (st) running_ = true;
  return Ok();
}

void AmbientProcessor::loop(const Context& ctx) {
  // A ticker: the first tick one interval after start; a slow tick loses the
  // ticks it covered.
  Time next = clock_->Now().Add(interval_);
  for (;;) {
    if (clock_->Sleep(ctx, next.Sub(clock_->Now())) || ctx.Done()) return;
    for (const auto& record : detectRecurringErrors(ctx)) processError(ctx, record);
    next = next.Add(interval_);
    // Skips missed ticks but keeps the original rhythm. With a tick due at 0:30 whose work ends at
    // 1:40, next moves through 1:00 and 1:30 to 2:00.
    const Time now = clock_->Now();
    while (!next.After(now)) next = next.Add(interval_);
  }
}

std::vector<ErrorRecordPtr> AmbientProcessor::detectRecurringErrors(const Context& ctx) {
  std::vector<ErrorRecordPtr> out;
  if (!detector_) return out;
  auto scanned = detector_->ScanErrors(ctx, kRecurringWindow);
  if (!scanned) return out;
  for (auto& r : *scanned) {
    if (r && detector_->IsRecurring(ctx, r.get())) out.push_back(r);
  }
  return out;
}

void AmbientProcessor::processError(const Context& ctx, const ErrorRecordPtr& record) {
  // detector_ needs no null test here: records come from detectRecurringErrors, which returns none
  // without a detector and drops null records before they are dereferenced.
  const ErrorCategory category = detector_->Classify(record.get());
  if (category == kErrorCategoryLogic) {
    if (!planner_ || !runner_) {
      emitAlert(ctx, *record, "修复计划或执行器缺失");
      return;
    }
    auto plan = planner_->Plan(ctx, record);
    if (!plan) {
      emitAlert(ctx, *record, "修复计划生成失败");
      return;
    }
    // The run is a task of its own and may outlive this tick; its outcome is
    // not recorded anywhere.
    auto runner = runner_;
    // Run takes a raw pointer, so the task's lambda shares ownership of the plan and keeps it
    // alive after this method has returned.
    auto shared_plan = std::make_shared<FixPlan>(std::move(*plan));
    (void)group().Go("ambient-fix-run", [runner, shared_plan](const Context& run_ctx) {
      (void)runner->Run(run_ctx, shared_plan.get());
    });
    return;
  }
  if (category == kErrorCategoryInfrastructure) {
    emitAlert(ctx, *record, "基础设施错误，需要人工介入");
    return;
  }
  emitAlert(ctx, *record, "未知错误类型");
}

void AmbientProcessor::emitAlert(const Context& ctx, const ErrorRecord& record, const std::string& message) {
  if (!publisher_) return;
  SortedJson payload = {
      {"source", "ambient_processor"},
      {"message", message},
      {"error_id", record.id},
      {"error_type", record.error_type},
      {"error", record.message},
      {"source_file", record.source},
      {"count", record.count},
      {"timestamp", FormatRFC3339Nano(clock_->Now())},
  };
  (void)publisher_->Publish(ctx, std::string(kAlertSubject), Dump(payload));
}

}  // namespace tovarin::evolution
