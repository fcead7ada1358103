#include "knowledge/search.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>

#include "common/env.hpp"
#include "common/text.hpp"
#include "storage/vectors.hpp"

namespace tovarin::knowledge {

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kK1 = 1.5;
constexpr double kB = 0.75;
constexpr double kDefaultMinScore = 0.5;
constexpr size_t kExactMinRunes = 4;

bool IsCJK(char32_t r) { return r >= 0x4E00 && r <= 0x9FFF; }

// ToLower(s) into out, reusing its storage: ASCII directly, each run of
// other bytes (never split inside a character) through ToLower.
void LowerInto(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x80) ++j;
    out += ToLower(s.substr(i, j - i));
    i = j;
  }
}

// Calls emit with each token of an already lower-cased text, as a view into it.
template <class F>
void ForEachToken(std::string_view lowered, F&& emit) {
  constexpr size_t kNone = std::string_view::npos;
  size_t start = kNone;
  for (size_t i = 0; i < lowered.size();) {
    const size_t at = i;
    const auto c = static_cast<unsigned char>(lowered[i]);
    const char32_t r = c < 0x80 ? (++i, c) : DecodeRune(lowered, i);
    if (IsCJK(r)) {
      if (start != kNone) emit(lowered.substr(start, at - start));
      start = kNone;
      emit(lowered.substr(at, i - at));
    } else if (IsLetterOrDigitRune(r)) {
      if (start == kNone) start = at;
    } else if (start != kNone) {
      emit(lowered.substr(start, at - start));
      start = kNone;
    }
  }
  if (start != kNone) emit(lowered.substr(start));
}

// Whether every tested token occurs in the lower-cased content; false when
// nothing is tested or the content is empty.
bool ExactHitLowered(const std::vector<std::string>& tested, std::string_view lowered) {
  if (tested.empty() || lowered.empty()) return false;
  for (const auto& t : tested) {
    if (lowered.find(t) == std::string_view::npos) return false;
  }
  return true;
}

// Higher first, NaN after every number: a strict weak order.
bool RanksBefore(double a, double b) { return !std::isnan(a) && (std::isnan(b) || a > b); }

// Text for the embedding service, whose JSON cannot carry bad bytes.
std::string ForEmbedding(const std::string& text) { return ValidUTF8(text) ? text : ReplaceInvalidBytes(text); }

// The query as every candidate is scored against it.
struct QueryTerms {
  std::vector<std::string> distinct;  // first-seen order: the order BM25 adds terms in
  std::vector<std::string> tested;    // distinct tokens of at least kExactMinRunes characters
  std::unordered_map<std::string_view, uint32_t> index;

  explicit QueryTerms(const std::vector<std::string>& tokens) {
    for (const auto& t : tokens) {
      if (std::find(distinct.begin(), distinct.end(), t) == distinct.end()) distinct.push_back(t);
    }
    for (uint32_t i = 0; i < distinct.size(); ++i) {
      index.emplace(distinct[i], i);
      if (static_cast<size_t>(RuneCount(distinct[i])) >= kExactMinRunes) tested.push_back(distinct[i]);
    }
  }
};

// The per-search pass: what it keeps of each candidate, and the sums BM25
// needs over all of them.
class Scan {
 public:
  Scan(const QueryTerms& terms, const std::vector<double>* query_vector, SearchProfile* profile)
      : terms_(terms), qvec_(query_vector), profile_(profile), tf_(terms.distinct.size(), 0),
        df_(terms.distinct.size(), 0) {
    if (qvec_) {
      for (double x : *qvec_) qnorm_sq_ += x * x;
    }
  }

