// What the files of the browser session share inside the folder: the
// operation preamble and small script helpers.
#pragma once

#include <string>
#include <string_view>

#include "common/json.hpp"

namespace tovarin::browser::detail {

// A JavaScript string literal holding text exactly.
inline std::string JSString(std::string_view text) { return Dump(Json(std::string(text))); }

// A page script's raw value as an error shows it: at most 200 bytes, then "...".
inline std::string CutRaw(const std::string& raw) { return raw.size() > 200 ? raw.substr(0, 200) + "..." : raw; }

}  // namespace tovarin::browser::detail

// The common preamble of a page operation, inside a cdpSession member:
// refuses before Start and after Stop, then holds the operation lock until
// the end of the enclosing scope and names the mode in mode_var.
#define TOVARIN_BROWSER_ENTER(mode_var, ctx)                 \
  TOVARIN_ASSIGN_OR_RETURN(const Mode mode_var, enter(ctx)); \
  OpGuard op_guard_ { &opMu_ }
