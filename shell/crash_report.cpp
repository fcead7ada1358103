/*
 * Masks secrets and personal data in a crash text and posts it as JSON to a telemetry endpoint.
 * Each redaction pass scans a string and returns a new one, and redact_crash_text chains them in a
 * fixed order before cutting the length. The target is the local backend once its port has been
 * stored, otherwise the hub named in the environment. Exchange speaks HTTP/1.1 over a plain socket
 * and returns either a status or a failure text. report_crash only logs the result, so callers get
 * no error to handle.
 */
#include "shell/crash_report.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "shell/logger.hpp"
#include "shell/webview.hpp"

namespace tovarin::shell {
namespace {

// Flag and port share one atomic, so a reader cannot see one without the other, and port 0 differs
// from no port. Port 19825 is stored as 65536 + 19825 = 85361.
std::atomic<uint32_t> g_backend_port{0};  // bit 16 set: a port is stored

bool IsAlnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsToken(unsigned char c) { return IsAlnum(c) || c == '-' || c == '_'; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only the text is lowered, so word must be given in lower case. A word that would run past the
// end is no match.
bool StartsWithNoCase(std::string_view s, size_t at, std::string_view word) {
  if (at + word.size() > s.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    if (Lower(s[at + k]) != word[k]) return false;
  }
  return true;
}

// The byte length of the Unicode white-space character at i, or 0.
size_t WhiteSpaceAt(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // Reads past the end give 0, which matches none of the byte patterns below, so a sequence cut
  // off at the end of the text counts as ordinary characters.
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

bool SkippedAroundSeparator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\''; }
bool EndsValue(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ';' || c == '}' || c == ']';
}

// Masks the value that follows key and '=' or ':'. For {"api_key": "abc"} and key api_key, it
// skips the quote, the colon, the space and the opening quote, then takes everything up to '}' as
// the value, giving {"api_key": "<redacted>}. Quotes do not end a value, so the closing one is
// masked with it. Text that does not fit the pattern is copied one byte at a time.
std::string RedactKey(std::string_view s, std::string_view key) {
  static constexpr std::array<std::string_view, 4> kSchemes = {"bearer", "token", "basic", "digest"};
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // Only a letter or digit in front blocks a match. "token" is therefore found in "my_token=x",
    // where an underscore precedes it, but not in "mytoken=x".
    if (StartsWithNoCase(s, i, key) && (i == 0 || !IsAlnum(static_cast<unsigned char>(s[i - 1])))) {
      size_t j = i + key.size();
      while (j < s.size() && SkippedAroundSeparator(s[j])) ++j;
      if (j < s.size() && (s[j] == '=' || s[j] == ':')) {
        ++j;
        while (j < s.size() && SkippedAroundSeparator(s[j])) ++j;
        // An authorization value may start with a scheme name. Without this step "Authorization:
        // Bearer abc" would have "Bearer" masked and abc left readable; with it the scheme stays
        // and abc is masked. The scheme must be followed by white space or the end, so a value
        // that merely begins with "token" is not split.
        for (std::string_view w : kSchemes) {
          if (StartsWithNoCase(s, j, w)) {
            const size_t e = j + w.size();
            if (e == s.size() || s[e] == ' ' || s[e] == '\t' || s[e] == '\r' || s[e] == '\n') {
              j = e;
              while (j < s.size() && SkippedAroundSeparator(s[j])) ++j;
              break;
            }
          }
        }
        size_t v = j;
        while (v < s.size() && !EndsValue(s[v])) ++v;
        // With an empty value there is nothing to mask, and the scan goes on with plain copying
        // from the key's first character.
        if (v > j) {
          out.append(s.substr(i, j - i));
          out += "<redacted>";
          i = v;
          continue;
        }
      }
    }
    out.push_back(s[i]);
    ++i;
  }
  return out;
}

// Catches bearer tokens that no key name introduces: "sent Bearer abc, retry" becomes "sent Bearer
// <redacted>, retry". A token already masked by RedactKey is replaced by the same text, so running
// after it does no harm.
std::string RedactBearer(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    // White space must follow the word, so "bearer=" and a final "bearer" are left alone. The
    // length is checked before WhiteSpaceAt, which reads the byte it is given.
    if (StartsWithNoCase(s, i, "bearer") && (i == 0 || !IsAlnum(static_cast<unsigned char>(s[i - 1]))) &&
        i + 6 < s.size() && WhiteSpaceAt(s, i + 6) > 0) {
      size_t j = i + 6;
      while (j < s.size()) {
        const size_t w = WhiteSpaceAt(s, j);
        if (w == 0) break;
        j += w;
      }
      out.append(s.substr(i, j - i));
      out += "<redacted>";
      while (j < s.size() && WhiteSpaceAt(s, j) == 0 && s[j] != '"' && s[j] != ',' && s[j] != ';') ++j;
      i = j;
      continue;
    }
    out.push_back(s[i]);
    ++i;
  }
  return out;
}

bool AllToken(std::string_view p) {
  for (unsigned char c : p) {
    if (!IsToken(c)) return false;
  }
  return true;
}

// Looks for three dot-separated parts starting with "eyJ". In "eyJhbGci.eyJzdWI.c2ln, next" the
// first two parts are all token characters and the third begins with a run of 4, so the output is
// "<jwt-redacted>, next".
std::string RedactJwt(std::string_view s) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t at = s.find("eyJ", pos);
    if (at == std::string_view::npos) break;
    out.append(s.substr(pos, at - pos));
    const std::string_view rest = s.substr(at);
    const size_t d1 = rest.find('.');
    // Without a first dot the second search is skipped; npos + 1 would wrap to 0 and search from
    // the start.
    const size_t d2 = d1 == std::string_view::npos ? d1 : rest.find('.', d1 + 1);
    bool ok = d1 != std::string_view::npos && d2 != std::string_view::npos;
    size_t run = 0;
    if (ok) {
      const std::string_view p1 = rest.substr(0, d1), p2 = rest.substr(d1 + 1, d2 - d1 - 1);
      const size_t d3 = rest.find('.', d2 + 1);
      const std::string_view p3 = rest.substr(d2 + 1, d3 == std::string_view::npos ? std::string_view::npos : d3 - d2 - 1);
      while (run < p3.size() && IsToken(static_cast<unsigned char>(p3[run]))) ++run;
      ok = !p2.empty() && !p3.empty() && AllToken(p1) && AllToken(p2) && run > 0;
    }
    if (ok) {
      out += "<jwt-redacted>";
      pos = at + d2 + 1 + run;
    } else {
      out += "eyJ";
      // Steps over these three characters only, so a real token later in the same stretch is still
      // tried: in "eyJ foo eyJa.b.c" the first start fails because of the spaces and the second
      // one matches.
      pos = at + 3;
    }
  }
  out.append(s.substr(pos));
  return out;
}

