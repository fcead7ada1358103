// The evolution engine: counts interactions, feeds the observer, and in an
// evolution run mines the collected observations into patterns, has a model
// write one draft skill per pattern and activates the drafts that pass the
// gate. Its counters survive a restart through the meta repository.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/task_group.hpp"
#include "common/time.hpp"
#include "evolution/generator.hpp"
#include "evolution/lessons.hpp"
#include "evolution/observer.hpp"
#include "evolution/skills.hpp"

namespace tovarin::evolution {

struct EvolutionConfig {
  static constexpr std::string_view kRecordName = "EvolutionConfig";
  bool enabled = false;  // carried; the loop runs whatever it says
  // Interactions that must have accumulated before a loop tick evolves.
  int64_t interval = 0;
  // The loop's period, and the least time between a run that mined
  // patterns and the next run.
  Duration cooldown{0};
  int64_t min_observations = 0;       // a run below this many interactions does nothing
  int64_t min_observations_tool = 0;  // carried
  bool constitution_enabled = false;  // carried; an attached gate always applies

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Enabled", "enabled", r.enabled);
    v("Interval", "interval", r.interval);
    v("Cooldown", "cooldown", r.cooldown);
    v("MinObservations", "min_observations", r.min_observations);
    v("MinObservationsTool", "min_observations_tool", r.min_observations_tool);
    v("ConstitutionEnabled", "constitution_enabled", r.constitution_enabled);
  }
};

struct EvolutionStats {
  static constexpr std::string_view kRecordName = "EvolutionStats";
  int64_t skills_generated = 0;     // since the process started
  int64_t patterns_discovered = 0;  // since the process started
  int64_t skills_active = 0;
  int64_t lessons_learned = 0;
  Time last_evolution;
  int64_t interaction_count = 0;
  int64_t skills_generated_total = 0;
  int64_t patterns_discovered_total = 0;
  Time last_observed_at;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("SkillsGenerated", "skills_generated", r.skills_generated);
    v("PatternsDiscovered", "patterns_discovered", r.patterns_discovered);
    v("SkillsActive", "skills_active", r.skills_active);
    v("LessonsLearned", "lessons_learned", r.lessons_learned);
    v("LastEvolution", "last_evolution", r.last_evolution);
    v("InteractionCount", "interaction_count", r.interaction_count);
    v("SkillsGeneratedTotal", "skills_generated_total", r.skills_generated_total);
    v("PatternsDiscoveredTotal", "patterns_discovered_total", r.patterns_discovered_total);
    v("LastObservedAt", "last_observed_at", r.last_observed_at);
  }
};

struct EvolutionFlowResult {
  static constexpr std::string_view kRecordName = "EvolutionFlowResult";
  int64_t observations = 0;
  int64_t patterns = 0;
  int64_t skills_generated = 0;
  int64_t skills_approved = 0;
  int64_t skills_stored = 0;
  std::vector<std::string> errors;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Observations", "observations", r.observations);
    v("Patterns", "patterns", r.patterns);
    v("SkillsGenerated", "skills_generated", r.skills_generated);
    v("SkillsApproved", "skills_approved", r.skills_approved);
    v("SkillsStored", "skills_stored", r.skills_stored);
    v("Errors", "errors", r.errors);
  }
};

// An alternative pipeline the engine can hold; it never calls it.
class EvolutionFlow {
 public:
  virtual ~EvolutionFlow() = default;
  virtual Result<EvolutionFlowResult> Run(const Context& ctx, const std::vector<Observation>& observations) = 0;
};

// Methods in slot order.
class EvolutionEngine {
 public:
  virtual ~EvolutionEngine() = default;
  // The skills activated by this run.
  virtual Result<std::vector<Skill>> Evolve(const Context& ctx) = 0;
  virtual Result<EvolutionStats> GetStats(const Context& ctx) = 0;
  // Counts one interaction and reports it to the observer; never fails.
  virtual Status Observe(const Context& ctx, const std::string& user_id, const std::string& action,
                         const SortedJson& values) = 0;
  virtual Status Start(const Context& ctx) = 0;
  virtual Status Stop() = 0;
};

class EvolutionEngineImpl final : public EvolutionEngine, public std::enable_shared_from_this<EvolutionEngineImpl> {
 public:
  // Use NewEvolutionEngine: the loop holds the engine through a shared handle.
  EvolutionEngineImpl(EvolutionConfig config, std::shared_ptr<SkillStore> store, std::shared_ptr<LessonEngine> lessons);

  EvolutionEngineImpl& WithObserver(std::shared_ptr<Observer> observer);
  EvolutionEngineImpl& WithMiner(std::shared_ptr<PatternMiner> miner);
  EvolutionEngineImpl& WithGenerator(std::shared_ptr<SkillGenerator> generator);
  EvolutionEngineImpl& WithGate(std::shared_ptr<ConstitutionGate> gate);
  EvolutionEngineImpl& WithFlow(std::shared_ptr<EvolutionFlow> flow);
  EvolutionEngineImpl& WithPersistence(std::shared_ptr<EvolutionMetaRepository> meta);
  // The clock of the ticker, the cooldown and every time the engine records.
  EvolutionEngineImpl& WithClock(std::shared_ptr<Clock> clock);
  // The group the loop runs in (the process group by default), so that the
  // ordered stop cancels and joins it.
  EvolutionEngineImpl& WithTasks(TaskGroup* tasks);

  // Restores the persisted times and interaction count; the per-process
  // counters start at 0. Without a meta repository nothing happens.
  Status LoadMeta(const Context& ctx);

  Result<std::vector<Skill>> Evolve(const Context& ctx) override;
  Result<EvolutionStats> GetStats(const Context& ctx) override;
  Status Observe(const Context& ctx, const std::string& user_id, const std::string& action,
                 const SortedJson& values) override;
  // Starts the loop: every cooldown, once the interaction count has reached
  // the interval, one run, then the count back to 0. The loop ends with ctx,
  // with the task group or with Stop. A second Start fails.
  Status Start(const Context& ctx) override;
  Status Stop() override;

  // One tick of the loop.
  void tick(const Context& ctx);

  const EvolutionConfig& Config() const { return config_; }

 private:
  void loop(const Context& ctx);

  mutable std::shared_mutex mu_;
  EvolutionConfig config_;
  std::shared_ptr<SkillStore> store_;
  std::shared_ptr<LessonEngine> lessons_;
  std::shared_ptr<Observer> observer_;
  std::shared_ptr<PatternMiner> miner_;
  std::shared_ptr<SkillGenerator> generator_;
  std::shared_ptr<ConstitutionGate> gate_;
  std::shared_ptr<EvolutionFlow> flow_;
  std::atomic<int64_t> interaction_count_{0};
  Time last_evolution_;
  bool started_ = false;
  CancelFunc stop_;
  int64_t skills_generated_ = 0;
  int64_t patterns_discovered_ = 0;
  std::shared_ptr<EvolutionMetaRepository> meta_;
  Time last_observed_at_;
  std::shared_ptr<Clock> clock_ = SystemClock();
  TaskGroup* tasks_ = nullptr;
};

// MinObservations of 0 or less becomes 10, MinObservationsTool 50.
std::shared_ptr<EvolutionEngineImpl> NewEvolutionEngine(EvolutionConfig config, std::shared_ptr<SkillStore> store,
                                                        std::shared_ptr<LessonEngine> lessons);

}  // namespace tovarin::evolution
