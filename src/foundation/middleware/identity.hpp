// Identity values in the call context that travels with a request into the
// services: written by the token check, read by storage to scope rows.
#pragma once

#include <string>

#include "common/context.hpp"

namespace tovarin::middleware {

struct AuthContextKeys {
  ContextKey<std::string> user_id{"user_id"};
  ContextKey<std::string> tenant_id{"tenant_id"};
  ContextKey<std::string> role{"role"};
  ContextKey<std::string> jti{"jti"};
  ContextKey<std::string> account_id{"account_id"};
};
// The keys of the identity key space (distinct from every other space).
const AuthContextKeys& AuthKeys();

// Writes all five identity values (the token check does this).
Context WithIdentity(const Context& ctx, const std::string& user_id, const std::string& tenant_id,
                     const std::string& role, const std::string& jti, const std::string& account_id);

// "" when absent or not text.
std::string TenantIDFromContext(const Context& ctx);
std::string AccountIDFromContext(const Context& ctx);
std::string UserIDFromContext(const Context& ctx);
std::string RoleFromContext(const Context& ctx);

// Sets tenant_id and user_id, each only when non-empty.
Context WithMemoryOwner(const Context& ctx, const std::string& tenant_id, const std::string& user_id);

}  // namespace tovarin::middleware
