// The signed release manifest "release.json" on the update server: its two
// parts (the desktop shell's installer and the backend per platform), where
// it is fetched from, and the check of its HMAC-SHA256 signature
// ("release.json.sig"). Both the shell's update check and the backend's
// self-update trust an update only through these functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"

namespace tovarin::shell::updater {

struct InstallerAsset {
  static constexpr std::string_view kRecordName = "InstallerAsset";
  std::string url;
  std::string sha256;  // empty when absent; refused later at download
  uint64_t size = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("URL", "url", r.url, "required");
    v("SHA256", "sha256", r.sha256);
    v("Size", "size", r.size);
  }
};

// The shell part, at the top level of the document.
struct ReleaseManifest {
  static constexpr std::string_view kRecordName = "ReleaseManifest";
  std::string version;
  std::string notes;
  std::optional<InstallerAsset> installer;  // null counts as absent
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Version", "version", r.version, "required");
    v("Notes", "notes", r.notes);
    v("Installer", "installer", r.installer);
  }
};

struct PlatformAsset {
  static constexpr std::string_view kRecordName = "PlatformAsset";
  std::string url;
  std::string sha256;
  uint64_t size = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("URL", "url", r.url, "required");
    v("SHA256", "sha256", r.sha256, "required");
    v("Size", "size", r.size);
  }
};

struct BackendRelease {
  static constexpr std::string_view kRecordName = "BackendRelease";
  std::string version;
  std::string notes;
  std::string pub_date;
  // A platform key given twice keeps its last entry.
  std::map<std::string, PlatformAsset> platforms;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Version", "version", r.version, "required");
    v("Notes", "notes", r.notes);
    v("PubDate", "pub_date", r.pub_date);
    v("Platforms", "platforms", r.platforms, "required");
  }
};

// The backend part, at the top level of the same document.
struct Release {
  static constexpr std::string_view kRecordName = "Release";
  BackendRelease backend;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Backend", "backend", r.backend, "required");
  }
};

// Each reader ignores the other part's keys.
Result<ReleaseManifest> ParseReleaseManifest(std::string_view text);
Result<Release> ParseRelease(std::string_view text);

// The manifest address: TOVARIN_UPDATER_ENDPOINT without surrounding white
// space, or the built-in default when that is unset or blank.
std::string backend_manifest_url();
// The built-in default address (a build setting).
std::string_view default_manifest_url();

// The manifest key (a build setting, never logged, shown or sent).
std::string_view manifest_key();
// Whether this build carries the marked development key instead of a
// release key.
bool manifest_key_is_development();
// Says at start-up, without the key, that a development key is in use.
void log_manifest_key_notice();

struct ManifestFetch {
  enum class Kind { kManifest, kUnavailable, kSignatureInvalid };
  Kind kind = Kind::kUnavailable;
  ReleaseManifest manifest;  // kManifest
  std::string message;       // kUnavailable, kSignatureInvalid
};

// Fetches, reads and verifies the manifest for the shell's update check.
// The body is parsed before its signature is fetched: a body that does not
// parse is "unavailable", never a signature failure.
ManifestFetch fetch_release_manifest(const Context& ctx);
ManifestFetch fetch_release_manifest(const Context& ctx, std::string_view key);

// Fetches "<url>.sig" and checks it against the exact body bytes.
Status verify_manifest_signature(const Context& ctx, std::string_view url, std::string_view body);
Status verify_manifest_signature(const Context& ctx, std::string_view url, std::string_view body,
                                 std::string_view key);

// HMAC-SHA256 of body under key as 64 lower-case hexadecimal digits.
std::string manifest_hmac_hex(std::string_view key, std::string_view body);

}  // namespace tovarin::shell::updater
