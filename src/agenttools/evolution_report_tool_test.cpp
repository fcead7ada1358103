/*
 * Runs the evolution report against real stores on the fixture's database, against no components
 * at all, and against a skill store that fails. Each test fills a dependency record, calls the
 * handler through Run and inspects the JSON, often as dumped text so that key order counts too.
 * The last test needs no database and looks only at how the tool is registered.
 */
#include "agenttools/evolution_report_tool.hpp"

#include <gtest/gtest.h>

#include "storage/skill_repository.hpp"
#include "storage/test_support.hpp"
#include "storage/workflow_version_store.hpp"

namespace tovarin::agenttools {
namespace {

namespace se = storage::evolution;

// A skill store whose every query fails.
class brokenSkillStore final : public se::SkillStore {
 public:
  Status Delete(const Context&, const std::string&) override { return Fail("down"); }
  Result<se::Skill> Get(const Context&, const std::string&) override { return Fail("down"); }
  Result<std::vector<se::Skill>> GetLineage(const Context&, const std::string&) override { return Fail("down"); }
  Status IncrementUsage(const Context&, const std::string&) override { return Fail("down"); }
  Result<std::vector<se::Skill>> ListSkills(const Context&, const std::string&, const std::string&,
                                            const std::string&, int64_t, int64_t) override {
    // A text of its own, so the test can tell that the reported error came from this query.
    return Fail("skill table locked");
  }
  Result<se::Skill> Save(const Context&, const se::Skill&) override { return Fail("down"); }
  Status Update(const Context&, const std::string&, const std::string&, const std::string&,
                const std::string&) override {
    return Fail("down");
  }
  Status UpdateReviewStatus(const Context&, const std::string&, const std::string&) override { return Fail("down"); }
  Status UpdateStatus(const Context&, const std::string&, const se::SkillStatus&) override { return Fail("down"); }
};

class EvolutionReport : public storage::testing::DBFixture {
 protected:
  // Wires every component. The engine and the report share one skill repository and one lesson
  // engine, and the repository is also kept in skills_ so that a test can add rows after this
  // call.
  EvolutionReportDeps All() {
    EvolutionReportDeps deps;
    skills_ = storage::NewSkillRepository(db_, logging::Logger());
    auto lessons = std::make_shared<evolution::MemoryLessonEngine>();
    deps.engine = evolution::NewEvolutionEngine(evolution::EvolutionConfig{}, skills_, lessons);
    deps.store = skills_;
    deps.lessons = lessons;
    deps.watchdog = evolution::NewWatchdog(nullptr);
    deps.workflow_evo = evolution::NewWorkflowEvolution(evolution::DefaultWorkflowEvolutionConfig(), logging::Logger());
    deps.wf_version_store = storage::NewWorkflowVersionStore(db_, logging::Logger());
    deps.wf_trace_store = storage::NewExecutionTraceStore(db_, logging::Logger());
    return deps;
  }
  // A failed call is recorded as a test failure and gives an empty value, so the unset result is
  // not dereferenced.
  static Json Run(const EvolutionReportDeps& deps, const SortedJson& args = SortedJson::object()) {
    auto out = makeEvolutionReport(deps)(Context(), args);
    EXPECT_TRUE(out);
    return out ? *out : Json();
  }
  std::shared_ptr<storage::SkillRepository> skills_;
};

TEST_F(EvolutionReport, AllComponentsOverEmptyStores) {
  // The argument is unknown to the tool and must make no difference.
  const Json r = Run(All(), {{"ignored", true}});
  EXPECT_EQ(r["skills"].dump(), R"({"active":0,"archived":0,"draft":0,"items":[],"total":0})");
  EXPECT_EQ(r["lessons"].dump(), R"({"instinct":0,"pattern":0,"total":0})");
  EXPECT_EQ(r["workflows"].dump(), R"({"blueprint_count":0,"blueprints":[]})");
  // An empty object means the watchdog is wired; an absent one would be null.
  EXPECT_EQ(r["watchdog"], Json::object());
  EXPECT_TRUE(r["stats"].contains("skills_generated_total"));
  for (const auto& [name, state] : r["components"].items()) EXPECT_EQ(state, "ready") << name;
  EXPECT_EQ(r["components"].size(), 7u);
  const std::string ts = r["timestamp"];
  EXPECT_EQ(ts.back(), 'Z');
  // Together with the closing Z this pins whole seconds in UTC.
  EXPECT_EQ(ts.find('.'), std::string::npos);
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  // Compared in iteration order, so this checks the sorting and also that no error key has slipped
  // in.
  EXPECT_EQ(keys, (std::vector<std::string>{"components", "lessons", "skills", "stats", "timestamp", "watchdog",
                                            "workflows"}));
}

TEST_F(EvolutionReport, NoComponentsGiveNullsAndNotInitialized) {
  const Json r = Run(EvolutionReportDeps{});
  for (const char* key : {"stats", "skills", "lessons", "watchdog", "workflows"}) {
    // Presence is tested apart from null: an absent component must leave a visible null key, not a
    // missing one.
    ASSERT_TRUE(r.contains(key)) << key;
    EXPECT_TRUE(r[key].is_null()) << key;
  }
  EXPECT_EQ(r["components"].dump(),
            R"({"engine":"not_initialized","lessons":"not_initialized","skill_store":"not_initialized",)"
            R"("watchdog":"not_initialized","wf_trace_store":"not_initialized","wf_version_store":"not_initialized",)"
            R"("workflow_evo":"not_initialized"})");
}

TEST_F(EvolutionReport, CountsStatusesExactlyAndKeepsRecordTimes) {
  auto deps = All();
  // Four skills, one of them "Active" with a capital: it counts in the total of 4 but not as
  // active, so the three counts are 1 each.
  for (const auto& [name, status] : std::vector<std::pair<std::string, std::string>>{
           {"a", "active"}, {"b", "Active"}, {"c", "draft"}, {"d", "archived"}}) {
    se::Skill s;
    s.name = name;
    s.description = "d";
    s.status = status;
    s.created_at = Time::Date(2026, 1, 2, 3, 4, 5, 120000000, 0);
    ASSERT_TRUE(skills_->Save(Context(), s));
  }
  const Json skills = Run(deps)["skills"];
  EXPECT_EQ(skills["total"], 4);
  EXPECT_EQ(skills["active"], 1);
  EXPECT_EQ(skills["draft"], 1);
  EXPECT_EQ(skills["archived"], 1);
  // Stops the test here if rows are missing, since the lines below read the first item.
  ASSERT_EQ(skills["items"].size(), 4u);
  // The stored instant with its fraction, in whatever zone the store reads it.
  const std::string created = skills["items"][0]["created_at"];
  // Searches from the seconds on, because the hour in the text depends on the zone the store uses.
  EXPECT_NE(created.find(":05.12"), std::string::npos) << created;
  auto parsed = ParseRFC3339(created);
  ASSERT_TRUE(parsed) << created;
  // Compares instants, so an offset other than Z still matches.
  EXPECT_EQ(*parsed, Time::Date(2026, 1, 2, 3, 4, 5, 120000000, 0));
}

TEST_F(EvolutionReport, AFailingSkillStoreLeavesTheOtherSectionsFilled) {
  auto deps = All();
  // Only the report's own store is swapped. The engine made by All still holds the working
  // repository, which is why the statistics stay available.
  deps.store = std::make_shared<brokenSkillStore>();
  const Json r = Run(deps);
  EXPECT_EQ(r["skills_error"], "skill table locked");
  EXPECT_FALSE(r.contains("skills"));
  EXPECT_TRUE(r["stats"].is_object());
  EXPECT_TRUE(r["lessons"].is_object());
  EXPECT_TRUE(r["workflows"].is_object());
  // Readiness follows the pointer, not the outcome of the query.
  EXPECT_EQ(r["components"]["skill_store"], "ready");
}

TEST(EvolutionReportTool, RegistersUnderSkillWithoutParameters) {
  fc::mcp::ToolRegistry reg;
  // An empty record will do, because the handler is registered but not called.
  RegisterEvolutionReportTool(reg, {});
  const auto tools = reg.ListTools();
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].toolset, "skill");
  // A schema with an empty property map still has to be an object, which is how a tool without
  // parameters is described.
  EXPECT_EQ(tools[0].input_schema.dump(), R"({"properties":{},"type":"object"})");
}

}  // namespace
}  // namespace tovarin::agenttools
