// The loop's bridge to the model-call router: FCCallerAdapter speaks the
// loop's records (FCMessage, FCToolDef, FCToolCall) and turns each call into
// one llm::ChatRequest. It is a pure translator: no retries, no model or
// provider switch, no token counting of its own. What it settles is the
// exact request a round sends (route "fc_loop", tool choice, output limit,
// bill source) and how a streamed answer splits into content, reasoning,
// tool calls and usage.
//
// Stateless apart from the router, so one instance serves every task that
// holds it; each call runs wholly on the caller's thread, and the chunk
// callback is called there, one piece at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "fc/loop_config.hpp"
#include "fc/ports.hpp"
#include "fc/records.hpp"
#include "llm/router.hpp"

namespace tovarin::fc {

// The route label of every model call a loop makes.
inline constexpr std::string_view kFCLoopRoute = "fc_loop";
// The output limit of a model the listing gives none for.
inline constexpr int kDefaultModelMaxTokens = 16384;

class FCCallerAdapter final : public FCToolCaller, public FCStreamCaller {
 public:
  explicit FCCallerAdapter(std::shared_ptr<llm::ModelRouter> router) : router_(std::move(router)) {}

  // One complete answer; a router error comes back unchanged with empty
  // results.
  FCCallOutput ChatWithTools(const Context& ctx, const std::string& model, const std::vector<FCMessage>& messages,
                             const std::vector<FCToolDef>& tools) override;
  // A streamed answer read until the router closes the stream. An error
  // piece ends it with what arrived before; so does the end of ctx, which
  // also lets go of the stream so that its producer stops.
  FCCallOutput ChatWithToolsStream(const Context& ctx, const std::string& model, const std::vector<FCMessage>& messages,
                                   const std::vector<FCToolDef>& tools, const FCLoopOnChunk& on_chunk) override;

  // The output limit sent as MaxTokens, looked up in the router's listing on
  // every call: a gateway model's built-in ceiling, another model's listed
  // limit, else 16384.
  int lookupModelMaxTokens(const Context& ctx, const std::string& model) const;

 private:
  llm::ChatRequest BuildRequest(const Context& route_ctx, const std::string& model,
                                const std::vector<FCMessage>& messages, const std::vector<FCToolDef>& tools) const;

  std::shared_ptr<llm::ModelRouter> router_;
};

std::shared_ptr<FCCallerAdapter> NewFCCallerAdapter(std::shared_ptr<llm::ModelRouter> router);

}  // namespace tovarin::fc
