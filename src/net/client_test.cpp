#include "net/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "common/env.hpp"
#include "fixtures/fake_service.hpp"

namespace tovarin::net {
namespace {

using fixtures::FakeService;
using fixtures::Reply;
using namespace std::chrono_literals;

bool Has(const Error& e, std::string_view s) { return e.message().find(s) != std::string::npos; }

std::vector<std::string> ReadLines(ResponseStream& s, Error* err = nullptr) {
  std::vector<std::string> out;
  for (;;) {
    auto l = s.ReadLine();
    if (!l) {
      if (err) *err = l.error();
      return out;
    }
    if (!*l) return out;
    out.push_back(**l);
  }
}

TEST(LineScanner, SplitsLinesByTheStreamRules) {
  struct Case {
    std::vector<std::string> feed;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {{"a\nb\n"}, {"a", "b"}},
      {{"a\r\nb\r\n"}, {"a", "b"}},      // one trailing CR dropped
      {{"a\r\r\n"}, {"a\r"}},            // only one
      {{"a", "b\n", "c"}, {"ab", "c"}},  // a last line without LF
      {{"x\r"}, {"x"}},                  // ...also loses its CR
      {{"\n\n"}, {"", ""}},
  };
  for (const auto& tc : cases) {
    LineScanner sc;
    std::vector<std::string> got;
    for (const auto& f : tc.feed) {
      sc.Feed(f);
      while (auto l = sc.Next()) {
        if (!*l) break;
        got.push_back(**l);
      }
    }
    while (auto l = sc.Next(true)) {
      if (!*l) break;
      got.push_back(**l);
    }
    EXPECT_EQ(got, tc.lines);
  }
  // The limit: a line must be shorter than the buffer.
  LineScanner small(8);
  small.Feed("1234567\n12345678");
  EXPECT_EQ(**small.Next(), "1234567");
  auto too_long = small.Next();
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(IsError(too_long.error(), ErrLineTooLong()));
}

TEST(Client, ReassemblesSseLinesAcrossAnyChunkSplit) {
  FakeService fake;
  std::string stream;
  std::vector<std::string> want;
  for (int i = 0; i < 50; ++i) {
    Json v{{"i", i}, {"text", std::string(static_cast<size_t>(i * 37 % 300), 'x') + "中文"}};
    stream += fixtures::SseData(v);
    want.push_back("data: " + Dump(v));
    want.push_back("");
  }
  stream += "data: [DONE]\r\n\r\n";
  want.push_back("data: [DONE]");
  want.push_back("");
  Client client;
  for (const auto& sizes : std::vector<std::vector<size_t>>{{1}, {2, 3, 5}, {7, 1}, {100}, {4096}, {}}) {
    fake.On("POST", "/v1/stream", fixtures::SseReply(stream, sizes));
    auto s = client.Open(Context(), {.method = "POST", .url = fake.URL() + "/v1/stream", .body = "{}"});
    ASSERT_TRUE(s) << ErrText(s);
    Error err;
    EXPECT_EQ(ReadLines(**s, &err), want) << "sizes " << sizes.size();
    EXPECT_TRUE(err.ok()) << err.message();
  }
}

TEST(Client, LineOverOneMiBIsAnError) {
  FakeService fake;
  std::string stream = "data: ok\n\ndata: " + std::string((1 << 20) + 10, 'x') + "\n\ndata: after\n\n";
  fake.On("GET", "/big", fixtures::SseReply(stream, {65536}));
  Client client;
  auto s = client.Open(Context(), {.url = fake.URL() + "/big"});
  ASSERT_TRUE(s);
  Error err;
  auto lines = ReadLines(**s, &err);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "data: ok");
  EXPECT_TRUE(IsError(err, ErrLineTooLong())) << err.message();

  // Just under the limit is fine.
  fake.On("GET", "/edge", fixtures::SseReply(std::string((1 << 20) - 1, 'y') + "\n", {65536}));
  auto e = client.Open(Context(), {.url = fake.URL() + "/edge"});
  ASSERT_TRUE(e);
  auto edge = ReadLines(**e, &err);
  ASSERT_EQ(edge.size(), 1u);
  EXPECT_EQ(edge[0].size(), static_cast<size_t>((1 << 20) - 1));
}

TEST(Client, CancelledCallReturnsPromptlyWithTheContextError) {
  FakeService fake;
  Reply endless = fixtures::SseReply("data: first\n\n");
  endless.never_finish = true;
  fake.On("GET", "/endless", endless);
  Reply slow = fixtures::JsonReply(200, Json{{"late", true}});
  slow.delay = 30s;
  fake.On("GET", "/slow", slow);
  Client client;

  // Cancelled while reading the body.
  auto [ctx, cancel] = WithCancel(Context());
  auto s = client.Open(ctx, {.url = fake.URL() + "/endless"});
  ASSERT_TRUE(s);
  EXPECT_EQ(**(*s)->ReadLine(), "data: first");
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);  // the reader must be blocked in the call first
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  Error err;
  ReadLines(**s, &err);
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  EXPECT_TRUE(IsError(err, ErrCanceled())) << err.message();
  EXPECT_LT(took, 2s);

