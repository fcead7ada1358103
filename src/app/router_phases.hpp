// Small pieces of the router phases that are worth testing on their own:
// the positive-integer reading of a start-up limit, the account-area
// answers of phase 3, the advertisement feed's timing of phase 4 and the
// account token provider of phase 11.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/task_group.hpp"
#include "common/time.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/persona/persona.hpp"
#include "net/request.hpp"

namespace tovarin::app {

// Phase 1. The environment variable `key` as a whole number above 0: an
// optional sign, digits only, no blanks, within 64 bits. Anything else
// (unset, empty, zero, negative, junk, overflow) gives nullopt.
std::optional<int64_t> atoiEnvPositive(std::string_view key);

// Phase 3: GET /api/v1/persona/list, the one built-in persona.
void PersonaListHandler(net::Request& c);
// Phase 3: GET /api/v1/persona/preview?name=... (name present, even empty,
// else "default"): every persona file of that agent, "[path]\n" + content +
// "\n\n" each, or "（无人格文件）" when there is none or the listing fails.
net::Handler PersonaPreviewHandler(std::shared_ptr<persona::PersonaRepository> repo);
// Phase 3: GET /api/v1/evolution/heal, mounted with the evolution routes:
// always an empty list.
void HealingListHandler(net::Request& c);

// Phase 4: the advertisement feed's two tasks on `tasks`: one fetch 5 s
// after the start (none when the group is cancelled first), and one fetch
// every 6 hours until the group is cancelled.
inline constexpr Duration kAdvertisementFirstDelay = std::chrono::seconds(5);
inline constexpr Duration kAdvertisementInterval = std::chrono::hours(6);
Status StartAdvertisementFeed(TaskGroup& tasks, std::function<void(const Context& ctx)> fetch,
                              std::shared_ptr<Clock> clock);

// Phase 11: the current account token for the marketplace, with one log
// line whenever the sign-in state changes (the first call always logs).
// Safe for concurrent use: the state is one atomic word, so each change is
// logged once however many callers see it together.
class AccountTokenProvider {
 public:
  // Answers the account's valid token, "" when no account is signed in.
  using TokenSource = std::function<std::string(const Context& ctx)>;

  AccountTokenProvider(TokenSource source, logging::Logger log) : source_(std::move(source)), log_(std::move(log)) {}

  std::string operator()();

 private:
  TokenSource source_;
  logging::Logger log_;
  // 0 before the first call, 1 a token was available at the last call, 2 none was.
  std::atomic<uint32_t> state_{0};
};

}  // namespace tovarin::app
