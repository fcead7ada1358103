/*
 * Translates the three content card routes into service calls and turns the results into answers.
 * Tenant and user come from what the middleware put on the request, never from the query or body.
 * The two reads share a guard and a list format, while the dismissal does its own checks because
 * it also needs a card id. Service failures are logged with the request id, so an answer can be
 * matched to its log line.
 */
#include "planning/content_cards/handler.hpp"

#include <utility>

#include "common/record.hpp"
#include "common/text.hpp"
#include "foundation/middleware/reqctx.hpp"
#include "foundation/response/response.hpp"

namespace tovarin::planning::content_cards {

using logging::F;

namespace {

// The caller's user, "default" for a token without one.
std::string UserOf(const net::Request& c) {
  // Callers without a user id all fall under "default" and so share one set of dismissals within
  // their tenant.
  std::string user = middleware::GetUserID(c);
  return user.empty() ? "default" : user;
}

// On false the error answer has already been written, and the caller must return without writing
// another. The tenant is checked first, so a request lacking both gets 403 and not 503.
bool TenantAndService(net::Request& c, const std::shared_ptr<Service>& service, std::string& tenant_id) {
  tenant_id = middleware::GetTenantID(c);
  if (tenant_id.empty()) {
    response::ErrorResponse(c, 403, 40300, "tenant ID missing");
    return false;
  }
  if (!service) {
    response::ErrorResponse(c, 503, 50300, "content card service not initialized");
    return false;
  }
  return true;
}

template <class T>
Json ListAnswer(const std::vector<T>& items) {
  Json list = Json::array();  // never null
  for (const auto& it : items) list.push_back(ToJson(it));
  Json out = Json::object();
  out["items"] = std::move(list);
  // The size of this answer, not of the stored set: a feed cut to 7 cards reports 7.
  out["total"] = static_cast<int64_t>(items.size());
  return out;
}

}  // namespace

std::shared_ptr<ContentCardHandler> NewContentCardHandler(std::shared_ptr<Service> service, logging::Logger logger) {
  return std::make_shared<ContentCardHandler>(std::move(service), std::move(logger));
}

void ContentCardHandler::Feed(net::Request& c) {
  const std::string request_id = middleware::GetRequestID(c);
  std::string tenant_id;
  if (!TenantAndService(c, service_, tenant_id)) return;
  // Stays 0 when the parameter is absent or empty, which the service treats like any limit out of
  // range and replaces with its default. Only text that does not parse is refused here.
  int64_t limit = 0;
  if (const std::string v = c.Query("limit"); !v.empty()) {
    auto n = ParseInt(v);
    if (!n) {
      response::ErrorResponse(c, 400, 40001, "param error: " + n.error().message());
      return;
    }
    limit = *n;
  }
  auto items = service_->GetFeed(c.Context(), {.tenant_id = tenant_id, .user_id = UserOf(c), .limit = limit});
  if (!items) {
    // The cause goes to the log; the client gets a fixed text.
    log_.Error("content_cards: feed failed", {logging::Err(items.error()), F("request_id", request_id)});
    response::ErrorResponse(c, 500, 50001, "feed query failed");
    return;
  }
  c.JSON(200, ListAnswer(*items));
}

void ContentCardHandler::List(net::Request& c) {
  const std::string request_id = middleware::GetRequestID(c);
  std::string tenant_id;
  if (!TenantAndService(c, service_, tenant_id)) return;
  // Without card_type the filter is the empty text, which selects cards of every kind.
  auto cards = service_->ListAll(c.Context(), tenant_id, c.Query("card_type"));
  if (!cards) {
    log_.Error("content_cards: list failed", {logging::Err(cards.error()), F("request_id", request_id)});
    response::ErrorResponse(c, 500, 50001, "list query failed");
    return;
  }
  c.JSON(200, ListAnswer(*cards));
}

// Checks run in the order tenant, card id, service, and the body is read last, so a missing
// service is reported even for a request with no body.
void ContentCardHandler::Dismiss(net::Request& c) {
  const std::string request_id = middleware::GetRequestID(c);
  const std::string tenant_id = middleware::GetTenantID(c);
  const std::string card_id = c.Param("id");
  if (tenant_id.empty()) {
    response::ErrorResponse(c, 403, 40300, "tenant ID missing");
    return;
  }
  if (card_id.empty()) {
    response::ErrorResponse(c, 400, 40001, "card id required");
    return;
  }
  if (!service_) {
    response::ErrorResponse(c, 503, 50300, "content card service not initialized");
    return;
  }
  // A body that does not decode is an "instance" dismissal.
  dismissRequest req;
  if (auto body = response::detail::ReadJSONBody(c)) (void)FromJson(*body, req);
  // Exact comparison: "LOGICAL" or "forever" gives an instance dismissal, so a misspelt scope
  // hides the card for a day and not for good.
  const DismissScope scope(req.scope == kScopeLogical ? kScopeLogical : kScopeInstance);
  if (auto st = service_->DismissCard(c.Context(), card_id, tenant_id, UserOf(c), scope); !st) {
    log_.Error("content_cards: dismiss failed",
               {F("card_id", card_id), logging::Err(st.error()), F("request_id", request_id)});
    // Unlike in the two reads, the service's own message is sent, since it tells the user why, for
    // example "max dismiss count reached (3/3)".
    response::ErrorResponse(c, 400, 40001, st.error().message());
    return;
  }
  Json out = Json::object();
  out["dismissed"] = true;
  c.JSON(200, out);
}

// Each route's lambda holds its own shared pointer, which keeps the handler alive as long as the
// routes. The handler must not be null; a missing service belongs inside it.
void MountContentCardRoutes(net::RouterGroup& v4, const std::shared_ptr<ContentCardHandler>& h) {
  v4.GET("/content-cards/feed", [h](net::Request& c) { h->Feed(c); });
  v4.GET("/content-cards", [h](net::Request& c) { h->List(c); });
  v4.POST("/content-cards/:id/dismiss", [h](net::Request& c) { h->Dismiss(c); });
}

}  // namespace tovarin::planning::content_cards
