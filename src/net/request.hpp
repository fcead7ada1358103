// The per-request side of the HTTP server: the Request every handler and
// middleware works with, the ResponseWriter behind it, and the handler
// types. Middleware and answer helpers need only this header; routing is in
// router.hpp, the listener in server.hpp.
//
// A Request is made and filled by a connection (the listener's, or the
// in-memory one of net/testing.hpp), which reads the body and takes the
// answer's bytes; the code here never sees a socket.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "net/http.hpp"

namespace tovarin::net {

class Request;
class SseWriter;
class Engine;

using Handler = std::function<void(Request& c)>;
using HandlersChain = std::vector<Handler>;

// A path parameter (":id" or "*filepath") and its value.
struct Param {
  std::string key;
  std::string value;
};
using Params = std::vector<Param>;

// "http: request body too large": returned by body reads over their limit.
const Error& ErrBodyTooLarge();
// Returned by writes after the client went away or the stream was closed.
const Error& ErrStreamClosed();

// The content type of a file name's extension ("" when unknown), as the
// file answers send it.
std::string_view ContentTypeByExtension(std::string_view path);

namespace detail {
class Conn;
struct StreamState;
}  // namespace detail

// The answer being written. Until Flush() (or a streaming helper) the body
// is buffered and sent with a Content-Length when the handler returns, so
// middleware running after Next() may still see and add headers; after
// Flush() the answer is chunked and every write goes out at once.
class ResponseWriter {
 public:
  ResponseWriter() = default;
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // The status that is or will be sent (200 until set).
  int Status() const { return status_; }
  // Body bytes written by the handler; -1 while nothing was written.
  int64_t Size() const { return size_; }
  // Whether a status or body was written.
  bool Written() const { return size_ != -1 || status_written_; }
  // Whether the status line and headers went out already.
  bool HeadersSent() const { return headers_sent_; }

  // Response headers; changes after the headers went out have no effect.
  net::Header& Header() { return header_; }

  // Sets the status when nothing was written yet (later calls are ignored).
  void WriteHeader(int code);
  // Appends to the body (writes the status first).
  tovarin::Status Write(std::string_view data);
  // Sends the headers and what is buffered; later writes are streamed.
  tovarin::Status Flush();

 private:
  friend class Request;
  friend class detail::Conn;
  friend class SseWriter;
  void Reset(detail::Conn* conn);
  tovarin::Status WriteLocked(std::string_view data, bool flush);

  detail::Conn* conn_ = nullptr;
  int status_ = 200;
  bool status_written_ = false;
  int64_t size_ = -1;
  bool headers_sent_ = false;
  bool streaming_ = false;
  bool chunked_ = false;
  net::Header header_;
  std::string buffer_;
  std::shared_ptr<detail::StreamState> stream_;
};

// One request being served: the `c` of every handler and middleware.
// Valid only during the handler's call; copy out what a background task
// needs (the Context, values, ids), never the object itself.
class Request {
 public:
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // ---- chain
  // Runs the rest of the chain and returns; code after Next() sees the
  // written status (access logs).
  void Next();
  // Stops the chain: the handlers after the current one do not run.
  void Abort();
  bool IsAborted() const;
  void AbortWithStatus(int code);
  // Writes the JSON body with that status and stops the chain.
  void AbortWithStatusJSON(int code, const Json& body);
  // The matched route pattern ("/api/v1/items/:id"); "" when none matched.
  const std::string& FullPath() const { return full_path_; }
  // Errors attached by handlers (for logging middleware).
  void AddError(Error err);
  const std::vector<Error>& Errors() const { return errors_; }

  // ---- request line
  const std::string& Method() const { return method_; }
  // The decoded path, without the query.
  const std::string& Path() const { return path_; }
  // The request target as received ("/a%20b?x=1").
  const std::string& RequestURI() const { return target_; }
  const std::string& RawQuery() const { return raw_query_; }
  // Replaces the query (the values are re-read from it).
  void SetRawQuery(std::string raw);
  // "HTTP/1.1".
  std::string Proto() const;
  // The Host header.
  std::string Host() const { return GetHeader("Host"); }

  // ---- path parameters
  // The value of ":name" or "*name"; "" when the route has none. A
  // catch-all value keeps its leading "/".
  std::string Param(std::string_view name) const;
  const net::Params& Params() const { return params_; }
  // Replaces the value of an existing parameter (route wrappers that
  // normalise one before the handler runs); nothing when there is none.
  void SetParam(std::string_view name, std::string value);

  // ---- query
  std::string Query(std::string_view key) const;
  std::string DefaultQuery(std::string_view key, std::string_view fallback) const;
  std::optional<std::string> GetQuery(std::string_view key) const;
  std::vector<std::string> QueryArray(std::string_view key) const;
  // All values (pairs that do not parse are left out).
  const Values& QueryValues() const;

  // ---- headers
  std::string GetHeader(std::string_view name) const { return header_.Get(name); }
  const net::Header& RequestHeader() const { return header_; }
  // Sets a response header; an empty value deletes it.
  void Header(std::string_view name, std::string_view value);
  // The media type of the request's Content-Type ("application/json").
  std::string ContentType() const;

