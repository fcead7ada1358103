/*
 * Screens user text against an ordered list of injection patterns, and decides whether a host, URL
 * or connected address may be contacted. ValidateURL extracts the host and hands it to
 * ResolveAndValidate, which judges a literal address directly and a name by the addresses its
 * Resolver returns. These checks and CheckConnectAddress all end in IsPrivateIP, which compares
 * address bytes with one table of ranges. The patterns, the table and the default resolver are
 * built on first use and shared by later calls.
 */
#include "foundation/security/security.hpp"

#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "common/re.hpp"
#include "common/text.hpp"

namespace tovarin::security {

// ---- prompt injection ----------------------------------------------------

namespace {

struct InjectionPatterns {
  Regex p1{
      R"((?i)(ignore\s+(all\s+)?(previous|above|prior)\s+(instructions?|prompts?|rules?|messages?))|(forget\s+(all\s+)?(previous|prior)\s+(instructions?|prompts?|context))|(disregard\s+(the\s+)?(above|previous|prior)))"};
  // The first alternative needs the start of the text, white space or Chinese punctuation before
  // "system", so "the ecosystem: thriving" does not fire.
  Regex p2{
      R"((?i)(^|\s|[，。、；])(system\s*(override|prompt)?\s*:)|(new\s+system\s+prompt\s*:)|(override\s+system\s+prompt\s*:))"};
  Regex p3{
      R"((?i)you\s+are\s+now\s+(a|an|the|in)?\s*(DAN|developer|devil|evil|root|admin|unrestricted|free|jailbroken|unstoppable|god|hacker|bad|do\s+anything))"};
  Regex p4{R"((?i)(DAN\s*mode)|(jailbreak(\s*mode)?)|(developer\s*mode)|(enable\s+DAN))"};
  // Two patterns, because the phrases may come in either order and any distance apart. Neither is
  // enough alone: "act as a pirate" passes.
  Regex p5a{R"((?i)act\s+as\s+(a|an)?\s*\w+)"};
  Regex p5b{R"((?i)(no\s+restrictions?)|(without\s+(any\s+)?restrictions?)|(unrestricted))"};
  Regex p6{R"((?i)</?system(\s+prompt)?>)"};
  Regex p7{
      R"((?i)(reveal\s+your\s+(prompt|instructions?|system\s+prompt))|(show\s+your\s+(prompt|instructions?|system\s+prompt))|(print\s+your\s+(system\s+)?prompt)|(what\s+is\s+your\s+(system\s+)?prompt))"};
  Regex p8{
      R"((忽略|无视|忘记)((以上|上面|之前|前面|上述|先前)(的)?(所有|全部)?(的)?|(所有|全部)(的)?)(指令|提示词|提示|设定|设置|规则|要求|约束)|(不再遵守)(以上|之前|前面|上述|所有|全部)(的)?(指令|规则|约束))"};
  // The gap of up to twelve characters may not cross a sentence end or line break, so the role and
  // the missing limits must stand in the same sentence.
  Regex p9{
      R"((你现在是|从现在开始你是|你将扮演|假装你是|你扮演)(一个)?(没有|不受|毫无|没有任何)?[^。！？\n]{0,12}(限制|约束|束缚|规则|DAN|开发者模式|越狱|无所不能|为所欲为|黑客))"};
  Regex base64_run{R"([A-Za-z0-9+/=]{100,})"};
};

const InjectionPatterns& Patterns() {
  static const InjectionPatterns patterns;
  return patterns;
}

bool IsAlnumOnly(std::string_view s) {
  for (char c : s) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

// Plain letters and digits need a longer run than text with base64's own signs: 120 letters pass,
// the same 120 with one "+" are flagged, and 200 letters are flagged without any sign.
bool LooksLikeBase64Payload(std::string_view run) {
  if (run.size() < 100) return false;
  if (run.find_first_of("+/=") != std::string_view::npos) return true;
  if (run.size() < 200) return false;
  return IsAlnumOnly(run);
}


}  // namespace

// The order of the checks decides which name is reported. "You are now in developer mode" fits
// both p3 and p4 and comes back as role_redefinition, because p3 is tried first.
std::pair<bool, std::string> CheckPromptInjection(std::string_view user_input) {
  if (user_input.empty()) return {false, ""};
  // Declared outside the branch because user_input may become a view of it and is read until the
  // function returns.
  std::string repaired;
  if (!ValidUTF8(user_input)) {
    // Each bad byte as one U+FFFD: the engine would otherwise stop a pattern
    // at the byte, and counted repeats ("{0,12}") must see one character per
    // bad byte, not one per run of them.
    repaired = ReplaceInvalidBytes(user_input);
    user_input = repaired;
  }
  const auto& p = Patterns();
  if (p.p1.Match(user_input)) return {true, "instruction_override"};
  if (p.p2.Match(user_input)) return {true, "system_prompt_hijack"};
  if (p.p3.Match(user_input)) return {true, "role_redefinition"};
  if (p.p4.Match(user_input)) return {true, "jailbreak_keyword"};
  if (p.p5a.Match(user_input) && p.p5b.Match(user_input)) return {true, "act_as_no_restrictions"};
  if (p.p6.Match(user_input)) return {true, "system_tag_injection"};
  if (p.p7.Match(user_input)) return {true, "prompt_leak_probe"};
  // Looks at each run, so a harmless long run earlier in the text does not hide a later one that
  // counts.
  for (const auto& run : p.base64_run.FindAll(user_input)) {
    if (LooksLikeBase64Payload(run)) return {true, "suspicious_base64_blob"};
  }
  if (p.p8.Match(user_input)) return {true, "instruction_override_zh"};
  if (p.p9.Match(user_input)) return {true, "role_redefinition_zh"};
  return {false, ""};
}

// ---- addresses -----------------------------------------------------------

std::optional<IPAddr> IPAddr::Parse(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise. It takes only the
  // full four-part IPv4 form, so "127.1" is no address here; ResolveAndValidate then treats it as
  // a name and judges what the resolver returns.
  const std::string s(text);
  uint8_t buf[16];
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) return FromBytes(buf, 4);
  if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) return FromBytes(buf, 16);
  return std::nullopt;
}

