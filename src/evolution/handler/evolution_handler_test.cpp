/*
 * Drives the evolution dashboard's routes end to end: every request goes through a net::Engine
 * with the routes mounted under /api/v1, and the tests check the HTTP status, the code in the body
 * and the JSON data. The fixture builds one handler over a database-backed skill store, in-memory
 * lessons and errors, a stub engine and a scripted LLM client. It keeps its own pointers to most
 * of these, so a test can change a collaborator, or read what a request left in it, while the
 * handler is running. Call returns the raw answer, and Data insists on success and unwraps the
 * payload.
 */
#include "evolution/handler/evolution_handler.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "evolution/testing.hpp"
#include "net/testing.hpp"
#include "storage/skill_repository.hpp"
#include "storage/test_support.hpp"

namespace tovarin::evolution::handler {
namespace {

using evolution::testing::ScriptedLLMClient;

// Reports fixed figures, so the status test can compare exact numbers. Setting fail turns GetStats
// into an error, which lets a test see the 500 answer without mounting a new handler.
class StubEngine final : public EvolutionEngine {
 public:
  Result<std::vector<Skill>> Evolve(const Context&) override { return std::vector<Skill>{}; }
  Result<EvolutionStats> GetStats(const Context&) override {
    if (fail) return Fail("stats unavailable");
    return EvolutionStats{.skills_generated = 2, .skills_active = 1, .interaction_count = 7};
  }
  Status Observe(const Context&, const std::string&, const std::string&, const SortedJson&) override { return Ok(); }
  Status Start(const Context&) override { return Ok(); }
  Status Stop() override { return Ok(); }
  bool fail = false;
};

// Accepts whole seconds followed by Z or a numeric offset: 2024-01-02T03:04:05+08:00 matches,
// while the same time with a fraction such as 05.123 does not. It checks the shape only, not
// whether the date exists.
bool IsRFC3339Seconds(const std::string& text) {
  static const RE2 re(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$)");
  return RE2::FullMatch(text, re);
}

class EvolutionEndpoints : public storage::testing::DBFixture {
 protected:
  // The base SetUp has to run first, because the repository is built on its db_. The lesson engine
  // is shared by handler and planner, and the detector by handler and runner, so errors recorded
  // during a heal can be read back through the fixture's detector.
  void SetUp() override {
    DBFixture::SetUp();
    repo = storage::NewSkillRepository(db_, logging::Logger());
    detector = NewErrorDetector();
    lessons = NewMemoryLessonEngine();
    curator = NewSkillCuratorWithOptimizer(repo, nullptr, nullptr, logging::Logger());
    watchdog = NewWatchdog(nullptr);
    Mount(NewEvolutionHandler(engine, repo, lessons, detector, NewMetaPlanner(llm, lessons),
                              NewSelfHealingTaskRunnerWithDeps(detector, nullptr, nullptr, llm), curator, watchdog));
  }
  // Replaces the whole HTTP engine, so a test may call it again with another handler and later
  // calls reach only that one.
  void Mount(const std::shared_ptr<EvolutionHandler>& h) {
    http = std::make_unique<net::Engine>();
    auto v1 = http->Group("/api/v1");
    MountEvolutionRoutes(v1, h);
  }
  net::testing::Answer Call(const std::string& method, const std::string& target, const std::string& body = "") {
    return net::testing::Serve(
        *http, {.method = method, .target = target, .header = {{"Content-Type", "application/json"}}, .body = body});
  }
  // Uses EXPECT rather than ASSERT because gtest's fatal assertions cannot be used in a function
  // that returns a value. After a failed call the test goes on with whatever data the body holds.
  Json Data(const std::string& method, const std::string& target, const std::string& body = "") {
    auto a = Call(method, target, body);
    EXPECT_EQ(a.status, 200) << target << " " << a.body;
    EXPECT_EQ(a.JSON()["code"], 0);
    return a.JSON()["data"];
  }
  // Saves a skill with status active; an empty parent makes it the root of its lineage. If the
  // save fails, the test is marked failed and the unsaved skill is returned.
  Skill Put(const std::string& id, const std::string& parent = "") {
    Skill s;
    s.id = id;
    s.name = "技能 " + id;
    s.status = "active";
    s.parent_id = parent;
    auto saved = repo->Save(Context(), s);
    EXPECT_TRUE(saved);
    return saved.value_or(s);
  }

