/*
 * Carries a map from file path to backup in the context, so code working under the same context
 * finds a copy already taken. The ledger is shared by pointer, and one mutex guards look-up and
 * insertion.
 */
#include "foundation/persistence/call_backups.hpp"

namespace tovarin::persistence {
namespace {

const ContextKey<std::shared_ptr<CallBackups>>& CallBackupsKey() {
  static const ContextKey<std::shared_ptr<CallBackups>> key("call_backups");
  return key;
}

}  // namespace

std::optional<std::string> CallBackups::Find(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = taken_.find(path);
  if (it == taken_.end()) return std::nullopt;
  return it->second;
}

void CallBackups::Add(const std::string& path, std::string backup) {
  std::lock_guard lock(mu_);
  // emplace leaves an existing entry alone, so the first backup of a path stays.
  taken_.emplace(path, std::move(backup));
}

Context WithCallBackups(const Context& ctx) { return ctx.WithValue(CallBackupsKey(), std::make_shared<CallBackups>()); }

std::shared_ptr<CallBackups> CallBackupsFrom(const Context& ctx) {
  const auto* found = ctx.Value(CallBackupsKey());
  return found ? *found : nullptr;
}

}  // namespace tovarin::persistence
