/*
 * Holds the frozen prompts in a table bounded by recency and computes the signatures that tell
 * when one no longer fits. Freeze builds a snapshot and installs it; PatchBlock4 and
 * RecordToolDefs copy the current one, change the copy and swap the pointer in the slot. A reader
 * that took a pointer from GetFrozen can therefore go on without the lock. The map and order_ must
 * change together under mu_, which use and put expect their caller to hold.
 */
#include "chat/handler/prompt_snapshot.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace tovarin::chat::handler {

namespace {

// The marker must open the message; one further inside the text does not count.
bool isBlock4(const fc::FCMessage& m) {
  return std::any_of(block4Prefixes.begin(), block4Prefixes.end(),
                     [&](std::string_view p) { return HasPrefix(m.content, p); });
}

}  // namespace

// Falls back to a new empty list, so callers can dereference the result unchecked, as PatchBlock4
// does.
MessageList PromptSnapshot::GetSystemMessages() const {
  if (FrozenBlocks && !FrozenBlocks->empty()) return FrozenBlocks;
  return Blocks ? Blocks : std::make_shared<const std::vector<fc::FCMessage>>();
}

// A limit of 0 becomes 1; otherwise put would evict each entry right after adding it.
PromptSnapshotManager::PromptSnapshotManager(size_t max_conversations)
    : max_conversations_(std::max<size_t>(max_conversations, 1)) {}

SnapshotPtr* PromptSnapshotManager::use(const std::string& conversation_id) {
  auto it = snapshots_.find(conversation_id);
  if (it == snapshots_.end()) return nullptr;
  // Splicing moves the list node without invalidating iterators, so the pos kept in the slot stays
  // correct.
  order_.splice(order_.end(), order_, it->second.pos);
  return &it->second.snap;
}

void PromptSnapshotManager::put(const std::string& conversation_id, SnapshotPtr snap) {
  if (SnapshotPtr* slot = use(conversation_id)) {
    *slot = std::move(snap);
    return;
  }
  order_.push_back(conversation_id);
  // The id has to be in order_ first, because the slot stores the position of that last node.
  snapshots_.emplace(conversation_id, Slot{std::move(snap), std::prev(order_.end())});
  while (snapshots_.size() > max_conversations_) {
    // The map entry goes first, as its key is read from the front of order_. The new id sits at
    // the back, so it is not the one evicted: with a limit of 2, adding c to a, b removes a.
    snapshots_.erase(order_.front());
    order_.pop_front();
  }
}

SnapshotPtr PromptSnapshotManager::Freeze(const std::string& conversation_id,
                                          const std::vector<fc::FCMessage>& messages, const std::string& model_sig,
                                          const std::string& tools_sig) {
  if (conversation_id.empty() || messages.empty()) return nullptr;
  auto snap = std::make_shared<PromptSnapshot>();
  snap->Blocks = std::make_shared<const std::vector<fc::FCMessage>>(messages);
  snap->FrozenBlocks = std::make_shared<const std::vector<fc::FCMessage>>(messages);
  snap->ModelSig = model_sig;
  snap->ToolsSig = tools_sig;
  // Block 4 is part of the hash, so a patch changes it and IsFrozen then needs the new value.
  snap->ContentHash = computeContentHash(messages);
  for (size_t i = 0; i < messages.size(); ++i) {
    if (!isBlock4(messages[i])) continue;
    // The range runs from the first marker to the last. Markers at 1 and 3 give start 1 and end 4,
    // so the unmarked message at 2 is inside it and is replaced by a patch too.
    if (snap->Block4Start < 0) snap->Block4Start = static_cast<int>(i);
    snap->Block4End = static_cast<int>(i) + 1;
  }
  std::lock_guard lock(mu_);
  // Looking up the old snapshot and storing the new one happen under one lock, so tool definitions
  // recorded by another turn in between cannot be lost.
  if (SnapshotPtr* old = use(conversation_id); old && *old && (*old)->HasToolDefs()) {
    snap->FrozenToolDefs = (*old)->FrozenToolDefs;
  }
  put(conversation_id, snap);
  return snap;
}

