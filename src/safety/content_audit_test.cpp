/*
 * Checks the audit ring's wrap-around, filters, time stamping and capacity default, and that
 * Detect leaves the ring empty. Events come from Event, whose number n shows up in both the
 * content and the timestamp, so a test can tell from the content which events survived. Trail runs
 * the query and Contents reduces the result to those texts for comparison.
 */
#include "safety/content_audit.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tovarin::safety {
namespace {

AuditEvent Event(int n, int layer = 3, std::string action = "warn", std::string user = "u1") {
  AuditEvent e;
  // Events are one second apart, so a time bound of 1700000002 falls exactly on event 2.
  e.timestamp = Time::FromUnix(1700000000 + n);
  e.layer = layer;
  e.layer_name = "layer" + std::to_string(layer);
  e.action = std::move(action);
  e.content = "text " + std::to_string(n);
  e.user_id = std::move(user);
  return e;
}

std::vector<std::string> Contents(const std::vector<AuditEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.content);
  return out;
}

// A failed query is recorded as a test failure and yields an empty list, so the caller's own
// checks still run without dereferencing an error.
std::vector<AuditEvent> Trail(const MemoryContentAuditLogger& log, AuditTrailFilter f) {
  auto r = log.GetAuditTrail(Context::Background(), f);
  EXPECT_TRUE(r.has_value());
  return r ? *r : std::vector<AuditEvent>{};
}

TEST(MemoryContentAuditLogger, RingKeepsTheNewestAndReadsOldestFirst) {
  MemoryContentAuditLogger log(1000);
  // One event more than the ring holds, so exactly one overwrite takes place.
  for (int i = 0; i < 1001; ++i) ASSERT_TRUE(log.LogEvent(Context::Background(), Event(i)).has_value());
  auto all = Trail(log, {.limit = 2000});
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(all.front().content, "text 1");  // the first event was overwritten
  EXPECT_EQ(all.back().content, "text 1000");

  // The limit keeps the oldest matches, not the newest; below 1 it is 100.
  EXPECT_THAT(Contents(Trail(log, {.limit = 2})), ::testing::ElementsAre("text 1", "text 2"));
  EXPECT_EQ(Trail(log, {.limit = 0}).size(), 100u);
  EXPECT_EQ(Trail(log, {.limit = -5}).size(), 100u);

  // A small ring wraps more than once and still reads in order.
  MemoryContentAuditLogger small(3);
  // Events 0 to 2 fill the slots and 3 to 7 overwrite five times, which leaves head_ at 5 % 3 = 2.
  // Slot 2 holds event 5, and slots 0 and 1 hold 6 and 7, so reading must wrap to give 5, 6, 7.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(small.LogEvent(Context::Background(), Event(i)).has_value());
  EXPECT_THAT(Contents(Trail(small, {})), ::testing::ElementsAre("text 5", "text 6", "text 7"));
}

TEST(MemoryContentAuditLogger, Filters) {
  MemoryContentAuditLogger log(100);
  const Context ctx;
  ASSERT_TRUE(log.LogEvent(ctx, Event(0, 0, "warn", "u1")).has_value());
  ASSERT_TRUE(log.LogEvent(ctx, Event(1, 5, "block", "u2")).has_value());
  ASSERT_TRUE(log.LogEvent(ctx, Event(2, 5, "warn", "u1")).has_value());
  ASSERT_TRUE(log.LogEvent(ctx, Event(3, 10, "block", "u1")).has_value());

  struct Case {
    std::string name;
    AuditTrailFilter filter;
    std::vector<std::string> want;
  };
  // Each case runs against the same four events, which the queries leave unchanged, so the order
  // of the cases does not matter.
  const std::vector<Case> cases = {
      {"no filter", {}, {"text 0", "text 1", "text 2", "text 3"}},
      // Layer 0 means any layer, so the Unicode layer cannot be picked alone.
      {"layer 0", {.layer = 0}, {"text 0", "text 1", "text 2", "text 3"}},
      {"layer 5", {.layer = 5}, {"text 1", "text 2"}},
      {"action", {.action = "block"}, {"text 1", "text 3"}},
      {"user", {.user_id = "u2"}, {"text 1"}},
      // Both bounds include their end points.
      {"since", {.since = Time::FromUnix(1700000002)}, {"text 2", "text 3"}},
      {"until", {.until = Time::FromUnix(1700000001)}, {"text 0", "text 1"}},
      {"window", {.since = Time::FromUnix(1700000001), .until = Time::FromUnix(1700000002)}, {"text 1", "text 2"}},
      {"combined", {.layer = 5, .action = "warn", .user_id = "u1"}, {"text 2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Contents(Trail(log, c.filter)), c.want) << c.name;
}

TEST(MemoryContentAuditLogger, ZeroTimeTakesTheRecordingTime) {
  auto clock = std::make_shared<FakeClock>(Time::FromUnix(1800000000));
  MemoryContentAuditLogger log(10, clock);
  AuditEvent e = Event(0);
  // A default Time is the zero value that LogEvent replaces with the clock's time; Event had set a
  // real one.
  e.timestamp = Time();
  ASSERT_TRUE(log.LogEvent(Context::Background(), e).has_value());
  auto trail = Trail(log, {});
  ASSERT_EQ(trail.size(), 1u);
  EXPECT_EQ(trail[0].timestamp, Time::FromUnix(1800000000));
}

TEST(MemoryContentAuditLogger, CapacityAndLayerBehaviour) {
  EXPECT_EQ(MemoryContentAuditLogger(0).capacity(), MemoryContentAuditLogger::kDefaultCapacity);
  EXPECT_EQ(MemoryContentAuditLogger(-3).capacity(), MemoryContentAuditLogger::kDefaultCapacity);
  // Five events all fit only if the negative size really became the default room, not merely the
  // reported capacity.
  MemoryContentAuditLogger tiny(-1);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(tiny.LogEvent(Context::Background(), Event(i)).has_value());
  EXPECT_EQ(Trail(tiny, {}).size(), 5u);

  // As a layer it always allows and records nothing.
  MemoryContentAuditLogger log(1000);
  // The texts cover empty input and wording that other detectors flag; the verdict must be the
  // same for each.
  for (std::string text : {"", "rm -rf /", "stupid"}) {
    auto r = log.Detect(Context::Background(), text);
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_TRUE((**r).passed);
    EXPECT_EQ((**r).action, "allow");
    EXPECT_EQ((**r).category, "content_audit");
    EXPECT_EQ((**r).details, (Json{{"source", "memory_content_audit"}}));
  }
  // The Detect calls above must not have left any event behind.
  EXPECT_TRUE(Trail(log, {}).empty());
  EXPECT_EQ(log.Layer(), 19);
  EXPECT_EQ(log.Name(), "content_audit");
}

}  // namespace
}  // namespace tovarin::safety
