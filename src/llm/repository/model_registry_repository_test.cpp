/*
 * Runs the model registry repository against the fixture's database and checks what each kind of
 * caller may see, change and decrypt. The fixture installs a cipher and creates the table before
 * each test; rows then go in through Add or raw SQL and come back through the repository, or
 * straight from db_ where the stored form matters. A bare Context() serves as the view across
 * accounts, while AccountCtx narrows a call to one account. Because the repository remembers
 * looked-up rows and opened keys between calls, several tests depend on the exact order of reads
 * and writes.
 */
#include "llm/repository/model_registry_repository.hpp"

#include <gtest/gtest.h>

#include "foundation/middleware/identity.hpp"
#include "storage/test_support.hpp"

namespace tovarin::llm::repository {
namespace {

// The account goes in as the last argument, and that is what narrows a call's view. A bare
// Context() carries no identity and lists the rows of both accounts.
Context AccountCtx(const std::string& account) {
  return middleware::WithIdentity(Context(), "user-" + account, "default", "user", "jti", account);
}

// The id, account, times and default flag are left for Create or the database to fill. The custom
// flag matters beyond the row itself: Create stamps the caller's account on custom rows only, and
// the start-up repairs change built-in rows only.
ModelRegistryRow Row(const std::string& name, bool custom = true, const std::string& key = "") {
  ModelRegistryRow r;
  r.name = name;
  r.provider = "openai";
  r.display_name = name;
  r.max_tokens = 4096;
  r.enabled = true;
  r.api_base = "https://api.example/v1";
  r.api_key = key;
  r.is_custom = custom;
  r.capabilities = {"chat", "stream"};
  return r;
}

class ModelRegistryRepoTest : public storage::testing::DBFixture {
 protected:
  void SetUp() override {
    DBFixture::SetUp();
    // The capture must exist before the repository, whose logger writes into it; tests read it
    // back through capture_.
    capture_ = std::make_shared<logging::LogCapture>();
    repo_ = NewModelRegistryRepository(db_, logging::NewCaptureLogger(capture_));
    auto cipher = crypto::NewAPIKeyCrypto("registry-test-master-key");
    ASSERT_TRUE(cipher);
    cipher_ = *cipher;
    // The cipher goes in before any row is added, since Create refuses a row with a key while none
    // is installed.
    repo_->SetCrypto(cipher_);
    ASSERT_TRUE(repo_->AutoMigrate(Context()));
  }
  // Reads the column by SQL, past the repository, so neither decryption nor remembered rows can
  // alter the answer. "<missing>" keeps a failed read apart from a key that is stored empty.
  std::string StoredKey(const std::string& name) {
    auto row = db_->First(Context(), "SELECT api_key FROM model_registry WHERE name = ?", {name});
    return row ? row->Text("api_key") : "<missing>";
  }
  Time UpdatedAt(const std::string& name) {
    auto row = db_->First(Context(), "SELECT updated_at FROM model_registry WHERE name = ?", {name});
    return row ? row->TimeOf("updated_at") : Time();
  }
  // Takes the row by value so a temporary can be passed. The id and times Create writes back land
  // in that copy, so a test that needs them calls Create itself.
  Status Add(const Context& ctx, ModelRegistryRow r) { return repo_->Create(ctx, r); }

  std::shared_ptr<logging::LogCapture> capture_;
  std::shared_ptr<ModelRegistryRepository> repo_;
  std::shared_ptr<crypto::APIKeyCrypto> cipher_;
};

TEST_F(ModelRegistryRepoTest, AnAccountSeesItsOwnAndSharedRowsOnly) {
  ASSERT_TRUE(Add(Context(), Row("shared", false)));
  ASSERT_TRUE(Add(AccountCtx("acct-a"), Row("a-model")));
  ASSERT_TRUE(Add(AccountCtx("acct-b"), Row("b-model")));

  auto all = repo_->List(Context());
  ASSERT_TRUE(all);
  // Rows come by id, which here is the order of insertion, so the positions below are fixed.
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].account_id, "");
  EXPECT_EQ((*all)[1].account_id, "acct-a");
  EXPECT_EQ((*all)[2].account_id, "acct-b");

