/*
 * Sends one mail over SMTP on a non-blocking socket, moving to TLS when the server offers it.
 * SendMail runs the dialogue in protocol order, and Conn carries it: Cmd writes a line through
 * WriteAll, then ReadReply gathers the answer from ReadLine. When the socket isn't ready, these
 * methods call Wait, which ends on cancellation or at the one deadline set before dialling. A
 * failure at a required step returns at once, and Conn's destructor closes the connection.
 */
#include "tools/smtp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "common/text.hpp"

namespace tovarin::tools {

namespace {

using Clock = std::chrono::steady_clock;

// Takes the oldest queued OpenSSL error as the detail and clears the rest, since leftovers could
// mislead a later SSL_get_error call.
std::string SSLError(std::string_view what) {
  unsigned long e = ERR_get_error();
  char buf[256] = {0};
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return std::string(what) + (e != 0 ? std::string(": ") + buf : std::string());
}

// The lines hold the text without the code. A default Reply, with code 0 and no lines, also serves
// as the answer of a server without extensions.
struct Reply {
  int code = 0;
  std::vector<std::string> lines;
  std::string Text() const { return Join(lines, "\n"); }
};

// Owns the socket and both TLS objects, so it can't be copied: two destructors would release them
// twice. The context is held by reference and must outlive the connection.
class Conn {
 public:
  Conn(const Context& ctx, Clock::time_point deadline) : ctx_(ctx), deadline_(deadline) {}
  ~Conn() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (sslctx_ != nullptr) SSL_CTX_free(sslctx_);
    // SSL_set_fd doesn't hand over the descriptor, so freeing the TLS session leaves the socket
    // open and it is closed here.
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool tls() const { return ssl_ != nullptr; }

