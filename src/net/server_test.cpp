#include "net/router.hpp"
#include "net/server.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "common/test_util.hpp"
#include "common/text.hpp"
#include "fixtures/raw_http.hpp"
#include "net/client.hpp"
#include "net/sse.hpp"

namespace tovarin::net {
namespace {

using fixtures::RawConn;
using namespace std::chrono_literals;

// A server on a free loopback port with a client pointed at it.
struct Loopback {
  explicit Loopback(std::shared_ptr<Engine> e, ServerOptions opts = {}) : engine(std::move(e)) {
    server = std::make_unique<Server>(engine, std::move(opts));
    auto st = server->Start();
    EXPECT_TRUE(st) << ErrText(st);
  }
  ~Loopback() {
    if (server) (void)server->Shutdown(2s);
  }
  std::string URL(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(server->Port()) + std::string(path); }
  ClientResponse Get(std::string_view path, Header h = {}) {
    auto r = client.Do(Context(), {.method = "GET", .url = URL(path), .header = std::move(h)});
    EXPECT_TRUE(r) << ErrText(r);
    return r ? *r : ClientResponse{};
  }
  ClientResponse Send(std::string method, std::string_view path, std::string body = {}) {
    auto r = client.Do(Context(), {.method = std::move(method), .url = URL(path), .body = std::move(body)});
    EXPECT_TRUE(r) << ErrText(r);
    return r ? *r : ClientResponse{};
  }
  std::shared_ptr<Engine> engine;
  std::unique_ptr<Server> server;
  Client client{ClientOptions{.redirects = RedirectPolicy::kNone}};
};

Handler Echo(std::string tag) {
  return [tag](Request& c) {
    Json params = Json::object();
    for (const auto& p : c.Params()) params[p.key] = p.value;
    c.JSON(200, Json{{"route", tag}, {"full_path", c.FullPath()}, {"params", params}});
  };
}

TEST(Router, MatchesRoutesGroupsAndParameters) {
  auto e = std::make_shared<Engine>();
  e->SetHandleMethodNotAllowed(true);
  e->GET("/api/v1/health", Echo("health"));
  auto chat = e->Group("/api/v1/chat");
  chat.POST("", Echo("chat"));
  chat.GET("/conversations", Echo("list"));
  chat.GET("/conversations/search", Echo("search"));
  chat.GET("/conversations/:id", Echo("get"));
  chat.GET("/conversations/:id/artifacts/:artifactID/download", Echo("download"));
  chat.GET("/:workflowID/btw", Echo("btw"));
  chat.GET("/:workflowID/btw/pending", Echo("pending"));
  e->GET("/assets/*filepath", Echo("asset"));
  e->PUT("/api/v4/llm/models/:name", Echo("put-model"));
  e->POST("/api/v4/llm/models/test", Echo("test-model"));
  e->POST("/api/v4/llm/models/:name/test", Echo("test-saved"));
  Loopback lb(e);

  struct Case {
    std::string method, path;
    int status;
    std::string route;
    Json params;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/v1/health", 200, "health", Json::object()},
      {"POST", "/api/v1/chat", 200, "chat", Json::object()},
      {"GET", "/api/v1/chat/conversations", 200, "list", Json::object()},
      // A static segment beats a parameter at the same place.
      {"GET", "/api/v1/chat/conversations/search", 200, "search", Json::object()},
      {"GET", "/api/v1/chat/conversations/c1", 200, "get", {{"id", "c1"}}},
      {"GET", "/api/v1/chat/conversations/c1/artifacts/a9/download", 200, "download",
       {{"id", "c1"}, {"artifactID", "a9"}}},
      // ...and a parameter branch is still found behind a static sibling.
      {"GET", "/api/v1/chat/conversations/btw", 200, "get", {{"id", "btw"}}},
      {"GET", "/api/v1/chat/w7/btw/pending", 200, "pending", {{"workflowID", "w7"}}},
      {"GET", "/api/v1/chat/conversations/btw/pending", 200, "pending", {{"workflowID", "conversations"}}},
      // The catch-all keeps its leading "/"; escapes are decoded.
      {"GET", "/assets/js/app.js", 200, "asset", {{"filepath", "/js/app.js"}}},
      {"GET", "/assets/", 200, "asset", {{"filepath", "/"}}},
      {"GET", "/assets/a%20b.css", 200, "asset", {{"filepath", "/a b.css"}}},
      {"PUT", "/api/v4/llm/models/gpt", 200, "put-model", {{"name", "gpt"}}},
      {"POST", "/api/v4/llm/models/test", 200, "test-model", Json::object()},
      {"POST", "/api/v4/llm/models/gpt/test", 200, "test-saved", {{"name", "gpt"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    auto r = lb.Send(tc.method, tc.path);
    ASSERT_EQ(r.status, tc.status) << r.body;
    auto j = ParseJson(r.body);
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["route"], tc.route);
    EXPECT_EQ((*j)["params"], tc.params);
  }
  auto r = lb.Get("/api/v1/chat/conversations/c1");
  EXPECT_EQ((*ParseJson(r.body))["full_path"], "/api/v1/chat/conversations/:id");
}

TEST(Router, AnswersNotFoundMethodNotAllowedAndRedirects) {
  auto e = std::make_shared<Engine>();
  e->GET("/api/v1/health", Echo("health"));
  e->POST("/api/v1/health", Echo("health-post"));
  e->GET("/api/v1/items", Echo("items"));
  e->SetHandleMethodNotAllowed(true);
  Loopback lb(e);

  auto r = lb.Send("DELETE", "/api/v1/health");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, R"({"code":405,"message":"method not allowed"})");
  EXPECT_EQ(r.header.Get("Allow"), "GET, POST");
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json; charset=utf-8");

  r = lb.Get("/nothing");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found");

  // A trailing slash that no route has is redirected to the one it has.
  r = lb.Get("/api/v1/items/?a=1");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header.Get("Location"), "/api/v1/items?a=1");
  r = lb.Send("POST", "/api/v1/health/");
  EXPECT_EQ(r.status, 307);
}

TEST(Router, RedirectTargetsAreEscapedCleanedAndNeverSplitTheHead) {
  auto e = std::make_shared<Engine>();
  e->GET("/files/:name", Echo("file"));
  e->GET("/go/*rest", [](Request& c) { c.Redirect(302, c.Query("to")); });
  e->GET("/hdr", [](Request& c) {
    c.Header("X-Name", c.Query("v"));
    c.Header("Bad Name", "x");
    c.String(200, "ok");
  });
  Loopback lb(e);

  // The decoded "?" and CR LF of the path go back escaped, not as a query
  // or a header of their own.
  auto r = lb.Get("/files/a%3Fb%0D%0AX-Injected:%201/");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header.Get("Location"), "/files/a%3Fb%0D%0AX-Injected:%201");
  EXPECT_FALSE(r.header.Has("X-Injected"));

