#include "net/url.hpp"

#include <boost/url/parse.hpp>

#include "common/text.hpp"

namespace tovarin::net {

std::optional<URLParts> ParseURL(std::string_view url) {
  const std::string text = TrimSpace(url);
  auto u = boost::urls::parse_uri(text);
  if (!u || !u->has_authority()) return std::nullopt;
  // After an authority the path is empty or begins with "/". Boost.URL 1.81
  // reads "http://127.0.0.1.evil.example/" as host 127.0.0.1 with the rest in
  // the path; such a reading must never decide where a request goes.
  if (!u->encoded_path().empty() && u->encoded_path().front() != '/') return std::nullopt;
  URLParts p;
  p.scheme = ASCIILower(std::string(u->scheme()));
  std::string host(u->encoded_host());
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::nullopt;
  p.host = ASCIILower(host);
  if (u->has_port()) {
    // port_number() wraps numbers above 65535; read the digits ourselves.
    auto n = ParseInt(u->port());
    if (!n || *n <= 0 || *n > 65535) return std::nullopt;
    p.port = static_cast<int>(*n);
  } else if (p.scheme == "http") {
    p.port = 80;
  } else if (p.scheme == "https") {
    p.port = 443;
  }
  return p;
}

bool SameOrigin(std::string_view a, std::string_view b) {
  auto x = ParseURL(a);
  auto y = ParseURL(b);
  return x && y && x->scheme == y->scheme && x->host == y->host && x->port == y->port;
}

std::string HostOf(std::string_view url) {
  auto p = ParseURL(url);
  return p ? p->host : std::string();
}

}  // namespace tovarin::net
