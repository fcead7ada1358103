/*
 * Covers the peak pricing code from text parsing to model choice. Table tests feed the parsers,
 * the environment settings and the classifier; the resolver tests run against a fake cloud service
 * and a fake clock, which are moved step by step to make cached answers expire, fail or change.
 * The model tests install a small registry and collect its warnings. Since configuration and model
 * state are process-wide, the shared base fixture resets them around each test.
 */
#include "llm/agent/peak_window.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/env.hpp"
#include "fixtures/fake_hub_peak.hpp"
#include "llm/agent/netstate.hpp"

namespace tovarin::llm::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Written out here instead of taken from the header, so a change to the header's offset makes the
// classification tests fail.
constexpr int32_t kCST = 8 * 3600;

// A moment of 2026-12-17 at UTC+8.
Time AtCST(int hour, int minute, int second = 0) { return Time::Date(2026, 12, 17, hour, minute, second, 0, kCST); }

// Resets three process-wide states before and after each test. The resolver and model fixtures
// derive from it, and one that overrides SetUp must call this one first.
class PeakPricingTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    testing::ResetPeakPricing();
    testing::ResetModelResolve();
    testing::ResetNetState();
  }
};

// ---- parsers and configuration ---------------------------------------------------------

TEST_F(PeakPricingTest, ParsePeakWindowsTable) {
  struct Case {
    std::string in;
    std::vector<PeakWindow> want;
    std::string error;  // "" when it parses
  };
  // Two different messages are expected for short input. "9-12" splits into two parts and fails on
  // the time "9", while "09:00" has no "-" and fails as a window. In the last row a good first
  // item does not save the text.
  const std::vector<Case> cases = {
      {"09:00-12:00, 14:00-18:30", {{9, 0, 12, 0}, {14, 0, 18, 30}}, ""},
      {" 14:00 - 18:30 ,,09:00-12:00 ", {{14, 0, 18, 30}, {9, 0, 12, 0}}, ""},
      {" , ,, ", {}, ""},
      {"08:5-+9:07", {{8, 5, 9, 7}}, ""},                                // a sign and one digit are numbers too
      {"12:00-09:00,12:00-12:00", {{12, 0, 9, 0}, {12, 0, 12, 0}}, ""},  // no order check
      {"9-12", {}, "无效时间 \"9\"（应为 HH:MM）"},
      {"24:00-25:00", {}, "无效时间 \"24:00\"（应为 HH:MM，0-23:0-59）"},
      {"09:60-10:00", {}, "无效时间 \"09:60\"（应为 HH:MM，0-23:0-59）"},
      {"09:00-1a:00", {}, "无效时间 \"1a:00\"（应为 HH:MM，0-23:0-59）"},
      {"09:00-10:00:00", {}, "无效时间 \"10:00:00\"（应为 HH:MM）"},
      {"09:00", {}, "无效时间窗口 \"09:00\"（应为 HH:MM-HH:MM）"},
      {"09:00-10:00-11:00", {}, "无效时间窗口 \"09:00-10:00-11:00\"（应为 HH:MM-HH:MM）"},
      {"09:00-10:00, 7", {}, "无效时间窗口 \"7\"（应为 HH:MM-HH:MM）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParsePeakWindows(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST_F(PeakPricingTest, ParseModelMappingTable) {
  using M = std::map<std::string, std::string>;
  struct Case {
    std::string in;
    M want;
    std::string error;
  };
  // Items are trimmed before they are quoted, so "a = " is reported as "a =". The doubled key "a"
  // must end with its later value.
  const std::vector<Case> cases = {
      {"a=b, c = d", M{{"a", "b"}, {"c", "d"}}, ""},
      {"a=b=c", M{{"a", "b=c"}}, ""},
      {"a=b,a=z", M{{"a", "z"}}, ""},
      {" ,, ", M{}, ""},
      {"=b", M{}, "无效映射 \"=b\"（键值不能为空）"},
      {"a = ", M{}, "无效映射 \"a =\"（键值不能为空）"},
      {"a=b, nothing", M{}, "无效映射 \"nothing\"（应为 base=peak）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseModelMapping(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST_F(PeakPricingTest, ConfigureFromEnvironmentKeepsDefaultsForBadOrEmptyValues) {
  const PeakPricingConfig def = DefaultPeakPricingConfig();
  struct Case {
    // An absent value and an empty string are separate cases; both must keep the defaults without
    // a log entry.
    std::optional<std::string> windows;
    std::optional<std::string> mapping;
    std::vector<PeakWindow> want_windows;
    std::map<std::string, std::string> want_mapping;
    // In the order they are written: the windows are read before the mapping, so with both values
    // bad the windows message comes first.
    std::vector<std::string> logs;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, def.windows, def.model_mapping, {}},
      {"", "", def.windows, def.model_mapping, {}},
      {"09:00-12:00, 14:00-18:30", "x=y", {{9, 0, 12, 0}, {14, 0, 18, 30}}, {{"x", "y"}}, {}},
      {" , ", " , ", def.windows, def.model_mapping, {}},  // parses to nothing: defaults
      {"9-12",
       "=b",
       def.windows,
       def.model_mapping,
       {"peak-pricing: TOVARIN_PEAK_WINDOWS 解析失败，回退默认: 无效时间 \"9\"（应为 HH:MM）",
        "peak-pricing: TOVARIN_PEAK_MODEL_MAPPING 解析失败，回退默认: 无效映射 \"=b\"（键值不能为空）"}},
      {"24:00-25:00",
       "a=b",
       def.windows,
       {{"a", "b"}},
       {"peak-pricing: TOVARIN_PEAK_WINDOWS 解析失败，回退默认: 无效时间 \"24:00\"（应为 HH:MM，0-23:0-59）"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    // Start each case away from the defaults so that a kept default is seen.
    ConfigurePeakPricing({.windows = {{1, 0, 2, 0}}, .model_mapping = {{"p", "q"}}});
    ScopedEnv env;
    env.Set("TOVARIN_PEAK_WINDOWS", c.windows);
    env.Set("TOVARIN_PEAK_MODEL_MAPPING", c.mapping);
    std::vector<std::string> logs;
    ConfigurePeakPricingFromEnv([&](const std::string& m) { logs.push_back(m); });
    auto cfg = detail::currentPeakPricingConfig();
    EXPECT_EQ(cfg->windows, c.want_windows);
    EXPECT_EQ(cfg->model_mapping, c.want_mapping);
    EXPECT_EQ(logs, c.logs);
  }
  // Without a log function a bad value is still survived.
  ScopedEnv env("TOVARIN_PEAK_WINDOWS", "bad");
  ConfigurePeakPricingFromEnv(nullptr);
  EXPECT_EQ(detail::currentPeakPricingConfig()->windows, def.windows);
}

// ---- classification --------------------------------------------------------------------

TEST_F(PeakPricingTest, ClassifiesAtUTCPlus8WhateverTheShownOffset) {
  struct Case {
    int hour, minute, second;
    std::string want;
  };
  // Each default boundary is tested from both sides. 08:44:59 is minute 524 and outside, 08:45:00
  // is 525 and inside; 12:14:59 is the last second of the morning window and 12:15:00 is already
  // outside.
  const std::vector<Case> cases = {
      {8, 44, 59, "offpeak"}, {8, 45, 0, "peak"},      {12, 14, 59, "peak"}, {12, 15, 0, "offpeak"},
      {13, 44, 0, "offpeak"}, {13, 45, 0, "peak"},     {18, 14, 0, "peak"},  {18, 15, 0, "offpeak"},
      {0, 0, 0, "offpeak"},   {23, 59, 59, "offpeak"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{:02}:{:02}:{:02}", c.hour, c.minute, c.second));
    const Time t = AtCST(c.hour, c.minute, c.second);
    EXPECT_EQ(classifyPeakTier(t), c.want);
    // The same instant carried in other offsets classifies the same.
    EXPECT_EQ(classifyPeakTier(t.UTC()), c.want);
    EXPECT_EQ(classifyPeakTier(t.In(-5 * 3600)), c.want);
  }
}

TEST_F(PeakPricingTest, WindowsCrossingMidnightOrEmptyNeverMatch) {
  // In minutes these are 1320 to 120 and 600 to 600, so neither start <= m < end can hold.
  const std::vector<PeakWindow> wrap = {{22, 0, 2, 0}, {10, 0, 10, 0}};
  // The half hours on both sides of midnight would match if the first window wrapped around.
  for (int h : {22, 23, 0, 1, 10}) EXPECT_EQ(classifyPeakTierWithWindows(AtCST(h, 30), wrap), "offpeak") << h;
  // Exactly the start of the empty window: the start is inclusive, but the equal end shuts it out.
  EXPECT_EQ(classifyPeakTierWithWindows(AtCST(10, 0), wrap), "offpeak");
  // The first matching window decides; later ones are not needed.
  EXPECT_EQ(classifyPeakTierWithWindows(AtCST(23, 0), {{22, 0, 2, 0}, {23, 0, 23, 1}}), "peak");
  // The configured windows are the ones classifyPeakTier reads.
  ConfigurePeakPricing({.windows = {{20, 0, 21, 0}}});
  EXPECT_EQ(classifyPeakTier(AtCST(20, 30)), "peak");
  EXPECT_EQ(classifyPeakTier(AtCST(9, 0)), "offpeak");
  // Only windows were given above, so the empty mapping must have been filled from the defaults.
  EXPECT_EQ(detail::currentPeakPricingConfig()->model_mapping, DefaultPeakPricingConfig().model_mapping);
}

// ---- the resolver over the fake cloud service -----------------------------------------

class PeakResolverTest : public PeakPricingTest {
 protected:
  void SetUp() override {
    PeakPricingTest::SetUp();
    // 08:44 is one minute before the first default window opens, so a small offset is enough to
    // change the tier.
    clock_ = std::make_shared<FakeClock>(AtCST(8, 44, 0));
    hub_ = std::make_unique<fixtures::FakeHubPeak>(clock_);
    // The service and the resolver share one fake clock, and a cached answer goes stale after 5
    // minutes of it.
    resolver_ = NewPeakResolver(hub_->URL(), std::chrono::minutes(5), clock_);
    resolver_->SetLogFunc([this](const std::string& m) {
      // The resolver may log from several threads at once, so the list has its own lock.
      std::lock_guard lock(mu_);
      logs_.push_back(m);
    });
  }
  std::vector<std::string> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  std::string LastLog() {
    auto l = Logs();
    return l.empty() ? "" : l.back();
  }
  PeakTier Resolve() { return resolver_->ResolveTier(Context()); }

  std::shared_ptr<FakeClock> clock_;
  std::unique_ptr<fixtures::FakeHubPeak> hub_;
  std::shared_ptr<PeakResolver> resolver_;
  std::mutex mu_;
  std::vector<std::string> logs_;
};

TEST_F(PeakResolverTest, AFreshOffsetCorrectsTheLocalClock) {
  // 08:44:00 locally is 08:45:30 on the service's clock.
  hub_->Answer({.offset_seconds = 90, .tier = ""});
  // The tier is empty and no windows were sent, so the corrected time 08:45:30 is held against the
  // default windows.
  EXPECT_EQ(Resolve(), "peak");
  auto logs = Logs();
  ASSERT_EQ(logs.size(), 2u);
  // The clock has not moved since the call, so this is the same local time the resolver put into
  // its message.
  const int64_t local = clock_->Now().Unix();
  EXPECT_EQ(logs[0],
            fmt::format("peak-window: server_ts={} local_ts={} offset=1m30s tier= windows=0", local + 90, local));
  EXPECT_EQ(logs[1], "peak-window: Hub tier 与缓存 windows 均不可用，降级用默认窗口");

  // Within the freshness time the offset is reused without asking again.
  clock_->Advance(std::chrono::minutes(4));
  // An age of 4 minutes is below the 5 allowed. The corrected time is now 08:49:30, still in the
  // window.
  EXPECT_EQ(Resolve(), "peak");
  EXPECT_EQ(hub_->Hits(), 1);
  // After it the service is asked again; a negative offset moves the clock back.
  clock_->Advance(std::chrono::minutes(1));  // 08:49:00 locally
  hub_->Answer({.offset_seconds = -300, .tier = ""});
  EXPECT_EQ(Resolve(), "offpeak");  // 08:44:00 corrected
  // The cache was exactly 5 minutes old, which no longer counts as fresh, hence the second
  // request.
  EXPECT_EQ(hub_->Hits(), 2);
}

TEST_F(PeakResolverTest, TheServicesTierStandsWhileFreshOnlyWhenExactlyKnown) {
  // Off-peak by every window, but the service says peak: its tier stands.
  clock_->Advance(std::chrono::hours(12));  // 20:44
  hub_->Answer({.tier = "peak"});
  EXPECT_EQ(Resolve(), "peak");
  // The second call must be served from the cache, as the hit count below shows.
  EXPECT_EQ(Resolve(), "peak");
  EXPECT_EQ(hub_->Hits(), 1);

  // A tier in capitals is no tier: the windows decide (the default ones here).
  clock_->Advance(std::chrono::minutes(5));
  hub_->Answer({.tier = "PEAK"});
  // The cached "peak" has expired and the new answer replaced it with an empty tier, so 20:49 is
  // judged by the default windows.
  EXPECT_EQ(Resolve(), "offpeak");
  EXPECT_EQ(LastLog(), "peak-window: Hub tier 与缓存 windows 均不可用，降级用默认窗口");
  for (const char* unknown : {"off-peak", "Offpeak", "busy"}) {
    EXPECT_EQ(normalizeHubTier(unknown), "") << unknown;
  }
  EXPECT_EQ(normalizeHubTier("offpeak"), "offpeak");
}

TEST_F(PeakResolverTest, DegradesToLastKnownWindowsThenToTheConfiguredOnes) {
  clock_->Advance(std::chrono::hours(12));  // 20:44, off-peak by the default windows
  hub_->Answer({.tier = "", .windows = std::vector<std::array<int, 4>>{{20, 0, 21, 0}}});
  // The default windows would say off-peak at 20:44, so "peak" proves that the window just sent
  // was used.
  EXPECT_EQ(Resolve(), "peak");
  EXPECT_EQ(LastLog(), "peak-window: Hub tier 不可用，降级用 last-known-good windows（1 个窗口）");

  // The service fails after the freshness time: its last windows still decide,
  // and every call asks again since a failure is not cached.
  clock_->Advance(std::chrono::minutes(6));  // 20:50
  hub_->Fail(503, "busy");
  // The cache is 6 minutes old, so the resolver asks and fails. The zero offset leaves 20:50,
  // inside the remembered 20:00-21:00 window.
  EXPECT_EQ(Resolve(), "peak");
  auto logs = Logs();
  ASSERT_GE(logs.size(), 2u);
  // Second from the end, because each failed call logs the failure first and then which windows it
  // fell back to.
  EXPECT_EQ(logs[logs.size() - 2], "peak-window: Hub 校准失败，降级用本地/缓存窗口判断: peak-window HTTP 503: busy");
  EXPECT_EQ(Resolve(), "peak");
  // One success and two failed requests: the failures did not renew the cache time.
  EXPECT_EQ(hub_->Hits(), 3);

  // An unreadable answer and an unreachable service degrade the same way.
  hub_->Garbage("{\"server_ts\":\"soon\"}");
  // The answer arrives with a good status but holds text where a number belongs, so it fails in
  // parsing rather than at the status check.
  EXPECT_EQ(Resolve(), "peak");
  EXPECT_THAT(Logs()[Logs().size() - 2],
              HasSubstr("Hub 校准失败，降级用本地/缓存窗口判断: peak-window 响应解析失败: "));

  // A success with an empty list keeps the windows it had.
  hub_->Answer({.tier = "", .windows = std::vector<std::array<int, 4>>{}});
  // The time is still 20:50. This success replaces the offset and the tier, but the 20:00-21:00
  // window must remain.
  EXPECT_EQ(Resolve(), "peak");
  // A non-empty list replaces them.
  clock_->Advance(std::chrono::minutes(6));
  hub_->Answer({.tier = "", .windows = std::vector<std::array<int, 4>>{{6, 0, 7, 0}, {7, 0, 8, 0}}});
  // At 20:56 neither morning window matches. Had the new list been appended to the old one,
  // 20:00-21:00 would still give "peak".
  EXPECT_EQ(Resolve(), "offpeak");
  EXPECT_EQ(LastLog(), "peak-window: Hub tier 不可用，降级用 last-known-good windows（2 个窗口）");

  hub_->Stop();
  clock_->Advance(std::chrono::minutes(6));
  // With the service stopped the request itself fails, and the two morning windows from the last
  // success still decide at 21:02.
  EXPECT_EQ(Resolve(), "offpeak");
  EXPECT_THAT(Logs()[Logs().size() - 2], HasSubstr("peak-window 请求失败: "));
}

TEST_F(PeakResolverTest, WithoutAnyAnswerTheConfiguredWindowsDecideOnTheLocalClock) {
  hub_->Fail(500, "down");
  clock_->Advance(std::chrono::minutes(1));  // 08:45
  // 08:45 is the first minute of the default window, so the uncorrected local clock gives "peak".
  EXPECT_EQ(Resolve(), "peak");
  ConfigurePeakPricing({.windows = {{9, 0, 10, 0}}});
  // The new window starts at 09:00. The change takes effect at once because the default path reads
  // the configuration on each call.
  EXPECT_EQ(Resolve(), "offpeak");
  // Two calls, two requests: without a success there is nothing to reuse.
  EXPECT_EQ(hub_->Hits(), 2);
  // A caller whose context already ended still gets a tier.
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  EXPECT_EQ(resolver_->ResolveTier(ctx), "offpeak");
  // Without a log function the resolver is silent.
  resolver_->SetLogFunc(nullptr);
  const size_t before = Logs().size();
  // This call fails to reach an answer as before and would have added entries, so an unchanged
  // count shows that they were dropped.
  EXPECT_EQ(Resolve(), "offpeak");
  EXPECT_EQ(Logs().size(), before);
}

TEST_F(PeakResolverTest, CallersFromManyTasksShareOneCache) {
  // The tier says off-peak while the window covers 08:44. If the clock thread expires the cache
  // between the two freshness checks in ResolveTier, the window decides and gives "peak".
  hub_->Answer({.tier = "offpeak", .windows = std::vector<std::array<int, 4>>{{8, 0, 9, 0}}});
  std::vector<std::thread> threads;
  std::atomic<int> peak{0}, offpeak{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        PeakTier tier = Resolve();
        (tier == "peak" ? peak : offpeak)++;
        (void)ApplyPeakSuffix("tovarin-flash", tier);
      }
    });
  }
  // Writers meanwhile: the configuration, the log function and the clock.
  threads.emplace_back([&] {
    for (int i = 0; i < 25; ++i) {
      // Replaces the configuration while the readers look up the mapping. The windows take varying
      // start hours, and the empty mapping is filled from the defaults.
      ConfigurePeakPricing({.windows = {{static_cast<int>(i % 24), 0, 23, 0}}});
      // Switches between no log function and one that discards its message, so copying it out in
      // logf runs against replacement.
      resolver_->SetLogFunc(i % 2 ? WarnFunc() : WarnFunc([](const std::string&) {}));
      clock_->Advance(std::chrono::minutes(1));
    }
  });
  // All threads must end before the counters are read and before the locals they capture by
  // reference go away.
  for (auto& th : threads) th.join();
  // Four readers with 25 calls each make 100. How they divide between the tiers depends on timing,
  // so only the sum is checked.
  EXPECT_EQ(peak + offpeak, 100);
  EXPECT_GE(hub_->Hits(), 1);
  // One ResolveTier call makes at most one request, so 100 calls bound the hits from above.
  EXPECT_LE(hub_->Hits(), 100);
}

// ---- model choice ------------------------------------------------------------------------

class PeakModelTest : public PeakPricingTest {
 protected:
  // Replaces the registry with a fixed set of names and gathers warnings in the fixture, so a test
  // decides which peak variants exist.
  void Registry(std::set<std::string> names) {
    SetModelExistenceChecker([names = std::move(names)](const std::string& n) { return names.contains(n); },
                             [this](const std::string& m) { warnings_.push_back(m); });
  }
  std::vector<std::string> warnings_;
};

TEST_F(PeakModelTest, ApplyPeakSuffixTable) {
  // "tovarin-pro-peak" is left out on purpose: the mapping names it, but the lookup must fail and
  // fall back to the base.
  Registry({"tovarin-flash", "tovarin-flash-peak", "tovarin-pro", "my-gpt"});
  struct Case {
    std::string model, tier, want;
    size_t warnings;
  };
  const std::vector<Case> cases = {
      {"tovarin-flash", "peak", "tovarin-flash-peak", 0},
      {"tovarin-flash", "offpeak", "tovarin-flash", 0},
      {"tovarin-flash", "", "tovarin-flash-peak", 0},  // only "offpeak" keeps the base
      {"tovarin-flash", "PEAK", "tovarin-flash-peak", 0},
      {"tovarin-pro", "peak", "tovarin-pro", 1},  // its peak variant is not registered
      {"my-gpt", "peak", "my-gpt", 0},
      {"", "peak", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model + "/" + c.tier);
    // Emptied for each case, so the count belongs to this one call.
    warnings_.clear();
    EXPECT_EQ(ApplyPeakSuffix(c.model, c.tier), c.want);
    EXPECT_EQ(warnings_.size(), c.warnings);
  }
  // The last table row left the list empty, so the call is repeated to have a warning whose text
  // can be compared.
  ApplyPeakSuffix("tovarin-pro", "peak");
  EXPECT_EQ(warnings_.back(),
            "B-5 峰时模型 \"tovarin-pro-peak\"（映射自 \"tovarin-pro\"）不在注册表中，降级回基准模型");
}

TEST_F(PeakModelTest, PeakResolveSessionModelTable) {
  Registry({"tovarin-flash", "tovarin-flash-peak", "tovarin-pro", "tovarin-pro-peak", "my-gpt", "qwen-max"});
  struct Case {
    std::string direct_default, user, level, tier, want;
  };
  const std::vector<Case> cases = {
      {"", "my-gpt", "pro", "peak", "my-gpt"},  // the user's own model never takes a variant
      {"", "tovarin-flash", "", "peak", "tovarin-flash"},
      {"", "", "pro", "peak", "tovarin-pro-peak"},
      {"", "", "", "peak", "tovarin-flash-peak"},
      {"", "", "expert", "offpeak", "tovarin-pro"},
      {"qwen-max", "", "pro", "peak", "qwen-max"},      // a pinned default has no variant
      {"qwen-max", "gone", "pro", "peak", "qwen-max"},  // deleted user model: sanitised
      {"", "gone", "pro", "peak", "tovarin-flash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + "/" + c.level + "/" + c.tier + "/" + c.direct_default);
    // Set in each case, even to "", so that "qwen-max" from one row does not carry over into the
    // next.
    SetDirectDefaultModel(c.direct_default);
    EXPECT_EQ(PeakResolveSessionModel(c.user, c.level, c.tier), c.want);
  }
  // The final row asks for the unregistered "gone", so its warning is the newest one.
  EXPECT_THAT(warnings_.back(), HasSubstr("B-5 模型解析降级: PeakResolveSessionModel 解析出的模型 \"gone\""));
}

TEST_F(PeakModelTest, MappingReferences) {
  EXPECT_THAT(PeakMappingRefsFor("tovarin-flash-peak"),
              ElementsAre("峰谷映射 ModelMapping[tovarin-flash]=tovarin-flash-peak（峰时映射产物）"));
  EXPECT_THAT(PeakMappingRefsFor("tovarin-flash"),
              ElementsAre("峰谷映射 ModelMapping[tovarin-flash]=tovarin-flash-peak（峰时基准模型）"));
  EXPECT_THAT(PeakMappingRefsFor(""), IsEmpty());
  EXPECT_THAT(PeakMappingRefsFor("my-gpt"), IsEmpty());

  // A model both base and product, and a self-mapping that is listed once.
  ConfigurePeakPricing({.windows = {}, .model_mapping = {{"a", "b"}, {"b", "c"}, {"x", "b"}, {"s", "s"}}});
  // The entry where the model is a base comes first; the test leaves the order of the product
  // entries open.
  EXPECT_EQ(PeakMappingRefsFor("b").front(), "峰谷映射 ModelMapping[b]=c（峰时基准模型）");
  EXPECT_THAT(PeakMappingRefsFor("b"), UnorderedElementsAre("峰谷映射 ModelMapping[b]=c（峰时基准模型）",
                                                            "峰谷映射 ModelMapping[a]=b（峰时映射产物）",
                                                            "峰谷映射 ModelMapping[x]=b（峰时映射产物）"));
  // Without the base != name check this entry would appear a second time as a product.
  EXPECT_THAT(PeakMappingRefsFor("s"), ElementsAre("峰谷映射 ModelMapping[s]=s（峰时基准模型）"));
  EXPECT_EQ(detail::currentPeakPricingConfig()->windows, DefaultPeakPricingConfig().windows);
}

TEST_F(PeakModelTest, ContextEntries) {
  Context bare;
  EXPECT_EQ(PeakTierFromContext(bare), "");
  EXPECT_EQ(PeakResolverFromContext(bare), nullptr);
  // No tier is resolved in this test, so the address is only stored and never asked.
  auto resolver = NewPeakResolver("http://127.0.0.1:9", std::chrono::minutes(5));
  // The entries are stacked: adding the resolver must not hide the tier set beneath it.
  Context ctx = ContextWithPeakResolver(ContextWithPeakTier(bare, "peak"), resolver);
  EXPECT_EQ(PeakTierFromContext(ctx), "peak");
  EXPECT_EQ(PeakResolverFromContext(ctx), resolver);
  // The user-model entry is a different key.
  EXPECT_EQ(UserModelFromContext(ctx), "");
  // The reverse direction: a user model with the text "peak" must not be read as a tier.
  EXPECT_EQ(PeakTierFromContext(WithUserModel(bare, "peak")), "");
}

}  // namespace
}  // namespace tovarin::llm::agent
