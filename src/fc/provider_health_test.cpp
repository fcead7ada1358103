/*
 * Drives the provider registry through its circuit on a fake clock, so that the 60 s opening
 * passes by advancing time instead of waiting. The fixture shares that clock with the registry and
 * reads entries back through ListProviders, because GetState and the stored state differ once an
 * opening has expired. The tests follow one provider from healthy to open and back, then check the
 * failure run, the order of fallback choices and the handling of empty and unknown names.
 */
#include "fc/provider_health.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tovarin::fc {
namespace {

using llm::chat::ProviderState;
using std::chrono::seconds;

struct Fixture {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  // Must stay declared after clock: members are built in declaration order, and this initialiser
  // reads clock.
  ProviderRegistry reg{clock};

  void Fail(const std::string& name, int n) {
    for (int i = 0; i < n; ++i) reg.RecordFailure(name);
  }
  ProviderEntry Stored(const std::string& name) const {
    for (const auto& e : reg.ListProviders()) {
      if (e.name == name) return e;
    }
    // A missing name yields a default entry, healthy with zero counts, so a mistyped name does not
    // fail by itself.
    return {};
  }
};

TEST(ProviderHealthTest, FailuresOpenAndSuccessesHeal) {
  Fixture f;
  f.reg.Register("p");
  // Four failures are one short of the threshold of 5; the single one below opens the circuit.
  f.Fail("p", 4);
  EXPECT_EQ(f.reg.GetState("p"), ProviderState::kProviderDegraded);
  f.Fail("p", 1);
  EXPECT_EQ(f.reg.GetState("p"), ProviderState::kProviderOpen);
  Time opened = f.Stored("p").opened_at;
  EXPECT_FALSE(opened.IsZero());

  // Within the 60 s a success still counts but the provider stays open, and
  // further failures do not prolong the opening.
  f.clock->Advance(seconds(30));
  f.reg.RecordSuccess("p");
  // This failure also sets the success run back to 0, so the two successes after 61 s count as 1
  // (degraded) and 2 (healthy).
  f.reg.RecordFailure("p");
  EXPECT_EQ(f.reg.GetState("p"), ProviderState::kProviderOpen);
  EXPECT_EQ(f.Stored("p").opened_at, opened);

  // At 61 s it reads as degraded while it is stored as open.
  f.clock->Advance(seconds(31));
  EXPECT_EQ(f.reg.GetState("p"), ProviderState::kProviderDegraded);
  EXPECT_EQ(f.Stored("p").state, ProviderState::kProviderOpen);
  EXPECT_EQ(f.reg.GetFallbackProvider("p"), "p");

  f.reg.RecordSuccess("p");
  EXPECT_EQ(f.Stored("p").state, ProviderState::kProviderDegraded);
  EXPECT_TRUE(f.Stored("p").opened_at.IsZero());
  f.reg.RecordSuccess("p");
  EXPECT_EQ(f.reg.GetState("p"), ProviderState::kProviderHealthy);
  EXPECT_EQ(f.Stored("p").success_count, 2);
  EXPECT_EQ(f.Stored("p").failure_count, 0);
}

TEST(ProviderHealthTest, ASuccessClearsTheFailureRun) {
  Fixture f;
  f.Fail("q", 4);  // not registered: added on the first report
  f.reg.RecordSuccess("q");
  // Eight failures in total, but the success between them leaves a run of 4, below the threshold.
  f.Fail("q", 4);
  EXPECT_EQ(f.reg.GetState("q"), ProviderState::kProviderDegraded);
  EXPECT_EQ(f.Stored("q").failure_count, 4);
  EXPECT_EQ(f.Stored("q").last_failure_at, f.clock->Now());
}

TEST(ProviderHealthTest, FallbackChoice) {
  Fixture f;
  f.Fail("open1", 5);
  f.Fail("open2", 5);
  EXPECT_EQ(f.reg.GetFallbackProvider("open1"), "") << "only open providers within their 60 s";

  f.Fail("deg", 1);
  EXPECT_EQ(f.reg.GetFallbackProvider("open1"), "deg");
  f.reg.Register("ok");
  EXPECT_EQ(f.reg.GetFallbackProvider("open1"), "ok") << "healthy before degraded";
  EXPECT_EQ(f.reg.GetFallbackProvider("deg"), "deg") << "the preferred one when not open";
  EXPECT_EQ(f.reg.GetFallbackProvider("unknown"), "ok") << "an unknown preferred name is never returned";

  // Openings past their 60 s count with the degraded ones.
  Fixture g;
  g.Fail("old", 5);
  g.clock->Advance(seconds(61));
  // "new" opens at 61 s and has age 0, while "old" opened at 0 s and is past its 60 s.
  g.Fail("new", 5);
  EXPECT_EQ(g.reg.GetFallbackProvider("new"), "old");
}

TEST(ProviderHealthTest, NamesAndTexts) {
  Fixture f;
  EXPECT_EQ(f.reg.GetState("never"), ProviderState::kProviderHealthy);
  f.reg.Register("");
  f.reg.RecordFailure("");
  f.reg.RecordSuccess("");
  EXPECT_TRUE(f.reg.ListProviders().empty());
  EXPECT_EQ(f.reg.GetState(""), ProviderState::kProviderHealthy);
  EXPECT_EQ(f.reg.GetFallbackProvider(""), "");

  // Register leaves an existing entry alone.
  f.Fail("p", 2);
  f.reg.Register("p");
  EXPECT_EQ(f.Stored("p").failure_count, 2);

  EXPECT_EQ(String(ProviderState::kProviderHealthy), "healthy");
  EXPECT_EQ(String(ProviderState::kProviderDegraded), "degraded");
  EXPECT_EQ(String(ProviderState::kProviderOpen), "open");
  EXPECT_EQ(String(static_cast<ProviderState>(7)), "unknown");
}

}  // namespace
}  // namespace tovarin::fc
