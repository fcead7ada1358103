// The listener and the connection threads. Requests are parsed with
// Beast's parser over our own deadline-aware socket; everything else
// (routing, answers) is plain code in router.cpp and request.cpp.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <thread>
#include <unordered_map>

#include "net/conn.hpp"
#include "net/router.hpp"
#include "net/server.hpp"

namespace tovarin::net {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using detail::Socket;

namespace {

// Listen or Serve after Shutdown.
const Error& ErrServerClosed() {
  static const Error e = Error::Sentinel("http: Server closed");
  return e;
}

// A Beast SyncReadStream over Socket with a deadline per phase. A request
// head waits for its first byte until the idle deadline, then has a fixed
// allowance from that byte on; its lines are counted as they arrive, so a
// head of too many fields is refused before the parser stores them. A body
// has a pause bound.
class DeadlineStream {
 public:
  explicit DeadlineStream(Socket* s) : s_(s) {}

  // Starts a head. `pending` is what is already buffered (a pipelined
  // request): bytes there mean the head has begun.
  void StartHead(std::optional<SteadyTime> idle_deadline, std::chrono::milliseconds head_timeout, size_t max_lines,
                 std::string_view pending) {
    head_ = true;
    deadline_ = idle_deadline;
    pause_ = std::chrono::milliseconds(0);
    head_timeout_ = head_timeout;
    max_lines_ = max_lines;
    head_begun_ = false;
    head_ended_ = false;
    too_many_lines_ = false;
    lines_ = 0;
    line_len_ = 0;
    if (!pending.empty()) Begin();
    CountLines(pending);
  }
  void SetPause(std::chrono::milliseconds p) {
    head_ = false;
    deadline_.reset();
    pause_ = p;
  }
  const Error& last_error() const { return last_error_; }
  // The head had more lines than allowed.
  bool too_many_lines() const { return too_many_lines_; }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    if (too_many_lines_) {
      ec = http::error::header_limit;
      return 0;
    }
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      std::optional<SteadyTime> deadline = deadline_;
      if (!deadline && pause_.count() > 0) deadline = std::chrono::steady_clock::now() + pause_;
      auto r = s_->ReadSome(static_cast<char*>(b.data()), b.size(), deadline);
      if (!r) {
        last_error_ = r.error();
        ec = IsError(r.error(), detail::ErrIOTimeout()) ? beast::error_code(beast::error::timeout)
                                                        : beast::error_code(boost::asio::error::connection_reset);
        return 0;
      }
      if (*r == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      if (head_) {
        if (!head_begun_) Begin();
        CountLines(std::string_view(static_cast<const char*>(b.data()), *r));
        if (too_many_lines_) {
          ec = http::error::header_limit;
          return 0;
        }
      }
      return *r;
    }
    return 0;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  void Begin() {
    head_begun_ = true;
    if (head_timeout_.count() > 0) {
      SteadyTime limit = std::chrono::steady_clock::now() + head_timeout_;
      if (!deadline_ || limit < *deadline_) deadline_ = limit;
    }
  }
  // Counts the head's lines up to its empty line. Empty lines before the
  // request line are not its end (and cost nothing to count past).
  void CountLines(std::string_view data) {
    for (char ch : data) {
      if (head_ended_) return;
      if (ch == '\n') {
        if (line_len_ == 0 && lines_ > 0) {
          head_ended_ = true;
          return;
        }
        if (line_len_ > 0 && ++lines_ > max_lines_ + 1) {
          too_many_lines_ = true;
          return;
        }
        line_len_ = 0;
      } else if (ch != '\r') {
        ++line_len_;
      }
    }
  }

  Socket* s_;
  std::optional<SteadyTime> deadline_;
  std::chrono::milliseconds pause_{0};
  Error last_error_;
  bool head_ = false;
  std::chrono::milliseconds head_timeout_{0};
  size_t max_lines_ = 0;
  bool head_begun_ = false;
  bool head_ended_ = false;
  bool too_many_lines_ = false;
  size_t lines_ = 0;
  size_t line_len_ = 0;
};

// Watches the sockets of the connections for the client going away (FIN or
// reset) and cancels the context of the request running on it, if any. A
// socket is watched once for its connection's life, so a request that makes
// its context pays no system call for it.
class GoneWatcher {
 public:
  GoneWatcher() {
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    epoll_ctl(epfd_, EPOLL_CTL_ADD, wake_, &ev);
    thread_ = std::thread([this] { Loop(); });
  }
  ~GoneWatcher() {
    stop_ = true;
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(wake_);
    ::close(epfd_);
  }

