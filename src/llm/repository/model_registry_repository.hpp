// The model registry table (model_registry): one row per model the system
// can call. The repository owns the table, encrypts stored keys when a key
// cipher is installed, and scopes every statement but the start-up repairs
// to the call's account: a signed-in account sees its own rows and the
// shared ones (empty or NULL account), never another account's.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/time.hpp"
#include "foundation/crypto/crypto.hpp"
#include "foundation/logging/logging.hpp"
#include "storage/db.hpp"

namespace tovarin::llm::repository {

// One row; fallback_from names the previous default on a default set by
// SetDefaultWithFallback and is empty everywhere else.
struct ModelRegistryRow {
  int64_t id = 0;
  std::string name;
  std::string provider;
  std::string display_name;
  int max_tokens = 0;
  int context_window = 0;
  bool enabled = false;
  std::string api_base;
  std::string api_key;
  bool is_custom = false;
  std::string category;
  std::vector<std::string> capabilities;
  double cost_per_m_input = 0;
  double cost_per_m_output = 0;
  bool is_default = false;
  std::string fallback_from;
  bool is_locked = false;
  std::string routing_method;
  std::string account_id;
  Time created_at;
  Time updated_at;

  static constexpr const char* TableName() { return "model_registry"; }
};

class ModelRegistryRepository {
 public:
  // Without a key cipher: rows with a key are refused, stored keys are
  // handed out as stored.
  ModelRegistryRepository(storage::DBPtr db, logging::Logger log) : db_(std::move(db)), log_(std::move(log)) {}

  void SetCrypto(std::shared_ptr<crypto::APIKeyCrypto> cipher) {
    cipher_ = std::move(cipher);
    std::lock_guard lk(opened_mu_);
    opened_.clear();
  }
  bool HasCrypto() const { return cipher_ != nullptr; }

  // Creates the table, its missing columns and its two indexes.
  Status AutoMigrate(const Context& ctx);

  // By id; keys as stored; rows whose capabilities do not decode are left
  // out with a warning.
  Result<std::vector<ModelRegistryRow>> List(const Context& ctx);
  // List with plain keys.
  Result<std::vector<ModelRegistryRow>> ListForProvider(const Context& ctx);
  // nullopt and no error when there is no such row in scope.
  Result<std::optional<ModelRegistryRow>> Get(const Context& ctx, const std::string& name);
  // Get with the plain key.
  Result<std::optional<ModelRegistryRow>> GetForProvider(const Context& ctx, const std::string& name);
  // Inserts the whole row: max_tokens 0 becomes 16384, enabled false
  // becomes true; a custom row without an account gets the call's. The
  // row's id and times are written back.
  Status Create(const Context& ctx, ModelRegistryRow& row);
  // Writes the editable columns of the row with this name; never id, name,
  // is_default, fallback_from, account_id or created_at. A key that is
  // already a ciphertext under the installed cipher is stored as it is.
  Status Update(const Context& ctx, const ModelRegistryRow& row);
  Status Delete(const Context& ctx, const std::string& name);
  // In one transaction: unmark every default in scope, mark this row.
  Status SetDefault(const Context& ctx, const std::string& name);
  Status SetDefaultWithFallback(const Context& ctx, const std::string& name, const std::string& from);
  Status ClearDefaultFallback(const Context& ctx);
  Result<std::string> GetDefaultFallback(const Context& ctx);
  // The default row in scope with the lowest id; nullopt when none.
  Result<std::optional<ModelRegistryRow>> GetDefault(const Context& ctx);

  // Start-up repairs of built-in rows, never scoped.
  Result<bool> RepairBuiltinRouting(const Context& ctx, const std::string& target, const std::string& base,
                                    const std::string& routing_method, bool enabled);
  Result<bool> RepairBuiltinContextWindow(const Context& ctx, const std::string& name, int window);

 private:
  Result<std::string> KeyForStorage(const std::string& key, bool keep_ciphertext, const char* op) const;
  void DecryptInPlace(ModelRegistryRow& row, bool log_id) const;
  Status SetDefaultImpl(const Context& ctx, const std::string& name, const std::string& from);

  storage::DBPtr db_;
  logging::Logger log_;
  std::shared_ptr<crypto::APIKeyCrypto> cipher_;
  // Keys opened before, by their stored form: every routed call opens its
  // model's key, which costs tens of microseconds, and one stored form
  // always opens to the same key under one cipher. Memory only; emptied
  // when the cipher changes or when it grows past a few hundred.
  mutable std::mutex opened_mu_;
  mutable std::unordered_map<std::string, std::string> opened_;
  // Stored keys that did not open, by hash: each is warned about once.
  mutable std::unordered_set<size_t> warned_;
  // Rows read by name, per name and account, with the table's version when
  // they were read: every routed call looks its model up, and that
  // statement on the shared connection was the largest share of the time
  // before a call leaves. Any change to the table moves the version on and
  // the next lookup reads again. Emptied when it grows past a few hundred.
  struct CachedRow {
    uint64_t version = 0;
    std::optional<ModelRegistryRow> row;
  };
  std::mutex rows_mu_;
  std::unordered_map<std::string, CachedRow> rows_;
};

std::shared_ptr<ModelRegistryRepository> NewModelRegistryRepository(storage::DBPtr db, logging::Logger log);

// "model_registry: no key cipher installed, refusing to store api_key in clear".
const Error& ErrNoKeyCipher();

}  // namespace tovarin::llm::repository
