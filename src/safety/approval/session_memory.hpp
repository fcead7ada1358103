// What the approval guard remembers per session, in memory only, so that it
// asks the user as little as it safely can: write counters (bulk writing is
// confirmed), files the system itself created (overwriting them later needs
// neither a question nor a backup) and categories the user exempted for the
// rest of a session. One lock guards all of it and is held only for the
// table accesses: path resolution and file probes happen before it is taken.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/time.hpp"

namespace tovarin::safety::approval {

inline constexpr Duration kSessionExemptionTTL = std::chrono::hours(24);
inline constexpr Duration kSandboxCreatedTTL = std::chrono::hours(24);
inline constexpr size_t kMaxSandboxCreatedFiles = 1024;
// A session the guard has not heard of for this long is forgotten (its
// exemptions have lapsed by then), and of more sessions than kMaxSessions
// the longest idle goes first: a long-running process keeps bounded tables.
inline constexpr Duration kSessionIdleTTL = std::chrono::hours(24);
inline constexpr size_t kMaxSessions = 4096;
inline constexpr Duration kSessionSweepInterval = std::chrono::minutes(10);

class SessionMemory {
 public:
  explicit SessionMemory(std::shared_ptr<Clock> clock);

  // Both non-empty: the pair is exempt for 24 hours from now.
  void ApproveSession(const std::string& session, const std::string& category);
  bool IsSessionApproved(const std::string& session, const std::string& category) const;
  // Drops the session's exemptions, counter, created files and pending
  // creations; the sandbox-wide created-file marks stay.
  void ClearSession(const std::string& session);
  int64_t SessionWriteCount(const std::string& session) const;

  int64_t bumpWriteCount(const std::string& session);
  void resetWriteCount(const std::string& session);
  // A file write of a session to a path that does not exist yet.
  void markPendingCreation(const std::string& session, const SortedJson& args);
  // A file write onto a file this session created, or any session created
  // within 24 hours.
  bool isSessionCreatedWrite(const std::string& session, std::string_view tool, const SortedJson& args);
  bool isSandboxCreatedWrite(const std::string& abs_path);
  // After a successful file write: a pending creation becomes a created file.
  void registerCreatedFile(const std::string& session, std::string_view tool, const SortedJson& args);

  size_t SandboxCreatedCount() const;
  // Sessions with anything remembered or recently active.
  size_t SessionCount() const;

 private:
  static std::string exemptionKey(const std::string& session, const std::string& category);
  void evictOldestLocked();
  // Marks the session active and keeps the tables within their bounds.
  void touchLocked(const std::string& session, Time now);
  void forgetLocked(const std::string& session);

  std::shared_ptr<Clock> clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Time> session_approved_;
  std::map<std::string, int64_t> write_counts_;
  std::map<std::string, std::set<std::string>> created_files_;
  std::map<std::string, Time> sandbox_created_files_;
  std::map<std::string, std::set<std::string>> pending_creations_;
  std::map<std::string, Time> last_active_;
  Time last_sweep_;
};

}  // namespace tovarin::safety::approval
