// Conversations (chat.sessions), always within the caller's account scope.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/time.hpp"
#include "storage/db.hpp"

namespace tovarin::storage {

// A conversation as the chat service sees it.
struct Session {
  std::string id;
  std::string tenant_id;
  std::string user_id;
  std::string account_id;
  std::string title;
  std::string summary;
  Time created_at;
  Time updated_at;
};

// The chat service's session store.
class SessionStore {
 public:
  virtual ~SessionStore() = default;
  // Null session: an error. Writes the stored id and times back.
  virtual Status Create(const Context& ctx, Session* session) = 0;
  virtual Status Delete(const Context& ctx, const std::string& id) = 0;
  // nullopt and no error when there is no such session in scope.
  virtual Result<std::optional<Session>> FindByID(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::vector<Session>> ListByTenant(const Context& ctx, const std::string& tenant_id, int64_t limit,
                                                    int64_t offset) = 0;
  virtual Result<std::vector<Session>> ListByUser(const Context& ctx, const std::string& user_id, int64_t limit,
                                                  int64_t offset) = 0;
  virtual Status UpdateTitle(const Context& ctx, const std::string& id, const std::string& title) = 0;
};

class SessionRepository final : public SessionStore {
 public:
  explicit SessionRepository(DBPtr db) : db_(std::move(db)) {}

  // Inserts id, tenant, user, account, title and both times (an unset time
  // becomes now); the summary is stored empty, type and title source take
  // their defaults.
  Status Create(const Context& ctx, Session* session) override;
  // Real delete of the row in scope; messages and side records stay.
  // No row: an error wrapping ErrRecordNotFound().
  Status Delete(const Context& ctx, const std::string& id) override;
  Result<std::optional<Session>> FindByID(const Context& ctx, const std::string& id) override;
  // Newest update first; limit <= 0 is 20, at most 100; negative offset is 0.
  Result<std::vector<Session>> ListByTenant(const Context& ctx, const std::string& tenant_id, int64_t limit,
                                            int64_t offset) override;
  Result<std::vector<Session>> ListByUser(const Context& ctx, const std::string& user_id, int64_t limit,
                                          int64_t offset) override;
  // Sets title and updated_at. No row: an error wrapping ErrRecordNotFound().
  Status UpdateTitle(const Context& ctx, const std::string& id, const std::string& title) override;

 private:
  Result<std::vector<Session>> ListByField(const Context& ctx, const char* column, const std::string& value,
                                           int64_t limit, int64_t offset);
  DBPtr db_;
};

std::shared_ptr<SessionRepository> NewSessionRepository(DBPtr db);

}  // namespace tovarin::storage
