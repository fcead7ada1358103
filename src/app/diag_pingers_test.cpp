/*
 * Checks the diagnosis probes against small test doubles and an in-memory SQLite database. One
 * double answers nothing but the ping, which separates a reachable database from a recognised one;
 * the other returns a prepared provider table or error. The cases cover missing dependencies, the
 * engine name, a closed database and the way provider states become a status or an error.
 */
#include "app/diag_pingers.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"

namespace tovarin::app {
namespace {

// Answers the ping and refuses every other statement.
class pingOnlyDB final : public storage::Querier {
 public:
  // The probe only reads, so refusing this call does not affect it.
  Result<storage::ExecResult> Exec(const Context&, std::string_view, const storage::Args&) override {
    return Fail("refused");
  }
  Result<std::vector<storage::Row>> Query(const Context&, std::string_view, const storage::Args&) override {
    return Fail("refused");
  }
  // The probe calls QueryRow, which is not overridden here and ends up in this method. That is why
  // the ping is answered here and not in Query.
  Status QueryEach(const Context&, std::string_view sql, const storage::Args&,
                   const std::function<bool(const storage::Row&)>& fn) override {
    // Both version queries fail here, which drives the engine detection to its last fallback.
    if (sql != "SELECT 1") return Fail(fmt::format("no such function in: {}", sql));
    // A row is a shared list of column names and a list of values in the same order: here one
    // column named "1" holding the integer 1.
    fn(storage::Row(std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"1"}),
                    {storage::Row::Value(int64_t{1})}));
    return Ok();
  }
  Status QueryEachView(const Context&, std::string_view, const storage::Args&,
                       const std::function<bool(const storage::RowView&)>&) override {
    return Fail("refused");
  }
};

// Only the provider table matters to the probe.
class statusRouter final : public llm::ModelRouter {
 public:
  // Takes a Result, so one class serves both for a provider table and for a failed lookup.
  explicit statusRouter(Result<std::map<std::string, llm::ProviderStatus>> s) : statuses(std::move(s)) {}
  Status AddModel(const Context&, const llm::ModelDef&) override { return Ok(); }
  Result<llm::ChatResponse> Chat(const Context&, const llm::ChatRequest&) override { return Fail("unused"); }
  Result<llm::StreamReceiver> ChatStream(const Context&, const llm::ChatRequest&) override { return Fail("unused"); }
  Status DeleteModel(const Context&, const std::string&) override { return Ok(); }
  Result<std::map<std::string, llm::ProviderStatus>> GetProviderStatus(const Context&) override { return statuses; }
  Result<std::vector<llm::ModelInfo>> ListModels(const Context&) override { return std::vector<llm::ModelInfo>{}; }
  Status SetModelAvailability(const Context&, const std::string&, bool) override { return Ok(); }
  Status UpdateModel(const Context&, const std::string&, const llm::ModelDef&) override { return Ok(); }
  Result<std::map<std::string, llm::ProviderStatus>> statuses;
};

// A probe built directly reports the missing dependency as an error, whereas the factories give no
// probe at all.
TEST(DiagPingers, WithoutHandleOrRouter) {
  auto db = dbPinger(nullptr).Ping(Context());
  ASSERT_TRUE(db.error);
  EXPECT_EQ(db.error->message(), "sqlDB 未初始化");
  EXPECT_EQ(db.latency_ms, 0);
  EXPECT_EQ(db.status, "");
  auto llm = llmPinger(nullptr).Ping(Context());
  ASSERT_TRUE(llm.error);
  EXPECT_EQ(llm.error->message(), "llm router 未初始化");
  EXPECT_EQ(llm.latency_ms, 0);
  EXPECT_EQ(dbPingerOrNil(nullptr), nullptr);
  EXPECT_EQ(llmPingerOrNil(nullptr), nullptr);
}

TEST(DiagPingers, DatabaseDialects) {
  // An unknown engine is no failure: the ping worked, so the status still says connected.
  auto refusing = dbPinger(std::make_shared<pingOnlyDB>()).Ping(Context());
  EXPECT_FALSE(refusing.error);
  EXPECT_EQ(refusing.status, "SQL database (connected)");

  auto opened = storage::NewDB(":memory:");
  ASSERT_TRUE(opened) << opened.error().message();
  auto scratch = dbPinger(*opened).Ping(Context());
  ASSERT_FALSE(scratch.error) << scratch.error->message();
  // Only the major version is fixed, so an update of the SQLite library does not break the test.
  EXPECT_TRUE(HasPrefix(scratch.status, "SQLite 3.")) << scratch.status;
  EXPECT_TRUE(HasSuffix(scratch.status, " (connected)")) << scratch.status;
  // The probe keeps the same handle after it is closed. The ping itself must then fail, leaving
  // the status empty and the engine unasked.
  ASSERT_TRUE((*opened)->Close());
  auto closed = dbPinger(*opened).Ping(Context());
  EXPECT_TRUE(closed.error);
  EXPECT_EQ(closed.status, "");
}

TEST(DiagPingers, ProviderHealth) {
  // "degraded" does not count as healthy. The names are given out of order to show that the error
  // text lists them sorted: alpha, mid, zeta.
  auto down = llmPinger(std::make_shared<statusRouter>(std::map<std::string, llm::ProviderStatus>{
                            {"zeta", "unhealthy"}, {"alpha", "unhealthy"}, {"mid", "degraded"}}))
                  .Ping(Context());
  ASSERT_TRUE(down.error);
  EXPECT_EQ(down.error->message(), "无健康 Provider（状态: map[alpha:unhealthy mid:degraded zeta:unhealthy]）");
  // No providers at all is an error as well, with an empty map in its text.
  auto none = llmPinger(std::make_shared<statusRouter>(std::map<std::string, llm::ProviderStatus>{})).Ping(Context());
  ASSERT_TRUE(none.error);
  EXPECT_EQ(none.error->message(), "无健康 Provider（状态: map[]）");
  // One healthy provider is enough, and the unhealthy one is left out of the status.
  auto one = llmPinger(std::make_shared<statusRouter>(std::map<std::string, llm::ProviderStatus>{
                           {"b", "healthy"}, {"a", "unhealthy"}}))
                 .Ping(Context());
  EXPECT_FALSE(one.error);
  EXPECT_EQ(one.status, "healthy: b");
  // Given as b, a but reported as "a,b", since std::map iterates by key.
  auto two = llmPinger(std::make_shared<statusRouter>(std::map<std::string, llm::ProviderStatus>{
                           {"b", "healthy"}, {"a", "healthy"}}))
                 .Ping(Context());
  EXPECT_EQ(two.status, "healthy: a,b");
  // A failed lookup passes on the router's own message instead of the one about missing healthy
  // providers.
  auto failed = llmPinger(std::make_shared<statusRouter>(Fail("router closed"))).Ping(Context());
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->message(), "router closed");
}

}  // namespace
}  // namespace tovarin::app
