// The approval guard's Check runs before every tool call of every turn, so
// its cost is added to each call: a read of the file tool, and a write of a
// new file inside the sandbox (the common write, which asks nothing).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/context.hpp"
#include "common/json.hpp"
#include "foundation/persistence/sandbox.hpp"
#include "foundation/ports/agent_context.hpp"
#include "safety/approval/guard.hpp"

namespace tovarin::safety::approval {
namespace {

namespace fs = std::filesystem;

// A sandbox of its own for the whole program, with one file to read;
// removed when the program ends.
struct BenchSandbox {
  std::string root;
  BenchSandbox() {
    const fs::path dir = fs::temp_directory_path() / ("tovarin-approval-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "docs");
    std::ofstream(dir / "docs" / "notes.txt") << "notes";
    root = fs::canonical(dir).string();
    ::setenv(persistence::kFileRootEnv, root.c_str(), 1);
  }
  ~BenchSandbox() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

const std::string& Sandbox() {
  static const BenchSandbox sandbox;
  return sandbox.root;
}

void RunCheck(benchmark::State& state, const SortedJson& args) {
  (void)Sandbox();
  auto guard = NewDefaultApprovalGuard(NewApprovalRegistry(), nullptr, nullptr, logging::Logger());
  const Context ctx = Context::Background().WithValue(ports::kConversationIDKey, std::string("bench-session"));
  int64_t n = 0;
  for (auto _ : state) {
    auto r = guard->Check(ctx, "file", args);
    if (!r || r->has_value()) {
      state.SkipWithError("the call was refused or asked for");
      break;
    }
    benchmark::DoNotOptimize(r);
    // Keeps the session under the bulk-write threshold, so every call takes
    // the same path.
    if (++n % BulkWriteConfirmThreshold == 0) guard->ClearSession("bench-session");
  }
}

void BM_ApprovalCheck_FileRead(benchmark::State& state) {
  RunCheck(state, SortedJson{{"action", "read"}, {"path", "docs/notes.txt"}});
}
void BM_ApprovalCheck_FileWriteNewInSandbox(benchmark::State& state) {
  RunCheck(state, SortedJson{{"action", "write"}, {"path", "docs/new-report.md"}, {"content", "# Report\n"}});
}

BENCHMARK(BM_ApprovalCheck_FileRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ApprovalCheck_FileWriteNewInSandbox)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tovarin::safety::approval
