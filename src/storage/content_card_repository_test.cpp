/*
 * Checks the card repository against a database: publishing windows, soft deletion and revival,
 * upserts, tenant filters and the lifetime of dismissals. The fixture migrates the tables before
 * each test and offers two helpers, one to build a minimal card and one to reduce a list result to
 * its ids. Tests write through the repository, then read back through it or with raw SQL when they
 * need rows that its reads skip or values that its writes would replace. The later checks in a
 * test build on the rows left by the earlier ones, so their order matters.
 */
#include "storage/content_card_repository.hpp"

#include <gtest/gtest.h>

#include "storage/test_support.hpp"

namespace tovarin::storage {
namespace {

using content_cards::ContentCard;
using content_cards::ContentCardDismissal;

class ContentCards : public testing::DBFixture {
 protected:
  void SetUp() override {
    DBFixture::SetUp();
    repo_ = NewContentCardRepository(db_, logging::Logger());
    ASSERT_TRUE(repo_->AutoMigrate(Context()));
  }
  // Tenant, status and times stay unset, so that Create has to supply them.
  ContentCard Card(std::string id, std::string key) {
    ContentCard c;
    c.id = std::move(id);
    c.card_type = "announcement";
    c.title = "title " + c.id;
    c.source_key = std::move(key);
    return c;
  }
  std::vector<std::string> Ids(const Result<std::vector<ContentCard>>& list) {
    // EXPECT is used because an ASSERT cannot return from a non-void function; the check below
    // then keeps a failed result from being dereferenced.
    EXPECT_TRUE(list);
    std::vector<std::string> out;
    if (list) {
      for (const auto& c : *list) out.push_back(c.id);
    }
    return out;
  }
  std::shared_ptr<ContentCardRepository> repo_;
};

TEST_F(ContentCards, PublishingWindowBoundsAndCleanupRevival) {
  // Two hours back makes a mix-up with the real clock visible: "starts-later" would count as
  // started and "ends-now" as over.
  const Time now = Time::Now().Add(std::chrono::hours(-2));  // the caller's "now", not the clock's
  struct Window {
    std::string id;
    std::optional<Time> start, end;
    bool published;
  };
  // The bounds are tested at the edge: a start or end equal to now is inside the window, while a
  // start one minute later or an end one second earlier is outside.
  const Window windows[] = {
      {"starts-later", now.Add(std::chrono::minutes(1)), std::nullopt, false},
      {"starts-now", now, std::nullopt, true},
      {"ends-now", std::nullopt, now, true},
      {"ended", std::nullopt, now.Add(std::chrono::seconds(-1)), false},
      {"open", std::nullopt, std::nullopt, true},
      // Written in another zone: compared as the same instant.
      {"ends-now-utc", std::nullopt, now.UTC(), true},
  };
  for (const auto& w : windows) {
    ContentCard c = Card(w.id, "key:" + w.id);
    c.start_at = w.start;
    c.end_at = w.end;
    ASSERT_TRUE(repo_->Create(Context(), &c)) << w.id;
    EXPECT_EQ(c.tenant_id, "default");
    EXPECT_EQ(c.status, "published");
  }
  ContentCard draft = Card("draft", "key:draft");
  draft.status = "draft";
  ASSERT_TRUE(repo_->Create(Context(), &draft));

  std::set<std::string> published;
  for (const auto& id : Ids(repo_->ListPublished(Context(), "default", now))) published.insert(id);
  for (const auto& w : windows) EXPECT_EQ(published.count(w.id), w.published ? 1u : 0u) << w.id;
  EXPECT_EQ(published.count("draft"), 0u);

  // Only "ended" lies strictly before now; the two cards that end exactly at now are left alone.
  EXPECT_EQ(repo_->CleanupExpired(Context(), now).value(), 1);
  EXPECT_TRUE(IsRecordNotFound(repo_->Get(Context(), "ended").error()));
  EXPECT_TRUE(IsRecordNotFound(repo_->GetBySourceKey(Context(), "key:ended").error()));
  auto all = Ids(repo_->List(Context(), "", ""));
  EXPECT_EQ(std::count(all.begin(), all.end(), "ended"), 0);
  // The card is already marked, so a second run has nothing left to count.
  EXPECT_EQ(repo_->CleanupExpired(Context(), now).value(), 0);

  // Read with raw SQL because Get skips marked cards.
  auto first = db_->QueryRow(Context(), "SELECT created_at FROM content_cards WHERE id = 'ended'").value();
  // The key belongs to the marked card, so Upsert must revive that row and drop "new-id".
  ContentCard back = Card("new-id", "key:ended");
  back.title = "back again";
  ASSERT_TRUE(repo_->Upsert(Context(), &back));
  EXPECT_EQ(back.id, "ended");
  auto revived = repo_->Get(Context(), "ended");
  ASSERT_TRUE(revived) << revived.error().message();
  EXPECT_EQ(revived->title, "back again");
  EXPECT_EQ(revived->created_at, first->TimeOf("created_at"));
  EXPECT_EQ(back.created_at, revived->created_at);
  EXPECT_FALSE(revived->end_at);  // the whole row takes the card's values
  EXPECT_TRUE(IsRecordNotFound(repo_->Get(Context(), "new-id").error()));
}

TEST_F(ContentCards, UpsertInsertsThenReplacesInPlace) {
  ContentCard c = Card("ad-1", "card:ad:carousel");
  c.payload = R"({"items":[1]})";
  ASSERT_TRUE(repo_->Upsert(Context(), &c));
  // A different id under the same key: the stored "ad-1" must win and be written back into
  // refresh.
  ContentCard refresh = Card("ad-2", "card:ad:carousel");
  refresh.payload = R"({"items":[2]})";
  refresh.body = "new body";
  refresh.end_at = Time::Now().Add(std::chrono::hours(24));
  ASSERT_TRUE(repo_->Upsert(Context(), &refresh));
  EXPECT_EQ(refresh.id, "ad-1");
  auto got = repo_->GetBySourceKey(Context(), "card:ad:carousel");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, R"({"items":[2]})");
  EXPECT_EQ(got->body, "new body");
  EXPECT_TRUE(got->end_at.has_value());
  // Counted in the table itself, so a second row would be noticed even if the reads hid it.
  EXPECT_EQ(db_->QueryInt(Context(), "SELECT COUNT(*) FROM content_cards").value(), 1);

