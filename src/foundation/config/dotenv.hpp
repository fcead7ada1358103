// The optional ".env" file read at start-up: KEY=VALUE lines that fill the
// environment variables not set yet. A variable that is already set, even to
// an empty text, keeps its value. Values go into the environment overlay, so
// call it before any thread starts reading variables.
//
// Accepted syntax, line by line:
//   # a comment line, and blank lines
//   KEY=value                 surrounding blanks trimmed
//   export KEY=value          the "export " prefix is dropped
//   KEY="a \"quoted\" value"  double quotes: \n \r \t \" \\ escapes
//   KEY='literal value'       single quotes: taken as written
//   KEY=value # comment       a " #" ends an unquoted value
//   KEY: value                a colon works as the separator too
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace tovarin::config {

// The pairs of a .env text in file order; a malformed line fails with its
// line number.
Result<std::vector<std::pair<std::string, std::string>>> ParseDotenv(std::string_view text);

// Reads the file and sets every variable of it that is not set yet. Errors:
// "open <path>: <reason>" when the file cannot be read, or the parse error.
Status LoadDotenv(const std::string& path = ".env");

}  // namespace tovarin::config
