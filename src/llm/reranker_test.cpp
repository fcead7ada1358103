// The local BM25 ranking (its numbers, ties, counts and tokenizer) and the
// remote reranker against loopback rerank services of both wire forms.
#include "llm/reranker.hpp"

#include <gtest/gtest.h>

#include "llm/adapter_http.hpp"

#include "common/env.hpp"
#include "common/text.hpp"
#include "fixtures/fake_embeddings.hpp"
#include "llm/endpoints.hpp"

namespace tovarin::llm {
namespace {

using fixtures::FakeRerankService;
using fixtures::RerankServiceKind;

std::vector<int64_t> Indexes(const std::vector<RerankResult>& rs) {
  std::vector<int64_t> out;
  for (const auto& r : rs) out.push_back(r.index);
  return out;
}

// ---- tokenizer ----------------------------------------------------------------------------

TEST(BM25Tokenize, SplitsWordsAndIdeographs) {
  // Tokens are compared byte for byte. In the first case each ideograph first flushes the pending
  // run and then stands alone, and the trailing index comes out of the final flush after the loop.
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  };
  const std::vector<Case> cases = {
      {"三个字Index", {"三", "个", "字", "index"}},
      {"Hello, World_42!", {"hello", "world", "42"}},
      {"abc123DEF", {"abc123def"}},
      {"a中b", {"a", "中", "b"}},
      {"Привет МИР", {"привет", "мир"}},
      {"カタカナ 한국어", {"カタカナ", "한국어"}},
      {"ÄÖÜ straße", {"äöü", "straße"}},
      {"\xe3\x90\x80x", {"\xe3\x90\x80", "x"}},      // U+3400, extension A
      {"\xf0\xa0\x80\x80x", {"\xf0\xa0\x80\x80x"}},  // U+20000 is a letter outside both ranges
      {"cafe\xcc\x81s", {"cafe", "s"}},              // a combining mark separates
      {"٣٤ x", {"٣٤", "x"}},                         // Arabic-Indic digits are decimal digits
      {"½ ²", {}},                                   // other numbers are not
      {"ab\xff"
       "cd",
       {"ab", "cd"}},  // an invalid byte separates
      {"", {}},
      {"?!  ...", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(bm25RerankTokenize(c.text), c.tokens) << c.text;
}

// ---- BM25 -----------------------------------------------------------------------------------

TEST(BM25Reranker, ScoresFollowTheFormula) {
  BM25Reranker r;
  // These give 3, 2 and 4 tokens, so the average length is 3. cat and dog each occur in two of the
  // three documents, so both have the IDF ln(1.5 / 2.5 + 1) = 0.470003629.
  const std::vector<std::string> docs = {"The cat sat.", "the DOG", "cat, cat, dog & bird"};
  struct Case {
    std::string query;
    std::vector<int64_t> order;
    std::vector<double> scores;  // by document position
  };
  // For the query Cat dog the third document adds two parts: cat twice gives 0.470003629 * 4.4 /
  // 3.5 = 0.590861705, dog once gives 0.470003629 * 2.2 / 2.5 = 0.413603194, together 1.004464899.
  const std::vector<Case> cases = {
      {"cat", {2, 0, 1}, {0.470003629246, 0.0, 0.590861705337}},
      {"Cat dog", {2, 1, 0}, {0.470003629246, 0.544214728600, 1.004464899074}},
      // A repeated query token counts each time.
      {"dog dog", {1, 2, 0}, {0.0, 1.088429457201, 0.827206387472}},
  };
  for (const auto& c : cases) {
    auto got = r.Rerank(Context(), c.query, docs, 0, "ignored");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(Indexes(*got), c.order) << c.query;
    for (const auto& res : *got) {
      // Results arrive sorted by score, so index leads back to the expected value. The tolerance
      // covers the twelve decimals the table gives.
      EXPECT_NEAR(res.score, c.scores[static_cast<size_t>(res.index)], 1e-9) << c.query << " doc " << res.index;
      EXPECT_EQ(res.document, docs[static_cast<size_t>(res.index)]);  // as given, not lower-cased
    }
  }
}

// A single document takes the fixed IDF of 1; the general formula would give ln(0.5 / 1.5 + 1) =
// 0.288 here. The match also relies on Apple being lower-cased.
TEST(BM25Reranker, OneDocumentHasIDFOne) {
  BM25Reranker r;
  // IDF 1 and a length equal to the average: 2.2 / (1 + 1.2) = 1.
  auto got = r.Rerank(Context(), "apple", {"Apple pie"}, 1, "");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_DOUBLE_EQ(got->front().score, 1.0);
}

TEST(BM25Reranker, TiesAndMissesKeepInputOrder) {
  BM25Reranker r;
  // The first three have two tokens each and the last has three, so fish, once in each of the
  // first three, scores them alike.
  const std::vector<std::string> docs = {"red fish", "blue fish", "one fish", "no match here"};
  struct Case {
    std::string query;
    std::vector<int64_t> order;
    bool all_zero;
  };
  const std::vector<Case> cases = {
      {"fish", {0, 1, 2, 3}, false},     // three equal scores, then the miss
      {"blue", {1, 0, 2, 3}, false},     // one match, the rest in input order
      {"zebra", {0, 1, 2, 3}, true},     // no token in common
      {"?! ... ,", {0, 1, 2, 3}, true},  // no tokens at all
  };
  for (const auto& c : cases) {
    // topN 10 exceeds the four documents, so the misses stay in the list and their order shows.
    auto got = r.Rerank(Context(), c.query, docs, 10, "");
    ASSERT_TRUE(got);
    EXPECT_EQ(Indexes(*got), c.order) << c.query;
    if (c.all_zero) {
      // Exact comparison holds because a document without a match never gets anything added to its
      // starting 0.
      for (const auto& res : *got) EXPECT_EQ(res.score, 0.0) << c.query;
    }
  }
  auto ties = r.Rerank(Context(), "fish", docs, 0, "");
  // Same count, length and IDF go through the same arithmetic, so the scores are equal to the last
  // bit; the stable sort depends on that to see a tie.
  EXPECT_EQ((*ties)[0].score, (*ties)[2].score);
}

TEST(BM25Reranker, CountAndEmptyInput) {
  BM25Reranker r;
  const std::vector<std::string> five = {"a", "b", "c", "d", "e"};
  // Pairs of topN and expected size: 0, -1 and 6 lie outside 1..5 and give all five.
  for (auto [topN, want] : std::vector<std::pair<int, size_t>>{{0, 5}, {-1, 5}, {6, 5}, {2, 2}, {5, 5}}) {
    auto got = r.Rerank(Context(), "c", five, topN, "");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), want) << "topN " << topN;
  }
  auto top = r.Rerank(Context(), "c", five, 1, "");
  // The match sits third in the input, so a cut made before sorting would return index 0.
  EXPECT_EQ(top->front().index, 2);

