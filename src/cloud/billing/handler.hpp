// The usage endpoints of the web page ("/api/v1/billing/transactions",
// ".../summary", ".../sync") and the automatic sync. List and summary read
// the cloud directly and fall back to the local mirror when it fails.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "cloud/billing/sync.hpp"
#include "cloud/cloudaccount/hub_client.hpp"
#include "cloud/cloudaccount/local_store.hpp"
#include "common/task_group.hpp"
#include "foundation/logging/logging.hpp"
#include "net/request.hpp"
#include "storage/db.hpp"

namespace tovarin::cloud::billing {

inline constexpr std::chrono::seconds kSyncTimeout{60};
inline constexpr std::chrono::minutes kAutoSyncInterval{10};

class BillingTransactionsHandler : public std::enable_shared_from_this<BillingTransactionsHandler> {
 public:
  BillingTransactionsHandler(storage::DBPtr db, std::shared_ptr<cloudaccount::HubClient> hub,
                             std::shared_ptr<const cloudaccount::LocalStore> local, logging::Logger log);

  void List(net::Request& c);
  void Summary(net::Request& c);
  void Sync(net::Request& c);

  // The automatic sync: one run at once ("startup"), then one per interval
  // ("ticker", on the sync clock) until the group stops. An interval of 0
  // or less is 10 minutes. The task keeps the handler alive; the handler
  // must be owned by a shared_ptr (NewBillingTransactionsHandler).
  void StartAutoSync(TaskGroup& group, Duration interval);
  void autoSyncOnce(const std::string& reason);

  // The cloud token for the endpoints: "X-Hub-Authorization" when given,
  // else the stored account's access token, else "".
  std::string hubAccountJWT(const net::Request& c) const;

 private:
  storage::DBPtr db_;
  std::shared_ptr<cloudaccount::HubClient> hubClient_;
  std::shared_ptr<const cloudaccount::LocalStore> local_;
  logging::Logger log_;
  std::mutex syncMu_;  // one sync at a time
};

std::shared_ptr<BillingTransactionsHandler> NewBillingTransactionsHandler(
    storage::DBPtr db, std::shared_ptr<cloudaccount::HubClient> hub,
    std::shared_ptr<const cloudaccount::LocalStore> local, logging::Logger log);

}  // namespace tovarin::cloud::billing
