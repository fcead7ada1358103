/*
 * Answers a query by handing it to the installed provider and turning the hits into numbered text.
 * A call passes the query check, the rate limit, the provider lookup and the dead-source check in
 * that order; the provider then runs under its own time limit, and its outcome adds to or clears
 * the source's failure count. Hits are filtered, compared by normalised URL and cut to the wanted
 * number before formatting.
 */
#include "tools/web_search.hpp"

#include <atomic>
#include <set>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/text.hpp"
#include "net/http.hpp"
#include "tools/registration.hpp"
#include "tools/retry_transport.hpp"
#include "tools/tool_args.hpp"

namespace tovarin::tools {

namespace {
// Written at start-up, read by every search; atomic so a late install is
// still safe.
std::atomic<std::shared_ptr<const SearchProvider>> search_provider;
}  // namespace

// An empty function is stored as null, the one sign of "none". A search already running keeps the
// provider it loaded alive through its own pointer.
void SetSearchProvider(SearchProvider provider) {
  search_provider.store(provider ? std::make_shared<const SearchProvider>(std::move(provider)) : nullptr);
}

std::shared_ptr<const SearchProvider> InstalledSearchProvider() { return search_provider.load(); }

const Error& ErrSearchNotReady() {
  static const Error e = Error::Sentinel("搜索服务未就绪（客户端未能连接云端，请检查网络或重启）");
  return e;
}

// Nothing here fails with it; it is for providers, whose errors WebSearch passes on.
const Error& ErrSearchNotLoggedIn() {
  static const Error e = Error::Sentinel("联网搜索需登录 Tovarin 账户（搜索由云端统一提供，请先登录）");
  return e;
}

// calls_ holds admitted times, oldest first. With calls at seconds 0 to 29, one at 30 is refused;
// at 60 the call from 0 is no longer after the cutoff, leaves, and makes room. One lock covers
// dropping, counting and adding, so two callers cannot share the last place.
Status searchRateLimiter::Check(Time now) {
  std::lock_guard lock(mu_);
  const Time cutoff = now.Add(-searchRateWindow);
  while (!calls_.empty() && !calls_.front().After(cutoff)) calls_.pop_front();
  if (static_cast<int>(calls_.size()) >= searchRateLimit) {
    return Fail(Errorf("搜索过于频繁，请稍后再试（{} 秒内最多 {} 次）", 60, searchRateLimit));
  }
  calls_.push_back(now);
  return Ok();
}

searchRateLimiter& webSearchRateLimiter() {
  static searchRateLimiter limiter;
  return limiter;
}

bool validSearchResult(const SearchResult& hit) {
  if (TrimSpace(hit.Title).empty()) return false;
  const std::string url = TrimSpace(hit.URL);
  if (url.empty() || (!HasPrefix(url, "http://") && !HasPrefix(url, "https://"))) return false;
  const std::string lower = ToLower(url);
  // Matched anywhere in the URL, query included.
  for (std::string_view bad : {"captcha", "verify", "login.", "/login", "wappass", "securitycheck"}) {
    if (Contains(lower, bad)) return false;
  }
  return !captchaTitleRe().Match(hit.Title) && !captchaTitleRe().Match(hit.Snippet);
}

std::string normalizeURL(const std::string& raw) {
  if (raw.empty()) return "";
  auto parsed = boost::urls::parse_uri_reference(raw);
  if (!parsed) return raw;
  boost::urls::url u(*parsed);
  if (u.has_query()) {
    // The values come back ordered by key, so ?b=2&a=1 and ?a=1&b=2 become equal.
    net::Values values = net::ParseQueryLenient(u.encoded_query());
    for (const char* key : {"utm_source", "utm_medium", "utm_campaign", "spm", "from"}) values.erase(key);
    if (values.empty()) {
      // Drops the "?" too, so /p?utm_medium=x equals /p.
      u.remove_query();
    } else {
      u.set_encoded_query(net::EncodeQuery(values));
    }
  }
  return std::string(u.buffer());
}

std::vector<SearchResult> mergeAndDedup(const std::vector<SearchResult>& hits, int max) {
  std::vector<SearchResult> kept;
  std::set<std::string> seen;
  for (const SearchResult& hit : hits) {
    if (static_cast<int>(kept.size()) >= max) break;
    if (!validSearchResult(hit)) continue;
    // Runs after the validity check, so a dropped hit never claims a URL.
    if (!seen.insert(normalizeURL(hit.URL)).second) continue;
    kept.push_back(hit);
  }
  return kept;
}

std::string formatSearchOutput(const std::string& query, const std::vector<SearchResult>& hits) {
  if (hits.empty()) return "未找到与 '" + query + "' 相关的搜索结果";
  std::string out = "搜索 \"" + query + "\" 的结果（共 " + std::to_string(hits.size()) + " 条）:\n\n";
  for (size_t i = 0; i < hits.size(); ++i) {
    out += std::to_string(i + 1) + ". " + hits[i].Title + "\n   " + hits[i].URL + "\n   " + hits[i].Snippet + "\n\n";
  }
  return out;
}

namespace {

int MaxResults(const SortedJson& args) {
  const SortedJson* v = FindArg(args, "max_results");
  const std::optional<int64_t> n = v != nullptr ? toInt(*v) : std::nullopt;
  if (!n || *n < 1 || *n > 20) return 5;
  return static_cast<int>(*n);
}

Result<Json> WebSearch(const WebSearchDeps& deps, const Context& caller, const SortedJson& args) {
  const std::string query = FirstArgText(args, {"query", "q", "keyword", "search", "text", "input"});
  if (query.empty()) return Fail("query required");
  // The place stays used even if a later step fails.
  TOVARIN_TRY(deps.rate->Check(deps.clock->Now()));
  const int max_results = MaxResults(args);
  const auto provider = InstalledSearchProvider();
  if (!provider) return Fail(ErrSearchNotReady());

  auto [ctx, cancel] = WithTimeout(caller, deps.provider_timeout);
  CancelGuard cancel_guard(cancel);
  if (auto [message, dead] = deadSourceCheckForSession(caller, kSearchEnginesHost, *deps.dead_sources, *deps.clock);
      dead) {
    // The hint is asked of caller, as ctx would give the provider's limit instead of the caller's
    // remaining time.
    return Fail(message + webFetchDeadlineHint(caller));
  }
  auto hits = (*provider)(ctx, query, max_results);
  if (!hits) {
    // Other errors, such as a missing login, do not count against the source.
    if (isRetryableNetErr(hits.error())) {
      recordDeadSourceFailure(caller, kSearchEnginesHost, *deps.dead_sources, *deps.clock);
    }
    return Fail(hits.error());
  }
  clearDeadSource(caller, kSearchEnginesHost, *deps.dead_sources);
  return Json(formatSearchOutput(query, mergeAndDedup(*hits, max_results)));
}

}  // namespace

WebSearchDeps DefaultWebSearchDeps() {
  return WebSearchDeps{
      .clock = SystemClock(),
      .rate = &webSearchRateLimiter(),
      .dead_sources = &webDeadSources(),
  };
}

// The handler copies deps, but the limiter and the table are plain pointers and must outlive it.
std::function<Result<Json>(const Context& ctx, const SortedJson& args)> NewWebSearchTool(WebSearchDeps deps) {
  return [deps = std::move(deps)](const Context& ctx, const SortedJson& args) { return WebSearch(deps, ctx, args); };
}

Result<Json> toolWebSearch(const Context& ctx, const SortedJson& args) {
  static const WebSearchDeps deps = DefaultWebSearchDeps();
  return WebSearch(deps, ctx, args);
}

}  // namespace tovarin::tools
