// Routing, groups, fallbacks and the middleware chain, served in process.
#include "net/router.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "net/conn.hpp"
#include "net/testing.hpp"

namespace tovarin::net {
namespace {

using testing::Get;
using testing::Serve;

// Builds a handler that reports which route was chosen and with what parameters, so the tests can
// check the router's decision from the response body.
Handler Echo(std::string tag) {
  return [tag](Request& c) {
    Json params = Json::object();
    for (const auto& p : c.Params()) params[p.key] = p.value;
    c.JSON(200, Json{{"route", tag}, {"full_path", c.FullPath()}, {"params", params}});
  };
}

TEST(Router, MatchesRoutesGroupsAndParameters) {
  Engine e;
  e.SetHandleMethodNotAllowed(true);
  e.GET("/api/v1/health", Echo("health"));
  auto chat = e.Group("/api/v1/chat");
  // The empty path routes the group's prefix itself, "/api/v1/chat", without a trailing slash.
  chat.POST("", Echo("chat"));
  chat.GET("/conversations", Echo("list"));
  chat.GET("/conversations/search", Echo("search"));
  chat.GET("/conversations/:id", Echo("get"));
  chat.GET("/conversations/:id/artifacts/:artifactID/download", Echo("download"));
  // This parameter sits beside the static "conversations", so some paths enter the static branch
  // first and must back out of it.
  chat.GET("/:workflowID/btw", Echo("btw"));
  chat.GET("/:workflowID/btw/pending", Echo("pending"));
  e.GET("/assets/*filepath", Echo("asset"));
  // PUT has a tree of its own, so ":name" here does not meet the static "test" that POST registers
  // at the same place.
  e.PUT("/api/v4/llm/models/:name", Echo("put-model"));
  e.POST("/api/v4/llm/models/test", Echo("test-model"));
  e.POST("/api/v4/llm/models/:name/test", Echo("test-saved"));

  struct Case {
    std::string method, path;
    int status;
    std::string route;
    Json params;
  };
  // The case "/conversations/btw/pending" is the hardest one: "conversations" matches as a static
  // segment and "btw" as ":id", but nothing there leads to "pending". The search returns to
  // ":workflowID", and the params must then hold "conversations" alone, with no trace of the
  // abandoned id.
  const std::vector<Case> cases = {
      {"GET", "/api/v1/health", 200, "health", Json::object()},
      {"POST", "/api/v1/chat", 200, "chat", Json::object()},
      {"GET", "/api/v1/chat/conversations", 200, "list", Json::object()},
      // A static segment beats a parameter at the same place.
      {"GET", "/api/v1/chat/conversations/search", 200, "search", Json::object()},
      {"GET", "/api/v1/chat/conversations/c1", 200, "get", {{"id", "c1"}}},
      {"GET",
       "/api/v1/chat/conversations/c1/artifacts/a9/download",
       200,
       "download",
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
    auto r = Serve(e, {.method = tc.method, .target = tc.path});
    // An assertion, because a wrong status would mean a body that the lines below cannot read as
    // an Echo answer.
    ASSERT_EQ(r.status, tc.status) << r.body;
    auto j = ParseJson(r.body);
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["route"], tc.route);
    EXPECT_EQ((*j)["params"], tc.params);
  }
  auto r = Get(e, "/api/v1/chat/conversations/c1");
  // FullPath gives the pattern as registered, not the path of the request.
  EXPECT_EQ((*ParseJson(r.body))["full_path"], "/api/v1/chat/conversations/:id");
}

TEST(Router, AnswersNotFoundMethodNotAllowedAndRedirects) {
  Engine e;
  e.GET("/api/v1/health", Echo("health"));
  e.POST("/api/v1/health", Echo("health-post"));
  e.GET("/api/v1/items", Echo("items"));
  e.SetHandleMethodNotAllowed(true);

  // No DELETE route exists at all, so the 405 must come from searching the trees of the other
  // methods.
  auto r = Serve(e, {.method = "DELETE", .target = "/api/v1/health"});
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, R"({"code":405,"message":"method not allowed"})");
  // The methods appear in the order in which they were first registered.
  EXPECT_EQ(r.header.Get("Allow"), "GET, POST");
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json; charset=utf-8");

  r = Get(e, "/nothing");
  // A path unknown under every method stays a 404 even with the 405 handling switched on.
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found");

