/*
 * Each accessor builds its sentinel error on first use and returns that same object afterwards.
 */
#include "llm/chat/chat.hpp"

namespace tovarin::llm::chat {

const Error& ErrQuotaExhausted() {
  static const Error e = Error::Sentinel("llm quota exhausted");
  return e;
}

const Error& ErrNoModelAvailable() {
  static const Error e = Error::Sentinel("no model available");
  return e;
}

}  // namespace tovarin::llm::chat
