// Keeping billing_transactions in step with the cloud account: the account's
// transactions page by page (in full while nothing is stored for the
// account, else from the day of the newest stored row), then its chat usage.
// Pages the cloud refuses for rate limiting are retried after a back-off.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/billing/billing.hpp"
#include "cloud/cloudaccount/hub_client.hpp"
#include "common/time.hpp"
#include "foundation/logging/logging.hpp"

namespace tovarin::cloud::billing {

inline constexpr int64_t defaultSyncPageSize = 100;
inline constexpr int64_t maxSyncPages = 1000;
inline constexpr int rateLimitMaxRetries = 5;
inline constexpr std::chrono::seconds rateLimitBackoff{62};

// The sync's time source: it stamps synced_at, stands in for a missing
// created_at and runs the rate-limit back-off. Replaceable for tests;
// returns the previous one.
std::shared_ptr<Clock> SetSyncClock(std::shared_ptr<Clock> clock);
std::shared_ptr<Clock> SyncClock();
// The sync clock's current local time as RFC 3339 with the local offset.
std::string clockText();

// A pass's count of rows new to the table; on failure the count so far
// comes with the error.
struct SyncCount {
  int64_t synced = 0;
  std::optional<Error> error;
};

// Transactions and chat usage together.
SyncCount SyncToLocal(const Context& ctx, storage::DB* db, const cloudaccount::HubClient* hub,
                      const std::string& account_id, const std::string& account_jwt, const logging::Logger& log);

// The full pass (no dates).
SyncCount fetchAll(const Context& ctx, storage::DB& db, const cloudaccount::HubClient& hub,
                   const std::string& account_id, const std::string& account_jwt, const logging::Logger& log);

Result<cloudaccount::HubTransactionListResponse> getTransactionsPagedWithRetry(
    const Context& ctx, const cloudaccount::HubClient& hub, const std::string& account_id, const std::string& tx_type,
    const std::string& start_date, const std::string& end_date, int64_t limit, int64_t offset,
    const std::string& account_jwt, const logging::Logger& log);

int64_t upsertHubItems(const Context& ctx, storage::DB& db, const std::string& fp,
                       const std::vector<cloudaccount::HubTransactionItem>& items, const logging::Logger& log);

int64_t syncChatUsage(const Context& ctx, storage::DB* db, const cloudaccount::HubClient* hub, const std::string& fp,
                      const std::string& start, const std::string& end, const std::string& account_jwt,
                      const logging::Logger& log);

// The stored row of a cloud transaction and of a chat-usage item.
BillingTransaction RowFromHubItem(const cloudaccount::HubTransactionItem& item, const std::string& fp);
BillingTransaction RowFromChatUsage(const cloudaccount::HubChatUsageItem& item, const std::string& fp);

}  // namespace tovarin::cloud::billing