  // Starts watching a connection's socket.
  void Watch(uint64_t key, int fd) {
    {
      std::lock_guard lock(mu_);
      watched_[key] = Entry{};
    }
    epoll_event ev{};
    // Edge-triggered: the end of the stream is reported once.
    ev.events = EPOLLRDHUP | EPOLLET;
    ev.data.u64 = key;
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      std::lock_guard lock(mu_);
      watched_.erase(key);
    }
  }
  void Unwatch(uint64_t key, int fd) {
    epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
    std::lock_guard lock(mu_);
    watched_.erase(key);
  }
  // The running request's cancel; called at once when the client is already
  // gone.
  void Arm(uint64_t key, CancelFunc on_gone) {
    {
      std::lock_guard lock(mu_);
      auto it = watched_.find(key);
      if (it == watched_.end()) return;  // not watched: no way to tell
      if (!it->second.gone) {
        it->second.on_gone = std::move(on_gone);
        return;
      }
    }
    on_gone();
  }
  void Disarm(uint64_t key) {
    std::lock_guard lock(mu_);
    if (auto it = watched_.find(key); it != watched_.end()) it->second.on_gone = nullptr;
  }

 private:
  void Loop() {
    epoll_event events[64];
    while (!stop_) {
      int n = epoll_wait(epfd_, events, 64, -1);
      for (int i = 0; i < n; ++i) {
        uint64_t key = events[i].data.u64;
        if (key == 0) continue;
        CancelFunc fn;
        {
          std::lock_guard lock(mu_);
          auto it = watched_.find(key);
          if (it == watched_.end()) continue;
          it->second.gone = true;
          fn = std::move(it->second.on_gone);
          it->second.on_gone = nullptr;
        }
        if (fn) fn();
      }
    }
  }

  int epfd_ = -1;
  int wake_ = -1;
  std::atomic<bool> stop_{false};
  struct Entry {
    CancelFunc on_gone;
    bool gone = false;
  };
  std::mutex mu_;
  std::unordered_map<uint64_t, Entry> watched_;
  std::thread thread_;
};

enum class ConnState { kIdle, kActive, kHijacked };

// Why a request head is refused before routing (400 and close), if it is:
// a body framed by a transfer coding other than one "chunked" would be read
// as empty and its bytes served as another request; an HTTP/1.1 request
// must name exactly one host.
template <class Message>
std::optional<std::string> RefusedHead(const Message& msg, int minor) {
  size_t codings = 0;
  bool chunked_only = true;
  for (const auto& f : msg) {
    if (f.name() == http::field::transfer_encoding) {
      ++codings;
      std::string_view v = f.value();
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      if (!beast::iequals(v, "chunked")) chunked_only = false;
    }
  }
  if (codings > 1 || !chunked_only) return "400 Bad Request: unsupported transfer encoding";
  if (minor == 1) {
    const auto hosts =
        std::count_if(msg.begin(), msg.end(), [](const auto& f) { return f.name() == http::field::host; });
    if (hosts == 0) return "400 Bad Request: missing required Host header";
    if (hosts > 1) return "400 Bad Request: too many Host headers";
  }
  return std::nullopt;
}

// The listening socket, owned. The accept loop holds a share for as long as
// it runs, so the descriptor is closed only after the loop has left and its
// number cannot be reused under a pending accept4. Shutdown() wakes a
// blocked accept4 (it fails with EINVAL) without closing anything.
class ListenSocket {
 public:
  explicit ListenSocket(int fd) : fd_(fd) {}
  ~ListenSocket() { ::close(fd_); }
  ListenSocket(const ListenSocket&) = delete;
  ListenSocket& operator=(const ListenSocket&) = delete;

  int fd() const { return fd_; }
  void Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  const int fd_;
};

}  // namespace