  std::shared_ptr<StubEngine> engine = std::make_shared<StubEngine>();
  std::shared_ptr<ScriptedLLMClient> llm = std::make_shared<ScriptedLLMClient>();
  std::shared_ptr<storage::SkillRepository> repo;
  std::shared_ptr<DefaultErrorDetector> detector;
  std::shared_ptr<MemoryLessonEngine> lessons;
  std::shared_ptr<SkillCurator> curator;
  std::shared_ptr<Watchdog> watchdog;
  std::unique_ptr<net::Engine> http;
};

// Follows one rule from creation to replacement, then checks that both writes reached the audit
// log.
TEST_F(EvolutionEndpoints, BuiltinRulesAndUpserts) {
  auto listed = Data("GET", "/api/v1/evolution/rules");
  EXPECT_EQ(listed["total"], 5);
  std::set<std::string> ids;
  for (const auto& r : listed["rules"]) {
    ids.insert(r["id"].get<std::string>());
    EXPECT_TRUE(r["enabled"].get<bool>());
    EXPECT_TRUE(IsRFC3339Seconds(r["created_at"].get<std::string>())) << r["created_at"];
  }
  EXPECT_EQ(ids, (std::set<std::string>{"rq-redline", "rq-coverage", "rq-rollback", "rq-perf", "rq-security"}));

  // Only a name is sent, so the id and creation time must be generated, while enabled, severity
  // and description keep their empty defaults.
  auto made = Data("POST", "/api/v1/evolution/rules", R"({"name":"只有名字"})");
  const std::string id = made["id"].get<std::string>();
  EXPECT_TRUE(RE2::FullMatch(id, R"(rq-[0-9a-f]{8})")) << id;
  EXPECT_EQ(made["enabled"], false);
  EXPECT_EQ(made["severity"], "");
  EXPECT_TRUE(IsRFC3339Seconds(made["created_at"].get<std::string>()));
  EXPECT_EQ(made["description"], "");

  // The same id again replaces the rule as a whole.
  auto replaced = Data("POST", "/api/v1/evolution/rules",
                       R"({"id":")" + id + R"(","name":"新名字","created_at":"2024-01-02T03:04:05+08:00"})");
  EXPECT_EQ(replaced["name"], "新名字");
  EXPECT_EQ(replaced["created_at"], "2024-01-02T03:04:05+08:00");
  // Five built-in rules plus the one created above; the second post reused its id and so added
  // nothing.
  EXPECT_EQ(Data("GET", "/api/v1/evolution/rules")["total"], 6);

  auto audit = Data("GET", "/api/v1/evolution/audit");
  // One event for each of the two posts. Seeding the built-in rules and listing them leave no
  // trace in the log.
  ASSERT_EQ(audit["events"].size(), 2u);
  const auto& last = audit["events"][1];
  EXPECT_EQ(last["event"], "rule_upsert");
  // Comparing the dumped text also fixes the key order, and shows that the event holds only the
  // rule's id and name.
  EXPECT_EQ(last["data"].dump(), R"({"rule_id":")" + id + R"(","name":"新名字"})");
  EXPECT_TRUE(RE2::FullMatch(last["id"].get<std::string>(), R"([0-9a-f-]{36})"));
  EXPECT_TRUE(IsRFC3339Seconds(last["timestamp"].get<std::string>()));
}

TEST_F(EvolutionEndpoints, BadRequests) {
  struct Case {
    std::string target, body, message;
  };
  // A missing name and an empty one must give the same answer.
  const Case cases[] = {
      {"/api/v1/evolution/rules", "{}", "name required"},
      {"/api/v1/evolution/rules", R"({"name":""})", "name required"},
      {"/api/v1/evolution/heal", R"({"message":"x"})", "error_type required"},
  };
  for (const auto& c : cases) {
    auto a = Call("POST", c.target, c.body);
    EXPECT_EQ(a.status, 400) << c.target;
    EXPECT_EQ(a.JSON()["code"], 40000);
    EXPECT_EQ(a.JSON()["message"], c.message);
  }
  for (const char* target : {"/api/v1/evolution/rules", "/api/v1/evolution/heal"}) {
    // The second body has the wrong type for both name and error_type, so the same text fails to
    // decode on either route.
    for (const char* body : {"not json", R"({"name":5,"error_type":5})"}) {
      auto a = Call("POST", target, body);
      EXPECT_EQ(a.status, 400) << target << " " << body;
      EXPECT_EQ(a.JSON()["code"], 40000);
      EXPECT_TRUE(a.JSON()["message"].get<std::string>().starts_with("invalid request body: ")) << a.body;
      // The message must carry a reason after the prefix, not the prefix alone.
      EXPECT_GT(a.JSON()["message"].get<std::string>().size(), std::string("invalid request body: ").size());
    }
  }
  // An empty log is sent as null, not as an empty array.
  EXPECT_EQ(Data("GET", "/api/v1/evolution/audit")["events"], Json());  // nothing recorded
}

TEST_F(EvolutionEndpoints, AuditKeepsTheNewestThousandAndReadsItsLimit) {
  // Every post reuses the id r, so the rules grow by one while the log receives 1005 events. The
  // oldest five, n0 to n4, must be dropped.
  for (int i = 0; i < 1005; ++i) {
    ASSERT_EQ(Call("POST", "/api/v1/evolution/rules", R"({"id":"r","name":"n)" + std::to_string(i) + R"("})").status,
              200);
  }
  struct Case {
    std::string query;
    int64_t limit;
  };
  // Limits from 1 to 200 are taken as given. Zero, 201, signs, letters and trailing characters
  // fall back to 50, and so does the 23-digit number, which saturates far above 200.
  for (const auto& c : {Case{"", 50}, Case{"?limit=abc", 50}, Case{"?limit=0", 50}, Case{"?limit=200", 200},
                        Case{"?limit=201", 50}, Case{"?limit=12x", 50}, Case{"?limit=-5", 50}, Case{"?limit=7", 7},
                        Case{"?limit=99999999999999999999999", 50}}) {
    SCOPED_TRACE(c.query);
    auto d = Data("GET", "/api/v1/evolution/audit" + c.query);
    EXPECT_EQ(d["total"], 1000);
    EXPECT_EQ(d["limit"], c.limit);
    ASSERT_EQ(d["events"].size(), static_cast<size_t>(c.limit));
    EXPECT_EQ(d["events"].back()["data"]["name"], "n1004");
    // The page is the newest part of the log, oldest first: with limit 7 it runs from n998 to
    // n1004. The total stays at 1000 whatever the limit.
    EXPECT_EQ(d["events"].front()["data"]["name"], "n" + std::to_string(1005 - c.limit));
  }
}

TEST_F(EvolutionEndpoints, SkillsAndLineage) {
  for (int i = 0; i < 120; ++i) Put("s" + std::to_string(i));
  struct Case {
    std::string query;
    size_t count;
  };
  // With 120 skills stored, a limit of 500 returns 100, while 501 falls back to 50. Offset 115
  // leaves 5 skills, and draft matches none because Put saves them as active. The total is the
  // size of the returned page, not of the store.
  for (const auto& c : {Case{"?limit=500", 100}, Case{"?limit=501", 50}, Case{"?limit=10&offset=115", 5},
                        Case{"?offset=1x", 50}, Case{"?status=draft", 0}}) {
    auto d = Data("GET", "/api/v1/evolution/skills" + c.query);
    EXPECT_EQ(d["skills"].size(), c.count) << c.query;
    EXPECT_EQ(d["total"], c.count) << c.query;
  }

  // Added only after the counts above, which rely on exactly 120 skills.
  Put("child", "s1");
  auto root = Data("GET", "/api/v1/evolution/skills/s1/lineage");
  EXPECT_EQ(root["skill"]["id"], "s1");
  // Lineage runs from the oldest ancestor down to the requested skill. Descendants are left out,
  // so s1 still has one generation although it now has a child.
  EXPECT_EQ(root["generations"], 1);
  ASSERT_EQ(root["lineage"].size(), 1u);
  auto child = Data("GET", "/api/v1/evolution/skills/child/lineage");
  EXPECT_EQ(child["generations"], 2);
  EXPECT_EQ(child["lineage"][0]["id"], "s1");
  EXPECT_EQ(child["lineage"][1]["id"], "child");

  auto missing = Call("GET", "/api/v1/evolution/skills/nobody/lineage");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.JSON()["code"], 40400);
  EXPECT_EQ(missing.JSON()["message"], "skill not found");
}

TEST_F(EvolutionEndpoints, StatusInsightsScanAndWatchdog) {
  auto status = Data("GET", "/api/v1/evolution/status");
  EXPECT_EQ(status["skills_generated"], 2);
  EXPECT_EQ(status["interaction_count"], 7);
  EXPECT_TRUE(status.contains("last_observed_at"));
  // The handler holds this same stub, so the next request already sees the failure.
  engine->fail = true;
  auto failed = Call("GET", "/api/v1/evolution/status");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.JSON()["code"], 50000);
  EXPECT_EQ(failed.JSON()["message"], "stats unavailable");

