/*
 * Checks the diagnostic report at three levels: the whole tool handler, the single checks, and the
 * Markdown builder. The handler tests inject probes and fixed disk and memory figures, call the
 * tool once and search its "report" text, while the check tests look at status, summary and
 * suggestion directly. The builder test compares a full document byte for byte. Probes that block
 * must be released at the end of their test, because a check may give up on them while their
 * thread is still waiting.
 */
#include "agenttools/doctor_report.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "common/text.hpp"

namespace tovarin::agenttools {
namespace {

// Bytes in one MB as the report counts it: the fakes answer in bytes, so 5000 * kMB appears as
// "5000MB".
constexpr uint64_t kMB = 1048576;

// A probe that answers at once, hangs until the test lets it go (whatever
// its context says), throws or fails.
class fakePinger : public Pinger, public LLMPinger {
 public:
  enum class Mode { Answer, Block, Throw, Fail };
  explicit fakePinger(Mode mode) : mode_(mode) {}
  ~fakePinger() override { Release(); }
  // The flag is set under the mutex, so a waiter cannot miss it between testing the predicate and
  // going to sleep. It is not reset, so a later Ping in Block mode returns at once.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // One override serves both interfaces, which lets the same fake stand for the database, Redis or
  // the LLM.
  PingOutcome Ping(const Context&) override {
    switch (mode_) {
      case Mode::Block: {
        std::unique_lock lock(mu_);
        // The predicate covers a release that came before the wait as well as spurious wake-ups.
        // The 30 s bound ends the wait even if nobody calls Release.
        cv_.wait_for(lock, std::chrono::seconds(30), [&] { return released_; });
        return {"late", 1, std::nullopt};
      }
      case Mode::Throw:
        throw std::runtime_error("probe exploded");
      case Mode::Fail:
        // Unlike Throw, this hands the error back inside the outcome, so it takes the checks'
        // ordinary failure path and not their crash handling.
        return {"", 3, Error::New("dial tcp: connection refused")};
      case Mode::Answer:
        break;
    }
    return {"SQLite 3.40.1", 7, std::nullopt};
  }