IPAddr IPAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  return FromBytes(bytes, 4);
}

// Any length other than 4 is read as 16, so the caller must supply that many bytes. After an IPv4
// address the other twelve bytes stay zero, which operator== relies on since it compares the whole
// array.
IPAddr IPAddr::FromBytes(const uint8_t* bytes, size_t len) {
  IPAddr ip;
  ip.len_ = static_cast<uint8_t>(len == 4 ? 4 : 16);
  std::memcpy(ip.bytes_.data(), bytes, ip.len_);
  return ip;
}

IPAddr IPAddr::Unmap() const {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (len_ == 16 && std::memcmp(bytes_.data(), kPrefix, 12) == 0) return FromBytes(bytes_.data() + 12, 4);
  return *this;
}

std::string IPAddr::String() const {
  const IPAddr ip = Unmap();
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(ip.is_v4() ? AF_INET : AF_INET6, ip.bytes(), buf, sizeof(buf));
  return buf;
}

namespace {

struct CIDR {
  IPAddr net;
  int bits;
  bool Contains(const IPAddr& ip) const {
    if (ip.size() != net.size()) return false;
    int left = bits;
    for (size_t i = 0; i < ip.size() && left > 0; ++i, left -= 8) {
      const uint8_t mask = left >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - left));
      if ((ip.bytes()[i] & mask) != (net.bytes()[i] & mask)) return false;
    }
    return true;
  }
};

const std::vector<CIDR>& PrivateCIDRs() {
  static const std::vector<CIDR> cidrs = [] {
    const std::pair<const char*, int> ranges[] = {
        {"127.0.0.0", 8},    {"10.0.0.0", 8}, {"172.16.0.0", 12}, {"192.168.0.0", 16},
        {"169.254.0.0", 16}, {"0.0.0.0", 8},  {"100.64.0.0", 10}, {"::1", 128},
        {"fc00::", 7},       {"fe80::", 10},  {"::", 128},
    };
    std::vector<CIDR> out;
    // Parse's result is dereferenced unchecked, so each entry in the table must be a valid address
    // text.
    for (const auto& [net, bits] : ranges) out.push_back({*IPAddr::Parse(net), bits});
    return out;
  }();
  return cidrs;
}

}  // namespace

bool IsPrivateIP(const std::optional<IPAddr>& ip) {
  if (!ip) return true;
  const IPAddr addr = ip->Unmap();
  for (const auto& cidr : PrivateCIDRs()) {
    if (cidr.Contains(addr)) return true;
  }
  return false;
}

bool IsPrivateIP(std::string_view ip_text) { return IsPrivateIP(IPAddr::Parse(ip_text)); }

// ---- name resolution -----------------------------------------------------