  struct Case {
    std::string path, to, location, body;
  };
  const std::vector<Case> cases = {
      {"/go/x/y", "../b/./c/", "/go/b/c/", "<a href=\"/go/b/c/\">Found</a>.\n\n"},
      {"/go/x", "/a//b/../c?q=1", "/a/c?q=1", "<a href=\"/a/c?q=1\">Found</a>.\n\n"},
      {"/go/x", "https://example.com/a/../b", "https://example.com/a/../b",
       "<a href=\"https://example.com/a/../b\">Found</a>.\n\n"},
      {"/go/x", "/\"><script>é", "/\"><script>%c3%a9", "<a href=\"/&#34;&gt;&lt;script&gt;é\">Found</a>.\n\n"},
  };
  for (const auto& tc : cases) {
    r = lb.Get(tc.path + "?to=" + QueryEscape(tc.to));
    EXPECT_EQ(r.status, 302) << tc.to;
    EXPECT_EQ(r.header.Get("Location"), tc.location) << tc.to;
    EXPECT_EQ(r.body, tc.body) << tc.to;
  }

  r = lb.Get("/hdr?v=" + QueryEscape("a\r\nX-Injected: 1\r\n\r\nbody"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("X-Name"), "a  X-Injected: 1    body");
  EXPECT_FALSE(r.header.Has("X-Injected"));
  EXPECT_FALSE(r.header.Has("Bad Name"));
  EXPECT_EQ(r.body, "ok");
}

TEST(Router, MethodNotAllowedOffFallsThroughToNoRoute) {
  auto e = std::make_shared<Engine>();
  std::atomic<int> global{0};
  e->Use([&](Request& c) {
    ++global;
    c.Next();
  });
  e->GET("/api/v1/health", Echo("health"));
  e->NoRoute(PageFallback(std::make_shared<const std::string>("<html>index</html>")));
  Loopback lb(e);

  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/v1/health", 404, R"({"code":404,"message":"not found"})"},
      {"GET", "/api/v1/nothing", 404, R"({"code":404,"message":"not found"})"},
      {"GET", "/api", 200, "<html>index</html>"},
      {"GET", "/apix", 200, "<html>index</html>"},
      {"GET", "/settings/models", 200, "<html>index</html>"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    auto r = lb.Send(tc.method, tc.path);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.body);
    if (tc.status == 200) {
      EXPECT_EQ(r.header.Get("Cache-Control"), "no-store, no-cache, must-revalidate");
    }
  }
  // The fallback runs behind the global middleware.
  EXPECT_EQ(global.load(), static_cast<int>(cases.size()));
}

TEST(Middleware, ChainOrderAbortAndStatusAfterNext) {
  auto e = std::make_shared<Engine>();
  std::mutex mu;
  std::vector<std::string> trace;
  auto log = [&](std::string s) {
    std::lock_guard lock(mu);
    trace.push_back(std::move(s));
  };
  e->Use([&](Request& c) {
    log("outer-in");
    c.Next();
    log(fmt::format("outer-out {} {} {}", c.Writer().Status(), c.Writer().Size(), c.IsAborted()));
  });
  auto open = e->Group("/open");
  open.GET("/x", [&](Request& c) {
    log("handler");
    c.String(201, "made");
  });
  auto guarded = e->Group("/guarded", [&](Request& c) {
    log("guard");
    if (c.GetHeader("Authorization").empty()) {
      c.AbortWithStatusJSON(401, Json{{"code", 40100}});
      return;
    }
    c.Set("user_id", std::string("u1"));
    c.Next();
  });
  guarded.GET("/x", [&](Request& c) {
    log("guarded-handler " + c.GetString("user_id"));
    c.Status(204);
  });
  // Use on a group covers only the routes added after it.
  auto late = e->Group("/late");
  late.GET("/before", [&](Request& c) { c.String(200, "before"); });
  late.Use([&](Request& c) {
    log("late-mw");
    c.Next();
  });
  late.GET("/after", [&](Request& c) { c.String(200, "after"); });
  Loopback lb(e);

  auto r = lb.Get("/open/x");
  EXPECT_EQ(r.status, 201);
  r = lb.Get("/guarded/x");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"code":40100})");
  r = lb.Get("/guarded/x", {{"Authorization", "Bearer t"}});
  EXPECT_EQ(r.status, 204);
  lb.Get("/late/before");
  lb.Get("/late/after");

  std::vector<std::string> want = {
      "outer-in", "handler", "outer-out 201 4 false",
      "outer-in", "guard", "outer-out 401 14 true",
      "outer-in", "guard", "guarded-handler u1", "outer-out 204 -1 false",
      "outer-in", "outer-out 200 6 false",
      "outer-in", "late-mw", "outer-out 200 5 false",
  };
  std::lock_guard lock(mu);
  EXPECT_EQ(trace, want);
}

