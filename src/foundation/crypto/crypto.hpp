// Encryption of stored provider keys. One process-wide master key (from the
// environment, the key file in the data folder, or newly made and written
// there owner-only) gives a 32-byte AES key; stored values are Base64 of a
// 12-byte nonce followed by the AES-256-GCM ciphertext and its 16-byte tag.
// Values that are not ciphertexts of this key (keys stored before encryption
// existed) read back unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tovarin::crypto {

inline constexpr const char* kMasterKeyEnv = "TOVARIN_MASTER_KEY";
inline constexpr const char* kMasterKeyFile = ".tovarin_master_key";

// TOVARIN_MASTER_KEY (trimmed) when set; else the key file in data_dir
// (trimmed) when it holds one; else 32 random bytes as padded Base64 (44
// characters), written as the key file with mode 0600. A key file that exists
// but cannot be read is an error: a new key would make every stored key
// unreadable.
Result<std::string> InitMasterKey(const std::string& data_dir);

class APIKeyCrypto {
 public:
  // The AES key: byte i is byte (i mod len) of the master key text.
  explicit APIKeyCrypto(std::string_view master_key);

  // "" for ""; otherwise Base64(nonce || ciphertext || tag), a new nonce each call.
  Result<std::string> Encrypt(std::string_view plaintext) const;
  // "" for ""; the plaintext of a value sealed under this key; any other
  // value (not Base64, too short, not authentic) unchanged, without error.
  // A value that looks sealed yet does not open is reported once per process
  // in the log, so a changed master key does not go unnoticed.
  Result<std::string> Decrypt(std::string_view encoded) const;

 private:
  std::array<uint8_t, 32> key_{};
};

// Whether s is padded standard Base64 of at least 29 bytes (the shortest
// sealed non-empty value). Does not try to open it.
bool IsEncrypted(std::string_view s);

// "master key is empty" for an empty key.
Result<std::shared_ptr<APIKeyCrypto>> NewAPIKeyCrypto(std::string_view master_key);
// Over InitMasterKey(data_dir); nullptr when no master key can be had.
std::shared_ptr<APIKeyCrypto> NewAPIKeyCryptoFromEnv(const std::string& data_dir);

}  // namespace tovarin::crypto

namespace tovarin::crypto::detail {
// Lets the next unopenable value be reported again (tests).
void ResetUnopenableWarning();
}  // namespace tovarin::crypto::detail
