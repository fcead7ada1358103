/*
 * Fetches rendered pages and screenshots from a remote browser service over HTTP. Fetch and
 * Screenshot follow one path: check for a base URL, run the URL guard on the target, fill in the
 * options, send them through postJSON, then check or take apart the answer. The guard has to come
 * before the request, because the service and not this process opens the target. Failures come
 * back as wrapped errors, so callers can still test for the cause. The two free functions at the
 * end add a null check for callers that may have no client.
 */
#include "browser/browserless.hpp"

#include <fmt/format.h>

#include "browser/html_text.hpp"
#include "browser/url_guard.hpp"
#include "common/env.hpp"
#include "common/json.hpp"
#include "common/record.hpp"
#include "common/text.hpp"
#include "net/http.hpp"

namespace tovarin::browser {

namespace {

Error NotConfigured() { return Error::New("browserless client not configured"); }

std::shared_ptr<net::Client> NewHTTP() {
  net::ClientOptions opts;
  opts.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kBrowserlessTimeout);
  return std::make_shared<net::Client>(opts);
}

// Plain char may be signed, in which case 0xFF would read as -1 and never equal the signature
// byte. There is no bounds check; callers test the size first.
uint8_t Byte(const std::string& s, size_t i) { return static_cast<uint8_t>(s[i]); }

}  // namespace

BrowserlessClient::BrowserlessClient(std::string base_url, std::string token,
                                     std::shared_ptr<security::Resolver> resolver)
    : baseURL_(std::move(base_url)), token_(std::move(token)), resolver_(std::move(resolver)), http_(NewHTTP()) {}

std::shared_ptr<BrowserlessClient> NewBrowserlessClientFromEnv(std::string_view url_var, std::string_view token_var) {
  const std::string url = TrimSpace(Getenv(url_var));
  const std::string lower = ASCIILower(url);
  if (url.empty() || lower == "off" || lower == "disabled" || url == "0") return nullptr;
  // The base is cut from url, not from lower, so a path keeps its case. A value of "/" alone ends
  // up empty: the client is then not null, but Available() is false and its calls return an error.
  std::string base = url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return std::make_shared<BrowserlessClient>(std::move(base), TrimSpace(Getenv(token_var)));
}

std::shared_ptr<BrowserlessClient> NewBrowserlessClient() {
  return NewBrowserlessClientFromEnv("TOVARIN_BROWSERLESS_URL", "TOVARIN_BROWSERLESS_TOKEN");
}

Result<std::string> BrowserlessClient::postJSON(const Context& ctx, std::string_view path, const Json& body) const {
  std::string url = baseURL_ + std::string(path);
  // The token goes into the query as well as the header. Escaping keeps it one parameter: "a&b c"
  // is sent as token=a%26b+c.
  if (!token_.empty()) url += "?token=" + net::QueryEscape(token_);
  net::ClientRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.header.Set("Content-Type", "application/json");
  if (!token_.empty()) req.header.Set("Authorization", "Bearer " + token_);
  req.body = Dump(body);
  TOVARIN_ASSIGN_OR_RETURN(auto resp, http_->Do(ctx, req));
  // Only 200 counts as success. The service's own text goes into the error, cut to 500 bytes plus
  // "...", so a 2000-byte page adds 503 bytes.
  if (resp.status != 200) {
    std::string text = resp.body;
    if (text.size() > 500) text = text.substr(0, 500) + "...";
    return Fail(Errorf("browserless 返回 {}: {}", resp.status, text));
  }
  return std::move(resp.body);
}

Result<FetchResult> BrowserlessClient::Fetch(const Context& ctx, const std::string& target_url,
                                             FetchOptions opts) const {
  if (!Available()) return Fail(NotConfigured());
  if (auto st = validateURL(target_url, resolver_); !st) return Fail(Wrap(st.error(), "URL 安全校验失败"));
  // Overwrites any url the caller put in opts, so the address sent is the one the guard has just
  // checked.
  opts.url = target_url;
  auto body = postJSON(ctx, "/content", ToJson(opts));
  if (!body) return Fail(Wrap(body.error(), "browserless fetch 失败"));
  FetchResult out;
  out.HTML = std::move(*body);
  out.Title = extractTitle(out.HTML);
  out.Text = extractText(out.HTML);
  out.URL = target_url;
  return out;
}

