/*
 * Runs a periodic upkeep pass over a skill store and collects what it did, and what failed, in one
 * report. Start launches a loop in the task group, and the loop calls ScanAndCurate, which a
 * caller may also call directly; each pass runs the stale, duplicate and hot scans in that order
 * against the store. A hot skill goes through the optimiser, or through one model call when there
 * is none, and a changed prompt is saved as a draft that turns active after a successful
 * deployment. The mutex guards the start and stop state, not the scans, so a direct scan may
 * overlap one from the loop.
 */
#include "evolution/curator.hpp"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdlib>
#include <typeinfo>

#include "common/text.hpp"
#include "evolution/generator.hpp"
#include "evolution/lessons.hpp"
#include "foundation/llmctx/llmctx.hpp"

namespace tovarin::evolution {

namespace {

using logging::F;

// The versions handed to the blue-green switch: a new skill version is a
// minor step, so the major-version check always passes.
constexpr std::string_view kDeployFrom = "1.0";
constexpr std::string_view kDeployTo = "1.1";

// Names the store's dynamic type for the warning. Demangling allocates with malloc, hence the
// free, which accepts null; if demangling fails, the raw name is used.
std::string typeNameOf(const SkillStore& store) {
  const char* raw = typeid(store).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
  std::string out = status == 0 && demangled ? demangled : raw;
  std::free(demangled);
  return out;
}

}  // namespace

std::shared_ptr<SkillCurator> NewSkillCuratorWithOptimizer(std::shared_ptr<SkillStore> store,
                                                          std::shared_ptr<ports::LLMClient> llm,
                                                          std::shared_ptr<SkillOptimizer> optimizer,
                                                          logging::Logger logger, std::shared_ptr<Clock> clock,
                                                          TaskGroup* tasks) {
  // The cast yields a second pointer and leaves store as it was, so the warning can still name its
  // type. A null store also casts to null and takes the same path.
  auto curator_store = std::dynamic_pointer_cast<SkillCuratorStore>(store);
  if (!curator_store) {
    logger.Warn("curator: store does not implement SkillCuratorStore, scans will be no-ops",
                {F("store_type", store ? typeNameOf(*store) : std::string("<nil>"))});
  }
  return std::make_shared<curatorImpl>(std::move(curator_store), std::move(llm), std::move(optimizer),
                                       std::move(logger), clock ? std::move(clock) : SystemClock(), tasks);
}

// deployer_ reads clock before clock_ moves it away, because members are initialised in the order
// the class declares them. Declaring clock_ ahead of deployer_ would hand the deployer a null
// clock.
curatorImpl::curatorImpl(std::shared_ptr<SkillCuratorStore> store, std::shared_ptr<ports::LLMClient> llm,
                         std::shared_ptr<SkillOptimizer> optimizer, logging::Logger logger,
                         std::shared_ptr<Clock> clock, TaskGroup* tasks)
    : store_(std::move(store)),
      llm_(std::move(llm)),
      deployer_(NewBlueGreenDeployer(nullptr, nullptr, nullptr, clock)),
      optimizer_(std::move(optimizer)),
      logger_(std::move(logger)),
      clock_(std::move(clock)),
      tasks_(tasks) {}

// ---- lifecycle -------------------------------------------------------------------------

Status curatorImpl::Start(const Context& ctx, Duration interval) {
  std::lock_guard lk(mu_);
  if (started_) return Fail("curator already started");
  // The catch-up step in loop adds the interval until it passes the current time, so zero or a
  // negative value would keep it turning forever.
  if (interval <= Duration::zero()) interval = kCuratorDefaultInterval;
  // Each loop gets a stop signal of its own, so a loop left over from an
  // earlier start never answers to a newer one.
  auto [stop_signal, close_stop] = WithCancel(Context());
  TaskGroup& group = tasks_ ? *tasks_ : ProcessTasks();
  // The loop keeps the curator alive until it ends.
  auto self = shared_from_this();
  // Three things end the run: the group, the caller's ctx and the stop signal. Each cancels the
  // same run context, so a sleep or a call that watches it is interrupted too.
  auto st = group.Go("skill-curator", [self, ctx, interval, stop_signal](const Context& group_ctx) {
    auto [run, end] = WithCancel(group_ctx);
    CancelGuard guard(end);
    DoneRegistration on_ctx = ctx.OnDone(end);
    DoneRegistration on_stop = stop_signal.OnDone(end);
    self->loop(Context::MergeValuesFirst(run, ctx), interval, stop_signal);
  });
  // A refused task leaves started_ false, so a later Start can try again.
  if (!st) {
    close_stop();
    return st;
  }
  started_ = true;
  stop_ = close_stop;
  logger_.Info("curator started", {F("interval", interval)});
  return Ok();
}

// Signals the loop and returns without waiting for it, so a scan under way may still be finishing.
// A new Start is allowed at once; whoever needs the old loop gone must wait on the task group.
// Calling it while stopped does nothing.
Status curatorImpl::Stop() {
  std::lock_guard lk(mu_);
  if (!started_) return Ok();
  if (stop_) stop_();
  stop_ = nullptr;
  started_ = false;
  logger_.Info("curator stopped");
  return Ok();
}

void curatorImpl::loop(const Context& ctx, Duration interval, const Context& stop) {
  // A ticker: the first tick one interval after start; a slow scan loses
  // the ticks it covered.
  Time next = clock_->Now().Add(interval);
  for (;;) {
    if (clock_->Sleep(ctx, next.Sub(clock_->Now())) || ctx.Done() || stop.Done()) return;
    auto report = ScanAndCurate(ctx);
    if (!report) {
      logger_.Warn("curator scan failed", {logging::Err(report.error())});
    } else {
      logger_.Info("curator scan completed",
                   {F("archived", report->archived.size()), F("merged", report->merged.size()),
                    F("improved", report->improved.size()), F("errors", report->errors.size())});
    }
    next = next.Add(interval);
    // With a 6 h interval, a scan due at 06:00 that ends at 13:00 moves next to 12:00 and then
    // 18:00, so the 12:00 scan is dropped and the rhythm stays.
    const Time now = clock_->Now();
    while (!next.After(now)) next = next.Add(interval);
  }
}

// ---- one scan --------------------------------------------------------------------------

Result<CuratorReport> curatorImpl::ScanAndCurate(const Context& ctx) {
  CuratorReport report;
  if (!store_) return report;
  // Order matters: archived skills are no longer active when duplicates are
  // looked for, and marked duplicates are no longer hot.
  scanStale(ctx, report);
  scanDuplicate(ctx, report);
  scanHot(ctx, report);
  return report;
}

void curatorImpl::scanStale(const Context& ctx, CuratorReport& report) {
  // The age limit is 720 h, so a scan on day 31 puts the cutoff at the same hour of day 1.
  const Time cutoff = clock_->Now().Add(-kCuratorStaleAge);
  auto stale = store_->ScanStale(ctx, cutoff);
  if (!stale) {
    report.errors.push_back(fmt::format("scanStale: {}", stale.error().message()));
    return;
  }
  for (const auto& s : *stale) {
    if (auto st = store_->UpdateStatus(ctx, s.id, std::string(kSkillStatusArchived)); !st) {
      // One skill that cannot be archived costs a report line and does not hold up the others.
      report.errors.push_back(fmt::format("archive {}: {}", s.id, st.error().message()));
      continue;
    }
    report.archived.push_back(s.id);
    logger_.Debug("curator archived stale skill", {F("skill_id", s.id), F("name", s.name)});
  }
}

// Compares each active skill with the active ones listed after it, so the work grows with the
// square of the list. For three alike, t1 is marked because of t2 and t2 because of t3, while t3
// has no later match and stays active.
void curatorImpl::scanDuplicate(const Context& ctx, CuratorReport& report) {
  auto all = store_->ScanAll(ctx);
  if (!all) {
    report.errors.push_back(fmt::format("scanDuplicate: {}", all.error().message()));
    return;
  }
  const auto& skills = *all;
  // The statuses tested are those of the listed copies, which this rule
  // does not change: in a group of similar skills all but the last listed
  // are marked.
  for (size_t i = 0; i < skills.size(); ++i) {
    if (skills[i].status != kSkillStatusActive) continue;
    for (size_t j = i + 1; j < skills.size(); ++j) {
      if (skills[j].status != kSkillStatusActive) continue;
      // The limit itself is not a duplicate: four shared words out of five give 0.8 and the pair
      // is left alone.
      if (jaccardSimilarity(skills[i], skills[j]) <= kCuratorDuplicateThreshold) continue;
      if (auto st = store_->UpdateStatus(ctx, skills[i].id, std::string(kSkillStatusPendingMerge)); !st) {
        report.errors.push_back(fmt::format("merge {}: {}", skills[i].id, st.error().message()));
        // After a refused update the search goes on to the next similar skill and tries again, so
        // one skill can leave several error lines. A successful update breaks out, so no skill is
        // marked twice in a scan.
        continue;
      }
      report.merged.push_back(skills[i].id);
      logger_.Debug("curator marked duplicate skill", {F("skill_a", skills[i].id), F("skill_b", skills[j].id)});
      break;
    }
  }
}

void curatorImpl::scanHot(const Context& ctx, CuratorReport& report) {
  // The model client opens this step even when an optimiser would do the work: without a client no
  // skill is improved.
  if (!llm_) return;
  auto hot = store_->ScanHot(ctx, kCuratorHotThreshold);
  if (!hot) {
    report.errors.push_back(fmt::format("scanHot: {}", hot.error().message()));
    return;
  }
  for (const auto& s : *hot) {
    if (auto st = improveSkill(ctx, s); !st) {
      report.errors.push_back(fmt::format("improve {}: {}", s.id, st.error().message()));
      continue;
    }
    // Listed whenever improveSkill reports no error, which includes skills whose prompt stayed the
    // same or whose new version remained a draft.
    report.improved.push_back(s.id);
    logger_.Debug("curator improved hot skill",
                  {F("skill_id", s.id), F("name", s.name), F("usage_count", s.usage_count)});
  }
}

// ---- improvement -----------------------------------------------------------------------

Status curatorImpl::improveSkill(const Context& ctx, const Skill& skill) {
  return optimizer_ ? improveSkillIterative(ctx, skill) : improveSkillSingle(ctx, skill);
}

Status curatorImpl::improveSkillIterative(const Context& ctx, const Skill& skill) {
  auto [train, holdout] = GenerateFitnessCases(&skill);
  logger_.Info("TP-EVO-01 iterative improve: generated fitness cases",
               {F("skill_id", skill.id), F("train_cases", train.size()), F("holdout_cases", holdout.size())});
  auto generations = optimizer_->Optimize(ctx, &skill, train, holdout, defaultIterations);
  if (!generations) return Fail(Wrap(generations.error(), "optimizer optimize"));
  // A list of one or none offers no candidate to publish. From two up, the last entry is taken as
  // the best.
  if (generations->size() < 2) {
    logger_.Info("TP-EVO-01 iterative improve: no improvement, skip",
                 {F("skill_id", skill.id), F("generations", generations->size())});
    return Ok();
  }
  const Skill& best = generations->back();
  // An equal pattern would store a copy that differs in nothing but its bookkeeping, so it ends
  // here as a success.
  if (best.pattern == skill.pattern) {
    logger_.Info("TP-EVO-01 iterative improve: best unchanged, skip", {F("skill_id", skill.id)});
    return Ok();
  }
  logger_.Info("TP-EVO-01 iterative improve: publishing best generation",
               {F("skill_id", skill.id), F("generation", generations->size() - 1), F("parent_id", best.parent_id)});
  return publishNewVersion(ctx, skill, best.pattern);
}

Status curatorImpl::improveSkillSingle(const Context& ctx, const Skill& skill) {
  ports::LLMRequest req;
  req.messages = std::vector<ports::LLMMessage>{ports::LLMMessage{
      .role = "user",
      .content = fmt::format("优化以下技能的 prompt，使其更精准、更高效。只返回优化后的 prompt 文本，不要其他内容。"
                             "\n\n技能名称: {}\n技能描述: {}\n当前 prompt: {}",
                             skill.name, skill.description, skill.pattern)}};
  auto resp = llm_->Complete(llmctx::WithRoute(ctx, std::string(kEvolutionRoute)), req);
  if (!resp) return Fail(Wrap(resp.error(), "llm optimize"));
  // Models often wrap an answer in blank space. An answer that is blank throughout counts as no
  // proposal, so nothing is saved and no error is raised.
  const std::string prompt = TrimSpace(resp->content);
  if (prompt.empty()) return Ok();
  return publishNewVersion(ctx, skill, prompt);
}

// Saves first and activates last, so a failure or cancellation in between leaves a draft while the
// parent keeps its status. A save or activation error goes to the caller; a deployment that fails
// is logged and returned as Ok.
Status curatorImpl::publishNewVersion(const Context& ctx, const Skill& parent, const std::string& prompt) {
  Skill version = *copySkill(&parent);
  // The copy must not carry the parent's identity or history: the id is left for Save to settle,
  // and usage restarts at zero, so the version is not hot merely because its parent was. Name,
  // tags and tool definition are kept.
  version.id.clear();
  version.pattern = prompt;
  version.status = std::string(kSkillStatusDraft);
  version.usage_count = 0;
  version.last_used_at = Time();
  version.parent_id = parent.id;
  auto saved = store_->Save(ctx, version);
  if (!saved) return Fail(Wrap(saved.error(), "save new version"));

  auto [result, deployed] = deployer_->Deploy(ctx, std::string(kDeployFrom), std::string(kDeployTo));
  if (!deployed) {
    logger_.Warn("blue-green deploy failed, keeping original",
                 {F("skill_id", parent.id), F("new_skill_id", saved->id), logging::Err(deployed.error())});
    return Ok();
  }
  if (!result.success) {
    logger_.Warn("blue-green deploy unsuccessful, keeping original",
                 {F("skill_id", parent.id), F("rolled_back", result.rolled_back)});
    return Ok();
  }
  if (auto st = store_->UpdateStatus(ctx, saved->id, std::string(kSkillStatusActive)); !st) {
    return Fail(Wrap(st.error(), "activate new version"));
  }
  return Ok();
}

// ---- similarity ------------------------------------------------------------------------

std::set<std::string> tokenizeSkill(const Skill& skill) {
  std::set<std::string> out;
  const auto add = [&out](std::string_view text) {
    for (auto& word : Fields(text)) out.insert(ToLower(word));
  };
  add(skill.name);
  for (const auto& tag : skill.tags) add(tag);
  return out;
}

double jaccardSimilarity(const Skill& a, const Skill& b) {
  const auto ta = tokenizeSkill(a);
  const auto tb = tokenizeSkill(b);
  // Two empty sets would make the division below 0/0, which is not a number.
  if (ta.empty() && tb.empty()) return 0;
  size_t both = 0;
  // A set counts a word as 0 or 1, so this adds up the shared words. For {a,b,c,d,e} and
  // {a,b,c,d}, both is 4, either is 5 + 4 - 4 = 5, and the result is 0.8.
  for (const auto& t : ta) both += tb.count(t);
  const size_t either = ta.size() + tb.size() - both;
  return static_cast<double>(both) / static_cast<double>(either);
}

}  // namespace tovarin::evolution
