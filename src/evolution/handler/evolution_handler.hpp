// The evolution dashboard's endpoints under /api/v1/evolution: engine
// statistics, quality rules, a manual self-healing run for a reported
// error, the audit log of what was done here, lessons, skills with their
// lineage, a manual curator scan and the watchdog's red-line check. The
// rules and the audit log live in memory only.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "evolution/curator.hpp"
#include "evolution/engine.hpp"
#include "evolution/errors.hpp"
#include "evolution/guards.hpp"
#include "evolution/healing.hpp"
#include "evolution/lessons.hpp"
#include "evolution/skills.hpp"
#include "net/request.hpp"
#include "net/router.hpp"

namespace tovarin::evolution::handler {

inline constexpr int kCodeBadRequest = 40000;
inline constexpr int kCodeNotFound = 40400;
inline constexpr int kCodeInternal = 50000;
inline constexpr int kCodeUnavailable = 50300;
inline constexpr size_t kMaxAuditEvents = 1000;
inline constexpr Duration kHealTimeout = std::chrono::seconds(30);

struct QualityRule {
  static constexpr std::string_view kRecordName = "QualityRule";
  std::string id;
  std::string name;
  std::string description;
  bool enabled = false;
  std::string severity;
  std::string created_at;  // RFC 3339, whole seconds, local offset

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("Name", "name", r.name);
    v("Description", "description", r.description);
    v("Enabled", "enabled", r.enabled);
    v("Severity", "severity", r.severity);
    v("CreatedAt", "created_at", r.created_at);
  }
};

struct HealRequest {
  static constexpr std::string_view kRecordName = "HealRequest";
  std::string error_type;
  std::string message;
  std::string source;
  std::string stack;
  bool force = false;  // accepted, not used

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ErrorType", "error_type", r.error_type);
    v("Message", "message", r.message);
    v("Source", "source", r.source);
    v("Stack", "stack", r.stack);
    v("Force", "force", r.force);
  }
};

class EvolutionHandler {
 public:
  // Every collaborator may be absent: the routes that need it answer 503.
  EvolutionHandler(std::shared_ptr<EvolutionEngine> engine, std::shared_ptr<SkillStore> store,
                   std::shared_ptr<LessonEngine> lessons, std::shared_ptr<ErrorDetector> detector,
                   std::shared_ptr<MetaPlanner> planner, std::shared_ptr<SelfHealingTaskRunner> runner,
                   std::shared_ptr<SkillCurator> curator, std::shared_ptr<Watchdog> watchdog);

  void GetStatus(net::Request& c);
  void ListRules(net::Request& c);
  void UpsertRule(net::Request& c);
  void TriggerHeal(net::Request& c);
  void GetAudit(net::Request& c);
  void GetInsights(net::Request& c);
  void ListSkills(net::Request& c);
  void GetSkillLineage(net::Request& c);
  void TriggerCuratorScan(net::Request& c);
  void CheckWatchdog(net::Request& c);

 private:
  void initBuiltinRules();
  void recordAudit(std::string_view event, Json data);

  mutable std::shared_mutex mu_;  // before auditMu_
  std::shared_ptr<EvolutionEngine> engine_;
  std::shared_ptr<SkillStore> store_;
  std::shared_ptr<LessonEngine> lessons_;
  std::shared_ptr<ErrorDetector> detector_;
  std::shared_ptr<MetaPlanner> planner_;
  std::shared_ptr<SelfHealingTaskRunner> runner_;
  std::shared_ptr<SkillCurator> curator_;
  std::shared_ptr<Watchdog> watchdog_;
  std::map<std::string, QualityRule> rules_;
  mutable std::mutex auditMu_;
  std::deque<Json> auditEvents_;  // oldest first
};

std::shared_ptr<EvolutionHandler> NewEvolutionHandler(
    std::shared_ptr<EvolutionEngine> engine, std::shared_ptr<SkillStore> store, std::shared_ptr<LessonEngine> lessons,
    std::shared_ptr<ErrorDetector> detector, std::shared_ptr<MetaPlanner> planner,
    std::shared_ptr<SelfHealingTaskRunner> runner, std::shared_ptr<SkillCurator> curator,
    std::shared_ptr<Watchdog> watchdog);

// A query number made of the digits 0-9 only; anything else (or nothing)
// reads as 0. Saturates instead of overflowing.
int64_t digitsOnly(std::string_view text);

// The ten routes on the "/api/v1" group.
void MountEvolutionRoutes(net::RouterGroup& v1, const std::shared_ptr<EvolutionHandler>& h);

}  // namespace tovarin::evolution::handler