class ConnImpl;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  std::shared_ptr<Engine> engine;
  ServerOptions opts;
  std::atomic<bool> shutting_down{false};
  tovarin::Context base;
  CancelFunc cancel_base;
  // The parent of request contexts: base's values without its
  // cancellation. Requests are not each registered on base (one lock every
  // request would share); when base ends, CancelAllRequests ends them.
  tovarin::Context request_parent;
  DoneRegistration base_watch;

  std::mutex mu;
  std::condition_variable cv;
  // Under mu: the listener until the stop, and accept loops still running.
  std::shared_ptr<ListenSocket> listener;
  int accept_loops = 0;
  std::unordered_map<uint64_t, ConnImpl*> conns;  // owned by their threads
  size_t evicting = 0;                            // conns closed to make room, not yet gone
  size_t threads = 0;                             // connection threads not yet signed off
  // Set when the Server went before some connection threads: the last of
  // them releases the state they run on.
  std::shared_ptr<Impl> abandoned;
  std::vector<std::weak_ptr<Socket>> hijacked;
  std::thread serve_thread;
  std::atomic<uint64_t> next_key{1};
  std::unique_ptr<GoneWatcher> watcher = std::make_unique<GoneWatcher>();

  ~Impl() {
    if (cancel_base) cancel_base();
  }

  void AcceptLoop();
  void StartConn(int fd);
  // Closes the connection idle (or sending an unfinished head) the longest;
  // false when every connection is busy. Under mu.
  bool EvictOldestIdleLocked();
  void CancelAllRequests();
};

class ConnImpl final : public detail::Conn {
 public:
  ConnImpl(std::shared_ptr<Server::Impl> impl, int fd, uint64_t id)
      : impl_(std::move(impl)), sock_(std::make_shared<Socket>(fd)), id_(id), stream_(sock_.get()) {}

  void Run();
  void DrainBeforeClose();

  // Under impl_->mu. idle_since: when the connection last began to wait
  // for a request (or to receive one's head); evicted: closed to make room.
  ConnState state = ConnState::kIdle;
  SteadyTime idle_since = std::chrono::steady_clock::now();
  bool evicted = false;
  Socket& sock() { return *sock_; }

  Result<size_t> ReadBody(char* buf, size_t n) override;
  Status Send(const iovec* iov, int count) override {
    answer_started_ = true;
    return sock_->WriteAll(iov, count, PauseDeadline(), impl_->opts.idle_timeout);
  }
  // The bound on the next pause; none when the idle time-out is off.
  std::optional<SteadyTime> PauseDeadline() const {
    if (impl_->opts.idle_timeout.count() <= 0) return std::nullopt;
    return std::chrono::steady_clock::now() + impl_->opts.idle_timeout;
  }
  bool Closing() const override { return closing_; }
  void SetClosing() override { closing_ = true; }
  int MinorVersion() const override { return minor_; }
  bool IsHead() const override { return head_; }
  Context RequestContext() override;
  void CancelRequest() override {
    std::lock_guard lock(ctx_mu_);
    if (cancel_) cancel_();
  }
  // The running request's cancel (nullptr when it made no context).
  CancelFunc CurrentCancel() {
    std::lock_guard lock(ctx_mu_);
    return cancel_;
  }
  std::shared_ptr<Socket> Hijack(std::string* leftover) override;
  void AbortConnection() override {
    // A plain FIN: what arrived stays readable, the answer just stops.
    closing_ = true;
    sock_->Shutdown();
  }
  const std::string& RemoteIP() const override { return sock_->remote_ip(); }
  int RemotePort() const override { return sock_->remote_port(); }
  Error ClientGoneError() const override { return sock_->PeerGoneError(); }

 private:
  bool ServeOne(Request& c);
  void EndContext();
  void SetState(ConnState s) {
    std::lock_guard lock(impl_->mu);
    state = s;
  }
  Status WriteSimple(int code, std::string_view body);

  std::shared_ptr<Server::Impl> impl_;
  std::shared_ptr<Socket> sock_;
  uint64_t id_;
  DeadlineStream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  bool closing_ = false;
  bool head_ = false;
  int minor_ = 1;
  bool body_done_ = true;
  bool expect_continue_ = false;
  // Some of the answer went out: an interim "100 Continue" may no longer
  // be sent.
  bool answer_started_ = false;
  bool hijacked_ = false;

  std::mutex ctx_mu_;
  bool ctx_made_ = false;
  Context ctx_;
  CancelFunc cancel_;
};

Context ConnImpl::RequestContext() {
  std::lock_guard lock(ctx_mu_);
  if (!ctx_made_) {
    auto [ctx, cancel] = WithCancel(impl_->request_parent);
    ctx_ = ctx;
    cancel_ = cancel;
    ctx_made_ = true;
    impl_->watcher->Arm(id_, cancel);
    // Made after the server's context ended: CancelAllRequests has gone by.
    if (impl_->base.Done()) cancel();
  }
  return ctx_;
}

