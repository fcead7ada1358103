/*
 * Ranks documents against a query in two ways: by a POST to a rerank service, or by BM25 computed
 * in the process. The remote path checks key and documents, sends an encoded record through one
 * client shared by the whole process, and maps the returned indexes back to the caller's texts.
 * The local path tokenizes documents and query alike, weighs tokens by how few documents hold
 * them, then sorts and cuts. Both read topN through the same helper, but the remote path passes it
 * on to the service and does not cut.
 */
#include "llm/reranker.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_map>

#include "common/json.hpp"
#include "common/no_destructor.hpp"
#include "common/record.hpp"
#include "common/text.hpp"
#include "llm/adapter_http.hpp"
#include "llm/endpoints.hpp"
#include "net/client.hpp"
#include "net/url.hpp"

namespace tovarin::llm {

namespace {

// The body sent to the rerank service (DashScope's native route takes the
// same flat form).
struct rerankRequest {
  static constexpr std::string_view kRecordName = "rerankRequest";
  std::string model;
  std::string query;
  std::vector<std::string> documents;
  int64_t top_n = 0;
  bool return_documents = false;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Model", "model", r.model);
    v("Query", "query", r.query);
    v("Documents", "documents", r.documents);
    v("TopN", "top_n", r.top_n);
    v("ReturnDocuments", "return_documents", r.return_documents);
  }
};

struct rerankItem {
  static constexpr std::string_view kRecordName = "rerankItem";
  int64_t index = 0;
  double relevance_score = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Index", "index", r.index);
    v("RelevanceScore", "relevance_score", r.relevance_score);
  }
};

struct rerankOutput {
  static constexpr std::string_view kRecordName = "rerankOutput";
  std::vector<rerankItem> results;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Results", "results", r.results);
  }
};

// DashScope answers under "output"."results", Cohere-style services at the
// top level.
struct rerankResponse {
  static constexpr std::string_view kRecordName = "rerankResponse";
  rerankOutput output;
  std::vector<rerankItem> results;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Output", "output", r.output);
    v("Results", "results", r.results);
  }
};

// The process's default client for rerank calls: no time-out of its own
// (the caller's context bounds each call), the proxy the environment names,
// no compression.
net::Client& sharedRerankClient() {
  // A function-local static is built once even when several tasks make the first call together;
  // later calls share that client.
  static NoDestructor<net::Client> client{net::ClientOptions{.proxy_from_environment = true}};
  return *client;
}

const Error& errNoKey() {
  static const Error e = Error::New("dashscope API key not configured");
  return e;
}

Status emptyDocuments() { return Fail("documents must not be empty"); }

// topN, or every document when topN is out of 1..n.
size_t effectiveCount(int topN, size_t n) {
  // With n = 5, topN 2 gives 2, while 0, -1 and 6 give 5. Values below 1 leave on the first test,
  // so the cast never sees a negative number.
  if (topN < 1 || static_cast<size_t>(topN) > n) return n;
  return static_cast<size_t>(topN);
}

bool isCJKIdeograph(char32_t r) { return (r >= 0x4E00 && r <= 0x9FFF) || (r >= 0x3400 && r <= 0x4DBF); }


}  // namespace

// ---- CohereReranker -------------------------------------------------------------------

CohereReranker::CohereReranker(std::string apiKey, std::string apiBase)
    : apiKey_(std::move(apiKey)), apiBase_(std::move(apiBase)) {}

std::shared_ptr<CohereReranker> NewCohereReranker(std::string apiKey, std::string apiBase) {
  return std::make_shared<CohereReranker>(std::move(apiKey), std::move(apiBase));
}

std::string CohereReranker::Endpoint() const {
  // The parsed host and port decide, never a search of the whole address.
  const auto at = net::ParseURL(apiBase_);
  const auto dashscope = net::ParseURL(DashScopeRoot());
  // Host and port must both match; the scheme is not compared. A base that does not parse takes
  // the generic route below.
  if (at && dashscope && at->host == dashscope->host && at->port == dashscope->port) {
    return apiBase_ + "/services/aigc/rerank";
  }
  return TrimTrailingSlashes(apiBase_) + "/v1/rerank";
}

Status CohereReranker::HealthCheck(const Context& ctx) {
  if (apiKey_.empty()) return Fail(errNoKey());
  // Goes through the full request path, so a refused key, an unreadable answer or one without a
  // valid index fails the check. The empty model name selects the default model.
  TOVARIN_TRY(Rerank(ctx, "ping", {"ok"}, 1, ""));
  return Ok();
}

