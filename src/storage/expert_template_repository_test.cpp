/*
 * Tests the template repository against the fixture's database, mostly by making the same call
 * under different accounts. Templates are created as a1, a2 or without an account, then read,
 * changed or deleted from another side to show where the scope ends. Raw SQL reads what the
 * repository does not return, such as the owning account and the stored JSON, and sets up states
 * that Create does not produce.
 */
#include "storage/expert_template_repository.hpp"

#include <gtest/gtest.h>

#include "foundation/middleware/identity.hpp"
#include "storage/test_support.hpp"

namespace tovarin::storage {
namespace {

using agent::ExpertAgentTemplate;

// Only the account differs between these contexts, so a different result comes from the account
// scope. A plain Context() has no account and sees every template.
Context As(const std::string& account) {
  return middleware::WithIdentity(Context(), "user", "default", "user", "jti", account);
}

// Leaves id, state and times unset so that Create has to fill them in.
ExpertAgentTemplate Tmpl(std::string name, std::vector<std::string> caps = {}, bool system = false) {
  ExpertAgentTemplate t;
  t.name = std::move(name);
  t.display_name = t.name + " expert";
  t.system_prompt = "you are " + t.name;
  t.capabilities = std::move(caps);
  t.is_system = system;
  return t;
}

class ExpertTemplates : public testing::DBFixture {
 protected:
  void SetUp() override {
    DBFixture::SetUp();
    repo_ = NewExpertAgentTemplateRepository(db_);
  }
  // A set ignores order and merges equal names, so these checks cover which templates are visible,
  // not how they are sorted. EXPECT_TRUE does not stop the test, hence the second check before the
  // list is read.
  std::set<std::string> Names(const Result<std::vector<ExpertAgentTemplate>>& list) {
    EXPECT_TRUE(list);
    std::set<std::string> out;
    if (list) {
      for (const auto& t : *list) out.insert(t.name);
    }
    return out;
  }
  std::string StoredAccount(const std::string& id) {
    auto row = db_->QueryRow(Context(), "SELECT account_id FROM agent_templates WHERE id = ?", {id});
    return row && *row ? (*row)->Text(size_t{0}) : "<none>";
  }
  std::shared_ptr<ExpertAgentTemplateRepository> repo_;
};

TEST_F(ExpertTemplates, CreateStampsIdTimesAndAccount) {
  ExpertAgentTemplate user = Tmpl("writer", {"writing"});
  ExpertAgentTemplate builtin = Tmpl("coder", {"code_review"}, true);
  ASSERT_TRUE(repo_->Create(As("a1"), &user));
  // Created under a1 as well, yet stored without an account, because is_system decides this and
  // not the caller.
  ASSERT_TRUE(repo_->Create(As("a1"), &builtin));
  // A UUID in text form has 36 characters: 32 hex digits and 4 hyphens.
  EXPECT_EQ(user.id.size(), 36u);
  EXPECT_FALSE(user.created_at.IsZero());
  // Equal because Create takes both defaults from one clock reading.
  EXPECT_EQ(user.updated_at, user.created_at);
  EXPECT_EQ(StoredAccount(user.id), "a1");
  EXPECT_EQ(StoredAccount(builtin.id), "");

  ExpertAgentTemplate given = Tmpl("given");
  given.id = "fixed-id";
  given.state = "STOPPED";
  ASSERT_TRUE(repo_->Create(Context(), &given));
  auto got = repo_->GetByID(Context(), "fixed-id");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->state, "STOPPED");
  EXPECT_EQ((*got)->tools, std::vector<std::string>{});
  EXPECT_EQ((*got)->created_at, given.created_at);
  EXPECT_EQ(repo_->GetByID(Context(), user.id).value()->state, "IDLE");
  EXPECT_TRUE(repo_->GetByID(Context(), user.id).value()->capabilities == std::vector<std::string>{"writing"});

  // given now has a stored id, so the second insert fails, and the error starts with Create's own
  // prefix.
  auto dup = repo_->Create(Context(), &given);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().message().starts_with("创建 ExpertAgentTemplate 失败: ")) << dup.error().message();
  EXPECT_EQ(repo_->Create(Context(), nullptr).error().message(), "ExpertAgentTemplate 不能为空");

  // Stored lists: "[]" for none; text that is not a list reads as none.
  auto tools = db_->QueryRow(Context(), "SELECT tools FROM agent_templates WHERE id = 'fixed-id'");
  EXPECT_EQ((*tools)->Text(size_t{0}), "[]");
  // Plants text that Create would not write; the read gives an empty list and does not fail.
  ASSERT_TRUE(db_->Exec(Context(), "UPDATE agent_templates SET tools = 'not json' WHERE id = 'fixed-id'"));
  EXPECT_TRUE(repo_->GetByID(Context(), "fixed-id").value()->tools.empty());
}

