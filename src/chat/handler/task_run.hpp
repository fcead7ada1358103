// Unattended runs through the chat service's tool machinery: scheduled
// tasks (a prompt wrapped in a fixed system prompt, run as direct tool
// calls, a function-calling loop or one plain model call) and the
// synchronous tool-execution endpoint used by end-to-end tool tests.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "net/router.hpp"

namespace tovarin::chat::handler {

class ChatLiteHandler;

// One tool call named by the caller.
struct DirectToolCall {
  static constexpr std::string_view kRecordName = "DirectToolCall";
  std::string name;
  SortedJson args;  // an object of arguments
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Name", "name", r.name);
    v("Args", "args", r.args);
  }
};

// The body of POST /api/v4/tools/execute: a task description, tool calls,
// or both (then only the calls run).
struct ExecuteToolRequest {
  static constexpr std::string_view kRecordName = "ExecuteToolRequest";
  std::string prompt;
  std::vector<DirectToolCall> tools;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Prompt", "prompt", r.prompt);
    v("Tools", "tools", r.tools);
  }
};

// A scheduled task's prompt starting with this marker is a JSON array of
// direct tool calls.
inline constexpr std::string_view kDirectToolsMarker = "[DIRECT_TOOLS]";
// Loop limits of task and endpoint runs.
inline constexpr int64_t kTaskMaxRounds = 12;
inline constexpr int64_t kTaskMaxToolCalls = 50;
// The endpoint's whole run.
inline constexpr std::chrono::seconds kToolExecuteTimeout{50};

// The system prompt of a scheduled task; the sandbox folder name is shown
// when not empty.
std::string scheduledTaskSystemPrompt(std::string_view prompt, std::string_view sandbox_name);

// Mounts POST "/tools/execute" on the group (behind its access-token check)
// only when TOVARIN_DEV_TOOLS_EXECUTE is exactly "1"; true when mounted.
bool MountToolExecuteRoute(net::RouterGroup& group, std::shared_ptr<ChatLiteHandler> h);

}  // namespace tovarin::chat::handler
