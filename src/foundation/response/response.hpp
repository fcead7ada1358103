// The JSON shape of every REST answer, the result codes, and request-body
// binding with Chinese validation messages.
//
// A request record declares its fields and rules once (common/record.hpp):
//
//   struct CreateNoteRequest {
//     static constexpr std::string_view kRecordName = "CreateNoteRequest";
//     std::string title;
//     std::string content;
//     int64_t top_k = 0;
//     template <class R, class V>
//     static void Fields(R& r, V& v) {
//       v("Title", "title", r.title, "required,max=100");
//       v("Content", "content", r.content, "max=10000");
//       v("TopK", "top_k", r.top_k, "omitempty,gte=1,lte=50");
//     }
//   };
//
//   CreateNoteRequest req;
//   if (!response::BindJSON(c, req)) return;  // 400 with "标题不能为空" and the like
//
// Field names are the record's Go-style names (they select the display name
// of a message); the JSON key is matched exactly first, then ignoring case.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/record.hpp"
#include "net/request.hpp"

namespace tovarin::response {

// Result codes; the first three digits of a code from 40000 up are the HTTP
// status that goes with it.
inline constexpr int ErrCodeSuccess = 0;
inline constexpr int ErrCodeBadRequest = 40001;
inline constexpr int ErrCodeUnauthorized = 40100;
inline constexpr int ErrCodeForbidden = 40300;
inline constexpr int ErrCodeNotFound = 40400;
inline constexpr int ErrCodeConflict = 40900;
inline constexpr int ErrCodeUnprocessable = 42200;
inline constexpr int ErrCodeRateLimit = 42900;
inline constexpr int ErrCodeUnknown = 50000;
inline constexpr int ErrCodeInternalError = 50001;
inline constexpr int ErrCodeServiceUnavailable = 50300;
inline constexpr int ErrCodeKnowledgeNotFound = 10301;

// The HTTP status that goes with a code (200 for success, 404 for the
// knowledge code, 500 for anything unknown).
int HTTPStatusOf(int code);

// The envelope: {data?, message?, request_id, code}.
struct Response {
  static constexpr std::string_view kRecordName = "Response";
  std::optional<Json> data;  // nullopt: no payload (key left out); a Json null is written as null
  std::string message;       // left out when empty
  std::string request_id;
  int code = 0;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Data", "data,omitempty", r.data);
    v("Message", "message,omitempty", r.message);
    v("RequestID", "request_id", r.request_id);
    v("Code", "code", r.code);
  }
  Json ToJson() const { return tovarin::ToJson(*this); }
};

// The payload of paged lists.
struct PageResponse {
  static constexpr std::string_view kRecordName = "PageResponse";
  Json items;  // null when the handler passes no list
  int64_t total = 0;
  int64_t page = 0;
  int64_t page_size = 0;
  int64_t total_pages = 0;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Items", "items", r.items);
    v("Total", "total", r.total);
    v("Page", "page", r.page);
    v("PageSize", "page_size", r.page_size);
    v("TotalPages", "total_pages", r.total_pages);
  }
  Json ToJson() const { return tovarin::ToJson(*this); }
};

// total / page_size rounded up; 0 when page_size <= 0.
int64_t TotalPages(int64_t total, int64_t page_size);

// The paging of a list request, from the query parameters "page",
// "page_size", "limit" and "offset". Missing, unparsable or out-of-range
// values fall back: page 1, page size 20, limit = page size, offset from the
// page. A given "limit" becomes the page size; a given "offset" (0 or more)
// wins and sets the page it falls on. page_size and limit are always equal.
// No upper bound: the stores cap what they return.
struct Pagination {
  int64_t page = 1;
  int64_t page_size = 20;
  int64_t limit = 20;
  int64_t offset = 0;
};
Pagination parsePagination(const net::Request& c);

Response SuccessResponse(std::optional<Json> data, std::string request_id);
Response ErrorResponse(int code, std::string message, std::string request_id);
Response SuccessPageResponse(Json items, int64_t total, int64_t page, int64_t page_size, std::string request_id);

// ---------------------------------------------------------------------------
// Binding and validation (records declare their fields and rules once; see
// common/record.hpp)

// The message for a binding error: the rule templates with display names
// joined by "; " for a validation failure (or the validator's whole text
// when a rule has no template); the error's own text otherwise; "" for none.
std::string TranslateBindingError(const Error& err);
inline std::string TranslateBindingError(const Status& st) {
  return st ? std::string() : TranslateBindingError(st.error());
}

// The template of a rule ("" when it has none) and a field's display name
// (the field's own name when not in the table).
std::string_view RuleTemplate(std::string_view rule);
std::string_view DisplayName(std::string_view field);

}  // namespace tovarin::response

namespace tovarin::response::detail {
// One JSON value; an empty body fails with "EOF".
Result<Json> ParseBody(std::string_view body);
// Decodes with Go's rules, then checks the declared rules.
template <Record T>
Status BindParsed(const Json& body, T& target) {
  TOVARIN_TRY(FromJson(body, target));
  return Validate(target);
}
std::string RequestIDOf(const net::Request& c);
// The request body through the request object's JSON reader.
Result<Json> ReadJSONBody(net::Request& c);
// Answers 400 / 40001 with the translated message.
void AnswerBindError(net::Request& c, const Error& err, std::string request_id);
}  // namespace tovarin::response::detail

namespace tovarin::response {

// Reads one JSON value into the record and checks its rules. The error is
// the parse or type error, or a validation error (see TranslateBindingError).
template <Record T>
Status BindBody(std::string_view body, T& target) {
  TOVARIN_ASSIGN_OR_RETURN(const Json parsed, detail::ParseBody(body));
  return detail::BindParsed(parsed, target);
}

// ---------------------------------------------------------------------------
// Answers on the request object. The request id is the request value
// "request_id" unless given.

// 200 with the success envelope.
void SuccessResponse(net::Request& c, std::optional<Json> data);
// The error envelope with the given HTTP status.
void ErrorResponse(net::Request& c, int http_status, int code, std::string message);
// The error envelope with the status that goes with the code.
void ErrorResponse(net::Request& c, int code, std::string message);
// 200 with a page of items.
void SuccessPageResponse(net::Request& c, Json items, int64_t total, int64_t page, int64_t page_size);
// 413 / 40001 for a body longer than the route allows; the message names
// the limit. Installed as the engine's BodyTooLarge answer, and given by
// BindJSON when a body of undeclared length runs past the limit.
void AnswerBodyTooLarge(net::Request& c);

// Reads and validates the JSON body. On failure answers HTTP 400 with code
// 40001 and the translated message (413 when the body is over the route's
// limit), and returns false: the handler then
// returns without writing anything else.
template <Record T>
bool BindJSON(net::Request& c, T& target, std::string request_id) {
  auto body = detail::ReadJSONBody(c);
  Status st = body ? detail::BindParsed(*body, target) : Status(Fail(body.error()));
  if (st) return true;
  detail::AnswerBindError(c, st.error(), std::move(request_id));
  return false;
}
template <Record T>
bool BindJSON(net::Request& c, T& target) {
  return BindJSON(c, target, detail::RequestIDOf(c));
}

}  // namespace tovarin::response
