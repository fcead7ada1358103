/*
 * Tests the web_search handler, the helpers that filter and compare hits, and the researcher that
 * splits a goal into several searches and merges what they find. Handler tests install a provider,
 * either a lambda or the hub provider speaking to a fake cloud service, and read the answer text,
 * the requests sent and the failure table. The provider is process-wide, so both fixtures remove
 * it when they end. Clock, limiter and table belong to the handler's fixture, which lets the limit
 * and the failure count start afresh in each test.
 */
#include "tools/web_search.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "common/text.hpp"
#include "fixtures/fake_service.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/ports/agent_context.hpp"
#include "net/client.hpp"
#include "tools/hub_search_provider.hpp"
#include "tools/researcher_lite.hpp"
#include "tools/web_test_util.hpp"

namespace tovarin::tools {
namespace {

// The "ERR: " mark keeps a failure from passing for an answer when the texts are compared.
std::string Answer(const Result<Json>& r) { return r ? r->get<std::string>() : "ERR: " + r.error().message(); }

// The default snippet "s" turns up again in the researcher's merged text below.
SearchResult Hit(std::string title, std::string url, std::string snippet = "s") {
  return SearchResult{.Title = std::move(title), .URL = std::move(url), .Snippet = std::move(snippet)};
}

// The cloud's paid search as the root binds it: POST /api/v1/search with
// the token as bearer, the answer's results, "HTTP %d: %s" on a failure.
HubSearchDeps FakeHubDeps(const fixtures::FakeService& hub, std::optional<HubSearchAccount> account) {
  HubSearchDeps deps;
  // The account is copied into the callback; nullopt stands for a user who is not signed in.
  deps.load_account = [account]() -> Result<std::optional<HubSearchAccount>> { return account; };
  // Keeps the service's URL by value but not the service, which must still be running when a
  // search is made.
  deps.search_paid = [url = hub.URL()](const Context& ctx, const std::string& token, const std::string& account_id,
                                       const std::string& query, int max,
                                       const std::string& request_id) -> Result<std::vector<HubSearchHit>> {
    net::Client client;
    net::ClientRequest req{.method = "POST", .url = url + "/api/v1/search"};
    req.header.Set("Authorization", "Bearer " + token);
    req.header.Set("Content-Type", "application/json");
    req.body = Json{{"account_id", account_id}, {"query", query}, {"max_results", max}, {"request_id", request_id}}
                   .dump();
    auto resp = client.Do(ctx, req);
    if (!resp) return Fail(Wrap(resp.error(), "paid search"));
    if (resp->status != 200) return Fail(Errorf("paid search: HTTP {}: {}", resp->status, resp->body));
    std::vector<HubSearchHit> hits;
    // A reply without "results" reads as no hits, and a field missing from a hit reads as empty
    // text.
    for (const Json& r : Json::parse(resp->body).value("results", Json::array())) {
      hits.push_back(HubSearchHit{.title = r.value("title", ""),
                                  .url = r.value("url", ""),
                                  .snippet = r.value("snippet", ""),
                                  .content = r.value("content", "")});
    }
    return hits;
  };
  return deps;
}

class WebSearchTest : public ::testing::Test {
 protected:
  // An installed lambda may refer to locals of the test body, which are gone by now, so it must
  // not stay for a later test to call.
  ~WebSearchTest() override { SetSearchProvider(nullptr); }
  // Each test has its own limiter: searches in one do not use up the thirty places of another, nor
  // those of the process.
  Result<Json> Search(SortedJson args, const Context& ctx = Context::Background()) {
    WebSearchDeps deps = DefaultWebSearchDeps();
    deps.clock = clock_;
    deps.rate = &rate_;
    deps.dead_sources = &table_;
    deps.provider_timeout = provider_timeout_;
    return NewWebSearchTool(deps)(ctx, args);
  }
  // Replaces the provider but leaves the hub's scripted replies and recorded requests as they are.
  void UseHub(std::optional<HubSearchAccount> account = HubSearchAccount{"acc-1", "tok-1"}) {
    SetSearchProvider(newHubSearchProvider(FakeHubDeps(hub_, std::move(account))));
  }

