/*
 * Checks how snapshots are frozen, patched, carried over and evicted, and how the signatures
 * behave. The tests compare snapshot and list pointers as well as contents, since replacing
 * objects instead of editing them is what protects a turn that still holds the old ones. One test
 * runs a patching thread against a reader to check this under real concurrency.
 */
#include "chat/handler/prompt_snapshot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tovarin::chat::handler {
namespace {

fc::FCMessage Sys(std::string content) { return cachedSystemMessage(std::move(content)); }

// The name is all these tests need to tell two definitions apart.
fc::FCToolDef Def(std::string name) {
  fc::FCToolDef d;
  d.function.name = std::move(name);
  return d;
}

TEST(PromptSnapshotManager, FindsTheBlock4Range) {
  // The expected end is one past the last block-4 message. The rows cover a single marker at the
  // end, a bracketed heading that is not a block-4 marker, and two markers with an unmarked
  // message between them, which falls inside the range.
  struct Case {
    std::vector<std::string> contents;
    int start, end;
  } cases[] = {
      {{"b1", "persona", "[MODEL_GUIDE]\n", "[MEMORY_SNAPSHOT]\nx"}, 3, 4},
      {{"b1", "[ACTIVE_GOAL]\nobjective=x"}, -1, 0},
      {{"b1", "[RELATED_SESSIONS]\n", "mid", "[MEMORY_SNAPSHOT]\n", "tail"}, 1, 4},
  };
  for (const auto& c : cases) {
    // A new manager for each row, so nothing carries over under the shared id c1.
    PromptSnapshotManager m;
    std::vector<fc::FCMessage> msgs;
    for (const auto& s : c.contents) msgs.push_back(Sys(s));
    auto snap = m.Freeze("c1", msgs, "ms", "ts");
    ASSERT_NE(snap, nullptr);
    // The message count names the failing row, as the rows have 4, 2 and 5 messages.
    EXPECT_EQ(snap->Block4Start, c.start) << c.contents.size();
    EXPECT_EQ(snap->Block4End, c.end) << c.contents.size();
  }
  // No range: a patch changes nothing.
  PromptSnapshotManager m;
  auto snap = m.Freeze("c1", {Sys("b1"), Sys("[ACTIVE_GOAL]\n")}, "ms", "ts");
  m.PatchBlock4("c1", {Sys("[MEMORY_SNAPSHOT]\nnew")});
  // Compares pointers: the very same snapshot is still installed, not an equal copy.
  EXPECT_EQ(m.GetFrozen("c1"), snap);
}

TEST(PromptSnapshotManager, PatchInstallsNewListsAndHash) {
  PromptSnapshotManager m;
  auto before = m.Freeze("c1", {Sys("b1"), Sys("p"), Sys("g"), Sys("[MEMORY_SNAPSHOT]\nold")}, "ms", "ts");
  // Stands for a turn that took its list before the patch.
  MessageList held = before->GetSystemMessages();
  m.PatchBlock4("c1", {Sys("[MEMORY_SNAPSHOT]\nnew"), Sys("[RELATED_SESSIONS]\n1=x")});
  auto after = m.GetFrozen("c1");
  // Three messages stay and one is replaced by two, 3 + 2 = 5; the range grows from 3..4 to 3..5.
  ASSERT_EQ(after->FrozenBlocks->size(), 5u);
  EXPECT_EQ(after->Block4Start, 3);
  EXPECT_EQ(after->Block4End, 5);
  EXPECT_NE(after->ContentHash, before->ContentHash);
  EXPECT_EQ(after->ContentHash, computeContentHash(*after->Blocks));
  EXPECT_EQ(*after->Blocks, *after->FrozenBlocks);
  EXPECT_NE(after->Blocks, after->FrozenBlocks);  // two independent lists
  EXPECT_EQ(held->size(), 4u);                   // the old list is untouched
  EXPECT_EQ((*held)[3].content, "[MEMORY_SNAPSHOT]\nold");
  EXPECT_TRUE(m.IsFrozen("c1", "ms", "ts", after->ContentHash));
  // A match needs all three values. This line changes the model signature, the next one passes the
  // hash from before the patch.
  EXPECT_FALSE(m.IsFrozen("c1", "other", "ts", after->ContentHash));
  EXPECT_FALSE(m.IsFrozen("c1", "ms", "ts", before->ContentHash));
}

TEST(PromptSnapshotManager, ToolDefinitionsCarryOverAFreeze) {
  PromptSnapshotManager m;
  EXPECT_EQ(m.Freeze("", {Sys("b1")}, "ms", "ts"), nullptr);
  EXPECT_EQ(m.Freeze("c1", {}, "ms", "ts"), nullptr);
  EXPECT_EQ(m.Size(), 0u);

  m.Freeze("c1", {Sys("b1")}, "ms", "ts");
  // The replaced snapshot had no definitions, so the new one has none to take over.
  EXPECT_FALSE(m.Freeze("c1", {Sys("b1")}, "ms2", "ts")->HasToolDefs());
  m.RecordToolDefs("c1", {Def("spawn_worker")}, false);
  m.RecordToolDefs("c1", {Def("other")}, true);  // only when none yet
  // The model signature and the text both differ, yet the definitions recorded for the
  // conversation stay. The name below also shows that the second RecordToolDefs did not replace
  // the first.
  auto again = m.Freeze("c1", {Sys("b1 rebuilt")}, "ms3", "ts");
  ASSERT_TRUE(again->HasToolDefs());
  EXPECT_EQ((*again->FrozenToolDefs)[0].function.name, "spawn_worker");

  m.Invalidate("c1");
  EXPECT_EQ(m.GetFrozen("c1"), nullptr);
  m.Freeze("c2", {Sys("b1")}, "ms", "ts");
  m.ClearAll();
  EXPECT_EQ(m.Size(), 0u);
}

TEST(PromptSnapshotManager, KeepsTheMostRecentConversations) {
  PromptSnapshotManager m(2);
  m.Freeze("a", {Sys("x")}, "", "");
  m.Freeze("b", {Sys("x")}, "", "");
  ASSERT_NE(m.GetFrozen("a"), nullptr);  // a is now the most recent
  // The table is full with b as the least recent, so b makes room for c.
  m.Freeze("c", {Sys("x")}, "", "");
  EXPECT_EQ(m.GetFrozen("b"), nullptr);
  EXPECT_NE(m.GetFrozen("a"), nullptr);
  EXPECT_NE(m.GetFrozen("c"), nullptr);
}

TEST(PromptSnapshotManager, ATurnKeepsItsListsWhileAnotherPatches) {
  PromptSnapshotManager m;
  m.Freeze("c1", {Sys("b1"), Sys("[MEMORY_SNAPSHOT]\n0")}, "ms", "ts");
  std::atomic<bool> stop{false};
  std::thread patcher([&] {
    // Each patch puts one message in place of one, so the list keeps two messages and block 4
    // stays at index 1, which the reader relies on.
    for (int i = 1; !stop.load(); ++i) m.PatchBlock4("c1", {Sys("[MEMORY_SNAPSHOT]\n" + std::to_string(i))});
  });
  for (int i = 0; i < 2000; ++i) {
    // List and hash must come from this one snapshot; a second GetFrozen call could return a later
    // patch whose hash does not fit the list.
    auto snap = m.GetFrozen("c1");
    MessageList list = snap->GetSystemMessages();
    std::string first = (*list)[1].content;
    // The list held stays as it was handed out, and matches its own hash.
    EXPECT_EQ(computeContentHash(*list), snap->ContentHash);
    EXPECT_EQ((*list)[1].content, first);
    EXPECT_EQ(list->size(), 2u);
  }
  // The patcher loops until it sees the flag, so joining before setting it would never return.
  stop = true;
  patcher.join();
}

TEST(PromptSignatures, OrderFreeAndEmpty) {
  EXPECT_EQ(computeToolsSignature({"b", "a"}), computeToolsSignature({"a", "b"}));
  EXPECT_EQ(computeToolsSignature({}), "");
  EXPECT_EQ(computeModelSignature(""), "");
  // The well-known SHA-256 digest of "abc", which also fixes the lower-case hex form.
  EXPECT_EQ(computeModelSignature("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Both sides hash the bytes "abc", since contents are joined without a separator.
  EXPECT_EQ(computeContentHash({Sys("a"), Sys("bc")}), computeModelSignature("abc"));
}

}  // namespace
}  // namespace tovarin::chat::handler
