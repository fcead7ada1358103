/*
 * Runs the memory manager against the database of the shared fixture and checks the rows, vectors
 * and error texts it leaves behind. A turn or tool result is stored through the manager, then read
 * back by layer. Summary embeddings run on the fixture's own task group, so a test has to settle
 * that group before it looks at vectors or counts embedding requests. Failures come from a store
 * told which layers to refuse and from a scripted embedding service.
 */
#include "memory/manager.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "memory/retriever.hpp"
#include "common/text.hpp"
#include "memory/testing.hpp"

namespace tovarin::memory {
namespace {

using namespace std::chrono_literals;

// Gives each test a manager without promoter, demoter, embedding client or embedding store; tests
// that need embeddings wire the last two themselves.
class Manager : public testing::MemoryDB {
 protected:
  void SetUp() override {
    MemoryDB::SetUp();
    manager_ = NewMemoryManager(store_, NewHybridRetriever(store_), nullptr, nullptr);
    // Replaces the process-wide task group before anything is stored, so that a test can wait for
    // its own embeddings and stop them.
    manager_->SetBackgroundTasks(&tasks_, 5s);
  }
  // The tasks stop before the base class tears down, because an embedding still running could
  // write its vector to the database.
  void TearDown() override {
    (void)tasks_.Stop(10s);
    MemoryDB::TearDown();
  }
  // Waits for the summary embeddings started so far.
  void Settle() { ASSERT_TRUE(tasks_.Wait(std::chrono::steady_clock::now() + 20s)); }

  // Declared before the manager, which keeps a plain pointer to it: members are destroyed in
  // reverse order, so the group outlives the manager.
  TaskGroup tasks_{"memory-test"};
  std::shared_ptr<memoryManagerImpl> manager_;
};

// A user or session id is taken over only if its JSON value is text. The number 42 and a null both
// give an empty field without failing the save, and the metadata itself is stored unchanged.
TEST_F(Manager, StoreTakesUserAndSessionOnlyFromTextMetadata) {
  struct Case {
    std::map<std::string, Json> metadata;
    std::string user, session;
  };
  const Case cases[] = {
      {{{"user_id", 42}, {"session_id", "s9"}}, "", "s9"},
      {{}, "", ""},
      {{{"user_id", "u7"}, {"session_id", Json(nullptr)}}, "u7", ""},
  };
  for (const auto& c : cases) {
    auto saved = manager_->Store(ctx_, "session", "note", c.metadata);
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(saved->user_id, c.user);
    EXPECT_EQ(saved->session_id, c.session);
    EXPECT_EQ(saved->layer, "session");
    EXPECT_EQ(saved->importance, 0.5);
    EXPECT_EQ(saved->metadata, c.metadata);
  }
}

// One turn becomes two memories: the whole exchange in L1, and in L3 the question with the summary
// of the answer. The answer here is short enough to be its own summary.
TEST_F(Manager, StoreConversationWritesTheTurnAndItsHistory) {
  ASSERT_TRUE(manager_->StoreConversation(ctx_, "s1", "lite-admin", "how are you?", "fine, thanks"));
  const auto l1 = All("L1");
  const auto l3 = All("L3");
  ASSERT_EQ(l1.size(), 1u);
  ASSERT_EQ(l3.size(), 1u);
  EXPECT_EQ(l1[0].content, "user: how are you?\nassistant: fine, thanks");
  EXPECT_EQ(l1[0].importance, 0.5);
  EXPECT_EQ(l1[0].user_id, "lite-admin");
  EXPECT_EQ(l1[0].session_id, "s1");
  // Comparing the dumped object as a whole also catches an extra key, which checks on single keys
  // would miss.
  EXPECT_EQ(Dump(Json(l1[0].metadata)),
            R"({"session_id":"s1","type":"conversation","user_id":"lite-admin"})");
  EXPECT_EQ(l3[0].content, "Q: how are you?\nA: fine, thanks");
  EXPECT_EQ(l3[0].importance, 0.6);
  EXPECT_EQ(Dump(Json(l3[0].metadata)),
            R"({"session_id":"s1","summary":"fine, thanks","type":"history","user_id":"lite-admin"})");
}

// The length test counts bytes but the cut counts code points. 101 letters lose the last one,
// while 60 characters of three bytes each make 180 bytes, pass the byte limit and still stay
// whole, as 60 is below 100.
TEST_F(Manager, SummaryIsCutToAHundredCodePointsOnlyPastAHundredBytes) {
  std::string cjk60;
  for (int i = 0; i < 60; ++i) cjk60 += "字";
  const std::pair<std::string, std::string> cases[] = {
      {std::string(100, 'a'), std::string(100, 'a')},
      {std::string(100, 'a') + "b", std::string(100, 'a')},
      {cjk60, cjk60},
  };
  int n = 0;
  for (const auto& [answer, summary] : cases) {
    // A session of its own for each case keeps the L3 lookup below at exactly one row.
    const std::string session = "sum" + std::to_string(n++);
    ASSERT_TRUE(manager_->StoreConversation(ctx_, session, "lite-admin", "q", answer));
    const auto l3 = All("L3", session);
    ASSERT_EQ(l3.size(), 1u);
    EXPECT_EQ(l3[0].content, "Q: q\nA: " + summary);
    EXPECT_EQ(l3[0].metadata.at("summary"), summary);
  }
}

// The saves run in the order L1, L3, embedding, and a failure ends the chain there.
TEST_F(Manager, FailedSavesStopWhatFollows) {
  testing::ScriptedEmbeddings fake(4);
  manager_->SetEmbeddingClient(fake.Client());
  manager_->SetEmbeddingStore(vectors_);

  store_->fail_save_layers = {"L1"};
  auto st = manager_->StoreConversation(ctx_, "s1", "lite-admin", "q", "a");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "memory.StoreConversation: save L1 context failed (session=s1): injected save failure");
  // A single save shows that L3 was not even tried after L1 failed.
  EXPECT_EQ(store_->saves, 1);
  EXPECT_TRUE(All().empty());

