/*
 * Stores feed cards and their dismissals through SQL with bound values. Card reads select one
 * shared column list and turn rows into cards through CardFromRow, while both card writes take
 * their values from CardArgs, so these three must change together. Upsert looks a card up by
 * source key and either hands it to Create or rewrites the stored row. Expired cards are only
 * marked as deleted, whereas expired dismissals are physically removed. Methods return an error
 * when there is no database handle, and AutoMigrate has to have created the tables before the
 * others can work.
 */
#include "storage/content_card_repository.hpp"

#include <fmt/format.h>

#include "storage/migrate.hpp"
#include "storage/query.hpp"
#include "storage/tables/tables.hpp"

namespace tovarin::storage {

namespace {

using content_cards::ContentCard;
using content_cards::ContentCardDismissal;

// The order matters: Create pairs these 16 columns by position with the values from CardArgs and
// with its 16 placeholders. A new column has to be added in all three places, in CardFromRow and
// in Upsert's SET list.
constexpr const char* kCardColumns =
    "id, tenant_id, card_type, title, body, payload, source_key, status, sort_order, start_at, end_at, max_dismiss, "
    "seed_version, created_at, updated_at, deleted_at";

// Fields are read by column name, so the order of the SELECT is free, but each name must be in it.
// The two window bounds and the deletion mark stay optional, which keeps NULL distinct from a real
// time.
ContentCard CardFromRow(const Row& r) {
  ContentCard c;
  c.id = r.Text("id");
  c.tenant_id = r.Text("tenant_id");
  c.card_type = r.Text("card_type");
  c.title = r.Text("title");
  c.body = r.Text("body");
  c.payload = r.Text("payload");
  c.source_key = r.Text("source_key");
  c.status = r.Text("status");
  c.sort_order = r.Int("sort_order");
  c.start_at = r.OptTime("start_at");
  c.end_at = r.OptTime("end_at");
  c.max_dismiss = r.Int("max_dismiss");
  c.seed_version = r.Text("seed_version");
  c.created_at = r.TimeOf("created_at");
  c.updated_at = r.TimeOf("updated_at");
  c.deleted_at = r.OptTime("deleted_at");
  return c;
}

// Values in the order of kCardColumns. The id must stay first, because Upsert removes the first
// element to move it to the end.
Args CardArgs(const ContentCard& c) {
  return {c.id,
          c.tenant_id,
          c.card_type,
          c.title,
          c.body,
          c.payload,
          c.source_key,
          c.status,
          c.sort_order,
          c.start_at,
          c.end_at,
          c.max_dismiss,
          c.seed_version,
          c.created_at,
          c.updated_at,
          c.deleted_at};
}

}  // namespace

std::shared_ptr<ContentCardRepository> NewContentCardRepository(DBPtr db, logging::Logger logger) {
  return std::make_shared<ContentCardRepository>(std::move(db), std::move(logger));
}

Status ContentCardRepository::AutoMigrate(const Context& ctx) {
  if (!db_) return Fail(ErrDBNotInitialized());
  // Stops at the first table that fails and returns that error with a prefix.
  for (const TableDef* t : {&tables::ContentCards(), &tables::ContentCardDismissals()}) {
    if (auto st = AutoMigrateTable(ctx, *db_, *t, true); !st)
      return Fail(Wrap(st.error(), "content_cards AutoMigrate"));
  }
  return Ok();
}

// The defaults are filled into the caller's card before the insert runs, so they remain there even
// if the insert fails.
Status ContentCardRepository::Create(const Context& ctx, ContentCard* card) {
  if (!db_) return Fail(ErrDBNotInitialized());
  if (!card || card->id.empty()) return Fail("content_cards: ID required");
  // Read once, so a card with neither time set gets equal created_at and updated_at.
  const Time now = Time::Now();
  // A new row's empty tenant and status take the columns' defaults.
  if (card->tenant_id.empty()) card->tenant_id = "default";
  if (card->status.empty()) card->status = content_cards::kStatusPublished;
  if (card->created_at.IsZero()) card->created_at = now;
  if (card->updated_at.IsZero()) card->updated_at = now;
  TOVARIN_TRY(
      db_->Exec(ctx,
                fmt::format("INSERT INTO content_cards ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                            kCardColumns),
                CardArgs(*card)));
  return Ok();
}

Result<ContentCard> ContentCardRepository::Get(const Context& ctx, const std::string& id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  TOVARIN_ASSIGN_OR_RETURN(
      const auto row,
      db_->First(ctx,
                 fmt::format("SELECT {} FROM content_cards WHERE id = ? AND deleted_at IS NULL ORDER BY id LIMIT 1",
                             kCardColumns),
                 {id}));
  return CardFromRow(row);
}

// The ordering makes the result predictable if several live cards share a key: the lowest id wins.
Result<ContentCard> ContentCardRepository::GetBySourceKey(const Context& ctx, const std::string& source_key) {
  if (!db_) return Fail(ErrDBNotInitialized());
  TOVARIN_ASSIGN_OR_RETURN(
      const auto row,
      db_->First(ctx,
                 fmt::format("SELECT {} FROM content_cards WHERE source_key = ? AND deleted_at IS NULL ORDER BY id "
                             "LIMIT 1",
                             kCardColumns),
                 {source_key}));
  return CardFromRow(row);
}

// Shared by List and ListPublished, which leave the database check to it. The where text is pasted
// into the SQL right after the deletion condition, so it must be empty or start with " AND ", and
// hold only fixed text. Values travel in args, in the order of their placeholders.
Result<std::vector<ContentCard>> ContentCardRepository::listCards(const Context& ctx, const std::string& where,
                                                                  const Args& args) {
  if (!db_) return Fail(ErrDBNotInitialized());
  TOVARIN_ASSIGN_OR_RETURN(
      const auto rows,
      db_->Query(ctx,
                 fmt::format("SELECT {} FROM content_cards WHERE deleted_at IS NULL{} ORDER BY sort_order DESC, "
                             "created_at DESC",
                             kCardColumns, where),
                 args));
  std::vector<ContentCard> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(CardFromRow(r));
  return out;
}

Result<std::vector<ContentCard>> ContentCardRepository::List(const Context& ctx, const std::string& tenant_id,
                                                             const std::string& card_type) {
  // Each condition is added together with its argument, which keeps placeholders and values
  // aligned. With only a card type given, the text is " AND card_type = ?" with one argument; with
  // both filters empty, cards of all tenants are listed.
  std::string where;
  Args args;
  if (!tenant_id.empty()) {
    where += " AND tenant_id = ?";
    args.emplace_back(tenant_id);
  }
  if (!card_type.empty()) {
    where += " AND card_type = ?";
    args.emplace_back(card_type);
  }
  return listCards(ctx, where, args);
}

Result<std::vector<ContentCard>> ContentCardRepository::ListPublished(const Context& ctx, const std::string& tenant_id,
                                                                      const Time& now) {
  return listCards(ctx,
                   " AND status = ? AND tenant_id = ? AND (start_at IS NULL OR start_at <= ?) AND (end_at IS NULL OR "
                   "end_at >= ?)",
                   {content_cards::kStatusPublished, tenant_id, now, now});
}

Status ContentCardRepository::Upsert(const Context& ctx, ContentCard* card) {
  if (!db_) return Fail(ErrDBNotInitialized());
  if (!card || card->source_key.empty()) return Fail("content_cards: SourceKey required for upsert");
  // The lookup leaves out the deletion condition on purpose of finding marked cards too, and
  // QueryRow gives an empty result where First would give an error.
  TOVARIN_ASSIGN_OR_RETURN(
      const auto existing,
      db_->QueryRow(ctx, "SELECT id, created_at FROM content_cards WHERE source_key = ? ORDER BY id LIMIT 1",
                    {card->source_key}));
  // Only this path needs an id from the caller, and only here do an empty tenant and status get
  // defaults; the update below writes them as they are.
  if (!existing) return Create(ctx, card);
  // The stored identity replaces the caller's, so dismissals that refer to this card by id stay
  // attached to it.
  card->id = existing->Text("id");
  card->created_at = existing->TimeOf("created_at");
  // An unset mark is written as NULL by the UPDATE, which makes the card visible to reads again.
  card->deleted_at.reset();
  card->updated_at = Time::Now();
  Args args = CardArgs(*card);
  // CardArgs yields 16 values: the 15 after the id match the SET list in order, and the id then
  // fills the WHERE placeholder.
  args.erase(args.begin());  // the id goes last, into the condition
  args.emplace_back(card->id);
  TOVARIN_TRY(db_->Exec(ctx,
                        "UPDATE content_cards SET tenant_id = ?, card_type = ?, title = ?, body = ?, payload = ?, "
                        "source_key = ?, status = ?, sort_order = ?, start_at = ?, end_at = ?, max_dismiss = ?, "
                        "seed_version = ?, created_at = ?, updated_at = ?, deleted_at = ? WHERE id = ?",
                        args));
  return Ok();
}

// The strict comparison complements the inclusive end in ListPublished: a card ending exactly at
// now is still shown and not marked. The mark itself carries the clock's time, not the now passed
// in. Cards already marked are skipped, so the result counts only newly marked ones.
Result<int64_t> ContentCardRepository::CleanupExpired(const Context& ctx, const Time& now) {
  if (!db_) return Fail(ErrDBNotInitialized());
  TOVARIN_ASSIGN_OR_RETURN(
      const auto r,
      db_->Exec(
          ctx, "UPDATE content_cards SET deleted_at = ? WHERE deleted_at IS NULL AND end_at IS NOT NULL AND end_at < ?",
          {Time::Now(), now}));
  return r.rows_affected;
}

// The card id is not checked against content_cards, so a dismissal may refer to a card that does
// not exist. An unset expires_at means it never expires.
Status ContentCardRepository::CreateDismissal(const Context& ctx, ContentCardDismissal* d) {
  if (!db_) return Fail(ErrDBNotInitialized());
  if (!d || d->id.empty()) return Fail("content_cards: dismissal ID required");
  if (d->tenant_id.empty()) d->tenant_id = "default";
  if (d->user_id.empty()) d->user_id = "default";
  if (d->scope.empty()) d->scope = content_cards::kScopeInstance;
  if (d->created_at.IsZero()) d->created_at = Time::Now();
  TOVARIN_TRY(
      db_->Exec(ctx,
                "INSERT INTO content_card_dismissals (id, card_id, tenant_id, user_id, scope, expires_at, "
                "created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                {d->id, d->card_id, d->tenant_id, d->user_id, d->scope, d->expires_at, d->created_at}));
  return Ok();
}

Result<int64_t> ContentCardRepository::CountDismissals(const Context& ctx, const std::string& card_id,
                                                       const std::string& tenant_id, const std::string& user_id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  return db_->QueryInt(ctx,
                       "SELECT COUNT(*) FROM content_card_dismissals WHERE card_id = ? AND tenant_id = ? AND "
                       "user_id = ? AND (expires_at IS NULL OR expires_at >= ?)",
                       {card_id, tenant_id, user_id, Time::Now()});
}

// The database check and any query error come from CountDismissals and are passed on unchanged.
Result<bool> ContentCardRepository::HasActiveDismissal(const Context& ctx, const std::string& card_id,
                                                       const std::string& tenant_id, const std::string& user_id) {
  TOVARIN_ASSIGN_OR_RETURN(const int64_t n, CountDismissals(ctx, card_id, tenant_id, user_id));
  return n > 0;
}

Result<std::set<std::string>> ContentCardRepository::ListDismissalKeys(const Context& ctx, const std::string& tenant_id,
                                                                       const std::string& user_id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  // The left join keeps dismissals without a card row. It does not look at the card's deletion
  // mark, so keys of marked cards are returned as well.
  TOVARIN_ASSIGN_OR_RETURN(
      const auto rows,
      db_->Query(ctx,
                 "SELECT c.source_key AS source_key FROM content_card_dismissals AS d "
                 "LEFT JOIN content_cards AS c ON c.id = d.card_id "
                 "WHERE d.tenant_id = ? AND d.user_id = ? AND (d.expires_at IS NULL OR d.expires_at >= ?)",
                 {tenant_id, user_id, Time::Now()}));
  std::set<std::string> keys;
  // The typed zero selects reading by position instead of by name. Several live dismissals of one
  // card collapse into a single key in the set.
  for (const auto& r : rows) keys.insert(r.Text(size_t{0}));
  return keys;
}

// A dismissal expiring exactly at now is kept, in line with the inclusive test for live ones, and
// one without an expiry is never removed.
Result<int64_t> ContentCardRepository::CleanupExpiredDismissals(const Context& ctx, const Time& now) {
  if (!db_) return Fail(ErrDBNotInitialized());
  TOVARIN_ASSIGN_OR_RETURN(
      const auto r,
      db_->Exec(ctx, "DELETE FROM content_card_dismissals WHERE expires_at IS NOT NULL AND expires_at < ?",
                {now}));
  return r.rows_affected;
}

}  // namespace tovarin::storage