  std::shared_ptr<testing::StepClock> clock_ = std::make_shared<testing::StepClock>();
  searchRateLimiter rate_;
  deadSourceTable table_;
  Duration provider_timeout_ = kSearchProviderTimeout;
  fixtures::FakeService hub_;
};

TEST_F(WebSearchTest, ThroughTheHub) {
  UseHub();
  // The second result has no snippet, so its content is expected in that place.
  hub_.On("POST", "/api/v1/search",
          fixtures::JsonReply(200, {{"request_id", "r"},
                                    {"results",
                                     {{{"title", "One"}, {"url", "https://a.test/1"}, {"snippet", "first"}},
                                      {{"title", "Two"}, {"url", "https://a.test/2"}, {"content", "from content"}}}}}));
  // The quotes and the line break must reach both the cloud and the answer unchanged.
  const std::string query = "say \"hi\"\nplease";
  EXPECT_EQ(Answer(Search({{"keyword", query}})),
            "搜索 \"" + query +
                "\" 的结果（共 2 条）:\n\n1. One\n   https://a.test/1\n   first\n\n2. Two\n   https://a.test/2\n   from "
                "content\n\n");
  auto sent = hub_.Last("POST", "/api/v1/search");
  ASSERT_TRUE(sent && sent->json);
  EXPECT_EQ(sent->header.Get("Authorization"), "Bearer tok-1");
  EXPECT_EQ((*sent->json)["account_id"], "acc-1");
  EXPECT_EQ((*sent->json)["query"], query);
  // No max_results was given, so the default of 5 is what the cloud is asked for.
  EXPECT_EQ((*sent->json)["max_results"], 5);
  // Only the prefix is fixed by the test; the rest of the id is left open.
  EXPECT_TRUE(HasPrefix((*sent->json)["request_id"].get<std::string>(), "ws:"));

  EXPECT_EQ(Answer(Search({{"q", "nothing"}})), "搜索 \"nothing\" 的结果（共 2 条）:\n\n1. One\n   https://a.test/1\n   first\n\n2. Two\n   https://a.test/2\n   from content\n\n");
  // An empty result list is an ordinary answer with its own sentence, not an error.
  hub_.On("POST", "/api/v1/search", fixtures::JsonReply(200, {{"results", Json::array()}}));
  EXPECT_EQ(Answer(Search({{"input", "nothing"}})), "未找到与 'nothing' 相关的搜索结果");
}

TEST_F(WebSearchTest, HubFailures) {
  UseHub(std::nullopt);
  EXPECT_EQ(Answer(Search({{"query", "x"}})), "ERR: 联网搜索需登录 Tovarin 账户（搜索由云端统一提供，请先登录）");
  UseHub(HubSearchAccount{"acc-1", ""});
  EXPECT_TRUE(IsError(Search({{"query", "x"}}).error(), ErrSearchNotLoggedIn()));
  EXPECT_TRUE(hub_.Requests().empty()) << "not signed in: no cloud call";

  UseHub();
  // A 401 is turned into a request to sign in again, whereas the 500 below keeps the text built by
  // search_paid.
  hub_.On("POST", "/api/v1/search", fixtures::JsonReply(401, {{"detail", "expired"}}));
  EXPECT_EQ(Answer(Search({{"query", "x"}})), "ERR: 登录已过期，请重新登录后再使用联网搜索");
  hub_.On("POST", "/api/v1/search", fixtures::JsonReply(500, {{"detail", "boom"}}));
  EXPECT_EQ(Answer(Search({{"query", "x"}})), "ERR: paid search: HTTP 500: {\"detail\":\"boom\"}");
  // Either no entry or an entry with a count of zero will do.
  EXPECT_FALSE(table_.Entry("|search-engines") && table_.Entry("|search-engines")->fails > 0)
      << "answers of the cloud are no network failures";
}

TEST_F(WebSearchTest, QueryRateLimitAndReadiness) {
  // A number under "q" is not taken as query text.
  EXPECT_EQ(Answer(Search({{"query", ""}, {"q", 5}})), "ERR: query required");
  // No provider is installed, so all thirty searches fail, yet each takes a place in the limiter.
  // They stand at seconds 0 to 29, and the clock ends at 30.
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(Answer(Search({{"query", "x"}})), "ERR: 搜索服务未就绪（客户端未能连接云端，请检查网络或重启）") << i;
    clock_->Advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(Answer(Search({{"query", "x"}})), "ERR: 搜索过于频繁，请稍后再试（60 秒内最多 30 次）");
  EXPECT_EQ(Answer(Search({{"nothing", "x"}})), "ERR: query required") << "checked before the limit";
  // The clock is now at 61 s and the cutoff at 1 s, so the calls from 0 and 1 drop out and 28 are
  // left. The refused call in between took no place.
  clock_->Advance(std::chrono::seconds(31));  // the oldest call is now more than 60 s old
  EXPECT_TRUE(IsError(Search({{"query", "x"}}).error(), ErrSearchNotReady()));
}

TEST_F(WebSearchTest, MaxResults) {
  std::atomic<int> asked{0};
  // Ignores max and returns eight hits on purpose, so the cut to five seen below must be the
  // tool's own work.
  SetSearchProvider([&](const Context&, const std::string&, int max) -> Result<std::vector<SearchResult>> {
    asked = max;
    std::vector<SearchResult> hits;
    for (int i = 0; i < 8; ++i) hits.push_back(Hit("T" + std::to_string(i), "https://x.test/" + std::to_string(i)));
    return hits;
  });
  // 0 and 21 lie outside 1 to 20 and the string is no number, so all three give 5; 20 is the
  // accepted upper bound and 3.7 is cut to 3.
  const std::pair<SortedJson, int> cases[] = {{0, 5}, {21, 5}, {"7", 5}, {20, 20}, {3.7, 3}};
  for (const auto& [max, want] : cases) {
    ASSERT_TRUE(Search({{"query", "x"}, {"max_results", max}}));
    EXPECT_EQ(asked, want) << max.dump();
  }
  const std::string five = Answer(Search({{"query", "x"}}));
  EXPECT_TRUE(Contains(five, "（共 5 条）")) << five;
  // Titles count from 0 and the list from 1, so T4 stands fifth.
  EXPECT_TRUE(Contains(five, "5. T4\n")) << five;
  EXPECT_FALSE(Contains(five, "6. ")) << five;
}

TEST_F(WebSearchTest, ProviderTimeoutsMakeTheSourceDead) {
  // The provider below waits for this limit in real time, so it is kept short.
  provider_timeout_ = std::chrono::milliseconds(20);
  std::atomic<int> calls{0};
  SetSearchProvider([&](const Context& ctx, const std::string&, int) -> Result<std::vector<SearchResult>> {
    ++calls;
    // Blocks until the handler's own time limit ends the context, then reports that error, which
    // counts as a network failure.
    ctx.Wait();
    return Fail(ctx.Err());
  });
  const Context session = Context::Background().WithValue(ports::kWorkerSessionIDKey, std::string("worker:c:pro"));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(IsError(Search({{"query", "x"}}, session).error(), ErrDeadlineExceeded()));
  // The fourth search meets the dead source. The full five minutes are still left because the
  // stepped clock has not moved since the last failure.
  EXPECT_EQ(Answer(Search({{"query", "x"}}, session)),
            "ERR: 搜索引擎近期不可达（网络层连续失败 3 次），已跳过本次搜索。请改用其他来源（如用户提供的内容或已抓取网页）"
            "或基于已有信息作答，约 5分0秒 后自动恢复。");
  // The refusal came before the provider was called.
  EXPECT_EQ(calls, 3);
}

TEST(SearchResults, FilterAndDedup) {
  const std::vector<SearchResult> hits = {
      Hit(" ", "https://a.test/empty-title"),
      Hit("Ftp", "ftp://a.test/file"),
      Hit("Login", "https://a.test/login?next=1"),
      Hit("Verify", "https://a.test/verify"),
      Hit("请输入验证码", "https://a.test/c1"),
      Hit("Error", "https://a.test/c2", "TOO MANY REQUESTS from your network"),
      Hit("Kept", "https://a.test/page?b=2&a=1&utm_source=x"),
      Hit("Same page", "https://a.test/page?a=1&b=2"),
      Hit("Same page tracked", "https://a.test/page?spm=9&a=1&from=feed&b=2"),
      Hit("Other", " https://b.test/ "),
  };
  const auto kept = mergeAndDedup(hits, 10);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].Title, "Kept");
  EXPECT_EQ(kept[0].URL, "https://a.test/page?b=2&a=1&utm_source=x") << "the hit keeps its own URL";
  EXPECT_EQ(kept[1].Title, "Other");
  // The limit counts kept hits, so the six dropped ones ahead of "Kept" do not use it up.
  EXPECT_EQ(mergeAndDedup(hits, 1).size(), 1u);

