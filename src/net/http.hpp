// Small HTTP vocabulary shared by the server, the client and the fakes:
// header sets, query values parsed and encoded by the strict form rules
// callers rely on, and status texts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace tovarin::net {

// A header name is an HTTP token; a value holds no control character other
// than a tab (no CR or LF that would end the field early).
bool ValidHeaderFieldName(std::string_view name);
bool ValidHeaderFieldValue(std::string_view value);
// A value as an answer writes it: CR and LF become spaces, surrounding
// blanks are trimmed, so no text can start a header or body of its own.
std::string SanitizeHeaderValue(std::string_view value);

// Case-insensitive ASCII comparison of header names.
bool HeaderNameEqual(std::string_view a, std::string_view b);
// "content-type" -> "Content-Type" (the canonical form of a header key).
std::string CanonicalHeaderKey(std::string_view name);

// An ordered list of header fields; names compare case-insensitively and
// keep the spelling they were added with.
class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  Header() = default;
  Header(std::initializer_list<Field> fields) : fields_(fields) {}

  // The first value, or "" when absent.
  std::string Get(std::string_view name) const;
  // The first value, or nullopt when absent (an empty value is present).
  std::optional<std::string> Lookup(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of that name with one field.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Field>& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }
  void clear() { fields_.clear(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

// Query or form values: keys in byte order, each with its values in order.
using Values = std::map<std::string, std::vector<std::string>, std::less<>>;

// Parses a query the strict way: pairs split at "&" only; a ";" in a pair is
// an error ("invalid semicolon separator in query") and so is a bad escape
// ("invalid URL escape \"%zz\""). Pairs before and after a bad one are still
// read into *partial when given, as the lenient readers need.
Result<Values> ParseQuery(std::string_view raw, Values* partial = nullptr);
// The pairs that parse; bad ones are skipped.
Values ParseQueryLenient(std::string_view raw);
// Keys sorted, "key=value" joined by "&", both escaped by QueryEscape.
std::string EncodeQuery(const Values& values);

// Form escaping: space as "+", everything but A-Z a-z 0-9 - _ . ~ as %XX
// with upper-case hex.
std::string QueryEscape(std::string_view s);
// "+" reads as a space; a bad escape is an error.
Result<std::string> QueryUnescape(std::string_view s);
// Path segment escaping (space as %20; "/" escaped too).
std::string PathEscape(std::string_view s);
// %XX decoding for paths ("+" stays "+").
Result<std::string> PathUnescape(std::string_view s);

// "OK", "Not Found", ...; "" for unknown codes.
std::string_view StatusText(int code);

// The media type of a Content-Type value, lower-cased, parameters dropped.
std::string MediaType(std::string_view content_type);
// One parameter of a Content-Type value ("boundary", "charset"), unquoted.
std::string MediaTypeParam(std::string_view content_type, std::string_view param);

// Whether a status code may carry a body (not 1xx, 204 or 304).
bool BodyAllowedForStatus(int code);

}  // namespace tovarin::net