  store_->fail_save_layers = {"L3"};
  st = manager_->StoreConversation(ctx_, "s1", "lite-admin", "q", "a");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "memory.StoreConversation: save L3 history failed (session=s1): injected save failure");
  // The L1 row written before the L3 failure stays; the turn is not rolled back.
  EXPECT_EQ(All("L1").size(), 1u);
  EXPECT_TRUE(All("L3").empty());
  Settle();
  EXPECT_EQ(fake.service().Hits(), 0);
}

// Only the L3 memory gets a vector, computed from the summary alone and stored with the model's
// name.
TEST_F(Manager, SummaryVectorLandsUnderTheHistoryMemory) {
  testing::ScriptedEmbeddings fake(4);
  fake.Fix("the short answer", {1, 2, 3, 4});
  manager_->SetEmbeddingClient(fake.Client("embed-m1"));
  manager_->SetEmbeddingStore(vectors_);

  // The caller's context ends at once: the embedding does not depend on it.
  auto [caller, cancel] = WithCancel(ctx_);
  ASSERT_TRUE(manager_->StoreConversation(caller, "s1", "lite-admin", "the question", "the short answer"));
  cancel();
  Settle();

  EXPECT_EQ(fake.Texts(), std::vector<std::string>{"the short answer"});
  const auto l3 = All("L3");
  ASSERT_EQ(l3.size(), 1u);
  EXPECT_EQ(l3[0].embedding, (std::vector<double>{1, 2, 3, 4}));
  auto model = db_->Query(ctx_, "SELECT model FROM memory.memory_embeddings WHERE memory_id = ?", {l3[0].id});
  ASSERT_TRUE(model && model->size() == 1u);
  EXPECT_EQ((*model)[0].Text("model"), "embed-m1");
  EXPECT_TRUE(All("L1")[0].embedding.empty());
}

