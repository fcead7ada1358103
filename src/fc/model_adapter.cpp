/*
 * Both call paths check for a router, put the loop's route on the context, build one request from
 * that context and copy the answer into an FCCallOutput. Failures travel in the err field of that
 * output, so a caller has to look at err before it uses the rest. The plain path fills the output
 * from one response, while the streaming path gathers pieces until the stream ends. Both share
 * BuildRequest, so the same input gives the same request either way.
 */
#include "fc/model_adapter.hpp"

#include <utility>

#include "foundation/llmctx/llmctx.hpp"
#include "foundation/logging/plain.hpp"
#include "llm/builtin_models.hpp"

namespace tovarin::fc {

namespace {

// The function-local static is built on first use, so each call hands out the same sentinel object
// and not a fresh error with the same text.
const Error& ErrNoRouter() {
  static const Error e = Error::Sentinel("FCCallerAdapter: 模型路由未配置");
  return e;
}

llm::ToolCall ToLLMToolCall(const FCToolCall& c) {
  return llm::ToolCall{
      .id = c.id, .type = c.type, .function = {.name = c.function.name, .arguments = c.function.arguments}};
}

FCToolCall ToFCToolCall(const llm::ToolCall& c) {
  return FCToolCall{
      .id = c.id, .type = c.type, .function = {.name = c.function.name, .arguments = c.function.arguments}};
}

std::vector<FCToolCall> ToFCToolCalls(const std::vector<llm::ToolCall>& calls) {
  std::vector<FCToolCall> out;
  out.reserve(calls.size());
  for (const auto& c : calls) out.push_back(ToFCToolCall(c));
  return out;
}

// Invalid and additional calls of a message stay in the loop: the model
// never sees them.
std::vector<llm::ChatMessage> ToChatMessages(const std::vector<FCMessage>& messages) {
  std::vector<llm::ChatMessage> out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    llm::ChatMessage cm{.role = m.role, .content = m.content, .tool_call_id = m.tool_call_id};
    cm.tool_calls.reserve(m.tool_calls.size());
    for (const auto& c : m.tool_calls) cm.tool_calls.push_back(ToLLMToolCall(c));
    cm.images = m.images;
    cm.cache_control = m.cache_control;
    out.push_back(std::move(cm));
  }
  return out;
}

// The output schema is for the schema hook only and stays behind.
std::vector<llm::ToolDef> ToToolDefs(const std::vector<FCToolDef>& tools) {
  std::vector<llm::ToolDef> out;
  out.reserve(tools.size());
  for (const auto& t : tools) {
    llm::ToolDef d;
    d.type = t.type;
    d.function.name = t.function.name;
    d.function.description = t.function.description;
    d.function.parameters = t.function.parameters;
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

int FCCallerAdapter::lookupModelMaxTokens(const Context& ctx, const std::string& model) const {
  if (!router_) return kDefaultModelMaxTokens;
  auto models = router_->ListModels(ctx);
  // A failed listing costs only the exact limit: the call still goes out, with the default.
  if (!models) return kDefaultModelMaxTokens;
  for (const auto& info : *models) {
    if (info.name != model) continue;
    if (info.routing_method == "newapi") {
      // Gateway models: the built-in ceiling decides, whatever is listed.
      const auto& table = llm::SystemModelMaxOutputTokens();
      auto it = table.find(model);
      // A table entry of zero or less counts as no entry. A gateway model listed with 50000 but
      // absent from the table gets 16384.
      if (it != table.end() && it->second > 0) return it->second;
      return kDefaultModelMaxTokens;
    }
    // A listed limit of zero or less does not end the search, since the same name may be listed
    // again: entries of 0 and then 2048 give 2048.
    if (info.max_tokens > 0) return info.max_tokens;
  }
  return kDefaultModelMaxTokens;
}

llm::ChatRequest FCCallerAdapter::BuildRequest(const Context& route_ctx, const std::string& model,
                                               const std::vector<FCMessage>& messages,
                                               const std::vector<FCToolDef>& tools) const {
  llm::ChatRequest req;
  req.model = model;
  req.messages = ToChatMessages(messages);
  req.tools = ToToolDefs(tools);
  // This asks the router for its listing before each model call, under the same route context.
  req.max_tokens = lookupModelMaxTokens(route_ctx, model);
  if (!req.tools.empty()) req.tool_choice = "auto";
  // The bill source set by the caller survives the change of route; a context without one gives an
  // empty source.
  req.source = llmctx::BillSourceFromCtx(route_ctx);
  return req;
}

FCCallOutput FCCallerAdapter::ChatWithTools(const Context& ctx, const std::string& model,
                                            const std::vector<FCMessage>& messages,
                                            const std::vector<FCToolDef>& tools) {
  FCCallOutput out;
  if (!router_) {
    out.err = ErrNoRouter();
    return out;
  }
  // The loop's label replaces a route the caller had set. Both the request and the call below use
  // this context, so they agree on it.
  Context route_ctx = llmctx::WithRoute(ctx, std::string(kFCLoopRoute));
  llm::ChatRequest req = BuildRequest(route_ctx, model, messages, tools);
  auto resp = router_->Chat(route_ctx, req);
  if (!resp) {
    out.err = resp.error();
    return out;
  }
  out.content = std::move(resp->content);
  out.tool_calls = ToFCToolCalls(resp->tool_calls);
  out.prompt_tokens = resp->input_tokens;
  out.completion_tokens = resp->output_tokens;
  out.cache_read_tokens = resp->cache_read_tokens;
  out.finish_reason = std::move(resp->finish_reason);
  return out;
}

FCCallOutput FCCallerAdapter::ChatWithToolsStream(const Context& ctx, const std::string& model,
                                                  const std::vector<FCMessage>& messages,
                                                  const std::vector<FCToolDef>& tools, const FCLoopOnChunk& on_chunk) {
  FCCallOutput out;
  if (!router_) {
    out.err = ErrNoRouter();
    return out;
  }
  Context route_ctx = llmctx::WithRoute(ctx, std::string(kFCLoopRoute));
  llm::ChatRequest req = BuildRequest(route_ctx, model, messages, tools);
  // Logged from the built request, so toolChoice says whether a choice is sent: without tools it
  // prints false.
  logging::PlainLinef("[FC-ADAPTER] ChatWithToolsStream model={} tools={} toolChoice={}", model, req.tools.size(),
                      !req.tool_choice.empty());

  auto stream = router_->ChatStream(route_ctx, req);
  if (!stream) {
    out.err = stream.error();
    return out;
  }
  llm::StreamReceiver rx = std::move(*stream);
  llm::StreamChunk chunk;
  while (true) {
    // The maximum time point sets no deadline, so the wait ends with a piece, the close of the
    // stream or the end of the context.
    RecvStatus st = rx.ReceiveUntil(route_ctx, SteadyTime::max(), chunk);
    if (st == RecvStatus::kClosed) break;
    if (st != RecvStatus::kValue) {
      // The caller has gone: let go of the stream (its producer's next send
      // fails and it stops) and report the end with what arrived.
      rx.Drop();
      // route_ctx is derived from ctx, so this is the caller's own cancellation or timeout.
      out.err = route_ctx.Err();
      return out;
    }
    // Tested before the text, so nothing else in an error piece reaches the callback or the
    // content.
    if (!chunk.error.ok()) {
      out.err = chunk.error;
      return out;
    }
    // Reasoning goes to the callback alone; the returned output does not hold it.
    if (!chunk.reasoning.empty() && on_chunk) on_chunk("reasoning", chunk.reasoning);
    if (!chunk.content.empty()) {
      out.content += chunk.content;
      if (on_chunk) on_chunk("content", chunk.content);
    }
    // A done piece does not stop the loop, so a later one can replace its numbers: 1 and then 90
    // prompt tokens leave 90, not 91.
    if (chunk.done) {
      // An empty list must not wipe the calls of an earlier done piece. A filled one replaces them
      // whole: c1, then c2 and c3, leaves c2 and c3.
      if (!chunk.tool_calls.empty()) out.tool_calls = ToFCToolCalls(chunk.tool_calls);
      if (chunk.token_usage) {
        out.prompt_tokens = chunk.token_usage->prompt_tokens;
        out.completion_tokens = chunk.token_usage->completion_tokens;
        out.cache_read_tokens = chunk.token_usage->cache_read_tokens;
      }
    }
  }
  // finish_reason stays empty on this path, so callers have to go by tool_calls.
  return out;
}

std::shared_ptr<FCCallerAdapter> NewFCCallerAdapter(std::shared_ptr<llm::ModelRouter> router) {
  return std::make_shared<FCCallerAdapter>(std::move(router));
}

}  // namespace tovarin::fc
