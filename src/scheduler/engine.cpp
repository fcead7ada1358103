/*
 * Keeps the schedules in memory, arms them on a cron runner and mirrors changes to an optional
 * task repository. Create and Update resolve an expression, check it into a Plan and install the
 * entry, which arms a one-shot timer or a cron job; event tasks are only listed. Timers, cron jobs
 * and catch-ups call back with the task's id through a weak pointer to the engine. mu_ guards the
 * task table, error counts, held catch-ups and repositories, and timers_mu_, which guards the
 * timer map, may be taken inside it. LoadAndCatchUp does nothing until a task repository is set.
 */
#include "scheduler/engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "common/text.hpp"
#include "common/uuid.hpp"

namespace tovarin::scheduler {

using logging::F;

namespace {

// Read when an engine is constructed without a limit of its own, so a later change reaches only
// engines built after it.
std::atomic<int64_t> maxConcurrency{defaultMaxConcurrency};

constexpr std::string_view kIDPrefix = "lite-";
constexpr size_t kUUIDLen = 36;

// Checks the shape only: 36 characters with dashes at 8, 13, 18 and 23 and nowhere else. The other
// characters are not tested for being hex digits.
bool LooksLikeUUID(std::string_view s) {
  if (s.size() != kUUIDLen) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
  }
  return true;
}

// The tenant part of "lite-<tenant>-<uuid>"; none for any other shape.
std::optional<std::string_view> TenantPart(std::string_view id) {
  // The shortest accepted id has 5 + 1 + 36 = 42 characters and an empty tenant. The length test
  // also keeps the index computed below in range.
  if (!id.starts_with(kIDPrefix) || id.size() < kIDPrefix.size() + 1 + kUUIDLen) return std::nullopt;
  // Counted from the end, because a tenant may itself contain dashes. "lite-a-b-<uuid>" has 45
  // characters, so the dash is at 45 - 36 - 1 = 8 and the tenant is the 3 characters from 5,
  // "a-b".
  const size_t dash = id.size() - kUUIDLen - 1;
  if (id[dash] != '-' || !LooksLikeUUID(id.substr(dash + 1))) return std::nullopt;
  return id.substr(kIDPrefix.size(), dash - kIDPrefix.size());
}

// Joins the words with single spaces, so "  daily   report " and "daily report" compare equal.
// Case is kept, and a blank description gives an empty string.
std::string normalizeDescForIdem(std::string_view description) {
  std::string out;
  for (const auto& word : Fields(description)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

logging::Field DescLen(std::string_view d) { return scheduleDescriptionFields(d).first; }
logging::Field DescSha(std::string_view d) { return scheduleDescriptionFields(d).second; }

// Any kind other than the two named counts as cron-like, "interval" included.
bool IsCronLike(std::string_view kind) { return kind != "once" && kind != "event"; }

}  // namespace

// ---- package values and helpers ------------------------------------------------------------

const Error& ErrScheduleNotFound() {
  // Built on first use and shared from then on; notFound wraps it, so callers can recognise the
  // case whatever the message says.
  static const Error e = Error::Sentinel("scheduler: schedule not found");
  return e;
}

const Error& ErrScheduleTenantDenied() {
  static const Error e = Error::Sentinel("scheduler: schedule tenant mismatch");
  return e;
}

void SetMaxConcurrency(int64_t n) {
  // Zero and negative values are ignored and leave the current limit in place.
  if (n > 0) maxConcurrency.store(n);
}

int64_t MaxConcurrency() { return maxConcurrency.load(); }

EngineTask ToEngineTask(const SchedulerTask& row) {
  // A row without next_run_at becomes Time::Zero() here, so code that must tell an absent time
  // from a real one has to look at the row itself, as LoadAndCatchUp does.
  return {.id = row.id,
          .title = row.title,
          .description = row.description,
          .cron_expr = row.cron_expr,
          .schedule_type = row.schedule_type,
          .status = row.status,
          .next_run_at = row.next_run_at.value_or(Time::Zero()),
          .created_at = row.created_at};
}

std::string extractTenantFromScheduleID(std::string_view id) {
  // The strict shape is tried first, since it alone finds a tenant that contains dashes. Otherwise
  // the text up to the first dash is taken: "lite-acme-7" gives "acme", while "lite-acme" and ids
  // without the prefix give "default".
  if (auto tenant = TenantPart(id)) return tenant->empty() ? "default" : std::string(*tenant);
  if (!id.starts_with(kIDPrefix)) return "default";
  const std::string_view rest = id.substr(kIDPrefix.size());
  const size_t dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0) return "default";
  return std::string(rest.substr(0, dash));
}

bool ownsScheduleID(std::string_view tenant_id, std::string_view id) {
  // Compares the whole tenant part, so tenant "a" does not own "lite-a-b-<uuid>", which a prefix
  // test would grant. An id that is not of the full shape belongs to no tenant.
  auto tenant = TenantPart(id);
  return tenant && *tenant == tenant_id;
}

std::string truncateTitleForNotif(std::string_view text) {
  if (text.empty()) return "未命名任务";
  return TruncateRunes(text, 30, "…");
}

std::string truncateBodyForNotif(std::string_view text, size_t max) { return TruncateRunes(text, max, "…"); }

// ---- construction and setters --------------------------------------------------------------

LiteEngine::LiteEngine(std::shared_ptr<llm::ModelRouter> llm, logging::Logger logger, LiteEngineOptions opts,
                       std::unique_ptr<cron::CronRunner> runner)
    : llm_(std::move(llm)),
      log_(std::move(logger)),
      group_(opts.group ? opts.group : &ProcessTasks()),
      clock_(opts.clock ? opts.clock : SystemClock()),
      run_limit_(opts.run_limit > Duration::zero() ? opts.run_limit : std::chrono::seconds(300)),
      runner_(std::move(runner)),
      slots_(std::make_shared<detail::Slots>(opts.max_concurrency > 0 ? opts.max_concurrency : MaxConcurrency())) {}

LiteEngine::~LiteEngine() {
  // Stops the loop while the other members still exist. Jobs already started hold only a weak
  // pointer and do nothing once the engine is gone.
  if (runner_) runner_->Stop();
}

Result<std::shared_ptr<LiteEngine>> NewLiteEngine(std::shared_ptr<llm::ModelRouter> llm, logging::Logger logger,
                                                  LiteEngineOptions opts) {
  TaskGroup& group = opts.group ? *opts.group : ProcessTasks();
  // The runner is started first, so a group that takes no more tasks makes the construction fail
  // before there is an engine.
  TOVARIN_ASSIGN_OR_RETURN(auto runner, cron::CronRunner::Start(group, {.clock = opts.clock, .zone = opts.zone}));
  // The engine must be owned by a shared_ptr: the timers and jobs it arms get their pointer from
  // weak_from_this.
  return std::make_shared<LiteEngine>(std::move(llm), std::move(logger), opts, std::move(runner));
}

void LiteEngine::SetExecuteCallback(ExecutionCallback cb) {
  std::vector<std::string> held;
  {
    std::unique_lock lock(mu_);
    onExecute_ = std::move(cb);
    // Expired one-shots loaded before there was a callback wait in heldCatchUps_. A non-empty
    // callback releases them, and the swap empties the list so that each is started once; an empty
    // callback leaves them held.
    if (onExecute_) held.swap(heldCatchUps_);
  }
  for (const auto& id : held) startCatchUp(id);
}

void LiteEngine::SetExecutionRepository(std::shared_ptr<ExecutionRepository> repo) {
  std::unique_lock lock(mu_);
  execRepo_ = std::move(repo);
}

void LiteEngine::SetTaskRepository(std::shared_ptr<TaskRepository> repo) {
  std::unique_lock lock(mu_);
  taskRepo_ = std::move(repo);
}

void LiteEngine::SetRunClaimRepository(std::shared_ptr<RunClaimRepository> repo) {
  std::unique_lock lock(mu_);
  claimRepo_ = std::move(repo);
}

void LiteEngine::SetNotificationService(std::shared_ptr<storage::notification::Service> svc) {
  std::unique_lock lock(mu_);
  notifySvc_ = std::move(svc);
}

int64_t LiteEngine::FreeSlotsForTesting() const { return slots_->Free(); }

// ---- errors and ownership ------------------------------------------------------------------

Error LiteEngine::notFound(const std::string& id) const {
  return Wrap(ErrScheduleNotFound(), "scheduler: schedule {} not found", id);
}

Error LiteEngine::denied(const std::string& tenant_id, const std::string& id) const {
  return Wrap(ErrScheduleTenantDenied(), "scheduler: schedule {} does not belong to tenant {}", id, tenant_id);
}

// Called once the id has failed the ownership test, to choose the answer: denied when a task with
// this id exists in memory or storage, not found otherwise.
Status LiteEngine::classifyAbsentOrDenied(const std::string& tenant_id, const std::string& id) {
  std::shared_ptr<TaskRepository> repo;
  {
    std::shared_lock lock(mu_);
    if (tasks_.contains(id)) return Fail(denied(tenant_id, id));
    // The pointer is copied so that the storage query below runs without mu_ and does not hold up
    // other operations.
    repo = taskRepo_;
  }
  if (repo) {
    // A storage failure counts as no row.
    if (auto rows = repo->List(Context::Background()); rows) {
      for (const auto& row : *rows) {
        if (row.id == id) return Fail(denied(tenant_id, id));
      }
    }
  }
  return Fail(notFound(id));
}

// ---- definitions ---------------------------------------------------------------------------

Result<std::string> LiteEngine::resolveExpression(const Context& ctx, const std::string& kind,
                                                  const std::string& description, const std::string& cron_expr) {
  // For an event the expression is the event's name, which cannot be derived from the description,
  // so a blank one is refused here.
  if (kind == "event" && TrimSpace(cron_expr).empty()) {
    return Fail("scheduler: event 任务必须提供事件名（填入 cron 字段）");
  }
  // A given expression wins over the description and is returned unchanged; planDefinition judges
  // it later. The model is asked only when none was given.
  if (!cron_expr.empty()) return cron_expr;
  if (!llm_) return Fail("scheduler: LLM provider not configured, cronExpr required");
  auto parsed = parseNLToCron(ctx, llm_.get(), description);
  if (!parsed) return Fail(Wrap(parsed.error(), "scheduler: parse NL failed"));
  return *parsed;
}

Result<LiteEngine::Plan> LiteEngine::planDefinition(const std::string& kind, const std::string& expr,
                                                    const Time& at) const {
  // Changes nothing in the engine, so a caller can reject a definition before it touches a task.
  // fire_time is filled in for "once" only, and schedule only for the cron-like kinds; an event
  // has neither.
  Plan plan{.kind = kind, .expr = expr, .fire_time = Time::Zero(), .schedule = nullptr};
  if (kind == "event") return plan;
  if (kind == "once") {
    if (expr.starts_with("AT:")) {
      // "AT:2024-05-01T10:00:00Z" is parsed from its fourth character, while plan.expr keeps the
      // prefix. An instant in the past is accepted here and fires as soon as it is armed.
      const std::string rest = expr.substr(3);
      auto t = ParseRFC3339(rest);
      if (!t) return Fail(Wrap(t.error(), "scheduler: parse AT time {}", GoQuote(rest)));
      plan.fire_time = *t;
      return plan;
    }
    plan.expr = normalizeCronExpr(expr);
    if (auto st = validateCronExpr(plan.expr); !st) return Fail(Wrap(st.error(), "scheduler: invalid cron for once"));
    auto schedule = cron::Parse(plan.expr, runner_->zone());
    if (!schedule) return Fail(Wrap(schedule.error(), "scheduler: parse once cron"));
    auto next = (*schedule)->Next(at);
    if (!next) return Fail(Errorf("scheduler: parse once cron: {} never matches", GoQuote(plan.expr)));
    plan.fire_time = *next;
    return plan;
  }
  if (kind != "interval") {
    // The normalised form is the one stored. Create and Update normalise a "cron" expression in
    // the same way before they look for a duplicate, so the two can be compared as plain strings.
    plan.expr = normalizeCronExpr(expr);
    if (auto st = validateCronExpr(plan.expr); !st) {
      return Fail(Wrap(st.error(), "scheduler: invalid cron expression"));
    }
  }
  // Interval expressions go to the runner as given; its parser is the only check.
  auto schedule = cron::Parse(plan.expr, runner_->zone());
  if (!schedule) return Fail(Wrap(schedule.error(), "scheduler: add cron func"));
  plan.schedule = *schedule;
  return plan;
}

std::optional<std::string> LiteEngine::findDuplicateForTenant(const std::string& tenant_id,
                                                              const std::string& description,
                                                              const std::string& kind, const std::string& key,
                                                              const std::string& except_id) {
  const std::string wanted = normalizeDescForIdem(description);
  // A blank description says too little to call two tasks the same, so it never matches.
  if (wanted.empty()) return std::nullopt;
  std::shared_lock lock(mu_);
  for (const auto& [id, entry] : tasks_) {
    const EngineTask& t = entry->task;
    // Update passes the id it is changing as except_id, so a task is not found to be its own
    // duplicate.
    if (id == except_id || !ownsScheduleID(tenant_id, id)) continue;
    if (t.schedule_type != kind || t.cron_expr != key) continue;
    // Tasks that have completed or failed do not count, so the same definition can be created
    // again after them.
    if (t.status != "active" && t.status != "paused" && t.status != "running") continue;
    if (normalizeDescForIdem(t.description) == wanted) return id;
  }
  return std::nullopt;
}

LiteEngine::EntryPtr LiteEngine::newEntry(const std::string& id, const std::string& title,
                                          const std::string& description, const Plan& plan, const Time& created) {
  // Only builds the entry: it is neither listed nor armed until installLocked takes it.
  auto entry = std::make_shared<liteTaskEntry>();
  entry->task = {.id = id,
                 .title = title,
                 .description = description,
                 .cron_expr = plan.expr,
                 .schedule_type = plan.kind,
                 .status = "active",
                 .next_run_at = plan.kind == "once" ? plan.fire_time : Time::Zero(),
                 .created_at = created};
  return entry;
}

SchedulerTask LiteEngine::rowOf(const EngineTask& t) const {
  SchedulerTask row{.id = t.id,
                    .title = t.title,
                    .description = t.description,
                    .cron_expr = t.cron_expr,
                    .schedule_type = t.schedule_type,
                    .retries_done = 0,
                    .next_run_at = std::nullopt,
                    .status = t.status,
                    .created_at = t.created_at};
  // For the other kinds memory holds Time::Zero(), so their column stays null instead of storing
  // that as a real time.
  if (t.schedule_type == "once") row.next_run_at = t.next_run_at;
  return row;
}

// ---- arming --------------------------------------------------------------------------------

void LiteEngine::armOnceTimer(const std::string& id, const Time& at) {
  // The runner belongs to the engine and keeps this callback; a shared pointer in it would close a
  // cycle and the engine would never be destroyed.
  std::weak_ptr<LiteEngine> weak = weak_from_this();
  auto timer = runner_->AfterFunc(at, [weak, id](const Context& ctx) {
    if (auto self = weak.lock()) self->fire(ctx, id, FireMode::kWait);
  });
  std::shared_ptr<cron::OneShot> previous;
  {
    std::lock_guard lock(timers_mu_);
    auto& slot = onceTimers_[id];
    // The map keeps one timer per id. A timer replaced here is stopped after timers_mu_ is
    // released, so that lock is not held while the runner's own is taken.
    previous = std::exchange(slot, std::move(timer));
  }
  if (previous) previous->Stop();
}

void LiteEngine::stopOnceTimer(const std::string& id) {
  std::shared_ptr<cron::OneShot> timer;
  {
    std::lock_guard lock(timers_mu_);
    auto it = onceTimers_.find(id);
    // Having no timer is normal, for example for a one-shot that was loaded paused.
    if (it == onceTimers_.end()) return;
    timer = std::move(it->second);
    onceTimers_.erase(it);
  }
  // When the timer has already fired this only drops the handle.
  if (timer) timer->Stop();
}

cron::EntryID LiteEngine::addCronJob(std::shared_ptr<const cron::Schedule> schedule, const std::string& id) {
  std::weak_ptr<LiteEngine> weak = weak_from_this();
  // The id returned is never 0, which lets cronEntry use 0 for "not armed".
  return runner_->AddSchedule(std::move(schedule), [weak, id](const Context& ctx) {
    if (auto self = weak.lock()) self->fire(ctx, id, FireMode::kDrop);
  });
}

void LiteEngine::installLocked(const EntryPtr& entry, const Plan& plan) {
  // The caller holds mu_ exclusively. Listing and arming happen under that one hold, so nobody
  // else under mu_ finds a cron or one-shot task listed but not yet armed.
  tasks_[entry->task.id] = entry;
  if (plan.kind == "once") {
    armOnceTimer(entry->task.id, plan.fire_time);
  } else if (plan.schedule) {
    entry->cronEntry = addCronJob(plan.schedule, entry->task.id);
  }
}

void LiteEngine::disarmLocked(const liteTaskEntry& entry) {
  // The caller holds mu_. cronEntry keeps its old value here, so the entry has to be erased from
  // the table afterwards, as Delete and Update do.
  if (entry.task.schedule_type == "once") {
    stopOnceTimer(entry.task.id);
  } else if (entry.cronEntry != 0) {
    runner_->Remove(entry.cronEntry);
  }
}

// ---- operations ----------------------------------------------------------------------------

Result<std::string> LiteEngine::Create(const Context& ctx, const std::string& tenant_id,
                                       const std::string& description, const std::string& schedule_type,
                                       const std::string& cron_expr) {
  const std::string kind = schedule_type.empty() ? "cron" : schedule_type;
  TOVARIN_ASSIGN_OR_RETURN(const std::string expr, resolveExpression(ctx, kind, description, cron_expr));
  // One-shots are never matched against existing tasks, so two identical reminders give two tasks.
  if (kind != "once") {
    const std::string key = kind == "cron" ? normalizeCronExpr(expr) : expr;
    // Looked up before the title is generated, so a repeated request costs no further model call.
    // The id returned may belong to a paused task, which stays paused.
    if (auto existing = findDuplicateForTenant(tenant_id, description, kind, key, "")) {
      log_.Info("scheduler: 命中创建幂等，复用已有定时任务（不新建）",
                {F("tenant_id", tenant_id), F("schedule_type", kind), F("expr", key), F("exist_id", *existing)});
      return *existing;
    }
  }
  const std::string title = generateTitle(ctx, llm_.get(), description, expr);
  const std::string id = std::string(kIDPrefix) + tenant_id + "-" + NewUUID();
  // Taken after the model calls, which can be slow: it is also the base for a one-shot's next
  // match, and an earlier reading could yield an instant that has since passed.
  const Time created = now();
  auto plan = planDefinition(kind, expr, created);
  if (!plan) return Fail(plan.error());
  // Only the log line depends on this. The runner itself fires a timer whose instant is past at
  // its next look.
  if (kind == "once" && !plan->fire_time.After(created)) {
    log_.Info("scheduler: once task already expired, fire immediately",
              {F("id", id), F("next_run_at", FormatRFC3339Nano(plan->fire_time))});
  }

  EntryPtr entry = newEntry(id, title, description, *plan, created);
  std::unique_lock lock(mu_);
  // Memory comes first, and the lock is kept until the row is written, so a Delete or Update of
  // this id cannot come in between.
  installLocked(entry, *plan);
  if (taskRepo_) {
    SchedulerTask row = rowOf(entry->task);
    // The task keeps running from memory when this fails, but without a row it will not be loaded
    // at the next start.
    if (auto st = taskRepo_->Create(ctx, &row); !st) {
      const char* msg = kind == "once"    ? "scheduler: persist once task to DB failed (non-fatal)"
                        : kind == "event" ? "scheduler: persist event task to DB failed (non-fatal)"
                                          : "scheduler: persist task to DB failed (non-fatal)";
      log_.Warn(msg, {F("id", id), logging::Err(st.error())});
    }
  }
  lock.unlock();
  const auto [title_len, title_sha] = scheduleTitleFields(title);
  if (kind == "once") {
    log_.Info("scheduler: once schedule created", {F("id", id), title_len, title_sha,
                                                   F("next_run_at", FormatRFC3339Nano(plan->fire_time)),
                                                   DescLen(description), DescSha(description)});
  } else if (kind == "event") {
    log_.Info("scheduler: event schedule created",
              {F("id", id), F("event_name", plan->expr), title_len, title_sha, DescLen(description),
               DescSha(description)});
  } else {
    log_.Info("scheduler: lite schedule created", {F("id", id), title_len, title_sha, F("schedule_type", kind),
                                                   F("expr", plan->expr), DescLen(description),
                                                   DescSha(description)});
  }
  return id;
}

Status LiteEngine::Delete(const Context&, const std::string& tenant_id, const std::string& id) {
  if (!ownsScheduleID(tenant_id, id)) {
    log_.Warn("scheduler: cross-tenant delete rejected", {F("tenant_id", tenant_id), F("schedule_id", id)});
    return classifyAbsentOrDenied(tenant_id, id);
  }
  std::unique_lock lock(mu_);
  auto it = tasks_.find(id);
  if (it != tasks_.end()) {
    if (taskRepo_) {
      // Uses a background context, so a caller that gives up does not cut the removal short. A
      // failure here does not keep the task alive in memory.
      if (auto st = taskRepo_->Delete(Context::Background(), id); !st) {
        log_.Warn("scheduler: delete task from DB failed (non-fatal)", {F("id", id), logging::Err(st.error())});
      }
    }
    // Must come before the erase, which invalidates the iterator and drops the entry holding the
    // runner's id.
    disarmLocked(*it->second);
    tasks_.erase(it);
    consecutiveErrors_.erase(id);
    log_.Info("scheduler: lite schedule deleted", {F("id", id)});
    return Ok();
  }
  // A finished or failed task may exist only in storage, where List still shows it, so the row is
  // deleted directly.
  if (!taskRepo_) return Fail(notFound(id));
  if (auto st = taskRepo_->Delete(Context::Background(), id); !st) {
    // Here storage was the only place left to delete from, so its failure is the result. Both
    // causes are attached, and a caller can match either the storage error or the not-found one.
    return Fail(Error::WithCauses(
        fmt::format("scheduler: schedule {} not found in memory and DB delete failed: {}: {}", id,
                    st.error().message(), ErrScheduleNotFound().message()),
        {st.error(), ErrScheduleNotFound()}));
  }
  consecutiveErrors_.erase(id);
  log_.Info("scheduler: lite schedule deleted (DB-only)", {F("id", id)});
  return Ok();
}

Status LiteEngine::Pause(const Context&, const std::string& tenant_id, const std::string& id) {
  // Answers denied for any id the tenant does not own, without looking whether it exists, unlike
  // Delete and Update.
  if (!ownsScheduleID(tenant_id, id)) return Fail(denied(tenant_id, id));
  std::unique_lock lock(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return Fail(notFound(id));
  liteTaskEntry& e = *it->second;
  // Pausing twice succeeds and writes nothing to storage.
  if (e.task.status == "paused") return Ok();
  if (e.task.schedule_type == "once") {
    // next_run_at stays in the entry, and Resume arms the timer from it again.
    stopOnceTimer(id);
  } else {
    if (e.cronEntry != 0) runner_->Remove(e.cronEntry);
    // An expression that is already saved is kept, for instance one set when a failed task was
    // loaded.
    if (e.pausedCronExpr.empty()) e.pausedCronExpr = e.task.cron_expr;
    // Cleared so that a later delete or rename does not hand the runner an id it has already
    // dropped.
    e.cronEntry = 0;
  }
  e.task.status = "paused";
  if (taskRepo_) {
    if (auto st = taskRepo_->UpdateStatus(Context::Background(), id, "paused"); !st) {
      log_.Warn("scheduler: persist pause status failed (non-fatal)", {F("id", id), logging::Err(st.error())});
    }
  }
  log_.Info("scheduler: schedule paused", {F("id", id)});
  return Ok();
}

Status LiteEngine::Resume(const Context&, const std::string& tenant_id, const std::string& id) {
  if (!ownsScheduleID(tenant_id, id)) return Fail(denied(tenant_id, id));
  std::unique_lock lock(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return Fail(notFound(id));
  liteTaskEntry& e = *it->second;
  // Resume also revives a failed task; in the other states it succeeds without doing anything.
  if (e.task.status != "paused" && e.task.status != "error") return Ok();
  if (e.task.schedule_type == "once") {
    // The original instant is kept while it lies ahead. A task due at 10:30 and resumed at 10:10
    // still fires at 10:30; resumed at 11:00 it fires at once.
    armOnceTimer(id, std::max(e.task.next_run_at, now()));
  } else if (e.task.schedule_type != "event") {
    const std::string expr = e.pausedCronExpr.empty() ? e.task.cron_expr : e.pausedCronExpr;
    auto schedule = cron::Parse(expr, runner_->zone());
    // Returns before the status changes, so the task stays paused or failed and can be resumed
    // again.
    if (!schedule) return Fail(Wrap(schedule.error(), "scheduler: resume add cron func"));
    e.cronEntry = addCronJob(*schedule, id);
    e.pausedCronExpr.clear();
  }
  e.task.status = "active";
  // The count of consecutive errors starts again from zero, so failures before the resume no
  // longer weigh on the task.
  consecutiveErrors_.erase(id);
  if (taskRepo_) {
    if (auto st = taskRepo_->UpdateStatus(Context::Background(), id, "active"); !st) {
      log_.Warn("scheduler: persist resume status failed (non-fatal)", {F("id", id), logging::Err(st.error())});
    }
  }
  log_.Info("scheduler: schedule resumed", {F("id", id)});
  return Ok();
}

Status LiteEngine::ExecuteNow(const Context&, const std::string& tenant_id, const std::string& id) {
  // An empty tenant skips the ownership test, as it does in List.
  if (!tenant_id.empty() && !ownsScheduleID(tenant_id, id)) {
    log_.Warn("scheduler: cross-tenant execute-now rejected", {F("tenant_id", tenant_id), F("schedule_id", id)});
    return Fail(denied(tenant_id, id));
  }
  {
    std::shared_lock lock(mu_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return Fail(notFound(id));
    const EngineTask& t = it->second->task;
    // A paused task may still be run by hand. A failed one has to be resumed first, and a
    // completed one-shot is refused as well.
    if (t.status == "error" || (t.schedule_type == "once" && t.status == "completed")) {
      return Fail(Errorf("scheduler: task {} is in status {}, resume it first", id, t.status));
    }
  }
  // Does not wait for a slot: with none free the caller gets an error at once and nothing is
  // queued.
  if (!slots_->TryAcquire()) return Fail(Errorf("scheduler: concurrency limit reached, skip execute-now for {}", id));
  // The slot taken here is the run's: nothing can take it between the
  // answer and the run's start.
  auto slot = std::make_shared<detail::SlotHold>(slots_);
  std::weak_ptr<LiteEngine> weak = weak_from_this();
  // Copied because the failure callback may run after the engine is gone.
  const logging::Logger log = log_;
  auto st = group_->GoWithCallback(
      "scheduler-execute-now",
      [log, id](const std::string&, const std::string& failure, const std::string&) {
        log.Error("scheduler: execute-now panic", {F("id", id), F("panic", failure)});
      },
      [weak, id, slot](const Context& ctx) {
        if (auto self = weak.lock()) self->executeOnFire(ctx, id, slot);
      });
  if (!st) return Fail(Wrap(st.error(), "scheduler: execute-now not started for {}", id));
  log_.Info("scheduler: execute-now dispatched", {F("tenant_id", tenant_id), F("id", id)});
  return Ok();
}

void LiteEngine::renameEntry(const std::string& old_id, const std::string& new_id) {
  // Takes mu_ itself, so the caller must not hold it; Update releases its lock before the call.
  std::unique_lock lock(mu_);
  auto it = tasks_.find(old_id);
  if (it == tasks_.end()) return;
  // This copy keeps the entry alive across the erase.
  EntryPtr entry = it->second;
  tasks_.erase(it);
  entry->task.id = new_id;
  // Replaces whatever is listed under the new id without disarming it; Update removes that task
  // beforehand.
  tasks_[new_id] = entry;
  if (auto c = consecutiveErrors_.find(old_id); c != consecutiveErrors_.end()) {
    consecutiveErrors_[new_id] = c->second;
    consecutiveErrors_.erase(old_id);
  }
  if (entry->task.schedule_type == "once") {
    // The armed callback captured the old id and would look for a task that no longer exists, so
    // it is stopped and armed again under the new one. A paused one-shot gets no timer until it is
    // resumed.
    stopOnceTimer(old_id);
    if (entry->task.status == "active") armOnceTimer(new_id, std::max(entry->task.next_run_at, now()));
  } else if (entry->cronEntry != 0) {
    runner_->Remove(entry->cronEntry);
    // Stays 0 if the expression cannot be parsed below: the task is then listed under its new id
    // but has no cron job.
    entry->cronEntry = 0;
    const std::string expr = entry->task.cron_expr.empty() ? entry->pausedCronExpr : entry->task.cron_expr;
    if (!expr.empty()) {
      auto schedule = cron::Parse(expr, runner_->zone());
      if (!schedule) {
        log_.Error("scheduler: rename re-register cron failed", {F("old_id", old_id), F("new_id", new_id),
                                                                 F("expr", expr), logging::Err(schedule.error())});
      } else {
        entry->cronEntry = addCronJob(*schedule, new_id);
      }
    }
  }
  log_.Info("scheduler: rename entry", {F("old_id", old_id), F("new_id", new_id)});
}

Status LiteEngine::Update(const Context& ctx, const std::string& tenant_id, const std::string& id,
                          const std::string& description, const std::string& schedule_type,
                          const std::string& cron_expr) {
  if (!ownsScheduleID(tenant_id, id)) {
    log_.Warn("scheduler: cross-tenant update rejected", {F("tenant_id", tenant_id), F("schedule_id", id)});
    return classifyAbsentOrDenied(tenant_id, id);
  }
  // The new definition is checked before anything changes: a rejected one
  // keeps the old task.
  const std::string kind = schedule_type.empty() ? "cron" : schedule_type;
  auto expr = resolveExpression(ctx, kind, description, cron_expr);
  if (!expr) return Fail(Wrap(expr.error(), "scheduler: update create new failed"));
  const Time created = now();
  auto plan = planDefinition(kind, *expr, created);
  if (!plan) return Fail(Wrap(plan.error(), "scheduler: update create new failed"));

  std::optional<std::string> duplicate;
  if (kind != "once") {
    // The id being updated is excluded, so saving a task unchanged does not make it a duplicate of
    // itself.
    duplicate = findDuplicateForTenant(tenant_id, description, kind, kind == "cron" ? normalizeCronExpr(*expr) : *expr,
                                       id);
  }
  // A duplicate keeps its own title, so none is generated for it.
  const std::string title = duplicate ? "" : generateTitle(ctx, llm_.get(), description, *expr);
  std::unique_lock lock(mu_, std::defer_lock);
  if (duplicate) {
    // The tenant's identical task takes the updated id.
    lock.lock();
    if (auto it = tasks_.find(id); it != tasks_.end()) {
      // The updated task goes first, or its job would stay armed under an id that the duplicate is
      // about to take. When A is updated to equal B, A is removed and B continues as A, so the
      // caller's id stays valid and B's disappears.
      disarmLocked(*it->second);
      tasks_.erase(it);
    }
    consecutiveErrors_.erase(id);
    // renameEntry takes mu_ itself and would deadlock if it were still held here.
    lock.unlock();
    renameEntry(*duplicate, id);
    lock.lock();
  } else {
    lock.lock();
    if (auto it = tasks_.find(id); it != tasks_.end()) {
      disarmLocked(*it->second);
      tasks_.erase(it);
    }
    consecutiveErrors_.erase(id);
    // The entry is new even though its id is not: it starts active with a new creation time, also
    // when the old task was paused.
    installLocked(newEntry(id, title, description, *plan, created), *plan);
  }
  // Still under the lock, so that storage ends as memory does when updates
  // race: the old row and the new one change places in one transaction.
  auto it = tasks_.find(id);
  // In the duplicate branch the lock was released for a moment, so another call may have deleted
  // the task; then there is no row to write.
  if (taskRepo_ && it != tasks_.end()) {
    SchedulerTask row = rowOf(it->second->task);
    if (auto st = taskRepo_->Replace(ctx, &row, duplicate.value_or("")); !st) {
      log_.Warn("scheduler: update rename DB id failed (non-fatal, memory ok)",
                {F("new_id", duplicate.value_or(id)), F("schedule_id", id), logging::Err(st.error())});
    }
  }
  lock.unlock();
  log_.Info("scheduler: task updated",
            {F("id", id), DescLen(description), DescSha(description), F("schedule_type", kind)});
  return Ok();
}

Result<std::vector<EngineTask>> LiteEngine::List(const Context& ctx, const std::string& tenant_id) {
  std::vector<EngineTask> out;
  std::shared_ptr<TaskRepository> repo;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, entry] : tasks_) {
      // Copies the task, so the result can be read after the lock is released.
      if (tenant_id.empty() || ownsScheduleID(tenant_id, id)) out.push_back(entry->task);
    }
    repo = taskRepo_;
  }
  if (repo) {
    // Only finished and failed rows can be missing from memory's copies.
    auto rows = repo->ListWithStatus(ctx, {"completed", "error"});
    if (!rows) {
      // History is an extra: without it the caller still gets the tasks held in memory.
      log_.Warn("scheduler: list DB history failed (non-fatal)", {F("tenant_id", tenant_id), logging::Err(rows.error())});
    } else {
      // Holds the ids taken from memory, as copies, because out grows below and may move its
      // elements. Memory wins over a stored row with the same id.
      std::vector<std::string> seen;
      seen.reserve(out.size());
      for (const auto& t : out) seen.push_back(t.id);
      std::sort(seen.begin(), seen.end());
      for (const auto& row : *rows) {
        if (row.status != "completed" && row.status != "error") continue;
        if (!tenant_id.empty() && !ownsScheduleID(tenant_id, row.id)) continue;
        if (std::binary_search(seen.begin(), seen.end(), row.id)) continue;
        out.push_back(ToEngineTask(row));
      }
    }
  }
  // Newest first. Equal creation times are ordered by id, so the order does not depend on where a
  // task was found.
  std::stable_sort(out.begin(), out.end(), [](const EngineTask& a, const EngineTask& b) {
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    return a.id < b.id;
  });
  return out;
}

// ---- start-up ------------------------------------------------------------------------------

Status LiteEngine::LoadAndCatchUp(const Context& ctx, int64_t maxCatchUp) {
  std::shared_ptr<TaskRepository> repo;
  {
    std::shared_lock lock(mu_);
    repo = taskRepo_;
  }
  // Without storage there is nothing to restore, which is not an error.
  if (!repo) return Ok();
  // Runs the previous process did not finish are settled first, so that an
  // interrupted one-shot task is retired before the catch-up looks at it.
  settleInterruptedRuns(ctx);
  auto rows = repo->List(ctx);
  if (!rows) return Fail(Wrap(rows.error(), "scheduler: load tasks from DB"));
  // One reading serves all rows, so they are judged expired or not against the same instant.
  const Time at = now();
  int64_t loaded = 0;
  int64_t caught_up = 0;
  std::vector<std::string> start_now;
  {
    std::unique_lock lock(mu_);
    for (const auto& row : *rows) {
      const std::string& status = row.status;
      // Rows in other states are not loaded; List reads the completed ones from storage.
      if (status != "active" && status != "paused" && status != "error") continue;
      // A task already in memory keeps its state and its timer, so loading twice does not arm it
      // twice.
      if (tasks_.contains(row.id)) continue;
      auto entry = std::make_shared<liteTaskEntry>();
      entry->task = ToEngineTask(row);
      // Rows without a type are treated as "cron", the same default as in Create.
      const std::string kind = row.schedule_type.empty() ? "cron" : row.schedule_type;
      entry->task.schedule_type = kind;
      if (status != "active") {
        // Paused and failed tasks come back as they were: listed, resumable, unarmed.
        if (IsCronLike(kind)) entry->pausedCronExpr = row.cron_expr;
        // ToEngineTask left Time::Zero() for the missing time; the load time takes its place.
        if (kind == "once" && !row.next_run_at) entry->task.next_run_at = at;
        tasks_[row.id] = entry;
        ++loaded;
        continue;
      }
      if (kind == "once") {
        // A row without a time counts as due now and therefore goes through the catch-up below.
        const Time fire = row.next_run_at.value_or(at);
        entry->task.next_run_at = fire;
        if (fire.After(at)) {
          tasks_[row.id] = entry;
          armOnceTimer(row.id, fire);
        } else if (maxCatchUp < 1 || caught_up < maxCatchUp) {
          // A limit below 1 means no limit. With a limit of 2 and three expired one-shots, the
          // first two rows are caught up and the third is skipped.
          tasks_[row.id] = entry;
          // Without a callback there is nothing to execute yet, so the id waits until
          // SetExecuteCallback provides one.
          if (onExecute_) {
            start_now.push_back(row.id);
          } else {
            heldCatchUps_.push_back(row.id);
          }
          log_.Info("scheduler: catch-up expired once task", {F("id", row.id)});
          ++caught_up;
        } else {
          // The row is left as it is and the task does not enter memory, so it can be considered
          // again at a later load.
          log_.Warn("scheduler: catch-up limit reached, skip expired once", {F("id", row.id), F("skipped", 1)});
          continue;
        }
      } else if (kind == "event") {
        tasks_[row.id] = entry;
      } else {
        // A row whose expression does not parse is skipped by itself and does not fail the load of
        // the others.
        auto schedule = cron::Parse(row.cron_expr, runner_->zone());
        if (!schedule) {
          log_.Warn("scheduler: failed to load task from DB", {F("id", row.id), logging::Err(schedule.error())});
          continue;
        }
        tasks_[row.id] = entry;
        entry->cronEntry = addCronJob(*schedule, row.id);
      }
      ++loaded;
    }
  }
  // Started after mu_ is released and the whole table is filled, so a catch-up does not run
  // against a half-loaded one.
  for (const auto& id : start_now) startCatchUp(id);
  if (loaded > 0) {
    log_.Info("scheduler: loaded tasks from DB", {F("count", loaded), F("catch_up_executed", caught_up)});
  }
  return Ok();
}

void LiteEngine::startCatchUp(const std::string& id) {
  std::weak_ptr<LiteEngine> weak = weak_from_this();
  // Runs directly in the group without a timer, so onceTimers_ has no entry for this id and
  // stopOnceTimer cannot call the run back.
  auto st = group_->Go("scheduler-catch-up", [weak, id](const Context& ctx) {
    if (auto self = weak.lock()) self->fire(ctx, id, FireMode::kWait);
  });
  // A group that takes no tasks is stopping: the task stays active in
  // storage and is caught up at the next start.
  if (!st) log_.Warn("scheduler: catch-up not started", {F("id", id), logging::Err(st.error())});
}

}  // namespace tovarin::scheduler
