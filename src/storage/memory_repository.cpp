#include "storage/memory_repository.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "common/text.hpp"
#include "common/uuid.hpp"
#include "foundation/middleware/identity.hpp"
#include "storage/like_hits.hpp"
#include "storage/parallel.hpp"
#include "storage/query.hpp"

namespace tovarin::storage {

using logging::F;

namespace {

constexpr const char* kColumns =
    "id, tenant_id, user_id, account_id, memory_type, content, importance_score, access_count, created_at, "
    "updated_at, topic, entities, actions, session_id, metadata, expires_at";

// kColumns of the table aliased m.
constexpr const char* kPrefixedColumns =
    "m.id, m.tenant_id, m.user_id, m.account_id, m.memory_type, m.content, m.importance_score, m.access_count, "
    "m.created_at, m.updated_at, m.topic, m.entities, m.actions, m.session_id, m.metadata, m.expires_at";

// The columns the keyword search looks in, in this order.
constexpr std::string_view kMatchColumns[] = {"content", "topic", "entities", "actions"};
// Bounds the work per row: 16 terms in 4 columns make at most 64 pairs to test.
constexpr size_t kMaxTerms = 16;
// The keyword search splits its scan into at most this many spans.
constexpr size_t kSearchParts = 4;

// An empty list is stored as an empty text and not as "[]"; DeserializeStringSlice turns that text
// back into an empty list.
std::string SerializeStringSlice(const std::vector<std::string>& items) {
  if (items.empty()) return {};
  Json arr = Json::array();
  for (const auto& s : items) arr.push_back(s);
  return DumpEscaped(arr);
}

// Never fails: a text that is no JSON array gives an empty list. A null element becomes an empty
// string, but an element of another type discards the whole list, so ["a",null] gives "a" and "",
// while ["a",1] gives nothing.
std::vector<std::string> DeserializeStringSlice(const std::string& text) {
  if (text.empty()) return {};
  auto j = ParseJson(text);
  if (!j || !j->is_array()) return {};
  std::vector<std::string> out;
  out.reserve(j->size());
  for (const auto& item : *j) {
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

// As with the lists, an empty map is stored as an empty text, which DeserializeMetadata reads back
// as an empty map.
std::string SerializeMetadata(const std::map<std::string, Json>& metadata) {
  if (metadata.empty()) return {};
  SortedJson obj = SortedJson::object();
  for (const auto& [k, v] : metadata) obj[k] = ToSorted(v);
  return DumpEscaped(obj);
}

// A text that is no JSON object gives an empty map instead of an error, so a row with a damaged
// metadata column can still be read.
std::map<std::string, Json> DeserializeMetadata(const std::string& text) {
  std::map<std::string, Json> out;
  if (text.empty()) return out;
  auto j = ParseJson(text);
  if (!j || !j->is_object()) return out;
  for (auto it = j->begin(); it != j->end(); ++it) out[it.key()] = it.value();
  return out;
}

// Reads the columns by name, so their order in the SELECT does not matter, but each name used here
// must be selected. The memory_type column becomes layer. The embedding is no column of this table
// and stays empty until FillEmbeddings runs.
Memory ToDomain(const Row& r) {
  Memory m;
  m.id = r.Text("id");
  m.tenant_id = r.Text("tenant_id");
  m.user_id = r.Text("user_id");
  m.account_id = r.Text("account_id");
  m.layer = r.Text("memory_type");
  m.content = r.Text("content");
  m.importance = r.Real("importance_score");
  m.access_count = r.Int("access_count");
  m.created_at = r.TimeOf("created_at");
  m.updated_at = r.TimeOf("updated_at");
  m.topic = r.Text("topic");
  m.entities = DeserializeStringSlice(r.Text("entities"));
  m.actions = DeserializeStringSlice(r.Text("actions"));
  m.session_id = r.Text("session_id");
  m.metadata = DeserializeMetadata(r.Text("metadata"));
  m.expires_at = r.OptTime("expires_at");
  return m;
}

std::vector<Memory> ToDomainList(const std::vector<Row>& rows) {
  std::vector<Memory> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(ToDomain(r));
  return out;
}

// Not found under the tenant: the shared not-found error, named.
Error NotFoundFor(const std::string& id, const std::string& tenant) {
  return Wrap(ErrRecordNotFound(), "记忆不存在或租户不匹配 (id={}, tenant_id={})", id, tenant);
}

// Quotes and the ASCII and CJK punctuation a term is trimmed of.
const std::set<char32_t>& TrimSet() {
  // Filled once, on first use, and shared by later calls. DecodeRune moves i past the character it
  // reads, so the loop needs no step of its own.
  static const std::set<char32_t> k = [] {
    std::set<char32_t> s;
    const std::string_view cut = "\"'，。！？、；：,.;:!?()[]{}【】《》「」『』";
    for (size_t i = 0; i < cut.size();) s.insert(DecodeRune(cut, i));
    return s;
  }();
  return k;
}

// Cuts from both ends and leaves punctuation inside the term alone: "(c++)!" becomes "c++", and
// "a.b" stays whole. A term made of such characters only becomes empty.
std::string TrimTerm(std::string_view s) {
  const auto& set = TrimSet();
  size_t begin = 0;
  while (begin < s.size()) {
    size_t next = begin;
    // next runs one character ahead and is taken over only if that character is cut, so begin
    // stops in front of the first one kept.
    if (!set.contains(DecodeRune(s, next))) break;
    begin = next;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last character.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t probe = start;
    const char32_t r = DecodeRune(s, probe);
    // Decoding forward from start must end exactly at end. If it does not, the bytes are not one
    // whole character, and trimming stops instead of cutting into them.
    if (probe != end || !set.contains(r)) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

// Looking at the first character is enough to class a whole run, since SplitCJKRuns never mixes
// both kinds in one run.
bool StartsWithCJK(std::string_view s) {
  size_t i = 0;
  return !s.empty() && IsCJKRune(DecodeRune(s, i));
}

}  // namespace

// ---- search terms ----------------------------------------------------------------

bool IsCJKRune(char32_t r) {
  // Covers the basic ideographs, their Extension A and the compatibility ideographs, the Japanese
  // kana and the Korean syllables. Ideographs beyond U+FFFF are not included, so the term splitter
  // treats them like letters of other scripts.
  return (r >= 0x4E00 && r <= 0x9FFF) || (r >= 0x3400 && r <= 0x4DBF) || (r >= 0xF900 && r <= 0xFAFF) ||
         (r >= 0x3040 && r <= 0x30FF) || (r >= 0xAC00 && r <= 0xD7AF);
}

bool HasCJKRune(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (IsCJKRune(DecodeRune(s, i))) return true;
  }
  return false;
}

// Cuts the text wherever its kind changes and keeps all of its bytes in order: "go语言v2" gives
// "go", "语言" and "v2".
std::vector<std::string> SplitCJKRuns(std::string_view s) {
  std::vector<std::string> runs;
  bool current_cjk = false;
  for (size_t i = 0; i < s.size();) {
    const size_t start = i;
    const bool cjk = IsCJKRune(DecodeRune(s, i));
    // The test for an empty list is needed for the first character: current_cjk starts as false,
    // so a text beginning with a Latin letter would otherwise be appended to a run that does not
    // exist.
    if (runs.empty() || cjk != current_cjk) {
      runs.emplace_back();
      current_cjk = cjk;
    }
    runs.back().append(s.substr(start, i - start));
  }
  return runs;
}

// Builds the search terms. A field without CJK characters stays one term; a CJK run, which has no
// spaces between words, is cut into overlapping pairs of characters. "Go 数据库" gives "go", "数据" and
// "据库". The terms keep the order of their first appearance.
std::vector<std::string> SqliteFTSWords(std::string_view query) {
  std::vector<std::string> terms;
  std::set<std::string> seen;
  // Trims before it looks for duplicates, so "go" and "go," count as one term, and a candidate
  // made of punctuation alone adds nothing.
  auto add = [&](std::string_view candidate) {
    std::string t = TrimTerm(candidate);
    if (t.empty() || seen.contains(t)) return;
    seen.insert(t);
    terms.push_back(std::move(t));
  };
  for (const auto& field : ::tovarin::Fields(ToLower(query))) {
    if (!HasCJKRune(field)) {
      add(field);
    } else {
      for (const auto& run : SplitCJKRuns(field)) {
        if (!StartsWithCJK(run)) {
          add(run);
          // One call of add yields at most one term, so testing after each call lets the list
          // reach kMaxTerms but not pass it.
          if (terms.size() >= kMaxTerms) return terms;
          continue;
        }
        // Character boundaries of the run, then each neighbouring pair.
        std::vector<size_t> bounds;
        for (size_t i = 0; i < run.size();) {
          bounds.push_back(i);
          DecodeRune(run, i);
        }
        // The end of the run closes the list, so n characters have n + 1 bounds.
        bounds.push_back(run.size());
        // Two bounds mean a single character. It has no neighbour to pair with and becomes a term
        // by itself.
        if (bounds.size() == 2) {
          add(run);
        } else {
          // For three characters of three bytes each the bounds are 0, 3, 6 and 9: k takes 0 and
          // 1, which gives the bytes from 0 to 6 and from 3 to 9.
          for (size_t k = 0; k + 2 < bounds.size(); ++k) {
            add(std::string_view(run).substr(bounds[k], bounds[k + 2] - bounds[k]));
            // One long CJK run can fill the list on its own, so the limit is tested within the run
            // too.
            if (terms.size() >= kMaxTerms) return terms;
          }
        }
        if (terms.size() >= kMaxTerms) return terms;
      }
    }
    if (terms.size() >= kMaxTerms) return terms;
  }
  return terms;
}

// ---- the repository --------------------------------------------------------------

std::shared_ptr<MemoryRepository> NewMemoryRepository(DBPtr db, logging::Logger logger) {
  return std::make_shared<MemoryRepository>(std::move(db), std::move(logger));
}

// Fills an empty id, tenant or account in the caller's own object, where they stay even if the
// insert fails. The creation and update times in *m are ignored; the current time is stored for
// both.
Result<Memory> MemoryRepository::Save(const Context& ctx, Memory* m) {
  if (!m) return Fail("memory is nil");
  if (!db_) return Fail(ErrDBNotInitialized());
  if (m->id.empty()) m->id = NewUUID();
  if (m->tenant_id.empty()) m->tenant_id = middleware::TenantIDFromContext(ctx);
  if (m->account_id.empty()) m->account_id = middleware::AccountIDFromContext(ctx);
  const Time now = Time::Now();
  // The values are bound by position, so they must follow kColumns exactly, with the one for
  // last_accessed_at at the end.
  auto r =
      db_->Exec(ctx,
                fmt::format("INSERT INTO memory.memories ({}, last_accessed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, "
                            "?, ?, ?, ?, ?, ?, ?, ?, ?)",
                            kColumns),
                {m->id, m->tenant_id, m->user_id, m->account_id, m->layer, m->content, m->importance, m->access_count,
                 now, now, m->topic, SerializeStringSlice(m->entities), SerializeStringSlice(m->actions), m->session_id,
                 SerializeMetadata(m->metadata), m->expires_at, Time()});
  if (!r) return Fail(Wrap(r.error(), "保存记忆失败"));
  // The stored row read back: its JSON columns decoded, the insert times,
  // no vector.
  Memory saved = *m;
  saved.created_at = now;
  saved.updated_at = now;
  // This insert writes no vector, so the returned memory does not carry one either.
  saved.embedding.clear();
  saved.metadata = DeserializeMetadata(SerializeMetadata(m->metadata));
  saved.entities = DeserializeStringSlice(SerializeStringSlice(m->entities));
  saved.actions = DeserializeStringSlice(SerializeStringSlice(m->actions));
  return saved;
}

// An empty user, layer or session id means no condition on that column, while the tenant and
// account conditions are added on each call. Newest memories come first.
Result<std::vector<Memory>> MemoryRepository::Query(const Context& ctx, const std::string& user_id,
                                                    const MemoryLayer& layer, const std::string& session_id,
                                                    int64_t limit, int64_t offset) {
  const std::string tenant = middleware::TenantIDFromContext(ctx);
  if (tenant.empty()) {
    return Fail("memory_repo.Query: tenant_id 为空（未通过认证中间件注入），拒绝查询以防跨租户泄露");
  }
  if (!db_) return Fail(ErrDBNotInitialized());
  Where where;
  where.And("tenant_id = ?", {tenant});
  if (!user_id.empty()) where.And("user_id = ?", {user_id});
  where.And(AccountScope(ctx));
  if (!layer.empty()) where.And("memory_type = ?", {layer});
  if (!session_id.empty()) where.And("session_id = ?", {session_id});
  // ArgsWith puts the limit and offset behind the filter's values, matching the two placeholders
  // at the end of the statement.
  auto rows = db_->Query(
      ctx,
      fmt::format("SELECT {} FROM memory.memories{} ORDER BY created_at DESC LIMIT ? OFFSET ?", kColumns, where.SQL()),
      where.ArgsWith({ClampLimit(limit, 20, 100), ClampOffset(offset)}));
  if (!rows) return Fail(Wrap(rows.error(), "查询记忆失败 (tenant_id={}, user_id={})", tenant, user_id));
  auto out = ToDomainList(*rows);
  FillEmbeddings(ctx, out);
  return out;
}

Status MemoryRepository::Update(const Context& ctx, const std::string& memory_id, const std::string& content,
                                double importance, const std::optional<std::map<std::string, Json>>& metadata) {
  const std::string tenant = middleware::TenantIDFromContext(ctx);
  if (tenant.empty()) return Fail("memory_repo.Update: tenant_id 为空，拒绝更新以防跨租户越权");
  if (!db_) return Fail(ErrDBNotInitialized());
  std::string sql = "UPDATE memory.memories SET content = ?, importance_score = ?, updated_at = ?";
  Args args{content, importance, Time::Now()};
  // No value leaves the stored metadata as it is, whereas an empty map replaces it with an empty
  // text.
  if (metadata) {
    sql += ", metadata = ?";
    args.emplace_back(SerializeMetadata(*metadata));
  }
  // The text and the arguments must grow in step: the optional metadata value has to be in place
  // before the id and tenant are added, because placeholders are bound by position.
  sql += " WHERE id = ? AND tenant_id = ?";
  args.emplace_back(memory_id);
  args.emplace_back(tenant);
  auto r = db_->Exec(ctx, sql, args);
  if (!r) return Fail(Wrap(r.error(), "更新记忆失败 (id={}, tenant_id={})", memory_id, tenant));
  // No affected row means that the id is unknown or belongs to another tenant. Both cases give the
  // same error, so a caller does not learn that the id exists elsewhere.
  if (r->rows_affected == 0) return Fail(NotFoundFor(memory_id, tenant));
  return Ok();
}

// Overwrites the three sidecar fields together: an empty topic or list clears the stored one
// instead of leaving it alone.
Status MemoryRepository::UpdateSidecar(const Context& ctx, const std::string& memory_id, const std::string& topic,
                                       const std::vector<std::string>& entities,
                                       const std::vector<std::string>& actions) {
  if (memory_id.empty()) return Fail("memory_repo.UpdateSidecar: memory_id 为空");
  if (!db_) return Fail(ErrDBNotInitialized());
  const std::string tenant = middleware::TenantIDFromContext(ctx);
  std::string sql = "UPDATE memory.memories SET topic = ?, entities = ?, actions = ?, updated_at = ? WHERE id = ?";
  Args args{topic, SerializeStringSlice(entities), SerializeStringSlice(actions), Time::Now(), memory_id};
  if (!tenant.empty()) {
    sql += " AND tenant_id = ?";
    args.emplace_back(tenant);
  }
  auto r = db_->Exec(ctx, sql, args);
  if (!r) return Fail(Wrap(r.error(), "更新 sidecar 失败 (id={}, tenant_id={})", memory_id, tenant));
  if (r->rows_affected == 0) return Fail(NotFoundFor(memory_id, tenant));
  return Ok();
}

// Changes all the L3 memories of the user's session in one statement. Unlike UpdateSidecar it does
// not check how many rows changed, so a session without such a memory is a success.
Status MemoryRepository::UpdateSidecarBySession(const Context& ctx, const std::string& user_id,
                                                const std::string& session_id, const std::string& topic,
                                                const std::vector<std::string>& entities,
                                                const std::vector<std::string>& actions) {
  if (user_id.empty() || session_id.empty()) {
    return Fail("memory_repo.UpdateSidecarBySession: user_id 或 session_id 为空");
  }
  if (!db_) return Fail(ErrDBNotInitialized());
  const std::string tenant = middleware::TenantIDFromContext(ctx);
  std::string sql =
      "UPDATE memory.memories SET topic = ?, entities = ?, actions = ?, updated_at = ? "
      "WHERE user_id = ? AND session_id = ? AND memory_type = ?";
  // The values follow the placeholders: the four SET values, then user, session and layer. The
  // tenant, if there is one, is added last along with its condition.
  Args args{topic,      SerializeStringSlice(entities), SerializeStringSlice(actions), Time::Now(), user_id,
            session_id, std::string(kMemoryLayerL3)};
  if (!tenant.empty()) {
    sql += " AND tenant_id = ?";
    args.emplace_back(tenant);
  }
  auto r = db_->Exec(ctx, sql, args);
  if (!r) return Fail(Wrap(r.error(), "按会话更新 sidecar 失败 (session={}, tenant_id={})", session_id, tenant));
  return Ok();
}

// The addition happens inside the UPDATE, so two calls at the same time both count; reading the
// number first and writing it back could lose one.
Status MemoryRepository::IncrementAccess(const Context& ctx, const std::string& memory_id) {
  const std::string tenant = middleware::TenantIDFromContext(ctx);
  if (tenant.empty()) return Fail("memory_repo.IncrementAccess: tenant_id 为空，拒绝操作以防跨租户越权");
  if (!db_) return Fail(ErrDBNotInitialized());
  // One time serves both columns, so counting an access also renews updated_at.
  const Time now = Time::Now();
  auto r = db_->Exec(ctx,
                     "UPDATE memory.memories SET access_count = access_count + 1, last_accessed_at = ?, "
                     "updated_at = ? WHERE id = ? AND tenant_id = ?",
                     {now, now, memory_id, tenant});
  if (!r) return Fail(Wrap(r.error(), "增加访问计数失败 (id={}, tenant_id={})", memory_id, tenant));
  if (r->rows_affected == 0) return Fail(NotFoundFor(memory_id, tenant));
  return Ok();
}

// Does not call the embedding store: the vector of a memory has a delete of its own,
// DeleteByMemoryID.
Status MemoryRepository::Delete(const Context& ctx, const std::string& memory_id) {
  const std::string tenant = middleware::TenantIDFromContext(ctx);
  if (tenant.empty()) return Fail("memory_repo.Delete: tenant_id 为空，拒绝删除以防跨租户越权");
  if (!db_) return Fail(ErrDBNotInitialized());
  auto r = db_->Exec(ctx, "DELETE FROM memory.memories WHERE id = ? AND tenant_id = ?", {memory_id, tenant});
  if (!r) return Fail(Wrap(r.error(), "删除记忆失败 (id={}, tenant_id={})", memory_id, tenant));
  if (r->rows_affected == 0) return Fail(NotFoundFor(memory_id, tenant));
  return Ok();
}

// Unlike in Query, the user is compared in any case, so an empty user_id counts only the rows
// stored with an empty user.
Result<std::map<MemoryLayer, int64_t>> MemoryRepository::CountByLayer(const Context& ctx, const std::string& user_id) {
  const std::string tenant = middleware::TenantIDFromContext(ctx);
  if (tenant.empty()) return Fail("memory_repo.CountByLayer: tenant_id 为空，拒绝查询以防跨租户泄露");
  if (!db_) return Fail(ErrDBNotInitialized());
  Where where;
  where.And("tenant_id = ? AND user_id = ?", {tenant, user_id});
  where.And(AccountScope(ctx));
  auto rows = db_->Query(
      ctx, "SELECT memory_type, count(*) as count FROM memory.memories" + where.SQL() + " GROUP BY memory_type",
      where.args());
  if (!rows) return Fail(Wrap(rows.error(), "统计记忆数量失败 (tenant_id={}, user_id={})", tenant, user_id));
  std::map<MemoryLayer, int64_t> out;
  // GROUP BY yields only layers that have rows, so a layer without memories is missing from the
  // map and not present as 0.
  for (const auto& r : *rows) out[r.Text("memory_type")] = r.Int("count");
  return out;
}

// There are two ways to one ranking: by matching pairs, then importance, then creation time,
// highest first. Without cuts a single statement does it all; with cuts each span delivers its
// best row ids and a last statement ranks those. A change to the filter or the order has to be
// made in all three statements, or results would depend on the size of the table.
Result<std::vector<Memory>> MemoryRepository::SearchFTS(const Context& ctx, const std::string& user_id,
                                                        const std::string& query, int64_t limit) {
  const std::string tenant = middleware::TenantIDFromContext(ctx);
  if (tenant.empty()) {
    return Fail("memory_repo.SearchFTS: tenant_id 为空（未通过认证中间件注入），拒绝查询以防跨租户泄露");
  }
  if (!db_) return Fail(ErrDBNotInitialized());
  if (limit <= 0) limit = 10;
  const auto terms = SqliteFTSWords(query);
  // A query of punctuation alone leaves no terms and finds nothing, without a database call.
  if (terms.empty()) return std::vector<Memory>();

  // A memory matches when some term is a LIKE substring of some column
  // (lower-cased); it ranks by the number of (term, column) pairs that
  // match. like_hits counts those pairs with LIKE's own rules in one pass
  // per column: the same rows in the same order as one LIKE per pair, at a
  // fraction of the cost. Column names come only from the fixed list.
  std::string hits = fmt::format("like_hits({}", std::size(kMatchColumns));
  // With the four columns the expression reads like_hits(4, content, topic, entities, actions, ?).
  // Its placeholder takes the packed terms, so each place where hits stands in a statement needs
  // packed bound at that position.
  for (const auto column : kMatchColumns) hits += fmt::format(", {}", column);
  hits += ", ?)";
  const std::vector<std::string_view> term_views(terms.begin(), terms.end());
  const std::string packed = PackLikeTerms(term_views);
  Where where;
  where.And("tenant_id = ? AND user_id = ?", {tenant, user_id});
  where.And(AccountScope(ctx));
  auto failed = [&](const Error& e) {
    return Fail(Wrap(e, "全文搜索失败 (tenant_id={}, user_id={})", tenant, user_id));
  };

  const std::vector<std::string> cuts = SearchCuts(ctx, tenant, user_id);
  if (cuts.empty()) {
    // One statement. The count is taken once per row, in a subquery that
    // its LIMIT keeps from being merged into the ranking (which would count
    // again for the filter and for the order); it yields the rows in the
    // order of the scan, so equal keys keep the order the plain statement
    // gives them (SQLite's sorter under a LIMIT breaks ties by arrival).
    // Only the row id and the sort keys go through the sort; the columns
    // are read for the kept rows alone, in the ranked order (CROSS JOIN
    // keeps the ranked rows outside).
    Args args{packed};
    // The order follows the placeholders in the text: the terms in the select list, then the
    // filter's values, then the limit.
    for (auto& a : where.ArgsWith({})) args.push_back(std::move(a));
    args.emplace_back(limit);
    auto rows = db_->ReadQuery(
        ctx,
        fmt::format(
            "SELECT {0} FROM (SELECT rid FROM (SELECT rowid AS rid, importance_score AS imp, created_at AS at, "
            "{1} AS hits FROM memory.memories{2} LIMIT -1) WHERE hits > 0 ORDER BY hits DESC, imp DESC, at DESC "
            "LIMIT ?) AS ranked CROSS JOIN memory.memories AS m ON m.rowid = ranked.rid",
            kPrefixedColumns, hits, where.SQL()),
        std::move(args));
    if (!rows) return failed(rows.error());
    auto out = ToDomainList(*rows);
    FillEmbeddings(ctx, out);
    return out;
  }

  // Many rows: the scan is split by creation time into spans that run side
  // by side on the read connections, each keeping its best `limit` row ids
  // as the single statement ranks them; one last statement ranks the rows
  // kept. Rows with equal keys share their creation time, so they fall in
  // one span, and the user's index yields them there in row id order, as
  // it does to the single statement: the last ranking breaks ties by row id.
  // Rows without a creation time are a span of their own.
  std::vector<std::pair<std::string, Args>> spans;
  // The spans are half open, so a row created exactly at a cut belongs to the later span alone.
  // The first and last are open to the outside, which also covers rows added after the cuts were
  // read. Three cuts give four spans of time, and the NULL span takes the rows that none of these
  // comparisons matches.
  spans.emplace_back("created_at < ?", Args{cuts.front()});
  for (size_t i = 1; i < cuts.size(); ++i) {
    spans.emplace_back("created_at >= ? AND created_at < ?", Args{cuts[i - 1], cuts[i]});
  }
  spans.emplace_back("created_at >= ?", Args{cuts.back()});
  spans.emplace_back("created_at IS NULL", Args{});
  // Both vectors get their full size beforehand, and a span writes to its own slot alone, so the
  // parallel runs need no lock.
  std::vector<std::vector<int64_t>> kept(spans.size());
  std::vector<Status> outcome(spans.size());
  auto run_span = [&](size_t i) {
    // A copy, because the spans run at the same time and each adds its own condition.
    Where span = where;
    span.And(spans[i].first, spans[i].second);
    Args args{packed};
    for (auto& a : span.ArgsWith({})) args.push_back(std::move(a));
    // Each span needs the full limit, as the best rows may all lie in one span.
    args.emplace_back(limit);
    const std::string sql = fmt::format(
        "SELECT rid FROM (SELECT rowid AS rid, importance_score AS imp, created_at AS at, {} AS hits FROM "
        "memory.memories{} LIMIT -1) WHERE hits > 0 ORDER BY hits DESC, imp DESC, at DESC LIMIT ?",
        hits, span.SQL());
    outcome[i] = db_->ReadEach(ctx, sql, args, [&](const Row& r) {
      kept[i].push_back(r.Int(size_t{0}));
      return true;
    });
  };
  // The last span (no creation time) is an index lookup: it runs here.
  ForParts("memory-search", spans.size() - 1, spans.size() - 1, [&](size_t part, size_t, size_t) { run_span(part); });
  run_span(spans.size() - 1);
  // With at most five spans and a limit of 10, no more than 50 ids reach the last statement.
  Json ids = Json::array();
  for (size_t i = 0; i < spans.size(); ++i) {
    // One failed span fails the whole search; leaving it out would give a list that looks complete
    // but lacks rows.
    if (!outcome[i]) return failed(outcome[i].error());
    for (int64_t id : kept[i]) ids.push_back(id);
  }
  if (ids.empty()) return std::vector<Memory>();
  // The row ids go in as one JSON array that json_each unfolds, so the number of placeholders
  // stays the same however many ids were kept.
  Where last = where;
  last.And("rowid IN (SELECT value FROM json_each(?))", {ids.dump()});
  // This statement runs after the spans, and a row may have changed in between, so the filter and
  // the match are tested again.
  last.And(hits + " > 0", {packed});
  // hits stands in the filter and in the ORDER BY, so packed is bound twice: once through last and
  // once more here, ahead of the limit.
  auto rows = db_->ReadQuery(ctx,
                             fmt::format("SELECT {} FROM memory.memories{} ORDER BY {} DESC, importance_score DESC, "
                                         "created_at DESC, rowid LIMIT ?",
                                         kColumns, last.SQL(), hits),
                             last.ArgsWith({packed, limit}));
  if (!rows) return failed(rows.error());
  auto out = ToDomainList(*rows);
  FillEmbeddings(ctx, out);
  return out;
}

// Returns the inner bounds of the time spans, or nothing if the scan should stay whole: with fewer
// than two read connections, a small table, or creation times that cannot be read or do not
// differ. A failed query also gives nothing, so trouble here leads to the single statement and not
// to a failed search.
std::vector<std::string> MemoryRepository::SearchCuts(const Context& ctx, const std::string& tenant,
                                                       const std::string& user_id) {
  const size_t parts = std::min(kSearchParts, db_->ReadConnections());
  if (parts < 2) return {};
  // Bounds of the table's row ids and of the user's creation times as
  // texts (numbers sort before them): each one step down an index.
  auto rows = db_->ReadQuery(
      ctx,
      "SELECT (SELECT max(rowid) FROM memory.memories) - (SELECT min(rowid) FROM memory.memories), (SELECT "
      "created_at FROM memory.memories WHERE tenant_id = ? AND user_id = ? AND created_at >= '' ORDER BY created_at "
      "LIMIT 1), (SELECT created_at FROM memory.memories WHERE tenant_id = ? AND user_id = ? ORDER BY created_at DESC "
      "LIMIT 1)",
      {tenant, user_id, tenant, user_id});
  if (!rows || rows->size() != 1) return {};
  const Row& r = rows->front();
  // The range of row ids stands in for a row count: ids 1 to n differ by n - 1, hence the - 1 on
  // the right. Gaps left by deletes make the estimate too high, and it covers the whole table, not
  // just the user's rows. An empty table gives NULL.
  if (r.IsNull(size_t{0}) || r.Int(size_t{0}) < split_rows_ - 1) return {};
  auto first = ParseTimeFlexible(r.Text(size_t{1}));
  auto last = ParseTimeFlexible(r.Text(size_t{2}));
  if (!first || !last) return {};
  const int64_t from = first->UnixNano(), to = last->UnixNano();
  // With a single creation time there is nothing to divide.
  if (to <= from) return {};
  // Equal lengths of time, written as stored times are; sorted as text, as
  // the database compares them, so that the spans never overlap.
  std::vector<std::string> cuts;
  for (size_t i = 1; i < parts; ++i) {
    // The product is taken in 128 bits because a long range in nanoseconds times i can exceed 64.
    // For a range from 0 to 100 and four parts the cuts are 25, 50 and 75.
    const auto at = static_cast<int64_t>(from + static_cast<__int128>(to - from) * static_cast<__int128>(i) /
                                                   static_cast<__int128>(parts));
    // The remainder of a negative number is negative in C++, so times before 1970 need this
    // correction: -1 gives 999999999 nanoseconds here and second -1 below, which together are the
    // same instant.
    const int64_t nsec = ((at % 1000000000) + 1000000000) % 1000000000;
    const Arg bound(Time::FromUnix((at - nsec) / 1000000000, nsec));
    cuts.push_back(std::get<std::string>(bound.value()));
  }
  std::sort(cuts.begin(), cuts.end());
  // Two equal cuts would enclose a span that no row can match, so one of them is dropped.
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  return cuts;
}

// Vectors are an extra: without a store, or when the batch read fails, the memories are returned
// as they are, in the second case with a warning in the log. One batch call serves the whole list
// instead of one call per memory.
void MemoryRepository::FillEmbeddings(const Context& ctx, std::vector<Memory>& memories) {
  if (!embeddings_ || memories.empty()) return;
  std::vector<std::string> ids;
  ids.reserve(memories.size());
  for (const auto& m : memories) {
    if (!m.id.empty()) ids.push_back(m.id);
  }
  if (ids.empty()) return;
  auto vectors = embeddings_->BatchGetEmbeddings(ctx, ids);
  if (!vectors) {
    log_.Warn("memory_repo: 批量填充 Embedding 失败，降级为 nil",
              {F("count", static_cast<int64_t>(ids.size())), logging::Err(vectors.error())});
    return;
  }
  for (auto& m : memories) {
    auto it = vectors->find(m.id);
    // Moving empties the entry in the map, which works as long as an id occurs once in the list. A
    // memory whose id has no entry keeps its embedding as it was.
    if (it != vectors->end()) m.embedding = std::move(it->second);
  }
}

}  // namespace tovarin::storage
