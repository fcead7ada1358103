// WebSocket framing over our own socket. The framing is small enough to
// own, and owning it lets one thread read while others write: the reader's
// automatic pong and close replies take the same write lock as everyone.
#include "net/websocket.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>

#include "common/text.hpp"
#include "common/uuid.hpp"
#include "net/conn.hpp"
#include "net/request.hpp"

namespace tovarin::net {

namespace {

constexpr uint8_t kOpContinuation = 0x0;
constexpr uint8_t kOpText = 0x1;
constexpr uint8_t kOpBinary = 0x2;
constexpr uint8_t kOpClose = 0x8;
constexpr uint8_t kOpPing = 0x9;
constexpr uint8_t kOpPong = 0xA;

// Fixed by the WebSocket protocol: both ends must append the same text, or their accept keys
// differ.
const char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Hashes the key as sent, still in Base64, followed by kGuid, and encodes the 20-byte digest as 28
// characters. Upgrade sends the result; Dial computes it from its own key and compares.
std::string AcceptKey(std::string_view key) {
  std::string s(key);
  s += kGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest);
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Whether a comma-separated header value holds token (case-insensitive).
bool HeaderHasToken(const Header& h, std::string_view name, std::string_view token) {
  // A header may occur more than once and each value may list several tokens: "Connection:
  // keep-alive, Upgrade" holds "upgrade".
  for (const auto& v : h.Values(name)) {
    for (const auto& item : Split(v, ",")) {
      if (EqualFold(TrimSpace(item), token)) return true;
    }
  }
  return false;
}

std::string CloseText(uint16_t code) {
  switch (code) {
    case 1000: return "(normal)";
    case 1001: return "(going away)";
    case 1002: return "(protocol error)";
    case 1003: return "(unsupported data)";
    case 1005: return "(no status)";
    case 1006: return "(abnormal closure)";
    case 1007: return "(invalid payload data)";
    case 1008: return "(policy violation)";
    case 1009: return "(message too big)";
    case 1010: return "(mandatory extension missing)";
    case 1011: return "(internal server error)";
    default: return "";
  }
}

// Builds the readable text and the payload that AsCloseError looks for. Code 1001 with reason
// "bye" gives "websocket: close 1001 (going away): bye"; a code CloseText does not know stays
// bare, as in "websocket: close 3000".
Error MakeCloseError(uint16_t code, std::string reason) {
  std::string text = fmt::format("websocket: close {}", code);
  if (auto t = CloseText(code); !t.empty()) text += " " + t;
  if (!reason.empty()) text += ": " + reason;
  Error e = Error::New(text);
  e.SetPayload(std::make_shared<CloseError>(CloseError{code, std::move(reason)}));
  return e;
}

// Each thread has its own generator, seeded on its first call, so connections written from
// different threads share no generator state and need no lock here.
uint32_t MaskKey() {
  thread_local std::mt19937 rng([] {
    std::string seed = RandomBytes(4);
    uint32_t v = 0;
    std::memcpy(&v, seed.data(), std::min<size_t>(4, seed.size()));
    return v;
  }());
  return rng();
}

// Codes a peer may put in a close frame: 1000-1003, 1007-1011 (1004 is
// reserved, 1005, 1006 and 1015 never go on the wire), and 3000-4999 for
// libraries and applications.
bool SendableCloseCode(uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;
  switch (code) {
    case 1000:
    case 1001:
    case 1002:
    case 1003:
    case 1007:
    case 1008:
    case 1009:
    case 1010:
    case 1011: return true;
    default: return false;
  }
}

}  // namespace

// Gives a copy of the payload. In this code a close frame from the peer or an end of stream (1006)
// produces one; the errors of FailWith and of the read limit carry none and give nullopt.
std::optional<CloseError> AsCloseError(const Error& err) {
  if (auto p = AsError<CloseError>(err)) return *p;
  return std::nullopt;
}

// State shared by the reader and the writers. Reads pass the gate (EnterRead, ReadLocked,
// LeaveRead), writes take wmu in WriteFrame. The reader takes wmu for its replies while it is
// inside the gate, so code holding wmu must never wait for the gate.
struct WebSocket::Impl {
  std::shared_ptr<detail::Socket> sock;
  // Decides masking both ways: a client masks what it writes and refuses masked frames, a server
  // does the reverse.
  bool client = false;

