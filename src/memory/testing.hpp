// Test doubles of the memory area: a store wrapper that counts calls and
// fails the ones it is told to, a scratch database with the real memory and
// vector stores, and the loopback embedding service scripted with fixed
// vectors for chosen texts. Linked only by tests and benchmarks.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fixtures/fake_embeddings.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/middleware/identity.hpp"
#include "llm/embedding.hpp"
#include "memory/types.hpp"
#include "storage/test_support.hpp"

namespace tovarin::memory::testing {

// Passes every call to the real store, counting them; fails the saves of
// the listed layers and, when told, every read.
class FlakyStorage final : public MemoryStorage {
 public:
  // The inner store must not be null: the calls are forwarded without a check.
  explicit FlakyStorage(std::shared_ptr<MemoryStorage> inner) : inner_(std::move(inner)) {}

  // These switches are plain fields, unlike the atomic counters, so set them before other threads
  // start calling.
  std::set<std::string> fail_save_layers;
  bool fail_search = false;
  bool fail_query = false;
  std::atomic<int> saves{0}, queries{0}, searches{0};

  // Adds Query and SearchFTS calls, failed ones included. CountByLayer is passed on uncounted and
  // so is not part of the sum.
  int Reads() const { return queries + searches; }

  Result<std::map<MemoryLayer, int64_t>> CountByLayer(const Context& ctx, const std::string& user_id) override {
    return inner_->CountByLayer(ctx, user_id);
  }
  Status Delete(const Context& ctx, const std::string& memory_id) override { return inner_->Delete(ctx, memory_id); }
  Status IncrementAccess(const Context& ctx, const std::string& memory_id) override {
    return inner_->IncrementAccess(ctx, memory_id);
  }
  Result<std::vector<Memory>> Query(const Context& ctx, const std::string& user_id, const MemoryLayer& layer,
                                    const std::string& session_id, int64_t limit, int64_t offset) override {
    // Counted before the failure check, so an injected failure still shows up as an attempt. The
    // inner store is not reached in that case.
    ++queries;
    if (fail_query) return Fail("injected query failure");
    return inner_->Query(ctx, user_id, layer, session_id, limit, offset);
  }
  Result<Memory> Save(const Context& ctx, Memory* m) override {
    ++saves;
    // The failure depends on the memory's layer, so a test can break L2 saves and let L3 saves
    // through. A null memory skips the check and goes to the inner store.
    if (m && fail_save_layers.contains(m->layer)) return Fail("injected save failure");
    return inner_->Save(ctx, m);
  }
  Result<std::vector<Memory>> SearchFTS(const Context& ctx, const std::string& user_id, const std::string& query,
                                        int64_t limit) override {
    ++searches;
    // Separate from fail_query, so a test can cut off the keyword search while the candidate read
    // still works.
    if (fail_search) return Fail("injected search failure");
    return inner_->SearchFTS(ctx, user_id, query, limit);
  }
  Status Update(const Context& ctx, const std::string& memory_id, const std::string& content, double importance,
                const std::optional<std::map<std::string, Json>>& metadata) override {
    return inner_->Update(ctx, memory_id, content, importance, metadata);
  }
  Status UpdateSidecar(const Context& ctx, const std::string& memory_id, const std::string& topic,
                       const std::vector<std::string>& entities, const std::vector<std::string>& actions) override {
    return inner_->UpdateSidecar(ctx, memory_id, topic, entities, actions);
  }
  Status UpdateSidecarBySession(const Context& ctx, const std::string& user_id, const std::string& session_id,
                                const std::string& topic, const std::vector<std::string>& entities,
                                const std::vector<std::string>& actions) override {
    return inner_->UpdateSidecarBySession(ctx, user_id, session_id, topic, entities, actions);
  }

