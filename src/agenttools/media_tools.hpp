// media and vision_analyze: the assistant's image, speech and vision model
// services. media analyses an image given by address, generates images and
// synthesises speech through the media provider, each call bounded to 30 s;
// vision_analyze reads an image of the sandbox folder and asks a
// vision-capable chat model about it, bounded to 60 s.
//
// Both read two process-wide collaborators that the application root sets
// while it fills the chat registry, before the server serves: the media
// provider (absent without a media key) and the vision client.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "fc/mcp/tool_registry.hpp"
#include "foundation/ports/llm.hpp"
#include "llm/media_provider.hpp"

namespace tovarin::agenttools {

inline constexpr Duration kMediaCallLimit = std::chrono::seconds(30);
inline constexpr Duration kVisionCallLimit = std::chrono::seconds(60);
// The whole file is read and then held again as Base64: larger files are
// refused before they are read.
inline constexpr int64_t kVisionMaxFileBytes = int64_t{20} << 20;
inline constexpr std::string_view kVisionModel = "tovarin-flash";

// The media provider of media and of the browser tool's vision action; null
// when none is configured.
void SetMediaProvider(std::shared_ptr<llm::MediaProvider> provider);
std::shared_ptr<llm::MediaProvider> mediaProvider();
// The completion client of vision_analyze; null when none is configured.
void SetVisionLLMClient(std::shared_ptr<ports::LLMClient> client);
std::shared_ptr<ports::LLMClient> visionLLMClient();

// The media dispatcher with its time limit: the action runs as a task of its
// own under a context limited to limit, handing its answer to a one-place
// slot; a call that passes the limit ends with the time-out text while the
// task finishes alone and its late answer is dropped.
fc::mcp::ToolHandler makeToolMedia(Duration limit);
Result<Json> toolMedia(const Context& ctx, const SortedJson& args);

Result<Json> handleAnalyzeImage(const Context& ctx, llm::MediaProvider& provider, const SortedJson& args);
Result<Json> handleGenerateImage(const Context& ctx, llm::MediaProvider& provider, const SortedJson& args);
Result<Json> handleTTS(const Context& ctx, llm::MediaProvider& provider, const SortedJson& args);

Result<Json> toolVisionAnalyze(const Context& ctx, const SortedJson& args);

// The type sniffed from the content when it is an image type; else the
// extension table's type for ext (dot included) when that is an image
// type; else the sniffed type.
std::string detectImageMime(std::string_view data, std::string_view ext);

// "media" in the toolset "media", in every case.
void RegisterMediaTools(fc::mcp::ToolRegistry& reg);
// "vision_analyze" in the toolset "media".
void RegisterVisionTools(fc::mcp::ToolRegistry& reg);

}  // namespace tovarin::agenttools
