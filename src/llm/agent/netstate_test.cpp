/*
 * Drives the process-wide network state through its public functions and checks what the getters
 * report. A fake clock fixes the stamps, so the times can be compared exactly.
 */
#include "llm/agent/netstate.hpp"

#include <gtest/gtest.h>

#include "common/record.hpp"

namespace tovarin::llm::agent {
namespace {

class NetStateTest : public ::testing::Test {
 protected:
  // The state outlives each test, so it is cleared on both sides: nothing leaks in from an earlier
  // test or out to a later one.
  void SetUp() override { testing::ResetNetState(); }
  void TearDown() override { testing::ResetNetState(); }
};

TEST_F(NetStateTest, ThirdFailureInARowTurnsOfflineAndASuccessOnline) {
  EXPECT_EQ(NetLastSuccessUnix(), 0);
  MarkNetProbeResult(false);
  MarkNetProbeResult(false);
  MarkNetProbeResult(true);  // breaks the run
  MarkNetProbeResult(false);
  MarkNetProbeResult(false);
  EXPECT_FALSE(IsNetOffline());
  auto clock = std::make_shared<FakeClock>(Time::FromUnix(1700000000));
  testing::SetNetStateClock(clock);
  // The count stands at 2 after the success in between, so this failure is the third in a row.
  MarkNetProbeResult(false);
  EXPECT_TRUE(IsNetOffline());
  int64_t since = OfflineSinceUnix();
  EXPECT_EQ(since, 1700000000);
  clock->Advance(std::chrono::seconds(5));
  // Five seconds later the count grows to 4, but the start of the outage must stay.
  MarkNetProbeResult(false);
  EXPECT_EQ(NetConsecutiveFails(), 4);
  EXPECT_EQ(OfflineSinceUnix(), since);
  MarkNetProbeResult(true);
  EXPECT_FALSE(IsNetOffline());
  EXPECT_EQ(OfflineSinceUnix(), 0);
  EXPECT_EQ(NetConsecutiveFails(), 0);
  EXPECT_EQ(NetLastSuccessUnix(), 1700000005);
}

TEST_F(NetStateTest, FallbackModelAndLastSwitch) {
  EXPECT_EQ(LocalFallbackModel(), "");
  EXPECT_FALSE(LastOfflineFallback());
  SetLocalFallbackModel("qwen-local");
  EXPECT_EQ(LocalFallbackModel(), "qwen-local");
  testing::SetNetStateClock(std::make_shared<FakeClock>(Time::FromUnix(1700000042)));
  RecordOfflineFallback("a", "qwen-local", "precheck");
  // Only one event is kept, so this one must replace the switch from "a".
  RecordOfflineFallback("b", "qwen-local", "retry");
  auto ev = LastOfflineFallback();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->from, "b");
  EXPECT_EQ(ev->unix, 1700000042);
  Json j = ToJson(*ev);
  EXPECT_EQ(j["fallback_from"], "b");
  EXPECT_EQ(j["fallback_to"], "qwen-local");
  EXPECT_EQ(j["trigger"], "retry");
}

}  // namespace
}  // namespace tovarin::llm::agent
