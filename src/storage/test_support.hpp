// Helpers for the storage tests: a fresh folder per test and a migrated
// database inside it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "storage/db.hpp"
#include "storage/migrate.hpp"

namespace tovarin::storage::testing {

// A new empty folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovarin-storage-XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    if (made) path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return (std::filesystem::path(path_) / name).string(); }

 private:
  std::string path_;
};

// A migrated database in its own folder.
class DBFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = NewDB(dir_.File("tovarin.db"));
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
    auto st = RunMigrations(Context(), *db_);
    ASSERT_TRUE(st) << st.error().message();
  }
  void TearDown() override {
    if (db_) (void)db_->Close();
  }

  TempDir dir_;
  DBPtr db_;
};

}  // namespace tovarin::storage::testing
