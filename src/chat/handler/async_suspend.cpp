/*
 * Finishes a turn whose tool loop stopped because a tool call was dispatched to the background.
 * handleAsyncSuspend gathers the turn's state, and continueAfterAsyncSuspend announces the
 * dispatch in the stream, rebuilds the history with a made-up tool result for the dispatched call,
 * runs the loop a second time and folds that run into the first result. Nothing here waits for the
 * background job itself. BroadcastMessageNew stands apart from this path and pushes a message
 * event to the websocket hub.
 */
#include "chat/handler/async_suspend.hpp"

#include <fmt/format.h>

#include <utility>

#include "chat/handler/chat_lite_handler.hpp"
#include "chat/handler/sse_helpers.hpp"
#include "chat/handler/turn_stream.hpp"
#include "common/text.hpp"

namespace tovarin::chat::handler {

using logging::F;

// The doubled braces are fmt's escape for literal ones, and the task_id placeholder has no quotes
// around it because GoQuote supplies them. The same text goes to the model as the tool message and
// to the page in the tool_end frame, so both see one result.
std::string asyncDispatchToolResult(const std::string& task_id) {
  return fmt::format(R"({{"status":"dispatched","task_id":{},"message":"任务已派发到后台执行，可随时查询进度或停止"}})",
                     GoQuote(task_id));
}

std::vector<fc::FCMessage> asyncContinuationHistory(const std::vector<fc::FCMessage>& history,
                                                    const std::string& user_message,
                                                    const std::vector<std::string>& user_images,
                                                    const fc::FCLoopResult& res) {
  std::vector<fc::FCMessage> out = history;
  out.push_back(fc::FCMessage{.role = "user", .content = user_message, .images = user_images});
  // Without the assistant message there is no call that a tool message could refer to, so the
  // history ends with the user's message.
  if (!res.suspended_assistant_msg) return out;
  const fc::FCMessage& assistant = *res.suspended_assistant_msg;
  out.push_back(assistant);
  // Walks the calls in the order the model made them, not in the order of the records. With calls
  // a, b, c and the dispatch at b, a gets its recorded result, the loop stops at b, and c is left
  // unanswered.
  for (const fc::FCToolCall& call : assistant.tool_calls) {
    if (call.id == res.suspended_tool_call_id) break;  // the dispatch ends the round
    for (const fc::ToolCallRec& rec : res.tool_calls) {
      // Records without an id are skipped, as an empty id would otherwise match a call whose id is
      // empty too.
      if (!rec.id.empty() && rec.id == call.id) {
        out.push_back(fc::FCMessage{.role = "tool", .content = rec.result, .tool_call_id = call.id});
        break;
      }
    }
  }
  out.push_back(fc::FCMessage{
      .role = "tool", .content = asyncDispatchToolResult(res.suspended_task_id), .tool_call_id = res.suspended_tool_call_id});
  return out;
}

// Takes the suspended result by value and returns it amended, so the caller's own copy is
// untouched unless it was moved in. The config, history and tool_defs pointers are dereferenced
// unchecked; write, flush, content and reasoning may be null.
fc::FCLoopResult continueAfterAsyncSuspend(const asyncContinuation& in, fc::FCLoopResult res) {
  auto emit = [&](const SortedJson& frame) {
    if (in.write) in.write(frame);
    if (in.flush) in.flush();
  };
  const logging::Logger& log = in.logger;
  emit(frameOf({{"type", "task_dispatched"},
                {"task_id", res.suspended_task_id},
                {"tool_call_id", res.suspended_tool_call_id},
                {"message", std::string(kTaskDispatchedMessage)}}));
  log.Info("TP-DECOUPLE-P1: 异步 Worker 任务挂起，fire-and-forget 派发（不等待完成）",
           {F("task_id", res.suspended_task_id), F("tool_call_id", res.suspended_tool_call_id)});

  const std::vector<fc::FCMessage> history =
      asyncContinuationHistory(*in.history, in.user_message, in.config->user_images, res);
  // A copy, because the caller's config must keep its tool names and turn number.
  fc::FCLoopConfig config = *in.config;
  config.async_tool_names.clear();  // nothing may suspend again
  config.turn += 1;

  // Closes the dispatched call on the page before the second run starts sending frames of its own.
  emit(frameOf({{"type", "tool_end"},
                {"tool_call_id", res.suspended_tool_call_id},
                {"tool_name", "spawn_worker"},
                {"result", asyncDispatchToolResult(res.suspended_task_id)}}));

  // Both callbacks capture this function's locals by reference, so they are valid only while the
  // loop call below runs.
  fc::FCLoopOnChunk on_chunk = [&](const std::string& chunk_type, const std::string& piece) {
    std::string text = stripLongcatTags(piece);
    // Pieces that are blank once the tags are stripped produce no frame and are not accumulated.
    // Other pieces keep their own leading and trailing whitespace, since only the test uses the
    // trimmed text.
    if (TrimSpace(text).empty()) return;
    if (chunk_type == "reasoning") {
      if (in.reasoning) *in.reasoning += text;
      emit(frameOf({{"type", "reasoning"}, {"content", text}}));
      return;
    }
    if (in.content) *in.content += text;
    emit(frameOf({{"type", "chunk"}, {"content", text}, {"done", false}, {"provider", std::string(kAsyncChunkProvider)}}));
  };
  fc::FCLoopOnToolEvent on_tool_event = [&](const std::string& event_type, const std::string& id,
                                            const std::string& name, const std::string& params,
                                            const std::string& result) {
    emit(toolEventFrame(event_type, id, name, params, result));
  };

  fc::FCLoopOutcome out =
      fc::RunFCLoopNativeFC(in.ctx, nullptr, in.caller, in.runner, "", history, std::string(kAsyncConfirmReminder),
                            *in.tool_defs, std::move(config), on_chunk, on_tool_event, in.env);
  // On failure the first run's counters and tool calls stay as they were. The failure text goes
  // into the result only; no frame carries it from here.
  if (!out.err.ok()) {
    log.Error("TP-DECOUPLE-P1: 第二次推理（派发确认）失败", {F("task_id", res.suspended_task_id), logging::Err(out.err)});
    res.suspended = false;
    res.content = fmt::format("任务已派发到后台执行（任务号 {}），但生成确认回复时出错: {}", res.suspended_task_id,
                              out.err.message());
    return res;
  }
  const fc::FCLoopResult& second = out.res;
  // Totals add up over both runs, whereas the last_* fields, the content and the finish reason
  // come from the second run alone. First-run prompt tokens of 80 and second-run rounds of 30 and
  // 40 give a total of 150, but a last value of 40.
  res.tool_calls.insert(res.tool_calls.end(), second.tool_calls.begin(), second.tool_calls.end());
  res.total_tokens += second.total_tokens;
  res.total_prompt_tokens += second.total_prompt_tokens;
  res.total_completion_tokens += second.total_completion_tokens;
  res.total_cache_read_tokens += second.total_cache_read_tokens;
  res.duration_ms += second.duration_ms;
  res.rounds += second.rounds;
  res.last_prompt_tokens = second.last_prompt_tokens;
  res.last_completion_tokens = second.last_completion_tokens;
  res.content = second.content;
  res.finish_reason = second.finish_reason;
  res.suspended = false;
  // Neither warning is lost: two are joined with "; ", a single one stands alone.
  if (!second.warning.empty()) res.warning = res.warning.empty() ? second.warning : res.warning + "; " + second.warning;
  log.Info("TP-DECOUPLE-P1: 异步任务派发确认完成（任务后台继续执行）",
           {F("task_id", res.suspended_task_id), F("second_rounds", second.rounds)});
  return res;
}

fc::FCLoopResult ChatLiteHandler::handleAsyncSuspend(fcLoopState& st, const chatRequest& req, fc::FCLoopResult res,
                                                     std::string& content, std::string& reasoning,
                                                     const std::function<void(const SortedJson&)>& write,
                                                     const std::function<void()>& flush) {
  // Without a dispatcher the result goes back unchanged, still marked as suspended.
  if (!async_dispatcher_) return res;
  // The pointers borrow from st and from the caller's strings, which is enough because the
  // continuation runs to its end before this method returns.
  asyncContinuation in{.ctx = st.ctx,
                       .config = &st.fc_config,
                       .history = &st.history,
                       .tool_defs = &st.tool_defs,
                       .caller = st.fc_caller.get(),
                       .runner = st.effective_runner.get(),
                       .user_message = req.message,
                       .write = write,
                       .flush = flush,
                       .content = &content,
                       .reasoning = &reasoning,
                       .logger = logger_,
                       .env = {}};
  return continueAfterAsyncSuspend(in, std::move(res));
}

void ChatLiteHandler::BroadcastMessageNew(const std::string& conversation_id, const std::string& message_id,
                                          const std::string& content, const std::string& status) {
  // The hub is optional; without one the message is dropped silently.
  if (!ws_hub_) return;
  SortedJson data = SortedJson::object();
  data["session_id"] = conversation_id;
  data["message_id"] = message_id;
  data["role"] = "assistant";
  data["content"] = content;
  data["kind"] = "task_brief";
  data["status"] = status;
  ws_hub_->Broadcast(ws::TenantEvent{.TenantID = "default", .AccountID = "", .Type = "message_new", .Data = ToOrdered(data)});
}

}  // namespace tovarin::chat::handler
