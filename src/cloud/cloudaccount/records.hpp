// The request and reply bodies of the cloud service's REST API as the
// client sends and reads them. Reply keys a record does not name are
// ignored; missing keys leave the zero value.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/record.hpp"

namespace tovarin::cloud::cloudaccount {

// Body of a sign-up call. Like the other records here it has no checks of its own, so empty
// members are not caught at this level.
struct AccountSignupRequest {
  static constexpr std::string_view kRecordName = "cloudaccount.AccountSignupRequest";
  std::string username;
  std::string password;
  std::string email;
  // One list serves both directions: R can be deduced as const for writing and non-const for
  // reading. The second text is the JSON key, so changing it changes what goes over the wire,
  // while renaming the member does not.
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Username", "username", r.username);
    v("Password", "password", r.password);
    v("Email", "email", r.email);
  }
};

// The sign-up body without the email.
struct AccountLoginRequest {
  static constexpr std::string_view kRecordName = "cloudaccount.AccountLoginRequest";
  std::string username;
  std::string password;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Username", "username", r.username);
    v("Password", "password", r.password);
  }
};

// Its seven keys are those of LocalAccount without saved_at, which SaveAccount fills in. A field
// added here reaches account.json only if LocalAccount gets it too.
struct AccountLoginResponse {
  static constexpr std::string_view kRecordName = "cloudaccount.AccountLoginResponse";
  // Stays empty when the key is missing, which CurrentAccountID treats as no identity once stored.
  std::string account_id;
  std::string username;
  std::string email;
  bool email_verified = false;
  std::string access_token;
  std::string refresh_token;
  int64_t token_version = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("AccountID", "account_id", r.account_id);
    v("Username", "username", r.username);
    v("Email", "email", r.email);
    v("EmailVerified", "email_verified", r.email_verified);
    v("AccessToken", "access_token", r.access_token);
    v("RefreshToken", "refresh_token", r.refresh_token);
    v("TokenVersion", "token_version", r.token_version);
  }
};

// Inherits the members and Fields of the login reply, so a key added there is read here as well.
// Its own kRecordName hides the inherited one, which keeps the two record names apart.
struct AccountSignupResponse : AccountLoginResponse {
  static constexpr std::string_view kRecordName = "cloudaccount.AccountSignupResponse";
};

// Holds the refresh token alone; neither the account id nor the old access token is part of the
// body.
struct AccountRefreshRequest {
  static constexpr std::string_view kRecordName = "cloudaccount.AccountRefreshRequest";
  std::string refresh_token;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("RefreshToken", "refresh_token", r.refresh_token);
  }
};

// Names no refresh token, so refreshAccountToken keeps the stored one and replaces just the access
// token.
struct AccountRefreshResponse {
  static constexpr std::string_view kRecordName = "cloudaccount.AccountRefreshResponse";
  // Empty when the reply lacks the key; refreshAccountToken takes that as a failed refresh, not as
  // a token.
  std::string access_token;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("AccessToken", "access_token", r.access_token);
  }
};

// A missing id and an empty id both read as "", so a user of this record cannot tell them apart.
struct AccountResolveResponse {
  static constexpr std::string_view kRecordName = "cloudaccount.AccountResolveResponse";
  std::string account_id;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("AccountID", "account_id", r.account_id);
  }
};

// One entry of ActiveAdvertisementsResponse. The record carries sort_order but does not apply it;
// entries stand in items as they were read.
struct ActiveAdvertisement {
  static constexpr std::string_view kRecordName = "cloudaccount.ActiveAdvertisement";
  int64_t id = 0;
  std::string title;
  std::string image_url;
  std::string target_url;
  int64_t sort_order = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("Title", "title", r.title);
    v("ImageURL", "image_url", r.image_url);
    v("TargetURL", "target_url", r.target_url);
    v("SortOrder", "sort_order", r.sort_order);
  }
};

struct ActiveAdvertisementsResponse {
  static constexpr std::string_view kRecordName = "cloudaccount.ActiveAdvertisementsResponse";
  std::vector<ActiveAdvertisement> items;
  // A separate value from the reply, not derived from items, so the two can differ: with two items
  // and no "total" key it stays 0.
  int64_t total = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Items", "items", r.items);
    v("Total", "total", r.total);
  }
};

// One entry of HubTransactionListResponse. The amounts and counts are integers and cannot hold a
// fraction, so a change to fractional values would need other member types.
struct HubTransactionItem {
  static constexpr std::string_view kRecordName = "cloudaccount.HubTransactionItem";
  std::string id;
  std::string type;
  int64_t amount_yuan = 0;
  int64_t balance_after = 0;
  std::string detail;
  std::string reference;
  std::string source;
  // Kept as text and not parsed, unlike LocalAccount::saved_at, so a malformed time does not show
  // up here.
  std::string created_at;
  std::string model_name;
  int64_t quota = 0;
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t cache_tokens = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("Type", "type", r.type);
    v("AmountYuan", "amount_yuan", r.amount_yuan);
    v("BalanceAfter", "balance_after", r.balance_after);
    v("Detail", "detail", r.detail);
    // The key is "reference"; the part after the comma follows Go's tag style and leaves the key
    // out on writing when the text is empty. On reading, a missing key gives the same empty text.
    v("Reference", "reference,omitempty", r.reference);
    v("Source", "source,omitempty", r.source);
    v("CreatedAt", "created_at", r.created_at);
    v("ModelName", "model_name", r.model_name);
    v("Quota", "quota", r.quota);
    v("PromptTokens", "prompt_tokens", r.prompt_tokens);
    v("CompletionTokens", "completion_tokens", r.completion_tokens);
    v("CacheTokens", "cache_tokens", r.cache_tokens);
  }
};

