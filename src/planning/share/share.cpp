/*
 * Fetches share texts from the cloud hub and lists completed workflow runs from the database.
 * Generate sends the content to the hub and wraps the answer as a card, and GenerateShareCards
 * returns the same as JSON. On the other path FeedTasks calls ListFeedTasks, which turns database
 * rows into tasks and leaves out the unreadable ones. The two paths treat failure differently: the
 * hub's errors are passed on with a prefix, while a failed feed query ends in an empty list.
 */
#include "planning/share/share.hpp"

#include <map>
#include <optional>
#include <utility>

#include "cloud/cloudaccount/hub_client.hpp"
#include "common/record.hpp"
#include "common/text.hpp"
#include "foundation/response/response.hpp"

namespace tovarin::planning::share {

namespace {

// A text column as a text; nullopt for NULL (such a row is not readable).
std::optional<std::string> TextColumn(const storage::Row& r, size_t i) {
  if (r.IsNull(i)) return std::nullopt;
  return r.Text(i);
}

// An integer column: a number, or a text holding one.
std::optional<int64_t> IntColumn(const storage::Row& r, size_t i) {
  if (r.IsNull(i)) return std::nullopt;
  const auto& v = r.Text(i);
  if (auto n = ParseInt(v)) return *n;
  return std::nullopt;
}

// The indexes follow the column order of the SELECT in ListFeedTasks, so the two must change
// together. One NULL, or a progress that is no number, drops the whole row: "80" reads as 80,
// "done" as nothing.
std::optional<FeedTask> ReadFeedTask(const storage::Row& r) {
  if (r.size() < 6) return std::nullopt;
  FeedTask t;
  auto id = TextColumn(r, 0);
  auto title = TextColumn(r, 1);
  auto status = TextColumn(r, 2);
  auto progress = IntColumn(r, 3);
  auto started = TextColumn(r, 4);
  auto completed = TextColumn(r, 5);
  if (!id || !title || !status || !progress || !started || !completed) return std::nullopt;
  return FeedTask{*id, *title, *status, *progress, *started, *completed};
}

}  // namespace

std::shared_ptr<Handler> NewHandler(storage::DBPtr db, logging::Logger logger) {
  return std::make_shared<Handler>(std::move(db), std::move(logger));
}

Result<FactoryResponse> Handler::Generate(const Context& ctx, const std::string& content,
                                          const std::vector<std::string>& platforms) const {
  auto hub = cloud::cloudaccount::NewHubClientWithLogger(std::nullopt);
  if (!hub) return Fail(Wrap(hub.error(), "Hub 未配置（分享文案生成不可用）"));
  std::map<std::string, Json> context;
  context["content"] = content;
  // No platform names travel as null, not as an empty list.
  context["platforms"] = platforms.empty() ? Json(nullptr) : Json(platforms);
  auto answer = (*hub)->ShareCreate(ctx, std::string(kShareTypeInvite), context);
  if (!answer) return Fail(Wrap(answer.error(), "Hub 分享文案生成失败"));
  FactoryResponse out;
  out.cards.push_back(ShareCard{.platform = std::string(kPlatformPengyouquan),
                                .title = answer->title,
                                .body = answer->body,
                                .hashtags = {},
                                .image_prompt = ""});
  out.model_used = std::string(kModelHubShareFactory);
  out.tokens_used = 0;
  return out;
}

Result<Json> Handler::GenerateShareCards(const Context& ctx, const std::string& content,
                                         const std::vector<std::string>& platforms) {
  TOVARIN_ASSIGN_OR_RETURN(const FactoryResponse r, Generate(ctx, content, platforms));
  return ToJson(r);
}

std::vector<FeedTask> Handler::ListFeedTasks(const Context& ctx) const {
  std::vector<FeedTask> tasks;
  if (!db_) return tasks;
  // Nothing in this program fills the table; where it does not exist the
  // query fails and the feed is empty.
  auto rows = db_->Query(ctx,
                         "SELECT id, title, status, progress, started_at, completed_at FROM dag_executions "
                         "WHERE status = ? ORDER BY completed_at DESC LIMIT ?",
                         {"COMPLETED", kFeedTaskLimit});
  if (!rows) return tasks;
  // LIMIT counts rows before the unreadable ones are skipped: with 20 fetched and 3 unreadable, 17
  // come back, even if older good rows exist.
  for (const auto& r : *rows) {
    if (auto t = ReadFeedTask(r)) tasks.push_back(std::move(*t));
  }
  return tasks;
}

void Handler::FeedTasks(net::Request& c) {
  const auto tasks = ListFeedTasks(c.Context());
  // An empty feed has to be sent as [], and a default-made Json would be null.
  Json list = Json::array();
  for (const auto& t : tasks) list.push_back(ToJson(t));
  Json data = Json::object();
  data["tasks"] = std::move(list);
  // Counts the tasks in this answer, so at most 20, and not the completed runs in the table.
  data["total"] = static_cast<int64_t>(tasks.size());
  response::SuccessResponse(c, std::move(data));
}

void MountShareRoutes(net::RouterGroup& v4, const std::shared_ptr<Handler>& h) {
  // The lambda keeps its own shared_ptr, so the handler lives as long as the route.
  v4.GET("/share/feed-tasks", [h](net::Request& c) { h->FeedTasks(c); });
}

}  // namespace tovarin::planning::share