  auto empty = r.Rerank(Context(), "q", {}, 3, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "documents must not be empty");
  EXPECT_TRUE(r.HealthCheck(Context()));
}

// ---- the remote reranker ------------------------------------------------------------------

// Both fakes on loopback; the DashScope one is what the DashScope root names.
struct Services {
  FakeRerankService dashscope{RerankServiceKind::kDashScope};
  FakeRerankService cohere{RerankServiceKind::kCohere};
  // Needs dashscope's address, so it must be declared after that member. Endpoint compares a base
  // with the DashScope root, and this variable makes the fake that root.
  ScopedEnv root{kDashScopeRootEnv, dashscope.RootURL()};
};

TEST(CohereReranker, EndpointFollowsTheHost) {
  Services s;
  struct Case {
    std::string base;
    std::string endpoint;
  };
  const std::vector<Case> cases = {
      // DashScope's path is appended to the base as it is.
      {s.dashscope.BaseURL(), s.dashscope.BaseURL() + "/services/aigc/rerank"},
      {s.dashscope.BaseURL() + "/", s.dashscope.BaseURL() + "//services/aigc/rerank"},
      // Any other base loses its trailing "/" first.
      {s.cohere.BaseURL() + "/", s.cohere.BaseURL() + "/v1/rerank"},
      {s.cohere.BaseURL() + "//", s.cohere.BaseURL() + "/v1/rerank"},
      {"https://rerank.example.com/api", "https://rerank.example.com/api/v1/rerank"},
      // The DashScope host named anywhere but in the host is not DashScope.
      {"https://rerank.example.com/" + s.dashscope.BaseURL(), "https://rerank.example.com/" + s.dashscope.BaseURL() + "/v1/rerank"},
  };
  // Endpoint only parses and joins text, so the example host is never contacted.
  for (const auto& c : cases) EXPECT_EQ(CohereReranker("k", c.base).Endpoint(), c.endpoint) << c.base;

  // And the requests really go there, answered in each wire form.
  for (auto* svc : {&s.dashscope, &s.cohere}) {
    // Three documents and topN 2: both fakes are expected to name index 2 and then 1, whichever
    // form carries the list.
    auto got = CohereReranker("sk-r", svc->BaseURL()).Rerank(Context(), "q", {"a", "b", "c"}, 2, "");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(Indexes(*got), (std::vector<int64_t>{2, 1}));
    EXPECT_EQ(got->front().document, "c");
    EXPECT_EQ(svc->Hits(), 1);
  }
}

TEST(CohereReranker, RequestCarriesTheBodyAndHeaders) {
  Services s;
  CohereReranker r("sk-rerank", s.cohere.BaseURL());
  // topN 0 and an empty model exercise the defaults: the body must carry top_n 3 and the default
  // model. The second call sets both.
  ASSERT_TRUE(r.Rerank(Context(), "which", {"x", "y", "z"}, 0, ""));
  ASSERT_TRUE(r.Rerank(Context(), "which", {"x", "y", "z"}, 2, "my-rerank"));
  auto bodies = s.cohere.Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], (Json{{"model", "gte-rerank"},
                             {"query", "which"},
                             {"documents", {"x", "y", "z"}},
                             {"top_n", 3},
                             {"return_documents", false}}));
  EXPECT_EQ(bodies[1]["model"], "my-rerank");
  EXPECT_EQ(bodies[1]["top_n"], 2);
  auto last = s.cohere.Last();
  EXPECT_EQ(last->header.Get("Authorization"), "Bearer sk-rerank");
  EXPECT_EQ(last->header.Get("X-Tovarin-Source"), "system:rag");
  // Compared by prefix, so a parameter after the media type would pass.
  EXPECT_TRUE(HasPrefix(last->header.Get("Content-Type"), "application/json"));
}