 private:
  std::shared_ptr<MemoryStorage> inner_;
};

// The "/v1/embeddings" fake answering fixed vectors for chosen texts and a
// vector derived from the text for any other, of dim numbers.
class ScriptedEmbeddings {
 public:
  // The handler captures the vector map through a shared pointer and dim by value, not this
  // object. Vectors added later with Fix are therefore seen by the handler already registered.
  explicit ScriptedEmbeddings(int dim) : dim_(dim), fixed_(std::make_shared<std::map<std::string, std::vector<double>>>()) {
    auto fixed = fixed_;
    service_.server().OnFunc("POST", service_.Path(), [fixed, dim](const fixtures::Captured& c) {
      Json data = Json::array();
      // A body that is not JSON or has no "input" is still answered with 200 and an empty data
      // list.
      if (c.json && c.json->contains("input")) {
        const Json& in = (*c.json)["input"];
        std::vector<std::string> texts;
        // The input may be one string or an array of strings; both end up in texts, so the reply
        // has one shape.
        if (in.is_string()) texts.push_back(in.get<std::string>());
        if (in.is_array()) {
          for (const auto& t : in) texts.push_back(t.get<std::string>());
        }
        for (size_t i = 0; i < texts.size(); ++i) {
          const auto it = fixed->find(texts[i]);
          // The index is the text's place in this request, which ties each vector to its text. A
          // fixed vector is sent with whatever length it was given; dim applies only to the
          // derived ones.
          data.push_back(Json{{"object", "embedding"},
                              {"index", i},
                              {"embedding", it != fixed->end() ? it->second : fixtures::FakeVector(texts[i], dim)}});
        }
      }
      return fixtures::JsonReply(200, Json{{"object", "list"}, {"data", data}, {"model", "fake-embedding"}});
    });
  }
  // Set before the first request.
  void Fix(const std::string& text, std::vector<double> v) { (*fixed_)[text] = std::move(v); }
  // Each call makes a new client on the same loopback service and asks for dim_ numbers, so the
  // clients' requests all show up in Texts. Keep this object alive while a client is in use.
  std::shared_ptr<llm::OpenAIEmbeddingClient> Client(const std::string& model = "embed-test") const {
    return llm::NewOpenAIEmbeddingClient("sk-test", service_.BaseURL(), model, dim_);
  }
  // Every text sent, in order.
  std::vector<std::string> Texts() const {
    // Flattens the requests: a single text followed by a batch of three gives four entries, so the
    // borders between requests are lost. Bodies without "input" are skipped.
    std::vector<std::string> out;
    for (const auto& body : service_.Bodies()) {
      if (!body.is_object() || !body.contains("input")) continue;
      const Json& in = body["input"];
      if (in.is_string()) out.push_back(in.get<std::string>());
      if (in.is_array()) {
        for (const auto& t : in) out.push_back(t.get<std::string>());
      }
    }
    return out;
  }
  fixtures::FakeEmbeddingService& service() { return service_; }
  int dim() const { return dim_; }

 private:
  int dim_;
  std::shared_ptr<std::map<std::string, std::vector<double>>> fixed_;
  fixtures::FakeEmbeddingService service_;
};

// A migrated scratch database with the memory and vector stores, a flaky
// wrapper over the memory store and the owner's call context.
class MemoryDB : public storage::testing::DBFixture {
 protected:
  // The base runs first because the two repositories are built on its db_. The wrapper comes last,
  // over the finished repo_.
  void SetUp() override {
    DBFixture::SetUp();
    repo_ = storage::NewMemoryRepository(db_, logging::Logger());
    vectors_ = storage::NewMemoryEmbeddingRepository(db_, logging::Logger());
    repo_->SetEmbeddingRepo(vectors_);
    // store_ and repo_ share one database: rows written through repo_ are visible through store_
    // without being counted there.
    store_ = std::make_shared<FlakyStorage>(repo_);
  }

  // Saves through repo_, past the wrapper, so neither its save counter nor its failing layers
  // apply. Returns the row as the store gave it back, or an empty Memory after marking the test
  // failed.
  Memory Put(const std::string& layer, const std::string& content, double importance = 0.5,
             const std::string& session = "s1", const std::string& user = "lite-admin") {
    Memory m;
    m.user_id = user;
    m.session_id = session;
    m.layer = layer;
    m.content = content;
    m.importance = importance;
    auto saved = repo_->Save(ctx_, &m);
    // The text after << is built only when the check fails, so error() is not asked of a good
    // result.
    EXPECT_TRUE(saved) << saved.error().message();
    return saved ? *saved : Memory{};
  }

  // Reads through repo_ with an empty user id, again uncounted. It asks for 100 rows at most, so a
  // test that stores more must not use it to count them.
  std::vector<Memory> All(const std::string& layer = "", const std::string& session = "") {
    auto rows = repo_->Query(ctx_, "", layer, session, 100, 0);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<Memory>{};
  }

  // The owner is the same "lite-admin" that Put uses by default, so the context and the stored
  // rows agree. A test that passes another user to Put still calls with this owner.
  Context ctx_ = middleware::WithMemoryOwner(Context(), "default", "lite-admin");
  std::shared_ptr<storage::MemoryRepository> repo_;
  std::shared_ptr<storage::MemoryEmbeddingRepository> vectors_;
  std::shared_ptr<FlakyStorage> store_;
};

}  // namespace tovarin::memory::testing
