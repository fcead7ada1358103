#include "net/http.hpp"

#include <algorithm>
#include <array>

#include "common/text.hpp"

namespace tovarin::net {

namespace {

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char kHex[] = "0123456789ABCDEF";

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// The offending text is at most three bytes, quoted as %q quotes it.
Error EscapeError(std::string_view s) { return Error::New("invalid URL escape " + GoQuote(s)); }

Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i);
        if (bad.size() > 3) bad = bad.substr(0, 3);
        return Fail(EscapeError(bad));
      }
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

bool ValidHeaderFieldName(std::string_view name) {
  static const auto kToken = [] {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
    return t;
  }();
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!kToken[c]) return false;
  }
  return true;
}

bool ValidHeaderFieldValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string SanitizeHeaderValue(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  size_t b = 0, e = out.size();
  while (b < e && (out[b] == ' ' || out[b] == '\t')) ++b;
  while (e > b && (out[e - 1] == ' ' || out[e - 1] == '\t')) --e;
  return out.substr(b, e - b);
}

bool HeaderNameEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    if (c == ' ' || c == ':' || static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e) {
      return std::string(name);
    }
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? AsciiUpper(c) : AsciiLower(c);
    upper = c == '-';
  }
  return out;
}

std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (HeaderNameEqual(k, name)) return v;
  }
  return {};
}

std::optional<std::string> Header::Lookup(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (HeaderNameEqual(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (HeaderNameEqual(k, name)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (HeaderNameEqual(f.first, name)) return true;
  }
  return false;
}

void Header::Set(std::string_view name, std::string_view value) {
  bool done = false;
  auto it = fields_.begin();
  while (it != fields_.end()) {
    if (HeaderNameEqual(it->first, name)) {
      if (!done) {
        it->second.assign(value);
        done = true;
        ++it;
      } else {
        it = fields_.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (!done) fields_.emplace_back(std::string(name), std::string(value));
}

void Header::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return HeaderNameEqual(f.first, name); });
}

Result<Values> ParseQuery(std::string_view raw, Values* partial) {
  Values out;
  Error first;
  std::string_view rest = raw;
  while (!rest.empty()) {
    std::string_view pair;
    size_t amp = rest.find('&');
    if (amp == std::string_view::npos) {
      pair = rest;
      rest = {};
    } else {
      pair = rest.substr(0, amp);
      rest = rest.substr(amp + 1);
    }
    if (pair.find(';') != std::string_view::npos) {
      // This error replaces an earlier escape error; escape errors never
      // replace one another or this one.
      first = Error::New("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    std::string_view k = pair, v;
    if (size_t eq = pair.find('='); eq != std::string_view::npos) {
      k = pair.substr(0, eq);
      v = pair.substr(eq + 1);
    }
    auto key = Unescape(k, true);
    if (!key) {
      if (first.ok()) first = key.error();
      continue;
    }
    auto value = Unescape(v, true);
    if (!value) {
      if (first.ok()) first = value.error();
      continue;
    }
    out[*key].push_back(std::move(*value));
  }
  if (partial) *partial = out;
  if (!first.ok()) return Fail(first);
  return out;
}

Values ParseQueryLenient(std::string_view raw) {
  Values v;
  (void)ParseQuery(raw, &v);
  return v;
}

std::string EncodeQuery(const Values& values) {
  std::string out;
  for (const auto& [k, vs] : values) {
    std::string key = QueryEscape(k);
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool keep = Unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    default: return "";
  }
}

namespace {
std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

std::string MediaType(std::string_view content_type) {
  std::string_view t = content_type.substr(0, content_type.find(';'));
  t = TrimOWS(t);
  std::string out(t);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string MediaTypeParam(std::string_view content_type, std::string_view param) {
  size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    rest = TrimOWS(rest);
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return {};
    std::string_view key = TrimOWS(rest.substr(0, eq));
    std::string_view after = rest.substr(eq + 1);
    std::string value;
    size_t consumed = 0;
    if (!after.empty() && after.front() == '"') {
      size_t i = 1;
      for (; i < after.size() && after[i] != '"'; ++i) {
        if (after[i] == '\\' && i + 1 < after.size()) ++i;
        value += after[i];
      }
      consumed = i + 1;
    } else {
      size_t end = after.find(';');
      value = std::string(TrimOWS(after.substr(0, end)));
      consumed = end == std::string_view::npos ? after.size() : end;
    }
    if (HeaderNameEqual(key, param)) return value;
    size_t base = static_cast<size_t>(after.data() - content_type.data()) + consumed;
    pos = content_type.find(';', base);
  }
  return {};
}

bool BodyAllowedForStatus(int code) {
  if (code >= 100 && code <= 199) return false;
  return code != 204 && code != 304;
}

}  // namespace tovarin::net
