// The envelope and binding on a real request object, served in process.
#include <gtest/gtest.h>

#include "foundation/middleware/reqctx.hpp"
#include "foundation/response/response.hpp"
#include "net/router.hpp"
#include "net/testing.hpp"

namespace tovarin::response {
namespace {

// Both rules can fail on one body, which the joined message needs: no title and 13 characters of
// content break "required" and "max=10" together. Absent content has length 0 and passes "max=10"
// without "omitempty".
struct TitleRequest {
  static constexpr std::string_view kRecordName = "TitleRequest";
  std::string title;
  std::string content;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Title", "title", r.title, "required");
    v("Content", "content", r.content, "max=10");
  }
};

// gtest makes a new fixture for each test, so the engine is built afresh: one middleware that
// fills the request values, then routes that answer through the response functions. Call sends a
// single request through both.
class AdapterTest : public testing::Test {
 protected:
  void SetUp() override {
    engine_.Use([](net::Request& c) {
      // Without the header the value stays unset, and the envelope then carries an empty
      // request_id, as the empty body case expects.
      if (auto rid = c.GetHeader("X-Request-ID"); !rid.empty()) c.Set("request_id", rid);
      c.Set("user_id", int64_t{42});  // not text: reads as ""
      c.Set("tenant_id", std::string("default"));
      c.Next();
    });
    engine_.POST("/bind", [](net::Request& c) {
      TitleRequest req;
      if (!BindJSON(c, req)) return;
      SuccessResponse(c, Json{{"title", req.title}});
    });
    engine_.GET("/missing", [](net::Request& c) { ErrorResponse(c, ErrCodeNotFound, "不存在"); });
    // The total is the caller's figure, not the length of the list: 21 at 10 per page gives 3
    // pages although one item is passed.
    engine_.GET("/page", [](net::Request& c) { SuccessPageResponse(c, Json::array({"a"}), 21, 1, 10); });
    // account_id is not set by the middleware and user_id holds an integer; both must read as
    // empty text, not fail the request.
    engine_.GET("/ids", [](net::Request& c) {
      SuccessResponse(c, Json{{"request_id", middleware::GetRequestID(c)},
                              {"user_id", middleware::GetUserID(c)},
                              {"tenant_id", middleware::GetTenantID(c)},
                              {"account_id", middleware::GetAccountID(c)}});
    });
  }

  // An empty rid or body leaves its header out instead of sending it empty, so the default
  // arguments give a bare request.
  std::pair<int, std::string> Call(const std::string& method, const std::string& path, const std::string& body = "",
                                   const std::string& rid = "") {
    net::Header header;
    if (!rid.empty()) header.Set("X-Request-ID", rid);
    if (!body.empty()) header.Set("Content-Type", "application/json");
    auto r = net::testing::Serve(engine_, {.method = method, .target = path, .header = header, .body = body});
    return {r.status, r.body};
  }

  net::Engine engine_;
};

TEST_F(AdapterTest, EnvelopesOnTheWire) {
  struct Case {
    const char* name;
    std::string method, path, body, rid;
    int status;
    std::string want;
  };
  // The whole body text is compared, so key order and left-out keys count as well. Failures are
  // joined in the order Fields declares them, title before content.
  const Case cases[] = {
      {"bound", "POST", "/bind", R"({"title":"t"})", "abc", 200,
       R"({"data":{"title":"t"},"request_id":"abc","code":0})"},
      {"two failures", "POST", "/bind", R"({"content":"more than ten"})", "abc", 400,
       R"({"message":"标题不能为空; 内容长度不能大于10","request_id":"abc","code":40001})"},
      {"empty body", "POST", "/bind", "", "", 400, R"({"message":"EOF","request_id":"","code":40001})"},
      {"error code picks the status", "GET", "/missing", "", "r9", 404,
       R"({"message":"不存在","request_id":"r9","code":40400})"},
      {"page", "GET", "/page", "", "p", 200,
       R"({"data":{"items":["a"],"total":21,"page":1,"page_size":10,"total_pages":3},"request_id":"p","code":0})"},
      {"request getters", "GET", "/ids", "", "r1", 200,
       R"({"data":{"request_id":"r1","user_id":"","tenant_id":"default","account_id":""},"request_id":"r1","code":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, body] = Call(c.method, c.path, c.body, c.rid);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(body, c.want);
  }
}

TEST(Pagination, DefaultsLimitAndOffsetRules) {
  net::Engine engine;
  Pagination got;
  engine.GET("/list", [&got](net::Request& c) { got = parsePagination(c); });
  struct Case {
    const char* query;
    int64_t page, page_size, limit, offset;
  };
  // Page 3 of 10 starts at (3 - 1) * 10 = 20. Offset 45 with limit 20 falls on page 45 / 20 + 1 =
  // 3. "%2B2" decodes to "+2" and is taken as 2, while "%203" decodes to " 3" and is refused, so
  // the offset comes from the page: (2 - 1) * 20 = 20.
  const Case cases[] = {
      {"", 1, 20, 20, 0},
      {"?page=3&page_size=10", 3, 10, 10, 20},
      // The offset comes from the page size before "limit" replaces it.
      {"?page=3&page_size=10&limit=50", 3, 50, 50, 20},
      {"?limit=500", 1, 500, 500, 0},
      // A given offset wins and sets the page it falls on.
      {"?offset=45&limit=20", 3, 20, 20, 45},
      {"?page=9&offset=0", 1, 20, 20, 0},
      // Not given, not a number, or out of range: the fallback.
      {"?page=0&page_size=-5&limit=abc&offset=-1", 1, 20, 20, 0},
      {"?page=%2B2&limit=1.5&offset=%203", 2, 20, 20, 20},
      // A page too far out keeps the largest offset instead of wrapping.
      {"?page=9223372036854775807&page_size=1000", 9223372036854775807, 1000, 1000, INT64_MAX},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    // No case expects -1, so a field that the handler leaves unwritten, or a result kept from the
    // case before, shows up as a mismatch.
    got = Pagination{.page = -1, .page_size = -1, .limit = -1, .offset = -1};
    ASSERT_EQ(net::testing::Get(engine, std::string("/list") + tc.query).status, 200);
    EXPECT_EQ(got.page, tc.page);
    EXPECT_EQ(got.page_size, tc.page_size);
    EXPECT_EQ(got.limit, tc.limit);
    EXPECT_EQ(got.offset, tc.offset);
  }
}

}  // namespace
}  // namespace tovarin::response
