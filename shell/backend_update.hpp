// The backend's silent self-update before it is started: the signed
// release manifest's backend part, a download hashed and written chunk by
// chunk, the swap that keeps the old executable as "<exe>.prev", and the
// rollback the bootstrap asks for when the new backend never gets healthy.
// Every problem leaves the existing executable in place.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "shell/updater/manifest.hpp"

namespace tovarin::shell {

struct BackendUpdateOutcome {
  std::filesystem::path exe;
  bool applied = false;
  std::string installed_version;  // set only when applied
};

// The manifest's key for this machine's backend artefact.
std::string_view backend_platform_key();

// What the update reaches outside itself; the defaults are the real ones,
// tests give their own.
struct BackendUpdateDeps {
  std::string manifest_key;                      // empty: the compiled-in key
  std::function<Status()> kill_orphans;          // ends every running backend
  std::function<void(std::string_view)> report;  // a crash report
};

struct FetchedRelease {
  updater::Release release;
  std::string body;  // the exact text the signature covers
};
std::optional<FetchedRelease> fetch_backend_manifest(const std::string& url);

// Downloads asset into "<folder>/tovarin-shell.tmp" (0755) and checks its
// digest; the path, or the failure text.
Result<std::filesystem::path> download_backend_asset(const std::filesystem::path& folder,
                                                     const updater::PlatformAsset& asset);
// Puts the download in the executable's place, the old one kept as
// "<exe>.prev"; the backup's path.
Result<std::filesystem::path> swap_backend_exe(const std::filesystem::path& exe, const std::filesystem::path& download,
                                               const BackendUpdateDeps& deps = {});
// Puts "<exe>.prev" back in the executable's place.
Result<std::filesystem::path> rollback_backend_exe(const std::filesystem::path& exe,
                                                   const BackendUpdateDeps& deps = {});

BackendUpdateOutcome update_backend_before_spawn(const std::filesystem::path& exe, const std::filesystem::path& folder,
                                                 const BackendUpdateDeps& deps = {});

}  // namespace tovarin::shell
