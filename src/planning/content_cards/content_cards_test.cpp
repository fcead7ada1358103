/*
 * Checks the content card service from both ends: through the HTTP routes with a signed token, and
 * by direct calls on the service, the repository and the database. The fixture wires one
 * repository, one service and one handler to a shared fake clock and a shared log capture, so a
 * test can move time forward and then look at the feed, the stored rows or the log lines. Further
 * fixtures and doubles add a fake advertisement server and a repository wrapper that reports
 * finished sweeps. In SetUp the tables have to be migrated before the service is used, and the
 * middleware goes in ahead of the routes that depend on it.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "common/record.hpp"
#include "fixtures/fake_service.hpp"
#include "foundation/auth/jwt.hpp"
#include "foundation/middleware/auth_middleware.hpp"
#include "foundation/middleware/identity.hpp"
#include "foundation/middleware/middleware.hpp"
#include "net/testing.hpp"
#include "planning/content_cards/content_cards.hpp"
#include "planning/content_cards/handler.hpp"
#include "storage/content_card_repository.hpp"
#include "storage/test_support.hpp"

namespace tovarin::planning::content_cards {
namespace {

using namespace std::chrono_literals;

// Gtest builds a new fixture object for each test, so the cards, the captured log and the clock's
// position do not carry over through these members.
class ContentCardsTest : public storage::testing::DBFixture {
 protected:
  void SetUp() override {
    DBFixture::SetUp();
    repo = storage::NewContentCardRepository(db_, logging::Logger());
    ASSERT_TRUE(repo->AutoMigrate(Context()));
    service = NewService(repo, logging::NewCaptureLogger(cap), clock);
    // The handler reads the request id for its logs and takes tenant and user from the token, so
    // both middlewares stand in front of the routes.
    engine.Use(middleware::RequestID);
    auto v4 = engine.Group("/api/v4", middleware::AuthRequired(jwt));
    MountContentCardRoutes(v4, NewContentCardHandler(service, logging::NewCaptureLogger(cap)));
  }

  // Signs a fresh token per call for the given user in tenant "default". Direct service calls in
  // these tests pass the same tenant, so that what they write shows up in the feed read through
  // here.
  net::testing::Answer Call(const std::string& method, const std::string& target, const std::string& body = "",
                            const std::string& user = "u1") {
    const std::string token = jwt->GenerateTokenPairForAccount(user, "default", "user", "").value().access_token;
    return net::testing::Serve(engine, {.method = method,
                                        .target = target,
                                        .header = {{"Authorization", "Bearer " + token},
                                                   {"Content-Type", "application/json"}},
                                        .body = body});
  }
  // Stores a published card and returns it, so a test can change a field such as end_at and write
  // it back with Upsert. A max_dismiss of 0 sets no limit on dismissals.
  ContentCard Publish(const std::string& id, int64_t max_dismiss = 0, int64_t sort_order = 0) {
    ContentCard c;
    c.id = id;
    c.card_type = "tip";
    c.title = "t-" + id;
    c.source_key = "card:tip:" + id;
    c.status = "published";
    c.sort_order = sort_order;
    c.max_dismiss = max_dismiss;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can't be used in a function that
    // returns a value.
    EXPECT_TRUE(repo->Create(Context(), &c));
    return c;
  }
  // Asks for 50, the highest limit that is honoured; without it the answer would stop at 20 cards
  // and a missing id would prove nothing in a larger set.
  std::vector<std::string> FeedIds(const std::string& user = "u1") {
    auto a = Call("GET", "/api/v4/content-cards/feed?limit=50", "", user);
    EXPECT_EQ(a.status, 200) << a.body;
    std::vector<std::string> ids;
    // Kept in a named local so that the items being looped over belong to an object that lives
    // through the whole loop.
    const Json body = a.JSON();
    for (const auto& it : body["items"]) ids.push_back(it["id"].get<std::string>());
    return ids;
  }
  // Counts rows straight from the table, over all users and scopes and including expired ones, so
  // it shows what is stored rather than what the feed makes of it.
  int64_t Dismissals(const std::string& card_id) {
    return db_->QueryInt(Context(), "SELECT COUNT(*) FROM content_card_dismissals WHERE card_id = ?", {card_id})
        .value();
  }

  // Shared by the service and the handler, so a search covers the lines of both.
  std::shared_ptr<logging::LogCapture> cap = std::make_shared<logging::LogCapture>();
  // Starts at the real time and then moves only when a test advances it. Every service built on it
  // sees the same moment.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(Time::Now());
  std::shared_ptr<auth::JWTService> jwt = auth::NewJWTService("content-cards-test-secret-0123456789");
  std::shared_ptr<storage::ContentCardRepository> repo;
  std::shared_ptr<Service> service;
  net::Engine engine;
};

bool Contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Uses 55 cards so that both the default of 20 and the maximum of 50 cut something off. A limit
// out of range falls back to the default instead of being clamped: 51 gives 20, not 50. The total
// is the number of items returned, so limit=7 answers 7 and not 55.
TEST_F(ContentCardsTest, FeedLimitAndTotalCountWhatIsReturned) {
  // The sort order equals the index, which makes c54 the expected first card.
  for (int i = 0; i < 55; ++i) Publish("c" + std::to_string(i), 0, i);
  const std::pair<std::string, size_t> cases[] = {{"", 20},   {"?limit=0", 20},  {"?limit=-4", 20}, {"?limit=51", 20},
                                                  {"?limit=1", 1}, {"?limit=50", 50}, {"?limit=7", 7}};
  for (const auto& [query, want] : cases) {
    auto a = Call("GET", "/api/v4/content-cards/feed" + query);
    ASSERT_EQ(a.status, 200) << query;
    EXPECT_EQ(a.JSON()["items"].size(), want) << query;
    EXPECT_EQ(a.JSON()["total"], want) << query;
  }
  auto top = Call("GET", "/api/v4/content-cards/feed?limit=1").JSON()["items"][0];
  EXPECT_EQ(top["id"], "c54");  // highest sort order first

  // Text that is not a number is an error, unlike a number out of range, which is quietly
  // replaced.
  auto bad = Call("GET", "/api/v4/content-cards/feed?limit=abc");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.JSON()["code"], 40001);
  EXPECT_TRUE(bad.JSON()["message"].get<std::string>().starts_with("param error: ")) << bad.body;
}

// Pins the fields a feed item adds to the card. The sort orders 2 and 1 fix which item comes
// first, so the index checks below are stable.
TEST_F(ContentCardsTest, FeedItemsCarryTheCardAndTheDismissalState) {
  Publish("limited", 3, 2);
  Publish("free", 0, 1);
  auto a = Call("GET", "/api/v4/content-cards/feed");
  ASSERT_EQ(a.status, 200);
  const Json items = a.JSON()["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["id"], "limited");
  EXPECT_EQ(items[0]["title"], "t-limited");
  EXPECT_EQ(items[0]["source_key"], "card:tip:limited");
  EXPECT_EQ(items[0]["dismissed"], false);
  EXPECT_EQ(items[0]["dismiss_count"], 0);
  EXPECT_EQ(items[0]["remaining_dismiss"], 3);
  EXPECT_EQ(items[1]["dismiss_count"], 0);
  // With max_dismiss 0 the remaining count is 0 although dismissals are not limited, so a client
  // has to read it together with max_dismiss.
  EXPECT_EQ(items[1]["remaining_dismiss"], 0);
  // Unset times are left out of the JSON altogether instead of being sent as null.
  EXPECT_FALSE(items[0].contains("deleted_at"));
  EXPECT_FALSE(items[0].contains("start_at"));

  // An empty feed is a list, not null.
  auto empty = Call("GET", "/api/v4/content-cards?card_type=none");
  EXPECT_EQ(empty.body, R"({"items":[],"total":0})");
}

TEST_F(ContentCardsTest, InstanceDismissalHidesForADayFromThatUserOnly) {
  Publish("card");
  // Dismissed 23 hours ago: still hidden; 25 hours ago: shown again, whether
  // or not a sweep has removed the old dismissal.
  const Time real_now = Time::Now();
  // Builds a service whose clock is set back by the given time, sharing the repository. A
  // dismissal made at 23h gets an expiry 24 hours after that, so one hour from now; one made at
  // 25h ran out an hour ago.
  auto at = [&](Duration ago) {
    auto c = std::make_shared<FakeClock>(real_now.Add(-ago));
    return NewService(repo, logging::Logger(), c);
  };
  ASSERT_TRUE(at(23h)->DismissCard(Context(), "card", "default", "recent", "instance"));
  ASSERT_TRUE(at(25h)->DismissCard(Context(), "card", "default", "old", "instance"));
  EXPECT_FALSE(Contains(FeedIds("recent"), "card"));
  // Checked before the sweep runs: the expired row is still in the table, so the feed itself has
  // to ignore it.
  EXPECT_TRUE(Contains(FeedIds("old"), "card"));
  EXPECT_TRUE(Contains(FeedIds("someone-else"), "card"));

  // Through the route, for the caller only.
  auto a = Call("POST", "/api/v4/content-cards/card/dismiss", R"({"scope":"instance"})", "u1");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"dismissed":true})");
  EXPECT_FALSE(Contains(FeedIds("u1"), "card"));
  EXPECT_TRUE(Contains(FeedIds("u2"), "card"));

  // The sweep removes only the expired one (at the service's time).
  CleanupResult r = service->Cleanup(Context());
  ASSERT_TRUE(r.status);
  // Three rows exist by now: "recent" with an hour left, "old" expired, and the one u1 just made
  // with a full day left. Only "old" qualifies.
  EXPECT_EQ(r.dismissals_removed, 1);
  EXPECT_TRUE(Contains(FeedIds("old"), "card"));
  EXPECT_FALSE(Contains(FeedIds("recent"), "card"));
}

// Scope matching is exact and case-sensitive, and whatever else arrives, including an empty body,
// broken JSON or a number, still succeeds as an instance dismissal.
TEST_F(ContentCardsTest, ScopeIsLogicalOnlyWhenSaidSo) {
  const std::pair<std::string, bool> cases[] = {
      {R"({"scope":"logical"})", true}, {R"({"scope":"forever"})", false}, {R"({"scope":"LOGICAL"})", false},
      {"", false},                      {"not json", false},                {R"({"scope":7})", false}};
  int i = 0;
  for (const auto& [body, logical] : cases) {
    // Each case gets its own card, so the row looked up by card_id can only come from that case's
    // request. The logical case is first and therefore k0, which the end of the test relies on.
    const std::string id = "k" + std::to_string(i++);
    Publish(id);
    auto a = Call("POST", "/api/v4/content-cards/" + id + "/dismiss", body);
    ASSERT_EQ(a.status, 200) << body << " " << a.body;
    auto row = db_->QueryRow(Context(), "SELECT scope, expires_at FROM content_card_dismissals WHERE card_id = ?",
                             {id});
    ASSERT_TRUE(row && *row) << body;
    EXPECT_EQ((*row)->Text("scope"), logical ? "logical" : "instance") << body;
    // A logical dismissal is stored with a null expiry, which is what keeps it out of reach of the
    // sweep.
    EXPECT_EQ((*row)->IsNull("expires_at"), logical) << body;
    if (!logical) {
      // The fake clock has not moved since the request, so the expiry can be compared exactly;
      // whole seconds keep the stored precision out of it.
      EXPECT_EQ((*row)->TimeOf("expires_at").Unix(), clock->Now().Add(24h).Unix()) << body;
    }
  }
  // A logical dismissal outlives any sweep.
  clock->Advance(24h * 400);
  ASSERT_TRUE(service->Cleanup(Context()).status);
  EXPECT_EQ(Dismissals("k0"), 1);
  EXPECT_FALSE(Contains(FeedIds(), "k0"));
}

// Covers the dismissal limit, an unknown card and a handler without a service.
TEST_F(ContentCardsTest, DismissRefusals) {
  Publish("limited", 3);
  // Repeating a logical dismissal adds a row each time, so three calls use up the limit of 3.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(service->DismissCard(Context(), "limited", "default", "u1", "logical"));
  // The refused request uses the other scope, which shows that the limit counts dismissals of both
  // kinds together.
  auto full = Call("POST", "/api/v4/content-cards/limited/dismiss", R"({"scope":"instance"})");
  EXPECT_EQ(full.status, 400);
  EXPECT_EQ(full.JSON()["code"], 40001);
  EXPECT_EQ(full.JSON()["message"], "content_cards: max dismiss count reached (3/3)");
  // The refused attempt has left no row behind. This has to be read before u2 dismisses the card,
  // since the count spans users.
  EXPECT_EQ(Dismissals("limited"), 3);
  // Another user still has all three.
  EXPECT_TRUE(service->DismissCard(Context(), "limited", "default", "u2", "instance"));

  auto unknown = Call("POST", "/api/v4/content-cards/nope/dismiss", "{}");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_TRUE(unknown.JSON()["message"].get<std::string>().starts_with("content_cards: card not found: "))
      << unknown.body;
  EXPECT_FALSE(cap->Find({"content_cards: dismiss failed", "nope"}).empty());

  // No service: 503 on all three routes.
  net::Engine bare;
  // Signed by the same JWT service as the main engine, so the token passes and the 503 comes from
  // the handler.
  auto v4 = bare.Group("/api/v4", middleware::AuthRequired(jwt));
  MountContentCardRoutes(v4, NewContentCardHandler(nullptr, logging::Logger()));
  const std::string token = jwt->GenerateTokenPairForAccount("u1", "default", "user", "").value().access_token;
  for (const auto& [method, path] : {std::pair{"GET", "/api/v4/content-cards/feed"},
                                     std::pair{"GET", "/api/v4/content-cards"},
                                     std::pair{"POST", "/api/v4/content-cards/x/dismiss"}}) {
    // The POST carries no body and still gets 503, because the handler looks for the service
    // before it reads the request.
    auto a = net::testing::Serve(bare, {.method = method, .target = path, .header = {{"Authorization", "Bearer " + token}}});
    EXPECT_EQ(a.status, 503) << path;
    EXPECT_EQ(a.JSON()["code"], 50300) << path;
    EXPECT_EQ(a.JSON()["message"], "content card service not initialized") << path;
  }
}

// The three cards are placed around the fake clock's time: one ended a second ago, one starts in
// an hour, one ends in an hour. Moving the clock by two hours turns the last two around.
TEST_F(ContentCardsTest, TimeWindowsAndTheSweep) {
  ContentCard ended = Publish("ended");
  ended.end_at = clock->Now().Add(-1s);
  ASSERT_TRUE(repo->Upsert(Context(), &ended));
  ContentCard later = Publish("later");
  later.start_at = clock->Now().Add(1h);
  ASSERT_TRUE(repo->Upsert(Context(), &later));
  ContentCard ending = Publish("ending");
  ending.end_at = clock->Now().Add(1h);
  ASSERT_TRUE(repo->Upsert(Context(), &ending));

  auto ids = FeedIds();
  EXPECT_FALSE(Contains(ids, "ended"));
  EXPECT_FALSE(Contains(ids, "later"));
  EXPECT_TRUE(Contains(ids, "ending"));
  clock->Advance(2h);
  ids = FeedIds();
  EXPECT_TRUE(Contains(ids, "later"));
  EXPECT_FALSE(Contains(ids, "ending"));

  CleanupResult r = service->Cleanup(Context());
  ASSERT_TRUE(r.status);
  // "ended" and "ending" are both past their end by now; "later" has no end and stays.
  EXPECT_EQ(r.cards_removed, 2);
  EXPECT_FALSE(repo->Get(Context(), "ended"));
}

// Walks the seed through its states: first run, nothing to do, and repair after a row was marked
// deleted or carries another version.
TEST_F(ContentCardsTest, SeedWritesBuiltInsListedButNeverInTheFeed) {
  ASSERT_TRUE(RunSeed(Context(), repo.get(), logging::NewCaptureLogger(cap), clock));
  EXPECT_EQ(cap->Find({"content_cards: seed completed", "2026-09-30-v2", "\"count\":5"}).size(), 1u)
      << testing::PrintToString(cap->Lines());
  auto list = Call("GET", "/api/v4/content-cards");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.JSON()["total"], 5);
  const Json first = list.JSON()["items"][0];
  EXPECT_EQ(first["id"], "seed-tip-keyboard-shortcuts");
  EXPECT_EQ(first["status"], "archived");
  EXPECT_EQ(first["seed_version"], "2026-09-30-v2");
  auto promo = repo->Get(Context(), "seed-promotion-api-docs");
  ASSERT_TRUE(promo);
  EXPECT_EQ(promo->payload, R"({"image_url":""})");
  EXPECT_EQ(promo->max_dismiss, 3);
  // The built-ins are stored as archived, so the list shows them while the feed, which takes
  // published cards, stays empty.
  EXPECT_TRUE(FeedIds().empty());
  EXPECT_EQ(Call("GET", "/api/v4/content-cards?card_type=promotion").JSON()["total"], 1);

  // Up to date: a changed built-in stays as it is.
  ASSERT_TRUE(db_->Exec(Context(), "UPDATE content_cards SET title = 'edited' WHERE id = 'seed-tip-workflow'"));
  ASSERT_TRUE(RunSeed(Context(), repo.get(), logging::NewCaptureLogger(cap), clock));
  // The count of 5 belongs to the "up to date" line here; the earlier "completed" line is still in
  // the capture and does not match.
  EXPECT_EQ(cap->Find({"content_cards: seed already up to date", "\"count\":5"}).size(), 1u);
  EXPECT_EQ(repo->Get(Context(), "seed-tip-workflow")->title, "edited");

  // One marked deleted, or of another version: all five are rewritten and
  // the marked one revived, under its own id.
  for (const char* spoil : {"UPDATE content_cards SET deleted_at = updated_at WHERE id = 'seed-tip-workflow'",
                            "UPDATE content_cards SET seed_version = 'old' WHERE id = 'seed-tip-agent-template'"}) {
    ASSERT_TRUE(db_->Exec(Context(), spoil));
    // Drops the lines of earlier runs, so that finding exactly one "completed" line speaks for
    // this run alone.
    cap->Clear();
    ASSERT_TRUE(RunSeed(Context(), repo.get(), logging::NewCaptureLogger(cap), clock));
    EXPECT_EQ(cap->Find({"content_cards: seed completed"}).size(), 1u) << spoil;
    auto wf = repo->Get(Context(), "seed-tip-workflow");
    ASSERT_TRUE(wf) << spoil;
    // The title was 'edited' before the first pass, so finding the built-in text shows that the
    // row was rewritten and not merely unmarked.
    EXPECT_EQ(wf->title, "工作流自动化");
    EXPECT_EQ(repo->Get(Context(), "seed-tip-agent-template")->seed_version, "2026-09-30-v2");
    // This counts marked rows too. A repair that inserted a new card beside the deleted one would
    // give 6.
    EXPECT_EQ(db_->QueryInt(Context(), "SELECT COUNT(*) FROM content_cards").value(), 5);
  }
  // A null repository counts as success: there is nothing to seed.
  EXPECT_TRUE(RunSeed(Context(), nullptr, logging::Logger(), clock));
}

// The account store as the fetcher reads it.
class FixedAccount : public cloud::cloudaccount::AccountTokenStore {
 public:
  explicit FixedAccount(std::string token) : token_(std::move(token)) {}
  // Hands out the same account on every call; its access token is what the test later expects in
  // the Authorization header.
  Result<std::optional<cloud::cloudaccount::LocalAccount>> LoadAccount() const override {
    cloud::cloudaccount::LocalAccount a;
    a.account_id = "acc-1";
    a.access_token = token_;
    return std::optional(a);
  }
  // Reports success and stores nothing.
  Status SaveAccount(cloud::cloudaccount::LocalAccount*) const override { return Ok(); }

 private:
  std::string token_;
};

// Adds a fake HTTP server to the card fixture, so a fetch runs from the request through the
// service into the database and out of the feed.
class AdvertisementTest : public ContentCardsTest {
 protected:
  // Makes a new fetcher each time. Whatever survives from one fetch to the next must therefore
  // come from the stored card and not from the fetcher's memory.
  std::shared_ptr<AdvertisementFetcher> Fetcher(std::shared_ptr<cloud::cloudaccount::AccountTokenStore> store) {
    auto hub = std::make_shared<cloud::cloudaccount::HubClient>(fake.URL(), "", std::nullopt);
    return NewAdvertisementFetcher(hub, std::move(store), service, logging::NewCaptureLogger(cap));
  }
  // Empty when the query fails, when there is no carousel card and when there is more than one, so
  // each check for a value also checks that the card is unique.
  std::optional<ContentCard> Carousel() {
    auto all = repo->List(Context(), "default", "ad_carousel");
    if (!all || all->size() != 1) return std::nullopt;
    return all->front();
  }
  static constexpr const char* kPath = "/api/v1/advertisements/active";
  fixtures::FakeService fake;
};

// Runs several fetches in a row against changing answers. The card's id is compared each time,
// which proves that one card is updated in place.
TEST_F(AdvertisementTest, FetchBuildsOneCarouselCardAndKeepsIt) {
  fake.On("GET", kPath,
          fixtures::JsonReply(200, Json::parse(R"({"items":[{"id":7,"title":"A","image_url":"i","target_url":"t",
                                                   "sort_order":2}],"total":1})")));
  Fetcher(std::make_shared<FixedAccount>("tok-1"))->Fetch(Context());
  auto first = fake.Last("GET", kPath);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->raw_query, "platform=desktop");
  EXPECT_EQ(first->header.Get("Authorization"), "Bearer tok-1");
  auto card = Carousel();
  ASSERT_TRUE(card);
  // The answer's "total" is dropped, while the items keep their fields in the order they were
  // sent.
  EXPECT_EQ(card->payload, R"({"items":[{"id":7,"title":"A","image_url":"i","target_url":"t","sort_order":2}]})");
  EXPECT_EQ(card->title, "推荐");
  EXPECT_EQ(card->source_key, "card:ad:carousel");
  EXPECT_EQ(card->status, "published");
  EXPECT_EQ(card->sort_order, 200);
  EXPECT_TRUE(Contains(FeedIds(), card->id));
  EXPECT_EQ(cap->Find({"广告拉取：黄金位轮播卡已更新", "\"count\":1"}).size(), 1u);

  // No account: no authorization; an answer without items is an empty list,
  // in the same card.
  fake.On("GET", kPath, fixtures::JsonReply(200, Json::parse(R"({"items":[],"total":0})")));
  Fetcher(nullptr)->Fetch(Context());
  EXPECT_FALSE(fake.Last("GET", kPath)->header.Has("Authorization"));
  auto again = Carousel();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, card->id);
  EXPECT_EQ(again->payload, R"({"items":[]})");

  // Failures keep the last payload.
  const std::string kept = again->payload;
  // Three ways to fail follow: an error status, a 200 with an empty body, and a server that is
  // gone. Stopping the server has to come last, as nothing can be fetched after it.
  fake.On("GET", kPath, fixtures::JsonReply(500, Json{{"detail", "down"}}));
  Fetcher(nullptr)->Fetch(Context());
  fake.On("GET", kPath, fixtures::TextReply(200, ""));
  Fetcher(nullptr)->Fetch(Context());
  fake.Stop();
  Fetcher(nullptr)->Fetch(Context());
  // Each failed fetch logs the line once, hence 3.
  EXPECT_EQ(cap->Find({"广告拉取：拉取失败，保留上次缓存"}).size(), 3u) << testing::PrintToString(cap->Lines());
  ASSERT_TRUE(Carousel());
  EXPECT_EQ(Carousel()->payload, kept);
  EXPECT_EQ(Carousel()->id, card->id);

  // A card of another kind is refused by the carousel's write.
  ContentCard tip;
  // The card has the carousel's own source key but another type, so it is the type that gets it
  // refused.
  tip.card_type = "tip";
  tip.source_key = "card:ad:carousel";
  auto st = service->UpsertAdCarousel(Context(), tip);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "content_cards: expected ad_carousel type, got tip");
}

// Signals each finished sweep, so the test waits on it instead of polling.
class SignallingRepository : public Repository {
 public:
  explicit SignallingRepository(std::shared_ptr<Repository> real) : real_(std::move(real)) {}
  Status AutoMigrate(const Context& ctx) override { return real_->AutoMigrate(ctx); }
  Result<int64_t> CleanupExpired(const Context& ctx, const Time& now) override {
    return real_->CleanupExpired(ctx, now);
  }
  Result<int64_t> CleanupExpiredDismissals(const Context& ctx, const Time& now) override {
    // The database call runs before the lock is taken, and the count goes up once it has returned.
    // A sweep is thus reported when its dismissal part is done; if Cleanup called this step first,
    // the signal would come too early.
    auto r = real_->CleanupExpiredDismissals(ctx, now);
    std::lock_guard lk(mu);
    ++sweeps;
    cv.notify_all();
    return r;
  }
  Result<int64_t> CountDismissals(const Context& ctx, const std::string& card_id, const std::string& tenant_id,
                                  const std::string& user_id) override {
    return real_->CountDismissals(ctx, card_id, tenant_id, user_id);
  }
  Status Create(const Context& ctx, ContentCard* card) override { return real_->Create(ctx, card); }
  Status CreateDismissal(const Context& ctx, ContentCardDismissal* d) override {
    return real_->CreateDismissal(ctx, d);
  }
  Result<ContentCard> Get(const Context& ctx, const std::string& id) override { return real_->Get(ctx, id); }
  Result<ContentCard> GetBySourceKey(const Context& ctx, const std::string& key) override {
    return real_->GetBySourceKey(ctx, key);
  }
  Result<bool> HasActiveDismissal(const Context& ctx, const std::string& card_id, const std::string& tenant_id,
                                  const std::string& user_id) override {
    return real_->HasActiveDismissal(ctx, card_id, tenant_id, user_id);
  }
  Result<std::vector<ContentCard>> List(const Context& ctx, const std::string& tenant_id,
                                        const std::string& card_type) override {
    return real_->List(ctx, tenant_id, card_type);
  }
  Result<std::set<std::string>> ListDismissalKeys(const Context& ctx, const std::string& tenant_id,
                                                  const std::string& user_id) override {
    return real_->ListDismissalKeys(ctx, tenant_id, user_id);
  }
  Result<std::vector<ContentCard>> ListPublished(const Context& ctx, const std::string& tenant_id,
                                                 const Time& now) override {
    return real_->ListPublished(ctx, tenant_id, now);
  }
  Status Upsert(const Context& ctx, ContentCard* card) override { return real_->Upsert(ctx, card); }

  // Waits for the total since construction, not for the next sweep: the second wait passes 2. A
  // sweep that finished before the call is therefore not missed. Returns false after 10 seconds,
  // so a stuck ticker fails the test instead of hanging it.
  bool AwaitSweeps(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return sweeps >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  // Written by the ticker's task and read by the test, so it is touched under mu.
  int sweeps = 0;

 private:
  std::shared_ptr<Repository> real_;
};

// Drives the ticker entirely by the fake clock. The card ends after one hour, so the first sweep
// at six hours removes it and the second, at twelve, finds nothing.
TEST_F(ContentCardsTest, TheTickerSweepsEverySixHoursAndLogsOnlyRemovals) {
  auto signalling = std::make_shared<SignallingRepository>(repo);
  auto ticking = NewService(signalling, logging::NewCaptureLogger(cap), clock);
  ContentCard ending = Publish("ending");
  ending.end_at = clock->Now().Add(1h);
  ASSERT_TRUE(repo->Upsert(Context(), &ending));

  TaskGroup tasks("cards");
  auto stop = ticking->StartCleanupTicker(Context(), tasks);
  // The ticker must be asleep on the clock before time moves. Advancing earlier would let it start
  // its six hours from the new time, and the expected sweep would not come.
  ASSERT_TRUE(clock->AwaitSleepers(1));
  clock->Advance(6h);
  ASSERT_TRUE(signalling->AwaitSweeps(1));
  // The sweep is signalled from inside Cleanup, before its log line can be relied on. Once the
  // ticker sleeps again the round is over, and the clock may be moved or the log read.
  ASSERT_TRUE(clock->AwaitSleepers(1));
  clock->Advance(6h);
  ASSERT_TRUE(signalling->AwaitSweeps(2));
  ASSERT_TRUE(clock->AwaitSleepers(1));
  // Only the sweep that marked the card logged.
  EXPECT_EQ(cap->Find({"content_cards: cleanup completed", "\"cards_removed\":1", "\"dismissals_removed\":0"}).size(),
            1u);
  // Without the counts in the search, a line from the second, empty sweep would show up here as
  // well.
  EXPECT_EQ(cap->Find({"content_cards: cleanup completed"}).size(), 1u);

  // Stopping ends the ticker's loop; the group is then given real time, up to 10 seconds, to see
  // its task finish.
  stop();
  EXPECT_TRUE(tasks.Wait(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(tasks.Running(), 0u);
  ASSERT_TRUE(tasks.Stop(5s));
}

}  // namespace
}  // namespace tovarin::planning::content_cards
