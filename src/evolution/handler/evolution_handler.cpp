/*
 * Serves the evolution functions over HTTP: each handler checks its input and the collaborator it
 * needs, calls it with the request's context and answers with JSON or an error code. Quality rules
 * and the audit trail live in this object's memory, each behind its own mutex; the rest belongs to
 * the engines and stores passed in. Collaborators may be null, in which case the routes that need
 * them answer as unavailable. Changing a rule and running a heal leave audit events, which
 * GetAudit reads back.
 */
#include "evolution/handler/evolution_handler.hpp"

#include <limits>

#include "common/record.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "foundation/response/response.hpp"

namespace tovarin::evolution::handler {

namespace {

// The HTTP status is the code without its last two digits, so codes must be built that way: 40000
// / 100 gives 400. Nothing is thrown, so a handler must return after calling this.
void fail(net::Request& c, int code, std::string message) {
  response::ErrorResponse(c, code / 100, code, std::move(message));
}

std::string nowText() { return FormatRFC3339(Time::Now()); }

// The body decoded into a fresh record; on failure the 400 is answered.
template <class T>
bool decodeBody(net::Request& c, T& target) {
  // Malformed JSON and JSON that does not fit the record end in the same Status and so in the same
  // answer. When this returns false the response is already written, and the caller must not write
  // another.
  auto body = c.ShouldBindJSON();
  Status st = body ? FromJson(*body, target) : Status(Fail(body.error()));
  if (st) return true;
  fail(c, kCodeBadRequest, "invalid request body: " + st.error().message());
  return false;
}

// A limit in [1, max] as given, otherwise 50.
int64_t limitFrom(const net::Request& c, int64_t max) {
  // A missing, non-numeric, zero or too large limit falls back to 50 and is not cut to max: with
  // max 200, a limit of 200 is kept, but 201 gives 50.
  auto raw = c.GetQuery("limit");
  const int64_t n = raw ? digitsOnly(*raw) : 0;
  return n >= 1 && n <= max ? n : 50;
}

}  // namespace

// Reads a plain non-negative decimal number. Any other character, including a sign or a space,
// makes the whole text 0, and so does an empty text; "12" gives 12, "-5" and "12a" give 0.
int64_t digitsOnly(std::string_view text) {
  int64_t n = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return 0;
    // Tests before multiplying, since signed overflow is undefined. The largest value is
    // 9223372036854775807: after the digits 922337203685477580 a 7 still fits, while an 8
    // saturates. The loop then goes on, n stays at the maximum, and a later non-digit still turns
    // the result into 0.
    if (n > (std::numeric_limits<int64_t>::max() - (ch - '0')) / 10) {
      n = std::numeric_limits<int64_t>::max();
    } else {
      n = n * 10 + (ch - '0');
    }
  }
  return n;
}

std::shared_ptr<EvolutionHandler> NewEvolutionHandler(
    std::shared_ptr<EvolutionEngine> engine, std::shared_ptr<SkillStore> store, std::shared_ptr<LessonEngine> lessons,
    std::shared_ptr<ErrorDetector> detector, std::shared_ptr<MetaPlanner> planner,
    std::shared_ptr<SelfHealingTaskRunner> runner, std::shared_ptr<SkillCurator> curator,
    std::shared_ptr<Watchdog> watchdog) {
  return std::make_shared<EvolutionHandler>(std::move(engine), std::move(store), std::move(lessons),
                                            std::move(detector), std::move(planner), std::move(runner),
                                            std::move(curator), std::move(watchdog));
}

EvolutionHandler::EvolutionHandler(std::shared_ptr<EvolutionEngine> engine, std::shared_ptr<SkillStore> store,
                                   std::shared_ptr<LessonEngine> lessons, std::shared_ptr<ErrorDetector> detector,
                                   std::shared_ptr<MetaPlanner> planner,
                                   std::shared_ptr<SelfHealingTaskRunner> runner,
                                   std::shared_ptr<SkillCurator> curator, std::shared_ptr<Watchdog> watchdog)
    : engine_(std::move(engine)),
      store_(std::move(store)),
      lessons_(std::move(lessons)),
      detector_(std::move(detector)),
      planner_(std::move(planner)),
      runner_(std::move(runner)),
      curator_(std::move(curator)),
      watchdog_(std::move(watchdog)) {
  // The built-in rules are in place before the handler can be shared, so the first ListRules
  // already returns them.
  initBuiltinRules();
}

