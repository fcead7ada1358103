// Outgoing HTTP over libcurl: any method, headers, bodies and multipart
// uploads; whole-call and connect time-outs; streamed bodies with a line
// reader for server-sent events; cancellation through the call Context.
//
// Error texts read like the ones callers classify: a refused or broken
// connection says "connection", a time-out says "timeout", a cancelled call
// carries the context's error (IsError(err, ErrCanceled()) holds).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "net/http.hpp"

namespace tovarin::net {

struct MultipartField {
  std::string name;
  std::string data;          // the content (ignored when file_path is set)
  std::string filename;      // non-empty: sent as a file part
  std::string content_type;  // "" : text fields none, files application/octet-stream
  std::string file_path;     // read the content from this file
};

enum class RedirectPolicy {
  kFollow,  // up to max_redirects hops; POST becomes GET on 301/302/303;
            // Authorization and Cookie are dropped unless the next hop has
            // the same scheme, host and port
  kNone,    // the 3xx answer is returned as it is
};

struct ClientOptions {
  // The whole call: connect, send and the entire body (streams included).
  // 0: no limit.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // No proxy unless one is given here, or proxy_from_environment is set
  // (HTTP_PROXY/HTTPS_PROXY/NO_PROXY in either case); loopback addresses
  // are never proxied.
  std::string proxy;
  bool proxy_from_environment = false;
  // Off: no Accept-Encoding is sent and bodies arrive as sent.
  bool compression = false;
  RedirectPolicy redirects = RedirectPolicy::kFollow;
  int max_redirects = 10;
  // Called before each redirect hop with the next URL; an error stops the
  // call with that error.
  std::function<Status(std::string_view next_url, int hop)> check_redirect;
  // Called when a connection is about to be made, with the address actually
  // connected to (after name resolution); an error refuses the connection
  // and the call fails with that error. Reused connections were checked
  // when they were made.
  std::function<Status(std::string_view ip, int port)> check_address;
  // Do(): keep at most this many body bytes and stop reading without an
  // error (truncated is set). -1: everything.
  int64_t max_body_bytes = -1;
  std::string user_agent;
  bool verify_tls = true;
  // Idle connections kept for reuse.
  int max_idle = 8;
  // A PEM file of certificates trusted besides the system's roots.
  std::string extra_ca_file;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  net::Header header;
  std::string body;
  // When set the body is multipart/form-data built from these fields.
  std::optional<std::vector<MultipartField>> multipart;
  // Overrides the client's whole-call time-out for this call.
  std::optional<std::chrono::milliseconds> timeout;
};

struct ClientResponse {
  int status = 0;
  net::Header header;
  std::string body;
  std::string url;         // after redirects
  bool truncated = false;  // max_body_bytes cut the body
};

// "bufio.Scanner: token too long".
const Error& ErrLineTooLong();

// Splits a byte stream into lines: "\n" ends a line, one trailing "\r" is
// dropped, a last line without "\n" is delivered at the end, and a line of
// max_line bytes or more is an error (the buffer starts at 64 KiB and grows
// up to max_line).
class LineScanner {
 public:
  explicit LineScanner(size_t max_line = 1 << 20) : max_(max_line) {}
  void Feed(std::string_view chunk);
  // The next complete line; nullopt when more input is needed (or, with
  // at_eof, when everything was delivered).
  Result<std::optional<std::string>> Next(bool at_eof = false);
  size_t Buffered() const { return buf_.size() - pos_; }

 private:
  std::string buf_;
  size_t pos_ = 0;
  size_t scanned_ = 0;
  size_t max_;
};

class Client;

// A response whose body is read as it arrives.
class ResponseStream {
 public:
  ~ResponseStream();
  ResponseStream(const ResponseStream&) = delete;
  ResponseStream& operator=(const ResponseStream&) = delete;

  int Status() const;
  const net::Header& Header() const;
  const std::string& URL() const;

  // Up to n bytes; 0 at the end of the body.
  Result<size_t> Read(char* buf, size_t n);
  // The next line by LineScanner's rules; nullopt at the end.
  Result<std::optional<std::string>> ReadLine();
  // The rest of the body (at most limit bytes when limit >= 0, silently).
  Result<std::string> ReadAll(int64_t limit = -1);
  // Stops the transfer (the connection is not reused).
  void Close();

  struct Impl;
  explicit ResponseStream(std::unique_ptr<Impl> impl);

 private:
  friend class Client;
  std::unique_ptr<Impl> impl_;
};

class Client {
 public:
  explicit Client(ClientOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the whole body. Any status is a result;
  // errors are transport failures, time-outs and cancellation.
  Result<ClientResponse> Do(const Context& ctx, const ClientRequest& req);
  // Sends the request and returns once the status and headers arrived.
  Result<std::unique_ptr<ResponseStream>> Open(const Context& ctx, const ClientRequest& req);

  const ClientOptions& Options() const { return opts_; }

  struct Pool;

 private:
  ClientOptions opts_;
  std::shared_ptr<Pool> pool_;
};

// The proxy the environment picks for a URL ("" for none):
// HTTP_PROXY / HTTPS_PROXY (upper case first), NO_PROXY, never for
// localhost and loopback addresses.
std::string ProxyFromEnvironment(std::string_view url);

}  // namespace tovarin::net