  // One candidate; `ref` names it for the records of the best k. The vector
  // comes as stored bytes or as numbers, scored the same way.
  void AddBytes(int64_t ref, std::string_view content, std::string_view vector_bytes) {
    Stat& s = Begin(ref, content);
    s.has_vector = !vector_bytes.empty() && vector_bytes.size() % 8 == 0;
    if (qvec_ && s.has_vector) {
      const auto t0 = Now();
      if (vector_bytes.size() / 8 == qvec_->size()) {
        const auto sums = storage::DotWithEncoded(*qvec_, vector_bytes);
        s.cosine = storage::CosineFromSums(sums.dot, qnorm_sq_, sums.norm_sq);
      }
      Spent(t0, &SearchProfile::vector);
    }
  }
  void AddVector(int64_t ref, std::string_view content, const std::vector<double>& vec) {
    Stat& s = Begin(ref, content);
    s.has_vector = !vec.empty();
    if (qvec_ && s.has_vector) {
      const auto t0 = Now();
      s.cosine = storage::CosineSim(*qvec_, vec);
      Spent(t0, &SearchProfile::vector);
    }
  }

  bool empty() const { return stats_.empty(); }
  size_t size() const { return stats_.size(); }

  struct Ranked {
    int64_t ref = 0;
    double score = 0;
    double vector_score = 0;
    double keyword_score = 0;
  };
  // The kept candidates' best k, best first.
  std::vector<Ranked> Rank(size_t k, double vector_weight, double keyword_weight, double min_score) const {
    const auto t0 = Now();
    const double n = static_cast<double>(stats_.size());
    const double avg_len = static_cast<double>(total_len_) / n;
    std::vector<double> idf(df_.size());
    for (size_t t = 0; t < df_.size(); ++t) {
      const double nq = static_cast<double>(df_[t]);
      idf[t] = std::log((n - nq + 0.5) / (nq + 0.5) + 1);
    }
    const bool any_token = !terms_.distinct.empty();
    std::vector<Ranked> kept;
    for (const Stat& s : stats_) {
      double keyword = 0;
      if (any_token) {
        const double doc_len = static_cast<double>(s.len);
        double sum = 0;
        for (uint32_t i = s.tf_begin; i < s.tf_begin + s.tf_count; ++i) {
          const double tf = static_cast<double>(tf_pool_[i].second);
          sum += idf[tf_pool_[i].first] * tf * (kK1 + 1) / (tf + kK1 * (1 - kB + kB * doc_len / avg_len));
        }
        keyword = sum / 60;
      }
      const bool vector_part = qvec_ && s.has_vector;
      const double vpart = vector_part ? (1 + s.cosine) / 2 : 0;
      const double kpart = keyword > 0 ? keyword / (1 + keyword) : 0;
      const double score = vpart * vector_weight + kpart * keyword_weight;
      if (score < min_score && !s.exact) continue;
      kept.push_back({s.ref, score, vector_part ? s.cosine : 0, keyword});
    }
    auto before = [](const Ranked& a, const Ranked& b) { return RanksBefore(a.score, b.score); };
    if (kept.size() > k) {
      std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(k), kept.end(), before);
      kept.resize(k);
    } else {
      std::sort(kept.begin(), kept.end(), before);
    }
    Spent(t0, &SearchProfile::keyword);
    return kept;
  }

 private:
  struct Stat {
    int64_t ref = 0;
    int64_t len = 0;
    double cosine = 0;
    uint32_t tf_begin = 0;
    uint32_t tf_count = 0;
    bool has_vector = false;
    bool exact = false;
  };

  Clock::time_point Now() const { return profile_ ? Clock::now() : Clock::time_point(); }
  void Spent(Clock::time_point t0, std::chrono::nanoseconds SearchProfile::* field) const {
    if (profile_) profile_->*field += Clock::now() - t0;
  }

  Stat& Begin(int64_t ref, std::string_view content) {
    const auto t0 = Now();
    Stat& s = stats_.emplace_back();
    s.ref = ref;
    s.len = static_cast<int64_t>(content.size());
    total_len_ += s.len;
    if (!terms_.distinct.empty() || !terms_.tested.empty()) {
      LowerInto(content, lowered_);
      // A token of the text is a piece of its lower case: a chunk holding
      // none of the query's tokens even as a substring needs no tokenizing.
      const bool may_hold = std::any_of(terms_.distinct.begin(), terms_.distinct.end(), [&](const std::string& t) {
        return lowered_.find(t) != std::string::npos;
      });
      if (may_hold) {
        ForEachToken(lowered_, [&](std::string_view tok) {
          auto it = terms_.index.find(tok);
          if (it != terms_.index.end()) ++tf_[it->second];
        });
        s.tf_begin = static_cast<uint32_t>(tf_pool_.size());
        for (uint32_t t = 0; t < tf_.size(); ++t) {
          if (tf_[t] == 0) continue;
          tf_pool_.emplace_back(t, tf_[t]);
          ++df_[t];
          tf_[t] = 0;
        }
        s.tf_count = static_cast<uint32_t>(tf_pool_.size() - s.tf_begin);
      }
      s.exact = ExactHitLowered(terms_.tested, lowered_);
    }
    Spent(t0, &SearchProfile::tokenizing);
    return s;
  }

  const QueryTerms& terms_;
  const std::vector<double>* qvec_;
  SearchProfile* profile_;
  double qnorm_sq_ = 0;
  std::vector<Stat> stats_;
  std::vector<std::pair<uint32_t, uint32_t>> tf_pool_;  // token, count; per chunk in token order
  std::vector<uint32_t> tf_;                            // the current chunk's counts
  std::vector<int64_t> df_;
  int64_t total_len_ = 0;
  std::string lowered_;
};

}  // namespace

