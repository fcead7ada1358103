/*
 * Decides whether a browser may be sent to a URL or an address. validateURL checks the scheme,
 * then the host: the name localhost is settled at once, a literal address goes straight to
 * CheckIP, and another name is resolved first so that its addresses go there. checkGuardedIP
 * applies the same CheckIP to a single address. The refusals are shared sentinel errors, which
 * callers can tell apart by identity.
 */
#include "browser/url_guard.hpp"

#include <cstdint>
#include <string>

#include <boost/url/parse.hpp>

#include "common/env.hpp"
#include "common/text.hpp"

namespace tovarin::browser {

namespace {

bool AllowPrivate() { return Getenv("TOVARIN_BROWSER_ALLOW_PRIVATE") == "1"; }

// An address block given as a base address and the number of leading bits that must match.
struct Range {
  security::IPAddr net;
  int bits;
  bool Contains(const security::IPAddr& ip) const {
    // IPv4 and IPv6 addresses differ in length, so a block only matches its own family.
    if (ip.size() != net.size()) return false;
    int left = bits;
    for (size_t i = 0; i < ip.size() && left > 0; ++i, left -= 8) {
      const uint8_t mask = left >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - left));
      if ((ip.bytes()[i] & mask) != (net.bytes()[i] & mask)) return false;
    }
    return true;
  }
};

std::vector<Range> Ranges(std::initializer_list<std::pair<const char*, int>> items) {
  std::vector<Range> out;
  // The parse result is dereferenced unchecked, so each entry has to be a valid address literal.
  for (const auto& [net, bits] : items) out.push_back({*security::IPAddr::Parse(net), bits});
  return out;
}

bool InAny(const std::vector<Range>& ranges, const security::IPAddr& ip) {
  for (const auto& r : ranges) {
    if (r.Contains(ip)) return true;
  }
  return false;
}

// "This host" addresses (0.0.0.0/8, ::) reach the local machine on Linux,
// so they count as loopback.
bool IsLoopback(const security::IPAddr& ip) {
  static const auto kRanges = Ranges({{"127.0.0.0", 8}, {"0.0.0.0", 8}, {"::1", 128}, {"::", 128}});
  return InAny(kRanges, ip);
}

bool IsPrivate(const security::IPAddr& ip) {
  static const auto kRanges = Ranges({{"10.0.0.0", 8}, {"172.16.0.0", 12}, {"192.168.0.0", 16}, {"fc00::", 7}});
  return InAny(kRanges, ip);
}

bool IsLinkLocal(const security::IPAddr& ip) {
  static const auto kRanges =
      Ranges({{"169.254.0.0", 16}, {"fe80::", 10}, {"224.0.0.0", 24}, {"ff02::", 16}});
  return InAny(kRanges, ip);
}

Status CheckIP(const security::IPAddr& raw, bool allow_private) {
  const security::IPAddr ip = raw.Unmap();
  if (isCloudMetadataIP(ip)) return Fail(ErrURLCloudMetadata());
  if (allow_private) return Ok();
  if (IsLoopback(ip)) return Fail(ErrURLLoopback());
  if (IsPrivate(ip)) return Fail(ErrURLPrivate());
  if (IsLinkLocal(ip)) return Fail(ErrURLLinkLocal());
  return Ok();
}

}  // namespace

const Error& ErrURLInvalidScheme() {
  static const Error e = Error::Sentinel("URL scheme must be http or https");
  return e;
}
const Error& ErrURLLoopback() {
  static const Error e = Error::Sentinel("URL points to loopback address");
  return e;
}
const Error& ErrURLPrivate() {
  static const Error e = Error::Sentinel("URL points to private network address");
  return e;
}
const Error& ErrURLLinkLocal() {
  static const Error e = Error::Sentinel("URL points to link-local address");
  return e;
}
const Error& ErrURLCloudMetadata() {
  static const Error e = Error::Sentinel("URL points to cloud metadata service");
  return e;
}

bool isCloudMetadataIP(const security::IPAddr& ip) {
  static const security::IPAddr kMetadata = security::IPAddr::V4(169, 254, 169, 254);
  return ip.Unmap() == kMetadata;
}

Status checkGuardedIP(const security::IPAddr& ip) { return CheckIP(ip, AllowPrivate()); }

Status validateURL(std::string_view raw_url, const std::shared_ptr<security::Resolver>& resolver) {
  // A URI reference may lack a scheme, so "public.test/page" parses and is then refused by the
  // scheme check, not as a parse failure.
  auto parsed = boost::urls::parse_uri_reference(boost::core::string_view(raw_url.data(), raw_url.size()));
  if (!parsed) return Fail(Error::New("URL 解析失败: " + parsed.error().message()));
  const auto& u = *parsed;
  const std::string scheme = ASCIILower(std::string(u.scheme()));
  if (scheme != "http" && scheme != "https") return Fail(ErrURLInvalidScheme());
  std::string host;
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      // Gives an IPv6 address without its square brackets, the form that IPAddr::Parse is handed
      // below.
      host = std::string(u.host_address());
      break;
    default:
      host = std::string(u.host_name());
      break;
  }
  if (host.empty()) return Fail(Error::New("URL host 为空"));
  // Read once, so all addresses of one URL are judged by the same setting.
  const bool allow_private = AllowPrivate();
  if (ASCIILower(host) == "localhost") {
    if (allow_private) return Ok();
    return Fail(ErrURLLoopback());
  }
  if (auto ip = security::IPAddr::Parse(host)) return CheckIP(*ip, allow_private);
  const auto& r = resolver ? resolver : security::DefaultResolver();
  auto addrs = r->LookupIP(host);
  if (!addrs) return Fail(Wrap(addrs.error(), "URL host 无法解析"));
  for (const auto& ip : *addrs) TOVARIN_TRY(CheckIP(ip, allow_private));
  return Ok();
}

}  // namespace tovarin::browser
