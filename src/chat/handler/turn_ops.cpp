/*
 * Gives a running turn's request id and its rows one context key each, and reads the turn back as
 * a copy, or nullopt when none was set.
 */
#include "chat/handler/turn_ops.hpp"


namespace tovarin::chat::handler {

const ContextKey<std::string>& turnRequestIDKey() {
  static const ContextKey<std::string> key("tovarin_turn_request_id");
  return key;
}

const ContextKey<chatTurn>& chatTurnKey() {
  static const ContextKey<chatTurn> key("tovarin_chat_turn");
  return key;
}

std::optional<chatTurn> chatTurnFromContext(const Context& ctx) {
  if (const chatTurn* t = ctx.Value(chatTurnKey())) return *t;
  return std::nullopt;
}

}  // namespace tovarin::chat::handler
