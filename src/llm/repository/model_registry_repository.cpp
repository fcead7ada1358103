/*
 * Stores the model registry in one table and keeps its API keys sealed there. Reads and writes by
 * callers are limited to the account in the context, whereas the two start-up repairs address
 * built-in rows by name alone. Writes pass the key through KeyForStorage; the reads for providers
 * open it again with DecryptInPlace, and the other reads return it as stored. Single-row lookups
 * are cached against the table's version, and opened keys are remembered, each cache under its own
 * mutex. A cipher must be installed before a non-empty key can be written.
 */
#include "llm/repository/model_registry_repository.hpp"

#include <fmt/format.h>

#include "common/record.hpp"
#include "common/text.hpp"
#include "foundation/middleware/identity.hpp"
#include "storage/catalogue.hpp"
#include "storage/migrate.hpp"
#include "storage/query.hpp"

namespace tovarin::llm::repository {

using logging::F;
using storage::Args;
using storage::Where;

namespace {

// Every column but fallback_from, which only GetDefaultFallback reads.
constexpr const char* kColumns =
    "id, name, provider, display_name, max_tokens, context_window, enabled, api_base, api_key, is_custom, category, "
    "capabilities, cost_per_m_input, cost_per_m_output, is_default, is_locked, routing_method, account_id, "
    "created_at, updated_at";

// Create puts this in place of a token limit of 0; Update writes a 0 as it is.
constexpr int kDefaultMaxTokens = 16384;

// Both an empty column and the text "null" mean no capabilities. Anything else must be a JSON
// array of strings, or the row counts as undecodable.
Result<std::vector<std::string>> DecodeCapabilities(const std::string& text) {
  if (text.empty() || text == "null") return std::vector<std::string>{};
  return FromJsonText<std::vector<std::string>>(text);
}

// The counterpart of DecodeCapabilities: an empty list is stored as the text "null" and comes back
// as an empty list.
std::string EncodeCapabilities(const std::vector<std::string>& caps) {
  if (caps.empty()) return "null";
  return Dump(ToJson(caps));
}

// The row without its capabilities (decoded by the caller).
ModelRegistryRow FromRow(const storage::Row& r) {
  ModelRegistryRow m;
  m.id = r.Int("id");
  m.name = r.Text("name");
  m.provider = r.Text("provider");
  m.display_name = r.Text("display_name");
  m.max_tokens = static_cast<int>(r.Int("max_tokens"));
  m.context_window = static_cast<int>(r.Int("context_window"));
  m.enabled = r.Bool("enabled");
  m.api_base = r.Text("api_base");
  m.api_key = r.Text("api_key");
  m.is_custom = r.Bool("is_custom");
  m.category = r.Text("category");
  m.cost_per_m_input = r.Real("cost_per_m_input");
  m.cost_per_m_output = r.Real("cost_per_m_output");
  m.is_default = r.Bool("is_default");
  m.is_locked = r.Bool("is_locked");
  m.routing_method = r.Text("routing_method");
  m.account_id = r.Text("account_id");
  m.created_at = r.TimeOf("created_at");
  m.updated_at = r.TimeOf("updated_at");
  return m;
}

// Bad capabilities fail the whole row. List skips such a row, while Get and GetDefault return the
// error to the caller.
Result<ModelRegistryRow> DecodeRow(const storage::Row& r) {
  ModelRegistryRow m = FromRow(r);
  TOVARIN_ASSIGN_OR_RETURN(m.capabilities, DecodeCapabilities(r.Text("capabilities")));
  return m;
}

// For Update and Delete, which learn from a count of zero affected rows that the name is missing.
Error NotFoundInRegistry(const std::string& name) { return Errorf("model {} not found in registry", GoQuote(name)); }

}  // namespace

const Error& ErrNoKeyCipher() {
  static const Error e = Error::Sentinel("model_registry: no key cipher installed, refusing to store api_key in clear");
  return e;
}

std::shared_ptr<ModelRegistryRepository> NewModelRegistryRepository(storage::DBPtr db, logging::Logger log) {
  return std::make_shared<ModelRegistryRepository>(std::move(db), std::move(log));
}

Status ModelRegistryRepository::AutoMigrate(const Context& ctx) {
  if (!db_) return Fail(storage::ErrDBNotInitialized());
  const storage::TableDef* def = storage::Catalogue::Get().Find(ModelRegistryRow::TableName());
  // The table definition comes from the catalogue, so the table has to be declared there before
  // this runs.
  if (def == nullptr) return Fail("model_registry: table not declared");
  return storage::AutoMigrateTable(ctx, *db_, *def, true);
}

// Gives the text to put in the key column. Create passes false for keep_ciphertext and so seals
// whatever it gets; Update passes true, because its caller may have read the row with Get and
// still hold the stored form.
Result<std::string> ModelRegistryRepository::KeyForStorage(const std::string& key, bool keep_ciphertext,
                                                           const char* op) const {
  // Tested before the cipher, so a model without a key can be stored when no cipher is installed.
  if (key.empty()) return std::string();
  if (!cipher_) return Fail(ErrNoKeyCipher());
  if (keep_ciphertext && crypto::IsEncrypted(key)) {
    // A key read back in stored form and written again: it opens under the
    // installed cipher, so sealing it again would make it unusable.
    auto plain = cipher_->Decrypt(key);
    // The key must open and the result must differ from it. Text that only looks encrypted falls
    // through and is sealed like a plain key.
    if (plain && *plain != key) return key;
  }
  auto sealed = cipher_->Encrypt(key);
  if (!sealed) return Fail(Wrap(sealed.error(), "encrypt api_key for {}", op));
  return *sealed;
}

namespace {
// Also bounds the set of keys already warned about. A full cache is emptied as a whole, which
// costs some repeated decryption but needs no record of use.
constexpr size_t kOpenedKeysMax = 256;
constexpr size_t kCachedRowsMax = 256;
}  // namespace

// Replaces the stored key by the plain one where it can. On failure the row keeps its stored text
// and the caller gets no error, so that legacy keys kept in clear go on working. The lock is not
// held while decrypting; two threads may therefore open the same key at once, and both store the
// same result.
void ModelRegistryRepository::DecryptInPlace(ModelRegistryRow& row, bool log_id) const {
  if (!cipher_ || row.api_key.empty()) return;
  {
    std::lock_guard lk(opened_mu_);
    if (auto it = opened_.find(row.api_key); it != opened_.end()) {
      row.api_key = it->second;
      return;
    }
  }
  auto plain = cipher_->Decrypt(row.api_key);
  if (!plain) {
    // Once per stored key: a legacy key is read on every call.
    {
      std::lock_guard lk(opened_mu_);
      if (warned_.size() >= kOpenedKeysMax) warned_.clear();
      // Keeps a hash rather than the key itself. A failed insert means that this key has been
      // reported before.
      if (!warned_.insert(std::hash<std::string>{}(row.api_key)).second) return;
    }
    if (log_id) {
      log_.Warn("model_registry: decrypt api_key failed (may be plaintext legacy)",
                {F("id", row.id), F("name", row.name), logging::Err(plain.error())});
    } else {
      log_.Warn("model_registry: decrypt api_key failed (may be plaintext legacy)",
                {F("name", row.name), logging::Err(plain.error())});
    }
    return;
  }
  {
    std::lock_guard lk(opened_mu_);
    if (opened_.size() >= kOpenedKeysMax) opened_.clear();
    // Must come before the row's key is overwritten below, since the stored form is the lookup
    // key.
    opened_.insert_or_assign(row.api_key, *plain);
  }
  row.api_key = std::move(*plain);
}

// Returns keys in stored form. A failed query is an error, but an undecodable row is only left
// out, so the result can be shorter than the table.
Result<std::vector<ModelRegistryRow>> ModelRegistryRepository::List(const Context& ctx) {
  if (!db_) return Fail(storage::ErrDBNotInitialized());
  Where w;
  w.And(storage::AccountScope(ctx));
  auto rows =
      db_->Query(ctx, fmt::format("SELECT {} FROM model_registry{} ORDER BY id ASC", kColumns, w.SQL()), w.args());
  if (!rows) {
    log_.Warn("model_registry: list failed", {logging::Err(rows.error())});
    return Fail(rows.error());
  }
  std::vector<ModelRegistryRow> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    auto row = DecodeRow(r);
    if (!row) {
      // One bad row must not hide every other model.
      log_.Warn("model_registry: 跳过 capabilities 无效的行",
                {F("id", r.Int("id")), F("name", r.Text("name")), F("capabilities_raw", r.Text("capabilities")),
                 logging::Err(row.error())});
      continue;
    }
    out.push_back(std::move(*row));
  }
  return out;
}

