// The HTTP client over libcurl's multi interface: one easy handle per call,
// driven on the caller's thread so a body can be read as it arrives, and
// woken at once when the call's Context ends.
#include "net/client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/env.hpp"
#include "common/text.hpp"
#include "net/socket.hpp"
#include "net/url.hpp"

namespace tovarin::net {

// One shared value, built on the first call, so callers can match an error against it.
const Error& ErrLineTooLong() {
  static const Error e = Error::Sentinel("bufio.Scanner: token too long");
  return e;
}

// ---------------------------------------------------------------- lines

void LineScanner::Feed(std::string_view chunk) {
  // Drops the consumed front only once it makes up half the buffer, so an erase moves about as
  // many bytes as were consumed at most. Erasing after each line would move the same tail again
  // and again. scanned_ counts from pos_ and so stays right after the move.
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  if (buf_.capacity() < (64 << 10)) buf_.reserve(64 << 10);
  buf_.append(chunk);
}

// Returns the next line without its line end, nullopt when more input is needed, or an error when
// the line is too long. With at_eof set, an unfinished last line is returned as well, and nullopt
// then means the end.
Result<std::optional<std::string>> LineScanner::Next(bool at_eof) {
  // scanned_ bytes after pos_ are known to hold no LF, so a long line that arrives in many chunks
  // is searched once and not from its start each time.
  size_t from = pos_ + scanned_;
  size_t nl = buf_.find('\n', from);
  if (nl != std::string::npos) {
    // The line and its LF must fit in the buffer, as they must in a
    // scanner whose buffer stops growing at max_.
    if (nl - pos_ >= max_) return Fail(ErrLineTooLong());
    size_t end = nl;
    // Removes one CR only. The check against pos_ keeps an empty line from looking at a byte of
    // the line before.
    if (end > pos_ && buf_[end - 1] == '\r') --end;
    std::string line = buf_.substr(pos_, end - pos_);
    pos_ = nl + 1;
    scanned_ = 0;
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    return std::optional<std::string>(std::move(line));
  }
  scanned_ = buf_.size() - pos_;
  // An unfinished line that already fills max_ has no room left for its LF: with max_ 10, ten
  // bytes without an LF are an error at once.
  if (scanned_ >= max_) return Fail(ErrLineTooLong());
  // Text that ended in an LF leaves nothing here, so it gives no extra empty line.
  if (at_eof && buf_.size() > pos_) {
    size_t end = buf_.size();
    if (buf_[end - 1] == '\r') --end;
    std::string line = buf_.substr(pos_, end - pos_);
    buf_.clear();
    pos_ = 0;
    scanned_ = 0;
    return std::optional<std::string>(std::move(line));
  }
  return std::optional<std::string>();
}

// ---------------------------------------------------------------- proxies

namespace {

// Scheme and host are in lower case, an IPv6 host has no brackets, and the port is filled in when
// the URL has none, so the checks below can compare directly.
struct UrlParts {
  std::string scheme;
  std::string host;
  int port = 0;
};

std::optional<UrlParts> SplitUrl(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return std::nullopt;
  UrlParts p;
  p.scheme = ASCIILower(std::string(u->scheme()));
  p.host = std::string(u->encoded_host());
  // inet_pton takes no brackets: "[::1]" has 5 characters, and the 3 from index 1 are "::1".
  if (!p.host.empty() && p.host.front() == '[') p.host = p.host.substr(1, p.host.size() - 2);
  p.host = ASCIILower(p.host);
  if (u->has_port()) {
    p.port = u->port_number();
  } else {
    p.port = p.scheme == "https" ? 443 : 80;
  }
  return p;
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || HasSuffix(host, ".localhost")) return true;
  std::string h(host);
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    // In an IPv4-mapped address the IPv4 part is bytes 12 to 15, so byte 12 is its first octet.
    if (IN6_IS_ADDR_V4MAPPED(&a6)) return a6.s6_addr[12] == 127;
  }
  return false;
}

// A variable that is set but empty counts as unset, and the next name is tried.
std::string EnvAny(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (auto v = LookupEnv(n); v && !v->empty()) return *v;
  }
  return {};
}

// Writes the address in network byte order and sets len to 4 or 16. For IPv4 the other 12 bytes of
// out are left untouched, so callers must go by len.
bool ParseIPBytes(const std::string& text, unsigned char out[16], int& len) {
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    std::memcpy(out, &a4, 4);
    len = 4;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    std::memcpy(out, &a6, 16);
    len = 16;
    return true;
  }
  return false;
}

