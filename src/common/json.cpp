#include "common/json.hpp"

namespace tovarin {

namespace {

template <class J>
std::string DumpImpl(const J& j, DumpOptions opts) {
  std::string out = j.dump(opts.indent, ' ', false, nlohmann::detail::error_handler_t::replace);
  if (!opts.escape_html) return out;
  // The characters only occur inside strings, so a byte replacement is safe.
  std::string esc;
  esc.reserve(out.size() + 16);
  for (size_t i = 0; i < out.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(out[i]);
    if (c == '<') {
      esc += "\\u003c";
    } else if (c == '>') {
      esc += "\\u003e";
    } else if (c == '&') {
      esc += "\\u0026";
    } else if (c == 0xE2 && i + 2 < out.size() && static_cast<unsigned char>(out[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(out[i + 2]) == 0xA8 || static_cast<unsigned char>(out[i + 2]) == 0xA9)) {
      esc += static_cast<unsigned char>(out[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      esc += static_cast<char>(c);
    }
  }
  return esc;
}

}  // namespace

std::string Dump(const Json& j, DumpOptions opts) { return DumpImpl(j, opts); }
std::string Dump(const SortedJson& j, DumpOptions opts) { return DumpImpl(j, opts); }
std::string DumpEscaped(const Json& j) { return DumpImpl(j, DumpOptions{.indent = -1, .escape_html = true}); }
std::string DumpEscaped(const SortedJson& j) { return DumpImpl(j, DumpOptions{.indent = -1, .escape_html = true}); }

}  // namespace tovarin
