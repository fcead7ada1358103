// The tenant of a call, carried in the call context. Its key is its own:
// the token check's identity keys of the same name never see it.
#pragma once

#include <string>

#include "common/context.hpp"

namespace tovarin::tenant {

// Carries the tenant id (also when empty).
Context WithTenant(const Context& ctx, const std::string& tenant_id);
// The id put there by WithTenant; "" when absent.
std::string GetFromContext(const Context& ctx);

}  // namespace tovarin::tenant
