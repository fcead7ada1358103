// Persona files (persona_files), one per account, agent and path. Files
// written without an account are the shared defaults every account sees;
// an account's own file for the same agent and path takes their place.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/logging/logging.hpp"
#include "foundation/persona/persona.hpp"
#include "storage/db.hpp"

namespace tovarin::storage {

class PersonaRepository : public persona::PersonaRepository {
 public:
  // The content of a file; "" and no error when there is none.
  virtual Result<std::string> GetContent(const Context& ctx, const std::string& agent_id, const std::string& path) = 0;
  // Saves a file with just agent, path and content (the account from the context).
  virtual Status SetContent(const Context& ctx, const std::string& agent_id, const std::string& path,
                            const std::string& content) = 0;
};

class PersonaFileRepository final : public PersonaRepository {
 public:
  PersonaFileRepository(DBPtr db, logging::Logger logger) : db_(std::move(db)), log_(std::move(logger)) {}

  // With an account in the context only that account's rows go; without
  // one, the rows of every account.
  Status Delete(const Context& ctx, const std::string& agent_id, const std::string& path) override;
  // With an account: its own file, else the shared one. Without: the shared
  // file, else the first by id.
  Result<std::optional<persona::PersonaFile>> Get(const Context& ctx, const std::string& agent_id,
                                                  const std::string& path) override;
  Result<std::string> GetContent(const Context& ctx, const std::string& agent_id, const std::string& path) override;
  // One file per path, ordered by path, chosen as Get chooses.
  Result<std::vector<persona::PersonaFile>> List(const Context& ctx, const std::string& agent_id) override;
  // Insert, or on the same (account, agent, path) a new content and time
  // under the first id. Needs the unique index NewPersonaRepository makes.
  Status Save(const Context& ctx, persona::PersonaFile* file) override;
  Status SetContent(const Context& ctx, const std::string& agent_id, const std::string& path,
                    const std::string& content) override;

 private:
  DBPtr db_;
  logging::Logger log_;
};

// Rebuilds the unique index idx_agent_path (account_id, agent_id, path);
// failures are only logged. Call once at start, after the migration.
std::shared_ptr<PersonaRepository> NewPersonaRepository(DBPtr db, logging::Logger logger);

// Replaces a former assistant name in every stored persona file, over all
// accounts and agents. Equal or empty names change nothing. Returns the
// number of rows changed (those whose content matches the old name,
// ignoring ASCII case).
Result<int64_t> RenamePersonaBrand(const DBPtr& db, const std::string& old_name, const std::string& new_name);

}  // namespace tovarin::storage
