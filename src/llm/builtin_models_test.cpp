// The start-up pass over the registry, on a temporary database through the
// real repository and store adapter.
#include "llm/builtin_models.hpp"

#include <gtest/gtest.h>

#include "common/env.hpp"
#include "llm/endpoints.hpp"
#include "llm/handler/model_registry_adapter.hpp"
#include "storage/test_support.hpp"

namespace tovarin::llm {
namespace {

// Each test starts from a migrated, empty registry, edits rows through SQL or the store where it
// needs to, then calls Run and compares both the logged counters and the stored rows.
class EnsureDefaultModelsTest : public storage::testing::DBFixture {
 protected:
  void SetUp() override {
    // The base fixture goes first because the repository below is built on db_.
    DBFixture::SetUp();
    // With this variable left in place, a value from the surrounding environment could reach the
    // pass and change the addresses the tests compare.
    env_.Set("TOVARIN_LLM_NEWAPI_BASE_URL", std::nullopt);
    env_.Set("LLM_NEWAPI_BASE_URL", "http://gw.test:3000/");
    env_.Set(kDashScopeRootEnv, "http://127.0.0.1:9");
    capture_ = std::make_shared<logging::LogCapture>();
    repo_ = repository::NewModelRegistryRepository(db_, logging::NewCaptureLogger(capture_));
    ASSERT_TRUE(repo_->AutoMigrate(Context()));
    store_ = handler::NewModelRegistryAdapter(repo_);
  }
  // Runs the pass; true when its summary line carries the given counters.
  bool Run(int created, int skipped, int repaired, bool rehealed) {
    // Lines of an earlier pass must go first, or an old summary with the same counters would
    // satisfy the search.
    capture_->Clear();
    auto st = EnsureDefaultModels(Context(), store_.get(), logging::NewCaptureLogger(capture_));
    EXPECT_TRUE(st);
    auto lines = capture_->Find({"EnsureDefaultModels 完成", "\"total\":8", fmt::format("\"created\":{}", created),
                                 fmt::format("\"skipped\":{}", skipped), fmt::format("\"repaired\":{}", repaired),
                                 rehealed ? "\"default_rehealed\":true" : "\"default_rehealed\":false"});
    // Printing what was captured shows the actual counters when the expected line is absent.
    if (lines.empty()) ADD_FAILURE() << ::testing::PrintToString(capture_->Lines());
    return !lines.empty();
  }
  // The outer result reports a failed read and the inner optional a missing row. Both become a
  // test failure and an empty entry, so callers can compare fields without checking first.
  ModelRegistryEntry Stored(const std::string& name) {
    auto e = store_->Get(Context(), name);
    EXPECT_TRUE(e && e->has_value()) << name;
    return e && e->has_value() ? **e : ModelRegistryEntry{};
  }
  // A snapshot of names and write times; two equal snapshots mean that no row was added or removed
  // and no updated_at moved.
  std::map<std::string, std::string> UpdatedAts() {
    std::map<std::string, std::string> out;
    auto rows = db_->Query(Context(), "SELECT name, updated_at FROM model_registry");
    EXPECT_TRUE(rows);
    if (!rows) return out;
    for (const auto& r : *rows) out[r.Text("name")] = r.Text("updated_at");
    return out;
  }

  ScopedEnv env_;
  std::shared_ptr<logging::LogCapture> capture_;
  std::shared_ptr<repository::ModelRegistryRepository> repo_;
  std::shared_ptr<handler::modelRegistryAdapter> store_;
};

TEST_F(EnsureDefaultModelsTest, SeedsAnEmptyRegistryOnceAndThenWritesNothing) {
  // The default is already set by seeding, so default_rehealed stays false although tovarin-flash
  // is the default afterwards.
  ASSERT_TRUE(Run(8, 0, 0, false));
  auto all = store_->List(Context());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 8u);
  EXPECT_EQ((*store_->GetDefault(Context()))->name, "tovarin-flash");
  for (const auto& e : *all) {
    EXPECT_FALSE(e.is_custom) << e.name;
    EXPECT_TRUE(e.is_locked) << e.name;
    EXPECT_EQ(e.provider, "openai");
    if (e.routing_method == "newapi") {
      EXPECT_EQ(e.api_base, "http://gw.test:3000/v1") << e.name;
    } else {
      EXPECT_EQ(e.api_base, "http://127.0.0.1:9") << e.name;
    }
  }
  EXPECT_EQ(Stored("tovarin-pro").context_window, kBuiltinContextWindow);
  EXPECT_EQ(Stored("tovarin-fast").capabilities, (std::vector<std::string>{"stream", "fast", "vision"}));

