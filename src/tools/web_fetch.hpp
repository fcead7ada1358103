// web_fetch reads one web page the model names and answers its title and
// text. It connects to addresses the model chooses, so it must never reach
// the user's machine or network: the address is checked by name before the
// request, every redirect target is checked by name before it is followed
// (two are followed, the third refused), and every connection the client
// actually makes, on the first attempt, each retry and each hop, is refused
// when its address is private or reserved. A host that keeps failing at the
// network level is skipped for a while (web_dead_source.hpp).
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "foundation/security/security.hpp"
#include "tools/web_dead_source.hpp"

namespace tovarin::tools {

inline constexpr int kWebFetchDefaultMaxChars = 5000;
inline constexpr int kWebFetchMaxMaxChars = 500000;
inline constexpr int64_t kWebFetchMaxBody = 10485760;
inline constexpr int kWebFetchRetries = 3;
inline constexpr std::chrono::seconds kWebFetchTimeout{30};
inline constexpr std::string_view kWebFetchUserAgent = "TovarinBot/1.0";

struct WebFetchDeps {
  // Checks the address and each redirect target by name.
  std::shared_ptr<const security::SSRFGuard> guard;
  // Checks the address of every connection the fetch makes.
  std::function<Status(std::string_view ip, int port)> check_address;
  // Retry waits and the dead-source memory's time.
  std::shared_ptr<Clock> clock;
  deadSourceTable* dead_sources = nullptr;
};
// The tools' guard, the guard's connection check, the system clock and the
// process's dead-source table.
WebFetchDeps DefaultWebFetchDeps();

// The "web_fetch" handler: {"title", "url", "text", "truncated"}.
std::function<Result<Json>(const Context& ctx, const SortedJson& args)> NewWebFetchTool(WebFetchDeps deps);
Result<Json> toolWebFetch(const Context& ctx, const SortedJson& args);

}  // namespace tovarin::tools
