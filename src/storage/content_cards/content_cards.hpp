// Feed cards (announcements, the advertisement carousel, reports) and the
// users' dismissals of them, with the store the card service asks.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/time.hpp"

namespace tovarin::storage::content_cards {

using CardType = std::string;
using CardStatus = std::string;
using DismissScope = std::string;
inline constexpr std::string_view kStatusPublished = "published";
inline constexpr std::string_view kScopeInstance = "instance";

// Also the row of content_cards.
struct ContentCard {
  static constexpr std::string_view kRecordName = "ContentCard";
  std::string id;
  std::string tenant_id;
  CardType card_type;
  std::string title;
  std::string body;
  std::string payload;     // the card's structured content, stored as given
  std::string source_key;  // stable key by which a producer refreshes its card
  CardStatus status;
  int64_t sort_order = 0;  // higher first
  std::optional<Time> start_at;
  std::optional<Time> end_at;
  int64_t max_dismiss = 0;  // 0: no limit
  std::string seed_version;
  Time created_at;
  Time updated_at;
  std::optional<Time> deleted_at;  // soft deletion; never serialised

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("TenantID", "tenant_id", r.tenant_id);
    v("CardType", "card_type", r.card_type);
    v("Title", "title", r.title);
    v("Body", "body", r.body);
    v("Payload", "payload", r.payload);
    v("SourceKey", "source_key", r.source_key);
    v("Status", "status", r.status);
    v("SortOrder", "sort_order", r.sort_order);
    v("StartAt", "start_at,omitempty", r.start_at);
    v("EndAt", "end_at,omitempty", r.end_at);
    v("MaxDismiss", "max_dismiss", r.max_dismiss);
    v("SeedVersion", "seed_version,omitempty", r.seed_version);
    v("CreatedAt", "created_at", r.created_at);
    v("UpdatedAt", "updated_at", r.updated_at);
    v("DeletedAt", "-", r.deleted_at);
  }
};

// Also the row of content_card_dismissals.
struct ContentCardDismissal {
  static constexpr std::string_view kRecordName = "ContentCardDismissal";
  std::string id;
  std::string card_id;
  std::string tenant_id;
  std::string user_id;
  DismissScope scope;
  std::optional<Time> expires_at;  // absent: never expires
  Time created_at;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("CardID", "card_id", r.card_id);
    v("TenantID", "tenant_id", r.tenant_id);
    v("UserID", "user_id", r.user_id);
    v("Scope", "scope", r.scope);
    v("ExpiresAt", "expires_at,omitempty", r.expires_at);
    v("CreatedAt", "created_at", r.created_at);
  }
};

class Repository {
 public:
  virtual ~Repository() = default;
  virtual Status AutoMigrate(const Context& ctx) = 0;
  // Marks deleted every card whose window ended before now; how many.
  virtual Result<int64_t> CleanupExpired(const Context& ctx, const Time& now) = 0;
  // Removes every dismissal that expired before now; how many.
  virtual Result<int64_t> CleanupExpiredDismissals(const Context& ctx, const Time& now) = 0;
  // The user's live dismissals of the card.
  virtual Result<int64_t> CountDismissals(const Context& ctx, const std::string& card_id, const std::string& tenant_id,
                                          const std::string& user_id) = 0;
  virtual Status Create(const Context& ctx, ContentCard* card) = 0;
  virtual Status CreateDismissal(const Context& ctx, ContentCardDismissal* dismissal) = 0;
  virtual Result<ContentCard> Get(const Context& ctx, const std::string& id) = 0;
  virtual Result<ContentCard> GetBySourceKey(const Context& ctx, const std::string& source_key) = 0;
  virtual Result<bool> HasActiveDismissal(const Context& ctx, const std::string& card_id, const std::string& tenant_id,
                                          const std::string& user_id) = 0;
  virtual Result<std::vector<ContentCard>> List(const Context& ctx, const std::string& tenant_id,
                                                const std::string& card_type) = 0;
  // The source keys of the cards the user has live dismissals of.
  virtual Result<std::set<std::string>> ListDismissalKeys(const Context& ctx, const std::string& tenant_id,
                                                          const std::string& user_id) = 0;
  virtual Result<std::vector<ContentCard>> ListPublished(const Context& ctx, const std::string& tenant_id,
                                                         const Time& now) = 0;
  // Refreshes the card stored under the card's source key (reviving a
  // deleted one), or inserts it.
  virtual Status Upsert(const Context& ctx, ContentCard* card) = 0;
};

}  // namespace tovarin::storage::content_cards