  // Reading (one thread at a time: Close may read from another). A gate of
  // a plain mutex and a flag rather than a timed mutex: Close waits for it
  // with a deadline, and the thread sanitizer does not see a timed mutex's
  // timed lock, which makes it report the reads as races.
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool reading = false;
  // Returns false only when the deadline passes with another reader still inside; a free gate is
  // entered even after the deadline. Each true result needs a LeaveRead, or later readers wait for
  // ever.
  bool EnterRead(std::optional<SteadyTime> until) {
    std::unique_lock lock(gate_mu);
    if (until) {
      if (!gate_cv.wait_until(lock, *until, [&] { return !reading; })) return false;
    } else {
      gate_cv.wait(lock, [&] { return !reading; });
    }
    reading = true;
    return true;
  }
  void LeaveRead() {
    {
      std::lock_guard lock(gate_mu);
      reading = false;
    }
    // Notified after the lock is released, so a woken reader can take gate_mu at once.
    gate_cv.notify_all();
  }
  // Bytes before rpos are consumed, those from rpos on are still to be parsed. Dial puts here what
  // arrived behind the handshake answer.
  std::string rbuf;
  size_t rpos = 0;
  std::optional<SteadyTime> read_deadline;
  int64_t read_limit = 0;
  std::function<void(std::string_view)> on_pong;
  std::function<void(std::string_view)> on_ping;
  Error read_err;

  // Writing. The deadline has a lock of its own, so setting it never waits
  // behind a write that is blocked on a client that does not read.
  std::mutex wmu;
  // Guarded by wmu, as is write_err. Once set, WriteFrame refuses further frames, since nothing
  // may follow a close.
  bool close_sent = false;
  // Set by the first failed write: the stream may end inside a frame, so
  // nothing more can be written, and the socket is shut so reads end too.
  Error write_err;
  std::mutex dmu;
  std::optional<SteadyTime> write_deadline;
  std::chrono::nanoseconds default_write_wait = std::chrono::seconds(30);

  // Frames written by the caller go by its deadline, or the default wait
  // when it set none; automatic replies (pong, close) always by the wait.
  SteadyTime DeadlineFor(bool reply) {
    std::lock_guard lock(dmu);
    const SteadyTime bound = std::chrono::steady_clock::now() + default_write_wait;
    // With a caller deadline 5 s away and the default wait of 30 s, the caller's own frame gets 5
    // s and an automatic pong 30 s.
    if (reply || !write_deadline) return bound;
    return *write_deadline;
  }

  // Makes at least n unread bytes available, counted from rpos: Need(4) after Need(2) asks for two
  // more, not four. Erasing and appending move the bytes, so callers index from rpos afresh and
  // keep no pointer into rbuf across a call.
  Status Need(size_t n) {
    while (rbuf.size() - rpos < n) {
      // Consumed bytes are dropped when nothing follows them or when 64 KiB have piled up, so the
      // rest is not shifted for each small frame.
      if (rpos > 0 && (rpos == rbuf.size() || rpos >= (64 << 10))) {
        rbuf.erase(0, rpos);
        rpos = 0;
      }
      char tmp[16 * 1024];
      TOVARIN_ASSIGN_OR_RETURN(auto r, sock->ReadSome(tmp, sizeof tmp, read_deadline));
      // 1006 stands for a connection that ended without a close frame; it is reported to the
      // caller and never sent.
      if (r == 0) return Fail(MakeCloseError(1006, "unexpected EOF"));
      rbuf.append(tmp, r);
    }
    return Ok();
  }

