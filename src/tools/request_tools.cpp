/*
 * Turns JSON arguments into one outgoing HTTP exchange and its answer into text, and separately
 * formats a review brief around given code. A request passes through argument checks, the address
 * guard, the building of the request and a client with its own redirect and connection checks, and
 * is then sent through the retrying transport. Failures before the transport end the call without
 * a connection to the target. The guard and the default dependencies are built once and shared by
 * later calls.
 */
#include "tools/request_tools.hpp"

#include <boost/url/parse.hpp>

#include "common/text.hpp"
#include "net/client.hpp"
#include "net/http.hpp"
#include "tools/retry_transport.hpp"

namespace tovarin::tools {

// The test switch is asked first. When it is on, the guard is not consulted at all, so an address
// without a host passes here too.
Status checkSSRFWith(const security::SSRFGuard& guard, const std::string& url) {
  if (allowPrivateIPForTesting()) return Ok();
  return guard.ValidateURL(url);
}

std::shared_ptr<const security::SSRFGuard> ToolSSRFGuard() {
  static const std::shared_ptr<const security::SSRFGuard> guard = security::NewSSRFGuard();
  return guard;
}

Status checkSSRF(const std::string& url) { return checkSSRFWith(*ToolSSRFGuard(), url); }

// A value that cannot be read as a number counts as absent: the text "60" gives 30 s. Fractions
// are cut, so 12.7 gives 12 s, and 86400 comes out as 300 s.
std::chrono::seconds apiRequestTimeout(const SortedJson& args) {
  const SortedJson* v = FindArg(args, "timeout");
  const std::optional<int64_t> secs = v != nullptr ? toInt(*v) : std::nullopt;
  if (!secs || *secs <= 0) return kAPIRequestDefaultTimeout;
  return std::chrono::seconds(std::min<int64_t>(*secs, kAPIRequestMaxTimeout.count()));
}

APIRequestDeps DefaultAPIRequestDeps() {
  return APIRequestDeps{
      .guard = ToolSSRFGuard(),
      .check_address = [](std::string_view ip, int port) { return security::CheckConnectAddress(ip, port); },
      .clock = SystemClock(),
  };
}

namespace {

Result<std::string> APIRequest(const APIRequestDeps& deps, const SortedJson& args) {
  const auto url = ArgText(args, "url");
  if (!url) return Fail("url required");
  if (!HasPrefix(*url, "http://") && !HasPrefix(*url, "https://")) {
    return Fail("url must start with http:// or https://");
  }
  TOVARIN_TRY(checkSSRFWith(*deps.guard, *url));

  // Upper-casing first lets "post" through and makes the error below show the method in capitals.
  const std::string method = ToUpper(ArgText(args, "method").value_or("GET"));
  if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE" && method != "PATCH") {
    return Fail(Errorf("unsupported method: {} (use GET/POST/PUT/DELETE/PATCH)", method));
  }
  const std::chrono::seconds timeout = apiRequestTimeout(args);

  net::ClientRequest req;
  req.method = method;
  req.url = *url;
  if (method != "GET") req.body = ArgText(args, "body").value_or("");
  // The parse serves as a check alone; its result is dropped and the address is sent as it was
  // given.
  if (auto parsed = boost::urls::parse_uri(req.url); !parsed) {
    return Fail(Errorf("failed to create request: parse {}: {}", GoQuote(req.url), parsed.error().message()));
  }
  // Set before the caller's headers so that a Content-Type among them replaces it. In the other
  // order the default would win.
  if (!req.body.empty()) req.header.Set("Content-Type", "application/json");
  if (const SortedJson* headers = FindArg(args, "headers"); headers != nullptr && headers->is_object()) {
    for (const auto& [name, value] : headers->items()) {
      // The canonical name makes "content-type" meet the entry set above instead of adding a
      // second one. Values that are not text are skipped without an error.
      if (value.is_string()) req.header.Set(net::CanonicalHeaderKey(name), value.get<std::string>());
    }
  }

  net::ClientOptions opts;
  // Connecting may take no longer than the whole exchange: a time-out of 12 s gives 12 s here, one
  // of 300 s gives 30 s.
  opts.connect_timeout = std::min<std::chrono::milliseconds>(std::chrono::seconds(30), timeout);
  opts.redirects = net::RedirectPolicy::kFollow;
  opts.max_redirects = kAPIRequestMaxRedirects;
  opts.check_redirect = apiRequestRedirectCheck(deps.guard);
  opts.check_address = [check = deps.check_address](std::string_view ip, int port) -> Status {
    if (allowPrivateIPForTesting()) return Ok();
    return check(ip, port);
  };
  net::Client client(std::move(opts));

  // The request's own context: ending the chat turn does not stop it, its
  // time-out does, and that covers connecting, redirects, retries and the
  // body.
  auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
  CancelGuard cancel_guard(cancel);
  retryTransport transport(client, kAPIRequestRetries, deps.clock);
  auto resp = transport.RoundTrip(ctx, req);
  // An error here means that no answer came. A status such as 404 or a last 503 is an answer and
  // is returned as text below.
  if (!resp) return Fail(Wrap(resp.error(), "request failed"));
  // Longer bodies are cut without notice.
  auto body = (*resp)->ReadAll(kAPIRequestMaxBody);
  if (!body) return Fail(Wrap(body.error(), "failed to read response"));
  return fmt::format("HTTP {}\n{}", (*resp)->Status(), *body);
}

}  // namespace

ToolFn NewAPIRequestTool(APIRequestDeps deps) {
  return [deps = std::move(deps)](const Context& /*ctx*/, const SortedJson& args) { return APIRequest(deps, args); };
}

Result<std::string> toolAPIRequest(const Context& /*ctx*/, const SortedJson& args) {
  static const APIRequestDeps deps = DefaultAPIRequestDeps();
  return APIRequest(deps, args);
}

// The length is counted in characters, not bytes. The language appears both in the heading and as
// the tag of the code fence, so a missing one yields "auto" in both places.
Result<std::string> toolCodeReview(const Context& /*ctx*/, const SortedJson& args) {
  const auto code = ArgText(args, "code");
  if (!code) return Fail("code required");
  const std::string language = ArgText(args, "language").value_or("auto");
  return fmt::format(
      "code_review 工具已接收代码（语言: {}，长度: {} 字符）。请作为代码审查员，从以下维度分析：\n"
      "\n"
      "1. **潜在 Bug**：逻辑错误、边界条件、空指针、资源泄漏\n"
      "2. **安全漏洞**：注入攻击、权限绕过、敏感信息泄露\n"
      "3. **性能问题**：不必要的循环/分配、N+1 查询、锁竞争\n"
      "4. **代码质量**：命名规范、错误处理、可读性、可维护性\n"
      "5. **改进建议**：重构方向、最佳实践\n"
      "\n"
      "待审查代码：\n"
      "```{}\n"
      "{}\n"
      "```",
      language, RuneCount(*code), language, *code);
}

}  // namespace tovarin::tools
