/*
 * Runs the persona handlers against a real repository on the fixture's database, so the checks
 * cover both the reply text and the row that is left behind. SetUp builds the repository that the
 * helpers share, and each helper call makes a new handler around it. The tests then go through
 * refusals, replacement and deletion, and independence from the calling turn.
 */
#include "agenttools/persona_tools.hpp"

#include <gtest/gtest.h>

#include "foundation/middleware/identity.hpp"
#include "storage/persona_repository.hpp"
#include "storage/test_support.hpp"

namespace tovarin::agenttools {
namespace {

class PersonaTools : public storage::testing::DBFixture {
 protected:
  void SetUp() override {
    DBFixture::SetUp();
    repo = storage::NewPersonaRepository(db_, logging::Logger());
    // The registry is local because it only serves the toolset check; the tests call the handlers
    // directly.
    fc::mcp::ToolRegistry reg;
    RegisterPersonaTools(reg, {.Repo = repo});
    EXPECT_EQ(reg.ToolsetMap(),
              (std::map<std::string, std::string>{{"persona_delete", "skill"}, {"persona_update", "skill"}}));
  }
  Result<Json> Update(const SortedJson& args, const Context& ctx = Context()) {
    return makePersonaUpdate({.Repo = repo})(ctx, args);
  }
  Result<Json> Delete(const SortedJson& args) { return makePersonaDelete({.Repo = repo})(Context(), args); }
  // The inner optional is empty when no such file is stored, which is how the tests see a
  // deletion.
  std::optional<persona::PersonaFile> Stored(const std::string& path) {
    return repo->Get(Context(), "default", path).value();
  }
  int64_t Rows() { return db_->QueryInt(Context(), "SELECT COUNT(*) FROM persona_files").value(); }
  std::shared_ptr<storage::PersonaRepository> repo;
};

TEST_F(PersonaTools, RefusedPathsAndContent) {
  struct Case {
    SortedJson args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"path", "soul.md"}, {"content", "x"}}, "invalid path: soul.md (allowed: SOUL.md, RULES.md, IDENTITY.md, USER.md)"},
      {{{"path", "SOUL"}, {"content", "x"}}, "invalid path: SOUL (allowed: SOUL.md, RULES.md, IDENTITY.md, USER.md)"},
      {{{"path", " a/SOUL.md "}, {"content", "x"}},
       "invalid path: a/SOUL.md (allowed: SOUL.md, RULES.md, IDENTITY.md, USER.md)"},
      {{{"path", "NOTES.md"}}, "invalid path: NOTES.md (allowed: SOUL.md, RULES.md, IDENTITY.md, USER.md)"},
      {{{"path", "USER.md"}, {"content", ""}}, "content required"},
      {{{"path", "USER.md"}, {"content", 7}}, "content required"},
  };
  // The NOTES.md case has no content either, yet expects the path error: the path is checked
  // first.
  for (const auto& c : cases) {
    auto r = Update(c.args);
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_EQ(r.error().message(), c.error);
  }
  // A refusal must come before the store call, so no case may leave a row.
  EXPECT_EQ(Rows(), 0);
  auto del = Delete({{"path", "soul.md"}});
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message(), "invalid path: soul.md (allowed: SOUL.md, RULES.md, IDENTITY.md, USER.md)");

  // The path is bad as well, so this fixes the order: a missing repository is reported before the
  // arguments are looked at.
  auto none = makePersonaUpdate({})(Context(), {{"path", "bad"}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "persona_update disabled: PersonaRepository not configured");
}

TEST_F(PersonaTools, SaveReplacesAndCountsBytes) {
  // The reported size is in bytes: two characters of three bytes each give 6.
  EXPECT_EQ(Update({{"path", "  RULES.md\t"}, {"content", "规则"}}).value(), "人格文件已更新: RULES.md (6 字符)");
  EXPECT_EQ(Update({{"path", "RULES.md"}, {"content", "  "}}).value(), "人格文件已更新: RULES.md (2 字符)");
  // The second save replaced the first, as both trimmed paths name the same file.
  EXPECT_EQ(Rows(), 1);
  auto f = Stored("RULES.md");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->content, "  ");
  EXPECT_EQ(f->account_id, "");

  EXPECT_EQ(Delete({{"path", "RULES.md"}}).value(), "人格文件已删除: RULES.md");
  EXPECT_FALSE(Stored("RULES.md"));
  // IDENTITY.md was never saved; deleting an absent file still counts as success.
  EXPECT_EQ(Delete({{"path", "IDENTITY.md"}}).value(), "人格文件已删除: IDENTITY.md");
}

TEST_F(PersonaTools, CancelledTurnAndItsAccountDoNotReachTheSave) {
  auto [ctx, cancel] = WithCancel(middleware::WithIdentity(Context(), "u", "default", "user", "", "acc-9"));
  // Cancelled before the call, so a save that used the turn's context would fail, and one that
  // took its identity would store "acc-9".
  cancel();
  ASSERT_TRUE(Update({{"path", "SOUL.md"}, {"content", "calm"}}, ctx));
  auto f = Stored("SOUL.md");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->content, "calm");
  EXPECT_EQ(f->account_id, "");
}

}  // namespace
}  // namespace tovarin::agenttools