  const Context a = AccountCtx("acct-a");
  auto mine = repo_->List(a);
  ASSERT_TRUE(mine);
  std::vector<std::string> names;
  for (const auto& r : *mine) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"shared", "a-model"}));

  auto other = repo_->Get(a, "b-model");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->has_value());
  auto edit = Row("b-model");
  edit.display_name = "stolen";
  // A row of another account is refused with the same "not found" text as a name that does not
  // exist, so the caller cannot tell that it is there.
  auto upd = repo_->Update(a, edit);
  ASSERT_FALSE(upd);
  EXPECT_EQ(upd.error().message(), R"(model "b-model" not found in registry)");
  auto del = repo_->Delete(a, "b-model");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message(), R"(model "b-model" not found in registry)");
  EXPECT_FALSE(repo_->SetDefault(a, "b-model"));
  // Read back without an account, because acct-a could not see whether its refused update had
  // changed the row.
  auto b = repo_->Get(Context(), "b-model");
  ASSERT_TRUE(b && b->has_value());
  EXPECT_EQ((*b)->display_name, "b-model");

  // Making one's own model the default also clears a shared default.
  ASSERT_TRUE(repo_->SetDefault(Context(), "shared"));
  ASSERT_TRUE(repo_->SetDefault(a, "a-model"));
  auto d = repo_->GetDefault(Context());
  ASSERT_TRUE(d && d->has_value());
  // The lowest marked id answers, and "shared" was inserted before "a-model". Had its mark
  // survived, the name here would be "shared".
  EXPECT_EQ((*d)->name, "a-model");
}

TEST_F(ModelRegistryRepoTest, ALookupByNameSeesEveryChangeSinceTheLastOne) {
  // Lookups by name are answered from memory while the table is unchanged:
  // every kind of write in between must show in the next lookup.
  auto display = [&](const Context& ctx) -> std::string {
    auto r = repo_->Get(ctx, "m");
    if (!r) return "<error>";
    return *r ? (*r)->display_name + ((*r)->is_default ? "*" : "") : "<none>";
  };
  // This lookup finds nothing, and that answer may be remembered too; the insert that follows must
  // displace it. Each lookup below likewise sets up the memory that the next write has to outdate.
  EXPECT_EQ(display(Context()), "<none>");
  ASSERT_TRUE(Add(Context(), Row("m")));
  EXPECT_EQ(display(Context()), "m");
  auto edit = Row("m");
  edit.display_name = "edited";
  ASSERT_TRUE(repo_->Update(Context(), edit));
  EXPECT_EQ(display(Context()), "edited");
  // Goes round the repository, so the change can only be noticed through the table's version, not
  // through the repository's own write methods.
  ASSERT_TRUE(db_->Exec(Context(), "UPDATE model_registry SET display_name = 'by-sql' WHERE name = 'm'"));
  EXPECT_EQ(display(Context()), "by-sql");
  ASSERT_TRUE(repo_->SetDefault(Context(), "m"));
  EXPECT_EQ(display(Context()), "by-sql*");
  ASSERT_TRUE(repo_->Delete(Context(), "m"));
  EXPECT_EQ(display(Context()), "<none>");

  // One account's row, looked up by it, stays out of another's lookups.
  ASSERT_TRUE(Add(AccountCtx("acct-a"), Row("m")));
  EXPECT_EQ(display(AccountCtx("acct-a")), "m");
  EXPECT_EQ(display(AccountCtx("acct-b")), "<none>");
  // Asked again after acct-b's empty answer, to show that the two accounts' results for one name
  // do not replace each other.
  EXPECT_EQ(display(AccountCtx("acct-a")), "m");
}

