// The backend's ".env" file, read by the shell at its start: the keys the
// shell's environment lacks are added to it, so every child inherits them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovarin::shell {

// The update endpoint: a value in the environment that differs from the
// file's is reported, since it silently wins over the packaged one.
inline constexpr std::string_view kUpdaterEndpointEnv = "TOVARIN_UPDATER_ENDPOINT";

struct DotenvEntry {
  std::string key;
  std::string value;
  bool operator==(const DotenvEntry&) const = default;
};

// One line of the file: nullopt for blank lines, comments, lines without
// "=" and invalid keys. Keys are ASCII letters, digits and "_"; a value not
// starting with a quote is cut before " #"; one pair of matching enclosing
// quotes is removed, nothing is unescaped.
std::optional<DotenvEntry> parse_dotenv_line(std::string_view line);

// Reads dir/.env and sets each key the environment lacks (names compare
// exactly). Never fails: a missing, unreadable or non-UTF-8 file is one
// information line. Call it before any other thread exists: it writes the
// process environment.
void load_dotenv(const std::filesystem::path& dir);

}  // namespace tovarin::shell
