/*
 * Stores the caller's identity in a Context and reads it back. Writers derive a new Context one
 * value at a time, and readers look values up with the same key objects from AuthKeys.
 */
#include "foundation/middleware/identity.hpp"

namespace tovarin::middleware {

const AuthContextKeys& AuthKeys() {
  static const AuthContextKeys keys;
  return keys;
}

Context WithIdentity(const Context& ctx, const std::string& user_id, const std::string& tenant_id,
                     const std::string& role, const std::string& jti, const std::string& account_id) {
  const auto& k = AuthKeys();
  return ctx.WithValue(k.user_id, user_id)
      .WithValue(k.tenant_id, tenant_id)
      .WithValue(k.role, role)
      .WithValue(k.jti, jti)
      .WithValue(k.account_id, account_id);
}

std::string TenantIDFromContext(const Context& ctx) { return ctx.Text(AuthKeys().tenant_id); }
std::string AccountIDFromContext(const Context& ctx) { return ctx.Text(AuthKeys().account_id); }
std::string UserIDFromContext(const Context& ctx) { return ctx.Text(AuthKeys().user_id); }
std::string RoleFromContext(const Context& ctx) { return ctx.Text(AuthKeys().role); }

// An empty argument leaves the value already in ctx alone: with tenant "t1" and user "u1" stored,
// passing "" and "u2" gives t1 and u2.
Context WithMemoryOwner(const Context& ctx, const std::string& tenant_id, const std::string& user_id) {
  Context out = ctx;
  if (!tenant_id.empty()) out = out.WithValue(AuthKeys().tenant_id, tenant_id);
  if (!user_id.empty()) out = out.WithValue(AuthKeys().user_id, user_id);
  return out;
}

}  // namespace tovarin::middleware
