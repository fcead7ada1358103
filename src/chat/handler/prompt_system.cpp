// The system prompt of a tool-calling turn: the conversation's frozen
// prompt (block 4 refreshed when memory changed or the topic moved) or newly
// built blocks, the tool definitions, the model caller and the date tail.
#include "chat/handler/chat_lite_handler.hpp"
#include "chat/handler/prompt_blocks.hpp"
#include "chat/handler/sse_helpers.hpp"
#include "foundation/config/config.hpp"
#include "foundation/middleware/reqctx.hpp"
#include "fc/round_tools.hpp"
#include "llm/agent/peak_window.hpp"

namespace tovarin::chat::handler {

using logging::F;

namespace {

// The two values are bits of one mask, so a turn on which memory changed and the topic moved asks
// for a single refresh with 1 | 2 = 3.
inline constexpr int kRefreshMemory = 1;
inline constexpr int kRefreshTopic = 2;

// Names in the order of the definitions. They alone feed the tools signature, so a changed tool
// description does not by itself make a frozen prompt miss.
std::vector<std::string> toolNames(const std::vector<fc::FCToolDef>& defs) {
  std::vector<std::string> names;
  names.reserve(defs.size());
  for (const auto& d : defs) names.push_back(d.function.name);
  return names;
}

}  // namespace

// Takes the account from the request and hands the overload below an opener for the event stream.
// The opener holds c by reference, which is sound because the overload runs it before returning.
void ChatLiteHandler::prepareSystemPrompt(fcLoopState& st, const chatRequest& req, net::Request& c) {
  std::string account_id = middleware::GetAccountID(c);
  prepareSystemPrompt(st, req, account_id, [&c](fcLoopState& s) {
    // A streamed request got these from the chat entry already; setting them
    // again changes nothing, and the client sees a second heartbeat.
    c.Header("Content-Type", "text/event-stream");
    // The headers are set before StartSSE because HTTP sends them ahead of the body.
    c.Header("Cache-Control", "no-cache");
    c.Header("Connection", "keep-alive");
    // Asks nginx-style proxies not to buffer the answer, which would hold events back from the
    // client.
    c.Header("X-Accel-Buffering", "no");
    std::shared_ptr<net::SseWriter> sse = c.StartSSE();
    (void)sse->WriteRaw(kHeartbeatFrame);
    flushWithPadding(sse.get());
    // The lambda copies the shared pointer, so the writer lives as long as the flusher does.
    s.flusher = [sse] { flushWithPadding(sse.get()); };
    s.sse = sse;
    return true;
  });
}

// Works in a fixed order: refresh or build the prompt, open the stream, settle the model, settle
// the tools, compare signatures, append the date. The signatures need the final model name and
// tool list, so neither may change after them. An empty account falls back to kPromptUserID, and
// an empty open_stream skips the stream step.
void ChatLiteHandler::prepareSystemPrompt(fcLoopState& st, const chatRequest& req, const std::string& account,
                                          const FCStreamOpener& open_stream) {
  const std::string account_id = account.empty() ? std::string(kPromptUserID) : account;
  const std::string& conv = req.conversation_id;
  const bool freezing = freeze_snapshot_enabled_ && prompt_snapshot_mgr_;

  // The frozen prompt, with block 4 refreshed when memory changed or the
  // topic of the conversation moved.
  SnapshotPtr frozen = freezing ? prompt_snapshot_mgr_->GetFrozen(conv) : nullptr;
  if (frozen) {
    // The check also clears the conversation's mark, so one memory change leads to one refresh
    // here and the following turn finds nothing to do.
    int mask = checkAndClearMemoryDirty(conv) ? kRefreshMemory : 0;
    std::string topic = normalizeTopic(req.message);
    std::string previous = exchangeTopicKey(conv, topic);
    // The exchange has stored the new topic even if it is empty. After "budget for the garden"
    // then "的 了", the stored topic is empty, so a further "budget for the garden" has no previous
    // topic and sets no bit.
    if (!previous.empty() && !topic.empty() && topic != previous) mask |= kRefreshTopic;
    if (mask != 0 && prompt_side_) {
      std::vector<fc::FCMessage> block4 =
          prompt_side_->refreshBlock4(st.ctx, conv, std::string(kPromptUserID), req.message, mask);
      // An empty answer leaves the frozen prompt as it was.
      if (!block4.empty()) {
        prompt_snapshot_mgr_->PatchBlock4(conv, block4);
        logger_.Info("TP-CONTEXT-REFRESH: 块4 已局部刷新",
                     {F("session_id", conv), F("refresh_mask", mask), F("block4_messages", block4.size())});
        // The snapshot is fetched again because the messages and ContentHash used below must be
        // those of the patched prompt. If none comes back, the earlier pointer stays in use.
        if (SnapshotPtr patched = prompt_snapshot_mgr_->GetFrozen(conv)) frozen = std::move(patched);
      }
    }
  }

  std::vector<fc::FCMessage> msgs;
  // With a frozen prompt msgs stays empty for now; the hit or the rebuild branch below fills it.
  if (!frozen) msgs = buildPromptBlocks1to5(st.ctx, req, st.fc_config, st.system_prompt, account_id);

  // The event stream of the answer.
  if (open_stream && !open_stream(st)) {
    logger_.Error("ResponseWriter 不支持 Flusher");
    return;
  }

  // The prefix cache is for turns with freezing switched off; a turn does not use both.
  if (!freeze_snapshot_enabled_ && prompt_side_) msgs = prompt_side_->applyPrefixCache(conv, std::move(msgs));
  st.fc_config.system_messages = msgs;

  // Native tool calls on the gateway, on the requested model (its peak
  // variant in peak hours).
  config::LLMConfig router_cfg = config::LoadLLMRouterConfig();
  if (router_cfg.router_mode == "newapi") {
    st.fc_config.native_fc = true;
    if (!req.model.empty()) {
      std::string model = req.model;
      // The suffix goes on before the model signature is computed, so a peak variant counts as a
      // different model and a prompt frozen under the plain name is rebuilt.
      llm::agent::PeakTier tier = llm::agent::PeakTierFromContext(st.ctx);
      if (!tier.empty()) model = llm::agent::ApplyPeakSuffix(model, tier);
      st.fc_config.model = model;
      logger_.Debug("TP-LLM-ROUTER-PHASE7: FC 路径覆盖模型名", {F("task_model", req.model)});
    }
  }

  std::shared_ptr<fc::FCCallerAdapter> caller = fc::NewFCCallerAdapter(router_);
  std::shared_ptr<fc::ToolRunner> runner = tool_runner_;

  std::vector<fc::FCToolDef> tool_defs;
  // Selection depends on the message and the history, so running it on every turn could change the
  // tool list. Reusing the recorded definitions keeps the tools signature steady.
  if (frozen && frozen->HasToolDefs()) {
    tool_defs = *frozen->FrozenToolDefs;
    logger_.Info("P1-7 freeze snapshot: reuse frozen toolDefs",
                 {F("tool_defs", tool_defs.size()), F("session_id", conv)});
  } else {
    std::vector<std::string> history;
    history.reserve(st.history.size());
    for (const auto& m : st.history) history.push_back(m.content);
    tool_defs = fc::SelectMainFCToolDefs(runner.get(), tool_selector_.get(), req.message, history);
  }
  logger_.Info("lite FC 循环入口（流式）", {F("model", st.fc_config.model), F("tool_defs", tool_defs.size()),
                                           F("route_type", st.route_type)});

  if (freezing) {
    const std::string model_sig = computeModelSignature(st.fc_config.model);
    const std::string tools_sig = computeToolsSignature(toolNames(tool_defs));
    // A hit needs the model, the tools and the content hash to agree with what was frozen.
    if (frozen && prompt_snapshot_mgr_->IsFrozen(conv, model_sig, tools_sig, frozen->ContentHash)) {
      MessageList frozen_msgs = frozen->GetSystemMessages();
      // A copy, since the date tail is appended to msgs later and must stay out of the frozen
      // list.
      msgs = *frozen_msgs;
      st.fc_config.system_messages = msgs;
      setStablePrefixCacheFromFrozen(st.fc_config.model, msgs, account_id);
      // A snapshot that has no tool definitions yet receives the ones just selected, for later
      // turns to reuse.
      if (!frozen->HasToolDefs()) prompt_snapshot_mgr_->RecordToolDefs(conv, tool_defs, true);
      SnapshotPtr now = prompt_snapshot_mgr_->GetFrozen(conv);
      logger_.Info("P1-7 freeze snapshot: hit (early short-circuit)",
                   {F("session_id", conv), F("model_sig", model_sig), F("tools_sig", tools_sig),
                    F("frozen_blocks", msgs.size()), F("content_hash", frozen->ContentHash),
                    F("frozen_tools", now && now->FrozenToolDefs ? now->FrozenToolDefs->size() : 0)});
    } else {
      const bool rebuilt = frozen != nullptr;
      // A first round already has its blocks from above. A missed snapshot is built here, with
      // st.fc_config holding the model chosen in between.
      if (rebuilt) msgs = buildPromptBlocks1to5(st.ctx, req, st.fc_config, st.system_prompt, account_id);
      SnapshotPtr snap = prompt_snapshot_mgr_->Freeze(conv, msgs, model_sig, tools_sig);
      if (snap) prompt_snapshot_mgr_->RecordToolDefs(conv, tool_defs, false);
      st.fc_config.system_messages = msgs;
      logger_.Info(rebuilt ? "P1-7 freeze snapshot: miss/freeze (early short-circuit fallback)"
                           : "P1-7 freeze snapshot: miss/freeze (first round)",
                   {F("session_id", conv), F("model_sig", model_sig), F("tools_sig", tools_sig),
                    F("frozen_blocks", msgs.size()), F("content_hash", snap ? snap->ContentHash : std::string())});
    }
  }

  // The date tail: last, and never a cache breakpoint, so that the date
  // changing does not move the cached prefix.
  fc::FCMessage tail;
  // Appended after Freeze has been given msgs, so neither the snapshot nor its hash depends on the
  // date.
  tail.role = "system";
  tail.content = buildDateHeader();
  msgs.push_back(std::move(tail));
  std::vector<fc::FCMessage> final_msgs = std::move(msgs);
  st.fc_config.system_messages = final_msgs;
  logger_.Info("TP-95 dateHeader tail block appended",
               {F("system_messages", final_msgs.size()), F("frozen_blocks", final_msgs.size() - 1)});

  st.system_messages = std::move(final_msgs);
  st.tool_defs = std::move(tool_defs);
  st.fc_caller = std::move(caller);
  st.effective_runner = std::move(runner);
  // Reads st.tool_defs because the local list has been moved from.
  if (schema_validation_hook_) schema_validation_hook_->UpdateSchemas(st.tool_defs);
}

}  // namespace tovarin::chat::handler
