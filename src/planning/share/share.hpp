// Share texts from the cloud's share factory (for the assistant's share
// tool) and the feed of completed workflow runs to share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "fc/handler/v4_tool_wrappers.hpp"
#include "foundation/logging/logging.hpp"
#include "net/request.hpp"
#include "net/router.hpp"
#include "storage/db.hpp"

namespace tovarin::planning::share {

using Platform = std::string;

inline constexpr std::string_view kShareTypeInvite = "invite";
inline constexpr std::string_view kPlatformPengyouquan = "pengyouquan";
inline constexpr std::string_view kModelHubShareFactory = "hub-share-factory";
inline constexpr int64_t kFeedTaskLimit = 20;

struct ShareCard {
  static constexpr std::string_view kRecordName = "ShareCard";
  Platform platform;
  std::string title;
  std::string body;
  std::vector<std::string> hashtags;  // always a list
  std::string image_prompt;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Platform", "platform", r.platform);
    v("Title", "title", r.title);
    v("Body", "body", r.body);
    v("Hashtags", "hashtags", r.hashtags);
    v("ImagePrompt", "image_prompt", r.image_prompt);
  }
};

struct FactoryResponse {
  static constexpr std::string_view kRecordName = "FactoryResponse";
  std::vector<ShareCard> cards;
  std::string model_used;
  int64_t tokens_used = 0;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Cards", "cards", r.cards);
    v("ModelUsed", "model_used", r.model_used);
    v("TokensUsed", "tokens_used", r.tokens_used);
  }
};

// One completed workflow run of the feed.
struct FeedTask {
  static constexpr std::string_view kRecordName = "FeedTask";
  std::string id;
  std::string title;
  std::string status;
  int64_t progress = 0;
  std::string started_at;
  std::string completed_at;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ID", "id", r.id);
    v("Title", "title", r.title);
    v("Status", "status", r.status);
    v("Progress", "progress", r.progress);
    v("StartedAt", "started_at", r.started_at);
    v("CompletedAt", "completed_at", r.completed_at);
  }
};

class Handler final : public fc::handler::ShareHandler {
 public:
  // db may be absent: the feed is then empty.
  Handler(storage::DBPtr db, logging::Logger logger) : db_(std::move(db)), log_(std::move(logger)) {}

  // Asks the cloud's share factory (a new client from the environment per
  // call) for an "invite" text and answers it as one "pengyouquan" card,
  // however many platforms were named. Keeps no state.
  Result<FactoryResponse> Generate(const Context& ctx, const std::string& content,
                                   const std::vector<std::string>& platforms) const;
  // The share tool's port: Generate as JSON.
  Result<Json> GenerateShareCards(const Context& ctx, const std::string& content,
                                  const std::vector<std::string>& platforms) override;

  // The 20 most recently completed runs; never fails (empty instead).
  std::vector<FeedTask> ListFeedTasks(const Context& ctx) const;
  // GET /api/v4/share/feed-tasks: the envelope with {"tasks", "total"}, always 200.
  void FeedTasks(net::Request& c);

 private:
  storage::DBPtr db_;
  logging::Logger log_;
};

std::shared_ptr<Handler> NewHandler(storage::DBPtr db, logging::Logger logger);

// GET /share/feed-tasks on a group for "/api/v4".
void MountShareRoutes(net::RouterGroup& v4, const std::shared_ptr<Handler>& h);

}  // namespace tovarin::planning::share
