/*
 * Turns a signed HTTP request into runs of the scheduled tasks that wait for the named event. A
 * request passes the secret check, the event name check, the bounded body read and the signature
 * check before the scheduler is asked for anything, and the first failure ends it with a JSON
 * error. Requests with a timestamp also go through a mutex-guarded record of digests already
 * accepted, which is how a repeat is noticed. After that the task list is filtered and each match
 * is started in turn, with failures gathered into the answer.
 */
#include "interop/vidadi/inbound.hpp"

#include <optional>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/context.hpp"
#include "common/text.hpp"

namespace tovarin::interop::vidadi {

namespace {

using logging::F;

void answerError(net::Request& c, int status, std::string_view text) {
  c.JSON(status, Json{{"error", std::string(text)}});
}

// Returns -1 for a character that is no hex digit; decodeHex tests for this before it combines two
// digits.
int hexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// An odd length or a non-hex character gives nullopt rather than a partial result. Each pair makes
// one byte: "aF" gives 10 << 4 | 15 = 175.
std::optional<std::string> decodeHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

// Returns the raw digest, 32 bytes for SHA-256, not its hex form. It can contain zero bytes, hence
// the string built with an explicit length.
std::string hmacSHA256(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  return std::string(reinterpret_cast<const char*>(mac), len);
}

// Decimal Unix seconds: digits only.
std::optional<int64_t> parseTimestamp(std::string_view text) {
  // Eighteen digits stay below 10^18, well inside int64_t, so neither the sum below nor adding the
  // window to it can overflow.
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + (ch - '0');
  }
  return v;
}

}  // namespace

// The header's digest is decoded to bytes before comparing, which is why its letter case does not
// matter while the prefix's does. The length check must come before CRYPTO_memcmp, which reads
// want.size() bytes from both sides.
bool verifyInboundSignature(std::string_view secret, std::string_view payload, std::string_view header) {
  constexpr std::string_view kPrefix = "sha256=";
  if (header.size() < kPrefix.size() || !header.starts_with(kPrefix)) return false;
  const auto given = decodeHex(header.substr(kPrefix.size()));
  if (!given) return false;
  const std::string want = hmacSHA256(secret, payload);
  if (given->size() != want.size()) return false;
  return CRYPTO_memcmp(given->data(), want.data(), want.size()) == 0;
}

InboundHandler::InboundHandler(std::shared_ptr<fc::handler::ScheduleEngine> engine, logging::Logger logger,
                               std::string secret, std::shared_ptr<Clock> clock)
    : engine_(std::move(engine)),
      logger_(std::move(logger)),
      secret_(std::move(secret)),
      clock_(clock ? std::move(clock) : SystemClock()) {}

std::shared_ptr<InboundHandler> NewInboundHandler(std::shared_ptr<fc::handler::ScheduleEngine> engine,
                                                  logging::Logger logger, std::string secret,
                                                  std::shared_ptr<Clock> clock) {
  return std::make_shared<InboundHandler>(std::move(engine), std::move(logger), std::move(secret), std::move(clock));
}

// The presence of the timestamp header, not its content, picks the form, so a malformed timestamp
// is refused rather than treated as the body-only form. The digest is recorded last: a request
// that fails the window or the signature leaves no entry in seen_.
InboundHandler::refusal InboundHandler::checkSignature(net::Request& c, const std::string& body) {
  const std::string signature = c.GetHeader(kInboundSignatureHeader);
  const std::optional<std::string> stamp_text =
      c.RequestHeader().Has(kInboundTimestampHeader) ? std::optional(c.GetHeader(kInboundTimestampHeader))
                                                     : std::nullopt;
  if (!stamp_text) {
    if (!verifyInboundSignature(secret_, body, signature)) return {401, "invalid signature", "signature mismatch"};
    return {};
  }
  const auto stamp = parseTimestamp(*stamp_text);
  if (!stamp) return {401, "invalid signature", "malformed timestamp"};
  const int64_t now = clock_->Now().Unix();
  const int64_t window = kInboundTimestampWindow.count();
  if (*stamp < now - window || *stamp > now + window) return {401, "invalid signature", "timestamp outside window"};
  // The signed payload uses the header's text as received, not the parsed number, so leading zeros
  // count: "007" and "7" parse alike but sign differently.
  std::string payload = *stamp_text;
  payload += '.';
  payload += body;
  if (!verifyInboundSignature(secret_, payload, signature)) return {401, "invalid signature", "signature mismatch"};

  // The same digest (whatever its letter case) is taken once.
  const std::string digest = hmacSHA256(secret_, payload);
  // One lock spans the clean-up and the insertion, so of two identical requests arriving together
  // one inserts the digest and the other finds it there.
  std::lock_guard lk(seen_mu_);
  for (auto it = seen_.begin(); it != seen_.end();) {
    // The bound is the lower one of the window check: with now = 1000 and a window of 300, an
    // entry stamped 699 goes and one stamped 700 stays.
    it = it->second < now - window ? seen_.erase(it) : std::next(it);
  }
  if (!seen_.emplace(digest, *stamp).second) return {409, "duplicate event", "replayed signature"};
  return {};
}

