// The handler's own prefix cache and block-4 refresh behind the prompt
// assembly's port. It holds the handler weakly (the handler holds it).
#pragma once

#include <memory>

#include "chat/handler/chat_lite_handler.hpp"

namespace tovarin::chat::handler {

std::shared_ptr<PromptSideServices> NewHandlerPromptSide(const std::shared_ptr<ChatLiteHandler>& h);

}  // namespace tovarin::chat::handler