  // Tries the resolved addresses in order until one connects. If none does, the error carries the
  // reason of the last attempt that got a socket.
  Status Dial(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) return Fail(Errorf("dial tcp {}:{}: {}", host, port, gai_strerror(rc)));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);
    std::string last = "no address";
    for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
      int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) continue;
      // Stored before waiting, because Wait polls fd_ and the destructor must close it on an early
      // return.
      fd_ = fd;
      if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) return Ok();
      if (errno == EINPROGRESS) {
        auto w = Wait(POLLOUT);
        // A failed wait means the deadline, a cancellation or a poll error, so the remaining
        // addresses aren't tried.
        if (!w) return w;
        // Readiness says that the attempt has ended, not that it succeeded; SO_ERROR holds the
        // outcome.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err == 0) return Ok();
        last = std::strerror(err);
      } else {
        last = std::strerror(errno);
      }
      ::close(fd);
      // Reset so that the destructor doesn't close a descriptor number that may since belong to
      // something else.
      fd_ = -1;
    }
    return Fail(Errorf("dial tcp {}:{}: {}", host, port, last));
  }

  // Turns the connected socket into a TLS session. Call it once, after the server has agreed to
  // STARTTLS and before sending anything further.
  Status StartTLS(const std::string& host, const std::string& ca_file) {
    sslctx_ = SSL_CTX_new(TLS_client_method());
    if (sslctx_ == nullptr) return Fail(SSLError("tls"));
    SSL_CTX_set_min_proto_version(sslctx_, TLS1_2_VERSION);
    SSL_CTX_set_verify(sslctx_, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(sslctx_) != 1) return Fail(SSLError("tls: trust store"));
    // The configured file adds trust anchors to the system's default ones; it doesn't replace
    // them.
    if (!ca_file.empty() && SSL_CTX_load_verify_locations(sslctx_, ca_file.c_str(), nullptr) != 1)
      return Fail(SSLError("tls: trust anchors"));
    ssl_ = SSL_new(sslctx_);
    if (ssl_ == nullptr) return Fail(SSLError("tls"));
    SSL_set_fd(ssl_, fd_);
    // The certificate must name the configured host: by address for an IP
    // literal, by name (with SNI) otherwise.
    in6_addr tmp{};
    // The in6_addr buffer has room for either address family, and just the parse result matters.
    // "localhost" is no literal and takes the name branch.
    bool is_ip = ::inet_pton(AF_INET, host.c_str(), &tmp) == 1 || ::inet_pton(AF_INET6, host.c_str(), &tmp) == 1;
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    if (is_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_, host.c_str());
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    }
    while (true) {
      int r = SSL_connect(ssl_);
      if (r == 1) break;
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        TOVARIN_TRY(Wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT));
        continue;
      }
      // A rejected certificate also surfaces as a failed handshake, so the verify result is asked
      // first to give the precise reason.
      long v = SSL_get_verify_result(ssl_);
      if (v != X509_V_OK) {
        ERR_clear_error();
        return Fail(Errorf("tls: certificate verification failed: {}", X509_verify_cert_error_string(v)));
      }
      return Fail(SSLError("tls handshake"));
    }
    // Bytes received before encryption must not be taken for replies from the TLS session.
    buf_.clear();
    return Ok();
  }

  // Loops until everything is sent. The view moves forward only after a successful write, so a TLS
  // retry repeats the same data, as SSL_write requires.
  Status WriteAll(std::string_view data) {
    while (!data.empty()) {
      if (ssl_ != nullptr) {
        int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        if (n > 0) {
          data.remove_prefix(n);
          continue;
        }
        int e = SSL_get_error(ssl_, n);
        // TLS may have to read before it can write, so the wait follows what the library asks for.
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
          TOVARIN_TRY(Wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT));
          continue;
        }
        return Fail(SSLError("write"));
      }
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a signal that would
      // end the process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        TOVARIN_TRY(Wait(POLLOUT));
      } else {
        return Fail(Errorf("write: {}", std::strerror(errno)));
      }
    }
    return Ok();
  }

  // Returns one line without its ending and keeps the surplus for the next call. With
  // "250-a\r\n250 b\r\n" buffered it returns "250-a" and leaves "250 b\r\n".
  Result<std::string> ReadLine() {
    while (true) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // Bounds the memory a peer can fill without sending a newline. One read adds at most 4096
      // bytes, so the buffer peaks at 69632.
      if (buf_.size() > 65536) return Fail("smtp: reply line too long");
      char tmp[4096];
      if (ssl_ != nullptr) {
        int n = SSL_read(ssl_, tmp, sizeof tmp);
        if (n > 0) {
          buf_.append(tmp, static_cast<size_t>(n));
          continue;
        }
        int e = SSL_get_error(ssl_, n);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
          TOVARIN_TRY(Wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT));
          continue;
        }
        if (e == SSL_ERROR_ZERO_RETURN) return Fail("EOF");
        return Fail(SSLError("read"));
      }
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n > 0) {
        buf_.append(tmp, static_cast<size_t>(n));
      } else if (n == 0) {
        return Fail("EOF");
      } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        TOVARIN_TRY(Wait(POLLIN));
      } else {
        return Fail(Errorf("read: {}", std::strerror(errno)));
      }
    }
  }

  // Collects a reply that may span lines: "250-mail" then "250 AUTH PLAIN" gives code 250 and the
  // lines "mail" and "AUTH PLAIN". A dash after the code announces another line, while a space or
  // nothing ends the reply.
  Result<Reply> ReadReply() {
    Reply r;
    while (true) {
      TOVARIN_ASSIGN_OR_RETURN(std::string line, ReadLine());
      if (line.size() < 3) return Fail(Errorf("short response: {}", line));
      int code = 0;
      for (int i = 0; i < 3; ++i) {
        if (line[i] < '0' || line[i] > '9') return Fail(Errorf("invalid response code: {}", line));
        code = code * 10 + (line[i] - '0');
      }
      if (r.code != 0 && code != r.code) return Fail(Errorf("inconsistent response codes: {}", line));
      r.code = code;
      // The text starts after the code and its separator; a bare "250" gives an empty line.
      r.lines.push_back(line.size() > 4 ? line.substr(4) : "");
      if (line.size() == 3 || line[3] == ' ') return r;
      if (line[3] != '-') return Fail(Errorf("invalid response: {}", line));
    }
  }

  // Sends one command (nothing when empty) and expects a reply of the given
  // class: 2 for 2xx, 3 for 3xx.
  Result<Reply> Cmd(const std::string& line, int expect_class) {
    // With an empty line it just reads, as for the greeting and for the verdict after the message
    // body.
    if (!line.empty()) TOVARIN_TRY(WriteAll(line + "\r\n"));
    TOVARIN_ASSIGN_OR_RETURN(Reply r, ReadReply());
    if (r.code / 100 != expect_class) return Fail(Errorf("{} {}", r.code, r.Text()));
    return r;
  }

 private:
  // Waits until the socket is ready for the events. Polling in slices of at most 50 ms lets a
  // cancellation be noticed soon even if the peer stays silent. An error or hang-up also counts as
  // ready, and the caller's next socket call reports it.
  Status Wait(short events) {
    while (true) {
      if (ctx_.Done()) return Fail(Wrap(ctx_.Err(), "smtp"));
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
      // Less than a full millisecond rounds down to 0 and counts as expired.
      if (left.count() <= 0) return Fail("smtp: i/o timeout");
      pollfd p{fd_, events, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 50)));
      if (n > 0) return Ok();
      if (n < 0 && errno != EINTR) return Fail(Errorf("poll: {}", std::strerror(errno)));
    }
  }

  const Context& ctx_;
  Clock::time_point deadline_;
  int fd_ = -1;
  SSL_CTX* sslctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

