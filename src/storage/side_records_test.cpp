/*
 * Writes records through the side-record repositories, lists them back and compares numbering,
 * ids, times, order and limits. Each test builds its own repositories over db_, the handle the
 * fixture supplies, and reads only rows it has written itself. Arguments that are refused are
 * checked by the exact error text.
 */
#include "storage/side_records.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "storage/test_support.hpp"

namespace tovarin::storage {
namespace {

class SideRecords : public testing::DBFixture {};

// Four of the eight threads write to each session, 25 events apiece, so each session must end with
// seq 1 to 100. If two appends could take the same highest seq, a number would repeat or an append
// would fail, and the checks below would show it.
TEST_F(SideRecords, ConcurrentTrajectoryAppendsNumberEachSessionWithoutGaps) {
  auto repo = NewTrajectoryRepository(db_);
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the threads run. The repository is captured by
    // reference and outlives them through the joins below.
    threads.emplace_back([&, t] {
      for (int n = 0; n < kEach; ++n) {
        TrajectoryEvent e;
        e.tenant_id = "default";
        e.session_id = (t % 2) ? "s-odd" : "s-even";
        e.event_type = "tool_call";
        e.turn = t;
        e.round = n;
        EXPECT_TRUE(repo->Append(Context(), &e));
        EXPECT_GT(e.seq, 0);
        EXPECT_FALSE(e.id.empty());
      }
    });
  }
  // The joins make the counts final before the listing. A std::thread destroyed while still
  // joinable would end the process.
  for (auto& th : threads) th.join();
  for (const char* session : {"s-odd", "s-even"}) {
    // Limit 0 means 1000 here, so the 100 rows fit in one page.
    auto events = repo->ListBySession(Context(), session, 0, 0);
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), size_t{kThreads / 2 * kEach});
    for (size_t i = 0; i < events->size(); ++i) EXPECT_EQ((*events)[i].seq, int64_t(i + 1)) << session;
  }
}

TEST_F(SideRecords, TrajectoryKeepsGivenIdAndPayload) {
  auto repo = NewTrajectoryRepository(db_);
  EXPECT_EQ(repo->Append(Context(), nullptr).error().message(), "trajectory event is nil");
  EXPECT_EQ(repo->ListBySession(Context(), "", 0, 0).error().message(), "session_id is empty");

  TrajectoryEvent e{"evt-1", "default", "s", 1, 2, "thought", SortedJson::parse(R"({"text":"想","n":1})"), 0, Time()};
  // Append replaces the seq of 0 passed in with the stored number and leaves the given id alone.
  ASSERT_TRUE(repo->Append(Context(), &e));
  EXPECT_EQ(e.id, "evt-1");
  EXPECT_EQ(e.seq, 1);
  TrajectoryEvent bare{"", "default", "s", 1, 3, "turn", std::nullopt, 0, Time()};
  ASSERT_TRUE(repo->Append(Context(), &bare));
  // Plain SQL puts an array where the bare event, seq 2, had no payload, to see what the reader
  // makes of it.
  ASSERT_TRUE(db_->Exec(Context(), "UPDATE chat.trajectories SET payload = '[1,2]' WHERE seq = 2"));

  auto list = repo->ListBySession(Context(), "s", 0, 0);
  ASSERT_TRUE(list && list->size() == 2);
  // The keys stand in another order than in the text written above; JSON objects compare equal
  // regardless.
  EXPECT_EQ((*list)[0].payload, SortedJson::parse(R"({"n":1,"text":"想"})"));
  EXPECT_EQ((*list)[0].round, 2);
  EXPECT_FALSE((*list)[1].payload);  // not an object: no payload
  EXPECT_EQ(repo->ListBySession(Context(), "s", 1, 1).value()[0].seq, 2);
}

