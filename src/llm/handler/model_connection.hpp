// The connection tests of the model management page. They talk to the model
// service directly through an adapter built for the one test, not through
// the shared router, so a model the router does not know yet can be tried,
// and no fallback or breaker hides a failure.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "llm/router.hpp"
#include "llm/types.hpp"

namespace tovarin::llm::handler {

// The unsaved test's body.
struct TestModelRequest {
  static constexpr std::string_view kRecordName = "TestModelRequest";
  std::string provider;
  std::string api_key;
  std::string api_base;
  std::string model;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Provider", "provider", r.provider);
    v("APIKey", "api_key", r.api_key, "required");
    v("APIBase", "api_base", r.api_base);
    v("Model", "model", r.model);
  }
};

// Limits of the tests.
inline constexpr std::chrono::seconds kConnectivityTimeout{15};
inline constexpr std::chrono::seconds kToolProbeTimeout{12};
inline constexpr std::chrono::seconds kSavedModelTestTimeout{10};
inline constexpr int kOutputLimitCeiling = 65536;

// The one tool the tool-calling probe offers ("tovarin_probe").
const ToolDef& probeTool();

// One call that asks the model to call the probe tool: (true, ok) when the
// answer carries any tool call; (false, the call's error) when it failed;
// (false, ok) when the model answered in words.
std::pair<bool, Error> probeToolCalling(const Context& ctx, Provider& adapter, const std::string& model);

// "function_calling" added when the probe passed, every copy of it removed
// when it did not; the other names keep their order.
std::vector<std::string> applyToolCallingCapability(std::vector<std::string> caps, bool tool_calling);

}  // namespace tovarin::llm::handler
