/*
 * Passes crash reports posted by local processes on to the hub. mountCrashRelay binds the route to
 * a handler that owns its logger, client and rate gate; each request then goes through a chain of
 * checks in which the first failure answers and returns. The order matters: a foreign peer is
 * turned away before it can use up the rate allowance, and the body is read only once both gates
 * have passed. As nearly all outcomes share one status code, the status text is what tells them
 * apart.
 */
#include "app/crash_relay.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "app/root_handlers.hpp"
#include "common/context.hpp"
#include "common/json.hpp"
#include "foundation/logging/json_field.hpp"
#include "foundation/crashreport/reporter.hpp"
#include "foundation/crashreport/scrub.hpp"
#include "net/client.hpp"

namespace tovarin::app {

namespace {

using logging::F;

// Works as an allow-list: a key missing here never reaches the hub. Value types are not checked,
// so a numeric app_version goes out as a number.
constexpr std::array<const char*, 6> kRelayKeys = {"source", "reason", "stack", "app_version", "platform",
                                                   "account_id"};

void answer(net::Request& c, int status, const char* text) { c.JSON(status, Json{{"status", text}}); }

}  // namespace

bool isLoopbackPeer(const std::string& ip) {
  in_addr v4{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, ip.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

net::Handler telemetryCrashRelayHandler(logging::Logger log, std::shared_ptr<net::Client> client,
                                        std::function<bool()> allow) {
  // Calling an empty std::function throws, so the default is filled in before the capture.
  if (!allow) allow = relayAllow;
  return [log = std::move(log), client = std::move(client), allow = std::move(allow)](net::Request& c) {
    // The socket's peer, never a forwarded header: any local process may
    // post here, nothing from elsewhere may.
    if (!isLoopbackPeer(c.RemoteIP())) {
      log.Warn("telemetry relay: 非回环来源拒绝", {F("remote_addr", c.RemoteAddr())});
      answer(c, 403, "rejected_non_loopback");
      return;
    }
    if (!allow()) {
      answer(c, 202, "dropped_rate_limited");
      return;
    }
    auto body = c.ReadBody(relayBodyLimit);
    if (!body) {
      answer(c, 202, "dropped_bad_body");
      return;
    }
    // With exceptions off, bad text yields a discarded value. A literal null is let through and
    // ends below as an empty payload.
    Json in = Json::parse(*body, nullptr, false);
    if (in.is_discarded() || !(in.is_object() || in.is_null())) {
      answer(c, 202, "dropped_bad_json");
      return;
    }
    Json out = Json::object();
    if (in.is_object()) {
      for (const char* key : kRelayKeys) {
        auto it = in.find(key);
        if (it == in.end() || it->is_null()) continue;
        Json value = *it;
        // The shell's texts can hold tokens, keys and addresses, and any
        // local process may post them: they leave scrubbed like our own.
        if ((std::strcmp(key, "reason") == 0 || std::strcmp(key, "stack") == 0) && value.is_string()) {
          value = crashreport::ScrubText(value.get<std::string>());
        }
        out[key] = std::move(value);
      }
    }
    if (out.empty()) {
      answer(c, 202, "dropped_empty_payload");
      return;
    }
    std::string encoded;
    // dump throws on a string that is not valid UTF-8; the catch turns that into an ordinary drop.
    try {
      encoded = out.dump();
    } catch (const std::exception&) {
      answer(c, 202, "dropped_bad_json");
      return;
    }
    // Looked up for each report, so a changed hub setting applies without mounting again.
    const std::string endpoint = crashreport::HubCrashEndpoint();
    if (endpoint.empty()) {
      answer(c, 202, "accepted_no_hub");
      return;
    }
    auto [ctx, cancel] = WithTimeout(c.Context(), relayTimeout);
    net::ClientRequest req{.method = "POST", .url = endpoint, .header = {}, .body = std::move(encoded),
                           .multipart = std::nullopt, .timeout = std::nullopt};
    req.header.Set("Content-Type", "application/json");
    auto resp = client->Do(ctx, req);
    cancel();
    if (!resp) {
      log.Warn("telemetry relay: 转发 Hub 失败（静默吞，不引发壳侧重试）", {F("endpoint", endpoint), F("error", resp.error())});
      answer(c, 202, "accepted_forward_error");
      return;
    }
    if (resp->status < 200 || resp->status > 299) {
      log.Warn("telemetry relay: Hub 拒绝上报（非 2xx），已静默吞", {F("hub_status", resp->status), F("endpoint", endpoint)});
      answer(c, 202, "accepted_hub_rejected");
      return;
    }
    // Logs the source and the key names, but not the reason or stack text. The contains check
    // matters because out["source"] would insert a missing key.
    log.Info("telemetry relay: 崩溃上报已成功转发 Hub",
             {F("endpoint", endpoint), F("source", strOr(out.contains("source") ? out["source"] : Json())),
              F("payload_keys", Json(payloadKeys(out)))});
    answer(c, 202, "forwarded");
  };
}

void mountCrashRelay(net::Engine& engine, logging::Logger log) {
  auto client = std::make_shared<net::Client>(net::ClientOptions{.timeout = relayTimeout});
  engine.POST("/api/v1/telemetry/crash", net::BodyLimitAnsweredByHandler(relayBodyLimit),
              telemetryCrashRelayHandler(log, std::move(client)));
  log.Info("telemetry 中转端点已启用", {F("endpoint", "POST /api/v1/telemetry/crash")});
}

}  // namespace tovarin::app
