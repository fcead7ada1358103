#include "foundation/secrets/secrets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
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
  // Every folder made on the way is owner-only; a failure shows in the write.
  fs::path made;
  for (const auto& part : dir) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) == 0) ::chmod(made.c_str(), 0700);
  }
  auto written = platform::WriteFileAtomic(file.string(), data, 0600);
  return written.has_value();
}

std::optional<std::string> ReadWhole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

std::string FreshSecret(const detail::RandomHexSource& random) {
  try {
    return random ? random(32) : RandomHex(32);
  } catch (const std::exception& e) {
    // Without randomness no secret can be made, and nothing may start unsigned.
    std::fprintf(stderr, "无法生成进程密钥（安全随机源不可用）: %s\n", e.what());
    std::fflush(stderr);
    _exit(1);
  }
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
  static const SecretWithSource resolved = detail::loadOrCreateJWTSecret(configured, "data");
  return resolved;
}

SecretWithSource resolveInboundSecret() {
  static const SecretWithSource resolved = detail::loadOrCreateInboundSecret(Getenv("TOVARIN_INBOUND_WEBHOOK_SECRET"), "data");
  return resolved;
}

}  // namespace tovarin::secrets

namespace tovarin::secrets::detail {

SecretWithSource loadOrCreateJWTSecret(const std::string& configured, const fs::path& data_dir,
                                  const RandomHexSource& random) {
  fs::path file = data_dir / "jwt_secret";
  if (!configured.empty()) return Resolved(configured, SecretSource::kConfigured, file);
  if (auto stored = ReadWhole(file); stored && stored->size() >= 16) {
    return Resolved(std::move(*stored), SecretSource::kFile, file);
  }
  std::string fresh = FreshSecret(random);
  const bool saved = WriteOwnerOnly(data_dir, file, fresh);
  return Resolved(std::move(fresh), saved ? SecretSource::kCreated : SecretSource::kCreatedUnsaved, file);
}

SecretWithSource loadOrCreateInboundSecret(const std::string& env_value, const fs::path& data_dir,
                                      const RandomHexSource& random) {
  fs::path file = data_dir / "inbound_secret";
  if (!TrimSpace(env_value).empty()) return Resolved(env_value, SecretSource::kConfigured, file);
  if (auto stored = ReadWhole(file)) {
    std::string trimmed = TrimSpace(*stored);
    if (trimmed.size() >= 32) return Resolved(std::move(trimmed), SecretSource::kFile, file);
  }
  std::string fresh = FreshSecret(random);
  const bool saved = WriteOwnerOnly(data_dir, file, fresh);
  SecretWithSource out =
      Resolved(std::move(fresh), saved ? SecretSource::kCreated : SecretSource::kCreatedUnsaved, file);
  if (!saved) out.source = "新建(未持久化，重启后失效，外部平台签名会失配)";
  return out;
}

}  // namespace tovarin::secrets::detail