  // Three incidents with the same error text must come back as a single entry, listed under lesson
  // and no longer under instinct.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(lessons->RecordIncident(Context(), Incident{.error = "超时"}));
  auto insights = Data("GET", "/api/v1/evolution/insights?status=lesson");
  EXPECT_EQ(insights["total"], 1);
  EXPECT_EQ(insights["lessons"][0]["pattern_text"], "超时");
  EXPECT_EQ(Data("GET", "/api/v1/evolution/insights?status=instinct")["total"], 0);

  // A scan that changes nothing sends empty arrays here, whereas the watchdog below sends null
  // when it finds no violations.
  EXPECT_EQ(Data("POST", "/api/v1/evolution/curator/scan").dump(),
            R"({"archived":[],"merged":[],"improved":[],"errors":[]})");

  const std::string thresholds = R"("thresholds":{"ErrorRate":0.05,"P99Latency":5,"CPUUsage":0.9,"MemoryUsage":0.85})";
  EXPECT_EQ(Data("GET", "/api/v1/evolution/watchdog/check").dump(),
            R"({"violations":null,"passed":true,)" + thresholds + "}");
  // The checker is set on the watchdog the handler already uses; one reported violation is enough
  // to turn passed to false.
  watchdog->WithRedLineChecker([](const Context&) { return std::vector<std::string>{"roles changed"}; });
  EXPECT_EQ(Data("GET", "/api/v1/evolution/watchdog/check").dump(),
            R"({"violations":["roles changed"],"passed":false,)" + thresholds + "}");
}