TEST_F(ModelRegistryRepoTest, KeysAreStoredSealedAndHandedOutPlainOnlyToProviders) {
  ASSERT_TRUE(Add(Context(), Row("m", true, "sk-plain-key")));
  const std::string stored = StoredKey("m");
  EXPECT_NE(stored, "sk-plain-key");
  EXPECT_TRUE(crypto::IsEncrypted(stored));

  auto got = repo_->Get(Context(), "m");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->api_key, stored);
  auto plain = repo_->GetForProvider(Context(), "m");
  ASSERT_TRUE(plain && plain->has_value());
  EXPECT_EQ((*plain)->api_key, "sk-plain-key");
  auto listed = repo_->ListForProvider(Context());
  ASSERT_TRUE(listed && listed->size() == 1);
  EXPECT_EQ((*listed)[0].api_key, "sk-plain-key");

  // A row read in stored form and written back keeps a working key.
  ModelRegistryRow back = **got;
  back.display_name = "renamed";
  ASSERT_TRUE(repo_->Update(Context(), back));
  // If Update had sealed the ciphertext a second time, one opening would give the inner ciphertext
  // instead of the plain key.
  EXPECT_EQ((*repo_->GetForProvider(Context(), "m"))->api_key, "sk-plain-key");
  // A new plain key is sealed again.
  back.api_key = "sk-second";
  ASSERT_TRUE(repo_->Update(Context(), back));
  EXPECT_NE(StoredKey("m"), "sk-second");
  EXPECT_EQ((*repo_->GetForProvider(Context(), "m"))->api_key, "sk-second");
  // A key sealed under another master key is not ours: it is sealed, not kept.
  auto foreign = *crypto::NewAPIKeyCrypto("some-other-master-key");
  back.api_key = *foreign->Encrypt("sk-foreign");
  ASSERT_TRUE(repo_->Update(Context(), back));
  // The foreign ciphertext is treated as ordinary key text, so what comes out is that same
  // ciphertext and not "sk-foreign".
  EXPECT_EQ((*repo_->GetForProvider(Context(), "m"))->api_key, back.api_key);
  // An empty key empties the stored one.
  back.api_key = "";
  ASSERT_TRUE(repo_->Update(Context(), back));
  EXPECT_EQ(StoredKey("m"), "");

  // Keys stored before encryption existed still reach the provider.
  ASSERT_TRUE(db_->Exec(Context(), "INSERT INTO model_registry (name, api_key) VALUES ('legacy', 'sk-legacy')"));
  EXPECT_EQ((*repo_->GetForProvider(Context(), "legacy"))->api_key, "sk-legacy");
}

// Opened keys are kept for the next call, but only under the cipher that
// opened them.
TEST_F(ModelRegistryRepoTest, AKeyOpenedBeforeIsNotHandedOutUnderAnotherCipher) {
  ASSERT_TRUE(Add(Context(), Row("m", true, "sk-plain-key")));
  // The first pass opens the key, the second can be answered from the opened keys, so an entry is
  // in place when the cipher changes.
  for (int i = 0; i < 2; ++i) EXPECT_EQ((*repo_->GetForProvider(Context(), "m"))->api_key, "sk-plain-key");
  repo_->SetCrypto(*crypto::NewAPIKeyCrypto("some-other-master-key"));
  // SetCrypto emptied the opened keys and the new cipher cannot open this one, so the stored form
  // is handed out instead of an error.
  EXPECT_EQ((*repo_->GetForProvider(Context(), "m"))->api_key, StoredKey("m"));
  repo_->SetCrypto(cipher_);
  EXPECT_EQ((*repo_->GetForProvider(Context(), "m"))->api_key, "sk-plain-key");
}

TEST_F(ModelRegistryRepoTest, WithoutACipherNoKeyIsWritten) {
  // Shares the table with repo_ but has no cipher, so both can work on the same rows.
  auto bare = NewModelRegistryRepository(db_, logging::Logger());
  auto with_key = Row("k", true, "sk-must-not-be-stored");
  auto st = bare->Create(Context(), with_key);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsError(st.error(), ErrNoKeyCipher()));
  // The star opens the Result, so this checks for an empty optional: the refused row was not
  // inserted.
  EXPECT_FALSE(*bare->Get(Context(), "k"));

  ASSERT_TRUE(Add(Context(), Row("k")));
  auto edit = Row("k", true, "sk-must-not-be-stored");
  edit.display_name = "changed";
  EXPECT_FALSE(bare->Update(Context(), edit));
  auto stored = bare->Get(Context(), "k");
  // The refusal covers the whole update: the display name sent along with the key is not written
  // either.
  EXPECT_EQ((*stored)->display_name, "k");
  EXPECT_EQ(StoredKey("k"), "");
  // Rows without a key are written as usual.
  edit.api_key = "";
  EXPECT_TRUE(bare->Update(Context(), edit));

  // With a null database handle the calls return an error instead of reaching for the connection.
  auto none = std::make_shared<ModelRegistryRepository>(nullptr, logging::Logger());
  EXPECT_EQ(none->List(Context()).error().message(), "db not initialized");
  EXPECT_EQ(none->SetDefault(Context(), "k").error().message(), "db not initialized");
}

