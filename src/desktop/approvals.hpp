// The two gates between a mutating desktop action and the driver: the guard
// that refuses dangerous key combinations and typed texts outright, and the
// approval gate that lets an action through only once the user approved it
// (one request at a time through an approval id, or standing for a session
// key and an action). Everything is held in memory for the process's life.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/re.hpp"
#include "common/record.hpp"
#include "common/time.hpp"
#include "net/request.hpp"

namespace tovarin::desktop {

// An approval id lets its action through for this long after its creation.
inline constexpr std::chrono::minutes kApprovalTTL{10};
// Standing approvals are kept for at most this many session keys; the key
// that got its first one earliest is dropped first (it must ask again).
inline constexpr size_t kMaxStandingSessions = 1000;

// Actions that never need approval.
inline constexpr std::array<std::string_view, 4> kSafeActions = {"capture", "wait", "screenshot", "status"};
// The actions a session key's auto-approval covers: those whose routes ask.
inline constexpr std::array<std::string_view, 8> kAutoApproveActions = {"click",    "type", "scroll",    "drag",
                                                                        "keypress", "move", "focus_app", "set_value"};

// The request's session key: a non-empty "session_id" set by an earlier
// step, else the request id, else "default".
std::string sessionIDFromContext(const net::Request& c);

struct approvalDecision {
  static constexpr std::string_view kRecordName = "approvalDecision";
  bool Allowed = false;
  std::string ApprovalID;
  std::string Reason;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Allowed", "allowed", r.Allowed);
    v("ApprovalID", "approval_id,omitempty", r.ApprovalID);
    v("Reason", "reason,omitempty", r.Reason);
  }
};

// 32 lowercase hexadecimal digits from 16 bytes of the secure generator.
std::string generateApprovalID();

class ApprovalManager {
 public:
  // clock: the time of creation and expiry (the system's when null).
  explicit ApprovalManager(std::shared_ptr<Clock> clock = nullptr);

  // Reads X-Approval-ID and the session key from the request.
  approvalDecision checkApproval(const net::Request& c, const std::string& action, const std::string& detail);
  // The same decision with its inputs given.
  approvalDecision decide(const std::string& session_key, const std::string& approval_id, const std::string& action,
                          const std::string& detail);

  // Marks the id approved whatever its age; false when unknown.
  bool Approve(const std::string& approval_id);
  // Removes the id whatever its state; false when unknown.
  bool Reject(const std::string& approval_id);
  // Standing approvals of the key for every auto-approve action.
  void SetSessionAutoApprove(const std::string& session_key);

  // Table sizes (tests).
  size_t PendingCount() const;
  size_t StandingSessionCount() const;

 private:
  struct approvalEntry {
    std::string approvalID;
    std::string sessionID;
    std::string action;
    bool approved = false;
    SteadyTime createdAt;
  };
  bool standingLocked(const std::string& session_key, const std::string& action) const;
  void addStandingLocked(const std::string& session_key, const std::string& action);
  void dropExpiredLocked(SteadyTime now);

  std::shared_ptr<Clock> clock_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, approvalEntry> pendingApprovals_;
  // Creation order of the pending ids, for dropping the expired ones.
  std::deque<std::pair<SteadyTime, std::string>> created_;
  // Standing approvals: session key -> its actions, and the keys in the
  // order they got their first one.
  std::unordered_map<std::string, std::pair<uint64_t, std::set<std::string>>> sessionApproved_;
  std::map<uint64_t, std::string> standingOrder_;
  uint64_t nextStanding_ = 0;
};

// ---- the guard --------------------------------------------------------------

// The twelve refused combinations, as written.
const std::vector<std::string>& blockedKeyCombos();
// The five refused text patterns, compiled once.
const std::vector<const Regex*>& blockedTypePatterns();

// Parts split on "+", each trimmed and lower-cased, sorted, joined with "+".
std::string normalizeBlockedCombo(std::string_view combo);
// The normalised combination of the keys when exactly that set is refused,
// else "".
std::string checkBlockedKeys(const std::vector<std::string>& keys);
// Whether any refused pattern occurs in the text.
bool checkBlockedText(std::string_view text);

// 403 / 40300 and the request stops.
void abortBlockedKeys(net::Request& c, const std::string& request_id, const std::string& combo);
void abortBlockedText(net::Request& c, const std::string& request_id);

}  // namespace tovarin::desktop