Result<std::vector<ModelRegistryRow>> ModelRegistryRepository::ListForProvider(const Context& ctx) {
  TOVARIN_ASSIGN_OR_RETURN(auto rows, List(ctx));
  for (auto& row : rows) DecryptInPlace(row, true);
  return rows;
}

// Answers from the cache while the table's version is unchanged, otherwise reads the row and
// stores it under the version seen at the start. Example: a read starts at version 7 and a write
// moves it to 8; the result is stored as 7, so the next call sees 8 and reads again.
Result<std::optional<ModelRegistryRow>> ModelRegistryRepository::Get(const Context& ctx, const std::string& name) {
  if (!db_) return Fail(storage::ErrDBNotInitialized());
  // Read once, so that the cache key and the query's scope are sure to speak of the same account.
  const std::string account = middleware::AccountIDFromContext(ctx);
  std::string cache_key = name;
  // The separator keeps pairs apart: without it, name "ab" with account "c" and name "a" with
  // account "bc" would share one entry.
  cache_key.push_back('\0');
  cache_key += account;
  // Taken before the read: a change committed while it runs moves the
  // version on, so what this read stores is never taken for newer.
  const uint64_t version = db_->TableVersion("main", ModelRegistryRow::TableName());
  if (!db_->Closed()) {  // a closed database answers as it always did
    std::lock_guard lk(rows_mu_);
    if (auto it = rows_.find(cache_key); it != rows_.end() && it->second.version == version) return it->second.row;
  }
  Where w;
  w.And("name = ?", {name});
  w.And(storage::AccountScopeFor(account));
  auto found = db_->QueryRow(
      ctx, fmt::format("SELECT {} FROM model_registry{} ORDER BY id ASC LIMIT 1", kColumns, w.SQL()), w.args());
  // Starts out as "no such row". A missing name is thus a normal result and is cached like a found
  // one, until the table's version moves.
  Result<std::optional<ModelRegistryRow>> out = std::optional<ModelRegistryRow>();
  if (!found) {
    out = Fail(found.error());
  } else if (found->has_value()) {
    auto row = DecodeRow(**found);
    if (row) {
      out = std::optional<ModelRegistryRow>(std::move(*row));
    } else {
      out = Fail(row.error());
    }
  }
  // Errors leave before the cache is touched, so a failed read is tried again on the next call.
  if (!out) {
    log_.Warn("model_registry: get failed", {F("name", name), logging::Err(out.error())});
    return out;
  }
  std::lock_guard lk(rows_mu_);
  if (rows_.size() >= kCachedRowsMax) rows_.clear();
  // Holds the key as stored; the plain form never enters this cache.
  rows_[std::move(cache_key)] = CachedRow{version, *out};
  return out;
}