void EvolutionHandler::initBuiltinRules() {
  // Taken once, so that all built-in rules carry the same creation time.
  const std::string now = nowText();
  const QualityRule builtins[] = {
      {"rq-redline", "RedLineFiles", "禁止修改红线文件（roles / jwt / password）", true, "error", now},
      {"rq-coverage", "TestCoverage", "新增代码必须有测试覆盖", true, "warning", now},
      {"rq-rollback", "RollbackPlan", "部署必须有回滚计划", true, "warning", now},
      {"rq-perf", "PerformanceCheck", "性能不能退化（P99 < 5s）", true, "warning", now},
      {"rq-security", "SecurityScan", "安全扫描必须通过", true, "error", now},
  };
  std::unique_lock lk(mu_);
  // Keyed by id, so an upsert that sends one of these ids replaces the built-in rule.
  for (const auto& r : builtins) rules_[r.id] = r;
}

// The event is complete before the lock is taken, which keeps the locked part down to the append
// and the trimming. Once kMaxAuditEvents is passed, the oldest events are dropped first.
void EvolutionHandler::recordAudit(std::string_view event, Json data) {
  Json e = Json::object();
  e["id"] = NewUUID();
  e["event"] = std::string(event);
  e["timestamp"] = nowText();
  e["data"] = std::move(data);
  // This takes auditMu_ itself, so it must not be called by code that already holds that lock.
  std::lock_guard lk(auditMu_);
  auditEvents_.push_back(std::move(e));
  while (auditEvents_.size() > kMaxAuditEvents) auditEvents_.pop_front();
}

void EvolutionHandler::GetStatus(net::Request& c) {
  // The missing engine is answered before anything is dereferenced; the other handlers with a
  // collaborator follow the same pattern.
  if (!engine_) return fail(c, kCodeUnavailable, "evolution engine not configured");
  auto stats = engine_->GetStats(c.Context());
  if (!stats) return fail(c, kCodeInternal, stats.error().message());
  response::SuccessResponse(c, ToJson(*stats));
}

void EvolutionHandler::ListRules(net::Request& c) {
  Json rules = Json::array();
  {
    // The shared lock lets several readers list at once. The rules are copied to JSON inside this
    // block, so the response is written after the lock is released.
    std::shared_lock lk(mu_);
    for (const auto& [id, r] : rules_) rules.push_back(ToJson(r));
  }
  // Counted before rules is moved into the answer, since a moved-from array no longer tells its
  // size.
  const auto total = static_cast<int64_t>(rules.size());
  response::SuccessResponse(c, Json{{"rules", std::move(rules)}, {"total", total}});
}

void EvolutionHandler::UpsertRule(net::Request& c) {
  QualityRule rule;
  if (!decodeBody(c, rule)) return;
  if (rule.name.empty()) return fail(c, kCodeBadRequest, "name required");
  {
    // The body was read and checked before this point, so a slow or bad request never holds the
    // lock.
    std::unique_lock lk(mu_);
    // A rule without an id is new and gets "rq-" with the first eight characters of a UUID. A
    // given id is used as it stands, whether or not it exists yet.
    if (rule.id.empty()) rule.id = "rq-" + NewUUID().substr(0, 8);
    if (rule.created_at.empty()) rule.created_at = nowText();
    // The whole rule is replaced, not merged: fields left out of the body take the record's
    // defaults, and an omitted created_at becomes the current time.
    rules_[rule.id] = rule;
    // Runs while mu_ is held and takes auditMu_ inside, so the order is mu_ first, then auditMu_.
    // Taking them the other way round elsewhere could deadlock.
    recordAudit("rule_upsert", Json{{"rule_id", rule.id}, {"name", rule.name}});
  }
  response::SuccessResponse(c, ToJson(rule));
}

