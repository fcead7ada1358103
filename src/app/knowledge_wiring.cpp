#include "app/knowledge_wiring.hpp"

#include <utility>

namespace tovarin::app {

namespace {

class chatKnowledgeMiner final : public chat::handler::KnowledgeHandler {
 public:
  explicit chatKnowledgeMiner(std::shared_ptr<knowledge::KnowledgeHandler> h) : h_(std::move(h)) {}

  bool AutoMineEnabled() const override { return h_->features().AutoMine; }

  Result<std::pair<int64_t, int64_t>> AutoMineConversation(const Context& ctx, const std::string& tenant_id,
                                                           const std::string& conversation_id,
                                                           const std::vector<chat::Message>& messages) override {
    TOVARIN_ASSIGN_OR_RETURN(const auto counts, h_->AutoMineConversation(ctx, tenant_id, conversation_id, messages));
    return std::pair<int64_t, int64_t>{counts.imported, counts.pending};
  }

 private:
  std::shared_ptr<knowledge::KnowledgeHandler> h_;
};

}  // namespace

std::shared_ptr<chat::handler::KnowledgeHandler> ChatKnowledgeMiner(
    std::shared_ptr<knowledge::KnowledgeHandler> handler) {
  if (!handler) return nullptr;
  return std::make_shared<chatKnowledgeMiner>(std::move(handler));
}

}  // namespace tovarin::app
