/*
 * Builds the JSON envelope that endpoints answer with and reads the paging parameters of list
 * requests. The value-returning SuccessResponse, ErrorResponse and SuccessPageResponse only
 * assemble a Response; the overloads taking a request add its request id, pick the HTTP status and
 * write the answer. Failed body binding goes through AnswerBindError, which turns validator errors
 * into Chinese messages built from a rule template and a field's display name.
 */
#include "foundation/response/response.hpp"

#include <limits>
#include <optional>

#include "common/text.hpp"
#include "foundation/middleware/reqctx.hpp"
#include "net/request.hpp"

namespace tovarin::response {

// Codes from 40000 to 59999 carry their HTTP status in the first three digits, so 40401 gives 404.
// The knowledge code is tested first and gets 404 whatever its digits; codes outside the range
// become 500.
int HTTPStatusOf(int code) {
  if (code == ErrCodeSuccess) return 200;
  if (code == ErrCodeKnowledgeNotFound) return 404;
  if (code >= 40000 && code < 60000) return code / 100;
  return 500;
}

// Rounds up: 41 items at 20 a page give 2 with a remainder, so 3 pages. Testing the remainder
// avoids the overflow that adding page_size - 1 to a huge total could cause. A page size of 0 or
// less yields 0 instead of a division by zero.
int64_t TotalPages(int64_t total, int64_t page_size) {
  if (page_size <= 0) return 0;
  int64_t q = total / page_size;
  if (total % page_size != 0 && total > 0) ++q;
  return q;
}

namespace {

// A query parameter that is given, a decimal integer and accepted by ok.
std::optional<int64_t> QueryInt(const net::Request& c, std::string_view key, bool (*ok)(int64_t)) {
  const std::string raw = c.Query(key);
  if (raw.empty()) return std::nullopt;
  auto n = ParseInt(raw);
  // Missing, malformed and rejected values all end as nullopt, so callers apply one default for
  // the three.
  if (!n || !ok(*n)) return std::nullopt;
  return *n;
}

}  // namespace

Pagination parsePagination(const net::Request& c) {
  constexpr auto positive = [](int64_t n) { return n > 0; };
  constexpr auto non_negative = [](int64_t n) { return n >= 0; };
  Pagination p;
  p.page = QueryInt(c, "page", positive).value_or(1);
  p.page_size = QueryInt(c, "page_size", positive).value_or(20);
  // The offset of the page, before "limit" changes the page size; a page
  // too far out for 64 bits stays at the largest offset.
  if (__builtin_mul_overflow(p.page - 1, p.page_size, &p.offset)) p.offset = std::numeric_limits<int64_t>::max();
  // limit falls back to a page size that is at least 1, so the division below cannot be by zero.
  p.limit = QueryInt(c, "limit", positive).value_or(p.page_size);
  p.page_size = p.limit;
  // An explicit offset wins over the one computed from page, and page is then derived from it:
  // offset 45 with limit 20 gives page 3.
  if (auto offset = QueryInt(c, "offset", non_negative)) {
    p.offset = *offset;
    const int64_t before = p.offset / p.limit;  // pages before this one
    // The quotient reaches the 64-bit maximum only for the largest offset with limit 1; adding 1
    // there would overflow.
    p.page = before == std::numeric_limits<int64_t>::max() ? before : before + 1;
  }
  return p;
}

Response SuccessResponse(std::optional<Json> data, std::string request_id) {
  Response r;
  r.data = std::move(data);
  r.request_id = std::move(request_id);
  r.code = ErrCodeSuccess;
  return r;
}

Response ErrorResponse(int code, std::string message, std::string request_id) {
  Response r;
  r.code = code;
  r.message = std::move(message);
  r.request_id = std::move(request_id);
  return r;
}

// The page record becomes the data of an ordinary success envelope, with the page count derived
// here so callers cannot pass one that disagrees with total.
Response SuccessPageResponse(Json items, int64_t total, int64_t page, int64_t page_size, std::string request_id) {
  PageResponse p;
  p.items = std::move(items);
  p.total = total;
  p.page = page;
  p.page_size = page_size;
  p.total_pages = TotalPages(total, page_size);
  return SuccessResponse(p.ToJson(), std::move(request_id));
}

// ---- messages -------------------------------------------------------------------

std::string_view RuleTemplate(std::string_view rule) {
  // The views point at string literals and stay valid after the call. A rule not listed yields an
  // empty view, which TranslateBindingError takes as "no template".
  static constexpr std::pair<std::string_view, std::string_view> kTemplates[] = {
      {"required", "{{Field}}不能为空"},
      {"min", "{{Field}}长度不能小于{{Param}}"},
      {"max", "{{Field}}长度不能大于{{Param}}"},
      {"email", "{{Field}}格式不正确（需为有效邮箱）"},
      {"url", "{{Field}}格式不正确（需为有效URL）"},
      {"oneof", "{{Field}}必须为{{Param}}之一"},
      {"len", "{{Field}}长度必须为{{Param}}"},
      {"gte", "{{Field}}必须大于或等于{{Param}}"},
      {"lte", "{{Field}}必须小于或等于{{Param}}"},
  };
  for (const auto& [k, v] : kTemplates) {
    if (k == rule) return v;
  }
  return {};
}

// Matches the exact spelling, case included. An unlisted field comes back as the caller's own
// view, so the result must not outlive the argument.
std::string_view DisplayName(std::string_view field) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"Title", "标题"},
      {"Content", "内容"},
      {"Source", "来源"},
      {"Metadata", "元数据"},
      {"Query", "查询词"},
      {"TopK", "返回数量"},
      {"Filters", "过滤器"},
      {"SessionID", "会话ID"},
      {"Messages", "消息列表"},
      {"Message", "消息"},
      {"Model", "模型"},
      {"ConversationID", "会话ID"},
      {"Available", "可用状态"},
      {"Name", "名称"},
      {"URL", "URL"},
      {"Email", "邮箱"},
      {"Password", "密码"},
      {"Username", "用户名"},
      {"Phone", "手机号"},
      {"Description", "描述"},
      {"ID", "ID"},
      {"Status", "状态"},
      {"Age", "年龄"},
      {"Code", "代码"},
      {"MaxTokens", "最大Token数"},
      {"Temperature", "温度"},
      {"Stream", "流式"},
      {"ToolsEnabled", "工具开关"},
      {"Provider", "供应商"},
  };
  for (const auto& [k, v] : kNames) {
    if (k == field) return v;
  }
  return field;
}