TEST(Request, QueryHeadersBodyAndValues) {
  auto e = std::make_shared<Engine>();
  e->POST("/echo", [](Request& c) {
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
  e->POST("/limited", [](Request& c) {
    auto b = c.ReadBody(10);
    c.String(b ? 200 : 413, b ? *b : b.error().message());
  });
  Loopback lb(e);

  auto r = lb.client.Do(Context(), {.method = "POST",
                                    .url = lb.URL("/echo?q=a+b%21&empty=&m=1&m=2;bad&x=%zz"),
                                    .header = {{"X-Custom", "v"}, {"Content-Type", "application/json; charset=utf-8"}},
                                    .body = R"({"a":1,"unknown":[1,2]} trailing)"});
  ASSERT_TRUE(r);
  auto j = *ParseJson(r->body);
  EXPECT_EQ(j["q"], "a b!");
  EXPECT_EQ(j["missing"], "dflt");
  EXPECT_EQ(j["has_empty"], true);
  // "m=2;bad" and the bad escape are skipped; the rest still reads.
  EXPECT_EQ(j["multi"], Json({"1"}));
  EXPECT_EQ(j["header"], "v");
  EXPECT_EQ(j["content_type"], "application/json");
  EXPECT_EQ(j["path"], "/echo");
  EXPECT_EQ(j["remote"], "127.0.0.1");
  EXPECT_EQ(j["body"], Json({{"a", 1}, {"unknown", {1, 2}}}));
  EXPECT_EQ(r->header.Get("X-Answer"), "yes");

  struct BodyCase {
    std::string body;
    std::string error;
  };
  for (const auto& tc : std::vector<BodyCase>{{"", "EOF"}, {"  \n", "EOF"}, {"{", ""}}) {
    auto resp = lb.Send("POST", "/echo", tc.body);
    auto out = *ParseJson(resp.body);
    ASSERT_TRUE(out.contains("error")) << tc.body;
    if (!tc.error.empty()) {
      EXPECT_EQ(out["error"], tc.error);
    }
  }

  r = lb.client.Do(Context(), {.method = "POST", .url = lb.URL("/limited"), .body = std::string(11, 'x')});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "http: request body too large");
  r = lb.client.Do(Context(), {.method = "POST", .url = lb.URL("/limited"), .body = std::string(10, 'x')});
  EXPECT_EQ(r->status, 200);
}

TEST(Request, ServesFiles) {
  testutil::TempDir tmp("tovarin-net");
  tmp.Write("app.js", "console.log(1)");
  const std::string dir = tmp.path().string();
  auto e = std::make_shared<Engine>();
  e->GET("/files/*name", [dir](Request& c) { c.File(dir + c.Param("name")); });
  Loopback lb(e);
  struct Case {
    std::string path;
    int status;
    std::string type, body;
  };
  for (const auto& tc : std::vector<Case>{
           {"/files/app.js", 200, "text/javascript; charset=utf-8", "console.log(1)"},
           {"/files/missing.js", 404, "text/plain; charset=utf-8", "404 page not found"},
           {"/files/", 404, "text/plain; charset=utf-8", "404 page not found"},
           {"/files/x/../app.js", 400, "text/plain; charset=utf-8", "invalid URL path"},
       }) {
    auto r = lb.Get(tc.path);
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
  };
  const std::vector<Case> cases = {
      {{}, {{"X-Forwarded-For", "1.2.3.4"}}, "127.0.0.1"},
      {{"127.0.0.1"}, {{"X-Forwarded-For", "1.2.3.4"}}, "1.2.3.4"},
      {{"127.0.0.0/8"}, {{"X-Forwarded-For", "9.9.9.9, 1.2.3.4, 127.0.0.5"}}, "1.2.3.4"},
      {{"127.0.0.1"}, {{"X-Real-IP", "5.6.7.8"}}, "5.6.7.8"},
      {{"127.0.0.1"}, {{"X-Forwarded-For", "not-an-ip"}, {"X-Real-IP", "5.6.7.8"}}, "5.6.7.8"},
      {{"::1"}, {{"X-Forwarded-For", "1.2.3.4"}}, "127.0.0.1"},
  };
  for (const auto& tc : cases) {
    auto e = std::make_shared<Engine>();
    ASSERT_TRUE(e->SetTrustedProxies(tc.trusted));
    e->GET("/ip", [](Request& c) { c.String(200, c.ClientIP()); });
    Loopback lb(e);
    EXPECT_EQ(lb.Get("/ip", tc.header).body, tc.want);
  }
  Engine e;
  EXPECT_FALSE(e.SetTrustedProxies({"300.1.1.1"}));
  EXPECT_FALSE(e.SetTrustedProxies({"10.0.0.0/33"}));
}

TEST(Server, KeepsConnectionsAliveAndAnswersPipelinedRequests) {
  auto e = std::make_shared<Engine>();
  e->GET("/a", [](Request& c) { c.String(200, "A"); });
  e->POST("/b", [](Request& c) { c.String(200, "B:" + c.ReadBody().value_or("?")); });
  e->POST("/skip", [](Request& c) { c.String(200, "skipped"); });
  Loopback lb(e);
  auto conn = RawConn::Dial(lb.server->Port());
  ASSERT_TRUE(conn);
  // Two requests in one write, the second with a chunked body; then one
  // whose body the handler never reads.
  ASSERT_TRUE(conn->Send(
      "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
      "POST /skip HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::vector<std::string> bodies;
  for (int i = 0; i < 4; ++i) {
    auto r = conn->ReadResponse();
    ASSERT_TRUE(r) << ErrText(r);
    EXPECT_EQ(r->status, 200);
    bodies.push_back(r->body);
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"A", "B:abcde", "skipped", "A"}));
  auto rest = conn->ReadUntilClose();
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "");

  // A client that waits for "100 Continue" gets it once the body is read.
  auto expect = RawConn::Dial(lb.server->Port());
  ASSERT_TRUE(expect);
  ASSERT_TRUE(expect->Send("POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = expect->ReadResponse();
  ASSERT_TRUE(interim) << ErrText(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(expect->Send("xyz"));
  auto final_answer = expect->ReadResponse();
  ASSERT_TRUE(final_answer);
  EXPECT_EQ(final_answer->body, "B:xyz");
}

TEST(Server, NoIdleTimeoutMeansNoWriteLimitEither) {
  auto e = std::make_shared<Engine>();
  const std::string big(16 << 20, 'z');
  e->GET("/big", [&](Request& c) { c.Data(200, "application/octet-stream", big); });
  e->GET("/stream", [&](Request& c) {
    (void)c.Writer().Flush();
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(c.Writer().Write(std::string_view(big).substr(0, 4 << 20)));
  });
  Loopback lb(e, {.idle_timeout = std::chrono::milliseconds(0)});
  // Far more than a socket buffer holds: the writes must wait for room.
  EXPECT_EQ(lb.Get("/big").body.size(), big.size());
  EXPECT_EQ(lb.Get("/stream").body.size(), big.size());
}

TEST(Server, RejectsMalformedRequestsAndIdleConnections) {
  auto e = std::make_shared<Engine>();
  e->GET("/a", [](Request& c) { c.String(200, "A"); });
  Loopback lb(e, {.idle_timeout = 300ms, .max_header_bytes = 4096});
  struct Case {
    std::string wire;
    int status;
  };
  for (const auto& tc : std::vector<Case>{{"NONSENSE\r\n\r\n", 400},
                                          {"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
                                          {"GET /a HTTP/1.1\r\nX: " + std::string(8000, 'y') + "\r\n\r\n", 431}}) {
    auto conn = RawConn::Dial(lb.server->Port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send(tc.wire));
    auto r = conn->ReadResponse();
    ASSERT_TRUE(r) << ErrText(r);
    EXPECT_EQ(r->status, tc.status);
  }
  // A half-sent head and a silent kept-alive connection are both closed
  // after the idle time.
  for (std::string partial : {"GET /a HTTP/1.1\r\nHost:", ""}) {
    auto conn = RawConn::Dial(lb.server->Port());
    ASSERT_TRUE(conn);
    if (!partial.empty()) {
      ASSERT_TRUE(conn->Send(partial));
    }
    auto rest = conn->ReadUntilClose(10s);
    ASSERT_TRUE(rest) << ErrText(rest);
    EXPECT_EQ(*rest, "");
  }
}

TEST(Server, CancelsTheContextWhenTheClientGoesAway) {
  auto e = std::make_shared<Engine>();
  std::promise<std::string> ended;
  std::promise<void> waiting;
  e->GET("/wait", [&](Request& c) {
    Context ctx = c.Context();
    waiting.set_value();
    bool done = ctx.WaitFor(30s);
    ended.set_value(done ? ctx.Err().message() : "still running");
  });
  Loopback lb(e);
  auto conn = RawConn::Dial(lb.server->Port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Once the handler waits, vanish.
  waiting.get_future().wait();
  auto f = ended.get_future();
  auto start = std::chrono::steady_clock::now();
  conn->Close();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(Server, HandlerFailureBecomes500) {
  auto e = std::make_shared<Engine>();
  std::atomic<int> reported{0};
  e->GET("/boom", [](Request&) -> void { throw std::runtime_error("boom"); });
  Loopback lb(e, {.on_handler_failure = [&](const std::string& what) {
                    if (what == "boom") ++reported;
                  }});
  EXPECT_EQ(lb.Get("/boom").status, 500);
  EXPECT_EQ(reported.load(), 1);
}

TEST(Server, PortZeroPicksAFreePortAndBusyPortFails) {
  auto e = std::make_shared<Engine>();
  Server a(e);
  ASSERT_TRUE(a.Listen());
  EXPECT_GT(a.Port(), 0);
  Server b(e, {.port = a.Port()});
  auto st = b.Listen();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("address already in use"), std::string::npos) << st.error().message();
}

TEST(Server, ConnectionLimitAnswers503) {
  auto e = std::make_shared<Engine>();
  e->GET("/a", [](Request& c) { c.String(200, "A"); });
  Loopback lb(e, {.max_connections = 1});
  auto first = RawConn::Dial(lb.server->Port());
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(first->ReadResponse()->status, 200);
  auto second = RawConn::Dial(lb.server->Port());
  ASSERT_TRUE(second);
  auto r = second->ReadResponse();
  ASSERT_TRUE(r) << ErrText(r);
  EXPECT_EQ(r->status, 503);
}

TEST(Shutdown, FinishesInFlightRequestsAndRefusesNewOnes) {
  auto e = std::make_shared<Engine>();
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  e->GET("/slow", [&](Request& c) {
    entered.set_value();
    released.wait();
    c.String(200, "finished");
  });
  e->GET("/fast", [](Request& c) { c.String(200, "fast"); });
  auto server = std::make_unique<Server>(e);
  ASSERT_TRUE(server->Start());
  int port = server->Port();
  auto idle = RawConn::Dial(port);
  ASSERT_TRUE(idle);

  auto inflight = std::async(std::launch::async, [port] {
    Client client;
    return client.Do(Context(), {.url = "http://127.0.0.1:" + std::to_string(port) + "/slow"});
  });
  entered.get_future().wait();
  auto shutdown = std::async(std::launch::async, [&] { return server->Shutdown(10s); });

  // The idle connection is closed at once; new connections are refused.
  auto rest = idle->ReadUntilClose(5s);
  EXPECT_TRUE(rest) << ErrText(rest);
  Client fresh(ClientOptions{.connect_timeout = 2s});
  auto refused = fresh.Do(Context(), {.url = "http://127.0.0.1:" + std::to_string(port) + "/fast"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("connection"), std::string::npos) << refused.error().message();
  EXPECT_EQ(shutdown.wait_for(100ms), std::future_status::timeout);

  release.set_value();
  auto r = inflight.get();
  ASSERT_TRUE(r) << ErrText(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "finished");
  EXPECT_TRUE(shutdown.get());
}

TEST(Shutdown, CutsOffRequestsAtTheDeadline) {
  auto e = std::make_shared<Engine>();
  std::promise<void> entered;
  std::promise<std::string> ended;
  e->GET("/stream", [&](Request& c) {
    auto sse = c.StartSSE();
    entered.set_value();
    Context ctx = c.Context();
    ctx.WaitFor(60s);
    ended.set_value(ctx.Err().message());
  });
  auto server = std::make_unique<Server>(e);
  ASSERT_TRUE(server->Start());
  Client client;
  auto stream = client.Open(Context(), {.url = "http://127.0.0.1:" + std::to_string(server->Port()) + "/stream"});
  ASSERT_TRUE(stream);
  entered.get_future().wait();
  auto start = std::chrono::steady_clock::now();
  auto st = server->Shutdown(100ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsError(st.error(), ErrDeadlineExceeded()));
  EXPECT_EQ(ended.get_future().get(), "context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  auto rest = (*stream)->ReadAll();
  EXPECT_FALSE(rest);  // the stream ended without its last chunk
}

TEST(SSE, StreamsTenThousandFramesInOrder) {
  auto e = std::make_shared<Engine>();
  constexpr int kFrames = 10000;
  e->GET("/events", [](Request& c) {
    auto sse = c.StartSSE();
    for (int i = 0; i < kFrames; ++i) {
      if (!sse->Data(Json{{"type", "chunk"}, {"n", i}, {"text", "<b>&"}})) return;
      if (i % 1000 == 0) (void)sse->Comment("keep-alive");
    }
    (void)sse->DataText("[DONE]");
  });
  Loopback lb(e);
  auto stream = lb.client.Open(Context(), {.url = lb.URL("/events")});
  ASSERT_TRUE(stream) << ErrText(stream);
  EXPECT_EQ((*stream)->Status(), 200);
  EXPECT_EQ((*stream)->Header().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ((*stream)->Header().Get("Cache-Control"), "no-cache");
  int next = 0, comments = 0;
  bool done = false;
  for (;;) {
    auto line = (*stream)->ReadLine();
    ASSERT_TRUE(line) << ErrText(line);
    if (!*line) break;
    const std::string& l = **line;
    if (l.empty()) continue;
    if (l.rfind(": ", 0) == 0) {
      ++comments;
      continue;
    }
    ASSERT_EQ(l.rfind("data: ", 0), 0u) << l;
    if (l == "data: [DONE]") {
      done = true;
      continue;
    }
    ASSERT_EQ(l, fmt::format(R"(data: {{"type":"chunk","n":{},"text":"\u003cb\u003e\u0026"}})", next));
    ++next;
  }
  EXPECT_EQ(next, kFrames);
  EXPECT_EQ(comments, 10);
  EXPECT_TRUE(done);
}

TEST(SSE, WriterIsSharedAcrossThreadsAndGoesInert) {
  auto e = std::make_shared<Engine>();
  std::promise<std::shared_ptr<SseWriter>> kept;
  e->GET("/events", [&](Request& c) {
    auto sse = c.StartSSE();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([sse, t] {
        for (int i = 0; i < 200; ++i) (void)sse->Data(Json{{"t", t}, {"i", i}});
      });
    }
    for (auto& th : threads) th.join();
    kept.set_value(sse);
  });
  Loopback lb(e);
  auto r = lb.Get("/events");
  // Every frame arrives whole: no two writers interleave.
  std::map<int, int> next;
  int frames = 0;
  for (const auto& frame : Split(r.body, "\n\n")) {
    if (frame.empty()) continue;
    auto j = ParseJson(frame.substr(6));
    ASSERT_TRUE(j) << frame;
    int t = (*j)["t"];
    int i = (*j)["i"];
    EXPECT_EQ(next[t]++, i);
    ++frames;
  }
  EXPECT_EQ(frames, 800);
  auto sse = kept.get_future().get();
  EXPECT_TRUE(sse->Closed());
  auto st = sse->Data(Json{{"late", true}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsError(st.error(), ErrStreamClosed()));
}

TEST(SSE, ReportsAGoneClientOnTheNextWrite) {
  // A reset, and a clean close after reading everything (which a first
  // write would not notice): either way the first frame written after the
  // client left fails, with a text that says the connection broke.
  for (bool reset : {true, false}) {
    auto e = std::make_shared<Engine>();
    std::promise<void> first_sent;
    std::promise<std::pair<std::string, bool>> result;
    e->GET("/events", [&](Request& c) {
      auto sse = c.StartSSE();
      (void)sse->Data(Json{{"n", 0}});
      first_sent.set_value();
      Context ctx = c.Context();
      ctx.WaitFor(10s);  // ends when the client leaves
      Status st = sse->Data(Json{{"n", 1}});
      result.set_value({st ? std::string() : st.error().message(), sse->Closed()});
      if (!st) {
        EXPECT_TRUE(IsError(st.error(), ErrStreamClosed()));
      }
    });
    Loopback lb(e);
    auto conn = RawConn::Dial(lb.server->Port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
    first_sent.get_future().wait();
    if (reset) {
      conn->Reset();
    } else {
      ASSERT_TRUE(conn->ReadUntil("data: {\"n\":0}\n\n\r\n"));
      conn->Close();
    }
    auto [err, closed] = result.get_future().get();
    EXPECT_NE(err.find(reset ? "connection reset by peer" : "broken pipe"), std::string::npos) << err;
    EXPECT_NE(err.find("write tcp 127.0.0.1:"), std::string::npos) << err;
    EXPECT_TRUE(closed);
  }
}

}  // namespace
}  // namespace tovarin::net