  // Sends payload as one unfragmented frame. wmu is held until the write ends, so frames from
  // different threads cannot mix and close_sent and write_err are checked and set in one step with
  // the write.
  Status WriteFrame(uint8_t op, std::string_view payload, bool reply = false) {
    std::lock_guard lock(wmu);
    if (!write_err.ok()) return Fail(write_err);
    if (close_sent) return Fail("websocket: close sent");
    // Set before the write is tried, so a close goes out at most once: the reader's echo after our
    // own close is refused above.
    if (op == kOpClose) close_sent = true;
    std::string head;
    // 0x80 marks the last fragment, so a text frame starts with 0x81 and a close with 0x88.
    head.push_back(static_cast<char>(0x80 | op));
    uint8_t mask_bit = client ? 0x80 : 0;
    size_t n = payload.size();
    // The length takes the shortest of three forms: up to 125 in this byte, up to 65535 in two
    // bytes after the marker 126, else in eight bytes after 127, high byte first. A server's
    // 300-byte payload is written as 126, 1, 44.
    if (n < 126) {
      head.push_back(static_cast<char>(mask_bit | n));
    } else if (n <= 0xffff) {
      head.push_back(static_cast<char>(mask_bit | 126));
      head.push_back(static_cast<char>(n >> 8));
      head.push_back(static_cast<char>(n & 0xff));
    } else {
      head.push_back(static_cast<char>(mask_bit | 127));
      for (int i = 7; i >= 0; --i) head.push_back(static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xff));
    }
    // Declared outside the branch because payload views it until WriteAll returns. Masking works
    // on this copy, so the caller's bytes stay as they are.
    std::string masked;
    if (client) {
      uint32_t key = MaskKey();
      char k[4];
      std::memcpy(k, &key, 4);
      head.append(k, 4);
      masked.assign(payload);
      for (size_t i = 0; i < masked.size(); ++i) masked[i] = static_cast<char>(masked[i] ^ k[i & 3]);
      payload = masked;
    }
    iovec v[2] = {{head.data(), head.size()}, {const_cast<char*>(payload.data()), payload.size()}};
    // The deadline is worked out here, with wmu held, so time spent waiting behind another writer
    // does not use up the default wait.
    Status st = sock->WriteAll(v, 2, DeadlineFor(reply));
    if (!st) {
      write_err = st.error();
      sock->Shutdown();
    }
    return st;
  }

  // Fails the connection: a close frame with the code, then the error.
  Status FailWith(uint16_t code, std::string_view why) {
    (void)WriteFrame(kOpClose, CloseBody(code, ""), /*reply=*/true);
    // The outcome of the close frame is ignored, so the caller learns the real reason even when
    // that frame could not go out.
    return Fail(Errorf("websocket: {}", why));
  }
  // Like FailWith, this never returns success, so the tests of its result in ReadInner always
  // leave the function.
  Status Protocol(std::string_view why) { return FailWith(kCloseProtocolError, why); }

  // Code 1000 becomes the bytes 0x03 0xE8, followed by the reason. A control frame holds at most
  // 125 bytes and the code takes two, hence the cut at 123. Code 0 gives an empty body and drops
  // the reason.
  static std::string CloseBody(uint16_t code, std::string_view reason) {
    if (code == 0) return {};
    std::string body;
    body.push_back(static_cast<char>(code >> 8));
    body.push_back(static_cast<char>(code & 0xff));
    body.append(reason.substr(0, 123));
    return body;
  }

  Result<WsMessage> Read() {
    (void)EnterRead(std::nullopt);
    auto r = ReadLocked();
    LeaveRead();
    return r;
  }

  // The caller must hold the gate. The first error is final and returned by each later read, a
  // timeout included: the fragments ReadInner had gathered are lost with it, so a later read could
  // not finish that message.
  Result<WsMessage> ReadLocked() {
    if (!read_err.ok()) return Fail(read_err);
    auto r = ReadInner();
    if (!r) read_err = r.error();
    return r;
  }

