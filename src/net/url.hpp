// The parts of an absolute URL that decide where a request goes, read with
// Boost.URL: the scheme, the host and the port. Used wherever a key or a
// credential must stay with the address it belongs to, and wherever a host
// is compared.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovarin::net {

struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // lower case; an IPv6 address without its brackets
  int port = 0;        // as written, else 80 for http and 443 for https, else 0
};

// The parts of an absolute URL with a host ("http://h:3000/v1"); blanks
// around it are ignored. Nothing for relative references, URLs without a
// host and text that is no URL (user information never decides the host).
std::optional<URLParts> ParseURL(std::string_view url);

// Whether two URLs name the same scheme, host and port (default ports
// filled in, scheme and host compared without case). URLs that cannot be
// read are never the same origin.
bool SameOrigin(std::string_view a, std::string_view b);

// The host of a URL, lower case; "" when it cannot be read.
std::string HostOf(std::string_view url);

}  // namespace tovarin::net
