// The featured slot's three routes under /api/v4/content-cards. Success is
// the bare JSON object (not the envelope); failures are the envelope. An
// absent service is valid: every route then answers 503.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "foundation/logging/logging.hpp"
#include "net/request.hpp"
#include "net/router.hpp"
#include "planning/content_cards/content_cards.hpp"

namespace tovarin::planning::content_cards {

// The body of POST /content-cards/:id/dismiss.
struct dismissRequest {
  static constexpr std::string_view kRecordName = "dismissRequest";
  std::string scope;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Scope", "scope", r.scope);
  }
};

class ContentCardHandler {
 public:
  ContentCardHandler(std::shared_ptr<Service> service, logging::Logger logger)
      : service_(std::move(service)), log_(std::move(logger)) {}

  // GET /content-cards/feed?limit=N: {"items": [...], "total": n}.
  void Feed(net::Request& c);
  // GET /content-cards?card_type=K: every card of the tenant, archived included.
  void List(net::Request& c);
  // POST /content-cards/:id/dismiss: {"dismissed": true}.
  void Dismiss(net::Request& c);

 private:
  std::shared_ptr<Service> service_;
  logging::Logger log_;
};

std::shared_ptr<ContentCardHandler> NewContentCardHandler(std::shared_ptr<Service> service, logging::Logger logger);

// The three routes on a group for "/api/v4" (behind the access token).
void MountContentCardRoutes(net::RouterGroup& v4, const std::shared_ptr<ContentCardHandler>& h);

}  // namespace tovarin::planning::content_cards
