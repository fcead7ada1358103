// By-the-way side questions: short questions a user drops into a
// conversation at any time, queued in memory per conversation until a
// background run answers them. Nothing removes a question; they are lost
// when the process ends.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/time.hpp"

namespace tovarin::chat {

inline constexpr std::string_view kBTWPending = "pending";
inline constexpr std::string_view kBTWAnswered = "answered";
inline constexpr std::string_view kBTWFailed = "failed";

// One side question. Times are written in their own zone (the process's
// local zone from the system clock); answered_at is always written, as the
// zero time until the question is answered or failed.
struct BTWMessage {
  static constexpr std::string_view kRecordName = "BTWMessage";
  std::string ID;
  std::string ConversationID;
  std::string Question;
  std::string Answer;  // the answer, or why it failed
  Time CreatedAt;
  Time AnsweredAt;
  std::string Status;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.ID);
    v("ConversationID", "conversation_id", r.ConversationID);
    v("Question", "question", r.Question);
    v("Answer", "answer,omitempty", r.Answer);
    v("CreatedAt", "created_at", r.CreatedAt);
    v("AnsweredAt", "answered_at", r.AnsweredAt);
    v("Status", "status", r.Status);
  }
};

// The queue's own failures; the text is the whole error.
const Error& ErrBTWConversationRequired();  // "btw: conversation_id is required"
const Error& ErrBTWMessageIDRequired();     // "btw: message id is required"
const Error& ErrBTWMessageNotFound();       // "btw: message not found"

class BTWQueue {
 public:
  virtual ~BTWQueue() = default;
  virtual int Count(const std::string& conversation_id) = 0;
  virtual int CountPending(const std::string& conversation_id) = 0;
  // A copy of every message of the conversation in queue order (removes
  // nothing); none gives an empty list.
  virtual Result<std::vector<BTWMessage>> DequeueAll(const std::string& conversation_id) = 0;
  virtual Status Enqueue(const std::string& conversation_id, BTWMessage msg) = 0;
  // The first message with that id; its status is not looked at.
  virtual Status MarkAnswered(const std::string& conversation_id, const std::string& message_id,
                              const std::string& answer) = 0;
  virtual Status MarkFailed(const std::string& conversation_id, const std::string& message_id,
                            const std::string& reason) = 0;
  virtual Result<std::vector<BTWMessage>> PendingMessages(const std::string& conversation_id) = 0;
};

class MemoryBTWQueue final : public BTWQueue {
 public:
  MemoryBTWQueue();
  // Replaces the clock; null keeps the current one.
  void SetClock(std::shared_ptr<Clock> clock);

  int Count(const std::string& conversation_id) override;
  int CountPending(const std::string& conversation_id) override;
  Result<std::vector<BTWMessage>> DequeueAll(const std::string& conversation_id) override;
  // A zero CreatedAt is set from the clock, an empty Status is "pending".
  Status Enqueue(const std::string& conversation_id, BTWMessage msg) override;
  Status MarkAnswered(const std::string& conversation_id, const std::string& message_id,
                      const std::string& answer) override;
  Status MarkFailed(const std::string& conversation_id, const std::string& message_id,
                    const std::string& reason) override;
  Result<std::vector<BTWMessage>> PendingMessages(const std::string& conversation_id) override;

 private:
  Status mark(const std::string& conversation_id, const std::string& message_id, const std::string& text,
              std::string_view status);
  std::shared_mutex mu_;
  std::map<std::string, std::vector<BTWMessage>> items_;
  std::shared_ptr<Clock> clock_;
};

std::shared_ptr<MemoryBTWQueue> NewMemoryBTWQueue();

}  // namespace tovarin::chat
