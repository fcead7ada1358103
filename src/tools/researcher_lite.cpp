#include "tools/researcher_lite.hpp"

#include <condition_variable>
#include <mutex>

#include "common/task_group.hpp"
#include "common/text.hpp"

namespace tovarin::tools {

std::vector<SearchResult> defaultResearchSearch(const Context& ctx, const std::string& query) {
  const auto provider = InstalledSearchProvider();
  if (!provider) return {};
  auto hits = (*provider)(ctx, query, researchMaxResults);
  if (!hits) return {};
  return std::move(*hits);
}

namespace {

// The code point starting at s[i] and its length in bytes (a stray byte
// counts as one).
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  if (i + len > s.size()) len = 1;
  if (len == 1) return {c, 1};
  char32_t r = c & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {r, len};
}

bool IsSeparator(char32_t r) {
  switch (r) {
    case U'\t': case U'\n': case U' ': case U'!': case U',': case U'.': case U';': case U'?':
    case U'、': case U'。': case U'！': case U'，': case U'；': case U'？':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::vector<std::string> decompose(const std::string& goal) {
  std::vector<std::string> queries{goal};
  std::vector<std::string> pieces;
  std::string piece;
  for (size_t i = 0; i < goal.size();) {
    const auto [r, len] = DecodeRune(goal, i);
    if (IsSeparator(r)) {
      if (!piece.empty()) pieces.push_back(std::exchange(piece, {}));
    } else {
      piece.append(goal, i, len);
    }
    i += len;
  }
  if (!piece.empty()) pieces.push_back(piece);
  for (const std::string& p : pieces) {
    if (static_cast<int>(queries.size()) >= researchMaxSubQueries) break;
    std::string t = TrimSpace(p);
    if (RuneCount(t) > 3 && t != goal) queries.push_back(std::move(t));
  }
  return queries;
}

Result<Researcher::Findings> LiteResearcher::Research(const Context& ctx, const std::string& raw_goal) {
  const std::string goal = TrimSpace(raw_goal);
  if (goal.empty()) return Findings{};
  auto [research_ctx, cancel] = WithTimeout(ctx, timeout_);
  CancelGuard cancel_guard(cancel);
  const std::vector<std::string> queries = decompose(goal);

  // Shared with the tasks, so that a search that outlives this call (a
  // provider deaf to its context) writes into state that still exists.
  struct Gathered {
    std::mutex mu;
    std::condition_variable cv;
    int pending = 0;
    std::vector<SearchResult> hits;  // in the order the searches finished
  };
  auto gathered = std::make_shared<Gathered>();
  gathered->pending = static_cast<int>(queries.size());
  for (const std::string& query : queries) {
    auto task = [gathered, search = searchFn_, query, research_ctx](const Context&) {
      std::vector<SearchResult> hits = search ? search(research_ctx, query) : std::vector<SearchResult>{};
      std::lock_guard lock(gathered->mu);
      gathered->hits.insert(gathered->hits.end(), hits.begin(), hits.end());
      --gathered->pending;
      gathered->cv.notify_all();
    };
    if (!ProcessTasks().Go("research-search", task)) {
      std::lock_guard lock(gathered->mu);
      --gathered->pending;
    }
  }
  std::vector<SearchResult> all;
  {
    // Wakes the wait below when the research's time is up.
    DoneRegistration on_done = research_ctx.OnDone([gathered] {
      std::lock_guard lock(gathered->mu);
      gathered->cv.notify_all();
    });
    std::unique_lock lock(gathered->mu);
    gathered->cv.wait(lock, [&] { return gathered->pending == 0 || research_ctx.Done(); });
    // Searches end with the context; a short grace lets them hand over
    // what they found, and one that ignores its context is left behind.
    gathered->cv.wait_for(lock, std::chrono::seconds(1), [&] { return gathered->pending == 0; });
    all = gathered->hits;
  }

  const std::vector<SearchResult> kept = mergeAndDedup(all, researchMaxResults);
  if (kept.empty()) {
    logger_.Info("research: 全部子问题无有效结果（fail-soft 返回空资料）",
                 {logging::F("sub_queries", static_cast<int64_t>(queries.size()))});
    return Findings{};
  }
  Findings out;
  for (size_t i = 0; i < kept.size(); ++i) {
    out.text += fmt::format("[{}] {}\n    URL: {}\n    摘要: {}\n", i + 1, kept[i].Title, kept[i].URL, kept[i].Snippet);
    out.citations.push_back(kept[i].URL);
  }
  logger_.Info("research: 单轮研究完成", {logging::F("sub_queries", static_cast<int64_t>(queries.size())),
                                         logging::F("merged", static_cast<int64_t>(kept.size()))});
  return out;
}

std::shared_ptr<LiteResearcher> NewLiteResearcher(logging::Logger logger, ResearchSearchFn search_fn) {
  return std::make_shared<LiteResearcher>(std::move(logger), std::move(search_fn));
}

}  // namespace tovarin::tools