TEST_F(ExpertTemplates, AccountsSeeTheirOwnAndTheBuiltIns) {
  ExpertAgentTemplate mine = Tmpl("mine");
  ExpertAgentTemplate builtin = Tmpl("builtin", {}, true);
  ExpertAgentTemplate ownerless = Tmpl("ownerless");
  ASSERT_TRUE(repo_->Create(As("a1"), &mine));
  ASSERT_TRUE(repo_->Create(As("a1"), &builtin));
  ASSERT_TRUE(repo_->Create(Context(), &ownerless));
  // Sets a real NULL, since Create writes a non-null account value. Rows of both kinds have to
  // count as ownerless.
  ASSERT_TRUE(db_->Exec(Context(), "UPDATE agent_templates SET account_id = NULL WHERE id = ?", {ownerless.id}));

  // a2 sees the two templates without an account but not a1's own.
  EXPECT_EQ(Names(repo_->List(As("a2"))), (std::set<std::string>{"builtin", "ownerless"}));
  EXPECT_EQ(Names(repo_->List(As("a1"))), (std::set<std::string>{"mine", "builtin", "ownerless"}));
  EXPECT_EQ(Names(repo_->List(Context())).size(), 3u);

  EXPECT_FALSE(repo_->GetByID(As("a2"), mine.id).value());
  EXPECT_FALSE(repo_->GetByName(As("a2"), "mine").value());
  // The copy carries a1's real id, so only the account condition stops a2's update, and it reports
  // not found.
  ExpertAgentTemplate hijack = mine;
  hijack.display_name = "taken";
  auto upd = repo_->Update(As("a2"), &hijack);
  ASSERT_FALSE(upd);
  EXPECT_TRUE(IsRecordNotFound(upd.error()));
  ASSERT_TRUE(repo_->Delete(As("a2"), "mine"));  // nothing in scope: no error, nothing gone
  EXPECT_TRUE(repo_->GetByName(As("a1"), "mine").value());
  EXPECT_TRUE(repo_->GetByName(As("a2"), "builtin").value());
  ASSERT_TRUE(repo_->Delete(As("a1"), "mine"));
  // Asked without an account, which sees everything, so the template is really gone and not just
  // out of scope.
  EXPECT_FALSE(repo_->GetByName(Context(), "mine").value());
  EXPECT_EQ(repo_->Delete(Context(), "").error().message(), "name 不能为空");
  EXPECT_FALSE(repo_->GetByName(Context(), "").value());
}

TEST_F(ExpertTemplates, UpdateRewritesEditableColumnsOnly) {
  ExpertAgentTemplate t = Tmpl("analyst", {"data"});
  ASSERT_TRUE(repo_->Create(As("a1"), &t));
  // Update writes updated_at into the template it is given, so t stays as the state before the
  // change.
  ExpertAgentTemplate changed = t;
  changed.display_name = "Data analyst";
  changed.tools = {"web_search", "read_file"};
  changed.state = "STOPPED";
  changed.is_system = true;  // never changed by an update
  ASSERT_TRUE(repo_->Update(As("a1"), &changed));
  // Not strictly greater, because two clock readings close together can be equal.
  EXPECT_GE(changed.updated_at, t.updated_at);
  auto got = repo_->GetByID(Context(), t.id).value();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->display_name, "Data analyst");
  EXPECT_EQ(got->tools, (std::vector<std::string>{"web_search", "read_file"}));
  EXPECT_EQ(got->state, "STOPPED");
  // The true value in changed is dropped because is_system is not in the UPDATE's column list.
  EXPECT_FALSE(got->is_system);
  EXPECT_EQ(got->created_at, t.created_at);
  EXPECT_EQ(StoredAccount(t.id), "a1");
  auto stored = db_->QueryRow(Context(), "SELECT tools FROM agent_templates WHERE id = ?", {t.id});
  EXPECT_EQ((*stored)->Text(size_t{0}), R"(["web_search","read_file"])");

  ExpertAgentTemplate ghost = Tmpl("ghost");
  // A non-empty unknown id gets as far as the UPDATE and matches no row; the empty id further down
  // is refused before any SQL.
  ghost.id = "no-such-id";
  auto missing = repo_->Update(Context(), &ghost);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "更新 ExpertAgentTemplate 失败: 未找到 (id=no-such-id): record not found");
  EXPECT_TRUE(IsRecordNotFound(missing.error()));
  ExpertAgentTemplate no_id = Tmpl("x");
  EXPECT_EQ(repo_->Update(Context(), &no_id).error().message(), "ExpertAgentTemplate 或 ID 不能为空");
}

TEST_F(ExpertTemplates, FindByCapabilityIsASubstringSearchInScope) {
  ExpertAgentTemplate reviewer = Tmpl("reviewer", {"code_review"});
  ExpertAgentTemplate coder = Tmpl("coder", {"code"});
  ExpertAgentTemplate other = Tmpl("other-account", {"code"});
  ExpertAgentTemplate painter = Tmpl("painter", {"drawing"});
  ASSERT_TRUE(repo_->Create(As("a1"), &reviewer));
  ASSERT_TRUE(repo_->Create(As("a1"), &coder));
  ASSERT_TRUE(repo_->Create(As("a2"), &other));
  ASSERT_TRUE(repo_->Create(As("a1"), &painter));
  // "code" also finds code_review, while a2's template with exactly that capability stays hidden
  // from a1.
  EXPECT_EQ(Names(repo_->FindByCapability(As("a1"), "code")), (std::set<std::string>{"reviewer", "coder"}));
  // LIKE ignores ASCII case here, so the upper-case search finds the same two.
  EXPECT_EQ(Names(repo_->FindByCapability(As("a1"), "CODE")), (std::set<std::string>{"reviewer", "coder"}));
  // An empty search matches every list, so a1 gets its three templates, painter included.
  EXPECT_EQ(Names(repo_->FindByCapability(As("a1"), "")).size(), 3u);
  // Also three, but different ones: without an account, a2's template joins reviewer and coder,
  // and painter does not match.
  EXPECT_EQ(Names(repo_->FindByCapability(Context(), "code")).size(), 3u);
}

}  // namespace
}  // namespace tovarin::storage
