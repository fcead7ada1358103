// The request object and its answers, served in process.
#include "net/request.hpp"

#include <gtest/gtest.h>

#include "common/test_util.hpp"
#include "net/router.hpp"
#include "net/testing.hpp"

namespace tovarin::net {
namespace {

using testing::Get;
using testing::Serve;

// One handler echoes back, as JSON, each value it read from the request, so a single call checks
// decoding of the query, headers and body together.
TEST(Request, QueryHeadersBodyAndValues) {
  Engine e;
  e.POST("/echo", [](Request& c) {
    // A failed read stays in body and goes out as "error", so the same route also serves the
    // bad-body cases below.
    auto body = c.ShouldBindJSON();
    Json out{{"q", c.Query("q")},
             {"missing", c.DefaultQuery("missing", "dflt")},
             {"has_empty", c.GetQuery("empty").has_value()},
             {"multi", c.QueryArray("m")},
             {"header", c.GetHeader("x-custom")},
             {"content_type", c.ContentType()},
             {"path", c.Path()},
             {"remote", c.RemoteIP()}};
    if (body) {
      out["body"] = *body;
    } else {
      out["error"] = body.error().message();
    }
    c.Header("X-Answer", "yes");
    c.JSON(200, out);
  });
  e.POST("/limited", [](Request& c) {
    auto b = c.ReadBody(10);
    c.String(b ? 200 : 413, b ? *b : b.error().message());
  });

  // The target packs the odd query forms together: "a+b%21" must decode to "a b!", "empty=" is
  // present without a value, and the last two pairs are malformed. The text after the JSON object
  // must not spoil the parse.
  auto r = Serve(e, {.method = "POST",
                     .target = "/echo?q=a+b%21&empty=&m=1&m=2;bad&x=%zz",
                     .header = {{"X-Custom", "v"}, {"Content-Type", "application/json; charset=utf-8"}},
                     .body = R"({"a":1,"unknown":[1,2]} trailing)"});
  auto j = r.JSON();
  EXPECT_EQ(j["q"], "a b!");
  EXPECT_EQ(j["missing"], "dflt");
  // GetQuery tells a parameter that is present but empty from one that is absent.
  EXPECT_EQ(j["has_empty"], true);
  // "m=2;bad" and the bad escape are skipped; the rest still reads.
  EXPECT_EQ(j["multi"], Json({"1"}));
  // The header was sent as "X-Custom" and read as "x-custom", so lookup must ignore case.
  EXPECT_EQ(j["header"], "v");
  EXPECT_EQ(j["content_type"], "application/json");
  EXPECT_EQ(j["path"], "/echo");
  EXPECT_EQ(j["remote"], "127.0.0.1");
  EXPECT_EQ(j["body"], Json({{"a", 1}, {"unknown", {1, 2}}}));
  EXPECT_EQ(r.header.Get("X-Answer"), "yes");

  struct BodyCase {
    std::string body;
    std::string error;
  };
  // An empty error column means only that some error must come back, so the parser's wording for a
  // truncated object is not pinned down.
  for (const auto& tc : std::vector<BodyCase>{{"", "EOF"}, {"  \n", "EOF"}, {"{", ""}}) {
    auto out = Serve(e, {.method = "POST", .target = "/echo", .body = tc.body}).JSON();
    ASSERT_TRUE(out.contains("error")) << tc.body;
    if (!tc.error.empty()) {
      EXPECT_EQ(out["error"], tc.error);
    }
  }

  // Eleven bytes are one over the handler's ReadBody(10) and ten are exactly at it, so the pair
  // fixes the limit as inclusive.
  r = Serve(e, {.method = "POST", .target = "/limited", .body = std::string(11, 'x')});
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "http: request body too large");
  r = Serve(e, {.method = "POST", .target = "/limited", .body = std::string(10, 'x')});
  EXPECT_EQ(r.status, 200);
}

TEST(Request, ServesFiles) {
  testutil::TempDir tmp("tovarin-net");
  tmp.Write("app.js", "console.log(1)");
  const std::string dir = tmp.path().string();
  Engine e;
  // The catch-all value starts with "/", so joining it to dir needs no separator: "/files/app.js"
  // opens dir + "/app.js".
  e.GET("/files/*name", [dir](Request& c) { c.File(dir + c.Param("name")); });
  struct Case {
    std::string path;
    int status;
    std::string type, body;
  };
  // "/files/" names the directory itself and gets the same 404 as a missing file. A ".." segment
  // is refused with 400, although the path would reduce to app.js.
  for (const auto& tc : std::vector<Case>{
           {"/files/app.js", 200, "text/javascript; charset=utf-8", "console.log(1)"},
           {"/files/missing.js", 404, "text/plain; charset=utf-8", "404 page not found"},
           {"/files/", 404, "text/plain; charset=utf-8", "404 page not found"},
           {"/files/x/../app.js", 400, "text/plain; charset=utf-8", "invalid URL path"},
       }) {
    auto r = Get(e, tc.path);
    EXPECT_EQ(r.status, tc.status) << tc.path;
    EXPECT_EQ(r.header.Get("Content-Type"), tc.type) << tc.path;
    EXPECT_EQ(r.body, tc.body) << tc.path;
  }
}

TEST(Request, ClientIPHonoursOnlyTrustedProxies) {
  struct Case {
    std::vector<std::string> trusted;
    Header header;
    std::string want;
    // Having the default peer last lets rows leave it out; only the IPv6 rows set their own.
    std::string peer = "127.0.0.1";
  };
  const std::vector<Case> cases = {
      {{}, {{"X-Forwarded-For", "1.2.3.4"}}, "127.0.0.1"},
      {{"127.0.0.1"}, {{"X-Forwarded-For", "1.2.3.4"}}, "1.2.3.4"},
      {{"127.0.0.0/8"}, {{"X-Forwarded-For", "9.9.9.9, 1.2.3.4, 127.0.0.5"}}, "1.2.3.4"},
      {{"127.0.0.1"}, {{"X-Real-IP", "5.6.7.8"}}, "5.6.7.8"},
      {{"127.0.0.1"}, {{"X-Forwarded-For", "not-an-ip"}, {"X-Real-IP", "5.6.7.8"}}, "5.6.7.8"},
      {{"::1"}, {{"X-Forwarded-For", "1.2.3.4"}}, "127.0.0.1"},
      {{"::1"}, {{"X-Forwarded-For", "1.2.3.4"}}, "1.2.3.4", "::1"},
      {{"127.0.0.1"}, {{"X-Forwarded-For", "1.2.3.4"}}, "::1", "::1"},
  };
  for (const auto& tc : cases) {
    // The proxy list belongs to the engine, so a new one per row keeps rows independent.
    Engine e;
    ASSERT_TRUE(e.SetTrustedProxies(tc.trusted));
    e.GET("/ip", [](Request& c) { c.String(200, c.ClientIP()); });
    EXPECT_EQ(Serve(e, {.target = "/ip", .header = tc.header, .remote_ip = tc.peer}).body, tc.want) << tc.peer;
  }
  Engine e;
  // An octet above 255 and an IPv4 prefix longer than 32 bits must both be reported as failures.
  EXPECT_FALSE(e.SetTrustedProxies({"300.1.1.1"}));
  EXPECT_FALSE(e.SetTrustedProxies({"10.0.0.0/33"}));
}

}  // namespace
}  // namespace tovarin::net