  // Cancelled while waiting for the answer.
  auto [ctx2, cancel2] = WithTimeout(Context(), 100ms);
  CancelGuard guard(cancel2);
  start = std::chrono::steady_clock::now();
  auto r = client.Do(ctx2, {.url = fake.URL() + "/slow"});
  took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsError(r.error(), ErrDeadlineExceeded())) << r.error().message();
  EXPECT_TRUE(Has(r.error(), "Get \"" + fake.URL() + "/slow\": context deadline exceeded")) << r.error().message();
  EXPECT_LT(took, 2s);
}

// A listener whose accept queue is full: new connections hang in SYN.
struct Blackhole {
  Blackhole() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    for (int i = 0; i < 4; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers.push_back(c);
    }
  }
  ~Blackhole() {
    for (int c : fillers) ::close(c);
    ::close(fd);
  }
  int fd, port;
  std::vector<int> fillers;
};

TEST(Client, TimeoutsSayTimeout) {
  Blackhole hole;
  Client connect_limited(ClientOptions{.connect_timeout = 200ms});
  auto start = std::chrono::steady_clock::now();
  auto r = connect_limited.Do(Context(), {.url = "http://127.0.0.1:" + std::to_string(hole.port) + "/x"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Has(r.error(), "i/o timeout")) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  FakeService fake;
  Reply slow_head = fixtures::JsonReply(200, Json::object());
  slow_head.delay = 10s;
  fake.On("GET", "/slow-head", slow_head);
  Reply slow_body = fixtures::SseReply("data: 1\n\n");
  slow_body.never_finish = true;
  fake.On("GET", "/slow-body", slow_body);
  Client total_limited(ClientOptions{.timeout = 300ms});
  const std::pair<std::string, std::string> limited[] = {
      {"/slow-head", "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
      {"/slow-body", "context deadline exceeded (Client.Timeout or context cancellation while reading body)"},
  };
  for (const auto& [path, text] : limited) {
    start = std::chrono::steady_clock::now();
    auto resp = total_limited.Do(Context(), {.url = fake.URL() + path});
    ASSERT_FALSE(resp) << path;
    EXPECT_EQ(resp.error().message(), "Get \"" + fake.URL() + path + "\": " + text);
    EXPECT_TRUE(IsError(resp.error(), ErrDeadlineExceeded()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
}

TEST(Client, BrokenConnectionsSayConnection) {
  // A port nobody listens on.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);

  FakeService fake;
  Reply cut = fixtures::SseReply("data: 1\n\ndata: 2\n\ndata: 3\n\n", {10});
  cut.close_after = 1;
  fake.On("GET", "/cut", cut);
  Client client;
  auto refused = client.Do(Context(), {.method = "POST", .url = "http://127.0.0.1:" + std::to_string(port) + "/x"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().message(),
      fmt::format("Post \"http://127.0.0.1:{}/x\": dial tcp 127.0.0.1:{}: connect: connection refused", port, port));
  auto s = client.Open(Context(), {.url = fake.URL() + "/cut"});
  ASSERT_TRUE(s) << ErrText(s);
  Error err;
  auto lines = ReadLines(**s, &err);
  // The cut-off last line still comes out, then the read error.
  EXPECT_EQ(lines, (std::vector<std::string>{"data: 1", "", "d"}));
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(Has(err, "connection")) << err.message();
  auto again = (*s)->ReadLine();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), err.message());
}

TEST(Client, RefusesBrokenHeadersAndNeverShowsAPassword) {
  FakeService fake;
  fake.On("GET", "/x", fixtures::TextReply(200, "ok"));
  Client client;
  const std::tuple<std::string, std::string, std::string> bad[] = {
      {"X-Key", "a\r\nX-Injected: 1", "net/http: invalid header field value for \"X-Key\""},
      {"X-Key", "a\nb", "net/http: invalid header field value for \"X-Key\""},
      {"Bad Name", "v", "net/http: invalid header field name \"Bad Name\""},
  };
  for (const auto& [name, value, text] : bad) {
    auto r = client.Do(Context(), {.url = fake.URL() + "/x", .header = {{name, value}}});
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), "Get \"" + fake.URL() + "/x\": " + text);
  }
  EXPECT_EQ(fake.Hits("GET", "/x"), 0);
  auto ok = client.Do(Context(), {.url = fake.URL() + "/x", .header = {{"X-Key", "tab\tand utf-8 中"}}});
  ASSERT_TRUE(ok) << ErrText(ok);
  EXPECT_EQ(fake.Last("GET", "/x")->header.Get("X-Key"), "tab\tand utf-8 中");

  // A URL's password never reaches an error text.
  std::string url = "http://user:s3cret@127.0.0.1:" + std::to_string(fake.Port()) + "/x";
  auto r = client.Do(Context(), {.url = url, .header = {{"X-Key", "\x01"}}});
  ASSERT_FALSE(r);
  EXPECT_FALSE(Has(r.error(), "s3cret")) << r.error().message();
  EXPECT_TRUE(Has(r.error(), "Get \"http://user:***@127.0.0.1:")) << r.error().message();
}

TEST(Client, UploadsMultipartIntact) {
  FakeService fake;
  fake.On("POST", "/upload", fixtures::JsonReply(200, Json{{"ok", true}}));
  std::string binary;
  for (int i = 0; i < 3 * 256; ++i) binary.push_back(static_cast<char>(i & 0xff));
  binary += "\r\n--not-a-boundary\r\n";
  Client client;
  auto r = client.Do(Context(), {.method = "POST",
                                 .url = fake.URL() + "/upload",
                                 .header = {{"Authorization", "Bearer k"}},
                                 .multipart = std::vector<MultipartField>{
                                     {.name = "model", .data = "whisper-1"},
                                     {.name = "file", .data = binary, .filename = "a.wav", .content_type = "audio/wav"},
                                     {.name = "blob", .data = "xyz", .filename = "b.bin"},
                                 }});
  ASSERT_TRUE(r) << ErrText(r);
  EXPECT_EQ(r->status, 200);
  auto cap = fake.Last("POST", "/upload");
  ASSERT_TRUE(cap);
  EXPECT_EQ(cap->header.Get("Authorization"), "Bearer k");
  ASSERT_EQ(cap->parts.size(), 3u);
  EXPECT_EQ(cap->parts[0].name, "model");
  EXPECT_EQ(cap->parts[0].filename, "");
  EXPECT_EQ(cap->parts[0].data, "whisper-1");
  EXPECT_EQ(cap->parts[1].name, "file");
  EXPECT_EQ(cap->parts[1].filename, "a.wav");
  EXPECT_EQ(cap->parts[1].content_type, "audio/wav");
  EXPECT_EQ(cap->parts[1].data, binary);
  EXPECT_EQ(cap->parts[2].content_type, "application/octet-stream");
}

TEST(Client, SendsMethodsHeadersAndBodiesAsGiven) {
  FakeService fake;
  fake.On("PUT", "/things/1", fixtures::JsonReply(201, Json{{"id", 1}}));
  fake.On("DELETE", "/things/1", fixtures::TextReply(204, ""));
  fake.On("GET", "/things", fixtures::TextReply(200, "list"));
  Client client;
  auto r = client.Do(
      Context(),
      {.method = "PUT", .url = fake.URL() + "/things/1?x=1", .header = {{"X-Key", "v"}}, .body = R"({"a":"b"})"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->header.Get("content-type"), "application/json");
  auto cap = fake.Last("PUT", "/things/1");
  ASSERT_TRUE(cap);
  EXPECT_EQ(cap->raw_query, "x=1");
  EXPECT_EQ(cap->body, R"({"a":"b"})");
  EXPECT_EQ(cap->header.Get("X-Key"), "v");
  // No content type, encoding or expectation is added on our own.
  EXPECT_FALSE(cap->header.Has("Content-Type"));
  EXPECT_FALSE(cap->header.Has("Accept-Encoding"));
  EXPECT_FALSE(cap->header.Has("Expect"));
  r = client.Do(Context(), {.method = "DELETE", .url = fake.URL() + "/things/1"});
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(fake.Last("DELETE", "/things/1")->body, "");
  // The handle is reused: many calls, one pool.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(client.Do(Context(), {.url = fake.URL() + "/things"})->body, "list");
  EXPECT_EQ(fake.Hits("GET", "/things"), 20);

  Client capped(ClientOptions{.max_body_bytes = 3});
  r = capped.Do(Context(), {.url = fake.URL() + "/things"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "lis");
  EXPECT_TRUE(r->truncated);
}

TEST(FakeService, ScriptsAnswersAndCountsHits) {
  FakeService fake;
  fake.OnSequence("GET", "/seq", {fixtures::TextReply(500, "first"), fixtures::TextReply(200, "second")});
  fake.OnFunc("POST", "/v1/*", [](const fixtures::Captured& c) {
    return fixtures::JsonReply(200, Json{{"echo", c.json.value_or(Json())}, {"path", c.path}, {"q", c.query.at("k")}});
  });
  Client client;
  std::vector<std::string> seq;
  for (int i = 0; i < 3; ++i) seq.push_back(client.Do(Context(), {.url = fake.URL() + "/seq"})->body);
  EXPECT_EQ(seq, (std::vector<std::string>{"first", "second", "second"}));
  auto r = client.Do(Context(), {.method = "POST", .url = fake.URL() + "/v1/a/b?k=v", .body = R"({"x":1})"});
  ASSERT_TRUE(r);
  EXPECT_EQ(*ParseJson(r->body), Json({{"echo", {{"x", 1}}}, {"path", "/v1/a/b"}, {"q", {"v"}}}));
  EXPECT_EQ(client.Do(Context(), {.url = fake.URL() + "/nothing"})->status, 404);
  EXPECT_TRUE(fake.WaitHits("GET", "/seq", 3));
  EXPECT_EQ(fake.Hits("POST", "/v1/*"), 1);
  EXPECT_EQ(fake.Hits("GET", "/nothing"), 1);
  EXPECT_EQ(fake.Requests().size(), 5u);
}

TEST(Client, FollowsRedirectsByTheRules) {
  FakeService fake;
  auto redirect = [](int code, std::string to) {
    Reply r;
    r.status = code;
    r.header.Set("Location", to);
    return r;
  };
  fake.On("POST", "/old", redirect(302, "/new"));
  fake.On("GET", "/new", fixtures::TextReply(200, "new"));
  fake.On("POST", "/keep", redirect(307, "/kept"));
  fake.On("POST", "/kept", fixtures::TextReply(200, "kept"));
  fake.On("GET", "/loop", redirect(302, "/loop"));
  // Another host name for the same fake: credentials must not follow.
  fake.On("GET", "/away", redirect(301, "http://localhost:" + std::to_string(fake.Port()) + "/landing"));
  fake.On("GET", "/landing", fixtures::TextReply(200, "landed"));

  Client client;
  auto r = client.Do(Context(), {.method = "POST", .url = fake.URL() + "/old", .body = "x"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "new");
  EXPECT_EQ(fake.Last("GET", "/new")->body, "");
  r = client.Do(Context(), {.method = "POST", .url = fake.URL() + "/keep", .body = "x"});
  ASSERT_TRUE(r);
  EXPECT_EQ(fake.Last("POST", "/kept")->body, "x");
  // 301, 302 and 303 continue as GET without the body whatever the method.
  fake.On("PUT", "/moved", redirect(303, "/new"));
  r = client.Do(Context(), {.method = "PUT", .url = fake.URL() + "/moved", .body = "x"});
  ASSERT_TRUE(r) << ErrText(r);
  EXPECT_EQ(r->body, "new");
  EXPECT_EQ(fake.Hits("GET", "/new"), 2);
  EXPECT_EQ(fake.Last("GET", "/new")->body, "");
  r = client.Do(Context(), {.url = fake.URL() + "/loop"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Has(r.error(), "stopped after 10 redirects")) << r.error().message();
  EXPECT_EQ(fake.Hits("GET", "/loop"), 11);
  r = client.Do(Context(), {.url = fake.URL() + "/away", .header = {{"Authorization", "Bearer s"}, {"X-Other", "1"}}});
  ASSERT_TRUE(r) << ErrText(r);
  EXPECT_EQ(r->url, "http://localhost:" + std::to_string(fake.Port()) + "/landing");
  EXPECT_FALSE(fake.Last("GET", "/landing")->header.Has("Authorization"));
  EXPECT_EQ(fake.Last("GET", "/landing")->header.Get("X-Other"), "1");
  // The same host on another port is another origin; the same origin keeps them.
  FakeService other;
  other.On("GET", "/landing", fixtures::TextReply(200, "other"));
  fake.On("GET", "/port", redirect(302, other.URL() + "/landing"));
  fake.On("GET", "/same", redirect(302, "/landing"));
  r = client.Do(Context(), {.url = fake.URL() + "/port", .header = {{"Authorization", "Bearer s"}}});
  ASSERT_TRUE(r) << ErrText(r);
  EXPECT_EQ(r->body, "other");
  EXPECT_FALSE(other.Last("GET", "/landing")->header.Has("Authorization"));
  r = client.Do(Context(), {.url = fake.URL() + "/same", .header = {{"Authorization", "Bearer s"}}});
  ASSERT_TRUE(r) << ErrText(r);
  EXPECT_EQ(fake.Last("GET", "/landing")->header.Get("Authorization"), "Bearer s");

  const Error refused = Error::Sentinel("redirect refused");
  Client checked(ClientOptions{.check_redirect = [&](std::string_view, int) -> Status { return Fail(refused); }});
  r = checked.Do(Context(), {.method = "POST", .url = fake.URL() + "/old"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsError(r.error(), refused));
  Client manual(ClientOptions{.redirects = RedirectPolicy::kNone});
  r = manual.Do(Context(), {.method = "POST", .url = fake.URL() + "/old"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
}

TEST(Client, AddressCheckSeesTheConnectedAddress) {
  FakeService fake;
  fake.On("GET", "/x", fixtures::TextReply(200, "ok"));
  const Error blocked = Error::Sentinel("private address blocked");
  std::vector<std::string> seen;
  Client client(ClientOptions{.check_address = [&](std::string_view ip, int port) -> Status {
    seen.push_back(fmt::format("{}:{}", ip, port));
    if (ip == "127.0.0.1") return Fail(blocked);
    return Ok();
  }});
  // "localhost" resolves; the check sees the address actually dialled.
  auto r = client.Do(Context(), {.url = "http://localhost:" + std::to_string(fake.Port()) + "/x"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsError(r.error(), blocked)) << r.error().message();
  EXPECT_TRUE(Has(r.error(), "private address blocked"));
  ASSERT_FALSE(seen.empty());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "127.0.0.1:" + std::to_string(fake.Port())), seen.end());
  EXPECT_EQ(fake.Hits("GET", "/x"), 0);
}

TEST(Client, ProxiesFollowTheEnvironmentRules) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string url;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{"HTTP_PROXY", "http://p:1"}}, "http://example.com/x", "http://p:1"},
      {{{"http_proxy", "p:2"}}, "http://example.com/x", "http://p:2"},
      {{{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:1"}}, "http://a.com", "http://upper:1"},
      {{{"HTTPS_PROXY", "http://s:1"}}, "http://example.com/x", ""},
      {{{"HTTPS_PROXY", "http://s:1"}}, "https://example.com/x", "http://s:1"},
      {{{"HTTP_PROXY", "http://p:1"}}, "http://127.0.0.1:8080/x", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http://localhost/x", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http://[::1]:80/x", ""},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}}, "http://api.example.com/x", ""},
      // A leading "." or "*." covers the subdomains only.
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", ".example.com"}}, "http://example.com/x", "http://p:1"},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", ".example.com"}}, "http://a.example.com/x", ""},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "*.example.com"}}, "http://example.com/x", "http://p:1"},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "*.example.com"}}, "http://b.a.example.com/x", ""},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}}, "http://notexample.com/x", "http://p:1"},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "other.com, 10.0.0.0/8"}}, "http://10.1.2.3/x", ""},
      // Ports and IP entries: the target's port counts (80 when none is given).
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "example.com:8080"}}, "http://example.com/x", "http://p:1"},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "example.com:8080"}}, "http://example.com:8080/x", ""},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "192.168.1.3:80"}}, "http://192.168.1.3/x", ""},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "[2001:db8::1]:443"}}, "http://[2001:db8::1]/x", "http://p:1"},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "2001:db8::1"}}, "http://[2001:db8::1]:9/x", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http://[::2]/x", "http://p:1"},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "other.com"}}, "http://example.com/x", "http://p:1"},
      {{{"HTTP_PROXY", "http://p:1"}, {"no_proxy", "*"}}, "http://example.com/x", ""},
  };
  for (const auto& tc : cases) {
    ScopedEnv env;
    for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      env.Set(n, std::nullopt);
    }
    for (const auto& [k, v] : tc.env) env.Set(k, v);
    EXPECT_EQ(ProxyFromEnvironment(tc.url), tc.want) << tc.url;
  }
  // A configured proxy is skipped for loopback targets.
  FakeService fake;
  fake.On("GET", "/x", fixtures::TextReply(200, "direct"));
  Client proxied(ClientOptions{.proxy = "http://127.0.0.1:1", .proxy_from_environment = true});
  auto r = proxied.Do(Context(), {.url = fake.URL() + "/x"});
  ASSERT_TRUE(r) << ErrText(r);
  EXPECT_EQ(r->body, "direct");
}

}  // namespace
}  // namespace tovarin::net
