// The access-token signing secret, resolved once per process: the setting
// (auth.jwt_secret / TOVARIN_AUTH_JWT_SECRET) first, then the file
// data/jwt_secret, else a new random secret written there owner-only.
#pragma once

#include <filesystem>
#include <string>

namespace tovarin::secrets {

struct SecretWithSource {
  std::string secret;
  // "env/配置", "文件", "新建" or "新建(未持久化，重启后失效)".
  std::string source;
  // The file consulted ("data/jwt_secret").
  std::string path;
};

inline constexpr const char* kJWTSecretFile = "data/jwt_secret";

// Computed on the first call; later calls return the same answer whatever
// they pass.
SecretWithSource resolveJWTSecretWithSource(const std::string& configured);

namespace detail {
// One resolution against a data directory, without the process-wide memo.
SecretWithSource ResolveJWTSecret(const std::string& configured, const std::filesystem::path& data_dir);
}  // namespace detail

}  // namespace tovarin::secrets
