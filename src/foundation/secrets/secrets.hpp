// The access-token signing secret, resolved once per process: the setting
// (auth.jwt_secret / TOVARIN_AUTH_JWT_SECRET, when not empty) first, then the
// whole content of data/jwt_secret when it holds at least 16 bytes (taken as
// it is: a hand-written secret with a line break keeps it, so tokens signed
// with it stay valid), else a new random secret written there owner-only.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tovarin::secrets {

// Where the secret came from. Callers decide on this; the text beside it is
// only for the log.
enum class SecretSource {
  kConfigured,      // the setting or its environment variable
  kFile,            // read back from the secret file
  kCreated,         // new, and written to the secret file
  kCreatedUnsaved,  // new, but the file could not be written: lost at restart
};

// The log text of a source: "env/配置", "文件", "新建" or
// "新建(未持久化，重启后失效)".
std::string_view SecretSourceText(SecretSource kind);

struct SecretWithSource {
  std::string secret;
  SecretSource kind = SecretSource::kConfigured;
  // SecretSourceText(kind), kept beside it for the log line.
  std::string source;
  // The file consulted ("data/jwt_secret").
  std::string path;
};

inline constexpr const char* kJWTSecretFile = "data/jwt_secret";

// Computed on the first call; later calls return the same answer whatever
// they pass.
SecretWithSource resolveJWTSecretWithSource(const std::string& configured);

inline constexpr const char* kInboundSecretFile = "data/inbound_secret";

// The secret that signs inbound events, resolved once per process:
// TOVARIN_INBOUND_WEBHOOK_SECRET when not blank (used as set), else the
// trimmed data/inbound_secret when it holds at least 32 bytes, else a new
// random value written there owner-only. An unsaved new value's source text
// warns that outside platforms' signatures will stop matching.
SecretWithSource resolveInboundSecret();

}  // namespace tovarin::secrets

namespace tovarin::secrets::detail {
// Hex text of n secure random bytes; throws when the source fails.
using RandomHexSource = std::function<std::string(size_t n)>;
// One resolution against a data directory, without the process-wide memo.
// A failing random source ends the process: the cause on standard error,
// exit status 1 (no secret can be made, so nothing may start).
SecretWithSource loadOrCreateJWTSecret(const std::string& configured, const std::filesystem::path& data_dir,
                                  const RandomHexSource& random = {});
SecretWithSource loadOrCreateInboundSecret(const std::string& env_value, const std::filesystem::path& data_dir,
                                      const RandomHexSource& random = {});
}  // namespace tovarin::secrets::detail
