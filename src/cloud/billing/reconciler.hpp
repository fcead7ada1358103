// The nightly comparison of the tokens this system counted itself (the
// model-call ledger llm_token_usage_log) with what each provider's usage
// interface reports for the same day. One verdict per (day, provider,
// model) goes to billing_reconciliation_log; a large difference points at a
// counting fault in our own ledger.
//
//   auto rec = NewReconciler(db, repo, log, client, {"dashscope", "openai", "anthropic"});
//   ReconcileRun run = rec->Run(ctx, "2025-03-01");   // "" is yesterday
//
// Keys never leave their host: the general LLM_API_KEY is offered to a
// usage address only when LLM_API_BASE names the same scheme, host and port.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/task_group.hpp"
#include "common/time.hpp"
#include "foundation/logging/logging.hpp"
#include "net/client.hpp"
#include "scheduler/cron/runner.hpp"
#include "storage/channel_repository.hpp"
#include "storage/db.hpp"

namespace tovarin::cloud::billing {

// The usage addresses used when OPENAI_BASE_URL, ANTHROPIC_BASE_URL or
// DASHSCOPE_API_BASE_URL are not set: settings of the deployment
// (TOVARIN_OPENAI_USAGE_BASE, TOVARIN_ANTHROPIC_USAGE_BASE,
// TOVARIN_DASHSCOPE_USAGE_BASE) with the public addresses as defaults.
inline constexpr const char* kDefaultOpenAIUsageBase = "https://api.openai.com";
inline constexpr const char* kDefaultAnthropicUsageBase = "https://api.anthropic.com";
inline constexpr const char* kDefaultDashScopeUsageBase = "https://dashscope.aliyuncs.com";

// The limit of one scheduled run.
inline constexpr std::chrono::minutes kCronRunTimeout{5};

// One aggregate of our own usage.
struct tovarinUsageRow {
  std::string provider;
  std::string model;
  int64_t total_tokens = 0;
};

// What a run produced; error is set when the run stopped early (the
// verdicts so far are still in results).
struct ReconcileRun {
  std::vector<storage::ReconciliationLog> results;
  std::optional<Error> error;
};

class Reconciler {
 public:
  Reconciler(storage::DBPtr db, std::shared_ptr<storage::ReconcilerRepository> repo, logging::Logger logger,
             std::shared_ptr<net::Client> httpClient, std::vector<std::string> providers);

  // Reconciles one day ("YYYY-MM-DD"; "" is yesterday, local calendar).
  ReconcileRun Run(const Context& ctx, const std::string& date);

  Result<std::vector<tovarinUsageRow>> queryTovarinUsage(const Context& ctx, const std::string& date);
  storage::ReconciliationLog reconcileOne(const Context& ctx, const std::string& date, const tovarinUsageRow& row);
  Result<int64_t> fetchAPIUsage(const Context& ctx, const std::string& provider, const std::string& date);
  Result<int64_t> fetchOpenAIUsage(const Context& ctx, const std::string& date);
  Result<int64_t> fetchAnthropicUsage(const Context& ctx, const std::string& date);
  Result<int64_t> fetchDashScopeUsage(const Context& ctx, const std::string& date);

  // Where "yesterday" is read from; the system clock by default.
  void SetClock(std::shared_ptr<Clock> clock) { clock_ = std::move(clock); }
  const std::shared_ptr<Clock>& clock() const { return clock_; }

 private:
  struct usageCall {
    const char* name;  // "openai", used in error texts
    std::string key;
    std::string base;
    const char* path;
    net::Values query;
    net::Header header;
  };
  Result<int64_t> getUsage(const Context& ctx, usageCall call);
  void store(const Context& ctx, const storage::ReconciliationLog& rec, bool skipped_or_error);

  storage::DBPtr db_;
  std::shared_ptr<storage::ReconcilerRepository> repo_;
  logging::Logger logger_;
  std::shared_ptr<net::Client> httpClient_;
  std::vector<std::string> providers_;
  std::shared_ptr<Clock> clock_ = SystemClock();
};

std::shared_ptr<Reconciler> NewReconciler(storage::DBPtr db, std::shared_ptr<storage::ReconcilerRepository> repo,
                                          logging::Logger logger, std::shared_ptr<net::Client> httpClient,
                                          std::vector<std::string> providers);

// The total a usage answer reports (see the .cpp for the shapes read).
int64_t sumTokensFromRaw(const Json& raw);
// |own - api| / api * 100; with api 0: 100 when own is not 0, else 0.
double diffPercent(int64_t own, int64_t api);
// "alert" above 20, "warn" above 5, else "ok".
std::string classifyDiff(double percent);

// The daily run on a cron runner of its own, made in `group` when started.
// Stop does not wait for a run in progress.
class CronReconciler {
 public:
  CronReconciler(std::shared_ptr<Reconciler> reconciler, TaskGroup* group,
                 scheduler::cron::CronRunner::Options cronOptions, std::string spec, logging::Logger logger);
  ~CronReconciler();

  Status Start();
  void Stop();
  // One scheduled run: yesterday, limited to kCronRunTimeout (on the
  // runner's clock) and ended early by parent.
  void runOnce(const Context& parent);

 private:
  std::mutex mu_;
  std::shared_ptr<Reconciler> reconciler_;
  TaskGroup* group_;
  scheduler::cron::CronRunner::Options cronOptions_;
  std::unique_ptr<scheduler::cron::CronRunner> cron_;
  std::string spec_;
  logging::Logger logger_;
  bool started_ = false;
};

std::shared_ptr<CronReconciler> NewCronReconciler(std::shared_ptr<Reconciler> reconciler, TaskGroup* group,
                                                  scheduler::cron::CronRunner::Options cronOptions, std::string spec,
                                                  logging::Logger logger);

}  // namespace tovarin::cloud::billing
