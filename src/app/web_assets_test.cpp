#include "app/web_assets.hpp"

#include <gtest/gtest.h>

namespace tovarin::app {
namespace {

// The build lays the web application into the program: its page, and
// every file the page names under /assets/. Built without it, the set is
// empty and the API runs alone.
TEST(WebAssets, TheBuildEmbedsTheWebFolder) {
  auto fs = DistFS();
  auto missing = fs->ReadFile("dist/personal/assets/app.js");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open dist/personal/assets/app.js: file does not exist");
  if (!TOVARIN_WEB_BUILT) {
    EXPECT_EQ(fs->Size(), 0u);
    return;
  }
  auto index = fs->ReadFile(kDistIndexPath);
  ASSERT_TRUE(index.has_value()) << index.error().message();
  EXPECT_TRUE(index->starts_with("<!doctype html>"));
  EXPECT_NE(index->find(R"(<div id="app">)"), std::string_view::npos);
  int named = 0;
  for (size_t p = 0; (p = index->find("\"/assets/", p)) != std::string_view::npos; ++p) {
    const size_t end = index->find('"', p + 1);
    const std::string name = "dist/personal" + std::string(index->substr(p + 1, end - p - 1));
    EXPECT_TRUE(fs->ReadFile(name).has_value()) << name;
    ++named;
  }
  EXPECT_GE(named, 2);  // at least the theme script and the application
}

}  // namespace
}  // namespace tovarin::app
