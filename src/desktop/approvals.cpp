/*
 * Decides whether a desktop action may run, and refuses dangerous key combinations and typed
 * texts. A request passes through checkApproval to decide, which tries the safe actions, then the
 * standing approvals of the session key, then the approval id, and opens a new pending entry only
 * when no id was given. Approve or Reject changes that entry between two calls of decide, and a
 * later call with the approved id turns it into a standing approval. Both tables share one mutex,
 * and the methods ending in Locked rely on their caller holding it. The guard functions below work
 * on constant tables and never touch the manager.
 */
#include "desktop/approvals.hpp"

#include <algorithm>
#include <mutex>

#include "common/text.hpp"
#include "common/uuid.hpp"
#include "foundation/middleware/reqctx.hpp"
#include "foundation/response/response.hpp"

namespace tovarin::desktop {

std::string sessionIDFromContext(const net::Request& c) {
  if (std::string key = c.GetString("session_id"); !key.empty()) return key;
  if (std::string rid = middleware::GetRequestID(c); !rid.empty()) return rid;
  return "default";
}

std::string generateApprovalID() { return RandomHex(16); }

ApprovalManager::ApprovalManager(std::shared_ptr<Clock> clock) : clock_(clock ? std::move(clock) : SystemClock()) {}

approvalDecision ApprovalManager::checkApproval(const net::Request& c, const std::string& action,
                                                const std::string& detail) {
  return decide(sessionIDFromContext(c), c.GetHeader("X-Approval-ID"), action, detail);
}

approvalDecision ApprovalManager::decide(const std::string& session_key, const std::string& approval_id,
                                         const std::string& action, const std::string& detail) {
  if (std::find(kSafeActions.begin(), kSafeActions.end(), action) != kSafeActions.end()) return {.Allowed = true};
  {
    // A shared lock is enough for reading. It must be released before the exclusive locks below,
    // because a shared_mutex cannot be upgraded by a thread that already holds it.
    std::shared_lock lock(mu_);
    if (standingLocked(session_key, action)) return {.Allowed = true};
  }
  const SteadyTime now = clock_->SteadyNow();
  if (!approval_id.empty()) {
    std::unique_lock lock(mu_);
    auto it = pendingApprovals_.find(approval_id);
    if (it == pendingApprovals_.end()) {
      return {.ApprovalID = approval_id, .Reason = "审批 ID 不存在或已过期，请重新发起审批"};
    }
    // The comparison is strict, so an id exactly ten minutes old still counts. This reply carries
    // no ApprovalID, unlike the one for an unknown id, which echoes it.
    if (now - it->second.createdAt > kApprovalTTL) {
      pendingApprovals_.erase(it);
      return {.Reason = "审批 ID 已过期，请重新发起审批"};
    }
    // Using an id does not remove it: it can be presented again for the same action until it
    // expires or is rejected.
    if (it->second.approved && it->second.action == action) {
      // The standing approval goes to the key that used the id.
      addStandingLocked(session_key, action);
      return {.Allowed = true};
    }
    if (it->second.approved) {
      return {.Reason = "审批 ID 与当前操作类型不匹配（已批准 " + it->second.action + "，当前 " + action + "）"};
    }
    return {.ApprovalID = approval_id, .Reason = "审批尚未通过，请等待用户确认"};
  }
  const std::string id = generateApprovalID();
  {
    std::unique_lock lock(mu_);
    // Expired entries go out before the new one comes in, so the table shrinks without a timer, on
    // the calls that open a new approval.
    dropExpiredLocked(now);
    // The same time goes into the entry and into the queue; dropExpiredLocked compares the two to
    // recognise the entry.
    pendingApprovals_[id] = approvalEntry{id, session_key, action, false, now};
    created_.emplace_back(now, id);
  }
  std::string reason = "需要审批: " + action;
  if (!detail.empty()) reason += " " + detail;
  return {.ApprovalID = id, .Reason = std::move(reason)};
}

void ApprovalManager::dropExpiredLocked(SteadyTime now) {
  // The queue is walked from its oldest end and the walk stops at the first id still in time, so a
  // call costs only as much as it removes. An id that has already left the table just loses its
  // place here.
  while (!created_.empty() && now - created_.front().first > kApprovalTTL) {
    auto it = pendingApprovals_.find(created_.front().second);
    if (it != pendingApprovals_.end() && it->second.createdAt == created_.front().first) pendingApprovals_.erase(it);
    created_.pop_front();
  }
  // Ids removed early (rejected, found expired) leave their place in the
  // queue; keep it from outgrowing the table when they pile up.
  if (created_.size() > 2 * pendingApprovals_.size() + 64) {
    // With 100 pending ids the sweep starts once the queue holds more than 264 places. The
    // constant 64 keeps a small table from being swept at every call.
    std::erase_if(created_, [&](const auto& e) { return !pendingApprovals_.contains(e.second); });
  }
}

bool ApprovalManager::standingLocked(const std::string& session_key, const std::string& action) const {
  auto it = sessionApproved_.find(session_key);
  return it != sessionApproved_.end() && it->second.second.contains(action);
}

void ApprovalManager::addStandingLocked(const std::string& session_key, const std::string& action) {
  auto it = sessionApproved_.find(session_key);
  if (it == sessionApproved_.end()) {
    // At the limit the key with the lowest number makes room first. The table entry is erased
    // before the order entry because the key's text is read from the latter.
    while (sessionApproved_.size() >= kMaxStandingSessions && !standingOrder_.empty()) {
      sessionApproved_.erase(standingOrder_.begin()->second);
      standingOrder_.erase(standingOrder_.begin());
    }
    // A key gets its number once, with its first action. Later actions do not move it, so eviction
    // follows the first approval and not the last use.
    const uint64_t seq = nextStanding_++;
    it = sessionApproved_.emplace(session_key, std::make_pair(seq, std::set<std::string>{})).first;
    standingOrder_.emplace(seq, session_key);
  }
  it->second.second.insert(action);
}

bool ApprovalManager::Approve(const std::string& approval_id) {
  std::unique_lock lock(mu_);
  auto it = pendingApprovals_.find(approval_id);
  if (it == pendingApprovals_.end()) return false;
  // Only the flag changes here; the standing approval begins when decide next receives the id with
  // the matching action.
  it->second.approved = true;
  return true;
}

bool ApprovalManager::Reject(const std::string& approval_id) {
  std::unique_lock lock(mu_);
  return pendingApprovals_.erase(approval_id) > 0;
}

void ApprovalManager::SetSessionAutoApprove(const std::string& session_key) {
  std::unique_lock lock(mu_);
  // One lock spans the whole loop, so a concurrent decide sees either none of these actions added
  // or all of them.
  for (auto action : kAutoApproveActions) addStandingLocked(session_key, std::string(action));
}

size_t ApprovalManager::PendingCount() const {
  std::shared_lock lock(mu_);
  return pendingApprovals_.size();
}

size_t ApprovalManager::StandingSessionCount() const {
  std::shared_lock lock(mu_);
  return sessionApproved_.size();
}

// ---- the guard --------------------------------------------------------------

const std::vector<std::string>& blockedKeyCombos() {
  static const std::vector<std::string> kCombos = {"alt+f4",  "ctrl+alt+del", "ctrl+shift+esc", "ctrl+shift+win+b",
                                                   "super+d", "super+l",      "super+r",        "super+x",
                                                   "win+d",   "win+l",        "win+r",          "win+x"};
  return kCombos;
}

const std::vector<const Regex*>& blockedTypePatterns() {
  static const Regex kPipeToShell(R"((?i)(curl|wget)\s+[^|]+\|\s*(bash|sh))");
  static const Regex kRmRoot(R"((?i)rm\s+-rf\s+[/~])");
  static const Regex kForkBomb(R"(:\(\)\s*\{\s*:\|:&\s*\}\s*;:)");
  static const Regex kSudoRm(R"((?i)sudo\s+rm\b)");
  static const Regex kChmodRoot(R"((?i)chmod\s+777\s+/)");
  static const std::vector<const Regex*> kAll = {&kPipeToShell, &kRmRoot, &kForkBomb, &kSudoRm, &kChmodRoot};
  return kAll;
}

namespace {
// Sorting makes the order of the keys irrelevant, and blank parts vanish: "Del", " ", "ctrl",
// "ALT" becomes "alt+ctrl+del".
std::string normalizeParts(std::vector<std::string> parts) {
  std::vector<std::string> kept;
  for (auto& p : parts) {
    std::string k = ToLower(TrimSpace(p));
    if (!k.empty()) kept.push_back(std::move(k));
  }
  std::sort(kept.begin(), kept.end());
  return Join(kept, "+");
}
}  // namespace

std::string normalizeBlockedCombo(std::string_view combo) { return normalizeParts(Split(combo, "+")); }

std::string checkBlockedKeys(const std::vector<std::string>& keys) {
  if (keys.empty()) return "";
  const std::string joined = normalizeParts(keys);
  if (joined.empty()) return "";
  for (const auto& combo : blockedKeyCombos()) {
    // The listed entry has to be normalised too, since the table is not written in sorted order:
    // "win+r" compares as "r+win".
    if (normalizeBlockedCombo(combo) == joined) return joined;
  }
  return "";
}

bool checkBlockedText(std::string_view text) {
  const auto& patterns = blockedTypePatterns();
  return std::any_of(patterns.begin(), patterns.end(), [&](const Regex* re) { return re->Match(text); });
}

void abortBlockedKeys(net::Request& c, const std::string& request_id, const std::string& combo) {
  c.AbortWithStatusJSON(
      403, response::ErrorResponse(response::ErrCodeForbidden, "危险快捷键已拦截: " + combo, request_id).ToJson());
}

void abortBlockedText(net::Request& c, const std::string& request_id) {
  c.AbortWithStatusJSON(403,
                        response::ErrorResponse(response::ErrCodeForbidden, "危险文本模式已拦截", request_id).ToJson());
}

}  // namespace tovarin::desktop
