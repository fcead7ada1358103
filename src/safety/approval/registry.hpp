// The answer exchange between a waiting tool call and the page. The waiter
// registers a one-answer slot under a fresh approval id; the approval
// endpoint looks the id up and drops its answer into the slot without ever
// blocking. The waiter closes its slot at the moment it stops waiting, so an
// answer either reached a live waiter (and decides the call) or meets a
// closed slot and is refused: one answer, one stored truth.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/json.hpp"

namespace tovarin::safety::approval {

struct ApprovalResponse {
  static constexpr std::string_view kRecordName = "ApprovalResponse";
  bool approved = false;
  std::string message;
  bool timed_out = false;
  bool interrupted = false;
  bool rejected_by_user = false;
  // Who answered ("user:<account>"), handed to the waiter so that its final
  // write names the same person as the endpoint's.
  std::string authorized_by;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Approved", "approved", r.approved);
    v("Message", "message", r.message);
    v("TimedOut", "-", r.timed_out);
    v("Interrupted", "-", r.interrupted);
    v("RejectedByUser", "-", r.rejected_by_user);
    v("AuthorizedBy", "-", r.authorized_by);
  }
};

// The tool-result form: approved and message only.
SortedJson toMap(const ApprovalResponse& r);

enum class Delivery { kDelivered, kFull, kClosed };

// Room for exactly one answer, filled by the endpoint and taken by the one
// waiter.
class AnswerSlot {
 public:
  // Never blocks. kFull: an earlier answer stays and this one is dropped;
  // kClosed: the waiter has stopped waiting.
  Delivery Offer(ApprovalResponse response);
  // Called (outside the lock) when an answer arrives: wakes the waiter.
  void SetWaker(std::function<void()> wake);
  bool HasAnswer() const;
  // The waiter stops: no answer is accepted from now on. Returns an answer
  // that arrived before.
  std::optional<ApprovalResponse> Close();

 private:
  mutable std::mutex mu_;
  std::optional<ApprovalResponse> answer_;
  bool closed_ = false;
  std::function<void()> wake_;
};

class ApprovalRegistry {
 public:
  // Replaces a slot filed under the same id.
  void Register(const std::string& approval_id, std::shared_ptr<AnswerSlot> slot);
  // nullptr when unknown.
  std::shared_ptr<AnswerSlot> Resolve(const std::string& approval_id) const;
  void Unregister(const std::string& approval_id);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<AnswerSlot>> channels_;
};

std::shared_ptr<ApprovalRegistry> NewApprovalRegistry();

// {"category":…,"session_scoped":…,"tool":…} in that order, no blanks.
std::string BuildScopeJSON(const std::string& category, const std::string& tool, bool session_scoped);

}  // namespace tovarin::safety::approval
