/*
 * Turns the rows of the model registry table into the chat catalogue, at first build and on later
 * reloads. Both paths read through LoadModelCatalogEntries, which filters the rows, and pass the
 * result to ModelRouterFromDB. They part on failure: the first build falls back to an empty router
 * so that its caller gets an object to work with, while a reload returns the error before it
 * touches the live router.
 */
#include "app/model_catalog.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

namespace tovarin::app {

using logging::F;

namespace {

std::vector<llm::chat::ModelEntry> EntriesOf(const std::vector<llm::repository::ModelRegistryRow>& rows,
                                             const logging::Logger& log) {
  // A provider counts as credentialed when any one of its enabled rows
  // carries a key or a base: a row without its own key rides on a sibling's.
  std::set<std::string> credentialed;
  // This needs a pass of its own: a keyless row may be read before the sibling whose key it relies
  // on.
  for (const auto& r : rows) {
    if (r.enabled && (!r.api_key.empty() || !r.api_base.empty())) credentialed.insert(r.provider);
  }
  std::vector<llm::chat::ModelEntry> entries;
  for (const auto& r : rows) {
    if (!r.enabled) continue;
    if (!credentialed.contains(r.provider)) {
      log.Info("跳过无凭证 provider 的模型（无 API Key / API Base）", {F("provider", r.provider), F("model", r.name)});
      continue;
    }
    llm::chat::ModelEntry e;
    e.name = r.name;
    e.provider = r.provider;
    e.capabilities = r.capabilities;
    e.category = r.category;
    e.context_window = r.context_window;
    e.max_output = r.max_tokens;
    // Truncated towards zero; a cost beyond int's range saturates.
    const double p = r.cost_per_m_input * 100;
    // NaN is tested first because clamp would let it through, and converting it to int is
    // undefined. The clamp precedes the cast for the same reason: a cost of 1e9 gives 1e11, which
    // becomes 2147483647.
    e.priority = std::isnan(p) ? 0 : static_cast<int>(std::clamp(std::trunc(p), -2147483648.0, 2147483647.0));
    e.enabled = true;
    e.cost_per_m_input = r.cost_per_m_input;
    e.cost_per_m_output = r.cost_per_m_output;
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace

Result<std::vector<llm::chat::ModelEntry>> LoadModelCatalogEntries(
    const Context& ctx, const std::shared_ptr<llm::repository::ModelRegistryRepository>& repo,
    const logging::Logger& log) {
  if (!repo) return Fail("model registry repository not configured");
  TOVARIN_ASSIGN_OR_RETURN(auto rows, repo->List(ctx));
  return EntriesOf(rows, log);
}

std::shared_ptr<fc::ModelRouter> BuildModelRouterFromDB(
    const Context& ctx, const std::shared_ptr<llm::repository::ModelRegistryRepository>& repo,
    const logging::Logger& log) {
  if (!repo) {
    log.Warn("ModelRegistryRepository 未初始化，ModelRouter 为空（所有模型走 plaintext 路径）");
    return fc::NewModelRouter();
  }
  auto entries = LoadModelCatalogEntries(ctx, repo, log);
  if (!entries) {
    log.Warn("从 model_registry 表加载模型目录失败，ModelRouter 为空", {logging::Err(entries.error())});
    return fc::NewModelRouter();
  }
  auto catalog = fc::ModelRouterFromDB(*entries);
  log.Info("ModelRouter 从 model_registry 表加载完成",
           {F("total", static_cast<int64_t>(entries->size())),
            F("enabled", static_cast<int64_t>(catalog->ListEnabled().size()))});
  return catalog;
}

Status ReloadModelCatalog(const Context& ctx, const std::shared_ptr<llm::repository::ModelRegistryRepository>& repo,
                          fc::ModelRouter& live, const logging::Logger& log) {
  TOVARIN_ASSIGN_OR_RETURN(auto entries, LoadModelCatalogEntries(ctx, repo, log));
  // The new entries go into the existing object, so everyone who holds the live router sees them
  // without being handed a new pointer.
  live.UpdateCatalog(fc::ModelRouterFromDB(entries)->ListEnabled());
  return Ok();
}

std::function<void()> ModelCatalogReloader(std::shared_ptr<llm::repository::ModelRegistryRepository> repo,
                                           std::weak_ptr<fc::ModelRouter> live, logging::Logger log) {
  return [repo = std::move(repo), live = std::move(live), log = std::move(log)] {
    // The weak pointer keeps the reloader from prolonging the catalogue's life; the lock holds it
    // for one reload, and once it is gone the call does nothing.
    auto catalog = live.lock();
    if (!catalog) return;
    if (auto st = ReloadModelCatalog(Context::Background(), repo, *catalog, log); !st) {
      log.Warn("模型目录刷新失败，保留当前目录", {logging::Err(st.error())});
    }
  };
}

}  // namespace tovarin::app