Result<std::vector<RerankResult>> CohereReranker::Rerank(const Context& ctx, const std::string& query,
                                                         const std::vector<std::string>& documents, int topN,
                                                         const std::string& model) {
  if (apiKey_.empty()) return Fail(errNoKey());
  if (documents.empty()) return Fail(emptyDocuments().error());

  // top_n is already brought into 1..n here. return_documents stays false because the texts are
  // filled in from the documents argument by index.
  rerankRequest body{.model = model.empty() ? std::string(kDefaultRerankModel) : model,
                     .query = query,
                     .documents = documents,
                     .top_n = static_cast<int64_t>(effectiveCount(topN, documents.size())),
                     .return_documents = false};
  // Encoding cannot fail: invalid UTF-8 in a document is replaced, not refused.
  net::ClientRequest req{.method = "POST", .url = Endpoint(), .body = Dump(ToJson(body))};
  req.header.Set("Authorization", "Bearer " + apiKey_);
  req.header.Set("Content-Type", "application/json");
  req.header.Set("X-Tovarin-Source", "system:rag");
  auto opened = sharedRerankClient().Open(ctx, req);
  if (!opened) return Fail(Wrap(opened.error(), "dashscope rerank"));
  auto& resp = *opened;
  auto text = resp->ReadAll(kRerankMaxAnswerBytes);
  // Status and body are both taken before Close, and the checks come after it, so each return
  // below leaves the response closed.
  const int status = resp->Status();
  resp->Close();
  if (!text) return Fail(Wrap(text.error(), "read rerank response"));
  // An answer may echo the key: masked and bounded wherever it is quoted.
  if (status != 200) return Fail(Errorf("dashscope rerank HTTP {}: {}", status, BoundErrorBody(*text, apiKey_)));

  rerankResponse answer;
  if (auto st = FromJsonText(*text, answer); !st) return Fail(Wrap(st.error(), "unmarshal rerank response"));
  // A non-empty nested list wins over the top-level one. The reference points into answer, so
  // nothing is copied.
  const auto& items = answer.output.results.empty() ? answer.results : answer.output.results;

  std::vector<RerankResult> out;
  const auto n = static_cast<int64_t>(documents.size());
  for (const auto& it : items) {
    // Indexes come from outside, so they are checked before the cast and the lookup: for three
    // documents, 5, 1, -1, 0 leaves 1, 0. A repeated index is kept each time.
    if (it.index < 0 || it.index >= n) continue;
    out.push_back(
        {.index = it.index, .score = it.relevance_score, .document = documents[static_cast<size_t>(it.index)]});
  }
  // A successful call thus holds at least one result.
  if (out.empty()) return Fail("rerank returned no valid results");
  return out;
}

// ---- BM25Reranker ---------------------------------------------------------------------

Status BM25Reranker::HealthCheck(const Context&) { return Ok(); }

std::vector<std::string> bm25RerankTokenize(std::string_view text) {
  const std::string lower = ToLower(text);
  std::vector<std::string> out;
  std::string run;
  auto flush = [&] {
    if (!run.empty()) out.push_back(std::move(run));
    // A moved-from string has unspecified content, so it is emptied before the next append.
    run.clear();
  };
  for (size_t i = 0; i < lower.size();) {
    const size_t start = i;
    // DecodeRune moves i past the bytes it read; the loop has no other step, and start..i is the
    // slice that gets copied.
    const char32_t r = DecodeRune(lower, i);
    if (isCJKIdeograph(r)) {
      flush();
      out.emplace_back(lower.substr(start, i - start));
    } else if (IsLetterOrDigitRune(r)) {
      run.append(lower, start, i - start);
    } else {
      flush();
    }
  }
  flush();
  return out;
}

double bm25RerankLocalIDF(const std::string& q, const std::vector<std::vector<std::string>>& docs) {
  const size_t n = docs.size();
  if (n <= 1) return 1;
  size_t df = 0;
  for (const auto& d : docs) {
    if (std::find(d.begin(), d.end(), q) != d.end()) ++df;
  }
  if (df == 0) return 0;
  const double N = static_cast<double>(n);
  const double DF = static_cast<double>(df);
  // The + 1 inside the logarithm keeps the weight positive even for a token in every document: N =
  // 3, df = 3 gives ln(0.5 / 3.5 + 1) = 0.134.
  return std::log((N - DF + 0.5) / (DF + 0.5) + 1);
}

Result<std::vector<RerankResult>> BM25Reranker::Rerank(const Context&, const std::string& query,
                                                       const std::vector<std::string>& documents, int topN,
                                                       const std::string&) {
  if (documents.empty()) return Fail(emptyDocuments().error());
  constexpr double k1 = 1.2;
  constexpr double b = 0.75;
  const size_t n = documents.size();
  const size_t count = effectiveCount(topN, n);

  std::vector<std::vector<std::string>> docs;
  docs.reserve(n);
  size_t total = 0;
  for (const auto& d : documents) {
    docs.push_back(bm25RerankTokenize(d));
    total += docs.back().size();
  }
  double avgdl = static_cast<double>(total) / static_cast<double>(n);
  // Reached when no document yields a token; it keeps the divisor in len / avgdl from being 0.
  if (avgdl == 0) avgdl = 1;

  // Term counts per document, and each query token's IDF once per call
  // (the same value for every document).
  std::vector<std::unordered_map<std::string, int>> tf(n);
  for (size_t i = 0; i < n; ++i) {
    for (const auto& t : docs[i]) ++tf[i][t];
  }
  const auto queryTokens = bm25RerankTokenize(query);
  std::unordered_map<std::string, double> idf;
  for (const auto& q : queryTokens) {
    if (!idf.contains(q)) idf.emplace(q, bm25RerankLocalIDF(q, docs));
  }

  std::vector<RerankResult> results;
  results.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const double len = static_cast<double>(docs[i].size());
    double score = 0;
    // Walks the token list rather than the idf map, so a query token given twice scores twice.
    for (const auto& q : queryTokens) {
      auto it = tf[i].find(q);
      if (it == tf[i].end()) continue;
      const double f = it->second;
      // k1 limits the gain from repeats and b scales by length. With f = 2, len = 4, avgdl = 3 the
      // divisor is 2 + 1.2 * (0.25 + 0.75 * 4 / 3) = 3.5, so the factor on the IDF is 4.4 / 3.5 =
      // 1.257.
      score += idf[q] * f * (k1 + 1) / (f + k1 * (1 - b + b * len / avgdl));
    }
    results.push_back({.index = static_cast<int64_t>(i), .score = score, .document = documents[i]});
  }
  std::stable_sort(results.begin(), results.end(),
                   [](const RerankResult& x, const RerankResult& y) { return x.score > y.score; });
  // The cut follows the sort, so the best scores survive; count is at most n, so resize only
  // shrinks.
  results.resize(count);
  return results;
}

}  // namespace tovarin::llm
