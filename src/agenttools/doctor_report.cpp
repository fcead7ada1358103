/*
 * Produces the doctor report by running seven checks side by side and rendering their results as
 * Markdown. The handler from makeDoctorReport sets a total deadline, starts one task per check and
 * waits on a counter until all have stored a result. A check whose component is missing answers at
 * once; the others go through runCheckWithTimeout, which puts the real work on a second task and
 * stops waiting when the context ends. Work that overruns may therefore outlive the call, which is
 * why closures hold copies and shared pointers instead of references.
 */
#include "agenttools/doctor_report.hpp"

#include <fmt/format.h>
#include <malloc.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "common/task_group.hpp"

namespace tovarin::agenttools {

namespace {

constexpr uint64_t kMB = 1048576;

// Cuts fractions off: 1.9 ms gives 1, and 0.4 ms gives 0.
int64_t wholeMs(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

Duration since(SteadyTime start) { return std::chrono::steady_clock::now() - start; }

// The zero duration makes the report leave out the bracketed time.
checkResult timeoutResult(const std::string& name) {
  return {name, std::string(kCheckFail), "检测超时（2s）", "检查目标服务响应延迟或网络连通性", Duration{0}};
}

// Serves two cases: a check that threw, and a check whose task the process group would not accept.
checkResult crashResult(const std::string& name, const std::string& what) {
  return {name, std::string(kCheckFail), "检测异常崩溃: " + what, "联系开发团队排查检测函数实现", Duration{0}};
}

// The single-place result queue of one check: the body fills it once, the
// waiter reads it or gives up when its context ends.
struct checkSlot {
  // Guards result and ended; both are changed under it before the waiter is woken.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<checkResult> result;
  bool ended = false;
};

// Clang is tested first because it defines __GNUC__ as well and would otherwise be reported as
// g++.
std::string runtimeVersion() {
#if defined(__clang__)
  return std::string("clang ") + __clang_version__;
#elif defined(__GNUC__)
  return std::string("g++ ") + __VERSION__;
#else
  return "c++";
#endif
}

const char* runtimeArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

// Runs the seven checks' task bodies: on the process group, or inline when
// the group takes no more tasks.
void startTask(const std::string& name, std::function<void()> fn) {
  // The function is held through a shared pointer so that it is still here to call after Go has
  // refused the task; moved into the lambda, it would be gone.
  auto shared = std::make_shared<std::function<void()>>(std::move(fn));
  Status st = ProcessTasks().Go(name, [shared](const Context&) { (*shared)(); });
  // Running inline keeps the caller's count right: the report waits for seven completions, and a
  // dropped task would leave it waiting forever.
  if (!st) (*shared)();
}

}  // namespace

// Waits for whichever comes first, a filled slot or the end of the child context. On a timeout the
// body is not stopped, merely no longer waited for, so fn should watch its context and must own
// whatever it uses.
checkResult runCheckWithTimeout(const Context& parent, const std::string& name, CheckFn fn, Duration limit) {
  auto [ctx, cancel] = WithTimeout(parent, limit);
  CancelGuard release(cancel);
  // Shared with the body and the callback, since a late body still writes here after this function
  // has returned.
  auto slot = std::make_shared<checkSlot>();
  // Setting the flag under the mutex closes the gap between the waiter's test and its sleep;
  // without the lock the wake-up could be lost.
  DoneRegistration reg = ctx.OnDone([slot] {
    std::lock_guard lock(slot->mu);
    slot->ended = true;
    slot->cv.notify_all();
  });
  // The init-capture gives the body its own copy of the context, independent of this stack frame.
  auto body = [slot, ctx = ctx, name, fn = std::move(fn)] {
    checkResult r;
    try {
      // Runs without the lock, so a slow check cannot block the waiter from waking at its
      // deadline.
      r = fn(ctx);
    } catch (...) {
      // Storing the exception as a result lets the waiter go on at once instead of sitting out the
      // whole limit.
      r = crashResult(name, DescribeException(std::current_exception()));
    }
    std::lock_guard lock(slot->mu);
    if (!slot->result) slot->result = std::move(r);
    slot->cv.notify_all();
  };
  auto shared = std::make_shared<decltype(body)>(std::move(body));
  // A refused task is not run inline here, unlike in startTask: the calling thread would then be
  // stuck in the body with nothing to enforce the limit. It returns directly because nobody would
  // fill the slot.
  if (Status st = ProcessTasks().Go("doctor-check-" + name, [shared](const Context&) { (*shared)(); }); !st) {
    return crashResult(name, st.error().message());
  }
  std::unique_lock lock(slot->mu);
  slot->cv.wait(lock, [&] { return slot->result.has_value() || slot->ended; });
  // The result is looked at before the flag's meaning is applied, so a check that finishes just as
  // the deadline passes still counts.
  if (slot->result) return *slot->result;
  return timeoutResult(name);
}

// Touches no outside service: compiler version and architecture are fixed when the program is
// built, and "linux" is a constant.
checkResult checkRuntimeEnv(const Context& ctx, Duration limit) {
  return runCheckWithTimeout(
      ctx, "Runtime",
      [](const Context&) {
        const auto start = std::chrono::steady_clock::now();
        std::string summary = fmt::format("{} ({}/{})", runtimeVersion(), "linux", runtimeArch());
        return checkResult{"Runtime", std::string(kCheckPass), std::move(summary), "", since(start)};
      },
      limit);
}

namespace {

// A template because Pinger and LLMPinger have no common base. The shape function decides how
// serious an error is; it gets the time measured around the ping, which is separate from the
// latency the probe reports. The pinger must not be null, so callers test that first, and the
// captured pointer keeps the probe alive if it overruns.
template <class P>
checkResult pingCheck(const Context& ctx, const std::shared_ptr<P>& pinger, const std::string& name, Duration limit,
                      const std::function<checkResult(const PingOutcome&, Duration)>& shape) {
  return runCheckWithTimeout(
      ctx, name,
      [pinger, shape](const Context& cctx) {
        const auto start = std::chrono::steady_clock::now();
        PingOutcome out = pinger->Ping(cctx);
        return shape(out, since(start));
      },
      limit);
}

}  // namespace

// A missing probe is marked as skipped without starting a task, while a failed ping is a failure.
checkResult checkDB(const Context& ctx, const std::shared_ptr<Pinger>& pinger, Duration limit) {
  if (!pinger) {
    return {"DB", std::string(kCheckSkip), "未配置数据库探测器", "注入 DBPinger 以启用数据库连通性检测", Duration{0}};
  }
  return pingCheck(ctx, pinger, "DB", limit, [](const PingOutcome& o, Duration d) {
    if (o.error) {
      return checkResult{"DB", std::string(kCheckFail), "连接失败: " + o.error->message(),
                         "检查数据库是否启动、连接串是否正确、防火墙是否放行", d};
    }
    return checkResult{"DB", std::string(kCheckPass), fmt::format("{} (connected, {}ms)", o.status, o.latency_ms), "",
                       d};
  });
}

// Redis counts as optional, so neither a missing probe nor a failed ping goes beyond a warning.
checkResult checkRedis(const Context& ctx, const std::shared_ptr<Pinger>& pinger, Duration limit) {
  if (!pinger) {
    return {"Redis", std::string(kCheckWarn), "未配置（可选组件）", "如需启用，配置 Redis 连接并注入 RedisPinger",
            Duration{0}};
  }
  return pingCheck(ctx, pinger, "Redis", limit, [](const PingOutcome& o, Duration d) {
    if (o.error) {
      return checkResult{"Redis", std::string(kCheckWarn), "连接超时或失败: " + o.error->message(),
                         "检查 Redis 是否启动（如已配置则需排查）", d};
    }
    return checkResult{"Redis", std::string(kCheckPass), fmt::format("{} (connected, {}ms)", o.status, o.latency_ms),
                       "", d};
  });
}

// Graded like the database, but the probe's error text is shown as it is, with no prefix.
checkResult checkLLM(const Context& ctx, const std::shared_ptr<LLMPinger>& pinger, Duration limit) {
  if (!pinger) {
    return {"LLM", std::string(kCheckSkip), "未配置 LLM 探测器", "注入 LLMPinger 以启用 LLM 连通性检测", Duration{0}};
  }
  return pingCheck(ctx, pinger, "LLM", limit, [](const PingOutcome& o, Duration d) {
    if (o.error) {
      return checkResult{"LLM", std::string(kCheckFail), o.error->message(),
                         "检查 LLM API Key 是否过期、Provider 是否可达、模型名是否正确", d};
    }
    return checkResult{"LLM", std::string(kCheckPass), fmt::format("{} (ok, {}ms)", o.status, o.latency_ms), "", d};
  });
}

Result<DiskUsage> diskUsageForPath(const std::string& path) {
  // c_str() would end at an embedded NUL, and statvfs would then measure a shorter, different
  // path.
  if (path.find('\0') != std::string::npos) return Fail("invalid argument");
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0) return Fail(std::strerror(errno));
  // Block counts are in units of f_frsize, and widening before the multiplication keeps large
  // disks from overflowing: 25600 free blocks of 4096 bytes make 104857600 bytes, exactly 100 MB.
  return DiskUsage{static_cast<uint64_t>(st.f_bavail) * st.f_frsize, static_cast<uint64_t>(st.f_blocks) * st.f_frsize};
}

checkResult checkDiskSpace(const Context& ctx, const std::string& working_dir, const DiskReader& reader,
                           Duration limit) {
  DiskReader read = reader ? reader : DiskReader(diskUsageForPath);
  return runCheckWithTimeout(
      ctx, "Disk",
      [working_dir, read](const Context&) {
        const auto start = std::chrono::steady_clock::now();
        std::string dir = working_dir;
        // An empty directory means the process's current one, or "." if even that cannot be read.
        if (dir.empty()) {
          std::error_code ec;
          auto cwd = std::filesystem::current_path(ec);
          dir = ec ? "." : cwd.string();
        }
        // The reader gets the absolute path, while the messages show the directory as configured.
        // If it cannot be resolved, the path is used unchanged.
        std::string abs = dir;
        {
          std::error_code ec;
          auto p = std::filesystem::absolute(dir, ec);
          if (!ec) abs = p.string();
        }
        auto usage = read(abs);
        // Failing to measure is a warning, since it says nothing about the space itself.
        if (!usage) {
          return checkResult{"Disk", std::string(kCheckWarn),
                             fmt::format("无法获取磁盘空间: {} (dir={})", usage.error().message(), dir),
                             "确认工作目录存在且有读取权限", since(start)};
        }
        const uint64_t free_mb = usage->free_bytes / kMB;
        const uint64_t total_mb = usage->total_bytes / kMB;
        std::string summary = fmt::format("{} (free={}MB, total={}MB)", dir, free_mb, total_mb);
        // Compares whole megabytes after division: one byte less than 100 MB becomes 99 and warns,
        // exactly 100 passes.
        if (free_mb < 100) {
          return checkResult{"Disk", std::string(kCheckWarn), std::move(summary),
                             "磁盘剩余空间不足 100MB，建议清理日志/临时文件", since(start)};
        }
        return checkResult{"Disk", std::string(kCheckPass), std::move(summary), "", since(start)};
      },
      limit);
}

MemoryFigures readProcessMemory() {
  MemoryFigures m;
  struct mallinfo2 mi = mallinfo2();
  // uordblks leaves out blocks that malloc obtained through mmap; those are counted in hblkhd, so
  // large allocations would be missed without the sum.
  m.alloc_bytes = mi.uordblks + mi.hblkhd;
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  // The first two fields of statm are page counts, so 256 resident pages of 4096 bytes are 1 MB.
  // If the file cannot be read, sys_bytes stays 0.
  if (statm >> size >> resident) m.sys_bytes = resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return m;
}

checkResult checkMemory(const Context& ctx, const MemoryReader& reader, Duration limit) {
  MemoryReader read = reader ? reader : MemoryReader(readProcessMemory);
  return runCheckWithTimeout(
      ctx, "Memory",
      [read](const Context&) {
        const auto start = std::chrono::steady_clock::now();
        const MemoryFigures m = read();
        const uint64_t alloc_mb = m.alloc_bytes / kMB;
        std::string summary = fmt::format("alloc={}MB, sys={}MB, gc={}", alloc_mb, m.sys_bytes / kMB, m.gc);
        // The value is already cut to whole megabytes, so the warning starts at 1025 MB; 1024 MB
        // and a fraction still passes.
        if (alloc_mb > 1024) {
          return checkResult{"Memory", std::string(kCheckWarn), std::move(summary), "内存占用超过 1GB，建议检查内存泄漏",
                             since(start)};
        }
        return checkResult{"Memory", std::string(kCheckPass), std::move(summary), "", since(start)};
      },
      limit);
}

checkResult checkErrorLogs(const Context& ctx, const ErrorLogProvider& provider, Duration limit) {
  if (!provider) {
    return {"ErrorLogs", std::string(kCheckSkip), "未配置错误日志提供者", "注入 ErrorLogProvider 以启用错误日志摘要",
            Duration{0}};
  }
  return runCheckWithTimeout(
      ctx, "ErrorLogs",
      [provider](const Context& cctx) {
        const auto start = std::chrono::steady_clock::now();
        // Asks for at most 10 entries, so the count in the summary describes this sample and not
        // the whole log.
        auto entries = provider(cctx, 10);
        if (!entries) {
          return checkResult{"ErrorLogs", std::string(kCheckWarn), "读取错误日志失败: " + entries.error().message(),
                             "检查日志存储是否可用", since(start)};
        }
        const size_t n = entries->size();
        std::string summary = fmt::format("{} 条最近错误日志", n);
        // A single entry is enough for a warning; a pass needs an empty list.
        if (n > 0) {
          return checkResult{"ErrorLogs", std::string(kCheckWarn), std::move(summary),
                             fmt::format("最近 {} 条错误日志，请排查高频错误", n), since(start)};
        }
        return checkResult{"ErrorLogs", std::string(kCheckPass), std::move(summary), "", since(start)};
      },
      limit);
}

std::string buildDoctorMarkdown(const std::vector<checkResult>& results, Duration total) {
  return buildDoctorMarkdown(results, total, Time::Now().Local());
}

// Goes over the results twice, first for the status lines and then for the advice, keeping the
// order it is given. Taking the time as an argument makes the text reproducible.
std::string buildDoctorMarkdown(const std::vector<checkResult>& results, Duration total, const Time& now) {
  std::string md = "# Tovarin 诊断报告\n\n";
  md += fmt::format("> 生成时间: {} | 总耗时: {}ms\n\n", FormatRFC3339(now), wholeMs(total));
  for (const auto& r : results) {
    md += fmt::format("- {} **{}**: {}", r.status, r.name, r.summary);
    // Tests the exact duration, not the rounded one: a check that took 0.4 ms still prints [0ms],
    // while skipped and timed-out ones print nothing.
    if (r.duration != Duration{0}) md += fmt::format(" [{}ms]", wholeMs(r.duration));
    md += "\n";
  }
  md += "\n## 建议\n\n";
  int n = 0;
  for (const auto& r : results) {
    if (r.suggest.empty()) continue;
    // The number rises only for results with advice, so the list has no gaps.
    md += fmt::format("{}. [{}] {}\n", ++n, r.name, r.suggest);
  }
  // Depends on advice, not on status: a skipped database check carries a suggestion and so keeps
  // this line out.
  if (n == 0) md += "- 所有检测项正常，无需操作\n";
  return md;
}

fc::mcp::ToolHandler makeDoctorReport(std::shared_ptr<Pinger> db, std::shared_ptr<Pinger> redis,
                                      std::shared_ptr<LLMPinger> llm, std::string working_dir,
                                      ErrorLogProvider error_logs, DoctorEnv env) {
  return [db, redis, llm, working_dir, error_logs, env](const Context& call_ctx, const SortedJson&) -> Result<Json> {
    const auto start = std::chrono::steady_clock::now();
    // Bounds the whole report. Since the checks run side by side, the default 2 seconds per check
    // normally fit well inside the 5 seconds in total.
    auto [ctx, cancel] = WithTimeout(call_ctx, env.total_limit);
    CancelGuard release(cancel);
    const Duration limit = env.check_limit;
    const Context report_ctx = ctx;
    // The order here is the order of the lines in the report, whichever check finishes first.
    const std::array<CheckFn, 7> checks = {
        [limit](const Context& c) { return checkRuntimeEnv(c, limit); },
        [db, limit](const Context& c) { return checkDB(c, db, limit); },
        [redis, limit](const Context& c) { return checkRedis(c, redis, limit); },
        [llm, limit](const Context& c) { return checkLLM(c, llm, limit); },
        [working_dir, env](const Context& c) { return checkDiskSpace(c, working_dir, env.disk, env.check_limit); },
        [env](const Context& c) { return checkMemory(c, env.memory, env.check_limit); },
        [error_logs, limit](const Context& c) { return checkErrorLogs(c, error_logs, limit); }};
    // Each task writes its own slot; the join is a count of outstanding tasks.
    struct joinState {
      std::mutex mu;
      std::condition_variable cv;
      std::array<checkResult, 7> results;
      // Must equal the number of checks started; a higher value would make the wait below endless.
      int outstanding = 7;
    };
    // Shared ownership keeps the mutex alive while the last task is still releasing it, even if
    // the waiter has already moved on.
    auto join = std::make_shared<joinState>();
    for (size_t i = 0; i < checks.size(); ++i) {
      startTask("doctor-report", [join, i, check = checks[i], report_ctx] {
        // The check runs before the lock is taken; holding the lock here would make the checks run
        // one after another.
        checkResult r = check(report_ctx);
        std::lock_guard lock(join->mu);
        join->results[i] = std::move(r);
        if (--join->outstanding == 0) join->cv.notify_all();
      });
    }
    std::vector<checkResult> ordered;
    {
      std::unique_lock lock(join->mu);
      // Has no deadline of its own and relies on the checks being bounded by theirs. If all tasks
      // ran inline, the count is already 0 and the wait returns at once.
      join->cv.wait(lock, [&] { return join->outstanding == 0; });
      ordered.assign(join->results.begin(), join->results.end());
    }
    // The total in the text is taken before rendering, and duration_ms after it, so the two can
    // differ slightly.
    std::string md = buildDoctorMarkdown(ordered, since(start));
    return Json{{"report", std::move(md)},
                {"format", "markdown"},
                {"duration_ms", wholeMs(since(start))},
                {"checked_at", FormatRFC3339(Time::Now().Local())}};
  };
}

}  // namespace tovarin::agenttools
