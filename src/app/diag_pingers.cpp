/*
 * Probes the database and the model router, and turns each answer into a status text, a latency in
 * milliseconds and an optional error. The clock is read right after the probing call, before its
 * answer is examined. A probe without its handle or router reports an error with latency 0, while
 * the factories return null in that case so that no probe is made.
 */
#include "app/diag_pingers.hpp"

#include <chrono>

#include "common/text.hpp"

namespace tovarin::app {

namespace {

int64_t msSince(SteadyTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// One text value of the first row; no row is a failure.
Result<std::string> queryText(storage::Querier& sql_db, const Context& ctx, std::string_view sql) {
  auto row = sql_db.QueryRow(ctx, sql);
  if (!row) return Fail(row.error());
  // A query can succeed and still give no row; the null check comes first so that size() is not
  // asked of nothing.
  if (!*row || (*row)->size() == 0) return Fail("sql: no rows in result set");
  return (*row)->Text(size_t{0});
}

}  // namespace

std::string detectSQLDialect(storage::Querier& sql_db, const Context& ctx) {
  // sqlite_version() exists only in SQLite, so other engines fail here and the next query is
  // tried. If both fail, the general name is returned instead of an error.
  if (auto v = queryText(sql_db, ctx, "SELECT sqlite_version()")) return "SQLite " + *v;
  if (auto v = queryText(sql_db, ctx, "SELECT version()")) return "PostgreSQL " + *v;
  return "SQL database";
}

agenttools::PingOutcome dbPinger::Ping(const Context& ctx) {
  if (!sqlDB) return {"", 0, Error::New("sqlDB 未初始化")};
  const auto start = std::chrono::steady_clock::now();
  auto ping = sqlDB->QueryRow(ctx, "SELECT 1");
  const int64_t latency = msSince(start);
  if (!ping) return {"", latency, ping.error()};
  return {detectSQLDialect(*sqlDB, ctx) + " (connected)", latency, std::nullopt};
}

agenttools::PingOutcome llmPinger::Ping(const Context& ctx) {
  if (!router) return {"", 0, Error::New("llm router 未初始化")};
  const auto start = std::chrono::steady_clock::now();
  auto statuses = router->GetProviderStatus(ctx);
  const int64_t latency = msSince(start);
  if (!statuses) return {"", latency, statuses.error()};
  std::vector<std::string> healthy;
  for (const auto& [name, status] : *statuses) {
    if (status == llm::kProviderHealthy) healthy.push_back(name);
  }
  // An empty provider table ends here too. The error lists all states, so that the reader sees why
  // none counted as healthy.
  if (healthy.empty()) {
    return {"", latency, Errorf("无健康 Provider（状态: {}）", GoMap(*statuses))};
  }
  return {"healthy: " + Join(healthy, ","), latency, std::nullopt};
}

std::shared_ptr<agenttools::Pinger> dbPingerOrNil(std::shared_ptr<storage::Querier> sql_db) {
  if (!sql_db) return nullptr;
  return std::make_shared<dbPinger>(std::move(sql_db));
}

std::shared_ptr<agenttools::LLMPinger> llmPingerOrNil(std::shared_ptr<llm::ModelRouter> router) {
  if (!router) return nullptr;
  return std::make_shared<llmPinger>(std::move(router));
}

}  // namespace tovarin::app
