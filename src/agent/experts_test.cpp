/*
 * Checks the seeding of the built-in personas, the make-up of their prompts and the small lookups.
 * The seeding tests run against a repository on the fixture's database, on an empty table, a
 * seeded one or one with planted rows, and compare snapshots keyed by name. A wrapping store that
 * fails for one name shows what a broken-off seeding leaves behind. The remaining tests use no
 * database; the one that changes the shared direct default model empties it again at its end.
 */
#include "agent/experts.hpp"

#include <gtest/gtest.h>

#include <map>

#include "llm/agent/model_resolve.hpp"
#include "storage/expert_template_repository.hpp"
#include "storage/test_support.hpp"

namespace tovarin::agent {
namespace {

class Seed : public storage::testing::DBFixture {
 protected:
  void SetUp() override {
    // The base has to run first: the repository is built on its db_.
    DBFixture::SetUp();
    repo_ = storage::NewExpertAgentTemplateRepository(db_);
  }
  // Keyed by name, so rows sharing a name would fold into one and the size checks count names. A
  // failed read gives an empty map.
  std::map<std::string, ExpertAgentTemplate> ByName() {
    std::map<std::string, ExpertAgentTemplate> out;
    auto list = repo_->List(Context());
    EXPECT_TRUE(list);
    // EXPECT_TRUE does not leave the function, and ASSERT_TRUE cannot be used where a value is
    // returned, so the result is tested again before it is opened.
    if (list) {
      for (auto& t : *list) out[t.name] = t;
    }
    return out;
  }
  // The prompt "mine" marks a row that seeding has not written. A failed ASSERT_TRUE leaves only
  // this helper; the calling test goes on.
  void Put(const std::string& name, bool system, const std::string& state) {
    ExpertAgentTemplate t;
    t.name = name;
    t.system_prompt = "mine";
    t.is_system = system;
    t.state = state;
    ASSERT_TRUE(repo_->Create(Context(), &t));
  }
  std::shared_ptr<storage::ExpertAgentTemplateRepository> repo_;
};

TEST_F(Seed, FirstStartWritesTheEightBuiltins) {
  ASSERT_TRUE(SeedBuiltinExperts(Context(), repo_.get()));
  auto rows = ByName();
  ASSERT_EQ(rows.size(), 8u);
  for (const auto& def : builtinExpertDefs()) {
    const auto& t = rows.at(def.name);
    EXPECT_TRUE(t.is_system);
    EXPECT_EQ(t.state, "IDLE");
    EXPECT_TRUE(t.capabilities.empty());
    EXPECT_EQ(t.tools, def.tools);
    EXPECT_EQ(t.system_prompt, def.system_prompt);
  }
  // The loop above compares rows with the table they came from; this literal list also catches a
  // change in the table itself.
  EXPECT_EQ(rows.at("sys_dev_expert").tools,
            (std::vector<std::string>{"code_review", "file", "bash_exec", "python_exec", "web_search"}));
}

// The edit touches both kinds of field: state, session and knowledge base must survive the second
// pass, display name and capabilities must be reset by it.
TEST_F(Seed, SecondStartKeepsIdentityAndUserStateAndRefreshesFixedFields) {
  ASSERT_TRUE(SeedBuiltinExperts(Context(), repo_.get()));
  auto before = ByName();
  auto ops = before.at("sys_ops_expert");
  ops.state = "STOPPED";
  ops.session_id = "sa-1";
  ops.kb_id = "kb-1";
  ops.display_name = "changed";
  ops.capabilities = {"x"};
  ASSERT_TRUE(repo_->Update(Context(), &ops));
  // Taken again after the edit; the first snapshot would still have ops as idle and without a
  // session.
  before = ByName();

  ASSERT_TRUE(SeedBuiltinExperts(Context(), repo_.get()));
  auto after = ByName();
  ASSERT_EQ(after.size(), 8u);
  for (const auto& [name, b] : before) {
    const auto& a = after.at(name);
    EXPECT_EQ(a.id, b.id) << name;
    EXPECT_EQ(a.state, b.state) << name;
    EXPECT_EQ(a.session_id, b.session_id) << name;
    EXPECT_EQ(a.kb_id, b.kb_id) << name;
    EXPECT_EQ(a.created_at, b.created_at) << name;
    // Not strictly greater, because both passes may read the same clock value.
    EXPECT_GE(a.updated_at, b.updated_at) << name;
  }
  EXPECT_EQ(after.at("sys_ops_expert").state, "STOPPED");
  EXPECT_EQ(after.at("sys_ops_expert").display_name, "运维专家");
  EXPECT_TRUE(after.at("sys_ops_expert").capabilities.empty());
}

TEST_F(Seed, UserTemplateOfABuiltinNameIsLeftAlone) {
  // State and prompt both differ from what seeding writes, so an overwrite would show in either.
  Put("sys_doc_expert", false, "PAUSED");
  ASSERT_TRUE(SeedBuiltinExperts(Context(), repo_.get()));
  auto doc = ByName().at("sys_doc_expert");
  EXPECT_FALSE(doc.is_system);
  EXPECT_EQ(doc.system_prompt, "mine");
  EXPECT_EQ(doc.state, "PAUSED");
}

// One planted row per case: an idle system row is stopped, a stopped one is skipped, and a name
// that seeding does not look up stays. Three planted rows and eight built-ins make the eleven.
TEST_F(Seed, RetiresOldBuiltinsOnce) {
  Put("sys_code_expert", true, "IDLE");
  Put("sys_test_expert", true, "STOPPED");
  Put("sys_other", false, "IDLE");
  const auto test_before = ByName().at("sys_test_expert");
  ASSERT_TRUE(SeedBuiltinExperts(Context(), repo_.get()));
  auto rows = ByName();
  EXPECT_EQ(rows.at("sys_code_expert").state, "STOPPED");
  EXPECT_EQ(rows.at("sys_test_expert").updated_at, test_before.updated_at);  // not written again
  EXPECT_EQ(rows.size(), 11u);                                               // never deleted
}

// A store that fails its n-th Update.
class FailingUpdate final : public ExpertAgentTemplateStore {
 public:
  // Everything but Update is passed straight to the inner store, so reads and creates work on the
  // real table.
  explicit FailingUpdate(std::shared_ptr<ExpertAgentTemplateStore> inner) : inner_(std::move(inner)) {}
  Status Create(const Context& c, ExpertAgentTemplate* t) override { return inner_->Create(c, t); }
  Status Delete(const Context& c, const std::string& n) override { return inner_->Delete(c, n); }
  Result<std::vector<ExpertAgentTemplate>> FindByCapability(const Context& c, const std::string& s) override {
    return inner_->FindByCapability(c, s);
  }
  Result<std::optional<ExpertAgentTemplate>> GetByID(const Context& c, const std::string& i) override {
    return inner_->GetByID(c, i);
  }
  Result<std::optional<ExpertAgentTemplate>> GetByName(const Context& c, const std::string& n) override {
    return inner_->GetByName(c, n);
  }
  Result<std::vector<ExpertAgentTemplate>> List(const Context& c) override { return inner_->List(c); }
  Status Update(const Context& c, ExpertAgentTemplate* t) override {
    // Counted before the name is checked, so the failing call is included in the number.
    ++updates;
    if (t->name == "sys_doc_expert") return Fail("disk full");
    return inner_->Update(c, t);
  }
  int updates = 0;

