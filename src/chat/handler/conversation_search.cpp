/*
 * Searches message text, either across a caller's conversations or inside one of them. The wide
 * search limits rows by tenant, user and account in SQL, tries the full-text index first, turns to
 * LIKE if that query fails, and then adds a title and a snippet to each hit. The search inside one
 * conversation first counts that conversation under the caller's tenant and account, and reads
 * messages only if it was found. In both handlers a failed message search is logged and answered
 * as an empty result.
 */
#include "chat/handler/conversation_search.hpp"

#include <utf8proc.h>

#include <unordered_map>

#include "chat/handler/conversation.hpp"
#include "common/text.hpp"
#include "foundation/middleware/reqctx.hpp"
#include "foundation/response/response.hpp"
#include "storage/query.hpp"

namespace tovarin::chat::handler {

using logging::F;

namespace {

// Has to supply each column that scanHit reads by name.
constexpr std::string_view kHitColumns = "m.id, m.tenant_id, m.session_id, m.role, m.content, m.created_at";

ConversationMessageRow scanHit(const storage::Row& r) {
  ConversationMessageRow out;
  out.id = r.Text("id");
  out.tenant_id = r.Text("tenant_id");
  out.session_id = r.Text("session_id");
  out.role = r.Text("role");
  out.content = r.Text("content");
  out.created_at = r.TimeOf("created_at");
  return out;
}

Result<std::vector<ConversationMessageRow>> queryHits(storage::DB& db, const Context& ctx, std::string_view sql,
                                                      const storage::Args& args) {
  std::vector<ConversationMessageRow> out;
  TOVARIN_TRY(db.QueryEach(ctx, sql, args, [&](const storage::Row& r) {
    out.push_back(scanHit(r));
    return true;
  }));
  return out;
}

// UTF-8 continuation bytes have the form 10xxxxxx: 0xBD & 0xC0 is 0x80, while the lead byte 0xE4
// gives 0xC0.
bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The caller's tenant and user, and the read scope of the account, over
// messages "m" joined with their conversations "s".
storage::Where hitScope(const conversationCaller& who) {
  storage::Where w;
  w.And("m.tenant_id = ?", {who.tenant_id});
  w.And("s.user_id = ?", {who.user_id});
  w.And(storage::AccountScopeFor(who.account_id, "s.account_id"));
  return w;
}

}  // namespace

// Cuts the text around the first match, ignoring case, with up to radius bytes on either side. For
// "Hello World", query "world" and radius 2, the match is bytes 6 to 11, the window 4 to 11, and
// the result "...o World".
std::string makeSnippet(std::string_view content, std::string_view query, size_t radius) {
  // The text lower-cased code point by code point, each lowered byte
  // remembering the span of the original character it came from, so that
  // a match in the lowered text maps back to its place in content even
  // where lower-casing changes a character's length.
  std::string low;
  // Both hold one entry per byte of low. A Kelvin sign at the start of a text takes 3 bytes and
  // lowers to the single byte "k", whose entries are from = 0 and to = 3.
  std::vector<size_t> from, to;
  low.reserve(content.size());
  from.reserve(content.size());
  to.reserve(content.size());
  for (size_t i = 0; i < content.size();) {
    const size_t start = i;
    const char32_t r = DecodeRune(content, i);
    const size_t before = low.size();
    AppendRune(low, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))));
    for (size_t k = before; k < low.size(); ++k) {
      from.push_back(start);
      to.push_back(i);
    }
  }
  const std::string lq = ToLower(query);
  // An empty query counts as no match; find would report 0 for it, and at + lq.size() - 1 would
  // wrap around.
  const size_t at = lq.empty() ? std::string::npos : low.find(lq);
  // A hit need not contain the query in one piece, since FTS5 also matches two words that stand
  // apart. The snippet is then the start of the text.
  if (at == std::string::npos) {
    if (content.size() <= 2 * radius) return std::string(content);
    return CutBytes(content, 2 * radius) + "...";
  }
  const size_t p = from[at];
  // Takes the end of the last matched character, not its start, so that character is included
  // whole.
  const size_t match_end = to[at + lq.size() - 1];
  // Compared before subtracting, because size_t cannot go negative: p = 3 with radius 5 gives 0.
  size_t start = p > radius ? p - radius : 0;
  size_t end = std::min(content.size(), match_end + radius);
  // Never start or end inside a character: the window shrinks to whole
  // characters (the match itself is whole).
  while (start < p && isContinuation(static_cast<unsigned char>(content[start]))) ++start;
  while (end > match_end && end < content.size() && isContinuation(static_cast<unsigned char>(content[end]))) --end;
  std::string out;
  if (start > 0) out += "...";
  out.append(content.substr(start, end - start));
  if (end < content.size()) out += "...";
  return out;
}

