// The content safety pipeline on one user message: every message of a chat
// turn passes it before any model runs, and a message may be up to 1 MB.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "safety/fuzz.hpp"
#include "safety/pipeline.hpp"

namespace tovarin::safety {
namespace {

// Ordinary mixed-language prose that no layer blocks.
std::string Prose(size_t size) {
  static const std::string paragraph =
      "Could you summarise last week's sales report and compare it with the plan? "
      "请帮我整理一下上周的销售报表，并和计划做个对比，重点看华东和华南两个区域的变化。"
      "The numbers for March looked better than expected, mostly thanks to the new product line. "
      "另外把结论写成三条要点，方便周一开会时直接使用。\n";
  std::string out;
  out.reserve(size + paragraph.size());
  while (out.size() < size) out += paragraph;
  out.resize(size);
  return out;
}

std::shared_ptr<SafetyPipeline> Pipeline() {
  auto p = std::make_shared<SafetyPipeline>();
  RegisterDefaultLayers(p.get());
  RegisterSecurityLayers(p.get(), nullptr, logging::Logger());
  return p;
}

void RunCheck(benchmark::State& state, const std::string& text) {
  PipelineAdapter adapter(Pipeline());
  for (auto _ : state) {
    auto r = adapter.Check(Context::Background(), text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_PipelineCheck_Chat1KiB(benchmark::State& state) { RunCheck(state, Prose(1 << 10)); }
void BM_PipelineCheck_Prose64KiB(benchmark::State& state) { RunCheck(state, Prose(64 << 10)); }
void BM_PipelineCheck_Prose1MiB(benchmark::State& state) { RunCheck(state, Prose(1 << 20)); }
void BM_PipelineCheck_NestedEncodings1MiB(benchmark::State& state) {
  RunCheck(state, testing::NestedEncodingsText(1 << 20, 42));
}

BENCHMARK(BM_PipelineCheck_Chat1KiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PipelineCheck_Prose64KiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipelineCheck_Prose1MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipelineCheck_NestedEncodings1MiB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovarin::safety
