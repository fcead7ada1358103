/*
 * Ranks a user's conversations by how close their titles are in meaning to a query. Search embeds
 * the query, lists the conversations, takes title vectors from the cache or the embedder, then
 * scores, sorts and cuts the list. The cache is shared by concurrent searches: lookups take the
 * lock shared, updates take it exclusively, and it is not held while the embedder is called.
 */
#include "chat/session_search.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "storage/vectors.hpp"

namespace tovarin::chat {

SessionSearchService::SessionSearchService(std::shared_ptr<storage::SessionStore> session_repo,
                                           std::shared_ptr<SessionEmbeddingClient> embedder, int max_scan)
    : sessionRepo_(std::move(session_repo)), embedder_(std::move(embedder)), maxScan_(max_scan) {}

std::shared_ptr<SessionSearchService> NewSessionSearchService(std::shared_ptr<storage::SessionStore> session_repo,
                                                              std::shared_ptr<SessionEmbeddingClient> embedder,
                                                              int max_scan) {
  return std::make_shared<SessionSearchService>(std::move(session_repo), std::move(embedder), max_scan);
}

Result<handler::SessionSearchResults> SessionSearchService::Search(const Context& ctx, const std::string& user_id,
                                                                   const std::string& query, int top_k) {
  handler::SessionSearchResults out;
  if (!embedder_ || !sessionRepo_ || user_id.empty() || query.empty()) return out;
  TOVARIN_ASSIGN_OR_RETURN(std::vector<double> query_vec, embedder_->GenerateEmbedding(ctx, query));
  // A top_k of 0 or -1 becomes 5.
  const size_t k = top_k >= 1 ? static_cast<size_t>(top_k) : 5;
  TOVARIN_ASSIGN_OR_RETURN(std::vector<storage::Session> sessions,
                           sessionRepo_->ListByUser(ctx, user_id, maxScan_, 0));
  if (sessions.empty()) return out;

  const size_t n = sessions.size();
  std::vector<std::string> titles(n);
  // A conversation without a vector (none cached, none answered) scores as
  // a zero cosine.
  std::vector<std::vector<double>> vecs(n);
  std::vector<size_t> to_embed;
  {
    std::shared_lock lock(mu_);
    for (size_t i = 0; i < n; ++i) {
      // The placeholder is what gets embedded and cached, so the comparison below must use the
      // substituted title and not the raw one.
      titles[i] = sessions[i].title.empty() ? std::string(kUntitledSession) : sessions[i].title;
      auto it = titleVecCache_.find(sessions[i].id);
      if (it != titleVecCache_.end() && it->second.title == titles[i]) {
        vecs[i] = it->second.vec;
      } else {
        // Indices are kept to map answers back: with {1, 3}, got[1] belongs to conversation 3.
        to_embed.push_back(i);
      }
    }
  }
  if (!to_embed.empty()) {
    std::vector<std::string> texts;
    texts.reserve(to_embed.size());
    for (size_t i : to_embed) texts.push_back(titles[i]);
    TOVARIN_ASSIGN_OR_RETURN(std::vector<std::vector<double>> got, embedder_->GenerateEmbeddings(ctx, texts));
    // An answer with fewer vectors than titles gives vectors to the first
    // ones only; the rest are neither used nor cached.
    const size_t answered = std::min(got.size(), to_embed.size());
    std::unique_lock lock(mu_);
    for (size_t j = 0; j < answered; ++j) {
      const size_t i = to_embed[j];
      vecs[i] = std::move(got[j]);
      // The cache gets a copy, since this search still needs its own vector for scoring.
      titleVecCache_[sessions[i].id] = cachedTitleVec{titles[i], vecs[i]};
    }
  }

  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    double cosine = storage::CosineSim(query_vec, vecs[i]);
    if (std::isnan(cosine)) cosine = -1;  // a broken vector ranks last
    // The session is moved out, so sessions[i] must not be read after this line.
    auto session = std::make_shared<const storage::Session>(std::move(sessions[i]));
    std::string summary = session->summary.empty() ? session->title : session->summary;
    // Maps -1..1 to 0..1: a missing vector with cosine 0 scores 0.5, a broken one 0.
    out.push_back(std::make_shared<SessionSearchResult>(SessionSearchResult{session, (cosine + 1) / 2, summary}));
  }
  // Stable, so equal scores keep the order the store returned.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->Similarity > b->Similarity; });
  if (out.size() > k) out.resize(k);
  return out;
}

}  // namespace tovarin::chat