  // Keys are sorted, the plus sign survives being decoded and encoded again, and the fragment
  // stays.
  EXPECT_EQ(normalizeURL("https://a.test/p?z=1&a=b+c#frag"), "https://a.test/p?a=b+c&z=1#frag");
  EXPECT_EQ(normalizeURL("https://a.test/p?utm_medium=x"), "https://a.test/p");
  EXPECT_EQ(normalizeURL(""), "");
  EXPECT_EQ(normalizeURL("::not a url"), "::not a url");
}

// ---- the researcher -----------------------------------------------------------

TEST(Decompose, Queries) {
  // With nothing to split, the goal is not repeated as its own part.
  EXPECT_EQ(decompose("single"), std::vector<std::string>{"single"});
  const std::string goal = "调研国产数据库，比较性能，看看，列出主要厂商名单，评估迁移成本，给出建议";
  // The goal comes first, then its parts in order, four queries at most. The two-character part 看看
  // is left out, and the last two parts find no room.
  EXPECT_EQ(decompose(goal), (std::vector<std::string>{goal, "调研国产数据库", "比较性能", "列出主要厂商名单"}));
  // Space, semicolon and 、 separate parts, while a colon and a carriage return do not. "more!"
  // would be the fifth query and is left out.
  EXPECT_EQ(decompose("compare a:b\rc; tools、more!"), (std::vector<std::string>{"compare a:b\rc; tools、more!", "compare",
                                                                                "a:b\rc", "tools"}));
}

