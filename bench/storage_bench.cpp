// The two costs of every chat turn on the database: appending a message
// through the serial repository, and reading a conversation's newest page.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_db.hpp"
#include "storage/db.hpp"
#include "storage/message_repository.hpp"
#include "storage/migrate.hpp"

namespace tovarin::storage {
namespace {

// A migrated database in a fresh folder, removed at the end.
struct BenchDB : bench::BenchDB {
  void Session(const std::string& id) {
    (void)db->Exec(Context(), "INSERT OR IGNORE INTO chat.sessions (id, tenant_id, user_id) VALUES (?, 'default', 'u')",
                   {id});
  }
};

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
                          {bench::Numbered("m", i), conv, (i % 2) ? "assistant" : "user", std::string(300, 'y'),
                           base.Add(std::chrono::seconds(i))}));
    }
    return Ok();
  });
  if (!st) state.SkipWithError(st.error().message().c_str());
}

// Inserts per second of SerialMessageRepository::Save into one conversation
// that already holds range(0) messages (the migration's index over
// (session_id, created_at) serves both the newest-message read and the
// insert's ordering). Each insert is one commit to the chat file, at the
// connection's synchronous=NORMAL; sync:2 sets that file back to FULL (a
// disk flush per commit, SQLite's default for attached files) for
// comparison.
void BM_SerialInsert(benchmark::State& state) {
  BenchDB bench;
  Prefill(state, bench, "conv", state.range(0));
  if (state.range(1) == 2) (void)bench.db->Exec(Context(), "PRAGMA chat.synchronous=FULL");
  auto repo = NewSerialMessageRepository(NewMessageRepository(bench.db));
  const std::string content(400, 'x');
  for (auto _ : state) {
    auto id = repo->Save(Context(), "default", "conv", "assistant", content);
    if (!id) state.SkipWithError(id.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SerialInsert)
    ->ArgNames({"prefill", "sync"})
    ->Args({0, 1})
    ->Args({100000, 1})
    ->Args({1000000, 1})
    ->Args({100000, 2})
    ->Iterations(2000)
    ->UseRealTime();

// The newest page of a conversation of range(0) messages: ListBySession
// with range(1) as the limit (50 is the default page, 200 the chat turn's).
void BM_NewestPage(benchmark::State& state) {
  BenchDB bench;
  Prefill(state, bench, "big", state.range(0));
  auto repo = NewMessageRepository(bench.db);
  const int limit = static_cast<int>(state.range(1));
  for (auto _ : state) {
    auto page = repo->ListBySession(Context(), "big", limit, 0);
    if (!page || static_cast<int>(page->size()) != limit) state.SkipWithError("short page");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_NewestPage)
    ->ArgNames({"messages", "limit"})
    ->Args({100000, 50})
    ->Args({100000, 200})
    ->Args({1000000, 50})
    ->Args({1000000, 200})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tovarin::storage
