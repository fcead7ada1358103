/*
 * Stores facts about a model call in a Context and reads them back, one typed key per fact.
 * Setters leave the given context as it is and return a derived one, so a caller must pass the
 * returned context on or the value is lost. Readers look values up through the same key objects
 * and turn a missing one into an empty result, so they cannot tell "never set" from "set to
 * empty".
 */
#include "foundation/llmctx/llmctx.hpp"

#include "foundation/ports/agent_context.hpp"

namespace tovarin::llmctx {

namespace {

struct Keys {
  ContextKey<std::string> route{"llm_route"};
  ContextKey<std::string> request_id{"llm_request_id"};
  ContextKey<std::string> conversation_id{"llm_conversation_id"};
  ContextKey<std::string> task_id{"llm_task_id"};
  ContextKey<std::string> session_id{"llm_session_id"};
  ContextKey<std::string> agent_level{"llm_agent_level"};
  ContextKey<std::string> bill_source{"llm_bill_source"};
  ContextKey<std::string> content{"llm_content"};
  ContextKey<std::string> fingerprint{"llm_fingerprint"};
  ContextKey<std::string> user_message{"llm_user_message"};
  ContextKey<ProgressMarker> progress_marker{"llm_progress_marker"};
};

// The one set of keys that setters and readers share. It is built on first use, which the language
// makes safe between threads, and so does not depend on the start-up order of other globals.
const Keys& K() {
  static const Keys keys;
  return keys;
}

// An empty value returns the context unchanged, so a value set further up survives: with request
// id "r1" already present, WithAttribution(ctx, "", "c1") keeps "r1" and adds "c1".
Context SetIfNotEmpty(const Context& ctx, const ContextKey<std::string>& key, const std::string& v) {
  return v.empty() ? ctx : ctx.WithValue(key, v);
}

}  // namespace

Context WithAttribution(const Context& ctx, const std::string& request_id, const std::string& conversation_id) {
  Context out = SetIfNotEmpty(ctx, K().request_id, request_id);
  return SetIfNotEmpty(out, K().conversation_id, conversation_id);
}

Context WithTaskAttribution(const Context& ctx, const std::string& task_id, const std::string& session_id,
                            const std::string& agent_level) {
  // Each step builds on the result of the one before; starting again from ctx would lose the
  // values already added.
  Context out = SetIfNotEmpty(ctx, K().task_id, task_id);
  out = SetIfNotEmpty(out, K().session_id, session_id);
  return SetIfNotEmpty(out, K().agent_level, agent_level);
}

Context WithRoute(const Context& ctx, const std::string& route) { return ctx.WithValue(K().route, route); }
Context WithRequestID(const Context& ctx, const std::string& request_id) {
  return ctx.WithValue(K().request_id, request_id);
}
Context WithConversationID(const Context& ctx, const std::string& conversation_id) {
  return ctx.WithValue(K().conversation_id, conversation_id);
}
Context WithBillSource(const Context& ctx, const std::string& bill_source) {
  return ctx.WithValue(K().bill_source, bill_source);
}
Context WithContent(const Context& ctx, const std::string& content) { return ctx.WithValue(K().content, content); }
Context WithFingerprint(const Context& ctx, const std::string& fingerprint) {
  return ctx.WithValue(K().fingerprint, fingerprint);
}
Context WithUserMessage(const Context& ctx, const std::string& user_message) {
  return ctx.WithValue(K().user_message, user_message);
}
Context WithProgressMarker(const Context& ctx, ProgressMarker marker) {
  return ctx.WithValue(K().progress_marker, std::move(marker));
}

std::string FromCtx(const Context& ctx) { return ctx.Text(K().route); }
std::string RequestIDFromCtx(const Context& ctx) { return ctx.Text(K().request_id); }
std::string ConversationIDFromCtx(const Context& ctx) { return ctx.Text(K().conversation_id); }
std::string TaskIDFromCtx(const Context& ctx) { return ctx.Text(K().task_id); }
std::string SessionIDFromCtx(const Context& ctx) { return ctx.Text(K().session_id); }
std::string AgentLevelFromCtx(const Context& ctx) { return ctx.Text(K().agent_level); }
std::string BillSourceFromCtx(const Context& ctx) { return ctx.Text(K().bill_source); }
std::string ContentFromCtx(const Context& ctx) { return ctx.Text(K().content); }
std::string FingerprintFromCtx(const Context& ctx) { return ctx.Text(K().fingerprint); }
std::string UserMessageFromCtx(const Context& ctx) { return ctx.Text(K().user_message); }
ProgressMarker ProgressMarkerFromCtx(const Context& ctx) {
  // Value gives null when no marker was set. The empty function returned then must be tested
  // before it is called, as calling an empty std::function throws.
  const ProgressMarker* m = ctx.Value(K().progress_marker);
  return m ? *m : ProgressMarker();
}

// Pairs with ConversationIDFromContext below; a value set here does not show up in
// ConversationIDFromCtx, which reads the attribution key.
Context WithAgentConversationID(const Context& ctx, const std::string& conversation_id) {
  return ctx.WithValue(ports::kConversationIDKey, conversation_id);
}
std::string ConversationIDFromContext(const Context& ctx) { return ctx.Text(ports::kConversationIDKey); }

}  // namespace tovarin::llmctx
