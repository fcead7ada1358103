/*
 * Sends requests through an engine over the in-memory connection and compares the answers with
 * what a client should read. A table of calls against one engine covers middleware, routing and
 * fallbacks; further tests cover streaming to a client that leaves, and then exceptions, the end
 * of the request context, keep-alive and a refused upgrade. Serve runs the handler on the calling
 * thread and returns after it, so handlers can store results in the test's locals and the checks
 * read them without locks.
 */
#include "net/testing.hpp"

#include <gtest/gtest.h>

#include "net/sse.hpp"
#include "net/websocket.hpp"

namespace tovarin::net {
namespace {

using testing::Answer;
using testing::Call;
using testing::Serve;

TEST(InProcess, ServesThroughMiddlewareRoutingAndHandlers) {
  Engine e;
  e.SetHandleMethodNotAllowed(true);
  // Being global, it also runs around the guard and the unknown path, which is why those cases
  // expect X-After to be 401 and 404.
  e.Use([](Request& c) {
    c.Header("X-Peer", c.RemoteAddr());
    c.Next();
    // Still part of a buffered answer once the handler returned.
    c.Header("X-After", std::to_string(c.Writer().Status()));
  });
  e.GET("/api/items/:id", [](Request& c) {
    c.Header("X-Out", "out");
    // The parameter arrives decoded: a%20b in the target becomes "a b". The JSON for the first
    // case is then 30 bytes long, the Content-Length expected there.
    c.JSON(200, Json{{"id", c.Param("id")}, {"q", c.Query("q")}, {"in", c.GetHeader("X-In")}});
  });
  e.POST("/api/echo", [](Request& c) {
    auto body = c.ReadBody();
    // A failed read shows up as a body mismatch in the table instead of touching a missing value.
    c.Data(201, c.GetHeader("Content-Type"), body.value_or("<failed>"));
  });
  auto guarded = e.Group("/api/guarded", [](Request& c) {
    // Without the header the guard answers and returns before Next, so the handler's "in" must not
    // appear in the 401 body.
    if (c.GetHeader("Authorization").empty()) {
      c.AbortWithStatusJSON(401, Json{{"code", 40100}});
      return;
    }
    c.Next();
  });
  guarded.GET("/x", [](Request& c) { c.String(200, "in"); });
  e.GET("/dir", [](Request& c) { c.String(200, "dir"); });
  // The same three-byte text as for GET, so the HEAD case can expect Content-Length 3 together
  // with an empty body.
  e.HEAD("/dir", [](Request& c) { c.String(200, "dir"); });
  // Answers /settings with the page, while an unknown path under /api/ still gets a JSON 404; the
  // table has a case for each.
  e.NoRoute(PageFallback(std::make_shared<const std::string>("<html/>")));

  // The status and body must match exactly, but want_header names only the headers to compare, so
  // others in the answer are ignored.
  struct Case {
    std::string name;
    Call call;
    int status;
    std::string body;
    Header want_header;
  };
  const std::vector<Case> cases = {
      {"params, query and headers both ways",
       {.target = "/api/items/a%20b?q=1", .header = {{"X-In", "in"}}, .remote_ip = "10.1.2.3", .remote_port = 5555},
       200,
       R"({"id":"a b","q":"1","in":"in"})",
       {{"X-Out", "out"},
        {"X-Peer", "10.1.2.3:5555"},
        {"X-After", "200"},
        {"Content-Type", "application/json; charset=utf-8"},
        {"Content-Length", "30"}}},
      {"body read",
       {.method = "POST", .target = "/api/echo", .header = {{"Content-Type", "text/x-note"}}, .body = "hello"},
       201,
       "hello",
       {{"Content-Type", "text/x-note"}, {"X-After", "201"}}},
      {"middleware aborts the chain", {.target = "/api/guarded/x"}, 401, R"({"code":40100})", {{"X-After", "401"}}},
      {"middleware lets it through",
       {.target = "/api/guarded/x", .header = {{"Authorization", "Bearer t"}}},
       200,
       "in",
       {}},
      {"unknown API path",
       {.target = "/api/nothing"},
       404,
       R"({"code":404,"message":"not found"})",
       {{"X-After", "404"}}},
      {"page fallback",
       {.target = "/settings"},
       200,
       "<html/>",
       {{"Cache-Control", "no-store, no-cache, must-revalidate"}}},
      {"method not allowed",
       {.method = "DELETE", .target = "/api/items/1"},
       405,
       R"({"code":405,"message":"method not allowed"})",
       {{"Allow", "GET"}}},
      {"trailing slash redirect",
       {.target = "/dir/?x=1"},
       301,
       "<a href=\"/dir?x=1\">Moved Permanently</a>.\n\n",
       {{"Location", "/dir?x=1"}}},
      {"HEAD sends the length, not the body", {.method = "HEAD", .target = "/dir"}, 200, "", {{"Content-Length", "3"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Answer a = Serve(e, tc.call);
    EXPECT_EQ(a.status, tc.status) << a.wire;
    EXPECT_EQ(a.body, tc.body);
    for (const auto& [k, v] : tc.want_header) EXPECT_EQ(a.header.Get(k), v) << k;
    // Holds for every row: a 401, 404, 405 or redirect is still a whole answer and leaves the
    // connection usable.
    EXPECT_TRUE(a.complete);
    EXPECT_TRUE(a.keep_alive);
    EXPECT_TRUE(a.failure.empty());
  }
}

TEST(InProcess, StreamsFramesAndPlaysAClientThatLeaves) {
  Engine e;
  e.GET("/events", [](Request& c) {
    auto sse = c.StartSSE();
    for (int i = 0; i < 3; ++i) (void)sse->Data(Json{{"n", i}});
    (void)sse->DataText("[DONE]");
  });
  Status after_leaving = Ok();
  std::string ctx_err;
  e.GET("/forever", [&](Request& c) {
    auto sse = c.StartSSE();
    (void)sse->Data(Json{{"n", 0}});
    Context ctx = c.Context();
    // The thirty seconds are only an upper bound, so that a cancellation that got lost fails the
    // checks below instead of hanging the test.
    ctx.WaitFor(std::chrono::seconds(30));  // ends when the client leaves
    ctx_err = ctx.Err().message();
    after_leaving = sse->Data(Json{{"n", 1}});
  });

  Answer a = testing::Get(e, "/events");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header.Get("Content-Type"), "text/event-stream");
  // One entry per event shows that each frame was flushed on its own and not merged with its
  // neighbours; the body is the same frames joined.
  EXPECT_EQ(a.chunks, (std::vector<std::string>{"data: {\"n\":0}\n\n", "data: {\"n\":1}\n\n", "data: {\"n\":2}\n\n",
                                                "data: [DONE]\n\n"}));
  EXPECT_EQ(a.body, "data: {\"n\":0}\n\ndata: {\"n\":1}\n\ndata: {\"n\":2}\n\ndata: [DONE]\n\n");
  EXPECT_TRUE(a.complete);

  auto [ctx, leave] = WithCancel(Context::Background());
  // The head goes out first and holds no "data: ", so the client leaves on the first frame and not
  // before. The callback runs inside the handler's own Data call, so the cancellation is under way
  // before the handler starts to wait.
  a = Serve(e, {.target = "/forever", .context = ctx, .on_write = [&](std::string_view bytes) {
                  if (bytes.find("data: ") != std::string_view::npos) leave();
                }});
  EXPECT_EQ(ctx_err, "context canceled");
  // An ASSERT, because the next line reads the error, which exists only if the write failed.
  ASSERT_FALSE(after_leaving);
  EXPECT_TRUE(IsError(after_leaving.error(), ErrStreamClosed()));
  // The frame sent before the client left still counts as received; the second one must leave no
  // trace.
  EXPECT_EQ(a.chunks, (std::vector<std::string>{"data: {\"n\":0}\n\n"}));
  EXPECT_FALSE(a.complete);  // the last chunk never went out
}

TEST(InProcess, FailuresAndTheRequestContextAsOnAConnection) {
  Engine e;
  e.GET("/boom", [](Request& c) {
    // This text is still buffered when the exception comes, so it can be dropped and the client
    // sees an empty 500 instead of a 200 with half a body.
    c.String(200, "half");
    throw std::runtime_error("boom");
  });
  // Keeps the handler's context beyond the request, so that its end can be checked after Serve has
  // returned.
  Context seen;
  e.GET("/ctx", [&](Request& c) {
    seen = c.Context();
    c.Status(204);
  });
  // Starts as a success, so the assertion at the end also fails if the handler never ran.
  Status upgrade = Ok();
  e.GET("/ws", [&](Request& c) {
    auto ws = Upgrade(c);
    if (!ws) upgrade = Fail(ws.error());
  });

  // An exception: an empty 500, the connection closes, the text is kept.
  Answer a = testing::Get(e, "/boom");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(a.failure, "boom");
  EXPECT_FALSE(a.keep_alive);

  // The request context ends once the handler returned.
  a = testing::Get(e, "/ctx");
  EXPECT_EQ(a.status, 204);
  EXPECT_TRUE(seen.Done());

  // A path whose escapes do not decode never reaches the engine.
  a = testing::Get(e, "/a%zz");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "400 Bad Request");
  EXPECT_FALSE(a.keep_alive);

  // HTTP/1.0 closes unless asked to keep the connection.
  EXPECT_FALSE(Serve(e, {.target = "/ctx", .minor = 0}).keep_alive);
  EXPECT_TRUE(Serve(e, {.target = "/ctx", .header = {{"Connection", "keep-alive"}}, .minor = 0}).keep_alive);

  // There is no socket to take over: an upgrade fails instead of crashing.
  a = Serve(e, {.target = "/ws",
                .header = {{"Connection", "Upgrade"},
                           {"Upgrade", "websocket"},
                           {"Sec-WebSocket-Version", "13"},
                           {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}});
  ASSERT_FALSE(upgrade);
  // The request carries the full set of handshake headers, so the failure should come from taking
  // over the connection; looking for this word tells it from a rejected handshake.
  EXPECT_NE(upgrade.error().message().find("Hijacker"), std::string::npos) << upgrade.error().message();
}

}  // namespace
}  // namespace tovarin::net
