// Expert agent templates (agent_templates): built-in experts without an
// account, seen by everyone, and users' own experts scoped to their account.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "storage/agent/expert_template.hpp"
#include "storage/db.hpp"

namespace tovarin::storage {

// Every read, update and delete sees the call's own account's templates and
// every template without an account; a call without an account sees all.
class ExpertAgentTemplateRepository final : public agent::ExpertAgentTemplateStore {
 public:
  explicit ExpertAgentTemplateRepository(DBPtr db) : db_(std::move(db)) {}

  // An empty id gets a new UUID; a user template takes the call's account,
  // a system template none. Writes id and times back.
  Status Create(const Context& ctx, agent::ExpertAgentTemplate* tmpl) override;
  // Rewrites the editable columns (never is_system, account or created_at).
  // No row in scope: a not-found error (IsRecordNotFound).
  Status Update(const Context& ctx, agent::ExpertAgentTemplate* tmpl) override;
  // Every template of the name in scope; none is no error.
  Status Delete(const Context& ctx, const std::string& name) override;
  // The smallest id of the name; nullopt for an empty name or no match.
  Result<std::optional<agent::ExpertAgentTemplate>> GetByName(const Context& ctx, const std::string& name) override;
  Result<std::optional<agent::ExpertAgentTemplate>> GetByID(const Context& ctx, const std::string& id) override;
  // Oldest first.
  Result<std::vector<agent::ExpertAgentTemplate>> List(const Context& ctx) override;
  // A LIKE search in the stored capability list, oldest first: ASCII case
  // is ignored and a capability also matches inside a longer one.
  Result<std::vector<agent::ExpertAgentTemplate>> FindByCapability(const Context& ctx,
                                                                   const std::string& capability) override;

 private:
  DBPtr db_;
};

std::shared_ptr<ExpertAgentTemplateRepository> NewExpertAgentTemplateRepository(DBPtr db);

}  // namespace tovarin::storage
