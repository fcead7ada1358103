/*
 * Serves the channel routes in two layers. A handler method checks that a service is present,
 * decodes the body where there is one, calls the service and writes one JSON answer. The service
 * validates the input, draws codes and ids and leaves storing to the repository. Errors travel
 * back up with their sentinel as a cause, and writeServiceError turns that sentinel into the HTTP
 * status. The objects change no state of their own after construction, so what persists between
 * requests is in the repository.
 */
#include "cloud/channel/channel.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include "common/record.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "foundation/middleware/reqctx.hpp"
#include "foundation/response/response.hpp"

namespace tovarin::cloud::channel {

using logging::F;

namespace {

// Matches none of the sentinels that writeServiceError looks for, so a handler answers it with 500
// and logs it.
const Error& ErrNoRepository() {
  static const Error e = Error::New("channel: 仓储未注入");
  return e;
}

// An error that reads "<sentinel>: <detail>" and matches the sentinel.
Error Detailed(const Error& sentinel, const std::string& detail) {
  // Both halves are used later: the cause selects the HTTP status, and for input errors the whole
  // text becomes the client's message.
  return Error::WithCauses(sentinel.message() + ": " + detail, {sentinel});
}

// A uniform draw in [0, n) for n <= 256: random bytes masked to the bits
// n needs, drawn again while they land at or above n.
Result<int> DrawBelow(const RandomSource& random, int n) {
  // Finds the smallest power of two that is at least n, then subtracts one. For n = 32 the mask is
  // 31 and every draw fits; for n = 20 it is also 31, and 20 to 31 are drawn again. n must be at
  // least 1, since no draw could be accepted below that.
  int mask = 1;
  while (mask < n) mask <<= 1;
  --mask;
  for (;;) {
    unsigned char b = 0;
    TOVARIN_TRY(random(&b, 1));
    const int v = b & mask;
    // Drawing again keeps the odds equal. Taking the remainder would favour the low values
    // whenever n does not divide the range.
    if (v < n) return v;
  }
}

// Unknown keys in the body are ignored and a missing contact stays empty, while a value of the
// wrong type makes Decode fail.
struct createChannelRequest {
  static constexpr std::string_view kRecordName = "handler.createChannelRequest";
  std::string name;
  std::string contact;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Name", "name", r.name);
    v("Contact", "contact", r.contact);
  }
};

// A body without status decodes well and leaves it empty; it is Service::SetStatus that then
// refuses it.
struct setStatusRequest {
  static constexpr std::string_view kRecordName = "handler.setStatusRequest";
  std::string status;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Status", "status", r.status);
  }
};

template <class T>
tovarin::Status Decode(net::Request& c, T& out) {
  // Fails on an empty or malformed body; FromJson below fails on the wrong shape. Callers answer
  // both with the same 400.
  TOVARIN_ASSIGN_OR_RETURN(const Json body, c.ShouldBindJSON());
  return FromJson(body, out);
}

}  // namespace

RandomSource SecureRandomSource() {
  return [](unsigned char* buf, size_t n) -> tovarin::Status {
    // RAND_bytes reports success only by returning 1. Its length is an int, so n must fit in one;
    // the callers here ask for 1 or 16 bytes.
    if (RAND_bytes(buf, static_cast<int>(n)) != 1) {
      char text[256];
      // Cuts the text to the buffer and ends it with a null byte, so a long message cannot overrun
      // it.
      ERR_error_string_n(ERR_get_error(), text, sizeof(text));
      return Fail(Errorf("crypto/rand: {}", text));
    }
    return Ok();
  };
}

Result<std::string> GenerateCode(const RandomSource& random) {
  std::string code;
  code.reserve(codeLen);
  for (int i = 0; i < codeLen; ++i) {
    // The alphabet has 32 symbols, so the low five bits of one byte choose each position: 0xE3 &
    // 31 is 3, which gives 'D'. Eight positions allow 2^40 codes. A failed draw drops the partly
    // built code.
    auto v = DrawBelow(random, static_cast<int>(kCodeAlphabet.size()));
    if (!v) return Fail(Wrap(v.error(), "channel: 渠道码生成失败"));
    code += kCodeAlphabet[static_cast<size_t>(*v)];
  }
  return code;
}

