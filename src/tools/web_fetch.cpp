/*
 * Fetches one web page for the model and returns its title, text, final URL and a truncation flag.
 * The URL passes the syntax, scheme and address checks and then the dead-source check before any
 * request is made; redirects and connection addresses are checked again while the client works.
 * The outcome of the request feeds the dead-source table, and only an HTML or plain-text answer
 * with status 200 is converted to Markdown. The guard, address check, clock and table come in
 * through the dependencies, so the same path can run with substitutes.
 */
#include "tools/web_fetch.hpp"

#include <boost/url/parse.hpp>

#include "common/text.hpp"
#include "foundation/logging/logging.hpp"
#include "net/client.hpp"
#include "net/http.hpp"
#include "tools/html_markdown.hpp"
#include "tools/request_tools.hpp"
#include "tools/retry_transport.hpp"
#include "tools/tool_args.hpp"

namespace tovarin::tools {

namespace {

// Marks the refusals of the address checks, so that they are reported as
// such and never count against the source.
const Error& ErrAddressRefused() {
  static const Error e = Error::Sentinel("address refused");
  return e;
}

// Works on a copy, which keeps the text of the cause and adds the mark that IsError looks for
// after the round trip.
Error Refusal(const Error& cause) {
  Error e = cause;
  e.Matches(ErrAddressRefused());
  return e;
}

// A value outside 1 to kWebFetchMaxMaxChars is not clamped: 0, a negative number and one above the
// maximum all give the default.
int MaxChars(const SortedJson& args) {
  const SortedJson* v = FindArg(args, "max_chars");
  const std::optional<int64_t> n = v != nullptr ? toInt(*v) : std::nullopt;
  if (!n || *n < 1 || *n > kWebFetchMaxMaxChars) return kWebFetchDefaultMaxChars;
  return static_cast<int>(*n);
}

Result<Json> WebFetch(const WebFetchDeps& deps, const Context& caller, const SortedJson& args) {
  std::string url = FirstArgText(args, {"url", "uri", "link", "href", "address"});
  if (url.empty()) return Fail("url is required");
  const int max_chars = MaxChars(args);

  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) {
    return Fail(Errorf("invalid URL: parse {}: {}", GoQuote(url), parsed.error().message()));
  }
  const std::string scheme = ToLower(parsed->scheme());
  if (scheme != "http" && scheme != "https") return Fail("only http/https URLs are supported");
  if (Contains(url, "@")) return Fail("URL must not contain '@' character");
  if (auto st = checkSSRFWith(*deps.guard, url); !st) return Fail(Wrap(st.error(), "SSRF protection"));

  // The host as written, port included: one host on two ports is two
  // sources.
  const std::string host = parsed->has_authority() ? std::string(parsed->encoded_host_and_port()) : std::string();
  if (auto [message, dead] = deadSourceCheckForSession(caller, host, *deps.dead_sources, *deps.clock); dead) {
    return Fail(message + webFetchDeadlineHint(caller));
  }

  // One time limit covers the round trip with all its retries. The caller's context keeps its own
  // name because the dead-source helpers go on using it.
  auto [ctx, cancel] = WithTimeout(caller, kWebFetchTimeout);
  CancelGuard cancel_guard(cancel);
  net::ClientRequest req;
  req.method = "GET";
  req.url = url;
  req.header.Set("User-Agent", std::string(kWebFetchUserAgent));
  req.header.Set("Accept", "text/html,application/xhtml+xml,text/plain;q=0.9,*/*;q=0.8");
  req.header.Set("Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8");

  net::ClientOptions opts;
  opts.timeout = kWebFetchTimeout;
  opts.connect_timeout = kWebFetchTimeout;
  opts.redirects = net::RedirectPolicy::kFollow;
  opts.max_redirects = 10;  // the check below stops the chain first
  opts.user_agent = std::string(kWebFetchUserAgent);
  // The guard has so far seen only the first URL, so each redirect target has to pass it as well.
  // The lambda holds its own copy of the guard pointer because opts is moved into the client.
  opts.check_redirect = [guard = deps.guard](std::string_view next_url, int hop) -> Status {
    // hop requests were made before this one.
    if (hop >= 3) return Fail("stopped after 3 redirects");
    if (auto st = checkSSRFWith(*guard, std::string(next_url)); !st) return Fail(Refusal(st.error()));
    return Ok();
  };
  // The URL guard is given a URL, while this check is given the IP address and port for the
  // connection. It steps aside when private addresses are allowed for testing.
  opts.check_address = [check = deps.check_address](std::string_view ip, int port) -> Status {
    if (allowPrivateIPForTesting()) return Ok();
    if (auto st = check(ip, port); !st) return Fail(Refusal(st.error()));
    return Ok();
  };
  net::Client client(std::move(opts));
  retryTransport transport(client, kWebFetchRetries, deps.clock);

