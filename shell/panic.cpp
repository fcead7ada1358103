#include "shell/panic.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/task_group.hpp"
#include "common/text.hpp"
#include "shell/crash_report.hpp"
#include "shell/entry.hpp"
#include "shell/logger.hpp"
#include "shell/updater/update_log.hpp"
#include "shell/version.hpp"

namespace tovarin::shell {

namespace fs = std::filesystem;

namespace {

TaskGroup& CrashReports() {
  static TaskGroup group("crash-report");
  return group;
}

// Set on a thread once the hook has left its traces there, so that the
// signal that may end that fault (an abort after it) writes no second file.
// A later fault of another thread is a fault of its own.
thread_local bool t_panic_handled = false;
// Only one fatal signal writes, whichever thread gets it first.
std::atomic<bool> g_signal_writing{false};

// The prepared crash folder for the signal handler (NUL-terminated; empty:
// none). Written outside any handler, before the signals can arrive on it.
char g_crash_dir[4096];
std::atomic<bool> g_crash_dir_ready{false};

// Civil date from days since 1970-01-01 (proleptic Gregorian).
struct CivilDate {
  int64_t year;
  unsigned month, day;
};
CivilDate CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<uint64_t>(z - era * 146097);
  const uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const uint64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {m <= 2 ? y + 1 : y, m, d};
}

// Writes "YYYYMMDD-HHMMSS" into out (16 bytes with the NUL) using integer
// arithmetic only: the signal handler uses it too.
void CrashTimeText(uint64_t secs, char* out) {
  const uint64_t sod = secs % 86400;
  const CivilDate date = CivilFromDays(static_cast<int64_t>(secs / 86400));
  auto put = [&out](uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
      out[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    out += width;
  };
  put(static_cast<uint64_t>(date.year) % 10000, 4);
  put(date.month, 2);
  put(date.day, 2);
  *out++ = '-';
  put(sod / 3600, 2);
  put(sod % 3600 / 60, 2);
  put(sod % 60, 2);
  *out = '\0';
}

std::string StackTrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += fmt::format("{:>4}: {}\n", i, names != nullptr ? names[i] : "?");
  }
  std::free(names);
  return out;
}

// ---- fatal signals ------------------------------------------------------------

void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}
void WriteText(int fd, const char* s) { WriteAll(fd, s, std::strlen(s)); }

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "?";
  }
}

uint64_t NowSecsSignalSafe() {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec);
}

void OnFatalSignal(int sig) {
  const int saved_errno = errno;
  if (!t_panic_handled && !g_signal_writing.exchange(true) && g_crash_dir_ready.load() &&
      g_crash_dir[0] != '\0') {
    char stamp[16];
    CrashTimeText(NowSecsSignalSafe(), stamp);
    char path[sizeof(g_crash_dir) + 32];
    size_t len = std::strlen(g_crash_dir);
    std::memcpy(path, g_crash_dir, len);
    for (const char* part : {"/crash-", static_cast<const char*>(stamp), ".log"}) {
      const size_t n = std::strlen(part);
      std::memcpy(path + len, part, n);
      len += n;
    }
    path[len] = '\0';
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      CrashTimeText(NowSecsSignalSafe(), stamp);
      WriteText(fd, "time: ");
      WriteText(fd, stamp);
      WriteText(fd, " (UTC)\npanic: fatal signal ");
      char num[12];
      int i = sizeof(num) - 1;
      num[i] = '\0';
      unsigned v = static_cast<unsigned>(sig);
      do {
        num[--i] = static_cast<char>('0' + v % 10);
        v /= 10;
      } while (v != 0 && i > 0);
      WriteText(fd, num + i);
      WriteText(fd, " (");
      WriteText(fd, SignalName(sig));
      WriteText(fd, ")\nbacktrace:\n");
      void* frames[64];
      const int n = ::backtrace(frames, 64);
      ::backtrace_symbols_fd(frames, n, fd);
      WriteText(fd, "\n");
      ::close(fd);
    }
  }
  // The default action: the signal is blocked while this runs and arrives
  // again once it returns (a fault re-runs its instruction).
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
  errno = saved_errno;
}

}  // namespace

std::string format_crash_time(uint64_t unix_secs) {
  char out[16];
  CrashTimeText(unix_secs, out);
  return out;
}

fs::path crash_log_folder(const AppHandle* app, const std::optional<fs::path>& exe_folder) {
  if (app != nullptr) {
    if (auto dir = app->app_data_dir()) return *dir;
  }
  if (exe_folder && !exe_folder->empty()) return *exe_folder;
  const std::string tmp = Getenv("TMPDIR");
  return tmp.empty() ? fs::path("/tmp") : fs::path(tmp);
}

void on_panic(std::string_view where, std::string_view what) {
  const std::string description = fmt::format("panicked at {}:\n{}", where, what);
  LogError("[panic] {}", description);

  const std::shared_ptr<Webview> app = app_handle();
  std::optional<fs::path> crash_file;
  const fs::path folder = crash_log_folder(app.get(), updater::current_shell_folder());
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!ec) {
    const fs::path path = folder / fmt::format("crash-{}.log", format_crash_time(unix_now_secs()));
    const std::string content = fmt::format("time: {} (UTC)\npanic: {}\nbacktrace:\n{}\n",
                                            format_crash_time(unix_now_secs()), description, StackTrace());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    if (out) crash_file = path;
  }
  LogInfo("panic 崩溃日志: {}", crash_file ? GoQuote(crash_file->string()) : std::string("None"));

  auto st = CrashReports().Go("crash-report", [description](const Context&) { report_crash(description); });
  if (!st) LogWarn("crash report not started: {}", st.error().message());

  if (app) {
    const std::string detail =
        crash_file ? fmt::format("{}\n\n崩溃日志已保存到:\n{}", description, crash_file->string()) : description;
    (void)app->blocking_message_dialog({.title = std::string(kInternalErrorTitle),
                                        .message = fmt::format("Tovarin 个人版遇到内部错误，即将退出。\n\n{}", detail)});
  }
  t_panic_handled = true;
}

void prepare_crash_folder() {
  const std::shared_ptr<Webview> app = app_handle();
  const fs::path folder = crash_log_folder(app.get(), updater::current_shell_folder());
  std::error_code ec;
  fs::create_directories(folder, ec);
  const std::string text = folder.string();
  g_crash_dir_ready.store(false);
  if (ec || text.size() + 1 > sizeof(g_crash_dir)) {
    g_crash_dir[0] = '\0';
  } else {
    std::memcpy(g_crash_dir, text.c_str(), text.size() + 1);
  }
  g_crash_dir_ready.store(true);
}

void install_fatal_signal_handlers() {
  // The first trace loads its unwinder; later ones, in a handler, allocate
  // nothing.
  void* warm[2];
  (void)::backtrace(warm, 2);
  prepare_crash_folder();
  // A stack overflow leaves no stack for the handler: it runs on its own.
  static char alt_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof(alt_stack);
  (void)::sigaltstack(&ss, nullptr);
  struct sigaction sa{};
  sa.sa_handler = OnFatalSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_ONSTACK;
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::sigaction(sig, &sa, nullptr);
}

namespace detail {
void wait_crash_reports() { (void)CrashReports().Stop(std::chrono::seconds(10)); }
}  // namespace detail

}  // namespace tovarin::shell
