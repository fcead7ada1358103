// Related-conversation search: the user's earlier conversations closest in
// meaning to a text, by the embeddings of their titles. Title vectors are
// kept for the life of the service and remade only when a title changes.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "chat/handler/collaborators.hpp"
#include "llm/embedding.hpp"
#include "storage/session_repository.hpp"

namespace tovarin::chat {

using SessionEmbeddingClient = llm::EmbeddingClient;
using SessionSearchResult = handler::SessionSearchResult;

// The title a conversation without one is embedded under.
inline constexpr const char* kUntitledSession = "未命名会话";

class SessionSearchService final : public handler::SessionSearcher {
 public:
  SessionSearchService(std::shared_ptr<storage::SessionStore> session_repo,
                       std::shared_ptr<SessionEmbeddingClient> embedder, int max_scan);

  // Up to top_k (5 when below 1) of the user's most recently updated
  // conversations (as many as the scan limit asks the store for), most
  // similar first; similarity is (cosine + 1) / 2. Empty without an
  // embedder, user or query; embedding and store errors are returned as
  // they are.
  Result<handler::SessionSearchResults> Search(const Context& ctx, const std::string& user_id,
                                               const std::string& query, int top_k) override;

 private:
  struct cachedTitleVec {
    std::string title;
    std::vector<double> vec;
  };
  std::shared_ptr<storage::SessionStore> sessionRepo_;
  std::shared_ptr<SessionEmbeddingClient> embedder_;
  int maxScan_;
  std::shared_mutex mu_;
  std::map<std::string, cachedTitleVec> titleVecCache_;
};

std::shared_ptr<SessionSearchService> NewSessionSearchService(std::shared_ptr<storage::SessionStore> session_repo,
                                                              std::shared_ptr<SessionEmbeddingClient> embedder,
                                                              int max_scan);

}  // namespace tovarin::chat
