// A quick pass of web research before a goal is planned: the goal is split
// into a few queries, they are searched in parallel through the installed
// search provider, and the merged hits come back as numbered reference text
// with their URLs. Research never fails; when nothing useful is found the
// result is empty.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/time.hpp"
#include "foundation/logging/logging.hpp"
#include "tools/web_search.hpp"

namespace tovarin::tools {

// Web research the plan phase runs before it decomposes a goal: reference
// text for the decomposition and the URLs it cites. Implementations may be
// called concurrently.
class Researcher {
 public:
  virtual ~Researcher() = default;
  struct Findings {
    std::string text;
    std::vector<std::string> citations;
  };
  virtual Result<Findings> Research(const Context& ctx, const std::string& goal) = 0;
};

inline constexpr int researchMaxSubQueries = 4;
inline constexpr int researchMaxResults = 8;
inline constexpr Duration researchTimeout = std::chrono::seconds(20);

// The hits for one query; empty on any failure.
using ResearchSearchFn = std::function<std::vector<SearchResult>(const Context& ctx, const std::string& query)>;

// The installed search provider asked for 8 hits, outside web_search's rate
// limit and dead-source memory; empty when it fails or none is installed.
std::vector<SearchResult> defaultResearchSearch(const Context& ctx, const std::string& query);

// The whole goal, then up to three of its clauses (split at blanks and at
// ASCII and full-width ! , . ; ? and 、。) longer than three characters.
std::vector<std::string> decompose(const std::string& goal);

class LiteResearcher : public Researcher {
 public:
  LiteResearcher(logging::Logger logger, ResearchSearchFn search_fn, Duration timeout = researchTimeout)
      : logger_(std::move(logger)), searchFn_(std::move(search_fn)), timeout_(timeout) {}

  // Hits are taken in the order their searches finished; the error is
  // always empty.
  Result<Findings> Research(const Context& ctx, const std::string& goal) override;

 private:
  logging::Logger logger_;
  ResearchSearchFn searchFn_;
  Duration timeout_;
};

std::shared_ptr<LiteResearcher> NewLiteResearcher(logging::Logger logger, ResearchSearchFn search_fn);

}  // namespace tovarin::tools
