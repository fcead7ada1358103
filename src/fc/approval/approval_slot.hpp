// What a running chat turn puts into the call context so that tools deep in
// the loop can reach the page: the turn's event callback and the web
// request's own context. Background work strips the callback with
// WithoutApprovalSSE, so it no longer writes into a stream that has closed
// and no longer stops when the web request ends. Also the approval mode of
// the work a call belongs to ("ask", "auto", "readonly").
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace tovarin::fc::approval {

// Delivers one event into the turn's event stream.
using SSEEventCallback = std::function<Status(const std::string& event, const SortedJson& payload)>;

// Immutable once stored.
struct ApprovalSlot {
  std::string request_id;
  // The web request's context, or for background work one that ends with
  // the background work and reads values from the web request first.
  std::optional<Context> http_ctx;
  SSEEventCallback sse_callback;
};

// Without a web-request context and a callback: ctx itself.
Context WithApprovalSlot(const Context& ctx, const std::string& request_id, std::optional<Context> http_ctx,
                         SSEEventCallback callback);
// nullptr when ctx holds none.
std::shared_ptr<const ApprovalSlot> ApprovalSlotFromContext(const Context& ctx);
// Applies the stream-callback cleaners, then replaces a slot by one without
// callback whose web-request context ends when ctx ends.
Context WithoutApprovalSSE(const Context& ctx);

inline constexpr std::string_view kApprovalModeAsk = "ask";
inline constexpr std::string_view kApprovalModeAuto = "auto";
inline constexpr std::string_view kApprovalModeReadonly = "readonly";

// An empty mode leaves ctx unchanged.
Context WithApprovalMode(const Context& ctx, const std::string& mode);
// "ask" when none or empty.
std::string ApprovalModeFromContext(const Context& ctx);

}  // namespace tovarin::fc::approval
