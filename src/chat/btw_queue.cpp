/*
 * Keeps side questions in memory, one list per conversation in order of arrival. Enqueue adds a
 * question, normally as pending, and mark later fills in its answer or failure in place, so the
 * lists only grow. One shared mutex guards both the lists and the clock: methods that just read
 * take it shared and return copies, those that write take it exclusively.
 */
#include "chat/btw_queue.hpp"

#include <mutex>

namespace tovarin::chat {

const Error& ErrBTWConversationRequired() {
  static const Error e = Error::Sentinel("btw: conversation_id is required");
  return e;
}
const Error& ErrBTWMessageIDRequired() {
  static const Error e = Error::Sentinel("btw: message id is required");
  return e;
}
const Error& ErrBTWMessageNotFound() {
  static const Error e = Error::Sentinel("btw: message not found");
  return e;
}

MemoryBTWQueue::MemoryBTWQueue() : clock_(SystemClock()) {}

std::shared_ptr<MemoryBTWQueue> NewMemoryBTWQueue() { return std::make_shared<MemoryBTWQueue>(); }

void MemoryBTWQueue::SetClock(std::shared_ptr<Clock> clock) {
  if (!clock) return;
  // Enqueue and mark read clock_ under the same mutex, so it must not be swapped while they run.
  std::unique_lock lock(mu_);
  clock_ = std::move(clock);
}

int MemoryBTWQueue::Count(const std::string& conversation_id) {
  std::shared_lock lock(mu_);
  // Looked up with find because operator[] would insert a missing key, a write that a shared lock
  // does not allow.
  auto it = items_.find(conversation_id);
  return it == items_.end() ? 0 : static_cast<int>(it->second.size());
}

int MemoryBTWQueue::CountPending(const std::string& conversation_id) {
  std::shared_lock lock(mu_);
  auto it = items_.find(conversation_id);
  if (it == items_.end()) return 0;
  int n = 0;
  for (const auto& m : it->second) n += m.Status == kBTWPending ? 1 : 0;
  return n;
}

Result<std::vector<BTWMessage>> MemoryBTWQueue::DequeueAll(const std::string& conversation_id) {
  std::shared_lock lock(mu_);
  auto it = items_.find(conversation_id);
  if (it == items_.end()) return std::vector<BTWMessage>{};
  // Copied while the lock is held, so the caller's list is unaffected by later marks. Answered and
  // failed questions are included.
  return it->second;
}

Result<std::vector<BTWMessage>> MemoryBTWQueue::PendingMessages(const std::string& conversation_id) {
  std::shared_lock lock(mu_);
  std::vector<BTWMessage> out;
  auto it = items_.find(conversation_id);
  if (it == items_.end()) return out;
  for (const auto& m : it->second) {
    if (m.Status == kBTWPending) out.push_back(m);
  }
  return out;
}

Status MemoryBTWQueue::Enqueue(const std::string& conversation_id, BTWMessage msg) {
  // Both checks come before the map is touched, so a refused message leaves no empty conversation
  // behind.
  if (conversation_id.empty()) return Fail(ErrBTWConversationRequired());
  if (msg.ID.empty()) return Fail(ErrBTWMessageIDRequired());
  std::unique_lock lock(mu_);
  // Values the caller has set are kept, so a message may be queued with an earlier time or a
  // status other than pending.
  if (msg.CreatedAt.IsZero()) msg.CreatedAt = clock_->Now();
  if (msg.Status.empty()) msg.Status = kBTWPending;
  // Overwrites whatever the caller put there, so that the message agrees with the key it is stored
  // under.
  msg.ConversationID = conversation_id;
  // Creates the list on a conversation's first message. Ids are not compared, so a repeated id is
  // stored a second time.
  items_[conversation_id].push_back(std::move(msg));
  return {};
}

// Shared by MarkAnswered and MarkFailed, which differ only in the status they pass. The search
// stops at the first matching id, so of two messages with the same id the later one stays as it
// was. Marking a message again replaces its text, status and time.
Status MemoryBTWQueue::mark(const std::string& conversation_id, const std::string& message_id,
                            const std::string& text, std::string_view status) {
  std::unique_lock lock(mu_);
  auto it = items_.find(conversation_id);
  if (it != items_.end()) {
    for (auto& m : it->second) {
      if (m.ID != message_id) continue;
      m.Answer = text;
      m.Status = status;
      m.AnsweredAt = clock_->Now();
      return {};
    }
  }
  // Reached both for an unknown conversation and for an unknown id within a known one; the caller
  // gets the same error.
  return Fail(ErrBTWMessageNotFound());
}

Status MemoryBTWQueue::MarkAnswered(const std::string& conversation_id, const std::string& message_id,
                                    const std::string& answer) {
  return mark(conversation_id, message_id, answer, kBTWAnswered);
}

Status MemoryBTWQueue::MarkFailed(const std::string& conversation_id, const std::string& message_id,
                                  const std::string& reason) {
  // The reason is stored in Answer, so a reader has to look at Status to tell it from a real
  // answer.
  return mark(conversation_id, message_id, reason, kBTWFailed);
}

}  // namespace tovarin::chat
