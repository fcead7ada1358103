/*
 * Runs the evolved-skill handler against a real repository and gate over the fixture's database,
 * and checks the answer texts as well as the stored usage count. Most cases use the handler built
 * by NewEvolvedSkillHandler; the name lookup builds its own with a querier that can list.
 */
#include "app/skill_adapters.hpp"

#include <gtest/gtest.h>

#include "storage/skill_repository.hpp"
#include "storage/test_support.hpp"

namespace tovarin::app {
namespace {

// A querier that can also list, as a store with names would be.
class ListingQuerier final : public tools::SkillStoreQuerier, public tools::lister {
 public:
  explicit ListingQuerier(std::shared_ptr<storage::SkillRepository> repo) : repo_(std::move(repo)) {}
  Result<std::optional<tools::SkillValue>> Get(const Context& ctx, const std::string& id) override {
    // A failed read stays an error here too, as in skillStoreAdapter.
    TOVARIN_ASSIGN_OR_RETURN(auto s, repo_->Get(ctx, id));
    return std::optional<tools::SkillValue>(std::move(s));
  }
  Result<std::vector<tools::SkillValue>> ListSkills(const Context& ctx, const std::string& tenant,
                                                    const std::string& category, const std::string& status,
                                                    int64_t limit, int64_t offset) override {
    TOVARIN_ASSIGN_OR_RETURN(auto all, repo_->ListSkills(ctx, tenant, category, status, limit, offset));
    return std::vector<tools::SkillValue>(all.begin(), all.end());
  }

 private:
  std::shared_ptr<storage::SkillRepository> repo_;
};

// Each test gets a fresh repository, gate and tool from SetUp, with the tool and the assertions
// sharing one repository, so Count sees what a run has written.
class EvolvedSkill : public storage::testing::DBFixture {
 protected:
  void SetUp() override {
    // The base must run first: the repository is built on its db_.
    DBFixture::SetUp();
    repo = storage::NewSkillRepository(db_, logging::Logger());
    gate = evolution::NewSimpleConstitutionGate(repo);
    tool = NewEvolvedSkillHandler(repo, gate);
  }
  std::string Put(const std::string& name, const std::string& description) {
    storage::evolution::Skill s{.name = name, .description = description, .pattern = "do it", .pattern_type = "markdown"};
    // The skill is saved as active, and the id comes from the saved record, not from the caller.
    s.status = "active";
    return repo->Save(Context(), s).value().id;
  }
  int64_t Count(const std::string& id) { return repo->Get(Context(), id).value().usage_count; }
  std::shared_ptr<storage::SkillRepository> repo;
  std::shared_ptr<evolution::SimpleConstitutionGate> gate;
  fc::mcp::ToolHandler tool;
};

TEST_F(EvolvedSkill, NoHandlerWithoutGate) { EXPECT_FALSE(NewEvolvedSkillHandler(repo, nullptr)); }

TEST_F(EvolvedSkill, RunCountsOneUse) {
  const std::string id = Put("brew", "makes tea");
  // One use is counted beforehand, so the run must raise the count from 1 to 2 and print the
  // raised value.
  ASSERT_TRUE(repo->IncrementUsage(Context(), id));
  EXPECT_EQ(tool(Context(), {{"skill_id", id}, {"args", "green"}}).value(),
            "进化技能执行结果:\n  技能ID: " + id +
                "\n  技能名: brew\n  描述: makes tea\n  类型: markdown\n  模式: do it\n  输入参数: green\n"
                "  使用次数: 2\n  宪法验证: 通过\n  状态: 已执行\n");
  EXPECT_EQ(Count(id), 2);
}

TEST_F(EvolvedSkill, RefusalsAndLookupFailures) {
  // Without an id or a name the tool answers with a hint as a normal value, not as an error.
  EXPECT_EQ(tool(Context(), SortedJson::object()).value(), "evolved_skill: 请提供 skill_id 或 skill_name 参数来执行进化技能");

  auto unknown = tool(Context(), {{"skill_id", "nope"}});
  ASSERT_FALSE(unknown);
  // rfind from position 0 is a prefix test; the message may go on after it.
  EXPECT_EQ(unknown.error().message().rfind("failed to get skill: 技能不存在", 0), 0u) << unknown.error().message();

  auto by_name = tool(Context(), {{"skill_name", "brew"}});
  ASSERT_FALSE(by_name);
  // No skill is named brew here, yet the error concerns listing: skillStoreAdapter is no lister,
  // so the search cannot start.
  EXPECT_EQ(by_name.error().message(), "failed to get skill: skill store does not support ListSkills");

  const std::string bare = Put("bare", "");
  const std::string refused = tool(Context(), {{"skill_id", bare}}).value();
  EXPECT_EQ(refused.rfind("技能被宪法审查拒绝: \n原因: ", 0), 0u) << refused;
  // A refused skill must not count as used.
  EXPECT_EQ(Count(bare), 0);

  // A JSON object is a valid SkillValue but holds no skill record, so the adapter fails before it
  // asks the gate.
  auto non_skill = gateAdapter(gate).Validate(Context(), Json::object());
  ASSERT_FALSE(non_skill);
  EXPECT_EQ(non_skill.error().message(), "skill type assertion failed");
}

TEST_F(EvolvedSkill, NameLookupThroughALister) {
  const std::string id = Put("brew", "makes tea");
  auto handler = tools::makeEvolvedSkill({.SkillStore = std::make_shared<ListingQuerier>(repo),
                                          .Gate = std::make_shared<gateAdapter>(gate),
                                          .UsageIncrementer = std::make_shared<usageAdapter>(repo)});
  const std::string out = handler(Context(), {{"skill_name", "brew"}}).value();
  EXPECT_NE(out.find("  技能ID: " + id + "\n"), std::string::npos) << out;
  // Names match by exact case. A miss is an answer, not an error, and counts no use, so the total
  // below stays at 1.
  EXPECT_EQ(handler(Context(), {{"skill_name", "Brew"}}).value(), "未找到技能: id= name=Brew");
  EXPECT_EQ(Count(id), 1);

  // A skill handed over as a JSON object reads its fields by name.
  auto info = tools::extractSkillInfo(Json{{"id", "j1"}, {"name", "n"}, {"usage_count", 4.7}, {"pattern", 3}});
  EXPECT_EQ(info.ID, "j1");
  // The fraction is cut off, not rounded: 4.7 gives 4.
  EXPECT_EQ(info.UsageCount, 4);
  // A number in a text field reads as empty text.
  EXPECT_EQ(info.Pattern, "");
}

}  // namespace
}  // namespace tovarin::app
