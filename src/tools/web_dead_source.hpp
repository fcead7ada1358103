// The memory of web sources that keep failing at the network level: after
// three such failures in one worker session a source is skipped for five
// minutes, so a turn stops spending its time budget on a host it cannot
// reach. Shared by web_fetch and web_search (whose source is the fixed host
// "search-engines").
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/time.hpp"

namespace tovarin::tools {

inline constexpr int deadSourceFailureThreshold = 3;
inline constexpr Duration deadSourceTTL = std::chrono::minutes(5);
// web_search's source in the table.
inline constexpr std::string_view kSearchEnginesHost = "search-engines";

struct deadSourceEntry {
  int fails = 0;
  Time deadUntil;  // zero: no dead period set
};

// Entries are kept for the life of the process.
class deadSourceTable {
 public:
  // The time left when the key is dead at now.
  std::optional<Duration> DeadFor(const std::string& key, Time now) const;
  void RecordFailure(const std::string& key, Time now);
  void Clear(const std::string& key);
  std::optional<deadSourceEntry> Entry(const std::string& key) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, deadSourceEntry> entries_;
};

// The process's one table.
deadSourceTable& webDeadSources();

// The worker session id of the call ("" outside worker runs), "|", the host.
std::string deadSourceKey(const Context& ctx, std::string_view host);

// The refusal text and true when the host is dead in the call's worker
// session.
std::pair<std::string, bool> deadSourceCheckForSession(const Context& ctx, std::string_view host,
                                                       deadSourceTable& table, Clock& clock);
void recordDeadSourceFailure(const Context& ctx, std::string_view host, deadSourceTable& table, Clock& clock);
void clearDeadSource(const Context& ctx, std::string_view host, deadSourceTable& table);

// A failure of the network itself (time-outs, refused or reset connections,
// failed name lookups), as opposed to a refusal by our own checks or an
// answer the server gave.
bool isNetworkLayerFailure(const Error& err);

// "%d秒" below a minute, else "%d分%d秒"; negative counts as 0.
std::string fmtDurationCNShort(Duration d);

// "（当前预算剩余约 ...）" when the context ends within ten minutes, else "".
std::string webFetchDeadlineHint(const Context& ctx);

}  // namespace tovarin::tools