Result<std::optional<ModelRegistryRow>> ModelRegistryRepository::GetForProvider(const Context& ctx,
                                                                                const std::string& name) {
  // Get returns a copy, so opening the key here does not change the cached row.
  TOVARIN_ASSIGN_OR_RETURN(auto row, Get(ctx, name));
  if (row) DecryptInPlace(*row, false);
  return row;
}

Status ModelRegistryRepository::Create(const Context& ctx, ModelRegistryRow& row) {
  if (!db_) return Fail(storage::ErrDBNotInitialized());
  TOVARIN_ASSIGN_OR_RETURN(const std::string stored_key, KeyForStorage(row.api_key, false, "create"));
  // Works on a copy, so a failed insert leaves the caller's row untouched. After success the
  // assigned values are copied back, but not the sealed key: the caller keeps the key it passed
  // in.
  ModelRegistryRow w = row;
  w.api_key = stored_key;
  // A custom row without an owner goes to the calling account. A built-in row keeps its empty
  // account, which marks it as shared.
  if (w.is_custom && w.account_id.empty()) w.account_id = middleware::AccountIDFromContext(ctx);
  // The zero values of the two columns with other defaults take the default.
  if (w.max_tokens == 0) w.max_tokens = kDefaultMaxTokens;
  w.enabled = true;
  const Time now = Time::Now();
  w.created_at = now;
  w.updated_at = now;

  std::string cols =
      "name, provider, display_name, max_tokens, context_window, enabled, api_base, api_key, is_custom, category, "
      "capabilities, cost_per_m_input, cost_per_m_output, is_default, fallback_from, is_locked, routing_method, "
      "account_id, created_at, updated_at";
  // One mark per column; the columns, the marks and the arguments must stay in the same order.
  std::string marks = "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?";
  Args args{w.name,
            w.provider,
            w.display_name,
            w.max_tokens,
            w.context_window,
            w.enabled,
            w.api_base,
            w.api_key,
            w.is_custom,
            w.category,
            EncodeCapabilities(w.capabilities),
            w.cost_per_m_input,
            w.cost_per_m_output,
            w.is_default,
            w.fallback_from,
            w.is_locked,
            w.routing_method,
            w.account_id,
            w.created_at,
            w.updated_at};
  // A preset id goes to the front of all three lists together. With id 0 the database picks one,
  // which is read back below.
  if (w.id != 0) {
    cols = "id, " + cols;
    marks = "?, " + marks;
    args.insert(args.begin(), storage::Arg(w.id));
  }
  auto r = db_->Exec(ctx, fmt::format("INSERT INTO model_registry ({}) VALUES ({})", cols, marks), args);
  if (!r) {
    log_.Warn("model_registry: create failed", {F("name", row.name), logging::Err(r.error())});
    return Fail(r.error());
  }
  row.id = w.id != 0 ? w.id : r->last_insert_id;
  row.account_id = w.account_id;
  row.max_tokens = w.max_tokens;
  row.enabled = w.enabled;
  row.created_at = now;
  row.updated_at = now;
  return Ok();
}