  // Reads frames until one completes a message. Control frames may come between fragments; they
  // end in continue, which leaves msg and in_message untouched. Text "Hel" without fin, then a
  // ping, then a continuation "lo" with fin gives "Hello" and one pong.
  Result<WsMessage> ReadInner() {
    WsMessage msg;
    bool in_message = false;
    for (;;) {
      if (auto st = Need(2); !st) return Fail(st.error());
      auto b0 = static_cast<uint8_t>(rbuf[rpos]);
      auto b1 = static_cast<uint8_t>(rbuf[rpos + 1]);
      bool fin = b0 & 0x80;
      uint8_t op = b0 & 0x0f;
      bool masked = b1 & 0x80;
      uint64_t len = b1 & 0x7f;
      size_t head = 2;
      // These bits belong to extensions, and neither Upgrade nor Dial negotiates one, so a set bit
      // has no meaning here.
      if (b0 & 0x70) {
        if (auto st = Protocol("unexpected reserved bits"); !st) return Fail(st.error());
      }
      // Frames from a client must be masked and those from a server must not, so equal flags are
      // an error on either side.
      if (masked == client) {
        if (auto st = Protocol(client ? "masked frame from server" : "unmasked frame from client"); !st) {
          return Fail(st.error());
        }
      }
      if (len == 126) {
        if (auto st = Need(4); !st) return Fail(st.error());
        // The casts through uint8_t keep bytes from 0x80 up from being sign-extended where char is
        // signed.
        len = (static_cast<uint64_t>(static_cast<uint8_t>(rbuf[rpos + 2])) << 8) | static_cast<uint8_t>(rbuf[rpos + 3]);
        head = 4;
      } else if (len == 127) {
        if (auto st = Need(10); !st) return Fail(st.error());
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<uint8_t>(rbuf[rpos + 2 + static_cast<size_t>(i)]);
        head = 10;
      }
      bool control = op >= 0x8;
      if (control && (!fin || len > 125)) {
        if (auto st = Protocol("invalid control frame"); !st) return Fail(st.error());
      }
      // Decided from the header, before the payload is buffered, and over all fragments so far:
      // with a limit of 1000 and 600 bytes gathered, a 500-byte fragment fails. Control frames do
      // not count.
      if (!control && read_limit > 0 && msg.data.size() + len > static_cast<uint64_t>(read_limit)) {
        (void)WriteFrame(kOpClose, CloseBody(kCloseMessageTooBig, ""), /*reply=*/true);
        sock->Shutdown();
        return Fail("websocket: read limit exceeded");
      }
      // Holds even without a read limit, and keeps the sum passed to Need below from wrapping in
      // 64 bits.
      if (len > (uint64_t{1} << 40)) {
        if (auto st = Protocol("frame too large"); !st) return Fail(st.error());
      }
      size_t mask_len = masked ? 4 : 0;
      if (auto st = Need(head + mask_len + len); !st) return Fail(st.error());
      char key[4] = {0, 0, 0, 0};
      if (masked) std::memcpy(key, rbuf.data() + rpos + head, 4);
      std::string payload = rbuf.substr(rpos + head + mask_len, len);
      rpos += head + mask_len + len;
      if (masked) {
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i & 3]);
      }
      switch (op) {
        case kOpPing:
          if (on_ping) {
            // Runs inside the gate, as on_pong does, so a handler must not call ReadMessage: it
            // would wait for its own thread. Writing is possible, since wmu is not held here; the
            // handler has to send any pong itself.
            on_ping(payload);
          } else if (auto st = WriteFrame(kOpPong, payload, /*reply=*/true); !st) {
            // The peer takes no pongs: the connection is shut; say why.
            return Fail(st.error());
          }
          continue;
        case kOpPong:
          if (on_pong) on_pong(payload);
          continue;
        case kOpClose: {
          // Stands for a close without a code. It is reported to the caller but not echoed:
          // CloseBody then gets 0 and the answer has an empty body.
          uint16_t code = 1005;
          std::string reason;
          if (payload.size() == 1) {
            if (auto st = Protocol("close frame with a one-byte body"); !st) return Fail(st.error());
          }
          if (payload.size() >= 2) {
            code = static_cast<uint16_t>((static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]));
            reason = payload.substr(2);
            if (!SendableCloseCode(code)) {
              if (auto st = Protocol(fmt::format("invalid close code {}", code)); !st) return Fail(st.error());
            }
            // The reason is text, held to the same rule as text messages.
            if (!ValidUTF8(reason)) {
              if (auto st = FailWith(kCloseInvalidPayload, "invalid UTF-8 in close reason"); !st) {
                return Fail(st.error());
              }
            }
          }
          // Echo the close (refused quietly when ours went out first).
          (void)WriteFrame(kOpClose, CloseBody(code == 1005 ? 0 : code, ""), /*reply=*/true);
          // Even a normal close ends reading as an error; callers tell it apart with AsCloseError.
          return Fail(MakeCloseError(code, std::move(reason)));
        }
        case kOpText:
        case kOpBinary:
          if (in_message) {
            if (auto st = Protocol("data frame inside a fragmented message"); !st) return Fail(st.error());
          }
          in_message = true;
          // The first frame fixes the type for the whole message; continuation frames carry none
          // of their own.
          msg.binary = op == kOpBinary;
          msg.data += payload;
          break;
        case kOpContinuation:
          if (!in_message) {
            if (auto st = Protocol("continuation without a message"); !st) return Fail(st.error());
          }
          msg.data += payload;
          break;
        default:
          if (auto st = Protocol(fmt::format("unknown opcode {}", op)); !st) return Fail(st.error());
      }
      if (fin) {
        // Checked on the whole message only, because a fragment may end in the middle of a
        // multi-byte character.
        if (!msg.binary && !ValidUTF8(msg.data)) {
          if (auto st = FailWith(kCloseInvalidPayload, "invalid UTF-8 in text message"); !st) return Fail(st.error());
        }
        return msg;
      }
    }
  }
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because unique_ptr must be able to delete it.
WebSocket::~WebSocket() = default;