// An empty list changes nothing; it does not remove block 4.
void PromptSnapshotManager::PatchBlock4(const std::string& conversation_id,
                                        const std::vector<fc::FCMessage>& messages) {
  if (conversation_id.empty() || messages.empty()) return;
  std::lock_guard lock(mu_);
  SnapshotPtr* slot = use(conversation_id);
  if (!slot || !*slot || (*slot)->Block4Start < 0) return;
  // This refers to the snapshot in the slot, which may be destroyed when the slot is reassigned,
  // so everything needed from it is read before that last step.
  const PromptSnapshot& old = **slot;
  const std::vector<fc::FCMessage>& frozen = *old.GetSystemMessages();
  size_t start = std::min(static_cast<size_t>(old.Block4Start), frozen.size());
  // A negative end is raised to 0 before the cast, which would otherwise turn it into a huge
  // number. Clamping keeps both ends inside the list and in order.
  size_t end = std::clamp(static_cast<size_t>(std::max(old.Block4End, 0)), start, frozen.size());
  std::vector<fc::FCMessage> patched(frozen.begin(), frozen.begin() + static_cast<std::ptrdiff_t>(start));
  patched.insert(patched.end(), messages.begin(), messages.end());
  patched.insert(patched.end(), frozen.begin() + static_cast<std::ptrdiff_t>(end), frozen.end());
  auto snap = std::make_shared<PromptSnapshot>(old);
  // The start stays and the end follows the new length: start 3 with two new messages gives 5.
  snap->Block4End = old.Block4Start + static_cast<int>(messages.size());
  snap->ContentHash = computeContentHash(patched);
  // Blocks copies the list before FrozenBlocks takes it over by move; the other way round Blocks
  // would be built from a moved-from list.
  snap->Blocks = std::make_shared<const std::vector<fc::FCMessage>>(patched);
  snap->FrozenBlocks = std::make_shared<const std::vector<fc::FCMessage>>(std::move(patched));
  *slot = std::move(snap);
}

void PromptSnapshotManager::RecordToolDefs(const std::string& conversation_id, std::vector<fc::FCToolDef> defs,
                                           bool only_when_empty) {
  std::lock_guard lock(mu_);
  SnapshotPtr* slot = use(conversation_id);
  if (!slot || !*slot) return;
  if (only_when_empty && (*slot)->HasToolDefs()) return;
  auto snap = std::make_shared<PromptSnapshot>(**slot);
  snap->FrozenToolDefs = std::make_shared<const std::vector<fc::FCToolDef>>(std::move(defs));
  *slot = std::move(snap);
}

// A lookup counts as use and reorders the table, which is why this is not const.
SnapshotPtr PromptSnapshotManager::GetFrozen(const std::string& conversation_id) {
  if (conversation_id.empty()) return nullptr;
  std::lock_guard lock(mu_);
  SnapshotPtr* slot = use(conversation_id);
  return slot ? *slot : nullptr;
}

bool PromptSnapshotManager::IsFrozen(const std::string& conversation_id, const std::string& model_sig,
                                     const std::string& tools_sig, const std::string& content_hash) {
  // GetFrozen does the locking, so mu_ must not be held here. The comparison runs on one immutable
  // snapshot, and an unknown conversation is simply not frozen.
  SnapshotPtr snap = GetFrozen(conversation_id);
  if (!snap) return false;
  return snap->ModelSig == model_sig && snap->ToolsSig == tools_sig && snap->ContentHash == content_hash;
}

void PromptSnapshotManager::Invalidate(const std::string& conversation_id) {
  if (conversation_id.empty()) return;
  std::lock_guard lock(mu_);
  auto it = snapshots_.find(conversation_id);
  if (it == snapshots_.end()) return;
  // The list node goes first, because its position is stored in the map entry that the next line
  // destroys.
  order_.erase(it->second.pos);
  snapshots_.erase(it);
}

void PromptSnapshotManager::ClearAll() {
  std::lock_guard lock(mu_);
  snapshots_.clear();
  order_.clear();
}

size_t PromptSnapshotManager::Size() const {
  std::lock_guard lock(mu_);
  return snapshots_.size();
}

fc::FCMessage cachedSystemMessage(std::string content) {
  fc::FCMessage m;
  m.role = "system";
  m.content = std::move(content);
  m.cache_control = true;
  return m;
}

std::string computeModelSignature(std::string_view model) { return model.empty() ? std::string() : SHA256Hex(model); }

// Takes the names by value so that sorting leaves the caller's list alone; {"b", "a"} and {"a",
// "b"} both hash "a,b".
std::string computeToolsSignature(std::vector<std::string> names) {
  if (names.empty()) return {};
  std::sort(names.begin(), names.end());
  return SHA256Hex(Join(names, ","));
}

// Nothing separates the contents, so {"a", "bc"} has the same hash as the single message "abc".
std::string computeContentHash(const std::vector<fc::FCMessage>& messages) {
  std::string all;
  for (const auto& m : messages) all += m.content;
  return SHA256Hex(all);
}

}  // namespace tovarin::chat::handler
