#include "foundation/crypto/crypto.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/env.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "foundation/logging/logging.hpp"
#include "platform/files.hpp"

namespace tovarin::crypto {
namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

using platform::OsError;

std::string OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  if (code == 0) return std::string(what) + " failed";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  ERR_clear_error();
  return buf;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Reads the whole file; nullopt (with err set) when it cannot be read.
std::optional<std::string> ReadWhole(const std::string& path, int& err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Writes data as path, owner-only. With replace false an existing path is
// kept (another process won the race) and *kept is set.
Status WriteSecretFile(const std::string& path, std::string_view data, bool replace, bool* kept) {
  const auto if_exists = replace ? platform::IfExists::kReplace : platform::IfExists::kKeep;
  TOVARIN_ASSIGN_OR_RETURN(const bool written, platform::WriteFileAtomic(path, data, 0600, if_exists));
  if (!written) *kept = true;
  return Ok();
}

// Padded standard Base64 (line breaks skipped), or nullopt.
std::optional<std::string> DecodeStdBase64(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (c != '\r' && c != '\n');
  if (n % 4 != 0) return std::nullopt;
  auto decoded = Base64Decode(s);
  if (!decoded) return std::nullopt;
  return *decoded;
}

std::mutex g_init_mu;
std::atomic<bool> g_warned_unopenable{false};

}  // namespace

Result<std::string> InitMasterKey(const std::string& data_dir) {
  if (std::string k = TrimSpace(Getenv(kMasterKeyEnv)); !k.empty()) return k;

  std::lock_guard lk(g_init_mu);
  const std::string path = JoinPath(data_dir, kMasterKeyFile);
  int err = 0;
  bool exists = false;
  if (auto content = ReadWhole(path, err)) {
    exists = true;
    if (std::string k = TrimSpace(*content); !k.empty()) return k;
    // The file is kept in the key's format and a fresh key replaces it, but
    // whatever the lost key encrypted can no longer be read: say so loudly.
    logging::L().Error("主密钥文件为空，已生成新主密钥；此前加密保存的值将无法解密", {logging::F("path", path)});
  } else if (err != ENOENT && err != ENOTDIR) {
    return Fail(Wrap(OsError("open", path, err), "read master key file"));
  }

  if (!data_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec) return Fail(Wrap(Errorf("mkdir {}: {}", data_dir, ec.message()), "create data dir for master key"));
  }

  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof(raw)) != 1) {
    return Fail(Wrap(Error::New(OpenSSLError("RAND_bytes")), "generate master key"));
  }
  std::string key = Base64Encode(std::string_view(reinterpret_cast<const char*>(raw), sizeof(raw)));
  OPENSSL_cleanse(raw, sizeof(raw));

  bool kept = false;
  if (auto st = WriteSecretFile(path, key, /*replace=*/exists, &kept); !st) {
    return Fail(Wrap(st.error(), "write master key file"));
  }
  if (kept) {
    // Another process wrote its key first: use that one.
    if (auto content = ReadWhole(path, err)) {
      if (std::string k = TrimSpace(*content); !k.empty()) return k;
    }
    return Fail(Wrap(OsError("open", path, err ? err : EIO), "read master key file"));
  }
  return key;
}

APIKeyCrypto::APIKeyCrypto(std::string_view master_key) {
  if (master_key.empty()) return;
  for (size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<uint8_t>(master_key[i % master_key.size()]);
}

Result<std::string> APIKeyCrypto::Encrypt(std::string_view plaintext) const {
  if (plaintext.empty()) return std::string();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) {
    return Fail(Wrap(Error::New(OpenSSLError("EVP_EncryptInit_ex")), "create cipher"));
  }
  std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
  auto* buf = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(buf, kNonceSize) != 1) {
    return Fail(Wrap(Error::New(OpenSSLError("RAND_bytes")), "generate nonce"));
  }
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), buf) != 1) {
    return Fail(Wrap(Error::New(OpenSSLError("EVP_EncryptInit_ex")), "create gcm"));
  }
  int len = 0;
  if (EVP_EncryptUpdate(ctx.get(), buf + kNonceSize, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1) {
    return Fail(Wrap(Error::New(OpenSSLError("EVP_EncryptUpdate")), "seal"));
  }
  int fin = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), buf + kNonceSize + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, buf + kNonceSize + plaintext.size()) != 1) {
    return Fail(Wrap(Error::New(OpenSSLError("EVP_EncryptFinal_ex")), "seal"));
  }
  return Base64Encode(out);
}

Result<std::string> APIKeyCrypto::Decrypt(std::string_view encoded) const {
  if (encoded.empty()) return std::string();
  auto raw = DecodeStdBase64(encoded);
  if (!raw) return std::string(encoded);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) {
    return Fail(Wrap(Error::New(OpenSSLError("EVP_DecryptInit_ex")), "create cipher"));
  }
  if (raw->size() < kNonceSize) return std::string(encoded);

  const auto* buf = reinterpret_cast<const unsigned char*>(raw->data());
  bool opened = false;
  std::string plain;
  if (raw->size() >= kNonceSize + kTagSize && EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), buf) == 1) {
    const size_t ct_len = raw->size() - kNonceSize - kTagSize;
    plain.resize(ct_len);
    int len = 0, fin = 0;
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    std::string tag = raw->substr(raw->size() - kTagSize);
    opened = EVP_DecryptUpdate(ctx.get(), out, &len, buf + kNonceSize, static_cast<int>(ct_len)) == 1 &&
             EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
             EVP_DecryptFinal_ex(ctx.get(), out + len, &fin) == 1;
  }
  ERR_clear_error();
  if (opened) return plain;
  if (IsEncrypted(encoded) && !g_warned_unopenable.exchange(true)) {
    logging::L().Warn("存储的密钥无法用当前主密钥解密，已按原值返回（主密钥可能已更换）",
                      {logging::F("value_len", static_cast<int64_t>(encoded.size()))});
  }
  return std::string(encoded);
}

bool IsEncrypted(std::string_view s) {
  if (s.empty()) return false;
  auto raw = DecodeStdBase64(s);
  return raw && raw->size() >= kNonceSize + kTagSize + 1;
}

Result<std::shared_ptr<APIKeyCrypto>> NewAPIKeyCrypto(std::string_view master_key) {
  if (master_key.empty()) return Fail("master key is empty");
  return std::make_shared<APIKeyCrypto>(master_key);
}

void detail::ResetUnopenableWarning() { g_warned_unopenable.store(false); }

std::shared_ptr<APIKeyCrypto> NewAPIKeyCryptoFromEnv(const std::string& data_dir) {
  auto key = InitMasterKey(data_dir);
  if (!key) return nullptr;
  auto c = NewAPIKeyCrypto(*key);
  return c ? *c : nullptr;
}

}  // namespace tovarin::crypto
