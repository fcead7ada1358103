// The backups one tool call has taken. Before an overwrite both the approval
// guard and the file tool keep a copy of the file; within one call the first
// copy serves both, so a change leaves exactly one backup behind.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/context.hpp"

namespace tovarin::persistence {

class CallBackups {
 public:
  // The backup already taken of the file at this resolved path, if any.
  std::optional<std::string> Find(const std::string& path) const;
  void Add(const std::string& path, std::string backup);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> taken_;
};

// ctx with a new, empty ledger: the tool executor gives one to every call.
Context WithCallBackups(const Context& ctx);
// The call's ledger, or null outside a tool call.
std::shared_ptr<CallBackups> CallBackupsFrom(const Context& ctx);

}  // namespace tovarin::persistence
