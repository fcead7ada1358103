/*
 * Answers requests for the web application out of an in-memory map of files. MountWebApp reads the
 * index page first and registers the asset route and the page fallback only when that succeeds, so
 * a failed read leaves the engine as it was. The asset handler shares ownership of the file set,
 * but the bytes it sends are views into storage that the set does not own.
 */
#include "app/web_assets.hpp"

#include <utility>

#include "common/text.hpp"
#include "foundation/persistence/sandbox_path.hpp"
#include "net/request.hpp"

namespace tovarin::app {

using logging::F;

FileSet::FileSet(std::span<const EmbeddedFile> files) {
  // When two files have the same name, emplace keeps the first.
  for (const auto& f : files) files_.emplace(std::string(f.name), f.data);
}

Result<std::string_view> FileSet::ReadFile(std::string_view name) const {
  if (auto it = files_.find(name); it != files_.end()) return it->second;
  return Fail(fmt::format("open {}: file does not exist", name));
}

std::shared_ptr<const FileSet> DistFS() {
  static const auto fs = std::make_shared<const FileSet>(detail::EmbeddedDistFiles());
  return fs;
}

net::Handler AssetHandler(std::shared_ptr<const FileSet> fs) {
  return [fs = std::move(fs)](net::Request& c) {
    c.Header("Cache-Control", kAssetCacheControl);
    // The catch-all keeps its leading "/"; cleaning collapses the doubled
    // slash and resolves "..", and what ends up outside the assets folder
    // is not served, whatever else the file set holds.
    const std::string name = persistence::detail::CleanPath(std::string(kDistAssetsDir) + c.Param("filepath"));
    auto data = HasPrefix(name, kDistAssetsDir) ? fs->ReadFile(name) : Result<std::string_view>(Fail("outside"));
    if (!data) {
      c.String(404, "404 page not found");
      return;
    }
    std::string_view type = net::ContentTypeByExtension(name);
    c.Data(200, type.empty() ? std::string_view("application/octet-stream") : type, *data);
  };
}

bool MountWebApp(net::Engine& engine, const std::shared_ptr<const FileSet>& fs, const logging::Logger& log) {
  auto index = fs ? fs->ReadFile(kDistIndexPath) : Result<std::string_view>(Fail("no file set"));
  if (!index) {
    log.Warn("前端 index.html 读取失败，仅 API 模式运行", {logging::Err(index.error())});
    return false;
  }
  engine.GET("/assets/*filepath", AssetHandler(fs));
  // The page is copied into a shared string, so the fallback does not depend on the file set
  // staying alive.
  engine.NoRoute(net::PageFallback(std::make_shared<const std::string>(*index)));
  log.Info("前端静态资源已挂载 (SPA 模式)");
  return true;
}

}  // namespace tovarin::app