TEST_F(ModelRegistryRepoTest, CreateAppliesColumnDefaultsAndRefusesDuplicates) {
  auto r = Row("zeroes");
  // Create takes zero and false as "not given": 0 is stored as 16384 and false as true, so the row
  // reads back enabled.
  r.max_tokens = 0;
  r.enabled = false;
  r.capabilities.clear();
  ASSERT_TRUE(repo_->Create(Context(), r));
  EXPECT_GT(r.id, 0);
  auto got = *repo_->Get(Context(), "zeroes");
  EXPECT_EQ(got->max_tokens, 16384);
  EXPECT_TRUE(got->enabled);
  EXPECT_TRUE(got->capabilities.empty());
  EXPECT_FALSE(got->created_at.IsZero());
  EXPECT_EQ(got->created_at, got->updated_at);

  auto dup = Row("zeroes");
  // The name is already held by a shared row, and a caller from another account is still refused:
  // the clash is not judged per account.
  EXPECT_FALSE(repo_->Create(AccountCtx("acct-x"), dup));
  EXPECT_TRUE(capture_->Contains("model_registry: create failed"));
}

TEST_F(ModelRegistryRepoTest, DefaultSwitchesAreAllOrNothing) {
  ASSERT_TRUE(Add(Context(), Row("one")));
  ASSERT_TRUE(Add(Context(), Row("two")));
  ASSERT_TRUE(repo_->SetDefault(Context(), "one"));

  // Unmarking the old default and marking the new one share a transaction. With no row "nope" to
  // mark, the unmarking is undone and "one" stays the default.
  auto missing = repo_->SetDefault(Context(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), R"(model "nope" not found)");
  EXPECT_EQ((*repo_->GetDefault(Context()))->name, "one");

  // Update writes its fixed columns only: the default flag stays.
  auto edit = **repo_->Get(Context(), "one");
  edit.is_default = false;
  edit.display_name = "first";
  ASSERT_TRUE(repo_->Update(Context(), edit));
  EXPECT_EQ((*repo_->GetDefault(Context()))->name, "one");

  ASSERT_TRUE(repo_->SetDefaultWithFallback(Context(), "two", "one"));
  EXPECT_EQ((*repo_->GetDefault(Context()))->name, "two");
  EXPECT_EQ(*repo_->GetDefaultFallback(Context()), "one");
  ASSERT_TRUE(repo_->ClearDefaultFallback(Context()));
  EXPECT_EQ(*repo_->GetDefaultFallback(Context()), "");
  ASSERT_TRUE(repo_->SetDefaultWithFallback(Context(), "one", "two"));
  ASSERT_TRUE(repo_->SetDefault(Context(), "two"));
  // A plain SetDefault leaves no fallback behind, although the switch just before it had recorded
  // "two".
  EXPECT_EQ(*repo_->GetDefaultFallback(Context()), "");

  // Two marked rows: the lower id answers; deleting the default leaves none.
  ASSERT_TRUE(db_->Exec(Context(), "UPDATE model_registry SET is_default = 1"));
  EXPECT_EQ((*repo_->GetDefault(Context()))->name, "one");
  ASSERT_TRUE(db_->Exec(Context(), "UPDATE model_registry SET is_default = 0 WHERE name = 'one'"));
  ASSERT_TRUE(repo_->Delete(Context(), "two"));
  // Having no default is a successful, empty result, not an error.
  auto none = repo_->GetDefault(Context());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST_F(ModelRegistryRepoTest, ARowWithBadCapabilitiesIsSkippedNotFatal) {
  ASSERT_TRUE(Add(Context(), Row("good")));
  ASSERT_TRUE(Add(Context(), Row("bad")));
  ASSERT_TRUE(Add(Context(), Row("nullcaps")));
  // Set by SQL, since Create writes the list in a form that decodes.
  ASSERT_TRUE(db_->Exec(Context(), "UPDATE model_registry SET capabilities = '{not json' WHERE name = 'bad'"));
  ASSERT_TRUE(db_->Exec(Context(), "UPDATE model_registry SET capabilities = NULL WHERE name = 'nullcaps'"));
  auto rows = repo_->List(Context());
  ASSERT_TRUE(rows);
  // Of three rows only "bad" is dropped; NULL capabilities count as an empty list, so "nullcaps"
  // stays.
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].name, "good");
  EXPECT_EQ((*rows)[0].capabilities, (std::vector<std::string>{"chat", "stream"}));
  EXPECT_TRUE((*rows)[1].capabilities.empty());
  EXPECT_FALSE(capture_->Find({"model_registry: 跳过 capabilities 无效的行", "{not json"}).empty());
}

