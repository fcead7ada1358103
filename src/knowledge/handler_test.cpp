/*
 * Drives the knowledge handler through its mounted routes over a database fixture and checks the
 * answers, the stored rows and the log lines. SetUp wraps the real engine in a recorder and
 * creates the two repositories; Build then makes the handler and its routes, and a test calls it
 * again to change the features or leave the repositories out. Call sends a request through the
 * request id and tenant steps, while RawDoc, RawChunk and direct repository calls prepare states
 * that the routes refuse or cannot reach. After-turn mining is called on the handler itself, and
 * the import gets a route of its own here.
 */
#include "knowledge/handler.hpp"

#include <gtest/gtest.h>

#include <set>

#include "common/text.hpp"

#include "foundation/middleware/middleware.hpp"
#include "foundation/middleware/reqctx.hpp"
#include "knowledge/engine.hpp"
#include "knowledge/search.hpp"
#include "knowledge/testing.hpp"
#include "net/router.hpp"
#include "net/testing.hpp"

namespace tovarin::knowledge {
namespace {

namespace t = net::testing;

// The real engine, recording the top_k of each search.
class RecordingEngine final : public RAGEngine {
 public:
  explicit RecordingEngine(std::shared_ptr<RAGEngine> inner) : inner_(std::move(inner)) {}
  std::vector<int64_t> top_ks;

  AddDocumentResult AddDocument(const Context& ctx, const std::string& tenant_id, const std::string& title,
                                const std::string& content, const std::string& source,
                                const std::optional<Metadata>& metadata) override {
    return inner_->AddDocument(ctx, tenant_id, title, content, source, metadata);
  }
  Status DeleteDocument(const Context& ctx, const std::string& doc_id) override {
    return inner_->DeleteDocument(ctx, doc_id);
  }
  Result<KnowledgeStats> GetStats(const Context& ctx, const std::string& tenant_id) override {
    return inner_->GetStats(ctx, tenant_id);
  }
  Result<std::vector<SearchResult>> Search(const Context& ctx, const std::string& query, int64_t top_k,
                                           const Metadata& filters) override {
    // Recorded before the search runs, so a search that fails is in the list too.
    top_ks.push_back(top_k);
    return inner_->Search(ctx, query, top_k, filters);
  }
  Status UpdateDocument(const Context& ctx, const std::string& tenant_id, const std::string& doc_id,
                        const std::string& title, const std::string& content) override {
    return inner_->UpdateDocument(ctx, tenant_id, doc_id, title, content);
  }

