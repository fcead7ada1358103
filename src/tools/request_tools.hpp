// api_request sends one HTTP request that the assistant chose to an outside
// web address and answers the status and the body; code_review wraps code in
// a review brief that the assistant then works through itself.
//
// api_request is the one tool that sends model-chosen requests anywhere, so
// it never reaches the user's machine or network: the name of the address
// and of every redirect target is checked before it is requested, and every
// connection is refused whose address, as actually connected to, is private
// (a name that resolves to a public address at the check and to 127.0.0.1 at
// the connection gets no further).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "foundation/security/security.hpp"
#include "tools/tool_args.hpp"

namespace tovarin::tools {

// The SSRF check of the tools that fetch addresses (api_request, web_fetch):
// the guard's verdict on the address over the system resolver, or nothing at
// all when TOVARIN_TEST_ALLOW_PRIVATE_IP is "1".
Status checkSSRF(const std::string& url);
// The same over another guard.
Status checkSSRFWith(const security::SSRFGuard& guard, const std::string& url);
// The tools' one guard, over the system resolver.
std::shared_ptr<const security::SSRFGuard> ToolSSRFGuard();

inline constexpr int64_t kAPIRequestMaxBody = 10485760;
inline constexpr int kAPIRequestRetries = 3;
inline constexpr int kAPIRequestMaxRedirects = 10;
inline constexpr std::chrono::seconds kAPIRequestDefaultTimeout{30};
// A request runs on a context of its own that only its time-out ends, so a
// model's "timeout" of a day would hold the turn for a day.
inline constexpr std::chrono::seconds kAPIRequestMaxTimeout{300};

// The whole exchange's time-out from the "timeout" argument: 30 s when absent
// or not above 0, at most 300 s.
std::chrono::seconds apiRequestTimeout(const SortedJson& args);

struct APIRequestDeps {
  // Checks the address and each redirect target by name.
  std::shared_ptr<const security::SSRFGuard> guard;
  // Checks the address of every connection the request makes.
  std::function<Status(std::string_view ip, int port)> check_address;
  // The waits between retries.
  std::shared_ptr<Clock> clock;
};
// The tools' guard, the guard's connection check and the system clock.
APIRequestDeps DefaultAPIRequestDeps();

ToolFn NewAPIRequestTool(APIRequestDeps deps);
Result<std::string> toolAPIRequest(const Context& ctx, const SortedJson& args);

Result<std::string> toolCodeReview(const Context& ctx, const SortedJson& args);

}  // namespace tovarin::tools
