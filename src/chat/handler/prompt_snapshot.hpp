// The frozen prompt of a conversation: the exact system messages of its
// first turn, the tool definitions that turn offered and signatures of its
// model and tool set. Later turns send the same bytes so the model service's
// prompt cache keeps matching; only block 4 (memory snapshot, related
// conversations) is patched in place, and a changed model or tool set
// freezes anew.
//
// Snapshots are immutable once handed out: every change installs a new
// snapshot with new lists, so a turn holding the old lists keeps a
// consistent view while another turn patches.
#pragma once

#include <array>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fc/records.hpp"

namespace tovarin::chat::handler {

using MessageList = std::shared_ptr<const std::vector<fc::FCMessage>>;
using ToolDefList = std::shared_ptr<const std::vector<fc::FCToolDef>>;

// Block 4 is found by these leading markers.
inline constexpr std::array<std::string_view, 2> block4Prefixes = {"[MEMORY_SNAPSHOT]", "[RELATED_SESSIONS]"};

struct PromptSnapshot {
  MessageList Blocks;  // as last frozen or patched
  std::string ModelSig;
  std::string ToolsSig;
  std::string ContentHash;
  ToolDefList FrozenToolDefs;  // empty until a tool-calling turn records them
  MessageList FrozenBlocks;    // an independent copy of Blocks; the one handed out
  int Block4Start = -1;        // first block-4 message in FrozenBlocks, -1 when none
  int Block4End = 0;           // one past the last block-4 message

  // FrozenBlocks when not empty, else Blocks (never null).
  MessageList GetSystemMessages() const;
  bool HasToolDefs() const { return FrozenToolDefs && !FrozenToolDefs->empty(); }
};
using SnapshotPtr = std::shared_ptr<const PromptSnapshot>;

// The snapshots by conversation id, the most recently used conversations
// only: a conversation pushed out is frozen again at its next turn.
class PromptSnapshotManager {
 public:
  // The same bound as the handler's other per-conversation tables.
  static constexpr size_t kMaxConversations = 4096;

  explicit PromptSnapshotManager(size_t max_conversations = kMaxConversations);

  // Stores the messages (copied) with both signatures, taking over the tool
  // definitions of the snapshot it replaces. Null, and nothing stored, for
  // an empty id or list.
  SnapshotPtr Freeze(const std::string& conversation_id, const std::vector<fc::FCMessage>& messages,
                     const std::string& model_sig, const std::string& tools_sig);
  // Replaces block 4 with the given messages; a snapshot without a block-4
  // range, or none, is left as it is.
  void PatchBlock4(const std::string& conversation_id, const std::vector<fc::FCMessage>& messages);
  // Records the tool definitions in the conversation's snapshot; with
  // only_when_empty, only when it holds none yet.
  void RecordToolDefs(const std::string& conversation_id, std::vector<fc::FCToolDef> defs, bool only_when_empty);
  SnapshotPtr GetFrozen(const std::string& conversation_id);
  bool IsFrozen(const std::string& conversation_id, const std::string& model_sig, const std::string& tools_sig,
                const std::string& content_hash);
  void Invalidate(const std::string& conversation_id);
  void ClearAll();
  size_t Size() const;

 private:
  // Under mu_: the slot of an id (null when absent), now most recent.
  SnapshotPtr* use(const std::string& conversation_id);
  void put(const std::string& conversation_id, SnapshotPtr snap);

  struct Slot {
    SnapshotPtr snap;
    std::list<std::string>::iterator pos;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Slot> snapshots_;
  std::list<std::string> order_;  // least recently used first
  size_t max_conversations_;
};

// A system message marked as a prompt-cache breakpoint (blocks 1 to 4).
fc::FCMessage cachedSystemMessage(std::string content);

// SHA-256 (lower-case hex) of the model name; "" for "".
std::string computeModelSignature(std::string_view model);
// SHA-256 of the names sorted (in a copy) and joined with ","; "" for none.
std::string computeToolsSignature(std::vector<std::string> names);
// SHA-256 of all contents concatenated.
std::string computeContentHash(const std::vector<fc::FCMessage>& messages);

}  // namespace tovarin::chat::handler