// Judges a whole word, not a part of it: one character outside the allowed sets, such as '<' or a
// second '@', makes it fail.
bool IsEmailCore(std::string_view core) {
  const size_t at = core.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  for (unsigned char c : core.substr(0, at)) {
    if (!IsAlnum(c) && c != '.' && c != '_' && c != '%' && c != '+' && c != '-') return false;
  }
  const std::string_view domain = core.substr(at + 1);
  // The search for a dot comes first because front() and back() must not be called on an empty
  // domain.
  if (domain.find('.') == std::string_view::npos || domain.front() == '.' || domain.back() == '.') return false;
  for (unsigned char c : domain) {
    if (!IsAlnum(c) && c != '-' && c != '.') return false;
  }
  return true;
}

// Splits the text at white space, quotes, commas and semicolons and tests each word in between.
// The separators are copied unchanged, so the text around a masked word keeps its layout.
std::string RedactEmail(std::string_view s) {
  std::string out;
  size_t start = 0, i = 0;
  auto flush = [&](size_t core_end, size_t piece_end) {
    const std::string_view core = s.substr(start, core_end - start);
    if (IsEmailCore(core)) {
      out += "<email-redacted>";
    } else {
      out.append(core);
    }
    out.append(s.substr(core_end, piece_end - core_end));
    start = piece_end;
  };
  while (i < s.size()) {
    size_t w = WhiteSpaceAt(s, i);
    if (w == 0 && (s[i] == '"' || s[i] == '\'' || s[i] == ',' || s[i] == ';')) w = 1;
    if (w > 0) {
      flush(i, i + w);
      i += w;
      continue;
    }
    ++i;
  }
  // The last word has no separator after it to trigger a flush, so it is handled here.
  if (start < s.size()) flush(s.size(), s.size());
  return out;
}

// Masks a run of exactly 11 digits that begins with 1 followed by 3 to 9. The characters on both
// sides must not be digits, so a 12-digit number starting with 13 is kept whole.
std::string RedactPhone(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '1' && i + 11 <= s.size() && (i == 0 || !IsDigit(static_cast<unsigned char>(s[i - 1])))) {
      bool digits = true;
      for (size_t k = 0; k < 11 && digits; ++k) digits = IsDigit(static_cast<unsigned char>(s[i + k]));
      if (digits && s[i + 1] >= '3' && s[i + 1] <= '9' &&
          (i + 11 == s.size() || !IsDigit(static_cast<unsigned char>(s[i + 11])))) {
        out += "<phone-redacted>";
        i += 11;
        continue;
      }
    }
    out.push_back(s[i]);
    ++i;
  }
  return out;
}