Result<WsMessage> WebSocket::ReadMessage() { return impl_->Read(); }
// This setter and the next three take no lock, so they belong to the reading thread or to the time
// before reading starts.
void WebSocket::SetReadLimit(int64_t bytes) { impl_->read_limit = bytes; }
void WebSocket::SetReadDeadline(std::optional<SteadyTime> t) { impl_->read_deadline = t; }
void WebSocket::SetPongHandler(std::function<void(std::string_view)> fn) { impl_->on_pong = std::move(fn); }
void WebSocket::SetPingHandler(std::function<void(std::string_view)> fn) { impl_->on_ping = std::move(fn); }

Status WebSocket::WriteText(std::string_view data) { return impl_->WriteFrame(kOpText, data); }
Status WebSocket::WriteBinary(std::string_view data) { return impl_->WriteFrame(kOpBinary, data); }
// Cut to 125 bytes, the most a control frame may carry; a longer one would be refused by a peer
// that checks as ReadInner does.
Status WebSocket::WritePing(std::string_view payload) { return impl_->WriteFrame(kOpPing, payload.substr(0, 125)); }
Status WebSocket::WritePong(std::string_view payload) { return impl_->WriteFrame(kOpPong, payload.substr(0, 125)); }
Status WebSocket::WriteClose(uint16_t code, std::string_view reason) {
  return impl_->WriteFrame(kOpClose, Impl::CloseBody(code, reason));
}

void WebSocket::SetWriteDeadline(std::optional<SteadyTime> t) {
  // A write already under way keeps the deadline it started with; the new one counts from the next
  // frame.
  std::lock_guard lock(impl_->dmu);
  impl_->write_deadline = t;
}

void WebSocket::SetDefaultWriteWait(std::chrono::nanoseconds wait) {
  std::lock_guard lock(impl_->dmu);
  impl_->default_write_wait = wait;
}

void WebSocket::Close(uint16_t code, std::string_view reason, std::chrono::milliseconds wait) {
  // When the close cannot be written, for instance because one was sent before, there is no wait
  // and the socket is shut at once.
  if (WriteClose(code, reason)) {
    auto until = std::chrono::steady_clock::now() + wait;
    // Another thread may be reading: it sees the peer's answering close and
    // lets go. Reading here as well would tear the frame parser apart.
    if (impl_->EnterRead(until)) {
      // Waiting for the gate and reading share one deadline, counted from the moment the close was
      // written.
      impl_->read_deadline = until;
      for (;;) {
        // Messages still arriving are dropped until the peer's close, the timeout or another error
        // ends the loop. Read would wait for the gate this thread already holds, hence ReadLocked.
        auto m = impl_->ReadLocked();
        if (!m) break;
      }
      impl_->LeaveRead();
    }
  }
  impl_->sock->Shutdown();
}

