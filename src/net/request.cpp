// The per-request object, the answer writer and the server-sent-event
// writer. Nothing here touches Beast: the connection hands over parsed
// fields and a byte sink.
#include <malloc.h>
#include <sys/stat.h>

#include <atomic>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>

#include "common/mime.hpp"
#include "common/text.hpp"
#include "net/conn.hpp"
#include "net/request.hpp"
#include "net/router.hpp"
#include "net/sse.hpp"

namespace tovarin::net {

namespace {

// Far above any real handler count, so the loop in Next stops, and far enough below the int64_t
// maximum that the increments made after an abort neither overflow nor bring index_ back under it.
constexpr int64_t kAbortIndex = int64_t{1} << 40;

const std::string kEmpty;

// "Mon, 02 Jan 2006 15:04:05 GMT", made once per second per thread.
std::string_view HttpDate() {
  // The returned view points into this thread's own buffer, so no lock is needed, but a later call
  // on the same thread may overwrite it; BuildHead copies it at once.
  thread_local time_t cached = 0;
  thread_local char buf[40];
  time_t now = std::time(nullptr);
  if (now != cached) {
    cached = now;
    tm t{};
    gmtime_r(&now, &t);
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &t);
  }
  return buf;
}

std::string ChunkPrefix(size_t n) { return fmt::format("{:x}\r\n", n); }

}  // namespace

const Error& ErrBodyTooLarge() {
  static const Error e = Error::Sentinel("http: request body too large");
  return e;
}

const Error& ErrStreamClosed() {
  static const Error e = Error::Sentinel("http: response stream closed");
  return e;
}

