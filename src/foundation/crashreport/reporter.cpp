/*
 * Builds the reporter that posts a recovered failure as JSON to the hub. Each call first takes one
 * slot of a shared budget, then looks up the endpoint in the environment, scrubs the texts, and
 * sends the body once, without a retry. Whatever goes wrong after the slot is taken ends as a log
 * line.
 */
#include "foundation/crashreport/reporter.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <mutex>

#include "common/env.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "foundation/crashreport/scrub.hpp"
#include "foundation/logging/logging.hpp"
#include "net/client.hpp"

namespace tovarin::crashreport {

namespace {

using logging::F;
constexpr std::chrono::seconds kReportTimeout{5};

std::string trimmed(std::string_view s) { return TrimSpace(s); }

}  // namespace

std::string Version() {
  std::string v = trimmed(Getenv("TOVARIN_VERSION"));
  return v.empty() ? "dev" : v;
}

std::string resolveEndpoint() {
  for (const char* name : {"TOVARIN_HUB_URL", "TOVARIN_HUB_API_URL"}) {
    std::string base = trimmed(Getenv(name));
    if (base.empty()) continue;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + kCrashPath;
  }
  return "";
}

std::string HubCrashEndpoint() { return resolveEndpoint(); }

Reporter NewHubReporter(std::shared_ptr<net::Client> client) {
  if (!client) client = std::make_shared<net::Client>(net::ClientOptions{.timeout = kReportTimeout});
  struct Count {
    std::mutex mu;
    int n = 0;
  };
  // Shared, because a std::function is copied, as ReportPanic does on each call: with a counter in
  // the closure itself every copy would start its own budget. The mutex could not be copied
  // either.
  auto count = std::make_shared<Count>();
  return [client, count](const std::string& request_id, const std::string& failure, const std::string& stack) {
    {
      // The slot is taken before the attempt and the lock let go at once, so a slow hub does not
      // hold up other reports at this point.
      std::lock_guard lock(count->mu);
      if (count->n >= kMaxReports) return;
      ++count->n;
    }
    // Taken outside the try block so that the catch handlers can log through it.
    auto log = logging::L();
    try {
      // Read anew on each call, so a change of the environment applies without building a new
      // reporter.
      const std::string endpoint = HubCrashEndpoint();
      if (endpoint.empty()) {
        log.Debug("crashreport: 未配置 HUB_URL，跳过 panic 上报（设计预期）");
        return;
      }
      // Keys in alphabetical order.
      Json report = Json::object();
      report["app_version"] = Version();
      report["platform"] = kPlatform;
      // Scrubbed after formatting, so the request id goes through the passes as well as the
      // failure text.
      report["reason"] = ScrubText(fmt::format("panic: {} [request_id={}]", failure, request_id));
      report["source"] = "backend";
      report["stack"] = ScrubText(stack);
      std::string body;
      try {
        // A failure text may hold bytes that are not valid UTF-8; the replace handler substitutes
        // them where the default one would throw and lose the report.
        body = report.dump(-1, ' ', false, Json::error_handler_t::replace);
      } catch (const std::exception& e) {
        log.Warn("crashreport: 序列化失败（已静默）", {F("error", e.what())});
        return;
      }
      auto [ctx, cancel] = WithTimeout(Context::Background(), kReportTimeout);
      net::ClientRequest req{.method = "POST", .url = endpoint, .header = {}, .body = std::move(body),
                             .multipart = std::nullopt, .timeout = kReportTimeout};
      req.header.Set("Content-Type", "application/json");
      auto resp = client->Do(ctx, req);
      cancel();
      if (!resp) {
        log.Warn("crashreport: 上报失败（已静默）", {F("error", resp.error())});
      } else if (resp->status < 200 || resp->status > 299) {
        log.Warn("crashreport: 上报被拒（已静默）", {F("status", resp->status)});
      } else {
        log.Info("crashreport: panic 上报成功", {F("status", resp->status)});
      }
    } catch (const std::exception& e) {
      log.Warn("crashreport: 上报逻辑自身 panic（已吞）", {F("panic", e.what())});
    } catch (...) {
      log.Warn("crashreport: 上报逻辑自身 panic（已吞）", {F("panic", "unknown")});
    }
  };
}

}  // namespace tovarin::crashreport