  // A trailing slash that no route has is redirected to the one it has.
  r = Get(e, "/api/v1/items/?a=1");
  EXPECT_EQ(r.status, 301);
  // The query must survive the redirect.
  EXPECT_EQ(r.header.Get("Location"), "/api/v1/items?a=1");
  r = Serve(e, {.method = "POST", .target = "/api/v1/health/"});
  // A POST is redirected with 307, so that the client sends it again as a POST.
  EXPECT_EQ(r.status, 307);
}

TEST(Router, RedirectTargetsAreEscapedCleanedAndNeverSplitTheHead) {
  Engine e;
  e.GET("/files/:name", Echo("file"));
  // Takes the redirect target from the query, so the cases can pass any string through Redirect.
  e.GET("/go/*rest", [](Request& c) { c.Redirect(302, c.Query("to")); });
  e.GET("/hdr", [](Request& c) {
    c.Header("X-Name", c.Query("v"));
    // A header name may not contain a space, so this one must be missing from the response.
    c.Header("Bad Name", "x");
    c.String(200, "ok");
  });

  // The decoded "?" and CR LF of the path go back escaped, not as a query
  // or a header of their own.
  auto r = Get(e, "/files/a%3Fb%0D%0AX-Injected:%201/");
  EXPECT_EQ(r.status, 301);
  // The closing "/" of the request is dropped, and the decoded bytes are escaped once more: "?" as
  // %3F, CR LF as %0D%0A and the blank as %20. The colon stays, because a path may hold it.
  EXPECT_EQ(r.header.Get("Location"), "/files/a%3Fb%0D%0AX-Injected:%201");
  EXPECT_FALSE(r.header.Has("X-Injected"));

  struct Case {
    std::string path, to, location, body;
  };
  // "../b/./c/" is resolved against the directory of "/go/x/y", which is "/go/x/", and so becomes
  // "/go/b/c/". A target with a scheme and host is left as it is, dots included. In the last row
  // the header percent-escapes only the non-ASCII letter, while the body escapes the characters
  // special to HTML.
  const std::vector<Case> cases = {
      {"/go/x/y", "../b/./c/", "/go/b/c/", "<a href=\"/go/b/c/\">Found</a>.\n\n"},
      {"/go/x", "/a//b/../c?q=1", "/a/c?q=1", "<a href=\"/a/c?q=1\">Found</a>.\n\n"},
      {"/go/x", "https://example.com/a/../b", "https://example.com/a/../b",
       "<a href=\"https://example.com/a/../b\">Found</a>.\n\n"},
      {"/go/x", "/\"><script>é", "/\"><script>%c3%a9", "<a href=\"/&#34;&gt;&lt;script&gt;é\">Found</a>.\n\n"},
  };
  for (const auto& tc : cases) {
    // Escaping makes the whole target one query value; otherwise its own "?" and other special
    // characters would be read as part of the request.
    r = Get(e, tc.path + "?to=" + QueryEscape(tc.to));
    EXPECT_EQ(r.status, 302) << tc.to;
    EXPECT_EQ(r.header.Get("Location"), tc.location) << tc.to;
    EXPECT_EQ(r.body, tc.body) << tc.to;
  }

  r = Get(e, "/hdr?v=" + QueryEscape("a\r\nX-Injected: 1\r\n\r\nbody"));
  EXPECT_EQ(r.status, 200);
  // CR and LF each turn into one blank, which gives two blanks after "a" and four before "body".
  // The value stays on a single header line.
  EXPECT_EQ(r.header.Get("X-Name"), "a  X-Injected: 1    body");
  EXPECT_FALSE(r.header.Has("X-Injected"));
  EXPECT_FALSE(r.header.Has("Bad Name"));
  EXPECT_EQ(r.body, "ok");
}

// The 405 handling is left at its default, off, so a known path with the wrong method must reach
// the same fallback as an unknown path.
TEST(Router, MethodNotAllowedOffFallsThroughToNoRoute) {
  Engine e;
  // Counts the runs of the global middleware, to be compared with the number of requests at the
  // end.
  std::atomic<int> global{0};
  e.Use([&](Request& c) {
    ++global;
    c.Next();
  });
  e.GET("/api/v1/health", Echo("health"));
  e.NoRoute(PageFallback(std::make_shared<const std::string>("<html>index</html>")));

  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  // The first row has a GET route but is asked with POST. "/api" and "/apix" lack the "/api/"
  // prefix and get the page, whose 200 replaces the 404 set before the chain ran.
  const std::vector<Case> cases = {
      {"POST", "/api/v1/health", 404, R"({"code":404,"message":"not found"})"},
      {"GET", "/api/v1/nothing", 404, R"({"code":404,"message":"not found"})"},
      {"GET", "/api", 200, "<html>index</html>"},
      {"GET", "/apix", 200, "<html>index</html>"},
      {"GET", "/settings/models", 200, "<html>index</html>"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    auto r = Serve(e, {.method = tc.method, .target = tc.path});
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.body);
    // The caching header belongs to the page alone, so the JSON rows are not checked for it.
    if (tc.status == 200) {
      EXPECT_EQ(r.header.Get("Cache-Control"), "no-store, no-cache, must-revalidate");
    }
  }
  // The fallback runs behind the global middleware.
  EXPECT_EQ(global.load(), static_cast<int>(cases.size()));
}

// Records the order in which handlers enter and leave, together with the status, size and abort
// flag the outermost one sees once Next has returned.
TEST(Middleware, ChainOrderAbortAndStatusAfterNext) {
  Engine e;
  std::mutex mu;
  std::vector<std::string> trace;
  // Each handler appends through this helper, and the lock guards the shared trace.
  auto log = [&](std::string s) {
    std::lock_guard lock(mu);
    trace.push_back(std::move(s));
  };
  e.Use([&](Request& c) {
    log("outer-in");
    c.Next();
    // Runs after the inner handlers have finished, so it reports their result.
    log(fmt::format("outer-out {} {} {}", c.Writer().Status(), c.Writer().Size(), c.IsAborted()));
  });
  auto open = e.Group("/open");
  open.GET("/x", [&](Request& c) {
    log("handler");
    c.String(201, "made");
  });
  auto guarded = e.Group("/guarded", [&](Request& c) {
    log("guard");
    if (c.GetHeader("Authorization").empty()) {
      // Aborting keeps the route's handler from running, while the outer middleware still gets to
      // finish its own part.
      c.AbortWithStatusJSON(401, Json{{"code", 40100}});
      return;
    }
    // Values set here travel with the request; the route's handler reads this one back with
    // GetString.
    c.Set("user_id", std::string("u1"));
    c.Next();
  });
  guarded.GET("/x", [&](Request& c) {
    log("guarded-handler " + c.GetString("user_id"));
    // Sets a status and writes no body, which the trace shows as size -1, not 0.
    c.Status(204);
  });
  // Use on a group covers only the routes added after it.
  auto late = e.Group("/late");
  // Registered before the Use below, so its chain was fixed without "late-mw".
  late.GET("/before", [&](Request& c) { c.String(200, "before"); });
  late.Use([&](Request& c) {
    log("late-mw");
    c.Next();
  });
  late.GET("/after", [&](Request& c) { c.String(200, "after"); });

  auto r = Get(e, "/open/x");
  EXPECT_EQ(r.status, 201);
  r = Get(e, "/guarded/x");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"code":40100})");
  r = Get(e, "/guarded/x", {{"Authorization", "Bearer t"}});
  EXPECT_EQ(r.status, 204);
  Get(e, "/late/before");
  Get(e, "/late/after");

  // The sizes are body lengths: 4 for "made", 14 for {"code":40100}, 6 for "before" and 5 for
  // "after". "guarded-handler" is absent after the first "guard", and "late-mw" shows up only for
  // the last request.
  std::vector<std::string> want = {
      "outer-in",
      "handler",
      "outer-out 201 4 false",
      "outer-in",
      "guard",
      "outer-out 401 14 true",
      "outer-in",
      "guard",
      "guarded-handler u1",
      "outer-out 204 -1 false",
      "outer-in",
      "outer-out 200 6 false",
      "outer-in",
      "late-mw",
      "outer-out 200 5 false",
  };
  std::lock_guard lock(mu);
  EXPECT_EQ(trace, want);
}

}  // namespace
}  // namespace tovarin::net

