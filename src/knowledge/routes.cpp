/*
 * Connects HTTP methods and paths, relative to the group passed in, to member functions of one
 * shared KnowledgeHandler, and supplies a text listing of the same endpoints.
 */
#include "knowledge/handler.hpp"
#include "net/router.hpp"

namespace tovarin::knowledge {

namespace {

using Op = void (KnowledgeHandler::*)(net::Request&);

// The closure holds its own shared_ptr copy, so the handler lives as long as any route bound to
// it.
net::Handler Bind(const std::shared_ptr<KnowledgeHandler>& h, Op op) {
  return [h, op](net::Request& c) { ((*h).*op)(c); };
}

}  // namespace

void MountKnowledgeRoutes(net::RouterGroup& g, const std::shared_ptr<KnowledgeHandler>& h) {
  g.GET("/documents", Bind(h, &KnowledgeHandler::ListDocuments));
  // The body limit is passed ahead of the handler; no other route here is given one.
  g.POST("/documents", net::BodyLimitAnsweredByHandler(kCreateDocumentBodyLimit),
         Bind(h, &KnowledgeHandler::CreateDocument));
  g.GET("/documents/:id", Bind(h, &KnowledgeHandler::GetDocument));
  g.DELETE("/documents/:id", Bind(h, &KnowledgeHandler::DeleteDocument));
  g.POST("/search", Bind(h, &KnowledgeHandler::Search));
  g.POST("/mining", Bind(h, &KnowledgeHandler::Mining));
  g.GET("/mining", Bind(h, &KnowledgeHandler::ListMining));
  // Two segments against three in the :id routes below, so "stats" cannot be taken for an id.
  g.GET("/mining/stats", Bind(h, &KnowledgeHandler::GetMiningStats));
  g.POST("/mining/:id/confirm", Bind(h, &KnowledgeHandler::ConfirmMining));
  g.POST("/mining/:id/reject", Bind(h, &KnowledgeHandler::RejectMining));
  g.POST("/maintenance/analyze", Bind(h, &KnowledgeHandler::MaintenanceAnalyze));
  g.POST("/maintenance/compact", Bind(h, &KnowledgeHandler::MaintenanceCompact));
}

// Written by hand, not derived from the router: a route added or removed above must be changed
// here too.
std::string KnowledgeEndpoints() {
  return "documents(GET/POST), documents/:id(GET/DELETE), search(POST), mining(POST/GET), mining/stats(GET), "
         "mining/:id/confirm(POST), mining/:id/reject(POST), maintenance/analyze(POST), maintenance/compact(POST)";
}

}  // namespace tovarin::knowledge
