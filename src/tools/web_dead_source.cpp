/*
 * Keeps a count of network failures per worker session and host, and turns it into a refusal while
 * a host is dead. A caller checks the host before its request, records a failure when the network
 * let it down, and clears the count once the host answered. The table and clock are passed in to
 * these helpers, so callers can supply their own; the process-wide table is one choice. Each table
 * operation takes the lock by itself, so a check and a later record are separate steps.
 */
#include "tools/web_dead_source.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "foundation/ports/agent_context.hpp"

namespace tovarin::tools {

// The end is exclusive: when now equals deadUntil the host is live again. An expired entry is only
// ignored here; the next recorded failure resets it.
std::optional<Duration> deadSourceTable::DeadFor(const std::string& key, Time now) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.deadUntil.IsZero() || !now.Before(it->second.deadUntil)) return std::nullopt;
  return it->second.deadUntil.Sub(now);
}

void deadSourceTable::RecordFailure(const std::string& key, Time now) {
  std::lock_guard lock(mu_);
  deadSourceEntry& e = entries_[key];
  // A finished dead period starts the count afresh. Otherwise the old count of 3 would become 4
  // and a single new failure would block the host again at once.
  if (!e.deadUntil.IsZero() && !now.Before(e.deadUntil)) e = deadSourceEntry{};
  ++e.fails;
  // The first two failures leave deadUntil zero and the third sets it to now plus five minutes. A
  // failure recorded during the dead period, say from a request already under way, moves the end
  // further out.
  if (e.fails >= deadSourceFailureThreshold) e.deadUntil = now.Add(deadSourceTTL);
}

void deadSourceTable::Clear(const std::string& key) {
  std::lock_guard lock(mu_);
  // Only the count is reset; a dead period already set runs to its end. Using find avoids creating
  // an entry for each host that works.
  if (auto it = entries_.find(key); it != entries_.end()) it->second.fails = 0;
}

std::optional<deadSourceEntry> deadSourceTable::Entry(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

deadSourceTable& webDeadSources() {
  static deadSourceTable table;
  return table;
}

// Session "s1" and host "example.com:8080" give "s1|example.com:8080". Calls without a session id
// share the keys that start with "|".
std::string deadSourceKey(const Context& ctx, std::string_view host) {
  const std::string* session = ctx.Value(ports::kWorkerSessionIDKey);
  return (session != nullptr ? *session : std::string()) + "|" + std::string(host);
}

std::pair<std::string, bool> deadSourceCheckForSession(const Context& ctx, std::string_view host,
                                                       deadSourceTable& table, Clock& clock) {
  auto left = table.DeadFor(deadSourceKey(ctx, host), clock.Now());
  if (!left) return {"", false};
  if (host == kSearchEnginesHost) {
    return {fmt::format("搜索引擎近期不可达（网络层连续失败 {} 次），已跳过本次搜索。请改用其他来源（如用户提供的内容或"
                        "已抓取网页）或基于已有信息作答，约 {} 后自动恢复。",
                        deadSourceFailureThreshold, fmtDurationCNShort(*left)),
            true};
  }
  return {fmt::format("该域名（{}）近期不可达（网络层连续失败 {} 次），已跳过。请改用其他来源或基于已有信息作答，约 {} "
                      "后自动恢复。",
                      host, deadSourceFailureThreshold, fmtDurationCNShort(*left)),
          true};
}

void recordDeadSourceFailure(const Context& ctx, std::string_view host, deadSourceTable& table, Clock& clock) {
  table.RecordFailure(deadSourceKey(ctx, host), clock.Now());
}

void clearDeadSource(const Context& ctx, std::string_view host, deadSourceTable& table) {
  table.Clear(deadSourceKey(ctx, host));
}

bool isNetworkLayerFailure(const Error& err) {
  if (err.ok()) return false;
  if (IsError(err, ErrDeadlineExceeded())) return true;
  // The message is lower-cased first, so each mark below has to be written in lower case to match.
  const std::string msg = ToLower(err.message());
  for (std::string_view mark : {"timeout", "i/o timeout", "refused", "connection reset", "connection aborted",
                                "no such host", "dns", "network is unreachable", "network is down",
                                "request timeout after", "proxyerror", "connect: "}) {
    if (Contains(msg, mark)) return true;
  }
  return false;
}

std::string fmtDurationCNShort(Duration d) {
  // Fractions of a second are dropped: 299.9 seconds become 299 and print as "4分59秒".
  const int64_t secs = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count());
  if (secs < 60) return fmt::format("{}秒", secs);
  return fmt::format("{}分{}秒", secs / 60, secs % 60);
}

std::string webFetchDeadlineHint(const Context& ctx) {
  const auto deadline = ctx.Deadline();
  if (!deadline) return "";
  const auto left = *deadline - std::chrono::steady_clock::now();
  if (left <= Duration::zero() || left > std::chrono::minutes(10)) return "";
  return "（当前预算剩余约 " + fmtDurationCNShort(std::chrono::duration_cast<Duration>(left)) + "）";
}

}  // namespace tovarin::tools