void Server::Impl::CancelAllRequests() {
  std::vector<CancelFunc> cancels;
  {
    std::lock_guard lock(mu);
    for (auto& [id, conn] : conns) {
      if (auto c = conn->CurrentCancel()) cancels.push_back(std::move(c));
    }
  }
  for (auto& c : cancels) c();
}

void ConnImpl::EndContext() {
  CancelFunc cancel;
  {
    std::lock_guard lock(ctx_mu_);
    if (!ctx_made_) return;
    impl_->watcher->Disarm(id_);
    cancel = std::move(cancel_);
    cancel_ = nullptr;
    ctx_ = Context();
    ctx_made_ = false;
  }
  if (cancel) cancel();
}

std::shared_ptr<Socket> ConnImpl::Hijack(std::string* leftover) {
  hijacked_ = true;
  closing_ = true;
  if (leftover) {
    auto data = buffer_.data();
    leftover->assign(static_cast<const char*>(data.data()), data.size());
    buffer_.consume(buffer_.size());
  }
  std::lock_guard lock(impl_->mu);
  state = ConnState::kHijacked;
  std::erase_if(impl_->hijacked, [](const std::weak_ptr<Socket>& w) { return w.expired(); });
  impl_->hijacked.push_back(sock_);
  if (impl_->shutting_down) sock_->Shutdown();
  return sock_;
}

Result<size_t> ConnImpl::ReadBody(char* buf, size_t n) {
  if (body_done_ || !parser_ || hijacked_ || n == 0) return size_t{0};
  if (expect_continue_) {
    expect_continue_ = false;
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!answer_started_) {
      if (auto st = sock_->WriteAll(std::string_view(kContinue, sizeof kContinue - 1), PauseDeadline()); !st) {
        return Fail(st.error());
      }
    }
  }
  stream_.SetPause(impl_->opts.idle_timeout);
  for (;;) {
    auto& body = parser_->get().body();
    body.data = buf;
    body.size = n;
    body.more = true;
    beast::error_code ec;
    http::read_some(stream_, buffer_, *parser_, ec);
    if (ec == http::error::need_buffer) ec = {};
    size_t got = n - body.size;
    body.data = nullptr;
    body.size = 0;
    if (parser_->is_done()) body_done_ = true;
    if (ec) {
      closing_ = true;
      body_done_ = true;
      if (got > 0) return got;
      if (ec == beast::error::timeout) return Fail(stream_.last_error());
      if (ec == http::error::partial_message || ec == boost::asio::error::eof) return Fail("unexpected EOF");
      if (!stream_.last_error().ok()) return Fail(stream_.last_error());
      return Fail(Errorf("http: invalid request body: {}", ec.message()));
    }
    if (got > 0 || body_done_) return got;
  }
}

Status ConnImpl::WriteSimple(int code, std::string_view body) {
  return sock_->WriteAll(detail::SimpleAnswer(code, body), std::chrono::steady_clock::now() + std::chrono::seconds(5));
}

void ConnImpl::Run() {
  impl_->watcher->Watch(id_, sock_->fd());
  struct Unwatch {
    ConnImpl* self;
    ~Unwatch() { self->impl_->watcher->Unwatch(self->id_, self->sock_->fd()); }
  } unwatch{this};
  std::unique_ptr<Request> req = MakeRequest();
  while (ServeOne(*req)) {
  }
  if (!hijacked_) {
    ::shutdown(sock_->fd(), SHUT_WR);
    DrainBeforeClose();
  }
}

// Closing a socket with input it never read makes the kernel reset the
// connection, and a client still sending then fails, or loses the answer
// that ended the connection (a 431 for a head over its limit, say). What is
// still arriving is read and dropped for a short while first; the answer
// and its end of stream are already on their way.
void ConnImpl::DrainBeforeClose() {
  int pending = 0;
  if (::ioctl(sock_->fd(), FIONREAD, &pending) != 0 || pending <= 0) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  char scratch[16 * 1024];
  size_t drained = 0;
  while (drained < (size_t{8} << 20)) {
    auto r = sock_->ReadSome(scratch, sizeof scratch, deadline);
    if (!r || *r == 0) return;
    drained += *r;
  }
}

