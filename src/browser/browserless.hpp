// Client of an optional remote headless-browser service (REST: POST
// /content for a page's rendered HTML, POST /screenshot for an image). A
// browser session without a local browser uses it before falling back to a
// plain fetch or a placeholder image. Off unless TOVARIN_BROWSERLESS_URL is set.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"
#include "foundation/security/security.hpp"
#include "net/client.hpp"

namespace tovarin::browser {

inline constexpr std::chrono::seconds kBrowserlessTimeout{30};

// Body of POST /content.
struct FetchOptions {
  static constexpr std::string_view kRecordName = "FetchOptions";
  std::string url;
  std::string wait_for;
  std::string javascript;
  std::string user_agent;
  bool full_content = false;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("URL", "url", r.url);
    v("WaitFor", "waitFor,omitempty", r.wait_for);
    v("JavaScript", "javascript,omitempty", r.javascript);
    v("UserAgent", "userAgent,omitempty", r.user_agent);
    v("FullContent", "fullContent,omitempty", r.full_content);
  }
};

// Body of POST /screenshot.
struct ScreenshotOptions {
  static constexpr std::string_view kRecordName = "ScreenshotOptions";
  std::string url;
  bool full_page = false;
  int64_t width = 0;
  int64_t height = 0;
  std::string format;
  int64_t quality = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("URL", "url", r.url);
    v("FullPage", "fullPage,omitempty", r.full_page);
    v("Width", "width,omitempty", r.width);
    v("Height", "height,omitempty", r.height);
    v("Format", "format,omitempty", r.format);
    v("Quality", "quality,omitempty", r.quality);
  }
};

struct FetchResult {
  std::string HTML;
  std::string Title;
  std::string Text;
  std::string URL;  // the target as asked, not where redirects led
};

class BrowserlessClient {
 public:
  // base_url without trailing "/"; token may be empty. resolver serves the
  // URL guard (the system's when null).
  BrowserlessClient(std::string base_url, std::string token,
                    std::shared_ptr<security::Resolver> resolver = nullptr);

  // True when the client exists and has a base URL.
  static bool Available(const BrowserlessClient* c) { return c != nullptr && !c->baseURL_.empty(); }
  bool Available() const { return !baseURL_.empty(); }
  const std::string& BaseURL() const { return baseURL_; }

  Result<FetchResult> Fetch(const Context& ctx, const std::string& target_url, FetchOptions opts) const;
  // The image bytes, checked against the PNG or JPEG signature.
  Result<std::string> Screenshot(const Context& ctx, const std::string& target_url, ScreenshotOptions opts) const;
  // Nothing when the service answers GET / with 200, 401 or 404.
  Status Ping(const Context& ctx) const;

 private:
  Result<std::string> postJSON(const Context& ctx, std::string_view path, const Json& body) const;

  std::string baseURL_;
  std::string token_;
  std::shared_ptr<security::Resolver> resolver_;
  std::shared_ptr<net::Client> http_;
};

// The client named by two environment variables (read through the overlay);
// null when the URL variable is empty, "off" or "disabled" in any case, or
// exactly "0". Trailing "/" are removed from the URL.
std::shared_ptr<BrowserlessClient> NewBrowserlessClientFromEnv(std::string_view url_var, std::string_view token_var);
// The same with TOVARIN_BROWSERLESS_URL and TOVARIN_BROWSERLESS_TOKEN.
std::shared_ptr<BrowserlessClient> NewBrowserlessClient();

// What the fallback session calls: the page's HTML, or a whole-page (or
// viewport) PNG. "browserless not configured" without a usable client.
Result<std::string> tryBrowserlessFetch(const Context& ctx, const BrowserlessClient* client,
                                        const std::string& target_url);
Result<std::string> tryBrowserlessScreenshot(const Context& ctx, const BrowserlessClient* client,
                                             const std::string& target_url, bool full_page);

}  // namespace tovarin::browser
