// What the chat turn does after its loop stopped on a background dispatch:
// it confirms the dispatch in the same stream, hands the model the dispatch
// as the tool's answer and runs the loop once more for a short confirmation.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/handler/turn_ops.hpp"
#include "common/context.hpp"
#include "common/json.hpp"
#include "fc/loop.hpp"
#include "fc/loop_config.hpp"
#include "fc/ports.hpp"
#include "fc/records.hpp"
#include "foundation/logging/logging.hpp"

namespace tovarin::chat::handler {

inline constexpr std::string_view kTaskDispatchedMessage = "已收到任务，正在执行…";
inline constexpr std::string_view kAsyncConfirmReminder =
    "<system-reminder>\n任务已成功派发到后台执行（未等待完成）。请基于上述 tool_result "
    "生成一句简短确认回复：告知用户任务已开始后台执行并附上任务号。不要宣称任务已完成或编造执行结果。\n</system-reminder>";
inline constexpr std::string_view kAsyncChunkProvider = "fc_loop_async_callback";

// The tool result standing for the dispatched job.
std::string asyncDispatchToolResult(const std::string& task_id);

// Everything the continuation reads of the turn. The pointers stay owned by
// the caller and must outlive the call.
struct asyncContinuation {
  Context ctx;
  const fc::FCLoopConfig* config = nullptr;
  const std::vector<fc::FCMessage>* history = nullptr;
  const std::vector<fc::FCToolDef>* tool_defs = nullptr;
  fc::FCStreamCaller* caller = nullptr;
  fc::ToolRunner* runner = nullptr;
  // The request's message as the first run got it (attachment text included).
  std::string user_message;
  FrameWriter write;            // one frame under the turn's stream lock
  std::function<void()> flush;  // flush with padding under the same lock
  std::string* content = nullptr;
  std::string* reasoning = nullptr;
  logging::Logger logger;
  fc::FCLoopEnv env;
};

// The suspended result with the confirmation as its content (or the fixed
// failure text); never suspended any more.
fc::FCLoopResult continueAfterAsyncSuspend(const asyncContinuation& in, fc::FCLoopResult res);

// The history of the confirmation run: the turn's history, the user's
// message, the suspended assistant message, a tool message for every call
// of it that ran before the dispatch (its real result, in call order), then
// the dispatch's own answer. Calls that never ran get no message here; the
// loop's dangling-call repair answers them as interrupted.
std::vector<fc::FCMessage> asyncContinuationHistory(const std::vector<fc::FCMessage>& history,
                                                    const std::string& user_message,
                                                    const std::vector<std::string>& user_images,
                                                    const fc::FCLoopResult& res);

}  // namespace tovarin::chat::handler
