/*
 * Wraps a request in nested steps: each does its work and calls c.Next() for the rest of the
 * chain, and some act again once that returns. RequestID has to run first because Logger and
 * Recovery read the id it stores. Logger sits outside Recovery, so an escaping exception has
 * already become a 500 when Logger reads the status. SecurityHeaders sets its headers on the way
 * in, ahead of whatever answer the later steps write.
 */
#include "foundation/middleware/middleware.hpp"

#include <array>
#include <chrono>

#include "common/start_safe.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "foundation/crashreport/crashreport.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/metrics/stats.hpp"
#include "foundation/middleware/reqctx.hpp"
#include "foundation/response/response.hpp"

namespace tovarin::middleware {

using logging::F;

namespace {

constexpr size_t kMaxRequestIDLength = 64;
constexpr size_t kMaxStackBytes = 4096;

// Entries must be lower case, since a query key is lowered before it is compared with them.
constexpr std::array<std::string_view, 8> kMaskedQueryKeys = {"token",  "api_key",  "apikey", "key",
                                                              "secret", "password", "passwd", "authorization"};

bool IsMaskedQueryKey(std::string_view key) {
  const std::string lower = ToLower(key);
  for (auto k : kMaskedQueryKeys) {
    if (lower == k) return true;
  }
  return false;
}

}  // namespace

// The ranges are spelled out in ASCII, so the bytes of "中文" fail, as do a space and "<". An id of
// 64 characters passes and one of 65 does not; an empty one fails, which makes RequestID create
// its own.
bool validRequestID(std::string_view id) {
  if (id.empty() || id.size() > kMaxRequestIDLength) return false;
  for (char ch : id) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' ||
                    ch == '-' || ch == '_' || ch == ':';
    if (!ok) return false;
  }
  return true;
}

void RequestID(net::Request& c) {
  // The id travels into logs, answer headers and stored turns, so outside
  // text is only taken when it is short and plain.
  std::string id = c.GetHeader("X-Request-ID");
  if (!validRequestID(id)) id = NewUUID();
  c.Set(std::string(kRequestIDKey), id);
  c.Header("X-Request-ID", id);
  c.Next();
}

std::string maskQueryString(std::string_view raw) {
  if (raw.empty()) return "";
  auto values = net::ParseQuery(raw);
  // Without parsed keys nothing can be masked selectively, so none of the raw text is returned.
  if (!values) return "***";
  for (auto& [key, vals] : *values) {
    // Repeated values collapse into one: token=a&token=b comes out as token=%2A%2A%2A, the
    // asterisks being percent-encoded below.
    if (IsMaskedQueryKey(key)) vals = {"***"};
  }
  return net::EncodeQuery(*values);
}

void Logger(net::Request& c) {
  const auto start = std::chrono::steady_clock::now();
  const std::string path = c.Path();
  const std::string raw_query = c.RawQuery();
  const std::string request_id = GetRequestID(c);

  c.Next();

  const auto latency = std::chrono::steady_clock::now() - start;
  const int status = c.Writer().Status();
  // Counted ahead of the level check, so a request whose line is not logged still reaches the
  // statistics.
  metrics::RecordRequest(metrics::DefaultStats().get(), status, latency, path);

  const logging::Logger log = logging::L();
  const logging::Level level = status >= 500   ? logging::Level::kError
                               : status >= 400 ? logging::Level::kWarn
                                               : logging::Level::kInfo;
  if (!log.Enabled(level)) return;
  const std::string_view msg = status >= 500 ? "请求处理异常" : status >= 400 ? "请求处理失败" : "请求处理完成";
  std::vector<logging::Field> fields = {
      F("request_id", request_id),
      F("method", c.Method()),
      F("path", path),
      F("status", status),
      F("latency", latency),
      F("client_ip", c.ClientIP()),
      F("user_agent", c.GetHeader("User-Agent")),
      F("body_size", c.Writer().Size()),
  };
  if (!raw_query.empty()) fields.push_back(F("query", maskQueryString(raw_query)));
  log.Log(level, msg, fields);
}

// The catch-all also takes exceptions not derived from std::exception. Id, failure and stack are
// copied into the report task, because it may still run after this request has ended.
void Recovery(net::Request& c) {
  try {
    c.Next();
    return;
  } catch (...) {
    const std::string request_id = GetRequestID(c);
    const std::string failure = DescribeException(std::current_exception());
    std::string stack = LastThrowStack();
    if (stack.size() > kMaxStackBytes) stack.resize(kMaxStackBytes);
    logging::L().Error("panic recovered", {F("request_id", request_id), F("panic", failure), F("stack", stack)});
    // The report leaves the machine (when a hub is configured) and may be
    // slow: it runs on its own task and the request does not wait.
    StartSafe("crash-report", nullptr,
              [request_id, failure, stack] { crashreport::ReportPanic(request_id, failure, stack); });
    c.AbortWithStatusJSON(
        500, response::ErrorResponse(response::ErrCodeInternalError, "内部服务错误，请稍后重试", request_id).ToJson());
  }
}

std::string cspPolicy() {
  const std::string domain(kCloudWebDomain);
  // The domain is listed beside its wildcard because the wildcard matches subdomains but not the
  // domain itself.
  return "default-src 'self'; img-src 'self' data: https://" + domain + " https://*." + domain +
         "; script-src 'self'; style-src 'self' 'unsafe-inline'";
}

void SecurityHeaders(net::Request& c) {
  // Built on the first request and then reused, as the policy is the same for each one.
  static const std::string csp = cspPolicy();
  c.Header("X-Content-Type-Options", "nosniff");
  c.Header("X-Frame-Options", "DENY");
  c.Header("Strict-Transport-Security", "max-age=31536000");
  c.Header("Content-Security-Policy", csp);
  c.Next();
}

}  // namespace tovarin::middleware
