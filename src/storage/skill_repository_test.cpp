/*
 * Exercises the skill repository through its public calls, then checks the outcome by reading
 * records back or by running SQL on the same db_ handle. Put and Ids are the shared helpers: one
 * stores a short record under a chosen id, the other turns a scan result into sorted ids. Direct
 * SQL also makes states for the reads to meet, such as a NULL time or broken JSON text. Some tests
 * count or scan the whole table, so they need it to be empty when they start.
 */
#include "storage/skill_repository.hpp"

#include <gtest/gtest.h>

#include "storage/test_support.hpp"

namespace tovarin::storage {
namespace {

using evolution::Skill;

class Skills : public testing::DBFixture {
 protected:
  // The base set-up runs first so that repo_ is built on db_ as that set-up leaves it.
  void SetUp() override {
    DBFixture::SetUp();
    repo_ = NewSkillRepository(db_, logging::Logger());
  }
  // A failed save is recorded as a test failure, and the unsaved record is returned so that the
  // caller can go on. The parent is not looked up, so a skill can name a parent that is stored
  // later or not at all; the lineage test relies on this.
  Skill Put(const std::string& id, const std::string& parent = "", const std::string& status = "active") {
    Skill s;
    s.id = id;
    s.name = "skill " + id;
    s.tenant_id = "default";
    s.type = "tool";
    s.status = status;
    s.parent_id = parent;
    auto saved = repo_->Save(Context(), s);
    EXPECT_TRUE(saved) << saved.error().message();
    return saved.value_or(s);
  }
  // Sorting makes the comparison independent of the order in which a scan returns its rows. A
  // failed scan fails the test and yields an empty list.
  std::vector<std::string> Ids(const Result<std::vector<Skill>>& r) {
    std::vector<std::string> out;
    EXPECT_TRUE(r);
    if (r) {
      for (const auto& s : *r) out.push_back(s.id);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::shared_ptr<SkillRepository> repo_;
};

TEST_F(Skills, SaveInsertsRewritesOrInsertsUnderTheGivenId) {
  // No id: a new UUID, the draft status and both times.
  Skill s;
  s.name = "summarise";
  s.tenant_id = "default";
  s.tool_definition = std::map<std::string, Json>{};
  s.tags = {"text", "daily"};
  auto first = repo_->Save(Context(), s).value();
  // The text form of a UUID has 32 hex digits and 4 hyphens, 36 characters in all.
  EXPECT_EQ(first.id.size(), 36u);
  EXPECT_EQ(first.status, "draft");
  EXPECT_FALSE(first.created_at.IsZero());
  EXPECT_TRUE(first.id != s.id);  // the argument is not changed

  auto got = repo_->Get(Context(), first.id).value();
  EXPECT_EQ(got.status, "draft");
  EXPECT_EQ(got.tags, (std::vector<std::string>{"text", "daily"}));
  ASSERT_TRUE(got.tool_definition);  // a present empty map stays present
  EXPECT_TRUE(got.tool_definition->empty());
  EXPECT_TRUE(got.last_used_at.IsZero());

  // Saved again: the same row, only updated_at moves.
  auto again = repo_->Save(Context(), first).value();
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.created_at, first.created_at);
  // The comparison is strict, so two saves that stored equal update times would fail here.
  EXPECT_GT(again.updated_at, first.updated_at);
  // A single row shows that the second save rewrote the first one instead of adding another.
  EXPECT_EQ(db_->QueryInt(Context(), "SELECT COUNT(*) FROM evolution.skills").value(), 1);

  // A rewrite from a record without a creation time keeps the stored one.
  Skill rewrite = first;
  rewrite.created_at = Time::Zero();
  rewrite.description = "new text";
  ASSERT_TRUE(repo_->Save(Context(), rewrite));
  got = repo_->Get(Context(), first.id).value();
  EXPECT_EQ(got.created_at, first.created_at);
  EXPECT_EQ(got.description, "new text");

  // An id that does not exist is inserted under that id.
  Skill named;
  named.id = "sk-given";
  named.name = "given";
  named.tenant_id = "default";
  auto inserted = repo_->Save(Context(), named).value();
  EXPECT_EQ(inserted.id, "sk-given");
  EXPECT_EQ(inserted.status, "draft");
  EXPECT_FALSE(repo_->Get(Context(), "sk-given")->tool_definition->size());
}

TEST_F(Skills, LineageRunsFromTheOldestAncestorAndStopsAtLoopsAndTwentySkills) {
  Put("C");
  Put("B", "C");
  Put("A", "B");
  // Unlike Ids, this keeps the order of the result, since the order is what is being tested. It
  // also demands success, so an unknown or empty id must give an empty list and not an error.
  auto ids = [&](const std::string& id) {
    std::vector<std::string> out;
    auto lineage = repo_->GetLineage(Context(), id);
    EXPECT_TRUE(lineage);
    if (lineage) {
      for (const auto& s : *lineage) out.push_back(s.id);
    }
    return out;
  };
  EXPECT_EQ(ids("A"), (std::vector<std::string>{"C", "B", "A"}));
  EXPECT_TRUE(ids("unknown").empty());
  EXPECT_TRUE(ids("").empty());

  // A missing parent ends the chain at the last skill found.
  Put("orphan", "gone");
  EXPECT_EQ(ids("orphan"), std::vector<std::string>{"orphan"});

  // A loop returns each skill of it once.
  Put("X", "Y");
  // From X the walk goes to its parent Y, whose parent is X again, so it stops there. Oldest
  // first, that reads Y, X.
  Put("Y", "X");
  EXPECT_EQ(ids("X"), (std::vector<std::string>{"Y", "X"}));

  // 25 generations: the 20 nearest, the starting skill last.
  for (int i = 0; i < 25; ++i) Put("g" + std::to_string(i), i == 0 ? "" : "g" + std::to_string(i - 1));
  // Twenty skills counted back from g24 end at g5 (24 - 19 = 5), so g0 to g4 are left out.
  auto chain = ids("g24");
  ASSERT_EQ(chain.size(), 20u);
  EXPECT_EQ(chain.front(), "g5");
  EXPECT_EQ(chain.back(), "g24");
}

TEST_F(Skills, ScansTellNeverUsedFromUsedAndHotIsStrictlyAbove) {
  const Time now = Time::Now();
  const auto days_ago = [&](int d) { return now.Add(std::chrono::hours(-24 * d)); };
  auto put = [&](const std::string& id, const std::string& status, const Time& created, const Time& last_used,
                 int64_t usage) {
    Skill s;
    s.id = id;
    s.name = id;
    s.tenant_id = "default";
    s.status = status;
    s.created_at = created;
    s.last_used_at = last_used;
    s.usage_count = usage;
    ASSERT_TRUE(repo_->Save(Context(), s));
  };
  // A used skill is judged by its last use and a never-used one by its creation. With a 30-day
  // cut-off, used-31d is stale, while used-1d is not although it was created 60 days ago;
  // old-never (40 days) is stale and new-never (1 day) is not.
  put("used-31d", "active", days_ago(60), days_ago(31), 11);
  put("used-1d", "active", days_ago(60), days_ago(1), 10);
  put("new-never", "active", days_ago(1), Time::Zero(), 0);
  put("old-never", "active", days_ago(40), Time::Zero(), 0);
  put("old-null", "active", days_ago(40), Time::Zero(), 0);
  // The scan must treat a NULL last use like the zero time given to old-never.
  ASSERT_TRUE(db_->Exec(Context(), "UPDATE evolution.skills SET last_used_at = NULL WHERE id = 'old-null'"));
  // Its age and its 50 uses would put it in both scans, so its absence shows that archived skills
  // are skipped.
  put("archived", "archived", days_ago(90), days_ago(90), 50);

  // A cut-off in another zone is the same instant.
  EXPECT_EQ(Ids(repo_->ScanStale(Context(), days_ago(30).UTC())),
            (std::vector<std::string>{"old-never", "old-null", "used-31d"}));
  // With a threshold of 10, the skill used 11 times is hot and the one used exactly 10 times is
  // not.
  EXPECT_EQ(Ids(repo_->ScanHot(Context(), 10)), std::vector<std::string>{"used-31d"});
  EXPECT_EQ(Ids(repo_->ScanAll(Context())).size(), 5u);

  // This sets the last use as well as the count, which takes old-never off the stale list below.
  ASSERT_TRUE(repo_->UpdateUsage(Context(), "old-never"));
  auto used = repo_->Get(Context(), "old-never").value();
  EXPECT_EQ(used.usage_count, 1);
  EXPECT_FALSE(used.last_used_at.IsZero());
  EXPECT_EQ(Ids(repo_->ScanStale(Context(), days_ago(30))), (std::vector<std::string>{"old-null", "used-31d"}));
}

TEST_F(Skills, SingleRowChangesReportAnUnknownIdAsNotFound) {
  Put("s1");
  struct Case {
    const char* name;
    std::function<Status()> call;
  };
  const Case cases[] = {
      {"IncrementUsage", [&] { return repo_->IncrementUsage(Context(), "ghost"); }},
      {"UpdateUsage", [&] { return repo_->UpdateUsage(Context(), "ghost"); }},
      {"UpdateStatus", [&] { return repo_->UpdateStatus(Context(), "ghost", "active"); }},
      {"UpdateReviewStatus", [&] { return repo_->UpdateReviewStatus(Context(), "ghost", "ok"); }},
      {"Update", [&] { return repo_->Update(Context(), "ghost", "n", "", ""); }},
      {"Delete", [&] { return repo_->Delete(Context(), "ghost"); }},
      {"Get",
       [&]() -> Status {
         // Get returns a record and not a Status, so only its error is passed on to fit the table.
         TOVARIN_TRY(repo_->Get(Context(), "ghost"));
         return Ok();
       }},
  };
  for (const auto& c : cases) {
    auto st = c.call();
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(IsRecordNotFound(st.error())) << c.name;
    EXPECT_EQ(st.error().message(), "技能不存在 (id=ghost): record not found") << c.name;
  }
  EXPECT_EQ(db_->QueryInt(Context(), "SELECT COUNT(*) FROM evolution.skills").value(), 1);

  // Nothing to change: success without looking.
  EXPECT_TRUE(repo_->Update(Context(), "ghost", "", "", ""));
  // Empty arguments leave their columns alone, as the kept name shows, while the last one is
  // written to both pattern and code.
  ASSERT_TRUE(repo_->Update(Context(), "s1", "", "", "step 1; step 2"));
  auto s = repo_->Get(Context(), "s1").value();
  EXPECT_EQ(s.pattern, "step 1; step 2");
  EXPECT_EQ(s.code, "step 1; step 2");
  EXPECT_EQ(s.name, "skill s1");
  ASSERT_TRUE(repo_->IncrementUsage(Context(), "s1"));
  ASSERT_TRUE(repo_->IncrementUsage(Context(), "s1"));
  s = repo_->Get(Context(), "s1").value();
  EXPECT_EQ(s.usage_count, 2);
  // IncrementUsage only counts; unlike UpdateUsage, it leaves the last use unset.
  EXPECT_TRUE(s.last_used_at.IsZero());
  ASSERT_TRUE(repo_->Delete(Context(), "s1"));
}

TEST_F(Skills, ListFiltersAndPages) {
  // 105 rows exceed the largest page of 100. Each is created about a second before the previous
  // one, so newest first is s0, s1, s2. Odd numbers belong to t1 (52 rows), multiples of 3 are
  // prompts (35 rows), and 17 rows are both, from s3 to s99.
  for (int i = 0; i < 105; ++i) {
    Skill s;
    s.id = "s" + std::to_string(i);
    s.name = s.id;
    s.tenant_id = i % 2 ? "t1" : "t2";
    s.type = i % 3 ? "tool" : "prompt";
    s.status = "active";
    s.created_at = Time::Now().Add(std::chrono::seconds(-i));
    ASSERT_TRUE(repo_->Save(Context(), s));
  }
  struct Case {
    std::string tenant, category;
    int64_t limit, offset;
    size_t want;
    std::string first;
  };
  // A limit of 0 means 20, 500 is cut to 100, and an offset of -3 counts as 0.
  const Case cases[] = {
      {"", "", 0, 0, 20, "s0"},           {"", "", 500, 0, 100, "s0"},
      {"", "", 5, -3, 5, "s0"},           {"", "", 5, 2, 5, "s2"},
      {"t1", "", 100, 0, 52, "s1"},       {"", "prompt", 100, 0, 35, "s0"},
      {"t1", "prompt", 100, 0, 17, "s3"},
  };
  for (const auto& c : cases) {
    auto list = repo_->ListSkills(Context(), c.tenant, c.category, "", c.limit, c.offset).value();
    ASSERT_EQ(list.size(), c.want) << c.tenant << "/" << c.category << " " << c.limit;
    EXPECT_EQ(list[0].id, c.first);
  }
  EXPECT_TRUE(repo_->ListSkills(Context(), "", "", "archived", 10, 0)->empty());
}

TEST_F(Skills, UnreadableJsonColumnsReadAsEmpty) {
  Put("s1");
  ASSERT_TRUE(db_->Exec(Context(), "UPDATE evolution.skills SET tool_definition = '{broken', tags = 'nope'"));
  // A column that cannot be parsed does not fail the read of its row.
  auto s = repo_->Get(Context(), "s1").value();
  ASSERT_TRUE(s.tool_definition);
  EXPECT_TRUE(s.tool_definition->empty());
  EXPECT_TRUE(s.tags.empty());
  // JSON null reads as no definition at all, whereas broken text reads as a present but empty one.
  ASSERT_TRUE(db_->Exec(Context(), "UPDATE evolution.skills SET tool_definition = 'null'"));
  EXPECT_FALSE(repo_->Get(Context(), "s1")->tool_definition);
}

}  // namespace
}  // namespace tovarin::storage
