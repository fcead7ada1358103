// Sealing of the cloud-account tokens in "account.json": AES-256-GCM under a
// per-user key that lives outside the account folder, in
// $XDG_DATA_HOME/tovarin/ (else ~/.local/share/tovarin/), so a copied home
// folder does not carry it. The key file is made on the first seal.
//
//   sealed = "enc:v1:" + base64(nonce || ciphertext || tag)
//
// A stored value without the prefix is a plain value from an older file and
// reads unchanged; a sealed value that does not open (another user, another
// machine, a replaced key, a damaged value) is an error wrapping
// errUnsealFailed, which the store turns into an empty token.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tovarin::cloud::cloudaccount {

// Prefix of a sealed value.
inline constexpr std::string_view kSealedPrefix = "enc:v1:";
// The key file's name in the sealing folder.
inline constexpr std::string_view kSealKeyFile = "account_seal.key";

// "本地凭据解封失败（可能因系统用户上下文变化），需重新登录".
const Error& errUnsealFailed();

// The folder of the sealing key: $XDG_DATA_HOME/tovarin, else
// $HOME/.local/share/tovarin; "" when neither can be had.
std::string SealKeyDir();

// "" for ""; else the sealed form. A failure reads "DPAPI 加密失败: %w"
// (the key file cannot be made or read).
Result<std::string> sealSecret(std::string_view plain);
// "" for ""; a value without the prefix unchanged; else the plain text
// (trailing zero bytes removed), or an error wrapping errUnsealFailed.
Result<std::string> unsealSecret(std::string_view stored);

}  // namespace tovarin::cloud::cloudaccount
