/*
 * Builds a search function from two injected calls: it loads the account, runs one paid search and
 * maps the hits to SearchResult. The account is loaded again for each query, so a new sign-in
 * takes effect without rebuilding the provider.
 */
#include "tools/hub_search_provider.hpp"

#include <unistd.h>

#include <chrono>

#include "common/text.hpp"

namespace tovarin::tools {

SearchProvider newHubSearchProvider(HubSearchDeps deps) {
  return [deps = std::move(deps)](const Context& ctx, const std::string& query,
                                  int max) -> Result<std::vector<SearchResult>> {
    auto account = deps.load_account ? deps.load_account() : Result<std::optional<HubSearchAccount>>(std::nullopt);
    // A failed load is reported as not logged in too; its own error is not passed on.
    if (!account || !*account || (*account)->account_id.empty() || (*account)->access_token.empty()) {
      return Fail(ErrSearchNotLoggedIn());
    }
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    const std::string request_id = "ws:" + std::to_string(nanos) + ":" + std::to_string(::getpid());
    auto hits = deps.search_paid(ctx, (*account)->access_token, (*account)->account_id, query, max, request_id);
    if (!hits) {
      // The status is recognised by the error's wording, so search_paid must keep "HTTP 401" in
      // its message.
      if (Contains(hits.error().message(), "HTTP 401")) return Fail("登录已过期，请重新登录后再使用联网搜索");
      return Fail(hits.error());
    }
    std::vector<SearchResult> out;
    out.reserve(hits->size());
    for (const HubSearchHit& h : *hits) {
      // Content stands in for an empty snippet; date and website are not carried over.
      out.push_back(SearchResult{.Title = h.title,
                                 .URL = h.url,
                                 .Snippet = h.snippet.empty() ? h.content : h.snippet,
                                 .Engine = std::string(kHubSearchEngine)});
    }
    return out;
  };
}

}  // namespace tovarin::tools