Result<std::vector<ConversationMessageRow>> searchFTS5(storage::DB& db, const Context& ctx, const std::string& q,
                                                       const conversationCaller& who) {
  storage::Where w = hitScope(who);
  // q is read as an FTS5 query expression, so a lone double quote is a syntax error, and
  // searchMessages then falls back to LIKE.
  w.And("conversations_fts MATCH ?", {q});
  // bm25 gives better matches smaller values, so ascending order puts the best first. SQL() brings
  // its own WHERE, and ArgsWith puts the limit last, to match the final placeholder.
  return queryHits(db, ctx,
                   fmt::format("SELECT {} FROM conversations_fts "
                               "JOIN chat.messages m ON m.id = conversations_fts.message_id "
                               "JOIN chat.sessions s ON s.id = m.session_id{} "
                               "ORDER BY bm25(conversations_fts) ASC, m.created_at DESC LIMIT ?",
                               kHitColumns, w.SQL()),
                   w.ArgsWith({kSearchMaxHits}));
}

Result<std::vector<ConversationMessageRow>> searchLIKE(storage::DB& db, const Context& ctx, const std::string& q,
                                                       const conversationCaller& who) {
  storage::Where w = hitScope(who);
  w.And("m.content LIKE ?", {"%" + q + "%"});
  return queryHits(db, ctx,
                   fmt::format("SELECT {} FROM chat.messages m JOIN chat.sessions s ON s.id = m.session_id{} "
                               "ORDER BY m.created_at DESC LIMIT ?",
                               kHitColumns, w.SQL()),
                   w.ArgsWith({kSearchMaxHits}));
}

Result<std::vector<ConversationMessageRow>> searchMessages(storage::DB& db, const Context& ctx, const std::string& q,
                                                           const conversationCaller& who, bool& used_fts,
                                                           const logging::Logger& log) {
  // Cleared first, so the flag is right even if both searches fail.
  used_fts = false;
  auto fts = searchFTS5(db, ctx, q, who);
  // Tests for success, not for hits: an FTS5 search that finds nothing is final and does not lead
  // to LIKE.
  if (fts) {
    used_fts = true;
    return fts;
  }
  log.Debug("FTS5 search failed, falling back to LIKE", {logging::Err(fts.error())});
  return searchLIKE(db, ctx, q, who);
}

// Keeps the order of rows. Found titles are remembered, so ten hits in one conversation need one
// lookup. A title that was not found is asked for again on the next hit and leaves session_title
// empty.
std::vector<SearchResult> toSearchResults(const std::vector<ConversationMessageRow>& rows, std::string_view q,
                                          const std::function<std::optional<std::string>(const std::string&)>& title) {
  std::unordered_map<std::string, std::string> titles;
  std::vector<SearchResult> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    std::string session_title;
    if (auto it = titles.find(r.session_id); it != titles.end()) {
      session_title = it->second;
    } else if (auto t = title(r.session_id)) {
      session_title = *t;
      titles.emplace(r.session_id, std::move(*t));
    }
    out.push_back({.session_id = r.session_id,
                   .session_title = std::move(session_title),
                   .message_id = r.id,
                   .snippet = makeSnippet(r.content, q, kSnippetRadius),
                   .role = r.role,
                   .created_at = r.created_at});
  }
  return out;
}

// Filters by conversation id alone, so the caller must check access first, as
// SearchSessionMessages does. Results run oldest first, unlike the wide search.
Result<std::vector<ConversationMessageRow>> searchMessagesInSession(storage::DB& db, const Context& ctx,
                                                                    const std::string& q, const std::string& id,
                                                                    int64_t limit) {
  return queryHits(db, ctx,
                   "SELECT m.id, m.tenant_id, m.session_id, m.role, m.content, m.created_at FROM chat.messages m "
                   "WHERE m.session_id = ? AND LOWER(m.content) LIKE LOWER(?) ORDER BY m.created_at ASC LIMIT ?",
                   {id, "%" + q + "%", limit});
}

