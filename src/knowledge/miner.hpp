// Picks reusable knowledge out of a conversation: assistant answers that
// read like a procedure or a statement of fact, and the user's statements
// about themself or their work. Personal data and credentials are scrubbed
// and the informative sentences kept.
//
//   auto miner = NewMiner(edition::GetFeatures());
//   auto snippets = miner->MineConversation(ctx, messages, session_id);
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat/orchestrator.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/time.hpp"
#include "foundation/edition/edition.hpp"

namespace tovarin::knowledge {

// One snippet.
struct MinedKnowledge {
  static constexpr std::string_view kRecordName = "MinedKnowledge";
  std::string id;  // "mk-" and the miner's counter
  std::string session_id;
  std::string message_id;
  std::string knowledge_type;  // "procedure" or "fact"
  std::string content;         // scrubbed
  double confidence = 0;       // 0.7 procedure, 0.6 fact
  std::string source_role;     // "assistant" or "user"
  Time created_at;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("SessionID", "session_id", r.session_id);
    v("MessageID", "message_id", r.message_id);
    v("KnowledgeType", "knowledge_type", r.knowledge_type);
    v("Content", "content", r.content);
    v("Confidence", "confidence", r.confidence);
    v("SourceRole", "source_role", r.source_role);
    v("CreatedAt", "created_at", r.created_at);
  }
};

class ConversationMiner {
 public:
  virtual ~ConversationMiner() = default;
  virtual Result<std::vector<MinedKnowledge>> ListByType(const Context& ctx, const std::string& knowledge_type,
                                                         int64_t limit) = 0;
  // Snippets in message order; the miner keeps none of them.
  virtual Result<std::vector<MinedKnowledge>> MineConversation(const Context& ctx,
                                                               const std::vector<chat::Message>& messages,
                                                               const std::string& session_id) = 0;
  // Fills an empty id and an unset time into the caller's record and keeps
  // a copy under its id.
  virtual Status Save(const Context& ctx, MinedKnowledge* knowledge) = 0;
};

// The shortest snippet, in code points.
inline constexpr int64_t minKGContentLen = 60;
inline constexpr std::string_view redactedPII = "[REDACTED]";

class Miner final : public ConversationMiner {
 public:
  explicit Miner(edition::Features features) : features_(std::move(features)) {}

  // The knowledge type ("" for none) and all snippets when it is empty;
  // limit <= 0 means 50. In no defined order.
  Result<std::vector<MinedKnowledge>> ListByType(const Context& ctx, const std::string& knowledge_type,
                                                 int64_t limit) override;
  Result<std::vector<MinedKnowledge>> MineConversation(const Context& ctx, const std::vector<chat::Message>& messages,
                                                       const std::string& session_id) override;
  Status Save(const Context& ctx, MinedKnowledge* knowledge) override;

 private:
  std::string nextID();

  const edition::Features features_;
  std::shared_mutex mu_;
  std::map<std::string, MinedKnowledge> entries_;
  std::atomic<int64_t> id_counter_{0};
};

std::shared_ptr<Miner> NewMiner(const edition::Features& features);

// ("procedure", 0.7), ("fact", 0.6) or ("", 0) by plain substring cues.
std::pair<std::string, double> classifyMessage(std::string_view content);
bool isUserSelfStatement(std::string_view content);
// Secret keys, credentials written as key and value, access-key ids,
// identity-card numbers, mobile numbers and e-mail addresses replaced.
std::string scrubPII(std::string_view content);
// The informative sentences joined with "。", or the trimmed text.
std::string extractiveSlice(std::string_view text);
std::vector<std::string> splitSentences(std::string_view text);
bool containsDefSymbol(std::string_view text);
bool isInformative(std::string_view text);

}  // namespace tovarin::knowledge