std::string RedactApiKey(std::string_view s) {
  static constexpr std::string_view kPrefix = "sk-";
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t at = s.find(kPrefix, pos);
    if (at == std::string_view::npos) break;
    out.append(s.substr(pos, at - pos));
    size_t run = 0;
    while (at + run < s.size() && IsToken(static_cast<unsigned char>(s[at + run]))) ++run;
    // The run includes the prefix, so 10 means "sk-" and at least 7 more characters: "sk-abcdefg"
    // is masked, "sk-abcdef" with its 9 is kept.
    if (run >= 10) {
      out += "<key-redacted>";
      pos = at + run;
    } else {
      out += kPrefix;
      pos = at + kPrefix.size();
    }
  }
  out.append(s.substr(pos));
  return out;
}

// Counts characters, not bytes, taking each length from the lead byte so that valid UTF-8 is cut
// between characters. A text of exactly 8000 characters comes back unchanged; one of 8001 keeps
// its first 8000 and gets the marker.
std::string CutTo8000(std::string_view s) {
  constexpr size_t kLimit = 8000;
  size_t chars = 0, i = 0;
  while (i < s.size()) {
    if (chars == kLimit) return std::string(s.substr(0, i)) + "...<truncated>";
    const auto c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++chars;
  }
  return std::string(s);
}

std::string SysText(int err) { return std::error_code(err, std::generic_category()).message(); }

// Closes the socket on every way out of Exchange, which has many early returns.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The exchange by hand: the answer's status, or the failure text.
std::variant<int, std::string> Exchange(const std::string& url, const std::string& body, const CrashReportOptions& o) {
  const size_t sep = url.find("://");
  if (sep == std::string::npos) return fmt::format("非法 URL: {}", url);
  const std::string scheme = url.substr(0, sep);
  const std::string rest = url.substr(sep + 3);
  const size_t slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  // The path keeps its leading slash, and a URL without one asks for the root. "hub:8080/x" splits
  // into authority "hub:8080" and path "/x".
  const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  std::string host = authority;
  uint16_t port = 80;
  if (const size_t colon = authority.find(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    const std::string text = authority.substr(colon + 1);
    unsigned v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops at the first character that is not a digit, so "80a" is caught by the end
    // pointer. A number too long for the type still consumes all its digits and falls to the next
    // test, as does 70000, which parses but exceeds 65535.
    if (text.empty() || ec == std::errc::invalid_argument || p != text.data() + text.size()) {
      return std::string("invalid digit found in string");
    }
    if (ec == std::errc::result_out_of_range || v > 65535) return std::string("number too large to fit in target type");
    port = static_cast<uint16_t>(v);
  }
  // Refused before any lookup or connection, so a report meant for https is never sent in plain
  // text.
  if (scheme == "https") return std::string("https 上报暂不支持（请配置 http endpoint）");

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) return fmt::format("DNS 解析失败: {}", ::gai_strerror(rc));
  if (!res) return std::string("DNS 无结果");
  Fd s;
  // Non-blocking at first, because a blocking connect could not be held to connect_timeout.
  s.fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, res->ai_protocol);
  if (s.fd < 0) {
    ::freeaddrinfo(res);
    return fmt::format("连接失败: {}", SysText(errno));
  }
  int cr = ::connect(s.fd, res->ai_addr, res->ai_addrlen);
  ::freeaddrinfo(res);
  if (cr != 0 && errno != EINPROGRESS) return fmt::format("连接失败: {}", SysText(errno));
  if (cr != 0) {
    pollfd p{s.fd, POLLOUT, 0};
    const int pr = ::poll(&p, 1, static_cast<int>(o.connect_timeout.count()));
    if (pr == 0) return std::string("连接失败: connection timed out");
    // The socket turns writable whether the connection succeeded or failed; SO_ERROR tells which
    // of the two it was.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (pr < 0 || err != 0) return fmt::format("连接失败: {}", SysText(pr < 0 ? errno : err));
  }
  // Blocking from here, each read and write bounded by the time-outs.
  ::fcntl(s.fd, F_SETFL, ::fcntl(s.fd, F_GETFL) & ~O_NONBLOCK);
  timeval tv{};
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000.
  tv.tv_sec = o.io_timeout.count() / 1000;
  tv.tv_usec = static_cast<suseconds_t>((o.io_timeout.count() % 1000) * 1000);
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  // Asking for the connection to be closed lets the read loop below take the end of the stream as
  // the end of the answer. Content-Length counts bytes, as body.size() does.
  const std::string request = fmt::format(
      "POST {} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      path, authority, body.size(), body);
  size_t off = 0;
  while (off < request.size()) {
    // May send only part of the request, hence the offset. MSG_NOSIGNAL turns a closed connection
    // into an EPIPE error; otherwise SIGPIPE could end the process.
    const ssize_t w = ::send(s.fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return fmt::format("写请求失败: {}", SysText(w < 0 ? errno : EPIPE));
    off += static_cast<size_t>(w);
  }
  std::string answer;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fmt::format("读响应失败: {}", SysText(errno));
    if (n == 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  if (!ValidUTF8(answer)) return std::string("读响应失败: stream did not contain valid UTF-8");
  // Only the status line matters: "HTTP/1.1 204 No Content" gives 204 from its second field, which
  // must be a number from end to end.
  std::string line = answer.substr(0, answer.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const auto fields = Fields(line);
  if (fields.size() < 2) return fmt::format("无法解析状态行: {}", line);
  unsigned status = 0;
  const std::string& f = fields[1];
  auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), status);
  if (ec != std::errc() || p != f.data() + f.size() || status > 65535) return fmt::format("无法解析状态行: {}", line);
  return static_cast<int>(status);
}

}  // namespace