// Takes neither the gate nor wmu, so it gets through while another thread is blocked in a read or
// write.
void WebSocket::Abort() { impl_->sock->Shutdown(); }

std::string WebSocket::RemoteAddr() const { return impl_->sock->remote_addr(); }

// ---------------------------------------------------------------- server side

Result<std::shared_ptr<WebSocket>> Upgrade(Request& c, const UpgradeOptions& opts) {
  auto refuse = [&](int code, std::string text) -> Result<std::shared_ptr<WebSocket>> {
    if (code == 426 || code == 400) c.Header("Sec-WebSocket-Version", "13");
    c.String(code, StatusText(code));
    return Fail(Error::New(std::move(text)));
  };
  const Header& h = c.RequestHeader();
  if (!HeaderHasToken(h, "Connection", "upgrade")) {
    return refuse(400,
                  "websocket: the client is not using the websocket protocol: 'upgrade' token not found in "
                  "'Connection' header");
  }
  if (!HeaderHasToken(h, "Upgrade", "websocket")) {
    return refuse(400,
                  "websocket: the client is not using the websocket protocol: 'websocket' token not found in "
                  "'Upgrade' header");
  }
  if (c.Method() != "GET") {
    return refuse(405, "websocket: the client is not using the websocket protocol: request method is not GET");
  }
  if (!HeaderHasToken(h, "Sec-WebSocket-Version", "13")) {
    return refuse(400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  }
  std::string key = TrimSpace(h.Get("Sec-WebSocket-Key"));
  // The key must stand for 16 bytes, but decoding serves only this check: AcceptKey hashes the
  // encoded text.
  auto decoded = Base64Decode(key);
  if (key.empty() || !decoded || decoded->size() != 16) {
    return refuse(400,
                  "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded "
                  "value of 16-byte in length");
  }
  // Asked last, so the callback sees only well-formed handshakes, and before Hijack, while a plain
  // HTTP answer is still possible.
  if (opts.check_origin && !opts.check_origin(c)) {
    return refuse(403, "websocket: request origin not allowed by Upgrader.CheckOrigin");
  }
  if (!c.conn()) return Fail("websocket: response does not implement http.Hijacker");
  auto impl = std::make_unique<WebSocket::Impl>();
  impl->sock = c.conn()->Hijack(&impl->rbuf);
  if (!impl->sock) return Fail("websocket: response does not implement http.Hijacker");
  impl->read_limit = opts.read_limit;
  std::string resp = fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
      "{}\r\n\r\n",
      AcceptKey(key));
  // The 101 answer goes out before a WebSocket exists, so no other thread can put a frame ahead of
  // it.
  if (auto st = impl->sock->WriteAll(resp, std::chrono::steady_clock::now() + std::chrono::seconds(30)); !st) {
    impl->sock->Shutdown();
    return Fail(st.error());
  }
  return std::make_shared<WebSocket>(std::move(impl));
}

// ---------------------------------------------------------------- client side

namespace {

// Tries the addresses of host in turn under one deadline and returns the first connected socket,
// non-blocking and owned by the caller. On the other paths each descriptor is closed and the
// address list freed.
Result<int> ConnectTCP(const Context& ctx, const std::string& host, const std::string& port, SteadyTime deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Fail(Errorf("dial tcp: lookup {}: no such host", host));
  int last = ECONNREFUSED;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    // On a non-blocking socket EINPROGRESS is the usual result: the attempt goes on, and poll
    // below tells when it is decided.
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = errno;
      ::close(fd);
      continue;
    }
    bool connected = false;
    for (;;) {
      if (ctx.Done()) {
        ::close(fd);
        freeaddrinfo(res);
        return Fail(ctx.Err());
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        last = ETIMEDOUT;
        break;
      }
      pollfd p{fd, POLLOUT, 0};
      // Waits in slices of at most 50 ms so that a cancelled ctx is noticed soon: with 10 s left
      // it polls for 50 ms, with 20 ms left for 20.
      int pr = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 50)));
      if (pr > 0) {
        int err = 0;
        socklen_t len = sizeof err;
        // Writable means decided, not connected; SO_ERROR holds the outcome, 0 for success.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err == 0) connected = true;
        last = err;
        break;
      }
    }
    if (connected) {
      freeaddrinfo(res);
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    ::close(fd);
  }
  freeaddrinfo(res);
  if (last == ETIMEDOUT) return Fail(Errorf("dial tcp {}:{}: i/o timeout", host, port));
  return Fail(Errorf("dial tcp {}:{}: connect: {}", host, port, detail::ErrnoText(last)));
}

}  // namespace

