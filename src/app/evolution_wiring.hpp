// The self-evolution stack as router phase 1 builds it: the lesson engine,
// the evolution model client, observation, mining, generation and the gate,
// the engine with its persisted counters and its loop, and the turn
// reviewer. Phase 12 hands the reviewer and the engine to the chat handler.
#pragma once

#include <memory>
#include <string>

#include "common/task_group.hpp"
#include "evolution/engine.hpp"
#include "evolution/lessons.hpp"
#include "evolution/review.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/ports/llm.hpp"
#include "llm/newapi_adapter.hpp"

namespace tovarin::app {

// The model of every self-evolution call that names none.
inline constexpr std::string_view kEvolutionDefaultModel = "tovarin-flash";

// The one model client of self-evolution: puts the default model into a
// request that names none, and forwards everything else unchanged.
class evoLLMDefaultModel final : public ports::LLMClient {
 public:
  evoLLMDefaultModel(std::shared_ptr<ports::LLMClient> inner, std::string model)
      : inner_(std::move(inner)), model_(std::move(model)) {}

  Result<ports::LLMResponse> Complete(const Context& ctx, const ports::LLMRequest& req) override;
  int64_t EstimateTokens(std::string_view text) override;
  Result<std::vector<ports::ModelInfo>> ListModels(const Context& ctx) override;
  Result<Receiver<ports::LLMChunk>> StreamComplete(const Context& ctx, const ports::LLMRequest& req) override;

 private:
  ports::LLMRequest withModel(const ports::LLMRequest& req) const;
  std::shared_ptr<ports::LLMClient> inner_;
  std::string model_;
};

// The evolution model client over a gateway adapter at base (no key until
// one is given to the adapter), wrapped so that requests naming no model
// ask for "tovarin-flash".
struct EvolutionModelClient {
  std::shared_ptr<llm::NewAPIAdapter> gateway;
  std::shared_ptr<ports::LLMClient> client;
};
EvolutionModelClient NewEvolutionModelClient(const std::string& base_url, logging::Logger log);

struct EvolutionWiringDeps {
  std::shared_ptr<storage::evolution::SkillStore> skills;
  // Absent without a database: the engine and the reviewer then keep their
  // counters in memory only.
  std::shared_ptr<storage::evolution::EvolutionMetaRepository> meta;
  std::shared_ptr<storage::evolution::TurnCountStore> turn_counts;
  std::shared_ptr<ports::LLMClient> llm;  // the evolution model client
  logging::Logger log;
  // The group of the engine's loop and the reviews' runs (the process group
  // when absent), which the ordered stop cancels and joins.
  TaskGroup* tasks = nullptr;
};

struct EvolutionStack {
  std::shared_ptr<evolution::MemoryLessonEngine> lessonEngine;
  std::shared_ptr<evolution::SimpleObserver> observer;
  std::shared_ptr<evolution::SimpleConstitutionGate> gate;
  std::shared_ptr<evolution::EvolutionEngineImpl> evoEngine;
  std::shared_ptr<evolution::TurnReviewerImpl> turnReviewer;
};

// Builds the stack, restores the engine's counters and starts its loop in
// the task group; logs each step as the start-up log expects.
EvolutionStack BuildEvolutionStack(const EvolutionWiringDeps& deps);

}  // namespace tovarin::app
