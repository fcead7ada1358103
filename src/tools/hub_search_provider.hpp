// The search provider that relays web_search's queries to the cloud
// service under the signed-in cloud account. It knows the cloud only
// through two calls, so the tool layer needs neither the account store nor
// the cloud client: the root binds them to LocalStore::LoadAccount and to
// the cloud client's paid search.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "tools/web_search.hpp"

namespace tovarin::tools {

// The signed-in cloud account as the provider needs it.
struct HubSearchAccount {
  std::string account_id;
  std::string access_token;
};

// One hit of the cloud's search answer.
struct HubSearchHit {
  std::string title;
  std::string url;
  std::string snippet;
  std::string content;
  std::string date;
  std::string website;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("title", "title", r.title);
    v("url", "url", r.url);
    v("snippet", "snippet", r.snippet);
    v("content", "content", r.content);
    v("date", "date", r.date);
    v("website", "website", r.website);
  }
};

struct HubSearchDeps {
  // The stored cloud account; nullopt when none is signed in.
  std::function<Result<std::optional<HubSearchAccount>>()> load_account;
  // POST /api/v1/search of the cloud: (ctx, token, account id, query,
  // maximum, request id) -> the answer's results.
  std::function<Result<std::vector<HubSearchHit>>(const Context& ctx, const std::string& token,
                                                  const std::string& account_id, const std::string& query,
                                                  int max_results, const std::string& request_id)>
      search_paid;
};

inline constexpr std::string_view kHubSearchEngine = "hub-deepseek";

// Without a usable account: ErrSearchNotLoggedIn and no cloud call. A cloud
// answer "HTTP 401" becomes the re-login text; other errors pass through.
SearchProvider newHubSearchProvider(HubSearchDeps deps);

}  // namespace tovarin::tools
