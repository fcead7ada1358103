// What storing a chat turn costs on a database that already holds 100,000
// messages (1,000 conversations of 100): the start transaction, a progress
// save of the growing answer, the final write with its full-text refresh,
// and one whole turn (start, ten progress saves, final). No hub is set, so
// only the database work is measured.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "chat/handler/chat_lite_handler.hpp"
#include "chat/handler/conversation.hpp"
#include "storage/db.hpp"
#include "storage/migrate.hpp"

namespace tovarin::chat::handler {
namespace {

constexpr int kConversations = 1000;
constexpr int kPerConversation = 100;

// The filled database and a chat handler that has nothing but this database set. The tables must
// exist before Prefill, and the handler gets the database only after it, so the stored history
// does not pass through the handler's own write path.
struct PersistBench {
  std::string dir;
  storage::DBPtr db;
  std::shared_ptr<ChatLiteHandler> handler;
  int64_t next = 0;

  PersistBench() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovarin-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    auto opened = storage::NewDB(dir + "/tovarin.db");
    if (!opened || !storage::RunMigrations(Context(), **opened)) std::abort();
    db = *opened;
    // A conversation handler is made just for its migration and then dropped; the benchmarks use
    // only the chat handler.
    if (!NewConversationHandler(db)->AutoMigrate()) std::abort();
    Prefill();
    handler = NewChatLiteHandler(nullptr, nullptr, "", {});
    handler->SetDB(db);
  }
  ~PersistBench() {
    (void)db->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  void Prefill() {
    const Context ctx;
    const Time base = Time::Now().Add(std::chrono::hours(-24));
    auto st = db->Transaction(ctx, [&](storage::Tx& tx) -> Status {
      for (int c = 0; c < kConversations; ++c) {
        const std::string conv = "conv-" + std::to_string(c);
        TOVARIN_TRY(tx.Exec(ctx,
                            "INSERT INTO chat.sessions (id, tenant_id, user_id, account_id, title, created_at, "
                            "updated_at) VALUES (?, 'default', 'u', '', 't', ?, ?)",
                            {conv, base, base}));
        for (int i = 0; i < kPerConversation; ++i) {
          const std::string id = conv + "-m" + std::to_string(i);
          // Even messages are questions of 120 bytes, odd ones answers of 600.
          const bool answer = i % 2 == 1;
          const std::string text(answer ? 600 : 120, answer ? 'a' : 'q');
          TOVARIN_TRY(tx.Exec(ctx,
                              "INSERT INTO chat.messages (id, tenant_id, session_id, role, content, created_at, "
                              "status, request_id, seq) VALUES (?, 'default', ?, ?, ?, ?, 'done', ?, ?)",
                              {id, conv, answer ? "assistant" : "user", text,
                               base.Add(std::chrono::seconds(c * kPerConversation + i)),
                               conv + "-r" + std::to_string(i / 2), i + 1}));
          // Only answers get a full-text row here, which makes 50,000 rows for the 100,000
          // messages.
          if (answer) {
            TOVARIN_TRY(tx.Exec(ctx, "INSERT INTO conversations_fts VALUES (?, ?, 'assistant', ?)", {conv, id, text}));
          }
        }
      }
      return Ok();
    });
    if (!st) std::abort();
  }

  // A new turn in one of the existing conversations.
  chatTurn Start() {
    // The counter is shared by all the benchmarks, so a request id such as bench-1500 is used once
    // per run, and its prefix keeps it apart from the stored conv- ids. The conversations are
    // taken in turn: turn 1500 goes to conv-500.
    const int64_t n = next++;
    auto turn = handler->persistTurnStart(TurnOwner{.tenant_id = "default", .user_id = "u"},
                                          "conv-" + std::to_string(n % kConversations), "a question of some length",
                                          "bench-" + std::to_string(n));
    if (!turn) std::abort();
    return *turn;
  }
};

// One instance serves the whole program, so the fill runs once. Turns added by one benchmark stay
// in the database for the next.
PersistBench& Bench() {
  static PersistBench* bench = new PersistBench();
  return *bench;
}

// Returns exactly n bytes, not characters. The phrase is 30 bytes in UTF-8, so 2048 takes 69
// copies (2070 bytes), cut back to size. Mixing Chinese and English gives the full-text refresh
// both kinds of text.
std::string Text(size_t n) {
  std::string s;
  while (s.size() < n) s += "答案的一部分 some words ";
  s.resize(n);
  return s;
}

void BM_PersistTurnStart(benchmark::State& state) {
  auto& b = Bench();
  for (auto _ : state) benchmark::DoNotOptimize(b.Start());
}
BENCHMARK(BM_PersistTurnStart)->Unit(benchmark::kMicrosecond);

void BM_UpsertAssistantProgress(benchmark::State& state) {
  auto& b = Bench();
  // The turn is started outside the timing, and each iteration saves to this same turn, so the
  // loop measures repeated saves of one answer.
  const chatTurn turn = b.Start();
  const std::string text = Text(static_cast<size_t>(state.range(0)));
  for (auto _ : state) b.handler->upsertAssistantProgress(turn, text);
}
BENCHMARK(BM_UpsertAssistantProgress)->Arg(2 << 10)->Arg(20 << 10)->Unit(benchmark::kMicrosecond);

void BM_PersistTurnFinal(benchmark::State& state) {
  auto& b = Bench();
  // One turn is finalized again and again; from the second iteration on, the call meets a turn
  // already stored as done.
  const chatTurn turn = b.Start();
  const std::string text = Text(static_cast<size_t>(state.range(0)));
  const persistUsage usage{.model = "m", .prompt_tokens = 900, .completion_tokens = 300, .total_tokens = 1200};
  for (auto _ : state) b.handler->persistTurnFinal(Context(), turn, "done", text, "", usage, "");
}
BENCHMARK(BM_PersistTurnFinal)->Arg(2 << 10)->Arg(20 << 10)->Unit(benchmark::kMicrosecond);

void BM_WholeTurnPersistence(benchmark::State& state) {
  auto& b = Bench();
  const std::string full = Text(static_cast<size_t>(state.range(0)));
  const persistUsage usage{.model = "m", .prompt_tokens = 900, .completion_tokens = 300, .total_tokens = 1200};
  for (auto _ : state) {
    const chatTurn turn = b.Start();
    // Saves a growing prefix, as a streamed answer would. Multiplying before dividing makes step
    // 10 the full text even when the size is not a multiple of 10: of 2048 bytes, step 3 saves 614
    // and step 10 all 2048.
    for (size_t i = 1; i <= 10; ++i) b.handler->upsertAssistantProgress(turn, full.substr(0, full.size() * i / 10));
    b.handler->persistTurnFinal(Context(), turn, "done", full, "", usage, "");
    // The exit step runs after the final write and is counted as part of the turn.
    b.handler->finalizeTurnOnExit(turn);
  }
}
BENCHMARK(BM_WholeTurnPersistence)->Arg(2 << 10)->Arg(20 << 10)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tovarin::chat::handler