// Embedding trouble stays out of the caller's result: both turns are stored successfully and
// simply have no vector.
TEST_F(Manager, FailedOrSlowEmbeddingLeavesNoVectorAndNoError) {
  testing::ScriptedEmbeddings fake(4);
  manager_->SetEmbeddingClient(fake.Client());
  manager_->SetEmbeddingStore(vectors_);
  // The 200 ms limit is far below the 5 s reply delay set further down, so the second request has
  // to time out.
  manager_->SetBackgroundTasks(&tasks_, 200ms);

  fake.service().On(fixtures::FakeEmbeddingService::Error(500, "down"));
  ASSERT_TRUE(manager_->StoreConversation(ctx_, "fail", "lite-admin", "q", "a"));
  Settle();
  auto slow = fixtures::JsonReply(200, fixtures::EmbeddingAnswer({"a"}, {.dim = 4}, 4));
  slow.delay = 5s;
  fake.service().On(slow);
  ASSERT_TRUE(manager_->StoreConversation(ctx_, "slow", "lite-admin", "q", "a"));
  Settle();

  // Two requests for two turns: neither the error reply nor the timeout is followed by another
  // attempt.
  EXPECT_EQ(fake.service().Hits(), 2);
  for (const auto& m : All("L3")) EXPECT_TRUE(m.embedding.empty()) << m.session_id;
  EXPECT_EQ(db_->QueryInt(ctx_, "SELECT count(*) FROM memory.memory_embeddings").value_or(-1), 0);
}

// The first manager has a client but no embedding store, the second a store but no client. Both
// use the same task group, so one wait covers them.
TEST_F(Manager, NoEmbeddingWithoutClientOrStore) {
  testing::ScriptedEmbeddings fake(4);
  manager_->SetEmbeddingClient(fake.Client());
  ASSERT_TRUE(manager_->StoreConversation(ctx_, "s1", "lite-admin", "q", "a"));

  auto other = NewMemoryManager(store_, NewHybridRetriever(store_), nullptr, nullptr);
  other->SetBackgroundTasks(&tasks_);
  other->SetEmbeddingStore(vectors_);
  ASSERT_TRUE(other->StoreConversation(ctx_, "s2", "lite-admin", "q", "a"));
  Settle();
  EXPECT_EQ(fake.service().Hits(), 0);
}

TEST_F(Manager, StoreToolResultWritesTheResultAndItsPattern) {
  // The keys are given out of order on purpose; the map sorts them, which makes the L4 text the
  // same for equal parameters.
  const std::map<std::string, Json> params = {{"query", "weather"}, {"count", 3}, {"city", "杭州"}};
  ASSERT_TRUE(manager_->StoreToolResult(ctx_, "s1", "lite-admin", "web_search", params, "sunny"));
  const auto l1 = All("L1");
  const auto l4 = All("L4");
  ASSERT_EQ(l1.size(), 1u);
  ASSERT_EQ(l4.size(), 1u);
  EXPECT_EQ(l1[0].content, "tool web_search: sunny");
  EXPECT_EQ(l1[0].importance, 0.4);
  EXPECT_EQ(l1[0].metadata.at("type"), "tool_result");
  EXPECT_EQ(l4[0].content, "web_search:map[city:杭州 count:3 query:weather]:sunny");
  EXPECT_EQ(l4[0].importance, 0.5);
  EXPECT_EQ(l4[0].metadata.at("type"), "tool_pattern");
  EXPECT_EQ(l4[0].metadata.at("params"), Json({{"city", "杭州"}, {"count", 3}, {"query", "weather"}}));

  store_->fail_save_layers = {"L4"};
  auto st = manager_->StoreToolResult(ctx_, "s1", "lite-admin", "web_search", params, "rain");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "memory.StoreToolResult: save L4 pattern failed (tool=web_search): injected save failure");
  // The second L1 result remains although its L4 pattern failed.
  EXPECT_EQ(All("L1").size(), 2u);
}

TEST_F(Manager, ClearSessionRemovesEveryContextMemoryOfTheSession) {
  // 250 rows are more than the 100 the store answers at once, so clearing has to go on past the
  // first batch.
  for (int i = 0; i < 250; ++i) Put("L1", "turn " + std::to_string(i), 0.5, "gone");
  Put("L3", "history stays", 0.6, "gone");
  Put("L1", "other session stays", 0.5, "kept");

  ASSERT_TRUE(manager_->ClearSession(ctx_, "gone"));
  EXPECT_TRUE(All("L1", "gone").empty());
  EXPECT_EQ(All("L3", "gone").size(), 1u);
  EXPECT_EQ(All("L1", "kept").size(), 1u);

  auto st = manager_->ClearSession(Context(), "kept");
  ASSERT_FALSE(st);
  // Only the prefix is compared, since the rest of the text comes from the error underneath.
  EXPECT_TRUE(HasPrefix(st.error().message(), "memory.ClearSession: query session memories failed (session=kept): "));
}

}  // namespace
}  // namespace tovarin::memory