TEST_F(ModelRegistryRepoTest, RepairsTouchOnlyBuiltinRowsThatDiffer) {
  auto builtin = Row("tovarin-pro", false);
  builtin.api_base = "http://gw/v1";
  builtin.routing_method = "newapi";
  builtin.context_window = 0;
  ASSERT_TRUE(Add(Context(), builtin));
  ASSERT_TRUE(Add(Context(), Row("custom-only")));
  const Time before = UpdatedAt("tovarin-pro");

  // Each value passed equals the stored one, so the repair reports false and leaves updated_at
  // alone.
  auto same = repo_->RepairBuiltinRouting(AccountCtx("acct-a"), "tovarin-pro", "http://gw/v1", "newapi", true);
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  EXPECT_EQ(UpdatedAt("tovarin-pro"), before);

  auto moved = repo_->RepairBuiltinRouting(Context(), "tovarin-pro", "http://gw2/v1", "newapi", true);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(*moved);
  EXPECT_EQ((*repo_->Get(Context(), "tovarin-pro"))->api_base, "http://gw2/v1");
  EXPECT_NE(UpdatedAt("tovarin-pro"), before);

  // The routing repair answers a custom row as if no record existed, whereas the context window
  // repair below returns false without an error.
  auto custom = repo_->RepairBuiltinRouting(Context(), "custom-only", "x", "direct", true);
  ASSERT_FALSE(custom);
  EXPECT_TRUE(storage::IsRecordNotFound(custom.error()));

  // The stored window starts at 0: passing 0 changes nothing, 131072 fills it in, and the later
  // 65536 leaves 131072 standing.
  EXPECT_FALSE(*repo_->RepairBuiltinContextWindow(Context(), "tovarin-pro", 0));
  EXPECT_TRUE(*repo_->RepairBuiltinContextWindow(Context(), "tovarin-pro", 131072));
  EXPECT_FALSE(*repo_->RepairBuiltinContextWindow(Context(), "tovarin-pro", 65536));
  EXPECT_EQ((*repo_->Get(Context(), "tovarin-pro"))->context_window, 131072);
  EXPECT_FALSE(*repo_->RepairBuiltinContextWindow(Context(), "custom-only", 131072));
}

TEST_F(ModelRegistryRepoTest, MigrationAndAutoMigrateMakeTheSameTable) {
  auto cols = storage::TableColumns(Context(), *db_, "model_registry");
  ASSERT_TRUE(cols);
  // One column for each of the 21 fields of ModelRegistryRow; a new stored field means changing
  // both counts here.
  EXPECT_EQ(cols->size(), 21u);
  // SetUp has already migrated once, so this run meets a finished table and must add nothing to
  // it.
  ASSERT_TRUE(repo_->AutoMigrate(Context()));
  EXPECT_EQ(storage::TableColumns(Context(), *db_, "model_registry")->size(), 21u);
  // SQLite keeps a NULL sql text for indexes it creates itself for constraints, so the filter
  // leaves only the explicitly created ones; sorting by name fixes their positions.
  auto idx =
      db_->Query(Context(),
                 "SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='model_registry' AND sql IS NOT "
                 "NULL ORDER BY name");
  ASSERT_TRUE(idx);
  ASSERT_EQ(idx->size(), 2u);
  EXPECT_EQ((*idx)[0].Text("name"), "idx_model_registry_account");
  EXPECT_EQ((*idx)[1].Text("name"), "idx_model_registry_name");
}

}  // namespace
}  // namespace tovarin::llm::repository
