// The backend's client of the cloud service (Tovarin Hub). It keeps no
// per-user state: calls that act for the cloud account take its token.
//
//   auto hub = NewHubClientWithLogger(log);     // TOVARIN_HUB_URL, TOVARIN_HUB_API_KEY
//   if (hub) (*hub)->SetOwnerStore(store);      // the machine's own account
//   Result<std::string> id = (*hub)->ResolveAccount(ctx, cloud_token);
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/local_store.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "foundation/logging/logging.hpp"
#include "net/client.hpp"

namespace tovarin::cloud {

// The cloud service's address when TOVARIN_HUB_URL is not set.
inline constexpr std::string_view kDefaultHubBaseURL = "https://hub.tovarin.com";
// Overall limit of one call.
inline constexpr std::chrono::seconds kHubTimeout{30};

class HubClient {
 public:
  HubClient(std::string base_url, std::string api_key, std::optional<logging::Logger> logger);

  const std::string& BaseURL() const { return base_url_; }
  const std::string& APIKey() const { return api_key_; }

  // Trimmed; sent as "X-Client-Version" when not empty.
  void SetClientVersion(std::string_view version);
  std::string ClientVersion() const;

  // The store whose account id is this machine's own cloud account. Set
  // once during start-up wiring.
  void SetOwnerStore(std::shared_ptr<const LocalStore> store);
  std::shared_ptr<const LocalStore> OwnerStore() const;

  // GET /api/v1/account/resolve with the cloud token as bearer: the cloud
  // account id it belongs to (possibly empty). Errors: "HTTP %d: %s" with
  // the whole answer body, or the transport, read and decoding failures.
  Result<std::string> ResolveAccount(const Context& ctx, const std::string& hub_token) const;

 private:
  std::string base_url_;
  std::string api_key_;
  std::optional<logging::Logger> logger_;
  std::shared_ptr<net::Client> http_;
  mutable std::mutex mu_;
  std::string client_version_;
  std::shared_ptr<const LocalStore> owner_store_;
};

// Reads TOVARIN_HUB_URL (trailing "/" removed; unset: the built-in address,
// reported at error level), TOVARIN_HUB_API_KEY else HUB_API_KEY. An address
// that does not parse gives "invalid TOVARIN_HUB_URL: ..." and no client.
Result<std::shared_ptr<HubClient>> NewHubClientWithLogger(std::optional<logging::Logger> logger);

}  // namespace tovarin::cloud