namespace tovarin::net {
namespace {

TEST(BodyLimit, EachRouteHasOneAndADeclaredExcessIsRefusedBeforeTheRoute) {
  Engine e;
  // This header proves that the global middleware ran, also for requests the engine refused
  // itself.
  e.Use([](Request& c) { c.Header("X-Global", "ran"); });
  // Reads the whole body; tells its size or the read's error.
  auto reader = [](Request& c) {
    // Without an argument, ReadBody applies the limit that routing set on the request.
    auto body = c.ReadBody();
    c.String(body ? 200 : 400, body ? std::to_string(body->size()) : body.error().message());
  };
  e.POST("/default", reader);
  e.POST("/small", BodyLimit(64 << 10), reader);
  // Here the engine refuses nothing, so the handler's own 400 must appear in place of a 413.
  e.POST("/own", BodyLimitAnsweredByHandler(16), reader);
  e.POST("/none", BodyLimit(-1), reader);
  auto group = e.Group("/g", BodyLimit(8));
  group.POST("/inherits", reader);
  group.POST("/overrides", BodyLimit(32), reader);
  // The answer to an oversized body is set per engine, so the custom one needs an engine of its
  // own.
  Engine custom;
  custom.BodyTooLarge([](Request& c) { c.JSON(413, Json{{"code", 40001}}); });
  custom.POST("/x", reader);

  struct Case {
    const char* name;
    const Engine* engine;
    std::string target;
    size_t size;
    // A chunked body declares no length, so its excess shows only while the handler is reading.
    bool chunked;
    int status;
    std::string body;  // "" to skip
    // False wherever the body was over its limit, since unread bytes would be taken for the start
    // of the next request.
    bool keep_alive;
  };
  const size_t kMiB = 1 << 20;
  // Most limits are tried at the limit or one byte past it. For the default of 1 MiB, 1048576
  // bytes pass and 1048577 are refused; the same excess sent chunked gets as far as the handler
  // and fails there with 400.
  const Case cases[] = {
      {"default limit, at it", &e, "/default", kMiB, false, 200, std::to_string(kMiB), true},
      {"default limit, one over, declared", &e, "/default", kMiB + 1, false, 413, "413 Request Entity Too Large", false},
      {"default limit, one over, chunked", &e, "/default", kMiB + 1, true, 400, "http: request body too large", false},
      {"route limit, at it", &e, "/small", 64 << 10, false, 200, "65536", true},
      {"route limit, one over", &e, "/small", (64 << 10) + 1, false, 413, "", false},
      {"handler answers, declared over", &e, "/own", 17, false, 400, "http: request body too large", false},
      {"handler answers, at it", &e, "/own", 16, false, 200, "16", true},
      {"no limit", &e, "/none", 2 * kMiB, false, 200, std::to_string(2 * kMiB), true},
      {"group limit", &e, "/g/inherits", 9, false, 413, "", false},
      {"route over group", &e, "/g/overrides", 32, false, 200, "32", true},
      {"custom answer", &custom, "/x", kMiB + 1, false, 413, R"({"code":40001})", false},
  };
  for (const auto& tc : cases) {
    testing::Call call{.method = "POST", .target = tc.target, .body = std::string(tc.size, 'x')};
    if (tc.chunked) call.header.Set("Transfer-Encoding", "chunked");
    auto a = Serve(*tc.engine, call);
    EXPECT_EQ(a.status, tc.status) << tc.name;
    if (!tc.body.empty()) {
      EXPECT_EQ(a.body, tc.body) << tc.name;
    }
    EXPECT_EQ(a.keep_alive, tc.keep_alive) << tc.name;
    // The custom engine has no middleware and so no such header.
    if (tc.engine == &e) {
      EXPECT_EQ(a.header.Get("X-Global"), "ran") << tc.name;
    }
  }
}

TEST(BodyLimit, ALargeBodyCountsUntilItsRequestEnds) {
  Engine e;
  int during = -1;
  // The limit of 4 MiB leaves room for the 2 MiB body, so the request is served and not refused.
  e.POST("/big", BodyLimit(4 << 20), [&](Request& c) {
    auto body = c.ReadBody();
    // Sampled inside the handler after the read, while the request is still in progress.
    during = detail::LargeRequestsInFlight();
    c.String(body ? 200 : 500, "");
  });
  // The counter is not tied to this engine, so the checks compare against its starting value and
  // not against zero.
  const int before = detail::LargeRequestsInFlight();
  EXPECT_EQ(Serve(e, {.method = "POST", .target = "/big", .body = std::string(2 << 20, 'x')}).status, 200);
  EXPECT_EQ(during, before + 1);
  // The count must have dropped again by the time Serve returns.
  EXPECT_EQ(detail::LargeRequestsInFlight(), before);
  // A small body is not counted.
  EXPECT_EQ(Serve(e, {.method = "POST", .target = "/big", .body = "x"}).status, 200);
  // during was overwritten by the second request, whose single byte must leave the count where it
  // started.
  EXPECT_EQ(during, before);
}

}  // namespace
}  // namespace tovarin::net
