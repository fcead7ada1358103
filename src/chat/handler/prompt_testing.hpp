// In-process collaborators of the chat prompt, for tests and benchmarks
// only (never linked into the product).
#pragma once

#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/handler/collaborators.hpp"
#include "chat/handler/prompt_snapshot.hpp"
#include "fc/ports.hpp"
#include "foundation/persona/persona.hpp"
#include "storage/memory_snapshot.hpp"

namespace tovarin::chat::handler::testing {

// The tests' local zone (CTest sets it for every test program already; a
// program started by hand gets it here, before any other thread runs).
inline void UseShanghaiTime() {
  // When the zone is already right the environment is left alone, since setenv must not run while
  // another thread reads the environment.
  const char* tz = std::getenv("TZ");
  if (tz != nullptr && std::string_view(tz) == "Asia/Shanghai") return;
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
}

// A tool runner that lists the tools it is given.
class ListingRunner final : public fc::ToolRunner, public fc::ToolDetailLister {
 public:
  explicit ListingRunner(std::vector<fc::ToolInfo> tools = {}) : tools_(std::move(tools)) {}
  // Reports success for whatever tool is named and ignores the arguments; nothing is run.
  fc::ToolExecResult Execute(const Context&, const std::string&, const SortedJson&) override {
    return {.result = "ok", .success = true, .err = {}};
  }
  // Returns a copy made under the lock, so a list already handed out does not change when Add
  // runs.
  std::vector<fc::ToolInfo> ListToolDetails() override {
    std::lock_guard lock(mu_);
    return tools_;
  }
  void Add(fc::ToolInfo t) {
    std::lock_guard lock(mu_);
    tools_.push_back(std::move(t));
  }

 private:
  std::mutex mu_;
  std::vector<fc::ToolInfo> tools_;
};

// Sets the name and description and leaves the other fields at their defaults.
inline fc::ToolInfo Tool(std::string name, std::string desc) {
  fc::ToolInfo t;
  t.name = std::move(name);
  t.description = std::move(desc);
  return t;
}

// Persona files by path (agent and account ignored).
class PersonaFiles final : public persona::PersonaRepository {
 public:
  // There is no lock here, unlike in the tool runner above, so one instance must not be used from
  // several threads while files are saved or deleted.
  explicit PersonaFiles(std::map<std::string, std::string> files = {}) : files_(std::move(files)) {}
  // Deleting a path that is not held succeeds as well.
  Status Delete(const Context&, const std::string&, const std::string& path) override {
    files_.erase(path);
    return {};
  }
  Result<std::optional<persona::PersonaFile>> Get(const Context&, const std::string& agent_id,
                                                  const std::string& path) override {
    auto it = files_.find(path);
    // A missing file is a success with an empty optional, not an error, so callers take their "no
    // such file" path.
    if (it == files_.end()) return std::optional<persona::PersonaFile>();
    // The agent ID in the answer is the caller's own, as files are stored by path alone.
    return std::optional<persona::PersonaFile>(persona::PersonaFile{.agent_id = agent_id, .path = path, .content = it->second});
  }
  // Answers an empty list even when files are held; what was saved is read back through Get.
  Result<std::vector<persona::PersonaFile>> List(const Context&, const std::string&) override {
    return std::vector<persona::PersonaFile>{};
  }
  // Replaces the content stored under the same path. The pointer is read without a check, so it
  // must not be null.
  Status Save(const Context&, persona::PersonaFile* f) override {
    files_[f->path] = f->content;
    return {};
  }

