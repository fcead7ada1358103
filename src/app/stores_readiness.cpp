/*
 * Keeps start-up failures as a list of name and cause, where ready means absent from the list; a
 * name nobody reported, even a misspelt one, therefore counts as ready.
 */
#include "app/stores_readiness.hpp"

#include <algorithm>

namespace tovarin::app {

using logging::F;

void StoreReadiness::NotReady(std::string store, Error cause) {
  if (!Ready(store)) return;
  failed_.emplace_back(std::move(store), std::move(cause));
}

bool StoreReadiness::Ready(std::string_view store) const {
  return std::none_of(failed_.begin(), failed_.end(), [&](const auto& f) { return f.first == store; });
}

std::vector<std::string> StoreReadiness::NotReadyStores() const {
  std::vector<std::string> out;
  out.reserve(failed_.size());
  for (const auto& f : failed_) out.push_back(f.first);
  return out;
}

void StoreReadiness::WarnAtStart(const logging::Logger& log) const {
  if (failed_.empty()) return;
  std::string names, causes;
  for (const auto& [store, cause] : failed_) {
    // The separator goes in only once something precedes it: failures of goals, then channels,
    // give "goals, channels" without a leading comma.
    names += (names.empty() ? "" : ", ") + store;
    causes += (causes.empty() ? "" : "; ") + store + ": " + cause.message();
  }
  log.Warn("存储未就绪（相关功能降级运行）",
           {F("stores", names), F("count", static_cast<int64_t>(failed_.size())), F("causes", causes)});
}

}  // namespace tovarin::app