TEST(CohereReranker, AnswersAreTakenInTheServiceOrder) {
  Services s;
  const std::vector<std::string> docs = {"d0", "d1", "d2"};
  using fixtures::JsonReply;
  struct Case {
    std::string name;
    fixtures::Reply reply;
    std::vector<int64_t> want;  // empty: the "no valid results" failure
  };
  const std::vector<Case> cases = {
      {"some out of range", s.cohere.Results({{5, 0.9}, {1, 0.8}, {-1, 0.7}, {0, 0.1}}), {1, 0}},
      {"all out of range", s.cohere.Results({{3, 0.9}, {-2, 0.5}}), {}},
      {"empty list", s.cohere.Results({}), {}},
      // More results than asked for, and not sorted: kept as the service sent them.
      {"not cut, not sorted", s.cohere.Results({{0, 0.1}, {2, 0.9}, {1, 0.5}}), {0, 2, 1}},
      {"output wins over top level",
       JsonReply(200, Json{{"output", {{"results", {{{"index", 2}, {"relevance_score", 0.4}}}}}},
                           {"results", {{{"index", 0}, {"relevance_score", 0.9}}}}}),
       {2}},
      {"empty output falls back to top level",
       JsonReply(200, Json{{"output", {{"results", Json::array()}}},
                           {"results", {{{"index", 1}, {"relevance_score", 0.3}}}}}),
       {1}},
  };
  for (const auto& c : cases) {
    s.cohere.On(c.reply);
    // topN is 1 for every case although some expect two or three results, which shows that the
    // reply is not cut locally.
    auto got = CohereReranker("k", s.cohere.BaseURL()).Rerank(Context(), "q", docs, 1, "");
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), "rerank returned no valid results") << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(Indexes(*got), c.want) << c.name;
    // The replies carry only indexes and scores; the text must come from docs.
    for (const auto& r : *got) EXPECT_EQ(r.document, docs[static_cast<size_t>(r.index)]) << c.name;
  }
  s.cohere.On(s.cohere.Results({{1, 0.75}}));
  auto scored = CohereReranker("k", s.cohere.BaseURL()).Rerank(Context(), "q", docs, 1, "");
  // 0.75 is exact in binary, so plain equality works.
  EXPECT_EQ(scored->front().score, 0.75);
}