TEST_F(SideRecords, ActivitiesAndDagEventsRecordTimesAndListOldestFirst) {
  auto activities = NewAgentActivityRepository(db_);
  ports::AgentActivity a;
  a.tenant_id = "default";
  a.conversation_id = "c1";
  a.kind = "worker";
  a.label = "L2";
  a.status = "success";
  ASSERT_TRUE(activities->Record(Context(), &a));
  EXPECT_FALSE(a.id.empty());
  EXPECT_FALSE(a.created_at.IsZero());
  EXPECT_TRUE(a.started_at.IsZero());  // the caller's record keeps its own times
  // The copy carries the id stored for the first record, so it is cleared to get a new one. Its
  // start lies an hour before the first record's, so it must be listed first although it is
  // recorded second.
  ports::AgentActivity earlier = a;
  earlier.id = "";
  earlier.started_at = a.created_at.Add(std::chrono::hours(-1));
  ASSERT_TRUE(activities->Record(Context(), &earlier));
  auto listed = activities->ListByConversation(Context(), "c1", 0, 0);
  ASSERT_TRUE(listed && listed->size() == 2);
  EXPECT_EQ((*listed)[0].id, earlier.id);
  EXPECT_EQ((*listed)[1].started_at, a.created_at);
  EXPECT_EQ((*listed)[1].finished_at, a.created_at);
  EXPECT_EQ(activities->Record(Context(), nullptr).error().message(), "agent activity is nil");

  auto events = NewDagRunEventRepository(db_);
  ports::DagRunEvent e;
  e.tenant_id = "default";
  e.conversation_id = "c1";
  e.event_type = "dag_node";
  // 0.5 has an exact binary form, so the equality check below needs no tolerance.
  e.progress = 0.5;
  e.success = true;
  e.steps_json = R"([{"id":"n1"}])";
  ASSERT_TRUE(events->Record(Context(), &e));
  // Both arguments are out of range: 5000 is cut to 1000, and the negative offset must still
  // return the first row.
  auto got = events->ListByConversation(Context(), "c1", 5000, -1);
  ASSERT_TRUE(got && got->size() == 1);
  EXPECT_EQ((*got)[0].id, e.id);
  EXPECT_EQ((*got)[0].progress, 0.5);
  EXPECT_TRUE((*got)[0].success);
  EXPECT_EQ((*got)[0].steps_json, e.steps_json);
  EXPECT_EQ((*got)[0].created_at, e.created_at);
  EXPECT_EQ(events->ListByConversation(Context(), "", 0, 0).error().message(), "conversation_id is empty");
}

TEST_F(SideRecords, ArtifactsLookupsAndLimits) {
  auto repo = NewArtifactRepository(db_);
  const Time base = Time::Now();
  // 60 rows lie between the default limit of 50 and the maximum of 100, so the two can be told
  // apart. Times one second apart make the order definite, and size repeats the index.
  for (int i = 0; i < 60; ++i) {
    ArtifactRow row{"",           "default", "c1",     "f" + std::to_string(i) + ".txt", "/out/f.txt", "txt", i,
                    "text/plain", "worker",  "task-1", base.Add(std::chrono::seconds(i))};
    ASSERT_TRUE(repo->Create(Context(), &row));
    EXPECT_FALSE(row.id.empty());
  }
  // 101 falls back to 50 instead of being cut to 100, which would return all 60 rows.
  struct Case {
    int64_t limit;
    size_t want;
  } by_task[] = {{0, 50}, {101, 50}, {7, 7}, {100, 60}};
  for (const auto& c : by_task) {
    auto rows = repo->ListBySourceTask(Context(), "task-1", c.limit);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), c.want) << c.limit;
    EXPECT_EQ(rows->front().file_name, "f0.txt");  // oldest first
  }
  auto newest = repo->ListByConversation(Context(), "c1", 1, 0);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->front().file_name, "f59.txt");
  EXPECT_EQ(repo->ListByTenant(Context(), "default", 0, 0)->size(), 60u);

  // value() yields the inner optional, so false here means no row and also no error.
  EXPECT_FALSE(repo->GetByID(Context(), "").value());
  EXPECT_FALSE(repo->GetByID(Context(), "unknown").value());
  auto one = repo->GetByID(Context(), newest->front().id);
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->size, 59);
  EXPECT_EQ(repo->Create(Context(), nullptr).error().message(), "artifact is nil");
}

}  // namespace
}  // namespace tovarin::storage
