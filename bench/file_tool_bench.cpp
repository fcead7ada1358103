// The sandbox's file paths: resolving a path whose tail does not exist yet,
// listing a large folder and reading at the file tool's largest read size.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include <stdlib.h>
#include <sys/stat.h>

#include "common/env.hpp"
#include "common/json.hpp"
#include "common/test_util.hpp"
#include "foundation/persistence/sandbox.hpp"
#include "foundation/persistence/sandbox_resolve.hpp"
#include "tools/file_tool.hpp"

namespace tovarin {
namespace {

// One sandbox for all benchmarks: a 10,000-entry folder and a 512 KiB file.
struct Sandbox {
  // Must stay declared before root, which is initialised from its path.
  testutil::TempDir dir{"tovarin-file-bench"};
  std::string root = dir.path().string();
  Sandbox() {
    ::mkdir((root + "/many").c_str(), 0755);
    // Each stream is a temporary that closes at the end of its statement, so the loop holds one
    // file open at a time.
    for (int i = 0; i < 10000; ++i) std::ofstream(root + "/many/file-" + std::to_string(i) + ".txt") << i;
    std::ofstream(root + "/big.bin", std::ios::binary) << std::string(512 * 1024, 'b');
    // The variable is process-wide, so a benchmark has to call Shared() before its first sandbox
    // call.
    Setenv(persistence::kFileRootEnv, root);
  }
};

// The static is built on the first call and shared after that; calling it ahead of the loops keeps
// the file creation out of the timings.
Sandbox& Shared() {
  static Sandbox s;
  return s;
}

void BM_ResolveDeepMissingTail(benchmark::State& state) {
  Shared();
  std::string rel;
  // No level folder is ever created: an argument of 1 gives "level0/file.txt", where both parts
  // are missing below the root.
  for (int64_t i = 0; i < state.range(0); ++i) rel += "level" + std::to_string(i) + "/";
  rel += "file.txt";
  for (auto _ : state) {
    auto r = persistence::resolveSandboxPath(rel);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ResolveDeepMissingTail)->ArgName("missing_levels")->Arg(1)->Arg(20);

void BM_ListLargeFolder(benchmark::State& state) {
  Shared();
  const SortedJson args{{"action", "list"}, {"path", "many"}};
  for (auto _ : state) {
    auto r = tools::toolFileList(Context::Background(), args);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  // Counts folder entries, not calls, so the rate reads as entries per second.
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ListLargeFolder)->Unit(benchmark::kMillisecond);

void BM_Read512KiB(benchmark::State& state) {
  Shared();
  // 524288 is 512 * 1024, exactly the size of big.bin, so one call returns the whole file.
  const SortedJson args{{"action", "read"}, {"path", "big.bin"}, {"max_bytes", 524288}};
  for (auto _ : state) {
    auto r = tools::toolFileReader(Context::Background(), args);
    // A truncated read would otherwise pass for a faster one.
    if (!r || r->size() != 524288) state.SkipWithError("short read");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * 524288);
}
BENCHMARK(BM_Read512KiB)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tovarin