// Serves one request; false when the connection is done.
bool ConnImpl::ServeOne(Request& c) {
  {
    std::lock_guard lock(impl_->mu);
    state = ConnState::kIdle;
    idle_since = std::chrono::steady_clock::now();
    if (impl_->shutting_down || evicted) return false;
  }
  parser_.emplace();
  parser_->header_limit(impl_->opts.max_header_bytes);
  parser_->body_limit(boost::none);
  {
    auto pending = buffer_.data();
    stream_.StartHead(PauseDeadline(), impl_->opts.head_timeout, impl_->opts.max_header_lines,
                      std::string_view(static_cast<const char*>(pending.data()), pending.size()));
  }
  beast::error_code ec;
  try {
    http::read_header(stream_, buffer_, *parser_, ec);
    // A pipelined head may have been parsed from the buffer alone.
    if (stream_.too_many_lines()) ec = http::error::header_limit;
  } catch (const std::length_error&) {
    // One field longer than the parser's fields can hold.
    (void)WriteSimple(431, "431 Request Header Fields Too Large");
    return false;
  } catch (...) {
    (void)WriteSimple(400, "400 Bad Request");
    return false;
  }
  if (ec) {
    if (ec == http::error::header_limit) {
      (void)WriteSimple(431, "431 Request Header Fields Too Large");
    } else if (ec != boost::asio::error::eof && ec != http::error::end_of_stream && ec != beast::error::timeout &&
               ec != boost::asio::error::connection_reset && ec != http::error::partial_message) {
      (void)WriteSimple(400, "400 Bad Request");
    }
    return false;
  }
  SetState(ConnState::kActive);
  auto& msg = parser_->get();
  minor_ = msg.version() == 10 ? 0 : 1;
  answer_started_ = false;
  if (auto refused = RefusedHead(msg, minor_)) {
    (void)WriteSimple(400, *refused);
    return false;
  }
  closing_ = !parser_->keep_alive() || impl_->shutting_down.load();
  head_ = msg.method() == http::verb::head;
  body_done_ = parser_->is_done();
  expect_continue_ = false;
  if (!body_done_ && minor_ == 1) {
    auto it = msg.find(http::field::expect);
    if (it != msg.end() && beast::iequals(it->value(), "100-continue")) expect_continue_ = true;
  }
  Header header;
  for (const auto& f : msg) header.Add(std::string(f.name_string()), std::string(f.value()));
  int64_t length = 0;
  if (auto cl = parser_->content_length()) {
    length = static_cast<int64_t>(*cl);
  } else if (parser_->chunked()) {
    length = -1;
  }
  Status begun = BeginRequest(c, impl_->engine.get(), std::string(msg.method_string()), std::string(msg.target()),
                              minor_, std::move(header), length);
  if (!begun) {
    (void)WriteSimple(400, "400 Bad Request");
    return false;
  }
  if (auto failure = Dispatch(c, *impl_->engine); failure && impl_->opts.on_handler_failure) {
    impl_->opts.on_handler_failure(*failure);
  }
  if (hijacked_) {
    EndContext();
    EndRequest(c);
    return false;
  }
  if (impl_->shutting_down) closing_ = true;
  if (!FinishResponse(c)) closing_ = true;
  EndContext();
  EndRequest(c);
  {
    // The answer is complete: from here on a shutdown closes the
    // connection at once instead of waiting for a client stalled in a body.
    std::lock_guard lock(impl_->mu);
    state = ConnState::kIdle;
    idle_since = std::chrono::steady_clock::now();
    if (impl_->shutting_down) closing_ = true;
  }
  // A client that asked to be told before sending its body was never told
  // (the answer came first): what follows may be that body or the next
  // request, so the connection cannot carry on.
  if (expect_continue_) closing_ = true;
  if (!closing_ && !body_done_) {
    // Read what the handler left of the body so the connection can carry
    // the next request; give up on large leftovers.
    char scratch[16 * 1024];
    size_t drained = 0;
    while (!body_done_ && drained <= (256 << 10)) {
      auto r = ReadBody(scratch, sizeof scratch);
      if (!r || *r == 0) break;
      drained += *r;
    }
    if (!body_done_) closing_ = true;
  }
  return !closing_;
}

// ---------------------------------------------------------------- server

