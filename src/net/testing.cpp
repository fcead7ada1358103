// The in-memory connection behind net::testing::Serve, and the loopback
// server. The connection plays the listener's part for one request: it
// fills the Request, runs the engine, finishes the answer and ends the
// request context the way a server connection does, but reads the body
// from a string and keeps the answer's bytes. Those bytes are then read
// back with Beast's response parser, as an independent client would.
#include "net/testing.hpp"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstring>
#include <limits>
#include <mutex>

#include "common/text.hpp"
#include "net/conn.hpp"

namespace tovarin::net::testing {

namespace {

namespace http = boost::beast::http;

// Whether a comma-separated header carries token (case-insensitive).
bool HasToken(const Header& h, std::string_view name, std::string_view token) {
  // The header may come on several lines and each may hold a list, so "keep-alive, Upgrade"
  // matches the token "upgrade" once split and trimmed.
  for (const auto& value : h.Values(name)) {
    for (const auto& part : Split(value, ",")) {
      if (HeaderNameEqual(TrimSpace(part), token)) return true;
    }
  }
  return false;
}

// Holds the state of a single call. mu_ guards shut_ and wire_, and ctx_mu_ guards the context,
// its cancel function and ctx_made_, so another thread may write or cancel while the handler runs.
class MemoryConn final : public detail::Conn {
 public:
  explicit MemoryConn(Call call) : call_(std::move(call)) {}
  ~MemoryConn() override { EndContext(); }

  // Serves the call; the bytes sent are in wire() afterwards.
  Answer Run(const Engine& engine);

  Result<size_t> ReadBody(char* buf, size_t n) override {
    // Takes no more than what is left, so a read past the end copies nothing and returns 0, the
    // end of the body.
    size_t take = std::min(n, call_.body.size() - read_);
    std::memcpy(buf, call_.body.data() + read_, take);
    read_ += take;
    return take;
  }
  Status Send(const iovec* iov, int count) override {
    std::string bytes;
    for (int i = 0; i < count; ++i) bytes.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    {
      std::lock_guard lock(mu_);
      // Checked under the same lock as the append, so a write goes into wire_ whole or not at all,
      // and nothing is added after an abort.
      if (shut_ || call_.context.Done()) return Fail(ClientGoneError());
      wire_ += bytes;
    }
    // Runs with mu_ released, so code set off by the callback can take the lock, for example
    // through AbortConnection. The bytes are in wire_ by then: a client that leaves here keeps
    // this write and loses the later ones.
    if (call_.on_write && !bytes.empty()) call_.on_write(bytes);
    return Ok();
  }
  bool Closing() const override { return closing_; }
  void SetClosing() override { closing_ = true; }
  int MinorVersion() const override { return call_.minor; }
  bool IsHead() const override { return call_.method == "HEAD"; }
  Context RequestContext() override {
    std::lock_guard lock(ctx_mu_);
    // Made on first use as a child of the call's context, so cancelling the parent ends it too;
    // later calls return the same one.
    if (!ctx_made_) {
      auto [ctx, cancel] = WithCancel(call_.context);
      ctx_ = ctx;
      cancel_ = cancel;
      ctx_made_ = true;
    }
    return ctx_;
  }
  void CancelRequest() override {
    std::lock_guard lock(ctx_mu_);
    // Empty when no context was asked for or it has already ended; cancelling then does nothing.
    if (cancel_) cancel_();
  }
  // No socket to hand over: a WebSocket upgrade fails as it would on a
  // connection that cannot be taken over.
  std::shared_ptr<detail::Socket> Hijack(std::string*) override { return nullptr; }
  void AbortConnection() override {
    std::lock_guard lock(mu_);
    closing_ = true;
    shut_ = true;
  }
  Error ClientGoneError() const override {
    return Errorf("write tcp {}: broken pipe", detail::JoinHostPort(call_.remote_ip, call_.remote_port));
  }
  const std::string& RemoteIP() const override { return call_.remote_ip; }
  int RemotePort() const override { return call_.remote_port; }

 private:
  void EndContext() {
    CancelFunc cancel;
    {
      std::lock_guard lock(ctx_mu_);
      // Moved out under the lock but called after it is released, so whatever the cancellation
      // wakes can call back into this connection without a deadlock. Clearing the fields makes the
      // destructor's call a no-op after Run, unless a context was asked for again.
      cancel = std::move(cancel_);
      cancel_ = nullptr;
      ctx_ = Context();
      ctx_made_ = false;
    }
    if (cancel) cancel();
  }

  Call call_;
  size_t read_ = 0;
  bool closing_ = false;

  std::mutex mu_;
  bool shut_ = false;
  std::string wire_;