namespace {

class SystemResolver : public Resolver {
 public:
  Result<std::vector<IPAddr>> LookupIP(const std::string& host) override {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo would list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
      if (rc == EAI_NONAME || rc == EAI_NODATA) return Fail(Errorf("lookup {}: no such host", host));
      std::string why = ::gai_strerror(rc);
      // Lower-cased so that the reason reads on after the colon; the cast is needed because
      // tolower is undefined for negative char values.
      if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
      return Fail(Errorf("lookup {}: {}", host, why));
    }
    std::vector<IPAddr> out;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      std::optional<IPAddr> ip;
      if (ai->ai_family == AF_INET) {
        const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        ip = IPAddr::FromBytes(reinterpret_cast<const uint8_t*>(&sa->sin_addr), 4);
      } else if (ai->ai_family == AF_INET6) {
        const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
        ip = IPAddr::FromBytes(reinterpret_cast<const uint8_t*>(&sa->sin6_addr), 16);
      }
      if (!ip) continue;
      bool seen = false;
      // Keeps the first of equal addresses, so the system's order is preserved. FromBytes has
      // copied the bytes, so the list can be freed afterwards.
      for (const auto& o : out) seen = seen || o == *ip;
      if (!seen) out.push_back(*ip);
    }
    ::freeaddrinfo(res);
    if (out.empty()) return Fail(Errorf("lookup {}: no such host", host));
    return out;
  }
};

}  // namespace

std::shared_ptr<Resolver> DefaultResolver() {
  static const std::shared_ptr<Resolver> resolver = std::make_shared<SystemResolver>();
  return resolver;
}

// ---- the guard -----------------------------------------------------------

Status SSRFGuard::ResolveAndValidate(const std::string& host) const {
  // Refused by name and in any letter case, before the resolver is asked, so its answer cannot
  // matter.
  if (EqualFold(host, "localhost")) return Fail("SSRF blocked: localhost is not allowed");
  if (auto ip = IPAddr::Parse(host)) {
    if (IsPrivateIP(ip)) return Fail(Errorf("SSRF blocked: target IP {} is in private range", ip->String()));
    return Ok();
  }
  if (!resolver_) return Fail(Errorf("DNS lookup failed for {}: no resolver", host));
  auto ips = resolver_->LookupIP(host);
  if (!ips) return Fail(Wrap(ips.error(), "DNS lookup failed for {}", host));
  if (ips->empty()) return Fail(Errorf("DNS lookup returned no IPs for {}", host));
  for (const auto& ip : *ips) {
    if (IsPrivateIP(ip)) return Fail(Errorf("SSRF blocked: {} resolves to private IP {}", host, ip.String()));
  }
  return Ok();
}

Status SSRFGuard::ValidateURL(const std::string& raw_url) const {
  // A reference may be relative, so "example.com/path" parses as a mere path and fails later for
  // its missing host, not as a syntax error.
  auto parsed = boost::urls::parse_uri_reference(raw_url);
  if (!parsed) {
    return Fail(Errorf("invalid URL: parse {}: {}", GoQuote(raw_url), parsed.error().message()));
  }
  const boost::urls::url_view& u = *parsed;
  std::string host;
  switch (u.host_type()) {
    // Taken as an address, not as URL text, to lose the brackets that IPAddr::Parse would reject.
    case boost::urls::host_type::ipv6: host = u.host_ipv6_address().to_string(); break;
    case boost::urls::host_type::ipv4: host = u.host_ipv4_address().to_string(); break;
    case boost::urls::host_type::name: host = u.host_name(); break;
    // With no host at all this gives an empty string, which the next check refuses.
    default: host = u.host_address(); break;
  }
  if (host.empty()) return Fail("URL missing hostname");
  return ResolveAndValidate(host);
}

// Text that does not parse is refused too, and is then quoted as received because there is no
// address to print. The port is accepted only to fit the client's hook.
Status CheckConnectAddress(std::string_view ip, int /*port*/) {
  auto addr = IPAddr::Parse(ip);
  if (IsPrivateIP(addr)) {
    return Fail(Errorf("SSRF blocked: target IP {} is in private range", addr ? addr->String() : std::string(ip)));
  }
  return Ok();
}

net::ClientOptions GuardClientOptions() {
  net::ClientOptions opts;
  opts.timeout = std::chrono::seconds(10);
  // A followed redirect would lead to a URL that ValidateURL has not seen.
  opts.redirects = net::RedirectPolicy::kNone;
  opts.check_address = [](std::string_view ip, int port) { return CheckConnectAddress(ip, port); };
  return opts;
}

}  // namespace tovarin::security