  // Repeating an identical upsert may move updated_at forward but must leave created_at and the
  // payload alone.
  ContentCard same = refresh;
  ASSERT_TRUE(repo_->Upsert(Context(), &same));
  auto again = repo_->Get(Context(), "ad-1").value();
  EXPECT_GE(again.updated_at, got->updated_at);
  EXPECT_EQ(again.created_at, got->created_at);
  EXPECT_EQ(again.payload, got->payload);

  ContentCard no_key = Card("x", "");
  EXPECT_EQ(repo_->Upsert(Context(), &no_key).error().message(), "content_cards: SourceKey required for upsert");
  // No row has this key, so Upsert goes on to Create, and the missing id is reported from there.
  ContentCard no_id = Card("", "fresh-key");
  EXPECT_EQ(repo_->Upsert(Context(), &no_id).error().message(), "content_cards: ID required");
  EXPECT_FALSE(repo_->Create(Context(), &c));  // duplicate id
}

TEST_F(ContentCards, TenantsAndListOrder) {
  ContentCard low = Card("low", "k-low");
  ContentCard high = Card("high", "k-high");
  high.sort_order = 5;
  ContentCard blank = Card("blank-tenant", "k-blank");
  ContentCard other = Card("other", "k-other");
  other.tenant_id = "t2";
  other.card_type = "report";
  for (auto* c : {&low, &high, &blank, &other}) ASSERT_TRUE(repo_->Create(Context(), c));
  // Create turns an empty tenant into "default", so a stored empty tenant can only be set up
  // directly.
  ASSERT_TRUE(db_->Exec(Context(), "UPDATE content_cards SET tenant_id = '' WHERE id = 'blank-tenant'"));

  const Time now = Time::Now();
  // For ListPublished an empty tenant is an exact match, so it finds one card; for List below it
  // means no filter, and all four come back.
  EXPECT_EQ(Ids(repo_->ListPublished(Context(), "", now)), std::vector<std::string>{"blank-tenant"});
  // "high" leads through its sort_order of 5, although "low" was created first.
  EXPECT_EQ(Ids(repo_->ListPublished(Context(), "default", now)), (std::vector<std::string>{"high", "low"}));
  EXPECT_EQ(Ids(repo_->List(Context(), "t2", "")), std::vector<std::string>{"other"});
  EXPECT_EQ(Ids(repo_->List(Context(), "", "report")), std::vector<std::string>{"other"});
  EXPECT_EQ(Ids(repo_->List(Context(), "", "")).size(), 4u);
}

TEST_F(ContentCards, DismissalLiveness) {
  ContentCard card = Card("c1", "k1");
  ASSERT_TRUE(repo_->Create(Context(), &card));
  const Time now = Time::Now();
  struct D {
    std::string id;
    std::optional<Time> expires;
  };
  const D dismissals[] = {{"forever", std::nullopt},
                          {"tomorrow", now.Add(std::chrono::hours(24))},
                          {"expired", now.Add(std::chrono::hours(-1))}};
  for (const auto& d : dismissals) {
    ContentCardDismissal rec{.id = d.id, .card_id = "c1", .tenant_id = "t", .user_id = "u", .expires_at = d.expires};
    ASSERT_TRUE(repo_->CreateDismissal(Context(), &rec));
  }
  // "forever" and "tomorrow" are live and "expired" is not, which gives 2; both belong to the same
  // card, so the key set holds "k1" once.
  EXPECT_EQ(repo_->CountDismissals(Context(), "c1", "t", "u").value(), 2);
  EXPECT_EQ(repo_->ListDismissalKeys(Context(), "t", "u").value(), std::set<std::string>{"k1"});

  // A separate user whose only dismissal has run out, to get a false answer while "u" still gets
  // true.
  ContentCardDismissal only_expired{
      .id = "old", .card_id = "c1", .tenant_id = "t", .user_id = "u2", .expires_at = now.Add(std::chrono::hours(-1))};
  ASSERT_TRUE(repo_->CreateDismissal(Context(), &only_expired));
  EXPECT_FALSE(repo_->HasActiveDismissal(Context(), "c1", "t", "u2").value());
  EXPECT_TRUE(repo_->HasActiveDismissal(Context(), "c1", "t", "u").value());

  // No card has the id "gone", so this dismissal adds the empty key to the set.
  ContentCardDismissal orphan{.id = "orphan", .card_id = "gone", .tenant_id = "t", .user_id = "u"};
  ASSERT_TRUE(repo_->CreateDismissal(Context(), &orphan));
  EXPECT_EQ(repo_->ListDismissalKeys(Context(), "t", "u").value(), (std::set<std::string>{"", "k1"}));

  ContentCardDismissal defaults{.id = "d-defaults", .card_id = "c1"};
  ASSERT_TRUE(repo_->CreateDismissal(Context(), &defaults));
  EXPECT_EQ(defaults.tenant_id, "default");
  EXPECT_EQ(defaults.user_id, "default");
  EXPECT_EQ(defaults.scope, "instance");
  ContentCardDismissal no_id{.card_id = "c1"};
  EXPECT_EQ(repo_->CreateDismissal(Context(), &no_id).error().message(), "content_cards: dismissal ID required");

  // Six dismissals were stored: three for "u", then "old", "orphan" and "d-defaults". Only
  // "expired" and "old" have an expiry in the past, so 2 go and 4 stay, among them those without
  // an expiry.
  EXPECT_EQ(repo_->CleanupExpiredDismissals(Context(), now).value(), 2);
  EXPECT_EQ(db_->QueryInt(Context(), "SELECT COUNT(*) FROM content_card_dismissals").value(), 4);
  // The same count as before the cleanup, since it removed only what was no longer live.
  EXPECT_EQ(repo_->CountDismissals(Context(), "c1", "t", "u").value(), 2);
}

}  // namespace
}  // namespace tovarin::storage