 private:
  std::map<std::string, std::string> files_;
};

// Answers with items whatever the user, and with an error while fail is set. Tests write the
// public fields without taking the lock, so they should do so between calls.
class SnapshotProvider final : public storage::MemorySnapshotProvider {
 public:
  Result<std::vector<storage::MemorySnapshotItem>> GetSnapshot(const Context&, const std::string& user) override {
    std::lock_guard lock(mu);
    // The call and its user are noted ahead of the failure check, so a failed request counts too.
    ++calls;
    last_user = user;
    if (fail) return std::unexpected(Error::New("snapshot down"));
    return items;
  }
  std::mutex mu;
  std::vector<storage::MemorySnapshotItem> items;
  bool fail = false;
  int calls = 0;
  std::string last_user;
};

// Memory items by user, kept until they are replaced or invalidated; nothing expires.
class SnapshotCache final : public MemorySnapshotCache {
 public:
  std::optional<std::vector<storage::MemorySnapshotItem>> Get(const std::string& user) override {
    std::lock_guard lock(mu_);
    auto it = items_.find(user);
    // No entry gives nullopt, whereas a stored empty list comes back as an empty list. A caller
    // can thus tell "not cached" from "cached, and nothing there".
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  void Set(const std::string& user, const std::vector<storage::MemorySnapshotItem>& items) override {
    std::lock_guard lock(mu_);
    items_[user] = items;
  }
  void Invalidate(const std::string& user) override {
    std::lock_guard lock(mu_);
    items_.erase(user);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<storage::MemorySnapshotItem>> items_;
};

// A search hit whose session has its ID filled in and nothing else, for tests that look at the ID,
// the similarity and the summary.
inline std::shared_ptr<SessionSearchResult> Related(std::string session_id, double sim, std::string summary) {
  auto s = std::make_shared<storage::Session>();
  s->id = std::move(session_id);
  return std::make_shared<SessionSearchResult>(SessionSearchResult{s, sim, std::move(summary)});
}

// Answers with the prepared results and keeps the last arguments for the test to check.
class Searcher final : public SessionSearcher {
 public:
  Result<SessionSearchResults> Search(const Context&, const std::string& user, const std::string& query,
                                      int limit) override {
    std::lock_guard lock(mu);
    ++calls;
    last_user = user;
    last_query = query;
    // The limit is recorded but not applied: three prepared results come back whole even for a
    // limit of 1.
    last_limit = limit;
    if (fail) return std::unexpected(Error::New("embedding down"));
    return results;
  }
  std::mutex mu;
  SessionSearchResults results;
  bool fail = false;
  int calls = 0;
  int last_limit = 0;
  std::string last_user, last_query;
};

// GetActive answers with the goal the test placed in active, whoever asks. The writing methods
// report success without storing anything, so a goal passed to Create does not become active.
// There is no lock, so use it from one thread.
class Goals final : public GoalRepository {
 public:
  Status CompleteOldActive(const Context&, const std::string&, const std::string&) override { return {}; }
  Status Create(const Context&, const std::string&, storage::goal::Goal*) override { return {}; }
  Result<std::optional<storage::goal::Goal>> GetActive(const Context&, const std::string& user) override {
    last_user = user;
    if (fail) return std::unexpected(Error::New("goals down"));
    return active;
  }
  // Finds nothing, reported as an empty success and not as a failure.
  Result<std::optional<storage::goal::Goal>> GetByID(const Context&, const std::string&, const std::string&) override {
    return std::optional<storage::goal::Goal>();
  }
  Status Update(const Context&, const std::string&, const storage::goal::Goal*) override { return {}; }
  std::optional<storage::goal::Goal> active;
  bool fail = false;
  std::string last_user;
};

// Search records its arguments and returns the prepared results unfiltered. StoreConversation
// accepts everything and keeps nothing, so a stored exchange will not turn up in a search.
class Memories final : public MemoryManager {
 public:
  Status StoreConversation(const Context&, const std::string&, const std::string&, const std::string&,
                           const std::string&) override {
    return {};
  }
  Result<std::vector<MemoryResult>> Search(const Context& ctx, const std::string& query, const std::string& user,
                                           int top_k, const std::string& session) override {
    std::lock_guard lock(mu);
    last_query = query;
    last_user = user;
    last_top_k = top_k;
    last_session = session;
    // Lets a test prove that the caller put a time limit on the search. The fake itself does not
    // wait for one.
    had_deadline = ctx.Deadline().has_value();
    // Gives the error of a search that ran out of time at once, so the test need not sleep.
    if (fail) return std::unexpected(Error::New("context deadline exceeded"));
    return results;
  }
  std::mutex mu;
  std::vector<MemoryResult> results;
  bool fail = false;
  bool had_deadline = false;
  int last_top_k = 0;
  std::string last_query, last_user, last_session;
};

// Fills in the three fields given here. The default importance of 0.5 serves tests in which that
// value does not matter.
inline MemoryResult Mem(std::string layer, std::string content, double importance = 0.5) {
  MemoryResult r;
  r.layer = std::move(layer);
  r.memory.content = std::move(content);
  r.memory.importance = importance;
  return r;
}

// Records the refreshes asked for; answers one block-4 message naming the mask.
class SideServices final : public PromptSideServices {
 public:
  // Hands the messages back unchanged, so a difference in the final prompt cannot come from here;
  // the call is noted by conversation.
  std::vector<fc::FCMessage> applyPrefixCache(const std::string& conv, std::vector<fc::FCMessage> msgs) override {
    std::lock_guard lock(mu);
    prefix_calls.push_back(conv);
    return msgs;
  }
  std::vector<fc::FCMessage> refreshBlock4(const Context&, const std::string& conv, const std::string& user,
                                           const std::string& message, int mask) override {
    std::lock_guard lock(mu);
    // Kept in call order with the mask, so a test can compare which conversations were refreshed,
    // why and how often.
    refreshes.push_back({conv, mask});
    last_user = user;
    (void)message;
    // The answer is never empty, so a refresh always leads the handler to patch block 4. The mask
    // in the text lets a test recognise the patch in the prompt.
    return {cachedSystemMessage("[MEMORY_SNAPSHOT]\nrefreshed mask=" + std::to_string(mask) + "\n")};
  }
  std::mutex mu;
  std::vector<std::string> prefix_calls;
  std::vector<std::pair<std::string, int>> refreshes;
  std::string last_user;
};

}  // namespace tovarin::chat::handler::testing
