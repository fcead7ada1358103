// The default-model check: a real call through the shared router decides
// whether the registry's default model still answers; when it does not,
// another chat model of the same routing class becomes the default (in the
// registry and in the process-wide direct default), remembering which one it
// replaced so a later run can put that one back once it answers again.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/time.hpp"
#include "foundation/logging/logging.hpp"
#include "llm/registry.hpp"
#include "llm/router.hpp"
#include "llm/types.hpp"

namespace tovarin::llm::handler {

inline constexpr std::chrono::seconds defaultModelProbeTimeout{8};
inline constexpr int probeMaxTokens = 64;
inline constexpr std::chrono::seconds probeStreamTimeout{5};
inline constexpr int probeStreamMaxTokens = 256;
inline constexpr std::chrono::milliseconds probeRetryPause{800};

// The one test of whether a registry entry can serve chat: enabled, "chat"
// among its capabilities and no special one, and not of a media category.
bool isChatCandidate(const ModelRegistryEntry& e);

// The "probe_ping" tool the probe offers, and the probe's user message
// (about 2 000 bytes, so the probe carries a request of realistic size).
const ToolDef& probePingTool();
const std::string& modelProbePayload();

// What the check needs besides its arguments; the defaults are the real ones.
struct ProbeEnv {
  std::shared_ptr<Clock> clock;  // null: the system clock (the pause between attempts)
};

// One attempt (8 s), with the stream probe when TOVARIN_PROBE_STREAM is "true".
Status probeModelOnce(const Context& ctx, ModelRouter* router, const std::string& model);
// Two attempts; between them the router's route map is refreshed when it
// offers that, then an 800 ms pause.
Status probeModel(const Context& ctx, ModelRouter* router, const std::string& model, const ProbeEnv& env = {});
// One streamed attempt (5 s) that must bring some content.
Status probeModelStream(const Context& ctx, ModelRouter* router, const std::string& model);

// The name that is the default after the check; `prefer` when nothing
// changed. Never fails: everything is logged.
std::string EnsureDefaultModelUsable(const Context& ctx, ModelRouter* router, ModelRegistryStore* store,
                                     const logging::Logger& log, const std::string& prefer,
                                     const ProbeEnv& env = {});

}  // namespace tovarin::llm::handler