Result<std::string> newChannelID(const RandomSource& random) {
  unsigned char raw[16];
  if (auto st = random(raw, sizeof(raw)); !st) return Fail(Wrap(st.error(), "channel: id 生成失败"));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    // High half first, so the byte 0x3F becomes "3f".
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

Result<std::string> validateName(std::string_view name) {
  std::string trimmed = TrimSpace(name);
  if (trimmed.empty()) return Fail(Detailed(ErrValidation(), "name 不能为空"));
  // Counts characters, not bytes: 128 Chinese characters pass although they take 384 bytes in
  // UTF-8.
  if (RuneCount(trimmed) > maxNameLen) {
    return Fail(Detailed(ErrValidation(), fmt::format("name 超长（上限 {} 字符）", maxNameLen)));
  }
  return trimmed;
}

std::shared_ptr<Service> NewService(std::shared_ptr<Repository> repo, logging::Logger logger) {
  return std::make_shared<Service>(std::move(repo), std::move(logger));
}

Result<Channel> Service::Create(const Context& ctx, std::string_view name, std::string_view contact) {
  if (!repo_) return Fail(ErrNoRepository());
  TOVARIN_ASSIGN_OR_RETURN(std::string clean_name, validateName(name));
  // Unlike the name, the contact may be empty; only its length is limited.
  std::string clean_contact = TrimSpace(contact);
  if (RuneCount(clean_contact) > maxContactLen) {
    return Fail(Detailed(ErrValidation(), fmt::format("contact 超长（上限 {} 字符）", maxContactLen)));
  }
  // Read once, so created_at and updated_at are equal and stay the same over the attempts.
  const Time now = Time::Now().Local();
  Error last;
  for (int attempt = 0; attempt < maxCodeRetry; ++attempt) {
    // Both the code and the id are drawn afresh on each attempt. Whether a code is taken is not
    // looked up first; the repository's create reports it.
    TOVARIN_ASSIGN_OR_RETURN(std::string code, GenerateCode(random_));
    TOVARIN_ASSIGN_OR_RETURN(std::string id, newChannelID(random_));
    Channel ch{.id = std::move(id),
               .channel_code = std::move(code),
               .name = clean_name,
               .contact = clean_contact,
               .status = std::string(kStatusActive),
               .created_at = now,
               .updated_at = now};
    auto st = repo_->Create(ctx, &ch);
    if (st) return ch;
    // Only a code conflict is worth another draw. Any other failure would not be helped by a new
    // code, so it ends the loop at once.
    if (!IsError(st.error(), ErrCodeConflict())) return Fail(st.error());
    last = st.error();
  }
  // The last conflict is kept as text only: the error is "exhausted", not
  // "conflict".
  return Fail(Detailed(ErrCodeExhausted(), fmt::format("连续 {} 次冲突: {}", maxCodeRetry, last.message())));
}

Result<std::vector<Channel>> Service::List(const Context& ctx) {
  if (!repo_) return Fail(ErrNoRepository());
  return repo_->List(ctx);
}

Result<Channel> Service::SetStatus(const Context& ctx, const std::string& id, const std::string& status) {
  if (!repo_) return Fail(ErrNoRepository());
  // Comes before the id is looked up, so a bad status for an unknown id gives 400 and not 404.
  // Case counts: "Active" is refused.
  if (status != kStatusActive && status != kStatusSuspended) return Fail(Detailed(ErrInvalidStatus(), GoQuote(status)));
  return repo_->UpdateStatus(ctx, id, status);
}

tovarin::Status Service::Delete(const Context& ctx, const std::string& id) {
  if (!repo_) return Fail(ErrNoRepository());
  return repo_->Delete(ctx, id);
}

// ---- ChannelHandler

std::shared_ptr<ChannelHandler> NewChannelHandler(std::shared_ptr<Service> service, logging::Logger logger) {
  return std::make_shared<ChannelHandler>(std::move(service), std::move(logger));
}

// When this returns false the 503 has already been written, so the caller must return without
// writing again.
bool ChannelHandler::ready(net::Request& c, const std::string& request_id) {
  if (service_) return true;
  c.JSON(503, response::ErrorResponse(response::ErrCodeServiceUnavailable, "渠道服务未就绪", request_id).ToJson());
  return false;
}

void ChannelHandler::writeServiceError(net::Request& c, const std::string& request_id, const Error& err) {
  int status = 500;
  int code = response::ErrCodeInternalError;
  std::string message = "渠道操作失败";
  // Matches by cause, because Detailed builds a new error with a longer text. A bare
  // ErrCodeConflict has no branch and would end as 500; Service::Create turns repeated conflicts
  // into ErrCodeExhausted first.
  if (IsError(err, ErrValidation()) || IsError(err, ErrInvalidStatus())) {
    status = 400;
    code = response::ErrCodeBadRequest;
    message = err.message();
  } else if (IsError(err, ErrNotFound())) {
    status = 404;
    code = response::ErrCodeNotFound;
    message = err.message();
  } else if (IsError(err, ErrCodeExhausted())) {
    status = 409;
    code = response::ErrCodeConflict;
    message = err.message();
  } else {
    // The client sees only the general message, so this entry is where the cause can be found.
    logger_.Error("渠道操作失败", {logging::Err(err)});
  }
  c.JSON(status, response::ErrorResponse(code, std::move(message), request_id).ToJson());
}

void ChannelHandler::Create(net::Request& c) {
  const std::string rid = middleware::GetRequestID(c);
  if (!ready(c, rid)) return;
  createChannelRequest req;
  if (auto st = Decode(c, req); !st) {
    c.JSON(400, response::ErrorResponse(response::ErrCodeBadRequest, "参数错误: " + st.error().message(), rid).ToJson());
    return;
  }
  auto ch = service_->Create(c.Context(), req.name, req.contact);
  if (!ch) return writeServiceError(c, rid, ch.error());
  c.JSON(201, response::SuccessResponse(ToJson(*ch), rid).ToJson());
}

void ChannelHandler::List(net::Request& c) {
  const std::string rid = middleware::GetRequestID(c);
  if (!ready(c, rid)) return;
  auto list = service_->List(c.Context());
  if (!list) return writeServiceError(c, rid, list.error());
  // Starts as an array so that an empty list is sent as [] and not as null.
  Json items = Json::array();
  for (const auto& ch : *list) items.push_back(ToJson(ch));
  Json data = Json::object();
  data["items"] = std::move(items);
  data["total"] = static_cast<int64_t>(list->size());
  c.JSON(200, response::SuccessResponse(std::move(data), rid).ToJson());
}

void ChannelHandler::SetStatus(net::Request& c) {
  const std::string rid = middleware::GetRequestID(c);
  if (!ready(c, rid)) return;
  setStatusRequest req;
  if (auto st = Decode(c, req); !st) {
    c.JSON(400, response::ErrorResponse(response::ErrCodeBadRequest, "参数错误: " + st.error().message(), rid).ToJson());
    return;
  }
  auto ch = service_->SetStatus(c.Context(), c.Param("id"), req.status);
  if (!ch) return writeServiceError(c, rid, ch.error());
  c.JSON(200, response::SuccessResponse(ToJson(*ch), rid).ToJson());
}

void ChannelHandler::Delete(net::Request& c) {
  const std::string rid = middleware::GetRequestID(c);
  if (!ready(c, rid)) return;
  // Deleting the same id a second time gives 404, as the repository then reports ErrNotFound.
  if (auto st = service_->Delete(c.Context(), c.Param("id")); !st) return writeServiceError(c, rid, st.error());
  c.JSON(200, response::SuccessResponse(Json{{"deleted", true}}, rid).ToJson());
}

// Each route holds its own copy of the shared pointer, which keeps the handler alive as long as
// the routes. Paths are relative to the prefix of the group.
void MountChannelRoutes(net::RouterGroup& group, std::shared_ptr<ChannelHandler> handler) {
  group.POST("/channels", [handler](net::Request& c) { handler->Create(c); });
  group.GET("/channels", [handler](net::Request& c) { handler->List(c); });
  group.PATCH("/channels/:id", [handler](net::Request& c) { handler->SetStatus(c); });
  group.DELETE("/channels/:id", [handler](net::Request& c) { handler->Delete(c); });
}

}  // namespace tovarin::cloud::channel
