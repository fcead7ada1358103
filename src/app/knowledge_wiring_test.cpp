/*
 * Drives the quick knowledge routes over HTTP against a real engine and a test database, then
 * reads the stored rows back to confirm what the handlers wrote. The fixture mounts the routes
 * behind a step that fakes a signed-in user, and counts how often the engine is fetched. The
 * upload test is one sequence: its later duplicate and list checks depend on the documents stored
 * before them.
 */
#include "app/knowledge_wiring.hpp"

#include <gtest/gtest.h>

#include "foundation/middleware/middleware.hpp"
#include "foundation/middleware/reqctx.hpp"
#include "knowledge/engine.hpp"
#include "knowledge/search.hpp"
#include "knowledge/testing.hpp"
#include "net/testing.hpp"

namespace tovarin::app {
namespace {

namespace t = net::testing;

// The database fixture's SetUp must run first, since the engine, the searcher and the list route
// are all built on its repo_.
class QuickKnowledgeTest : public knowledge::testing::KnowledgeDB {
 protected:
  void SetUp() override {
    KnowledgeDB::SetUp();
    auto rag = knowledge::NewEngine(repo_, nullptr, knowledge::NewSearcherWithPersistence(repo_, nullptr, 0),
                                    knowledge::ChunkConfig{500, 100});
    // Captures the engine by shared pointer and the fixture by this, so the handlers in http_ must
    // not outlive the fixture; http_ is its member, which keeps that true.
    auto engine_fn = [rag, this]() -> std::shared_ptr<knowledge::RAGEngine> {
      ++engine_reads_;
      return rag;
    };
    http_.Use(middleware::RequestID);
    auto g = http_.Group("/api/v1/knowledge", [](net::Request& c) {
      // The token's tenant, which uploads and lists do not use.
      c.Set(std::string(middleware::kTenantIDKey), std::string("other"));
      c.SetContext(tenant::WithTenant(middleware::WithIdentity(c.Context(), "lite-admin", "default", "user", "j", ""),
                                      "default"));
    });
    g.POST("/:kb_id/upload", QuickKnowledgeUpload(engine_fn));
    g.GET("/search", QuickKnowledgeSearch(engine_fn));
    g.GET("/list", QuickKnowledgeList(repo_));
  }

  // An empty type sends no Content-Type header at all, which suits the GET calls.
  t::Answer Call(const std::string& method, const std::string& target, const std::string& body = "",
                 const std::string& type = "application/json") {
    t::Call call{.method = method, .target = "/api/v1/knowledge" + target, .body = body};
    if (!type.empty()) call.header.Set("Content-Type", type);
    return t::Serve(http_, call);
  }

  net::Engine http_;
  int engine_reads_ = 0;
};

// The boundary XB is fixed here and must match the one named in the caller's Content-Type. No part
// gets a filename, so the upload handler reads them all as fields.
std::string Multipart(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    out += "--XB\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  }
  return out + "--XB--\r\n";
}

TEST_F(QuickKnowledgeTest, UploadReadsTheFormThenJSONAndFillsDefaults) {
  // The form has used up the body, so the missing content sends the handler to a JSON read that
  // cannot succeed.
  auto only_title = Call("POST", "/kb1/upload", Multipart({{"title", "t"}}), "multipart/form-data; boundary=XB");
  EXPECT_EQ(only_title.status, 400) << only_title.body;
  EXPECT_EQ(only_title.JSON()["code"], 40001);
  EXPECT_TRUE(only_title.JSON()["message"].get<std::string>().starts_with("请求参数解析失败: "));

  auto both = Call("POST", "/kb1/upload", Multipart({{"title", "form title"}, {"content", "form body text"}}),
                   "multipart/form-data; boundary=XB");
  ASSERT_EQ(both.status, 200) << both.body;
  EXPECT_EQ(both.JSON()["data"]["title"], "form title");
  EXPECT_EQ(both.JSON()["data"]["kb_id"], "kb1");
  EXPECT_EQ(both.JSON()["data"]["status"], "uploaded");

  // An empty object is valid JSON with neither field, the one route to both defaults.
  auto defaults = Call("POST", "/kb2/upload", "{}");
  ASSERT_EQ(defaults.status, 200) << defaults.body;
  EXPECT_EQ(defaults.JSON()["data"]["title"], "uploaded-doc.txt");
  auto doc = repo_->GetDocument(For("default"), defaults.JSON()["data"]["doc_id"].get<std::string>());
  ASSERT_TRUE(doc && doc->has_value());
  EXPECT_EQ((*doc)->tenant_id, "default");
  EXPECT_EQ((*doc)->source, "upload");
  EXPECT_TRUE((*doc)->content.starts_with("这是一个测试文档"));

  // The same text again: the engine's refusal with its text.
  auto dup = Call("POST", "/kb2/upload", "{}");
  EXPECT_EQ(dup.status, 500);
  EXPECT_EQ(dup.JSON()["code"], 50000);
  EXPECT_TRUE(dup.JSON()["message"].get<std::string>().starts_with("上传失败: "));

  auto list = Call("GET", "/list", "", "");
  ASSERT_EQ(list.status, 200);
  // Two uploads were stored; the 400 and the duplicate added nothing.
  EXPECT_EQ(list.JSON()["data"]["total"], 2);
  EXPECT_EQ(list.JSON()["data"]["doc_count"], 2);
  EXPECT_EQ(list.JSON()["data"]["kb_count"], 1);
}

TEST_F(QuickKnowledgeTest, SearchTakesQThenQueryAndSkipsTheEngineWithoutEither) {
  ASSERT_EQ(Call("POST", "/kb/upload", R"({"title":"fruit","content":"apples and pears"})").status, 200);
  // The upload above already fetched the engine, so the test compares with this baseline and not
  // with zero.
  const int reads = engine_reads_;
  auto none = Call("GET", "/search", "", "");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.JSON()["data"], Json::array());
  EXPECT_EQ(engine_reads_, reads);
  // An empty q counts as absent and lets query take over.
  auto hit = Call("GET", "/search?q=&query=apples", "", "");
  ASSERT_EQ(hit.status, 200) << hit.body;
  EXPECT_EQ(hit.JSON()["data"].size(), 1u);
}

}  // namespace
}  // namespace tovarin::app