TEST(CohereReranker, Failures) {
  Services s;
  CohereReranker r("k", s.cohere.BaseURL());

  auto nokey = CohereReranker("", s.cohere.BaseURL()).Rerank(Context(), "q", {"a"}, 1, "");
  ASSERT_FALSE(nokey);
  EXPECT_EQ(nokey.error().message(), "dashscope API key not configured");
  auto nodocs = r.Rerank(Context(), "q", {}, 1, "");
  ASSERT_FALSE(nodocs);
  EXPECT_EQ(nodocs.error().message(), "documents must not be empty");
  // Covers both calls above: the missing key and the empty list are refused before a request is
  // sent.
  EXPECT_EQ(s.cohere.Hits(), 0);

  s.cohere.On(fixtures::TextReply(503, "busy"));
  auto status = r.Rerank(Context(), "q", {"a"}, 1, "");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "dashscope rerank HTTP 503: busy");
  // The reply repeats the key near its start and then runs on for 10000 bytes, so one answer tests
  // masking and bounding together.
  s.cohere.On(fixtures::TextReply(401, "bad key sk-rerank-secret " + std::string(10000, 'x')));
  auto echoed = CohereReranker("sk-rerank-secret", s.cohere.BaseURL()).Rerank(Context(), "q", {"a"}, 1, "");
  ASSERT_FALSE(echoed);
  EXPECT_TRUE(HasPrefix(echoed.error().message(), "dashscope rerank HTTP 401: bad key *** xx"));
  // The 64 bytes leave room for the message's own 27-byte start, up to the space after the status.
  EXPECT_LE(echoed.error().message().size(), kErrorBodyLimit + 64);

  // Status 200 gets past the status check, so it is the decoder that refuses the HTML.
  s.cohere.On(fixtures::TextReply(200, "<html>proxy</html>", "text/html"));
  auto notjson = r.Rerank(Context(), "q", {"a"}, 1, "");
  ASSERT_FALSE(notjson);
  EXPECT_TRUE(HasPrefix(notjson.error().message(), "unmarshal rerank response: ")) << notjson.error().message();

  // An answer past 1 MiB is cut there, so it no longer decodes.
  s.cohere.On(fixtures::JsonReply(200, Json{{"results", {{{"index", 0}, {"relevance_score", 1}}}},
                                            {"pad", std::string(kRerankMaxAnswerBytes, 'x')}}));
  // The padding alone is as long as the limit, so the cut loses at least the closing brace. The
  // cut itself is not an error; decoding is what fails.
  auto big = r.Rerank(Context(), "q", {"a"}, 1, "");
  ASSERT_FALSE(big);
  EXPECT_TRUE(HasPrefix(big.error().message(), "unmarshal rerank response: ")) << big.error().message();

  // The address is copied before the stop. This case comes last because the service answers
  // nothing afterwards.
  std::string gone = s.cohere.BaseURL();
  s.cohere.server().Stop();
  auto transport = CohereReranker("k", gone).Rerank(Context(), "q", {"a"}, 1, "");
  ASSERT_FALSE(transport);
  // The colon right after rerank marks a transport failure; an HTTP failure has its status there.
  EXPECT_TRUE(HasPrefix(transport.error().message(), "dashscope rerank: ")) << transport.error().message();
}

TEST(CohereReranker, HealthCheckRunsARealRerank) {
  Services s;
  auto nokey = CohereReranker("", s.dashscope.BaseURL()).HealthCheck(Context());
  ASSERT_FALSE(nokey);
  EXPECT_EQ(nokey.error().message(), "dashscope API key not configured");
  EXPECT_EQ(s.dashscope.Hits(), 0);

  EXPECT_TRUE(CohereReranker("k", s.dashscope.BaseURL()).HealthCheck(Context()));
  // The probe goes through Rerank, so its empty model name is sent as the default one.
  EXPECT_EQ(s.dashscope.Bodies().back(), (Json{{"model", "gte-rerank"},
                                               {"query", "ping"},
                                               {"documents", {"ok"}},
                                               {"top_n", 1},
                                               {"return_documents", false}}));
  s.dashscope.On(fixtures::TextReply(401, "bad key"));
  auto bad = CohereReranker("k", s.dashscope.BaseURL()).HealthCheck(Context());
  ASSERT_FALSE(bad);
  // HealthCheck passes on the error from Rerank without a prefix of its own.
  EXPECT_EQ(bad.error().message(), "dashscope rerank HTTP 401: bad key");
}

}  // namespace
}  // namespace tovarin::llm