  // ---- body (read on demand from the connection)
  // Content-Length, or -1 when unknown (chunked).
  int64_t ContentLength() const { return content_length_; }
  // The most body bytes this request may carry (-1: no limit). The engine
  // sets the matched route's limit, else its default, before the chain
  // runs. A read past it fails with ErrBodyTooLarge() at once (a declared
  // length over it fails the first read, reading nothing), and the
  // connection is closed after the answer instead of reading the rest.
  int64_t BodyLimit() const { return body_limit_; }
  void SetBodyLimit(int64_t limit) { body_limit_ = limit; }
  // Reads what is left of the body. With limit >= 0 a longer body fails
  // with ErrBodyTooLarge() after reading limit+1 bytes.
  Result<std::string> ReadBody(int64_t limit = -1);
  // Streams the body: up to n bytes; 0 at the end.
  Result<size_t> ReadBodySome(char* buf, size_t n);
  // The body as one JSON value (text after the first value is ignored;
  // unknown keys are the caller's to ignore). An empty body fails with "EOF".
  Result<Json> ShouldBindJSON(int64_t limit = -1);

  // ---- per-request values set by middleware
  void Set(std::string key, std::any value);
  // nullptr when absent.
  const std::any* Get(std::string_view key) const;
  template <class T>
  const T* GetAs(std::string_view key) const {
    const std::any* a = Get(key);
    return a ? std::any_cast<T>(a) : nullptr;
  }
  // "" / 0 / false when absent or of another type.
  std::string GetString(std::string_view key) const;
  int64_t GetInt64(std::string_view key) const;
  bool GetBool(std::string_view key) const;

  // ---- the call context
  // Ends when the client goes away, when the handler returns and at the
  // shutdown deadline. Middleware may replace it with a derived one.
  tovarin::Context Context() const;
  void SetContext(tovarin::Context ctx);

  // ---- addresses
  // The client address: forwarded headers are honoured only when the peer
  // is one of the engine's trusted proxies (none by default), else the peer.
  std::string ClientIP() const;
  // The peer's address, without port.
  const std::string& RemoteIP() const { return remote_ip_; }
  // "ip:port" of the peer ("[::1]:port" for IPv6).
  std::string RemoteAddr() const;

  // ---- answers
  ResponseWriter& Writer() { return writer_; }
  const ResponseWriter& Writer() const { return writer_; }
  void Status(int code) { writer_.WriteHeader(code); }
  // JSON with <, >, & escaped, "application/json; charset=utf-8".
  void JSON(int code, const Json& body);
  void Data(int code, std::string_view content_type, std::string_view data);
  // "text/plain; charset=utf-8".
  void String(int code, std::string_view text);
  // Serves a file from disk (content type from the extension; 404 when
  // missing, directories refused; 400 when the request path has a ".."
  // element). The path is used as given: resolve it before calling.
  void File(const std::string& path);
  // Location header with the given 3xx code (or 201). A target without
  // scheme or host is made absolute against the request path and cleaned
  // ("../a/./b" from "/x/y/z" is "/x/a/b"); a GET also gets a short HTML
  // body linking to it.
  void Redirect(int code, std::string_view location);
  // Starts a server-sent-event stream: status 200, "text/event-stream",
  // "no-cache", "keep-alive", headers sent at once. The writer may be used
  // from other threads; it goes inert when the handler returns.
  std::shared_ptr<SseWriter> StartSSE();
  // Drops the connection without finishing the answer, the way a crashed
  // peer would look (chunked answers end without their last chunk).
  void AbortConnection();

  // Internals for the WebSocket upgrade.
  detail::Conn* conn() const { return conn_; }

 private:
  friend class detail::Conn;
  friend class Engine;
  Request() = default;
  void Reset();
  void ParseQueryOnce() const;
  // Adds a read's bytes to the body read so far.
  Result<size_t> CountBody(Result<size_t> got);

  detail::Conn* conn_ = nullptr;
  const Engine* engine_ = nullptr;
  std::string method_;
  std::string target_;
  std::string path_;
  std::string raw_query_;
  net::Header header_;
  int version_ = 11;
  int64_t content_length_ = -1;
  int64_t body_limit_ = -1;
  int64_t body_read_ = 0;
  // The body read has passed detail::kLargeBody: counted among the large
  // requests in flight until the request ends.
  bool large_body_ = false;
  std::string full_path_;
  net::Params params_;
  const HandlersChain* handlers_ = nullptr;
  int64_t index_ = -1;
  std::vector<Error> errors_;
  mutable std::mutex keys_mu_;
  std::vector<std::pair<std::string, std::any>> keys_;
  tovarin::Context ctx_;
  bool ctx_set_ = false;
  mutable bool query_parsed_ = false;
  mutable Values query_;
  std::string remote_ip_;
  int remote_port_ = 0;
  ResponseWriter writer_;
};

}  // namespace tovarin::net
