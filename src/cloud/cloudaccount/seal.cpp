/*
 * Encrypts a secret into a prefixed text form and opens it again, with a 32-byte key kept in a
 * file. Both directions fetch the key afresh through SealKey, so that file is the only state they
 * share. Sealing may create the key file, but opening may not: a new key could not open what an
 * older one sealed. Once a value has the prefix, a failure in decoding, key lookup or decryption
 * comes back with errUnsealFailed among its causes.
 */
#include "cloud/cloudaccount/seal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/env.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "foundation/crypto/crypto.hpp"
#include "platform/files.hpp"

namespace tovarin::cloud::cloudaccount {

namespace {

constexpr size_t kKeyBytes = 32;

std::string KeyPath(const std::string& dir) { return dir + "/" + std::string(kSealKeyFile); }

// The key file's bytes; ENOENT is reported through *missing.
Result<std::string> ReadKeyFile(const std::string& path, bool* missing) {
  // With O_NOFOLLOW a symbolic link under the key's name fails with ELOOP, not ENOENT, so it
  // counts as an error and not as a missing key.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    const int err = errno;
    if (missing) *missing = err == ENOENT;
    return Fail(platform::OsError("open", path, err));
  }
  std::string out;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Copied before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Fail(platform::OsError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // One byte too many already settles the size check below, so a large file is not read to its
    // end: 300 bytes stop after the first 256.
    if (out.size() > kKeyBytes) break;
  }
  ::close(fd);
  if (out.size() != kKeyBytes) return Fail(Errorf("{}: key file must hold {} bytes", path, kKeyBytes));
  return out;
}

// The user's sealing key; with make, a missing key file is created (0600,
// in a 0700 folder). Two processes making it at once agree on the file that
// took the name first.
Result<std::string> SealKey(bool make) {
  const std::string dir = SealKeyDir();
  if (dir.empty()) return Fail("cannot locate the user's data folder ($XDG_DATA_HOME, $HOME)");
  const std::string path = KeyPath(dir);
  bool missing = false;
  auto key = ReadKeyFile(path, &missing);
  // Only a file that is truly absent is created. An unreadable or wrongly sized key is returned as
  // an error, because replacing it would leave values sealed under it unopenable.
  if (key || !missing || !make) return key;
  TOVARIN_TRY(platform::MkdirAll(dir, 0700));
  TOVARIN_TRY(platform::WriteFileAtomic(path, RandomBytes(kKeyBytes), 0600, platform::IfExists::kKeep));
  // Read back instead of using the bytes just generated: if another process took the name first,
  // its key is the one on disk.
  return ReadKeyFile(path, nullptr);
}

}  // namespace

const Error& errUnsealFailed() {
  static const Error e = Error::Sentinel("本地凭据解封失败（可能因系统用户上下文变化），需重新登录");
  return e;
}

std::string SealKeyDir() {
  if (std::string xdg = Getenv("XDG_DATA_HOME"); !xdg.empty()) return xdg + "/tovarin";
  if (std::string home = Getenv("HOME"); !home.empty()) return home + "/.local/share/tovarin";
  return {};
}

Result<std::string> sealSecret(std::string_view plain) {
  if (plain.empty()) return std::string();
  auto key = SealKey(/*make=*/true);
  if (!key) return Fail(Wrap(key.error(), "DPAPI 加密失败"));
  crypto::APIKeyCrypto aead(*key);
  auto sealed = aead.Encrypt(plain);
  if (!sealed) return Fail(Wrap(sealed.error(), "DPAPI 加密失败"));
  return std::string(kSealedPrefix) + *sealed;
}

Result<std::string> unsealSecret(std::string_view stored) {
  if (stored.empty()) return std::string();
  if (!stored.starts_with(kSealedPrefix)) return std::string(stored);
  const std::string_view blob = stored.substr(kSealedPrefix.size());
  // Decoded only to report bad base64 with its own message; Decrypt below takes the encoded text.
  if (auto raw = Base64Decode(blob); !raw) {
    return Fail(Error::WithCauses(errUnsealFailed().message() + ": base64 解码失败: " + raw.error().message(),
                                  {errUnsealFailed()}));
  }
  auto opened = [&]() -> Result<std::string> {
    TOVARIN_ASSIGN_OR_RETURN(const std::string key, SealKey(/*make=*/false));
    crypto::APIKeyCrypto aead(key);
    TOVARIN_ASSIGN_OR_RETURN(std::string plain, aead.Decrypt(blob));
    // Decrypt hands back what it cannot open unchanged.
    if (plain == blob) return Fail("cipher: message authentication failed");
    return plain;
  }();
  if (!opened) {
    const Error reason = Wrap(opened.error(), "DPAPI 解密失败");
    return Fail(Error::WithCauses(errUnsealFailed().message() + ": " + reason.message(), {errUnsealFailed(), reason}));
  }
  std::string plain = std::move(*opened);
  while (!plain.empty() && plain.back() == '\0') plain.pop_back();
  return plain;
}

}  // namespace tovarin::cloud::cloudaccount
