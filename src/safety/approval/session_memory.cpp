/*
 * Keeps the per-session tables behind approval decisions: exemptions, write counters, and the
 * two-step record of files a session created. A write to a new path is first marked pending, and
 * only a later registerCreatedFile for the same path turns it into a created file, both for the
 * session and sandbox-wide. Methods that change a session's tables end in touchLocked, which
 * stamps the session and prunes idle or surplus ones; lookups do not count as activity. The
 * methods ending in Locked expect the caller to hold mu_ exclusively.
 */
#include "safety/approval/session_memory.hpp"

#include <mutex>

#include "common/text.hpp"
#include "safety/approval/tier.hpp"

namespace tovarin::safety::approval {

namespace {

// The absolute path of a file write's target, when the call is one.
std::optional<std::string> fileWriteTarget(std::string_view tool, const SortedJson& args) {
  if (tool != kToolFile || StringArg(args, "action") != "write") return std::nullopt;
  return normalizeSandboxPath(StringArg(args, "path"));
}

}  // namespace

// A null clock falls back to the system clock. last_sweep_ reads clock_, which works because
// clock_ is declared first in the class.
SessionMemory::SessionMemory(std::shared_ptr<Clock> clock)
    : clock_(clock ? std::move(clock) : SystemClock()), last_sweep_(clock_->Now()) {}

// Leaves last_active_ to the caller and the sandbox-wide marks alone. The NUL at the end of the
// prefix keeps session "A" from matching the keys of session "AB".
void SessionMemory::forgetLocked(const std::string& session) {
  std::string prefix = session;
  prefix.push_back('\0');
  for (auto it = session_approved_.lower_bound(prefix);
       it != session_approved_.end() && HasPrefix(it->first, prefix);) {
    it = session_approved_.erase(it);
  }
  write_counts_.erase(session);
  created_files_.erase(session);
  pending_creations_.erase(session);
}

// Stamping comes before the sweep, so the session being touched has an idle time of zero and
// survives it.
void SessionMemory::touchLocked(const std::string& session, Time now) {
  last_active_[session] = now;
  if (now.Sub(last_sweep_) >= kSessionSweepInterval) {
    last_sweep_ = now;
    for (auto it = last_active_.begin(); it != last_active_.end();) {
      if (now.Sub(it->second) <= kSessionIdleTTL) {
        ++it;
        continue;
      }
      // it->first is passed by reference, so the entry may be erased only after forgetLocked has
      // returned.
      forgetLocked(it->first);
      it = last_active_.erase(it);
    }
    // A session that stays active is not forgotten, so its lapsed exemptions have to be dropped
    // separately.
    std::erase_if(session_approved_, [&](const auto& entry) { return now.After(entry.second); });
  }
  while (last_active_.size() > kMaxSessions) {
    auto idlest = last_active_.begin();
    for (auto it = last_active_.begin(); it != last_active_.end(); ++it) {
      if (it->second < idlest->second) idlest = it;
    }
    forgetLocked(idlest->first);
    last_active_.erase(idlest);
  }
}

size_t SessionMemory::SessionCount() const {
  std::shared_lock lock(mu_);
  return last_active_.size();
}

std::string SessionMemory::exemptionKey(const std::string& session, const std::string& category) {
  std::string key = session;
  key.push_back('\0');
  key += category;
  return key;
}

void SessionMemory::ApproveSession(const std::string& session, const std::string& category) {
  if (session.empty() || category.empty()) return;
  const Time now = clock_->Now();
  std::unique_lock lock(mu_);
  // Written before touchLocked, whose sweep spares it because the expiry lies 24 hours ahead. A
  // repeated approval replaces the old expiry.
  session_approved_[exemptionKey(session, category)] = now.Add(kSessionExemptionTTL);
  touchLocked(session, now);
}

bool SessionMemory::IsSessionApproved(const std::string& session, const std::string& category) const {
  if (session.empty() || category.empty()) return false;
  const Time now = clock_->Now();
  std::shared_lock lock(mu_);
  auto it = session_approved_.find(exemptionKey(session, category));
  return it != session_approved_.end() && !now.After(it->second);
}

void SessionMemory::ClearSession(const std::string& session) {
  if (session.empty()) return;
  std::unique_lock lock(mu_);
  forgetLocked(session);
  last_active_.erase(session);
}

int64_t SessionMemory::SessionWriteCount(const std::string& session) const {
  std::shared_lock lock(mu_);
  auto it = write_counts_.find(session);
  return it == write_counts_.end() ? 0 : it->second;
}

int64_t SessionMemory::bumpWriteCount(const std::string& session) {
  const Time now = clock_->Now();
  std::unique_lock lock(mu_);
  // The count is copied out before touchLocked, which may erase entries from the table.
  const int64_t count = ++write_counts_[session];
  touchLocked(session, now);
  return count;
}

void SessionMemory::resetWriteCount(const std::string& session) {
  const Time now = clock_->Now();
  std::unique_lock lock(mu_);
  write_counts_[session] = 0;
  touchLocked(session, now);
}

void SessionMemory::markPendingCreation(const std::string& session, const SortedJson& args) {
  if (session.empty()) return;
  // There is no tool parameter, so args are read as those of the file tool. The path must be
  // probed before the write runs; afterwards the file would exist and nothing would be marked.
  auto abs = fileWriteTarget(kToolFile, args);
  if (!abs || pathExistsInSandbox(StringArg(args, "path"))) return;
  const Time now = clock_->Now();
  std::unique_lock lock(mu_);
  pending_creations_[session].insert(*abs);
  touchLocked(session, now);
}

bool SessionMemory::isSessionCreatedWrite(const std::string& session, std::string_view tool, const SortedJson& args) {
  auto abs = fileWriteTarget(tool, args);
  if (!abs) return false;
  if (!session.empty()) {
    // The shared lock must end with this block: isSandboxCreatedWrite locks the same mutex
    // exclusively, and holding both would deadlock. The session's own record has no age limit,
    // unlike the sandbox-wide mark tried next.
    std::shared_lock lock(mu_);
    auto it = created_files_.find(session);
    if (it != created_files_.end() && it->second.contains(*abs)) return true;
  }
  return isSandboxCreatedWrite(*abs);
}

// Takes the exclusive lock although it is a lookup, because it removes a mark it finds expired. At
// exactly 24 hours the mark still counts.
bool SessionMemory::isSandboxCreatedWrite(const std::string& abs_path) {
  const Time now = clock_->Now();
  std::unique_lock lock(mu_);
  auto it = sandbox_created_files_.find(abs_path);
  if (it == sandbox_created_files_.end()) return false;
  if (now.Sub(it->second) > kSandboxCreatedTTL) {
    sandbox_created_files_.erase(it);
    return false;
  }
  return true;
}

// Scans the whole table for the earliest time; on an empty table oldest equals end() and nothing
// is erased.
void SessionMemory::evictOldestLocked() {
  auto oldest = sandbox_created_files_.begin();
  for (auto it = sandbox_created_files_.begin(); it != sandbox_created_files_.end(); ++it) {
    if (it->second < oldest->second) oldest = it;
  }
  if (oldest != sandbox_created_files_.end()) sandbox_created_files_.erase(oldest);
}

void SessionMemory::registerCreatedFile(const std::string& session, std::string_view tool, const SortedJson& args) {
  auto abs = fileWriteTarget(tool, args);
  if (!abs || session.empty()) return;
  const Time now = clock_->Now();
  std::unique_lock lock(mu_);
  auto pending = pending_creations_.find(session);
  // Erasing the pending entry is also the test: a write that was not pending, such as one over an
  // existing file, erases 0 entries and records nothing.
  if (pending == pending_creations_.end() || pending->second.erase(*abs) == 0) return;
  created_files_[session].insert(*abs);
  touchLocked(session, now);
  if (!sandbox_created_files_.contains(*abs)) {
    // Room is made only for a path not yet in the table, so at 1024 marks one goes out for one
    // coming in.
    if (sandbox_created_files_.size() >= kMaxSandboxCreatedFiles) evictOldestLocked();
    sandbox_created_files_.emplace(*abs, now);
  }
}

size_t SessionMemory::SandboxCreatedCount() const {
  std::shared_lock lock(mu_);
  return sandbox_created_files_.size();
}

}  // namespace tovarin::safety::approval