void InboundHandler::HandleEvent(net::Request& c) {
  const std::string event = c.Param("eventName");
  // Comes before anything else is looked at, since an HMAC under an empty key is one that anybody
  // can compute.
  if (TrimSpace(secret_).empty()) {
    logger_.Warn("inbound: 入站事件端点未配置密钥（注入 secret 为空），拒绝服务", {F("event", event)});
    return answerError(c, 503, "inbound events disabled: secret not configured");
  }
  if (TrimSpace(event).empty()) return answerError(c, 400, "事件名缺失");

  // At most 1 MiB: a longer body, declared or streamed, is refused with the
  // rest left unread, and the connection closes after the answer.
  if (c.BodyLimit() < 0 || c.BodyLimit() > kInboundMaxBodyBytes) c.SetBodyLimit(kInboundMaxBodyBytes);
  auto body = c.ReadBody();
  if (!body) {
    if (IsError(body.error(), net::ErrBodyTooLarge())) return answerError(c, 413, "request body too large");
    return answerError(c, 400, "读取请求体失败");
  }

  // A status of 0 means the request passed; 409 is told apart just to give repeats their own log
  // line.
  if (auto refused = checkSignature(c, *body); refused.status != 0) {
    if (refused.status == 409) {
      logger_.Warn("inbound: 重复事件已拒绝", {F("event", event), F("reason", refused.reason)});
    } else {
      logger_.Warn("inbound: HMAC 验签失败", {F("event", event), F("reason", refused.reason)});
    }
    return answerError(c, refused.status, refused.error);
  }
  // Placed after the signature check, so a sender without a valid signature gets 401 and does not
  // learn that the scheduler is absent.
  if (!engine_) return answerError(c, 503, "scheduler engine not available");

  // One deadline covers the listing and the starts together; a slow listing leaves less time for
  // the tasks.
  auto [ctx, cancel] = WithTimeout(c.Context(), inboundHandlerTimeout);
  CancelGuard release(cancel);
  auto tasks = engine_->List(ctx, "");
  if (!tasks) {
    logger_.Error("inbound: 列出任务失败", {F("event", event), logging::Err(tasks.error())});
    return answerError(c, 500, "list tasks failed");
  }

  inboundEventResponse resp;
  resp.event = event;
  for (const auto& task : *tasks) {
    // For a task of type "event", cron_expr holds the event name. It is compared exactly, so
    // "Deploy" does not match "deploy".
    if (task.schedule_type != "event" || task.cron_expr != event || task.status != "active") continue;
    ++resp.matched;
    // A failed start is noted and the loop goes on, so one refused task does not hold back the
    // rest. The answer stays 200, and matched equals triggered plus failed.
    if (auto st = engine_->ExecuteNow(ctx, "", task.id); !st) {
      logger_.Warn("inbound: 触发任务失败", {F("event", event), F("id", task.id), logging::Err(st.error())});
      resp.failed.push_back({task.id, st.error().message()});
    } else {
      resp.triggered.push_back(task.id);
    }
  }
  logger_.Info("inbound: 入站事件已处理",
               {F("event", event), F("matched", resp.matched), F("triggered", static_cast<int64_t>(resp.triggered.size())),
                F("failed", static_cast<int64_t>(resp.failed.size()))});
  c.JSON(200, ToJson(resp));
}

}  // namespace tovarin::interop::vidadi