Result<std::string> BrowserlessClient::Screenshot(const Context& ctx, const std::string& target_url,
                                                  ScreenshotOptions opts) const {
  if (!Available()) return Fail(NotConfigured());
  if (auto st = validateURL(target_url, resolver_); !st) return Fail(Wrap(st.error(), "URL 安全校验失败"));
  opts.url = target_url;
  // Defaults must be set before encoding, since empty and zero fields are left out of the JSON.
  // The format is also read again below to choose the signature.
  if (opts.format.empty()) opts.format = "png";
  if (opts.width <= 0) opts.width = 1920;
  if (opts.height <= 0) opts.height = 1080;
  auto body = postJSON(ctx, "/screenshot", ToJson(opts));
  if (!body) return Fail(Wrap(body.error(), "browserless screenshot 失败"));
  const std::string& img = *body;
  if (img.empty()) return Fail(Error::New("browserless screenshot 返回空响应"));
  // The match is exact: "JPEG" or "webp" is sent as given, but the answer is then held to the PNG
  // signature.
  if (opts.format == "jpeg") {
    if (img.size() < 2) return Fail(Errorf("browserless screenshot 返回非 JPEG 数据（仅 {} 字节）", img.size()));
    if (Byte(img, 0) != 0xFF || Byte(img, 1) != 0xD8) {
      return Fail(Errorf("browserless screenshot 返回非 JPEG 数据（前 2 字节: {:02x} {:02x}）", Byte(img, 0),
                         Byte(img, 1)));
    }
  } else {
    if (img.size() < 4) return Fail(Errorf("browserless screenshot 返回非 PNG 数据（仅 {} 字节）", img.size()));
    if (Byte(img, 0) != 0x89 || Byte(img, 1) != 0x50 || Byte(img, 2) != 0x4E || Byte(img, 3) != 0x47) {
      return Fail(Errorf("browserless screenshot 返回非 PNG 数据（前 4 字节: {:02x} {:02x} {:02x} {:02x}）",
                         Byte(img, 0), Byte(img, 1), Byte(img, 2), Byte(img, 3)));
    }
  }
  // img refers to this same string, so it must not be used after the move.
  return std::move(*body);
}

Status BrowserlessClient::Ping(const Context& ctx) const {
  if (!Available()) return Fail(NotConfigured());
  net::ClientRequest req;
  req.url = baseURL_ + "/";
  if (!token_.empty()) req.header.Set("Authorization", "Bearer " + token_);
  auto resp = http_->Do(ctx, req);
  if (!resp) return Fail(Wrap(resp.error(), "browserless 不可达 ({})", baseURL_));
  // 401 and 404 also prove that something answers at the base URL; Ping tests reachability, not
  // whether the token is accepted.
  if (resp->status == 200 || resp->status == 401 || resp->status == 404) return Ok();
  return Fail(Errorf("browserless 返回状态码 {}", resp->status));
}

Result<std::string> tryBrowserlessFetch(const Context& ctx, const BrowserlessClient* client,
                                        const std::string& target_url) {
  // The static form accepts null, so this test must stay ahead of the first use of client.
  if (!BrowserlessClient::Available(client)) return Fail(Error::New("browserless not configured"));
  FetchOptions opts;
  opts.full_content = true;
  TOVARIN_ASSIGN_OR_RETURN(auto res, client->Fetch(ctx, target_url, opts));
  return std::move(res.HTML);
}

Result<std::string> tryBrowserlessScreenshot(const Context& ctx, const BrowserlessClient* client,
                                             const std::string& target_url, bool full_page) {
  if (!BrowserlessClient::Available(client)) return Fail(Error::New("browserless not configured"));
  ScreenshotOptions opts;
  opts.full_page = full_page;
  opts.format = "png";
  return client->Screenshot(ctx, target_url, opts);
}

}  // namespace tovarin::browser