namespace {

struct ThreadArg {
  std::shared_ptr<Server::Impl> impl;
  std::unique_ptr<ConnImpl> conn;
  uint64_t id;
};

void* ConnThread(void* p) {
  std::unique_ptr<ThreadArg> arg(static_cast<ThreadArg*>(p));
  try {
    arg->conn->Run();
  } catch (...) {
  }
  Server::Impl* impl = arg->impl.get();
  {
    std::lock_guard lock(impl->mu);
    impl->conns.erase(arg->id);
    if (arg->conn->evicted) --impl->evicting;
  }
  arg->conn.reset();  // closes the socket
  // Drop our share first: the Server keeps Impl alive until every
  // connection thread has signed off below, so Impl is never destroyed
  // on a connection thread, unless the Server gave up waiting for us.
  arg.reset();
  std::shared_ptr<Server::Impl> last;
  {
    std::lock_guard lock(impl->mu);
    if (--impl->threads == 0) last = std::move(impl->abandoned);
    impl->cv.notify_all();
  }
  return nullptr;
}

}  // namespace

void Server::Impl::StartConn(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  uint64_t id = next_key.fetch_add(1);
  {
    std::lock_guard lock(mu);
    if (conns.size() - evicting >= opts.max_connections && !EvictOldestIdleLocked()) {
      static const char kBusy[] = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(fd);
      return;
    }
  }
  auto arg = std::make_unique<ThreadArg>(ThreadArg{shared_from_this(), nullptr, id});
  arg->conn = std::make_unique<ConnImpl>(shared_from_this(), fd, id);
  {
    std::lock_guard lock(mu);
    conns[id] = arg->conn.get();
    ++threads;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, opts.stack_size < 65536 ? 65536 : opts.stack_size);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  int rc = pthread_create(&t, &attr, ConnThread, arg.get());
  pthread_attr_destroy(&attr);
  if (rc == 0) {
    (void)arg.release();  // the thread owns it now
    return;
  }
  std::lock_guard lock(mu);
  conns.erase(id);
  --threads;
  // arg goes on the way out, closing the socket.
}

bool Server::Impl::EvictOldestIdleLocked() {
  ConnImpl* oldest = nullptr;
  for (auto& [id, conn] : conns) {
    if (conn->state != ConnState::kIdle || conn->evicted) continue;
    if (!oldest || conn->idle_since < oldest->idle_since) oldest = conn;
  }
  if (!oldest) return false;
  // Its thread wakes from the read, finds the connection gone and signs
  // off; until then it is counted apart so the cap holds for new ones.
  oldest->evicted = true;
  ++evicting;
  oldest->sock().Shutdown();
  return true;
}

void Server::Impl::AcceptLoop() {
  std::shared_ptr<ListenSocket> ls;
  {
    std::lock_guard lock(mu);
    if (shutting_down || !listener) return;
    ls = listener;
    ++accept_loops;
  }
  int backoff_ms = 5;
  while (!shutting_down) {
    int fd = ::accept4(ls->fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (shutting_down) break;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors: back off as a temporary condition.
        std::this_thread::sleep_for(std::chrono::milliseconds(backoff_ms));
        backoff_ms = std::min(backoff_ms * 2, 1000);
        continue;
      }
      break;
    }
    backoff_ms = 5;
    StartConn(fd);
  }
  ls.reset();  // before signing off: Shutdown holds the last share and closes it
  std::lock_guard lock(mu);
  --accept_loops;
  cv.notify_all();
}

Server::Server(std::shared_ptr<Engine> engine, ServerOptions opts) : impl_(std::make_shared<Impl>()) {
  impl_->engine = std::move(engine);
  impl_->opts = std::move(opts);
  auto [ctx, cancel] = WithCancel(impl_->opts.base_context);
  impl_->base = ctx;
  impl_->cancel_base = cancel;
  impl_->request_parent = ctx.WithoutCancel();
  std::weak_ptr<Impl> weak = impl_;
  impl_->base_watch = ctx.OnDone([weak] {
    if (auto impl = weak.lock()) impl->CancelAllRequests();
  });
}

Server::~Server() {
  bool running = false;
  {
    std::lock_guard lock(impl_->mu);
    running = impl_->listener != nullptr && !impl_->shutting_down;
  }
  if (running) (void)Shutdown(std::chrono::nanoseconds(0));
  if (impl_->serve_thread.joinable()) impl_->serve_thread.join();
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, std::chrono::seconds(5), [&] { return impl_->threads == 0; })) {
    // A handler ignores its context and its socket: leave it the state it
    // runs on rather than free that state under it. The last connection
    // thread to sign off lets it go.
    impl_->abandoned = impl_;
  }
}