 private:
  std::shared_ptr<ExpertAgentTemplateStore> inner_;
};

TEST_F(Seed, FailedWriteStopsTheSeedWithItsError) {
  // Seeding the table first makes the second pass take the update branch; on an empty table it
  // would only create, and the failing Update would never be called.
  ASSERT_TRUE(SeedBuiltinExperts(Context(), repo_.get()));
  Put("sys_code_expert", true, "IDLE");
  FailingUpdate store(repo_);
  auto st = SeedBuiltinExperts(Context(), &store);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "disk full");
  EXPECT_EQ(store.updates, 3);  // dev, ops, then doc fails; nothing after
  // Retirement comes after the loop over the built-ins, so an early return leaves this row
  // untouched.
  EXPECT_EQ(ByName().at("sys_code_expert").state, "IDLE");
  EXPECT_TRUE(SeedBuiltinExperts(Context(), nullptr));
}

TEST(Experts, PromptsShareTheirBlocksAndEndWithHonesty) {
  const auto& defs = builtinExpertDefs();
  ASSERT_EQ(defs.size(), BuiltinExpertTypes.size());
  std::string honesty;
  for (size_t i = 0; i < defs.size(); ++i) {
    const auto& p = defs[i].system_prompt;
    EXPECT_EQ(defs[i].type, BuiltinExpertTypes[i]);
    auto at = p.find("【交付诚实性】");
    ASSERT_NE(at, std::string::npos) << defs[i].type;
    // The first prompt sets the reference. Comparing from the heading to the end of the string
    // proves both that the wording is the same and that nothing follows the block.
    if (honesty.empty()) honesty = p.substr(at);
    EXPECT_EQ(p.substr(at), honesty) << defs[i].type;  // last and identical
    const bool sandboxed = defs[i].type == "dev" || defs[i].type == "ops";
    // Both directions are checked: the marker must be present for the two sandboxed types and
    // absent for the other six.
    EXPECT_EQ(p.find("[SAFETY]") != std::string::npos, sandboxed) << defs[i].type;
    EXPECT_EQ(p.find("[EXEC]"), std::string::npos);
    const bool bounded = defs[i].type == "integration" || defs[i].type == "media";
    EXPECT_EQ(p.find("【安全边界】") != std::string::npos, bounded) << defs[i].type;
    EXPECT_EQ(p.find("【技能索引】") != std::string::npos, defs[i].type == "memory_skill");
  }
}

TEST(Experts, GuideAndLookups) {
  const std::string guide = BuiltinExpertCapabilityGuide();
  size_t seps = 0;
  // The separator takes three bytes in UTF-8. Going on one byte later cannot match inside it,
  // because its later bytes never equal a first byte.
  for (size_t at = guide.find("；"); at != std::string::npos; at = guide.find("；", at + 1)) ++seps;
  EXPECT_EQ(seps, 7u);
  EXPECT_TRUE(guide.starts_with("dev=开发专家(代码开发/审查/测试)；ops="));
  EXPECT_TRUE(guide.ends_with(")"));

  auto snap = builtinExpertTypesSnapshot();
  // Clearing the copy must leave the shared list at eight.
  snap.clear();
  EXPECT_EQ(BuiltinExpertTypes.size(), 8u);

  const std::map<std::string, std::string> names = {
      {"dev", "sys_dev_expert"},
      {"doc", "sys_doc_expert"},
      {"ops", "sys_ops_expert"},
      {"media", "sys_media_expert"},
      {"integration", "sys_integration_expert"},
      {"memory_skill", "sys_memory_skill_expert"},
      {"orchestration", "sys_orchestration_expert"},
      {"supervisor_readonly", "sys_supervisor_expert"},
      {"coder", ""},
      {"", ""},
  };
  for (const auto& [type, name] : names) EXPECT_EQ(ExpertTypeToName(type), name) << type;

  struct ModelCase {
    std::string type, user, direct, want;
  };
  // For ops: no default falls back by type, a tier default is passed over, and a concrete model is
  // taken. For dev, the user's own model beats the default.
  for (const auto& c : std::vector<ModelCase>{
           {"ops", "", "", "tovarin-flash"},
           {"ops", "", "tovarin-pro", "tovarin-flash"},
           {"ops", "", "gpt-4o", "gpt-4o"},
           {"dev", "", "", "tovarin-pro"},
           {"dev", "", "tovarin-flash", "tovarin-pro"},
           {"dev", "mine", "gpt-4o", "mine"},
           {"coder", "", "", "tovarin-flash"},
       }) {
    llm::agent::SetDirectDefaultModel(c.direct);
    EXPECT_EQ(ExpertTypeToModel(c.type, c.user), c.want) << c.type << "/" << c.user << "/" << c.direct;
  }
  // Leaves the shared default empty for later tests, whichever case comes last in the table.
  llm::agent::SetDirectDefaultModel("");
}

TEST(Experts, IsActiveOnlyForIdleAndActive) {
  // The lower-case "idle" shows that the comparison is exact.
  for (const auto& [state, want] : std::vector<std::pair<std::string, bool>>{
           {"IDLE", true}, {"ACTIVE", true}, {"PAUSED", false}, {"STOPPED", false}, {"idle", false}, {"", false}}) {
    ExpertAgentTemplate t;
    t.state = state;
    EXPECT_EQ(IsActive(t), want) << state;
  }
}

}  // namespace
}  // namespace tovarin::agent
