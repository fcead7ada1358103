/*
 * Turns recorded interactions into active skills, either on a direct call or from a background
 * loop. Observe raises the count and hands the interaction to the observer. Evolve then passes
 * what was collected through miner, generator, gate and store in that order, and a draft that
 * fails one of the later stages is dropped without ending the run. The mutex covers times,
 * per-process counters and the start state, while the interaction count is atomic. Collaborators
 * are optional and are attached before use; LoadMeta belongs before Start, so that the first tick
 * sees the restored count.
 */
#include "evolution/engine.hpp"

#include <mutex>

namespace tovarin::evolution {

namespace {

constexpr int64_t kDefaultMinObservations = 10;
constexpr int64_t kDefaultMinObservationsTool = 50;

}  // namespace

EvolutionEngineImpl::EvolutionEngineImpl(EvolutionConfig config, std::shared_ptr<SkillStore> store,
                                         std::shared_ptr<LessonEngine> lessons)
    : config_(std::move(config)), store_(std::move(store)), lessons_(std::move(lessons)) {
  // Negative values are replaced as well as 0, so Evolve and readers of Config() see a positive
  // minimum.
  if (config_.min_observations <= 0) config_.min_observations = kDefaultMinObservations;
  if (config_.min_observations_tool <= 0) config_.min_observations_tool = kDefaultMinObservationsTool;
}

std::shared_ptr<EvolutionEngineImpl> NewEvolutionEngine(EvolutionConfig config, std::shared_ptr<SkillStore> store,
                                                        std::shared_ptr<LessonEngine> lessons) {
  return std::make_shared<EvolutionEngineImpl>(std::move(config), std::move(store), std::move(lessons));
}

// The With methods write their members without taking mu_, so wire the engine before Start and
// before another thread can reach it.
EvolutionEngineImpl& EvolutionEngineImpl::WithObserver(std::shared_ptr<Observer> observer) {
  observer_ = std::move(observer);
  return *this;
}
EvolutionEngineImpl& EvolutionEngineImpl::WithMiner(std::shared_ptr<PatternMiner> miner) {
  miner_ = std::move(miner);
  return *this;
}
EvolutionEngineImpl& EvolutionEngineImpl::WithGenerator(std::shared_ptr<SkillGenerator> generator) {
  generator_ = std::move(generator);
  return *this;
}
EvolutionEngineImpl& EvolutionEngineImpl::WithGate(std::shared_ptr<ConstitutionGate> gate) {
  gate_ = std::move(gate);
  return *this;
}
EvolutionEngineImpl& EvolutionEngineImpl::WithFlow(std::shared_ptr<EvolutionFlow> flow) {
  flow_ = std::move(flow);
  return *this;
}
EvolutionEngineImpl& EvolutionEngineImpl::WithPersistence(std::shared_ptr<EvolutionMetaRepository> meta) {
  meta_ = std::move(meta);
  return *this;
}
EvolutionEngineImpl& EvolutionEngineImpl::WithClock(std::shared_ptr<Clock> clock) {
  // A null clock is ignored and the current one stays, because the other methods use clock_
  // without a null check.
  if (clock) clock_ = std::move(clock);
  return *this;
}
// The pointer is borrowed, so the group must still exist when Start reads it. Null selects the
// process group.
EvolutionEngineImpl& EvolutionEngineImpl::WithTasks(TaskGroup* tasks) {
  tasks_ = tasks;
  return *this;
}

Status EvolutionEngineImpl::LoadMeta(const Context& ctx) {
  if (!meta_) return Ok();
  // A failed load returns here, before any member has changed.
  TOVARIN_ASSIGN_OR_RETURN(auto m, meta_->Load(ctx));
  std::unique_lock lk(mu_);
  // Zero times and a count of 0 in the stored row mean nothing was recorded, so they leave the
  // engine's own values alone.
  if (!m.last_evolution.IsZero()) last_evolution_ = m.last_evolution;
  if (!m.last_observed_at.IsZero()) last_observed_at_ = m.last_observed_at;
  if (m.interaction_count > 0) interaction_count_.store(m.interaction_count);
  skills_generated_ = 0;
  patterns_discovered_ = 0;
  return Ok();
}

Status EvolutionEngineImpl::Observe(const Context& ctx, const std::string& user_id, const std::string& action,
                                    const SortedJson& values) {
  interaction_count_.fetch_add(1);
  // One reading serves the engine's state, the observation and the stored row, so the three carry
  // the same time.
  const Time now = clock_->Now();
  {
    std::unique_lock lk(mu_);
    last_observed_at_ = now;
  }
  if (observer_) {
    (void)observer_->Report(ctx,
                            Observation{.user_id = user_id, .action = action, .context = values, .timestamp = now});
  }
  if (meta_) (void)meta_->TouchInteraction(ctx, interaction_count_.load(), now);
  return Ok();
}

Result<std::vector<Skill>> EvolutionEngineImpl::Evolve(const Context& ctx) {
  std::vector<Skill> activated;
  {
    std::shared_lock lk(mu_);
    // A zero time means no run has mined patterns yet, so the first run never waits. With a 5
    // minute cooldown, a call 4 minutes later returns empty and one at exactly 5 minutes goes on.
    // The lock ends here, so a slow model call does not hold up Observe or Stop.
    if (!last_evolution_.IsZero() && clock_->Now().Sub(last_evolution_) < config_.cooldown) return activated;
  }
  // These checks come before Collect because collecting can empty the observer's buffer; a run
  // refused here leaves the observations for a later one.
  if (interaction_count_.load() < config_.min_observations) return activated;
  if (!observer_) return activated;
  TOVARIN_ASSIGN_OR_RETURN(auto observations, observer_->Collect(ctx));
  if (observations.empty()) return activated;
  if (!miner_) return activated;
  TOVARIN_ASSIGN_OR_RETURN(auto patterns, miner_->Mine(ctx, observations));
  // Returning before last_evolution_ is set means a run without patterns starts no cooldown.
  if (patterns.empty()) return activated;

  for (const auto& pattern : patterns) {
    if (!generator_) break;
    auto generated = generator_->Generate(ctx, pattern);
    // The outer test catches an error, the inner one a successful call that produced no skill.
    if (!generated || !*generated) continue;
    Skill skill = std::move(**generated);
    if (gate_) {
      auto verdict = gate_->Validate(ctx, &skill);
      // An error from the gate counts as a refusal.
      if (!verdict || !verdict->passed) continue;
    }
    if (!store_) {
      activated.push_back(std::move(skill));
      continue;
    }
    auto saved = store_->Save(ctx, skill);
    if (!saved) continue;
    (void)store_->UpdateStatus(ctx, saved->id, std::string(storage::evolution::kSkillStatusActive));
    saved->status = std::string(storage::evolution::kSkillStatusActive);
    activated.push_back(std::move(*saved));
  }

  // Counts every mined pattern, including those whose draft was dropped: three patterns with one
  // accepted draft add 3 here and 1 to made.
  const auto mined = static_cast<int64_t>(patterns.size());
  const auto made = static_cast<int64_t>(activated.size());
  {
    std::unique_lock lk(mu_);
    // The cooldown is measured from the end of the run, and it also starts when no draft was
    // activated.
    last_evolution_ = clock_->Now();
    patterns_discovered_ += mined;
    skills_generated_ += made;
  }
  if (meta_) {
    EvolutionMeta m;
    {
      // The read of the stored totals and the snapshot of this run's state
      // are one step under the read lock.
      std::shared_lock lk(mu_);
      if (auto stored = meta_->Load(ctx)) {
        m.skills_generated_total = stored->skills_generated_total + made;
        m.patterns_discovered_total = stored->patterns_discovered_total + mined;
      } else {
        m.skills_generated_total = skills_generated_;
        m.patterns_discovered_total = patterns_discovered_;
      }
      m.last_evolution = last_evolution_;
      m.interaction_count = interaction_count_.load();
      m.last_observed_at = last_observed_at_;
    }
    (void)meta_->Save(ctx, m);
  }
  return activated;
}

Result<EvolutionStats> EvolutionEngineImpl::GetStats(const Context& ctx) {
  // Held through the storage reads below, so writers such as Observe wait until the statistics are
  // complete.
  std::shared_lock lk(mu_);
  EvolutionStats s;
  s.skills_generated = skills_generated_;
  s.patterns_discovered = patterns_discovered_;
  s.last_evolution = last_evolution_;
  s.interaction_count = interaction_count_.load();
  s.last_observed_at = last_observed_at_;
  if (meta_) {
    // Read failures here and below do not fail the call; the field concerned keeps its 0.
    if (auto m = meta_->Load(ctx)) {
      s.skills_generated_total = m->skills_generated_total;
      s.patterns_discovered_total = m->patterns_discovered_total;
    }
  } else {
    s.skills_generated_total = skills_generated_;
    s.patterns_discovered_total = patterns_discovered_;
  }
  if (store_) {
    if (auto active = activeSkills(ctx, *store_)) s.skills_active = static_cast<int64_t>(active->size());
  }
  if (lessons_) {
    if (auto lessons = lessons_->ListLessons(ctx, "")) s.lessons_learned = static_cast<int64_t>(lessons->size());
  }
  return s;
}

Status EvolutionEngineImpl::Start(const Context& ctx) {
  std::unique_lock lk(mu_);
  if (started_) return Fail("evolution engine already started");
  // A ticker needs a positive period.
  if (config_.cooldown <= Duration::zero()) return Fail("evolution engine: cooldown must be positive");
  TaskGroup& group = tasks_ ? *tasks_ : ProcessTasks();
  auto [stop_ctx, stop] = WithCancel(ctx);
  // The task's copy of this handle keeps the engine alive until the loop returns. shared_from_this
  // throws if no shared_ptr owns the engine.
  auto self = shared_from_this();
  auto st = group.Go("evolution-engine", [self, stop_ctx](const Context& group_ctx) {
    // Ends with the group (the ordered stop) and with Start's context or Stop.
    auto [run, end] = WithCancel(group_ctx);
    CancelGuard guard(end);
    DoneRegistration reg = stop_ctx.OnDone(end);
    self->loop(Context::MergeValuesFirst(run, stop_ctx));
  });
  // If the group refuses the task, the new context is cancelled and started_ stays false, so Start
  // can be tried again.
  if (!st) {
    stop();
    return st;
  }
  started_ = true;
  stop_ = stop;
  return Ok();
}

Status EvolutionEngineImpl::Stop() {
  std::unique_lock lk(mu_);
  if (!started_) return Ok();
  // Only cancels; it does not wait for the loop to return. A caller that needs that must wait on
  // the task group.
  if (stop_) stop_();
  stop_ = nullptr;
  started_ = false;
  return Ok();
}

void EvolutionEngineImpl::loop(const Context& ctx) {
  const Duration period = config_.cooldown;
  Time next = clock_->Now().Add(period);
  for (;;) {
    // The context is tested again after the sleep, so a cancellation that coincides with the
    // deadline does not begin another run.
    if (clock_->Sleep(ctx, next.Sub(clock_->Now())) || ctx.Done()) return;
    tick(ctx);
    // A tick that outlasts the period loses the ticks it covered.
    next = next.Add(period);
    // With a 5 minute period, a tick due at minute 10 that ends at minute 17 moves next from 15 to
    // 20. A period of 0 would never get past now, which is why Start rejects it.
    const Time now = clock_->Now();
    while (!next.After(now)) next = next.Add(period);
  }
}

void EvolutionEngineImpl::tick(const Context& ctx) {
  // Below the interval the count is kept and goes on growing towards a later tick.
  if (interaction_count_.load() < config_.interval) return;
  (void)Evolve(ctx);
  // The reset ignores the run's outcome, so after an error or an empty run a full interval must
  // build up again.
  interaction_count_.store(0);
  if (meta_) (void)meta_->TouchInteraction(ctx, 0, clock_->Now());
}

}  // namespace tovarin::evolution
