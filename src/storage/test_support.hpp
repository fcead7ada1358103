// Helpers for the storage tests: a fresh folder per test and a migrated
// database inside it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/test_util.hpp"
#include "storage/db.hpp"
#include "storage/migrate.hpp"

namespace tovarin::storage::testing {

using testutil::TempDir;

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
