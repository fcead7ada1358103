// The web application served from memory: the files of web/dist/personal/
// are laid into the program at build time (DistFS) and never read from disk.
// GET /assets/* serves files of the assets folder, cacheable for a year;
// every other unmatched path answers the index page (or, under "/api/", a
// JSON 404). The file set is an argument, so tests pass their own.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "foundation/logging/logging.hpp"
#include "net/router.hpp"

namespace tovarin::app {

struct EmbeddedFile {
  std::string_view name;  // slash path: "dist/personal/index.html"
  std::string_view data;
};

// A read-only set of files by slash path. Holds views: the bytes must
// outlive the set (static data in the program, literals in tests).
class FileSet {
 public:
  FileSet() = default;
  explicit FileSet(std::span<const EmbeddedFile> files);

  // The file's bytes; "open <name>: file does not exist" when absent.
  Result<std::string_view> ReadFile(std::string_view name) const;
  size_t Size() const { return files_.size(); }

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
};

// The web application built into this program (empty when the build found
// no web/dist/personal/ folder).
std::shared_ptr<const FileSet> DistFS();

inline constexpr std::string_view kDistIndexPath = "dist/personal/index.html";
inline constexpr std::string_view kDistAssetsDir = "dist/personal/assets/";
inline constexpr std::string_view kAssetCacheControl = "public, max-age=31536000, immutable";

// GET /assets/*filepath: the file dist/personal/assets/<filepath> after
// cleaning; a path that cleans to anything outside that folder, a folder
// or a missing file answers 404. Every answer carries the year-long
// Cache-Control.
net::Handler AssetHandler(std::shared_ptr<const FileSet> fs);

// Reads the index page once, mounts the asset route and installs the page
// fallback for unmatched requests. When the index cannot be read it logs a
// warning, mounts nothing and returns false: the API runs alone and
// unmatched requests keep the engine's own not-found answer.
bool MountWebApp(net::Engine& engine, const std::shared_ptr<const FileSet>& fs, const logging::Logger& log);

}  // namespace tovarin::app

namespace tovarin::app::detail {
// Written by the build from web/dist/personal/.
std::span<const EmbeddedFile> EmbeddedDistFiles();
}  // namespace tovarin::app::detail
