// The JSON shape of every REST answer, the result codes, and request-body
// binding with Chinese validation messages.
//
// A request record declares its fields and rules once:
//
//   struct CreateNoteRequest {
//     static constexpr std::string_view kRecordName = "CreateNoteRequest";
//     std::string title;
//     std::string content;
//     int64_t top_k = 0;
//     void Bind(response::Binder& b) {
//       b.Field("Title", "title", title, "required,max=100");
//       b.Field("Content", "content", content, "max=10000");
//       b.Field("TopK", "top_k", top_k, "omitempty,gte=1,lte=50");
//     }
//   };
//
// Field names are the record's Go-style names (they select the display name
// of a message); the JSON key is matched exactly first, then ignoring case.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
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
  std::optional<Json> data;  // nullopt: no payload (key left out); a Json null is written as null
  std::string message;       // left out when empty
  std::string request_id;
  int code = 0;

  Json ToJson() const;
};

// The payload of paged lists.
struct PageResponse {
  Json items;  // null when the handler passes no list
  int64_t total = 0;
  int64_t page = 0;
  int64_t page_size = 0;
  int64_t total_pages = 0;

  Json ToJson() const;
};

// total / page_size rounded up; 0 when page_size <= 0.
int64_t TotalPages(int64_t total, int64_t page_size);

Response SuccessResponse(std::optional<Json> data, std::string request_id);
Response ErrorResponse(int code, std::string message, std::string request_id);
Response SuccessPageResponse(Json items, int64_t total, int64_t page, int64_t page_size, std::string request_id);

// ---------------------------------------------------------------------------
// Binding and validation

// One failed rule of one field, in the record's field order.
struct FieldError {
  std::string ns;     // "CreateNoteRequest.Title"
  std::string field;  // "Title"
  std::string tag;    // "required"
  std::string param;  // "10", "a b c", ""
};

// The validation step's result, carried as the payload of the Error that
// BindBody returns (AsError<ValidationErrors>).
struct ValidationErrors {
  std::vector<FieldError> errors;
  // One line per failure: "Key: 'R.F' Error:Field validation for 'F' failed on the 'tag' tag".
  std::string Text() const;
};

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

class Binder {
 public:
  enum class Mode { kDecode, kValidate };
  Binder(Mode mode, const Json* body, std::string_view record_name)
      : mode_(mode), body_(body), record_(record_name) {}

  // Declares one field. Supported targets: std::string, bool, integers,
  // floating point, std::vector<std::string>, std::map<std::string,
  // std::string>, Json (any value), std::optional of those (a pointer field:
  // absent or null leaves it empty).
  template <class T>
  void Field(std::string_view name, std::string_view json_key, T& target, std::string_view rules = {}) {
    if (mode_ == Mode::kDecode) {
      if (decode_err_.ok()) Decode(name, json_key, target);
    } else {
      Check(name, Describe(target), rules);
    }
  }

  const Error& decode_error() const { return decode_err_; }
  const std::vector<FieldError>& failures() const { return failures_; }

  // What the rules see of a value.
  struct Facts {
    enum class Kind { kText, kInt, kUint, kFloat, kBool, kList, kMap, kAny, kAbsent } kind = Kind::kText;
    std::string text;  // texts; the decimal form of numbers
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
    bool b = false;
    size_t length = 0;  // characters of a text, items of a list or map
    bool zero = true;   // the Go zero value (nil pointer, "", 0, false, empty list from null)
  };

