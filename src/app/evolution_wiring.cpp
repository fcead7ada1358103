/*
 * Wires the self-evolution parts together and gives their model calls a default model. One model
 * client, one observer and one engine are shared: the engine gets the observer and the gate, and
 * the turn reviewer gets the same observer and the engine. The order matters, as the parts and the
 * stored counters are attached to the engine before its loop starts. A failed load or start is
 * logged, and the stack is returned all the same.
 */
#include "app/evolution_wiring.hpp"

#include "llm/router_llm_client.hpp"

namespace tovarin::app {

using logging::F;

ports::LLMRequest evoLLMDefaultModel::withModel(const ports::LLMRequest& req) const {
  // The request is const and belongs to the caller, so the model is filled into a copy. A request
  // that names "x" keeps "x"; an empty name becomes model_.
  ports::LLMRequest out = req;
  if (out.model.empty()) out.model = model_;
  return out;
}

Result<ports::LLMResponse> evoLLMDefaultModel::Complete(const Context& ctx, const ports::LLMRequest& req) {
  if (!inner_) return Fail("evolution model client: no inner client");
  return inner_->Complete(ctx, withModel(req));
}

// This call has no way to report an error, so without an inner client the estimate is 0.
int64_t evoLLMDefaultModel::EstimateTokens(std::string_view text) { return inner_ ? inner_->EstimateTokens(text) : 0; }

Result<std::vector<ports::ModelInfo>> evoLLMDefaultModel::ListModels(const Context& ctx) {
  if (!inner_) return Fail("evolution model client: no inner client");
  return inner_->ListModels(ctx);
}

Result<Receiver<ports::LLMChunk>> evoLLMDefaultModel::StreamComplete(const Context& ctx, const ports::LLMRequest& req) {
  if (!inner_) return Fail("evolution model client: no inner client");
  return inner_->StreamComplete(ctx, withModel(req));
}

EvolutionModelClient NewEvolutionModelClient(const std::string& base_url, logging::Logger log) {
  EvolutionModelClient out;
  out.gateway = llm::NewNewAPIAdapter(
      llm::NewAPIConfig{.BaseURL = base_url, .TokenFast = "", .TokenChat = "", .TokenPro = ""}, std::move(log));
  // The client wraps the same adapter that is returned as gateway, so a key given to the gateway
  // later also applies to calls through the client.
  out.client = std::make_shared<evoLLMDefaultModel>(llm::NewRouterLLMClientAdapter(out.gateway),
                                                    std::string(kEvolutionDefaultModel));
  return out;
}

EvolutionStack BuildEvolutionStack(const EvolutionWiringDeps& deps) {
  const logging::Logger& log = deps.log;
  EvolutionStack out;
  // 14. Lessons.
  out.lessonEngine = evolution::NewMemoryLessonEngine();

  // 17. Observation, mining, generation and the gate.
  out.observer = evolution::NewSimpleObserver();
  auto miner = evolution::NewFrequencyPatternMiner(5, 1);
  auto generator = evolution::NewLLMSkillGenerator(deps.llm, deps.skills);
  generator->WithLogger(log);
  out.gate = evolution::NewSimpleConstitutionGate(deps.skills);

  // 18. The engine, with its counters restored before its loop starts.
  out.evoEngine = evolution::NewEvolutionEngine(
      evolution::EvolutionConfig{.interval = 100, .cooldown = std::chrono::minutes(5)}, deps.skills, out.lessonEngine);
  out.evoEngine->WithObserver(out.observer).WithMiner(miner).WithGenerator(generator).WithGate(out.gate);
  // The store has to be attached before LoadMeta below, which runs only when there is one.
  if (deps.meta) out.evoEngine->WithPersistence(deps.meta);
  out.evoEngine->WithTasks(deps.tasks);
  if (deps.meta) {
    // A failed load does not stop the start-up; the engine goes on with counters in memory.
    if (auto st = out.evoEngine->LoadMeta(Context::Background()); !st) {
      log.Warn("evolution engine LoadMeta 失败（退化为内存统计）", {logging::Err(st.error())});
    } else {
      log.Info("P0 持久化: evolution_meta 已 Load（last_evolution 跨重启保留）");
    }
  }

  // 19. The engine's loop: Start returns at once, the loop runs in the task
  // group until the ordered stop.
  log.Info("evolution engine 启动中");
  if (auto st = out.evoEngine->Start(Context::Background()); !st) {
    log.Warn("evolution engine 启动失败", {logging::Err(st.error())});
  }

  // 20. Turn review: every 5th turn of a user may start a run.
  auto trigger = evolution::NewSemanticTrigger(deps.llm, 5);
  trigger->WithLogger(log);
  // Built last because it needs the finished engine, besides the observer that the engine already
  // has.
  out.turnReviewer = evolution::NewTurnReviewer(out.observer, nullptr, trigger, out.evoEngine, log);
  out.turnReviewer->WithTasks(deps.tasks);
  if (deps.turn_counts) out.turnReviewer->WithTurnCountStore(deps.turn_counts);
  return out;
}

}  // namespace tovarin::app