Status Server::Listen() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->shutting_down) return Fail(ErrServerClosed());
    if (impl_->listener) return Ok();
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string port = std::to_string(impl_->opts.port);
  const char* host = impl_->opts.host.empty() ? nullptr : impl_->opts.host.c_str();
  int rc = getaddrinfo(host, port.c_str(), &hints, &res);
  if (rc != 0) return Fail(Errorf("listen tcp {}: lookup {}: {}", Addr(), impl_->opts.host, gai_strerror(rc)));
  int last_err = 0;
  int fd = -1;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_err = errno;
      continue;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) break;
    last_err = errno;
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd < 0) {
    return Fail(Errorf("listen tcp {}: bind: {}", detail::JoinHostPort(impl_->opts.host, impl_->opts.port),
                       detail::ErrnoText(last_err)));
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  int bound = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  auto ls = std::make_shared<ListenSocket>(fd);
  {
    std::lock_guard lock(impl_->mu);
    // A Shutdown that came while we bound wins: ls closes on the way out.
    if (impl_->shutting_down) return Fail(ErrServerClosed());
    impl_->listener = std::move(ls);
  }
  port_ = bound;
  return Ok();
}

Status Server::Serve() {
  if (auto st = Listen(); !st) {
    // Shut down before it got to accept: that is the normal end too.
    if (IsError(st.error(), ErrServerClosed())) return Ok();
    return st;
  }
  impl_->AcceptLoop();
  return Ok();
}

Status Server::Start() {
  TOVARIN_TRY(Listen());
  auto impl = impl_;
  impl_->serve_thread = std::thread([impl] { impl->AcceptLoop(); });
  return Ok();
}

std::string Server::Addr() const { return detail::JoinHostPort(impl_->opts.host, port_.load()); }

size_t Server::OpenConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

size_t Server::IdleConnections() const {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  for (const auto& [id, conn] : impl_->conns) {
    if (conn->state == ConnState::kIdle && !conn->evicted) ++n;
  }
  return n;
}

Status Server::Shutdown(std::chrono::nanoseconds grace) {
  auto [ctx, cancel] = WithTimeout(Context(), grace);
  CancelGuard guard(cancel);
  return Shutdown(ctx);
}

Status Server::Shutdown(const tovarin::Context& ctx) {
  auto& impl = *impl_;
  std::shared_ptr<ListenSocket> ls;
  {
    std::lock_guard lock(impl.mu);
    impl.shutting_down = true;
    ls = impl.listener;
  }
  // Wakes accept4; the loop sees shutting_down and leaves. The descriptor
  // stays open until the loop has let go of it.
  if (ls) ls->Shutdown();
  if (impl.serve_thread.joinable() && impl.serve_thread.get_id() != std::this_thread::get_id()) {
    impl.serve_thread.join();
  }
  {
    std::unique_lock lock(impl.mu);
    // Also a loop run by Serve() on a caller's thread.
    impl.cv.wait(lock, [&] { return impl.accept_loops == 0; });
    for (auto& [id, conn] : impl.conns) {
      if (conn->state == ConnState::kIdle) conn->sock().Shutdown();
    }
    for (auto& w : impl.hijacked) {
      if (auto s = w.lock()) s->Shutdown();
    }
    impl.hijacked.clear();
  }
  auto wake = ctx.OnDone([impl = impl_] {
    std::lock_guard lock(impl->mu);
    impl->cv.notify_all();
  });
  Status result = Ok();
  {
    std::unique_lock lock(impl.mu);
    impl.cv.wait(lock, [&] { return impl.conns.empty() || ctx.Done(); });
    if (!impl.conns.empty()) {
      result = Fail(ctx.Err());
      // Past the deadline: close every socket (so nothing more reaches
      // the clients), then end every request's context.
      for (auto& [id, conn] : impl.conns) conn->sock().Shutdown();
      lock.unlock();
      impl.cancel_base();
      lock.lock();
      // Threads now return promptly unless a handler ignores its context;
      // give them a moment, then leave them to finish on their own.
      impl.cv.wait_for(lock, std::chrono::seconds(2), [&] { return impl.conns.empty(); });
    }
  }
  {
    std::lock_guard lock(impl.mu);
    impl.listener.reset();
  }
  ls.reset();  // the last share: closes the descriptor
  return result;
}

}  // namespace tovarin::net