// Success gives "", and an error that is not a validation error keeps its own message. Otherwise
// each failed rule gives one sentence: Password failing min with 8 reads 密码长度不能小于8, and several
// are joined with "; ".
std::string TranslateBindingError(const Error& err) {
  if (err.ok()) return "";
  auto v = AsError<ValidationErrors>(err);
  if (!v) return err.message();
  std::vector<std::string> msgs;
  for (const auto& fe : v->errors) {
    std::string_view tmpl = RuleTemplate(fe.tag);
    // One rule without a template turns the whole answer into the
    // validator's own text.
    if (tmpl.empty()) return v->Text();
    std::string msg = ReplaceAll(tmpl, "{{Field}}", DisplayName(fe.field));
    msgs.push_back(ReplaceAll(msg, "{{Param}}", fe.param));
  }
  return Join(msgs, "; ");
}

}  // namespace tovarin::response

namespace tovarin::response::detail {

// A blank body is caught before parsing so that it fails with the fixed text "EOF" instead of a
// parser message.
Result<Json> ParseBody(std::string_view body) {
  if (TrimSpace(body).empty()) return Fail("EOF");
  return ParseJson(body);
}

}  // namespace tovarin::response::detail

namespace tovarin::response {

// ---- answers on the request object --------------------------------------------------

}  // namespace tovarin::response

namespace tovarin::response::detail {

std::string RequestIDOf(const net::Request& c) { return middleware::GetRequestID(c); }

Result<Json> ReadJSONBody(net::Request& c) { return c.ShouldBindJSON(); }

// An oversized body is answered with 413 and returns at once, so a second answer is not written.
// Other errors become 400 with the translated text.
void AnswerBindError(net::Request& c, const Error& err, std::string request_id) {
  if (IsError(err, net::ErrBodyTooLarge())) {
    AnswerBodyTooLarge(c);
    return;
  }
  c.JSON(400, ErrorResponse(ErrCodeBadRequest, TranslateBindingError(err), std::move(request_id)).ToJson());
}

}  // namespace tovarin::response::detail

namespace tovarin::response {

void SuccessResponse(net::Request& c, std::optional<Json> data) {
  c.JSON(200, SuccessResponse(std::move(data), detail::RequestIDOf(c)).ToJson());
}

void AnswerBodyTooLarge(net::Request& c) {
  // The status is passed explicitly because 413 is paired with the general bad-request code rather
  // than derived from it.
  ErrorResponse(c, 413, ErrCodeBadRequest, fmt::format("请求体超过大小上限（{} 字节）", c.BodyLimit()));
}

void ErrorResponse(net::Request& c, int http_status, int code, std::string message) {
  c.JSON(http_status, ErrorResponse(code, std::move(message), detail::RequestIDOf(c)).ToJson());
}

// Derives the HTTP status from the code; use the overload with http_status when the two must
// differ.
void ErrorResponse(net::Request& c, int code, std::string message) {
  ErrorResponse(c, HTTPStatusOf(code), code, std::move(message));
}

void SuccessPageResponse(net::Request& c, Json items, int64_t total, int64_t page, int64_t page_size) {
  c.JSON(200, SuccessPageResponse(std::move(items), total, page, page_size, detail::RequestIDOf(c)).ToJson());
}

}  // namespace tovarin::response
