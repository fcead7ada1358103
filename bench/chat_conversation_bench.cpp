// What the side bar's reads cost on a database of 100,000 and of 1,000,000
// messages spread over 1,000 conversations: the conversation list (the
// newest 100 with their message counts) and the search across
// conversations for a rare word (one message in 10,000) and a common one
// (every message), both through the full-text table. Each request runs
// through the handler as the page sends it; p50 and p95 are per request.
//
//   ./build-test/bench/tovarin_chat_conversation_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "chat/handler/conversation.hpp"
#include "foundation/auth/jwt.hpp"
#include "foundation/middleware/auth_middleware.hpp"
#include "net/router.hpp"
#include "net/testing.hpp"
#include "storage/db.hpp"
#include "storage/migrate.hpp"

namespace tovarin::chat::handler {
namespace {

constexpr int kConversations = 1000;

// A filled database with the two conversation routes served over it in process. The constructor
// works in a fixed order: open and migrate, let the handler migrate its own tables, fill them,
// then add the routes. Any failure on the way ends the program, so a benchmark never runs on a
// half-filled database.
struct ConversationBench {
  std::string dir;
  storage::DBPtr db;
  std::shared_ptr<ConversationHandler> handler;
  std::shared_ptr<auth::JWTService> jwt = auth::NewJWTService("bench-secret");
  net::Engine engine;
  net::Header auth;

  explicit ConversationBench(int64_t messages) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovarin-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    auto opened = storage::NewDB(dir + "/tovarin.db");
    if (!opened || !storage::RunMigrations(Context(), **opened)) std::abort();
    db = *opened;
    handler = NewConversationHandler(db);
    if (!handler->AutoMigrate()) std::abort();
    Prefill(messages);
    // Both routes sit behind the auth middleware, so checking the token is part of each measured
    // request.
    auto g = engine.Group("/api/v1/chat/conversations", middleware::AuthRequired(jwt));
    g.GET("", [h = handler](net::Request& c) { h->ListConversations(c); });
    g.GET("/search", [h = handler](net::Request& c) { h->SearchConversations(c); });
    // The user, tenant and account in the token are the same values Prefill stores in the sessions
    // (u, default, acc). Change them together, or the requests will ask for another owner's
    // conversations.
    auth.Set("Authorization",
             "Bearer " + jwt->GenerateTokenPairForAccount("u", "default", "admin", "acc").value().access_token);
  }
  ~ConversationBench() {
    (void)db->Close();
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  void Prefill(int64_t messages) {
    const Context ctx;
    const Time base = Time::Now().Add(std::chrono::hours(-24 * 30));
    // Whole division: 100,000 messages give 100 per conversation and 1,000,000 give 1,000. A total
    // below 1,000 would give none.
    const int64_t per = messages / kConversations;
    auto st = db->Transaction(ctx, [&](storage::Tx& tx) -> Status {
      for (int c = 0; c < kConversations; ++c) {
        const std::string conv = "conv-" + std::to_string(c);
        // Conversations are one second apart, so the newest-first order has no ties and conv-999
        // comes first.
        const Time updated = base.Add(std::chrono::seconds(c));
        TOVARIN_TRY(tx.Exec(ctx,
                            "INSERT INTO chat.sessions (id, tenant_id, user_id, account_id, title, created_at, "
                            "updated_at) VALUES (?, 'default', 'u', 'acc', ?, ?, ?)",
                            {conv, "title " + conv, base, updated}));
        for (int64_t i = 0; i < per; ++i) {
          // Numbers the messages across all conversations: with 100 per conversation, message 5 of
          // conv-3 is 305.
          const int64_t n = c * per + i;
          const std::string id = conv + "-m" + std::to_string(i);
          std::string text = "message " + std::to_string(n) + " about the project plan and topic" +
                             std::to_string(n % 97) + ", with some words to make it a realistic length for a chat";
          // The rare word lands in 10 of 100,000 messages and in 100 of 1,000,000, while "project"
          // is in the text of each one.
          if (n % 10000 == 0) text += " zebra";
          TOVARIN_TRY(tx.Exec(ctx,
                              "INSERT INTO chat.messages (id, tenant_id, session_id, role, content, created_at, "
                              "status, seq) VALUES (?, 'default', ?, ?, ?, ?, 'done', ?)",
                              {id, conv, i % 2 ? "assistant" : "user", text, base.Add(std::chrono::seconds(n)), i + 1}));
          // The full-text row is written here beside the message, with the same id, role and text,
          // because the searches go through this table.
          TOVARIN_TRY(tx.Exec(ctx, "INSERT INTO conversations_fts VALUES (?, ?, ?, ?)",
                              {conv, id, i % 2 ? "assistant" : "user", text}));
        }
      }
      return Ok();
    });
    if (!st) std::abort();
  }
};

// Builds the database for a size on first use and keeps it until the program ends, so the three
// benchmarks share it and the long fill runs once per size. Sharing works because they only send
// list and search requests.
ConversationBench& Bench(int64_t messages) {
  static std::map<int64_t, std::unique_ptr<ConversationBench>> benches;
  auto& b = benches[messages];
  if (!b) b = std::make_unique<ConversationBench>(messages);
  return *b;
}

// Serves target once per iteration and reports p50 and p95 in microseconds.
void RunRequests(benchmark::State& state, const std::string& target) {
  // Fetched before the loop, so a first-time fill is not timed.
  ConversationBench& b = Bench(state.range(0));
  std::vector<double> us;
  for (auto _ : state) {
    // Each request is timed separately because the library's own figure is an average, which hides
    // slow single requests.
    const auto t0 = std::chrono::steady_clock::now();
    auto a = net::testing::Get(b.engine, target, b.auth);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (a.status != 200) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(a.body.size());
  }
  std::sort(us.begin(), us.end());
  // Without samples, us.size() - 1 below would wrap around and the index would lie outside the
  // vector.
  if (us.empty()) return;
  state.counters["p50_us"] = us[us.size() / 2];
  // With 200 samples p50 is index 100 and p95 index 190. With the 20 of the common word search p95
  // is index 19, the slowest request.
  state.counters["p95_us"] = us[std::min(us.size() - 1, us.size() * 95 / 100)];
}

void BM_ListConversations(benchmark::State& state) { RunRequests(state, "/api/v1/chat/conversations"); }
void BM_SearchRareWord(benchmark::State& state) { RunRequests(state, "/api/v1/chat/conversations/search?q=zebra"); }
void BM_SearchCommonWord(benchmark::State& state) {
  RunRequests(state, "/api/v1/chat/conversations/search?q=project");
}

BENCHMARK(BM_ListConversations)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_SearchRareWord)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_SearchCommonWord)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond)->Iterations(20);

}  // namespace
}  // namespace tovarin::chat::handler
