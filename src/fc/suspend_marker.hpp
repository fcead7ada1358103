// The text by which a tool says that it handed its work to a background
// task and the run should stop and wait: "__ASYNC_SUSPEND__:" followed by a
// JSON object naming the task, the call and the tool.
#pragma once

#include <string>
#include <string_view>

namespace tovarin::fc {

inline constexpr std::string_view kAsyncSuspendPrefix = "__ASYNC_SUSPEND__:";

struct AsyncSuspendResult {
  static constexpr std::string_view kRecordName = "AsyncSuspendResult";
  std::string task_id;
  std::string tool_call_id;
  std::string tool_name;
  bool dispatched = false;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("TaskID", "task_id", r.task_id);
    v("ToolCallID", "tool_call_id", r.tool_call_id);
    v("ToolName", "tool_name", r.tool_name);
    v("Dispatched", "dispatched", r.dispatched);
  }
  bool operator==(const AsyncSuspendResult&) const = default;
};

// The marker of a dispatched task.
std::string BuildAsyncSuspendMarker(const std::string& task_id, const std::string& tool_call_id,
                                    const std::string& tool_name);

struct ParsedAsyncSuspend {
  AsyncSuspendResult result;
  bool is_marker = false;
};

// A text that begins with the prefix is a marker; when what follows does not
// decode, it still is one (dispatched, with empty ids).
ParsedAsyncSuspend ParseAsyncSuspendMarker(std::string_view text);

}  // namespace tovarin::fc
