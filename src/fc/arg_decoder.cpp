#include "fc/arg_decoder.hpp"

#include "common/text.hpp"

namespace tovarin::fc {

Result<SortedJson> DecodeJsonText(std::string_view text, std::string_view what) {
  // A NUL byte can never be part of JSON text (inside a string it would have
  // to be escaped); naming its place is clearer than the parser's wording.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return Fail(Errorf("{}: NUL byte at offset {}", what, nul));
  }
  auto parsed = ParseSortedJson(text);
  if (!parsed) return Fail(Wrap(parsed.error(), what));
  return parsed;
}

Result<SortedJson> DecodeArgumentObject(std::string_view text, std::string_view what) {
  std::string_view body = text;
  while (!body.empty() && (body.front() == ' ' || body.front() == '\t' || body.front() == '\n' || body.front() == '\r'))
    body.remove_prefix(1);
  if (body.empty()) return Fail(Errorf("{}: empty text", what));
  TOVARIN_ASSIGN_OR_RETURN(SortedJson value, DecodeJsonText(text, what));
  if (!value.is_object() && !value.is_null()) {
    return Fail(Errorf("{}: expected a JSON object, got {} at offset {}", what, JsonKind(ToOrdered(value)),
                       text.size() - body.size()));
  }
  return value;
}

}  // namespace tovarin::fc
