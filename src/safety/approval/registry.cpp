/*
 * Passes one answer from the endpoint to the waiter. Offer and Close take the same slot mutex, so
 * an answer is either in before the close and returned by it, or refused. The registry's own lock
 * covers just the map, and Resolve hands out a shared pointer, so a slot in use outlives
 * Unregister.
 */
#include "safety/approval/registry.hpp"

namespace tovarin::safety::approval {

SortedJson toMap(const ApprovalResponse& r) { return SortedJson{{"approved", r.approved}, {"message", r.message}}; }

Delivery AnswerSlot::Offer(ApprovalResponse response) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    // Tested before answer_, which Close leaves in place: a late second answer is then told
    // closed, not full.
    if (closed_) return Delivery::kClosed;
    if (answer_) return Delivery::kFull;
    answer_ = std::move(response);
    wake = wake_;
  }
  if (wake) wake();
  return Delivery::kDelivered;
}

void AnswerSlot::SetWaker(std::function<void()> wake) {
  bool ready = false;
  {
    std::lock_guard lock(mu_);
    wake_ = wake;
    // The answer may come before the waker. Looking under the lock that Offer uses leaves no gap:
    // either Offer copies the new waker or ready is true here.
    ready = answer_.has_value();
  }
  if (ready && wake) wake();
}

bool AnswerSlot::HasAnswer() const {
  std::lock_guard lock(mu_);
  return answer_.has_value();
}

std::optional<ApprovalResponse> AnswerSlot::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  // An Offer that copied the waker earlier may still call it after this.
  wake_ = nullptr;
  return answer_;
}

void ApprovalRegistry::Register(const std::string& approval_id, std::shared_ptr<AnswerSlot> slot) {
  std::unique_lock lock(mu_);
  channels_[approval_id] = std::move(slot);
}

std::shared_ptr<AnswerSlot> ApprovalRegistry::Resolve(const std::string& approval_id) const {
  std::shared_lock lock(mu_);
  auto it = channels_.find(approval_id);
  return it == channels_.end() ? nullptr : it->second;
}

void ApprovalRegistry::Unregister(const std::string& approval_id) {
  std::unique_lock lock(mu_);
  channels_.erase(approval_id);
}

std::shared_ptr<ApprovalRegistry> NewApprovalRegistry() { return std::make_shared<ApprovalRegistry>(); }

std::string BuildScopeJSON(const std::string& category, const std::string& tool, bool session_scoped) {
  // The sorted key order is the one the scope text is written in.
  return Dump(SortedJson{{"category", category}, {"session_scoped", session_scoped}, {"tool", tool}});
}

}  // namespace tovarin::safety::approval