 private:
  void Decode(std::string_view name, std::string_view key, std::string& t);
  void Decode(std::string_view name, std::string_view key, bool& t);
  void Decode(std::string_view name, std::string_view key, Json& t);
  void Decode(std::string_view name, std::string_view key, std::vector<std::string>& t);
  void Decode(std::string_view name, std::string_view key, std::map<std::string, std::string>& t);
  void DecodeInt(std::string_view name, std::string_view key, int64_t& out, int64_t lo, int64_t hi,
                 std::string_view type);
  void DecodeUint(std::string_view name, std::string_view key, uint64_t& out, uint64_t hi, std::string_view type);
  void DecodeFloat(std::string_view name, std::string_view key, double& out, std::string_view type);
  template <class T>
    requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
  void Decode(std::string_view name, std::string_view key, T& t) {
    if constexpr (std::is_signed_v<T>) {
      int64_t v = t;
      DecodeInt(name, key, v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), IntTypeName<T>());
      t = static_cast<T>(v);
    } else {
      uint64_t v = t;
      DecodeUint(name, key, v, std::numeric_limits<T>::max(), IntTypeName<T>());
      t = static_cast<T>(v);
    }
  }
  template <class T>
    requires std::is_floating_point_v<T>
  void Decode(std::string_view name, std::string_view key, T& t) {
    double v = t;
    DecodeFloat(name, key, v, sizeof(T) == 4 ? "float32" : "float64");
    t = static_cast<T>(v);
  }
  template <class T>
  void Decode(std::string_view name, std::string_view key, std::optional<T>& t) {
    const Json* v = Lookup(key);
    if (v == nullptr) return;
    if (v->is_null()) {
      t.reset();
      return;
    }
    T inner{};
    if (t) inner = *t;
    Decode(name, key, inner);
    if (decode_err_.ok()) t = std::move(inner);
  }

  template <class T>
  static constexpr std::string_view IntTypeName() {
    if constexpr (std::is_signed_v<T>) {
      if constexpr (sizeof(T) == 1) return "int8";
      else if constexpr (sizeof(T) == 2) return "int16";
      else if constexpr (sizeof(T) == 4) return "int32";
      else return "int64";
    } else {
      if constexpr (sizeof(T) == 1) return "uint8";
      else if constexpr (sizeof(T) == 2) return "uint16";
      else if constexpr (sizeof(T) == 4) return "uint32";
      else return "uint64";
    }
  }

  static Facts Describe(const std::string& v);
  static Facts Describe(bool v);
  static Facts Describe(const Json& v);
  static Facts Describe(const std::vector<std::string>& v);
  static Facts Describe(const std::map<std::string, std::string>& v);
  static Facts DescribeInt(int64_t v);
  static Facts DescribeUint(uint64_t v);
  static Facts DescribeFloat(double v);
  template <class T>
    requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
  static Facts Describe(T v) {
    if constexpr (std::is_signed_v<T>) return DescribeInt(v);
    else return DescribeUint(v);
  }
  template <class T>
    requires std::is_floating_point_v<T>
  static Facts Describe(T v) {
    return DescribeFloat(static_cast<double>(v));
  }
  template <class T>
  static Facts Describe(const std::optional<T>& v) {
    if (!v) {
      Facts f;
      f.kind = Facts::Kind::kAbsent;
      return f;
    }
    Facts f = Describe(*v);
    f.zero = false;  // a set pointer is not the zero value
    return f;
  }

  const Json* Lookup(std::string_view key) const;
  void TypeError(std::string_view what, std::string_view key, std::string_view type);
  void Check(std::string_view name, const Facts& facts, std::string_view rules);

  Mode mode_;
  const Json* body_;
  std::string record_;
  Error decode_err_;
  std::vector<FieldError> failures_;
};

namespace detail {
template <class T>
std::string_view RecordNameOf() {
  if constexpr (requires { T::kRecordName; }) {
    return T::kRecordName;
  } else {
    return "Request";
  }
}
// One JSON value; an empty body fails with "EOF".
Result<Json> ParseBody(std::string_view body, std::string_view record_name);
// A record takes an object (or null, which sets nothing).
Status CheckTopLevel(const Json& v, std::string_view record_name);
Error ValidationError(std::vector<FieldError> failures);
template <class T>
Status BindParsed(const Json& body, T& target) {
  const std::string_view record = RecordNameOf<T>();
  if (auto st = CheckTopLevel(body, record); !st) return st;
  Binder dec(Binder::Mode::kDecode, &body, record);
  target.Bind(dec);
  if (!dec.decode_error().ok()) return Fail(dec.decode_error());
  Binder val(Binder::Mode::kValidate, nullptr, record);
  target.Bind(val);
  if (!val.failures().empty()) return Fail(ValidationError(val.failures()));
  return Ok();
}
std::string RequestIDOf(const net::Request& c);
// The request body through the request object's JSON reader.
Result<Json> ReadJSONBody(net::Request& c);
// Answers 400 / 40001 with the translated message.
void AnswerBindError(net::Request& c, const Error& err, std::string request_id);
}  // namespace detail

// Reads one JSON value into the record and checks its rules. The error is
// the parse or type error, or a validation error (see TranslateBindingError).
template <class T>
Status BindBody(std::string_view body, T& target) {
  auto parsed = detail::ParseBody(body, detail::RecordNameOf<T>());
  if (!parsed) return Fail(parsed.error());
  return detail::BindParsed(*parsed, target);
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

// Reads and validates the JSON body. On failure answers HTTP 400 with code
// 40001 and the translated message, and returns false: the handler then
// returns without writing anything else.
template <class T>
bool BindJSON(net::Request& c, T& target, std::string request_id) {
  auto body = detail::ReadJSONBody(c);
  Status st = body ? detail::BindParsed(*body, target) : Status(Fail(body.error()));
  if (st) return true;
  detail::AnswerBindError(c, st.error(), std::move(request_id));
  return false;
}
template <class T>
bool BindJSON(net::Request& c, T& target) {
  return BindJSON(c, target, detail::RequestIDOf(c));
}

}  // namespace tovarin::response
