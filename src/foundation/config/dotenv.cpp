/*
 * Reads a .env file into the process environment. LoadDotenv reads the whole file and hands the
 * text to ParseDotenv, which works line by line, splits each into a name and a raw value, and
 * leaves quotes, escapes and comments to ParseValue. Variables are set only after the whole text
 * has parsed, so an error on a late line leaves the environment unchanged.
 */
#include "foundation/config/dotenv.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>

#include "common/env.hpp"
#include "common/syserror.hpp"
#include "common/text.hpp"

namespace tovarin::config {

namespace {

bool ValidKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The value after the separator: quoted (to its closing quote, anything
// after that but a comment is an error) or bare (up to a " #" comment).
Result<std::string> ParseValue(std::string_view raw, size_t line_no) {
  std::string_view v = raw;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  if (v.empty()) return std::string();
  const char quote = v.front();
  if (quote == '"' || quote == '\'') {
    std::string out;
    size_t i = 1;
    bool closed = false;
    // The text is a single line, so a quoted value cannot span lines; a missing closing quote is
    // an error.
    for (; i < v.size(); ++i) {
      const char c = v[i];
      if (c == quote) {
        closed = true;
        ++i;
        break;
      }
      // Escapes count only in double quotes. Skipping the next character here keeps \" from
      // closing the value.
      if (quote == '"' && c == '\\' && i + 1 < v.size()) {
        const char n = v[++i];
        switch (n) {
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          default: out.push_back(n); break;
        }
        continue;
      }
      out.push_back(c);
    }
    if (!closed) return Fail(Errorf(".env line {}: unterminated quoted value", line_no));
    std::string rest = TrimSpace(v.substr(i));
    if (!rest.empty() && rest.front() != '#') {
      return Fail(Errorf(".env line {}: unexpected text after quoted value", line_no));
    }
    return out;
  }
  // A bare value: a "#" that starts the value or follows a blank begins a comment.
  size_t end = v.size();
  // "a#b" is kept whole, "a #b" gives "a", and "#b" gives an empty value.
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '#' && (i == 0 || v[i - 1] == ' ' || v[i - 1] == '\t')) {
      end = i;
      break;
    }
  }
  return TrimSpace(v.substr(0, end));
}

}  // namespace

// Keeps the file's order and its duplicates, and stops at the first bad line.
Result<std::vector<std::pair<std::string, std::string>>> ParseDotenv(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t line_no = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    // Without a final newline, nl equals the size, so pos moves past the end and the loop stops.
    pos = nl + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line_no == 1 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);  // a byte-order mark
    std::string trimmed = TrimSpace(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    std::string_view rest = trimmed;
    if (rest.starts_with("export ") || rest.starts_with("export\t")) {
      // Seven characters: "export" and the blank after it.
      rest.remove_prefix(7);
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    }
    // The first separator decides, so "A=b:c" gives A the value "b:c".
    const size_t sep = rest.find_first_of("=:");
    if (sep == std::string_view::npos) return Fail(Errorf(".env line {}: missing \"=\"", line_no));
    std::string key = TrimSpace(rest.substr(0, sep));
    if (!ValidKey(key)) return Fail(Errorf(".env line {}: invalid variable name \"{}\"", line_no, key));
    TOVARIN_ASSIGN_OR_RETURN(std::string value, ParseValue(rest.substr(sep + 1), line_no));
    out.emplace_back(std::move(key), std::move(value));
    if (nl == text.size()) break;
  }
  return out;
}

Status LoadDotenv(const std::string& path) {
  // Binary mode leaves line ends as they are; ParseDotenv drops the '\r' itself.
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("open {}: {}", path, SysErrorText(errno)));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Fail(Errorf("read {}: {}", path, SysErrorText(errno)));
  TOVARIN_ASSIGN_OR_RETURN(auto pairs, ParseDotenv(buf.str()));
  for (const auto& [key, value] : pairs) {
    // A variable that already exists wins over the file.
    if (!LookupEnv(key)) Setenv(key, value);
  }
  return Ok();
}

}  // namespace tovarin::config
