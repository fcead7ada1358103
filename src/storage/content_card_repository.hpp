// Feed cards and their dismissals (content_cards, content_card_dismissals).
// Cards are never removed: removal marks them deleted, every read skips
// marked cards, and Upsert revives one when its source key comes back.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "foundation/logging/logging.hpp"
#include "storage/content_cards/content_cards.hpp"
#include "storage/db.hpp"

namespace tovarin::storage {

class ContentCardRepository final : public content_cards::Repository {
 public:
  ContentCardRepository(DBPtr db, logging::Logger logger) : db_(std::move(db)), log_(std::move(logger)) {}

  // Both tables with their indexes.
  Status AutoMigrate(const Context& ctx) override;

  // Empty tenant and status take "default" and "published", unset times now
  // (all written back). A duplicate id fails.
  Status Create(const Context& ctx, content_cards::ContentCard* card) override;
  // "record not found" for a missing or deleted card.
  Result<content_cards::ContentCard> Get(const Context& ctx, const std::string& id) override;
  // The lowest id with the key.
  Result<content_cards::ContentCard> GetBySourceKey(const Context& ctx, const std::string& source_key) override;
  // Filtered by tenant and type when given; sort order, then newest first.
  Result<std::vector<content_cards::ContentCard>> List(const Context& ctx, const std::string& tenant_id,
                                                       const std::string& card_type) override;
  // Published cards of the tenant (exactly: "" is its own tenant) whose
  // window holds now, both bounds inclusive.
  Result<std::vector<content_cards::ContentCard>> ListPublished(const Context& ctx, const std::string& tenant_id,
                                                                const Time& now) override;
  // Looks the source key up among all cards, deleted ones included: none
  // inserts the card; found, the card takes the stored id and created_at and
  // replaces the whole row, clearing the deletion mark.
  Status Upsert(const Context& ctx, content_cards::ContentCard* card) override;
  Result<int64_t> CleanupExpired(const Context& ctx, const Time& now) override;

  // Empty tenant, user and scope take "default", "default", "instance".
  Status CreateDismissal(const Context& ctx, content_cards::ContentCardDismissal* dismissal) override;
  // Live: no expiry, or one not earlier than the current time.
  Result<int64_t> CountDismissals(const Context& ctx, const std::string& card_id, const std::string& tenant_id,
                                  const std::string& user_id) override;
  Result<bool> HasActiveDismissal(const Context& ctx, const std::string& card_id, const std::string& tenant_id,
                                  const std::string& user_id) override;
  // "" stands for a dismissal whose card is gone altogether.
  Result<std::set<std::string>> ListDismissalKeys(const Context& ctx, const std::string& tenant_id,
                                                  const std::string& user_id) override;
  Result<int64_t> CleanupExpiredDismissals(const Context& ctx, const Time& now) override;

 private:
  Result<std::vector<content_cards::ContentCard>> listCards(const Context& ctx, const std::string& where,
                                                            const Args& args);
  DBPtr db_;
  logging::Logger log_;
};

std::shared_ptr<ContentCardRepository> NewContentCardRepository(DBPtr db, logging::Logger logger);

}  // namespace tovarin::storage