bool InCidr(const std::string& host, std::string_view cidr) {
  size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return false;
  auto bits = ParseInt(cidr.substr(slash + 1));
  unsigned char a[16], b[16];
  int alen = 0, blen = 0;
  // Both addresses must be of one family: an IPv4 host does not match an IPv6 range.
  if (!bits || !ParseIPBytes(host, a, alen) || !ParseIPBytes(std::string(cidr.substr(0, slash)), b, blen) ||
      alen != blen) {
    return false;
  }
  int64_t left = *bits;
  if (left < 0 || left > alen * 8) return false;
  for (int i = 0; i < alen && left > 0; ++i, left -= 8) {
    // Compares whole bytes while 8 or more bits are left, then only the top bits. For /20 the
    // third byte has 4 left and the mask is 0xf0. For /0 the loop does not run, so every address
    // of the family matches.
    unsigned char mask = left >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - left));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// NO_PROXY as Go reads it: entries split at ",", "*" for everything, a
// CIDR range, an IP with an optional port ("[v6]:port" too), or a domain
// with an optional port, where "foo.com" covers foo.com and its
// subdomains and ".foo.com" or "*.foo.com" only the subdomains. Domain
// entries never match a target given as an IP address.
bool NoProxyMatches(const UrlParts& u, const std::string& no_proxy) {
  unsigned char scratch[16];
  int scratch_len = 0;
  const bool host_is_ip = ParseIPBytes(u.host, scratch, scratch_len);
  const std::string port = std::to_string(u.port);
  for (const auto& item : Split(no_proxy, ",")) {
    std::string entry = ASCIILower(TrimSpace(item));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (host_is_ip && InCidr(u.host, entry)) return true;
      continue;
    }
    std::string host = entry, entry_port;
    if (!entry.empty() && entry.front() == '[') {
      size_t close = entry.find(']');
      if (close == std::string::npos) continue;
      host = entry.substr(1, close - 1);
      if (close + 1 < entry.size()) {
        if (entry[close + 1] != ':') continue;
        entry_port = entry.substr(close + 2);
      }
    } else if (size_t colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
      // Only a single colon is taken as the start of a port. A bare IPv6 address has several and
      // stays whole in host.
      host = entry.substr(0, colon);
      entry_port = entry.substr(colon + 1);
    }
    if (host.empty()) continue;
    if (!entry_port.empty() && entry_port != port) continue;
    unsigned char ip[16];
    int ip_len = 0;
    if (ParseIPBytes(host, ip, ip_len)) {
      // Compares bytes and not text, so two spellings of one IPv6 address match.
      if (host_is_ip && ip_len == scratch_len && std::memcmp(ip, scratch, static_cast<size_t>(ip_len)) == 0) {
        return true;
      }
      continue;
    }
    if (host_is_ip) continue;
    if (HasPrefix(host, "*.")) host = host.substr(1);
    bool match_self = host.front() != '.';
    // The added dot makes the suffix test stop at a label: "foo.com" becomes ".foo.com", which
    // "a.foo.com" ends with and "barfoo.com" does not. The host itself is then compared without
    // the dot.
    if (match_self) host = "." + host;
    if (HasSuffix(u.host, host) || (match_self && u.host == host.substr(1))) return true;
  }
  return false;
}

}  // namespace