Result<std::shared_ptr<WebSocket>> Dial(const Context& ctx, std::string_view url, const DialOptions& opts,
                                        int* status) {
  // Stays 0 when the attempt fails before a complete answer head has arrived.
  if (status) *status = 0;
  std::string_view rest = url;
  if (!HasPrefix(rest, "ws://")) return Fail(Errorf("websocket: unsupported URL {}", url));
  rest.remove_prefix(5);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  std::string host(authority), port = "80";
  // Brackets are handled first because an IPv6 address contains colons itself: "[::1]:9000" gives
  // host "::1" and port "9000", where the search for the last colon would leave the brackets on.
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size() && authority[close + 1] == ':') port = std::string(authority.substr(close + 2));
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = std::string(authority.substr(0, colon));
    port = std::string(authority.substr(colon + 1));
  }
  SteadyTime deadline = std::chrono::steady_clock::now() + opts.timeout;
  // The earlier of the two limits covers connecting, sending the request and reading the answer
  // together.
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  TOVARIN_ASSIGN_OR_RETURN(auto fd, ConnectTCP(ctx, host, port, deadline));
  auto sock = std::make_shared<detail::Socket>(fd);
  std::string key = Base64Encode(RandomBytes(16));
  std::string req = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {}\r\n"
      "Sec-WebSocket-Version: 13\r\n",
      target, authority, key);
  for (const auto& [k, v] : opts.header) req += k + ": " + v + "\r\n";
  req += "\r\n";
  if (auto st = sock->WriteAll(req, deadline); !st) return Fail(st.error());
  std::string buf;
  size_t end = std::string::npos;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    // Tested before each read, so a peer that never ends its headers is given up after little more
    // than 64 KiB.
    if (buf.size() > (64 << 10)) return Fail("websocket: bad handshake");
    char tmp[4096];
    auto r = sock->ReadSome(tmp, sizeof tmp, deadline);
    if (!r) return Fail(r.error());
    if (*r == 0) return Fail("websocket: bad handshake (unexpected EOF)");
    buf.append(tmp, *r);
  }
  std::string head = buf.substr(0, end);
  int code = 0;
  // In "HTTP/1.1 101 Switching Protocols" the status is the three characters from index 9.
  // Anything unreadable leaves code at 0 and is refused below.
  if (head.size() > 12 && HasPrefix(head, "HTTP/1.")) {
    auto n = ParseInt(std::string_view(head).substr(9, 3));
    if (n) code = static_cast<int>(*n);
  }
  if (status) *status = code;
  if (code != 101) return Fail(Errorf("websocket: bad handshake (status {})", code));
  Header h;
  for (const auto& line : Split(head, "\r\n")) {
    size_t colon = line.find(':');
    // Skips the status line when it has no colon.
    if (colon == std::string::npos) continue;
    h.Add(line.substr(0, colon), TrimSpace(line.substr(colon + 1)));
  }
  // Ties the answer to the random key of this request, so a 101 not computed from it is refused.
  if (h.Get("Sec-WebSocket-Accept") != AcceptKey(key)) return Fail("websocket: bad handshake (accept key)");
  auto impl = std::make_unique<WebSocket::Impl>();
  impl->sock = sock;
  impl->client = true;
  // Bytes behind the blank line already belong to the first frames; without this the parser would
  // start in the middle of the stream.
  impl->rbuf = buf.substr(end + 4);
  return std::make_shared<WebSocket>(std::move(impl));
}

}  // namespace tovarin::net