// Looks for an extension, which the caller must give in upper case. For "AUTH PLAIN LOGIN", asking
// for "AUTH" sets params to "PLAIN LOGIN". The search skips the first line, which carries the
// server's greeting, and an empty Reply has no extensions.
bool HasExt(const Reply& ehlo, std::string_view ext, std::string* params = nullptr) {
  for (size_t i = 1; i < ehlo.lines.size(); ++i) {
    auto parts = SplitN(ehlo.lines[i], " ", 2);
    if (parts.empty() || ToUpper(parts[0]) != ext) continue;
    if (params) *params = parts.size() > 1 ? parts[1] : "";
    return true;
  }
  return false;
}

}  // namespace

// An exact comparison without name lookup, so "LOCALHOST" isn't local.
bool isLocalSMTPHost(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

// Encodes the message for DATA: line ends become CRLF, a leading dot is doubled, and a lone dot
// closes the block. "a\n.b" becomes "a\r\n..b\r\n.\r\n".
std::string smtpDataBlock(std::string_view message) {
  std::string out;
  out.reserve(message.size() + 16);
  bool line_start = true;
  for (size_t i = 0; i < message.size(); ++i) {
    char c = message[i];
    // Without the extra dot, a message line holding just "." would end the mail early.
    if (line_start && c == '.') out += '.';
    if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') {
      out += "\r\n";
      ++i;
      line_start = true;
    } else if (c == '\n') {
      out += "\r\n";
      line_start = true;
    } else {
      out += c;
      line_start = false;
    }
  }
  // The closing dot must stand on its own line, so an unfinished last line is ended first. An
  // empty message yields just the closing line.
  if (!line_start) out += "\r\n";
  out += ".\r\n";
  return out;
}

Status SendMail(const Context& ctx, const SMTPSendOptions& o) {
  // A line break in an address would end the command and let the rest run as another one.
  if (HasLineBreak(o.from)) return Fail("smtp: A line must not contain CR or LF");
  for (const auto& r : o.recipients)
    if (HasLineBreak(r)) return Fail("smtp: A line must not contain CR or LF");
  Conn c(ctx, std::chrono::steady_clock::now() + o.timeout);
  TOVARIN_TRY(c.Dial(o.host, o.port));
  TOVARIN_TRY(c.Cmd("", 2));
  auto ehlo = c.Cmd("EHLO localhost", 2);
  // A server that refuses EHLO gets the older HELO. The empty Reply then means no extensions, so a
  // send with credentials stops at the AUTH check.
  if (!ehlo) {
    TOVARIN_TRY(c.Cmd("HELO localhost", 2));
    ehlo = Reply{};
  }
  if (HasExt(*ehlo, "STARTTLS")) {
    TOVARIN_TRY(c.Cmd("STARTTLS", 2));
    TOVARIN_TRY(c.StartTLS(o.host, o.ca_file));
    // Asked again because the list received in the clear can't be relied on, and a server may
    // offer AUTH only under TLS.
    TOVARIN_ASSIGN_OR_RETURN(ehlo, c.Cmd("EHLO localhost", 2));
  }
  if (!o.user.empty() && !o.pass.empty()) {
    std::string mechs;
    if (!HasExt(*ehlo, "AUTH", &mechs)) return Fail("smtp: server doesn't support AUTH");
    // The password never crosses a plain connection to another machine.
    if (!c.tls() && !isLocalSMTPHost(o.host)) return Fail("unencrypted connection");
    // The explicit length keeps the zero byte, which a plain literal would lose. User "u" and
    // password "p" give four bytes: 0, u, 0, p.
    std::string resp = std::string("\0", 1) + o.user + std::string("\0", 1) + o.pass;
    auto st = c.Cmd("AUTH PLAIN " + Base64Encode(resp), 2);
    if (!st) return Fail(Wrap(st.error(), "smtp: authentication failed"));
  }
  std::string mail = "MAIL FROM:<" + o.from + ">";
  if (HasExt(*ehlo, "8BITMIME")) mail += " BODY=8BITMIME";
  TOVARIN_TRY(c.Cmd(mail, 2));
  // One refused recipient stops the send before DATA, so the others get nothing either.
  for (const auto& r : o.recipients) TOVARIN_TRY(c.Cmd("RCPT TO:<" + r + ">", 2));
  TOVARIN_TRY(c.Cmd("DATA", 3));
  TOVARIN_TRY(c.WriteAll(smtpDataBlock(o.message)));
  // The reply after the closing dot is the server's acceptance of the message; the one to DATA
  // just invited the text.
  TOVARIN_TRY(c.Cmd("", 2));
  (void)c.Cmd("QUIT", 2);
  // The result of QUIT is dropped: the message is already accepted, and reporting a failure could
  // make a caller send it twice.
  return Ok();
}

}  // namespace tovarin::tools
