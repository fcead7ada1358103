// The function-calling run's own cost per round: a scripted model answering
// one call per round (then a final answer), a no-op tool, the default hooks
// and no recorder, over histories of 40 and 200 messages.
#include <benchmark/benchmark.h>

#include "fc/hooks.hpp"
#include "fc/loop.hpp"
#include "fc/loop_testing.hpp"
#include "foundation/logging/plain.hpp"

namespace tovarin::fc {
namespace {

// Builds the history, script, tool and config once, outside the timing. Each iteration then runs
// one whole loop of ten rounds over fresh scripted objects.
void BM_LoopRound(benchmark::State& state) {
  const int history_len = static_cast<int>(state.range(0));
  constexpr int kRounds = 10;
  std::vector<FCMessage> history;
  for (int i = 0; i < history_len; ++i) {
    // Even indexes are the user's, so both lengths, 40 and 200, end on an assistant message before
    // the new "go".
    history.push_back(FCMessage{.role = i % 2 == 0 ? "user" : "assistant",
                                .content = "message " + std::to_string(i) + std::string(200, 'x')});
  }
  std::vector<testing::ModelStep> steps;
  // Nine steps, r from 0 to 8, each call the tool; the "done" step makes the tenth round.
  for (int r = 0; r < kRounds - 1; ++r) {
    steps.push_back(testing::ModelStep{
        .calls = {testing::Call("c" + std::to_string(r), "noop", "{\"i\":" + std::to_string(r) + "}")}});
  }
  steps.push_back(testing::ModelStep{.content = "done"});
  FCToolDef def;
  def.function.name = "noop";
  FCLoopConfig config;
  config.native_fc = true;
  // A limit of 11 leaves one round spare, so the script's final answer ends the run, not the
  // limit.
  config.max_rounds = kRounds + 1;
  config.hook_chain = DefaultFCHookChain();
  auto clock = std::make_shared<testing::StepClock>();
  logging::ScopedPlainCapture quiet;
  for (auto _ : state) {
    testing::ScriptedModel model(steps);
    model.keep_messages = false;
    testing::ScriptedTools tools;
    auto out = RunFCLoopNativeFC(Context::Background(), &model, nullptr, &tools, "sys", history, "go", {def}, config,
                                 nullptr, nullptr, FCLoopEnv{.clock = clock});
    benchmark::DoNotOptimize(out);
  }
  // The rate is inverted into time per round: 1,000 iterations are 10,000 rounds, and 0.05 s for
  // them gives 5 microseconds.
  state.counters["ns_per_round"] = benchmark::Counter(static_cast<double>(state.iterations()) * kRounds,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LoopRound)->Arg(40)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tovarin::fc