// Turns a reported error into a plan and runs it within the request, so the client waits for the
// outcome. Both the error type and the two collaborators are checked before a record is made, so a
// refused request leaves no trace in the detector or the audit trail.
void EvolutionHandler::TriggerHeal(net::Request& c) {
  HealRequest req;
  if (!decodeBody(c, req)) return;
  if (req.error_type.empty()) return fail(c, kCodeBadRequest, "error_type required");
  if (!planner_ || !runner_) {
    return fail(c, kCodeUnavailable, "self-healing dependencies not configured (planner/runner)");
  }
  // Three occurrences: enough for the record to count as recurring.
  auto record = std::make_shared<ErrorRecord>(ErrorRecord{.id = NewUUID(),
                                                          .timestamp = Time::Now(),
                                                          .error_type = req.error_type,
                                                          .message = req.message,
                                                          .stack = req.stack,
                                                          .source = req.source,
                                                          .count = 3});
  // Only the default detector is handed the record; for a null or different detector the cast
  // gives null and the heal goes on without it. The record is added before planning, so it stays
  // there even if the heal fails.
  if (auto d = std::dynamic_pointer_cast<DefaultErrorDetector>(detector_)) d->AddRecord(record);

  // One time limit covers planning and running together, so a slow plan leaves less time for the
  // run. The request's own cancellation applies as well.
  auto [ctx, cancel] = WithTimeout(c.Context(), kHealTimeout);
  CancelGuard guard(cancel);
  auto plan = planner_->Plan(ctx, record);
  if (!plan) {
    // The stage tells the two failures apart in the audit trail: plan here, run below.
    recordAudit("heal_failed", Json{{"error", plan.error().message()}, {"stage", "plan"}});
    return fail(c, kCodeInternal, "plan generation failed: " + plan.error().message());
  }
  // The runner gets a pointer into plan, which stays alive until this function returns.
  auto result = runner_->Run(ctx, &*plan);
  if (!result) {
    recordAudit("heal_failed", Json{{"error", result.error().message()}, {"stage", "run"}});
    return fail(c, kCodeInternal, "heal execution failed: " + result.error().message());
  }
  // Completed means that the run returned a result. That result may still say success false, which
  // is audited and answered with the normal response, so clients must read the field.
  recordAudit("heal_completed", Json{{"task_id", result->task_id},
                                     {"success", result->success},
                                     {"steps", static_cast<int64_t>(result->steps.size())}});
  response::SuccessResponse(c, ToJson(*result));
}

// Returns the newest events, oldest of them first.
void EvolutionHandler::GetAudit(net::Request& c) {
  const int64_t limit = limitFrom(c, 200);
  // Held until the answer is built, so that the events and the total describe the same moment.
  std::lock_guard lk(auditMu_);
  Json events;  // null while nothing has been recorded
  if (!auditEvents_.empty()) {
    events = Json::array();
    const size_t n = std::min(auditEvents_.size(), static_cast<size_t>(limit));
    // Starts n places before the end: with five events and a limit of 3 it copies indexes 2, 3 and
    // 4. As n is at most the size, the subtraction cannot wrap.
    for (size_t i = auditEvents_.size() - n; i < auditEvents_.size(); ++i) events.push_back(auditEvents_[i]);
  }
  // Here total is the number of events kept, which can exceed the number returned.
  response::SuccessResponse(c, Json{{"events", std::move(events)},
                                    {"total", static_cast<int64_t>(auditEvents_.size())},
                                    {"limit", limit}});
}

void EvolutionHandler::GetInsights(net::Request& c) {
  if (!lessons_) return fail(c, kCodeUnavailable, "lesson engine not configured");
  auto lessons = lessons_->ListLessons(c.Context(), c.Query("status"));
  if (!lessons) return fail(c, kCodeInternal, lessons.error().message());
  // Read before the list is converted, and equal to the number of lessons in this answer.
  const auto total = static_cast<int64_t>(lessons->size());
  response::SuccessResponse(c, Json{{"lessons", ToJson(*lessons)}, {"total", total}});
}

