// Searches over stored messages: across all of the caller's conversations
// (full-text first, a LIKE scan only when the full-text statement fails)
// and inside one conversation. The handlers are members of
// ConversationHandler (conversation.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/handler/conversation_endpoints.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/time.hpp"
#include "foundation/logging/logging.hpp"
#include "storage/db.hpp"

namespace tovarin::chat::handler {

// One hit of the search across conversations.
struct SearchResult {
  static constexpr std::string_view kRecordName = "SearchResult";
  std::string session_id;
  std::string session_title;  // empty when the conversation row is gone
  std::string message_id;
  std::string snippet;
  std::string role;
  Time created_at;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("SessionID", "session_id", r.session_id);
    v("SessionTitle", "session_title", r.session_title);
    v("MessageID", "message_id", r.message_id);
    v("Snippet", "snippet", r.snippet);
    v("Role", "role", r.role);
    v("CreatedAt", "created_at", r.created_at);
  }
};

// One hit inside a conversation: the whole message.
struct SessionMessageSearchResult {
  static constexpr std::string_view kRecordName = "SessionMessageSearchResult";
  std::string id;
  std::string session_id;
  std::string role;
  std::string content;
  Time created_at;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("SessionID", "session_id", r.session_id);
    v("Role", "role", r.role);
    v("Content", "content", r.content);
    v("CreatedAt", "created_at", r.created_at);
  }
};

inline constexpr int64_t kSearchMaxHits = 50;
inline constexpr size_t kSnippetRadius = 50;

// The part of content around the first case-insensitive occurrence of
// query: radius bytes on each side, "..." where text was cut off. Without
// a match, content whole when at most 2*radius bytes, else its first
// 2*radius bytes and "...". Cuts back off to character boundaries, so the
// snippet of valid UTF-8 stays valid.
std::string makeSnippet(std::string_view content, std::string_view query, size_t radius);

// The caller's hits through the full-text table: the text is an FTS5 query
// expression (phrases, AND/OR/NOT, prefixes); a text that is not one fails.
// Best match first, at most 50.
Result<std::vector<ConversationMessageRow>> searchFTS5(storage::DB& db, const Context& ctx, const std::string& q,
                                                       const conversationCaller& who);
// The caller's hits by LIKE '%q%' over message texts ("%" and "_" act as
// wildcards), newest first, at most 50.
Result<std::vector<ConversationMessageRow>> searchLIKE(storage::DB& db, const Context& ctx, const std::string& q,
                                                       const conversationCaller& who);
// Full-text first; LIKE only when the full-text statement failed (an empty
// full-text result is the answer). used_fts tells which one answered.
Result<std::vector<ConversationMessageRow>> searchMessages(storage::DB& db, const Context& ctx, const std::string& q,
                                                           const conversationCaller& who, bool& used_fts,
                                                           const logging::Logger& log);
// The hits as answered: snippets and titles. title reads one conversation's
// title (nullopt when it has no row); each title is read once per call,
// a missing one again at its next hit.
std::vector<SearchResult> toSearchResults(const std::vector<ConversationMessageRow>& rows, std::string_view q,
                                          const std::function<std::optional<std::string>(const std::string&)>& title);
// Messages of one conversation whose lower-cased text is LIKE '%q%', oldest
// first, at most limit.
Result<std::vector<ConversationMessageRow>> searchMessagesInSession(storage::DB& db, const Context& ctx,
                                                                    const std::string& q, const std::string& id,
                                                                    int64_t limit);

}  // namespace tovarin::chat::handler
