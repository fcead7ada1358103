#include "foundation/tenant/tenant.hpp"

namespace tovarin::tenant {

namespace {
// A key space of its own: the identity keys of the token check share the
// name "tenant_id" but are other key objects.
const ContextKey<std::string>& TenantKey() {
  static const ContextKey<std::string> key("tenant_id");
  return key;
}
}  // namespace

Context WithTenant(const Context& ctx, const std::string& tenant_id) { return ctx.WithValue(TenantKey(), tenant_id); }

std::string GetFromContext(const Context& ctx) { return ctx.Text(TenantKey()); }

}  // namespace tovarin::tenant
