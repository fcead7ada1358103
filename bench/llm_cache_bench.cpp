// The semantic response cache: the cost of a lookup in each layer and of a
// write, with a scope holding a realistic number of prompts.
#include <benchmark/benchmark.h>

#include <string>

#include "llm/cache/semantic_cache.hpp"

namespace tovarin::llm::cache {
namespace {

const Fingerprint kScope{
    .session_id = "sess-1", .tenant_id = "t", .chat_mode = "chat", .context_hash = "ctx", .account_id = "acct"};

// A prompt of about `bytes` bytes whose words depend on i.
std::string Prompt(int i, size_t bytes) {
  std::string out;
  for (int w = 0; out.size() < bytes; ++w) out += "word" + std::to_string((i * 31 + w) % 997) + " ";
  return out;
}

// A cache whose one scope holds `entries` prompts of `bytes` bytes.
std::shared_ptr<InMemorySemanticCache> Filled(int entries, size_t bytes) {
  auto cache = NewInMemorySemanticCache(DefaultSemanticCacheConfig());
  for (int i = 0; i < entries; ++i) (void)cache->SemanticWrite(Context(), Prompt(i, bytes), "answer", kScope, 0);
  return cache;
}

// state.range(0): entries in the scope; range(1): prompt bytes.
void BM_LookupExact(benchmark::State& state) {
  auto cache = Filled(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  const std::string p = Prompt(0, static_cast<size_t>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(cache->SemanticLookup(Context(), p, kScope));
}
BENCHMARK(BM_LookupExact)->Args({10, 200})->Args({100, 200});

void BM_LookupPrefix(benchmark::State& state) {
  auto cache = Filled(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  std::string p = Prompt(0, static_cast<size_t>(state.range(1)));
  p.back() = '?';  // one byte off: a prefix hit
  for (auto _ : state) benchmark::DoNotOptimize(cache->SemanticLookup(Context(), p, kScope));
}
BENCHMARK(BM_LookupPrefix)->Args({10, 200})->Args({10, 2000})->Args({100, 200});

void BM_LookupMiss(benchmark::State& state) {
  auto cache = Filled(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  const std::string p = "completely unrelated question about something else entirely";
  for (auto _ : state) benchmark::DoNotOptimize(cache->SemanticLookup(Context(), p, kScope));
}
BENCHMARK(BM_LookupMiss)->Args({10, 200})->Args({100, 200});

void BM_Write(benchmark::State& state) {
  auto cache = NewInMemorySemanticCache(DefaultSemanticCacheConfig());
  int i = 0;
  for (auto _ : state) {
    (void)cache->SemanticWrite(Context(), Prompt(i % 1000, 200), "answer", kScope, 0);
    ++i;
  }
}
BENCHMARK(BM_Write);

}  // namespace
}  // namespace tovarin::llm::cache
