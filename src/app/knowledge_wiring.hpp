// The knowledge handler as the chat service sees it: the edition's
// after-turn switch and the mining of a finished conversation.
#pragma once

#include <memory>

#include "chat/handler/collaborators.hpp"
#include "knowledge/handler.hpp"

namespace tovarin::app {

std::shared_ptr<chat::handler::KnowledgeHandler> ChatKnowledgeMiner(
    std::shared_ptr<knowledge::KnowledgeHandler> handler);

}  // namespace tovarin::app