// Overwrites all the listed columns, so the caller must pass a complete row: an empty api_key
// clears the stored one. The default mark, the remembered fallback and the owner are not written
// here; the first two change through SetDefaultImpl.
Status ModelRegistryRepository::Update(const Context& ctx, const ModelRegistryRow& row) {
  if (!db_) return Fail(storage::ErrDBNotInitialized());
  TOVARIN_ASSIGN_OR_RETURN(const std::string stored_key, KeyForStorage(row.api_key, true, "update"));
  Where w;
  w.And("name = ?", {row.name});
  w.And(storage::AccountScope(ctx));
  Args args{row.provider,         row.display_name,
            row.max_tokens,       row.context_window,
            row.enabled,          row.api_base,
            stored_key,           row.is_custom,
            row.category,         EncodeCapabilities(row.capabilities),
            row.cost_per_m_input, row.cost_per_m_output,
            row.routing_method,   row.is_locked,
            Time::Now()};
  // The scope's arguments follow the SET values because the WHERE clause comes last in the
  // statement.
  for (const auto& a : w.args()) args.push_back(a);
  auto r = db_->Exec(ctx,
                     "UPDATE model_registry SET provider = ?, display_name = ?, max_tokens = ?, context_window = ?, "
                     "enabled = ?, api_base = ?, api_key = ?, is_custom = ?, category = ?, capabilities = ?, "
                     "cost_per_m_input = ?, cost_per_m_output = ?, routing_method = ?, is_locked = ?, updated_at = ?" +
                         w.SQL(),
                     args);
  if (!r) {
    log_.Warn("model_registry: update failed", {F("name", row.name), logging::Err(r.error())});
    return Fail(r.error());
  }
  // A name outside the caller's scope gives the same answer as one that does not exist.
  if (r->rows_affected == 0) return Fail(NotFoundInRegistry(row.name));
  return Ok();
}