Searcher::Searcher(std::vector<Chunk> chunks, std::shared_ptr<EmbeddingProvider> embedder,
                   std::shared_ptr<KnowledgePersistence> persistence, double min_score)
    : chunks_(std::move(chunks)),
      embedder_(std::move(embedder)),
      persistence_(std::move(persistence)),
      min_score_(min_score) {}

std::shared_ptr<Searcher> NewSearcherWithPersistence(std::shared_ptr<KnowledgePersistence> persistence,
                                                     std::shared_ptr<EmbeddingProvider> embedder, double min_score) {
  return std::make_shared<Searcher>(std::vector<Chunk>(), std::move(embedder), std::move(persistence), min_score);
}

Result<std::vector<ChunkScore>> Searcher::Search(const Context& ctx, const std::string& query, int64_t top_k,
                                                 double vector_weight, double keyword_weight) {
  return SearchProfiled(ctx, query, top_k, vector_weight, keyword_weight, nullptr);
}

Result<std::vector<ChunkScore>> Searcher::SearchProfiled(const Context& ctx, const std::string& query, int64_t top_k,
                                                         double vector_weight, double keyword_weight,
                                                         SearchProfile* profile) {
  std::vector<ChunkScore> out;
  const size_t k = static_cast<size_t>(top_k <= 0 ? 10 : top_k);
  auto* repo = dynamic_cast<storage::KnowledgeRepository*>(persistence_.get());

  // Candidates held as records: from a storage port other than the
  // repository (read whole), or the fixed list without storage.
  std::vector<Chunk> listed;
  const std::vector<Chunk>* records = nullptr;
  if (repo) {
    // A first row tells whether there is anything to search (and surfaces
    // the listing's failure) before the query is embedded.
    bool any = false;
    TOVARIN_TRY(repo->ForEachChunk(ctx, [&](const storage::KnowledgeRepository::ChunkRowView&) {
      any = true;
      return false;
    }));
    if (!any || query.empty()) return out;
  } else {
    if (persistence_) {
      TOVARIN_ASSIGN_OR_RETURN(listed, persistence_->GetAllChunks(ctx));
      records = &listed;
    } else {
      records = &chunks_;
    }
    if (records->empty() || query.empty()) return out;
  }

  auto t0 = Clock::now();
  std::vector<double> query_vector;
  bool has_query_vector = false;
  if (embedder_) {
    auto v = embedder_->GenerateEmbedding(ctx, ForEmbedding(query));
    if (v) {
      query_vector = std::move(*v);
      has_query_vector = true;
    }
  }
  if (profile) profile->records += Clock::now() - t0;

  const QueryTerms terms(tokenize(query));
  // Without a vector part a score stays below the keyword weight (above 0
  // when that weight is negative), so under a minimum at least that high
  // only exact hits are kept: a query with no word long enough to test
  // keeps nothing.
  const bool exact_only = !has_query_vector && std::isfinite(vector_weight) &&
                          ((keyword_weight > 0 && min_score_ >= keyword_weight) ||
                           (keyword_weight <= 0 && min_score_ > 0));
  if (exact_only && terms.tested.empty()) return out;
  Scan scan(terms, has_query_vector ? &query_vector : nullptr, profile);
  t0 = Clock::now();
  if (repo) {
    TOVARIN_TRY(repo->ForEachChunk(
        ctx,
        [&](const storage::KnowledgeRepository::ChunkRowView& r) {
          scan.AddBytes(r.row, r.content, r.embedding);
          return true;
        },
        has_query_vector));
  } else {
    for (size_t i = 0; i < records->size(); ++i) {
      const Chunk& c = (*records)[i];
      scan.AddVector(static_cast<int64_t>(i), c.content, c.embedding);
    }
  }
  if (profile) {
    profile->reading += Clock::now() - t0 - profile->tokenizing - profile->vector;
  }
  if (scan.empty()) return out;

  const auto ranked = scan.Rank(k, vector_weight, keyword_weight, min_score_);
  t0 = Clock::now();
  out.reserve(ranked.size());
  if (repo) {
    std::vector<int64_t> rows;
    rows.reserve(ranked.size());
    for (const auto& r : ranked) rows.push_back(r.ref);
    TOVARIN_ASSIGN_OR_RETURN(auto chunks, repo->GetChunksByRows(ctx, rows));
    for (size_t i = 0; i < ranked.size(); ++i) {
      if (!chunks[i]) continue;  // deleted since the scan
      out.push_back({std::move(chunks[i]), ranked[i].score, ranked[i].vector_score, ranked[i].keyword_score});
    }
  } else {
    for (const auto& r : ranked) {
      out.push_back({(*records)[static_cast<size_t>(r.ref)], r.score, r.vector_score, r.keyword_score});
    }
  }
  if (profile) {
    profile->records += Clock::now() - t0;
    profile->candidates = static_cast<int64_t>(scan.size());
  }
  return out;
}