 private:
  std::shared_ptr<RAGEngine> inner_;
};

// Rep("ab", 3) gives "ababab"; an n of 0 or less gives an empty string.
std::string Rep(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

chat::Message Msg(std::string role, std::string content, std::string id = "") {
  chat::Message m;
  m.id = std::move(id);
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

// The tests compare exact totals, so each of them relies on starting with empty tables.
class KnowledgeHandlerTest : public testing::KnowledgeDB {
 protected:
  void SetUp() override {
    // Must run first: the lines below already use the base's db_ and repo_.
    KnowledgeDB::SetUp();
    // The engine and its searcher share repo_, so a document created through a route can be found
    // by a search and read back directly.
    engine_ = std::make_shared<RecordingEngine>(
        NewEngine(repo_, nullptr, NewSearcherWithPersistence(repo_, nullptr, 0), ChunkConfig{500, 100}));
    mining_ = storage::NewMiningRepository(db_, logging::Logger());
    maintenance_ = storage::NewMaintenanceRepository(db_, logging::Logger());
    Build(edition::GetFeatures(), true);
  }

  // A fresh handler and routes; the tenant of a call is its X-Tenant header
  // (the token's), "default" without one, as the group's steps set it.
  void Build(const edition::Features& features, bool repos) {
    // The handler's features cannot change after construction, so other features need a new
    // handler. The engine, the repositories and their data are kept across a Build.
    handler_ = NewKnowledgeHandler(engine_, NewMiner(features), repo_, features);
    if (repos) {
      handler_->SetMiningRepository(mining_);
      handler_->SetMaintenanceRepository(maintenance_);
    }
    // A new server each time, because the old one's routes still hold the former handler.
    http_ = std::make_unique<net::Engine>();
    http_->Use(middleware::RequestID);
    // Stands in for the token and tenant steps. The tenant goes into the request and into its
    // context, since handlers read the one and pass the other on to the repositories.
    auto g = http_->Group("/api/v1/knowledge", [](net::Request& c) {
      std::string tenant = c.GetHeader("X-Tenant");
      if (tenant.empty()) tenant = "default";
      c.Set(std::string(middleware::kTenantIDKey), tenant);
      // The local string named tenant does not hide the namespace: a name before :: is looked up
      // among namespaces and types only.
      c.SetContext(tenant::WithTenant(middleware::WithIdentity(c.Context(), "lite-admin", tenant, "user", "j", ""),
                                      tenant));
    });
    MountKnowledgeRoutes(g, handler_);
    // ImportMining is not among the mounted routes, so the tests reach it through this one.
    g.POST("/import-test", [h = handler_](net::Request& c) { h->ImportMining(c); });
  }

  // The target is relative to the knowledge group, as in "/documents?page_size=2". An empty tenant
  // sends no header.
  t::Answer Call(const std::string& method, const std::string& target, const std::string& body = "",
                 const std::string& tenant = "") {
    t::Call call{.method = method, .target = "/api/v1/knowledge" + target, .body = body};
    call.header.Set("Content-Type", "application/json");
    if (!tenant.empty()) call.header.Set("X-Tenant", tenant);
    return t::Serve(*http_, call);
  }

  // Uses EXPECT because the fatal ASSERT macros need a function that returns void.
  std::string AddDoc(const std::string& title, const std::string& content) {
    auto a = Call("POST", "/documents", Json{{"title", title}, {"content", content}}.dump());
    EXPECT_EQ(a.status, 201) << a.body;
    return a.JSON()["data"]["doc_id"].get<std::string>();
  }

  // A stored document `age_days` old, with its hash and no chunks.
  void RawDoc(const std::string& id, const std::string& hash, int age_days) {
    // Both dates get this moment: an age of 200 means created and last updated 200 days ago.
    const Time at = Time::Now().AddDate(0, 0, -age_days);
    // Written past the engine, which would refuse a second document with the same content.
    ASSERT_TRUE(db_->Exec(Context(),
                          "INSERT INTO knowledge.documents (id, tenant_id, title, content, content_hash, created_at, "
                          "updated_at) VALUES (?, 'default', 't', 'c', ?, ?, ?)",
                          {id, hash, at, at}));
  }
  // One retrieval keeps a document from counting as never retrieved. A document without chunks
  // does count as such, which the clean-up test uses.
  void RawChunk(const std::string& id, const std::string& doc, int64_t retrievals) {
    ASSERT_TRUE(db_->Exec(Context(),
                          "INSERT INTO knowledge.chunks (id, tenant_id, document_id, content, retrieval_count) "
                          "VALUES (?, 'default', ?, 'c', ?)",
                          {id, doc, retrievals}));
  }
  int64_t Count(const std::string& sql) { return db_->QueryInt(Context(), sql).value(); }

  std::shared_ptr<RecordingEngine> engine_;
  std::shared_ptr<storage::MiningRepository> mining_;
  std::shared_ptr<storage::MaintenanceRepository> maintenance_;
  std::shared_ptr<KnowledgeHandler> handler_;
  std::unique_ptr<net::Engine> http_;
};

TEST_F(KnowledgeHandlerTest, DocumentsListCreateReadDelete) {
  auto cap = std::make_shared<logging::LogCapture>();
  // In place before the first call, so the log checks at the end cover the whole test.
  logging::ScopedGlobalLogger scoped(logging::NewCaptureLogger(cap));

  auto empty = Call("GET", "/documents");
  ASSERT_EQ(empty.status, 200) << empty.body;
  // Comparing the whole text also fixes the order of the keys and total_pages 0 for an empty base.
  EXPECT_EQ(Dump(empty.JSON()["data"]), R"({"items":[],"total":0,"page":1,"page_size":20,"total_pages":0})");

  const std::string a = AddDoc("Secret title", "alpha content about apples");
  AddDoc("second", "beta content about pears");
  // No source: stored and answered empty; the token's other tenant is not used.
  auto made = Call("POST", "/documents", R"({"title":"t3","content":"gamma text"})", "other");
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.JSON()["data"]["source"], "");
  auto stored = repo_->GetDocument(For("default"), made.JSON()["data"]["doc_id"].get<std::string>());
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_EQ((*stored)->tenant_id, "default");
  EXPECT_EQ((*stored)->source, "");

  // The keyword narrows the items but not the total: one document mentions apples, while all 3 are
  // counted, which makes 2 pages of 2.
  auto narrowed = Call("GET", "/documents?keyword=apples&page_size=2");
  const Json data = narrowed.JSON()["data"];
  ASSERT_EQ(data["items"].size(), 1u) << narrowed.body;
  EXPECT_EQ(data["items"][0]["id"], a);
  EXPECT_EQ(data["total"], 3);
  EXPECT_EQ(data["total_pages"], 2);

  // Known content: refused, nothing new stored.
  auto dup = Call("POST", "/documents", R"({"title":"again","content":"alpha content about apples"})");
  // The answer is a general upload failure and does not tell the client that the content is known.
  EXPECT_EQ(dup.status, 500);
  EXPECT_EQ(dup.JSON()["code"], 50001);
  EXPECT_EQ(dup.JSON()["message"], "上传知识文档失败");
  EXPECT_EQ(*repo_->CountDocuments(For("default"), "default"), 3);

  auto got = Call("GET", "/documents/" + a);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.JSON()["data"]["title"], "Secret title");
  auto missing = Call("GET", "/documents/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.JSON()["code"], 10301);
  EXPECT_EQ(missing.JSON()["message"], "文档不存在");
  // Deleting an unknown id succeeds, so a delete can be repeated; reading the same id answers 404.
  auto del_missing = Call("DELETE", "/documents/nope");
  EXPECT_EQ(del_missing.status, 200);
  EXPECT_EQ(Dump(del_missing.JSON()["data"]), R"({"doc_id":"nope","status":"deleted"})");
  EXPECT_EQ(Call("DELETE", "/documents/" + a).status, 200);
  EXPECT_EQ(Call("GET", "/documents/" + a).status, 404);

  // The title is missing, and the message must name that field by its Chinese label.
  auto bad = Call("POST", "/documents", R"({"content":"x"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.JSON()["code"], 40001);
  EXPECT_NE(bad.JSON()["message"].get<std::string>().find("标题"), std::string::npos);

  // The log may carry the title's length and a short hash, not its text.
  EXPECT_FALSE(cap->Contains("Secret title"));
  EXPECT_FALSE(cap->Find({"上传知识文档", "title_len", "title_sha8"}).empty());
  // The logger masks every field whose key holds "key", the keyword too.
  EXPECT_FALSE(cap->Find({"列出知识文档", "\"keyword\""}).empty());
}

TEST_F(KnowledgeHandlerTest, CreateRefusesABodyOverItsLimitWithoutStoring) {
  // The content alone is as long as the limit; the 28 bytes of JSON around it push the body over.
  const std::string body = R"({"title":"big","content":")" + std::string(kCreateDocumentBodyLimit, 'x') + R"("})";
  auto a = Call("POST", "/documents", body);
  // The cut keeps a failure message short should the body come back long.
  EXPECT_EQ(a.status, 400) << a.body.substr(0, 200);
  EXPECT_EQ(a.JSON()["code"], 40001);
  EXPECT_FALSE(a.keep_alive);  // the rest of the body is not read
  EXPECT_EQ(*repo_->CountDocuments(For("default"), "default"), 0);
}

TEST_F(KnowledgeHandlerTest, SearchAsksForTopKAndKeepsTheQueryOutOfTheLog) {
  auto cap = std::make_shared<logging::LogCapture>();
  logging::ScopedGlobalLogger scoped(logging::NewCaptureLogger(cap));
  // The text holds the word searched for below, so it both gives the one hit and must itself stay
  // out of the log.
  AddDoc("fruit", "apples are red and pears are green");
  auto hit = Call("POST", "/search", R"({"query":"apples","top_k":0})");
  ASSERT_EQ(hit.status, 200) << hit.body;
  ASSERT_EQ(hit.JSON()["data"].size(), 1u);
  EXPECT_EQ(Call("POST", "/search", R"({"query":"apples","top_k":-3})").status, 200);
  EXPECT_EQ(Call("POST", "/search", R"({"query":"apples","top_k":1000})").status, 200);
  // 0 and -3 become 5, while 1000 reaches the engine unchanged: no upper bound is applied on the
  // way.
  EXPECT_EQ(engine_->top_ks, (std::vector<int64_t>{5, 5, 1000}));
  // A missing query and an empty one are refused alike, with a message naming the field.
  for (const char* body : {R"({"top_k":3})", R"({"query":""})"}) {
    auto bad = Call("POST", "/search", body);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_EQ(bad.JSON()["code"], 40001) << body;
    EXPECT_NE(bad.JSON()["message"].get<std::string>().find("查询词"), std::string::npos) << body;
  }
  EXPECT_FALSE(cap->Contains("apples"));
  EXPECT_FALSE(cap->Find({"语义搜索知识库", "query_len", "query_sha8"}).empty());
}

TEST_F(KnowledgeHandlerTest, MiningStoresReviewsAndCounts) {
  const std::string long_answer = "首先打开设置页面，然后选择账户，接着点击保存按钮完成全部的配置步骤并重新启动应用程序使其生效";
  // Counts characters, not bytes: a Chinese character takes three bytes in UTF-8, so size() would
  // pass with a far shorter text.
  ASSERT_GE(RuneCount(long_answer), 40);
  const std::string answer = long_answer + "，这样就可以在所有的设备上正常使用这个功能了。";
  // The first body has a session but no messages, the second messages but no session; either gap
  // is enough for a 400.
  for (const char* body : {R"({"session_id":"s","messages":[]})",
                           R"({"messages":[{"role":"assistant","content":"x"}]})"}) {
    auto bad = Call("POST", "/mining", body);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_EQ(bad.JSON()["code"], 40001) << body;
  }
  // A valid request that yields no snippet answers null and saves no row.
  auto none = Call("POST", "/mining", R"({"session_id":"s","messages":[{"role":"assistant","content":"short"}]})");
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_TRUE(none.JSON()["data"].is_null());
  EXPECT_EQ(mining_->List(For("default"), "default", "", 10, 0)->total, 0);

  Json req{{"session_id", "s-1"}, {"messages", Json::array({Json{{"id", "m1"}, {"role", "assistant"}, {"content", answer}}})}};
  auto mined = Call("POST", "/mining", req.dump());
  ASSERT_EQ(mined.status, 200) << mined.body;
  ASSERT_EQ(mined.JSON()["data"].size(), 1u);
  EXPECT_EQ(mined.JSON()["data"][0]["knowledge_type"], "procedure");

  auto list = Call("GET", "/mining?status=pending");
  ASSERT_EQ(list.status, 200);
  // A row is answered with capitalised keys, unlike a snippet, and its result data is a JSON text
  // within a string, not an object.
  const Json row = list.JSON()["data"]["items"][0];
  EXPECT_EQ(row["Status"], "pending");
  EXPECT_TRUE(row["ResultData"].is_string());
  EXPECT_TRUE(row["DocumentID"].is_null());
  const std::string id = row["ID"].get<std::string>();

  auto unknown = Call("POST", "/mining/nope/confirm");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.JSON()["code"], 10301);
  EXPECT_EQ(unknown.JSON()["message"], "挖掘结果不存在");
  // The same row is confirmed further down, which shows that a rejection is not final.
  EXPECT_EQ(Dump(Call("POST", "/mining/" + id + "/reject").JSON()["data"]), R"({"id":")" + id + R"(","status":"rejected"})");

  // An imported row confirmed again keeps its document.
  ASSERT_TRUE(mining_->UpdateDocID(For("default"), id, "doc-1"));
  EXPECT_EQ(Call("POST", "/mining/" + id + "/confirm").status, 200);
  auto after = mining_->Get(For("default"), id);
  // Linking had set the status to imported. Confirming sets it back but leaves the link, so the
  // row still has its document.
  EXPECT_EQ((*after)->status, "confirmed");
  EXPECT_EQ((*after)->document_id, "doc-1");
}

TEST_F(KnowledgeHandlerTest, MiningListAndStatsCountByStatus) {
  const Context ctx = For("default");
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) {
    storage::MiningResultData d;
    d.content = "c" + std::to_string(i);
    ids.push_back(mining_->Save(ctx, "default", std::nullopt, "fact", d)->id);
  }
  // Linking a row marks it imported, which takes 3 of the 12 out of pending.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(mining_->UpdateDocID(ctx, ids[i], "doc"));
  auto stats = Call("GET", "/mining/stats");
  // The three imported rows show only in the total: 12 mined, 9 pending, none confirmed.
  EXPECT_EQ(Dump(stats.JSON()["data"]),
            R"({"total_mined":12,"confirmed":0,"rejected":0,"pending":9,"by_session":[]})");
  // Rows 3 to 9 make 7 confirmed; a page size of 5 then gives 5 items, while the total stays 7.
  for (int i = 3; i < 10; ++i) ASSERT_TRUE(mining_->UpdateStatus(ctx, ids[i], "confirmed"));
  auto page = Call("GET", "/mining?status=confirmed&page_size=5");
  EXPECT_EQ(page.JSON()["data"]["items"].size(), 5u);
  EXPECT_EQ(page.JSON()["data"]["total"], 7);
  EXPECT_EQ(page.JSON()["data"]["limit"], 5);
  EXPECT_EQ(page.JSON()["data"]["offset"], 0);
}

TEST_F(KnowledgeHandlerTest, WithoutRepositoriesEveryRouteAnswers200) {
  // Only the two repositories are left out; the engine and the miner still work.
  Build(edition::GetFeatures(), false);
  const std::string answer = "first you open the settings page, then you pick the account and press save at the end";
  Json req{{"session_id", "s"}, {"messages", Json::array({Json{{"role", "assistant"}, {"content", answer}}})}};
  // The snippet is still mined and answered, although there is nowhere to save it.
  EXPECT_EQ(Call("POST", "/mining", req.dump()).JSON()["data"].size(), 1u);
  EXPECT_EQ(Dump(Call("GET", "/mining?limit=7").JSON()["data"]), R"({"items":[],"total":0,"limit":7,"offset":0})");
  EXPECT_EQ(Call("GET", "/mining/stats").JSON()["data"]["total_mined"], 0);
  // With no table to look in, any id is accepted and answered back.
  EXPECT_EQ(Dump(Call("POST", "/mining/x/confirm").JSON()["data"]), R"({"id":"x","status":"confirmed"})");
  EXPECT_EQ(Dump(Call("POST", "/import-test", "{}").JSON()["data"]),
            R"({"imported":0,"failed":0,"note":"mining repository 未注入"})");
  EXPECT_EQ(Dump(Call("POST", "/maintenance/analyze", "{}").JSON()["data"]),
            R"({"duplicate":0,"zero_hit":0,"stale":0,"note":"maintenance repository 未注入"})");
  EXPECT_EQ(Dump(Call("POST", "/maintenance/compact", "{}").JSON()["data"]),
            R"({"deleted":0,"note":"maintenance repository 未注入"})");
  // The fixture's own repository still reads the table and shows that the handler wrote nothing to
  // it.
  EXPECT_EQ(mining_->List(For("default"), "default", "", 10, 0)->total, 0);
}

TEST_F(KnowledgeHandlerTest, AfterTurnMiningImportsNewSnippets) {
  const Context ctx = For("default");
  const std::string answer = "first you open the settings page, then you pick the account and press save at the end";
  const std::string self = "我负责公司的数据平台建设，" + Rep("日常工作包括维护集群和编写调度任务", 3);
  // The system message repeats the assistant's text, and the three messages together give two
  // documents.
  auto counts = handler_->AutoMineConversation(ctx, "default", "conv-1",
                                               {Msg("user", self), Msg("system", answer), Msg("assistant", answer)});
  ASSERT_TRUE(counts) << counts.error().message();
  EXPECT_EQ(counts->imported, 2);
  EXPECT_EQ(counts->pending, 0);
  auto docs = repo_->ListDocuments(ctx, "default", 10, 0, "");
  ASSERT_EQ(docs->size(), 2u);
  // A set, so the order in which the documents are listed does not matter.
  std::set<std::string> sources;
  for (const auto& d : *docs) sources.insert(d.source);
  EXPECT_EQ(sources, (std::set<std::string>{"mining-user", "mining-auto"}));
  // Each import also leaves a mining row, already marked imported and linked to its document.
  auto rows = mining_->List(ctx, "default", "imported", 10, 0);
  ASSERT_EQ(rows->total, 2);
  EXPECT_TRUE(rows->rows[0].document_id.has_value());

  // The same content again adds and counts nothing.
  auto again = handler_->AutoMineConversation(ctx, "default", "conv-1", {Msg("assistant", answer)});
  // Known content is skipped before its row is saved, so the rows stay at 2 as well.
  EXPECT_EQ(again->imported, 0);
  EXPECT_EQ(mining_->List(ctx, "default", "", 10, 0)->total, 2);

  // Without AutoImport the snippets wait for review.
  auto features = edition::GetFeatures();
  // This is a copy, so the change reaches only the handler built from it.
  features.AutoImport = false;
  Build(features, true);
  // The added word makes the content new. It still becomes only a row, and the documents stay at
  // 2.
  auto pending = handler_->AutoMineConversation(ctx, "default", "conv-2", {Msg("assistant", answer + " again")});
  EXPECT_EQ(pending->imported, 0);
  EXPECT_EQ(pending->pending, 1);
  EXPECT_EQ(mining_->List(ctx, "default", "pending", 10, 0)->total, 1);
  EXPECT_EQ(repo_->CountDocuments(ctx, "default").value(), 2);
}

TEST_F(KnowledgeHandlerTest, ImportLinksKnownContentAndRetriesAFailedLink) {
  const Context ctx = For("default");
  // Makes a reviewed row without a document, which is what the import looks for, and returns its
  // id.
  auto confirmed = [&](const std::string& content) {
    storage::MiningResultData d;
    d.content = content;
    d.session_id = "s";
    d.knowledge_type = "fact";
    auto row = mining_->Save(ctx, "default", std::nullopt, "fact", d);
    EXPECT_TRUE(mining_->UpdateStatus(ctx, row->id, "confirmed"));
    return row->id;
  };
  const std::string existing = AddDoc("mine", "content the user already has");
  const std::string known = confirmed("content the user already has");
  auto a = Call("POST", "/import-test", "{}");
  // Linking to a document that was there before counts as imported, though no document is added.
  EXPECT_EQ(Dump(a.JSON()["data"]), R"({"imported":1,"failed":0})");
  EXPECT_EQ((*mining_->Get(ctx, known))->document_id, existing);

  // The link fails once: the document stays, the next import links it.
  const std::string row = confirmed("a new snippet of knowledge");
  // The trigger fires only when an update sets document_id, so adding the document still works and
  // just the link fails.
  Exec("CREATE TRIGGER knowledge.no_link BEFORE UPDATE OF document_id ON mining_results BEGIN SELECT RAISE(FAIL, 'locked'); END");
  EXPECT_EQ(Dump(Call("POST", "/import-test", "{}").JSON()["data"]), R"({"imported":0,"failed":1})");
  Exec("DROP TRIGGER knowledge.no_link");
  // The engine now reports the content as known and gives its id, so this run only has to link.
  EXPECT_EQ(Dump(Call("POST", "/import-test", "{}").JSON()["data"]), R"({"imported":1,"failed":0})");
  const auto linked = *mining_->Get(ctx, row);
  EXPECT_EQ(linked->status, "imported");
  auto doc = repo_->GetDocument(ctx, *linked->document_id);
  EXPECT_EQ((*doc)->source, "mining-manual");
  // The user's document and the snippet's: the second try added no copy.
  EXPECT_EQ(repo_->CountDocuments(ctx, "default").value(), 2);

  // limit 0: the 100 oldest.
  std::vector<std::string> rows;
  // The number makes each text different, so none is taken for a duplicate; there is one row more
  // than the default limit.
  for (int i = 0; i < 101; ++i) rows.push_back(confirmed("bulk snippet " + std::to_string(i)));
  EXPECT_EQ(Dump(Call("POST", "/import-test", R"({"limit":0})").JSON()["data"]), R"({"imported":100,"failed":0})");
  // The row saved last is the one left over, and it waits for the next import.
  EXPECT_EQ((*mining_->Get(ctx, rows.back()))->status, "confirmed");
}

TEST_F(KnowledgeHandlerTest, MaintenanceAnalyzeAndCompact) {
  auto analyze = [&](const std::string& body) { return Call("POST", "/maintenance/analyze", body); };
  auto logRows = [&] { return Count("SELECT COUNT(*) FROM maintenance_log"); };

  // Without kinds in the request all three are answered, each with its 0.
  EXPECT_EQ(Dump(analyze("{}").JSON()["data"]), R"({"duplicate":0,"zero_hit":0,"stale":0,"total":0,"dry_run":false})");
  EXPECT_EQ(Dump(analyze(R"({"kinds":["stale"],"max_age_days":0})").JSON()["data"]),
            R"({"stale":0,"total":0,"dry_run":false})");
  // An unknown kind is no error: it gets no key, and the total stays 0.
  EXPECT_EQ(Dump(analyze(R"({"kinds":["bogus"]})").JSON()["data"]), R"({"total":0,"dry_run":false})");
  // An empty body is not valid JSON, so a call without options must still send {}.
  auto nobody = analyze("");
  EXPECT_EQ(nobody.status, 400);
  EXPECT_EQ(nobody.JSON()["code"], 40001);
  EXPECT_EQ(Call("POST", "/maintenance/compact", "").status, 400);
  // Neither an analysis without dry_run nor a refused request writes a log row.
  EXPECT_EQ(logRows(), 0);

  // Three identical documents, all retrieved and recent.
  RawDoc("d-old", "h1", 3);
  RawDoc("d-mid", "h1", 2);
  RawDoc("d-new", "h1", 1);
  // Retrieved once each, so they can only be duplicates, not zero_hit.
  for (const char* d : {"d-old", "d-mid", "d-new"}) RawChunk(std::string("c-") + d, d, 1);
  auto dry = analyze(R"({"dry_run":true})");
  // Two of the three are candidates, as the oldest is kept.
  EXPECT_EQ(Dump(dry.JSON()["data"]), R"({"duplicate":2,"zero_hit":0,"stale":0,"total":2,"dry_run":true})");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM maintenance_log WHERE action='analyze' AND target_kind='duplicate' AND "
                  "target_count=2 AND note='dry-run'"),
            1);
  // Only duplicate had candidates; a kind with none is not logged, even in a dry run.
  EXPECT_EQ(logRows(), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM knowledge.documents"), 3);

  EXPECT_EQ(Dump(Call("POST", "/maintenance/compact", R"({"kinds":["duplicate"]})").JSON()["data"]),
            R"({"deleted":2})");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM knowledge.documents WHERE id='d-old'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM knowledge.documents"), 1);
  // The chunks of the two deleted documents are gone with them; the one left belongs to d-old.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM knowledge.chunks"), 1);

  // Nothing left to delete: 0 and no row.
  EXPECT_EQ(Dump(Call("POST", "/maintenance/compact", "{}").JSON()["data"]), R"({"deleted":0})");
  // One row from the dry run and one from the first compaction; the empty one added none.
  EXPECT_EQ(logRows(), 2);

  // Stale and never retrieved: deleted once, counted twice.
  RawDoc("ancient", "h2", 200);
  EXPECT_EQ(Dump(Call("POST", "/maintenance/compact", "{}").JSON()["data"]), R"({"deleted":2})");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM maintenance_log WHERE action='compact' AND target_kind='mixed' AND "
                  "deleted_ids='ancient,ancient'"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM knowledge.documents WHERE id='ancient'"), 0);

  // Ten days old and never found: a candidate at 7 days, not at 30.
  RawDoc("ten", "h3", 10);
  EXPECT_EQ(analyze(R"({"kinds":["zero_hit"],"min_age_days":7})").JSON()["data"]["zero_hit"], 1);
  // Without min_age_days the default of 30 applies, and ten days is too young.
  EXPECT_EQ(analyze(R"({"kinds":["zero_hit"]})").JSON()["data"]["zero_hit"], 0);
  // A kind given twice is handled twice.
  EXPECT_EQ(analyze(R"({"kinds":["zero_hit","zero_hit"],"min_age_days":7})").JSON()["data"]["total"], 2);
}

}  // namespace
}  // namespace tovarin::knowledge
