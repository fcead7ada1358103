// The two costs of every chat turn on the database: appending a message
// through the serial repository, and reading a conversation's newest page.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "storage/db.hpp"
#include "storage/message_repository.hpp"
#include "storage/migrate.hpp"

namespace tovarin::storage {
namespace {

// A migrated database in a fresh folder, removed at the end.
struct BenchDB {
  std::string dir;
  DBPtr db;

  BenchDB() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovarin-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    auto opened = NewDB(dir + "/tovarin.db");
    if (!opened || !RunMigrations(Context(), **opened)) std::abort();
    db = *opened;
  }
  ~BenchDB() {
    (void)db->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void Session(const std::string& id) {
    (void)db->Exec(Context(), "INSERT OR IGNORE INTO chat.sessions (id, tenant_id, user_id) VALUES (?, 'default', 'u')",
                   {id});
  }
};

// Index variants: 0 as this migration makes the tables (no index over the
// session), 1 with the chat service's plain index over session_id, 2 with an
// index over (session_id, created_at), which serves both statements.
void AddIndex(BenchDB& bench, int64_t variant) {
  if (variant == 1) {
    (void)bench.db->Exec(Context(), "CREATE INDEX IF NOT EXISTS chat.idx_messages_session_id ON messages(session_id)");
  } else if (variant == 2) {
    (void)bench.db->Exec(Context(),
                         "CREATE INDEX IF NOT EXISTS chat.idx_messages_session_created ON messages(session_id, "
                         "created_at)");
  }
}

// n messages in one conversation, a second apart, ending an hour ago.
void Prefill(benchmark::State& state, BenchDB& bench, const std::string& conv, int64_t n) {
  bench.Session(conv);
  const Context ctx;
  auto st = bench.db->Transaction(ctx, [&](Tx& tx) -> Status {
    const Time base = Time::Now().Add(std::chrono::hours(-1)).Add(std::chrono::seconds(-n));
    for (int64_t i = 0; i < n; ++i) {
      TOVARIN_TRY(tx.Exec(ctx,
                          "INSERT INTO chat.messages (id, tenant_id, session_id, role, content, created_at) "
                          "VALUES (?, 'default', ?, ?, ?, ?)",
                          {"m" + std::to_string(i), conv, (i % 2) ? "assistant" : "user", std::string(300, 'y'),
                           base.Add(std::chrono::seconds(i))}));
    }
    return Ok();
  });
  if (!st) state.SkipWithError(st.error().message().c_str());
}

// Inserts per second of SerialMessageRepository::Save into one conversation
// that already holds range(0) messages.
void BM_SerialInsert(benchmark::State& state) {
  BenchDB bench;
  Prefill(state, bench, "conv", state.range(0));
  AddIndex(bench, state.range(1));
  auto repo = NewSerialMessageRepository(NewMessageRepository(bench.db));
  const std::string content(400, 'x');
  for (auto _ : state) {
    auto id = repo->Save(Context(), "default", "conv", "assistant", content);
    if (!id) state.SkipWithError(id.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SerialInsert)
    ->ArgNames({"prefill", "index"})
    ->Args({0, 0})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Args({100000, 2})
    ->Iterations(1000)
    ->UseRealTime();

// ListBySession(200, 0) over a conversation of 100,000 messages: the page
// the chat service reads at every turn.
void BM_NewestPage(benchmark::State& state) {
  BenchDB bench;
  Prefill(state, bench, "big", 100000);
  AddIndex(bench, state.range(0));
  auto repo = NewMessageRepository(bench.db);
  for (auto _ : state) {
    auto page = repo->ListBySession(Context(), "big", 200, 0);
    if (!page || page->size() != 200) state.SkipWithError("short page");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_NewestPage)->ArgName("index")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovarin::storage
