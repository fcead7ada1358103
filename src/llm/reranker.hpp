// Rerankers: order candidate documents by relevance to a query and return
// the best of them with a score. CohereReranker asks an outside rerank
// service (DashScope's native rerank, or any Cohere-style "/v1/rerank");
// BM25Reranker ranks locally, with no network and no configuration, and is
// the fallback whenever no reranker model or key exists or the service fails.
//
//   auto r = NewCohereReranker(key, "https://dashscope.aliyuncs.com/api/v1");
//   TOVARIN_ASSIGN_OR_RETURN(auto best, r->Rerank(ctx, "query", docs, 5, ""));
//
// Both hold only immutable data and may be called from several tasks at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"

namespace tovarin::llm {

struct RerankResult {
  static constexpr std::string_view kRecordName = "RerankResult";
  int64_t index = 0;     // position in the documents argument, from 0
  double score = 0;      // the service's relevance score, or the BM25 score
  std::string document;  // the text at index, as given
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Index", "index", r.index);
    v("Score", "score", r.score);
    v("Document", "document", r.document);
  }
};

class Reranker {
 public:
  virtual ~Reranker() = default;
  // Ok when the reranker is usable.
  virtual Status HealthCheck(const Context& ctx) = 0;
  // The best documents first, with their positions in documents. topN below
  // 1 or above the number of documents means all of them.
  virtual Result<std::vector<RerankResult>> Rerank(const Context& ctx, const std::string& query,
                                                   const std::vector<std::string>& documents, int topN,
                                                   const std::string& model) = 0;
};
using RerankerProvider = Reranker;

// The model sent when the caller names none.
inline constexpr std::string_view kDefaultRerankModel = "gte-rerank";
// Answers are read up to this many bytes; a longer body is cut there.
inline constexpr int64_t kRerankMaxAnswerBytes = int64_t{1} << 20;

class CohereReranker final : public Reranker {
 public:
  CohereReranker(std::string apiKey, std::string apiBase);

  // A real one-document rerank: a key alone does not prove the service works.
  Status HealthCheck(const Context& ctx) override;
  // The service's own ranking, in its order: no local re-sorting and no cut
  // to topN. Results whose index lies outside documents are dropped.
  Result<std::vector<RerankResult>> Rerank(const Context& ctx, const std::string& query,
                                           const std::vector<std::string>& documents, int topN,
                                           const std::string& model) override;

  const std::string& APIKey() const { return apiKey_; }
  const std::string& APIBase() const { return apiBase_; }
  // Where requests go: a base on the DashScope host takes its native path
  // as it is, any other base the Cohere-style "/v1/rerank".
  std::string Endpoint() const;

 private:
  const std::string apiKey_;
  const std::string apiBase_;
};

std::shared_ptr<CohereReranker> NewCohereReranker(std::string apiKey, std::string apiBase);

// Okapi BM25 (k1 1.2, b 0.75) over the documents of one call. Ties keep the
// input order; documents that match nothing stay in the list with score 0.
class BM25Reranker final : public Reranker {
 public:
  Status HealthCheck(const Context& ctx) override;
  // Ignores ctx and model.
  Result<std::vector<RerankResult>> Rerank(const Context& ctx, const std::string& query,
                                           const std::vector<std::string>& documents, int topN,
                                           const std::string& model) override;
};

// Lower-cases text, then splits it into runs of letters and decimal digits;
// every CJK unified ideograph (U+4E00..U+9FFF, U+3400..U+4DBF) is a token of
// its own. Everything else separates tokens.
std::vector<std::string> bm25RerankTokenize(std::string_view text);

// IDF of token q over the tokenized documents of one call: 1 with at most
// one document, 0 when no document holds q, else ln((N-df+0.5)/(df+0.5)+1).
double bm25RerankLocalIDF(const std::string& q, const std::vector<std::vector<std::string>>& docs);

}  // namespace tovarin::llm