struct HubTransactionListResponse {
  static constexpr std::string_view kRecordName = "cloudaccount.HubTransactionListResponse";
  std::string account_id;
  // Read from the reply on its own; use items.size() for the number of entries actually held.
  int64_t total = 0;
  std::vector<HubTransactionItem> items;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("AccountID", "account_id", r.account_id);
    v("Total", "total", r.total);
    v("Items", "items", r.items);
  }
};

// Asks for a share text of one type, with free-form input beside it.
struct ShareFactoryHubRequest {
  static constexpr std::string_view kRecordName = "cloudaccount.ShareFactoryHubRequest";
  std::string share_type;
  // The values are raw Json, so each key may have its own type and nothing is checked here. The
  // map holds a key once and iterates in sorted order, not in the order of insertion.
  std::map<std::string, Json> context;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ShareType", "share_type", r.share_type);
    v("Context", "context", r.context);
  }
};

struct ShareFactoryHubResponse {
  static constexpr std::string_view kRecordName = "cloudaccount.ShareFactoryHubResponse";
  std::string title;
  std::string body;
  std::string summary;
  // Has the same key as the request's share_type, but is read from the reply and not copied from
  // the request.
  std::string share_type;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Title", "title", r.title);
    v("Body", "body", r.body);
    v("Summary", "summary", r.summary);
    v("ShareType", "share_type", r.share_type);
  }
};

// One entry of HubChatUsageResponse. It shares the quota and token counts with HubTransactionItem
// but has no amount, balance or cache count; request_id takes the place of an entry id.
struct HubChatUsageItem {
  static constexpr std::string_view kRecordName = "cloudaccount.HubChatUsageItem";
  std::string created_at;
  std::string model_name;
  int64_t quota = 0;
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  std::string token_name;
  std::string request_id;
  std::string source;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("CreatedAt", "created_at", r.created_at);
    v("ModelName", "model_name", r.model_name);
    v("Quota", "quota", r.quota);
    v("PromptTokens", "prompt_tokens", r.prompt_tokens);
    v("CompletionTokens", "completion_tokens", r.completion_tokens);
    v("TokenName", "token_name", r.token_name);
    v("RequestID", "request_id", r.request_id);
    // Without the omitempty mark that HubTransactionItem puts on the same key, so an empty source
    // is written as "".
    v("Source", "source", r.source);
  }
};

struct HubChatUsageResponse {
  static constexpr std::string_view kRecordName = "cloudaccount.HubChatUsageResponse";
  std::vector<HubChatUsageItem> items;
  // This and the next two values are taken as sent; nothing here adds up items or checks that they
  // agree.
  int64_t total_quota = 0;
  int64_t total_tokens = 0;
  int64_t count = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Items", "items", r.items);
    v("TotalQuota", "total_quota", r.total_quota);
    v("TotalTokens", "total_tokens", r.total_tokens);
    v("Count", "count", r.count);
  }
};

// Body of a paid search. Unlike the share request it names the account in the body itself.
struct SearchPaidRequest {
  static constexpr std::string_view kRecordName = "cloudaccount.SearchPaidRequest";
  std::string account_id;
  std::string query;
  // Has no omitempty mark, so an unset limit is sent as 0 and not left out.
  int64_t max_results = 0;
  // The reply has the same key, which lets a caller match it to its request. Nothing here
  // generates an id, so the caller must set one.
  std::string request_id;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("AccountID", "account_id", r.account_id);
    v("Query", "query", r.query);
    v("MaxResults", "max_results", r.max_results);
    v("RequestID", "request_id", r.request_id);
  }
};

// One hit of SearchPaidResponse. All members are texts, the date included, and a missing part
// reads as "".
struct SearchPaidResult {
  static constexpr std::string_view kRecordName = "cloudaccount.SearchPaidResult";
  std::string title;
  std::string url;
  std::string snippet;
  std::string content;
  std::string date;
  std::string website;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Title", "title", r.title);
    v("URL", "url", r.url);
    v("Snippet", "snippet", r.snippet);
    v("Content", "content", r.content);
    v("Date", "date", r.date);
    v("Website", "website", r.website);
  }
};

struct SearchPaidResponse {
  static constexpr std::string_view kRecordName = "cloudaccount.SearchPaidResponse";
  std::string request_id;
  std::string query;
  std::vector<SearchPaidResult> results;
  // A reply that lacks the key also gives 0, so 0 alone does not show that the service named a
  // cost.
  int64_t cost_points = 0;
  // False when the key is missing, so an absent mark reads as an ordinary, not deduplicated reply.
  bool deduped = false;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("RequestID", "request_id", r.request_id);
    v("Query", "query", r.query);
    v("Results", "results", r.results);
    v("CostPoints", "cost_points", r.cost_points);
    v("Deduped", "deduped", r.deduped);
  }
};

}  // namespace tovarin::cloud::cloudaccount
