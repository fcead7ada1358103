// Stored times compare as text, so a time must be stored and bound in one
// zone whatever zone the caller's value carries. Each case below writes its
// rows with times in one zone and asks with bounds in another, for every
// pairing of three zones, and must find the same rows each time.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "storage/content_card_repository.hpp"
#include "storage/notification_repository.hpp"
#include "storage/skill_repository.hpp"
#include "storage/supervisor_repository.hpp"
#include "storage/test_support.hpp"

namespace tovarin::storage {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// The instant every case is built around, and three zones to show it in.
const Time kNow = Time::FromUnix(1700000000);
constexpr int32_t kZones[] = {0, 8 * 3600, -5 * 3600};

struct ZoneCase {
  std::string name;
  std::string table;  // emptied before each run
  // Writes the case's rows with times shown in `write` and returns what the
  // queries with bounds shown in `read` find.
  std::function<std::vector<std::string>(const DBPtr&, int32_t write, int32_t read)> run;
  std::vector<std::string> want;
};

int ZoneIndex(int32_t offset) {
  return static_cast<int>(std::find(std::begin(kZones), std::end(kZones), offset) - std::begin(kZones));
}

template <class T>
std::vector<std::string> Ids(const Result<std::vector<T>>& r) {
  std::vector<std::string> out;
  if (!r) return {"error: " + r.error().message()};
  for (const auto& x : r.value()) out.push_back(x.id);
  return out;
}

std::vector<ZoneCase> Cases() {
  return {
      {"notification dedup window and paging", "notifications",
       [](const DBPtr& db, int32_t w, int32_t r) {
         auto repo = NewNotificationRepository(db, logging::Logger());
         EXPECT_TRUE(repo->AutoMigrate(Context()));
         auto add = [&](std::string id, Time at) {
           notification::Notification n{.id = id, .tenant_id = "t", .type = "task", .dedup_key = "k"};
           n.created_at = at.In(w);
           EXPECT_TRUE(repo->Create(Context(), &n));
         };
         add("old", kNow.Add(-hours(2)));
         add("recent", kNow.Add(-minutes(30)));
         std::vector<std::string> out;
         auto found = repo->FindActiveByDedupKey(Context(), "t", "task", "k", kNow.Add(-hours(1)).In(r));
         out.push_back(found && *found ? (*found)->id : "none");
         found = repo->FindActiveByDedupKey(Context(), "t", "task", "k", kNow.Add(-minutes(10)).In(r));
         out.push_back(found && *found ? (*found)->id : "none");
         auto page = Ids(repo->List(Context(), {.tenant_id = "t", .before = kNow.Add(-hours(1)).In(r)}));
         out.insert(out.end(), page.begin(), page.end());
         return out;
       },
       {"recent", "none", "old"}},
      {"stale skills", "evolution.skills",
       [](const DBPtr& db, int32_t w, int32_t r) {
         auto repo = NewSkillRepository(db, logging::Logger());
         auto put = [&](std::string id, Time used) {
           evolution::Skill s;
           s.id = id;
           s.name = id;
           s.status = "active";
           s.created_at = kNow.Add(-hours(24 * 90)).In(w);
           s.last_used_at = used.In(w);
           EXPECT_TRUE(repo->Save(Context(), s));
         };
         put("used-31d", kNow.Add(-hours(24 * 31)));
         put("used-29d", kNow.Add(-hours(24 * 29)));
         put("used-30d-less-1h", kNow.Add(-hours(24 * 30 - 1)));
         auto out = Ids(repo->ScanStale(Context(), kNow.Add(-hours(24 * 30)).In(r)));
         std::sort(out.begin(), out.end());
         return out;
       },
       {"used-31d"}},
      {"published cards", "content_cards",
       [](const DBPtr& db, int32_t w, int32_t r) {
         auto repo = std::make_shared<ContentCardRepository>(db, logging::Logger());
         EXPECT_TRUE(repo->AutoMigrate(Context()));
         auto put = [&](std::string id, Time start, Time end) {
           content_cards::ContentCard c;
           c.id = id;
           c.title = id;
           c.start_at = start.In(w);
           c.end_at = end.In(w);
           EXPECT_TRUE(repo->Create(Context(), &c));
         };
         put("open", kNow.Add(-hours(1)), kNow.Add(hours(1)));
         put("ended", kNow.Add(-hours(3)), kNow.Add(-minutes(10)));
         put("later", kNow.Add(minutes(10)), kNow.Add(hours(3)));
         auto out = Ids(repo->ListPublished(Context(), "default", kNow.In(r)));
         auto cleaned = repo->CleanupExpired(Context(), kNow.In(r));
         out.push_back("cleaned " + std::to_string(cleaned ? *cleaned : -1));
         return out;
       },
       {"open", "cleaned 1"}},
      {"heartbeat order", "supervisor_heartbeats",
       [](const DBPtr& db, int32_t w, int32_t) {
         auto repo = NewSupervisorHeartbeatRepo(db);
         // Successive beats shown in different zones still list newest first.
         for (int i = 0; i < 3; ++i) {
           supervisor::HeartbeatRecord h{.heartbeat_at = kNow.Add(hours(i)).In(kZones[(i + ZoneIndex(w)) % 3]),
                                         .tenant_id = "beat" + std::to_string(i)};
           EXPECT_TRUE(repo->Save(Context(), &h));
         }
         std::vector<std::string> out;
         auto list = repo->List(Context(), 10);
         if (list) {
           for (const auto& h : *list) out.push_back(h.tenant_id);
         }
         auto latest = repo->GetLatest(Context());
         out.push_back(latest && *latest ? (*latest)->tenant_id : "none");
         return out;
       },
       {"beat2", "beat1", "beat0", "beat2"}},
  };
}

class StoredZone : public testing::DBFixture {};

TEST_F(StoredZone, TheSameInstantFindsTheSameRowsInEveryZone) {
  for (const auto& c : Cases()) {
    for (int32_t write : kZones) {
      for (int32_t read : kZones) {
        SCOPED_TRACE(c.name + ": written at offset " + std::to_string(write) + ", asked at offset " +
                     std::to_string(read));
        (void)db_->Exec(Context(), "DELETE FROM " + c.table);
        EXPECT_EQ(c.run(db_, write, read), c.want);
      }
    }
  }
}

// A stored time reads back as the same instant, shown in the machine's zone.
TEST_F(StoredZone, StoredTimesReadBackAsTheSameInstant) {
  auto* db = &db_;
  ASSERT_TRUE((*db)->Exec(Context(), "CREATE TABLE t (at datetime)"));
  for (int32_t zone : kZones) {
    ASSERT_TRUE((*db)->Exec(Context(), "DELETE FROM t"));
    ASSERT_TRUE((*db)->Exec(Context(), "INSERT INTO t VALUES (?)", {kNow.In(zone)}));
    auto row = (*db)->First(Context(), "SELECT at FROM t");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->TimeOf("at"), kNow);
    EXPECT_EQ(row->TimeOf("at").Offset(), kNow.Local().Offset());
  }
  // The zero time stays the zero time.
  ASSERT_TRUE((*db)->Exec(Context(), "DELETE FROM t"));
  ASSERT_TRUE((*db)->Exec(Context(), "INSERT INTO t VALUES (?)", {Time()}));
  EXPECT_TRUE((*db)->First(Context(), "SELECT at FROM t")->TimeOf("at").IsZero());
}

}  // namespace
}  // namespace tovarin::storage
