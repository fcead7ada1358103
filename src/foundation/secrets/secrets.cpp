#include "foundation/secrets/secrets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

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

}  // namespace

namespace detail {

SecretWithSource ResolveJWTSecret(const std::string& configured, const fs::path& data_dir) {
  fs::path file = data_dir / "jwt_secret";
  SecretWithSource out;
  out.path = file.string();
  if (!configured.empty()) {
    out.secret = configured;
    out.source = "env/配置";
    return out;
  }
  {
    std::ifstream in(file, std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      std::string stored = TrimSpace(ss.str());
      if (stored.size() > 15) {
        out.secret = stored;
        out.source = "文件";
        return out;
      }
    }
  }
  out.secret = RandomHex(32);
  out.source = WriteOwnerOnly(data_dir, file, out.secret) ? "新建" : "新建(未持久化，重启后失效)";
  return out;
}

}  // namespace detail

SecretWithSource resolveJWTSecretWithSource(const std::string& configured) {
  // Resolved once, by the first caller; a plain static, as the program
  // leaves through _exit and nothing reads it from a static destructor.
  static const SecretWithSource resolved = detail::ResolveJWTSecret(configured, "data");
  return resolved;
}

}  // namespace tovarin::secrets
