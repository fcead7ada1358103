// The stores that could not be prepared at start are named in one place,
// and one start-up warning names them.
#include "app/stores_readiness.hpp"

#include <gtest/gtest.h>

#include "app/stores.hpp"
#include "common/test_util.hpp"
#include "storage/db.hpp"
#include "storage/migrate.hpp"

namespace tovarin::app {
namespace {

TEST(StoreReadiness, NamesEveryStoreThatCouldNotBePrepared) {
  testutil::TempDir dir("tovarin-store-readiness");
  auto db = storage::NewDB(dir.File("tovarin.db"));
  ASSERT_TRUE(db);
  ASSERT_TRUE(storage::RunMigrations(Context(), **db));
  auto capture = std::make_shared<logging::LogCapture>();
  const logging::Logger log = logging::NewCaptureLogger(capture);

  auto build = [&](Stores& stores) {
    const StoreDeps deps{Context(), *db, nullptr, log, &stores.readiness};
    BuildWorkStores(deps, stores.work);
    BuildMemoryStores(deps, stores.memory);
    BuildRuntimeStores(deps, stores.runtime);
    stores.readiness.WarnAtStart(log);
  };

  Stores whole;
  build(whole);
  EXPECT_TRUE(whole.readiness.NotReadyStores().empty());
  EXPECT_TRUE(whole.readiness.Ready("goals"));
  EXPECT_TRUE(capture->Find({"存储未就绪"}).empty());

  // Over a closed handle no table can be prepared: every store with a
  // start-up step is named, in the order of the steps, in one warning.
  ASSERT_TRUE((*db)->Close());
  Stores broken;
  build(broken);
  const std::vector<std::string> expected = {
      "agent_tasks",   "agent_task_instructions", "goals",        "billing_reconciliation_log",
      "content_cards", "channels",                "knowledge_documents_fts", "scheduler_executions",
      "scheduler_tasks", "notifications"};
  EXPECT_EQ(broken.readiness.NotReadyStores(), expected);
  for (const auto& store : expected) EXPECT_FALSE(broken.readiness.Ready(store)) << store;
  EXPECT_TRUE(broken.readiness.Ready("kanban"));
  const auto warnings = capture->Find({"存储未就绪（相关功能降级运行）", "agent_tasks, agent_task_instructions, goals",
                                       "database is closed"});
  EXPECT_EQ(warnings.size(), 1u);
}

}  // namespace
}  // namespace tovarin::app
