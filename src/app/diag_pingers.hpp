// The diagnose tool's probes of the database and the model services. Only
// the root holds the raw database handle and the model-call router, so the
// probes live here and answer the tool layer's ping interfaces.
#pragma once

#include <memory>
#include <string>

#include "agenttools/doctor_report.hpp"
#include "llm/router.hpp"
#include "storage/db.hpp"

namespace tovarin::app {

// Pings the database and names its engine.
class dbPinger final : public agenttools::Pinger {
 public:
  explicit dbPinger(std::shared_ptr<storage::Querier> sql_db) : sqlDB(std::move(sql_db)) {}
  // Latency counts the ping only, not the engine query.
  agenttools::PingOutcome Ping(const Context& ctx) override;

  std::shared_ptr<storage::Querier> sqlDB;
};

// Asks the router for its providers' health.
class llmPinger final : public agenttools::LLMPinger {
 public:
  explicit llmPinger(std::shared_ptr<llm::ModelRouter> r) : router(std::move(r)) {}
  agenttools::PingOutcome Ping(const Context& ctx) override;

  std::shared_ptr<llm::ModelRouter> router;
};

// "SQLite <version>", "PostgreSQL <version>" or "SQL database".
std::string detectSQLDialect(storage::Querier& sql_db, const Context& ctx);

// A probe over the handle or the router, or none without one.
std::shared_ptr<agenttools::Pinger> dbPingerOrNil(std::shared_ptr<storage::Querier> sql_db);
std::shared_ptr<agenttools::LLMPinger> llmPingerOrNil(std::shared_ptr<llm::ModelRouter> router);

}  // namespace tovarin::app
