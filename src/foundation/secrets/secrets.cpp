#include "foundation/secrets/secrets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "common/env.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "platform/files.hpp"

namespace tovarin::secrets {

namespace fs = std::filesystem;

namespace {

// Writes the secret owner-only through a temporary file and a rename, so a
// crash never leaves a half-written secret and an old file's looser mode
// does not survive.
bool WriteOwnerOnly(const fs::path& dir, const fs::path& file, const std::string& data) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return false;
    ::chmod(dir.c_str(), 0700);
  }
  auto written = platform::WriteFileAtomic(file.string(), data, 0600);
  return written.has_value();
}

SecretWithSource Resolved(std::string secret, SecretSource kind, const fs::path& file) {
  return SecretWithSource{std::move(secret), kind, std::string(SecretSourceText(kind)), file.string()};
}

}  // namespace

std::string_view SecretSourceText(SecretSource kind) {
  switch (kind) {
    case SecretSource::kConfigured: return "env/配置";
    case SecretSource::kFile: return "文件";
    case SecretSource::kCreated: return "新建";
    case SecretSource::kCreatedUnsaved: return "新建(未持久化，重启后失效)";
  }
  return "";
}

SecretWithSource resolveJWTSecretWithSource(const std::string& configured) {
  // Resolved once, by the first caller; a plain static, as the program
  // leaves through _exit and nothing reads it from a static destructor.
  static const SecretWithSource resolved = detail::ResolveJWTSecret(configured, "data");
  return resolved;
}

SecretWithSource resolveInboundSecret() {
  static const SecretWithSource resolved = detail::ResolveInboundSecret(Getenv("TOVARIN_INBOUND_WEBHOOK_SECRET"), "data");
  return resolved;
}

}  // namespace tovarin::secrets

namespace tovarin::secrets::detail {

SecretWithSource ResolveJWTSecret(const std::string& configured, const fs::path& data_dir) {
  fs::path file = data_dir / "jwt_secret";
  if (!configured.empty()) return Resolved(configured, SecretSource::kConfigured, file);
  {
    std::ifstream in(file, std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      std::string stored = TrimSpace(ss.str());
      if (stored.size() > 15) return Resolved(stored, SecretSource::kFile, file);
    }
  }
  std::string fresh = RandomHex(32);
  const bool saved = WriteOwnerOnly(data_dir, file, fresh);
  return Resolved(std::move(fresh), saved ? SecretSource::kCreated : SecretSource::kCreatedUnsaved, file);
}

SecretWithSource ResolveInboundSecret(const std::string& env_value, const fs::path& data_dir) {
  fs::path file = data_dir / "inbound_secret";
  if (!TrimSpace(env_value).empty()) return Resolved(env_value, SecretSource::kConfigured, file);
  {
    std::ifstream in(file, std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      std::string stored = TrimSpace(ss.str());
      if (stored.size() >= 32) return Resolved(stored, SecretSource::kFile, file);
    }
  }
  std::string fresh = RandomHex(32);
  const bool saved = WriteOwnerOnly(data_dir, file, fresh);
  SecretWithSource out =
      Resolved(std::move(fresh), saved ? SecretSource::kCreated : SecretSource::kCreatedUnsaved, file);
  if (!saved) out.source = "新建(未持久化，重启后失效，外部平台签名会失配)";
  return out;
}

}  // namespace tovarin::secrets::detail