  const auto before = UpdatedAts();
  // On the second pass the eight table entries count as skipped, and the unchanged timestamps show
  // that skipping does not rewrite a row with the same values.
  ASSERT_TRUE(Run(0, 8, 0, false));
  EXPECT_EQ(UpdatedAts(), before);
}

TEST_F(EnsureDefaultModelsTest, AChangedGatewayMovesTheFourGatewayRows) {
  ASSERT_TRUE(Run(8, 0, 0, false));
  struct Case {
    std::optional<std::string> setting;
    std::string want;
    // Counts rows changed relative to the state the preceding case left behind, so the order of
    // the cases matters.
    int repaired;
  };
  // The second and third settings differ by a slash but normalise to the same address, hence 4
  // repairs and then 0. With no setting, the built-in gateway address takes over and the four rows
  // move again.
  const Case cases[] = {
      {"http://gw2.test:8080/", "http://gw2.test:8080/v1", 4},
      {"http://gw3.test/v1/", "http://gw3.test/v1", 4},
      {"http://gw3.test/v1", "http://gw3.test/v1", 0},
      {std::nullopt, std::string(kDefaultGatewayBase) + "/v1", 4},
  };
  for (const auto& c : cases) {
    env_.Set("LLM_NEWAPI_BASE_URL", c.setting);
    ASSERT_TRUE(Run(0, 8, c.repaired, false)) << c.want;
    for (const char* name : {"tovarin-flash", "tovarin-pro", "tovarin-fast", "tovarin-embedding"}) {
      EXPECT_EQ(Stored(name).api_base, c.want) << name;
    }
    // A directly routed row does not follow the gateway setting.
    EXPECT_EQ(Stored("tovarin-tts").api_base, "http://127.0.0.1:9");
  }
}

TEST_F(EnsureDefaultModelsTest, RepairsRoutingWindowAndDefaultButLeavesTheRest) {
  ASSERT_TRUE(Run(8, 0, 0, false));
  // Hand edits of an earlier version: a disabled gateway row, a row without
  // window, changed display fields, a tts row elsewhere, no default at all.
  ASSERT_TRUE(db_->Exec(Context(),
                        "UPDATE model_registry SET enabled = 0, display_name = 'mine', max_tokens = 1 "
                        "WHERE name = 'tovarin-fast'"));
  // A window of 0 counts as missing and is filled in, while the non-zero 65536 of the next
  // statement is kept.
  ASSERT_TRUE(db_->Exec(Context(), "UPDATE model_registry SET context_window = 0 WHERE name = 'tovarin-pro'"));
  ASSERT_TRUE(db_->Exec(Context(), "UPDATE model_registry SET context_window = 65536 WHERE name = 'tovarin-flash'"));
  // The address of a direct row is left as edited, unlike that of a gateway row.
  ASSERT_TRUE(db_->Exec(Context(), "UPDATE model_registry SET api_base = 'http://tts' WHERE name = 'tovarin-tts'"));
  ASSERT_TRUE(
      db_->Exec(Context(), "UPDATE model_registry SET routing_method = 'newapi' WHERE name = 'tovarin-reranker'"));
  ASSERT_TRUE(db_->Exec(Context(), "UPDATE model_registry SET is_default = 0"));
  // A stored row of a name that has a target but no table row.
  ASSERT_TRUE(db_->Exec(Context(),
                        "INSERT INTO model_registry (name, enabled, routing_method, api_base, is_custom) "
                        "VALUES ('tovarin-vision', 1, 'newapi', 'http://vision', 0)"));

  // The four repairs are fast (enabled again), pro (window), reranker (routing) and vision
  // (disabled and routed directly). The missing default is reported by its own flag, and the extra
  // vision row does not raise the total above 8.
  ASSERT_TRUE(Run(0, 8, 4, true));
  const auto fast = Stored("tovarin-fast");
  EXPECT_TRUE(fast.enabled);
  EXPECT_EQ(fast.display_name, "mine");
  EXPECT_EQ(fast.max_tokens, 1);
  EXPECT_EQ(Stored("tovarin-pro").context_window, kBuiltinContextWindow);
  EXPECT_EQ(Stored("tovarin-flash").context_window, 65536);
  EXPECT_EQ(Stored("tovarin-tts").api_base, "http://tts");
  EXPECT_EQ(Stored("tovarin-reranker").routing_method, "direct");
  const auto vision = Stored("tovarin-vision");
  EXPECT_FALSE(vision.enabled);
  EXPECT_EQ(vision.routing_method, "direct");
  // Routing and the enabled flag are corrected, but the stored address survives.
  EXPECT_EQ(vision.api_base, "http://vision");
  EXPECT_EQ((*store_->GetDefault(Context()))->name, "tovarin-flash");
}

TEST_F(EnsureDefaultModelsTest, ADeletedFlashComesBackAsTheDefault) {
  ASSERT_TRUE(Run(8, 0, 0, false));
  ASSERT_TRUE(store_->Delete(Context(), "tovarin-flash"));
  // The recreated row brings the default flag with it, so one creation is counted and no separate
  // healing of the default.
  ASSERT_TRUE(Run(1, 7, 0, false));
  EXPECT_EQ((*store_->GetDefault(Context()))->name, "tovarin-flash");
}

TEST_F(EnsureDefaultModelsTest, ACustomRowWithABuiltinNameIsNeverChanged) {
  auto custom = handler::entryToRow(ModelRegistryEntry{.name = "tovarin-pro",
                                                       .provider = "deepseek",
                                                       .max_tokens = 100,
                                                       .context_window = 0,
                                                       .enabled = true,
                                                       .api_base = "http://mine",
                                                       .is_custom = true,
                                                       .routing_method = "direct"});
  ASSERT_TRUE(repo_->Create(Context(), custom));
  // The custom row exists before the first pass, so it takes the place of one seed: 7 created, 1
  // skipped.
  ASSERT_TRUE(Run(7, 1, 0, false));
  const auto pro = Stored("tovarin-pro");
  EXPECT_TRUE(pro.is_custom);
  EXPECT_EQ(pro.api_base, "http://mine");
  EXPECT_EQ(pro.routing_method, "direct");
  // A built-in row with window 0 would be filled in; the custom flag prevents that here.
  EXPECT_EQ(pro.context_window, 0);
  // The attempt to heal the route of this row is logged as failed, which is why repaired stays 0.
  EXPECT_FALSE(capture_->Find({"EnsureDefaultModels: 存量路由自愈失败", "tovarin-pro"}).empty());
}

TEST_F(EnsureDefaultModelsTest, ABadCeilingTableStopsBeforeAnyAccessAndNoStoreIsNoWork) {
  auto bad = detail::ValidateMaxOutputTable({{"tovarin-x", 0}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "max_tokens 输出表校验失败: 系统模型 tovarin-x 输出上限 0 非法（必须 0<v<=131072）");
  // The cap itself is allowed, so the first illegal value above the range is the cap plus one.
  EXPECT_FALSE(detail::ValidateMaxOutputTable({{"tovarin-x", kMaxOutputHardCap + 1}}));
  EXPECT_TRUE(ValidateMaxOutputTables());
  // A null store counts as success with nothing to do.
  EXPECT_TRUE(EnsureDefaultModels(Context(), nullptr));
  for (const auto& [name, v] : ProviderMaxOutputTokens()) EXPECT_LE(v, kMaxOutputHardCap) << name;
}

}  // namespace
}  // namespace tovarin::llm
