// The listener and its connections over real sockets: keep-alive, time-outs,
// the connection cap, shutdown and streaming to a client. Routing and the
// request object are tested in process (router_test.cpp, request_test.cpp).
#include "net/server.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include "common/text.hpp"
#include "fixtures/raw_http.hpp"
#include "net/client.hpp"
#include "net/router.hpp"
#include "net/sse.hpp"

namespace tovarin::net {
namespace {

using fixtures::RawConn;
using namespace std::chrono_literals;

// A server on a free loopback port with a client pointed at it.
struct Loopback {
  // Starts listening before the constructor returns, so Port() is usable at once. A failed start
  // is recorded with EXPECT, because ASSERT returns from its function and cannot be used in a
  // constructor; the test then carries on. The body uses the member engine, as the parameter e has
  // been moved from by then.
  explicit Loopback(std::shared_ptr<Engine> e, ServerOptions opts = {}) : engine(std::move(e)) {
    server = std::make_unique<Server>(engine, std::move(opts));
    auto st = server->Start();
    EXPECT_TRUE(st) << ErrText(st);
  }
  // Runs before the members are destroyed and gives requests in flight 2 s to finish. Handlers
  // capture test locals by reference, so those locals must be declared before the Loopback: they
  // are then destroyed after this stop.
  ~Loopback() {
    if (server) (void)server->Shutdown(2s);
  }
  // The path is appended as it is, so it must begin with a slash.
  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server->Port()) + std::string(path);
  }
  // A transport failure fails the test but still yields an empty response, so callers can compare
  // fields without checking first. An HTTP error status is no failure here.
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

TEST(Server, KeepsConnectionsAliveAndAnswersPipelinedRequests) {
  auto e = std::make_shared<Engine>();
  e->GET("/a", [](Request& c) { c.String(200, "A"); });
  e->POST("/b", [](Request& c) { c.String(200, "B:" + c.ReadBody().value_or("?")); });
  // Leaves its five body bytes unread. The server has to discard them, or "hello" would be taken
  // for the start of the next request line.
  e->POST("/skip", [](Request& c) { c.String(200, "skipped"); });
  Loopback lb(e);
  auto conn = RawConn::Dial(lb.server->Port());
  ASSERT_TRUE(conn);
  // Two requests in one write, the second with a chunked body; then one
  // whose body the handler never reads.
  ASSERT_TRUE(
      conn->Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
                 "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
                 "POST /skip HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
                 "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  // Answers must come in the order of the requests. The chunks of 3 and 2 bytes reach the handler
  // joined, as "abcde".
  std::vector<std::string> bodies;
  for (int i = 0; i < 4; ++i) {
    auto r = conn->ReadResponse();
    ASSERT_TRUE(r) << ErrText(r);
    EXPECT_EQ(r->status, 200);
    bodies.push_back(r->body);
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"A", "B:abcde", "skipped", "A"}));
  // The fourth request asked for the close, so this read ends without waiting for the idle
  // time-out. An empty rest shows that no bytes followed the four answers.
  auto rest = conn->ReadUntilClose();
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "");

  // A client that waits for "100 Continue" gets it once the body is read.
  auto expect = RawConn::Dial(lb.server->Port());
  ASSERT_TRUE(expect);
  // Only the head goes out here; the three body bytes are held back until the interim answer has
  // been read.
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
    // Four writes of 4 MiB make 16 MiB, the size of big, so both routes are held to the same
    // total. The early flush sends the head before the length is known.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(c.Writer().Write(std::string_view(big).substr(0, 4 << 20)));
  });
  // Zero has to mean "no limit". Taken as a wait of zero, it would fail the first write that finds
  // the socket buffer full.
  Loopback lb(e, {.idle_timeout = std::chrono::milliseconds(0)});
  // Far more than a socket buffer holds: the writes must wait for room.
  EXPECT_EQ(lb.Get("/big").body.size(), big.size());
  EXPECT_EQ(lb.Get("/stream").body.size(), big.size());
}

