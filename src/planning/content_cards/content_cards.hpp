// The dashboard's featured slot: tips, promotions and the advertisement
// carousel, each user's dismissals of them, the built-in cards written at
// start-up, the periodic sweep of expired cards and dismissals, and the
// carousel rebuilt from the cloud service's advertisements.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloudaccount/hub_client.hpp"
#include "cloud/cloudaccount/local_store.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/task_group.hpp"
#include "common/time.hpp"
#include "foundation/logging/logging.hpp"
#include "storage/content_cards/content_cards.hpp"

namespace tovarin::planning::content_cards {

using storage::content_cards::CardStatus;
using storage::content_cards::CardType;
using storage::content_cards::ContentCard;
using storage::content_cards::ContentCardDismissal;
using storage::content_cards::DismissScope;
using storage::content_cards::Repository;

inline constexpr std::string_view kCardTypeTip = "tip";
inline constexpr std::string_view kCardTypePromotion = "promotion";
inline constexpr std::string_view kCardTypeAdCarousel = "ad_carousel";
inline constexpr std::string_view kStatusPublished = "published";
inline constexpr std::string_view kStatusArchived = "archived";
inline constexpr std::string_view kScopeInstance = "instance";
inline constexpr std::string_view kScopeLogical = "logical";

// The version tag of the built-in cards; a start rewrites them when fewer
// than all of them carry it.
inline constexpr std::string_view kSeedVersion = "2026-09-30-v2";
inline constexpr std::string_view kAdCarouselSourceKey = "card:ad:carousel";
inline constexpr std::string_view kAdvertisementPlatform = "desktop";

inline constexpr Duration kInstanceDismissTTL = std::chrono::hours(24);
inline constexpr Duration kCleanupInterval = std::chrono::hours(6);
inline constexpr int64_t kDefaultFeedLimit = 20;
inline constexpr int64_t kMaxFeedLimit = 50;

// One entry of a user's feed: the card's own keys at the top level, then
// the user's dismissal state.
struct FeedItem : ContentCard {
  static constexpr std::string_view kRecordName = "FeedItem";
  bool dismissed = false;
  int64_t dismiss_count = 0;
  int64_t remaining_dismiss = 0;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    ContentCard::Fields(r, v);
    v("Dismissed", "dismissed", r.dismissed);
    v("DismissCount", "dismiss_count", r.dismiss_count);
    v("RemainingDismissals", "remaining_dismiss", r.remaining_dismiss);
  }
};

struct FeedFilter {
  std::string tenant_id;
  std::string user_id;
  int64_t limit = 0;  // 1..50, anything else counts as 20
};

// What one sweep removed; status holds the failed step's error (the counts
// then hold what was done before it).
struct CleanupResult {
  int64_t cards_removed = 0;
  int64_t dismissals_removed = 0;
  Status status;
};

class Service {
 public:
  Service(std::shared_ptr<Repository> repo, logging::Logger logger, std::shared_ptr<Clock> clock = SystemClock());

  // The published cards of the tenant valid now, minus those the user has
  // dismissed (for now or for good) or has used up the dismissals of; at
  // most filter.limit items.
  Result<std::vector<FeedItem>> GetFeed(const Context& ctx, const FeedFilter& filter);
  // Hides the card from the user: "instance" for 24 hours, "logical" for
  // good. Refused when the card is unknown or its dismissals are used up.
  Status DismissCard(const Context& ctx, const std::string& card_id, const std::string& tenant_id,
                     const std::string& user_id, const DismissScope& scope);
  // Every card of the tenant (of the kind when given), whatever its status.
  Result<std::vector<ContentCard>> ListAll(const Context& ctx, const std::string& tenant_id, const CardType& card_type);
  // Writes the carousel card over its source key (one row for good).
  Status UpsertAdCarousel(const Context& ctx, ContentCard card);
  // The sweep every 6 hours on a task of `tasks`, until the returned stop
  // operation is called, ctx ends or the group stops. Call stop at most once.
  std::function<void()> StartCleanupTicker(const Context& ctx, TaskGroup& tasks);
  // Marks the cards whose end time has passed and deletes the expired
  // dismissals.
  CleanupResult Cleanup(const Context& ctx);