void EvolutionHandler::ListSkills(net::Request& c) {
  if (!store_) return fail(c, kCodeUnavailable, "skill store not configured");
  const int64_t limit = limitFrom(c, 500);
  auto offset_raw = c.GetQuery("offset");
  // An unreadable or negative offset becomes 0, so the listing starts at the beginning instead of
  // failing.
  const int64_t offset = offset_raw ? digitsOnly(*offset_raw) : 0;
  auto skills = store_->ListSkills(c.Context(), c.Query("tenant_id"), c.Query("category"), c.Query("status"), limit,
                                   offset);
  if (!skills) return fail(c, kCodeInternal, skills.error().message());
  // The size of this page, not of all matching skills, so a client cannot work out the number of
  // pages from it.
  const auto total = static_cast<int64_t>(skills->size());
  response::SuccessResponse(c, Json{{"skills", ToJson(*skills)}, {"total", total}});
}

void EvolutionHandler::GetSkillLineage(net::Request& c) {
  const std::string id = c.Param("id");
  if (id.empty()) return fail(c, kCodeBadRequest, "missing skill id");
  if (!store_) return fail(c, kCodeUnavailable, "skill store not configured");
  // The skill is looked up first, so that an unknown id is answered as not found and the later
  // lineage failure can be an internal error.
  auto skill = store_->Get(c.Context(), id);
  if (!skill) return fail(c, kCodeNotFound, "skill not found");
  auto lineage = store_->GetLineage(c.Context(), id);
  if (!lineage) return fail(c, kCodeInternal, lineage.error().message());
  // A skill without recorded lineage stands as its own only generation, so a found skill gives at
  // least 1.
  if (lineage->empty()) lineage->push_back(*skill);
  const auto generations = static_cast<int64_t>(lineage->size());
  response::SuccessResponse(
      c, Json{{"skill", ToJson(*skill)}, {"lineage", ToJson(*lineage)}, {"generations", generations}});
}

void EvolutionHandler::TriggerCuratorScan(net::Request& c) {
  if (!curator_) return fail(c, kCodeUnavailable, "curator not available");
  // On the request's context: a client that leaves ends the scan's model calls.
  auto report = curator_->ScanAndCurate(c.Context());
  if (!report) return fail(c, kCodeInternal, report.error().message());
  // Problems that the scan collected in its report are part of a normal answer; only a scan that
  // returns no report is answered as an error.
  response::SuccessResponse(c, Json{{"archived", ToJson(report->archived)},
                                    {"merged", ToJson(report->merged)},
                                    {"improved", ToJson(report->improved)},
                                    {"errors", ToJson(report->errors)}});
}

void EvolutionHandler::CheckWatchdog(net::Request& c) {
  if (!watchdog_) return fail(c, kCodeUnavailable, "watchdog not available");
  auto checked = watchdog_->CheckRedLines(c.Context());
  std::vector<std::string> violations = checked ? checked->violations : std::vector<std::string>{};
  // An empty list is sent as null, not as an empty array, just as GetAudit does before its first
  // event.
  Json list = violations.empty() ? Json() : ToJson(violations);
  response::SuccessResponse(c, Json{{"violations", std::move(list)},
                                    {"passed", violations.empty()},
                                    {"thresholds", ToJson(DefaultWatchdogThresholds())}});
}

// Each route captures its own copy of the shared pointer, so the handler lives as long as any of
// these routes does, even if the caller lets go of it.
void MountEvolutionRoutes(net::RouterGroup& v1, const std::shared_ptr<EvolutionHandler>& h) {
  v1.GET("/evolution/status", [h](net::Request& c) { h->GetStatus(c); });
  v1.GET("/evolution/rules", [h](net::Request& c) { h->ListRules(c); });
  v1.POST("/evolution/rules", [h](net::Request& c) { h->UpsertRule(c); });
  v1.POST("/evolution/heal", [h](net::Request& c) { h->TriggerHeal(c); });
  v1.GET("/evolution/audit", [h](net::Request& c) { h->GetAudit(c); });
  v1.GET("/evolution/insights", [h](net::Request& c) { h->GetInsights(c); });
  v1.GET("/evolution/skills", [h](net::Request& c) { h->ListSkills(c); });
  v1.GET("/evolution/skills/:id/lineage", [h](net::Request& c) { h->GetSkillLineage(c); });
  v1.POST("/evolution/curator/scan", [h](net::Request& c) { h->TriggerCuratorScan(c); });
  v1.GET("/evolution/watchdog/check", [h](net::Request& c) { h->CheckWatchdog(c); });
}

}  // namespace tovarin::evolution::handler