 private:
  Mode mode_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

// Fixed disk and memory figures make those two lines pass and read the same on every machine. Only
// the check limit varies between tests.
DoctorEnv quietEnv(Duration check_limit = kDoctorCheckTimeout) {
  DoctorEnv env;
  env.check_limit = check_limit;
  env.disk = [](const std::string&) -> Result<DiskUsage> { return DiskUsage{5000 * kMB, 9000 * kMB}; };
  env.memory = [] { return MemoryFigures{10 * kMB, 20 * kMB, 0}; };
  return env;
}

std::string report(const Json& out) { return out["report"].get<std::string>(); }

TEST(DoctorReport, WithoutProbesSkipsAndNumbersTheSuggestionsInCheckOrder) {
  // All probes and the log provider are null, and the argument "x" is one the tool has no use for;
  // the call must still succeed.
  auto out = makeDoctorReport(nullptr, nullptr, nullptr, "/data", nullptr, quietEnv())(Context(), SortedJson{{"x", 1}});
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["format"], "markdown");
  EXPECT_TRUE((*out)["duration_ms"].is_number_integer());
  EXPECT_TRUE(ParseRFC3339((*out)["checked_at"].get<std::string>()).has_value());
  const std::string md = report(*out);
  EXPECT_TRUE(HasPrefix(md, "# Tovarin 诊断报告\n\n> 生成时间: ")) << md;
  for (const char* line : {"- ⏭️ **DB**: 未配置数据库探测器\n", "- ⚠️ **Redis**: 未配置（可选组件）\n",
                           "- ⏭️ **LLM**: 未配置 LLM 探测器\n", "- ⏭️ **ErrorLogs**: 未配置错误日志提供者\n",
                           "**Disk**: /data (free=5000MB, total=9000MB)", "**Memory**: alloc=10MB, sys=20MB, gc=0",
                           "**Runtime**: "}) {
    EXPECT_TRUE(Contains(md, line)) << line << "\n" << md;
  }
  // The platform is spelled out, so this expectation holds on Linux only.
  EXPECT_TRUE(Contains(md, " (linux/")) << md;
  // The fixed order of the lines, whatever order the checks finished in.
  size_t pos = 0;
  // Each search starts where the last name was found, so a line that comes too early is not found
  // and gives npos. The asterisks keep the search from matching the "[DB]" form used in the
  // suggestions.
  for (const char* name : {"**Runtime**", "**DB**", "**Redis**", "**LLM**", "**Disk**", "**Memory**", "**ErrorLogs**"}) {
    const size_t at = md.find(name, pos);
    ASSERT_NE(at, std::string::npos) << name;
    pos = at;
  }
  // Runtime, Disk and Memory pass and add no suggestion, so the numbers run from 1 to 4 without
  // gaps. Redis is a warning here and not a skip, yet it still gets its suggestion.
  EXPECT_TRUE(HasSuffix(md,
                        "\n## 建议\n\n"
                        "1. [DB] 注入 DBPinger 以启用数据库连通性检测\n"
                        "2. [Redis] 如需启用，配置 Redis 连接并注入 RedisPinger\n"
                        "3. [LLM] 注入 LLMPinger 以启用 LLM 连通性检测\n"
                        "4. [ErrorLogs] 注入 ErrorLogProvider 以启用错误日志摘要\n"))
      << md;
}

TEST(DoctorReport, AHangingProbeTimesOutAtTheCheckLimitAndAThrowingOneIsACrashLine) {
  auto db = std::make_shared<fakePinger>(fakePinger::Mode::Block);
  auto llm = std::make_shared<fakePinger>(fakePinger::Mode::Throw);
  auto redis = std::make_shared<fakePinger>(fakePinger::Mode::Fail);
  // The limit is real time: long enough for the answering probes on a loaded
  // machine, far below the blocked probe's 30 s.
  auto out = makeDoctorReport(db, redis, llm, "", nullptr, quietEnv(std::chrono::seconds(1)))(Context(), {});
  ASSERT_TRUE(out);
  const std::string md = report(*out);
  // The "2s" is fixed wording: this run uses a limit of 1 s.
  EXPECT_TRUE(Contains(md, "- ❌ **DB**: 检测超时（2s）\n")) << md;
  EXPECT_TRUE(Contains(md, "- ❌ **LLM**: 检测异常崩溃: probe exploded\n")) << md;
  // The same kind of failure is only a warning for Redis, which is optional. The open bracket at
  // the end is the start of the elapsed time, whose value is left unchecked.
  EXPECT_TRUE(Contains(md, "- ⚠️ **Redis**: 连接超时或失败: dial tcp: connection refused [")) << md;
  EXPECT_TRUE(Contains(md, "[DB] 检查目标服务响应延迟或网络连通性\n")) << md;
  EXPECT_TRUE(Contains(md, "[LLM] 联系开发团队排查检测函数实现\n")) << md;
  // The blocked probe would hold 30 s; the report ends at the check limit.
  EXPECT_LT((*out)["duration_ms"].get<int64_t>(), 10000);
  // Lets the abandoned probe finish now and not after the rest of its 30 s.
  db->Release();
}

TEST(DoctorReport, AnAlreadyCancelledCallStillGivesAWholeReport) {
  auto [ctx, cancel] = WithCancel(Context());
  // Cancelled before the handler runs, so every check starts with a dead context. The blocked
  // probe ignores it, and its line must read as a timeout while the other lines still appear.
  cancel();
  auto db = std::make_shared<fakePinger>(fakePinger::Mode::Block);
  auto out = makeDoctorReport(db, nullptr, nullptr, "", nullptr, quietEnv())(ctx, {});
  ASSERT_TRUE(out);
  const std::string md = report(*out);
  EXPECT_TRUE(Contains(md, "- ❌ **DB**: 检测超时（2s）\n")) << md;
  EXPECT_TRUE(Contains(md, "- ⏭️ **LLM**: 未配置 LLM 探测器\n")) << md;
  for (const char* name : {"**Runtime**", "**Redis**", "**Disk**", "**Memory**", "**ErrorLogs**"}) {
    EXPECT_TRUE(Contains(md, name)) << name;
  }
  db->Release();
}

TEST(DoctorChecks, ThresholdsOfDiskMemoryAndErrorLogs) {
  struct diskCase {
    uint64_t free_mb;
    std::string_view status;
  };
  for (const auto& c : std::vector<diskCase>{{100, kCheckPass}, {99, kCheckWarn}}) {
    auto r = checkDiskSpace(Context(), "/w", [&](const std::string&) -> Result<DiskUsage> {
      // The extra half MB pins the rounding: 99.5 MB prints as 99 and warns, 100.5 MB prints as
      // 100 and passes.
      return DiskUsage{c.free_mb * kMB + kMB / 2, 200 * kMB};
    });
    EXPECT_EQ(r.status, c.status) << c.free_mb;
    EXPECT_EQ(r.summary, fmt::format("/w (free={}MB, total=200MB)", c.free_mb));
    // A suggestion is present exactly when the check does not pass.
    EXPECT_EQ(r.suggest.empty(), c.status == kCheckPass);
  }
  auto failed = checkDiskSpace(Context(), "rel", [](const std::string& path) -> Result<DiskUsage> {
    EXPECT_TRUE(HasPrefix(path, "/")) << path;  // asked about the absolute form
    return Fail("no such file or directory");
  });
  EXPECT_EQ(failed.status, kCheckWarn);
  EXPECT_EQ(failed.summary, "无法获取磁盘空间: no such file or directory (dir=rel)");

  // The limit itself still passes: 1024 MB allocated is fine, 1025 MB warns.
  for (const auto& [alloc_mb, status] : std::vector<std::pair<uint64_t, std::string_view>>{{1024, kCheckPass},
                                                                                           {1025, kCheckWarn}}) {
    auto r = checkMemory(Context(), [alloc_mb] { return MemoryFigures{alloc_mb * kMB, 2048 * kMB, 0}; });
    EXPECT_EQ(r.status, status) << alloc_mb;
    EXPECT_EQ(r.summary, fmt::format("alloc={}MB, sys=2048MB, gc=0", alloc_mb));
  }

  auto logs = checkErrorLogs(Context(), [](const Context&, int64_t limit) -> Result<std::vector<ErrorLogEntry>> {
    EXPECT_EQ(limit, 10);
    // Three default entries are enough, since only their number enters the summary and the
    // suggestion.
    return std::vector<ErrorLogEntry>(3);
  });
  EXPECT_EQ(logs.status, kCheckWarn);
  EXPECT_EQ(logs.summary, "3 条最近错误日志");
  EXPECT_EQ(logs.suggest, "最近 3 条错误日志，请排查高频错误");
  EXPECT_EQ(checkErrorLogs(Context(), [](const Context&, int64_t) -> Result<std::vector<ErrorLogEntry>> {
              return Fail("store down");
            }).summary,
            "读取错误日志失败: store down");
}

TEST(DoctorChecks, ProbeAnswersAndTheRealDiskQuery) {
  auto db = checkDB(Context(), std::make_shared<fakePinger>(fakePinger::Mode::Answer));
  EXPECT_EQ(db.status, kCheckPass);
  EXPECT_EQ(db.summary, "SQLite 3.40.1 (connected, 7ms)");
  auto llm = checkLLM(Context(), std::make_shared<fakePinger>(fakePinger::Mode::Fail));
  // A failing LLM probe is a failure with the bare error text, where the Redis line has a prefix
  // and is a warning.
  EXPECT_EQ(llm.status, kCheckFail);
  EXPECT_EQ(llm.summary, "dial tcp: connection refused");
  auto usage = diskUsageForPath("/");
  ASSERT_TRUE(usage) << usage.error().message();
  EXPECT_GT(usage->total_bytes, 0u);
  EXPECT_LE(usage->free_bytes, usage->total_bytes);
  EXPECT_FALSE(diskUsageForPath("/definitely/not/here"));
  // The explicit length 3 keeps the NUL byte inside the string. Such a path must be refused, as a
  // C call would stop reading it at "a".
  EXPECT_FALSE(diskUsageForPath(std::string("a\0b", 3)));
}

TEST(DoctorMarkdown, ExactLayout) {
  const Time now = Time::Date(2026, 3, 1, 8, 30, 0, 0, 0);
  const std::vector<checkResult> mixed = {
      {"Runtime", std::string(kCheckPass), "g++ 12 (linux/amd64)", "", std::chrono::microseconds(300)},
      {"DB", std::string(kCheckFail), "检测超时（2s）", "检查目标服务响应延迟或网络连通性", Duration{0}},
      {"Disk", std::string(kCheckWarn), "/ (free=5MB, total=9MB)", "清理", std::chrono::milliseconds(12)}};
  // Durations are cut to whole milliseconds: 2500 µs gives 2ms and 300 µs gives [0ms]. A duration
  // of exactly zero, as on the DB line, drops the bracket altogether.
  EXPECT_EQ(buildDoctorMarkdown(mixed, std::chrono::microseconds(2500), now),
            "# Tovarin 诊断报告\n\n"
            "> 生成时间: 2026-03-01T08:30:00Z | 总耗时: 2ms\n\n"
            "- ✅ **Runtime**: g++ 12 (linux/amd64) [0ms]\n"
            "- ❌ **DB**: 检测超时（2s）\n"
            "- ⚠️ **Disk**: / (free=5MB, total=9MB) [12ms]\n"
            "\n## 建议\n\n"
            "1. [DB] 检查目标服务响应延迟或网络连通性\n"
            "2. [Disk] 清理\n");
  // With no suggestion to number, the section holds a single bullet saying that all is well.
  const std::vector<checkResult> clear = {{"Memory", std::string(kCheckPass), "ok", "", Duration{0}}};
  EXPECT_TRUE(HasSuffix(buildDoctorMarkdown(clear, Duration{0}, now), "- ✅ **Memory**: ok\n\n## 建议\n\n- 所有检测项正常，无需操作\n"));
  // Six bytes each: a three-byte sign followed by the invisible three-byte variation selector. An
  // editor that drops the selector would change the output unseen, and this catches it.
  EXPECT_EQ(kCheckWarn.size(), 6u);
  EXPECT_EQ(kCheckSkip.size(), 6u);
}

}  // namespace
}  // namespace tovarin::agenttools