// Returns the proxy for this URL, or an empty string for a direct connection. Loopback hosts and
// URLs that do not parse go direct before any variable is read.
std::string ProxyFromEnvironment(std::string_view url) {
  auto u = SplitUrl(url);
  if (!u || IsLoopbackHost(u->host)) return {};
  std::string proxy =
      u->scheme == "https" ? EnvAny({"HTTPS_PROXY", "https_proxy"}) : EnvAny({"HTTP_PROXY", "http_proxy"});
  if (proxy.empty()) return {};
  if (NoProxyMatches(*u, EnvAny({"NO_PROXY", "no_proxy"}))) return {};
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

// ---------------------------------------------------------------- pool

namespace {

// curl's global setup must run before other curl calls and once per process, however many clients
// are made.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The easy handle is freed before the multi. It must already have been removed from it, which
// Detach does.
struct Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

// Lets a Context callback wake a handle's wait without outliving it.
struct Waker {
  // Held during the wakeup itself, so Detach cannot return while a Wake is still using the multi
  // handle. After Detach a late Wake does nothing.
  std::mutex mu;
  CURLM* multi = nullptr;
  void Wake() {
    std::lock_guard lock(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  void Detach() {
    std::lock_guard lock(mu);
    multi = nullptr;
  }
};

// The URL as error texts show it: a password in it becomes "***", so the
// texts can be logged.
std::string RedactedURL(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  size_t auth_start = scheme_end + 3;
  size_t auth_end = url.find_first_of("/?#", auth_start);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  std::string_view authority = url.substr(auth_start, auth_end - auth_start);
  // The last "@" ends the credentials, so a password containing "@" is hidden as a whole.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  // Keeps everything up to the first colon and from the "@" on: u:pw@h/x becomes u:***@h/x.
  std::string out(url.substr(0, auth_start + colon + 1));
  out += "***";
  out += url.substr(auth_start + at);
  return out;
}

std::string UrlOp(std::string_view method) {
  std::string op = ASCIILower(method);
  // ASCII lower and upper case lie 32 apart, so "GET" comes out as "Get". The method must start
  // with a letter.
  if (!op.empty()) op[0] = static_cast<char>(op[0] - 32);
  return op;
}

}  // namespace

// Keeps idle handles together with their multi, since curl stores open connections there; a later
// call that takes the pair can reuse them.
struct Client::Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<Handle>> idle;
  size_t max_idle = 8;

  std::unique_ptr<Handle> Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        // Takes the handle given back last, whose connections have been idle for the shortest
        // time.
        auto h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    auto h = std::make_unique<Handle>();
    // Made outside the lock. Either call may return null; Client::Open checks both before using
    // the handle.
    h->multi = curl_multi_init();
    h->easy = curl_easy_init();
    return h;
  }
  void Give(std::unique_ptr<Handle> h) {
    std::lock_guard lock(mu);
    if (idle.size() < max_idle) idle.push_back(std::move(h));
  }
};

// ---------------------------------------------------------------- transfer

struct ResponseStream::Impl {
  std::shared_ptr<Client::Pool> pool;
  // Null once the stream is released. The read methods take that as the sign of a closed stream.
  std::unique_ptr<Handle> h;
  // Points into the Client, so the Client must outlive its streams.
  const ClientOptions* opts = nullptr;
  Context ctx;
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  DoneRegistration done_reg;

  // The call as it stands (redirects change it).
  std::string method;
  std::string url;
  net::Header req_header;
  std::string body;
  std::optional<std::vector<MultipartField>> multipart;
  std::chrono::milliseconds timeout{0};

  // Per transfer.
  bool attached = false;
  // curl uses the header list and the mime parts in place during a transfer. They stay owned here
  // until Detach.
  curl_slist* slist = nullptr;
  curl_mime* mime = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  int status = 0;
  net::Header header;
  bool headers_done = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
  // Body bytes that have arrived but are not all read: those before pos were already handed out.
  std::string buf;
  size_t pos = 0;
  Error refused;  // the address check's verdict
  std::string refused_addr;
  LineScanner scanner;
  bool eof_delivered = false;
  Error line_error;  // the read error ReadLine reports after the last line

  ~Impl() { Release(); }

  // The easy handle leaves the multi first, because the transfer may use slist and mime until
  // then. Each step clears its own mark, so a second call does nothing.
  void Detach() {
    if (attached) {
      curl_multi_remove_handle(h->multi, h->easy);
      attached = false;
    }
    if (slist) {
      curl_slist_free_all(slist);
      slist = nullptr;
    }
    if (mime) {
      curl_mime_free(mime);
      mime = nullptr;
    }
  }

  void Release() {
    // The callback is unregistered and the waker cut off before the handle moves on. Otherwise a
    // late wakeup could reach a freed multi or one that another call has taken from the pool.
    done_reg.Release();
    waker->Detach();
    if (!h) return;
    // Only a handle whose transfer ran to its end without an error is pooled. A body left half way
    // means the handle is destroyed and its connections close.
    bool clean = finished && result == CURLE_OK;
    Detach();
    if (clean && pool) {
      pool->Give(std::move(h));
    } else {
      h.reset();
    }
  }

  // `Get "url"`: the operation and the quoted URL that start every error.
  std::string Prefix() const { return PrefixFor(url); }
  std::string PrefixFor(std::string_view u) const { return UrlOp(method) + " " + GoQuote(RedactedURL(u)); }

  // curl calls this once per header line. It must return the full byte count, as any other number
  // aborts the transfer.
  static size_t OnHeader(char* data, size_t size, size_t n, void* p) {
    auto* self = static_cast<Impl*>(p);
    std::string_view line(data, size * n);
    // A status line starts a new header block, so headers of an interim answer do not mix with
    // those of the final one.
    if (HasPrefix(line, "HTTP/")) {
      self->header.clear();
      self->status = 0;
      size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        auto code = ParseInt(line.substr(sp + 1, 3));
        if (code) self->status = static_cast<int>(*code);
      }
      return size * n;
    }
    std::string_view t = line;
    while (!t.empty() && (t.back() == '\r' || t.back() == '\n')) t.remove_suffix(1);
    if (t.empty()) {
      // A blank line ends the block. After an interim 1xx answer, such as 100 or 103, more headers
      // follow, so the wait goes on; 101 is itself the final answer.
      if (self->status >= 200 || self->status == 101) self->headers_done = true;
      return size * n;
    }
    size_t colon = t.find(':');
    if (colon != std::string_view::npos) {
      self->header.Add(CanonicalHeaderKey(TrimSpace(t.substr(0, colon))), TrimSpace(t.substr(colon + 1)));
    }
    return size * n;
  }

  static size_t OnData(char* data, size_t size, size_t n, void* p) {
    auto* self = static_cast<Impl*>(p);
    // Once everything has been read the buffer starts over, so a long stream read as it arrives
    // does not pile up in memory.
    if (self->pos > 0 && self->pos == self->buf.size()) {
      self->buf.clear();
      self->pos = 0;
    }
    self->buf.append(data, size * n);
    return size * n;
  }

  // A non-zero return makes curl abort with CURLE_ABORTED_BY_CALLBACK, which TransportError turns
  // into the Context's own error.
  static int OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<Impl*>(p);
    return self->ctx.Done() ? 1 : 0;
  }

  // Called when curl is about to open a connection, after the name was resolved, so check_address
  // sees the address really being dialled. With a proxy that is the proxy's address.
  static curl_socket_t OnOpenSocket(void* p, curlsocktype purpose, curl_sockaddr* addr) {
    auto* self = static_cast<Impl*>(p);
    if (purpose == CURLSOCKTYPE_IPCXN && self->opts->check_address) {
      char ip[INET6_ADDRSTRLEN] = {0};
      int port = 0;
      if (addr->family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&addr->addr);
        inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
        port = ntohs(a->sin_port);
      } else if (addr->family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr->addr);
        inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
        port = ntohs(a->sin6_port);
      }
      if (auto st = self->opts->check_address(ip, port); !st) {
        self->refused = st.error();
        self->refused_addr = detail::JoinHostPort(ip, port);
        // curl sees only a socket that could not be opened, so the verdict is kept in refused for
        // TransportError to report.
        return CURL_SOCKET_BAD;
      }
    }
    return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  }

  // Sets the handle up for the current method/url/body and attaches it.
  tovarin::Status Begin() {
    CURL* e = h->easy;
    // A pooled handle still has the options of its last call. The reset clears them but keeps its
    // live connections.
    curl_easy_reset(e);
    status = 0;
    header.clear();
    headers_done = false;
    finished = false;
    result = CURLE_OK;
    buf.clear();
    pos = 0;
    errbuf[0] = 0;
    refused = Error();
    // Keeps curl from using signals for its timeouts, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::OnData);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Impl::OnProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
    // Without this curl would not call OnProgress at all.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Impl::OnOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    // Open follows redirects itself, so that its hop limit, check_redirect and the removal of
    // credentials apply at every hop.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps a proxy's answer to CONNECT away from OnHeader, which would take its 200 for the final
    // status.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // The path goes out as given ("/a/../b" is not squashed).
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    // Counts per transfer, so each redirect hop starts with the full timeout again.
    if (timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    if (opts->connect_timeout.count() > 0) {
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts->connect_timeout.count()));
    }
    // Always set: an empty value also keeps curl from reading the
    // environment on its own.
    std::string proxy;
    // A configured proxy goes before the environment's, and loopback hosts bypass it as well.
    if (!opts->proxy.empty()) {
      auto u = SplitUrl(url);
      if (!u || !IsLoopbackHost(u->host)) proxy = opts->proxy;
    } else if (opts->proxy_from_environment) {
      proxy = ProxyFromEnvironment(url);
    }
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    if (opts->compression) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    if (!opts->verify_tls) {
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (!opts->extra_ca_file.empty()) {
      // Added to the store the system's roots were loaded into.
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, +[](CURL*, void* sslctx, void* file) -> CURLcode {
        X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
        return X509_STORE_load_file(store, static_cast<const std::string*>(file)->c_str()) == 1
                   ? CURLE_OK
                   : CURLE_SSL_CACERT_BADFILE;
      });
      // The callback gets a pointer to the string and not a copy, so opts_ must stay in place
      // during the transfer.
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &opts->extra_ca_file);
    }
    if (!opts->user_agent.empty() && !req_header.Has("User-Agent")) {
      curl_easy_setopt(e, CURLOPT_USERAGENT, opts->user_agent.c_str());
    }

    for (const auto& [k, v] : req_header) {
      // A CR or LF would let a value start a header of its own; refused
      // without showing the value, which may be a secret.
      if (!ValidHeaderFieldName(k)) {
        // Leaving here with a half-built slist is fine: it is still a member, and Detach frees it
        // when the stream goes away.
        return Fail(Errorf("{}: net/http: invalid header field name {}", Prefix(), GoQuote(k)));
      }
      if (!ValidHeaderFieldValue(v)) {
        return Fail(Errorf("{}: net/http: invalid header field value for {}", Prefix(), GoQuote(k)));
      }
      // In curl's syntax "Name;" sends a header with an empty value, while "Name:" would remove
      // the header.
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      slist = curl_slist_append(slist, line.c_str());
    }
    // Removes the "Expect: 100-continue" that curl adds to larger uploads, which would make it
    // wait for an interim answer before sending the body.
    if (!req_header.Has("Expect")) slist = curl_slist_append(slist, "Expect:");

    if (multipart) {
      mime = curl_mime_init(e);
      for (const auto& f : *multipart) {
        curl_mimepart* part = curl_mime_addpart(mime);
        curl_mime_name(part, f.name.c_str());
        if (!f.file_path.empty()) {
          if (curl_mime_filedata(part, f.file_path.c_str()) != CURLE_OK) {
            return Fail(Errorf("open {}: no such file or directory", f.file_path));
          }
        } else {
          curl_mime_data(part, f.data.data(), f.data.size());
        }
        // Has to come after curl_mime_filedata, which sets the part's file name from the path; a
        // name given by the caller replaces it.
        if (!f.filename.empty()) curl_mime_filename(part, f.filename.c_str());
        if (!f.content_type.empty()) {
          curl_mime_type(part, f.content_type.c_str());
        } else if (!f.filename.empty() || !f.file_path.empty()) {
          curl_mime_type(part, "application/octet-stream");
        }
      }
      curl_easy_setopt(e, CURLOPT_MIMEPOST, mime);
      if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "HEAD") {
      // Tells curl that no body follows the headers. With only the method's name changed, it would
      // wait for one.
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (body.empty() && method != "POST" && method != "PUT" && method != "PATCH") {
      // Covers GET and also methods such as DELETE or OPTIONS without a body, which go out as a
      // GET under another name.
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      if (method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else {
      // Stops curl from adding its own form content type when the caller named none.
      if (!req_header.Has("Content-Type")) slist = curl_slist_append(slist, "Content-Type:");
      // The length is given, so a body may contain NUL bytes and an empty POST is sent as length
      // 0. curl does not copy POSTFIELDS, so body must not change until Detach.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
      if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    // Set last, because the branches above may still add to slist.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, slist);
    if (curl_multi_add_handle(h->multi, e) != CURLM_OK)
      return Fail(Errorf("{}: curl: cannot start transfer", Prefix()));
    attached = true;
    return Ok();
  }

  // Drives the transfer until cond() holds or it ends.
  template <class Cond>
  tovarin::Status Pump(Cond cond) {
    // The callbacks change what cond looks at during curl_multi_perform, all on this thread, so no
    // lock is needed. If cond already holds, nothing is sent or received.
    while (!finished && !cond()) {
      if (ctx.Done()) return Fail(Error::Wrap(ctx.Err(), Prefix()));
      int running = 0;
      curl_multi_perform(h->multi, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(h->multi, &left)) {
        // The multi drives a single easy handle, so a finished message belongs to this transfer.
        if (m->msg == CURLMSG_DONE) {
          finished = true;
          result = m->data.result;
        }
      }
      if (finished || cond()) break;
      // Sleeps until there is traffic, the Waker fires or a second has passed. The next round then
      // checks the Context first.
      curl_multi_poll(h->multi, nullptr, 0, 1000, nullptr);
    }
    // A failure after what the caller waits for arrived is reported when
    // the reader gets to it.
    if (finished && result != CURLE_OK && !cond()) return Fail(TransportError());
    return Ok();
  }

  Error TransportError() {
    std::string prefix = Prefix();
    if (result == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) return Error::Wrap(ctx.Err(), prefix);
    // Checked before the curl code, which would only say that the connection failed and not that
    // the address was refused.
    if (!refused.ok()) return Error::Wrap(refused, fmt::format("{}: dial tcp {}", prefix, refused_addr));
    long os_errno = 0;
    curl_easy_getinfo(h->easy, CURLINFO_OS_ERRNO, &os_errno);
    char* ip = nullptr;
    long port = 0;
    curl_easy_getinfo(h->easy, CURLINFO_PRIMARY_IP, &ip);
    curl_easy_getinfo(h->easy, CURLINFO_PRIMARY_PORT, &port);
    std::string peer;
    // If curl never got as far as an address, the host and port of the URL stand in for it.
    if (ip && *ip) {
      peer = detail::JoinHostPort(ip, static_cast<int>(port));
    } else if (auto u = SplitUrl(url)) {
      peer = detail::JoinHostPort(u->host, u->port);
    }
    curl_off_t connect_us = 0;
    curl_easy_getinfo(h->easy, CURLINFO_CONNECT_TIME_T, &connect_us);
    std::string detail_text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    switch (result) {
      case CURLE_OPERATION_TIMEDOUT: {
        Error e;
        // The timeout text depends on how far the call got: still connecting, waiting for the
        // headers, or reading the body.
        if (connect_us == 0 && !headers_done) {
          e = Errorf("{}: dial tcp {}: i/o timeout", prefix, peer);
        } else if (!headers_done) {
          e = Errorf("{}: context deadline exceeded (Client.Timeout exceeded while awaiting headers)", prefix);
        } else {
          e = Errorf("{}: context deadline exceeded (Client.Timeout or context cancellation while reading body)",
                     prefix);
        }
        // Lets callers recognise the timeout as a deadline error without looking at its text.
        e.Matches(ErrDeadlineExceeded());
        return e;
      }
      case CURLE_COULDNT_RESOLVE_HOST: {
        auto u = SplitUrl(url);
        return Errorf("{}: dial tcp: lookup {}: no such host", prefix, u ? u->host : url);
      }
      case CURLE_COULDNT_RESOLVE_PROXY: return Errorf("{}: proxyconnect tcp: no such host", prefix);
      case CURLE_COULDNT_CONNECT:
        // When curl gives no system error, the text falls back to connection refused.
        return Errorf("{}: dial tcp {}: connect: {}", prefix, peer,
                      detail::ErrnoText(os_errno ? static_cast<int>(os_errno) : ECONNREFUSED));
      case CURLE_GOT_NOTHING: return Errorf("{}: connection closed before the answer: EOF", prefix);
      case CURLE_PARTIAL_FILE: return Errorf("{}: connection closed mid-body: unexpected EOF", prefix);
      case CURLE_SEND_ERROR:
        if (os_errno == EPIPE) return Errorf("{}: write tcp {}: connection broken: broken pipe", prefix, peer);
        return Errorf("{}: write tcp {}: {}", prefix, peer,
                      os_errno ? "connection " + detail::ErrnoText(static_cast<int>(os_errno)) : "connection broken");
      case CURLE_RECV_ERROR:
        if (os_errno == ECONNRESET || os_errno == 0) {
          return Errorf("{}: read tcp {}: connection reset by peer", prefix, peer);
        }
        return Errorf("{}: read tcp {}: connection {}", prefix, peer, detail::ErrnoText(static_cast<int>(os_errno)));
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CACERT_BADFILE: return Errorf("{}: tls: {}", prefix, detail_text);
      case CURLE_TOO_MANY_REDIRECTS: return Errorf("{}: stopped after {} redirects", prefix, opts->max_redirects);
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_URL_MALFORMAT: return Errorf("{}: {}", prefix, detail_text);
      default: return Errorf("{}: {}", prefix, detail_text);
    }
  }

  // Starts the call, follows redirects as the policy says, and returns
  // once the final answer's headers arrived.
  tovarin::Status Open() {
    int hop = 0;
    for (;;) {
      TOVARIN_TRY(Begin());
      // Body bytes that come in the same round as the headers wait in buf for the first read.
      TOVARIN_TRY(Pump([this] { return headers_done; }));
      if (!headers_done) return Fail(Errorf("{}: connection closed before the answer: EOF", Prefix()));
      bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
      std::string location = header.Get("Location");
      // A redirect without a Location, or under a policy that does not follow, is returned to the
      // caller as the answer.
      if (!redirect || location.empty() || opts->redirects != RedirectPolicy::kFollow) return Ok();
      ++hop;
      // With max_redirects 2, two redirects are followed and a third one is an error.
      if (hop > opts->max_redirects) {
        return Fail(Errorf("{}: stopped after {} redirects", Prefix(), opts->max_redirects));
      }
      auto base = boost::urls::parse_uri(url);
      auto ref = boost::urls::parse_uri_reference(location);
      if (!base || !ref) return Fail(Errorf("{}: failed to parse Location header {}", Prefix(), GoQuote(location)));
      boost::urls::url next;
      if (auto r = boost::urls::resolve(*base, *ref, next); !r) {
        return Fail(Errorf("{}: failed to parse Location header {}", Prefix(), GoQuote(location)));
      }
      next.remove_fragment();
      std::string next_url(next.buffer());
      // Asked before anything is sent to the new URL. A refusal names that URL, not the one that
      // redirected.
      if (opts->check_redirect) {
        if (auto st = opts->check_redirect(next_url, hop); !st) {
          return Fail(Error::Wrap(st.error(), PrefixFor(next_url)));
        }
      }
      // Credentials go on only to the same scheme, host and port.
      if (!SameOrigin(url, next_url)) {
        req_header.Del("Authorization");
        req_header.Del("Www-Authenticate");
        req_header.Del("Cookie");
        req_header.Del("Cookie2");
      }
      // 301, 302 and 303 go on without the body, as GET unless the call was
      // a GET or HEAD; 307 and 308 repeat the call as it was.
      if (status == 301 || status == 302 || status == 303) {
        // A POST answered with 302 goes on as GET, while a HEAD stays HEAD.
        if (method != "GET" && method != "HEAD") method = "GET";
        body.clear();
        multipart.reset();
        req_header.Del("Content-Type");
        req_header.Del("Content-Length");
      }
      // Read the small redirect body off the wire so the connection stays
      // usable; a large one just closes it.
      (void)Pump([this] { return buf.size() > (64 << 10); });
      // Takes the easy handle out so Begin can add it again, and frees the headers and parts of
      // this hop, which Begin builds anew from the changed request.
      Detach();
      url = next_url;
    }
  }
};

ResponseStream::ResponseStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ResponseStream::~ResponseStream() = default;

int ResponseStream::Status() const { return impl_->status; }
const net::Header& ResponseStream::Header() const { return impl_->header; }
const std::string& ResponseStream::URL() const { return impl_->url; }

Result<size_t> ResponseStream::Read(char* out, size_t n) {
  auto& s = *impl_;
  if (!s.h) return size_t{0};
  if (s.pos == s.buf.size()) {
    // Waits only when nothing is buffered. If the transfer ends cleanly without another byte, k
    // becomes 0, which tells the caller that the body is over.
    if (auto st = s.Pump([&s] { return s.pos < s.buf.size(); }); !st) return Fail(st.error());
  }
  size_t k = std::min(n, s.buf.size() - s.pos);
  std::memcpy(out, s.buf.data() + s.pos, k);
  s.pos += k;
  return k;
}

Result<std::optional<std::string>> ResponseStream::ReadLine() {
  auto& s = *impl_;
  // Once the read error has been reported, every later call repeats it.
  if (!s.line_error.ok()) return Fail(s.line_error);
  // A read that fails still hands out the unfinished last line first, as
  // a line scanner does at the end of its input; the error comes next.
  auto last_then = [&s](Error err) -> Result<std::optional<std::string>> {
    s.line_error = err;
    // If no last line is left, or it is too long, the read error is reported at once.
    auto last = s.scanner.Next(true);
    if (last && *last) return last;
    return Fail(err);
  };
  for (;;) {
    // Lines already in the scanner are handed out before waiting for the network, even when the
    // stream has been closed since.
    TOVARIN_ASSIGN_OR_RETURN(auto line, s.scanner.Next(false));
    if (line) return line;
    if (!s.h || (s.finished && s.pos == s.buf.size())) {
      if (s.h && s.result != CURLE_OK) return last_then(s.TransportError());
      return s.scanner.Next(true);
    }
    if (s.pos == s.buf.size()) {
      if (auto st = s.Pump([&s] { return s.pos < s.buf.size(); }); !st) return last_then(st.error());
    }
    // The scanner copies the bytes and they count as read from then on. Read and ReadAll no longer
    // see them, so do not mix them with ReadLine.
    s.scanner.Feed(std::string_view(s.buf).substr(s.pos));
    s.pos = s.buf.size();
  }
}

Result<std::string> ResponseStream::ReadAll(int64_t limit) {
  auto& s = *impl_;
  std::string out;
  if (!s.h) return out;
  // Counts what was taken plus what still waits in buf, so the transfer stops being driven as soon
  // as the cap is reached. A negative limit means no cap.
  auto full = [&] { return limit >= 0 && static_cast<int64_t>(out.size() + s.buf.size() - s.pos) >= limit; };
  for (;;) {
    size_t take = s.buf.size() - s.pos;
    // With limit 10, 8 bytes taken and 5 waiting, 2 are taken and 3 stay unread. The subtraction
    // cannot go below zero, because the loop returns as soon as out reaches the limit.
    if (limit >= 0) take = std::min(take, static_cast<size_t>(limit) - out.size());
    out.append(s.buf, s.pos, take);
    s.pos += take;
    if (limit >= 0 && static_cast<int64_t>(out.size()) >= limit) return out;
    if (s.finished) break;
    if (auto st = s.Pump([&] { return s.pos < s.buf.size() || full(); }); !st) return Fail(st.error());
  }
  // A body that broke off is an error, and the part read so far is dropped. A result that reached
  // the limit has already been returned above.
  if (s.result != CURLE_OK) return Fail(s.TransportError());
  return out;
}

void ResponseStream::Close() { impl_->Release(); }

// ---------------------------------------------------------------- client

Client::Client(ClientOptions opts) : opts_(std::move(opts)), pool_(std::make_shared<Pool>()) {
  GlobalInit();
  // A negative max_idle becomes 0; converted directly it would turn into a huge unsigned number.
  pool_->max_idle = static_cast<size_t>(std::max(0, opts_.max_idle));
}

Client::~Client() = default;

Result<std::unique_ptr<ResponseStream>> Client::Open(const Context& ctx, const ClientRequest& req) {
  auto impl = std::make_unique<ResponseStream::Impl>();
  impl->pool = pool_;
  impl->opts = &opts_;
  impl->ctx = ctx;
  // Upper case is required: Begin and the redirect rules compare the method with "GET", "HEAD" and
  // "POST" exactly.
  impl->method = req.method.empty() ? "GET" : ASCIIUpper(req.method);
  impl->url = req.url;
  impl->req_header = req.header;
  impl->body = req.body;
  impl->multipart = req.multipart;
  impl->timeout = req.timeout.value_or(opts_.timeout);
  // A call whose Context has already ended fails here, before it takes a handle from the pool.
  if (ctx.Done()) return Fail(Error::Wrap(ctx.Err(), impl->Prefix()));
  impl->h = pool_->Take();
  if (!impl->h->multi || !impl->h->easy) return Fail(Errorf("{}: curl: out of memory", impl->Prefix()));
  // Set before the callback is registered, so a Context that ends at that very moment already
  // finds the handle to wake.
  impl->waker->multi = impl->h->multi;
  if (ctx.Cancellable()) {
    // The callback holds the waker only weakly: if it runs after the stream is gone, lock() gives
    // null and nothing happens.
    std::weak_ptr<Waker> w = impl->waker;
    impl->done_reg = ctx.OnDone([w] {
      if (auto k = w.lock()) k->Wake();
    });
  }
  if (auto st = impl->Open(); !st) return Fail(st.error());
  return std::make_unique<ResponseStream>(std::move(impl));
}

Result<ClientResponse> Client::Do(const Context& ctx, const ClientRequest& req) {
  TOVARIN_ASSIGN_OR_RETURN(auto stream, Open(ctx, req));
  ClientResponse resp;
  // Taken after any redirects, so status, header and URL are those of the final answer.
  resp.status = stream->Status();
  resp.header = stream->Header();
  resp.url = stream->URL();
  auto body = stream->ReadAll(opts_.max_body_bytes);
  if (!body) return Fail(body.error());
  resp.body = std::move(*body);
  if (opts_.max_body_bytes >= 0 && static_cast<int64_t>(resp.body.size()) >= opts_.max_body_bytes) {
    // Cut unless the body is known to have ended right at the cap; no
    // waiting for more bytes to tell.
    const auto& s = *stream->impl_;
    // With a cap of 100, a body of 100 bytes whose end was seen is not truncated. One of 101
    // leaves a byte unread and is. If the end has not been seen yet, the body is reported as
    // truncated.
    resp.truncated = !(s.finished && s.result == CURLE_OK && s.pos == s.buf.size());
  }
  return resp;
}

}  // namespace tovarin::net
