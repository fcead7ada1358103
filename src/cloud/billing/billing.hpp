// The local copy of the cloud account's transactions and chat usage
// (table "billing_transactions"), so the usage page answers when the cloud
// cannot be reached, and the folding of per-call deductions into a few
// readable rows. Plain functions over the shared database handle; no state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/record.hpp"
#include "common/time.hpp"
#include "storage/catalogue.hpp"
#include "storage/db.hpp"

namespace tovarin::cloud::billing {

inline constexpr std::string_view kTableName = "billing_transactions";

// One model's share of an aggregated row.
struct ModelUsage {
  static constexpr std::string_view kRecordName = "billing.ModelUsage";
  std::string model;
  int64_t calls = 0;
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t cache_tokens = 0;
  int64_t quota = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Model", "model", r.model);
    v("Calls", "calls", r.calls);
    v("PromptTokens", "prompt_tokens", r.prompt_tokens);
    v("CompletionTokens", "completion_tokens", r.completion_tokens);
    v("CacheTokens", "cache_tokens", r.cache_tokens);
    v("Quota", "quota", r.quota);
  }
};

// A row of billing_transactions and the record of the usage endpoints.
// models and the *_total fields exist only on aggregated rows and are not
// stored.
struct BillingTransaction {
  static constexpr std::string_view kRecordName = "billing.BillingTransaction";
  std::string id;
  std::string fingerprint;  // the owning cloud account id
  std::string type;
  int64_t amount_yuan = 0;
  int64_t balance_after = 0;
  std::string detail;
  std::string reference;
  std::string created_at;  // RFC 3339 text; compared as text
  std::string synced_at;
  std::string model_name;
  int64_t quota = 0;
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t cache_tokens = 0;
  std::string source;
  int64_t quota_total = 0;
  std::vector<ModelUsage> models;
  int64_t prompt_tokens_total = 0;
  int64_t completion_tokens_total = 0;
  int64_t cache_tokens_total = 0;

  static std::string_view TableName() { return kTableName; }

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("Fingerprint", "fingerprint", r.fingerprint);
    v("Type", "type", r.type);
    v("AmountYuan", "amount_yuan", r.amount_yuan);
    v("BalanceAfter", "balance_after", r.balance_after);
    v("Detail", "detail", r.detail);
    v("Reference", "reference", r.reference);
    v("CreatedAt", "created_at", r.created_at);
    v("SyncedAt", "synced_at", r.synced_at);
    v("ModelName", "model_name", r.model_name);
    v("Quota", "quota", r.quota);
    v("PromptTokens", "prompt_tokens", r.prompt_tokens);
    v("CompletionTokens", "completion_tokens", r.completion_tokens);
    v("CacheTokens", "cache_tokens", r.cache_tokens);
    v("Source", "source,omitempty", r.source);
    v("QuotaTotal", "quota_total,omitempty", r.quota_total);
    v("Models", "models,omitempty", r.models);
    v("PromptTokensTotal", "prompt_tokens_total,omitempty", r.prompt_tokens_total);
    v("CompletionTokensTotal", "completion_tokens_total,omitempty", r.completion_tokens_total);
    v("CacheTokensTotal", "cache_tokens_total,omitempty", r.cache_tokens_total);
  }
};

// The table's declaration in the storage catalogue.
const storage::TableDef& BillingTransactionsTable();

// Creates or completes the table, its two indexes and the columns added
// after its first version. Run once at start; its failure is not fatal.
Status Migrate(const Context& ctx, storage::DB& db);

// Insert, or replace every column of the row with the same id. True when
// the id was new.
Result<bool> UpsertByID(const Context& ctx, storage::DB& db, const BillingTransaction& row);
// Insert only when the id is new; an existing row is never changed.
Result<bool> UpsertLocal(const Context& ctx, storage::DB& db, const BillingTransaction& row);

struct ListResult {
  std::vector<BillingTransaction> rows;
  int64_t total = 0;
};
// The account's rows, newest first; start and end are "YYYY-MM-DD" or "".
Result<ListResult> List(const Context& ctx, storage::DB& db, const std::string& fp, int64_t page, int64_t page_size,
                        const std::string& tx_type, const std::string& start, const std::string& end);

struct SummaryResult {
  int64_t total_quota = 0;
  int64_t chat_quota = 0;
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t cache_tokens = 0;
};
// Points of the built-in models over the account's rows of every type, and
// the chat models' points and tokens.
Result<SummaryResult> Summary(const Context& ctx, storage::DB& db, const std::string& fp, const std::string& start,
                              const std::string& end);

// The greatest created_at / synced_at text of the account; "" when none.
Result<std::string> LatestCreatedAt(const Context& ctx, storage::DB& db, const std::string& fp);
Result<std::string> LatestSyncedAt(const Context& ctx, storage::DB& db, const std::string& fp);

// Folds "usage" rows into one row per bill source and model category (and,
// for background jobs, 10-minute window); other rows pass through. Output
// newest first.
std::vector<BillingTransaction> AggregateBySource(const std::vector<BillingTransaction>& rows);

// The model and points named by a detail text "usage: <model> (<n> quota)".
struct UsageDetail {
  std::string model;
  int64_t quota = 0;
};
std::optional<UsageDetail> parseUsageDetail(std::string_view detail);

// Background jobs' usage is grouped in windows of this length.
inline constexpr int64_t systemAggWindowSeconds = 600;

}  // namespace tovarin::cloud::billing
