// The desktop program's start: from exec to the first painted window (the
// loading page as the X display shows it), and the resident memory of the
// shell with its web processes then. Run under a display:
//   xvfb-run -a -s "-screen 0 1920x1200x24" dbus-run-session -- scripts/bench.sh desktop
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shell/gtk/testing_display.hpp"

// Starts the desktop program with empty data and runtime folders, watches the screen until the
// loading page shows, and reports that delay as the iteration's time. The process tree's memory is
// then summed from /proc, and the child is terminated and reaped before the next start. This
// process needs a display connection of its own, because it takes the screenshots itself.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Resident set of pid and all its descendants, in KiB.
long TreeRssKiB(pid_t root) {
  // Walks the tree with a stack of pids. A process that has gone leaves its streams unopened and
  // adds nothing. Pages shared by several processes count once for each.
  long total = 0;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    std::ifstream status("/proc/" + std::to_string(p) + "/status");
    for (std::string line; std::getline(status, line);) {
      // The number starts after the six characters of the label; stol skips the blanks and stops
      // at the unit, so "VmRSS:  2048 kB" adds 2048.
      if (line.rfind("VmRSS:", 0) == 0) total += std::stol(line.substr(6));
    }
    std::ifstream children("/proc/" + std::to_string(p) + "/task/" + std::to_string(p) + "/children");
    for (pid_t c; children >> c;) todo.push_back(c);
  }
  return total;
}

void BM_DesktopStartToFirstPaint(benchmark::State& state) {
  if (!gdk_display_get_default() && !gtk_init_check(nullptr, nullptr)) {
    state.SkipWithError("no display: run under xvfb-run");
    return;
  }
  // Two levels up from this binary is the build folder: /b/bench/x gives /b/shell/tovarin_desktop.
  const fs::path exe = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "shell" / "tovarin_desktop";
  const fs::path dir = fs::temp_directory_path() / ("tvd-bench-" + std::to_string(::getpid()));
  long rss = 0;
  for (auto _ : state) {
    fs::remove_all(dir);
    fs::create_directories(dir / "run");
    ::chmod((dir / "run").c_str(), 0700);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.push_back("XDG_DATA_HOME=" + (dir / "data").string());
    env_text.push_back("XDG_RUNTIME_DIR=" + (dir / "run").string());
    // These pointers refer into env_text, which must not grow or change from here until the spawn;
    // the null entry ends the list.
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = exe.string();
    char* argv[] = {path.data(), nullptr};
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = -1;
    if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
      state.SkipWithError("cannot start tovarin_desktop");
      return;
    }
    const bool painted = tovarin::shell::gtk::testing::Pump([] {
      auto shot = tovarin::shell::gtk::testing::ScreenshotOfRegion(0, 0, 1280, 800);
      return shot && tovarin::shell::gtk::testing::ShowsLoadingPage(*shot);
    });
    const auto t1 = std::chrono::steady_clock::now();
    // Read while the child is still alive, and after t1 so that the scan is not timed.
    rss = TreeRssKiB(pid);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    // Checked only after the child is reaped, so a failed run leaves no process behind.
    if (!painted) {
      state.SkipWithError("the window never showed the loading page");
      return;
    }
    // Manual timing takes just this span, leaving out folder setup, the memory scan and shutdown.
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  fs::remove_all(dir);
  state.counters["rss_mib"] = static_cast<double>(rss) / 1024.0;
}
BENCHMARK(BM_DesktopStartToFirstPaint)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
