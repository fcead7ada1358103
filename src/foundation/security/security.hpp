// Two stateless guards between the assistant and the outside: a screen for
// known prompt-injection phrasings in user texts, and a check that refuses
// outgoing requests to localhost, private or otherwise non-public addresses
// (also when a name resolves to one, and again on the address a connection
// is actually made to).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "net/client.hpp"

namespace tovarin::security {

// ---- prompt injection ----------------------------------------------------

// (detected, rule name): the first of the ordered rules that fires, or
// (false, "") when none does or the text is empty.
std::pair<bool, std::string> CheckPromptInjection(std::string_view user_input);

// ---- addresses -----------------------------------------------------------

// An IPv4 (4 bytes) or IPv6 (16 bytes) address.
class IPAddr {
 public:
  // Dotted IPv4 or textual IPv6 (no zone); nullopt for anything else.
  static std::optional<IPAddr> Parse(std::string_view text);
  static IPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IPAddr FromBytes(const uint8_t* bytes, size_t len);  // len 4 or 16

  bool is_v4() const { return len_ == 4; }
  const uint8_t* bytes() const { return bytes_.data(); }
  size_t size() const { return len_; }
  // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as its IPv4 form; others unchanged.
  IPAddr Unmap() const;
  // Standard text: dotted IPv4 (also for IPv4-mapped IPv6), compressed IPv6.
  std::string String() const;

  bool operator==(const IPAddr& o) const { return len_ == o.len_ && bytes_ == o.bytes_; }

 private:
  std::array<uint8_t, 16> bytes_{};
  uint8_t len_ = 0;
};

// An absent address counts as private. IPv4-mapped IPv6 addresses are judged
// by their IPv4 form. Private: 127.0.0.0/8, 10.0.0.0/8, 172.16.0.0/12,
// 192.168.0.0/16, 169.254.0.0/16, 0.0.0.0/8, 100.64.0.0/10, ::1/128,
// fc00::/7, fe80::/10, ::/128.
bool IsPrivateIP(const std::optional<IPAddr>& ip);
// The same for an address text; text that is not an address counts as private.
bool IsPrivateIP(std::string_view ip_text);

// ---- name resolution and the request guard -------------------------------

class Resolver {
 public:
  virtual ~Resolver() = default;
  // Every IPv4 and IPv6 address of host.
  virtual Result<std::vector<IPAddr>> LookupIP(const std::string& host) = 0;
};

// The operating system's name lookup.
std::shared_ptr<Resolver> DefaultResolver();

class HTTPDoer {
 public:
  virtual ~HTTPDoer() = default;
  virtual Result<net::ClientResponse> Do(const Context& ctx, const net::ClientRequest& req) = 0;
};

// The guard's HTTP client settings: 10 s for the whole call, redirects handed
// back to the caller unfollowed, and every connection refused whose address
// (after the client's own name resolution) is private.
net::ClientOptions GuardClientOptions();
// The connection check of GuardClientOptions.
Status CheckConnectAddress(std::string_view ip, int port);

class SSRFGuard {
 public:
  SSRFGuard(std::shared_ptr<Resolver> resolver, std::shared_ptr<HTTPDoer> doer)
      : resolver_(std::move(resolver)), doer_(std::move(doer)) {}

  // Nothing when host may be contacted; otherwise why not.
  Status ResolveAndValidate(const std::string& host) const;
  // Parses raw_url and checks its host name (scheme and port are not examined).
  Status ValidateURL(const std::string& raw_url) const;

  const std::shared_ptr<Resolver>& resolver() const { return resolver_; }
  // The client for requests the guard has cleared. It checks each request's
  // URL again at send time and each connection's address, so a name that
  // resolves differently the second time cannot reach a private address.
  HTTPDoer& doer() const { return *doer_; }

 private:
  std::shared_ptr<Resolver> resolver_;
  std::shared_ptr<HTTPDoer> doer_;
};

// A guard over the system resolver and the guarded client.
std::shared_ptr<SSRFGuard> NewSSRFGuard();
// The same over another resolver (which the client's send-time check uses too).
std::shared_ptr<SSRFGuard> NewSSRFGuardWithResolver(std::shared_ptr<Resolver> resolver);

}  // namespace tovarin::security
