#include "llm/handler/llm_helpers.hpp"

#include <charconv>

#include "common/env.hpp"
#include "common/re.hpp"
#include "common/text.hpp"

namespace tovarin::llm::handler {

namespace {
std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1));
}

std::optional<int64_t> parseNumber(const std::string& s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}
}  // namespace

std::string normalizeOpenAIBaseURL(std::string_view raw) {
  const std::string trimmed = TrimTrailingSlashes(raw);
  std::string_view base = trimmed;
  constexpr std::string_view kTail = "/chat/completions";
  if (base.size() > 16 && base.ends_with(kTail)) base.remove_suffix(kTail.size());
  return std::string(base);
}

std::string ensureNewAPIV1BaseURL(std::string_view raw) {
  std::string base = TrimTrailingSlashes(raw);
  if (base.size() >= 3 && base.ends_with("/v1")) return base;
  return base + "/v1";
}

std::optional<int64_t> parseMaxTokensUpperBound(std::string_view message) {
  if (message.empty()) return std::nullopt;
  std::string lower(message);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("max") == std::string::npos) return std::nullopt;
  static const Regex range(R"(\[\s*\d+\s*,\s*(\d{2,})\s*\])");
  static const Regex words(
      R"((?i)(?:at most|no more than|less than|must be|is|up to|maximum of|max is)\s*(?:of\s*)?(\d{2,}))");
  for (const Regex* re : {&range, &words}) {
    auto m = re->FindSubmatch(message);
    if (m.size() >= 2) {
      if (auto v = parseNumber(m[1])) return v;
    }
  }
  return std::nullopt;
}

std::string resolveNewAPISystemKey(const logging::Logger* log) {
  if (auto k = trim(Getenv("NEWAPI_SYSTEM_TOKEN")); !k.empty()) return k;
  if (auto k = trim(Getenv("LLM_API_KEY")); !k.empty()) return k;
  if (log) {
    log->Warn("resolveNewAPISystemKey: 未获取到您的专属密钥，辅助链路（image-gen/reranker/连通测试）将无法调用 NewAPI");
  }
  return {};
}

}  // namespace tovarin::llm::handler
