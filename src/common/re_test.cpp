/*
 * Checks searching, replacing, splitting and error reporting through small literal cases. They
 * cover groups that take no part, malformed templates, empty matches and multi-byte text, where a
 * slip in the offsets would show. Invalid patterns must stay inert and give their reason.
 */
#include "common/re.hpp"

#include <gtest/gtest.h>

namespace tovarin {
namespace {

TEST(Regex, SearchesAnywhere) {
  static const Regex kWord(R"((?i)\bapi[_-]?key\b)");
  ASSERT_TRUE(kWord.ok()) << kWord.error();
  EXPECT_TRUE(kWord.Match("my API-Key is"));
  // "\b" needs a word boundary after "key", and the "s" is a word character.
  EXPECT_FALSE(kWord.Match("apikeys"));
  Regex pair(R"((\w+)=(\d+)?)");
  // The "x" has no "=" after it, so the leftmost match begins at "a".
  EXPECT_EQ(pair.FindSubmatch("x a=1 b="), (std::vector<std::string>{"a=1", "a", "1"}));
  EXPECT_EQ(pair.FindAllSubmatch("a=1 b=").size(), 2u);
  EXPECT_EQ(pair.FindAllSubmatch("a=1 b=")[1], (std::vector<std::string>{"b=", "b", ""}));
  EXPECT_EQ(pair.Find("none"), "");
  EXPECT_TRUE(pair.FindSubmatch("none").empty());
  // "." takes a whole character, and the last one has no follower, so two matches remain.
  EXPECT_EQ(Regex("中.").FindAll("中文中国中"), (std::vector<std::string>{"中文", "中国"}));
}

TEST(Regex, ReplacementTemplates) {
  Regex re(R"((?P<key>\w+):(\w+))");
  // The ";" lies outside the match and so ends each result.
  const std::pair<const char*, const char*> cases[] = {
      {"$2=$1", "v=k;"}, {"${2}x", "vx;"}, {"${key}!", "k!;"}, {"$$1", "$1;"},  {"$1x", ";"},
      {"$9", ";"},       {"${nope}", ";"}, {"$", "$;"},        {"${1", "${1;"}, {"a\\b", "a\\b;"},
  };
  for (const auto& [tmpl, want] : cases) EXPECT_EQ(re.ReplaceAll("k:v;", tmpl), want) << tmpl;
  EXPECT_EQ(re.ReplaceAllLiteral("k:v", "$1"), "$1");
  EXPECT_EQ(re.ReplaceAllFunc("a:b c:d", [](std::string_view m) { return std::string(m.size(), '*'); }), "*** ***");
}

TEST(Regex, EmptyMatchesStepWholeCharacters) {
  Regex star("a*");
  EXPECT_EQ(star.ReplaceAll("baaac", "-"), "-b-c-");
  // A step of one byte would put dashes inside the three-byte character.
  EXPECT_EQ(star.ReplaceAll("中b", "-"), "-中-b-");
  EXPECT_EQ(star.FindAll("baaac"), (std::vector<std::string>{"", "aaa", ""}));
  EXPECT_EQ(Regex(",\\s*").Split("a, b,c", -1), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Regex(",").Split("a,b,c", 2), (std::vector<std::string>{"a", "b,c"}));
  EXPECT_EQ(Regex("^x").ReplaceAll("xxx", "y"), "yxx");  // ^ anchors at the text start only
}

TEST(Regex, UserPatternsFailWithReason) {
  auto bad = Regex::Compile("a(b");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("missing )"), std::string::npos) << bad.error().message();
  Regex invalid("(?<");
  EXPECT_FALSE(invalid.ok());
  EXPECT_FALSE(invalid.Match("anything"));
  // Without a compiled pattern no match is reported, and the text comes back unchanged.
  EXPECT_EQ(invalid.ReplaceAll("abc", "x"), "abc");
  EXPECT_TRUE(Regex::Compile("ok+").has_value());
  EXPECT_EQ(QuoteMeta("a.b*c"), "a\\.b\\*c");
}

TEST(Regex, TemplateTranslationForRe2) {
  Regex re(R"((?P<key>\w+):(\w+))");
  EXPECT_EQ(*TranslateTemplate(re, "$2=${key} $$ a\\b $9"), "\\2=\\1 $ a\\\\b ");
  Regex many("(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)");
  // Group 10 exists here, but a rewrite string has one digit per group.
  EXPECT_FALSE(TranslateTemplate(many, "$10"));
}

}  // namespace
}  // namespace tovarin