void set_backend_port(uint16_t port) {
  uint32_t empty = 0;
  // Stores the port only while none is set, so the first call wins and later ones change nothing.
  g_backend_port.compare_exchange_strong(empty, (1u << 16) | port);
}

namespace detail {
void reset_backend_port() { g_backend_port.store(0); }
}  // namespace detail

std::optional<uint16_t> backend_port() {
  const uint32_t v = g_backend_port.load();
  // Tests the flag bit, not the value, so a stored port 0 still counts as stored.
  if ((v & (1u << 16)) == 0) return std::nullopt;
  return static_cast<uint16_t>(v & 0xFFFF);
}

std::string redact_crash_text(std::string_view text) {
  static constexpr std::array<std::string_view, 12> kKeys = {
      "access_token", "refresh_token", "newapi_key", "api_key", "apikey", "password",
      "passwd",       "payment_password", "jwt_secret", "secret", "token", "authorization"};
  std::string s(text);
  // A short key can match again inside a longer one: "token" finds "access_token=<redacted>" and
  // replaces the mark with itself, so the order of the keys does not change that result.
  for (std::string_view key : kKeys) s = RedactKey(s, key);
  s = RedactBearer(s);
  s = RedactJwt(s);
  s = RedactEmail(s);
  s = RedactPhone(s);
  s = RedactApiKey(s);
  // Cut last: cutting first could split a secret at the limit and leave a piece that no pass
  // recognises.
  return CutTo8000(s);
}

std::string crash_report_body(std::string_view redacted) {
  // Keys in byte order, compact, UTF-8 as it is.
  Json body = Json::object();
  body["app_version"] = std::string(kAppVersion);
  body["platform"] = "linux";
  body["reason"] = std::string(redacted);
  body["source"] = "shell";
  body["stack"] = std::string(redacted);
  // Bytes that are not valid UTF-8 become replacement characters; the default handling would throw
  // while a crash is being reported.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void report_crash(std::string_view text) { report_crash(text, CrashReportOptions{}); }

void report_crash(std::string_view text, const CrashReportOptions& options) {
  std::string url;
  if (auto port = backend_port()) {
    url = fmt::format("http://127.0.0.1:{}/api/v1/telemetry/crash", *port);
  } else {
    auto hub = LookupEnv("TOVARIN_HUB_URL");
    // A value that is not valid UTF-8 is treated like an unset one. Trailing slashes are removed
    // below so that the joined path has a single slash, and a value of slashes alone ends up empty
    // and skips the report.
    std::string base = hub && ValidUTF8(*hub) ? TrimSpace(*hub) : std::string();
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.empty()) {
      LogDebug("R9: 未配置 TOVARIN_HUB_URL，跳过崩溃上报（设计预期）");
      return;
    }
    url = base + "/api/v1/telemetry/crash";
  }
  // Redaction comes before the body is built, so both the reason and the stack carry only masked
  // text.
  const std::string body = crash_report_body(redact_crash_text(text));
  auto outcome = Exchange(url, body, options);
  if (auto* failure = std::get_if<std::string>(&outcome)) {
    LogWarn("R9: 崩溃上报失败（{}），已静默", *failure);
  } else if (const int status = std::get<int>(outcome); status >= 200 && status <= 299) {
    LogInfo("R9: 崩溃上报成功（HTTP {}）", status);
  } else {
    LogWarn("R9: 崩溃上报被拒（HTTP {}），已静默", status);
  }
}

}  // namespace tovarin::shell
