// What bash_exec and python_exec add to starting the same program directly
// through the process-tree runner: the checks, the working-folder
// resolution, the scrubbed environment, the sandbox record of the
// host-process provider and, for Python, the script file and the prologues.
// The isolated provider is measured the same way: the tools through it,
// against the same bwrap command line started directly, and bwrap itself
// against a bare run.
// Every call is start to exit; compare the medians of --benchmark_repetitions.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "common/env.hpp"
#include "fc/mcp/tool_registry.hpp"
#include "platform/jobobject/jobobject.hpp"
#include "safety/mcp/python_path_guard.hpp"
#include "tools/bwrap_provider.hpp"
#include "tools/exec_support.hpp"
#include "tools/memory_provider.hpp"
#include "tools/registration.hpp"

namespace tovarin::tools {
namespace {

namespace fs = std::filesystem;

// A scratch sandbox root and instance home for the whole program.
struct Scratch {
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "tovarin-exec-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    fs::create_directories(dir / "root");
    env.Set("TOVARIN_MCP_FILE_ROOT", (dir / "root").string());
    env.Set("TOVARIN_HOME", (dir / "home").string());
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  ScopedEnv env;
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

const fc::mcp::ToolRegistry& Registry(bool with_provider) {
  static const auto make = [](bool provider) {
    auto r = std::make_unique<fc::mcp::ToolRegistry>();
    EnhancedToolDeps deps;
    if (provider) deps.sandbox_provider = std::make_shared<MemoryProvider>();
    RegisterLiteTools(r.get(), deps);
    return r;
  };
  static const auto host = make(false);
  static const auto memory = make(true);
  return with_provider ? *memory : *host;
}

// The isolated provider, or null where bubblewrap cannot run.
std::shared_ptr<BubblewrapProvider> Bwrap() {
  static const auto provider = [] {
    auto made = NewBubblewrapProvider(Context::Background());
    return made ? *made : nullptr;
  }();
  return provider;
}

const fc::mcp::ToolRegistry* BwrapRegistry() {
  static const auto registry = []() -> std::unique_ptr<fc::mcp::ToolRegistry> {
    if (!Bwrap()) return nullptr;
    auto r = std::make_unique<fc::mcp::ToolRegistry>();
    RegisterLiteTools(r.get(), {.sandbox_provider = Bwrap()});
    return r;
  }();
  return registry.get();
}

void CallOn(benchmark::State& state, const fc::mcp::ToolRegistry& r, const char* tool, const SortedJson& args) {
  for (auto _ : state) {
    auto res = r.CallTool(Context::Background(), tool, args);
    if (!res) {
      state.SkipWithError(res.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(res);
  }
}

void CallTool(benchmark::State& state, bool with_provider, const char* tool, const SortedJson& args) {
  scratch();
  CallOn(state, Registry(with_provider), tool, args);
}

void CallBwrap(benchmark::State& state, const char* tool, const SortedJson& args) {
  scratch();
  if (BwrapRegistry() == nullptr) {
    state.SkipWithError("bubblewrap cannot run here");
    return;
  }
  CallOn(state, *BwrapRegistry(), tool, args);
}

void RunDirect(benchmark::State& state, const std::string& program, const std::vector<std::string>& args) {
  scratch();
  const std::string dir = (scratch().dir / "root").string();
  for (auto _ : state) {
    auto res = platform::jobobject::Run(Context::Background(), program, args, dir, std::nullopt, {});
    if (!res) {
      state.SkipWithError(res.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(res);
  }
}

// argv inside the same bwrap command line the provider builds, started
// directly.
void RunDirectBwrap(benchmark::State& state, const std::vector<std::string>& argv) {
  scratch();
  if (!Bwrap()) {
    state.SkipWithError("bubblewrap cannot run here");
    return;
  }
  const std::string root = fs::canonical(scratch().dir / "root").string();
  RunDirect(state, Bwrap()->bwrapPath(), Bwrap()->buildBwrapArgs(root, root, argv));
}

std::string WriteScript(const std::string& name, const std::string& text) {
  const std::string path = (scratch().dir / name).string();
  std::ofstream(path) << text;
  return path;
}

void BM_Direct_Bash(benchmark::State& state) { RunDirect(state, findBash(), {"-c", "echo hi"}); }
void BM_BashExec_Host(benchmark::State& state) { CallTool(state, false, "bash_exec", {{"command", "echo hi"}}); }
void BM_BashExec_MemoryProvider(benchmark::State& state) {
  CallTool(state, true, "bash_exec", {{"command", "echo hi"}});
}

void BM_Direct_BwrapBash(benchmark::State& state) { RunDirectBwrap(state, {findBash(), "-c", "echo hi"}); }
void BM_BashExec_Bubblewrap(benchmark::State& state) { CallBwrap(state, "bash_exec", {{"command", "echo hi"}}); }
// bwrap with nothing to run but true, against true alone: bwrap's own cost.
void BM_Direct_True(benchmark::State& state) { RunDirect(state, "/usr/bin/true", {}); }
void BM_Direct_BwrapTrue(benchmark::State& state) { RunDirectBwrap(state, {"/usr/bin/true"}); }

void BM_Direct_Python(benchmark::State& state) {
  RunDirect(state, findPython(), {WriteScript("plain.py", "print(1)\n")});
}
// The same program behind both prologues, without the tool around it.
void BM_Direct_PythonWithPrologues(benchmark::State& state) {
  const std::string root = (scratch().dir / "root").string();
  const std::string text =
      safety::mcp::BuildPythonSandboxGuardForCWD(root) + memoryWatchdogPrologue(kPythonMemoryMB) + "print(1)\n";
  RunDirect(state, findPython(), {WriteScript("prologues.py", text)});
}
void BM_Direct_BwrapPythonWithPrologues(benchmark::State& state) {
  const std::string root = fs::canonical(scratch().dir / "root").string();
  const std::string text =
      safety::mcp::BuildPythonSandboxGuardForCWD(root) + memoryWatchdogPrologue(kPythonMemoryMB) + "print(1)\n";
  fs::create_directories(root + "/.bench");
  const std::string path = root + "/.bench/prologues.py";
  std::ofstream(path) << text;
  RunDirectBwrap(state, {findPython(), path});
}
void BM_PythonExec_Bubblewrap(benchmark::State& state) { CallBwrap(state, "python_exec", {{"code", "print(1)"}}); }
void BM_PythonExec_Host(benchmark::State& state) { CallTool(state, false, "python_exec", {{"code", "print(1)"}}); }
void BM_PythonExec_MemoryProvider(benchmark::State& state) {
  CallTool(state, true, "python_exec", {{"code", "print(1)"}});
}

BENCHMARK(BM_Direct_Bash)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BashExec_Host)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BashExec_MemoryProvider)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Direct_BwrapBash)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BashExec_Bubblewrap)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Direct_True)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Direct_BwrapTrue)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Direct_Python)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Direct_PythonWithPrologues)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonExec_Host)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonExec_MemoryProvider)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Direct_BwrapPythonWithPrologues)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonExec_Bubblewrap)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovarin::tools