TEST(Server, RejectsMalformedRequestsAndIdleConnections) {
  auto e = std::make_shared<Engine>();
  e->GET("/a", [](Request& c) { c.String(200, "A"); });
  // The head time-out keeps its default of 10 s, so in this test the 300 ms idle time is the
  // shorter limit for a half-sent head.
  Loopback lb(e, {.idle_timeout = 300ms, .max_header_bytes = 4096});
  struct Case {
    std::string wire;
    int status;
  };
  // The three heads fail for different reasons: a request line without its parts, a percent escape
  // that is not hexadecimal, and a field of 8,000 bytes against a head limit of 4,096.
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
    // The empty case sends nothing at all, so its connection never gets as far as a first byte.
    if (!partial.empty()) {
      ASSERT_TRUE(conn->Send(partial));
    }
    auto rest = conn->ReadUntilClose(10s);
    ASSERT_TRUE(rest) << ErrText(rest);
    // A time-out closes without an answer: not even an error status is written.
    EXPECT_EQ(*rest, "");
  }
}

TEST(Server, RefusesAmbiguousHeadsAndClosesTheConnection) {
  auto e = std::make_shared<Engine>();
  e->GET("/a", [](Request& c) { c.String(200, "A"); });
  e->POST("/a", [](Request& c) { c.String(200, "posted:" + c.ReadBody().value_or("?")); });
  Loopback lb(e);
  // Each head is followed by a second request: after the refusal nothing
  // more may be served on that connection.
  const std::string next = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string head;
    int status;
    std::string body_has;
  };
  const std::vector<Case> cases = {
      {"POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n", 400, "unsupported transfer encoding"},
      // The parser itself refuses some codings; either way: 400 and close.
      {"POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 400, "400 Bad Request"},
      {"POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
       "400 Bad Request"},
      {"GET /a HTTP/1.1\r\n\r\n", 400, "missing required Host header"},
      {"GET /a HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400, "too many Host headers"},
      // One field longer than a header field may be, well under the head limit.
      {"GET /a HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'v') + "\r\n\r\n", 431, "Too Large"},
  };
  for (const auto& tc : cases) {
    auto conn = RawConn::Dial(lb.server->Port());
    ASSERT_TRUE(conn);
    // Head and follow-up leave in one write, so the second request may already be in the server's
    // buffer when it refuses the first. If it were served, its answer would show up in rest below.
    ASSERT_TRUE(conn->Send(tc.head + next));
    auto r = conn->ReadResponse();
    ASSERT_TRUE(r) << ErrText(r) << " for " << tc.head.substr(0, 80);
    EXPECT_EQ(r->status, tc.status) << tc.head.substr(0, 80);
    // Compares a part of the body only, since some refusals come from the parser and others from
    // the server's own checks, with different texts.
    EXPECT_NE(r->body.find(tc.body_has), std::string::npos) << r->body << " for " << tc.head.substr(0, 80);
    auto rest = conn->ReadUntilClose(5s);
    ASSERT_TRUE(rest) << ErrText(rest);
    EXPECT_EQ(*rest, "") << tc.head.substr(0, 80);
  }
  // The plain forms are still served: one chunked coding in any case, and
  // HTTP/1.0 without a host.
  auto conn = RawConn::Dial(lb.server->Port());
  ASSERT_TRUE(conn);
  // Both requests share one connection, so the second answer also shows that the chunked body was
  // consumed exactly up to its end.
  ASSERT_TRUE(conn->Send("POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n" +
                         std::string("GET /a HTTP/1.0\r\n\r\n")));
  auto first = conn->ReadResponse();
  ASSERT_TRUE(first) << ErrText(first);
  EXPECT_EQ(first->body, "posted:ok");
  auto second = conn->ReadResponse();
  ASSERT_TRUE(second) << ErrText(second);
  EXPECT_EQ(second->body, "A");
}

TEST(Server, NoInterimContinueAfterTheAnswer) {
  auto e = std::make_shared<Engine>();
  // Refuses before looking at the body, as the token check does.
  e->POST("/guarded", [](Request& c) { c.String(401, "no"); });
  Loopback lb(e);
  auto conn = RawConn::Dial(lb.server->Port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send("POST /guarded HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  auto r = conn->ReadResponse();
  ASSERT_TRUE(r) << ErrText(r);
  EXPECT_EQ(r->status, 401);
  // Not "100 Continue" and a wait for the body: the connection closes.
  auto rest = conn->ReadUntilClose(5s);
  // The five announced bytes are never sent. A server waiting for them would be held only by the
  // default idle time of 300 s, far beyond the 5 s allowed here.
  ASSERT_TRUE(rest) << ErrText(rest);
  EXPECT_EQ(*rest, "");
}

TEST(Server, CancelsTheContextWhenTheClientGoesAway) {
  auto e = std::make_shared<Engine>();
  std::promise<std::string> ended;
  std::promise<void> waiting;
  e->GET("/wait", [&](Request& c) {
    // The context is taken before the test is told to go on, so it already exists when the client
    // vanishes.
    Context ctx = c.Context();
    // A promise can be set only once, so this route can serve a single request per test.
    waiting.set_value();
    // WaitFor tells whether the context ended; false means the 30 s ran out first, which is
    // reported as "still running".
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
  // Taken before the close, so the measured time covers the whole way from the client leaving to
  // the handler waking up.
  auto start = std::chrono::steady_clock::now();
  conn->Close();
  // Shorter than the handler's own 30 s wait, so a departure that goes unnoticed fails here
  // instead of stalling the test.
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(Server, EndingTheBaseContextEndsRunningAndLaterRequests) {
  auto e = std::make_shared<Engine>();
  std::promise<void> waiting;
  std::promise<std::string> ended;
  e->GET("/wait", [&](Request& c) {
    Context ctx = c.Context();
    waiting.set_value();
    ended.set_value(ctx.WaitFor(30s) ? ctx.Err().message() : "still running");
  });
  e->GET("/state", [](Request& c) { c.String(200, c.Context().Done() ? "ended" : "live"); });
  auto [base, cancel_base] = WithCancel(Context::Background());
  Loopback lb(e, {.base_context = base});
  // Shows that the context starts out live, so that "ended" further down can only come from the
  // cancel.
  EXPECT_EQ(lb.Get("/state").body, "live");
  auto conn = RawConn::Dial(lb.server->Port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  waiting.get_future().wait();
  // Cancelled only once the handler has its context and is about to wait, so this exercises a
  // running request; the later request to /state covers a new one.
  cancel_base();
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "context canceled");
  // A request that makes its context afterwards finds it ended at once.
  EXPECT_EQ(lb.Get("/state").body, "ended");
}

TEST(Server, HandlerFailureBecomes500) {
  auto e = std::make_shared<Engine>();
  // Atomic because the callback runs on the server's side while the test thread reads the count.
  std::atomic<int> reported{0};
  e->GET("/boom", [](Request&) -> void { throw std::runtime_error("boom"); });
  Loopback lb(e, {.on_handler_failure = [&](const std::string& what) {
                if (what == "boom") ++reported;
              }});
  EXPECT_EQ(lb.Get("/boom").status, 500);
  // Read as soon as the answer is in, so the failure has to be reported before the client can see
  // the 500.
  EXPECT_EQ(reported.load(), 1);
}

TEST(Server, PortZeroPicksAFreePortAndBusyPortFails) {
  auto e = std::make_shared<Engine>();
  Server a(e);
  // Listen alone is enough to bind the port; nothing is accepted in this test.
  ASSERT_TRUE(a.Listen());
  EXPECT_GT(a.Port(), 0);
  // Server a is still listening on this port and stays alive to the end of the test, so the second
  // bind must collide.
  Server b(e, {.port = a.Port()});
  auto st = b.Listen();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("address already in use"), std::string::npos) << st.error().message();
}

TEST(Server, AtTheCapAKeptAliveIdleConnectionMakesRoom) {
  auto e = std::make_shared<Engine>();
  e->GET("/a", [](Request& c) { c.String(200, "A"); });
  Loopback lb(e, {.max_connections = 1});
  auto first = RawConn::Dial(lb.server->Port());
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(first->ReadResponse()->status, 200);
  // The answer reaches the client a moment before its connection counts as
  // idle again; only an idle one can make room.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Polls for at most 10 s. The check after the loop tells a connection that became idle from a
  // loop that ran out of time.
  while (lb.server->IdleConnections() != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(lb.server->IdleConnections(), 1U);
  auto second = RawConn::Dial(lb.server->Port());
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  // With a cap of 1 this request can be served only if the first connection was closed for it. Had
  // the first still counted as busy, the answer would be 503.
  auto r = second->ReadResponse();
  ASSERT_TRUE(r) << ErrText(r);
  EXPECT_EQ(r->status, 200);
  auto rest = first->ReadUntilClose();
  ASSERT_TRUE(rest) << ErrText(rest);
  EXPECT_EQ(*rest, "");
}

TEST(Server, HalfSentHeadsMakeRoomForTheUserAtTheCap) {
  auto e = std::make_shared<Engine>();
  e->GET("/api/v1/health", [](Request& c) { c.String(200, "ok"); });
  // The idle time-out is far away: only eviction can make room.
  Loopback lb(e, {.idle_timeout = 1h, .head_timeout = 1h, .max_connections = 1000});
  std::vector<RawConn> heads;
  heads.reserve(2000);
  for (int i = 0; i < 2000; ++i) {
    auto conn = RawConn::Dial(lb.server->Port());
    ASSERT_TRUE(conn) << i << ": " << ErrText(conn);
    // The request line is complete but the blank line that ends the head is missing, so the
    // connection stays in the state that may be evicted.
    ASSERT_TRUE(conn->Send("GET / HTTP/1.1\r\n"));
    heads.push_back(std::move(*conn));
  }
  // Connection 2,001 against a cap of 1,000: 1,001 have to go. Taken oldest first, that includes
  // the first head and spares the last.
  auto user = RawConn::Dial(lb.server->Port());
  ASSERT_TRUE(user);
  ASSERT_TRUE(user->Send("GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The server may still be taking the heads in (slowly under sanitizers):
  // a generous guard against a hang, not a measure.
  auto r = user->ReadResponse(60s);
  ASSERT_TRUE(r) << ErrText(r);
  EXPECT_EQ(r->status, 200);
  // The oldest heads went to make room, the newest are still open.
  auto first = heads.front().ReadUntilClose();
  ASSERT_TRUE(first) << ErrText(first);
  EXPECT_EQ(*first, "");
  // Completes the head begun in the loop. No route matches "/", so a 404 proves that this
  // connection was kept and is still served.
  ASSERT_TRUE(heads.back().Send("Host: x\r\n\r\n"));
  auto last = heads.back().ReadResponse();
  ASSERT_TRUE(last) << ErrText(last);
  EXPECT_EQ(last->status, 404);
  // With every connection busy in a handler there is nothing to evict.
  auto busy = std::make_shared<Engine>();
  std::promise<void> release;
  // A shared future can be copied into the handler, which a plain future cannot.
  auto released = release.get_future().share();
  std::promise<void> entered;
  busy->GET("/wait", [&, released](Request& c) {
    entered.set_value();
    released.wait();
    c.String(200, "done");
  });
  Loopback one(busy, {.max_connections = 1});
  auto holder = RawConn::Dial(one.server->Port());
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Only now is the holder sure to be inside its handler. Dialling earlier could find it still
  // idle and evict it instead of being refused.
  entered.get_future().wait();
  auto refused = RawConn::Dial(one.server->Port());
  ASSERT_TRUE(refused);
  // No request was sent on this connection: the 503 comes in reply to the connection itself.
  auto answer = refused->ReadResponse();
  ASSERT_TRUE(answer) << ErrText(answer);
  EXPECT_EQ(answer->status, 503);
  // Lets the holder finish, which shows that the refusal left it untouched. It must come before
  // the scope ends, or the Loopback's shutdown would use up its grace on the blocked handler.
  release.set_value();
  EXPECT_EQ(holder->ReadResponse()->body, "done");
}

TEST(Server, AHeadHasItsOwnDeadlineFromItsFirstByte) {
  auto e = std::make_shared<Engine>();
  e->GET("/a", [](Request& c) { c.String(200, "A"); });
  Loopback lb(e, {.idle_timeout = 1h, .head_timeout = 50ms});
  // Dialled before the other connection and left silent, so it is the older of the two when that
  // one is cut off. No first byte means its head time has not begun.
  auto idle = RawConn::Dial(lb.server->Port());
  ASSERT_TRUE(idle);
  auto half = RawConn::Dial(lb.server->Port());
  ASSERT_TRUE(half);
  ASSERT_TRUE(half->Send("GET /a HTTP/1.1\r\n"));
  auto rest = half->ReadUntilClose();
  ASSERT_TRUE(rest) << ErrText(rest);
  EXPECT_EQ(*rest, "");
  // The silent connection keeps the idle allowance and still serves.
  ASSERT_TRUE(idle->Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = idle->ReadResponse();
  ASSERT_TRUE(r) << ErrText(r);
  EXPECT_EQ(r->body, "A");
}

TEST(Server, RefusesHeadsWithTooManyHeaderLines) {
  auto e = std::make_shared<Engine>();
  // Answers with the number of header fields seen, so the accepted case also checks that repeated
  // names are counted one by one.
  e->GET("/a", [](Request& c) { c.String(200, std::to_string(c.RequestHeader().size())); });
  Loopback lb(e);
  auto head = [](size_t fields) {
    std::string h = "GET /a HTTP/1.1\r\nHost: x\r\n";
    // Starts at 1 because Host is the first field: head(1000) is Host and 999 short lines. For
    // 200,000 fields that makes 199,999 times 5 bytes plus 28, or 1,000,023 bytes, below the
    // default limit of 1,048,576.
    for (size_t i = 1; i < fields; ++i) h += "a:b\r\n";
    return h + "\r\n";
  };
  struct Case {
    const char* name;
    std::string wire;
    int status;
  };
  const Case cases[] = {
      {"1,000 lines", head(1000), 200},
      {"1,001 lines", head(1001), 431},
      // About 1 MB: under the byte limit, far over the line limit.
      {"200,000 lines", head(200000), 431},
      {"1,001 lines pipelined behind a request", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n" + head(1001), 431},
  };
  for (const auto& tc : cases) {
    auto conn = RawConn::Dial(lb.server->Port());
    ASSERT_TRUE(conn);
    // A small send buffer keeps the client sending after the server has
    // answered and stopped reading: the answer must still arrive, not a reset.
    int small = 4096;
    ASSERT_EQ(setsockopt(conn->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_TRUE(conn->Send(tc.wire)) << tc.name;
    auto r = conn->ReadResponse();
    ASSERT_TRUE(r) << tc.name << ": " << ErrText(r);
    // In the pipelined case the first answer belongs to the valid request in front, so the refusal
    // is the second one.
    if (r->status == 200 && tc.status != 200) r = conn->ReadResponse();
    ASSERT_TRUE(r) << tc.name << ": " << ErrText(r);
    EXPECT_EQ(r->status, tc.status) << tc.name;
    if (tc.status == 200) {
      EXPECT_EQ(r->body, "1000") << tc.name;
    } else {
      auto rest = conn->ReadUntilClose();
      EXPECT_TRUE(rest && rest->empty()) << tc.name;
    }
  }
}

TEST(Server, ABodyOverItsLimitIsRefusedWithoutReadingItAndTheConnectionCloses) {
  auto e = std::make_shared<Engine>();
  // The limit is set ahead of the handler, which itself answers only 200 or 400. A 413 therefore
  // shows that the handler did not produce the answer.
  e->POST("/small", BodyLimit(16), [](Request& c) {
    auto body = c.ReadBody();
    c.String(body ? 200 : 400, body ? *body : body.error().message());
  });
  Loopback lb(e);
  // 50 MB announced, a few bytes sent: the answer comes without the rest.
  auto declared = RawConn::Dial(lb.server->Port());
  ASSERT_TRUE(declared);
  // The announced length alone exceeds the 16 bytes allowed, so the refusal needs none of the
  // body.
  ASSERT_TRUE(declared->Send("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 52428800\r\n\r\n0123456789"));
  auto r = declared->ReadResponse();
  ASSERT_TRUE(r) << ErrText(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->header.Get("Connection"), "close");
  auto rest = declared->ReadUntilClose();
  EXPECT_TRUE(rest && rest->empty());
  // Chunked past the limit: the handler's read fails, the connection closes.
  auto chunked = RawConn::Dial(lb.server->Port());
  ASSERT_TRUE(chunked);
  // The chunk size is hexadecimal: 11 means 17 bytes, one over the limit. With no length
  // announced, the excess shows only while the handler reads, so its 400 is the answer here. The
  // closing zero chunk is never sent.
  ASSERT_TRUE(chunked->Send(
      "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n11\r\n0123456789abcdefg\r\n"));
  r = chunked->ReadResponse();
  ASSERT_TRUE(r) << ErrText(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "http: request body too large");
  rest = chunked->ReadUntilClose();
  EXPECT_TRUE(rest && rest->empty());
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

  // The async policy forces a thread of its own. A deferred call would not run before get(), and
  // the wait for the handler below would never end.
  auto inflight = std::async(std::launch::async, [port] {
    Client client;
    return client.Do(Context(), {.url = "http://127.0.0.1:" + std::to_string(port) + "/slow"});
  });
  entered.get_future().wait();
  // Shutdown blocks until the slow request is done, and that request is released by this thread,
  // so the call has to run elsewhere.
  auto shutdown = std::async(std::launch::async, [&] { return server->Shutdown(10s); });

  // The idle connection is closed at once; new connections are refused.
  auto rest = idle->ReadUntilClose(5s);
  EXPECT_TRUE(rest) << ErrText(rest);
  Client fresh(ClientOptions{.connect_timeout = 2s});
  auto refused = fresh.Do(Context(), {.url = "http://127.0.0.1:" + std::to_string(port) + "/fast"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("connection"), std::string::npos) << refused.error().message();
  // Still waiting, because /slow has not been released yet; the grace of 10 s is far from over.
  EXPECT_EQ(shutdown.wait_for(100ms), std::future_status::timeout);

  release.set_value();
  auto r = inflight.get();
  ASSERT_TRUE(r) << ErrText(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "finished");
  // Ok means that nothing had to be cut off.
  EXPECT_TRUE(shutdown.get());
}

TEST(Shutdown, DoesNotWaitForABodyAfterTheAnswerWasSent) {
  auto e = std::make_shared<Engine>();
  e->POST("/early", [](Request& c) { c.String(200, "early"); });
  auto server = std::make_unique<Server>(e);
  ASSERT_TRUE(server->Start());
  auto conn = RawConn::Dial(server->Port());
  ASSERT_TRUE(conn);
  // Announces a body it never finishes sending.
  ASSERT_TRUE(conn->Send("POST /early HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n0123456789"));
  // Reading the answer first makes sure the handler has replied before the stop begins.
  auto r = conn->ReadResponse();
  ASSERT_TRUE(r) << ErrText(r);
  EXPECT_EQ(r->body, "early");
  // The answer is complete, so nothing is in flight: the stop must not
  // wait out its grace for the rest of the body.
  auto st = server->Shutdown(30s);
  EXPECT_TRUE(st) << ErrText(st);
  auto rest = conn->ReadUntilClose(5s);
  EXPECT_TRUE(rest) << ErrText(rest);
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
  // Open hands back the stream while its body is still running; the rest is read only after the
  // shutdown.
  auto stream = client.Open(Context(), {.url = "http://127.0.0.1:" + std::to_string(server->Port()) + "/stream"});
  ASSERT_TRUE(stream);
  entered.get_future().wait();
  auto start = std::chrono::steady_clock::now();
  auto st = server->Shutdown(100ms);
  ASSERT_FALSE(st);
  // Two different endings: the caller of Shutdown learns that its grace ran out, while the
  // handler's context reports a cancellation.
  EXPECT_TRUE(IsError(st.error(), ErrDeadlineExceeded()));
  EXPECT_EQ(ended.get_future().get(), "context canceled");
  // Well under the handler's own wait of 60 s, so the handler must have been woken by the
  // shutdown.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  auto rest = (*stream)->ReadAll();
  EXPECT_FALSE(rest);  // the stream ended without its last chunk
}

TEST(SSE, StreamsTenThousandFramesInOrder) {
  auto e = std::make_shared<Engine>();
  // A constexpr value can be read in the handler below without being captured.
  constexpr int kFrames = 10000;
  e->GET("/events", [](Request& c) {
    auto sse = c.StartSSE();
    for (int i = 0; i < kFrames; ++i) {
      // The text holds characters that the JSON writer escapes, which the expected line below
      // spells out. A failed write ends the handler, as later frames would fail too.
      if (!sse->Data(Json{{"type", "chunk"}, {"n", i}, {"text", "<b>&"}})) return;
      // True for 0, 1000 and so on up to 9000, hence the 10 comments counted at the end.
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
    // An empty inner value marks the end of the stream, while a blank line is a present but empty
    // string. The outer check above is for read errors.
    if (!*line) break;
    const std::string& l = **line;
    if (l.empty()) continue;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (l.rfind(": ", 0) == 0) {
      ++comments;
      continue;
    }
    ASSERT_EQ(l.rfind("data: ", 0), 0u) << l;
    if (l == "data: [DONE]") {
      // Reads on after the marker instead of leaving the loop, so the stream also has to end
      // properly.
      done = true;
      continue;
    }
    // Comparing whole lines with a running number catches a lost, repeated or reordered frame at
    // once. Doubled braces stand for single ones in the format string.
    ASSERT_EQ(l, fmt::format(R"(data: {{"type":"chunk","n":{},"text":"\u003cb\u003e\u0026"}})", next));
    ++next;
  }
  EXPECT_EQ(next, kFrames);
  EXPECT_EQ(comments, 10);
  EXPECT_TRUE(done);
}

TEST(SSE, WriterIsSharedAcrossThreadsAndGoesInert) {
  auto e = std::make_shared<Engine>();
  // Carries the writer out of the handler, so that the test can use it after the request has
  // ended.
  std::promise<std::shared_ptr<SseWriter>> kept;
  e->GET("/events", [&](Request& c) {
    auto sse = c.StartSSE();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([sse, t] {
        for (int i = 0; i < 200; ++i) (void)sse->Data(Json{{"t", t}, {"i", i}});
      });
    }
    // The threads must be done before the handler returns: the writer stops accepting frames once
    // the request is over.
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
    // Skips the six characters of "data: ". A frame torn by another writer would fail to parse or
    // break the sequence.
    auto j = ParseJson(frame.substr(6));
    ASSERT_TRUE(j) << frame;
    int t = (*j)["t"];
    int i = (*j)["i"];
    EXPECT_EQ(next[t]++, i);
    ++frames;
  }
  // Four threads with 200 frames each.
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
      // Set after the first write, so the client cannot leave before that frame has been handed
      // over.
      first_sent.set_value();
      Context ctx = c.Context();
      ctx.WaitFor(10s);  // ends when the client leaves
      Status st = sse->Data(Json{{"n", 1}});
      // The message and the closed state are taken together right after the failed write; an empty
      // message would mean that the write succeeded.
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
      // Reads through the line end that closes the chunk. Closing with unread bytes left over
      // would send a reset and turn this case into the other one.
      ASSERT_TRUE(conn->ReadUntil("data: {\"n\":0}\n\n\r\n"));
      conn->Close();
    }
    auto [err, closed] = result.get_future().get();
    EXPECT_NE(err.find(reset ? "connection reset by peer" : "broken pipe"), std::string::npos) << err;
    // The port differs from run to run, so only the fixed part of the address is compared.
    EXPECT_NE(err.find("write tcp 127.0.0.1:"), std::string::npos) << err;
    EXPECT_TRUE(closed);
  }
}

}  // namespace
}  // namespace tovarin::net