TEST_F(EvolutionEndpoints, AHealWithOnlyATypeRunsAndReportsAnUnsuccessfulRun) {
  // Data requires a 200, so this also shows that an unsuccessful heal is a normal answer, with the
  // outcome in Success. The run ends at its fourth step, deps_check; SetUp gave the runner two
  // null dependencies.
  auto d = Data("POST", "/api/v1/evolution/heal", R"({"error_type":"KeyError"})");
  EXPECT_EQ(d["Success"], false);
  ASSERT_EQ(d["Steps"].size(), 4u);
  EXPECT_EQ(d["Steps"][3]["Name"], "deps_check");
  EXPECT_TRUE(d.contains("TaskID") && d.contains("Patch") && d.contains("TestPassed") && d.contains("Merged"));

  auto recorded = detector->ScanErrors(Context(), std::chrono::hours(1));
  ASSERT_TRUE(recorded);
  ASSERT_EQ(recorded->size(), 1u);
  EXPECT_EQ((*recorded)[0]->error_type, "KeyError");
  EXPECT_EQ((*recorded)[0]->message, "");
  // A single request leaves one entry in the detector, already counted three times.
  EXPECT_EQ((*recorded)[0]->count, 3);

  auto audit = Data("GET", "/api/v1/evolution/audit");
  ASSERT_EQ(audit["events"].size(), 1u);
  EXPECT_EQ(audit["events"][0]["event"], "heal_completed");
  // The audit event stores the number of steps, not the steps themselves, and carries the same
  // task id as the answer.
  EXPECT_EQ(audit["events"][0]["data"].dump(),
            R"({"task_id":)" + d["TaskID"].dump() + R"(,"success":false,"steps":4})");
}

TEST_F(EvolutionEndpoints, MissingCollaboratorsAnswer503) {
  Mount(NewEvolutionHandler(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  struct Case {
    std::string method, target, message;
  };
  // Every call sends a body that is valid for the heal route, so a 503 there cannot be confused
  // with the 400 for a missing error_type.
  const Case cases[] = {
      {"GET", "/api/v1/evolution/status", "evolution engine not configured"},
      {"POST", "/api/v1/evolution/heal", "self-healing dependencies not configured (planner/runner)"},
      {"GET", "/api/v1/evolution/insights", "lesson engine not configured"},
      {"GET", "/api/v1/evolution/skills", "skill store not configured"},
      {"GET", "/api/v1/evolution/skills/x/lineage", "skill store not configured"},
      {"POST", "/api/v1/evolution/curator/scan", "curator not available"},
      {"GET", "/api/v1/evolution/watchdog/check", "watchdog not available"},
  };
  for (const auto& c : cases) {
    auto a = Call(c.method, c.target, R"({"error_type":"KeyError"})");
    EXPECT_EQ(a.status, 503) << c.target;
    EXPECT_EQ(a.JSON()["code"], 50300) << c.target;
    EXPECT_EQ(a.JSON()["message"], c.message);
  }
  // The rules and the audit log need nothing.
  EXPECT_EQ(Data("GET", "/api/v1/evolution/rules")["total"], 5);
  // The refused calls above, including the heal, must not have been recorded.
  EXPECT_EQ(Data("GET", "/api/v1/evolution/audit")["total"], 0);
}

// Any character other than a digit, even a sign or a trailing space, makes the whole text read as
// 0. A leading zero does not mean octal, and twenty nines exceed the int64_t range and stop at its
// maximum.
TEST(DigitsOnly, Table) {
  EXPECT_EQ(digitsOnly(""), 0);
  EXPECT_EQ(digitsOnly("042"), 42);
  EXPECT_EQ(digitsOnly("+4"), 0);
  EXPECT_EQ(digitsOnly("4 "), 0);
  EXPECT_EQ(digitsOnly("99999999999999999999"), std::numeric_limits<int64_t>::max());
}

}  // namespace
}  // namespace tovarin::evolution::handler