  auto resp = transport.RoundTrip(ctx, req);
  if (!resp) {
    // Refusals are sorted out first, so they return before the failure count is touched. Network
    // failures are recorded before the time-out text is chosen, so a time-out counts against the
    // host too.
    if (IsError(resp.error(), ErrAddressRefused())) return Fail(Wrap(resp.error(), "SSRF protection"));
    if (isNetworkLayerFailure(resp.error())) recordDeadSourceFailure(caller, host, *deps.dead_sources, *deps.clock);
    if (IsError(ctx.Err(), ErrDeadlineExceeded())) return Fail("request timeout after 30s");
    return Fail(Wrap(resp.error(), "failed to fetch URL"));
  }
  // Any answer proves the host reachable, even a 404 or an unsupported type, so the count is
  // cleared before the answer is judged.
  clearDeadSource(caller, host, *deps.dead_sources);
  net::ResponseStream& answer = **resp;
  // Closes the answer on every return below. It is declared after resp and so is destroyed first,
  // while the stream still exists.
  struct Closer {
    net::ResponseStream& r;
    ~Closer() { r.Close(); }
  } closer{answer};

  const std::string content_type = answer.Header().Get("Content-Type");
  // The type is judged before the status, so a 404 with an unsupported type is reported as a
  // content type error.
  if (!isHTMLContentType(content_type)) {
    return Fail(Errorf("content type '{}' is not supported (only text/html and text/plain)", content_type));
  }
  auto body = answer.ReadAll(kWebFetchMaxBody);
  if (!body) return Fail(Wrap(body.error(), "failed to read response body"));
  const int status = answer.Status();
  if (status != 200) return Fail(Errorf("HTTP {}: {} {}", status, status, net::StatusText(status)));

  auto [title, text] = htmlToMarkdown(*body);
  // The size is compared in bytes, and the flag is set before the cut, because the shortened text
  // no longer shows that something was removed.
  const bool truncated = text.size() > static_cast<size_t>(max_chars);
  if (truncated) text = truncateAtBoundary(text, static_cast<size_t>(max_chars));

  logging::L().Info(fmt::format("[web_fetch] url={} status={} title={} bodyLen={} textLen={} truncated={}", url,
                                status, GoQuote(title), body->size(), text.size(), truncated));

  // After redirects this names the page that really answered; the requested URL stands in when the
  // answer carries none.
  const std::string final_url = answer.URL().empty() ? url : answer.URL();
  return Json{{"title", title}, {"url", final_url}, {"text", text}, {"truncated", truncated}};
}

}  // namespace

WebFetchDeps DefaultWebFetchDeps() {
  return WebFetchDeps{
      .guard = ToolSSRFGuard(),
      .check_address = [](std::string_view ip, int port) { return security::CheckConnectAddress(ip, port); },
      .clock = SystemClock(),
      .dead_sources = &webDeadSources(),
  };
}

// The returned function owns its copy of deps, but dead_sources is a plain pointer, so that table
// must outlive the function.
std::function<Result<Json>(const Context& ctx, const SortedJson& args)> NewWebFetchTool(WebFetchDeps deps) {
  return [deps = std::move(deps)](const Context& ctx, const SortedJson& args) { return WebFetch(deps, ctx, args); };
}

// The default dependencies are built once, on the first call, and shared by all later ones.
Result<Json> toolWebFetch(const Context& ctx, const SortedJson& args) {
  static const WebFetchDeps deps = DefaultWebFetchDeps();
  return WebFetch(deps, ctx, args);
}

}  // namespace tovarin::tools
