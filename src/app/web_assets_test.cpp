#include "app/web_assets.hpp"

#include <gtest/gtest.h>

namespace tovarin::app {
namespace {

// The build lays web/dist/personal/ into the program: for now its one
// placeholder page and no assets.
TEST(WebAssets, TheBuildEmbedsTheWebFolder) {
  auto fs = DistFS();
  auto index = fs->ReadFile(kDistIndexPath);
  ASSERT_TRUE(index.has_value()) << index.error().message();
  EXPECT_TRUE(index->starts_with("<!doctype html>"));
  EXPECT_NE(index->find("The backend is running"), std::string_view::npos);
  auto missing = fs->ReadFile("dist/personal/assets/app.js");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open dist/personal/assets/app.js: file does not exist");
}

}  // namespace
}  // namespace tovarin::app