double MinScoreFromEnv() {
  const std::string text = TrimSpace(Getenv("TOVARIN_KNOWLEDGE_MIN_SCORE"));
  if (text.empty()) return kDefaultMinScore;
  auto v = ParseFloat(text);
  if (!v || std::isnan(*v) || *v < 0 || *v > 1) return kDefaultMinScore;
  return *v;
}

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  const std::string lowered = ToLower(text);
  ForEachToken(lowered, [&](std::string_view tok) { out.emplace_back(tok); });
  return out;
}

double bm25Score(const std::vector<std::string>& query_tokens, const Chunk& chunk, const std::vector<Chunk>& all,
                 double avg_len) {
  const QueryTerms terms(query_tokens);
  std::vector<std::vector<std::string>> all_tokens;
  all_tokens.reserve(all.size());
  for (const auto& c : all) all_tokens.push_back(tokenize(c.content));
  const auto own = tokenize(chunk.content);
  const double n = static_cast<double>(all.size());
  const double doc_len = static_cast<double>(chunk.content.size());
  double sum = 0;
  for (const auto& t : terms.distinct) {
    const double tf = static_cast<double>(std::count(own.begin(), own.end(), t));
    int64_t nq = 0;
    for (const auto& toks : all_tokens) nq += std::find(toks.begin(), toks.end(), t) != toks.end() ? 1 : 0;
    const double idf = std::log((n - static_cast<double>(nq) + 0.5) / (static_cast<double>(nq) + 0.5) + 1);
    if (tf > 0) sum += idf * tf * (kK1 + 1) / (tf + kK1 * (1 - kB + kB * doc_len / avg_len));
  }
  return sum / 60;
}

double cosineSimilarity(const std::vector<double>& a, const std::vector<double>& b) { return storage::CosineSim(a, b); }

bool exactTokenHit(const std::vector<std::string>& query_tokens, std::string_view content) {
  if (content.empty() || query_tokens.empty()) return false;
  return ExactHitLowered(QueryTerms(query_tokens).tested, ToLower(content));
}

}  // namespace tovarin::knowledge
