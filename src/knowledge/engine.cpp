/*
 * Turns documents into searchable chunks and answers queries over them. An added text is hashed to
 * find duplicates, split on blank lines and then into overlapping windows, embedded, and stored as
 * a document with its chunks; an update rebuilds the chunks from the new text. Texts and vectors
 * are matched by position, so their order has to hold from the split to the save. A search asks
 * the hybrid searcher for scored chunks, joins each to its document and cuts a snippet around the
 * match. Positions and sizes are in bytes, and cuts are moved back to UTF-8 character starts.
 */
#include "knowledge/engine.hpp"

#include <algorithm>
#include <utility>

#include "common/text.hpp"
#include "foundation/tenant/tenant.hpp"

namespace tovarin::knowledge {

namespace {

// Shares of the vector and the keyword score in the hybrid search; together they make 1.
constexpr double kVectorWeight = 0.7;
constexpr double kKeywordWeight = 0.3;
// Bytes kept on each side of a match, and also the length of the snippet when nothing matches.
constexpr size_t kSnippetContext = 80;
// GetStats uses it as page size, as step and as its test for the last page. Were it larger than
// what a listing serves, the first page would look short and the count would stop there.
constexpr int64_t kStatsPage = 100;  // the most one listing serves

// UTF-8 continuation bytes have the top bits 10: for the pair C3 A9, A9 & C0 is 80, while C3 & C0
// is C0.
bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// pos moved back to the start of the character it falls inside; a position
// at a character start (or at a stray byte, itself a character) stays.
size_t CharStart(std::string_view s, size_t pos) {
  if (pos == 0 || pos >= s.size()) return pos;
  // Three steps back are enough, as a UTF-8 character has at most four bytes.
  for (size_t back = 0; back <= 3 && back <= pos; ++back) {
    const size_t q = pos - back;
    if (IsContinuation(static_cast<unsigned char>(s[q]))) continue;
    if (back == 0) return pos;
    size_t i = q;
    DecodeRune(s, i);
    // The lead byte found counts only if its character reaches past pos. For a three-byte
    // character at 0 and pos 2, decoding ends at 3, so the answer is 0. For "a" followed by a
    // stray continuation byte and pos 1, decoding ends at 1, so pos stays.
    return i > pos ? q : pos;
  }
  return pos;
}

// Windows of at most size bytes, each next one starting size - overlap
// bytes after the last, both edges on character starts; never empty.
void Windows(std::string_view piece, size_t size, size_t overlap, std::vector<std::string>& out) {
  // Needs overlap < size, which splitChunks ensures; otherwise the step would be zero or wrap
  // around. With size 10 and overlap 3, 20 ASCII bytes give the windows 0-10, 7-17 and 14-20.
  const size_t step = size - overlap;
  size_t start = 0;
  for (;;) {
    size_t end = std::min(start + size, piece.size());
    if (end < piece.size()) {
      const size_t moved = CharStart(piece, end);
      // When one character is wider than the window, moving back would leave the window empty. The
      // cut then stays inside the character.
      if (moved > start) end = moved;
    }
    out.emplace_back(piece.substr(start, end - start));
    // Tested before the next start is computed, so no extra window follows that would hold only
    // the overlap.
    if (end >= piece.size()) break;
    size_t next = CharStart(piece, start + step);
    // Moving back to a character start can land on the current start, for example with step 1 on a
    // three-byte character. The plain step is taken then, or the loop would never end.
    if (next <= start) next = start + step;
    start = next;
  }
}

// The texts as the embedding service gets them: its JSON cannot carry bad
// bytes. Copied only when one holds some.
Result<std::vector<std::vector<double>>> Embed(EmbeddingProvider& embedder, const Context& ctx,
                                               const std::vector<std::string>& texts) {
  if (std::all_of(texts.begin(), texts.end(), [](const std::string& t) { return ValidUTF8(t); })) {
    return embedder.GenerateEmbeddings(ctx, texts);
  }
  std::vector<std::string> fixed;
  fixed.reserve(texts.size());
  // One text in, one text out, in the same order, so the vectors still line up with the chunks.
  // The chunks themselves keep their original bytes.
  for (const auto& t : texts) fixed.push_back(ValidUTF8(t) ? t : ReplaceInvalidBytes(t));
  return embedder.GenerateEmbeddings(ctx, fixed);
}

}  // namespace

const Error& ErrDuplicate() {
  static const Error err = Error::Sentinel("knowledge: document content already exists (duplicate hash)");
  return err;
}

// The embedder and the searcher may be null: chunks are then stored without vectors, and Search
// returns nothing. The persistence has to be set.
Engine::Engine(std::shared_ptr<KnowledgePersistence> persistence, std::shared_ptr<EmbeddingProvider> embedder,
               std::shared_ptr<HybridSearch> searcher, ChunkConfig config)
    : persistence_(std::move(persistence)),
      embedder_(std::move(embedder)),
      searcher_(std::move(searcher)),
      config_(config) {}

std::shared_ptr<Engine> NewEngine(std::shared_ptr<KnowledgePersistence> persistence,
                                  std::shared_ptr<EmbeddingProvider> embedder, std::shared_ptr<HybridSearch> searcher,
                                  ChunkConfig config) {
  return std::make_shared<Engine>(std::move(persistence), std::move(embedder), std::move(searcher), config);
}

// Taken over the raw bytes of the content alone: a different title does not make a document new,
// but one more newline does.
std::string contentHash(std::string_view content) { return SHA256Hex(content); }

std::vector<std::string> Engine::splitChunks(std::string_view content) const {
  // Brings any configuration into the range Windows needs: a size of 0 or less becomes 1, and an
  // overlap of 600 with a size of 500 becomes 499, which still moves on by one byte.
  const size_t size = static_cast<size_t>(std::max<int64_t>(config_.chunk_size, 1));
  const size_t overlap =
      static_cast<size_t>(std::clamp<int64_t>(config_.chunk_overlap, 0, static_cast<int64_t>(size) - 1));
  std::vector<std::string> out;
  // A text that fits is kept whole, blank lines included. An empty text also ends here and gives
  // one empty chunk.
  if (content.size() <= size) {
    out.emplace_back(content);
    return out;
  }
  size_t from = 0;
  for (;;) {
    // Each paragraph becomes a chunk of its own: short neighbours are not joined, and windows do
    // not overlap across a blank line. The two newlines themselves belong to no chunk.
    const size_t sep = content.find("\n\n", from);
    const std::string_view piece =
        content.substr(from, sep == std::string_view::npos ? std::string_view::npos : sep - from);
    if (piece.size() <= size) {
      out.emplace_back(piece);
    } else {
      Windows(piece, size, overlap, out);
    }
    if (sep == std::string_view::npos) break;
    from = sep + 2;
  }
  if (out.empty()) out.emplace_back(content);
  return out;
}

// Empties both vectors passed in. A text without a vector at its index, as when there is no
// embedder, gives a chunk with no embedding.
std::vector<Chunk> Engine::buildChunks(std::vector<std::string>&& texts, std::vector<std::vector<double>>&& vectors, const std::string& tenant_id,
                                       const std::string& doc_id, const Metadata& metadata) const {
  std::vector<Chunk> chunks(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    Chunk& c = chunks[i];
    c.tenant_id = tenant_id;
    c.document_id = doc_id;
    c.content = std::move(texts[i]);
    c.chunk_index = static_cast<int64_t>(i);
    c.metadata = metadata;
    if (i < vectors.size()) c.embedding = std::move(vectors[i]);
  }
  return chunks;
}

AddDocumentResult Engine::AddDocument(const Context& ctx, const std::string& tenant_id, const std::string& title,
                                      const std::string& content, const std::string& source,
                                      const std::optional<Metadata>& metadata) {
  const std::string hash = contentHash(content);
  // A failed duplicate test does not stop the addition.
  if (auto existing = persistence_->ExistsByContentHash(ctx, tenant_id, hash); existing && !existing->empty()) {
    // The id of the stored document comes back together with the error, so the caller can point to
    // it.
    return {*existing, ErrDuplicate()};
  }
  auto texts = splitChunks(content);
  std::vector<std::vector<double>> vectors;
  // Done before anything is saved, so a failed embedding leaves nothing behind to undo.
  if (embedder_) {
    auto v = Embed(*embedder_, ctx, texts);
    if (!v) return {"", Wrap(v.error(), "生成 embedding 失败，文档不入库")};
    vectors = std::move(*v);
  }

  Document doc;
  doc.title = title;
  doc.content = content;
  doc.source = source;
  doc.content_hash = hash;
  doc.tenant_id = tenant_id;
  doc.metadata = metadata;
  auto saved = persistence_->SaveDocument(ctx, &doc);
  if (!saved) return {"", Wrap(saved.error(), "保存文档失败")};
  const std::string doc_id = saved->id;

  // The caller's metadata stays on the document; the chunks carry only source and title.
  auto chunks = buildChunks(std::move(texts), std::move(vectors), tenant_id, doc_id, Metadata{{"source", source}, {"title", title}});
  // Pointers into chunks, which therefore must not grow or go away until SaveChunks returns.
  std::vector<Chunk*> refs;
  refs.reserve(chunks.size());
  for (auto& c : chunks) refs.push_back(&c);
  if (auto st = persistence_->SaveChunks(ctx, refs); !st) {
    // A document without chunks is never found, yet its hash would refuse
    // every later upload of the same text: take it out again, even when the
    // call was cancelled (the likely cause of the failure).
    (void)persistence_->DeleteDocument(tenant::WithTenant(ctx.WithoutCancel(), tenant_id), doc_id);
    return {"", Wrap(st.error(), "保存分块失败")};
  }
  return {doc_id, Error()};
}

Status Engine::UpdateDocument(const Context& ctx, const std::string& tenant_id, const std::string& doc_id,
                              const std::string& title, const std::string& content) {
  if (auto st = persistence_->UpdateDocument(ctx, doc_id, title, content); !st) {
    return Fail(Wrap(st.error(), "更新文档失败"));
  }
  // The stored content stays as it was: so do its chunks.
  if (content.empty()) return Ok();
  // The old chunks go before the new ones are saved, because this deletion works by document and
  // would take the new ones too.
  if (auto st = persistence_->DeleteChunksByDocument(ctx, doc_id); !st) {
    return Fail(Wrap(st.error(), "删除旧分块失败"));
  }
  auto texts = splitChunks(content);
  std::vector<std::vector<double>> vectors;
  if (embedder_) {
    // Unlike an addition, a failed embedding keeps the update: the new
    // chunks go without vectors.
    if (auto v = Embed(*embedder_, ctx, texts)) vectors = std::move(*v);
  }
  auto chunks = buildChunks(std::move(texts), std::move(vectors), tenant_id, doc_id, Metadata{{"title", title}});
  std::vector<Chunk*> refs;
  refs.reserve(chunks.size());
  for (auto& c : chunks) refs.push_back(&c);
  if (auto st = persistence_->SaveChunks(ctx, refs); !st) return Fail(Wrap(st.error(), "保存新分块失败"));
  return Ok();
}

Status Engine::DeleteDocument(const Context& ctx, const std::string& doc_id) {
  return persistence_->DeleteDocument(ctx, doc_id);
}

// A failed listing fails the whole call, while a failed chunk lookup just adds nothing for that
// document. Sources are listed once each, in the order first met, and empty ones are left out.
Result<KnowledgeStats> Engine::GetStats(const Context& ctx, const std::string& tenant_id) {
  KnowledgeStats stats;
  for (int64_t offset = 0;; offset += kStatsPage) {
    TOVARIN_ASSIGN_OR_RETURN(auto docs, persistence_->ListDocuments(ctx, tenant_id, kStatsPage, offset, ""));
    for (const auto& d : docs) {
      ++stats.document_count;
      if (!d.source.empty() && std::find(stats.sources.begin(), stats.sources.end(), d.source) == stats.sources.end()) {
        stats.sources.push_back(d.source);
      }
      if (auto chunks = persistence_->GetChunksByDocument(ctx, d.id)) {
        stats.chunk_count += static_cast<int64_t>(chunks->size());
      }
    }
    // A short page is the last: 250 documents take pages of 100, 100 and 50, while 200 take a
    // third, empty page to find the end.
    if (static_cast<int64_t>(docs.size()) < kStatsPage) break;
  }
  return stats;
}

Result<std::vector<SearchResult>> Engine::Search(const Context& ctx, const std::string& query, int64_t top_k,
                                                 const Metadata& filters) {
  const int64_t k = top_k <= 0 ? 10 : top_k;
  std::vector<SearchResult> results;
  if (!searcher_) return results;
  auto scores = searcher_->Search(ctx, query, k, kVectorWeight, kKeywordWeight);
  if (!scores) return Fail(Wrap(scores.error(), "搜索失败"));
  for (auto& s : *scores) {
    if (!s.chunk) continue;
    SearchResult& r = results.emplace_back();
    // A hit whose document cannot be loaded is kept without one, unless a source filter is given
    // below.
    if (auto doc = persistence_->GetDocument(ctx, s.chunk->document_id); doc && *doc) r.document = std::move(**doc);
    // Has to come before the chunk is moved out of s on the next line.
    r.highlight = highlight(s.chunk->content, query);
    r.chunk = std::move(s.chunk);
    r.score = s.score;
    r.vector_score = s.vector_score;
    r.keyword_score = s.keyword_score;
  }
  if (!results.empty()) {
    std::vector<std::string> ids;
    for (const auto& r : results) {
      if (!r.chunk->id.empty()) ids.push_back(r.chunk->id);
    }
    // Counted before the source filter: filtered-out hits count too.
    (void)persistence_->IncrementRetrievalCount(ctx, ids);
  }
  // Only a non-empty string under "source" filters; other keys are ignored. The filter works on
  // the k hits already fetched, so fewer than k may remain: 3 of 10 if only three come from that
  // source.
  if (auto it = filters.find("source"); it != filters.end() && it->second.is_string()) {
    const std::string want = it->second.get<std::string>();
    if (!want.empty()) {
      std::erase_if(results, [&](const SearchResult& r) { return !r.document || r.document->source != want; });
    }
  }
  return results;
}

std::string highlight(std::string_view content, std::string_view query) {
  if (query.empty()) return std::string(content);
  // The content lower-cased, with where each of its characters began in
  // the content: a character whose lower case has another length must not
  // shift the snippet.
  // ToLower maps each character (a bad byte reads as U+FFFD) to exactly
  // one, so the two texts are walked side by side.
  const std::string lowered = ToLower(content);
  // One entry per lowered byte, plus one for the end. If a two-byte character is lowered to one
  // byte and "ab" follows, origin is 0, 2, 3, 4, so a match of "ab" at lowered position 1 leads
  // back to byte 2.
  std::vector<size_t> origin(lowered.size() + 1, content.size());
  for (size_t i = 0, j = 0; i < content.size() && j < lowered.size();) {
    const size_t at = i;
    const size_t low_at = j;
    DecodeRune(content, i);
    DecodeRune(lowered, j);
    std::fill(origin.begin() + static_cast<std::ptrdiff_t>(low_at), origin.begin() + static_cast<std::ptrdiff_t>(j),
              at);
  }
  // Looks for the whole query as one phrase, in any case, and takes the first place it occurs.
  const size_t found = lowered.find(ToLower(query));
  if (found == std::string::npos) {
    if (content.size() <= kSnippetContext) return std::string(content);
    return std::string(content.substr(0, CharStart(content, kSnippetContext))) + "...";
  }
  const size_t p = origin[found];
  size_t start = p > kSnippetContext ? p - kSnippetContext : 0;
  // For a match at 200 with a query of 5 bytes in 1000 bytes of content, the snippet runs from 120
  // to 285 before both edges move back to character starts.
  size_t end = std::min(p + query.size() + kSnippetContext, content.size());
  start = CharStart(content, start);
  if (const size_t moved = CharStart(content, end); moved > start) end = moved;
  std::string out;
  // Dots mark only a side where text was cut off, so a snippet that reaches the start or the end
  // of the content has none there.
  if (start > 0) out += "...";
  out.append(content.substr(start, end - start));
  if (end < content.size()) out += "...";
  return out;
}

}  // namespace tovarin::knowledge
