// The knowledge handler as the chat service sees it: the edition's
// after-turn switch and the mining of a finished conversation.
#pragma once

#include <memory>

#include <functional>

#include "chat/handler/collaborators.hpp"
#include "knowledge/handler.hpp"
#include "net/request.hpp"

namespace tovarin::app {

std::shared_ptr<chat::handler::KnowledgeHandler> ChatKnowledgeMiner(
    std::shared_ptr<knowledge::KnowledgeHandler> handler);

// The quick knowledge routes of the knowledge group. The engine is read at
// each request (it may be absent); uploads and lists use the tenant
// "default".
using RAGEngineFn = std::function<std::shared_ptr<knowledge::RAGEngine>()>;
// POST /:kb_id/upload: form fields title and content, else a JSON body.
net::Handler QuickKnowledgeUpload(RAGEngineFn engine);
// GET /search?q= (else query=): the engine's top 5; [] without a query.
net::Handler QuickKnowledgeSearch(RAGEngineFn engine);
// GET /list: the first 20 documents.
net::Handler QuickKnowledgeList(std::shared_ptr<knowledge::KnowledgePersistence> repo);

}  // namespace tovarin::app
