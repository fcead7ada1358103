/*
 * Turns the .env text into environment variables in one pass: the whole file is read and checked
 * as UTF-8, split at newlines, each line parsed into a key and value, and each key looked up
 * before it is set. Because the lookup also sees what earlier lines set, the first usable line for
 * a key wins. A file that cannot be used ends in a log line.
 */
#include "shell/dotenv.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/env.hpp"
#include "common/text.hpp"
#include "shell/logger.hpp"

namespace tovarin::shell {
namespace {

bool ValidKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> ReadWholeFile(const std::filesystem::path& path) {
  std::error_code ec;
  // Opening a directory as a stream can succeed on Linux, so it is ruled out first.
  if (std::filesystem::is_directory(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  // An empty file sets only the failure state of ss, so it still gives an empty string, not
  // nullopt.
  if (in.bad()) return std::nullopt;
  return ss.str();
}

}  // namespace

std::optional<DotenvEntry> parse_dotenv_line(std::string_view raw) {
  std::string line = TrimSpace(raw);
  if (line.empty() || line[0] == '#') return std::nullopt;
  if (HasPrefix(line, "export ")) line = line.substr(7);
  // Only the first = splits the line, so U=a=b gives U and a=b.
  const auto eq = line.find('=');
  if (eq == std::string::npos) return std::nullopt;
  std::string key = TrimSpace(std::string_view(line).substr(0, eq));
  if (!ValidKey(key)) return std::nullopt;
  std::string value = TrimSpace(std::string_view(line).substr(eq + 1));
  if (!HasPrefix(value, "\"") && !HasPrefix(value, "'")) {
    if (const auto hash = value.find(" #"); hash != std::string::npos) value = TrimSpace(value.substr(0, hash));
  }
  // A lone quote is both front and back; without the size check it would become an empty value.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return DotenvEntry{std::move(key), std::move(value)};
}

void load_dotenv(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / ".env";
  const std::string shown = ToValidUTF8(path.string());
  auto text = ReadWholeFile(path);
  if (!text || !ValidUTF8(*text)) {
    LogInfo("[dotenv] 无 {}（零配置启动，更新走内置默认端点）", shown);
    return;
  }
  int count = 0;
  for (const auto& line : Split(*text, "\n")) {
    auto entry = parse_dotenv_line(line);
    if (!entry) continue;
    auto present = LookupEnv(entry->key);
    if (!present) {
      // The environment cannot hold a NUL; the key is named, never the value.
      if (entry->value.find('\0') != std::string::npos) {
        LogWarn("[dotenv] 跳过 {}：取值含 NUL 字符，无法写入环境", entry->key);
        continue;
      }
      // Safe only because no other thread exists yet (see the header).
      if (::setenv(entry->key.c_str(), entry->value.c_str(), 1) == 0) ++count;
      continue;
    }
    // Padding around the process value is ignored in the comparison but shown in the warning.
    if (entry->key == kUpdaterEndpointEnv && ValidUTF8(*present) && TrimSpace(*present) != entry->value) {
      LogWarn(
          "[dotenv] ⚠ 更新端点取值不一致：进程 env {}={} 压住随包 .env 值 {}（本包取进程 env）。若以 .env "
          "为准，请清除 setx 残留",
          entry->key, GoQuote(*present), GoQuote(entry->value));
    }
  }
  LogInfo("[dotenv] 已加载 {}（注入 {} 项，已存在的进程 env 未覆盖）", shown, count);
}

}  // namespace tovarin::shell
