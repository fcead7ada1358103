/*
 * Decides which cards a user sees, records dismissals, sweeps expired rows and writes the built-in
 * and carousel cards, with all lasting state kept in the Repository. DismissCard stores the rows
 * that GetFeed later checks and counts against a card's max_dismiss. Service::Cleanup and the
 * background ticker share one sweep function that needs no Service object. AdvertisementFetcher
 * turns a cloud response into a card and hands it to UpsertAdCarousel, where the fixed source key
 * identifies it. Time comes from a Clock passed in, read once per operation so that its steps
 * agree on the moment.
 */
#include "planning/content_cards/content_cards.hpp"

#include <utility>

#include "common/json.hpp"
#include "common/record.hpp"
#include "common/uuid.hpp"

namespace tovarin::planning::content_cards {

using logging::F;

// repo must not be null, as the methods use it unchecked. A null clock is replaced by the system
// clock.
Service::Service(std::shared_ptr<Repository> repo, logging::Logger logger, std::shared_ptr<Clock> clock)
    : repo_(std::move(repo)), log_(std::move(logger)), clock_(clock ? std::move(clock) : SystemClock()) {}

std::shared_ptr<Service> NewService(std::shared_ptr<Repository> repo, logging::Logger logger,
                                    std::shared_ptr<Clock> clock) {
  return std::make_shared<Service>(std::move(repo), std::move(logger), std::move(clock));
}

// Filters card by card with up to two more repository calls each, so the cost grows with the
// number of published cards and not with the limit. The order is the one ListPublished returned.
Result<std::vector<FeedItem>> Service::GetFeed(const Context& ctx, const FeedFilter& filter) {
  const Time now = clock_->Now();
  auto cards = repo_->ListPublished(ctx, filter.tenant_id, now);
  if (!cards) {
    log_.Error("content_cards: ListPublished failed", {logging::Err(cards.error())});
    return Fail(cards.error());
  }
  std::vector<FeedItem> items;
  for (auto& card : *cards) {
    // A failed check on one card leaves that card out; the feed goes on.
    auto dismissed = repo_->HasActiveDismissal(ctx, card.id, filter.tenant_id, filter.user_id);
    if (!dismissed) {
      log_.Warn("content_cards: HasActiveDismissal failed", {F("card_id", card.id), logging::Err(dismissed.error())});
      continue;
    }
    if (*dismissed) continue;
    FeedItem item;
    // Moves the card into the base part of the item and leaves the user's fields at their
    // defaults. card is moved from after this, so the code below uses item.id.
    static_cast<ContentCard&>(item) = std::move(card);
    // Zero or less means dismissals are not limited; such a card is not counted, and
    // remaining_dismiss stays 0.
    if (item.max_dismiss > 0) {
      auto count = repo_->CountDismissals(ctx, item.id, filter.tenant_id, filter.user_id);
      if (!count) {
        log_.Warn("content_cards: CountDismissals failed", {F("card_id", item.id), logging::Err(count.error())});
        continue;
      }
      // With max_dismiss 3, one past dismissal leaves 2 remaining, while three drop the card even
      // though none is active now.
      if (*count >= item.max_dismiss) continue;
      item.dismiss_count = *count;
      item.remaining_dismiss = item.max_dismiss - *count;
    }
    items.push_back(std::move(item));
  }
  // A limit out of range is not clamped to the nearest bound: 51 gives 20, not 50. The cut comes
  // after the filtering, so dismissed cards take up no places.
  const int64_t limit = filter.limit >= 1 && filter.limit <= kMaxFeedLimit ? filter.limit : kDefaultFeedLimit;
  if (static_cast<int64_t>(items.size()) > limit) items.resize(static_cast<size_t>(limit));
  return items;
}

Status Service::DismissCard(const Context& ctx, const std::string& card_id, const std::string& tenant_id,
                            const std::string& user_id, const DismissScope& scope) {
  auto card = repo_->Get(ctx, card_id);
  if (!card) return Fail(Wrap(card.error(), "content_cards: card not found"));
  if (card->max_dismiss > 0) {
    auto count = repo_->CountDismissals(ctx, card_id, tenant_id, user_id);
    if (!count) return Fail(Wrap(count.error(), "content_cards: count dismissals failed"));
    // With max_dismiss 3, the third dismissal passes because the count is still 2; the fourth is
    // refused with "(3/3)".
    if (*count >= card->max_dismiss) {
      return Fail(fmt::format("content_cards: max dismiss count reached ({}/{})", *count, card->max_dismiss));
    }
  }
  const Time now = clock_->Now();
  ContentCardDismissal d;
  d.id = NewUUID();
  d.card_id = card_id;
  d.tenant_id = tenant_id;
  d.user_id = user_id;
  d.scope = scope;
  // Other scopes leave expires_at unset, which is what makes a dismissal last. The expiry and
  // created_at come from the same now, so they lie exactly 24 hours apart.
  if (scope == kScopeInstance) d.expires_at = now.Add(kInstanceDismissTTL);
  d.created_at = now;
  return repo_->CreateDismissal(ctx, &d);
}

Result<std::vector<ContentCard>> Service::ListAll(const Context& ctx, const std::string& tenant_id,
                                                  const CardType& card_type) {
  return repo_->List(ctx, tenant_id, card_type);
}

Status Service::UpsertAdCarousel(const Context& ctx, ContentCard card) {
  // Checked before anything is written, so this path cannot store a card of another kind.
  if (card.card_type != kCardTypeAdCarousel) {
    return Fail(fmt::format("content_cards: expected ad_carousel type, got {}", card.card_type));
  }
  return repo_->Upsert(ctx, &card);
}

namespace {

// Takes its parts by reference instead of a Service, so the ticker can call it after the service
// is gone. Cards go first; if that step fails, the dismissals are left for a later sweep.
CleanupResult cleanupWith(Repository& repo, const logging::Logger& log, Clock& clock, const Context& ctx) {
  const Time now = clock.Now();
  CleanupResult out;
  auto cards = repo.CleanupExpired(ctx, now);
  if (!cards) {
    log.Warn("content_cards: cleanup expired cards failed", {logging::Err(cards.error())});
    out.status = Fail(cards.error());
    return out;
  }
  out.cards_removed = *cards;
  auto dismissals = repo.CleanupExpiredDismissals(ctx, now);
  if (!dismissals) {
    log.Warn("content_cards: cleanup expired dismissals failed", {logging::Err(dismissals.error())});
    out.status = Fail(dismissals.error());
    return out;
  }
  out.dismissals_removed = *dismissals;
  return out;
}

}  // namespace

CleanupResult Service::Cleanup(const Context& ctx) { return cleanupWith(*repo_, log_, *clock_, ctx); }

std::function<void()> Service::StartCleanupTicker(const Context& ctx, TaskGroup& tasks) {
  // Deriving from ctx folds the caller's context and the returned stop operation into one signal.
  auto [stop_ctx, stop] = WithCancel(ctx);
  // The task holds what it uses, so it may outlive this service object.
  auto started = tasks.Go("content-cards-cleanup", [repo = repo_, log = log_, clock = clock_,
                                                    stop_ctx](const Context& group_ctx) {
    // Ends with the group (the orderly stop), the caller's context or stop.
    auto [run_ctx, cancel] = WithCancel(group_ctx);
    // run_ctx descends from the group's context only, so the other signal is linked by hand: when
    // stop_ctx ends, it cancels run_ctx and wakes the sleep.
    auto reg = stop_ctx.OnDone(cancel);
    // The sleep comes first, so the first sweep runs a full interval after the start, and an
    // interrupted sleep ends the loop without another sweep.
    while (!clock->Sleep(run_ctx, kCleanupInterval)) {
      CleanupResult r = cleanupWith(*repo, log, *clock, run_ctx);
      // A failed sweep is logged and the loop goes on, so the work is tried again after the next
      // interval.
      if (!r.status) {
        log.Warn("content_cards: cleanup ticker failed", {logging::Err(r.status.error())});
      } else if (r.cards_removed > 0 || r.dismissals_removed > 0) {
        log.Info("content_cards: cleanup completed",
                 {F("cards_removed", r.cards_removed), F("dismissals_removed", r.dismissals_removed)});
      }
    }
    // Drops the callback once the loop is over, as stop_ctx can outlive this task.
    reg.Release();
  });
  // stop is returned even when the task did not start, so callers need not tell the cases apart.
  if (!started) log_.Warn("content_cards: cleanup ticker not started", {logging::Err(started.error())});
  return stop;
}

std::vector<ContentCard> SeedData() {
  struct Row {
    const char* id;
    std::string_view kind;
    const char* title;
    const char* body;
    const char* payload;
    const char* source_key;
    int64_t sort_order;
    int64_t max_dismiss;
  };
  // The last two columns are sort_order and max_dismiss: the tips have 0, so their dismissals are
  // not limited, while the promotion allows 3.
  static const Row kRows[] = {
      {"seed-tip-keyboard-shortcuts", kCardTypeTip, "快捷键提效", "按 Ctrl+K 快速打开命令面板，按 Ctrl+/ 查看所有快捷键。",
       "", "card:tip:keyboard-shortcuts", 40, 0},
      {"seed-tip-agent-template", kCardTypeTip, "创建专属智能体",
       "在「专家智能体」页面，点击「新建」即可创建一个专属 Agent，配置人设和工具白名单。", "",
       "card:tip:agent-template", 35, 0},
      {"seed-tip-knowledge-base", kCardTypeTip, "知识库 RAG 检索",
       "上传文档到知识库后，对话中会自动检索相关片段并注入上下文，提升回答准确性。", "", "card:tip:knowledge-base", 30,
       0},
      {"seed-tip-workflow", kCardTypeTip, "工作流自动化",
       "通过 DAG 工作流编排多步骤任务，支持条件分支、并行执行和子智能体派发。", "", "card:tip:workflow", 25, 0},
      {"seed-promotion-api-docs", kCardTypePromotion, "API 接入文档",
       "通过 OpenAPI 接口将 Tovarin 集成到你的系统，支持 SSE 流式和 Webhook 回调。", R"({"image_url":""})",
       "card:promotion:api-docs", 10, 3},
  };
  std::vector<ContentCard> out;
  for (const Row& r : kRows) {
    ContentCard c;
    c.id = r.id;
    c.tenant_id = "default";
    c.card_type = std::string(r.kind);
    c.title = r.title;
    c.body = r.body;
    c.payload = r.payload;
    c.source_key = r.source_key;
    c.status = std::string(kStatusArchived);
    c.sort_order = r.sort_order;
    c.max_dismiss = r.max_dismiss;
    // RunSeed counts this tag to tell whether the stored cards are current. The timestamps stay
    // unset here and are filled in there.
    c.seed_version = std::string(kSeedVersion);
    out.push_back(std::move(c));
  }
  return out;
}

Status RunSeed(const Context& ctx, Repository* repo, const logging::Logger& logger,
               const std::shared_ptr<Clock>& clock) {
  if (repo == nullptr) return Ok();
  TOVARIN_ASSIGN_OR_RETURN(const auto existing, repo->List(ctx, "default", ""));
  std::vector<ContentCard> seeds = SeedData();
  int64_t current = 0;
  for (const auto& c : existing) {
    if (c.seed_version == kSeedVersion) ++current;
  }
  // With five seeds, four tagged rows still cause all five to be written again. A new kSeedVersion
  // brings the count to 0 and so rewrites the whole set.
  if (current >= static_cast<int64_t>(seeds.size())) {
    logger.Info("content_cards: seed already up to date", {F("version", kSeedVersion), F("count", current)});
    return Ok();
  }
  const Time now = (clock ? clock : SystemClock())->Now();
  for (auto& c : seeds) {
    c.tenant_id = "default";
    if (c.created_at.IsZero()) c.created_at = now;
    c.updated_at = now;
    // Stops at the first failure. A later run counts the tagged rows afresh, so it can complete a
    // set that was left partly written.
    if (auto st = repo->Upsert(ctx, &c); !st) {
      logger.Error("content_cards: seed upsert failed", {F("source_key", c.source_key), logging::Err(st.error())});
      return st;
    }
  }
  logger.Info("content_cards: seed completed",
              {F("version", kSeedVersion), F("count", static_cast<int64_t>(seeds.size()))});
  return Ok();
}

ContentCard buildAdCarouselCard(const std::vector<cloud::cloudaccount::ActiveAdvertisement>& items) {
  Json list = Json::array();
  for (const auto& it : items) list.push_back(ToJson(it));
  Json payload = Json::object();
  payload["items"] = std::move(list);
  ContentCard c;
  // The id is new on each call; the constant source_key is what ties successive carousels to the
  // same row.
  c.id = NewUUID();
  c.tenant_id = "default";
  c.card_type = std::string(kCardTypeAdCarousel);
  c.title = "推荐";
  c.payload = DumpEscaped(payload);
  c.source_key = std::string(kAdCarouselSourceKey);
  c.status = std::string(kStatusPublished);
  c.sort_order = 200;
  return c;
}

// Returns an empty string when there is no store, the account fails to load or none is saved;
// Fetch sends its request all the same.
std::string AdvertisementFetcher::accountToken(const Context& ctx) const {
  if (!local_store_) return "";
  auto account = local_store_->LoadAccount();
  if (!account || !*account) return "";
  std::string token = (*account)->access_token;
  std::string valid = cloud::cloudaccount::ValidAccountJWT(ctx, local_store_.get(), refresher_.get(), &log_);
  // The checked token is preferred, but when none comes back the stored access token is used.
  if (!valid.empty()) token = std::move(valid);
  return token;
}

// Returns nothing to the caller: failures are only logged, and without a service or a client it
// does nothing.
void AdvertisementFetcher::Fetch(const Context& ctx) {
  if (!service_ || !hub_client_) return;
  const std::string token = accountToken(ctx);
  auto resp = hub_client_->GetActiveAdvertisements(ctx, std::string(kAdvertisementPlatform), token);
  if (!resp) {
    log_.Warn("广告拉取：拉取失败，保留上次缓存", {logging::Err(resp.error())});
    return;
  }
  // Reached only after a successful fetch, so an error leaves the stored card alone. An empty list
  // is a success and replaces the card with one that has no items.
  if (auto st = service_->UpsertAdCarousel(ctx, buildAdCarouselCard(resp->items)); !st) {
    log_.Warn("广告拉取：写卡失败", {logging::Err(st.error())});
    return;
  }
  log_.Info("广告拉取：黄金位轮播卡已更新",
            {F("source_key", kAdCarouselSourceKey), F("count", static_cast<int64_t>(resp->items.size()))});
}

std::shared_ptr<AdvertisementFetcher> NewAdvertisementFetcher(
    std::shared_ptr<cloud::cloudaccount::HubClient> hub,
    std::shared_ptr<const cloud::cloudaccount::AccountTokenStore> local_store, std::shared_ptr<Service> service,
    logging::Logger logger) {
  // Stays null without a hub, which turns Fetch into a no-op. The hub is copied into the client
  // first because it is moved below to serve as the token refresher as well.
  std::shared_ptr<advertisementClient> client;
  if (hub) client = std::make_shared<hubAdvertisementClient>(hub);
  return std::make_shared<AdvertisementFetcher>(std::move(client), std::move(local_store), std::move(hub),
                                                std::move(service), std::move(logger));
}

}  // namespace tovarin::planning::content_cards
