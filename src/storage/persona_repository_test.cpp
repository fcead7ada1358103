/*
 * Tests persona storage on a fixture database: upserts, the choice between own and shared files,
 * scoped deletes, the bulk rename, a lost unique index and prompt building. The fixture creates
 * the repository through NewPersonaRepository, so the index exists before the first write, and
 * gives it a capturing logger so that warnings can be checked. ForAccount yields a context with an
 * account, while a plain Context() acts as the caller without one, whose files are shared.
 */
#include "storage/persona_repository.hpp"

#include <gtest/gtest.h>

#include "foundation/middleware/identity.hpp"
#include "storage/test_support.hpp"

namespace tovarin::storage {
namespace {

using persona::PersonaFile;

// Only the account varies; it is the part the repository reads back through AccountIDFromContext.
Context ForAccount(const std::string& account) {
  return middleware::WithIdentity(Context(), "u1", "default", "user", "", account);
}

class Personas : public testing::DBFixture {
 protected:
  // The base fixture provides db_, so its SetUp runs before the repository is built on it.
  void SetUp() override {
    DBFixture::SetUp();
    capture_ = std::make_shared<logging::LogCapture>();
    repo_ = NewPersonaRepository(db_, logging::NewCaptureLogger(capture_));
  }
  // A failed ASSERT leaves only this helper; the calling test records the failure and carries on.
  void Put(const Context& ctx, const std::string& path, const std::string& content) {
    ASSERT_TRUE(repo_->SetContent(ctx, "default", path, content));
  }
  std::string Content(const Context& ctx, const std::string& path) {
    return repo_->GetContent(ctx, "default", path).value();
  }
  // Counts rows of every account with plain SQL, past the repository's scope.
  int64_t Rows() { return db_->QueryInt(Context(), "SELECT COUNT(*) FROM persona_files").value(); }
  std::shared_ptr<logging::LogCapture> capture_;
  std::shared_ptr<PersonaRepository> repo_;
};

TEST_F(Personas, SavingTheSameFileAgainKeepsTheFirstId) {
  PersonaFile first{.id = "p-1", .agent_id = "default", .path = "SOUL.md", .content = "v1"};
  // Fixed and different times keep Save from filling in the current one, so the check on
  // updated_at can only pass with the second save's value.
  first.updated_at = Time::Date(2025, 1, 1, 0, 0, 0, 0, 8 * 3600);
  ASSERT_TRUE(repo_->Save(ForAccount("acc-1"), &first));
  EXPECT_EQ(first.account_id, "acc-1");  // stamped on the caller's record

  // Same account, agent and path under another id: the upsert changes the row of p-1, the count
  // stays 1 and p-2 is never stored.
  PersonaFile second{.id = "p-2", .agent_id = "default", .path = "SOUL.md", .content = "v2"};
  second.updated_at = Time::Date(2025, 2, 1, 0, 0, 0, 0, 8 * 3600);
  ASSERT_TRUE(repo_->Save(ForAccount("acc-1"), &second));
  EXPECT_EQ(Rows(), 1);
  auto got = repo_->Get(ForAccount("acc-1"), "default", "SOUL.md").value().value();
  EXPECT_EQ(got.id, "p-1");
  EXPECT_EQ(got.content, "v2");
  EXPECT_EQ(got.updated_at, second.updated_at);

  // Without an id or a time: a fresh UUID and now.
  PersonaFile bare{.agent_id = "default", .path = "USER.md", .content = "u"};
  ASSERT_TRUE(repo_->Save(Context(), &bare));
  got = repo_->Get(Context(), "default", "USER.md").value().value();
  // A UUID in text form has 32 hex digits and 4 hyphens.
  EXPECT_EQ(got.id.size(), 36u);
  EXPECT_EQ(got.account_id, "");
  EXPECT_FALSE(got.updated_at.IsZero());
  EXPECT_EQ(repo_->Save(Context(), nullptr).error().message(), "persona file is nil");
}

TEST_F(Personas, AnAccountsOwnFileTakesThePlaceOfTheSharedOne) {
  // Makes six rows: four shared ones, plus one override each for acc-1 and acc-2 on different
  // paths.
  for (const char* path : {"USER.md", "SOUL.md", "IDENTITY.md", "RULES.md"}) Put(Context(), path, "shared");
  Put(ForAccount("acc-1"), "SOUL.md", "mine");
  Put(ForAccount("acc-2"), "RULES.md", "theirs");

  EXPECT_EQ(Content(ForAccount("acc-1"), "SOUL.md"), "mine");
  // acc-2 has an override, but not for this path; the row of acc-1 falls outside its scope, which
  // leaves the shared one.
  EXPECT_EQ(Content(ForAccount("acc-2"), "SOUL.md"), "shared");
  EXPECT_EQ(Content(ForAccount("acc-1"), "RULES.md"), "shared");
  // Without an account the shared default comes first.
  EXPECT_EQ(Content(Context(), "SOUL.md"), "shared");
  EXPECT_EQ(Content(Context(), "MISSING.md"), "");

  // Five rows are in scope for acc-1, the four shared ones and its own SOUL.md. The two SOUL.md
  // rows collapse into one, and the RULES.md of acc-2 is filtered out.
  auto list = repo_->List(ForAccount("acc-1"), "default").value();
  std::vector<std::string> seen;
  for (const auto& f : list) seen.push_back(f.path + "=" + f.content);
  EXPECT_EQ(seen,
            (std::vector<std::string>{"IDENTITY.md=shared", "RULES.md=shared", "SOUL.md=mine", "USER.md=shared"}));
  EXPECT_TRUE(repo_->List(ForAccount("acc-1"), "other-agent")->empty());

  // An account's delete removes only its own file; the shared default stays.
  ASSERT_TRUE(repo_->Delete(ForAccount("acc-1"), "default", "SOUL.md"));
  EXPECT_EQ(Content(ForAccount("acc-1"), "SOUL.md"), "shared");
  // acc-1 has no RULES.md of its own, so this matches nothing and still succeeds.
  ASSERT_TRUE(repo_->Delete(ForAccount("acc-1"), "default", "RULES.md"));
  EXPECT_EQ(Content(ForAccount("acc-2"), "RULES.md"), "theirs");
  EXPECT_EQ(Content(ForAccount("acc-1"), "RULES.md"), "shared");
  // Without an account every account's row goes.
  ASSERT_TRUE(repo_->Delete(Context(), "default", "RULES.md"));
  EXPECT_EQ(Content(ForAccount("acc-2"), "RULES.md"), "");
  // The rows are already gone: deleting again is no error.
  EXPECT_TRUE(repo_->Delete(Context(), "default", "RULES.md"));
}

TEST_F(Personas, RenameReplacesTheOldNameOnce) {
  Put(Context(), "SOUL.md", "你是小T，一个助手。小T很简洁。");
  Put(Context(), "RULES.md", "无关");

  struct NoOp {
    std::string old_name, new_name;
  };
  // Equal names, an empty old name and an empty new name each return 0 before any SQL runs.
  for (const auto& c : {NoOp{"小T", "小T"}, NoOp{"", "托瓦儿"}, NoOp{"小T", ""}}) {
    EXPECT_EQ(RenamePersonaBrand(db_, c.old_name, c.new_name).value(), 0) << c.old_name << "->" << c.new_name;
  }
  EXPECT_EQ(Content(Context(), "SOUL.md"), "你是小T，一个助手。小T很简洁。");

  // Counts rows, not occurrences: the name stands twice in SOUL.md, both are replaced, and the
  // result is 1.
  EXPECT_EQ(RenamePersonaBrand(db_, "小T", "托瓦儿").value(), 1);
  EXPECT_EQ(Content(Context(), "SOUL.md"), "你是托瓦儿，一个助手。托瓦儿很简洁。");
  EXPECT_EQ(RenamePersonaBrand(db_, "小T", "托瓦儿").value(), 0);

  // The match ignores ASCII case, the replacement does not: a row with the
  // name in other case is counted and touched but keeps its text.
  Put(ForAccount("acc-1"), "IDENTITY.md", "名称：小t");
  const Time before = repo_->Get(ForAccount("acc-1"), "default", "IDENTITY.md")->value().updated_at;
  // Only the IDENTITY.md row is counted, as SOUL.md lost the old name in the earlier rename.
  EXPECT_EQ(RenamePersonaBrand(db_, "小T", "托瓦儿").value(), 1);
  auto lower = repo_->Get(ForAccount("acc-1"), "default", "IDENTITY.md")->value();
  EXPECT_EQ(lower.content, "名称：小t");
  EXPECT_GT(lower.updated_at, before);
  EXPECT_EQ(RenamePersonaBrand(nullptr, "小T", "托瓦儿").error().message(), "db is nil");
}

TEST_F(Personas, WithoutTheUniqueIndexSaveFailsAndReadsWork) {
  Put(Context(), "SOUL.md", "shared");
  ASSERT_TRUE(db_->Exec(Context(), "DROP INDEX idx_agent_path"));
  PersonaFile f{.agent_id = "default", .path = "SOUL.md", .content = "new"};
  // ON CONFLICT needs a unique index on exactly its columns. Without one the database rejects the
  // whole statement, so the stored content stays as it was.
  auto st = repo_->Save(Context(), &f);
  ASSERT_FALSE(st);
  // Checks only the prefix, because the rest of the message comes from the database.
  EXPECT_TRUE(st.error().message().starts_with("保存 persona 文件失败 (agent_id=default, path=SOUL.md): "))
      << st.error().message();
  EXPECT_EQ(Content(Context(), "SOUL.md"), "shared");
  EXPECT_EQ(repo_->List(Context(), "default")->size(), 1u);

  // Rows that break uniqueness keep the index from being rebuilt: only a warning.
  ASSERT_TRUE(db_->Exec(Context(),
                        "INSERT INTO persona_files (id, account_id, agent_id, path, content) "
                        "VALUES ('dup', '', 'default', 'SOUL.md', 'again')"));
  // Called only for its index rebuild and the warning; the returned repository is dropped. The
  // extra row clashes because both accounts are the empty text, where NULL would have counted as
  // distinct.
  NewPersonaRepository(db_, logging::NewCaptureLogger(capture_));
  EXPECT_TRUE(capture_->Contains("create persona_files idx_agent_path failed"));
}

TEST_F(Personas, BuildSystemPromptReadsTheCallersFiles) {
  Put(Context(), "SOUL.md", "共享人格");
  Put(ForAccount("acc-1"), "SOUL.md", "我的人格");
  auto svc = persona::NewPersonaService(repo_);
  // The stored text and the fallback are joined by a separator line; with an empty fallback, as
  // for acc-2, the separator is left out too.
  EXPECT_EQ(svc->BuildSystemPrompt(ForAccount("acc-1"), "default", "fb"), "[Persona] 我的人格\n---\nfb");
  EXPECT_EQ(svc->BuildSystemPrompt(ForAccount("acc-2"), "default", ""), "[Persona] 共享人格");
}

TEST(PersonasNoDB, OperationsFailWithoutAHandle) {
  // A null handle skips the index work, and the repository is still created. SetContent reports
  // the missing handle through Save.
  auto repo = NewPersonaRepository(nullptr, logging::Logger());
  EXPECT_EQ(repo->Get(Context(), "default", "SOUL.md").error().message(), "db not initialized");
  EXPECT_EQ(repo->SetContent(Context(), "default", "SOUL.md", "x").error().message(), "db not initialized");
}

}  // namespace
}  // namespace tovarin::storage