  std::mutex ctx_mu_;
  bool ctx_made_ = false;
  Context ctx_;
  CancelFunc cancel_;
};

// Reads the answer in a.wire the way a client would.
void ParseWire(Answer& a, bool head) {
  http::response_parser<http::string_body> p;
  // Lets one put go on from the header into the body instead of stopping between them.
  p.eager(true);
  // A HEAD answer may announce a Content-Length with no body after it; without the skip the parser
  // would wait for those bytes and the answer would look cut short.
  p.skip(head);
  p.header_limit(std::numeric_limits<std::uint32_t>::max());
  p.body_limit(boost::none);
  bool chunk_open = false;
  // The parser keeps references to its callbacks.
  auto on_header = [&](std::uint64_t size, std::string_view, boost::beast::error_code&) {
    // The last chunk has size 0 and gets no entry, so chunks holds only the pieces with data.
    chunk_open = size > 0;
    if (chunk_open) a.chunks.emplace_back();
  };
  auto on_body = [&](std::uint64_t, std::string_view data, boost::beast::error_code&) -> std::uint64_t {
    if (chunk_open) a.chunks.back().append(data);
    return data.size();
  };
  p.on_chunk_header(on_header);
  p.on_chunk_body(on_body);
  boost::beast::error_code ec;
  size_t used = 0;
  while (!p.is_done() && used < a.wire.size()) {
    size_t n = p.put(boost::asio::buffer(a.wire.data() + used, a.wire.size() - used), ec);
    used += n;
    // need_more only says that the bytes offered end inside an element, so it is cleared. A round
    // that consumes nothing ends the loop, since offering the same bytes again would not help.
    if (ec == http::error::need_more) ec = {};
    if (ec || n == 0) break;
  }
  // An answer without a length ends where the connection does.
  if (!ec && !p.is_done() && p.is_header_done()) p.put_eof(ec);
  if (!p.is_header_done()) return;
  const auto& msg = p.get();
  a.status = static_cast<int>(msg.result_int());
  for (const auto& f : msg) a.header.Add(std::string(f.name_string()), std::string(f.value()));
  // The chunk callback takes the data in place of the string body, so a chunked body is joined
  // from its pieces.
  if (p.chunked()) {
    for (const auto& c : a.chunks) a.body += c;
  } else {
    a.body = msg.body();
  }
  // put_eof reports an error when a declared length or the last chunk was not reached, so a cut
  // answer is incomplete, while one without a declared length is complete at its end.
  a.complete = !ec && p.is_done();
}

// Settles the headers, the length and closing_ first, because BeginRequest takes the header by
// move. After the handler, the answer is finished before the request context ends, and EndRequest
// comes last.
Answer MemoryConn::Run(const Engine& engine) {
  Header header = call_.header;
  if (!header.Has("Host")) header.Set("Host", "127.0.0.1");
  int64_t length = static_cast<int64_t>(call_.body.size());
  if (header.Has("Transfer-Encoding")) {
    // With a transfer coding the length is not known ahead, which -1 stands for.
    length = -1;
  } else if (auto cl = header.Lookup("Content-Length")) {
    // A length set by the caller is passed on even when it differs from the body: "hello" with
    // Content-Length 3 gives 3. One that does not parse leaves the real size in length and the
    // header as it was.
    if (auto n = ParseInt(*cl)) length = *n;
  } else if (!call_.body.empty() || call_.method == "POST" || call_.method == "PUT" || call_.method == "PATCH") {
    header.Set("Content-Length", std::to_string(call_.body.size()));
  }
  closing_ = call_.minor == 0 ? !HasToken(header, "Connection", "keep-alive") : HasToken(header, "Connection", "close");

  Answer a;
  std::unique_ptr<Request> c = MakeRequest();
  if (!BeginRequest(*c, &engine, call_.method, call_.target, call_.minor, std::move(header), length)) {
    closing_ = true;
    iovec v{};
    std::string bad = detail::SimpleAnswer(400, "400 Bad Request");
    v.iov_base = bad.data();
    v.iov_len = bad.size();
    (void)Send(&v, 1);
  } else {
    if (auto failure = Dispatch(*c, engine)) a.failure = std::move(*failure);
    if (!FinishResponse(*c)) closing_ = true;
    EndContext();
    EndRequest(*c);
  }
  {
    // Copied under the lock that Send takes, in case another thread is still writing to the
    // stream.
    std::lock_guard lock(mu_);
    a.wire = wire_;
  }
  a.keep_alive = !closing_;
  ParseWire(a, IsHead());
  return a;
}

}  // namespace

Json Answer::JSON() const {
  auto j = ParseJson(body);
  return j ? *j : Json();
}

Answer Serve(const Engine& engine, Call call) {
  MemoryConn conn(std::move(call));
  return conn.Run(engine);
}

Answer Get(const Engine& engine, std::string target, Header header) {
  return Serve(engine, {.target = std::move(target), .header = std::move(header)});
}

// ---------------------------------------------------------------- loopback

LoopbackServer::LoopbackServer(std::shared_ptr<Engine> e, ServerOptions opts)
    : engine(std::move(e)), opts_(std::move(opts)) {
  // Overrides whatever the caller's options say. Port 0 lets the system pick a free one, so
  // servers in parallel tests do not collide; Port() tells which it was.
  opts_.host = "127.0.0.1";
  opts_.port = 0;
}

LoopbackServer::~LoopbackServer() { Stop(); }

Status LoopbackServer::Start() {
  server = std::make_unique<Server>(engine, opts_);
  return server->Start();
}

void LoopbackServer::Stop() {
  // Makes Stop harmless before Start and when repeated, which the destructor relies on.
  if (!server) return;
  (void)server->Shutdown(std::chrono::seconds(5));
  server.reset();
}

// The URL helpers build on this, so a URL taken before Start or after Stop has port 0.
int LoopbackServer::Port() const { return server ? server->Port() : 0; }

std::string LoopbackServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(Port()) + std::string(path);
}

std::string LoopbackServer::WSURL(std::string_view path) const {
  return "ws://127.0.0.1:" + std::to_string(Port()) + std::string(path);
}

}  // namespace tovarin::net::testing