class ResearcherTest : public ::testing::Test {
 protected:
  ~ResearcherTest() override { SetSearchProvider(nullptr); }
  LiteResearcher Make(ResearchSearchFn fn, Duration timeout = researchTimeout) {
    return LiteResearcher(logging::NewCaptureLogger(capture_), std::move(fn), timeout);
  }
  std::shared_ptr<logging::LogCapture> capture_ = std::make_shared<logging::LogCapture>();
  // Guards queries_ for search functions that the researcher may run at the same time.
  std::mutex mu_;
  std::vector<std::string> queries_;
};

TEST_F(ResearcherTest, EmptyGoalsAndNoProvider) {
  auto r = Make([&](const Context&, const std::string& q) {
    std::lock_guard lock(mu_);
    queries_.push_back(q);
    return std::vector<SearchResult>{};
  });
  auto blank = r.Research(Context::Background(), " \n\t");
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->text.empty() && blank->citations.empty());
  EXPECT_TRUE(queries_.empty());

  auto once = r.Research(Context::Background(), "  single  ");
  // The goal is trimmed before it is searched, and the blank goal above added no query.
  EXPECT_EQ(queries_, std::vector<std::string>{"single"});

  LiteResearcher none = Make(defaultResearchSearch);
  auto empty = none.Research(Context::Background(), "一个目标，两个子问题");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->text.empty() && empty->citations.empty());
  // One entry is from the run for "single" and one from this run; the blank goal logged nothing.
  EXPECT_EQ(capture_->Find({"research: 全部子问题无有效结果（fail-soft 返回空资料）", "sub_queries"}).size(), 2u);
}

TEST_F(ResearcherTest, MergesNumbersAndCites) {
  std::atomic<int> asked{0};
  SetSearchProvider([&](const Context&, const std::string& q, int max) -> Result<std::vector<SearchResult>> {
    asked = max;
    // Queries other than the whole goal find the same page under a tracked URL, which must merge
    // with the plain one.
    if (q != "whole goal, second part") return std::vector<SearchResult>{Hit("Dup", "https://d.test/x?utm_source=y")};
    std::vector<SearchResult> hits{Hit("Dup", "https://d.test/x")};
    // With "Dup" the whole goal finds eleven pages, more than the eight that are kept.
    for (int i = 0; i < 10; ++i) hits.push_back(Hit("T" + std::to_string(i), "https://t.test/" + std::to_string(i)));
    return hits;
  });
  LiteResearcher r = Make(defaultResearchSearch);
  auto found = r.Research(Context::Background(), "whole goal, second part");
  ASSERT_TRUE(found);
  EXPECT_EQ(asked, 8);
  ASSERT_EQ(found->citations.size(), 8u);
  // Compared by prefix because the plain or the tracked form of the URL may be the one kept.
  EXPECT_EQ(std::count_if(found->citations.begin(), found->citations.end(),
                          [](const std::string& c) { return HasPrefix(c, "https://d.test/x"); }),
            1)
      << "one entry for one page";
  EXPECT_TRUE(HasPrefix(found->text, "[1] ")) << found->text;
  EXPECT_TRUE(Contains(found->text, "[8] ")) << found->text;
  EXPECT_FALSE(Contains(found->text, "[9] ")) << found->text;
  // Index 7 is the eighth citation, so the lists agree in order up to their end.
  const size_t cited = found->text.find("    URL: " + found->citations[7] + "\n    摘要: s\n");
  EXPECT_NE(cited, std::string::npos) << "citations in the text's order";
  EXPECT_EQ(capture_->Find({"research: 单轮研究完成", "merged"}).size(), 1u);
}

TEST_F(ResearcherTest, ASearchThatNeverAnswersEndsAtTheLimit) {
  auto r = Make(
      [](const Context& ctx, const std::string& q) {
        // Waits until the researcher's limit ends the context, so this query never adds a hit.
        if (q == "slow") {
          ctx.Wait();
          return std::vector<SearchResult>{};
        }
        return std::vector<SearchResult>{Hit("Fast", "https://f.test/" + q.substr(0, 4))};
      },
      std::chrono::milliseconds(50));
  // This makes three queries: the whole goal, "fast" and "slow". The first two both start with
  // "fast" and so give the same URL, which is cited once; the slow one must not cost the others
  // their result.
  auto found = r.Research(Context::Background(), "fast; slow");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->citations, (std::vector<std::string>{"https://f.test/fast"}));
}

}  // namespace
}  // namespace tovarin::tools
