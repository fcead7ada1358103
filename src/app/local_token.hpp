// Access tokens the backend mints for its own loopback callers (the
// assistant's browser and computer-use tools calling the automation APIs),
// which pass the same token check as the web application.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/context.hpp"
#include "common/error.hpp"
#include "foundation/auth/jwt.hpp"

namespace tovarin::app {

inline constexpr std::chrono::minutes kLocalToolTokenTTL{5};
inline constexpr std::string_view kLocalToolUserID = "local";

using AccessTokenSource = std::function<Result<std::string>(const Context& ctx)>;

// Each call signs a fresh access token of five minutes for the local user
// (tenant "default", role "user").
AccessTokenSource LocalAccessTokenMinter(std::shared_ptr<const auth::JWTService> jwt);

}  // namespace tovarin::app
