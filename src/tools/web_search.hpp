// web_search answers a query with a short numbered list of titles, URLs and
// snippets. The tool talks to no search engine itself: it calls the one
// provider the application root installs at start-up, behind a process-wide
// rate limit and the dead-source memory, and drops verification, login and
// block pages and repeated URLs from what comes back.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/re.hpp"
#include "common/time.hpp"
#include "tools/web_dead_source.hpp"

namespace tovarin::tools {

struct SearchResult {
  std::string Title;
  std::string URL;
  std::string Snippet;
  std::string Engine;  // the source of the hit

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Title", "title", r.Title);
    v("URL", "url", r.URL);
    v("Snippet", "snippet", r.Snippet);
    v("Engine", "engine", r.Engine);
  }
};

// Hits in rank order for a query, at most max of them. Called concurrently.
using SearchProvider =
    std::function<Result<std::vector<SearchResult>>(const Context& ctx, const std::string& query, int max)>;

// Installs the process-wide provider (an empty function removes it).
void SetSearchProvider(SearchProvider provider);
// The installed provider; nullptr when none.
std::shared_ptr<const SearchProvider> InstalledSearchProvider();

// "搜索服务未就绪（客户端未能连接云端，请检查网络或重启）"
const Error& ErrSearchNotReady();
// "联网搜索需登录 Tovarin 账户（搜索由云端统一提供，请先登录）"
const Error& ErrSearchNotLoggedIn();

inline constexpr int searchRateLimit = 30;
inline constexpr Duration searchRateWindow = std::chrono::seconds(60);
inline constexpr std::chrono::seconds kSearchProviderTimeout{15};

// At most 30 admitted calls within any 60 s; a refused call is not counted.
class searchRateLimiter {
 public:
  Status Check(Time now);

 private:
  std::mutex mu_;
  std::deque<Time> calls_;
};
// The process's one limiter.
searchRateLimiter& webSearchRateLimiter();

// The titles that mean a blocked or verification page: captchaTitleRe
// (registration.hpp).

// A hit worth showing: a title, an http(s) URL that is no login or
// verification page, and no block page's title or snippet.
bool validSearchResult(const SearchResult& hit);
// The valid hits in order, the first of each normalised URL, at most max.
std::vector<SearchResult> mergeAndDedup(const std::vector<SearchResult>& hits, int max);
// The URL with the tracking keys (utm_source, utm_medium, utm_campaign,
// spm, from) removed and the query keys sorted; text that is no URL is
// returned as it is.
std::string normalizeURL(const std::string& raw);
std::string formatSearchOutput(const std::string& query, const std::vector<SearchResult>& hits);

struct WebSearchDeps {
  std::shared_ptr<Clock> clock;
  searchRateLimiter* rate = nullptr;
  deadSourceTable* dead_sources = nullptr;
  // How long the provider may take.
  Duration provider_timeout = kSearchProviderTimeout;
};
// The system clock and the process's limiter and dead-source table.
WebSearchDeps DefaultWebSearchDeps();

// The "web_search" handler; its value is the answer text.
std::function<Result<Json>(const Context& ctx, const SortedJson& args)> NewWebSearchTool(WebSearchDeps deps);
Result<Json> toolWebSearch(const Context& ctx, const SortedJson& args);

}  // namespace tovarin::tools
