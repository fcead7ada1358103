// A migrated database in a fresh folder for the storage benchmarks. Every
// folder made is removed: by the destructor, and by Must before it stops
// the program on a failed set-up, so that no run leaves databases behind.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"
#include "storage/db.hpp"
#include "storage/migrate.hpp"

namespace tovarin::storage::bench {

// Folders made and not yet removed.
struct MadeFolders {
  std::mutex m;
  std::set<std::string> dirs;

  static MadeFolders& Get() {
    static MadeFolders* made = new MadeFolders();  // outlives every fixture
    return *made;
  }
  void Add(const std::string& dir) {
    std::lock_guard g(m);
    dirs.insert(dir);
  }
  void Remove(const std::string& dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::lock_guard g(m);
    dirs.erase(dir);
  }
  void RemoveAll() {
    std::lock_guard g(m);
    for (const auto& d : dirs) {
      std::error_code ec;
      std::filesystem::remove_all(d, ec);
    }
    dirs.clear();
  }
};

// Stops the program on a failed set-up, removing every folder first.
inline void Fatal(const std::string& what) {
  std::fprintf(stderr, "bench set-up failed: %s\n", what.c_str());
  MadeFolders::Get().RemoveAll();
  std::abort();
}

inline void Must(const Status& st) {
  if (!st) Fatal(st.error().message());
}

// prefix followed by i. Appended rather than "prefix" + std::to_string(i):
// GCC 12 at -O3 reports a false overlap (-Wrestrict) for that prepend.
inline std::string Numbered(std::string_view prefix, int64_t i) {
  std::string s(prefix);
  s += std::to_string(i);
  return s;
}

struct BenchDB {
  std::string dir;
  DBPtr db;

  BenchDB() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovarin-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) Fatal("mkdtemp");
    dir = tmpl;
    MadeFolders::Get().Add(dir);
    auto opened = NewDB(dir + "/tovarin.db");
    if (!opened) Fatal(opened.error().message());
    db = *opened;
    Must(RunMigrations(Context(), *db));
  }
  ~BenchDB() {
    if (db) (void)db->Close();
    MadeFolders::Get().Remove(dir);
  }
  BenchDB(const BenchDB&) = delete;
  BenchDB& operator=(const BenchDB&) = delete;
};

}  // namespace tovarin::storage::bench