Status ModelRegistryRepository::Delete(const Context& ctx, const std::string& name) {
  if (!db_) return Fail(storage::ErrDBNotInitialized());
  Where w;
  w.And("name = ?", {name});
  w.And(storage::AccountScope(ctx));
  auto r = db_->Exec(ctx, "DELETE FROM model_registry" + w.SQL(), w.args());
  if (!r) {
    log_.Warn("model_registry: delete failed", {F("name", name), logging::Err(r.error())});
    return Fail(r.error());
  }
  if (r->rows_affected == 0) return Fail(NotFoundInRegistry(name));
  return Ok();
}

// Moves the default mark within the caller's scope and notes in the new row which model it stands
// in for. With "a" as default, a switch to "b" with from "a" clears both columns on "a" and sets
// them on "b", after which GetDefaultFallback returns "a".
Status ModelRegistryRepository::SetDefaultImpl(const Context& ctx, const std::string& name, const std::string& from) {
  if (!db_) return Fail(storage::ErrDBNotInitialized());
  const storage::Clause scope = storage::AccountScope(ctx);
  return db_->Transaction(ctx, [&](storage::Tx& tx) -> Status {
    // Unmarking must come first; the other way round it would also clear the row just marked.
    Where unmark;
    unmark.And("is_default = ?", {true});
    unmark.And(scope);
    Args unmark_args{false, std::string()};
    for (const auto& x : unmark.args()) unmark_args.push_back(x);
    TOVARIN_TRY(
        tx.Exec(ctx, "UPDATE model_registry SET is_default = ?, fallback_from = ?" + unmark.SQL(), unmark_args));
    Where mark;
    mark.And("name = ?", {name});
    mark.And(scope);
    Args a{true, from};
    for (const auto& x : mark.args()) a.push_back(x);
    TOVARIN_ASSIGN_OR_RETURN(
        const auto r, tx.Exec(ctx, "UPDATE model_registry SET is_default = ?, fallback_from = ?" + mark.SQL(), a));
    // The old default is already unmarked at this point, so the failure is returned from inside
    // the transaction rather than checked after it.
    if (r.rows_affected == 0) return Fail(Errorf("model {} not found", GoQuote(name)));
    return Ok();
  });
}

Status ModelRegistryRepository::SetDefault(const Context& ctx, const std::string& name) {
  // The empty name also wipes any remembered fallback, which makes this switch a lasting one.
  return SetDefaultImpl(ctx, name, "");
}

Status ModelRegistryRepository::SetDefaultWithFallback(const Context& ctx, const std::string& name,
                                                       const std::string& from) {
  return SetDefaultImpl(ctx, name, from);
}

Status ModelRegistryRepository::ClearDefaultFallback(const Context& ctx) {
  if (!db_) return Fail(storage::ErrDBNotInitialized());
  Where w;
  // Touches only rows that remember something and leaves the default mark alone. Finding none is a
  // success.
  w.And("fallback_from <> ?", {std::string()});
  w.And(storage::AccountScope(ctx));
  Args a{std::string()};
  for (const auto& x : w.args()) a.push_back(x);
  TOVARIN_TRY(db_->Exec(ctx, "UPDATE model_registry SET fallback_from = ?" + w.SQL(), a));
  return Ok();
}

