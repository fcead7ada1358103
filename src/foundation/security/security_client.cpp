// The guard's HTTP client, kept apart from the pure checks so that code using
// only the checks does not pull in the HTTP client.
#include "foundation/security/security.hpp"

namespace tovarin::security {
namespace {

// Checks the URL again when sending (the name is resolved anew) and, through
// the client's connection hook, the address actually connected to.
class GuardedDoer : public HTTPDoer {
 public:
  explicit GuardedDoer(std::shared_ptr<Resolver> resolver)
      : check_(std::move(resolver), nullptr), client_(GuardClientOptions()) {}

  Result<net::ClientResponse> Do(const Context& ctx, const net::ClientRequest& req) override {
    TOVARIN_TRY(check_.ValidateURL(req.url));
    return client_.Do(ctx, req);
  }

 private:
  SSRFGuard check_;
  net::Client client_;
};

}  // namespace

std::shared_ptr<SSRFGuard> NewSSRFGuardWithResolver(std::shared_ptr<Resolver> resolver) {
  auto doer = std::make_shared<GuardedDoer>(resolver);
  return std::make_shared<SSRFGuard>(std::move(resolver), std::move(doer));
}

std::shared_ptr<SSRFGuard> NewSSRFGuard() { return NewSSRFGuardWithResolver(DefaultResolver()); }

}  // namespace tovarin::security
