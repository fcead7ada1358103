/*
 * Fetches the release manifest, reads it strictly and accepts it only when the HMAC-SHA256 in the
 * neighbouring .sig file matches. fetch_release_manifest runs the whole path: it picks the
 * address, requests and parses the body, then calls verify_manifest_signature, which makes a
 * second request. The overloads without a key pass manifest_key() on to those that take one.
 * Failures come back as a kind or a Status with a message, and the parsed manifest is handed out
 * only once the signature has matched.
 */
#include "shell/updater/manifest.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>

#include "common/env.hpp"
#include "common/text.hpp"
#include "net/client.hpp"
#include "net/http.hpp"
#include "shell/logger.hpp"
#include "shell/updater/build_settings.hpp"
#include "shell/updater/strict_json.hpp"

namespace tovarin::shell::updater {
namespace {

// Set on each client separately. A full check uses two clients, one for the manifest and one for
// its signature, so the two requests do not share this limit.
constexpr auto kRequestLimit = std::chrono::seconds(10);

net::ClientOptions UpdateClientOptions() {
  net::ClientOptions opts;
  opts.timeout = kRequestLimit;
  return opts;
}

std::string StatusWithReason(int status) { return fmt::format("{} {}", status, net::StatusText(status)); }

}  // namespace

Result<ReleaseManifest> ParseReleaseManifest(std::string_view text) {
  TOVARIN_ASSIGN_OR_RETURN(auto doc, ParseStrictDocument(text));
  return ReadStrictRecord<ReleaseManifest>(doc);
}

Result<Release> ParseRelease(std::string_view text) {
  TOVARIN_ASSIGN_OR_RETURN(auto doc, ParseStrictDocument(text));
  return ReadStrictRecord<Release>(doc);
}

std::string_view default_manifest_url() { return kDefaultManifestURL; }

std::string backend_manifest_url() {
  auto v = LookupEnv("TOVARIN_UPDATER_ENDPOINT");
  // A value that is not UTF-8 is treated like an unset one and falls through to the default.
  if (v && ValidUTF8(*v)) {
    auto trimmed = TrimSpace(*v);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(default_manifest_url());
}

// An empty release key selects the development key. manifest_key_is_development tests the same
// condition, so the two must change together.
std::string_view manifest_key() { return kManifestKey.empty() ? kDevelopmentManifestKey : kManifestKey; }

bool manifest_key_is_development() { return kManifestKey.empty(); }

void log_manifest_key_notice() {
  if (manifest_key_is_development()) {
    LogWarn("[update] 本构建未配置发布清单密钥，使用开发密钥：正式发布的更新清单将无法通过签名校验");
  }
}

std::string manifest_hmac_hex(std::string_view key, std::string_view body) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(body.data()),
       body.size(), mac, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  // High half first: the byte 0xF7 becomes "f7". SHA-256's 32 bytes thus give 64 digits.
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 0xF]);
  }
  return out;
}

Status verify_manifest_signature(const Context& ctx, std::string_view url, std::string_view body) {
  return verify_manifest_signature(ctx, url, body, manifest_key());
}

Status verify_manifest_signature(const Context& ctx, std::string_view url, std::string_view body,
                                 std::string_view key) {
  const std::string sig_url = std::string(url) + ".sig";
  net::Client client(UpdateClientOptions());
  auto resp = client.Do(ctx, {.method = "GET", .url = sig_url});
  if (!resp) return Fail(Errorf("拉取签名失败 {}: {}", sig_url, resp.error().message()));
  if (resp->status < 200 || resp->status > 299) {
    return Fail(Errorf("签名文件不可达 {}: HTTP {}", sig_url, StatusWithReason(resp->status)));
  }
  const std::string want = manifest_hmac_hex(key, body);
  // A signature file may end in a line break or use upper-case digits. The computed digest is bare
  // lower case, so the received one is brought to that form first.
  const std::string got = ASCIILower(TrimSpace(ToValidUTF8(resp->body)));
  // Constant time over the whole length, so a forger learns nothing from
  // how long the comparison took.
  if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0) {
    return Fail("清单签名不匹配（release.json 可能被篡改）");
  }
  return Ok();
}

ManifestFetch fetch_release_manifest(const Context& ctx) { return fetch_release_manifest(ctx, manifest_key()); }

ManifestFetch fetch_release_manifest(const Context& ctx, std::string_view key) {
  ManifestFetch out;
  // The environment value is already trimmed; this also covers the built-in default. If nothing
  // remains, kind keeps its initial kUnavailable.
  const std::string url(TrimSpace(backend_manifest_url()));
  if (url.empty()) {
    out.message = "更新检测端点未设置";
    return out;
  }
  LogInfo("[update] 检查更新 {}", url);
  // A failed request, a status outside 2xx and a body that does not parse all give the caller this
  // one message, which names only the address.
  auto unavailable = [&] {
    out.kind = ManifestFetch::Kind::kUnavailable;
    out.message = fmt::format("无法获取更新清单（{}）", url);
    return out;
  };
  net::Client client(UpdateClientOptions());
  auto resp = client.Do(ctx, {.method = "GET", .url = url});
  if (!resp) return unavailable();
  if (resp->status < 200 || resp->status > 299) {
    LogInfo("[update] 清单返回非 200: {} → 放弃检测", StatusWithReason(resp->status));
    return unavailable();
  }
  // The parser and the signature check both get this same text, so what is verified is what was
  // parsed.
  const std::string text = ToValidUTF8(resp->body);
  auto manifest = ParseReleaseManifest(text);
  if (!manifest) {
    LogInfo("[update] 清单解析失败（非整体安装包格式?）: {} → 放弃检测", manifest.error().message());
    return unavailable();
  }
  if (auto st = verify_manifest_signature(ctx, url, text, key); !st) {
    out.kind = ManifestFetch::Kind::kSignatureInvalid;
    out.message = st.error().message();
    return out;
  }
  out.kind = ManifestFetch::Kind::kManifest;
  out.manifest = std::move(*manifest);
  return out;
}

}  // namespace tovarin::shell::updater