// ---- handlers -------------------------------------------------------------------

void ConversationHandler::SearchConversations(net::Request& c) {
  if (!db_) {
    response::SuccessResponse(c, Json::array());
    return;
  }
  // Trimmed first, so a q of blanks counts as missing.
  const std::string q = TrimSpace(c.Query("q"));
  if (q.empty()) {
    response::ErrorResponse(c, 400, response::ErrCodeBadRequest, "缺少搜索关键词 q");
    return;
  }
  const conversationCaller who{middleware::GetTenantID(c), middleware::GetUserID(c), middleware::GetAccountID(c)};
  const Context ctx = c.Context();
  bool used_fts = false;
  auto rows = searchMessages(*db_, ctx, q, who, used_fts, log_);
  if (!rows) {
    log_.Warn("search messages failed, returning empty", {logging::Err(rows.error())});
    // Has the shape of a normal answer; engine "none" tells a failed search from one without hits.
    response::SuccessResponse(c, Json{{"items", Json::array()}, {"total", 0}, {"q", q}, {"engine", "none"}});
    return;
  }
  // The hits are already scoped, so the title is read by id alone.
  storage::DB& db = *db_;
  const auto items = toSearchResults(*rows, q, [&](const std::string& id) -> std::optional<std::string> {
    auto row = db.QueryRow(ctx, "SELECT title FROM chat.sessions WHERE id = ? LIMIT 1", {id});
    // Either the query failed or it found no row; both leave the title empty.
    if (!row || !*row) return std::nullopt;
    return (*row)->Text("title");
  });
  Json list = Json::array();
  for (const auto& it : items) list.push_back(ToJson(it));
  // total counts the hits returned, which the query caps at kSearchMaxHits, so more messages may
  // match.
  response::SuccessResponse(c, Json{{"items", std::move(list)},
                                    {"total", static_cast<int64_t>(items.size())},
                                    {"q", q},
                                    {"engine", used_fts ? "fts5" : "like"}});
}

void ConversationHandler::SearchSessionMessages(net::Request& c) {
  if (!db_) {
    response::ErrorResponse(c, 503, response::ErrCodeServiceUnavailable, "数据库未配置");
    return;
  }
  const std::string id = c.Param("id");
  if (id.empty()) {
    response::ErrorResponse(c, 400, response::ErrCodeBadRequest, "缺少会话 id");
    return;
  }
  const std::string q = TrimSpace(c.Query("q"));
  if (q.empty()) {
    response::ErrorResponse(c, 400, response::ErrCodeBadRequest, "缺少搜索关键词 q");
    return;
  }
  const int64_t limit = messagePageLimit(c.GetQuery("limit"));
  const Context ctx = c.Context();
  const std::string account = middleware::GetAccountID(c);
  storage::Where w;
  w.And("id = ?", {id});
  w.And("tenant_id = ?", {middleware::GetTenantID(c)});
  w.And(storage::AccountScopeFor(account));
  auto n = db_->QueryInt(ctx, "SELECT COUNT(*) FROM chat.sessions" + w.SQL(), w.args());
  // A failed check is a 500 and not a 404, since it cannot tell whether the conversation exists.
  if (!n) {
    log_.Warn("校验会话归属失败", {F("session_id", id), logging::Err(n.error())});
    response::ErrorResponse(c, 500, response::ErrCodeInternalError, "校验会话归属失败");
    return;
  }
  // A conversation out of the caller's scope gets the same answer as one that does not exist.
  if (*n == 0) {
    response::ErrorResponse(c, 404, response::ErrCodeNotFound, "会话不存在");
    return;
  }
  Json list = Json::array();
  if (auto rows = searchMessagesInSession(*db_, ctx, q, id, limit); !rows) {
    log_.Warn("search session messages failed", {logging::Err(rows.error())});
  } else {
    for (const auto& r : *rows) {
      list.push_back(ToJson(SessionMessageSearchResult{
          .id = r.id, .session_id = r.session_id, .role = r.role, .content = r.content, .created_at = r.created_at}));
    }
  }
  // Taken before list is moved into the answer.
  const auto total = static_cast<int64_t>(list.size());
  response::SuccessResponse(c, Json{{"items", std::move(list)}, {"total", total}, {"q", q}});
}

}  // namespace tovarin::chat::handler