  const std::shared_ptr<Clock>& clock() const { return clock_; }

 private:
  std::shared_ptr<Repository> repo_;
  logging::Logger log_;
  std::shared_ptr<Clock> clock_;
};

std::shared_ptr<Service> NewService(std::shared_ptr<Repository> repo, logging::Logger logger,
                                    std::shared_ptr<Clock> clock = SystemClock());

// The five built-in cards (archived: listed, never in the feed).
std::vector<ContentCard> SeedData();
// Writes the built-in cards unless every one of them already carries the
// current seed version. No repository: nothing to do.
Status RunSeed(const Context& ctx, Repository* repo, const logging::Logger& logger,
               const std::shared_ptr<Clock>& clock = SystemClock());

// The cloud's advertisement list, as the fetcher asks for it.
class advertisementClient {
 public:
  virtual ~advertisementClient() = default;
  virtual Result<cloud::cloudaccount::ActiveAdvertisementsResponse> GetActiveAdvertisements(
      const Context& ctx, const std::string& platform, const std::string& token) const = 0;
};

// The hub client as the fetcher's cloud port and token refresher.
class hubAdvertisementClient final : public advertisementClient {
 public:
  explicit hubAdvertisementClient(std::shared_ptr<cloud::cloudaccount::HubClient> hub) : hub_(std::move(hub)) {}
  Result<cloud::cloudaccount::ActiveAdvertisementsResponse> GetActiveAdvertisements(
      const Context& ctx, const std::string& platform, const std::string& token) const override {
    return hub_->GetActiveAdvertisements(ctx, platform, token);
  }
  const cloud::cloudaccount::HubClient* hub() const { return hub_.get(); }

 private:
  std::shared_ptr<cloud::cloudaccount::HubClient> hub_;
};

// The carousel card built from one fetch's items ({"items":[...]}).
ContentCard buildAdCarouselCard(const std::vector<cloud::cloudaccount::ActiveAdvertisement>& items);

// Rebuilds the carousel card from the cloud; a failed fetch keeps the last one.
class AdvertisementFetcher {
 public:
  // The account store and the refresher may be absent (no token is sent).
  AdvertisementFetcher(std::shared_ptr<advertisementClient> hub_client,
                       std::shared_ptr<const cloud::cloudaccount::AccountTokenStore> local_store,
                       std::shared_ptr<const cloud::cloudaccount::AccountTokenRefresher> refresher,
                       std::shared_ptr<Service> service, logging::Logger logger)
      : hub_client_(std::move(hub_client)),
        local_store_(std::move(local_store)),
        refresher_(std::move(refresher)),
        service_(std::move(service)),
        log_(std::move(logger)) {}

  void Fetch(const Context& ctx);

 private:
  std::string accountToken(const Context& ctx) const;

  std::shared_ptr<advertisementClient> hub_client_;
  std::shared_ptr<const cloud::cloudaccount::AccountTokenStore> local_store_;
  std::shared_ptr<const cloud::cloudaccount::AccountTokenRefresher> refresher_;
  std::shared_ptr<Service> service_;
  logging::Logger log_;
};

// The fetcher over the hub client (cloud port and token refresher) and the
// local account store.
std::shared_ptr<AdvertisementFetcher> NewAdvertisementFetcher(
    std::shared_ptr<cloud::cloudaccount::HubClient> hub,
    std::shared_ptr<const cloud::cloudaccount::AccountTokenStore> local_store, std::shared_ptr<Service> service,
    logging::Logger logger);

}  // namespace tovarin::planning::content_cards