namespace detail {

namespace {

// Writes a header value the way it may go on the wire: a value that holds
// CR or LF (a file name, a redirect target built from the request) must
// not end the field and start one of its own.
void AppendHeaderValue(std::string& out, std::string_view v) {
  bool plain = v.empty() || (v.front() != ' ' && v.front() != '\t' && v.back() != ' ' && v.back() != '\t');
  if (plain && v.find_first_of("\r\n") == std::string_view::npos) {
    out += v;
  } else {
    out += SanitizeHeaderValue(v);
  }
}

}  // namespace

// Builds the status line and headers. Framing comes from the arguments alone: Content-Length and
// Transfer-Encoding fields in header are skipped so they cannot contradict it. chunked wins over
// content_length, and a negative length writes no length line.
std::string BuildHead(int status, const Header& header, int64_t content_length, bool chunked, bool close, int minor) {
  std::string out;
  out.reserve(256);
  out += minor == 0 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  std::string_view text = StatusText(status);
  out += text.empty() ? std::string_view("status code") : text;
  out += "\r\n";
  bool has_date = false;
  for (const auto& [k, v] : header) {
    if (HeaderNameEqual(k, "Content-Length") || HeaderNameEqual(k, "Transfer-Encoding") ||
        HeaderNameEqual(k, "Connection")) {
      continue;
    }
    // A name that is no token cannot be written safely: dropped.
    if (!ValidHeaderFieldName(k)) continue;
    if (HeaderNameEqual(k, "Date")) has_date = true;
    out += k;
    out += ": ";
    AppendHeaderValue(out, v);
    out += "\r\n";
  }
  if (!has_date) {
    out += "Date: ";
    out += HttpDate();
    out += "\r\n";
  }
  if (chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (content_length >= 0) {
    out += "Content-Length: ";
    out += std::to_string(content_length);
    out += "\r\n";
  }
  // close overrides whatever the handler set. HTTP/1.0 closes by default, so keeping the
  // connection has to be said; in HTTP/1.1 it is the default, and only a Connection value from the
  // handler is passed on.
  if (close) {
    out += "Connection: close\r\n";
  } else if (minor == 0) {
    out += "Connection: keep-alive\r\n";
  } else if (auto c = header.Lookup("Connection"); c && !c->empty()) {
    out += "Connection: ";
    AppendHeaderValue(out, *c);
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

std::string SimpleAnswer(int code, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
      code, StatusText(code), body.size(), body);
}

std::unique_ptr<Request> Conn::MakeRequest() { return std::unique_ptr<Request>(new Request()); }

Status Conn::BeginRequest(Request& c, const Engine* engine, std::string method, std::string target, int minor,
                          Header header, int64_t content_length) {
  c.Reset();
  c.conn_ = this;
  c.engine_ = engine;
  c.writer_.Reset(this);
  c.method_ = std::move(method);
  c.target_ = std::move(target);
  c.version_ = 10 + minor;
  c.header_ = std::move(header);
  c.content_length_ = content_length;
  std::string_view t = c.target_;
  // Absolute form: "http://host/path?x".
  if (!t.empty() && t[0] != '/' && t != "*") {
    size_t scheme = t.find("://");
    if (scheme != std::string_view::npos) {
      size_t slash = t.find('/', scheme + 3);
      t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    }
  }
  std::string_view raw_path = t;
  if (size_t q = t.find('?'); q != std::string_view::npos) {
    raw_path = t.substr(0, q);
    c.raw_query_ = std::string(t.substr(q + 1));
  }
  TOVARIN_ASSIGN_OR_RETURN(auto path, PathUnescape(raw_path));
  c.path_ = std::move(path);
  if (c.path_.empty()) c.path_.push_back('/');
  c.remote_ip_ = RemoteIP();
  c.remote_port_ = RemotePort();
  return Ok();
}

// Runs the handlers and turns an exception into its text; nullopt means they returned normally.
// After a failure the connection is set to close. If no head went out, the half-built answer is
// replaced by an empty 500 that FinishResponse can send; otherwise the status can no longer
// change.
std::optional<std::string> Conn::Dispatch(Request& c, const Engine& engine) {
  std::string what;
  try {
    engine.ServeRequest(c);
    return std::nullopt;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown failure";
  }
  SetClosing();
  ResponseWriter& w = c.writer_;
  if (!w.headers_sent_) {
    w.Reset(w.conn_);
    w.status_ = 500;
    w.size_ = 0;
  }
  return what;
}

// Completes the answer in one of two ways: a chunked stream gets its closing chunk, while a
// buffered answer is sent here, head and body together.
Status Conn::FinishResponse(Request& c) {
  ResponseWriter& w = c.writer_;
  if (w.stream_) {
    std::lock_guard lock(w.stream_->mu);
    if (w.stream_->inert) return Ok();
    // Set under the lock before the last chunk goes out, so a background SseWriter cannot add data
    // after the end of the body.
    w.stream_->inert = true;
    if (w.chunked_ && !IsHead()) {
      iovec v{const_cast<char*>("0\r\n\r\n"), 5};
      return Send(&v, 1);
    }
    // A stream sent without chunks closes the connection afterwards, even when a Content-Length
    // was given.
    if (!w.chunked_) SetClosing();
    return Ok();
  }
  if (w.headers_sent_) return Ok();
  w.headers_sent_ = true;
  bool body_allowed = BodyAllowedForStatus(w.status_);
  if (body_allowed && !w.buffer_.empty() && !w.header_.Has("Content-Type")) {
    w.header_.Set("Content-Type", "text/plain; charset=utf-8");
  }
  // -1 leaves the length line out for statuses without a body, while an empty 200 still states
  // "Content-Length: 0".
  int64_t length = body_allowed ? static_cast<int64_t>(w.buffer_.size()) : -1;
  if (IsHead() && w.buffer_.empty()) {
    if (auto cl = w.header_.Lookup("Content-Length")) {
      auto n = ParseInt(*cl);
      if (n) length = *n;
    }
  }
  if (HeaderNameEqual(w.header_.Get("Connection"), "close")) SetClosing();
  std::string head = BuildHead(w.status_, w.header_, length, false, Closing(), MinorVersion());
  iovec v[2] = {{head.data(), head.size()}, {w.buffer_.data(), 0}};
  if (body_allowed && !IsHead()) v[1].iov_len = w.buffer_.size();
  return Send(v, 2);
}

namespace {
std::atomic<int> g_large_requests{0};
}  // namespace

int LargeRequestsInFlight() { return g_large_requests.load(); }

void LargeRequestBegun() { g_large_requests.fetch_add(1); }

// fetch_sub returns the count before the subtraction, so 1 means that none are left. A call must
// pair with one LargeRequestBegun; the request's large_body_ flag sees to that.
void LargeRequestEnded() {
  // The last one out hands the freed pages of every arena back.
  if (g_large_requests.fetch_sub(1) == 1) malloc_trim(0);
}

void Conn::EndRequest(Request& c) {
  if (c.large_body_) {
    // Cleared so that a later Request::Reset does not count this request down a second time.
    c.large_body_ = false;
    LargeRequestEnded();
  }
  // Whatever path the request took (a hijack skips FinishResponse), no
  // writer kept by a background task may reach this connection any more.
  if (c.writer_.stream_) {
    std::lock_guard lock(c.writer_.stream_->mu);
    c.writer_.stream_->inert = true;
  }
  {
    std::lock_guard lock(c.keys_mu_);
    c.keys_.clear();
    c.ctx_ = tovarin::Context();
    c.ctx_set_ = false;
  }
  c.handlers_ = nullptr;
  c.errors_.clear();
  // An SseWriter may still hold its own pointer to the state; it finds inert set there and fails
  // with ErrStreamClosed.
  c.writer_.stream_.reset();
}

}  // namespace detail

// ---------------------------------------------------------------- writer

void ResponseWriter::Reset(detail::Conn* conn) {
  conn_ = conn;
  status_ = 200;
  status_written_ = false;
  // -1 means nothing was written; 0 is an answer that was given but has no body.
  size_ = -1;
  headers_sent_ = false;
  streaming_ = false;
  chunked_ = false;
  header_.clear();
  // Capacity up to 1 MiB is kept for the next request; clear() would keep a larger buffer too, so
  // that one is swapped away.
  if (buffer_.capacity() > (1 << 20)) {
    std::string().swap(buffer_);
  } else {
    buffer_.clear();
  }
  stream_.reset();
}

// Only records the code; nothing is sent. Calls after the answer was written or its head sent are
// ignored, as are codes of 0 or less.
void ResponseWriter::WriteHeader(int code) {
  if (code <= 0 || Written() || headers_sent_) return;
  status_ = code;
}

// Before the first Flush the data is collected in buffer_, so headers can still change and
// FinishResponse knows the full length. Once streaming, the data goes straight to the connection
// under the stream's lock.
Status ResponseWriter::Write(std::string_view data) {
  if (!streaming_) {
    if (size_ < 0) size_ = 0;
    size_ += static_cast<int64_t>(data.size());
    buffer_.append(data);
    return Ok();
  }
  std::lock_guard lock(stream_->mu);
  if (stream_->inert) return Fail(ErrStreamClosed());
  return WriteLocked(data, true);
}

// Creates the stream state, with its lock, that the request and an SseWriter share, then sends the
// head with anything buffered. A second Flush sends nothing, since Write already sends at once
// while streaming.
Status ResponseWriter::Flush() {
  if (!stream_) {
    stream_ = std::make_shared<detail::StreamState>();
    stream_->conn = conn_;
    stream_->writer = this;
  }
  std::lock_guard lock(stream_->mu);
  if (stream_->inert) return Fail(ErrStreamClosed());
  return WriteLocked({}, true);
}

// Holds stream_->mu. Sends the head on first use, then data as one chunk.
Status ResponseWriter::WriteLocked(std::string_view data, bool /*flush*/) {
  std::string head;
  std::string pending;
  // The first call sends the head and, in pending, all that was buffered before; Write already
  // counted those bytes in size_, so only data is added to it below.
  if (!headers_sent_) {
    headers_sent_ = true;
    streaming_ = true;
    if (size_ < 0) size_ = 0;
    bool body_allowed = BodyAllowedForStatus(status_);
    int64_t explicit_length = -1;
    if (auto cl = header_.Lookup("Content-Length")) {
      if (auto n = ParseInt(*cl); n && *n >= 0) explicit_length = *n;
    }
    // Without a stated length, an HTTP/1.1 body is chunked; HTTP/1.0 has no chunks, so there only
    // closing the connection can mark the end of the body.
    chunked_ = body_allowed && explicit_length < 0 && conn_->MinorVersion() == 1;
    if (body_allowed && explicit_length < 0 && !chunked_) conn_->SetClosing();
    if (HeaderNameEqual(header_.Get("Connection"), "close")) conn_->SetClosing();
    head = detail::BuildHead(status_, header_, body_allowed ? explicit_length : -1, chunked_, conn_->Closing(),
                             conn_->MinorVersion());
    pending.swap(buffer_);
  }
  if (!data.empty()) size_ += static_cast<int64_t>(data.size());
  bool send_body = BodyAllowedForStatus(status_) && !conn_->IsHead();
  std::string prefix;
  iovec v[5];
  int n = 0;
  if (!head.empty()) v[n++] = {head.data(), head.size()};
  size_t body_len = send_body ? pending.size() + data.size() : 0;
  // pending and data form one chunk: 3 and 5 bytes are sent under "8\r\n". An empty body writes no
  // chunk at all, because a chunk of size 0 would end the response.
  if (body_len > 0) {
    if (chunked_) {
      prefix = ChunkPrefix(body_len);
      v[n++] = {prefix.data(), prefix.size()};
    }
    if (!pending.empty()) v[n++] = {pending.data(), pending.size()};
    if (!data.empty()) v[n++] = {const_cast<char*>(data.data()), data.size()};
    if (chunked_) v[n++] = {const_cast<char*>("\r\n"), 2};
  }
  if (n == 0) return Ok();
  tovarin::Status st = conn_->Send(v, n);
  if (!st) {
    stream_->inert = true;
    conn_->SetClosing();
    conn_->CancelRequest();
    Error err = st.error();
    err.Matches(ErrStreamClosed());
    return Fail(err);
  }
  return Ok();
}

// ---------------------------------------------------------------- request

void Request::Reset() {
  method_.clear();
  target_.clear();
  path_.clear();
  raw_query_.clear();
  header_.clear();
  version_ = 11;
  content_length_ = -1;
  body_limit_ = -1;
  body_read_ = 0;
  if (large_body_) {
    large_body_ = false;
    detail::LargeRequestEnded();
  }
  full_path_.clear();
  params_.clear();
  handlers_ = nullptr;
  // Next increments before it runs anything, so -1 makes its first call start at handler 0.
  index_ = -1;
  errors_.clear();
  {
    std::lock_guard lock(keys_mu_);
    keys_.clear();
    ctx_ = tovarin::Context();
    ctx_set_ = false;
  }
  query_parsed_ = false;
  query_.clear();
  remote_ip_.clear();
  remote_port_ = 0;
}

// Runs the remaining handlers; one may call Next itself to run the later ones inside it. With two
// handlers where the first does so, index_ goes from 0 to 1 and 2 in the inner call, then to 3
// once the first returns, so neither runs twice. A handler that does not call Next is still
// followed by the next one, unless it aborts.
void Request::Next() {
  ++index_;
  while (handlers_ && index_ < static_cast<int64_t>(handlers_->size())) {
    (*handlers_)[static_cast<size_t>(index_)](*this);
    ++index_;
  }
}

void Request::Abort() { index_ = kAbortIndex; }
bool Request::IsAborted() const { return index_ >= kAbortIndex; }

void Request::AbortWithStatus(int code) {
  // The status is set before size_, since WriteHeader ignores a code once the answer counts as
  // written.
  writer_.WriteHeader(code);
  if (writer_.size_ < 0) writer_.size_ = 0;
  Abort();
}

void Request::AbortWithStatusJSON(int code, const Json& body) {
  Abort();
  JSON(code, body);
}

void Request::AddError(Error err) { errors_.push_back(std::move(err)); }

// Keeps target_ in step with the query and drops the parsed values: "/a?x=1" given "y=2" becomes
// "/a?y=2", and an empty query removes the "?" as well.
void Request::SetRawQuery(std::string raw) {
  raw_query_ = std::move(raw);
  query_parsed_ = false;
  query_.clear();
  std::string_view t = target_;
  target_ = std::string(t.substr(0, t.find('?')));
  if (!raw_query_.empty()) target_ += "?" + raw_query_;
}

std::string Request::Proto() const { return version_ == 10 ? "HTTP/1.0" : "HTTP/1.1"; }

std::string Request::Param(std::string_view name) const {
  for (const auto& p : params_) {
    if (p.key == name) return p.value;
  }
  return {};
}

// Changes an existing parameter only; a name that is not in params_ is ignored.
void Request::SetParam(std::string_view name, std::string value) {
  for (auto& p : params_) {
    if (p.key == name) {
      p.value = std::move(value);
      return;
    }
  }
}

void Request::ParseQueryOnce() const {
  if (query_parsed_) return;
  query_ = ParseQueryLenient(raw_query_);
  query_parsed_ = true;
}

const Values& Request::QueryValues() const {
  ParseQueryOnce();
  return query_;
}

// For "k=1&k=2" the first value wins. "k=" gives an empty string and a missing k gives nullopt, so
// DefaultQuery falls back only when the key is absent.
std::optional<std::string> Request::GetQuery(std::string_view key) const {
  ParseQueryOnce();
  auto it = query_.find(key);
  if (it == query_.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

std::string Request::Query(std::string_view key) const { return GetQuery(key).value_or(""); }

std::string Request::DefaultQuery(std::string_view key, std::string_view fallback) const {
  auto v = GetQuery(key);
  return v ? *v : std::string(fallback);
}

std::vector<std::string> Request::QueryArray(std::string_view key) const {
  ParseQueryOnce();
  auto it = query_.find(key);
  return it == query_.end() ? std::vector<std::string>{} : it->second;
}

void Request::Header(std::string_view name, std::string_view value) {
  if (value.empty()) {
    writer_.Header().Del(name);
  } else {
    writer_.Header().Set(name, value);
  }
}

std::string Request::ContentType() const { return MediaType(header_.Get("Content-Type")); }

// Reads a piece of the body and holds the request as a whole to body_limit_, across calls; a
// negative limit means none.
Result<size_t> Request::ReadBodySome(char* buf, size_t n) {
  if (!conn_) return size_t{0};
  if (body_limit_ < 0) return CountBody(conn_->ReadBody(buf, n));
  // Over the limit the rest of the body is never read: the connection
  // cannot carry another request and closes after the answer.
  auto too_large = [&]() -> Result<size_t> {
    conn_->SetClosing();
    return Fail(ErrBodyTooLarge());
  };
  if (content_length_ > body_limit_ || body_read_ > body_limit_) return too_large();
  // One byte past the limit is enough to tell.
  n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), body_limit_ + 1 - body_read_));
  TOVARIN_ASSIGN_OR_RETURN(size_t got, CountBody(conn_->ReadBody(buf, n)));
  // With a limit of 10 and 8 bytes read before, n was cut to 3: if all 3 arrive the count is 11
  // and the read fails, while 2 or fewer are within the limit.
  if (body_read_ > body_limit_) return too_large();
  return got;
}

// large_body_ lets a request be counted once however many pieces follow; EndRequest or Reset takes
// it off again. A failed read passes through uncounted.
Result<size_t> Request::CountBody(Result<size_t> got) {
  if (got) {
    body_read_ += static_cast<int64_t>(*got);
    if (!large_body_ && body_read_ >= detail::kLargeBody) {
      large_body_ = true;
      detail::LargeRequestBegun();
    }
  }
  return got;
}

Result<std::string> Request::ReadBody(int64_t limit) {
  std::string out;
  const int64_t cap = body_limit_ >= 0 && (limit < 0 || body_limit_ < limit) ? body_limit_ : limit;
  if (content_length_ > 0 && (cap < 0 || content_length_ <= cap)) {
    // At most 64 MiB is set aside up front, so a huge declared length alone does not claim that
    // much memory.
    out.reserve(static_cast<size_t>(std::min<int64_t>(content_length_, 64 << 20)));
  }
  char buf[64 * 1024];
  for (;;) {
    size_t want = sizeof buf;
    if (limit >= 0) {
      // Asks for one byte beyond the limit: with 10 allowed and 10 read, room is 1, and a further
      // byte proves the body too long while 0 ends it normally.
      int64_t room = limit + 1 - static_cast<int64_t>(out.size());
      if (room <= 0) return Fail(ErrBodyTooLarge());
      want = std::min<size_t>(want, static_cast<size_t>(room));
    }
    TOVARIN_ASSIGN_OR_RETURN(auto n, ReadBodySome(buf, want));
    if (n == 0) break;
    out.append(buf, n);
    if (limit >= 0 && static_cast<int64_t>(out.size()) > limit) return Fail(ErrBodyTooLarge());
  }
  return out;
}

namespace {

// End of the first JSON value in s (after leading blanks), or npos.
size_t FirstJsonValueEnd(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  if (i >= s.size()) return std::string_view::npos;
  char c = s[i];
  if (c == '{' || c == '[') {
    // Both bracket kinds share one depth, as ParseJson judges whether they match. Brackets inside
    // strings do not count: {"a":"}"} x ends at 9, after the last brace.
    int depth = 0;
    bool in_str = false;
    for (; i < s.size(); ++i) {
      char ch = s[i];
      if (in_str) {
        // The escaped character is skipped, so \" does not end the string.
        if (ch == '\\') {
          ++i;
        } else if (ch == '"') {
          in_str = false;
        }
        continue;
      }
      if (ch == '"') {
        in_str = true;
      } else if (ch == '{' || ch == '[') {
        ++depth;
      } else if (ch == '}' || ch == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  if (c == '"') {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        return i + 1;
      }
    }
    return std::string_view::npos;
  }
  // A number or word runs to the next blank or to the start of another value: true {"a":1} gives
  // 4. Whether it is valid is left to the parser.
  while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n' && s[i] != '\r' && s[i] != '{' && s[i] != '[' &&
         s[i] != '"') {
    ++i;
  }
  return i;
}

}  // namespace

// The whole body is parsed first, and only if that fails is the first value tried alone, so
// {"a":1} x yields {"a":1}. When that fails too, the error from the whole body is returned. A
// blank body is the error "EOF".
Result<Json> Request::ShouldBindJSON(int64_t limit) {
  TOVARIN_ASSIGN_OR_RETURN(auto body, ReadBody(limit));
  if (TrimSpace(body).empty()) return Fail("EOF");
  auto parsed = ParseJson(body);
  if (parsed) return parsed;
  // A decoder reads one value and leaves the rest: accept trailing text.
  size_t end = FirstJsonValueEnd(body);
  if (end != std::string_view::npos && end < body.size()) {
    auto first = ParseJson(std::string_view(body).substr(0, end));
    if (first) return first;
  }
  return parsed;
}

void Request::Set(std::string key, std::any value) {
  std::lock_guard lock(keys_mu_);
  for (auto& [k, v] : keys_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  keys_.emplace_back(std::move(key), std::move(value));
}

// The pointer is used after the lock is released: a later Set of the same key changes the value
// behind it, and the clear in EndRequest or Reset ends its life.
const std::any* Request::Get(std::string_view key) const {
  std::lock_guard lock(keys_mu_);
  for (const auto& [k, v] : keys_) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::string Request::GetString(std::string_view key) const {
  const std::any* a = Get(key);
  if (!a) return {};
  if (const auto* s = std::any_cast<std::string>(a)) return *s;
  if (const auto* s = std::any_cast<const char*>(a)) return *s ? *s : "";
  return {};
}

int64_t Request::GetInt64(std::string_view key) const {
  const std::any* a = Get(key);
  if (!a) return 0;
  // std::any_cast matches the exact type, so both integer types are tried; a value of another type
  // reads as 0.
  if (const auto* v = std::any_cast<int64_t>(a)) return *v;
  if (const auto* v = std::any_cast<int>(a)) return *v;
  return 0;
}

bool Request::GetBool(std::string_view key) const {
  const std::any* a = Get(key);
  if (!a) return false;
  if (const auto* v = std::any_cast<bool>(a)) return *v;
  return false;
}

tovarin::Context Request::Context() const {
  auto* self = const_cast<Request*>(this);
  std::lock_guard lock(keys_mu_);
  // Taken from the connection on first use and then kept; a context given by SetContext beforehand
  // is left alone.
  if (!ctx_set_) {
    self->ctx_ = conn_ ? conn_->RequestContext() : tovarin::Context();
    self->ctx_set_ = true;
  }
  return ctx_;
}

void Request::SetContext(tovarin::Context ctx) {
  std::lock_guard lock(keys_mu_);
  ctx_ = std::move(ctx);
  ctx_set_ = true;
}

std::string Request::RemoteAddr() const { return detail::JoinHostPort(remote_ip_, remote_port_); }

void Request::JSON(int code, const Json& body) { Data(code, "application/json; charset=utf-8", DumpEscaped(body)); }

void Request::Data(int code, std::string_view content_type, std::string_view data) {
  writer_.WriteHeader(code);
  if (!writer_.Header().Has("Content-Type")) writer_.Header().Set("Content-Type", content_type);
  if (!BodyAllowedForStatus(code)) {
    if (writer_.size_ < 0) writer_.size_ = 0;
    return;
  }
  (void)writer_.Write(data);
}

void Request::String(int code, std::string_view text) { Data(code, "text/plain; charset=utf-8", text); }

namespace {

// The lexical clean of a slash-separated path: one slash between names,
// no "." names, each ".." with the name before it removed, nothing above
// the root; "" becomes ".".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> names;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view name = p.substr(i, j - i);
    i = j + 1;
    if (name.empty() || name == ".") continue;
    // "/a/../../b" gives "/b": the first ".." removes a, the second has nothing to remove at the
    // root. A relative path keeps it, so "../x" stays as it is.
    if (name == "..") {
      if (!names.empty() && names.back() != "..") {
        names.pop_back();
      } else if (!rooted) {
        names.push_back(name);
      }
      continue;
    }
    names.push_back(name);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < names.size(); ++k) {
    if (k > 0) out += '/';
    out += names[k];
  }
  return out.empty() ? "." : out;
}

// Whether the location names its own scheme or host ("https://x", "//x"),
// or carries an escape that does not decode: then it is used as given.
bool AbsoluteOrUnparsable(std::string_view loc) {
  if (loc.starts_with("//")) return true;
  size_t colon = loc.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    // A colon marks a scheme only after a letter followed by letters, digits, "+", "-" or ".":
    // "mailto:x" counts, "a/b:c" does not.
    bool scheme = (loc[0] >= 'a' && loc[0] <= 'z') || (loc[0] >= 'A' && loc[0] <= 'Z');
    for (size_t i = 1; i < colon && scheme; ++i) {
      char c = loc[i];
      scheme = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
               c == '.';
    }
    if (scheme) return true;
  }
  return !PathUnescape(loc.substr(0, loc.find_first_of("?#")));
}

std::string HexEscapeNonASCII(std::string_view s) {
  std::string out;
  // unsigned char is needed for the test against 0x80; from there up a byte has two hex digits, so
  // UTF-8 "é" becomes "%c3%a9" without padding.
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out += fmt::format("%{:x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

void Request::Redirect(int code, std::string_view location) {
  std::string url(location);
  // On path "/a/b" the location "../c?x=1" becomes "/a/../c?x=1" and then "/c?x=1". The query is
  // cut off before the cleaning, so dots and slashes in it stay.
  if (!AbsoluteOrUnparsable(url)) {
    // A relative target is made absolute against the request path and
    // cleaned, keeping its trailing slash and its query.
    if (url.empty() || url.front() != '/') url = path_.substr(0, path_.rfind('/') + 1) + url;
    std::string query;
    if (size_t q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    bool trailing = url.ends_with('/');
    url = CleanPath(url);
    if (trailing && !url.ends_with('/')) url += '/';
    url += query;
  }
  // Read before Content-Type is set below; afterwards it would not tell whether the handler had
  // chosen a type.
  bool had_type = writer_.Header().Has("Content-Type");
  writer_.Header().Set("Location", HexEscapeNonASCII(url));
  if (!had_type && (method_ == "GET" || method_ == "HEAD")) {
    writer_.Header().Set("Content-Type", "text/html; charset=utf-8");
  }
  writer_.WriteHeader(code);
  if (!had_type && method_ == "GET") {
    (void)writer_.Write(fmt::format("<a href=\"{}\">{}</a>.\n\n", HtmlEscape(url), StatusText(code)));
  } else if (writer_.size_ < 0) {
    writer_.size_ = 0;
  }
}

std::string_view ContentTypeByExtension(std::string_view path) {
  size_t dot = path.rfind('.');
  size_t slash = path.rfind('/');
  // A dot before the last slash belongs to a directory: "/a.b/c" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  const std::string_view type = MimeTypeOfExt(path.substr(dot));
  if (!HasPrefix(type, "text/")) return type;
  // Text is sent with its character set; the forms are made once and kept.
  static std::mutex mu;
  // std::map keeps its nodes in place when others are added, and entries are not removed here, so
  // the returned view stays valid after the lock is released.
  static std::map<std::string, std::string, std::less<>> with_charset;
  std::lock_guard lk(mu);
  auto it = with_charset.find(type);
  if (it == with_charset.end()) it = with_charset.emplace(std::string(type), std::string(type) + "; charset=utf-8").first;
  return it->second;
}

// Answers with 400, 404 or 403 when the file cannot be served. A file up to 16 MiB is read whole
// and left to FinishResponse; a larger one is streamed in pieces of 256 KiB.
void Request::File(const std::string& path) {
  // Like a standard file server: a request path with a ".." element
  // never reaches the disk, whatever the handler built from it.
  for (const auto& seg : Split(path_, "/")) {
    if (seg == "..") {
      String(400, "invalid URL path");
      return;
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    String(404, "404 page not found");
    return;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    String(403, "403 Forbidden");
    return;
  }
  std::string_view type = ContentTypeByExtension(path);
  if (!writer_.Header().Has("Content-Type")) {
    writer_.Header().Set("Content-Type", type.empty() ? std::string_view("application/octet-stream") : type);
  }
  {
    char buf[64];
    tm t{};
    gmtime_r(&st.st_mtime, &t);
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &t);
    writer_.Header().Set("Last-Modified", buf);
  }
  writer_.WriteHeader(200);
  auto size = static_cast<int64_t>(st.st_size);
  if (size <= (16 << 20)) {
    std::string data(static_cast<size_t>(size), '\0');
    in.read(data.data(), size);
    data.resize(static_cast<size_t>(in.gcount()));
    (void)writer_.Write(data);
    return;
  }
  // Must be set before Flush sends the head: WriteLocked then states this length instead of
  // chunking.
  writer_.Header().Set("Content-Length", std::to_string(size));
  if (!writer_.Flush()) return;
  std::string buf(256 * 1024, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read may come up short and put in into a failed state, but its bytes still have to
    // be sent, so the count decides here and not the stream.
    auto got = in.gcount();
    if (got <= 0) break;
    if (!writer_.Write(std::string_view(buf.data(), static_cast<size_t>(got)))) return;
  }
}

// Sends the head at once and returns a writer that shares the stream state, so it can outlast the
// handler. If the flush failed, its writes report a closed stream.
std::shared_ptr<SseWriter> Request::StartSSE() {
  net::Header& h = writer_.Header();
  if (!h.Has("Content-Type")) h.Set("Content-Type", "text/event-stream");
  if (!h.Has("Cache-Control")) h.Set("Cache-Control", "no-cache");
  if (!h.Has("Connection")) h.Set("Connection", "keep-alive");
  writer_.WriteHeader(200);
  (void)writer_.Flush();
  if (conn_ && writer_.stream_) {
    std::lock_guard lock(writer_.stream_->mu);
    writer_.stream_->client_ctx = conn_->RequestContext();
  }
  return std::make_shared<SseWriter>(writer_.stream_);
}

void Request::AbortConnection() {
  // Marked inert before the connection is dropped, so a background writer cannot write in between;
  // headers_sent_ keeps FinishResponse from sending an answer.
  if (writer_.stream_) {
    std::lock_guard lock(writer_.stream_->mu);
    writer_.stream_->inert = true;
  }
  writer_.headers_sent_ = true;
  if (conn_) conn_->AbortConnection();
}

// ---------------------------------------------------------------- SSE

Status SseWriter::WriteRaw(std::string_view frame) {
  if (!state_) return Fail(ErrStreamClosed());
  // The lock keeps frames from several threads whole, and inert is read under it because the
  // request may end at any moment; after that, writer must not be used.
  std::lock_guard lock(state_->mu);
  if (state_->inert || !state_->writer) return Fail(ErrStreamClosed());
  // The client left (its end of the connection closed or reset): a write
  // could still land in the socket buffer and only the one after it fail.
  if (state_->client_ctx && state_->client_ctx->Done()) {
    state_->inert = true;
    state_->conn->SetClosing();
    Error err = state_->conn->ClientGoneError();
    err.Matches(ErrStreamClosed());
    return Fail(err);
  }
  return state_->writer->WriteLocked(frame, true);
}

Status SseWriter::Data(const Json& value) {
  std::string frame = "data: ";
  frame += DumpEscaped(value);
  frame += "\n\n";
  return WriteRaw(frame);
}

// text is sent as given and must be a single line: a line break would end the data field.
Status SseWriter::DataText(std::string_view text) { return WriteRaw(fmt::format("data: {}\n\n", text)); }

Status SseWriter::Event(std::string_view name, std::string_view data) {
  return WriteRaw(fmt::format("event: {}\ndata: {}\n\n", name, data));
}

// Event-stream clients ignore a line that starts with ":", so this can keep an idle connection in
// use without raising an event.
Status SseWriter::Comment(std::string_view text) { return WriteRaw(fmt::format(": {}\n\n", text)); }

// Reports only what was noticed so far: a client that left shows up here once a write has set
// inert.
bool SseWriter::Closed() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mu);
  return state_->inert;
}

}  // namespace tovarin::net
