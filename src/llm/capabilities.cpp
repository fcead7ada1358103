/*
 * Guesses capability tags from two names without asking the provider. The names are normalised
 * once, then a special-purpose table can end the search with a single tag. Only a model that
 * misses that table goes on to the chat list, where the provider picks the base tags and the model
 * name may add more.
 */
#include "llm/capabilities.hpp"

#include <algorithm>
#include <utility>

#include "common/text.hpp"

namespace tovarin::llm {

bool containsAny(std::string_view text, const std::vector<std::string_view>& subs) {
  for (auto s : subs) {
    if (text.find(s) != std::string_view::npos) return true;
  }
  return false;
}

std::vector<std::string> InferCapabilities(std::string_view provider_in, std::string_view model_in) {
  const std::string provider = ToLower(TrimSpace(provider_in));
  const std::string model = ToLower(TrimSpace(model_in));

  static const std::vector<std::pair<std::vector<std::string_view>, std::string_view>> kSpecial = {
      {{"embedding", "text-embedding"}, "embedding"},
      {{"rerank"}, "reranker"},
      {{"whisper", "asr", "transcribe", "paraformer"}, "audio_input"},
      {{"tts", "speech", "cosyvoice", "sambert"}, "audio_output"},
      {{"dalle", "dall-e", "stable-diffusion", "sd-", "flux", "wanx", "image-gen"}, "image_output"},
      {{"sora", "cogvideox", "video-gen", "text-to-video"}, "video_output"},
  };
  // Table order decides when a name fits two rows: "whisper-tts" gives "audio_input", since that
  // row comes before "audio_output".
  for (const auto& [subs, cap] : kSpecial) {
    if (containsAny(model, subs)) return {std::string(cap)};
  }

  std::vector<std::string> caps{"chat", "stream"};
  static const std::vector<std::string_view> kWithTools = {"openai", "deepseek", "kimi", "moonshot", "longcat"};
  static const std::vector<std::string_view> kWithVision = {"anthropic", "qwen", "alibaba", "dashscope"};
  auto listed = [&](const std::vector<std::string_view>& names) {
    // Equality, unlike the substring tests on the model: provider "qwen-cn" gets no provider tags.
    return std::find(names.begin(), names.end(), provider) != names.end();
  };
  if (listed(kWithTools)) {
    caps.emplace_back("function_calling");
  } else if (listed(kWithVision)) {
    caps.emplace_back("function_calling");
    caps.emplace_back("vision");
  }
  // Keeps tags unique: provider "qwen" with model "qwen-vl-max" already has "vision" from the
  // provider, so "-vl" adds nothing.
  auto add = [&](const char* cap) {
    if (std::find(caps.begin(), caps.end(), cap) == caps.end()) caps.emplace_back(cap);
  };
  if (containsAny(model, {"vision", "-vl", "vl-", "omni", "multimodal"})) add("vision");
  if (containsAny(model, {"reasoning", "thinking", "-r1", "r1-", "o1", "o3", "deepseek-r"})) add("reasoning");
  return caps;
}

}  // namespace tovarin::llm
