// Keeps the store of evolved skills in order. One scan archives the active
// skills nobody used for 30 days, marks near-duplicates "pending_merge" (the
// one listed earlier), and improves the prompt of every heavily used skill,
// publishing the result as a new version behind the staged blue-green
// switch. Scans run every interval in a background task and on request.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/task_group.hpp"
#include "common/time.hpp"
#include "evolution/guards.hpp"
#include "evolution/optimizer.hpp"
#include "evolution/skills.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/ports/llm.hpp"

namespace tovarin::evolution {

inline constexpr Duration kCuratorDefaultInterval = std::chrono::hours(6);
inline constexpr Duration kCuratorStaleAge = std::chrono::hours(720);
inline constexpr int64_t kCuratorHotThreshold = 10;
inline constexpr double kCuratorDuplicateThreshold = 0.8;

// Every list is written as a list, empty ones included.
struct CuratorReport {
  std::vector<std::string> archived;
  std::vector<std::string> merged;
  std::vector<std::string> improved;
  std::vector<std::string> errors;
};

class SkillCurator {
 public:
  virtual ~SkillCurator() = default;
  // Never fails: each failure is one message in the report.
  virtual Result<CuratorReport> ScanAndCurate(const Context& ctx) = 0;
  // Scans every interval (0 or less: 6 h), the first one interval from now.
  virtual Status Start(const Context& ctx, Duration interval) = 0;
  virtual Status Stop() = 0;
};

class curatorImpl final : public SkillCurator, public std::enable_shared_from_this<curatorImpl> {
 public:
  // store may be absent (every scan is then empty), and so may the model
  // client and the optimiser.
  curatorImpl(std::shared_ptr<SkillCuratorStore> store, std::shared_ptr<ports::LLMClient> llm,
              std::shared_ptr<SkillOptimizer> optimizer, logging::Logger logger, std::shared_ptr<Clock> clock,
              TaskGroup* tasks);

  Result<CuratorReport> ScanAndCurate(const Context& ctx) override;
  Status Start(const Context& ctx, Duration interval) override;
  Status Stop() override;

 private:
  void loop(const Context& ctx, Duration interval, const Context& stop);
  void scanStale(const Context& ctx, CuratorReport& report);
  void scanDuplicate(const Context& ctx, CuratorReport& report);
  void scanHot(const Context& ctx, CuratorReport& report);
  Status improveSkill(const Context& ctx, const Skill& skill);
  Status improveSkillIterative(const Context& ctx, const Skill& skill);
  Status improveSkillSingle(const Context& ctx, const Skill& skill);
  Status publishNewVersion(const Context& ctx, const Skill& parent, const std::string& prompt);

  std::mutex mu_;
  std::shared_ptr<SkillCuratorStore> store_;
  std::shared_ptr<ports::LLMClient> llm_;
  std::shared_ptr<BlueGreenDeployer> deployer_;
  std::shared_ptr<SkillOptimizer> optimizer_;
  logging::Logger logger_;
  std::shared_ptr<Clock> clock_;
  TaskGroup* tasks_;
  bool started_ = false;
  CancelFunc stop_;  // closes the running loop's stop signal
};

// The curator over a store; a store without the curator's scans gives a
// curator whose scans do nothing (with one warning). clock and tasks are for
// tests and the ordered stop: null means the system clock and ProcessTasks().
std::shared_ptr<SkillCurator> NewSkillCuratorWithOptimizer(std::shared_ptr<SkillStore> store,
                                                          std::shared_ptr<ports::LLMClient> llm,
                                                          std::shared_ptr<SkillOptimizer> optimizer,
                                                          logging::Logger logger,
                                                          std::shared_ptr<Clock> clock = nullptr,
                                                          TaskGroup* tasks = nullptr);

// Lower-cased words of the name and of every tag.
std::set<std::string> tokenizeSkill(const Skill& skill);
// Intersection over union of the two token sets; 0 when both are empty.
double jaccardSimilarity(const Skill& a, const Skill& b);

}  // namespace tovarin::evolution
