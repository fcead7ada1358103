// The chat model catalogue from the registry table: which rows become
// entries, and how the refresher keeps the live catalogue in step (a tick of
// the injected clock, a model change the router makes, a failed read).
#include "app/model_catalog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "app/stores_models.hpp"
#include "common/task_group.hpp"
#include "common/test_util.hpp"
#include "common/time.hpp"
#include "llm/handler/llm_lite_handler.hpp"
#include "llm/handler/model_registry_adapter.hpp"
#include "llm/model_router.hpp"
#include "storage/db.hpp"

namespace tovarin::app {
namespace {

using namespace std::chrono_literals;

// One registry row as a test states it. The cost goes into cost_per_m_input and is zero when left
// out.
struct Row {
  std::string name, provider;
  bool enabled;
  std::string key, base;
  double cost = 0;
};

// Gives each test a migrated registry table in a temporary database of its own, and a logger whose
// lines can be searched. Tests insert rows with plain SQL, past the repository and the router, so
// they can change the registry without anything being notified.
class ModelCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = storage::NewDB(dir_.File("catalog.db"));
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = *opened;
    repo_ = llm::repository::NewModelRegistryRepository(db_, log_);
    ASSERT_TRUE(repo_->AutoMigrate(Context()));
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped at a failed open, and then there is no database to
    // close.
    if (db_) {
      EXPECT_TRUE(db_->Close());
    }
  }
  // The columns a Row does not carry are fixed here; the 4096 and 32000 are what the priority test
  // expects back as max_output and context_window.
  void Insert(const Row& r) {
    ASSERT_TRUE(db_->Exec(Context(),
                          "INSERT INTO model_registry (name, provider, enabled, api_key, api_base, category, "
                          "capabilities, cost_per_m_input, max_tokens, context_window) "
                          "VALUES (?, ?, ?, ?, ?, 'llm', '[\"chat\",\"function_calling\"]', ?, 4096, 32000)",
                          {r.name, r.provider, r.enabled ? 1 : 0, r.key, r.base, r.cost}));
  }
  // Sorted, so that the comparisons do not depend on the order in which the catalogue lists its
  // entries.
  static std::vector<std::string> Names(const fc::ModelRouter& c) {
    std::vector<std::string> out;
    for (const auto& e : c.ListEnabled()) out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declared first and so destroyed last, after the database and the repository that use a file in
  // it.
  testutil::TempDir dir_{"tovarin-catalog"};
  std::shared_ptr<logging::LogCapture> cap_ = std::make_shared<logging::LogCapture>();
  logging::Logger log_ = logging::NewCaptureLogger(cap_);
  storage::DBPtr db_;
  std::shared_ptr<llm::repository::ModelRegistryRepository> repo_;
};

TEST_F(ModelCatalogTest, EnabledRowsOfCredentialedProvidersBecomeEntries) {
  struct Case {
    std::string name;
    std::vector<Row> rows;
    std::vector<std::string> want;
    int64_t total;
  };
  // The rows of each case are followed by the names expected in the catalogue, in sorted order,
  // and the total expected in the log. The last case must stay last: the check after the loop
  // looks for its skipped row.
  const Case cases[] = {
      {"only disabled rows", {{"off-1", "p", false, "k", ""}, {"off-2", "q", false, "", "http://b"}}, {}, 0},
      {"a keyless row rides on its sibling's key",
       {{"ds-keyed", "dashscope", true, "sk-1", ""}, {"ds-bare", "dashscope", true, "", ""}},
       {"ds-bare", "ds-keyed"},
       2},
      {"a base alone credentials its provider", {{"local", "ollama", true, "", "http://127.0.0.1:9"}}, {"local"}, 1},
      {"a provider with neither key nor base is skipped",
       {{"orphan", "nobody", true, "", ""}, {"kept", "p", true, "k", ""}},
       {"kept"},
       1},
      {"a disabled sibling's key credentials nothing",
       {{"off", "p", false, "k", ""}, {"bare", "p", true, "", ""}},
       {},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows and log lines of the case before are dropped, as the check below wants exactly one load
    // message. After the loop the capture therefore holds the last case's lines alone.
    ASSERT_TRUE(db_->Exec(Context(), "DELETE FROM model_registry"));
    cap_->Clear();
    for (const auto& r : c.rows) Insert(r);
    auto catalog = BuildModelRouterFromDB(Context(), repo_, log_);
    ASSERT_TRUE(catalog);
    EXPECT_EQ(Names(*catalog), c.want);
    EXPECT_EQ(cap_->Find({"ModelRouter 从 model_registry 表加载完成", "\"total\":" + std::to_string(c.total)}).size(), 1u)
        << ::testing::PrintToString(cap_->Find({"ModelRouter"}));
  }
  // The skipped row is named with its provider.
  EXPECT_EQ(cap_->Find({"跳过无凭证 provider 的模型", "\"provider\":\"p\"", "\"model\":\"bare\""}).size(), 1u);
}

TEST_F(ModelCatalogTest, PriorityIsTheInputCostTimesAHundredTruncated) {
  // The 1.999 case tells truncation from rounding: 199.9 becomes 199, where rounding would give
  // 200. The expected priority also makes each model name unique.
  const std::pair<double, int> cases[] = {{0, 0}, {0.8, 80}, {1.999, 199}, {2.5, 250}};
  for (const auto& [cost, priority] : cases) {
    Insert({"m-" + std::to_string(priority), "p", true, "k", "", cost});
  }
  auto catalog = BuildModelRouterFromDB(Context(), repo_, log_);
  for (const auto& [cost, priority] : cases) {
    auto e = catalog->Lookup("m-" + std::to_string(priority));
    ASSERT_TRUE(e) << cost;
    EXPECT_EQ(e->priority, priority) << cost;
    EXPECT_EQ(e->max_output, 4096);
    EXPECT_EQ(e->context_window, 32000);
  }
}

TEST_F(ModelCatalogTest, WithoutARegistryOrWithAnUnreadableOneTheCatalogueIsEmpty) {
  Insert({"a", "p", true, "k", ""});
  EXPECT_TRUE(BuildModelRouterFromDB(Context(), nullptr, log_)->ListEnabled().empty());
  EXPECT_TRUE(cap_->Contains("ModelRegistryRepository 未初始化"));
  // With the table gone the repository still exists but its List fails, which takes the second of
  // the two fallback branches.
  ASSERT_TRUE(db_->Exec(Context(), "DROP TABLE model_registry"));
  EXPECT_TRUE(BuildModelRouterFromDB(Context(), repo_, log_)->ListEnabled().empty());
  EXPECT_TRUE(cap_->Contains("从 model_registry 表加载模型目录失败"));
}

// The refresher over a router that writes through: a model the router adds
// is in the catalogue at once, one added behind its back at the next tick,
// and a failed read keeps what the catalogue had.
TEST_F(ModelCatalogTest, TheRefresherFollowsTheRegistryAndKeepsTheCatalogueOnAFailedRead) {
  Insert({"a", "p", true, "k", ""});
  auto catalog = BuildModelRouterFromDB(Context(), repo_, log_);
  auto router = llm::NewModelRouter({}, nullptr, nullptr);
  // The adapter sits on the same repository as the catalogue, so a model added through the router
  // lands in the table that the reload reads.
  router->SetRegistry(llm::handler::NewModelRegistryAdapter(repo_));
  auto handler = llm::handler::NewLLMLiteHandlerOver(router, log_);
  auto clock = std::make_shared<FakeClock>();
  TaskGroup tasks("catalog-refresh-test");
  // Counts finished reloads, so that a tick's effect is awaited, not slept for.
  struct Reloads {
    std::mutex mu;
    std::condition_variable cv;
    int done = 0;
    // Returns false if the count is not reached in five seconds of real time, so a reload that
    // never comes fails the test and does not hang it.
    bool Await(int n) {
      std::unique_lock lk(mu);
      return cv.wait_for(lk, 5s, [&] { return done >= n; });
    }
  };
  auto reloads = std::make_shared<Reloads>();
  // The count goes up after the inner reload returns, so whoever sees the new count also sees the
  // catalogue it left.
  auto reload = [reloads, inner = ModelCatalogReloader(repo_, catalog, log_)] {
    inner();
    std::lock_guard lk(reloads->mu);
    ++reloads->done;
    reloads->cv.notify_all();
  };
  ASSERT_TRUE(StartModelRefresh(handler, tasks, clock, 30s, reload));
  // The refresher has to be asleep on the fake clock before time is advanced; an advance made
  // earlier could pass before its 30 s wait begins.
  ASSERT_TRUE(clock->AwaitSleepers(1));
  EXPECT_EQ(Names(*catalog), (std::vector<std::string>{"a"}));

  // Write-through: the router's own change.
  llm::ModelDef def;
  def.name = "through-router";
  def.provider = "p";
  def.category = "llm";
  def.api_base = "http://127.0.0.1:9";
  ASSERT_TRUE(router->AddModel(Context(), def));
  // Checked without waiting: the reload is expected to have run inside AddModel. A count of one
  // also means that starting the refresher ran none.
  EXPECT_EQ(reloads->done, 1);
  EXPECT_EQ(Names(*catalog), (std::vector<std::string>{"a", "through-router"}));

  // Behind the router's back: only the next tick sees it.
  Insert({"behind", "p", true, "", ""});
  // The row has no key or base of its own, but it will qualify at the tick because its provider
  // "p" is credentialed by the enabled row "a".
  EXPECT_FALSE(catalog->Lookup("behind"));
  clock->Advance(30s);
  // The second reload is the tick's; the first was the router's change.
  ASSERT_TRUE(reloads->Await(2));
  EXPECT_TRUE(catalog->Lookup("behind"));

  ASSERT_TRUE(db_->Exec(Context(), "DROP TABLE model_registry"));
  ASSERT_TRUE(clock->AwaitSleepers(1));
  clock->Advance(30s);
  // A failed read still counts as a finished reload, because the reloader logs the error and
  // returns normally.
  ASSERT_TRUE(reloads->Await(3));
  EXPECT_EQ(Names(*catalog), (std::vector<std::string>{"a", "behind", "through-router"}));
  EXPECT_TRUE(cap_->Contains("模型目录刷新失败，保留当前目录"));
  // The refresher is joined here, while the catalogue, the router and the handler it works with
  // are still in scope.
  ASSERT_TRUE(tasks.Stop(SteadyTime::clock::now() + 5s));
}

}  // namespace
}  // namespace tovarin::app
