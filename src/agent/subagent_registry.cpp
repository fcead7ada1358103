/*
 * Tracks sub-agents as a tree held in a flat map, ages out finished sessions, and ties expert
 * names to session ids. Spawn checks both limits and links the new node to its parent; Complete
 * and AbortTree later give it a final status, which frees a sibling slot while the node itself
 * stays. Each of the three classes guards its map with its own shared mutex: writers lock it
 * exclusively, readers share it and return copies.
 */
#include "agent/subagent_registry.hpp"

#include <fmt/format.h>

#include <mutex>
#include <set>

#include "agent/experts.hpp"

namespace tovarin::agent {

const Error& ErrMaxDepthExceeded() {
  static const Error e = Error::Sentinel("subagent max depth exceeded");
  return e;
}
const Error& ErrTooManySiblings() {
  static const Error e = Error::Sentinel("subagent too many siblings");
  return e;
}

namespace {
bool isActive(SubagentStatus s) { return s == SubagentPending || s == SubagentRunning; }
constexpr std::string_view kSuffixChars = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kBase36 = "0123456789abcdefghijklmnopqrstuvwxyz";
std::atomic<uint64_t> sessionSeq{0};
}  // namespace

std::string randomSuffix(int n) {
  uint64_t state = static_cast<uint64_t>(Time::Now().UnixNano());
  std::string out;
  for (int i = 0; i < n; ++i) {
    state = state * 1103515245u + 12345u;  // unsigned: the wrap is defined
    // The low bits of such a sequence repeat quickly, so the lowest 16 are dropped. The signed
    // shift can leave a negative value; casting back to unsigned before the remainder keeps the
    // index within 0 to 35.
    const auto shifted = static_cast<uint64_t>(static_cast<int64_t>(state) >> 16);
    out += kSuffixChars[shifted % kSuffixChars.size()];
  }
  return out;
}

std::string generateSessionID() {
  uint64_t seq = ++sessionSeq;
  const auto f = Time::Now().Local().Civil();
  std::string digits(6, '0');
  // Fills from the right, padding with zeros: 37 gives 1, then 1 again, hence 000011. Only the
  // last six base-36 digits survive, so the field repeats after 36^6 ids.
  for (int i = 5; i >= 0; --i) {
    digits[static_cast<size_t>(i)] = kBase36[seq % 36];
    seq /= 36;
  }
  return fmt::format("sa-{:04d}{:02d}{:02d}{:02d}{:02d}{:02d}-{}-{}", f.year, f.month, f.day, f.hour, f.minute,
                     f.second, randomSuffix(6), digits);
}

SubagentRegistry::SubagentRegistry(int max_depth) : maxDepth_(max_depth > 0 ? max_depth : DefaultMaxSubagentDepth) {}

// One exclusive lock covers the checks and the insertion, so two concurrent calls can't both take
// the last free slot.
Result<SubagentNode> SubagentRegistry::Spawn(const Context&, const std::string& parentID, const std::string& role,
                                             const std::string&) {
  std::unique_lock lock(treeLock_);
  int depth = 0;
  std::set<std::string> seen;
  // Counts the known ancestors by walking up from the parent. Under root > child > grand the count
  // is 3, so a new node would be at 4 and a limit of 3 refuses it. An unknown parent gives 0; the
  // seen set ends the walk on a cycle.
  for (std::string id = parentID; !id.empty() && depth <= 1024;) {
    auto it = nodes_.find(id);
    if (it == nodes_.end() || !seen.insert(id).second) break;
    ++depth;
    id = it->second.ParentID;
  }
  if (depth + 1 > maxDepth_) {
    return Fail(Error::WithCauses(fmt::format("{}: parentDepth={}, currentDepth={}, maxDepth={}",
                                              ErrMaxDepthExceeded().message(), depth, depth + 1, maxDepth_),
                                  {ErrMaxDepthExceeded()}));
  }
  int active = 0;
  // Matches on ParentID rather than on Children, so roots, which share the empty parent, and nodes
  // with an unknown parent are limited too.
  for (const auto& [_, n] : nodes_) {
    if (n.ParentID == parentID && isActive(n.Status)) ++active;
  }
  if (active >= DefaultMaxSiblings) {
    return Fail(Error::WithCauses(
        fmt::format("{}: activeSiblings={}, max={}", ErrTooManySiblings().message(), active, DefaultMaxSiblings),
        {ErrTooManySiblings()}));
  }
  SubagentNode node;
  node.SessionID = generateSessionID();
  node.AgentRole = role;
  node.ParentID = parentID;
  node.Status = SubagentRunning;
  node.StartTime = Time::Now();
  node.MaxDepth = maxDepth_;
  nodes_[node.SessionID] = node;
  if (auto p = nodes_.find(parentID); !parentID.empty() && p != nodes_.end()) p->second.Children.push_back(node.SessionID);
  return node;
}

void SubagentRegistry::Complete(const std::string& sessionID, const std::optional<SubagentResult>& result) {
  std::unique_lock lock(treeLock_);
  auto it = nodes_.find(sessionID);
  if (it == nodes_.end()) return;
  if (!result) {
    it->second.Status = SubagentSuccess;
    return;
  }
  SubagentResult r = *result;
  r.session_id = sessionID;
  // A final status in the result wins. Otherwise the reason decides: running with "error" becomes
  // failed, and a reason not named here, even an empty one, counts as success.
  if (r.status != SubagentSuccess && r.status != SubagentFailed && r.status != SubagentTimeout) {
    r.status = r.reason == "timeout"                              ? SubagentTimeout
               : (r.reason == "cancelled" || r.reason == "error") ? SubagentFailed
                                                                  : SubagentSuccess;
  }
  it->second.Status = r.status;
  results_[sessionID] = std::move(r);
}

// Takes no lock itself: treeLock_ isn't recursive, and GetTree already holds it.
void SubagentRegistry::treeLocked(const std::string& id, std::vector<SubagentNode>& out) const {
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return;
  out.push_back(it->second);
  for (const auto& child : it->second.Children) treeLocked(child, out);
}

std::vector<SubagentNode> SubagentRegistry::GetTree(const std::string& rootID) const {
  std::shared_lock lock(treeLock_);
  std::vector<SubagentNode> out;
  treeLocked(rootID, out);
  return out;
}

std::vector<SubagentNode> SubagentRegistry::GetActive(const std::string& parentID) const {
  std::shared_lock lock(treeLock_);
  std::vector<SubagentNode> out;
  for (const auto& [_, n] : nodes_) {
    if (n.ParentID == parentID && isActive(n.Status)) out.push_back(n);
  }
  return out;
}

std::optional<SubagentNode> SubagentRegistry::GetNode(const std::string& sessionID) const {
  std::shared_lock lock(treeLock_);
  auto it = nodes_.find(sessionID);
  if (it == nodes_.end()) return std::nullopt;
  return it->second;
}

std::optional<SubagentResult> SubagentRegistry::GetResult(const std::string& sessionID) const {
  std::shared_lock lock(treeLock_);
  auto it = results_.find(sessionID);
  if (it == results_.end()) return std::nullopt;
  return it->second;
}

size_t SubagentRegistry::Count() const {
  std::shared_lock lock(treeLock_);
  return nodes_.size();
}

void SubagentRegistry::abortLocked(const std::string& id) {
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return;
  if (isActive(it->second.Status)) it->second.Status = SubagentFailed;
  const auto children = it->second.Children;
  // Descends below finished nodes too, since a parent can be done while its children still run.
  for (const auto& child : children) abortLocked(child);
}

void SubagentRegistry::AbortTree(const Context&, const std::string& rootID) {
  std::unique_lock lock(treeLock_);
  abortLocked(rootID);
}

int SubagentRegistry::MaxDepth() const {
  std::shared_lock lock(treeLock_);
  return maxDepth_;
}

void SubagentRegistry::SetMaxDepth(int depth) {
  if (depth <= 0) return;
  std::unique_lock lock(treeLock_);
  maxDepth_ = depth;
}

// ---- sessions ---------------------------------------------------------------------------

SessionManager::SessionManager(Duration maxAge, std::shared_ptr<Clock> clock, TaskGroup* tasks)
    : maxAge_(maxAge), clock_(clock ? std::move(clock) : SystemClock()), tasks_(tasks) {}

void SessionManager::SetRegistry(std::shared_ptr<SubagentRegistry> registry) {
  std::unique_lock lock(mu_);
  registry_ = std::move(registry);
}

void SessionManager::SetExecutor(std::shared_ptr<SubagentExecutor> executor) {
  std::unique_lock lock(mu_);
  executor_ = std::move(executor);
}

void SessionManager::Put(SubagentSession session) {
  std::unique_lock lock(mu_);
  // The key is read before the session is moved: std::move is only a cast, and the contents leave
  // during the assignment. A session with the same id is replaced.
  sessions_[session.SessionID] = std::move(session);
}

size_t SessionManager::Size() const {
  std::shared_lock lock(mu_);
  return sessions_.size();
}

int SessionManager::CleanupExpired() {
  const Time now = clock_->Now();
  std::unique_lock lock(mu_);
  int removed = 0;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    const auto& s = it->second;
    const bool final = s.Status == "done" || s.Status == "failed" || s.Status == "expired";
    // Strictly older: with a 30-minute limit, 30 minutes stays and 31 goes. A final session
    // without a completion time has no age and is kept.
    if (final && s.CompletedAt && now.Sub(*s.CompletedAt) > maxAge_) {
      it = sessions_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

Status SessionManager::StartCleanupGoroutine(const Context& ctx, Duration interval) {
  if (interval <= Duration::zero()) return {};
  TaskGroup& group = tasks_ ? *tasks_ : ProcessTasks();
  // The task captures this shared_ptr, so the manager lives at least as long as the loop. lock()
  // yields null when no shared_ptr owns the object, and the start is refused.
  auto self = weak_from_this().lock();
  if (!self) return Fail("SessionManager 未由 shared_ptr 持有");
  return group.Go("subagent-session-cleanup", [self, ctx, interval](const Context& task_ctx) {
    auto [both, cancel] = WithCancel(task_ctx);
    // Links the two ways to stop: both already ends with the task's own context, and this makes
    // the caller's ctx cancel it as well.
    auto reg = ctx.OnDone(cancel);
    // First pass one interval after the start, as a ticker's first tick.
    while (!self->clock_->Sleep(both, interval)) self->CleanupExpired();
    cancel();
  });
}

Status SessionRegistry::Restore(const Context& ctx) {
  if (!store_) return Fail("SessionRegistry.store 未注入");
  std::unique_lock lock(mu_);
  TOVARIN_ASSIGN_OR_RETURN(auto templates, store_->List(ctx));
  for (const auto& t : templates) {
    if (!t.session_id.empty() && IsActive(t)) entries_[t.name] = t.session_id;
  }
  return {};
}

// The binding goes first, and the lock is released before the store is used, so lookups aren't
// held up by it. If the store then fails, the error is returned with the name already unbound in
// memory.
Status SessionRegistry::Unregister(const Context& ctx, const std::string& name) {
  {
    std::unique_lock lock(mu_);
    entries_.erase(name);
  }
  if (!store_) return {};
  TOVARIN_ASSIGN_OR_RETURN(auto found, store_->GetByName(ctx, name));
  if (!found) return {};
  storage::agent::ExpertAgentTemplate t = *found;
  t.session_id.clear();
  return store_->Update(ctx, &t);
}

std::optional<std::string> SessionRegistry::Lookup(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tovarin::agent