Result<std::string> ModelRegistryRepository::GetDefaultFallback(const Context& ctx) {
  if (!db_) return Fail(storage::ErrDBNotInitialized());
  Where w;
  w.And("is_default = ?", {true});
  w.And(storage::AccountScope(ctx));
  TOVARIN_ASSIGN_OR_RETURN(
      const auto row,
      db_->QueryRow(ctx, "SELECT fallback_from FROM model_registry" + w.SQL() + " ORDER BY id ASC LIMIT 1", w.args()));
  // No default row and a default without a remembered fallback both give an empty string.
  if (!row) return std::string();
  return row->Text("fallback_from");
}

// Queries on each call, without the row cache, and returns the key in stored form. If several rows
// in scope are marked, the lowest id wins.
Result<std::optional<ModelRegistryRow>> ModelRegistryRepository::GetDefault(const Context& ctx) {
  if (!db_) return Fail(storage::ErrDBNotInitialized());
  Where w;
  w.And("is_default = ?", {true});
  w.And(storage::AccountScope(ctx));
  TOVARIN_ASSIGN_OR_RETURN(
      const auto found,
      db_->QueryRow(ctx, fmt::format("SELECT {} FROM model_registry{} ORDER BY id ASC LIMIT 1", kColumns, w.SQL()),
                    w.args()));
  if (!found) return std::optional<ModelRegistryRow>();
  TOVARIN_ASSIGN_OR_RETURN(auto row, DecodeRow(*found));
  return std::optional<ModelRegistryRow>(std::move(row));
}

Result<bool> ModelRegistryRepository::RepairBuiltinRouting(const Context& ctx, const std::string& target,
                                                           const std::string& base, const std::string& routing_method,
                                                           bool enabled) {
  if (!db_) return Fail(storage::ErrDBNotInitialized());
  TOVARIN_ASSIGN_OR_RETURN(const auto current,
                           db_->First(ctx,
                                      "SELECT api_base, routing_method, enabled FROM model_registry "
                                      "WHERE name = ? AND is_custom = ? ORDER BY id ASC LIMIT 1",
                                      {target, false}));
  // Comparing first means that a start-up with nothing to repair writes nothing and leaves
  // updated_at alone.
  if (current.Text("api_base") == base && current.Text("routing_method") == routing_method &&
      current.Bool("enabled") == enabled) {
    return false;
  }
  auto r = db_->Exec(ctx,
                     "UPDATE model_registry SET api_base = ?, routing_method = ?, enabled = ?, updated_at = ? "
                     "WHERE name = ? AND is_custom = ?",
                     {base, routing_method, enabled, Time::Now(), target, false});
  if (!r) {
    log_.Warn("model_registry: repair builtin routing failed", {F("name", target), logging::Err(r.error())});
    return Fail(r.error());
  }
  return r->rows_affected > 0;
}

Result<bool> ModelRegistryRepository::RepairBuiltinContextWindow(const Context& ctx, const std::string& name,
                                                                 int window) {
  if (!db_) return Fail(storage::ErrDBNotInitialized());
  // A window below 1 is no usable value, so it counts as nothing to do, not as an error.
  if (window < 1) return false;
  // The condition on 0 does the check within the update itself. The first run changes 0 to the
  // window and returns true, a second one matches no row and returns false, and a window set by
  // other means is kept.
  auto r = db_->Exec(ctx,
                     "UPDATE model_registry SET context_window = ?, updated_at = ? "
                     "WHERE name = ? AND is_custom = ? AND context_window = 0",
                     {window, Time::Now(), name, false});
  if (!r) {
    log_.Warn("model_registry: repair builtin context window failed", {F("name", name), logging::Err(r.error())});
    return Fail(r.error());
  }
  return r->rows_affected > 0;
}

}  // namespace tovarin::llm::repository
