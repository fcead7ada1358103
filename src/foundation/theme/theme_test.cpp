/*
 * Feeds theme objects to Validate and compares the exact message of a refusal, or the descriptor
 * that comes back. The first test goes through the rules with a table of inputs; because Validate
 * stops at the first broken rule, some of its messages also fix the order of the checks. The
 * second shows what is kept unchanged, what is skipped and how the descriptor looks as JSON.
 */
#include "foundation/theme/theme.hpp"

#include <gtest/gtest.h>

#include "common/record.hpp"

namespace tovarin::theme {
namespace {

TEST(ThemeValidate, AcceptsAndRefusesByTheRules) {
  struct Case {
    const char* input;  // the theme object
    const char* error;  // "" when valid
  };
  // The raw strings use the delimiter j because some inputs contain )" themselves, as in "url(x)",
  // which would end a plain raw string early. The value under "css" and the text given for
  // "style_keywords" hold forbidden patterns but pass, since unknown keys and wrong types are
  // never collected.
  const Case cases[] = {
      {R"j({"primary":"#1a2B3c"})j", ""},
      {R"j({"primary":"#abc","mode":"dark","accent":"#FFF","background":"#000000","surface":"#123",
           "text":"#456","font":"Inter, sans-serif","radius":" 8px ","name":"Ocean (蓝) #2",
           "style_keywords":["calm","极简"]})j",
       ""},
      {R"j({"primary":"#12345"})j", R"j(primary 非法色值: "#12345")j"},
      {R"j({})j", "primary 为必填字段（主色 hex）"},
      {R"j({"primary":"#123","accent":"red"})j", R"j(accent 非法色值: "red")j"},
      {R"j({"primary":"#123","font":"Comic Sans"})j", R"j(font 不在安全字体族白名单: "Comic Sans")j"},
      {R"j({"primary":"#123","radius":"8 px"})j", R"j(radius 非法 CSS 长度: "8 px")j"},
      {R"j({"primary":"#123","radius":"1.5rem"})j", ""},
      {R"j({"primary":"#123","radius":"50%"})j", ""},
      {R"j({"primary":"#123; color: red"})j", R"j(字段 primary 包含非法内容: ";")j"},
      {R"j({"primary":"#123","mode":"Dark"})j", R"j(mode 非法: "Dark"（仅允许 light/dark/auto）)j"},
      {R"j({"primary":"#123","css":"} body{"})j", ""},
      {R"j({"primary":"#123","style_keywords":"url(x)"})j", ""},
      {R"j({"primary":"#123","style_keywords":["ok","URL(http://x)"]})j",
       R"j(字段 style_keywords 包含非法内容: "url(")j"},
      {R"j({"primary":"#123","background":"@IMPORT x"})j", R"j(字段 background 包含非法内容: "@import")j"},
      {R"j({"primary":"#123","name":"Expression"})j", R"j(字段 name 包含非法内容: "expression")j"},
      // Markup riding on a safe family name, and other characters outside
      // the plain-text set of free-text fields.
      {R"j({"primary":"#123","font":"sans-serif</style><img src=x onerror=alert(1)>"})j",
       R"j(字段 font 包含非法内容: "<")j"},
      {R"j({"primary":"#123","name":"a\"b"})j", R"j(字段 name 包含非法内容: "\"")j"},
      {R"j({"primary":"#123","style_keywords":["a\u2028b"]})j", R"j(字段 style_keywords 包含非法内容: "\u2028")j"},
      {R"j({"primary":"#123","name":"tab\there"})j", R"j(字段 name 包含非法内容: "\t")j"},
      {R"j({"primary":"#123","font":"noto\u0085"})j", R"j(字段 font 包含非法内容: "\u0085")j"},
  };
  for (const auto& c : cases) {
    auto in = ParseJson(c.input);
    // Validate needs the parsed value, so a case that does not parse ends the test here.
    ASSERT_TRUE(in) << c.input;
    auto d = Validate(*in);
    if (std::string(c.error).empty()) {
      // The message after << is evaluated only when the expectation fails, so error() is not asked
      // of a success.
      EXPECT_TRUE(d) << c.input << ": " << d.error().message();
    } else {
      ASSERT_FALSE(d) << c.input;
      EXPECT_EQ(d.error().message(), c.error) << c.input;
    }
  }
}

TEST(ThemeValidate, KeepsValuesAsGivenAndIgnoresTheRest) {
  auto d = Validate(Json::parse(R"j({"primary":"#AbC","radius":" 8px ","css":"x","mode":7,
    "style_keywords":["a",1,"b",null]})j"));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->primary, "#AbC");
  EXPECT_EQ(d->radius, " 8px ");
  // The number 7 is of the wrong type, so mode stays as if it had not been given.
  EXPECT_EQ(d->mode, "");
  EXPECT_EQ(d->style_keywords, (std::vector<std::string>{"a", "b"}));
  Json j = ToJson(*d);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Empty fields are written too, in the order Fields lists them.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "mode", "primary", "accent", "background", "surface", "text",
                                            "font", "radius", "style_keywords"}));

  auto only = Validate(Json::parse(R"j({"primary":"#000000"})j"));
  ASSERT_TRUE(only);
  EXPECT_TRUE(only->name.empty() && only->font.empty() && only->style_keywords.empty());
  EXPECT_FALSE(Validate(Json::array()));  // not an object: nothing collected, primary missing
}

}  // namespace
}  // namespace tovarin::theme
